// Bytes a client of the bridge's WebSocket may send once the upgrade is done: masked and
// unmasked frames of every opcode, fragments, control frames between them and lengths past the
// limits. The first byte splits the rest into what the HTTP server had read past the head and
// what arrives on the socket afterwards. The reader never crashes, hands out only whole text or
// binary messages within the limit, and ends in an error once its peer has finished.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/http_server.h"
#include "internal/browserbridge/ws_server.h"
#include "internal/testutil/fuzz/ws_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view buffered, rest;
  if (!in.empty()) {
    const std::size_t split = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    buffered = in.substr(1, split);
    rest = in.substr(1 + split);
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // The far end sends the rest, then drains the answers (pongs, the close) until the bridge closes.
  std::jthread peer([fd = sv[1], rest] { molvek::testutil::fuzz::SendAndDrain(fd, rest); });
  molvek::base::HijackedConn conn;
  conn.fd = sv[0];
  conn.buffered = std::string(buffered);
  auto ws = std::make_shared<molvek::browserbridge::serverWSConn>(std::move(conn));
  for (int i = 0; i < 1000; ++i) {
    auto m = ws->ReadMessage();
    if (!m) break;
    if (m->Opcode != molvek::browserbridge::kWSOpText && m->Opcode != molvek::browserbridge::kWSOpBinary) std::abort();
    if (m->Payload.size() > molvek::browserbridge::kWSMaxMessage) std::abort();
  }
  (void)ws->CloseWithCode(1000, "");
  return 0;
}
