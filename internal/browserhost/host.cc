#include "internal/browserhost/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/browserhost/bridge_proof.h"
#include "internal/browserhost/listener_owner.h"
#include "internal/browserhost/wsconn.h"
#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/text.h"
#include "internal/legacyjson/writer.h"

namespace molvek::browserhost {
namespace {

using legacyjson::IOErrorString;

constexpr auto kDrain = std::chrono::seconds(3);
// A server that accepts and never answers holds the host no longer than this.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// A loopback connect completes at once; one that does not (another user's listener with a full
// backlog) gives way to the next file.
constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
// Bytes waiting in either direction at most (a message alone always fits): a stalled peer
// holds two big messages, not thirty-two.
constexpr size_t kQueueBytes = size_t{32} << 20;
// What Chrome takes in one message toward the extension.
constexpr size_t kMaxToBrowser = size_t{1} << 20;
// What Chrome may send in one message toward the host; above the bridge's frame cap an answer
// is replaced by an error the bridge can carry.
constexpr uint32_t kMaxFromBrowser = uint32_t{64} << 20;
constexpr size_t kMaxToBridge = size_t{16} << 20;
// How much of an oversized message is held at once.
constexpr size_t kPieceBytes = size_t{64} << 10;

size_t weightOf(const std::string& s) { return s.size(); }
template <class T>
size_t weightOf(const T&) {
  return 0;
}

// A bounded first-in first-out queue with close; capacity 0 makes a pure done signal. With
// max_bytes, texts also wait while the queued ones hold that many bytes.
template <class T>
class queue {
 public:
  explicit queue(size_t capacity, size_t max_bytes = 0) : capacity_(capacity), max_bytes_(max_bytes) {}
  // Waits while full; false once closed.
  bool Send(T v) {
    const size_t w = weightOf(v);
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || (items_.size() < capacity_ && (max_bytes_ == 0 || items_.empty() || bytes_ + w <= max_bytes_));
    });
    if (closed_) return false;
    bytes_ += w;
    items_.push_back(std::move(v));
    changed_.notify_all();
    return true;
  }
  // Waits for an item; none once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return take();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    not_full_.notify_all();
  }
  // True when closed within the limit.
  bool WaitClosed(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }
  // Items still queued are dropped so a blocked sender is let go.
  void Abandon() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    changed_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weightOf(v);
    not_full_.notify_all();
    return v;
  }

  std::mutex mu_;
  std::condition_variable changed_, not_full_;
  std::deque<T> items_;
  size_t capacity_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

struct outcome {
  std::optional<std::string> err;
  bool clean = false;
  std::string from;
};

// Woken once the relay ends, so the standard-stream tasks leave their waits.
class stopper {
 public:
  stopper() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~stopper() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Stop() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Waits until fd is ready for `events`; false once stopped.
  bool Wait(int fd, short events) const {
    pollfd p[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = fd_, .events = POLLIN, .revents = 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // let the read or write report it
      if (p[1].revents != 0) return false;
      return true;
    }
  }

 private:
  int fd_;
};

enum class readStatus { ok, eof, stopped, failed };

// Exactly n bytes unless the stream ends (got tells how many came) or it is stopped.
readStatus readFull(int fd, const stopper& stop, char* dst, size_t n, size_t* got, int* err) {
  *got = 0;
  while (*got < n) {
    if (!stop.Wait(fd, POLLIN)) return readStatus::stopped;
    ssize_t r = ::read(fd, dst + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *err = errno;
      return readStatus::failed;
    }
    if (r == 0) return readStatus::eof;
    *got += static_cast<size_t>(r);
  }
  return readStatus::ok;
}

// A JSON-RPC error answering the message v when it is a request or an answer (it has an id),
// for a message the channel cannot carry; nothing for a notification.
std::optional<std::string> refusal(const legacyjson::Value& v, const std::string& message) {
  if (v.Kind != legacyjson::Kind::Object) return std::nullopt;
  auto id = v.Obj.find("id");
  if (id == v.Obj.end() || id->second.Kind == legacyjson::Kind::Null) return std::nullopt;
  legacyjson::Value err = legacyjson::Value::MakeObject(
      {{"code", legacyjson::Value::MakeNumber(legacyjson::Number::FromI64(-32600))},
       {"message", legacyjson::Value::MakeString(message)}});
  return legacyjson::Marshal(legacyjson::Value::MakeObject(
      {{"error", std::move(err)}, {"id", id->second}, {"jsonrpc", legacyjson::Value::MakeString("2.0")}}));
}

// The top-level "id" member of a JSON object text fed in pieces, read without parsing the
// rest: a message the other side cannot take is refused by its id alone, in a few bytes of
// memory, whatever the rest would cost to parse. Of repeated ids the last stands, as in a
// parse. None when the text is no object, has no id, or its id is not a short value.
class idScanner {
 public:
  void Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (done_) return;
      step(c);
    }
  }
  std::optional<legacyjson::Value> ID() const { return id_; }

 private:
  static constexpr size_t kMaxKeyBytes = 64;
  static constexpr size_t kMaxIDBytes = 1024;

  void keep(char c) {
    if (depth_ == 1 && in_key_ && in_str_ && key_.size() <= kMaxKeyBytes) key_.push_back(c);
    if (capturing_) {
      value_.push_back(c);
      if (value_.size() > kMaxIDBytes) {
        capturing_ = false;
        value_.clear();
        id_.reset();
      }
    }
  }
  void step(char c) {
    if (in_str_) {
      keep(c);
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_str_ = false;
      }
      return;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (depth_ == 0) {
      if (c == '{') {
        depth_ = 1;
      } else if (!blank) {
        done_ = true;
      }
      return;
    }
    if (c == '"') {
      in_str_ = true;
      keep(c);
      return;
    }
    if (depth_ == 1 && c == ':' && in_key_) {
      in_key_ = false;
      legacyjson::Value k;
      capturing_ = key_.size() <= kMaxKeyBytes && !legacyjson::ParseReplacingLoneSurrogates(key_, &k) &&
                   k.Kind == legacyjson::Kind::String && k.Str == "id";
      return;
    }
    if (depth_ == 1 && (c == ',' || c == '}')) {
      if (capturing_) {
        legacyjson::Value id;
        id_.reset();
        if (!legacyjson::ParseReplacingLoneSurrogates(value_, &id)) id_ = std::move(id);
        capturing_ = false;
        value_.clear();
      }
      if (c == '}') done_ = true;
      in_key_ = true;
      key_.clear();
      return;
    }
    if (c == '{' || c == '[') ++depth_;
    if (c == '}' || c == ']') --depth_;
    if (depth_ < 1) {
      done_ = true;
      return;
    }
    if (!blank) keep(c);
  }

  int depth_ = 0;
  bool in_str_ = false, escaped_ = false, in_key_ = true, capturing_ = false, done_ = false;
  std::string key_, value_;
  std::optional<legacyjson::Value> id_;
};

// The request a refused message answers fails alone, by the message's id (a notification is
// dropped); false once the relay is over.
bool refuseByID(queue<std::string>& back, const idScanner& scan, const std::string& message) {
  std::optional<legacyjson::Value> id = scan.ID();
  if (!id) return true;
  auto refused = refusal(legacyjson::Value::MakeObject({{"id", std::move(*id)}}), message);
  return !refused || back.Send(std::move(*refused));
}

// Which way a message goes, for its refusals: "answer" toward the bridge, "request" toward the
// browser, and what the receiving side takes.
struct direction {
  std::string_view kind;
  std::string_view side;
  size_t limit;
};
constexpr direction kToBridge{"answer", "the bridge's", kMaxToBridge};
constexpr direction kToBrowser{"request", "the browser's", kMaxToBrowser};

// One message passed on in the codec's compact form, written as it is read: its memory follows
// its size, not its count of values. What the other side cannot take (nested past the codec's
// depth, or larger than its limit once re-encoded) is refused by its id, and so is a text that
// is not one JSON value but names the request it answers: one page fails its own request, never
// the channel. A broken text without an id ends the relay with the codec's error, as nothing
// could answer it. False once the relay is over.
std::expected<bool, std::string> relayOne(std::string text, const direction& dir, queue<std::string>& forward,
                                          queue<std::string>& back) {
  legacyjson::Compact out;
  auto err = legacyjson::Reencode(text, dir.limit, &out, /*replace_lone_surrogates=*/true);
  if (!err && !out.over) {
    std::string().swap(text);
    return forward.Send(std::move(out.text));
  }
  const std::string what = "browser extension " + std::string(dir.kind);
  idScanner scan;
  scan.Feed(text);
  std::string().swap(text);
  if (!err) {
    return refuseByID(back, scan,
                      what + " of " + std::to_string(out.size) + " bytes exceeds " + std::string(dir.side) +
                          " limit of " + std::to_string(dir.limit) + " bytes");
  }
  if (err->Msg == legacyjson::kRecursionLimitExceeded) {
    return refuseByID(back, scan,
                      what + " is nested more than " + std::to_string(legacyjson::recursionLimit - 1) + " levels deep");
  }
  // A null id answers nothing either: the broken text ends the relay as one without an id does.
  if (std::optional<legacyjson::Value> id = scan.ID(); !id || id->Kind == legacyjson::Kind::Null) {
    return std::unexpected(err->Text());
  }
  return refuseByID(back, scan, what + " is not one JSON value: " + err->Text());
}

std::optional<std::string> readNativeLoop(int in, const stopper& stop, queue<std::string>& to_ws) {
  for (;;) {
    unsigned char len_bytes[4];
    size_t got = 0;
    int err = 0;
    switch (readFull(in, stop, reinterpret_cast<char*>(len_bytes), 4, &got, &err)) {
      case readStatus::ok: break;
      case readStatus::eof:
      case readStatus::stopped: return std::nullopt;
      case readStatus::failed: return IOErrorString(err);
    }
    uint32_t n = uint32_t{len_bytes[0]} | uint32_t{len_bytes[1]} << 8 | uint32_t{len_bytes[2]} << 16 |
                 uint32_t{len_bytes[3]} << 24;
    if (n > kMaxFromBrowser) return "native message exceeded " + std::to_string(kMaxFromBrowser) + " bytes";
    if (n > kMaxToBridge) {
      // Parsed, or even held, a message this large could take many times its size (a long
      // array of zeros): it is read through in pieces and refused by its id, and the request
      // it answers fails alone.
      idScanner scan;
      std::string piece(std::min<size_t>(n, kPieceBytes), '\0');
      for (uint32_t left = n; left > 0;) {
        const size_t take = std::min<size_t>(left, piece.size());
        switch (readFull(in, stop, piece.data(), take, &got, &err)) {
          case readStatus::ok: break;
          case readStatus::eof: return "early eof";
          case readStatus::stopped: return std::nullopt;
          case readStatus::failed: return IOErrorString(err);
        }
        scan.Feed(std::string_view(piece.data(), take));
        left -= static_cast<uint32_t>(take);
      }
      if (!refuseByID(to_ws, scan, "browser extension answer of " + std::to_string(n) +
                                       " bytes exceeds the bridge's limit of " + std::to_string(kMaxToBridge) + " bytes")) {
        return std::nullopt;
      }
      continue;
    }
    std::string payload(n, '\0');
    switch (readFull(in, stop, payload.data(), n, &got, &err)) {
      case readStatus::ok: break;
      case readStatus::eof: return "early eof";
      case readStatus::stopped: return std::nullopt;
      case readStatus::failed: return IOErrorString(err);
    }
    auto relayed = relayOne(std::move(payload), kToBridge, to_ws, to_ws);
    if (!relayed) return relayed.error();
    if (!*relayed) return std::nullopt;
  }
}

// One buffer: the little-endian length and the payload. Written by as few writes as the pipe
// takes, each waiting for room so that a stop can end the wait.
std::optional<std::string> writeNative(int out, const stopper& stop, std::string_view payload) {
  if (payload.size() > 4294967295u) return "native response exceeded 4-byte length prefix";
  std::string buf;
  buf.reserve(payload.size() + 4);
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<char>(n >> (8 * i)));
  buf.append(payload);
  std::string_view left = buf;
  while (!left.empty()) {
    if (!stop.Wait(out, POLLOUT)) return IOErrorString(EINTR);
    ssize_t w = ::write(out, left.data(), left.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return IOErrorString(errno);
    }
    left.remove_prefix(static_cast<size_t>(w));
  }
  return std::nullopt;
}

// Standard output made non-blocking while the relay runs (only a pipe or socket, which no one
// else reads from this side), so that a browser that stops reading cannot hold the writer past
// the end of the relay.
class nonBlocking {
 public:
  explicit nonBlocking(int fd) : fd_(fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    flags_ = ::fcntl(fd, F_GETFL);
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) {
      if (::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0) set_ = true;
    }
  }
  ~nonBlocking() {
    if (set_) (void)::fcntl(fd_, F_SETFL, flags_);
  }

 private:
  int fd_;
  int flags_ = -1;
  bool set_ = false;
};

}  // namespace

std::expected<std::unique_ptr<wsConn>, std::string> dialBridge(const hostConfig& cfg, int watch_fd) {
  const std::string token = tokenOf(cfg.BridgeURL);
  if (token.empty()) return std::unexpected("browser host config bridgeUrl carries no token");
  // Without the listener's nonce no bridge takes the proof; the file is not a running bridge's.
  const std::string nonce = queryParam(cfg.BridgeURL, kNonceParam);
  if (nonce.empty()) return std::unexpected("browser host config bridgeUrl carries no nonce");
  // Another user's listener is no bridge of this user's, and may hold the answer to the limit.
  if (auto u = splitURL(cfg.BridgeURL); u && u->port) {
    const long port = std::strtol(u->port->c_str(), nullptr, 10);
    if (LoopbackListenerOwner(u->host, port > 65535 ? 0 : static_cast<int>(port)) == ListenerOwner::kOtherUser) {
      return std::unexpected("browser host config bridgeUrl names a port another user listens on");
    }
  }
  return dial(cfg.BridgeURL,
              dialOptions{.token = token,
                          .nonce = nonce,
                          .connect_timeout = kConnectTimeout,
                          .head_timeout = kHeadTimeout,
                          .watch_fd = watch_fd});
}

std::optional<std::string> run(const Options& opts) {
  auto paths = configCandidates(opts.Args, opts);
  if (!paths) return paths.error();
  // The first file whose bridge answers and proves the token; else the error of the last
  // bridge tried, or of the first file when none could be read.
  std::unique_ptr<wsConn> conn;
  std::optional<std::string> load_err, dial_err;
  for (const std::string& path : *paths) {
    auto cfg = loadConfigAt(path);
    if (!cfg) {
      if (!load_err) load_err = cfg.error();
      continue;
    }
    auto dialed = dialBridge(*cfg, opts.Stdin);
    if (!dialed && dialed.error() == "HTTP error: " + statusText(401)) {
      // Read just before the bridge renewed its nonce: the file names the new one now.
      if (auto again = loadConfigAt(path); again && again->BridgeURL != cfg->BridgeURL) {
        dialed = dialBridge(*again, opts.Stdin);
      }
    }
    if (dialed) {
      conn = std::move(*dialed);
      break;
    }
    if (dialed.error() == kInputClosed) return std::nullopt;
    dial_err = dialed.error();
  }
  if (!conn) return dial_err ? dial_err : load_err;

  queue<std::string> to_ws(32, kQueueBytes), to_native(32, kQueueBytes);
  queue<outcome> done(4);
  queue<int> ws_writer_done(0), native_done(0);
  stopper stop;
  nonBlocking out_mode(opts.Stdout);

  std::jthread native_reader([&] {
    auto err = readNativeLoop(opts.Stdin, stop, to_ws);
    done.Send(outcome{.err = err, .clean = !err, .from = "stdin"});
  });
  std::jthread ws_writer([&] {
    while (auto msg = to_ws.Recv()) {
      if (auto err = conn->WriteText(*msg)) {
        done.Send(outcome{.err = err, .clean = false, .from = "ws-writer"});
        break;
      }
    }
    ws_writer_done.Close();
  });
  std::jthread ws_reader([&] {
    for (;;) {
      auto got = conn->ReadText();
      if (!got) {
        done.Send(outcome{.err = got.error(), .clean = false, .from = "ws-reader"});
        return;
      }
      if (got->closed) {
        done.Send(outcome{.err = std::nullopt, .clean = true, .from = "ws-reader"});
        return;
      }
      auto relayed = relayOne(std::move(got->text), kToBrowser, to_native, to_ws);
      if (!relayed) {
        done.Send(outcome{.err = relayed.error(), .clean = false, .from = "ws-reader"});
        return;
      }
      if (!*relayed) return;
    }
  });
  std::jthread native_writer([&] {
    while (auto msg = to_native.Recv()) {
      if (auto err = writeNative(opts.Stdout, stop, *msg)) {
        done.Send(outcome{.err = err, .clean = false, .from = "native-writer"});
        break;
      }
    }
    native_done.Close();
  });

  std::optional<std::string> result;
  outcome first = *done.Recv();
  if (first.err) {
    result = first.err;
  } else if (first.from == "stdin") {
    to_ws.Close();
    ws_writer_done.WaitClosed(kDrain);
  } else {
    to_native.Close();
    native_done.WaitClosed(kDrain);
    if (auto next = done.TryRecv(); next && next->err && next->from == "native-writer") result = next->err;
  }

  // The relay is over: every task is let go of its wait and joined before the socket closes.
  stop.Stop();
  conn->Shutdown();
  to_ws.Abandon();
  to_native.Abandon();
  native_reader.join();
  ws_writer.join();
  ws_reader.join();
  native_writer.join();
  return result;
}

int Run(const Options& opts) {
  auto err = run(opts);
  if (!err) return 0;
  std::string line = "molvek-browser-host: " + *err + "\n";
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = ::write(opts.Stderr, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return 1;
}

}  // namespace molvek::browserhost
