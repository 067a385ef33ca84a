// The browser host's own WebSocket client: plain ws:// to the loopback bridge, one masked frame
// per write, with the fixed error texts the host reports. Errors are their texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace molvek::browserhost {

inline constexpr uint64_t kMaxFrameBytes = 16777216;
inline constexpr uint64_t kMaxMessageBytes = 67108864;
inline constexpr size_t kMaxResponseHeadBytes = 65536;
inline constexpr size_t kReaderBytes = 4096;

// The parts of a ws URL the client uses.
struct splitURLResult {
  std::string scheme;
  std::string hostHeader;
  std::string host;
  std::optional<std::string> port;
  std::string target;
};

std::expected<splitURLResult, std::string> splitURL(std::string_view url);
std::string statusText(int64_t code);

// What a read ended with: whole text, or the peer's close answered.
struct readTextResult {
  std::string text;
  bool closed = false;
};

struct frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

// What dialling the bridge adds to a plain dial.
struct dialOptions {
  // The bridge's token: the request then carries a proof of it instead of the token itself
  // (token parameters are taken out of the request target), and the 101 must prove it back.
  std::string token;
  // The nonce of the bridge's listener, which both proofs cover.
  std::string nonce;
  // Connecting ends with a time-out past this; zero waits as long as the system does.
  std::chrono::milliseconds connect_timeout{0};
  // Reading the answer's head ends with an error past this; zero waits without limit.
  std::chrono::milliseconds head_timeout{0};
  // A descriptor whose hang-up (the browser closed the host's input) ends the wait for the
  // connection and for the answer; -1 watches nothing.
  int watch_fd = -1;
};

inline constexpr std::string_view kNoBridgeProof =
    "WebSocket protocol error: the server did not prove it holds the bridge token";
inline constexpr std::string_view kHandshakeTimedOut = "WebSocket protocol error: Handshake timed out";
inline constexpr std::string_view kInputClosed = "the browser closed the native port";

class wsConn {
 public:
  ~wsConn();
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // One reader at a time; writers may run beside it.
  std::expected<readTextResult, std::string> ReadText();
  std::optional<std::string> writeFrame(uint8_t opcode, std::string_view payload);
  std::optional<std::string> WriteText(std::string_view payload) { return writeFrame(1, payload); }
  // Wakes a blocked reader or writer (they then fail); the socket closes with the object.
  void Shutdown();

  std::expected<frame, std::string> readFrame();

 private:
  friend std::expected<std::unique_ptr<wsConn>, std::string> dial(std::string_view url, const dialOptions& opts);
  explicit wsConn(int fd) : fd_(fd) {}

  std::optional<std::string> handshake(const splitURLResult& u, int port, const dialOptions& opts);
  // One line up to and including its line feed; false at the end of the stream.
  std::expected<bool, std::string> readHeadLine(std::string* line, size_t* head_bytes);
  std::optional<std::string> readResponseHead(int64_t* status,
                                              std::string* upgrade, std::string* connection,
                                              std::string* accept, std::string* proof);
  // Exact-length read through the buffer: 0 read, 1 end of stream, -1 error (errno_ set).
  int readExact(char* dst, size_t n);
  int fill();
  std::string readErr() const;
  std::string handshakeReadErr() const;
  std::optional<std::string> writeAll(std::string_view data);

  int fd_ = -1;
  char buf_[kReaderBytes];
  size_t start_ = 0, end_ = 0;
  int errno_ = 0;
  std::mutex wmu_;
  // Set while the handshake reads its answer.
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  int watch_fd_ = -1;
};

std::expected<std::unique_ptr<wsConn>, std::string> dial(std::string_view url, const dialOptions& opts = {});
// The request target without its token and nonce parameters.
std::string withoutToken(std::string_view target);
// The first token parameter of a URL's query, empty when there is none.
std::string tokenOf(std::string_view url);
// The first parameter of that name in a URL's query, empty when there is none.
std::string queryParam(std::string_view url, std::string_view name);
// "failed to lookup ..." for a resolver failure, else the system text of the error number.
std::string dialErrorString(bool lookup_failed, int os_error);

}  // namespace molvek::browserhost
