// Bytes a chat platform's WebSocket server may send once the upgrade is done: frames of every
// opcode, fragments, control frames and lengths past the limit. The reader never crashes and
// ends in a message, an error or a close, never in a wait that outlives its peer.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/wsclient/wsclient.h"

namespace {

int Listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  port = bound;
  return fd;
}

std::string AcceptKey(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Answers one upgrade, sends the bytes, half-closes and drains what the client still sends.
void ServeOne(int listener, std::string_view bytes) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string key;
  if (const auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos) {
    key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                      AcceptKey(key) + "\r\n\r\n";
  reply.append(bytes);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t port = 0;
  const int listener = Listener(port);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::jthread server([&] { ServeOne(listener, bytes); });
  auto [ctx, cancel] = molvek::base::WithTimeout(molvek::base::Background(), std::chrono::seconds(10));
  molvek::wsclient::DialOptions o;
  o.MaxMessageBytes = 64 << 10;
  auto conn = molvek::wsclient::Dial(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/", &o);
  if (conn) {
    for (int i = 0; i < 1000; ++i) {
      if (!(*conn)->ReadMessage(ctx)) break;
    }
    if (ctx.Cancelled()) std::abort();  // the reader waited on a peer that had finished
    (void)(*conn)->Close();
  }
  cancel();
  return 0;
}
