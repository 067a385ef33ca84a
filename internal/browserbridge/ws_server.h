// The server side of the bridge's WebSocket: the opening handshake on a request the bridge
// authorised, messages read with fragments and control frames, unmasked frames written under a
// lock, and a closing handshake that sends one close frame at most.
//
//   auto ws = upgradeWebSocket(w, r);          // the 101 went out; the server forgot the socket
//   while (auto m = (*ws)->ReadMessage()) handle(m->Payload);
//   (*ws)->CloseWithCode(1000, "");
//
// One thread reads; any number write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::browserbridge {

// Limits of one frame's payload and of one reassembled message (inclusive).
inline constexpr std::size_t kWSMaxFrame = std::size_t{1} << 24;
inline constexpr std::size_t kWSMaxMessage = std::size_t{1} << 24;

inline constexpr int kWSOpText = 1;
inline constexpr int kWSOpBinary = 2;

// A close frame received from the peer; its text is "websocket close %d (%s)", or without the
// parenthesis when the reason is empty.
struct wsCloseError final : base::ErrorDetail {
  std::uint16_t Code = 0;
  std::string Reason;
  std::string Text() const;
};

struct wsMessage {
  int Opcode = 0;
  std::string Payload;
};

class serverWSConn {
 public:
  explicit serverWSConn(base::HijackedConn conn);
  ~serverWSConn();
  serverWSConn(const serverWSConn&) = delete;
  serverWSConn& operator=(const serverWSConn&) = delete;

  // The next text or binary message; control frames are answered inside. A close frame from
  // the peer fails with a wsCloseError detail.
  base::Result<wsMessage> ReadMessage();
  // One unfragmented text frame; "websocket closed" once closed.
  base::Status WriteText(std::string_view payload);
  // Sends a close frame unless one went out already, marks the connection closed and closes
  // the stream; the result of closing the stream.
  base::Status CloseWithCode(std::uint16_t code, std::string_view reason);
  bool IsClosed() const { return closed_.load(); }

 private:
  base::Result<std::string> readFrame(bool& fin, int& opcode);
  base::Status readFull(char* dst, std::size_t n);
  base::Status appendFull(std::string& dst, std::size_t n);
  base::Status writeFrame(bool fin, int opcode, std::string_view payload);
  base::Status sendClose(std::uint16_t code, std::string_view reason);
  base::Status closeStream();

  base::HijackedConn conn_;
  // What the server read past the head, then the reader's own buffer.
  std::string rbuf_;
  std::size_t rpos_ = 0;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> stream_closed_{false};
};

// True when the comma-separated header value holds token (elements trimmed, compared without
// regard to case).
bool headerHasToken(std::string_view header, std::string_view token);
// The Sec-WebSocket-Accept value of a key.
std::string wsAcceptValue(std::string_view key);
// Whether the request asks for the upgrade the opening handshake takes: the upgrade headers and
// a key.
bool isWebSocketUpgrade(const base::ServerRequest& r);
// The opening handshake: 400 "Bad Request" without the upgrade headers or the key, 500 where
// the writer cannot hand its connection over; else the 101 and the connection. extra_headers,
// whole lines each ended by CR LF, go into the 101 after the accept value.
base::Result<std::shared_ptr<serverWSConn>> upgradeWebSocket(base::ResponseWriter& w, const base::ServerRequest& r,
                                                             std::string_view extra_headers = {});

}  // namespace molvek::browserbridge
