// The configuration store's write path: one Update (both locks, read, decode, encode, atomic
// replacement with file and folder sync), alone in one process and while a second process
// updates the same file; and the lock-free Load for comparison.
//
// Started with MOLVEK_BENCH_STORE_CHILD=<path>, the program is that second process instead:
// it updates the file in a loop until its standard input closes, pausing
// MOLVEK_BENCH_STORE_CHILD_PAUSE_MS between updates (none: it holds the lock nearly always).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/config/store.h"

namespace {

using namespace molvek;
using config::AppConfig;
using config::Store;

void Bump(AppConfig& c) {
  c.Compaction.ReserveTokens = c.Compaction.ReserveTokens.value_or(0) + 1;
  c.Language = "en";
}

// The second process: runs before main when asked to.
const bool kChildRan = [] {
  const char* path = std::getenv("MOLVEK_BENCH_STORE_CHILD");
  if (path == nullptr) return false;
  Store store(path);
  const char* pause = std::getenv("MOLVEK_BENCH_STORE_CHILD_PAUSE_MS");
  const int pause_ms = pause == nullptr ? 0 : std::atoi(pause);
  bool announced = false;
  while (true) {
    if (!store.Update(Bump)) ::_exit(1);
    if (!announced) {
      announced = ::write(1, "r", 1) == 1;
    }
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, pause_ms) > 0) ::_exit(0);  // input closed: the benchmark is done
  }
}();

struct Folder {
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/molvek-bench-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~Folder() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
  std::string path;
};

void BM_StoreUpdateOneProcess(benchmark::State& state) {
  Folder dir;
  Store store(dir.path + "/config.toml");
  for (auto _ : state) {
    if (!store.Update(Bump)) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_StoreUpdateOneProcess)->UseRealTime();

void BM_StoreUpdateTwoProcesses(benchmark::State& state) {
  Folder dir;
  const std::string path = dir.path + "/config.toml";
  char self[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  base::SpawnOptions o;
  o.argv = {std::string(self, len > 0 ? len : 0)};
  o.extra_env = {"MOLVEK_BENCH_STORE_CHILD=" + path,
                 "MOLVEK_BENCH_STORE_CHILD_PAUSE_MS=" + std::to_string(state.range(0))};
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(o);
  if (!child) {
    state.SkipWithError(child.error().Message().c_str());
    return;
  }
  char ready;
  if (auto n = child->Stdout()->Read(base::Background(), std::span<char>(&ready, 1)); !n || *n != 1) {
    state.SkipWithError("the second process did not start");
    return;
  }
  Store store(path);
  for (auto _ : state) {
    if (!store.Update(Bump)) state.SkipWithError("update failed");
  }
  child->Stdin()->Close();
  (void)child->Wait(base::Background());
}
// Argument: the other process's pause between its updates, in milliseconds. With 0 the other
// process takes the sidecar lock again at once, and a waiter that polls it every 10 ms rarely
// finds it free.
BENCHMARK(BM_StoreUpdateTwoProcesses)->Arg(0)->Arg(5)->Arg(20)->UseRealTime();

void BM_StoreLoad(benchmark::State& state) {
  Folder dir;
  Store store(dir.path + "/config.toml");
  (void)store.Update(Bump);
  for (auto _ : state) benchmark::DoNotOptimize(store.Load());
}
BENCHMARK(BM_StoreLoad);

}  // namespace
