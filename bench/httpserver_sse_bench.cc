// Publish-to-client latency of the process-event stream GET /events with 1, 50 and 200 clients
// reading at once, against one loopback TCP transfer of the same line measured in the same run.
// Counters p50_us and p99_us are over every client's copy of every line.
//
//   build/bench/bench/httpserver_sse_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

// The steady clock is shared by all threads of the process and never steps back, so a stamp taken
// by the publisher can be subtracted in a reader.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Latencies in nanoseconds from every reader; the publisher waits for the expected count.
struct Samples {
  // Guards ns, which reader threads append to while the publisher waits on its size.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> ns;
  void Add(std::int64_t v) {
    std::lock_guard lock(mu);
    ns.push_back(v);
    cv.notify_all();
  }
  // n is the total since the start, not since the last wait, because ns is never emptied: with 50
  // clients, the third line waits for 150 samples.
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ns.size() >= n; });
  }
  void Report(benchmark::State& state) {
    std::lock_guard lock(mu);
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    // The rank is cut down to a whole index: with 200 samples p50 reads index 99 (99.5) and p99
    // index 197 (197.01). Dividing by 1000 turns nanoseconds into microseconds.
    auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
};

// The publish time inside a line {"id":null,"event":"bench","data":<ns>}.
std::int64_t StampOf(std::string_view frame) {
  const std::string_view key = "\"data\":";
  const std::size_t at = frame.find(key);
  if (at == std::string_view::npos) return -1;
  // The view has no terminator of its own; strtoll stops at the brace that follows the digits. A
  // frame without the key gives -1 above.
  return std::strtoll(frame.data() + at + key.size(), nullptr, 10);
}

// Reads fd until it ends, handing every piece that ends with sep (without it) to fn.
template <class Fn>
void ReadRecords(int fd, std::string_view sep, Fn fn) {
  // Holds the unfinished tail between reads, since TCP may split a record anywhere or deliver
  // several at once.
  std::string buf;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the stream ended and a negative value an error; either way an unfinished tail is
    // dropped.
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    // With a two-newline separator, "a", "b" and an unfinished "c" give two calls, and from ends
    // at 6, so the erase below leaves "c". The views passed to fn point into buf and are valid
    // only during the call.
    for (std::size_t end; (end = buf.find(sep, from)) != std::string::npos; from = end + sep.size()) {
      fn(std::string_view(buf).substr(from, end - from));
    }
    buf.erase(0, from);
  }
}

// Every client is connected and greeted before the first publish. After that one line is in flight
// at a time: it is published, and the next waits until each client's copy has been recorded.
void BM_PublishToEventsClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto eng = engine::New({.Mode = "local", .DataDir = "/tmp/molvek-sse-bench-" + std::to_string(::getpid())});
  auto l = hs::Listen("127.0.0.1:0", false);
  auto srv = hs::New({.Engine = eng.get(), .DisableAuth = true});
  if (!l || !srv) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string addr = l->Listener->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread serving([&, c = ctx, listener = std::move(l->Listener)]() mutable { (void)(*srv)->Serve(c, std::move(listener)); });

  Samples samples;
  // Raw blocking readers, one thread each, so that the figure is the server's and not that of
  // one client library multiplexing every stream.
  std::vector<int> fds;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("connect failed");
      cancel();
      return;
    }
    fds.push_back(fd);
  }
  std::atomic<int> ready{0};
  base::Signal all_ready;
  std::vector<std::jthread> readers;
  for (int fd : fds) {
    // fd is captured by value because the loop variable is gone before the thread finishes.
    readers.emplace_back([&samples, &ready, &all_ready, clients, fd] {
      bool greeted = false;
      ReadRecords(fd, "\n\n", [&](std::string_view frame) {
        if (!greeted) {
          greeted = frame.find("event: ready") != std::string_view::npos;
          // The increment is atomic and returns the new count, so exactly one reader sees it reach
          // clients and closes the signal.
          if (greeted && ++ready == clients) all_ready.Close();
        } else if (const std::int64_t t = StampOf(frame); t > 0) {
          samples.Add(NowNs() - t);
        }
      });
    });
  }
  // A line published before some client is subscribed could miss it, and WaitFor would then wait
  // for a sample that never comes.
  all_ready.Wait();

  std::size_t published = 0;
  for (auto _ : state) {
    // The stamp is taken before the call, so the latency includes the publishing itself.
    eng->PublishProcessEvent(R"({"id":null,"event":"bench","data":)" + std::to_string(NowNs()) + "}");
    ++published;
    samples.WaitFor(published * static_cast<std::size_t>(clients));
  }
  samples.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(published) * clients);
  // Shutdown makes each blocked recv return, and clearing the vector then joins the readers. The
  // descriptors are closed only afterwards, so that no reader is left using a number that has been
  // reused.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  readers.clear();
  for (int fd : fds) ::close(fd);
  // The serving thread is joined by its destructor on return, so the cancel has to come before
  // that.
  cancel();
}
// Real time decides the iteration count, because the work happens on other threads while this one
// mostly waits.
BENCHMARK(BM_PublishToEventsClients)->Arg(1)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: the same line written on one loopback TCP connection and read on the other end.
void BM_LoopbackTransferBaseline(benchmark::State& state) {
  // The port stays 0 for bind, and getsockname writes the chosen one back into a, which connect
  // then uses. The connect can finish before accept4 runs because the kernel completes it from the
  // listen backlog, so one thread can do both.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int wfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(wfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int rfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  // Turns off Nagle's algorithm, so a short line leaves at once instead of waiting for an
  // acknowledgement.
  int one = 1;
  ::setsockopt(wfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Samples samples;
  std::jthread reader(
      [&] { ReadRecords(rfd, "\n", [&](std::string_view line) { samples.Add(NowNs() - StampOf(line)); }); });
  std::size_t sent = 0;
  for (auto _ : state) {
    const std::string line = R"({"id":null,"event":"bench","data":)" + std::to_string(NowNs()) + "}\n";
    (void)::send(wfd, line.data(), line.size(), MSG_NOSIGNAL);
    ++sent;
    // One line in flight at a time, as in the benchmark above, so that queueing does not enter the
    // baseline.
    samples.WaitFor(sent);
  }
  samples.Report(state);
  ::shutdown(wfd, SHUT_WR);
  // Ending the write side above makes the reader's recv return 0, without which this join would
  // not finish.
  reader.join();
  ::close(wfd);
  ::close(rfd);
  ::close(lfd);
}
BENCHMARK(BM_LoopbackTransferBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
