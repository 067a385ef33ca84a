// What the job runner adds to a chat run.
//   - BM_ExecuteVsBareStartRun: CronRunner::Execute of an isolated job (session meta, events,
//     persisted turn, report) against a bare StartRun of the same message waited to its end,
//     both over an instant scripted model (ratio execute/bare).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/base/scoped_env_test_util.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/cron_runner.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;
using clock_type = std::chrono::steady_clock;

// Runs a bare chat run and a job execution back to back in each iteration, on one engine and its
// chat manager. The registered agent.run handler answers at once with a fixed finished turn, so
// the time left is the work around the model call. Each path is timed by hand, because the
// framework's own figure covers both together. The environment is set before the engine is
// created, and the data folder is declared before it so that it outlives it.
void BM_ExecuteVsBareStartRun(benchmark::State& state) {
  base::testenv::ScopedEnv key("MOLVEK_API_KEY", "sk-bench");
  base::testenv::ScopedEnv url("MOLVEK_BASE_URL", "http://127.0.0.1:9/v1");
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY",
                                  "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  testutil::TempDir data;
  auto eng = engine::New({.Mode = "local", .DataDir = data.Path()});
  eng->Register({.Name = "agent.run",
                 .Streaming = true,
                 .Cancellable = true,
                 .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink&) {
                   // The reply carries the request's ID, one assistant text message and an end
                   // reason, all in a single response with nothing sent to the stream sink.
                   return protocol::OKResponse(
                       req.ID, base::RawJSON(R"({"run_messages":[{"role":"assistant","content":[{"type":"text",)"
                                             R"("text":"done"}]}],"end_reason":"completed"})"));
                 }});
  chat::Manager& chat = *eng->ChatManager();
  // The runner gets a raw pointer and chat is a reference obtained from the engine, so eng must
  // outlive both.
  engine::CronRunner runner(eng.get());
  const cron::Job job{.ID = "cron_bench", .Name = "Bench", .Prompt = "Summarise the news"};
  double bare_s = 0, exec_s = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    // Each bare run gets its own session, bare-0, bare-1 and so on, so no history builds up from
    // one iteration to the next.
    auto run = chat.StartRun(base::Background(), {.SessionID = "bare-" + std::to_string(n++),
                                                  .UserMessage = std::string("Summarise the news"),
                                                  .AgentParams = base::RawJSON(R"({"message":"Summarise the news"})")});
    if (!run) {
      state.SkipWithError(run.error().Message().c_str());
      break;
    }
    // StartRun returns while the run may still be going. Without this wait the bare time would
    // cover only the start, and the run could overlap the job timed next.
    if (auto done = chat.Done(run->RunID)) done->Wait();
    bare_s += std::chrono::duration<double>(clock_type::now() - start).count();
    start = clock_type::now();
    cron::FireReport r = runner.Execute(base::Background(), job, "manual");
    exec_s += std::chrono::duration<double>(clock_type::now() - start).count();
    if (r.Failed) {
      state.SkipWithError(r.ErrText.c_str());
      break;
    }
  }
  // The sum is still zero if the first StartRun fails, hence the guard. The averages guard their
  // divisor too: 0.4 s over 200 iterations gives 1000 * 0.4 / 200 = 2 ms.
  state.counters["execute_over_bare"] = bare_s > 0 ? exec_s / bare_s : 0;
  state.counters["bare_ms"] = 1000 * bare_s / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["execute_ms"] = 1000 * exec_s / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  (void)eng->Close(base::Background());
}
BENCHMARK(BM_ExecuteVsBareStartRun)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
