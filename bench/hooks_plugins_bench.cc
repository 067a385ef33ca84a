// Plugin discovery with 0, 10 and 50 user plugins (each a manifest with one model action and a
// hook file with one command hook, trusted and enabled in the configuration), outside read-only
// mode. Reports the time per discovery, its ratio to discovery without user plugins measured
// in the same run, and fails when a discovery with nothing stale rewrote the configuration.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "bench/trust_plugins.h"
#include "internal/base/file.h"
#include "internal/config/store.h"
#include "internal/hooks/plugins.h"

namespace {

using namespace molvek;

constexpr std::string_view kManifest = R"({"name":"%s","version":"1.0.0","description":"Bench plugin.","actions":{
  "summarise":{"kind":"auxiliary-model","prompt":"Summarise: {{text}}","inputs":{"text":{"max_chars":4000}},
  "max_tokens":512,"timeout_ms":30000,"output":{"json_field":"summary","first_nonempty_line":false,
  "strip_markdown":true,"strip_prefix":"","max_chars":2000},"fallback":{"input":"text","max_chars":200}}}})";

struct Fixture {
  explicit Fixture(int n) {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/molvek-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    cfg = dir + "/config.toml";
    for (int i = 0; i < n; ++i) {
      std::string name = "plugin-" + std::to_string(i);
      std::string folder = dir + "/plugins/" + name;
      (void)base::MkdirAll(folder);
      std::string m(kManifest);
      m.replace(m.find("%s"), 2, name);
      (void)base::WriteFile(folder + "/plugin.json", m);
      (void)base::WriteFile(folder + "/hooks.json",
                            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"true"}]}]}})");
    }
    bench::TrustAllUserPlugins(cfg);
  }
  ~Fixture() { (void)base::RemoveAll(dir); }
  std::string dir, cfg;
};

double msPerDiscovery(const std::string& cfg, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(hooks::discoverPluginsWithOptions(cfg, 0, false));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_PluginDiscovery(benchmark::State& state) {
  Fixture empty(0);
  Fixture f(static_cast<int>(state.range(0)));
  double baseline = msPerDiscovery(empty.cfg, 20);
  struct stat before{};
  ::stat(f.cfg.c_str(), &before);
  std::size_t effective = 0;
  for (auto _ : state) {
    hooks::pluginDiscovery d = hooks::discoverPluginsWithOptions(f.cfg, 0, false);
    effective = 0;
    for (const hooks::plugin& p : d.list.Plugins) effective += p.EffectiveEnabled ? 1 : 0;
  }
  struct stat after{};
  ::stat(f.cfg.c_str(), &after);
  if (after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec) {
    state.SkipWithError("discovery rewrote the configuration although nothing was stale");
  }
  double ms = msPerDiscovery(f.cfg, 20);
  state.counters["ms"] = ms;
  state.counters["baseline_ms"] = baseline;
  state.counters["ratio_to_0"] = ms / baseline;
  state.counters["effective"] = static_cast<double>(effective);
}
BENCHMARK(BM_PluginDiscovery)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
