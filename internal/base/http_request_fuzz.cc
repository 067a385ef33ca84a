// Bytes a client sends on one connection to the HTTP server: heads, bodies (sized, chunked or
// cut short) and pipelined requests. The server never crashes and answers or closes each
// connection within its limits; every request that reaches the handler has its body read.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/base/http_server.h"

namespace {

molvek::base::HttpServer& Server() {
  static molvek::base::HttpServer* server = [] {
    molvek::base::HttpServerOptions o;
    o.max_header_bytes = 8 << 10;
    o.max_body_bytes = 64 << 10;
    o.read_header_timeout = std::chrono::milliseconds(2000);
    o.body_read_timeout = std::chrono::milliseconds(2000);
    o.io_threads = 2;
    o.max_handlers = 8;
    auto s = molvek::base::NewHttpServer(o, [](molvek::base::ResponseWriter& w, molvek::base::ServerRequest& r) {
      auto body = r.Body();
      w.WriteHeader(body ? 200 : 400);
      (void)w.Write(body ? *body : std::string_view("bad body"));
    });
    if (!s) std::abort();
    return s->release();  // lives for the whole run, as the fuzzer does
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = Server().Port();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Read the answers until the server closes; a connection the server keeps past its own
  // time limits is a fault.
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server held a half-closed connection past its limits\n");
      std::abort();
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
