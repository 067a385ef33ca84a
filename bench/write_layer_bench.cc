// A command's write layer against the plain writable bind it replaces, in the same run: the
// fixed cost of starting `true` under bubblewrap over a fresh layer and merging its (empty)
// upper folder against starting it over the bound folder ("layer_ms", "bind_ms", "extra_ms");
// a build that writes 10,000 new files into an existing folder, merged one rename each
// ("merge_ms"); and a 1 GiB file appended to, which the overlay copies up whole once and whose
// original the merge keeps in the checkpoints ("command_ms" holds the copy-up, "merge_ms" the
// kept copy and the rename).
//
//   build/release/bench/write_layer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/backup/handlers.h"
#include "internal/tools/sandbox/write_layer.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

struct benchDir {
  std::string root;
  std::string ws;
  std::string state;
  benchDir() {
    char tmpl[] = "/tmp/molvek-layer-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ws = root + "/ws";
    state = root + "/data/sandbox-sweeps";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(state);
    ::setenv("HOME", root.c_str(), 1);
  }
  ~benchDir() { std::filesystem::remove_all(root); }
};

void Bwrap(const std::vector<std::string>& mounts, const std::string& cwd, const std::string& script) {
  std::string line = "/usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc";
  for (const std::string& m : mounts) line += " '" + m + "'";
  line += " --chdir '" + cwd + "' sh -c '" + script + "'";
  if (std::system(line.c_str()) != 0) std::abort();
}

void BM_FixedCost(benchmark::State& state) {
  benchDir d;
  double layer = 0, bind = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    Bwrap({"--bind", d.ws, d.ws}, d.ws, "true");
    bind += Ms(t);
    t = Clock::now();
    std::vector<std::pair<std::string, std::string>> why;
    auto layers = tools::sandbox::writeLayers::Make(d.state, {d.ws}, why);
    if (!layers || (*layers)->layers().empty()) std::abort();
    Bwrap((*layers)->MountOptions(d.ws), d.ws, "true");
    (void)(*layers)->Merge({});
    layers->reset();
    layer += Ms(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["layer_ms"] = layer / n;
  state.counters["bind_ms"] = bind / n;
  state.counters["extra_ms"] = (layer - bind) / n;
}
BENCHMARK(BM_FixedCost)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_TenThousandNewFiles(benchmark::State& state) {
  benchDir d;
  std::filesystem::create_directories(d.ws + "/build");
  double merge = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> why;
    auto layers = tools::sandbox::writeLayers::Make(d.state, {d.ws}, why);
    if (!layers || (*layers)->layers().empty()) std::abort();
    Bwrap((*layers)->MountOptions(d.ws), d.ws + "/build",
          "i=0; while [ $i -lt 10000 ]; do : > o$i; i=$((i+1)); done");
    const auto t = Clock::now();
    const tools::sandbox::layerMerge m = (*layers)->Merge({});
    merge += Ms(t);
    if (m.created.size() != 10000) std::abort();
    layers->reset();
    state.PauseTiming();
    std::filesystem::remove_all(d.ws + "/build");
    std::filesystem::create_directories(d.ws + "/build");
    state.ResumeTiming();
  }
  state.counters["merge_ms"] = merge / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TenThousandNewFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OneGiBAppended(benchmark::State& state) {
  benchDir d;
  {
    const int fd = ::open((d.ws + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
  }
  auto checkpoints = std::make_shared<backup::Manager>();
  double command = 0, merge = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> why;
    auto layers = tools::sandbox::writeLayers::Make(d.state, {d.ws}, why);
    if (!layers || (*layers)->layers().empty()) std::abort();
    auto t = Clock::now();
    Bwrap((*layers)->MountOptions(d.ws), d.ws, "echo more >> big");
    command += Ms(t);
    t = Clock::now();
    const tools::sandbox::layerMerge m = (*layers)->Merge({.keeper = backup::KeepOriginalsIn(checkpoints)});
    merge += Ms(t);
    if (m.changed.size() != 1) std::abort();
    layers->reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["command_ms"] = command / n;
  state.counters["merge_ms"] = merge / n;
}
BENCHMARK(BM_OneGiBAppended)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
