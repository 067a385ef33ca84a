// What one streamed delta of a long reply costs on its way from the provider's stream to the
// stdio event lines. The fake Anthropic endpoint answers with a reply of kDeltas text deltas;
// the benchmarks time
//   - the stream alone: the reply's bytes fetched over loopback and thrown away (the floor),
//   - agent.run through Engine::Dispatch with a sink that marshals every event line as the
//     stdio sink does, without writing it,
//   - agent.run through the stdio loop on a pipe, every line read back by the "host", with the
//     stream alone fetched in the same rounds (counter over_stream: the run's time over it).
// The program's own overhead per delta is a run's time per delta less the floor's.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/long_reply.h"
#include "bench/stdio_loop.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/json_writer.h"
#include "internal/base/process.h"
#include "internal/engine/engine.h"
#include "internal/protocol/envelope.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/stdio/server.h"

namespace {

using namespace molvek;

constexpr int kDeltas = 10000;

std::string RunParams(const testutil::FakeAnthropic& api, std::string_view session_id) {
  return base::Sprintf(
      R"({"session_id":%s,"message":"go","provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
      base::QuoteJSON(session_id), base::QuoteJSON(api.BaseURL()));
}

// Seconds per delta in the report.
void PerDelta(benchmark::State& state) {
  state.counters["per_delta"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDeltas,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProviderStreamAlone(benchmark::State& state) {
  testutil::FakeAnthropic api;
  api.SetReply(bench::LongReply(kDeltas));
  for (auto _ : state) {
    base::HttpRequest req("POST", api.BaseURL() + "/messages", "{}");
    auto r = base::SharedHttpClient().Do(base::Background(), req);
    if (!r || r->status != 200) std::abort();
    benchmark::DoNotOptimize(r->body.size());
  }
  PerDelta(state);
}
BENCHMARK(BM_ProviderStreamAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Marshals each event into its line as the stdio sink does, and drops it.
class MarshalSink final : public engine::StreamSink {
 public:
  base::Status SendEvent(std::string_view event, const base::RawJSON& data) override {
    auto line = protocol::MarshalEventLine(id_, event, data);
    if (!line) return base::Unexpected(line.error());
    bytes_ += line->size();
    return {};
  }
  base::Status SendRawEventLine(std::string_view line) override {
    bytes_ += line.size();
    return {};
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::optional<std::string> id_ = std::string("r");
  std::atomic<std::size_t> bytes_{0};
};

void BM_AgentRunDispatch(benchmark::State& state) {
  testutil::FakeAnthropic api;
  api.SetReply(bench::LongReply(kDeltas));
  testutil::TempDir data;
  auto eng = engine::New({.DataDir = data.Path()});
  int n = 0;
  for (auto _ : state) {
    protocol::Request req;
    req.ID = "r";
    req.Method = "agent.run";
    req.Params = base::RawJSON(RunParams(api, base::Sprintf("s%d", ++n)));
    MarshalSink sink;
    engine::DispatchOutcome out = eng->Dispatch(base::Background(), req, &sink);
    if (out.Response.Error) std::abort();
    benchmark::DoNotOptimize(sink.bytes());
  }
  PerDelta(state);
}
BENCHMARK(BM_AgentRunDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentRunStdio(benchmark::State& state) {
  testutil::FakeAnthropic api;
  api.SetReply(bench::LongReply(kDeltas));
  testutil::TempDir data;
  bench::StdioLoop loop({.DataDir = data.Path()});
  int n = 0;
  int events = 0;
  using clock = std::chrono::steady_clock;
  clock::duration runs{}, floor{};
  for (auto _ : state) {
    ++n;
    const auto t0 = clock::now();
    loop.Send(base::Sprintf(R"({"id":"r%d","method":"agent.run","params":%s})"
                            "\n",
                            n, RunParams(api, base::Sprintf("s%d", n))));
    events = loop.ReadUntil(base::Sprintf(R"({"id":"r%d","result")", n));
    // The same reply fetched and thrown away, in the same round, as the baseline.
    const auto t1 = clock::now();
    base::HttpRequest req("POST", api.BaseURL() + "/messages", "{}");
    auto r = base::SharedHttpClient().Do(base::Background(), req);
    if (!r || r->status != 200) std::abort();
    floor += clock::now() - t1;
    runs += t1 - t0;
  }
  if (events < kDeltas) state.SkipWithError("fewer event lines than deltas");
  state.counters["event_lines"] = events;
  // The run's time over that of the stream alone.
  state.counters["over_stream"] = static_cast<double>(runs.count()) / static_cast<double>(floor.count());
  // Seconds per delta of the runs alone, the baseline's fetches left out.
  state.counters["per_delta"] =
      std::chrono::duration<double>(runs).count() / (static_cast<double>(state.iterations()) * kDeltas);
}
BENCHMARK(BM_AgentRunStdio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
