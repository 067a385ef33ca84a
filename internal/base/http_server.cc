#include "internal/base/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/task_group.h"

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

#ifdef POLLRDHUP
constexpr short kHangupEvents = POLLRDHUP;
#else
constexpr short kHangupEvents = 0;
#endif

// Bytes of an unread request body the server reads past to keep the connection; more and the
// connection is closed instead (as Go's net/http).
constexpr std::size_t kMaxDrainBytes = 256 << 10;
// Body bytes held back before the head is sent, so that short answers get a Content-Length.
constexpr std::size_t kWriteBufferBytes = 4096;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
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
  if (body_done_) {
    if (body_err_) return Unexpected(*body_err_);
    return std::string_view(body_);
  }
  body_done_ = true;
  if (limit == 0) limit = default_body_limit_;
  auto too_large = [&] {
    if (body_source_ != nullptr) body_source_->Abandon();
    body_too_large_ = true;
    body_.clear();
    body_.shrink_to_fit();
    body_err_ = ErrRequestBodyTooLarge();
    return Unexpected(*body_err_);
  };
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
  bool Match(const std::vector<std::string>& path, std::vector<std::pair<std::string, std::string>>& values) const {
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
  std::vector<std::string> path;
  if (!r.raw_path_.starts_with('/')) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  for (std::string_view seg : SplitSlash(std::string_view(r.raw_path_).substr(1))) {
    auto dec = PathUnescape(seg);
    path.push_back(dec ? std::move(*dec) : std::string(seg));
  }
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!route->Match(path, values)) continue;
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
// Server

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  tcp::socket sock;
  const int fd;
  std::string remote;
  std::string local;
  std::atomic<bool> peer_gone{false};
  std::atomic<bool> timed_out{false};
  // Guarded by the server's mutex.
  enum class Phase { kIdle, kReading, kActive } phase = Phase::kIdle;
  bool closed = false;
  std::optional<Clock::time_point> deadline;
  int shut_how = SHUT_RDWR;
  bool watch = false;
  bool read_shut = false;
  std::uint64_t gen = 0;
  CancelFunc cancel;
};

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions opts;
  HttpHandler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int listen_fd = -1;
  int wake_r = -1, wake_w = -1;
  std::uint16_t port = 0;
  std::string addr;
  std::atomic<std::uint64_t> accepted{0};

  Context base_ctx;
  CancelFunc cancel_base;

  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;
  bool stop_watcher = false;
  bool finished = false;
  Clock::time_point accept_backoff_until{};

  TaskGroup conn_threads;
  std::jthread watcher;

  ~Impl() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }

  void Wake() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
  }

  // Conn phases; each wakes the watcher so that it polls the right set with the right
  // time-out.
  bool EnterIdle(Conn& c, std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mu);
      if (shutting_down) return false;
      c.phase = Conn::Phase::kIdle;
      c.watch = false;
      c.shut_how = SHUT_RDWR;
      c.deadline = timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;
    }
    Wake();
    return true;
  }

  void EnterReading(Conn& c) {
    {
      std::lock_guard lock(mu);
      c.phase = Conn::Phase::kReading;
      c.shut_how = SHUT_RDWR;
      c.deadline =
          opts.read_header_timeout.count() > 0 ? std::optional(Clock::now() + opts.read_header_timeout) : std::nullopt;
    }
    Wake();
  }

  void EnterActive(Conn& c, CancelFunc cancel) {
    {
      std::lock_guard lock(mu);
      c.phase = Conn::Phase::kActive;
      c.deadline.reset();
      c.watch = true;
      ++c.gen;
      c.cancel = std::move(cancel);
    }
    Wake();
  }

  void LeaveActive(Conn& c) {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      c.watch = false;
      c.deadline.reset();
      cancel = std::move(c.cancel);
      c.cancel = CancelFunc();
    }
    cancel();
  }

  // A read deadline for the connection; on expiry the watcher shuts it down with `how`.
  void SetDeadline(Conn& c, std::optional<std::chrono::milliseconds> d, int how) {
    {
      std::lock_guard lock(mu);
      c.shut_how = how;
      c.deadline = d ? std::optional(Clock::now() + *d) : std::nullopt;
    }
    Wake();
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  void ShutdownFd(Conn& c, int how) {
    std::lock_guard lock(mu);
    if (!c.closed) ::shutdown(c.fd, how);
  }

  void CloseConn(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      c->closed = true;
      boost::system::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
      conns.erase(c);
    }
    Wake();
  }

  void ServeConn(const std::shared_ptr<Conn>& c);

  void AcceptAll() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (ec) {
        // Out of descriptors or similar: back off instead of spinning on a ready listener.
        std::lock_guard lock(mu);
        accept_backoff_until = Clock::now() + std::chrono::milliseconds(50);
        return;
      }
      s.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn>(std::move(s));
      c->remote = EndpointText(c->sock.remote_endpoint(ec));
      c->local = EndpointText(c->sock.local_endpoint(ec));
      {
        std::lock_guard lock(mu);
        if (shutting_down) {
          c->sock.close(ec);
          continue;
        }
        conns.insert(c);
      }
      accepted.fetch_add(1, std::memory_order_relaxed);
      if (!conn_threads.Go([this, c] {
            ServeConn(c);
            CloseConn(c);
          })) {
        CloseConn(c);
      }
    }
  }

  void WatchLoop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::shared_ptr<Conn>, std::uint64_t>> watched;
    for (;;) {
      fds.clear();
      watched.clear();
      fds.push_back(pollfd{wake_r, POLLIN, 0});
      bool listen_polled = false;
      int timeout_ms = -1;
      {
        std::lock_guard lock(mu);
        if (stop_watcher) return;
        const auto now = Clock::now();
        auto consider = [&](Clock::time_point at) {
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count() + 1;
          const int v = static_cast<int>(std::min<long long>(ms, 1 << 30));
          if (timeout_ms < 0 || v < timeout_ms) timeout_ms = v;
        };
        if (!shutting_down) {
          if (now >= accept_backoff_until) {
            fds.push_back(pollfd{listen_fd, POLLIN, 0});
            listen_polled = true;
          } else {
            consider(accept_backoff_until);
          }
        }
        for (const auto& c : conns) {
          if (c->closed) continue;
          if (c->deadline) {
            if (*c->deadline <= now) {
              c->timed_out = true;
              c->deadline.reset();
              if (c->shut_how == SHUT_RD) c->read_shut = true;
              ::shutdown(c->fd, c->shut_how);
            } else {
              consider(*c->deadline);
            }
          }
          if (c->watch && !c->read_shut) {
            fds.push_back(pollfd{c->fd, static_cast<short>(kHangupEvents), 0});
            watched.emplace_back(c, c->gen);
          }
        }
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      if (fds[0].revents != 0) {
        char buf[256];
        while (::read(wake_r, buf, sizeof buf) > 0) {
        }
      }
      if (listen_polled && (fds[1].revents & POLLIN) != 0) AcceptAll();
      const std::size_t first_conn = listen_polled ? 2 : 1;
      std::vector<CancelFunc> to_cancel;
      {
        std::lock_guard lock(mu);
        for (std::size_t k = 0; k < watched.size(); ++k) {
          const short ev = fds[first_conn + k].revents;
          if ((ev & (kHangupEvents | POLLHUP | POLLERR)) == 0) continue;
          Conn& c = *watched[k].first;
          if (c.closed || !c.watch || c.gen != watched[k].second) continue;
          c.peer_gone = true;
          c.watch = false;
          to_cancel.push_back(c.cancel);
        }
      }
      for (auto& cancel : to_cancel) cancel(ErrClientDisconnected());
    }
  }

  Status Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      for (const auto& c : conns) {
        if (!c->closed && c->phase != Conn::Phase::kActive) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    Wake();
    cancel_base(ErrServerClosing());
    conn_threads.Close();
    const bool all = conn_threads.Wait(ctx);
    if (!all) {
      {
        std::lock_guard lock(mu);
        for (const auto& c : conns) {
          if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
        }
      }
      conn_threads.Wait();
    }
    {
      std::lock_guard lock(mu);
      stop_watcher = true;
      finished = true;
    }
    Wake();
    if (watcher.joinable()) watcher.join();
    boost::system::error_code ec;
    acceptor.close(ec);
    if (!all) return Unexpected(ctx.Err().value_or(ErrCanceled()));
    return OkStatus();
  }

  static const Error& ErrServerClosing() {
    static const Error e("http: Server closed");
    return e;
  }
};

// One connection's request loop; also the body source and the response writer's sink.
class HttpServerConn final : public ServerRequest::BodySource {
 public:
  HttpServerConn(HttpServer::Impl& srv, const std::shared_ptr<Conn>& c) : srv_(srv), c_(*c) {}

  void Serve();

  // BodySource
  Result<std::size_t> ReadSome(std::span<char> buf) override;
  void Abandon() override { body_broken_ = true; }

  Status WriteRaw(std::string_view a, std::string_view b = {}, std::string_view c = {});
  bool ShuttingDown() { return srv_.ShuttingDown(); }
  Conn& conn() { return c_; }
  bool body_broken() const { return body_broken_; }
  void NoteHeadSent() { head_sent_ = true; }
  // Ends the connection now: the peer sees the response break off.
  void AbortConn() {
    aborted_ = true;
    srv_.ShutdownFd(c_, SHUT_RDWR);
  }

 private:
  void WriteSimple(int status, std::string_view text);
  bool DrainBody();
  void LingerClose();

  HttpServer::Impl& srv_;
  Conn& c_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool expect_continue_ = false;
  bool body_broken_ = false;
  bool body_deadline_ = false;
  bool head_sent_ = false;  // of the current response; 100 Continue goes out only before it
  bool aborted_ = false;
};

class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(HttpServerConn& conn, const ServerRequest& req, bool keep_alive, bool http11)
      : conn_(conn), keep_alive_(keep_alive), http11_(http11), head_req_(req.Method() == "HEAD") {}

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
    if (conn_.conn().peer_gone.load()) return Fail("write response: connection closed by client");
    if (!BodyAllowedForStatus()) {
      return Unexpected("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) {
      return Unexpected("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    pending_.append(data);
    if (pending_.size() >= kWriteBufferBytes) return SendPending();
    return OkStatus();
  }

  Status Flush() override {
    if (failed_) return Unexpected(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (conn_.conn().peer_gone.load()) return Fail("write response: connection closed by client");
    return SendPending();
  }

  int StatusCode() const override { return status_; }

  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
    if (!failed_) failed_ = Error("http: response aborted").WithCause(ErrClientDisconnected());
    conn_.AbortConn();
  }

  // Completes the response after the handler returned.
  void Finish() {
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
    if (chunked_) {
      if (!WriteOut("0\r\n\r\n")) return;
    }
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

  std::string Head() {
    if (conn_.body_broken() || conn_.ShuttingDown() || EqualFoldASCII(header_.Get("Connection"), "close")) {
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
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " +
                       (text.empty() ? "status code " + std::to_string(status_) : std::string(text)) + "\r\n";
    header_.Del("Transfer-Encoding");
    if (!keep_alive_) {
      header_.Set("Connection", "close");
    } else if (!http11_) {
      header_.Set("Connection", "keep-alive");
    }
    if (!header_.Has("Date")) header_.Add("Date", HttpDate());
    if (chunked_) header_.Add("Transfer-Encoding", "chunked");
    for (const auto& f : header_) {
      head += f.name;
      head += ": ";
      head += f.value;
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  Status SendPending() {
    std::string head;
    if (!head_sent_) {
      head = Head();
      head_sent_ = true;
      conn_.NoteHeadSent();
    }
    std::string_view body = head_req_ ? std::string_view() : std::string_view(pending_);
    bool ok = true;
    if (chunked_ && !body.empty()) {
      char size[32];
      auto [p, ec] = std::to_chars(size, size + sizeof size - 2, body.size(), 16);
      *p++ = '\r';
      *p++ = '\n';
      ok = WriteOut(head + std::string(size, p), body, "\r\n");
    } else if (!head.empty() || !body.empty()) {
      ok = WriteOut(head, body);
    }
    pending_.clear();
    if (!ok) return Unexpected(*failed_);
    return OkStatus();
  }

  HttpServerConn& conn_;
  HttpHeaders header_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string pending_;
  bool keep_alive_;
  const bool http11_;
  const bool head_req_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  std::optional<Error> failed_;
};

Status HttpServerConn::WriteRaw(std::string_view a, std::string_view b, std::string_view c) {
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                         asio::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  asio::write(c_.sock, bufs, ec);
  if (ec) {
    return Unexpected(Error(Sprintf("write tcp %s->%s: write: %s", c_.local, c_.remote, LowerFirst(ec.message())))
                          .WithCause(ErrClientDisconnected()));
  }
  return OkStatus();
}

void HttpServerConn::WriteSimple(int status, std::string_view text) {
  const std::string line = std::to_string(status) + " " + std::string(text);
  (void)WriteRaw("HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", line);
}

Result<std::size_t> HttpServerConn::ReadSome(std::span<char> buf) {
  auto end_deadline = [&] {
    if (body_deadline_) srv_.SetDeadline(c_, std::nullopt, SHUT_RD);
    body_deadline_ = false;
  };
  if (!parser_ || parser_->is_done()) {
    end_deadline();
    return std::size_t{0};
  }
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
  if (!body_deadline_ && srv_.opts.body_read_timeout.count() > 0) {
    body_deadline_ = true;
    srv_.SetDeadline(c_, srv_.opts.body_read_timeout, SHUT_RD);
  }
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    boost::system::error_code ec;
    http::read_some(c_.sock, buf_, *parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = buf.size() - body.size;
    if (ec) {
      end_deadline();
      body_broken_ = true;
      if (c_.timed_out.load()) return Unexpected(Sprintf("read tcp %s->%s: i/o timeout", c_.local, c_.remote));
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
        return Unexpected("unexpected EOF");
      }
      return Unexpected(Sprintf("read tcp %s->%s: read: %s", c_.local, c_.remote, LowerFirst(ec.message())));
    }
    if (parser_->is_done()) end_deadline();
    if (n > 0 || parser_->is_done()) return n;
  }
}

bool HttpServerConn::DrainBody() {
  if (!parser_ || parser_->is_done()) return true;
  if (body_broken_) return false;
  if (expect_continue_) return false;  // the client waits for a go-ahead that never came
  char scratch[16384];
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto n = ReadSome(std::span<char>(scratch, sizeof scratch));
    if (!n) return false;
    total += *n;
    if (total > kMaxDrainBytes) return false;
  }
  return true;
}

// Closing with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it; so stop writing, then read and drop what the client still sends
// for a short while (as Go's net/http does).
void HttpServerConn::LingerClose() {
  if (aborted_ || c_.peer_gone.load()) return;
  boost::system::error_code ec;
  c_.sock.shutdown(tcp::socket::shutdown_send, ec);
  srv_.SetDeadline(c_, std::chrono::milliseconds(500), SHUT_RD);
  char scratch[16384];
  std::size_t total = 0;
  while (total < (std::size_t{4} << 20)) {
    const std::size_t n = c_.sock.read_some(asio::buffer(scratch), ec);
    if (ec) break;
    total += n;
  }
}

void HttpServerConn::Serve() {
  bool first = true;
  for (;;) {
    if (buf_.size() == 0) {
      if (!srv_.EnterIdle(c_, first ? srv_.opts.read_header_timeout : srv_.opts.idle_timeout)) return;
      boost::system::error_code ec;
      const std::size_t n = c_.sock.read_some(buf_.prepare(4096), ec);
      if (ec) return;
      buf_.commit(n);
    } else if (srv_.ShuttingDown()) {
      return;
    }
    first = false;
    srv_.EnterReading(c_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(c_.sock, buf_, *parser_, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteSimple(431, "Request Header Fields Too Large");
        LingerClose();
      } else if (!c_.timed_out.load() && ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset) {
        WriteSimple(400, "Bad Request");
        LingerClose();
      }
      return;
    }
    auto& h = parser_->get();
    ServerRequest req;
    req.method_ = std::string(h.method_string());
    req.target_ = std::string(h.target());
    req.proto_ = h.version() == 11   ? "HTTP/1.1"
                 : h.version() == 10 ? "HTTP/1.0"
                                     : Sprintf("HTTP/%d.%d", h.version() / 10, h.version() % 10);
    for (const auto& f : h) req.headers_.Add(f.name_string(), f.value());
    req.host_ = std::string(req.headers_.Get("Host"));
    req.remote_addr_ = c_.remote;
    std::string_view target = req.target_;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // Absolute form, as proxies send it: the path starts after the authority.
      const std::size_t scheme_end = target.find("://") + 3;
      const std::size_t path_start = target.find_first_of("/?", scheme_end);
      if (req.host_.empty()) req.host_ = std::string(target.substr(scheme_end, path_start - scheme_end));
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    }
    const std::size_t q = target.find('?');
    req.raw_path_ = std::string(target.substr(0, q));
    if (req.raw_path_.empty()) req.raw_path_ = "/";
    if (q != std::string_view::npos) req.raw_query_ = std::string(target.substr(q + 1));
    auto path = PathUnescape(req.raw_path_);
    if (!path) {
      WriteSimple(400, "Bad Request");
      LingerClose();
      return;
    }
    req.path_ = std::move(*path);
    req.query_ = ParseQuery(req.raw_query_).first;
    if (auto cl = parser_->content_length()) {
      req.content_length_ = static_cast<std::int64_t>(*cl);
    } else {
      req.content_length_ = parser_->chunked() ? -1 : 0;
    }
    req.body_source_ = this;
    req.default_body_limit_ = srv_.opts.max_body_bytes;
    expect_continue_ = EqualFoldASCII(req.headers_.Get("Expect"), "100-continue") && !parser_->is_done();
    body_broken_ = false;
    body_deadline_ = false;
    head_sent_ = false;

    auto [ctx, cancel] = WithCancel(srv_.base_ctx);
    req.ctx_ = ctx;
    srv_.EnterActive(c_, cancel);
    ConnResponseWriter w(*this, req, h.keep_alive(), h.version() >= 11);
    try {
      srv_.handler(w, req);
      if (req.body_too_large_ && w.StatusCode() == 0) WriteError(w, 413, ErrRequestBodyTooLarge().Message());
    } catch (...) {
      // Handlers report errors as values; this only keeps a stray exception from taking the
      // process down.
      if (!w.HeadSent()) {
        w.Header().clear();
        if (w.StatusCode() == 0) WriteError(w, 500, "Internal Server Error");
      }
      body_broken_ = true;
    }
    w.Finish();
    srv_.LeaveActive(c_);
    bool keep = w.KeepAlive() && !c_.peer_gone.load() && !srv_.ShuttingDown();
    if (keep) keep = DrainBody();
    if (!keep) {
      if (!parser_->is_done()) LingerClose();
      return;
    }
  }
}

void HttpServer::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  HttpServerConn conn(*this, c);
  conn.Serve();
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

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view addr_view) {
  const std::string addr(addr_view);
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Unexpected(Sprintf("listen tcp %s: address %s: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
      return Unexpected(Sprintf("listen tcp %s: address %s: invalid port", addr, port_text));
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
        return Unexpected(Sprintf("listen tcp %s: lookup %s: no such host", addr, host));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
  }
  auto fail = [&](std::string_view op) {
    return Unexpected(Sprintf("listen tcp %s: %s: %s", addr, op, LowerFirst(ec.message())));
  };
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  acceptor.non_blocking(true, ec);
  if (ec) return fail("listen");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->v6_ = ep.protocol() == tcp::v6();
  l->port_ = bound.port();
  l->addr_ = EndpointText(bound);
  l->fd_ = acceptor.release(ec);
  if (ec) return fail("listen");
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
  impl->listen_fd = impl->acceptor.native_handle();
  impl->port = listener->port_;
  impl->addr = listener->addr_;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Unexpected("http server: cannot create wake pipe");
  impl->wake_r = pipe_fds[0];
  impl->wake_w = pipe_fds[1];

  auto [ctx, cancel] = WithCancel(impl->opts.base_context.value_or(Background()));
  impl->base_ctx = ctx;
  impl->cancel_base = cancel;
  impl->watcher = std::jthread([raw = impl.get()] { raw->WatchLoop(); });

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->impl_ = std::move(impl);
  return server;
}

}  // namespace molvek::base
