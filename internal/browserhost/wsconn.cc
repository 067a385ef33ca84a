/*
 * Opens a client WebSocket connection over plain TCP and exchanges masked frames on it. dial
 * splits the URL, resolves the host, tries its addresses in turn and gives the connected
 * descriptor to a wsConn, whose handshake sends the upgrade request and checks the reply, with a
 * proof in both directions when a token is set. Reads share one buffer (buf_, start_, end_), so
 * frame bytes that arrive right behind the response head are kept for readFrame. That buffer has
 * no lock, so one thread at a time may read, while writes take wmu_ so that a pong sent by
 * ReadText cannot split another thread's frame.
 */
#include "internal/browserhost/wsconn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/browserhost/bridge_proof.h"
#include "internal/legacyjson/text.h"

namespace molvek::browserhost {
namespace {

using legacyjson::IOErrorString;

// Appended to the request's key before hashing; the server does the same, so one changed character
// makes every handshake fail with a key mismatch.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Independent of the locale, and takes a plain char, which isspace would need converted for bytes
// above 0x7F.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into s, so the caller's storage must outlive it.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone; other bytes pass through, which is enough for comparing header names and
// tokens.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes: the 16-byte key gives 4 * (18 / 3) =
  // 24, the 20-byte digest 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a terminating NUL, which
  // lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Optional sign, then one or more digits, within int64.
bool ParseDecimal(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before multiplying: v is at most 922337203685477580 here, so v * 10 + 9 still fits
    // in uint64 and the check below can refuse whatever passes 2^63.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  // A magnitude of exactly 2^63 is good only with a minus sign, as INT64_MIN. On every failure
  // *out is left untouched.
  if (!negative && v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

std::string TooLong(uint64_t n, uint64_t limit) {
  return "Space limit exceeded: Message too long: " + std::to_string(n) + " > " + std::to_string(limit);
}

}  // namespace

std::expected<splitURLResult, std::string> splitURL(std::string_view url) {
  if (url.empty()) return std::unexpected("HTTP format error: empty string");
  // Only visible ASCII, so every byte is one character.
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    // Host and target are copied unescaped into the request, so a blank, CR or LF let through here
    // would end a field or a header line early.
    if (c < 0x21 || c > 0x7E || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      return std::unexpected("HTTP format error: invalid uri character");
    }
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("HTTP format error: invalid format");
  splitURLResult r;
  r.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off first, so an '@' or ':' in the path or query is not taken for user
  // info or a port.
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  target = target.substr(0, target.find('#'));
  if (target.empty()) {
    r.target = "/";
  } else if (target.front() == '?') {
    r.target = "/" + std::string(target);
  } else {
    r.target = std::string(target);
  }
  // User info ends at the last '@' and goes no further: neither the Host header nor the lookup
  // sees it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  r.hostHeader = std::string(authority);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      r.host = std::string(authority);
    } else {
      // The resolver wants an IPv6 address without brackets, while hostHeader above keeps them.
      r.host = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size() && authority[close + 1] == ':') {
        r.port = std::string(authority.substr(close + 2));
      }
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port, so an IPv6 address must come in brackets to be read whole.
    r.host = std::string(authority.substr(0, colon));
    r.port = std::string(authority.substr(colon + 1));
  } else {
    r.host = std::string(authority);
  }
  if (r.host.empty()) return std::unexpected("HTTP format error: empty string");
  return r;
}

std::string dialErrorString(bool lookup_failed, int os_error) {
  // One fixed text for a failed lookup, whatever the resolver's code was; os_error is ignored
  // then.
  if (lookup_failed) {
    return "failed to lookup address information: nodename nor servname provided, or not known";
  }
  return IOErrorString(os_error);
}

std::string statusText(int64_t code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},           {301, "Moved Permanently"},     {302, "Found"},
      {400, "Bad Request"},  {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},    {426, "Upgrade Required"},      {500, "Internal Server Error"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return std::to_string(code) + " " + std::string(reason);
  }
  // A code outside the table is given as its number alone: 404 reads "404 Not Found", 418 reads
  // "418".
  return std::to_string(code);
}

// Traced: "/s?token=a&x=1&nonce=b" becomes "/s?x=1", and a query with nothing else left loses its
// '?' too. Names are compared whole and undecoded, so "tokens=1" stays.
std::string withoutToken(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const bool secret = part.starts_with("token=") || part == "token" || part.starts_with("nonce=") || part == "nonce";
    if (!secret) {
      out += first ? '?' : '&';
      out += part;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string tokenOf(std::string_view url) { return queryParam(url, "token"); }

// The first match wins and its value is returned raw, without percent-decoding. A missing
// parameter and an empty one both give an empty string.
std::string queryParam(std::string_view url, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

namespace {

// True when the watched descriptor hung up with nothing left to read (the browser closed the
// host's input); messages sent before the hang-up still count as a reason to go on.
bool watchedHungUp(int watch_fd, short revents) {
  if (watch_fd < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  int pending = 0;
  // A pipe can report its hang-up while it still holds unread bytes, so FIONREAD decides. When the
  // count cannot be had, the descriptor counts as hung up.
  return !(::ioctl(watch_fd, FIONREAD, &pending) == 0 && pending > 0);
}

// connect() that gives up after the options' limit (a listener whose backlog is full never
// completes it) or once the watched descriptor hangs up: 0, else the error number (ETIMEDOUT,
// ECANCELED for the hang-up). Without a limit it is a plain blocking connect.
int connectWithin(int fd, const sockaddr* addr, socklen_t len, const dialOptions& opts) {
  // On this path watch_fd is not looked at: the call lasts as long as the kernel's own connect
  // attempt.
  if (opts.connect_timeout.count() <= 0) {
    int rc;
    do {
      rc = ::connect(fd, addr, len);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (::connect(fd, addr, len) != 0) err = errno;
  // After either error the attempt goes on in the kernel, and its end shows as the socket turning
  // writable.
  if (err == EINPROGRESS || err == EINTR) {
    const auto deadline = std::chrono::steady_clock::now() + opts.connect_timeout;
    int watch = opts.watch_fd;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = watch, .events = 0, .revents = 0}};
      // The time left was cut to whole milliseconds, so 49.7 becomes 49 and poll waits 50 rather
      // than waking short of the deadline.
      const int n = ::poll(p, watch >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      // Looked at before the socket, so a hang-up wins when both are reported by the same poll.
      if (watch >= 0 && p[1].revents != 0) {
        if (watchedHungUp(watch, p[1].revents)) {
          err = ECANCELED;
          break;
        }
        // The hang-up would be reported again by every poll and turn this loop into a busy one, so
        // the descriptor is dropped and the deadline alone holds.
        watch = -1;
      }
      if (p[0].revents != 0) {
        // Writable means finished, not connected; SO_ERROR holds the outcome and puts 0 in err for
        // success.
        socklen_t el = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        break;
      }
    }
  }
  // Later reads and writes count on a blocking socket. After a failure the flags don't matter,
  // since dial closes the descriptor.
  if (err == 0 && ::fcntl(fd, F_SETFL, flags) != 0) err = errno;
  return err;
}

}  // namespace

std::expected<std::unique_ptr<wsConn>, std::string> dial(std::string_view url, const dialOptions& opts) {
  auto u = splitURL(url);
  if (!u) return std::unexpected(u.error());
  std::string port;
  if (u->port) {
    // What passes here also lets the std::stoi before the handshake run without throwing.
    if (!ValidPort(*u->port)) return std::unexpected("HTTP format error: invalid port number");
    port = *u->port;
  } else if (u->scheme == "ws") {
    port = "80";
  } else if (u->scheme == "wss") {
    port = "443";
  } else {
    return std::unexpected("URL error: URL scheme not supported");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(u->host.c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    if (res != nullptr) ::freeaddrinfo(res);
    // Only for EAI_SYSTEM does errno hold the reason; the other codes are the resolver's own.
    if (rc == EAI_SYSTEM) return std::unexpected("IO error: " + dialErrorString(false, errno));
    return std::unexpected("IO error: " + dialErrorString(true, 0));
  }
  int fd = -1;
  int last_errno = 0;
  // Addresses are tried in the resolver's order, each with the full connect limit: two that never
  // answer under a 5-second limit take about 10 seconds.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    const int rc = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, opts);
    if (rc == 0) break;
    last_errno = rc;
    ::close(fd);
    fd = -1;
    // The hang-up concerns the whole dial, so the remaining addresses are not tried.
    if (rc == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  if (last_errno == ECANCELED) return std::unexpected(std::string(kInputClosed));
  // Success is judged by fd, because last_errno may still hold the failure of an earlier address.
  if (fd < 0) return std::unexpected("IO error: " + dialErrorString(false, last_errno));
  // Small frames then go out at once instead of waiting for earlier data to be acknowledged. A
  // failure costs only delay, so it is ignored.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // From here on the connection closes with the object on every failure.
  std::unique_ptr<wsConn> conn(new wsConn(fd));
  // Decided after connecting, so an unreachable wss host reports its IO error instead of this one.
  if (u->scheme == "wss") return std::unexpected("URL error: TLS support not compiled in");
  if (u->scheme != "ws") return std::unexpected("URL error: URL scheme not supported");
  if (auto err = conn->handshake(*u, std::stoi(port), opts)) return std::unexpected(*err);
  return conn;
}

wsConn::~wsConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Wakes a thread blocked in recv or send without closing the descriptor, whose number could
// otherwise be reused under that thread. It takes no lock, since a blocked sender may be holding
// wmu_.
void wsConn::Shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

// The caller holds wmu_ for the whole of data. After an error part of it may already be sent,
// leaving the peer in the middle of a frame.
std::optional<std::string> wsConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "IO error: " + IOErrorString(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Returns 0 with new bytes, 1 when the peer closed, -1 with the reason in errno_. It overwrites
// buf_, so it may be called only when start_ == end_. The deadline and the watched descriptor
// count only while head_deadline_ is set; otherwise it blocks in recv.
int wsConn::fill() {
  while (head_deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ -
                                                                           std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno_ = ETIMEDOUT;
      return -1;
    }
    // Events 0 on the watched descriptor: only its hang-up or error is reported.
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = watch_fd_, .events = 0, .revents = 0}};
    // The cap keeps a very long limit within poll's int; a wait that ends early just goes round
    // again.
    const int n = ::poll(p, watch_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (watch_fd_ >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // Messages sent before the hang-up are still to be relayed; then the deadline alone holds.
      if (!watchedHungUp(watch_fd_, p[1].revents)) {
        watch_fd_ = -1;
        continue;
      }
      errno_ = ECANCELED;
      return -1;
    }
    // Any event will do, an error or hang-up included: recv below tells data, end and failure
    // apart.
    if (p[0].revents != 0) break;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) return 1;
    if (errno == EINTR) continue;
    errno_ = errno;
    return -1;
  }
}

// Same return codes as fill. On failure dst may be partly written and those bytes are gone from
// the stream, so the read cannot be retried.
int wsConn::readExact(char* dst, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      // A large payload bypasses the buffer.
      if (n >= sizeof buf_) {
        // Reached only with the buffer drained, so bytes keep their order. No deadline applies
        // here, which suits frames, read after the handshake.
        ssize_t got = ::recv(fd_, dst, n, 0);
        if (got > 0) {
          dst += got;
          n -= static_cast<size_t>(got);
          continue;
        }
        if (got == 0) return 1;
        if (errno == EINTR) continue;
        errno_ = errno;
        return -1;
      }
      if (int rc = fill(); rc != 0) return rc;
    }
    size_t take = std::min(n, end_ - start_);
    std::memcpy(dst, buf_ + start_, take);
    start_ += take;
    dst += take;
    n -= take;
  }
  return 0;
}

std::string wsConn::readErr() const { return "IO error: " + IOErrorString(errno_); }
std::string wsConn::handshakeReadErr() const {
  // These codes are given their own texts only while the head is being read; later an ETIMEDOUT is
  // the socket's own error and reads as an IO error.
  if (head_deadline_ && errno_ == ETIMEDOUT) return std::string(kHandshakeTimedOut);
  if (head_deadline_ && errno_ == ECANCELED) return std::string(kInputClosed);
  return "IO error: " + IOErrorString(errno_);
}

// Returns true with a line including its '\n', or false when the peer closed before one was
// complete. head_bytes runs on across calls, so the cap covers the whole head.
std::expected<bool, std::string> wsConn::readHeadLine(std::string* line, size_t* head_bytes) {
  line->clear();
  for (;;) {
    if (start_ == end_) {
      int rc = fill();
      if (rc == 1) return false;
      if (rc < 0) return std::unexpected(handshakeReadErr());
    }
    const char* from = buf_ + start_;
    const void* lf = std::memchr(from, '\n', end_ - start_);
    // Takes up to and including the LF: of "A: b\r\nC" six bytes go and "C" stays buffered for the
    // next read.
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - from) + 1 : end_ - start_;
    // A peer that never ends its head must not grow it without bound.
    if (*head_bytes + take > kMaxResponseHeadBytes) {
      return std::unexpected("HTTP format error: response head too large");
    }
    *head_bytes += take;
    line->append(from, take);
    start_ += take;
    if (lf) return true;
  }
}

std::optional<std::string> wsConn::readResponseHead(int64_t* status, std::string* upgrade,
                                                    std::string* connection, std::string* accept,
                                                    std::string* proof) {
  size_t head_bytes = 0;
  std::string line;
  auto got = readHeadLine(&line, &head_bytes);
  if (!got) return got.error();
  if (!*got) return "WebSocket protocol error: Handshake not finished";
  std::string_view status_line = TrimAscii(line);
  // The parts are views into line, so they must be used up before the next readHeadLine clears it.
  std::vector<std::string_view> parts;
  // At most two cuts, so a reason phrase with blanks stays in one piece: "HTTP/1.1 101 Switching
  // Protocols" gives three parts, and "HTTP/1.1 101" gives two, which is enough.
  while (parts.size() < 2) {
    size_t blank = status_line.find(' ');
    if (blank == std::string_view::npos) break;
    parts.push_back(status_line.substr(0, blank));
    status_line.remove_prefix(blank + 1);
  }
  parts.push_back(status_line);
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) return "HTTP format error: invalid HTTP version";
  if (!ParseDecimal(parts[1], status)) return "HTTP format error: invalid status code";

  for (;;) {
    got = readHeadLine(&line, &head_bytes);
    if (!got) return got.error();
    if (!*got) return "WebSocket protocol error: Handshake not finished";
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(TrimAscii(l.substr(0, colon)));
    std::string value(TrimAscii(l.substr(colon + 1)));
    // A header that comes twice keeps its last value; one that never comes leaves the caller's
    // string empty, which the checks in handshake then refuse.
    if (name == "upgrade") *upgrade = std::move(value);
    else if (name == "connection") *connection = std::move(value);
    else if (name == "sec-websocket-accept") *accept = std::move(value);
    else if (name == Lower(kBridgeProofHeader)) *proof = std::move(value);
  }
  return std::nullopt;
}

std::optional<std::string> wsConn::handshake(const splitURLResult& u, int port, const dialOptions& opts) {
  unsigned char nonce[16];
  // RAND_bytes sets no errno, so its failure is reported as EIO.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return "IO error: " + IOErrorString(EIO);
  std::string key = Base64(nonce, sizeof nonce);
  const bool prove = !opts.token.empty();
  // The token and nonce parameters leave the target only when a proof takes their place; with no
  // token in the options the target goes out as it is.
  std::string request = "GET " + (prove ? withoutToken(u.target) : u.target) + " HTTP/1.1\r\nHost: " + u.hostHeader +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: " + key + "\r\n";
  if (prove) request += std::string(kHostProofHeader) + ": " + BridgeProof(opts.token, "host", key, port, opts.nonce) + "\r\n";
  request += "\r\n";
  {
    std::lock_guard lock(wmu_);
    if (auto err = writeAll(request)) return err;
  }
  // Set once, after the request is sent, and covering the whole head: a peer that sends one byte
  // at a time does not extend it.
  if (opts.head_timeout.count() > 0) head_deadline_ = std::chrono::steady_clock::now() + opts.head_timeout;
  watch_fd_ = opts.watch_fd;
  int64_t status = 0;
  std::string upgrade, connection, accept, proof;
  auto head_err = readResponseHead(&status, &upgrade, &connection, &accept, &proof);
  // Cleared before any result is looked at, so neither the deadline nor the watch carries over
  // into frame reading.
  head_deadline_.reset();
  watch_fd_ = -1;
  if (head_err) return head_err;
  if (status != 101) return "HTTP error: " + statusText(status);
  if (Lower(upgrade) != "websocket") return "WebSocket protocol error: No \"Upgrade: websocket\" header";
  // Searched, not compared, because the header may be a list such as "keep-alive, Upgrade".
  if (Lower(connection).find("upgrade") == std::string::npos) {
    return "WebSocket protocol error: No \"Connection: upgrade\" header";
  }
  std::string keyed = key + std::string(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  // Base64 is case-sensitive, so this comparison is exact, unlike the two above.
  if (accept != Base64(digest, sizeof digest)) {
    return "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header";
  }
  // Made from the same token, key, port and nonce as the request's proof, but with the word
  // "bridge" for "host". The key is random, so the expected proof belongs to this one connection.
  if (prove && !ProofMatches(proof, BridgeProof(opts.token, "bridge", key, port, opts.nonce))) return std::string(kNoBridgeProof);
  return std::nullopt;
}

// Sends payload as one complete frame, with the final bit (0x80) set, so nothing written here is
// fragmented. It is built in a copy, and the caller's bytes stay unmasked.
std::optional<std::string> wsConn::writeFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    // 126 announces a two-byte length, high byte first: 200 bytes are written as 126, 0x00, 0xC8.
    // 127 below announces eight bytes.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  // A client must mask its frames, each with a fresh random mask.
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return "IO error: " + IOErrorString(EIO);
  out.append(reinterpret_cast<const char*>(mask), sizeof mask);
  size_t at = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i & 3]);
  // Locked only once the frame is ready, and held for all of it, so frames from several threads go
  // out whole.
  std::lock_guard lock(wmu_);
  return writeAll(out);
}

// After an error the stream stands at an unknown place inside a frame, so reading cannot go on
// with this connection.
std::expected<frame, std::string> wsConn::readFrame() {
  auto fail = [&](int rc) -> std::string {
    if (rc == 1) return "WebSocket protocol error: Connection reset without closing handshake";
    return readErr();
  };
  unsigned char head[2];
  if (int rc = readExact(reinterpret_cast<char*>(head), 2); rc != 0) return std::unexpected(fail(rc));
  // These bits belong to extensions, and the request offers none.
  if ((head[0] & 0x70) != 0) return std::unexpected("WebSocket protocol error: Reserved bits are non-zero");
  frame f;
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0F;
  bool masked = (head[1] & 0x80) != 0;
  uint64_t n = head[1] & 0x7F;
  // For 126 and 127 the real length follows, high byte first: 0x01 0x00 gives (1 << 8) | 0 = 256.
  if (n == 126 || n == 127) {
    unsigned char ext[8];
    size_t len = n == 126 ? 2 : 8;
    if (int rc = readExact(reinterpret_cast<char*>(ext), len); rc != 0) return std::unexpected(fail(rc));
    n = 0;
    for (size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
  }
  // Checked before the resize below, so a huge announced length allocates nothing.
  if (n > kMaxFrameBytes) return std::unexpected(TooLong(n, kMaxFrameBytes));
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (int rc = readExact(reinterpret_cast<char*>(mask), 4); rc != 0) return std::unexpected(fail(rc));
  }
  f.payload.resize(static_cast<size_t>(n));
  if (int rc = readExact(f.payload.data(), f.payload.size()); rc != 0) return std::unexpected(fail(rc));
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i & 3]);
  }
  return f;
}

// Returns one whole message, joined from its fragments, or closed when the peer sends a close
// frame. Pings are answered only from in here, so a caller that stops reading stops answering
// them.
std::expected<readTextResult, std::string> wsConn::ReadText() {
  std::string message;
  int kind = 0;  // 0: no message under way
  for (;;) {
    auto f = readFrame();
    if (!f) return std::unexpected(f.error());
    switch (f->opcode) {
      case 1:
      case 2:
        if (kind != 0) {
          return std::unexpected("WebSocket protocol error: Received data frame while waiting for continue frame");
        }
        // Remembers text (1) or binary (2) for the whole message, as continuation frames carry
        // opcode 0.
        kind = f->opcode;
        message = std::move(f->payload);
        break;
      case 0:
        if (kind == 0) {
          return std::unexpected("WebSocket protocol error: Continue frame while not processing any message");
        }
        // Checked before appending, so the message never holds more than the cap.
        if (message.size() + f->payload.size() > kMaxMessageBytes) {
          return std::unexpected(TooLong(message.size() + f->payload.size(), kMaxMessageBytes));
        }
        message += f->payload;
        break;
      case 8: {
        // Only the two-byte status code is echoed, without the reason text; a shorter payload is
        // answered with an empty close. Whether the echo gets out makes no difference, and an
        // unfinished message is dropped.
        std::string_view code = std::string_view(f->payload).substr(0, f->payload.size() >= 2 ? 2 : 0);
        (void)writeFrame(8, code);
        return readTextResult{.closed = true};
      }
      case 9:
        // Control frames may come between fragments. The continue skips the final-bit test below,
        // which would otherwise end the message under way too early.
        if (auto err = writeFrame(10, f->payload)) return std::unexpected(*err);
        continue;
      case 10:
        continue;
      default:
        return std::unexpected("WebSocket protocol error: Encountered unknown opcode: " +
                               std::to_string(f->opcode));
    }
    // Catches a first frame over the cap; continuations were checked above.
    if (message.size() > kMaxMessageBytes) return std::unexpected(TooLong(message.size(), kMaxMessageBytes));
    if (!f->fin) continue;
    // Checked on the joined message, because a character may be split between two fragments.
    // Binary messages must be UTF-8 as well and differ only in the error text.
    auto check = legacyjson::Utf8Check(message);
    if (!check.ok) {
      if (kind == 1) return std::unexpected("UTF-8 encoding error");
      return std::unexpected(legacyjson::Utf8ErrorString(check.validUpTo, check.errorLen));
    }
    return readTextResult{.text = std::move(message)};
  }
}

}  // namespace molvek::browserhost
