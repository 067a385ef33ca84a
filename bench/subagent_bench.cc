// What child agents cost.
//   - BM_InProcessChildVsTopLevelRun: a synchronous child run in place by the engine's native
//     runner (inheriting its parent's parameters) against a top-level agent.run, both one model
//     call on the same fake endpoint (ratio child/top).
//   - BM_SnapshotOf64SessionsOf100Children: SnapshotByParentSession with 64 live sessions of
//     100 children each against a registry of one child (ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/agenthost/services.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;
using clock_type = std::chrono::steady_clock;

// Measures a child agent run against a top-level run, and a snapshot of a full registry against
// one of a registry with a single child. The fake endpoint answers both kinds of run with the
// short streamed reply built here, so the model's side is alike. One top-level run, r0, has to
// come before the timed loop because the child calls name it as their parent. Both benchmarks time
// their two operations in turn within a pass and report the quotient of the sums.
testutil::FakeReply hello() {
  return testutil::AnthropicStream().MessageStart().Text(0, {"hello"}).MessageDelta("end_turn", 4).MessageStop().Reply();
}

void BM_InProcessChildVsTopLevelRun(benchmark::State& state) {
  testutil::TempDir data, work;
  testutil::FakeAnthropic api;
  api.SetReply(hello());
  auto eng = engine::New({.Mode = "local", .DataDir = data.Path()});
  // QuoteJSON adds the quotes around the two paths, which is why the %s places in the template
  // have none.
  const std::string params = base::Sprintf(
      R"({"session_id":"parent","message":"go","persist_session":false,"cwd":%s,"provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
      base::QuoteJSON(work.Path()), base::QuoteJSON(api.BaseURL()));
  // The number makes the request ID, so each run gets its own: top(0) is r0, the parent of the
  // children below.
  auto top = [&](int n) {
    protocol::Request req{.ID = "r" + std::to_string(n), .Method = "agent.run", .Params = base::RawJSON(params)};
    return eng->Dispatch(base::Background(), req, nullptr).Response;
  };
  (void)top(0);  // remembers the parent's parameters
  double top_s = 0, child_s = 0;
  // Starts at 1 because r0 is taken.
  int n = 1;
  for (auto _ : state) {
    auto start = clock_type::now();
    // n is raised here, before the child uses it: the first pass runs request r1 and child c2.
    auto resp = top(n++);
    top_s += std::chrono::duration<double>(clock_type::now() - start).count();
    // Checked after the clock is read, so error handling stays out of the sum.
    if (resp.Error) state.SkipWithError(resp.Error->Message.c_str());
    start = clock_type::now();
    // The call returns the child's text and an error string, and an empty string means success.
    // Its ParentSessionID matches the session_id in params.
    auto [text, err] = eng->AgentHost()->NativeSubAgentSync(
        base::Background(), {.ParentRequestID = "r0", .ParentSessionID = "parent", .ChildID = "c" + std::to_string(n), .Task = "go"});
    child_s += std::chrono::duration<double>(clock_type::now() - start).count();
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  // 1 means a child costs as much as a top-level run; 40 ms over 50 ms gives 0.8.
  state.counters["child_over_top"] = child_s / top_s;
  state.counters["top_ms"] = 1000 * top_s / static_cast<double>(state.iterations());
  (void)eng->Close(base::Background());
}
BENCHMARK(BM_InProcessChildVsTopLevelRun)->Unit(benchmark::kMillisecond)->Iterations(50);

// 64 sessions, each 25 parent runs of 4 running children.
std::shared_ptr<agenthost::SubAgentRegistry> filledRegistry(int sessions, int parents, int children) {
  auto reg = agenthost::NewSubAgentRegistry();
  for (int s = 0; s < sessions; ++s) {
    for (int p = 0; p < parents; ++p) {
      const std::string rid = base::Sprintf("r-%d-%d", s, p);
      // The parent run is opened first, as the reservations below refer to it by rid.
      reg->BeginParentRun(rid, "s" + std::to_string(s));
      for (int c = 0; c < children; ++c) {
        // The reservation yields the dispatch key that AttachStart needs to tie the started child
        // to it.
        auto r = reg->ReserveSpawn(rid, "n" + std::to_string(c));
        const std::string id = rid + "-c" + std::to_string(c);
        // The children are reported as running and nothing here ends them, so they stay live in
        // the registry.
        boost::json::object res{{"child_id", id}, {"child_session_id", "sess-" + id}, {"status", "running"}};
        reg->AttachStart(rid, r.dispatchKey, res, "", std::nullopt);
      }
    }
  }
  return reg;
}

void BM_SnapshotOf64SessionsOf100Children(benchmark::State& state) {
  // 64 sessions of 25 runs with 4 children make 6400 children, 100 of them in each session.
  auto big = filledRegistry(64, 25, 4);
  auto one = filledRegistry(1, 1, 1);
  double big_s = 0, one_s = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    // Session s17 is one of 64, so the time shows the work for its own 100 children plus whatever
    // the other sessions add.
    benchmark::DoNotOptimize(big->SnapshotByParentSession("s17"));
    big_s += std::chrono::duration<double>(clock_type::now() - start).count();
    start = clock_type::now();
    benchmark::DoNotOptimize(one->SnapshotByParentSession("s0"));
    one_s += std::chrono::duration<double>(clock_type::now() - start).count();
  }
  state.counters["big_over_one"] = big_s / one_s;
  // Seconds to microseconds, averaged over the passes.
  state.counters["big_us"] = 1e6 * big_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotOf64SessionsOf100Children)->Unit(benchmark::kMicrosecond);

}  // namespace
