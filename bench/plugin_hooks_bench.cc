// A plugin's PreToolUse command hook per tool call against a bare fork/exec of `sh -c true`
// measured in the same run ("ratio"): the hook runs `true` through the kernel's hook runner,
// with its JSON event on standard input, its minimal environment and its reaper.
//
//   build/release/bench/plugin_hooks_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/assembly/plugin_hooks.h"
#include "bench/fork_exec.h"
#include "internal/base/context.h"
#include "internal/kernel/hooks.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;
using bench::BareForkExec;
using bench::Seconds;

void BM_PreToolUseHook(benchmark::State& state) {
  assembly::PluginBundle b;
  b.Name = "bench";
  b.SourceDir = "/tmp";
  b.Hooks = {{.EventName = "PreToolUse", .Command = "true"}};
  const assembly::UnpackedPlugins u = assembly::UnpackPlugins({b}, nullptr, true, "/tmp");
  kernel::HookEventInput in{.Phase = "PreToolUse", .SessionID = "s", .Model = "m"};
  in.ToolCall = tools::ToolCall{.ID = "c", .Name = "read", .Input = base::RawJSON(R"({"file_path":"a.txt"})")};
  Clock::duration bare{}, hook{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    BareForkExec("true");
    auto t1 = Clock::now();
    kernel::HookEventOutput out = kernel::RunHooks(base::Background(), u.Hooks, in, nullptr);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(out);
    if (out.Blocked) std::abort();
    bare += t1 - t0;
    hook += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = Seconds(bare) / n * 1e6;
  state.counters["hook_us"] = Seconds(hook) / n * 1e6;
  state.counters["ratio"] = Seconds(hook) / Seconds(bare);
}
BENCHMARK(BM_PreToolUseHook)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
