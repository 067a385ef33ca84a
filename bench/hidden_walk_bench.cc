// What a command's start costs for the walk of its folders that finds what the sandbox hides,
// on a tree of many files (MOLVEK_BENCH_FILES, 300,000 by default): the bare walk that stats
// every file, the walk by name and second name alone, the first walk that reads every file for
// a private key, a later one that finds every verdict kept, and reading a process's kept verdicts
// from the data folder's index; and the walk by name of a toolchain the PATH names (~/.pyenv).
// Run by hand in the Release tree:
//   build/release/bench/hidden_walk_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/permission/builtin_rules.h"
#include "internal/permission/hidden_files.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/files/verdict_index.h"

namespace molvek {
namespace {

struct tree {
  std::string top;
  std::string data;
  std::size_t files = 0;
};

// The bench user's own home, whose caches and toolchains the home view's benches read.
const std::string& RealHome() {
  static const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  return home;
}

// Runs with HOME the bench user's own, and puts back the one before.
struct realHomeScope {
  std::string before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  realHomeScope() { ::setenv("HOME", RealHome().c_str(), 1); }
  ~realHomeScope() { ::setenv("HOME", before.c_str(), 1); }
};

// A project of many small source files in folders of a hundred, a key among them.
const tree& Tree() {
  static const tree t = [] {
    tree out;
    (void)RealHome();
    const char* n = std::getenv("MOLVEK_BENCH_FILES");
    out.files = n != nullptr ? std::strtoul(n, nullptr, 10) : 300000;
    // No toolchain of the home on PATH: the tree's walk alone is measured.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    out.top = *base::MkdirTemp("molvek-walk-bench-");
    static std::string made = out.top;
    std::atexit([] { (void)base::RemoveAll(made); });
    out.data = base::Join(out.top, "data");
    (void)base::MkdirAll(out.data, 0700);
    // An empty home: no pass over the bench user's caches reads beside the tree's walks.
    (void)base::MkdirAll(base::Join(out.top, "home"), 0700);
    ::setenv("HOME", base::Join(out.top, "home").c_str(), 1);
    const std::string body = "export function f(x) {\n  return x + 1;\n}\n";
    for (std::size_t i = 0; i < out.files; ++i) {
      const std::string dir = base::Sprintf("%s/ws/m%d/d%d", out.top, static_cast<int>(i / 10000),
                                            static_cast<int>(i / 100));
      if (i % 100 == 0) (void)base::MkdirAll(dir, 0755);
      (void)base::WriteFile(base::Sprintf("%s/f%d.js", dir, static_cast<int>(i)), body, 0644);
    }
    (void)base::WriteFile(out.top + "/ws/m0/d0/notes.txt",
                          "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n", 0644);
    // What the walks read is kept in the data folder's index, as molvek keeps it.
    tools::KeepCredentialVerdictsIn(out.data + "/file-verdicts");
    // A clean verdict is kept only for a file whose change time has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return out;
  }();
  return t;
}

permission::placeRule Rule(const tree& t) {
  return permission::placeRule({t.top + "/ws"}, permission::programFolders{{t.data}, {}}, t.top + "/ws");
}

void BM_BareWalkStatingEveryFile(benchmark::State& state) {
  const tree& t = Tree();
  for (auto _ : state) {
    std::size_t met = 0;
    tools::askedFiles found = tools::AskedFilesBeneath(t.top + "/ws", [&](const std::string&, int dfd, const char* name) {
      struct stat st {};
      met += ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
      return false;
    });
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(met);
  }
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_BareWalkStatingEveryFile)->Unit(benchmark::kMillisecond);

// The walk as it was before files were read for a key: each file judged by its place and name
// (the folder's short road, as the walk takes it) and its status read for a second name.
void BM_WalkByNameAndSecondNameAlone(benchmark::State& state) {
  const tree& t = Tree();
  const permission::placeRule rule = Rule(t);
  const std::string top = t.top + "/ws";
  for (auto _ : state) {
    std::string folder;
    std::optional<permission::placeRule::plainFolder> plain;
    std::size_t linked = 0;
    tools::askedFiles found = tools::AskedFilesBeneath(top, [&](const std::string& real, int dfd, const char* name) {
      const std::string_view dir = std::string_view(real).substr(0, real.rfind('/'));
      if (dir != folder) {
        folder.assign(dir);
        plain = rule.plainFolderOf(dir, top);
      }
      const bool hidden = plain ? plain->named || permission::placeRule::namedFile(name)
                                : rule.hidesByName(real, dfd, name, top);
      if (hidden) return true;
      struct stat st {};
      linked += ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink > 1 ? 1 : 0;
      return false;
    });
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(linked);
  }
}
BENCHMARK(BM_WalkByNameAndSecondNameAlone)->Unit(benchmark::kMillisecond);

// The first command of a process with no verdicts kept reads every file.
void BM_FirstWalkReadingEveryFile(benchmark::State& state) {
  const tree& t = Tree();
  const permission::placeRule rule = Rule(t);
  for (auto _ : state) benchmark::DoNotOptimize(permission::hiddenCommandFiles({t.top + "/ws"}, rule));
}
BENCHMARK(BM_FirstWalkReadingEveryFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// A later command: every verdict is kept, no file is read.
void BM_LaterWalkWithVerdictsKept(benchmark::State& state) {
  const tree& t = Tree();
  const permission::placeRule rule = Rule(t);
  (void)permission::hiddenCommandFiles({t.top + "/ws"}, rule);
  for (auto _ : state) benchmark::DoNotOptimize(permission::hiddenCommandFiles({t.top + "/ws"}, rule));
}
BENCHMARK(BM_LaterWalkWithVerdictsKept)->Unit(benchmark::kMillisecond);

// A new process's first command reads the verdicts an earlier one kept.
void BM_ReadTheKeptVerdicts(benchmark::State& state) {
  const tree& t = Tree();
  for (auto _ : state) benchmark::DoNotOptimize(tools::ReadVerdictIndex(t.data + "/file-verdicts", 1 << 20));
}
BENCHMARK(BM_ReadTheKeptVerdicts)->Unit(benchmark::kMillisecond);

// The toolchains the user's PATH names under the home (a ~/.pyenv of a hundred thousand files
// and more), hidden by name: a process's first command lists every folder of them, a later one
// opens each folder and lists only what changed. A small workspace beside them; the home and the
// PATH are the bench's own.
void ToolchainWalk(benchmark::State& state, bool first) {
  const realHomeScope scope;
  const char* home = std::getenv("HOME");
  if (home == nullptr || !*base::Exists(std::string(home) + "/.pyenv/bin")) {
    state.SkipWithError("no ~/.pyenv/bin here");
    return;
  }
  static const std::string ws = [] {
    static std::string dir = *base::MkdirTemp("molvek-toolchain-bench-");
    std::atexit([] { (void)base::RemoveAll(dir); });
    (void)base::WriteFile(dir + "/main.py", "print(1)\n", 0644);
    return dir;
  }();
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(home) + "/.pyenv/bin:/usr/bin:/bin").c_str(), 1);
  const permission::placeRule rule({ws}, permission::programFolders{}, ws);
  if (!first) (void)permission::hiddenCommandFiles({ws}, rule);
  std::size_t hidden = 0;
  for (auto _ : state) {
    const auto found = permission::hiddenCommandFiles({ws}, rule);
    hidden = found->files.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hidden"] = static_cast<double>(hidden);
  ::setenv("PATH", path.c_str(), 1);
}
void BM_ToolchainFirstWalk(benchmark::State& state) { ToolchainWalk(state, true); }
BENCHMARK(BM_ToolchainFirstWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_ToolchainLaterWalk(benchmark::State& state) { ToolchainWalk(state, false); }
BENCHMARK(BM_ToolchainLaterWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace molvek
