/*
 * Opens client WebSocket connections and carries messages over them. Dial checks the URL, connects
 * TCP, adds TLS for wss, performs the HTTP upgrade and hands the connected Stream to a Conn.
 * ReadMessage then pulls frames through ReadFrame, joins fragments, answers pings and closes, and
 * fails the connection on protocol errors. Readers take turns on rmu_ and writers on wmu_, so one
 * of each may use the Stream at once; io_mu_ keeps their TLS calls apart. closed_ is set before
 * the socket is shut down, which lets a woken reader tell its own side's close from a lost peer.
 */
#include "internal/wsclient/wsclient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/peer_text.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/vault/seal.h"

namespace molvek::wsclient {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 67,108,864 bytes, used when the options give a limit below 1. It bounds a single frame as well
// as the sum of a message's fragments.
constexpr std::int64_t kDefaultMaxMessageBytes = 64 << 20;
// Both the size of the read buffer and the point from which ReadFull bypasses that buffer.
constexpr std::size_t kReaderSize = 8192;
// An upgrade answer whose head is longer than this is refused rather than buffered.
constexpr std::size_t kMaxResponseHead = 64 << 10;
// A message may take this many frames (control frames among its fragments included).
constexpr std::size_t kMaxFramesPerMessage = 16384;
// Counted from the arrival of a message's first fragment, so waiting for a message to begin is not
// limited by it.
constexpr std::chrono::nanoseconds kDefaultMessageTimeout = 2min;
// RFC 6455 fixes this string for both sides; with any other text the accept value computed here
// would not match the server's.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The stream ended with nothing read by the current call. It is one shared object because ReadSome
// looks for it with base::Is.
const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}
// The stream ended after part of the requested bytes had arrived.
const base::Error& ErrUnexpectedEOF() {
  static const base::Error e("unexpected EOF");
  return e;
}
// WaitIO returns this when a deadline passes; ReadMessage turns it into a failed message if
// fragments are being assembled.
const base::Error& ErrTimeout() {
  static const base::Error e("i/o timeout");
  return e;
}

// A frame head that breaks the protocol carries this code: the reader answers it with close
// 1002, where the stream's and the context's own errors pass as they are.
constexpr std::string_view kBadFrameCode = "WS_BAD_FRAME";
base::Error badFrame(std::string text) { return base::Error(std::move(text), std::string(kBadFrameCode)); }

// The queued OpenSSL errors as one text (the queue is emptied).
std::string OpenSSLErrors() {
  std::string out;
  // Each call takes the oldest error off this thread's queue. SSL_get_error also looks at that
  // queue, so an entry left behind could make a later TLS call look failed.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// Keeps SIGPIPE of a write on a closed socket (inside OpenSSL) off the process.
class SigpipeGuard {
 public:
  // Blocks SIGPIPE for this thread only, and notes whether one was already pending so that the
  // destructor can tell it from one raised under the guard.
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      // With a zero timeout sigtimedwait only collects a signal that is already pending and never
      // waits; EINTR alone repeats it. This has to come before the old mask returns, since
      // unblocking a pending SIGPIPE would deliver it.
      const timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

// Applies the four-byte WebSocket mask in place; a second pass with the same key restores the
// data, so it serves both directions. Whole 8-byte words go first, with memcpy because p may be
// unaligned. The words cover a multiple of 8 bytes, so the tail stays in step with the key: for n
// = 13, bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
void XorMask(char* p, std::size_t n, const unsigned char key[4]) {
  std::uint64_t k8;
  unsigned char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

}  // namespace

// The byte stream under a connection: a non-blocking TCP socket, optionally with a TLS
// session, read through an 8192-byte buffer. Blocked reads wake on a cancelled context (an
// eventfd the context's callback writes), on the deadline, and on Shutdown.
class Stream {
 public:
  // Takes ownership of fd, which must already be non-blocking: recv, send and the TLS calls have
  // to return instead of blocking, so that WaitIO does all the waiting.
  Stream(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Stream() {
    // The session goes before its descriptor. SSL_set_fd leaves the descriptor's ownership here,
    // so it is closed just once, below.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Applies to reads and writes alike and is not locked. Dial sets it for the handshake and clears
  // it before the stream is shared through a Conn.
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // A limit for reads only, kept by the one reader: writers beside it never see it.
  void SetReadDeadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }
  // Adds one to the eventfd's counter, which makes a poll on it return now or at its next start.
  // Several wakes merge into one, and a full counter is already readable, so the result of the
  // write can be ignored.
  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Shuts the socket down without closing it: threads blocked in poll wake up, while the
  // descriptor number stays reserved until the destructor and cannot be reused under them. Only
  // the first call acts.
  void Shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  base::Status StartTLS(const base::Context& ctx, const TLSConfig& cfg, const std::string& host);

  // Reads into the buffer or, for large reads, straight into dst.
  base::Status ReadFull(const base::Context& ctx, char* dst, std::size_t n) {
    // Buffered bytes are used first. With n of 0 the call succeeds without touching the socket.
    std::size_t have = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.data() + begin_, have);
    begin_ += have;
    while (have < n) {
      const std::size_t want = n - have;
      // The buffer is empty whenever this loop runs, so large reads can skip it without reordering
      // bytes. With 3000 bytes buffered and 20000 wanted, 3000 are copied, the remaining 17000 are
      // read straight into dst, and the buffer is used again once fewer than 8192 are missing.
      if (want >= kReaderSize) {
        MOLVEK_ASSIGN_OR_RETURN(std::size_t got, ReadSome(ctx, dst + have, want));
        if (got == 0) return base::Unexpected(have == 0 ? ErrEOF() : ErrUnexpectedEOF());
        have += got;
        continue;
      }
      MOLVEK_ASSIGN_OR_RETURN(std::size_t got, ReadSome(ctx, buf_.data(), kReaderSize));
      if (got == 0) return base::Unexpected(have == 0 ? ErrEOF() : ErrUnexpectedEOF());
      // One read may bring more than was asked for; the surplus from `take` up to `got` stays in
      // the buffer for the next call.
      begin_ = 0;
      end_ = got;
      const std::size_t take = std::min(want, got);
      std::memcpy(dst + have, buf_.data(), take);
      begin_ = take;
      have += take;
    }
    return base::OkStatus();
  }

  // The response head up to and including its empty line, at most max bytes; what follows
  // it stays buffered for the frames.
  base::Result<std::string> ReadHead(const base::Context& ctx, std::size_t max) {
    std::string head;
    for (;;) {
      // Backs up three bytes so that an empty line split between two reads is found, for instance
      // when one read ends in "\r\n\r" and the next begins with "\n".
      const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
      head.append(buf_.data() + begin_, end_ - begin_);
      begin_ = end_ = 0;
      if (auto at = head.find("\r\n\r\n", from); at != std::string::npos) {
        const std::size_t len = at + 4;
        if (len > max) break;
        // A server may send its first frames along with the head. The terminator was not in the
        // earlier chunks, so the rest comes from the last chunk alone and fits the buffer.
        const std::size_t rest = head.size() - len;
        std::memcpy(buf_.data(), head.data() + len, rest);
        end_ = rest;
        head.resize(len);
        return head;
      }
      // Checked before reading on, so an endless head holds at most max plus one 8192-byte chunk
      // in memory.
      if (head.size() > max) break;
      MOLVEK_ASSIGN_OR_RETURN(std::size_t got, ReadSome(ctx, buf_.data(), kReaderSize));
      if (got == 0) return base::Unexpected(head.empty() ? ErrEOF() : ErrUnexpectedEOF());
      end_ = got;
    }
    return base::Unexpected(base::Errorf("response head exceeds %d bytes", max));
  }

  // Returns only when all the data is handed over or an error occurs; after an error, part of it
  // may already have been sent.
  base::Status WriteAll(const base::Context& ctx, std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      int want = POLLOUT;
      if (ssl_ != nullptr) {
        SigpipeGuard guard;
        // Held for the TLS call and the error lookup but not for the wait below, so a writer
        // waiting on a full socket does not stop the reader.
        std::lock_guard lock(io_mu_);
        std::size_t written = 0;
        // After a want-read or want-write result OpenSSL expects the same write to be repeated. It
        // is, because data only moves forward after bytes were accepted.
        const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
        if (r == 1) {
          n = static_cast<ssize_t>(written);
        } else {
          // A TLS write may have to wait for input, so the event to poll for comes from OpenSSL
          // and not from the direction of the call.
          MOLVEK_ASSIGN_OR_RETURN(want, TLSWant(r, "write"));
          n = -1;
        }
      } else {
        // MSG_NOSIGNAL turns a broken pipe into an EPIPE error, so the plain path needs no
        // SigpipeGuard.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return base::Unexpected(base::SyscallError("write", errno));
      }
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // Also reached after EINTR. The read deadline is left out here, so a slow incoming message
      // never times out a write.
      MOLVEK_RETURN_IF_ERROR(WaitIO(ctx, static_cast<short>(want)));
    }
    return base::OkStatus();
  }

 private:
  // What a failed TLS call waits for, or its error.
  base::Result<int> TLSWant(int r, std::string_view op) {
    // Must follow the failed call on the same thread, with io_mu_ still held, since it depends on
    // the session's state and on this thread's error queue.
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) return POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
    // The peer ended the TLS session with a close alert; ReadSome reports that as 0 bytes, as recv
    // does for a closed TCP stream.
    if (err == SSL_ERROR_ZERO_RETURN) return base::Unexpected(ErrEOF());
    if (err == SSL_ERROR_SYSCALL) {
      // errno is saved first because clearing the OpenSSL queue might change it. A value of 0
      // means that no system call failed, which is taken as the end of the stream.
      const int e = errno;
      ERR_clear_error();
      if (e == 0) return base::Unexpected(ErrEOF());
      return base::Unexpected(base::SyscallError(op, e));
    }
    return base::Unexpected(base::Errorf("%s: %s", op, OpenSSLErrors()));
  }

  // One read of at most n bytes; 0 at the end of the stream.
  base::Result<std::size_t> ReadSome(const base::Context& ctx, char* dst, std::size_t n) {
    for (;;) {
      int want = POLLIN;
      if (ssl_ != nullptr) {
        SigpipeGuard guard;
        std::lock_guard lock(io_mu_);
        std::size_t got = 0;
        const int r = SSL_read_ex(ssl_, dst, n, &got);
        if (r == 1) return got;
        auto w = TLSWant(r, "read");
        if (!w) {
          // Folding the end of a TLS session into 0 gives both transports one contract, so
          // ReadFull and ReadHead test for a single case.
          if (base::Is(w.error(), ErrEOF())) return 0;
          return base::Unexpected(w.error());
        }
        want = *w;
      } else {
        const ssize_t got = ::recv(fd_, dst, n, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EAGAIN && errno != EINTR) return base::Unexpected(base::SyscallError("read", errno));
      }
      MOLVEK_RETURN_IF_ERROR(WaitIO(ctx, static_cast<short>(want), /*reading=*/true));
    }
  }

  // Waits until the socket is ready for events, the deadline passes or ctx ends.
  base::Status WaitIO(const base::Context& ctx, short events, bool reading = false) {
    std::optional<Clock::time_point> deadline = deadline_;
    // The earlier of the two limits wins for a read. Once Dial has cleared the general deadline, a
    // fragmented message is bounded by the read deadline alone.
    if (reading && read_deadline_ && (!deadline || *read_deadline_ < *deadline)) deadline = read_deadline_;
    for (;;) {
      // Checked before each poll, including after a wake. A cancellation that lands between this
      // check and the poll is not lost, since the eventfd stays readable until it is drained.
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      int timeout_ms = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return base::Unexpected(ErrTimeout());
        // Rounded up: with 0.4 ms left the poll waits 1 ms, where rounding down to 0 would spin
        // until the deadline.
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      // Only a call whose context can end listens for wakes, so writers never take a
      // reader's wake.
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      // With a count of 1 poll ignores the eventfd and its revents stays 0.
      const int r = ::poll(fds, ctx.CanBeCancelled() ? 2 : 1, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::SyscallError("poll", errno));
      }
      if (ctx.CanBeCancelled() && (fds[1].revents & POLLIN)) {
        // One read resets the eventfd counter to 0, however many wakes were merged in it.
        std::uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        continue;  // a stale wake from an earlier call is dropped; a cancelled ctx ends above
      }
      // Error and hang-up events also count as ready; the caller's next read or write then gets
      // the actual error. A result of 0 goes round again, where the deadline check decides.
      if (r > 0) return base::OkStatus();
    }
  }

  friend class Conn;
  int fd_;
  int wake_fd_;
  SSL_CTX* ssl_ctx_ = nullptr;
  // Null for plain TCP. From StartTLS on, this pointer is what sends every read and write through
  // OpenSSL.
  SSL* ssl_ = nullptr;
  std::mutex io_mu_;  // one TLS call at a time: a session is not safe for concurrent calls
  std::atomic<bool> shut_{false};
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> read_deadline_;
  std::array<char, kReaderSize> buf_;
  // The unread bytes of buf_ are those from begin_ up to, but not including, end_; equal values
  // mean it is empty.
  std::size_t begin_ = 0, end_ = 0;
};

// Runs the client handshake on the connected socket, bounded by ctx and the stream's deadline. It
// must come before any other traffic. On failure it frees nothing itself: the context and session
// are already in members that the destructor releases.
base::Status Stream::StartTLS(const base::Context& ctx, const TLSConfig& cfg, const std::string& host) {
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx_ == nullptr) return base::Unexpected(base::Error(OpenSSLErrors()));
  SSL_CTX_set_min_proto_version(ssl_ctx_, cfg.MinVersion > 0 ? cfg.MinVersion : TLS1_2_VERSION);
  // With peer verification on, a chain that does not verify, or a name that does not match the one
  // set below, makes SSL_connect fail.
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  // Without RootCAs the OpenSSL default locations are used. With RootCAs only the certificates in
  // that PEM text are trusted, not the defaults in addition.
  if (cfg.RootCAs.empty()) {
    if (SSL_CTX_set_default_verify_paths(ssl_ctx_) != 1) return base::Unexpected(base::Error(OpenSSLErrors()));
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx_);
    BIO* bio = BIO_new_mem_buf(cfg.RootCAs.data(), static_cast<int>(cfg.RootCAs.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference to the certificate, so this one is released whether or
      // not the add succeeded.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    // The PEM loop ends by failing to find another certificate, which leaves an error queued. It
    // is cleared so that SSL_connect starts with an empty queue.
    ERR_clear_error();
    if (added == 0) return base::Unexpected(base::Error("no certificates in RootCAs"));
  }
  ssl_ = SSL_new(ssl_ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return base::Unexpected(base::Error(OpenSSLErrors()));
  const std::string name = cfg.ServerName.empty() ? host : cfg.ServerName;
  boost::system::error_code ec;
  // Parsing decides how the peer is checked: an address is compared with the certificate's IP
  // entries, anything else with its host names. Server name indication is sent for names only, as
  // it does not carry addresses.
  const auto ip = boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  for (;;) {
    int r;
    {
      SigpipeGuard guard;
      r = SSL_connect(ssl_);
    }
    if (r == 1) return base::OkStatus();
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The handshake needs several round trips, so SSL_connect is repeated each time the socket
      // is ready in the direction it asked for.
      MOLVEK_RETURN_IF_ERROR(WaitIO(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
      continue;
    }
    // Looked up first because the verification result names the reason, such as an expired
    // certificate, more clearly than the general handshake error.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return base::Unexpected(base::Errorf("certificate verify failed: %s", X509_verify_cert_error_string(verify)));
    }
    // An empty queue here means that the connection itself broke; errno 0 then means the peer
    // simply ended it.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int e = errno;
      return base::Unexpected(e == 0 ? ErrEOF() : base::SyscallError("read", e));
    }
    return base::Unexpected(base::Error(OpenSSLErrors()));
  }
}

// Reported for calls made after this side closed the connection, and for a read that such a close
// interrupted.
const base::Error& ErrClosed() {
  static const base::Error e("wsclient: connection closed");
  return e;
}

// ReadMessage answers this one with close code 1009, both for a single frame and for a sum of
// fragments over the limit.
const base::Error& ErrMessageTooLarge() {
  static const base::Error e("wsclient: message exceeds maximum size");
  return e;
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give an empty string.
std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Hashes the key's Base64 text as sent, not the 16 bytes behind it, followed by the fixed string.
// The 20-byte SHA-1 digest becomes 28 Base64 characters.
std::string computeAcceptKey(std::string_view key) {
  std::string text(key);
  text.append(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return vault::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Compares whole comma-separated items, trimmed and in any case. For "keep-alive, Upgrade" the
// first item fails, the view moves past the comma and "Upgrade" matches "upgrade"; an item such as
// "upgrade-x" would not.
bool headerContainsToken(std::string_view value, std::string_view token) {
  for (;;) {
    const auto comma = value.find(',');
    if (base::EqualFold(base::TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

namespace {

// Carries the close twice: as text such as "wsclient: close 1001 (going away)", and as a
// CloseError detail from which code and reason can be taken without parsing.
base::Error CloseErrorOf(std::uint16_t code, std::string reason) {
  auto detail = std::make_shared<CloseError>();
  detail->Code = code;
  detail->Reason = reason;
  std::string text = reason.empty() ? base::Sprintf("wsclient: close %d", code)
                                    : base::Sprintf("wsclient: close %d (%s)", code, reason);
  return base::Error(std::move(text)).WithDetail(std::move(detail));
}

// The code a received close is answered with: its own, 1000 for none, and 1002 (protocol
// error) for a code that may not appear on the wire, so a hostile peer cannot make this side
// send a reserved code.
std::uint16_t EchoCode(std::uint16_t code, std::size_t payload_size) {
  if (payload_size == 0) return 1000;
  // One byte is no code at all, and 1005/1006 name states that no frame may carry.
  if (payload_size == 1) return 1002;
  // For example 1000 and 4000 are echoed as they are, while 1004, 1015 and 2999 become 1002.
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                        (code >= 3000 && code <= 4999);
  return sendable ? code : 1002;
}

// TCP connect to host:port, bounded by ctx and its deadline; the connected descriptor. With
// loopback_only, only the loopback addresses the name resolves to are tried, so a name that
// passed as loopback cannot take a plain connection across a network.
base::Result<int> ConnectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                             bool loopback_only) {
  namespace asio = boost::asio;
  // A private io_context runs every handler on this thread inside run() below, so the handlers can
  // share the local variables by reference without locks.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket sock(io);
  asio::steady_timer timer(io);
  // Stays empty if run() is stopped before resolving or connecting has finished, which is how a
  // cancellation shows afterwards.
  std::optional<boost::system::error_code> result;
  bool timed_out = false;
  bool no_loopback = false;
  resolver.async_resolve(host, port, [&](const boost::system::error_code& ec,
                                         asio::ip::tcp::resolver::results_type endpoints) {
    if (ec) {
      result = ec;
      // A pending timer would keep run() going until the deadline, so each finishing path cancels
      // it.
      timer.cancel();
      return;
    }
    std::vector<asio::ip::tcp::endpoint> targets;
    for (const auto& entry : endpoints) {
      const asio::ip::address a = entry.endpoint().address();
      const bool loopback =
          a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                              asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
      if (!loopback_only || loopback) targets.push_back(entry.endpoint());
    }
    if (targets.empty()) {
      no_loopback = true;
      result = asio::error::host_not_found;
      timer.cancel();
      return;
    }
    // Tries the targets in turn until one accepts; cec holds an error only if none did.
    asio::async_connect(sock, targets, [&](const boost::system::error_code& cec, const asio::ip::tcp::endpoint&) {
      result = cec;
      timer.cancel();
    });
  });
  if (auto d = ctx.Deadline()) {
    timer.expires_at(*d);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      // Cancelling the resolver and closing the socket ends whichever step is pending, so run()
      // can return. That step then reports an abort, and the flag lets the timeout be reported in
      // its place.
      timed_out = true;
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }
  // The cancel callback may come from another thread, which io.stop() permits. The subscription is
  // dropped right after run(), before io goes away.
  base::Subscription sub = ctx.OnCancel([&io] { io.stop(); });
  io.run();
  sub.Cancel();
  if (!result || timed_out) return base::Unexpected(ctx.Err().value_or(ErrTimeout()));
  if (no_loopback) return base::Unexpected(base::Errorf("%q resolves to no loopback address", host));
  if (*result) return base::Unexpected(base::Error(result->message()));
  boost::system::error_code ec;
  // Sends small frames at once instead of holding them back to be merged. It is only an
  // optimisation, so its error is overwritten by the next call.
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  // After release the descriptor no longer belongs to sock, and the caller has to close it.
  const int fd = sock.release(ec);
  if (ec) return base::Unexpected(base::Error(ec.message()));
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

struct dialTarget {
  // A view into the text given to parseDialURL, so it is valid only as long as that text is.
  boost::urls::url_view url;
  std::string host;
  bool tls = false;
};

// The URL a dial goes to, or why none may: ws or wss in any case, a host, and plain text only
// to a loopback host.
base::Result<dialTarget> parseDialURL(std::string_view raw_url) {
  // A reference may lack a scheme, so a relative URL parses here and is refused by the scheme
  // check as having scheme "".
  auto parsed = boost::urls::parse_uri_reference(base::TrimSpace(raw_url));
  if (!parsed) return base::Unexpected(base::Errorf("wsclient: parse url: %w", base::Error(parsed.error().message())));
  dialTarget out{.url = *parsed};
  const std::string scheme(out.url.scheme());
  const std::string lower_scheme = base::ToLower(scheme);
  if (lower_scheme != "ws" && lower_scheme != "wss")
    return base::Unexpected(base::Errorf("wsclient: unsupported scheme %q", scheme));
  // For an IPv6 literal host() keeps the brackets, as in "[::1]", while the resolver and the
  // loopback check need the bare "::1".
  out.host = out.url.host_type() == boost::urls::host_type::ipv6 ? std::string(out.url.host_address())
                                                                 : std::string(out.url.host());
  if (out.host.empty()) return base::Unexpected(base::Error("wsclient: missing host in url"));
  // The parser takes the address at the front of a host such as 127.0.0.1.evil.example and
  // reads the rest as a path; a path after a host starts with "/", so such a URL is refused.
  if (const auto path = out.url.encoded_path(); !path.empty() && !path.starts_with('/'))
    return base::Unexpected(base::Errorf("wsclient: malformed host in url %q", out.url.encoded_host()));
  out.tls = lower_scheme == "wss";
  // Platform links carry tokens and secrets: plain text only where no network is crossed.
  if (!out.tls && !base::IsLoopbackHost(out.host))
    return base::Unexpected(
        base::Errorf("wsclient: plain ws:// to non-loopback host %q refused; use wss://", out.host));
  return out;
}

}  // namespace

// Applies the same rules as Dial without opening a connection, so a URL can be refused early, for
// instance when it is configured.
base::Status CheckDialURL(std::string_view url) {
  MOLVEK_RETURN_IF_ERROR(parseDialURL(url));
  return base::OkStatus();
}

// Takes a stream whose upgrade is complete; frames that arrived with the response head are still
// in its buffer.
Conn::Conn(std::unique_ptr<Stream> stream, std::int64_t max_bytes, std::chrono::nanoseconds message_timeout,
           std::function<void(std::string_view)> on_pong,
           std::function<void(std::string_view)> on_ping, std::string subprotocol)
    : stream_(std::move(stream)),
      max_message_bytes_(max_bytes),
      message_timeout_(message_timeout),
      on_pong_(std::move(on_pong)),
      on_ping_(std::move(on_ping)),
      subprotocol_(std::move(subprotocol)) {}

// Sends no close frame; CloseWithCode does that. The socket is shut down here and closed when
// stream_ is destroyed.
Conn::~Conn() {
  closed_ = true;
  stream_->Shutdown();
}

// Connects, optionally starts TLS, sends the upgrade request and checks the answer. Until the Conn
// is built the local unique_ptr owns the stream, so every early return closes the socket. If
// response is given, it is filled as soon as a complete head has been parsed, even when the
// upgrade is then refused.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& parent, std::string_view raw_url,
                                         const DialOptions* options, HTTPResponse* response) {
  static const DialOptions kDefaults;
  const DialOptions& opts = options != nullptr ? *options : kDefaults;
  const std::int64_t max_bytes = opts.MaxMessageBytes < 1 ? kDefaultMaxMessageBytes : opts.MaxMessageBytes;

  MOLVEK_ASSIGN_OR_RETURN(const dialTarget target_url, parseDialURL(raw_url));
  const boost::urls::url_view& u = target_url.url;
  const std::string& host = target_url.host;
  const bool tls = target_url.tls;
  const std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (tls ? "443" : "80");
  // Used for error texts only; an IPv6 host gets its brackets back, as in "[::1]:443".
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  // The whole handshake runs under one limit: DialTimeout, or 15 s when ctx sets none.
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (!parent.Deadline()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, opts.DialTimeout > 0ns ? opts.DialTimeout : 15s);
  } else if (opts.DialTimeout > 0ns) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, opts.DialTimeout);
  }
  base::ScopeExit cancel_on_exit([&cancel] { cancel(); });

  // Plain connections are limited to loopback addresses again here, because parseDialURL saw only
  // the name and not what it resolves to.
  auto fd = ConnectTCP(ctx, host, port, !tls);
  if (!fd) return base::Unexpected(base::Errorf("wsclient: dial %s: %w", addr, fd.error()));
  auto stream = std::make_unique<Stream>(*fd);
  stream->SetDeadline(ctx.Deadline());
  // The context's end wakes whatever the handshake is blocked on.
  base::Subscription watcher = ctx.OnCancel([s = stream.get()] { s->Wake(); });

  if (tls) {
    TLSConfig cfg = opts.TLSConfig.value_or(TLSConfig{});
    if (auto st = stream->StartTLS(ctx, cfg, host); !st)
      return base::Unexpected(base::Errorf("wsclient: tls handshake: %w", st.error()));
  }

  auto key_bytes = base::RandomBytes(16);
  if (!key_bytes) return base::Unexpected(base::Errorf("wsclient: generate key: %w", key_bytes.error()));
  const std::string key = vault::Base64Encode(*key_bytes);

  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) {
    target += "?";
    target += u.encoded_query();
  }
  std::string req;
  req.reserve(256);
  req += "GET " + target + " HTTP/1.1\r\n";
  req += "Host: " + std::string(u.encoded_host_and_port()) + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  if (!opts.Subprotocols.empty()) req += "Sec-WebSocket-Protocol: " + base::JoinStrings(opts.Subprotocols, ", ") + "\r\n";
  for (const auto& [name, values] : opts.Headers) {
    // These headers are written above. A caller's header of the same name is dropped, since a
    // second Host or key would make the request ambiguous.
    static constexpr std::string_view kOwn[] = {"host", "upgrade", "connection", "sec-websocket-key",
                                                "sec-websocket-version"};
    if (std::any_of(std::begin(kOwn), std::end(kOwn), [&](std::string_view o) { return base::EqualFold(o, name); }))
      continue;
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto st = stream->WriteAll(ctx, req); !st)
    return base::Unexpected(base::Errorf("wsclient: write upgrade request: %w", st.error()));

  auto head = stream->ReadHead(ctx, kMaxResponseHead);
  // The handshake's waiting is over, so the context no longer needs to wake the stream.
  watcher.Cancel();
  if (!head) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    // The stream's deadline is the context's: past it, the context's error stands even when
    // its timer has not fired yet.
    if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return base::Unexpected(base::ErrDeadlineExceeded());
    return base::Unexpected(base::Errorf("wsclient: read upgrade response: %w", head.error()));
  }
  // The handshake limit must not carry over, or an idle connection would fail once the old
  // deadline passed.
  stream->SetDeadline(std::nullopt);

  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
  // Only the head is parsed. The parser never sees the bytes after it, which stay in the stream as
  // the first frames.
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head->data(), head->size()), ec);
  if (ec && ec != http::error::need_more)
    return base::Unexpected(base::Errorf("wsclient: read upgrade response: %w", base::Error(ec.message())));
  if (!parser.is_header_done())
    return base::Unexpected(base::Errorf("wsclient: read upgrade response: %w", ErrUnexpectedEOF()));
  HTTPResponse resp;
  const auto& msg = parser.get();
  resp.StatusCode = static_cast<int>(msg.result_int());
  for (const auto& field : msg) resp.Header.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Filled before the status check, so a caller refused with 401, say, can still read the status
  // and headers.
  if (response != nullptr) *response = resp;

  if (resp.StatusCode != 101)
    return base::Unexpected(base::Errorf("wsclient: unexpected HTTP status %d", resp.StatusCode));
  const std::string upgrade = resp.Get("Upgrade");
  if (!base::EqualFold(base::TrimSpace(upgrade), "websocket"))
    return base::Unexpected(base::Errorf("wsclient: invalid Upgrade header %q", upgrade));
  const std::string connection = resp.Get("Connection");
  if (!headerContainsToken(connection, "upgrade"))
    return base::Unexpected(base::Errorf("wsclient: invalid Connection header %q", connection));
  const std::string accept(base::TrimSpace(resp.Get("Sec-WebSocket-Accept")));
  const std::string want = computeAcceptKey(key);
  // A match shows that the server processed this very request as a WebSocket upgrade, and that the
  // answer is not a cached or unrelated 101.
  if (accept != want)
    return base::Unexpected(base::Errorf("wsclient: invalid Sec-WebSocket-Accept: got %q, want %q", accept, want));

  return std::unique_ptr<Conn>(new Conn(std::move(stream), max_bytes,
                                        opts.MessageTimeout > 0ns ? opts.MessageTimeout : kDefaultMessageTimeout, opts.OnPong, opts.OnPing,
                                        std::string(base::TrimSpace(resp.Get("Sec-WebSocket-Protocol")))));
}

// Reads one frame and checks only its head; whether the opcode fits at this point is for
// ReadMessage to decide. For the bytes 0x82 0x7E 0x01 0x00 it finds a final binary frame, the
// length marker 126 and then the 16-bit length 256.
base::Result<Conn::Frame> Conn::ReadFrame(const base::Context& ctx) {
  unsigned char h[2];
  MOLVEK_RETURN_IF_ERROR(stream_->ReadFull(ctx, reinterpret_cast<char*>(h), 2));
  // These three bits have a meaning only under a negotiated extension, and none is implemented
  // here.
  if (h[0] & 0x70) return base::Unexpected(badFrame("wsclient: non-zero RSV bits"));
  std::uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char b[2];
    MOLVEK_RETURN_IF_ERROR(stream_->ReadFull(ctx, reinterpret_cast<char*>(b), 2));
    len = (std::uint64_t{b[0]} << 8) | b[1];
  } else if (len == 127) {
    unsigned char b[8];
    MOLVEK_RETURN_IF_ERROR(stream_->ReadFull(ctx, reinterpret_cast<char*>(b), 8));
    // The protocol keeps the top bit of a 64-bit length at zero.
    if (b[0] & 0x80) return base::Unexpected(badFrame("wsclient: invalid 64-bit frame length MSB"));
    len = 0;
    for (unsigned char c : b) len = (len << 8) | c;
  }
  // Checked before any payload is read or a buffer is made, so a hostile length costs nothing.
  if (len > static_cast<std::uint64_t>(max_message_bytes_)) return base::Unexpected(ErrMessageTooLarge());
  unsigned char key[4] = {0, 0, 0, 0};
  const bool masked = (h[1] & 0x80) != 0;
  if (masked) MOLVEK_RETURN_IF_ERROR(stream_->ReadFull(ctx, reinterpret_cast<char*>(key), 4));
  Frame f{.fin = (h[0] & 0x80) != 0, .op = static_cast<Opcode>(h[0] & 0x0F)};
  // Sized without zero-filling: the read below overwrites every byte. The size is the frame's
  // own: libstdc++ 12 hands the operation the grown capacity, not the size asked for.
  const auto size = static_cast<std::size_t>(len);
  f.payload.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  MOLVEK_RETURN_IF_ERROR(stream_->ReadFull(ctx, f.payload.data(), f.payload.size()));
  // The payload is unmasked in place, after it has been read in full.
  if (masked) XorMask(f.payload.data(), f.payload.size(), key);
  return f;
}

// Returns the next complete message, handling control frames as they come, also between fragments.
// One caller reads at a time; others wait on rmu_.
base::Result<Message> Conn::ReadMessage(const base::Context& ctx) {
  if (closed_) return base::Unexpected(ErrClosed());
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  std::lock_guard lock(rmu_);
  // Checked again because the connection may have been closed while this call waited for the lock.
  if (closed_) return base::Unexpected(ErrClosed());
  base::Subscription watcher;
  if (ctx.CanBeCancelled()) watcher = ctx.OnCancel([s = stream_.get()] { s->Wake(); });
  // A message's time limit holds only while it is being assembled; it never outlives the call.
  base::ScopeExit clear_deadline([s = stream_.get()] { s->SetReadDeadline(std::nullopt); });

  // The fragments go straight into one buffer: a peer's empty continuations cost nothing kept,
  // and their count and the message's time are bounded, so a message that never ends fails.
  std::string assembled;
  std::size_t frames = 0;
  Opcode first_op = 0;
  bool assembling = false;
  for (;;) {
    auto frame = ReadFrame(ctx);
    if (!frame) {
      // The order matters: a cancelled context or our own close also shows up as a read error, and
      // the cause is reported instead of the symptom.
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      if (closed_) return base::Unexpected(ErrClosed());
      if (assembling && base::Is(frame.error(), ErrTimeout()))
        return Fail(1002, base::Errorf("wsclient: message not completed within %s", base::FormatDuration(message_timeout_)));
      if (base::Is(frame.error(), ErrMessageTooLarge())) return Fail(1009, frame.error());
      if (frame.error().Code() == kBadFrameCode) return Fail(1002, frame.error());
      return base::Unexpected(frame.error());
    }
    Frame& f = *frame;
    // The first fragment counts as 1, so frame 16384 is still accepted and the next one fails the
    // connection. Pings between fragments count too.
    if (assembling && ++frames > kMaxFramesPerMessage)
      return Fail(1002, base::Errorf("wsclient: message exceeds %d frames", kMaxFramesPerMessage));
    switch (f.op) {
      case kOpText:
      case kOpBinary:
        if (assembling)
          return Fail(1002, base::Error("wsclient: unexpected data frame while assembling fragmented message"));
        // The usual case of a message in one frame hands its payload on without a copy and never
        // sets the read deadline.
        if (f.fin) return Message{.Op = f.op, .Payload = std::move(f.payload)};
        assembling = true;
        first_op = f.op;
        assembled = std::move(f.payload);
        frames = 1;
        stream_->SetReadDeadline(Clock::now() + message_timeout_);
        continue;
      case kOpContinuation: {
        if (!assembling) return Fail(1002, base::Error("wsclient: unexpected continuation frame"));
        // Each frame was within the limit on its own, but fragments add up: 40 MiB followed by 30
        // MiB exceeds the default 64 MiB.
        if (assembled.size() + f.payload.size() > static_cast<std::uint64_t>(max_message_bytes_))
          return Fail(1009, ErrMessageTooLarge());
        assembled += f.payload;
        if (!f.fin) continue;
        // Repeated appending may leave much spare capacity, which would otherwise stay with the
        // returned message.
        assembled.shrink_to_fit();
        return Message{.Op = first_op, .Payload = std::move(assembled)};
      }
      default:
        break;
    }
    // Opcodes 3 to 7 are reserved data opcodes. Past this line only 8 to 15 remain, so the two
    // checks below apply to control frames alone.
    if (f.op >= 3 && f.op <= 7) return Fail(1002, base::Errorf("wsclient: unsupported opcode 0x%x", f.op));
    if (!f.fin) return Fail(1002, base::Error("wsclient: fragmented control frame"));
    if (f.payload.size() > 125) return Fail(1002, base::Error("wsclient: control frame payload exceeds 125 bytes"));
    switch (f.op) {
      case kOpClose: {
        // 1005 stands for "no code received"; it is given to the caller but never sent, because
        // EchoCode replaces it.
        std::uint16_t code = 1005;
        std::string reason;
        if (f.payload.size() >= 2) {
          // The code is sent high byte first: 0x03 0xE8 is 1000. The casts to unsigned keep a byte
          // of 0x80 or more from being sign-extended.
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                            static_cast<unsigned char>(f.payload[1]));
          reason = f.payload.substr(2);
        }
        // If this side had closed first, the frame is just the answer to that close and is not
        // reported as the peer's.
        if (closed_.exchange(true)) {
          stream_->Shutdown();
          return base::Unexpected(ErrClosed());
        }
        (void)WriteCloseFrame(EchoCode(code, f.payload.size()), "");
        stream_->Shutdown();
        return base::Unexpected(CloseErrorOf(code, std::move(reason)));
      }
      case kOpPing:
        (void)WritePong(f.payload);
        // The callbacks run on the reading thread with rmu_ held, so a slow one delays all further
        // reading. The ping has its pong attempt behind it by then.
        if (on_ping_) on_ping_(f.payload);
        continue;
      case kOpPong:
        if (on_pong_) on_pong_(f.payload);
        continue;
      default:
        return Fail(1002, base::Errorf("wsclient: unsupported control opcode 0x%x", f.op));
    }
  }
}

std::unexpected<base::Error> Conn::Fail(std::uint16_t code, base::Error err) {
  // The peer broke the protocol: it is told why, and the connection is done for.
  if (!closed_.exchange(true)) (void)WriteCloseFrame(code, "");
  stream_->Shutdown();
  return base::Unexpected(std::move(err));
}

// Builds the whole frame in one buffer and sends it under wmu_, so frames of different threads
// never mix on the wire.
base::Status Conn::WriteFrame(bool fin, Opcode op, std::string_view payload) {
  std::lock_guard lock(wmu_);
  // Close frames are exempt because Fail and CloseWithCode set closed_ before they send theirs.
  if (closed_ && op != kOpClose) return base::Unexpected(ErrClosed());
  const std::size_t n = payload.size();
  std::string buf;
  // Two head bytes, the extended length if needed, four mask bytes and the payload: 125 bytes make
  // a 131-byte frame, 126 make 134 and 65536 make 65550.
  buf.resize(2 + (n > 65535 ? 8 : n > 125 ? 2 : 0) + 4 + n);
  std::size_t at = 0;
  buf[at++] = static_cast<char>((fin ? 0x80 : 0) | (op & 0x0F));
  if (n <= 125) {
    // The 0x80 bit announces the mask key, which the protocol requires on each frame a client
    // sends.
    buf[at++] = static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    buf[at++] = static_cast<char>(0x80 | 126);
    buf[at++] = static_cast<char>(n >> 8);
    buf[at++] = static_cast<char>(n);
  } else {
    buf[at++] = static_cast<char>(0x80 | 127);
    // Writes the length as eight bytes, highest first.
    for (int i = 7; i >= 0; --i) buf[at++] = static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  // A fresh key per frame, from the cryptographic source.
  auto key = base::RandomBytes(4);
  if (!key) return base::Unexpected(base::Errorf("wsclient: generate mask: %w", key.error()));
  std::memcpy(buf.data() + at, key->data(), 4);
  at += 4;
  // The payload is copied and then masked in the copy, so the caller's bytes stay unchanged.
  std::memcpy(buf.data() + at, payload.data(), n);
  XorMask(buf.data() + at, n, reinterpret_cast<const unsigned char*>(key->data()));
  // No context applies, so a cancellation cannot stop a frame halfway; a blocked write ends when
  // the peer reads on or the socket is shut down.
  return stream_->WriteAll(base::Background(), buf);
}

base::Status Conn::WriteText(std::string_view payload) {
  // Gives a quick answer without queueing for wmu_; WriteFrame repeats the check under the lock.
  if (closed_) return base::Unexpected(ErrClosed());
  return WriteFrame(true, kOpText, payload);
}

base::Status Conn::WriteBinary(std::string_view payload) {
  if (closed_) return base::Unexpected(ErrClosed());
  return WriteFrame(true, kOpBinary, payload);
}

base::Status Conn::WritePong(std::string_view payload) {
  // The protocol allows 125 payload bytes in a control frame. Refusing a longer one here keeps
  // WriteFrame from using an extended length for it.
  if (payload.size() > 125) return base::Unexpected(base::Error("wsclient: pong payload exceeds 125 bytes"));
  if (closed_) return base::Unexpected(ErrClosed());
  return WriteFrame(true, kOpPong, payload);
}

base::Status Conn::WriteCloseFrame(std::uint16_t code, std::string_view reason) {
  // At most one close frame leaves per connection. Whoever comes second, whether the echo, Fail or
  // CloseWithCode, gets success without sending.
  if (close_sent_.exchange(true)) return base::OkStatus();
  if (code == 0) code = 1000;
  // The two code bytes and 123 bytes of reason make up the 125 that a control frame may hold; a
  // longer reason is cut.
  reason = reason.substr(0, 123);
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return WriteFrame(true, kOpClose, payload);
}

base::Status Conn::CloseWithCode(std::uint16_t code, std::string_view reason) {
  // Closed before the frame goes out: a reader that gets the peer's echo of it reports our own
  // close, not the peer's.
  closed_ = true;
  (void)WriteCloseFrame(code, reason);
  // Wakes a reader blocked on the socket. The peer's answering close frame is not waited for, and
  // the call reports success even if the close frame could not be sent.
  stream_->Shutdown();
  return base::OkStatus();
}

}  // namespace molvek::wsclient
