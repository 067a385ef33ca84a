// The command sandbox against baselines measured in the same run: starting `true` under
// bubblewrap (network disabled, and under the proxy with its namespace bridge) against
// starting it directly ("ratio"; the direct start runs under the call's reaper of leftover
// descendants, as every unsandboxed call does), and a loopback transfer through the egress
// proxy's CONNECT tunnel against the same transfer made directly ("proxy_MBps", "direct_MBps",
// "ratio"); and the sweep of 12,000 names a command planted (4,000 folders git would open as
// repositories) against the previous release's form of the same work, in the same run: a line
// written and synced before each rename ("sweep_ms", "synced_each_ms", "ratio").
//
//   build/release/bench/sandbox_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/tools/sandbox/proxy.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;

// The lambda runs once, on the first call, and later calls return the same path, so the runs of
// the program share one folder. The environment variable is set in that same step, before a caller
// has the path in hand.
const std::string& BenchDir() {
  static const std::string dir = [] {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array, not a string literal.
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    ::setenv("MOLVEK_USER_DATA_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// Gives the wall time of one start in milliseconds. The sandboxed time also covers building the
// wrapped command and its cleanup, since both happen between the two clock readings. A direct
// start does not use network.
double RunTrue(bool sandboxed, std::string_view network) {
  const std::string& dir = BenchDir();
  tools::resolvedTarget target{.program = "/bin/true"};
  // The clock starts after BenchDir(), so the first call does not count the making of the folder.
  const auto start = Clock::now();
  if (!sandboxed) {
    (void)tools::spawnAndCapture(base::Background(), "/bin/true", {}, 30, dir, {}, "direct");
  } else {
    auto wrapped = tools::sandbox::wrapBubblewrap(target, {"workspace-write", std::string(network)},
                                                  {.cwd = dir, .workspace = dir}, "bench");
    if (!wrapped) return -1;
    (void)tools::spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 30, dir, wrapped->env, network,
        {.wholeEnvironment = wrapped->wholeEnvironment, .reapDescendants = !wrapped->endsDescendants});
    wrapped->cleanup();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration does one direct and one sandboxed start back to back, so a change in machine load
// falls on both sums. The counters keep the two apart, while the time the library itself prints is
// for the pair.
void SandboxedTrue(benchmark::State& state, std::string_view network) {
  // Without a usable bubblewrap the benchmark is reported as skipped with the reason, and the
  // return comes before the divisions below.
  if (std::string why = tools::sandbox::bubblewrapUnavailableReason(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  double direct = 0, sandboxed = 0;
  for (auto _ : state) {
    direct += RunTrue(false, network);
    sandboxed += RunTrue(true, network);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / n;
  state.counters["sandboxed_ms"] = sandboxed / n;
  // The iteration count cancels out, so the totals can be divided directly: 60 ms direct and 300
  // ms sandboxed over 30 iterations are 2 ms and 10 ms each, ratio 5.
  state.counters["ratio"] = sandboxed / direct;
}
void BM_SandboxedTrueNoNetwork(benchmark::State& state) { SandboxedTrue(state, "disabled"); }
void BM_SandboxedTrueProxy(benchmark::State& state) { SandboxedTrue(state, "proxy"); }
BENCHMARK(BM_SandboxedTrueNoNetwork)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SandboxedTrueProxy)->Unit(benchmark::kMillisecond)->Iterations(30);

// 268,435,456 bytes, which is exactly 4,096 of the 65,536-byte blocks Source sends. Keep it a
// multiple of the block size, because the proxied transfer is checked against the exact count.
constexpr std::size_t kTransfer = 256u << 20;

// Returns a connected loopback socket that the caller must close, or -1 when the connection fails.
int Dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Counts bytes until the peer closes. An error ends the count in the same way, so only the total
// shows whether a transfer was complete. The descriptor stays open for the caller to close.
std::size_t Drain(int fd) {
  std::string buf(1 << 16, '\0');
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Serves kTransfer bytes to each of `count` connections, one after the other.
struct Source {
  int fd = -1;
  std::uint16_t port = 0;
  std::jthread thread;
  // The port stays zero in the bind, so the kernel picks a free one and getsockname reads it back.
  // The socket listens before the constructor returns, so a client may dial at once and wait in
  // the backlog until the thread accepts it.
  explicit Source(int count) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Started last because it uses fd. It holds this, which stays valid because the struct can be
    // neither copied nor moved.
    thread = std::jthread([this, count] {
      const std::string block(1 << 16, 'x');
      for (int i = 0; i < count; ++i) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        for (std::size_t sent = 0; sent < kTransfer; sent += block.size()) {
          // With MSG_NOSIGNAL a client that has gone away gives an error here instead of a SIGPIPE
          // that would end the program; the thread then goes on to the next connection.
          if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept, which then returns. The close comes after
  // the join so that the descriptor number cannot be reused while the thread may still use it.
  ~Source() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

void BM_ProxyThroughput(benchmark::State& state) {
  auto proxy = tools::sandbox::sandboxHTTPProxy::Listen("127.0.0.1:0", false);
  if (!proxy) {
    state.SkipWithError(proxy.error().Message().c_str());
    return;
  }
  // Iterations(5) fixes max_iterations at 5, so the source serves 10 connections: one direct and
  // one proxied in each round.
  const int rounds = static_cast<int>(state.max_iterations);
  Source source(2 * rounds);
  // The same text names the destination the proxy is told to allow and the CONNECT target, so the
  // two cannot differ.
  const std::string origin = "127.0.0.1:" + std::to_string(source.port);
  (*proxy)->allowNonPublicDestination(origin);
  // Held until after the loop, because every proxied round sends the credential taken from its
  // proxyURL.
  auto auth = (*proxy)->authorize();
  const std::string connect =
      "CONNECT " + origin + " HTTP/1.1\r\nProxy-Authorization: Basic " + tools::sandbox::proxyCredentialOf(auth.proxyURL) + "\r\n\r\n";
  double direct_s = 0, proxy_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int d = Dial(source.port);
    Drain(d);
    ::close(d);
    auto t1 = Clock::now();
    const int p = Dial((*proxy)->port());
    ::send(p, connect.data(), connect.size(), MSG_NOSIGNAL);
    const std::size_t got = Drain(p);
    ::close(p);
    auto t2 = Clock::now();
    // The client does not parse the proxy's answer, so the count includes the CONNECT reply ahead
    // of the payload. A refusal or a cut transfer gives another total.
    if (got != kTransfer + tools::sandbox::kProxyConnectEstablishedReply.size()) state.SkipWithError("short transfer");
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    proxy_s += std::chrono::duration<double>(t2 - t1).count();
  }
  auth.release();
  const double mb = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["direct_MBps"] = mb / direct_s;
  state.counters["proxy_MBps"] = mb / proxy_s;
  // Reduces to direct_s / proxy_s: 1 s direct against 2 s proxied gives 0.5, and a lower value
  // means a slower proxy.
  state.counters["ratio"] = (mb / proxy_s) / (mb / direct_s);
}
BENCHMARK(BM_ProxyThroughput)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kPlantedFolders = 4000;  // HEAD, objects and refs each: 12,000 names

// 4,000 folders holding HEAD, objects and refs below ws.
void PlantNames(const std::string& ws) {
  for (int i = 0; i < kPlantedFolders; ++i) {
    const std::string p = ws + "/p" + std::to_string(i);
    ::mkdir(p.c_str(), 0755);
    ::mkdir((p + "/objects").c_str(), 0755);
    ::mkdir((p + "/refs").c_str(), 0755);
    // The 21 is the length of the text with its newline; change both together.
    const int fd = ::open((p + "/HEAD").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)!::write(fd, "ref: refs/heads/main\n", 21);
    ::close(fd);
  }
}

void BM_SweepOf12000Names(benchmark::State& state) {
  const std::string root = BenchDir() + "/sweep";
  double sweep_ms = 0, each_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    const std::string ws = root + "/ws", aside = root + "/data/moved";
    std::filesystem::create_directories(ws);
    tools::sandbox::seatbeltRoots roots;
    roots.write.push_back({.path = ws, .protectMetadata = true});
    // The start time and the scan are both taken while ws is still empty, so all the names planted
    // next count as new to the sweep.
    const struct timespec since = tools::sandbox::metadataSweepStart();
    tools::sandbox::metadataScan before = tools::sandbox::findNestedMetadata(roots);
    PlantNames(ws);
    state.ResumeTiming();
    auto t0 = Clock::now();
    tools::sandbox::metadataSweep done = tools::sandbox::moveAsideNewMetadata(roots, before.entries, since, aside);
    sweep_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Three names in each of 4,000 folders: a sweep that moved fewer than 12,000 would have a time
    // not comparable with the loop below.
    if (done.moved.size() != 3 * kPlantedFolders) state.SkipWithError("not every name was moved");
    // The previous release: each of the same names renamed after its own line, synced alone.
    state.PauseTiming();
    const std::string again = root + "/again";
    std::filesystem::create_directories(again + "/ws");
    std::filesystem::create_directories(again + "/moved");
    // A second tree is needed because the sweep has already moved the names out of the first.
    PlantNames(again + "/ws");
    const int list = ::open((again + "/MOVED").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    state.ResumeTiming();
    t0 = Clock::now();
    for (int i = 0; i < kPlantedFolders; ++i) {
      const std::string p = "p" + std::to_string(i);
      ::mkdir((again + "/moved/" + p).c_str(), 0700);
      // Each line holds source, destination and mv, separated by tabs, and is synced before its
      // rename, which makes 12,000 syncs. The destination folders are made inside the timed part
      // too.
      for (const char* name : {"/HEAD", "/objects", "/refs"}) {
        const std::string line = again + "/ws/" + p + name + "\t" + again + "/moved/" + p + name + "\tmv\n";
        (void)!::write(list, line.data(), line.size());
        ::fdatasync(list);
        ::rename((again + "/ws/" + p + name).c_str(), (again + "/moved/" + p + name).c_str());
      }
    }
    each_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(list);
  }
  std::filesystem::remove_all(root);
  const double n = static_cast<double>(state.iterations());
  state.counters["sweep_ms"] = sweep_ms / n;
  state.counters["synced_each_ms"] = each_ms / n;
  state.counters["ratio"] = sweep_ms / each_ms;
}
BENCHMARK(BM_SweepOf12000Names)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
