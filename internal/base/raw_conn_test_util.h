// A plain loopback TCP client for tests that write crafted bytes and read the bytes on the
// wire; every wait ends after 30 s.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace molvek::base::testnet {

// A plain loopback TCP client, to see the bytes on the wire.
class RawConn {
 public:
  static constexpr int kPatienceMs = 30000;
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `needle` has arrived at or after `from` (true) or the peer closed (false).
  bool ReadUntil(std::string_view needle, std::size_t from = 0) {
    while (got_.find(needle, from) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    while (ReadMore()) {
    }
    return got_;
  }
  const std::string& got() const { return got_; }
  std::string& got() { return got_; }
  // Ends the sending side: the server reads the end of the stream.
  void Shutdown() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadMore() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatienceMs)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

}  // namespace molvek::base::testnet
