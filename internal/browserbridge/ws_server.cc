/*
 * Takes a connection over from the HTTP server and speaks WebSocket frames on its descriptor.
 * upgradeWebSocket checks the request, hijacks the connection, sends the 101 and hands the
 * descriptor, with the bytes already read, to a serverWSConn. Reading runs from ReadMessage
 * through readFrame and appendFull down to readFull, whose buffer has no lock, so it belongs to
 * one thread. Frames go out through writeFrame under wmu_. Both sides meet in three atomic flags:
 * closed_ refuses further data frames, close_sent_ lets one close frame out, and stream_closed_
 * lets one shutdown through.
 */
#include "internal/browserbridge/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::browserbridge {
namespace {

// Fixed by the WebSocket standard. The client appends the same text to its key and rejects the
// handshake if the digests differ, so it cannot be changed.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Serves both as the size of the reader's buffer and as the step by which appendFull grows a
// payload.
constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kMaxControl = 125;
// A control payload holds 125 bytes at most, and the close code takes two of them.
constexpr std::size_t kMaxCloseReason = 123;
// A peer that stops reading holds a writer (and the write lock) at most this long.
constexpr int kWriteTimeoutSeconds = 10;

// Joins the failed operation and the system's text with its first letter lowered, as in "write:
// broken pipe". The caller passes errno in, so no later call can overwrite it first.
base::Error sysError(std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(base::Sprintf("%s: %s", op, text));
}

// Sends a and then b as one run of bytes, without copying them together, and returns only when all
// of it is written or a write fails. On failure part of the bytes may already be out.
base::Status sendAll(int fd, std::string_view a, std::string_view b = {}) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()}, iovec{const_cast<char*>(b.data()), b.size()}};
  std::size_t first = 0;
  while (first < iov.size()) {
    // Needed for an empty b or an empty payload: sendmsg would report 0 bytes for it, first would
    // never advance and the loop would not end.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = iov.size() - first;
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends the
    // process by default, instead of returning an error.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(sysError("write", errno));
    }
    auto left = static_cast<std::size_t>(n);
    // A short write may stop inside either piece. With a 2-byte head and a 10-byte payload, n = 5
    // uses up the head and moves the payload's start by 3, so the next call sends the remaining 7.
    while (left > 0 && first < iov.size()) {
      const std::size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return base::OkStatus();
}

// Fills from the last byte backwards, so 1000 in 2 bytes becomes 03 E8. Bits that do not fit are
// dropped; callers choose a width that holds the value.
std::string bigEndian(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The inverse of bigEndian: 03 E8 gives 3 * 256 + 232 = 1000.
std::uint64_t readBigEndian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string wsCloseError::Text() const {
  if (Reason.empty()) return base::Sprintf("websocket close %d", static_cast<int>(Code));
  return base::Sprintf("websocket close %d (%s)", static_cast<int>(Code), Reason);
}

bool headerHasToken(std::string_view header, std::string_view token) {
  while (true) {
    const std::size_t comma = header.find(',');
    // The whole element must match, so "upgraded" is not "upgrade". Without a comma, substr takes
    // all that is left, which makes the last element go through the same test.
    if (base::EqualFold(base::TrimSpace(header.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

std::string wsAcceptValue(std::string_view key) {
  const std::string keyed = std::string(key) + std::string(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes make 7 groups
  // and 28 characters. The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((sizeof digest + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// What the request lacks for the upgrade, if anything.
std::optional<std::string_view> upgradeLacks(const base::ServerRequest& r) {
  const auto& h = r.Headers();
  if (!base::EqualFold(base::TrimSpace(h.Get("Upgrade")), "websocket") ||
      !headerHasToken(h.Get("Connection"), "upgrade")) {
    return "missing websocket upgrade headers";
  }
  if (base::TrimSpace(h.Get("Sec-WebSocket-Key")).empty()) return "missing Sec-WebSocket-Key";
  return std::nullopt;
}

}  // namespace

bool isWebSocketUpgrade(const base::ServerRequest& r) { return !upgradeLacks(r); }

base::Result<std::shared_ptr<serverWSConn>> upgradeWebSocket(base::ResponseWriter& w, const base::ServerRequest& r,
                                                             std::string_view extra_headers) {
  if (auto lacks = upgradeLacks(r)) {
    // The connection still belongs to the HTTP server here, so the refusal is an ordinary
    // response. After a successful Hijack, failures are only returned to the caller.
    base::WriteError(w, 400, "Bad Request");
    return base::Unexpected(base::Error(std::string(*lacks)));
  }
  const std::string key(base::TrimSpace(r.Headers().Get("Sec-WebSocket-Key")));
  auto taken = w.Hijack();
  if (!taken) {
    if (base::Is(taken.error(), base::ErrHijackUnsupported())) {
      base::WriteError(w, 500, "Internal Server Error");
    }
    return base::Unexpected(taken.error());
  }
  // extra_headers stands directly before the blank line that ends the head, so a last line without
  // its CR LF would swallow that blank line.
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            wsAcceptValue(key) + "\r\n" + std::string(extra_headers) + "\r\n";
  if (auto st = sendAll(taken->fd, reply); !st) return base::Unexpected(st.error());  // the fd closes with it
  return std::make_shared<serverWSConn>(std::move(*taken));
}

// conn_ is declared before rbuf_ and so is ready when its buffered bytes are moved out. Those
// bytes may hold the first frames, sent along with the request; dropping them would lose messages.
serverWSConn::serverWSConn(base::HijackedConn conn) : conn_(std::move(conn)), rbuf_(std::move(conn_.buffered)) {
  const timeval tv{kWriteTimeoutSeconds, 0};
  (void)::setsockopt(conn_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

serverWSConn::~serverWSConn() = default;

base::Status serverWSConn::closeStream() {
  // The first caller does the shutdown and every later one gets this error. That is how
  // CloseWithCode fails after ReadMessage has already handled a peer's close.
  if (stream_closed_.exchange(true)) return base::Unexpected(base::Error("use of closed network connection"));
  // A shutdown, not a close: the reading thread may sit in read() on the descriptor, which the
  // destructor closes once nobody holds the connection.
  if (::shutdown(conn_.fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Unexpected(sysError("close", errno));
  return base::OkStatus();
}

// Delivers exactly n bytes or fails, taking what is buffered before reading the descriptor. Bytes
// beyond n stay in rbuf_ from rpos_ on for the next call. "EOF" means the stream ended before the
// first byte of this call, "unexpected EOF" that it ended part way.
base::Status serverWSConn::readFull(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (rpos_ < rbuf_.size()) {
      const std::size_t take = std::min(n - got, rbuf_.size() - rpos_);
      std::memcpy(dst + got, rbuf_.data() + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    if (rbuf_.capacity() > kReadChunk) std::string().swap(rbuf_);  // the server's bytes are spent
    rbuf_.resize(kReadChunk);
    rpos_ = 0;
    ssize_t m;
    do {
      m = ::read(conn_.fd, rbuf_.data(), rbuf_.size());
    } while (m < 0 && errno == EINTR);
    if (m <= 0) {
      rbuf_.clear();
      // A local shutdown also makes read return 0, so the flag is checked first; otherwise our own
      // close would look like the peer's end of stream.
      if (stream_closed_.load()) return base::Unexpected(base::Error("use of closed network connection"));
      if (m < 0) return base::Unexpected(sysError("read", errno));
      return base::Unexpected(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
    }
    rbuf_.resize(static_cast<std::size_t>(m));
  }
  return base::OkStatus();
}

// Grows dst as bytes arrive, so a length the peer claims but never sends costs no memory.
base::Status serverWSConn::appendFull(std::string& dst, std::size_t n) {
  while (n > 0) {
    const std::size_t take = std::min(n, kReadChunk);
    const std::size_t at = dst.size();
    dst.resize(at + take);
    if (auto st = readFull(dst.data() + at, take); !st) {
      // A header came before this payload, so even an end before its first byte cuts a frame
      // short.
      if (st.error().Message() == "EOF") return base::Unexpected(base::Error("unexpected EOF"));
      return st;
    }
    n -= take;
  }
  return base::OkStatus();
}

base::Result<std::string> serverWSConn::readFrame(bool& fin, int& opcode) {
  unsigned char head[8];
  // Only here may a plain "EOF" pass up, because the stream then ended between two frames.
  MOLVEK_RETURN_IF_ERROR(readFull(reinterpret_cast<char*>(head), 2));
  if ((head[0] & 0x70) != 0) return base::Unexpected(base::Error("non-zero RSV bits"));
  fin = (head[0] & 0x80) != 0;
  opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  // Reads over the start of head, which is why fin, opcode, masked and the 7-bit length are taken
  // out before it is called.
  auto more = [&](int n) -> base::Status {
    auto st = readFull(reinterpret_cast<char*>(head), static_cast<std::size_t>(n));
    if (!st && st.error().Message() == "EOF") return base::Unexpected(base::Error("unexpected EOF"));
    return st;
  };
  // Lengths up to 125 stand in the second byte itself; 126 announces 2 more bytes and 127
  // announces 8. The bytes 7E 01 00 thus mean 256.
  if (length == 126) {
    MOLVEK_RETURN_IF_ERROR(more(2));
    length = readBigEndian(head, 2);
  } else if (length == 127) {
    MOLVEK_RETURN_IF_ERROR(more(8));
    length = readBigEndian(head, 8);
    if ((length >> 63) != 0) return base::Unexpected(base::Error("invalid 64-bit frame length"));
  }
  // Checked before the payload is read, so an oversized frame is refused on its header alone.
  if (length > kWSMaxFrame) return base::Unexpected(base::Error("websocket frame exceeds max size"));
  unsigned char key[4] = {};
  if (masked) {
    MOLVEK_RETURN_IF_ERROR(more(4));
    std::memcpy(key, head, 4);
  }
  std::string payload;
  MOLVEK_RETURN_IF_ERROR(appendFull(payload, static_cast<std::size_t>(length)));
  if (masked) {
    // The four key bytes repeat along the payload: byte 5 is combined with key[1].
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  }
  return payload;
}

// Loops over frames until one completes a message. The assembly variables live outside the loop,
// so a ping between two fragments is answered without disturbing the text collected so far. An
// error ends the call and drops any partial message.
base::Result<wsMessage> serverWSConn::ReadMessage() {
  std::string assembly;
  int assembly_op = 0;
  bool assembling = false;
  for (;;) {
    bool fin = false;
    int opcode = 0;
    auto payload = readFrame(fin, opcode);
    if (!payload) return base::Unexpected(payload.error());
    if (opcode >= 8) {
      if (!fin || payload->size() > kMaxControl) {
        return base::Unexpected(base::Error("invalid websocket control frame"));
      }
      switch (opcode) {
        case 8: {
          auto detail = std::make_shared<wsCloseError>();
          // 1005 means that no code was received. It must not go out in a frame, so it is answered
          // with 1000; any other code is sent back as it came, without the reason.
          detail->Code = 1005;
          if (payload->size() >= 2) {
            detail->Code = static_cast<std::uint16_t>(readBigEndian(reinterpret_cast<const unsigned char*>(payload->data()), 2));
            detail->Reason = payload->substr(2);
          }
          (void)sendClose(detail->Code == 1005 ? 1000 : detail->Code, "");
          closed_ = true;
          (void)closeStream();
          // Taken before detail is moved into the error, which leaves the pointer empty.
          std::string text = detail->Text();
          return base::Unexpected(base::Error(std::move(text)).WithDetail(std::move(detail)));
        }
        case 9:
          (void)writeFrame(true, 10, *payload);
          // The pong's result needs no check: a failed write shuts the stream down, and the next
          // read reports it.
          continue;
        case 10:
          continue;
        default:
          return base::Unexpected(base::Error(base::Sprintf("unsupported control opcode 0x%x", opcode)));
      }
    }
    if (opcode >= 3) return base::Unexpected(base::Error(base::Sprintf("unsupported websocket opcode 0x%x", opcode)));
    if (opcode != 0) {
      if (assembling) return base::Unexpected(base::Error("unexpected data frame while assembling"));
      // Needs no size check of its own, since kWSMaxFrame equals kWSMaxMessage. Raising only the
      // frame limit would let larger messages through here and as a first fragment.
      if (fin) return wsMessage{opcode, std::move(*payload)};
      assembling = true;
      assembly_op = opcode;
      assembly = std::move(*payload);
      continue;
    }
    if (!assembling) return base::Unexpected(base::Error("unexpected continuation frame"));
    // The sum is tested before appending, so assembly never grows past the limit: two fragments of
    // 9 MiB fail at 18 MiB.
    if (assembly.size() + payload->size() > kWSMaxMessage) {
      return base::Unexpected(base::Error("websocket message too large"));
    }
    assembly += *payload;
    if (fin) return wsMessage{assembly_op, std::move(assembly)};
  }
}

base::Status serverWSConn::writeFrame(bool fin, int opcode, std::string_view payload) {
  // Held until the whole frame is out, so that frames from several threads, pongs included, cannot
  // mix their bytes.
  std::lock_guard lock(wmu_);
  // Close frames pass even when closed_ is set; close_sent_ in sendClose is what limits them.
  if (closed_.load() && opcode != 8) return base::Unexpected(base::Error("websocket closed"));
  std::string head(1, static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  // Uses the shortest length form: 125 fits in one byte, 126 becomes 7E 00 7E, and 65536 takes the
  // 8-byte form. The top bit of the length byte stays clear because a server does not mask.
  if (payload.size() <= 125) {
    head.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 65535) {
    head.push_back(126);
    head += bigEndian(payload.size(), 2);
  } else {
    head.push_back(127);
    head += bigEndian(payload.size(), 8);
  }
  auto st = sendAll(conn_.fd, head, payload);
  if (!st) {
    // Part of a frame may have gone out: nothing more can follow it, not even a close frame.
    closed_ = true;
    close_sent_ = true;
    (void)closeStream();
  }
  return st;
}

base::Status serverWSConn::WriteText(std::string_view payload) { return writeFrame(true, kWSOpText, payload); }

base::Status serverWSConn::sendClose(std::uint16_t code, std::string_view reason) {
  // The flag is set before the write, so when both sides close at once one of them sends and the
  // other returns OK without a frame.
  if (close_sent_.exchange(true)) return base::OkStatus();
  if (code == 0) code = 1000;
  std::string payload = bigEndian(code, 2);
  payload += reason.substr(0, kMaxCloseReason);
  return writeFrame(true, 8, payload);
}

base::Status serverWSConn::CloseWithCode(std::uint16_t code, std::string_view reason) {
  (void)sendClose(code, reason);
  // Set after sendClose and before the shutdown, so later writers get "websocket closed" rather
  // than a socket error.
  closed_ = true;
  return closeStream();
}

}  // namespace molvek::browserbridge
