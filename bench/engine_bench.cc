// The stdio front end's round trip: `ping` through Serve over pipes (one client, then several
// requests in flight), a bare Dispatch for comparison, and a real `molvek stdio` process from
// start to its first reply with the child's peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bench/stdio_loop.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/engine/engine.h"
#include "internal/transport/stdio/server.h"

namespace {

using namespace molvek;

// Times one small request at three depths: a direct Dispatch call, a server loop over pipes, and a
// newly started process. The pipe cases must read exactly as many lines as they send requests,
// since a missing read would leave replies for the next iteration and an extra one would wait for
// a line that never comes.
void BM_StdioPingOneClient(benchmark::State& state) {
  bench::StdioLoop loop({.Mode = "stateless"});
  const std::string line = R"({"id":"1","method":"ping"})" "\n";
  for (auto _ : state) {
    loop.Send(line);
    loop.ReadLines(1);
  }
  state.SetItemsProcessed(state.iterations());
}
// The calling thread spends much of a round trip waiting, which CPU time would not count, so wall
// time is used.
BENCHMARK(BM_StdioPingOneClient)->UseRealTime();

void BM_StdioPingInFlight(benchmark::State& state) {
  bench::StdioLoop loop({.Mode = "stateless"});
  const int n = static_cast<int>(state.range(0));
  std::string batch;
  // The batch is built once outside the timed loop and sent whole. The IDs p0 to p(n-1) keep
  // requests in flight at the same time distinct.
  for (int i = 0; i < n; ++i) batch += base::Sprintf(R"({"id":"p%d","method":"ping"})" "\n", i);
  for (auto _ : state) {
    loop.Send(batch);
    loop.ReadLines(n);
  }
  // Counts requests, not batches: 10 iterations with 64 in flight are 640 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdioPingInFlight)->Arg(8)->Arg(64)->UseRealTime();

void BM_DispatchPing(benchmark::State& state) {
  auto eng = engine::New({.Mode = "stateless"});
  protocol::Request req;
  req.ID = "1";
  req.Method = "ping";
  for (auto _ : state) benchmark::DoNotOptimize(eng->Dispatch(base::Background(), req, nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchPing);

// MOLVEK_BINARY wins if set. Otherwise the path is taken from the running executable: /b/bench/x
// leads to /b/cmd/molvek/molvek.
std::string MolvekBinary() {
  if (const char* p = std::getenv("MOLVEK_BINARY")) return p;
  char self[4096];
  // readlink does not terminate the string, so the length it returns bounds the view below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "molvek";
  return base::Join(base::Dir(std::string_view(self, static_cast<std::size_t>(n))), "..", "cmd", "molvek", "molvek");
}

// Process start to the first reply line, then an orderly exit at end of input.
void BM_ProcessStartupToFirstReply(benchmark::State& state) {
  const std::string bin = MolvekBinary();
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/molvek-bench-XXXXXX";
  const std::string data = ::mkdtemp(tmpl);
  for (auto _ : state) {
    base::SpawnOptions o;
    o.argv = {bin, "--data-dir", data, "stdio"};
    // The lock file sits in the temporary folder, apart from that of any other instance on the
    // machine. The children share it one after another.
    o.extra_env = {"MOLVEK_LOG_FILE=off", "MOLVEK_LOCK_FILE=" + data + "/bench.lock"};
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Null();
    auto p = base::Spawn(o);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    (void)p->Stdin()->Write(base::Background(), R"({"id":"1","method":"ping"})" "\n");
    char buf[256];
    std::string got;
    // A reply may arrive in pieces, so reading goes on until a newline. An error or end of input
    // stops it, so a child that exits early cannot hang the loop.
    while (got.find('\n') == std::string::npos) {
      auto n = p->Stdout()->Read(base::Background(), buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Closing the child's input tells it to exit. The wait finishes before the next start and is
    // kept out of the measured time.
    state.PauseTiming();
    p->Stdin()->Close();
    (void)p->Wait(base::Background());
    state.ResumeTiming();
  }
  // RUSAGE_CHILDREN covers only children already waited for, and ru_maxrss is the peak of the
  // largest one, not a sum. Linux reports it in KiB.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["child_peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_ProcessStartupToFirstReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
