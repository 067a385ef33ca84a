// The program's own WebSocket client (RFC 6455, version 13) over TCP and TLS: one upgrade
// request, whole messages read with fragments assembled and pings answered, single-frame
// text, binary and pong writes, and a close frame at most once per connection.
//
//   auto conn = wsclient::Dial(ctx, "wss://host/path", &opts);
//   auto msg = (*conn)->ReadMessage(ctx);        // text or binary only
//   (*conn)->WriteText("hello");
//   (*conn)->Close();
//
// One reader may run beside any number of writers; each frame goes out in one write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::wsclient {

using Opcode = std::uint8_t;
inline constexpr Opcode kOpContinuation = 0;
inline constexpr Opcode kOpText = 1;
inline constexpr Opcode kOpBinary = 2;
inline constexpr Opcode kOpClose = 8;
inline constexpr Opcode kOpPing = 9;
inline constexpr Opcode kOpPong = 10;

// Client settings of a "wss" connection.
struct TLSConfig {
  // PEM certificates trusted for the server; the system's trust store when empty.
  std::string RootCAs;
  // The name sent and checked; the URL's host when empty.
  std::string ServerName;
  // Lowest protocol version (OpenSSL's TLS1_2_VERSION and so on); TLS 1.2 when 0.
  int MinVersion = 0;
};

struct DialOptions {
  // Extra request header lines: name to values.
  std::map<std::string, std::vector<std::string>> Headers;
  std::optional<wsclient::TLSConfig> TLSConfig;
  // Limit of the whole opening handshake; 15 s when zero or less and ctx has no deadline.
  std::chrono::nanoseconds DialTimeout{0};
  // Largest frame payload and assembled message; 64 MiB when below 1.
  std::int64_t MaxMessageBytes = 0;
  std::vector<std::string> Subprotocols;
  // Longest time from a fragmented message's first frame to its last; 2 min when zero or less.
  std::chrono::nanoseconds MessageTimeout{0};
  // Called on the reading thread with every pong payload received.
  std::function<void(std::string_view)> OnPong;
  // Called on the reading thread with every ping payload received, after it was answered.
  std::function<void(std::string_view)> OnPing;
};

// The server's answer to the upgrade request.
struct HTTPResponse {
  int StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Header;
  // The first value of the header (name compared ignoring case); empty when absent.
  std::string Get(std::string_view name) const;
};

struct Message {
  Opcode Op = kOpText;
  std::string Payload;
};

// The detail of the error a close frame from the server gives ReadMessage:
// "wsclient: close %d (%s)", or "wsclient: close %d" without a reason.
struct CloseError final : base::ErrorDetail {
  std::uint16_t Code = 0;
  std::string Reason;
};

const base::Error& ErrClosed();           // "wsclient: connection closed"
const base::Error& ErrMessageTooLarge();  // "wsclient: message exceeds maximum size"

class Stream;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole text or binary message. Pings are answered, pongs reported; a close frame
  // is echoed and ends the call with a CloseError. A protocol violation (a bad frame, a message
  // over its size, frame count or time) is answered with a close frame (1002, or 1009 for
  // size) and closes the connection. A cancelled ctx ends a blocked read with
  // its error; the connection should then be closed.
  base::Result<Message> ReadMessage(const base::Context& ctx = base::Background());
  base::Status WriteText(std::string_view payload);
  base::Status WriteBinary(std::string_view payload);
  base::Status WritePong(std::string_view payload);
  // Sends a close frame (once per connection), marks the connection closed and shuts the
  // stream; does not wait for the server's close frame.
  base::Status CloseWithCode(std::uint16_t code, std::string_view reason);
  base::Status Close() { return CloseWithCode(1000, ""); }

  const std::string& Subprotocol() const { return subprotocol_; }

 private:
  friend base::Result<std::unique_ptr<Conn>> Dial(const base::Context&, std::string_view, const DialOptions*,
                                                  HTTPResponse*);
  struct Frame {
    bool fin = false;
    Opcode op = 0;
    std::string payload;
  };
  Conn(std::unique_ptr<Stream> stream, std::int64_t max_bytes, std::chrono::nanoseconds message_timeout,
       std::function<void(std::string_view)> on_pong,
       std::function<void(std::string_view)> on_ping, std::string subprotocol);
  base::Result<Frame> ReadFrame(const base::Context& ctx);
  base::Status WriteFrame(bool fin, Opcode op, std::string_view payload);
  base::Status WriteCloseFrame(std::uint16_t code, std::string_view reason);
  // Answers a peer's protocol violation with a close frame of code, closes, and returns err.
  std::unexpected<base::Error> Fail(std::uint16_t code, base::Error err);

  std::unique_ptr<Stream> stream_;  // buffered over the socket; carries the handshake's leftovers
  std::int64_t max_message_bytes_;
  std::chrono::nanoseconds message_timeout_;
  std::function<void(std::string_view)> on_pong_;
  std::function<void(std::string_view)> on_ping_;
  std::string subprotocol_;
  std::mutex rmu_;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_sent_{false};
};

// The refusals of Dial that need no network: a URL that does not parse, a scheme other than ws
// or wss, no host, or plain ws:// to a host that is not loopback. A caller with a secret to send
// checks before it keeps the URL. Dial also connects a plain ws:// only to the loopback
// addresses its name resolves to.
base::Status CheckDialURL(std::string_view url);

// Opens a connection. response, when given, receives the server's answer whenever one was
// read: with the connection, and also with the error when the answer was refused.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view raw_url,
                                         const DialOptions* options = nullptr, HTTPResponse* response = nullptr);

// Base64 of SHA-1 over key and the protocol's GUID.
std::string computeAcceptKey(std::string_view key);
// True when one of the comma-separated pieces of value equals token ignoring case.
bool headerContainsToken(std::string_view value, std::string_view token);

}  // namespace molvek::wsclient
