// The Python shim's start-to-exec overhead: one launch through the shim against an exec of the
// same interpreter directly (here /bin/true, so the interpreter's own start-up does not hide it).
// The ratio is printed as the counter "vs_direct"; `env` running the same interpreter shows what
// any launcher in between costs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

double SpawnAndWait(const std::string& exe, const char* arg = nullptr) {
  auto start = std::chrono::steady_clock::now();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A runtime root whose only entry runs /bin/true, removed at exit.
struct ShimRoot {
  ShimRoot() {
    root = fs::temp_directory_path() / ("molvek-shim-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    std::ofstream(root / "manifest.json")
        << R"({"schemaVersion":1,"runtime":{"kind":"python-venv","python":"/bin/true"},)"
           R"("entries":[{"name":"tool","kind":"module","module":"m"}]})";
    fs::create_symlink(MOLVEK_PYTHON_SHIM, root / "bin" / "tool");
    link = (root / "bin" / "tool").string();
  }
  ~ShimRoot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string link;
};

double direct_seconds = 0;

void BM_DirectExec(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += SpawnAndWait("/bin/true");
  direct_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DirectExec)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The least a launcher costs: one more exec in between.
void BM_EnvExec(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += SpawnAndWait("/usr/bin/env", "/bin/true");
  if (direct_seconds > 0) {
    state.counters["vs_direct"] = total / static_cast<double>(state.iterations()) / direct_seconds;
  }
}
BENCHMARK(BM_EnvExec)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ShimExec(benchmark::State& state) {
  static ShimRoot shim_root;
  const std::string& link = shim_root.link;
  double total = 0;
  for (auto _ : state) total += SpawnAndWait(link);
  double shim_seconds = total / static_cast<double>(state.iterations());
  if (direct_seconds > 0) state.counters["vs_direct"] = shim_seconds / direct_seconds;
}
BENCHMARK(BM_ShimExec)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
