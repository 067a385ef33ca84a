// Risk classification per tool call: the work the permission gate does before every call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/permission/classify.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/path_match.h"

namespace {

namespace fs = std::filesystem;
using molvek::permission::ClassifyPermissionRisk;
using molvek::permission::ClassifyRiskInput;

// A small real workspace, made once and removed at exit.
struct Workspace {
  std::string root;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "molvek-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(tmpl.data())).string();
    fs::create_directories(root + "/src/pkg");
    std::ofstream(root + "/src/pkg/main.c") << "int main;";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
const Workspace& Ws() {
  static const Workspace ws;
  return ws;
}

ClassifyRiskInput Input(std::string tool, boost::json::object params) {
  ClassifyRiskInput in;
  in.Tool = std::move(tool);
  in.Params = std::move(params);
  in.WorkspaceRoot = Ws().root;
  in.RiskLevel = "standard";
  in.ConfirmationLevel = "standard";
  return in;
}

void Run(benchmark::State& state, const ClassifyRiskInput& in) {
  for (auto _ : state) {
    auto risk = ClassifyPermissionRisk(in);
    benchmark::DoNotOptimize(risk);
  }
}

void BM_ClassifyRead(benchmark::State& state) { Run(state, Input("read", {{"path", "src/pkg/main.c"}})); }
BENCHMARK(BM_ClassifyRead);

void BM_ClassifyWrite(benchmark::State& state) { Run(state, Input("write", {{"file_path", "src/pkg/new/out.c"}})); }
BENCHMARK(BM_ClassifyWrite);

void BM_ClassifyShellLowRisk(benchmark::State& state) { Run(state, Input("run_shell", {{"command", "ls -la src/pkg"}})); }
BENCHMARK(BM_ClassifyShellLowRisk);

void BM_ClassifyShellPipeline(benchmark::State& state) {
  Run(state, Input("run_shell", {{"command", "FOO=1 timeout 30 make -C src 2>&1 | tee build.log && echo done > status.txt"}}));
}
BENCHMARK(BM_ClassifyShellPipeline);

// A line of about `bytes` made of segments with quotes and redirections; with `nested` each
// segment also changes into a further folder, so the write targets lie ever deeper.
std::string LongCommand(std::size_t bytes, bool nested) {
  std::string out;
  int i = 0;
  while (out.size() < bytes) {
    if (nested) out += "cd sub" + std::to_string(i) + " && ";
    out += "printf '%s;|' \"a b\" > out" + std::to_string(i) + ".txt 2>&1; ";
    ++i;
  }
  return out;
}

void BM_ClassifyShellLong(benchmark::State& state) {
  const std::string cmd = LongCommand(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  Run(state, Input("run_shell", {{"command", cmd}}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cmd.size()));
}
// 10 KB flat and nested, and 100 KB nested to show how the nesting scales.
BENCHMARK(BM_ClassifyShellLong)->ArgNames({"bytes", "nested"})->Args({10240, 0})->Args({10240, 1})->Args({102400, 1});

// A chain of "cd a && echo x > f;" of about `bytes`: every write lies one folder deeper than
// the one before, in folders that do not exist.
std::string CdChain(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "cd a && echo x > f; ";
  return out;
}

// The approval path of a model-written command must grow linearly with its length: each
// iteration classifies a 10 KB and a 100 KB chain and reports both times and their ratio
// (linear is about 10, the bound is 15).
void BM_ClassifyCdChainScaling(benchmark::State& state) {
  const ClassifyRiskInput small = Input("run_shell", {{"command", CdChain(10240)}});
  const ClassifyRiskInput large = Input("run_shell", {{"command", CdChain(102400)}});
  double small_s = 0;
  double large_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = ClassifyPermissionRisk(small);
    auto t1 = std::chrono::steady_clock::now();
    auto b = ClassifyPermissionRisk(large);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    small_s += std::chrono::duration<double>(t1 - t0).count();
    large_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_10KB"] = small_s / n * 1e3;
  state.counters["ms_100KB"] = large_s / n * 1e3;
  state.counters["ratio"] = small_s > 0 ? large_s / small_s : 0;
}
BENCHMARK(BM_ClassifyCdChainScaling)->Unit(benchmark::kMillisecond);

void BM_CommandPrograms10KB(benchmark::State& state) {
  const std::string cmd = LongCommand(10240, false);
  for (auto _ : state) {
    auto programs = molvek::permission::CommandPrograms(cmd);
    benchmark::DoNotOptimize(programs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_CommandPrograms10KB);

void BM_GlobMatchCached(benchmark::State& state) {
  for (auto _ : state) {
    bool m = molvek::permission::globMatch("/home/*/projects/**/{a,b}/*.txt", "/home/me/projects/x/y/a/file.txt");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_GlobMatchCached);

}  // namespace
