// What the host tool gate costs.
//   - BM_GatedCallOverStdio: one agent.run with one `ls` call through the stdio loop, the host
//     answering its tool.gate question, against the same run ungated (ratio gated/ungated).
//   - BM_RespondLookup: one sideband answer (register, then .respond) with 10,000 other
//     questions pending against 1 (ratio).
//   - BM_HostedRun16Turns: a 16-turn hosted.run (15 host tool calls answered with
//     hosted.tool_result) against agent.run on the same model stream with the same tool as a
//     host-executed descriptor answered with tool.respond: events per second and CPU per event
//     of each, and their ratio (hosted/agent).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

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

// Scripts the two model replies of one run: the first stops with tool_use, which calls for the
// `ls` result and a second request, and the second stops with end_turn, which ends the run.
std::vector<testutil::FakeReply> lsThenDone() {
  return {testutil::AnthropicStream()
              .MessageStart()
              .ToolUse(0, "toolu_1", "ls", {"{}"})
              .MessageDelta("tool_use", 9)
              .MessageStop()
              .Reply(),
          testutil::AnthropicStream().MessageStart().Text(0, {"done"}).MessageDelta("end_turn", 4).MessageStop().Reply()};
}

// Builds one request line, ended by the newline. QuoteJSON supplies the quotes, so those %s stand
// bare in the template. The session id derives from the request id (r3 gives s-r3), so each run
// has a session of its own. The `gated` flag adds only the host_tool_gate member, so nothing else
// in the params differs by kind.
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
    // Both kinds run in each iteration, so they see the same machine load. The first iteration
    // sends r0 ungated and r1 gated.
    for (bool gated : {false, true}) {
      // The replies are set afresh before the clock starts, so scripting them is not timed.
      api.SetReplies(lsThenDone());
      const std::string id = "r" + std::to_string(n++);
      const auto start = clock_type::now();
      loop.Send(runLine(api, id, work.Path(), gated));
      if (gated) {
        loop.ReadUntil(base::Sprintf(R"({"id":"%s","event":"tool.gate")", id));
        // The question's id is predicted by a counter rather than read from the event: the first
        // gated run answers toolgate-1, the next toolgate-2. This holds only while each gated run
        // asks exactly one question and nothing else on this loop asks any.
        loop.Send(base::Sprintf(R"({"id":"a","method":"tool.gate.respond","params":{"request_id":"toolgate-%d"}})" "\n",
                                ++gates));
      }
      // The text looked for includes `"result"`, so a reply carrying an error in its place does
      // not match.
      loop.ReadUntil(base::Sprintf(R"({"id":"%s","result")", id));
      (gated ? gated_s : ungated_s) += std::chrono::duration<double>(clock_type::now() - start).count();
    }
  }
  // One iteration holds one run of each kind, so the summed seconds over the iterations give the
  // mean per run: 1.2 s over 200 iterations is 6 ms.
  state.counters["gated_ms"] = gated_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ungated_ms"] = ungated_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = gated_s / ungated_s;
}
// The time the library prints covers both runs of an iteration together; only the counters tell
// them apart.
BENCHMARK(BM_GatedCallOverStdio)->Unit(benchmark::kMillisecond)->Iterations(200);

// Seconds per answered question with `others` questions pending beside it.
double answerSeconds(int others, int rounds) {
  agenthost::Services s(nullptr);
  // The other questions are registered before the clock starts, so filling the table is not timed.
  // Their `other-` ids never equal a `q-` id, so no answer below is addressed to one of them.
  for (int i = 0; i < others; ++i) s.ChannelSend->register_("other-" + std::to_string(i), "");
  const auto start = clock_type::now();
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "q-" + std::to_string(i);
    s.ChannelSend->register_(id, "");
    // Registering the question and formatting the request fall inside the timed span. They are the
    // same work for either value of `others`, so the difference between the two results comes from
    // the number pending.
    protocol::Request req{.ID = std::string("a"),
                          .Method = "channel_send_message.send.respond",
                          .Params = base::RawJSON(base::Sprintf(R"({"request_id":"%s","result":{"ok":true}})", id))};
    // An answer that was not taken or came back as an error ends the program, so a failed lookup
    // cannot pass for a quick one.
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
  // `one` sums the seconds per question of each iteration, so its mean times 1e9 is nanoseconds:
  // 5e-6 s summed over 5 iterations gives 1000 ns.
  state.counters["one_ns"] = one * 1e9 / static_cast<double>(state.iterations());
  state.counters["10k_ns"] = many * 1e9 / static_cast<double>(state.iterations());
  // A value near 1 means that an answer costs the same however many questions are pending.
  state.counters["ratio"] = many / one;
}
BENCHMARK(BM_RespondLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

// 15 replies that stream some text and call `lookup`, then one that ends the run.
std::vector<testutil::FakeReply> sixteenTurns() {
  std::vector<testutil::FakeReply> out;
  // Each reply streams 24 pieces of 24 characters, 576 in all, so text events come between the
  // tool calls.
  const std::vector<std::string> deltas(24, "some words of the reply ");
  for (int i = 0; i < 15; ++i) {
    // The tool input comes in two pieces that are valid JSON only once joined, as `{"q":"x"}`. The
    // call ids run from toolu_0 to toolu_14, so no two calls of a run share one.
    out.push_back(testutil::AnthropicStream()
                      .MessageStart()
                      .Text(0, deltas)
                      .ToolUse(1, "toolu_" + std::to_string(i), "lookup", {R"({"q":)", R"("x"})"})
                      .MessageDelta("tool_use", 30)
                      .MessageStop()
                      .Reply());
  }
  out.push_back(testutil::AnthropicStream().MessageStart().Text(0, deltas).MessageDelta("end_turn", 30).MessageStop().Reply());
  return out;
}

// User plus system time of the whole process, all threads included, so work done on other threads
// while the caller waits is counted too.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The value of key in a JSON line, for a plain string value.
std::string fieldOf(const std::string& line, std::string_view key) {
  // Matches the compact form with no space after the colon, at its first place in the line, nested
  // or not. The value ends at the next quote, so an escaped quote would cut it short.
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) std::abort();
  const std::size_t from = at + needle.size();
  return line.substr(from, line.find('"', from) - from);
}

// Sums over all runs of one kind, wall and cpu in seconds; rates are worked out only at the end.
struct runCost {
  double wall = 0, cpu = 0;
  long events = 0;
};

// One run; every tool announcement is answered at once. Events are the run's lines before
// its reply.
void oneRun(bench::StdioLoop& loop, const std::string& line, const std::string& id, bool hosted, runCost& cost) {
  const auto start = clock_type::now();
  const double cpu = cpuSeconds();
  loop.Send(line);
  const std::string ask = base::Sprintf(R"({"id":"%s","event":"%s")", id, hosted ? "hosted.tool_execute" : "tool.execute");
  // The count must equal the number of tool-calling replies in sixteenTurns; with fewer of those,
  // the loop would wait for an announcement that does not come.
  for (int i = 0; i < 15; ++i) {
    // ReadUntil's count leaves out the matching line, so the 1 adds the announcement itself: 30
    // lines before it make 31 events.
    cost.events += loop.ReadUntil(ask) + 1;
    // The id has to be taken from the announcement before the next read replaces the last line.
    const std::string exec = fieldOf(loop.Last(), hosted ? "execution_id" : "request_id");
    loop.Send(hosted ? base::Sprintf(R"({"id":"t","method":"hosted.tool_result","params":{"execution_id":"%s","content":"found"}})" "\n", exec)
                     : base::Sprintf(R"({"id":"t","method":"tool.respond","params":{"request_id":"%s","content":[{"type":"text","text":"found"}]}})" "\n", exec));
  }
  // Nothing is added here, because the matching line is the reply and not an event.
  cost.events += loop.ReadUntil(base::Sprintf(R"({"id":"%s","result")", id));
  cost.wall += std::chrono::duration<double>(clock_type::now() - start).count();
  cost.cpu += cpuSeconds() - cpu;
}

void BM_HostedRun16Turns(benchmark::State& state) {
  testutil::TempDir data, work;
  testutil::FakeAnthropic api;
  bench::StdioLoop loop({.DataDir = data.Path(), .Headless = true});
  constexpr std::string_view kTool = R"([{"name":"lookup","description":"Looks up","input_schema":{"type":"object"}}])";
  runCost hosted, agent;
  int n = 0;
  for (auto _ : state) {
    const std::string h = "h" + std::to_string(n), a = "a" + std::to_string(n);
    ++n;
    // Either kind of run needs all sixteen replies, so they are set again before each one.
    api.SetReplies(sixteenTurns());
    oneRun(loop,
           base::Sprintf(
               R"({"id":"%s","method":"hosted.run","params":{"protocol":"orvy.hosted/v1","system_prompt":"be brief",)"
               R"("messages":[{"role":"user","content":"go"}],"provider":{"base_url":%s,"authorization":"Bearer k","model":"claude-test-1","request_id":"q1"},"tools":%s}})"
               "\n",
               h, base::QuoteJSON(api.BaseURL() + "/messages"), kTool),
           h, true, hosted);
    api.SetReplies(sixteenTurns());
    oneRun(loop,
           base::Sprintf(
               R"({"id":"%s","method":"agent.run","params":{"session_id":"s-%s","message":"go","cwd":%s,"native_tools":[],"extra_tools":%s,)"
               R"("provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}})"
               "\n",
               a, a, base::QuoteJSON(work.Path()), kTool, base::QuoteJSON(api.BaseURL())),
           a, false, agent);
  }
  // Gives events per second and CPU microseconds per event: 600 events in 0.3 s of wall time and
  // 0.06 s of CPU give 2000 and 100. Rates are compared instead of totals, as the two kinds of run
  // may emit different numbers of events.
  auto per = [](const runCost& c) { return std::pair{c.events / c.wall, c.cpu * 1e6 / static_cast<double>(c.events)}; };
  const auto [h_eps, h_cpu] = per(hosted);
  const auto [a_eps, a_cpu] = per(agent);
  state.counters["hosted_events_per_s"] = h_eps;
  state.counters["hosted_cpu_us_per_event"] = h_cpu;
  state.counters["agent_events_per_s"] = a_eps;
  state.counters["agent_cpu_us_per_event"] = a_cpu;
  state.counters["events_per_run_hosted"] = static_cast<double>(hosted.events) / static_cast<double>(state.iterations());
  state.counters["events_per_run_agent"] = static_cast<double>(agent.events) / static_cast<double>(state.iterations());
  // Hosted over agent in both ratios, but they read in opposite directions: hosted does better
  // with cpu_ratio below 1 and eps_ratio above 1.
  state.counters["cpu_ratio"] = h_cpu / a_cpu;
  state.counters["eps_ratio"] = h_eps / a_eps;
}
BENCHMARK(BM_HostedRun16Turns)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
