// The process tools against bare baselines measured in the same run: one run_shell of `true`
// against a bare fork/exec of `sh -c true` ("ratio"), and the capture of a child's output in
// MB/s against the same output piped through cat to /dev/null ("capture_MBps", "cat_MBps").
//
//   build/release/bench/process_tools_bench --benchmark_filter=RunShellTrue
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/fork_exec.h"
#include "internal/base/context.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/registry.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;
using bench::BareForkExec;
using bench::Seconds;

tools::ToolPtr ShellTool() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  // Behind a gate, as a run offers it.
  return std::make_shared<tools::GatedTool>(tools::NewRunShellTool({.CWD = dir, .Workspace = dir}),
                                            tools::AllowAllGate(), std::make_shared<const tools::ExecEnv>());
}

void RunShell(tools::Tool& tool, const std::string& command) {
  const std::string input = R"({"command":")" + command +
                            R"(","shell":"sh","sandbox_mode":"danger-full-access","timeout":600})";
  tools::ExecuteResult r = tool.Execute(base::Background(), {.Input = base::RawJSON(input)});
  benchmark::DoNotOptimize(r);
  if (tools::IsError(r.result)) std::abort();
}

void BM_RunShellTrue(benchmark::State& state) {
  auto tool = ShellTool();
  Clock::duration bare{}, run{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    BareForkExec("true");
    auto t1 = Clock::now();
    RunShell(*tool, "true");
    auto t2 = Clock::now();
    bare += t1 - t0;
    run += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = Seconds(bare) / n * 1e6;
  state.counters["run_shell_us"] = Seconds(run) / n * 1e6;
  state.counters["ratio"] = Seconds(run) / Seconds(bare);
}
BENCHMARK(BM_RunShellTrue)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CaptureThroughput(benchmark::State& state) {
  auto tool = ShellTool();
  const std::int64_t bytes = state.range(0) << 20;
  const std::string produce = "head -c " + std::to_string(bytes) + " /dev/zero";
  const std::string piped = produce + " | cat > /dev/null";
  Clock::duration cat{}, run{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    BareForkExec(piped.c_str());
    auto t1 = Clock::now();
    RunShell(*tool, produce);
    auto t2 = Clock::now();
    cat += t1 - t0;
    run += t2 - t1;
  }
  const double mb = static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["cat_MBps"] = mb / Seconds(cat);
  state.counters["capture_MBps"] = mb / Seconds(run);
  state.counters["ratio"] = Seconds(run) / Seconds(cat);
}
BENCHMARK(BM_CaptureThroughput)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
