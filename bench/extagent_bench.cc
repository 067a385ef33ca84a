// External coding agents: discovering 40 installed copies of a program (each probed for its
// version, in parallel) against discovering one, and lines through the Claude Code runner's
// reader and line handling against a bare read of the same pipe. Each benchmark reports
// `ratio`: its time over the baseline's, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/extagent/claude.h"
#include "internal/extagent/discovery.h"

namespace {

using namespace molvek;
using bench::TempFolder;
using bench::Mean;
using namespace molvek::extagent;

void Put(const std::string& path, const std::string& text, mode_t mode) {
  (void)base::MkdirAll(base::Dir(path));
  (void)base::WriteFile(path, text, mode);
  ::chmod(path.c_str(), mode);
}

// A home with n copies of claude in nvm's version folders; the login shell is a script.
struct Homes {
  std::string dir = TempFolder();
  std::vector<std::string> programs;
  long stamp = 1;
  explicit Homes(int n) {
    for (int i = 0; i < n; ++i) {
      programs.push_back(base::Sprintf("%s/home/.nvm/versions/node/%d.0.0/bin/claude", dir, i));
      Put(programs.back(), base::Sprintf("#!/bin/sh\necho 'claude 1.%d.0'\n", i), 0755);
    }
    Put(dir + "/shell", "#!/bin/sh\nprintf '__CALVENOR_EXTAGENT_PATH__/nonexistent__CALVENOR_EXTAGENT_PATH__'\n", 0755);
  }
  ~Homes() { (void)base::RemoveAll(dir); }
  // New modification times, so every version is probed again.
  void Touch() {
    ++stamp;
    for (const std::string& p : programs) {
      const struct timespec t[2] = {{stamp, 0}, {stamp, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  }
  void Discover() {
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    Touch();
    benchmark::DoNotOptimize(discover(base::Background(), claudeProgram()));
  }
};

void BM_DiscoverForty(benchmark::State& state) {
  ::setenv("SHELL", "/bin/false", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  resetLoginShellPATHCache();
  Homes forty(40), one(1);
  for (auto _ : state) forty.Discover();
  state.counters["ratio"] = Mean(3, [&] { forty.Discover(); }) / Mean(3, [&] { one.Discover(); });
}
BENCHMARK(BM_DiscoverForty)->Unit(benchmark::kMillisecond);

// A program printing n streamed text pieces and a result, then waiting for its input's end.
struct Streamer {
  std::string dir = TempFolder();
  std::string program = dir + "/claude";
  explicit Streamer(long n) {
    Put(program,
        base::Sprintf("#!/bin/sh\nyes '{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\","
                      "\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}}' | head -n %d\n"
                      "echo '{\"type\":\"result\",\"result\":\"done\"}'\nexec cat >/dev/null\n",
                      n),
        0755);
  }
  ~Streamer() { (void)base::RemoveAll(dir); }
  void ThroughRunner() const {
    RunRequest req{.Prompt = "go", .CWD = dir};
    benchmark::DoNotOptimize(runClaude(base::Background(), program, DefaultSettings(), req, {}, {}));
  }
  void BareRead() const {
    base::SpawnOptions o;
    o.argv = {program};
    o.std_in = base::Stdio::Null();
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    if (!p) return;
    char buf[65536];
    long lines = 0;
    for (;;) {
      auto n = p->Stdout()->Read(base::Background(), buf);
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) lines += buf[i] == '\n';
    }
    benchmark::DoNotOptimize(lines);
    (void)p->Wait(base::Background());
  }
};

void BM_ClaudeReaderLines(benchmark::State& state) {
  Streamer s(state.range(0));
  for (auto _ : state) s.ThroughRunner();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ratio"] = Mean(3, [&] { s.ThroughRunner(); }) / Mean(3, [&] { s.BareRead(); });
}
BENCHMARK(BM_ClaudeReaderLines)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
