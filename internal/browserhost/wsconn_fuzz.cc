// Bytes a server on the bridge's port may answer the browser host with. The first byte picks
// the road: bit 0 clear, a good 101 (bit 1 set: with the bridge's proof, the host dialling
// with a token) and then the rest as frames; bit 0 set, the rest is the whole answer, head
// included, with every "ACCEPT" and "PROOF" in it replaced by the values the host expects, so
// that mutated heads still reach the frames. The client never crashes, hands out only whole
// messages within the limit, and ends in an error or a close once its peer has finished.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/browserhost/bridge_proof.h"
#include "internal/browserhost/wsconn.h"
#include "internal/testutil/fuzz/ws_fuzz_peer.h"

namespace {

namespace fz = molvek::testutil::fuzz;
using molvek::browserhost::BridgeProof;

constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kNonce = "fuzz-nonce";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Reads the host's request, answers it, half-closes and drains what the host still sends.
void ServeOne(int listener, int port, std::uint8_t road, std::string_view bytes) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const std::string key = fz::ReadUpgradeKey(fd);
  const std::string accept = fz::WebSocketAccept(key);
  const std::string proof = BridgeProof(kToken, "bridge", key, port, kNonce);
  std::string reply;
  if ((road & 1) != 0) {
    reply.assign(bytes);
    ReplaceAll(reply, "ACCEPT", accept);
    ReplaceAll(reply, "PROOF", proof);
  } else {
    reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n";
    if ((road & 2) != 0) reply += std::string(molvek::browserhost::kBridgeProofHeader) + ": " + proof + "\r\n";
    reply += "\r\n";
    reply.append(bytes);
  }
  fz::SendAndDrain(fd, reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t road = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::uint16_t port = 0;
  const int listener = fz::LoopbackListener(port);
  std::jthread server([&] { ServeOne(listener, port, road, bytes); });
  molvek::browserhost::dialOptions o;
  // With a token the 101 must carry the bridge's proof.
  if ((road & 3) != 0) {
    o.token = std::string(kToken);
    o.nonce = std::string(kNonce);
  }
  o.connect_timeout = std::chrono::seconds(30);
  o.head_timeout = std::chrono::seconds(30);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/browser-extension";
  auto conn = molvek::browserhost::dial(url, o);
  if (conn) {
    for (int i = 0; i < 1000; ++i) {
      auto m = (*conn)->ReadText();
      if (!m || m->closed) break;
      if (m->text.size() > molvek::browserhost::kMaxMessageBytes) std::abort();
    }
    (*conn)->Shutdown();
  } else if (conn.error() == molvek::browserhost::kHandshakeTimedOut) {
    std::abort();  // the head was read past a peer that had finished
  }
  return 0;
}
