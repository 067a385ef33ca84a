// Listeners that never accept: one whose backlog is full (the kernel drops every further SYN, so
// a connect to it waits as long as the caller lets it), and another user's with room in its
// backlog (a connect completes at once and no answer ever comes).
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "internal/testutil/as_user.h"

namespace molvek::browserhost::testing {

class FullListener {
 public:
  FullListener() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 0) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // Backlog 0 holds one connection: this one fills it.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    port_ = ntohs(a.sin_port);
  }
  ~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    if (listen_ >= 0) ::close(listen_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // 0 when it could not be set up.
  int Port() const { return port_; }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/browser-extension?token=tok&nonce=n";
  }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A listener of uid's (nobody by default) in a child process that runs as that user: it listens
// on address (IPv4 or IPv6, "::" taking IPv4 too) at port (0: a free one) and never accepts.
// Only root can make one.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& address = "127.0.0.1", int port = 0, uid_t uid = testutil::kNobody) {
    int ctl[2];
    if (::geteuid() != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) return;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(ctl[0]);
      ::close(ctl[1]);
      return;
    }
    if (child == 0) {
      ::close(ctl[0]);
      // Holding none of the test's own sockets, whose ports must go free when the test closes them.
      for (int fd = 3; fd < ctl[1]; ++fd) ::close(fd);
      ::close_range(static_cast<unsigned>(ctl[1]) + 1, ~0U, 0);
      ::_exit(serve(ctl[1], address, port, uid));
    }
    ::close(ctl[1]);
    child_ = child;
    ctl_ = ctl[0];
    int bound = 0;
    if (::read(ctl_, &bound, sizeof bound) == sizeof bound) port_ = bound;
  }
  ~ForeignListener() {
    if (ctl_ >= 0) ::close(ctl_);  // the child ends as its end closes
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // 0 when it could not be set up (not root).
  int Port() const { return port_; }
  // A bridge URL naming it at host (as the URL writes it: "[::1]" for IPv6).
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "ws://" + host + ":" + std::to_string(port_) + "/browser-extension?token=tok&nonce=n";
  }
  // Whether any connection has come to its backlog.
  bool Reached() const {
    char c = 'r';
    if (::write(ctl_, &c, 1) != 1 || ::read(ctl_, &c, 1) != 1) return true;
    return c == '1';
  }

 private:
  static int serve(int ctl, const std::string& address, int port, uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 3;
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *v6;
    } else {
      return 4;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0, on = 1;
    if (fd < 0 || (a.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 5;
    }
    const int bound = ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    if (::write(ctl, &bound, sizeof bound) != sizeof bound) return 6;
    for (char c; ::read(ctl, &c, 1) == 1;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      c = ::poll(&p, 1, 0) == 1 ? '1' : '0';
      if (::write(ctl, &c, 1) != 1) return 7;
    }
    return 0;
  }

  pid_t child_ = -1;
  int ctl_ = -1;
  int port_ = 0;
};

}  // namespace molvek::browserhost::testing
