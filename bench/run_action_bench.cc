// A `fallback_only` plugins.run-action of a built-in action through Dispatch with 0, 10 and 50
// installed user plugins beside the configuration file, against a `ping` on the same engine.
// Reports the time per call, its ratio to the ping, and fails when a run wrote the
// configuration file (none is written: the configuration is only read).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "bench/trust_plugins.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"

namespace {

using namespace molvek;

// The "%s" is filled by a plain text replace, not by a formatter, so the doubled braces reach the
// file unchanged. The line breaks fall between JSON tokens, where they are mere whitespace.
constexpr std::string_view kManifest = R"({"name":"%s","version":"1.0.0","actions":{
  "summarise":{"kind":"auxiliary-model","prompt":"Summarise: {{text}}","inputs":{"text":{"max_chars":4000}},
  "max_tokens":512,"timeout_ms":30000,"output":{"json_field":"summary","first_nonempty_line":false,
  "strip_markdown":true,"strip_prefix":"","max_chars":2000},"fallback":{"input":"text","max_chars":200}}}})";

// Mean wall time of one Dispatch in microseconds; rounds must be above zero because it is the
// divisor.
double usPer(engine::Engine& eng, const protocol::Request& req, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(eng.Dispatch(base::Background(), req, nullptr));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_RunActionFallbackOnly(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/molvek-bench-XXXXXX";
  // mkdtemp overwrites the X's in dir itself, so paths under it can only be built after this call.
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::string cfg = dir + "/config.toml";
  for (int i = 0; i < state.range(0); ++i) {
    const std::string name = "plugin-" + std::to_string(i);
    (void)base::MkdirAll(dir + "/plugins/" + name);
    std::string m(kManifest);
    // Replaces the first "%s", giving each manifest the same name as its directory, such as
    // plugin-3.
    m.replace(m.find("%s"), 2, name);
    (void)base::WriteFile(dir + "/plugins/" + name + "/plugin.json", m);
  }
  // Runs before the first stat, so whatever it does to the configuration file is not mistaken for
  // a write by a run.
  bench::TrustAllUserPlugins(cfg);
  // Zeroed, so a file that is absent now and created by a run still shows up as a changed inode.
  struct stat before{};
  ::stat(cfg.c_str(), &before);

  auto eng = engine::New({.DataDir = dir});
  protocol::Request run{.ID = "1", .Method = "plugins.run-action",
                        .Params = base::RawJSON(base::Sprintf(
                            R"({"source":"builtin","name":"conversation-title","action":"generate-title",)"
                            R"("inputs":{"user_message":"plan my trip"},"fallback_only":true,"config_path":%s})",
                            base::QuoteJSON(cfg)))};
  protocol::Request ping{.ID = "2", .Method = "ping"};
  for (auto _ : state) benchmark::DoNotOptimize(eng->Dispatch(base::Background(), run, nullptr));

  struct stat after{};
  ::stat(cfg.c_str(), &after);
  // The inode reveals a file replaced by a rename, the modification time one rewritten in place;
  // nanoseconds catch a write within the same second.
  if (after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    state.SkipWithError("a fallback_only run wrote the configuration file");
  }
  // Measured apart from the timed loop, each mean over its own count: 20 runs in 10 ms are 500 us,
  // 2000 pings in 10 ms are 5 us, a ratio of 100.
  const double run_us = usPer(*eng, run, 20);
  const double ping_us = usPer(*eng, ping, 2000);
  state.counters["run_us"] = run_us;
  state.counters["ping_us"] = ping_us;
  state.counters["ratio_to_ping"] = run_us / ping_us;
  // The engine goes first, since the directory removed next is its data directory.
  eng.reset();
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_RunActionFallbackOnly)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
