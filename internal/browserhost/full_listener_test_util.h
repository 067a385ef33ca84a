// A loopback listener that never accepts and whose backlog is full: the kernel drops every
// further SYN, so a connect to it waits as long as the caller lets it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

}  // namespace molvek::browserhost::testing
