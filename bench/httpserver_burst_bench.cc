// The resident set of the HTTP server after a burst of large bodies: 1,000 PATCH requests of
// 1 MiB of JSON (many small strings, as a configuration has) on 8 keep-alive connections, each
// body parsed by its handler as a route does. Counters, in MiB of the process (a fresh child):
// idle_mib before the burst, hwm_mib its high-water mark, burst_mib just after it, trimmed_mib
// once the server has been idle a few seconds (what the parses freed given back), and
// trimmed_over_idle. The chunked run sends the same bodies without a declared length.
//
//   build/bench/bench/httpserver_burst_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "internal/base/http_server.h"
#include "internal/base/json_reader.h"

namespace {

using namespace molvek;

constexpr int kConnections = 8;
constexpr int kRequests = 1000;

std::string Body() {
  std::string body = R"({"language":"en","notes":[)";
  for (int i = 0; body.size() < (std::size_t{1} << 20); ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "-a-short-note\"";
  return body + "]}";
}

double RssMiB() { return static_cast<double>(bench::StatusKB("VmRSS:")) / 1024; }

// Sends `count` requests on one keep-alive connection, each read to the end of its answer.
bool Send(std::uint16_t port, const std::string& request, int count) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  std::string in;
  char buf[4096];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t n = ::write(fd, request.data() + off, request.size() - off);
      if (n <= 0) return ::close(fd), false;
      off += static_cast<std::size_t>(n);
    }
    // The answers are short and carry a Content-Length.
    for (;;) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t cl = in.find("Content-Length: ");
        const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= head + 4 + len) {
          ok = in.starts_with("HTTP/1.1 200");
          in.erase(0, head + 4 + len);
          break;
        }
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return ::close(fd), false;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

bool Burst(std::array<double, 4>& out, bool chunked) {
  auto srv = base::NewHttpServer({.addr = "127.0.0.1:0"}, [](base::ResponseWriter& w, base::ServerRequest& r) {
    bool ok = r.Method() != "PATCH";
    if (auto body = r.Body(); body && !ok) {
      auto doc = base::ParseJSON(*body);
      ok = doc && doc->is_object();
    }
    w.Header().Set("Content-Length", "2");
    w.WriteHeader(ok ? 200 : 400);
    (void)w.Write("{}");
  });
  if (!srv) return false;
  const std::string body = Body();
  char size_hex[32];
  std::snprintf(size_hex, sizeof size_hex, "%zx", body.size());
  const std::string request =
      "PATCH /v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
      (chunked ? "Transfer-Encoding: chunked\r\n\r\n" + std::string(size_hex) + "\r\n" + body + "\r\n0\r\n\r\n"
               : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::uint16_t port = (*srv)->Port();
  if (!Send(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1)) return false;
  out[0] = RssMiB();
  std::vector<std::thread> clients;
  std::vector<char> ok(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] { ok[c] = Send(port, request, kRequests / kConnections); });
  }
  for (auto& t : clients) t.join();
  for (char o : ok) {
    if (!o) return false;
  }
  out[1] = static_cast<double>(bench::StatusKB("VmHWM:")) / 1024;
  out[2] = RssMiB();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: the server gives back what it can
  out[3] = RssMiB();
  return true;
}

void BM_PatchBurstResident(benchmark::State& state) {
  const bool chunked = state.range(0) != 0;
  for (auto _ : state) {
    auto got = bench::ForkedFigures<4>([chunked](std::array<double, 4>& out) { return Burst(out, chunked); });
    if (!got) return state.SkipWithError("the burst failed");
    state.counters["idle_mib"] = (*got)[0];
    state.counters["hwm_mib"] = (*got)[1];
    state.counters["burst_mib"] = (*got)[2];
    state.counters["trimmed_mib"] = (*got)[3];
    state.counters["trimmed_over_idle"] = (*got)[3] / (*got)[0];
  }
}
BENCHMARK(BM_PatchBurstResident)->ArgName("chunked")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
