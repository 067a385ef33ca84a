// What the host tool gate costs.
//   - BM_GatedCallOverStdio: one agent.run with one `ls` call through the stdio loop, the host
//     answering its tool.gate question, against the same run ungated (ratio gated/ungated).
//   - BM_RespondLookup: one sideband answer (register, then .respond) with 10,000 other
//     questions pending against 1 (ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/stdio_loop.h"
#include "internal/agenthost/services.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;
using clock_type = std::chrono::steady_clock;

std::vector<testutil::FakeReply> lsThenDone() {
  return {testutil::AnthropicStream()
              .MessageStart()
              .ToolUse(0, "toolu_1", "ls", {"{}"})
              .MessageDelta("tool_use", 9)
              .MessageStop()
              .Reply(),
          testutil::AnthropicStream().MessageStart().Text(0, {"done"}).MessageDelta("end_turn", 4).MessageStop().Reply()};
}

std::string runLine(const testutil::FakeAnthropic& api, const std::string& id, const std::string& cwd, bool gated) {
  return base::Sprintf(
      R"({"id":%s,"method":"agent.run","params":{"session_id":%s,"message":"go","cwd":%s,%s"provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}})"
      "\n",
      base::QuoteJSON(id), base::QuoteJSON("s-" + id), base::QuoteJSON(cwd),
      gated ? R"("host_tool_gate":{"before":["ls"]},)" : "", base::QuoteJSON(api.BaseURL()));
}

void BM_GatedCallOverStdio(benchmark::State& state) {
  testutil::TempDir data, work;
  testutil::FakeAnthropic api;
  bench::StdioLoop loop({.DataDir = data.Path(), .Headless = true});
  double gated_s = 0, ungated_s = 0;
  int n = 0, gates = 0;
  for (auto _ : state) {
    for (bool gated : {false, true}) {
      api.SetReplies(lsThenDone());
      const std::string id = "r" + std::to_string(n++);
      const auto start = clock_type::now();
      loop.Send(runLine(api, id, work.Path(), gated));
      if (gated) {
        loop.ReadUntil(base::Sprintf(R"({"id":"%s","event":"tool.gate")", id));
        loop.Send(base::Sprintf(R"({"id":"a","method":"tool.gate.respond","params":{"request_id":"toolgate-%d"}})" "\n",
                                ++gates));
      }
      loop.ReadUntil(base::Sprintf(R"({"id":"%s","result")", id));
      (gated ? gated_s : ungated_s) += std::chrono::duration<double>(clock_type::now() - start).count();
    }
  }
  state.counters["gated_ms"] = gated_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ungated_ms"] = ungated_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = gated_s / ungated_s;
}
BENCHMARK(BM_GatedCallOverStdio)->Unit(benchmark::kMillisecond)->Iterations(200);

// Seconds per answered question with `others` questions pending beside it.
double answerSeconds(int others, int rounds) {
  agenthost::Services s(nullptr);
  for (int i = 0; i < others; ++i) s.ChannelSend->register_("other-" + std::to_string(i), "");
  const auto start = clock_type::now();
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "q-" + std::to_string(i);
    s.ChannelSend->register_(id, "");
    protocol::Request req{.ID = std::string("a"),
                          .Method = "channel_send_message.send.respond",
                          .Params = base::RawJSON(base::Sprintf(R"({"request_id":"%s","result":{"ok":true}})", id))};
    auto [resp, handled] = s.HandleSidebandAs("", req);
    if (!handled || resp.Error) std::abort();
  }
  return std::chrono::duration<double>(clock_type::now() - start).count() / rounds;
}

void BM_RespondLookup(benchmark::State& state) {
  double many = 0, one = 0;
  for (auto _ : state) {
    one += answerSeconds(1, 20000);
    many += answerSeconds(10000, 20000);
  }
  state.counters["one_ns"] = one * 1e9 / static_cast<double>(state.iterations());
  state.counters["10k_ns"] = many * 1e9 / static_cast<double>(state.iterations());
  state.counters["ratio"] = many / one;
}
BENCHMARK(BM_RespondLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
