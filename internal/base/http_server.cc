#include "internal/base/http_server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/assign_kept.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/signal.h"

namespace molvek::base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error& ErrRequestBodyTooLarge() {
  static const Error e("http: request body too large");
  return e;
}

const Error& ErrClientDisconnected() {
  static const Error e("client disconnected");
  return e;
}

namespace {

// Bytes of an unread request body the server reads past to keep the connection; more and the
// connection is closed instead (as Go's net/http).
constexpr std::size_t kMaxDrainBytes = 256 << 10;
// Body bytes held back before the head is sent, so that short answers get a Content-Length.
constexpr std::size_t kWriteBufferBytes = 4096;
// Body bytes a loop stream is asked for at a time: one write's worth, so that a flood of
// events is sent in pieces and a stream whose reader stalls holds little.
constexpr std::size_t kStreamBatchBytes = 16 << 10;
// A stream's write buffer larger than this is given back after the write.
constexpr std::size_t kStreamKeepBufferBytes = 8 << 10;
// A connection keeps the request it served, and its reply buffers, for the next request when
// their texts take at most this many bytes; a larger one is given back.
constexpr std::size_t kRecycledRequestBytes = 4 << 10;
constexpr std::size_t kKeptReplyBytes = 8 << 10;
// Open connections of the loop running on this thread (their strands' own count), and at most
// how many it may have for a kept-alive connection to read its next request as soon as its
// reply went out.
thread_local std::size_t t_loop_conns = 0;
constexpr std::size_t kFewLoopConns = 4;

// send(2) and recv(2) where the loop answers requests, as bare system calls: glibc's wrappers
// are cancellation points, and no loop thread is ever cancelled. The ThreadSanitizer build keeps
// the wrappers, which it intercepts to order threads through them; the AddressSanitizer test
// tree runs the bare calls, as a release does.
#if defined(__SANITIZE_THREAD__)
ssize_t SendNow(int fd, const void* data, std::size_t n) { return ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); }
ssize_t RecvNow(int fd, void* data, std::size_t n) { return ::recv(fd, data, n, MSG_DONTWAIT); }
#else
ssize_t SendNow(int fd, const void* data, std::size_t n) {
  return ::syscall(SYS_sendto, fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
}
ssize_t RecvNow(int fd, void* data, std::size_t n) { return ::syscall(SYS_recvfrom, fd, data, n, MSG_DONTWAIT, nullptr, nullptr); }
#endif

// Bytes a client may send ahead on a connection while its stream runs (a pipelined request);
// past it the server stops reading until the stream ends.
constexpr std::size_t kStreamReadAheadBytes = 64 << 10;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The time a coarse clock reads: a few milliseconds behind at most, and cheaper to read than
// the precise one on every request.
std::chrono::nanoseconds CoarseClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// "Sun, 27 Dec 2026 07:49:26 GMT", by calendar arithmetic: the C library's strftime and
// gmtime consult the time-zone state, which every request would then share. Each thread keeps
// the text of the current second, so that a busy loop formats it once a second.
const std::string& HttpDate() {
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local seconds cached_at{-1};
  thread_local std::string cached;
  const auto now = floor<seconds>(system_clock::time_point(duration_cast<system_clock::duration>(
      CoarseClock(CLOCK_REALTIME_COARSE))));
  if (now.time_since_epoch() == cached_at) return cached;
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(now - day);
  cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                       static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
  cached_at = now.time_since_epoch();
  return cached;
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t i = s.find('/');
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ServerRequest

ServerRequest::ServerRequest(std::string method, std::string target, HttpHeaders headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {
  std::string_view t = target_;
  const std::size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  path_ = PathUnescape(raw_path_).value_or(raw_path_);
  query_ = ParseQuery(raw_query_).first;
  host_ = std::string(headers_.Get("Host"));
  content_length_ = static_cast<std::int64_t>(body_.size());
}

ServerRequest::~ServerRequest() = default;

bool ServerRequest::Recycle() {
  const std::size_t held = method_.capacity() + target_.capacity() + path_.capacity() + raw_path_.capacity() +
                           raw_query_.capacity() + host_.capacity() + remote_addr_.capacity() + pattern_.capacity() +
                           body_.capacity();
  if (held > kRecycledRequestBytes) return false;
  // ctx_ is the connection's to set: it gives the request its loop's own.
  method_.clear();
  target_.clear();
  path_.clear();
  raw_path_.clear();
  raw_query_.clear();
  if (!query_.empty()) query_ = QueryValues();
  headers_.Recycle();
  host_.clear();
  content_length_ = 0;
  path_values_.clear();
  pattern_.clear();
  body_source_ = nullptr;
  conn_memo_ = nullptr;
  conn_ctx_ = nullptr;
  body_done_ = false;
  body_too_large_ = false;
  body_prefetched_ = false;
  body_.clear();
  body_err_.reset();
  return true;
}

std::string_view ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void ServerRequest::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Result<std::string_view> ServerRequest::Body(std::size_t limit) {
  if (limit == 0) limit = default_body_limit_;
  auto too_large = [&] {
    if (body_source_ != nullptr) body_source_->Abandon();
    body_too_large_ = true;
    body_.clear();
    body_.shrink_to_fit();
    body_err_ = ErrRequestBodyTooLarge();
    return Unexpected(*body_err_);
  };
  if (body_done_) {
    if (body_err_) return Unexpected(*body_err_);
    if (body_prefetched_ && body_.size() > limit) return too_large();
    return std::string_view(body_);
  }
  body_done_ = true;
  if (body_source_ == nullptr) {
    if (body_.size() > limit) return too_large();
    return std::string_view(body_);
  }
  if (content_length_ > 0 && static_cast<std::uint64_t>(content_length_) > limit) return too_large();
  if (content_length_ > 0) body_.reserve(static_cast<std::size_t>(content_length_));
  for (;;) {
    const std::size_t old = body_.size();
    const std::size_t want = std::min<std::size_t>(64 << 10, limit + 1 - old);
    body_.resize(old + want);
    auto n = body_source_->ReadSome(std::span<char>(body_.data() + old, want));
    body_.resize(old + (n ? *n : 0));
    if (!n) {
      body_.clear();
      body_err_ = n.error();
      return Unexpected(*body_err_);
    }
    if (*n == 0) break;
    if (body_.size() > limit) return too_large();
  }
  return std::string_view(body_);
}

// ---------------------------------------------------------------------------------------
// Helpers for handlers

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  HttpHeaders& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

HijackedConn::HijackedConn(HijackedConn&& o) noexcept
    : fd(std::exchange(o.fd, -1)), buffered(std::move(o.buffered)), remote_addr(std::move(o.remote_addr)) {}

HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    buffered = std::move(o.buffered);
    remote_addr = std::move(o.remote_addr);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd >= 0) ::close(fd);
}

const Error& ErrHijackUnsupported() {
  static const Error e("hijacking unsupported");
  return e;
}

Result<HijackedConn> ResponseWriter::Hijack() { return Unexpected(ErrHijackUnsupported()); }

const Error& ErrLoopStreamUnsupported() {
  static const Error e("response writer cannot stream on the event loop");
  return e;
}

Status ResponseWriter::StreamOnLoop(std::shared_ptr<LoopStream>, std::chrono::nanoseconds) {
  return Unexpected(ErrLoopStreamUnsupported());
}

void ServeLoopStream(ResponseWriter& w, const Context& ctx, std::shared_ptr<LoopStream> stream,
                     std::chrono::nanoseconds heartbeat) {
  auto on_loop = w.StreamOnLoop(stream, heartbeat);
  if (on_loop || !Is(on_loop.error(), ErrLoopStreamUnsupported())) return;
  // No loop behind this writer: the same stream, driven by this thread.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  auto wake = [waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.notify_one();
  };
  stream->Attach(wake);
  Subscription on_cancel;
  if (ctx.CanBeCancelled()) on_cancel = ctx.OnCancel(wake);
  const bool beats = heartbeat > std::chrono::nanoseconds::zero();
  auto next_beat = Clock::now() + heartbeat;
  bool beat = false;
  std::string out;
  for (;;) {
    out.clear();
    const LoopStream::Fill fill = stream->Pull(out, kStreamBatchBytes, beat);
    if (fill == LoopStream::Fill::kWait) beat = false;
    if (!out.empty() && (!w.Write(out) || !w.Flush())) return;
    if (fill == LoopStream::Fill::kEnd || ctx.Cancelled()) return;
    if (fill == LoopStream::Fill::kMore) continue;
    std::unique_lock lock(waiter->mu);
    auto ready = [&] { return waiter->woken || ctx.Cancelled(); };
    if (beats) {
      waiter->cv.wait_until(lock, next_beat, ready);
    } else {
      waiter->cv.wait(lock, ready);
    }
    waiter->woken = false;
    if (ctx.Cancelled()) return;
    const auto now = Clock::now();
    if (beats && now >= next_beat) {
      beat = true;
      next_beat += heartbeat;
      if (next_beat <= now) next_beat = now + heartbeat;
    }
  }
}

HttpHandler Chain(HttpHandler handler, const std::vector<HttpMiddleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

// ---------------------------------------------------------------------------------------
// Router

struct Router::Route {
  enum class Kind { kLiteral, kVar, kRest, kEnd };
  struct Seg {
    Kind kind;
    std::string text;  // the literal, or the wildcard's name
  };
  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Seg> segs;
  HttpHandler handler;

  static int Rank(Kind k) {
    switch (k) {
      case Kind::kLiteral:
      case Kind::kEnd:
        return 0;
      case Kind::kVar:
        return 1;
      case Kind::kRest:
        return 2;
    }
    return 2;
  }

  // Matches decoded path segments; fills values.
  bool Match(std::span<const std::string> path, std::vector<std::pair<std::string, std::string>>& values) const {
    values.clear();
    std::size_t i = 0;
    for (const Seg& s : segs) {
      switch (s.kind) {
        case Kind::kLiteral:
          if (i >= path.size() || path[i] != s.text) return false;
          ++i;
          break;
        case Kind::kVar:
          if (i >= path.size() || path[i].empty()) return false;
          values.emplace_back(s.text, path[i]);
          ++i;
          break;
        case Kind::kEnd:
          if (i + 1 != path.size() || !path[i].empty()) return false;
          ++i;
          break;
        case Kind::kRest: {
          if (i >= path.size()) return false;
          std::string rest;
          for (std::size_t j = i; j < path.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest += path[j];
          }
          if (!s.text.empty()) values.emplace_back(s.text, std::move(rest));
          return true;
        }
      }
    }
    return i == path.size();
  }

  // True when this route is more specific than o for the same path.
  bool MoreSpecificThan(const Route& o, std::string_view req_method) const {
    const std::size_t n = std::min(segs.size(), o.segs.size());
    for (std::size_t k = 0; k < n; ++k) {
      const int a = Rank(segs[k].kind), b = Rank(o.segs[k].kind);
      if (a != b) return a < b;
    }
    if (segs.size() != o.segs.size()) return segs.size() > o.segs.size();
    auto method_rank = [&](const std::string& m) { return m == req_method ? 0 : m.empty() ? 2 : 1; };
    return method_rank(method) < method_rank(o.method);
  }
};

Router::Router() {
  chain_ = [this](ResponseWriter& w, ServerRequest& r) { Dispatch(w, r); };
}

Router::~Router() = default;

Status Router::Handle(std::string_view pattern, HttpHandler handler) {
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  std::string_view p = pattern;
  while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
  if (const std::size_t sp = p.find_first_of(" \t"); sp != std::string_view::npos) {
    route->method = std::string(p.substr(0, sp));
    p.remove_prefix(sp);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (!IsHttpToken(route->method)) return Unexpected(Sprintf("invalid method in pattern %q", pattern));
  }
  if (!p.starts_with('/')) return Unexpected(Sprintf("pattern %q: path must start with \"/\"", pattern));
  const std::vector<std::string_view> parts = SplitSlash(p.substr(1));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (last && part.empty()) {
      route->segs.push_back({Route::Kind::kRest, ""});  // trailing slash: the subtree
      break;
    }
    if (part.find('{') == std::string_view::npos && part.find('}') == std::string_view::npos) {
      auto lit = PathUnescape(part);
      if (!lit) return Unexpected(Sprintf("pattern %q: %s", pattern, lit.error().Message()));
      route->segs.push_back({Route::Kind::kLiteral, *lit});
      continue;
    }
    if (!part.starts_with('{') || !part.ends_with('}')) {
      return Unexpected(Sprintf("pattern %q: a wildcard must be a whole segment", pattern));
    }
    std::string_view name = part.substr(1, part.size() - 2);
    if (name == "$") {
      if (!last) return Unexpected(Sprintf("pattern %q: {$} must be last", pattern));
      route->segs.push_back({Route::Kind::kEnd, ""});
      continue;
    }
    Route::Kind kind = Route::Kind::kVar;
    if (name.ends_with("...")) {
      if (!last) return Unexpected(Sprintf("pattern %q: a {name...} wildcard must be last", pattern));
      name.remove_suffix(3);
      kind = Route::Kind::kRest;
    }
    if (!IsIdentifier(name)) return Unexpected(Sprintf("pattern %q: bad wildcard name %q", pattern, name));
    for (const auto& s : route->segs) {
      if ((s.kind == Route::Kind::kVar || s.kind == Route::Kind::kRest) && s.text == name) {
        return Unexpected(Sprintf("pattern %q: duplicate wildcard name %q", pattern, name));
      }
    }
    route->segs.push_back({kind, std::string(name)});
  }
  for (auto& r : routes_) {
    if (r->pattern == route->pattern) {
      r = std::move(route);
      return OkStatus();
    }
  }
  if (!route->segs.empty() && route->segs.front().kind == Route::Kind::kLiteral) {
    by_first_[route->segs.front().text].push_back(routes_.size());
  } else {
    any_first_.push_back(routes_.size());
  }
  routes_.push_back(std::move(route));
  return OkStatus();
}

void Router::Use(HttpMiddleware middleware) {
  middleware_.push_back(std::move(middleware));
  chain_ = Chain([this](ResponseWriter& w, ServerRequest& r) { Dispatch(w, r); }, middleware_);
}

void Router::ServeHTTP(ResponseWriter& w, ServerRequest& r) const { chain_(w, r); }

HttpHandler Router::Handler() const {
  return [this](ResponseWriter& w, ServerRequest& r) { ServeHTTP(w, r); };
}

void Router::Dispatch(ResponseWriter& w, ServerRequest& r) const {
  // The usual path has a few short segments: they stay on the stack.
  boost::container::small_vector<std::string, 8> path;
  if (!r.raw_path_.starts_with('/')) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  for (std::string_view rest = std::string_view(r.raw_path_).substr(1);;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.find('%') == std::string_view::npos) {
      path.emplace_back(seg);  // nothing to decode
    } else {
      auto dec = PathUnescape(seg);
      path.push_back(dec ? std::move(*dec) : std::string(seg));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  std::set<std::string> allowed;
  // Only routes whose first segment can match, still in registration order, so that the
  // first of equally specific routes wins as before.
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* literal = &kNone;
  if (!path.empty()) {
    if (auto it = by_first_.find(path.front()); it != by_first_.end()) literal = &it->second;
  }
  std::size_t li = 0, ai = 0;
  while (li < literal->size() || ai < any_first_.size()) {
    std::size_t at;
    if (ai >= any_first_.size() || (li < literal->size() && (*literal)[li] < any_first_[ai])) {
      at = (*literal)[li++];
    } else {
      at = any_first_[ai++];
    }
    const auto& route = routes_[at];
    if (!route->Match(std::span<const std::string>(path.data(), path.size()), values)) continue;
    const bool method_ok =
        route->method.empty() || route->method == r.method_ || (route->method == "GET" && r.method_ == "HEAD");
    if (!method_ok) {
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr || route->MoreSpecificThan(*best, r.method_)) {
      best = route.get();
      best_values = values;
    }
  }
  if (best == nullptr) {
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      WriteError(w, 405, "Method Not Allowed");
      return;
    }
    WriteError(w, 404, "404 page not found");
    return;
  }
  for (auto& [k, v] : best_values) r.SetPathValue(k, std::move(v));
  r.pattern_ = best->pattern;
  best->handler(w, r);
}

// ---------------------------------------------------------------------------------------
// Server: an event loop of a few threads does every accept, read, write and timer; request
// handlers run on a bounded pool of worker threads and reach the socket through the loop.

namespace {

using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Handler threads, started as requests need them up to a bound; past it requests wait in a
// bounded queue.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::size_t max_queued)
      : max_threads_(std::max<std::size_t>(1, max_threads)), max_queued_(max_queued) {}
  ~WorkerPool() { Join(); }

  // False when the task cannot be taken: the pool is closed, its queue is full, or no thread
  // is free and none could be started.
  bool Submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= max_queued_ + idle_) return false;
    queue_.push_back(std::move(fn));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    if (threads_.size() >= max_threads_) return true;  // waits for a thread to come free
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      // Out of threads or memory: refused rather than left waiting.
      queue_.pop_back();
      return false;
    }
    return true;
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

bool IsEof(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof;
}

}  // namespace

class HttpServerConn;

// Where a request head is parsed into: the request's own method, target and fields.
struct HeadInto {
  std::string* method;
  std::string* target;
  HttpHeaders* fields;
};

// Parses a request head straight into the request it is for: the method, the target and the
// fields land in its own storage, which a kept-alive connection reuses, and the parser keeps
// no copy. The request is asked for with the request line, so a connection that has sent less
// holds none. The body goes where the caller points before each put.
class RequestParser final : public http::basic_parser<true> {
 public:
  using Target = HeadInto (*)(void* owner);
  RequestParser(Target target, void* owner) : target_(target), owner_(owner) {}

  int version() const { return version_; }
  std::size_t hosts() const { return hosts_; }
  // Where the next body bytes go, moved past what each put wrote; null: nowhere yet.
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  // The most a field's name or value may hold, as the field storage this replaced allowed:
  // a longer one is refused as a head too large.
  static constexpr std::size_t kMaxFieldBytes = 65533;

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode&) override {
    into_ = target_(owner_);
    AssignKept(*into_.method, std::string_view(method.data(), method.size()));
    AssignKept(*into_.target, std::string_view(target.data(), target.size()));
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     ErrorCode& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (into_.fields == nullptr) return;  // a chunked body's trailer: nobody reads it
    // The parser lets no line end into a value.
    into_.fields->Add(std::string_view(name_string.data(), name_string.size()),
                      TrimOWS(std::string_view(value.data(), value.size())));
    if (name == http::field::host) ++hosts_;
  }
  // The request may be gone before its body is read to the end.
  void on_header_impl(ErrorCode&) override { into_ = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override { return PutBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return PutBody(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  // Copies what fits; need_buffer when some of body is left over.
  std::size_t PutBody(beast::string_view body, ErrorCode& ec) {
    if (body_data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), body_size);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n != body.size()) ec = http::error::need_buffer;
    return n;
  }

  Target target_;
  void* owner_;
  HeadInto into_{};
  int version_ = 11;
  std::size_t hosts_ = 0;
};

// What the parses of large request bodies freed stays in the allocator's arenas (each handler
// thread has its own), so a burst of them keeps the server at its high-water mark; once the
// server has had no request for a moment after at least this many bytes of such bodies, it is
// given back to the system. One trim walks every arena, so it happens at most once a moment.
constexpr std::size_t kLargeBodyBytes = std::size_t{64} << 10;
constexpr std::size_t kTrimAfterBodyBytes = std::size_t{8} << 20;
constexpr std::chrono::seconds kTrimAfterIdle{1};

struct HttpServer::Impl {
  HttpServerOptions opts;
  HttpHandler handler;
  // One loop per thread, each connection on one of them for its whole life: its reads,
  // writes and timers never change threads. The first also accepts; it goes before the others
  // at destruction, as a pending accept holds a socket of another loop.
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  asio::io_context ioc{1};
  Strand accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_backoff{accept_strand};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex loops_mu;  // io_threads, loops_stopped
  std::vector<std::thread> io_threads;  // one a loop; not joinable until the loop's first connection
  bool loops_stopped = false;
  std::unique_ptr<WorkerPool> workers;
  std::uint16_t port = 0;
  std::string addr;
  std::atomic<std::uint64_t> accepted{0};

  Context base_ctx;
  CancelFunc cancel_base;
  // What one loop's requests start from and count themselves in. Every request copies its
  // context and counts itself twice: on a context or a count all loops shared, each of those
  // would take the cache line from the core that last had it.
  struct alignas(64) LoopShare {
    Context ctx;  // a child of base_ctx, cancelled with it
    std::atomic<std::size_t> active{0};
    // Its open connections, for placing the next one (HttpServerConn keeps it).
    std::atomic<std::size_t> conns{0};
  };
  std::vector<LoopShare> loop_share;  // one a loop, made with them
  std::size_t loops_placed = 0;  // the loops, from the first, given a connection yet (accept strand only)

  std::mutex mu;
  std::unordered_map<HttpServerConn*, std::shared_ptr<HttpServerConn>> conns;
  std::size_t counted_conns = 0;  // without the ones being refused
  // Requests whose handler is queued or running are counted in their loop's share, outside
  // mu: a request adds itself before it looks at shutting_down_seen, Shutdown sets that before
  // it adds up the counts (all sequentially consistent), so one of them sees the other.
  bool shutting_down = false;
  // shutting_down for readers outside mu: every request asks, and the lock was contended.
  std::atomic<bool> shutting_down_seen{false};
  bool finished = false;
  Signal handlers_idle;  // closed once shutting down with no handler left
  Signal conns_gone;     // closed once shutting down with no connection left
  // Bytes of large bodies since the last trim, and the timer of the next (accept strand only).
  std::atomic<std::size_t> large_body_bytes{0};
  std::atomic<bool> trim_armed{false};
  asio::steady_timer trim_timer{accept_strand};

  ~Impl() { StopLoop(); }

  bool ShuttingDown() { return shutting_down_seen.load(std::memory_order_acquire); }

  asio::io_context& Loop(std::size_t i) { return i == 0 ? ioc : *more_loops[i - 1]; }

  // Makes the loops; only the first one's thread starts here, the others' with the first
  // connection each gets, so that an idle server keeps one.
  void StartLoop(std::size_t threads) {
    loop_share = std::vector<LoopShare>(threads);
    for (LoopShare& l : loop_share) l.ctx = WithCancel(base_ctx).first;
    for (std::size_t i = 1; i < threads; ++i) more_loops.push_back(std::make_unique<asio::io_context>(1));
    for (std::size_t i = 0; i < threads; ++i) work.emplace_back(Loop(i).get_executor());
    io_threads.resize(threads);
    if (!StartLoopThread(0)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  // False when the loop has no thread and none could be started.
  bool StartLoopThread(std::size_t i) {
    std::lock_guard lock(loops_mu);
    if (loops_stopped) return false;
    if (io_threads[i].joinable()) return true;
    try {
      io_threads[i] = std::thread([&loop = Loop(i)] {
        for (;;) {
          try {
            loop.run();
            return;
          } catch (...) {
            // Completion handlers report errors as values; a stray exception costs at most
            // the connection it came from, never the loop.
          }
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void StopLoop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(loops_mu);
      loops_stopped = true;
      threads.swap(io_threads);
    }
    work.clear();
    ioc.stop();
    for (auto& l : more_loops) l->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  void Accept();
  // The loop the next connection goes to (accept strand).
  std::size_t PlaceNext();
  void OnAccept(tcp::socket s, LoopShare& loop);
  void Remove(HttpServerConn* c);
  // Frees a closing connection's slot before its socket closes: a client that saw the close and
  // comes again finds it free.
  void ReleaseSlot(HttpServerConn* c);
  // Under mu: the oldest counted connection that has sent no request head yet, or null.
  HttpServerConn* OldestHeadless();
  void HandlerDone(LoopShare& loop);
  // Requests whose handler is queued or running, on all loops.
  std::size_t ActiveCount() const {
    std::size_t n = 0;
    for (const LoopShare& l : loop_share) n += l.active.load();
    return n;
  }
  void NoteBody(std::int64_t declared);
  // Bytes of a body read with no declared length (chunked), counted as they arrive.
  void NoteChunkedBody(std::size_t before, std::size_t read);
  void ArmTrim();
  Status Shutdown(const Context& ctx);

  static const Error& ErrServerClosing() {
    static const Error e("http: Server closed");
    return e;
  }
};

// One connection: its reads, writes and timers run on its strand; the request's handler runs
// on a worker thread and reaches the socket through Await. Also the body source of the
// request and the sink of its response writer.
class HttpServerConn final : public ServerRequest::BodySource, public std::enable_shared_from_this<HttpServerConn> {
 public:
  HttpServerConn(HttpServer::Impl& srv, HttpServer::Impl::LoopShare& loop, tcp::socket sock, bool counted,
                 std::uint64_t seq)
      : srv_(srv),
        loop_(loop),
        strand_(sock.get_executor()),
        sock_(std::move(sock)),
        rdeadline_(strand_),
        wdeadline_(strand_),
        seq_(seq),
        counted_(counted) {
    ErrorCode ec;
    sock_.set_option(tcp::no_delay(true), ec);
    remote_ = EndpointText(sock_.remote_endpoint(ec));
    local_ = EndpointText(sock_.local_endpoint(ec));
    loop_.conns.fetch_add(1, std::memory_order_relaxed);
  }

  ~HttpServerConn() { ::explicit_bzero(memo_.data(), memo_.size()); }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      ++t_loop_conns;
      self->on_loop_count_ = true;
      self->ReadHead(true);
    });
  }
  // Beyond the connection cap: the answer is 503 and the connection closes.
  void Refuse() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->WriteSimple(503, "Service Unavailable"); });
  }
  // At shutdown: closes the connection unless a handler runs on it (or always, with force);
  // a stream on the loop ends first.
  void CloseFromServer(bool force) {
    asio::post(strand_, [self = shared_from_this(), force] {
      if (force) {
        self->Close();
      } else if (self->stream_) {
        self->EndStream();
      } else if (!self->active_ || self->prefetching_) {
        self->Close();
      }
    });
  }

  // A response handed to the loop (ResponseWriter::StreamOnLoop) once its handler returned.
  struct LoopStreamState {
    std::shared_ptr<LoopStream> src;
    std::chrono::nanoseconds heartbeat{0};
    bool chunked = false;
    bool head_req = false;
    bool keep = false;     // the connection may serve another request after the stream
    bool writing = false;  // a write is out
    bool dirty = false;    // woken while a write was out
    bool ending = false;   // no more pulls: the end goes out after the write that is out
    bool beat_due = false;
    Clock::time_point next_beat;
    std::optional<asio::steady_timer> beat_timer;
    Subscription on_shutdown;
    // What one write sends: chunk size line, body, chunk end. Shared with the write in flight.
    struct Bufs {
      char size[24];
      std::size_t size_len = 0;
      std::string body;
    };
    std::shared_ptr<Bufs> bufs = std::make_shared<Bufs>();
  };
  // Any thread: a wake of the stream of this connection; calls are merged into one post.
  std::function<void()> StreamWaker();
  // Strand: asks the stream for what is ready and writes it.
  void PumpStream();

  // BodySource (worker thread)
  Result<std::size_t> ReadSome(std::span<char> buf) override;
  void Abandon() override { body_broken_ = true; }

  // Worker thread: writes the bytes and waits for the write to finish (or fail).
  Status WriteRaw(std::string_view a, std::string_view b = {}, std::string_view c = {});
  bool ShuttingDown() { return srv_.ShuttingDown(); }
  bool PeerGone() const { return peer_gone_.load(); }
  bool body_broken() const { return body_broken_; }
  void NoteHeadSent() { head_sent_ = true; }
  // Worker thread: hands the socket and the bytes read past the head to the caller.
  Result<HijackedConn> Hijack();
  // Ends the connection now: the peer sees the response break off.
  void AbortConn() {
    aborted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  friend class ConnResponseWriter;

  // The request a head is parsed into, made with its request line (RequestParser).
  static HeadInto HeadTarget(void* self) {
    auto& c = *static_cast<HttpServerConn*>(self);
    if (!c.reuse_) c.reuse_ = std::make_unique<Reuse>();
    if (!c.reuse_->req) c.reuse_->req.reset(new ServerRequest());
    ServerRequest& req = *c.reuse_->req;
    return {&req.method_, &req.target_, &req.headers_};
  }
  // Strand: the request loop.
  // held: a hold on this connection the caller gives up, so that the read need not take one.
  void ReadHead(bool first, std::shared_ptr<HttpServerConn> held = nullptr);
  void StepHead();
  void OnHead();
  // Reads the rest of a short body into the request before it is routed.
  void PrefetchBody(std::size_t got);
  // Runs the request's handler on the loop or hands it to a worker.
  void Route();
  Error BodyError(const ErrorCode& ec) const;
  // On a worker thread, or on the loop for a request the server runs inline (its writes are
  // collected and sent once it returns).
  void RunHandler(bool on_loop);
  void AfterHandler(bool keep, std::shared_ptr<HttpServerConn> held = nullptr);
  void Drain(std::size_t total);
  void WriteSimple(int status, std::string_view text);
  void LingerClose();
  void LingerRead(std::size_t total);
  void Close();
  void LeaveLoopCount() {
    if (on_loop_count_) --t_loop_conns;
    on_loop_count_ = false;
    if (in_share_count_) loop_.conns.fetch_sub(1, std::memory_order_relaxed);
    in_share_count_ = false;
  }
  void ArmRead(std::chrono::milliseconds d, int how);
  void CancelRead() { rdeadline_.at.reset(); }
  // A deadline that every request sets and clears, on a timer that seldom moves: the timer
  // stays set at or before the deadline and, when it fires early, waits again for the rest,
  // so that a keep-alive request costs no timer updates in the kernel.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Clock::time_point> at;  // none: no deadline
    bool armed = false;                   // a wait of the current generation is pending
    Clock::time_point armed_at;
    // Bumped by every wait, so that a wait already completing when it was replaced is ignored.
    std::uint64_t gen = 0;
  };
  using Expiry = void (HttpServerConn::*)();
  void SetDeadline(Deadline& d, std::chrono::milliseconds after, Expiry expire);
  void WaitDeadline(Deadline& d, Clock::time_point at, Expiry expire);
  // Cancels the timer itself, so that its wait lets go of the connection.
  static void StopDeadline(Deadline& d) {
    d.at.reset();
    d.armed = false;
    ++d.gen;
    d.timer.cancel();
  }
  void OnReadDeadline();
  void OnWriteDeadline();
  void StartWatch();
  void CancelRequest(const Error& cause);
  // Strand: the stream's life after its handler returned.
  // tail: the head and first bytes of a handler that ran on the loop, sent first.
  void StartStream(std::shared_ptr<LoopStreamState> s, std::shared_ptr<std::string> tail);
  void ArmBeat();
  void OnStreamWritten(const ErrorCode& ec, bool more);
  // Ends the stream without asking for more (shutdown).
  void EndStream();
  // Sends the end of the body, then serves the next request or closes.
  void FinishStream();
  // Drops the stream (its subscription with it); the connection stays as it is.
  void DropStream();
  // Reads what a client sends while its stream runs, so that a hang-up is seen.
  void StreamReadAhead();

  // Strand: reads body bytes into dst (0 at the end of the body); done(ec, n).
  template <class Done>
  void ReadBody(char* dst, std::size_t cap, Done done);
  // Strand: writes out; done(ec) when written or failed (the write deadline closes it).
  template <class Done>
  void StartWrite(std::shared_ptr<std::string> out, Done done);
  // The same for bytes that the caller keeps alive until done.
  template <class Done>
  void StartWrite(std::array<asio::const_buffer, 3> out, Done done);
  // Strand: writes the reply in reuse_->out, then serves the next request (with keep) or closes.
  void WriteReply(bool keep);

  // Runs op(done) on the strand and waits until it calls done (worker thread only).
  template <class Op>
  std::pair<ErrorCode, std::size_t> Await(Op op);

  Status WriteFailure(const ErrorCode& ec) const {
    if (write_timed_out_.load()) {
      return Unexpected(
          Error(Sprintf("write tcp %s->%s: i/o timeout", local_, remote_)).WithCause(ErrClientDisconnected()));
    }
    return Unexpected(Error(Sprintf("write tcp %s->%s: write: %s", local_, remote_, LowerFirst(ec.message())))
                          .WithCause(ErrClientDisconnected()));
  }

  HttpServer::Impl& srv_;
  HttpServer::Impl::LoopShare& loop_;
  // The socket's own executor: its loop, run by one thread, so a strand.
  asio::any_io_executor strand_;
  tcp::socket sock_;
  Deadline rdeadline_;  // the read phase's
  Deadline wdeadline_;  // of the write that is out
  const std::uint64_t seq_;  // order of acceptance
  // Holds one of the capped slots; under the server's mu, since an eviction hands it on.
  bool counted_;
  // No request head has arrived yet (read off the strand by an eviction).
  std::atomic<bool> awaiting_head_{true};
  friend struct HttpServer::Impl;
  std::string remote_;
  std::string local_;

  // Strand state.
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool closed_ = false;
  bool on_loop_count_ = false;  // counted in t_loop_conns
  bool in_share_count_ = true;  // counted in loop_.conns
  bool active_ = false;   // a handler owns the request
  bool watching_ = false;  // a hang-up watch is pending
  bool prefetching_ = false;  // the loop reads the body before the handler runs
  bool body_deadline_ = false;
  int rtimer_how_ = SHUT_RDWR;
  std::string scratch_;
  std::shared_ptr<LoopStreamState> stream_;

  // Set on the strand before the handler runs, read by the worker.
  std::unique_ptr<ServerRequest> req_;
  // What a connection keeps from one request to the next so that a kept-alive request
  // allocates little: the request served last, the reply's header fields and buffers. Made
  // with the first request head; given back while a stream runs. Used by the loop before and
  // after a handler and by the handler's thread while it runs.
  struct Reuse {
    std::unique_ptr<ServerRequest> req;
    HttpHeaders reply_headers;
    std::string pending;  // the reply's body bytes not yet written
    std::string out;      // the reply as it goes out
  };
  std::unique_ptr<Reuse> reuse_;
  // The handlers' memo (ServerRequest::ConnectionMemo), kept for the connection's life.
  std::string memo_;
  ServerRequest::KeptContext kept_ctx_;  // ServerRequest::ConnectionContext
  // The hold of the loop's call that read the request now being answered, for the reply's
  // own call to take on; set only within that call (ReadHead).
  std::shared_ptr<HttpServerConn> loop_hold_;
  bool keep_alive_req_ = false;
  bool http11_ = false;

  // Worker-side state of the current request.
  bool expect_continue_ = false;
  bool body_broken_ = false;
  std::optional<std::size_t> chunked_read_;  // of a chunked request: its body's bytes so far
  bool head_sent_ = false;  // of the current response; 100 Continue goes out only before it
  std::atomic<bool> aborted_{false};

  std::atomic<bool> peer_gone_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> write_timed_out_{false};
  std::mutex cancel_mu_;
  CancelFunc cancel_;
};

template <class Op>
std::pair<ErrorCode, std::size_t> HttpServerConn::Await(Op op) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ErrorCode ec;
    std::size_t n = 0;
  };
  auto w = std::make_shared<Waiter>();
  asio::post(strand_, [self = shared_from_this(), op = std::move(op), w]() mutable {
    op([w](ErrorCode ec, std::size_t n) {
      std::lock_guard lock(w->mu);
      w->ec = ec;
      w->n = n;
      w->done = true;
      w->cv.notify_one();
    });
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  return {w->ec, w->n};
}

class ConnResponseWriter final : public ResponseWriter {
 public:
  // header and pending: the connection's storage, empty.
  ConnResponseWriter(HttpServerConn& conn, const ServerRequest& req, bool keep_alive, bool http11,
                     HttpHeaders& header, std::string& pending)
      : conn_(conn),
        header_(header),
        pending_(pending),
        keep_alive_(keep_alive),
        http11_(http11),
        head_req_(std::string_view(req.Method()) == "HEAD") {}

  HttpHeaders& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
    std::string_view cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t n = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) {
        declared_ = n;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Status Write(std::string_view data) override {
    if (failed_) return Unexpected(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (conn_.PeerGone()) return Fail("write response: connection closed by client");
    if (!BodyAllowedForStatus()) {
      return Unexpected("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) {
      return Unexpected("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    // A large piece goes out as it is, behind what is queued, instead of being copied.
    if (tail_ == nullptr && data.size() >= kWriteBufferBytes) return SendPending(data);
    pending_.append(data);
    if (pending_.size() >= kWriteBufferBytes) return SendPending();
    return OkStatus();
  }

  Status Flush() override {
    if (failed_) return Unexpected(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (conn_.PeerGone()) return Fail("write response: connection closed by client");
    return SendPending();
  }

  int StatusCode() const override { return status_; }

  Result<HijackedConn> Hijack() override {
    if (tail_ != nullptr) return Unexpected(ErrHijackUnsupported());  // a handler on the loop
    if (failed_) return Unexpected(*failed_);
    if (head_sent_) return Unexpected(Error("http: response already started"));
    auto taken = conn_.Hijack();
    if (!taken) return taken;
    failed_ = Error("http: connection has been hijacked");
    keep_alive_ = false;
    return taken;
  }

  Status StreamOnLoop(std::shared_ptr<LoopStream> stream, std::chrono::nanoseconds heartbeat) override {
    if (failed_) return Unexpected(*failed_);
    if (stream == nullptr || detached_) return Unexpected(Error("http: no stream, or one handed over already"));
    if (status_ == 0) WriteHeader(200);
    if (declared_ >= 0 || !BodyAllowedForStatus()) {
      return Unexpected(Error("http: a stream needs a response body without Content-Length"));
    }
    if (conn_.PeerGone()) return Fail("write response: connection closed by client");
    MOLVEK_RETURN_IF_ERROR(SendPending());
    stream->Attach(conn_.StreamWaker());
    detached_ = std::move(stream);
    heartbeat_ = heartbeat;
    return OkStatus();
  }

  // The stream handed to the loop, taken for it once the handler returned; null for none.
  std::shared_ptr<HttpServerConn::LoopStreamState> TakeStream() {
    if (!detached_) return nullptr;
    auto s = std::make_shared<HttpServerConn::LoopStreamState>();
    s->src = std::move(detached_);
    s->heartbeat = heartbeat_;
    s->chunked = chunked_;
    s->head_req = head_req_;
    s->keep = KeepAlive() && !aborted_;
    return s;
  }
  // A handler that failed after handing its stream over: the stream goes, and the response
  // ends as any other.
  void DropStream() { detached_.reset(); }

  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
    if (!failed_) failed_ = Error("http: response aborted").WithCause(ErrClientDisconnected());
    conn_.AbortConn();
  }

  // Everything written goes into tail, sent by the loop once the handler returned.
  void CollectInto(std::string& tail) { tail_ = &tail; }

  // Forgets a response whose head has not gone out yet, so that another can replace it.
  void Reset() {
    if (tail_ != nullptr) {  // nothing went out yet
      tail_->clear();
      head_sent_ = false;
      chunked_ = false;
    }
    header_.clear();
    status_ = 0;
    declared_ = -1;
    written_ = 0;
    pending_.clear();
  }

  // Completes the response after the handler returned; what is left to send goes into tail
  // for the loop to write.
  void Finish(std::string& tail) {
    tail_ = &tail;
    if (failed_ || aborted_) {
      keep_alive_ = false;
      return;
    }
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_ && declared_ < 0 && BodyAllowedForStatus() && (!head_req_ || written_ > 0)) {
      declared_ = static_cast<std::int64_t>(written_);
      header_.Set("Content-Length", std::to_string(written_));
    }
    if (!SendPending()) return;
    if (chunked_) tail += "0\r\n\r\n";
    if (declared_ >= 0 && !head_req_ && BodyAllowedForStatus() && written_ < static_cast<std::uint64_t>(declared_)) {
      keep_alive_ = false;  // the peer waits for bytes that will not come
    }
  }

  bool KeepAlive() const { return keep_alive_ && !failed_; }
  bool HeadSent() const { return head_sent_; }

 private:
  bool BodyAllowedForStatus() const { return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304); }

  std::unexpected<Error> Fail(std::string text) {
    failed_ = Error(std::move(text)).WithCause(ErrClientDisconnected());
    keep_alive_ = false;
    return Unexpected(*failed_);
  }

  bool WriteOut(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    auto st = conn_.WriteRaw(a, b, c);
    if (!st) {
      failed_ = st.error();
      keep_alive_ = false;
      return false;
    }
    return true;
  }

  void AppendHead(std::string& head) {
    // The fields the head decides on, in one pass: the first Connection, a Transfer-Encoding
    // the handler set (replaced below) and a Date.
    const HttpHeaders::Field* connection = nullptr;
    bool transfer_encoding = false;
    bool date = false;
    for (const auto& f : header_) {
      if (connection == nullptr && EqualFoldASCII(f.name, "Connection")) connection = &f;
      transfer_encoding = transfer_encoding || EqualFoldASCII(f.name, "Transfer-Encoding");
      date = date || EqualFoldASCII(f.name, "Date");
    }
    if (conn_.body_broken() || conn_.ShuttingDown() || (connection != nullptr && EqualFoldASCII(connection->value, "close"))) {
      keep_alive_ = false;
    }
    if (declared_ < 0 && BodyAllowedForStatus() && !head_req_) {
      if (http11_) {
        chunked_ = true;
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    std::string_view text = StatusText(status_);
    char code[16];
    const std::string_view code_text(code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code));
    head.reserve(head.size() + 256);  // the usual head in one allocation
    head += "HTTP/1.1 ";
    head += code_text;
    head += ' ';
    if (text.empty()) {
      head += "status code ";
      head += code_text;
    } else {
      head += text;
    }
    head += "\r\n";
    if (transfer_encoding) header_.Del("Transfer-Encoding");
    if (!keep_alive_) {
      header_.Set("Connection", "close");
    } else if (!http11_) {
      header_.Set("Connection", "keep-alive");
    }
    if (!date) header_.Add("Date", HttpDate());
    if (chunked_) header_.Add("Transfer-Encoding", "chunked");
    // The fields in one pass: sized first, then copied into place.
    std::size_t fields = 2;
    for (const auto& f : header_) fields += f.name.size() + f.value.size() + 4;
    const std::size_t start = head.size();
    head.resize_and_overwrite(start + fields, [this, start](char* p, std::size_t n) {
      char* at = p + start;
      auto put = [&at](std::string_view piece) { at = std::copy(piece.begin(), piece.end(), at); };
      for (const auto& f : header_) {
        put(f.name);
        put(": ");
        put(f.value);
        put("\r\n");
      }
      put("\r\n");
      return n;
    });
  }

  // Sends the head when it has not gone out, what is queued, then `more`.
  Status SendPending(std::string_view more = {}) {
    if (tail_ != nullptr) {
      // Collected for the loop: the head and the body go straight into its buffer.
      std::string& out = *tail_;
      if (!head_sent_) {
        AppendHead(out);
        head_sent_ = true;
        conn_.NoteHeadSent();
      }
      if (!head_req_ && (!pending_.empty() || !more.empty())) {
        if (chunked_) {
          char size[32];
          auto [p, ec] = std::to_chars(size, size + sizeof size - 2, pending_.size() + more.size(), 16);
          *p++ = '\r';
          *p++ = '\n';
          out.append(size, p);
        }
        out.append(pending_).append(more);
        if (chunked_) out += "\r\n";
      }
      pending_.clear();
      return OkStatus();
    }
    std::string head;
    if (!head_sent_) {
      AppendHead(head);
      head_sent_ = true;
      conn_.NoteHeadSent();
    }
    std::string_view body = head_req_ ? std::string_view() : std::string_view(pending_);
    if (head_req_) more = {};
    bool ok = true;
    if (chunked_ && (!body.empty() || !more.empty())) {
      char size[32];
      auto [p, ec] = std::to_chars(size, size + sizeof size - 2, body.size() + more.size(), 16);
      *p++ = '\r';
      *p++ = '\n';
      head.append(size, p);
      if (more.empty()) {
        ok = WriteOut(head, body, "\r\n");
      } else {
        head += body;
        ok = WriteOut(head, more, "\r\n");
      }
    } else if (!head.empty() || !body.empty() || !more.empty()) {
      ok = WriteOut(head, body, more);
    }
    pending_.clear();
    if (!ok) return Unexpected(*failed_);
    return OkStatus();
  }

  HttpServerConn& conn_;
  HttpHeaders& header_;
  std::string& pending_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string* tail_ = nullptr;
  bool keep_alive_;
  const bool http11_;
  const bool head_req_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  std::optional<Error> failed_;
  std::shared_ptr<LoopStream> detached_;
  std::chrono::nanoseconds heartbeat_{0};
};

Result<HijackedConn> HttpServerConn::Hijack() {
  HijackedConn out;
  const char* refused = nullptr;
  ErrorCode failure;
  (void)Await([&](auto done) {
    if (closed_) {
      refused = "http: connection is closed";
    } else if (parser_ && !parser_->is_done()) {
      refused = "http: request body was not read";
    } else {
      StopDeadline(rdeadline_);
      StopDeadline(wdeadline_);
      ErrorCode ec;
      sock_.cancel(ec);  // the hang-up watch
      const auto held = buf_.data();
      out.buffered.assign(static_cast<const char*>(held.data()), held.size());
      buf_.consume(buf_.size());
      const int fd = sock_.release(ec);
      if (ec) {
        failure = ec;
      } else {
        out.fd = fd;
        out.remote_addr = remote_;
      }
      // Forgotten by the server either way: a socket that could not be released closes here.
      closed_ = true;
      LeaveLoopCount();
      sock_.close(ec);
      srv_.Remove(this);
    }
    done({}, 0);
  });
  if (refused != nullptr) return Unexpected(Error(refused));
  if (failure) return Unexpected(Error("http: hijack: " + LowerFirst(failure.message())));
  const int flags = ::fcntl(out.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

void HttpServerConn::Close() {
  if (closed_) return;
  closed_ = true;
  LeaveLoopCount();
  ErrorCode ec;
  StopDeadline(rdeadline_);
  StopDeadline(wdeadline_);
  srv_.ReleaseSlot(this);
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  DropStream();
  srv_.Remove(this);
}

// A read deadline for the phase; on expiry the socket is shut down with `how` (SHUT_RD lets
// the handler still answer a body that stopped coming).
void HttpServerConn::ArmRead(std::chrono::milliseconds d, int how) {
  rtimer_how_ = how;
  CancelRead();
  if (d.count() <= 0) return;
  SetDeadline(rdeadline_, d, &HttpServerConn::OnReadDeadline);
}

void HttpServerConn::OnReadDeadline() {
  timed_out_ = true;
  if (rtimer_how_ == SHUT_RD) {
    ::shutdown(sock_.native_handle(), SHUT_RD);
    ErrorCode ec;
    sock_.cancel(ec);
  } else {
    Close();
  }
}

void HttpServerConn::SetDeadline(Deadline& d, std::chrono::milliseconds after, Expiry expire) {
  // Set on every kept-alive request: a deadline some milliseconds early is as good.
  const Clock::time_point at =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(CoarseClock(CLOCK_MONOTONIC_COARSE))) + after;
  d.at = at;
  if (d.armed && d.armed_at <= at) return;  // it fires first and then waits for the rest
  WaitDeadline(d, at, expire);
}

void HttpServerConn::WaitDeadline(Deadline& d, Clock::time_point at, Expiry expire) {
  d.armed = true;
  d.armed_at = at;
  d.timer.expires_at(at);  // a wait still pending completes as cancelled
  d.timer.async_wait([self = shared_from_this(), &d, expire, gen = ++d.gen](const ErrorCode& ec) {
    if (ec || gen != d.gen) return;
    d.armed = false;
    if (self->closed_ || !d.at) return;
    if (Clock::now() < *d.at) {
      self->WaitDeadline(d, *d.at, expire);
      return;
    }
    d.at.reset();
    ((*self).*expire)();
  });
}

void HttpServerConn::ReadHead(bool first, std::shared_ptr<HttpServerConn> held) {
  if (closed_) return;
  if (srv_.ShuttingDown()) {
    Close();
    return;
  }
  if (buf_.size() != 0) {
    StepHead();
    return;
  }
  // A hold given means this runs as a handler of its own from the loop's queue, where a read
  // served at once cannot recurse. By then a busy client has mostly sent its next request:
  // it is read now, without the reactor and a further round through the queue.
  if (held) {
    const asio::mutable_buffer space = buf_.prepare(4096);
    const ssize_t n = RecvNow(sock_.native_handle(), space.data(), space.size());
    if (n > 0) {
      buf_.commit(static_cast<std::size_t>(n));
      parser_.reset();
      // The reply's queued call takes the hold on, if this frame comes to one; whatever is
      // left of it goes with the frame.
      loop_hold_ = std::move(held);
      const ScopeExit give_back([this, &held] { held = std::move(loop_hold_); });
      StepHead();
      return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Close();
      return;
    }
  }
  ArmRead(first ? srv_.opts.read_header_timeout : srv_.opts.idle_timeout, SHUT_RDWR);
  if (!held) held = shared_from_this();
  sock_.async_read_some(buf_.prepare(4096), [self = std::move(held)](const ErrorCode& ec, std::size_t n) {
    if (ec || self->closed_) {
      self->Close();
      return;
    }
    self->buf_.commit(n);
    self->parser_.reset();
    self->StepHead();
  });
}

void HttpServerConn::StepHead() {
  bool arm_head = false;
  if (!parser_) {
    parser_.emplace(&HttpServerConn::HeadTarget, this);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    // The head's deadline starts now, but is set only once the head turns out not to be here
    // whole: a keep-alive request mostly is.
    arm_head = true;
  }
  ErrorCode ec;
  try {
    const std::size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;  // one field longer than the parser can hold
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (!ec && parser_->is_header_done()) {
    CancelRead();
    awaiting_head_.store(false, std::memory_order_release);
    OnHead();
    return;
  }
  if (arm_head) ArmRead(srv_.opts.read_header_timeout, SHUT_RDWR);
  if (ec && ec != http::error::need_more) {
    WriteSimple(ec == http::error::header_limit ? 431 : 400,
                ec == http::error::header_limit ? "Request Header Fields Too Large" : "Bad Request");
    return;
  }
  const std::size_t want = std::clamp<std::size_t>(buf_.size(), 4096, 64 << 10);
  sock_.async_read_some(buf_.prepare(want), [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      // A client that gives up or times out mid-head gets no answer.
      if (!self->timed_out_ && !IsEof(ec) && ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        self->WriteSimple(400, "Bad Request");
      } else {
        self->Close();
      }
      return;
    }
    self->buf_.commit(n);
    self->StepHead();
  });
}

void HttpServerConn::OnHead() {
  // The parser filled the method, the target and the fields in.
  std::unique_ptr<ServerRequest> req = std::move(reuse_->req);
  const int version = parser_->version();
  if (version == 11) {
    AssignKept(req->proto_, "HTTP/1.1");
  } else if (version == 10) {
    AssignKept(req->proto_, "HTTP/1.0");
  } else {
    req->proto_ = Sprintf("HTTP/%d.%d", version / 10, version % 10);
  }
  if (parser_->hosts() > 1) {
    WriteSimple(400, "Bad Request: too many Host headers");
    return;
  }
  AssignKept(req->host_, req->headers_.Get("Host"));
  AssignKept(req->remote_addr_, remote_);
  std::string_view target = req->target_;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form, as proxies send it: its authority is the host the request is for,
    // whatever the Host header says.
    const std::size_t scheme_end = target.find("://") + 3;
    const std::size_t path_start = target.find_first_of("/?", scheme_end);
    req->host_.assign(target.substr(scheme_end, path_start - scheme_end));
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  const std::size_t q = target.find('?');
  AssignKept(req->raw_path_, target.substr(0, q));
  if (req->raw_path_.empty()) req->raw_path_.assign("/");
  if (q != std::string_view::npos) req->raw_query_.assign(target.substr(q + 1));
  if (req->raw_path_.find('%') == std::string::npos) {
    AssignKept(req->path_, req->raw_path_);  // nothing to decode
  } else {
    auto path = PathUnescape(req->raw_path_);
    if (!path) {
      WriteSimple(400, "Bad Request");
      return;
    }
    req->path_ = std::move(*path);
  }
  if (!req->raw_query_.empty()) req->query_ = ParseQuery(req->raw_query_).first;
  if (auto cl = parser_->content_length()) {
    req->content_length_ = static_cast<std::int64_t>(*cl);
  } else {
    req->content_length_ = parser_->chunked() ? -1 : 0;
  }
  chunked_read_.reset();
  if (req->content_length_ < 0) chunked_read_ = 0;
  req->body_source_ = this;
  req->conn_memo_ = &memo_;
  req->conn_ctx_ = &kept_ctx_;
  req->default_body_limit_ = srv_.opts.max_body_bytes;
  srv_.NoteBody(req->content_length_);
  expect_continue_ = EqualFoldASCII(req->headers_.Get("Expect"), "100-continue") && !parser_->is_done();
  body_broken_ = false;
  body_deadline_ = false;
  head_sent_ = false;
  keep_alive_req_ = parser_->keep_alive();
  http11_ = version >= 11;

  loop_.active.fetch_add(1);
  if (srv_.shutting_down_seen.load()) {
    srv_.HandlerDone(loop_);
    Close();
    return;
  }
  req_ = std::move(req);
  active_ = true;
  if (!parser_->is_done() && srv_.opts.run_inline && !expect_continue_ && req_->content_length_ > 0 &&
      static_cast<std::uint64_t>(req_->content_length_) <= srv_.opts.inline_body_bytes) {
    prefetching_ = true;
    req_->body_.resize(static_cast<std::size_t>(req_->content_length_));
    PrefetchBody(0);
    return;
  }
  Route();
}

void HttpServerConn::PrefetchBody(std::size_t got) {
  ServerRequest& req = *req_;
  // A read that waits holds the connection itself; one answered from the buffer runs within
  // a handler of the loop that does.
  ReadBody(req.body_.data() + got, req.body_.size() - got, [self = this, got](ErrorCode ec, std::size_t n) {
    ServerRequest& req = *self->req_;
    const std::size_t have = got + n;
    if (!ec && !self->parser_->is_done() && have < req.body_.size()) {
      self->PrefetchBody(have);
      return;
    }
    if (!ec && (!self->parser_->is_done() || have != req.body_.size())) ec = http::error::bad_content_length;
    self->prefetching_ = false;
    req.body_done_ = true;
    req.body_prefetched_ = true;
    if (ec) {
      // The handler finds the failure where it reads the body, as on a worker.
      self->body_broken_ = true;
      req.body_.clear();
      req.body_err_ = self->BodyError(ec);
    }
    self->Route();
  });
}

void HttpServerConn::Route() {
  if (closed_) {
    active_ = false;
    req_.reset();
    srv_.HandlerDone(loop_);
    return;
  }
  if (parser_->is_done() && srv_.opts.run_inline && srv_.opts.run_inline(*req_)) {
    // Answered on the loop before anything could cancel it: the loop's Context serves, and
    // no child of it is made and registered per request (the shared parent's lock was the
    // busiest one under load).
    req_->ctx_ = loop_.ctx;
    RunHandler(true);
    return;
  }
  // Its context is its own: nothing derived from it is worth keeping on the connection.
  req_->conn_ctx_ = nullptr;
  auto [ctx, cancel] = WithCancel(loop_.ctx);
  req_->ctx_ = ctx;
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = cancel;
  }
  if (parser_->is_done()) StartWatch();
  if (!srv_.workers->Submit([self = shared_from_this()] { self->RunHandler(false); })) {
    active_ = false;
    req_.reset();
    srv_.HandlerDone(loop_);
    WriteSimple(503, "Service Unavailable");
  }
}

// While a handler runs with the whole request read, a hang-up of the client ends the
// request's Context; a pipelined request ends the watch.
void HttpServerConn::StartWatch() {
  if (watching_ || closed_ || (!active_ && !stream_)) return;
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    self->watching_ = false;
    if (ec || self->closed_ || (!self->active_ && !self->stream_)) return;
    char c;
    const ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      if (self->stream_) self->StreamReadAhead();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      self->StartWatch();
      return;
    }
    self->peer_gone_ = true;
    if (self->active_) self->CancelRequest(ErrClientDisconnected());
    if (self->stream_) self->Close();
  });
}

void HttpServerConn::StreamReadAhead() {
  const bool keep = stream_->keep;
  // A client that sends this much ahead waits, unread, for the end of its stream.
  if (keep && buf_.size() >= kStreamReadAheadBytes) return;
  char discard[4096];
  const auto room = keep ? buf_.prepare(4096) : asio::mutable_buffer(discard, sizeof discard);
  const ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (n > 0) {
    // Kept for the request after the stream; without one to come (the body of this request,
    // or a connection that closes after the stream) dropped.
    if (keep) buf_.commit(static_cast<std::size_t>(n));
    StartWatch();
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    StartWatch();
    return;
  }
  peer_gone_ = true;
  Close();
}

std::function<void()> HttpServerConn::StreamWaker() {
  struct Wake : std::enable_shared_from_this<Wake> {
    asio::any_io_executor ex;
    std::weak_ptr<HttpServerConn> conn;
    std::atomic<bool> posted{false};
  };
  auto wake = std::make_shared<Wake>();
  wake->ex = strand_;
  wake->conn = weak_from_this();
  return [wake] {
    if (wake->posted.exchange(true, std::memory_order_acq_rel)) return;
    try {
      // The connection is looked up on the loop: a wake never ends up owning it.
      asio::post(wake->ex, [wake] {
        wake->posted.store(false, std::memory_order_release);
        if (auto c = wake->conn.lock()) c->PumpStream();
      });
    } catch (const std::bad_alloc&) {
      // Lost: the next wake or heartbeat catches up.
      wake->posted.store(false, std::memory_order_release);
    }
  };
}

void HttpServerConn::StartStream(std::shared_ptr<LoopStreamState> s, std::shared_ptr<std::string> tail) {
  if (closed_) return;  // s goes, and its subscription with it
  // Held by the connection from now on, so that closing it drops the stream on the loop.
  stream_ = std::move(s);
  if (peer_gone_.load()) {
    Close();
    return;
  }
  if (!tail->empty()) {
    stream_->writing = true;
    StartWrite(tail, [self = shared_from_this()](ErrorCode ec) { self->OnStreamWritten(ec, true); });
  }
  if (srv_.ShuttingDown()) {
    EndStream();
    return;
  }
  // The server's Context ends every stream (it ends at shutdown before the connections are
  // told to close).
  stream_->on_shutdown = srv_.base_ctx.OnCancel([weak = weak_from_this(), ex = strand_] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->EndStream();
    });
  });
  if (stream_->heartbeat > std::chrono::nanoseconds::zero()) {
    stream_->beat_timer.emplace(strand_);
    stream_->next_beat = Clock::now() + stream_->heartbeat;
    ArmBeat();
  }
  StartWatch();
  PumpStream();  // after the tail's write, when there is one
}

void HttpServerConn::ArmBeat() {
  LoopStreamState& s = *stream_;
  s.beat_timer->expires_at(s.next_beat);
  s.beat_timer->async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (ec || self->closed_ || !self->stream_ || self->stream_->ending) return;
    LoopStreamState& s = *self->stream_;
    // A beat missed while a write was out is not made up for.
    const auto now = Clock::now();
    s.next_beat += s.heartbeat;
    if (s.next_beat <= now) s.next_beat = now + s.heartbeat;
    s.beat_due = true;
    self->ArmBeat();
    self->PumpStream();
  });
}

void HttpServerConn::PumpStream() {
  if (closed_ || !stream_) return;
  LoopStreamState& s = *stream_;
  if (s.writing) {
    s.dirty = true;
    return;
  }
  if (s.ending) return;
  s.dirty = false;
  const std::shared_ptr<LoopStream> src = s.src;  // Close may drop the stream below
  const std::shared_ptr<LoopStreamState::Bufs> bufs = s.bufs;
  bufs->body.clear();
  const LoopStream::Fill fill = src->Pull(bufs->body, kStreamBatchBytes, s.beat_due);
  if (fill == LoopStream::Fill::kWait) s.beat_due = false;
  if (fill == LoopStream::Fill::kEnd) s.ending = true;
  if (s.head_req) bufs->body.clear();
  if (bufs->body.empty()) {
    if (fill == LoopStream::Fill::kEnd) {
      FinishStream();
    } else if (fill == LoopStream::Fill::kMore) {
      asio::post(strand_, [self = shared_from_this()] { self->PumpStream(); });
    }
    return;
  }
  bufs->size_len = 0;
  if (s.chunked) {
    auto [p, ec] = std::to_chars(bufs->size, bufs->size + sizeof bufs->size - 2, bufs->body.size(), 16);
    *p++ = '\r';
    *p++ = '\n';
    bufs->size_len = static_cast<std::size_t>(p - bufs->size);
  }
  const std::array<asio::const_buffer, 3> out = {
      asio::const_buffer(bufs->size, bufs->size_len), asio::buffer(bufs->body),
      s.chunked ? asio::const_buffer("\r\n", 2) : asio::const_buffer()};
  s.writing = true;
  StartWrite(out, [self = shared_from_this(), bufs, more = fill == LoopStream::Fill::kMore](ErrorCode ec) {
    self->OnStreamWritten(ec, more);
  });
}

void HttpServerConn::OnStreamWritten(const ErrorCode& ec, bool more) {
  if (closed_ || !stream_) return;
  LoopStreamState& s = *stream_;
  s.writing = false;
  if (ec) {
    // The reader is gone or stopped reading past the write time-out.
    Close();
    return;
  }
  if (s.bufs->body.capacity() > kStreamKeepBufferBytes) std::string().swap(s.bufs->body);
  if (s.ending) {
    FinishStream();
    return;
  }
  if (more || s.dirty) PumpStream();
}

void HttpServerConn::EndStream() {
  if (closed_ || !stream_) return;
  stream_->ending = true;
  stream_->keep = false;
  if (!stream_->writing) FinishStream();
}

void HttpServerConn::FinishStream() {
  if (closed_ || !stream_ || stream_->writing) return;
  const bool keep = stream_->keep && !peer_gone_.load() && !srv_.ShuttingDown() && !aborted_.load();
  const bool chunked = stream_->chunked && !stream_->head_req;
  DropStream();
  if (!chunked) {
    AfterHandler(keep);
    return;
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const std::array<asio::const_buffer, 3> out = {asio::buffer(kLastChunk), asio::const_buffer(), asio::const_buffer()};
  StartWrite(out, [self = shared_from_this(), keep](ErrorCode ec) { self->AfterHandler(keep && !ec); });
}

void HttpServerConn::DropStream() {
  if (!stream_) return;
  std::shared_ptr<LoopStreamState> s = std::move(stream_);
  s->on_shutdown.Cancel();
  if (s->beat_timer) s->beat_timer->cancel();
}

void HttpServerConn::CancelRequest(const Error& cause) {
  CancelFunc cancel;
  {
    std::lock_guard lock(cancel_mu_);
    cancel = cancel_;
  }
  cancel(cause);
}

void HttpServerConn::RunHandler(bool on_loop) {
  ServerRequest& req = *req_;
  Reuse& reuse = *reuse_;
  reuse.out.clear();
  ConnResponseWriter w(*this, req, keep_alive_req_, http11_, reuse.reply_headers, reuse.pending);
  if (on_loop) w.CollectInto(reuse.out);
  auto replace = [&](int status, std::string_view text) {
    w.DropStream();
    if (!w.HeadSent() || on_loop) {
      w.Reset();
      WriteError(w, status, text);
    }
    body_broken_ = true;
  };
  try {
    srv_.handler(w, req);
    if (req.body_too_large_ && w.StatusCode() == 0) WriteError(w, 413, ErrRequestBodyTooLarge().Message());
  } catch (const std::system_error&) {
    // A thread or task could not be started: the request is refused, the server goes on.
    replace(503, "Service Unavailable");
  } catch (const std::bad_alloc&) {
    replace(503, "Service Unavailable");
  } catch (...) {
    // Handlers report errors as values; this only keeps a stray exception from taking the
    // process down.
    replace(500, "Internal Server Error");
  }
  std::shared_ptr<LoopStreamState> stream = w.TakeStream();
  if (!stream) w.Finish(reuse.out);
  // A request answered on the loop was given no cancel function (Route).
  if (!on_loop) {
    CancelFunc cancel;
    {
      std::lock_guard lock(cancel_mu_);
      cancel = std::move(cancel_);
      cancel_ = CancelFunc();
    }
    cancel();
  }
  const bool keep = w.KeepAlive() && !peer_gone_.load() && !srv_.ShuttingDown() && !aborted_.load();
  reuse.reply_headers.Recycle();
  if (reuse.pending.capacity() > kKeptReplyBytes) std::string().swap(reuse.pending);
  reuse.pending.clear();
  if (!stream) {
    // Its context goes now, not with the next request; the loop's own is as good as a fresh one.
    req_->ctx_ = loop_.ctx;
    if (req_->Recycle()) reuse.req = std::move(req_);
  }
  req_.reset();
  // On the loop this runs within a handler that holds the connection; a worker's post holds it.
  auto send = [self = this, keep, stream = std::move(stream)]() mutable {
    self->active_ = false;
    self->srv_.HandlerDone(self->loop_);
    if (stream) {
      stream->keep = stream->keep && keep;
      auto tail = std::make_shared<std::string>(std::move(self->reuse_->out));
      // A stream may run for long: it keeps none of a request's buffers.
      self->reuse_.reset();
      self->StartStream(std::move(stream), std::move(tail));
      return;
    }
    self->WriteReply(keep);
  };
  if (on_loop) {
    send();
  } else {
    asio::post(strand_, [held = shared_from_this(), send = std::move(send)]() mutable { send(); });
  }
}

void HttpServerConn::WriteReply(bool keep) {
  std::string& out = reuse_->out;
  auto sent_all = [](std::string& sent) {
    if (sent.capacity() > kKeptReplyBytes) std::string().swap(sent);
    sent.clear();
  };
  if (out.empty()) {
    AfterHandler(keep);
    return;
  }
  // A reply the socket takes whole goes out now. On a loop with few connections the next
  // request is then awaited at once, rather than after a round through the loop's queue and
  // another poll of the kernel; on a busy one the read waits its turn behind the other
  // connections' events, by when the request has mostly come and the first read finds it.
  // Not while a pipelined request waits in the buffer: it would be served from within this
  // call, and the one after it from within that one.
  std::size_t done = 0;
  if (!closed_ && buf_.size() == 0) {
    const ssize_t n = SendNow(sock_.native_handle(), out.data(), out.size());
    if (n > 0) done = static_cast<std::size_t>(n);
    // A failure, or a full socket, is the write's below, which reports it as before.
  }
  if (done == out.size()) {
    sent_all(out);
    if (t_loop_conns > kFewLoopConns) {
      std::shared_ptr<HttpServerConn> hold = loop_hold_ ? std::move(loop_hold_) : shared_from_this();
      asio::post(strand_, [self = std::move(hold), keep]() mutable {
        HttpServerConn* conn = self.get();
        conn->AfterHandler(keep, std::move(self));
      });
      return;
    }
    AfterHandler(keep);
    return;
  }
  const std::array<asio::const_buffer, 3> rest = {asio::buffer(out.data() + done, out.size() - done),
                                                  asio::const_buffer(), asio::const_buffer()};
  StartWrite(rest, [self = shared_from_this(), keep, sent_all](ErrorCode ec) {
    sent_all(self->reuse_->out);
    self->AfterHandler(keep && !ec);
  });
}

void HttpServerConn::AfterHandler(bool keep, std::shared_ptr<HttpServerConn> held) {
  if (closed_) return;
  if (!keep || srv_.ShuttingDown()) {
    if (parser_ && !parser_->is_done()) {
      LingerClose();
    } else {
      Close();
    }
    return;
  }
  if (parser_ && !parser_->is_done()) {
    if (body_broken_ || expect_continue_) {
      LingerClose();  // the client waits for a go-ahead that never came, or the body broke
      return;
    }
    Drain(0);
    return;
  }
  parser_.reset();
  ReadHead(false, std::move(held));
}

// Reads past an unread body to keep the connection; a long one closes it instead (as Go's
// net/http).
void HttpServerConn::Drain(std::size_t total) {
  if (scratch_.empty()) scratch_.resize(16384);
  ReadBody(scratch_.data(), scratch_.size(), [self = shared_from_this(), total](ErrorCode ec, std::size_t n) {
    if (self->closed_) return;
    if (ec || total + n > kMaxDrainBytes) {
      self->LingerClose();
      return;
    }
    if (self->parser_->is_done()) {
      self->parser_.reset();
      self->ReadHead(false);
      return;
    }
    self->Drain(total + n);
  });
}

template <class Done>
void HttpServerConn::ReadBody(char* dst, std::size_t cap, Done done) {
  if (closed_) {
    done(asio::error::not_connected, 0);
    return;
  }
  // The loop's read ahead follows the head at once: its deadline is set only when it has to
  // wait for the socket, as the body mostly came with the head.
  const bool arm_late = prefetching_;
  auto arm = [this] {
    if (!body_deadline_ && srv_.opts.body_read_timeout.count() > 0) {
      body_deadline_ = true;
      ArmRead(srv_.opts.body_read_timeout, SHUT_RD);
    }
  };
  if (!arm_late) arm();
  auto finish = [this, &done](ErrorCode ec, std::size_t n) {
    if (ec || parser_->is_done()) {
      if (body_deadline_) CancelRead();
      body_deadline_ = false;
    }
    if (!ec && parser_->is_done() && !prefetching_) StartWatch();
    done(ec, n);
  };
  if (parser_->is_done()) {
    finish({}, 0);
    return;
  }
  if (buf_.size() > 0) {
    parser_->body_data = dst;
    parser_->body_size = cap;
    ErrorCode ec;
    std::size_t used = 0;
    try {
      used = parser_->put(buf_.data(), ec);
    } catch (const std::exception&) {
      ec = http::error::bad_chunk;
    }
    buf_.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = cap - parser_->body_size;
    parser_->body_data = nullptr;
    if (ec && ec != http::error::need_more) {
      finish(ec, 0);
      return;
    }
    if (n > 0 || parser_->is_done()) {
      finish({}, n);
      return;
    }
    if (!ec && used > 0) {  // framing bytes only: go on with what is buffered
      ReadBody(dst, cap, std::move(done));
      return;
    }
  }
  if (arm_late) arm();
  sock_.async_read_some(buf_.prepare(std::max<std::size_t>(cap, 4096)),
                        [self = shared_from_this(), dst, cap, done = std::move(done)](const ErrorCode& ec,
                                                                                      std::size_t n) mutable {
                          if (ec) {
                            if (self->body_deadline_) self->CancelRead();
                            self->body_deadline_ = false;
                            done(ec, 0);
                            return;
                          }
                          self->buf_.commit(n);
                          self->ReadBody(dst, cap, std::move(done));
                        });
}

template <class Done>
void HttpServerConn::StartWrite(std::shared_ptr<std::string> out, Done done) {
  const std::array<asio::const_buffer, 3> bufs = {asio::buffer(*out), asio::const_buffer(), asio::const_buffer()};
  StartWrite(bufs, [out = std::move(out), done = std::move(done)](ErrorCode ec) { done(ec); });
}

template <class Done>
void HttpServerConn::StartWrite(std::array<asio::const_buffer, 3> out, Done done) {
  if (closed_) {
    done(asio::error::not_connected);
    return;
  }
  if (srv_.opts.write_timeout.count() > 0) SetDeadline(wdeadline_, srv_.opts.write_timeout, &HttpServerConn::OnWriteDeadline);
  asio::async_write(sock_, out, [self = shared_from_this(), done = std::move(done)](const ErrorCode& ec, std::size_t) {
                      self->wdeadline_.at.reset();
                      done(ec);
                    });
}

// The reader stopped reading: the connection is closed and its request told the client is
// gone.
void HttpServerConn::OnWriteDeadline() {
  write_timed_out_ = true;
  peer_gone_ = true;
  CancelRequest(ErrClientDisconnected());
  Close();
}

Status HttpServerConn::WriteRaw(std::string_view a, std::string_view b, std::string_view c) {
  // Await returns only once the write finished or failed: the caller's bytes outlive it, so
  // they go out as they are.
  const std::array<asio::const_buffer, 3> out = {asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  auto [ec, n] = Await([this, out](auto done) { StartWrite(out, [done](ErrorCode ec) { done(ec, 0); }); });
  if (ec) return WriteFailure(ec);
  return OkStatus();
}

void HttpServerConn::WriteSimple(int status, std::string_view text) {
  const std::string code = std::to_string(status);
  auto out = std::make_shared<std::string>("HTTP/1.1 " + code + " " + std::string(StatusText(status)) +
                                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                                           code + " " + std::string(text));
  StartWrite(std::move(out), [self = shared_from_this()](ErrorCode) { self->LingerClose(); });
}

// Closing with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it; so stop writing, then read and drop what the client still sends
// for a short while (as Go's net/http does).
void HttpServerConn::LingerClose() {
  if (closed_) return;
  if (aborted_.load() || peer_gone_.load()) {
    Close();
    return;
  }
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  ArmRead(std::chrono::milliseconds(500), SHUT_RDWR);
  buf_.consume(buf_.size());
  LingerRead(0);
}

void HttpServerConn::LingerRead(std::size_t total) {
  if (scratch_.empty()) scratch_.resize(16384);
  sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), total](const ErrorCode& ec, std::size_t n) {
    if (ec || total + n >= (std::size_t{4} << 20)) {
      self->Close();
      return;
    }
    self->LingerRead(total + n);
  });
}

Result<std::size_t> HttpServerConn::ReadSome(std::span<char> buf) {
  if (body_broken_) return Unexpected("http: invalid Read on closed Body");
  if (expect_continue_ && head_sent_) {
    // The client waits for "100 Continue" or the answer; it got the answer, so no body comes.
    body_broken_ = true;
    return Unexpected("http: invalid Read on closed Body");
  }
  if (expect_continue_) {
    expect_continue_ = false;
    MOLVEK_RETURN_IF_ERROR(WriteRaw("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  auto [ec, n] = Await([this, buf](auto done) { ReadBody(buf.data(), buf.size(), std::move(done)); });
  if (ec) {
    body_broken_ = true;
    return Unexpected(BodyError(ec));
  }
  if (chunked_read_ && n > 0) {
    srv_.NoteChunkedBody(*chunked_read_, n);
    *chunked_read_ += n;
  }
  return n;
}

Error HttpServerConn::BodyError(const ErrorCode& ec) const {
  if (timed_out_.load()) return Error(Sprintf("read tcp %s->%s: i/o timeout", local_, remote_));
  if (IsEof(ec)) return Error("unexpected EOF");
  return Error(Sprintf("read tcp %s->%s: read: %s", local_, remote_, LowerFirst(ec.message())));
}

void HttpServer::Impl::Accept() {
  std::size_t i = PlaceNext();
  // A loop whose thread cannot be started takes no connection: the first one (this one's) has
  // its thread.
  if (!StartLoopThread(i)) i = 0;
  asio::io_context& loop = Loop(i);
  acceptor.async_accept(loop, [this, i](const ErrorCode& ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: back off instead of spinning on a ready listener.
      accept_backoff.expires_after(std::chrono::milliseconds(50));
      accept_backoff.async_wait([this](const ErrorCode& ec) {
        if (!ec) Accept();
      });
      return;
    }
    try {
      OnAccept(std::move(s), loop_share[i]);
    } catch (...) {
      // No memory for the connection: it is dropped, the listener goes on.
    }
    Accept();
  });
}

std::size_t HttpServer::Impl::PlaceNext() {
  // The loops take their first connections in turn, each starting its thread with it.
  if (loops_placed < loop_share.size()) return loops_placed++;
  // Then a loop with a single connection takes a second one before another loop is woken for
  // it: a loop thread sleeps and wakes for every request of a lone kept-alive connection, while
  // with two it mostly finds the other's request waiting. Past that the loop with the fewest
  // connections takes it (the first of them on a tie), so that many spread evenly. Asked as
  // the accept is armed, so with the counts of when the connection before it came.
  constexpr std::size_t kPair = 2;
  std::size_t least = 0;
  std::size_t least_n = SIZE_MAX;
  for (std::size_t i = 0; i < loop_share.size(); ++i) {
    const std::size_t n = loop_share[i].conns.load(std::memory_order_relaxed);
    if (n > 0 && n < kPair) return i;
    if (n < least_n) {
      least = i;
      least_n = n;
    }
  }
  return least;
}

void HttpServer::Impl::OnAccept(tcp::socket s, LoopShare& loop) {
  bool refuse;
  std::shared_ptr<HttpServerConn> c, evicted;
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;
    refuse = opts.max_connections > 0 && counted_conns >= opts.max_connections;
    if (refuse && opts.evict_headless_when_full) {
      if (HttpServerConn* oldest = OldestHeadless()) {
        // Its slot passes to the newcomer at once; its own close then frees nothing.
        oldest->counted_ = false;
        evicted = conns.at(oldest);
        --counted_conns;
        refuse = false;
      }
    }
    const std::uint64_t seq = accepted.fetch_add(1, std::memory_order_relaxed);
    c = std::make_shared<HttpServerConn>(*this, loop, std::move(s), !refuse, seq);
    conns.emplace(c.get(), c);
    if (!refuse) ++counted_conns;
  }
  if (evicted) evicted->CloseFromServer(true);
  if (refuse) {
    c->Refuse();
  } else {
    c->Start();
  }
}

HttpServerConn* HttpServer::Impl::OldestHeadless() {
  HttpServerConn* oldest = nullptr;
  for (const auto& [p, c] : conns) {
    if (p->counted_ && p->awaiting_head_.load(std::memory_order_acquire) && (!oldest || p->seq_ < oldest->seq_)) {
      oldest = p;
    }
  }
  return oldest;
}

void HttpServer::Impl::ReleaseSlot(HttpServerConn* c) {
  std::lock_guard lock(mu);
  if (!c->counted_) return;
  c->counted_ = false;
  --counted_conns;
}

void HttpServer::Impl::Remove(HttpServerConn* c) {
  std::shared_ptr<HttpServerConn> keep;  // released outside the lock
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  keep = std::move(it->second);
  conns.erase(it);
  if (c->counted_) --counted_conns;
  if (shutting_down && conns.empty()) conns_gone.Close();
}

void HttpServer::Impl::HandlerDone(LoopShare& loop) {
  if (loop.active.fetch_sub(1) != 1) return;
  // The other loops' counts are read only when the server may have gone idle for a reason.
  const bool closing = shutting_down_seen.load();
  if (!closing && large_body_bytes.load(std::memory_order_relaxed) < kTrimAfterBodyBytes) return;
  if (ActiveCount() != 0) return;
  if (closing) {
    handlers_idle.Close();
  } else {
    ArmTrim();
  }
}

void HttpServer::Impl::NoteBody(std::int64_t declared) {
  if (declared >= static_cast<std::int64_t>(kLargeBodyBytes)) {
    large_body_bytes.fetch_add(static_cast<std::size_t>(declared), std::memory_order_relaxed);
  }
}

void HttpServer::Impl::NoteChunkedBody(std::size_t before, std::size_t read) {
  // A body counts once it is large: from then on, with all it had read so far.
  const std::size_t now = before + read;
  if (now < kLargeBodyBytes) return;
  large_body_bytes.fetch_add(before < kLargeBodyBytes ? now : read, std::memory_order_relaxed);
}

// The trim runs on a handler thread once no request came for kTrimAfterIdle; a request meanwhile
// leaves it to the next time the server goes idle.
void HttpServer::Impl::ArmTrim() {
  if (trim_armed.exchange(true)) return;
  asio::post(accept_strand, [this] {
    trim_timer.expires_after(kTrimAfterIdle);
    trim_timer.async_wait([this](const ErrorCode& ec) {
      trim_armed = false;
      if (ec || ShuttingDown() || ActiveCount() != 0) return;
      large_body_bytes = 0;
      (void)workers->Submit([] { ::malloc_trim(0); });
    });
  });
}

Status HttpServer::Impl::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<HttpServerConn>> all;
  {
    std::lock_guard lock(mu);
    if (finished) return OkStatus();
    shutting_down = true;
    shutting_down_seen.store(true);
    if (ActiveCount() == 0) handlers_idle.Close();
    if (conns.empty()) conns_gone.Close();
    for (const auto& [p, c] : conns) all.push_back(c);
  }
  asio::post(accept_strand, [this] {
    ErrorCode ec;
    acceptor.close(ec);
    accept_backoff.cancel();
    trim_timer.cancel();
  });
  cancel_base(ErrServerClosing());
  for (const auto& c : all) c->CloseFromServer(false);
  const bool handlers_done = handlers_idle.Wait(ctx);
  const bool all_done = handlers_done && conns_gone.Wait(ctx);
  if (!all_done) {
    all.clear();
    {
      std::lock_guard lock(mu);
      for (const auto& [p, c] : conns) all.push_back(c);
    }
    for (const auto& c : all) c->CloseFromServer(true);
    all.clear();
    handlers_idle.Wait();  // handlers honour their Context and see their writes fail
    {
      // Handlers that finished late close their connections now.
      std::lock_guard lock(mu);
      for (const auto& [p, c] : conns) all.push_back(c);
    }
    for (const auto& c : all) c->CloseFromServer(true);
    all.clear();
    conns_gone.Wait();
  }
  workers->Join();
  StopLoop();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  if (!all_done) return Unexpected(ctx.Err().value_or(ErrCanceled()));
  return OkStatus();
}

// ---------------------------------------------------------------------------------------

HttpServer::~HttpServer() {
  if (!impl_) return;
  bool done;
  {
    std::lock_guard lock(impl_->mu);
    done = impl_->finished;
  }
  if (!done) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    (void)impl_->Shutdown(ctx);
  }
}

std::uint16_t HttpServer::Port() const { return impl_->port; }
std::string HttpServer::Addr() const { return impl_->addr; }
std::uint64_t HttpServer::ConnectionsAccepted() const { return impl_->accepted.load(); }
Status HttpServer::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ListenErrorText(std::string_view addr, int err) {
  switch (err) {
    case EADDRINUSE:
      return Sprintf("the address %s is in use by another program (stop it, or choose another port)", addr);
    case EACCES:
      return Sprintf("no permission to listen on %s (a port below 1024 needs privileges; choose a higher one)", addr);
    case EADDRNOTAVAIL:
      return Sprintf("the address %s is none of this machine's", addr);
    default:
      return Sprintf("cannot listen on %s: %s", addr, ErrnoText(err));
  }
}

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view addr_view) {
  const std::string addr(addr_view);
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Unexpected(Sprintf("the address %s has no port (write it as host:port, as 127.0.0.1:8080)", addr));
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
      return Unexpected(Sprintf("the address %s has no port: %q is no number from 0 to 65535", addr, port_text));
    }
  }
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        return Unexpected(Sprintf("the address %s names a host that is not known here: %q", addr, host));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
  }
  auto fail = [&] {
    if (ec.category() == boost::system::system_category()) return Unexpected(ListenErrorText(addr, ec.value()));
    return Unexpected(Sprintf("cannot listen on %s: %s", addr, LowerFirst(ec.message())));
  };
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail();
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  acceptor.non_blocking(true, ec);
  if (ec) return fail();
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->v6_ = ep.protocol() == tcp::v6();
  l->port_ = bound.port();
  l->addr_ = EndpointText(bound);
  l->fd_ = acceptor.release(ec);
  if (ec) return fail();
  return l;
}

Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerOptions options, HttpHandler handler) {
  auto listener = ListenTCP(options.addr);
  if (!listener) return Unexpected(listener.error());
  return NewHttpServer(std::move(options), std::move(*listener), std::move(handler));
}

Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerOptions options, std::unique_ptr<TcpListener> listener,
                                                  HttpHandler handler) {
  if (listener == nullptr || listener->fd_ < 0) return Unexpected("http server: listener is closed");
  auto impl = std::make_shared<HttpServer::Impl>();
  impl->opts = std::move(options);
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  impl->acceptor.assign(listener->v6_ ? tcp::v6() : tcp::v4(), listener->fd_, ec);
  if (ec) return Unexpected(Sprintf("http server: %s", LowerFirst(ec.message())));
  listener->fd_ = -1;
  // The descriptor is non-blocking already, but a fresh acceptor does not know it and would
  // wait inside accept.
  impl->acceptor.non_blocking(true, ec);
  if (ec) return Unexpected(Sprintf("http server: %s", LowerFirst(ec.message())));
  impl->port = listener->port_;
  impl->addr = listener->addr_;

  auto [ctx, cancel] = WithCancel(impl->opts.base_context.value_or(Background()));
  impl->base_ctx = ctx;
  impl->cancel_base = cancel;
  impl->workers = std::make_unique<WorkerPool>(impl->opts.max_handlers, impl->opts.max_queued);
  std::size_t threads = impl->opts.io_threads;
  if (threads == 0) threads = std::clamp<std::size_t>(UsableCores(), 2, 64);
  try {
    impl->StartLoop(threads);
  } catch (const std::system_error& e) {
    impl->StopLoop();
    return Unexpected(Sprintf("http server: cannot start its threads: %s", e.what()));
  }
  asio::post(impl->accept_strand, [raw = impl.get()] { raw->Accept(); });

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->impl_ = std::move(impl);
  return server;
}

}  // namespace molvek::base
