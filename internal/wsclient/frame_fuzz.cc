// Bytes a chat platform's WebSocket server may send once the upgrade is done: frames of every
// opcode, fragments, control frames and lengths past the limit. The reader never crashes and
// ends in a message, an error or a close, never in a wait that outlives its peer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/testutil/fuzz/ws_fuzz_peer.h"
#include "internal/wsclient/wsclient.h"

namespace {

namespace fz = molvek::testutil::fuzz;

// Answers one upgrade, sends the bytes, half-closes and drains what the client still sends.
void ServeOne(int listener, std::string_view bytes) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const std::string key = fz::ReadUpgradeKey(fd);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                      fz::WebSocketAccept(key) + "\r\n\r\n";
  reply.append(bytes);
  fz::SendAndDrain(fd, reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t port = 0;
  const int listener = fz::LoopbackListener(port);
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
