#include "internal/transport/httpserver/server.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/validate.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/engine/method.h"
#include "internal/importreview/service.h"
#include "internal/logging/writer.h"
#include "internal/selfupdate/manager.h"
#include "internal/transport/httpserver/accesslog.h"
#include "internal/transport/httpserver/routes_agents.h"
#include "internal/transport/httpserver/routes_bots.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultAddr = "127.0.0.1:0";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::int64_t kDefaultMaxBody = 33554432;
// Request bodies of at most this many bytes are read on the event loop before the request is
// routed: enough for any short envelope request, little for a connection to hold.
constexpr std::size_t kInlineBodyBytes = 4096;

std::chrono::milliseconds toMillis(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The media type of a Content-Type value is application/json, or a JSON subtype such as
// application/merge-patch+json.
bool isJSONContentType(std::string_view value) {
  std::string_view media = base::TrimSpace(value.substr(0, value.find(';')));
  // The usual value, without a copy.
  if (media.size() == 16 && base::EqualFoldASCII(media, "application/json")) return true;
  const std::string m = base::ToLower(media);
  return m == "application/json" || (m.starts_with("application/") && m.ends_with("+json"));
}

// The host part of a listen address that is neither a wildcard nor empty.
std::string specificListenHost(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0" || host == "::") return {};
  return std::string(host);
}

struct errorDetail {
  std::string code;
  std::string message;
};
struct errorReply {
  errorDetail error;
};

}  // namespace
}  // namespace molvek::transport::httpserver

template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::errorDetail> {
  using T = molvek::transport::httpserver::errorDetail;
  static constexpr std::string_view kName = "errorDetail";
  static constexpr auto kFields = std::make_tuple(JsonField("code", &T::code), JsonField("message", &T::message));
};
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::errorReply> {
  using T = molvek::transport::httpserver::errorReply;
  static constexpr std::string_view kName = "errorReply";
  static constexpr auto kFields = std::make_tuple(JsonField("error", &T::error));
};
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::RuntimeInfo> {
  using T = molvek::transport::httpserver::RuntimeInfo;
  static constexpr std::string_view kName = "RuntimeInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &T::version), JsonField("runtime", &T::runtime), JsonField("mode", &T::mode),
      JsonField("channel", &T::channel), JsonField("pid", &T::pid), JsonField("http_addr", &T::http_addr),
      JsonField("started_at", &T::started_at), JsonField("auth_enabled", &T::auth_enabled),
      JsonField("capabilities", &T::capabilities));
};

namespace molvek::transport::httpserver {

void writeJSONBody(base::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", kJSONType);
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

namespace {

// The data folders of the servers of this process, as given and resolved, longest first: an
// error answer names them "<data-dir>", so no caller learns where the data lives (and with it
// the user's name and home).
struct hiddenFolders {
  std::mutex mu;
  std::vector<std::string> paths;
};
hiddenFolders& HiddenFolders() {
  static hiddenFolders h;
  return h;
}

void hideInErrorAnswers(std::string_view dir) {
  auto abs = base::Abs(dir);
  std::string clean = abs ? *abs : base::Clean(dir);
  if (clean.empty() || clean == "/" || clean == ".") return;
  std::vector<std::string> add = {clean};
  if (auto real = base::RealPath(clean); real && *real != clean && *real != "/") add.push_back(*real);
  auto& h = HiddenFolders();
  std::lock_guard lock(h.mu);
  for (auto& p : add) {
    if (std::find(h.paths.begin(), h.paths.end(), p) == h.paths.end()) h.paths.push_back(std::move(p));
  }
  std::sort(h.paths.begin(), h.paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string withoutDataFolders(std::string_view message) {
  std::string out(message);
  auto& h = HiddenFolders();
  std::lock_guard lock(h.mu);
  for (const auto& p : h.paths) {
    for (std::size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + 10)) out.replace(at, p.size(), "<data-dir>");
  }
  return out;
}

// The request's context with the scope of the caller the token named. A connection's requests
// from one caller share one, made for the first of them: the scope never changes once made.
// kept: where the connection keeps it; null when the request's context is its own.
base::Context callerContext(base::ServerRequest& r, base::ServerRequest::KeptContext* kept,
                            const std::string& principal) {
  // Until one is kept, made is from itself (both the background).
  if (kept != nullptr && kept->from.Same(r.Ctx()) && !kept->made.Same(kept->from) &&
      tools::SamePrincipal(kept->key, principal)) {
    return kept->made;
  }
  base::Context made = engine::WithCallbackScope(r.Ctx(), {.RunID = "", .Principal = principal});
  if (kept != nullptr) *kept = {.from = r.Ctx(), .made = made, .key = principal};
  return made;
}

}  // namespace

void writeErrorJSON(base::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  const errorReply reply{{std::string(code), withoutDataFolders(message)}};
  // Two strings cannot fail to encode.
  writeJSONBody(w, status, *base::ToJSON(reply, base::JsonWriteOptions{.escape_html = true}));
}

void writeJSONResponse(base::ResponseWriter& w, int status, const protocol::Response& resp) {
  w.Header().Set("Content-Type", kJSONType);
  // Written from its pieces: a large result goes out from where it lies, never copied into a
  // line of its own.
  auto line = protocol::EncodeResponseLine(resp);
  if (!line) {
    w.WriteHeader(status);
    return;
  }
  w.Header().Set("Content-Length", std::to_string(line->size()));
  w.WriteHeader(status);
  // A short line (most replies) goes out in one write, joined in a buffer the thread keeps.
  constexpr std::size_t kJoinedLineBytes = 4096;
  if (line->size() <= kJoinedLineBytes && line->lent == nullptr) {
    thread_local std::string joined;
    joined.assign(line->head).append(line->body).append(line->tail);
    (void)w.Write(joined);
    if (joined.capacity() > kJoinedLineBytes) std::string().swap(joined);
    return;
  }
  (void)line->ForEachPiece([&](std::string_view piece) { return piece.empty() ? base::OkStatus() : w.Write(piece); });
}

base::Result<Listened> Listen(std::string_view addr_in, bool fallback) {
  std::string addr(base::TrimSpace(addr_in));
  if (addr.empty()) addr = kDefaultAddr;
  auto first = base::ListenTCP(addr);
  if (first) return Listened{std::move(*first), false};
  if (!fallback || addr == kDefaultAddr) return base::Unexpected(first.error());
  auto second = base::ListenTCP(kDefaultAddr);
  if (second) return Listened{std::move(*second), true};
  return base::Unexpected(base::Errorf("listen %s failed (%v) and fallback %s failed: %w", addr, first.error(),
                                       kDefaultAddr, second.error()));
}

base::Result<std::unique_ptr<Server>> New(Options o) {
  if (o.Engine == nullptr) return base::Unexpected("http server requires non-nil Engine");
  std::unique_ptr<Server> s(new Server());
  s->eng_ = o.Engine;
  s->metrics_.readFrom(*o.Engine);
  const std::string addr(base::TrimSpace(o.Addr));
  s->version_ = std::string(base::TrimSpace(o.Version));
  if (s->version_.empty()) s->version_ = o.Engine->Version();
  s->channel_ = std::string(base::TrimSpace(o.Channel));
  s->startedAt_ = o.StartedAt == base::SysTime{}
                      ? std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now())
                      : o.StartedAt;
  s->heartbeatInterval_ = o.HeartbeatInterval < 1ns ? std::chrono::nanoseconds(15s) : o.HeartbeatInterval;

  std::vector<TokenEntry> entries;
  if (const std::string_view token = base::TrimSpace(o.Token); !token.empty()) {
    entries.push_back({"default", std::string(token)});
  }
  entries.insert(entries.end(), o.Tokens.begin(), o.Tokens.end());
  s->tokens_ = newTokenSet(entries);
  if (!s->tokens_.enabled() && !o.DisableAuth) {
    // Nobody configured a token: make one rather than let every local process (and every web
    // page that finds a way in) drive the engine.
    // A blank data directory means the per-user one, where the configuration file lives.
    const std::string token_dir =
        o.Engine->DataDir().empty() ? base::Dir(config::DefaultConfigPath()) : o.Engine->DataDir();
    auto made = GenerateTokenFile(token_dir);
    if (!made) return base::Unexpected(base::Errorf("http server: generate bearer token: %w", made.error()));
    s->tokens_ = newTokenSet({{"default", made->Token}});
    s->generated_token_file_ = made->Path;
    (void)logging::ProcessStderr()->Write(base::Sprintf("[quenlo] http bearer token %s file=%s\n",
                                                        made->Generated ? "generated" : "kept", made->Path));
  }

  Limits l = o.Limits;
  if (l.MaxConcurrentRuns < 0) l.MaxConcurrentRuns = 0;
  if (l.RetryAfter < 1ns) l.RetryAfter = 1s;
  if (l.MaxBodyBytes < 1) l.MaxBodyBytes = kDefaultMaxBody;
  if (l.ReadHeaderTimeout < 1ns) l.ReadHeaderTimeout = 10s;
  s->limits_ = l;
  s->logger_ = std::move(o.Logger);
  s->stateless_ = o.Engine->Mode() == engine::kModeStateless;
  s->skipEngineClose_ = o.SkipEngineClose;
  s->listenAddr_ = addr.empty() ? std::string(kDefaultAddr) : addr;
  s->allowedHosts_ = std::move(o.AllowedHosts);
  s->updater_ = std::move(o.UpdateManager);
  if (!s->updater_ && !s->stateless_) {
    auto loaded = config::StoreForDataDir(o.Engine->DataDir()).LoadIfExists();
    s->updater_ = selfupdate::NewManager(
        {.CurrentVersion = s->version_,
         .DataDir = o.Engine->DataDir(),
         .Config = config::ResolveAutoUpdateConfig(loaded ? loaded->Config.AutoUpdate : std::nullopt)});
  }
  if (std::string host = specificListenHost(s->listenAddr_); !host.empty()) s->allowedHosts_.push_back(host);
  hideInErrorAnswers(o.Engine->DataDir().empty() ? base::Dir(config::DefaultConfigPath()) : o.Engine->DataDir());
  s->buildRoutes();
  return s;
}

Server::~Server() = default;

std::string Server::Addr() const {
  std::shared_lock lock(addrMu_);
  return listenAddr_;
}

void Server::setAddr(std::string addr) {
  std::unique_lock lock(addrMu_);
  listenAddr_ = std::move(addr);
}

void Server::handle(std::string_view pattern, base::HttpHandler h, routeAttrs attrs) {
  if (attrs.onLoop) {
    // The loop tells its routes by method and exact path, before the router has matched.
    const std::size_t space = pattern.find(' ');
    if (space == std::string_view::npos || pattern.find('{') != std::string_view::npos) std::abort();
    const std::string_view method = pattern.substr(0, space);
    loopRoutes_.push_back({std::string(method), std::string(pattern.substr(space + 1)), method == "GET",
                           std::move(attrs.loopIf)});
  }
  auto st = router_.Handle(pattern, attrs.token ? requireAuth(std::move(h), attrs.tokensOn) : std::move(h));
  if (!st) std::abort();  // the patterns are this file's own
}

bool Server::runsOnLoop(const base::ServerRequest& r) const {
  // The path first: most routes differ from it in length alone.
  const std::string_view path = r.Path();
  const std::string_view method = r.Method();
  for (const loopRoute& route : loopRoutes_) {
    if (path != route.path) continue;
    if (method == route.method || (route.head && method == "HEAD")) return !route.when || route.when(r);
  }
  return false;
}

void Server::mountMasked(std::string_view pattern, maskedEngineHandler fn) {
  handle(pattern, [this, fn](base::ResponseWriter& w, base::ServerRequest& r) { fn(*eng_, w, r, !authEnabled()); });
}

void Server::mount(std::string_view pattern, engineHandler fn) {
  // Every route under one bot checks its id before anything uses it: an id a store could not
  // name a folder with (a NUL, a control character) is the caller's error, never a 500.
  const bool bot_route = pattern.find("/v1/bots/{id}") != std::string_view::npos;
  handle(
      pattern,
      [eng = eng_, fn, bot_route](base::ResponseWriter& w, base::ServerRequest& r) {
        if (bot_route && !base::TrimSpace(r.PathValue("id")).empty()) {
          if (auto id = bot::ValidateBotID(r.PathValue("id")); !id) return writeBotError(w, id.error());
        }
        fn(*eng, w, r);
      });
}

void Server::buildRoutes() {
  auto bind = [this](void (Server::*fn)(base::ResponseWriter&, base::ServerRequest&) const) {
    return [this, fn](base::ResponseWriter& w, base::ServerRequest& r) { (this->*fn)(w, r); };
  };
  // The health answers and the envelope methods that never block run on the event loop (a
  // short body is read there first, so that the method can be told); so do the process-event
  // streams: they subscribe, write their greeting and hand the stream to the loop, so that
  // opening many of them starts no handler thread.
  handle("GET /health", bind(&Server::handleHealthz), {.token = false, .onLoop = true});
  handle("GET /healthz", bind(&Server::handleHealthz), {.token = false, .onLoop = true});
  handle("POST /rpc", bind(&Server::handleRPC),
         {.onLoop = true, .loopIf = [this](const base::ServerRequest& r) { return inlineRPC(r); }});
  handle("POST /rpc/stream", bind(&Server::handleRPCStream));
  if (stateless_) {
    handle("GET /readyz", bind(&Server::handleReadyz), {.token = false});
    handle("GET /metrics", bind(&Server::handleMetrics));
    registerWhatsAppChannelRoutes();
  } else {
    handle("GET /v1/runtime/info", bind(&Server::handleRuntimeInfo));
    handle("GET /v1/events/stream", bind(&Server::handleEventStream), {.onLoop = true});
    handle("GET /events", bind(&Server::handleProcessEvents), {.onLoop = true});
    registerSessionMetaRoutes();
    registerSessionMigrationRoutes();
    registerSessionUIRoutes();
    registerRecoveryRoutes();
    registerAuthRoutes();
    registerConnectorRoutes();
    registerMcpRoutes();
    registerPermissionRoutes();
    registerChatRoutes();
    registerImportReviewRoutes();
    registerThinIPCRoutes();
    registerMemoryRoutes();
    registerWorkflowRoutes();
    registerCronRoutes();
    registerSkillsRoutes();
    registerPluginsRoutes();
    registerBotRoutes();
    registerChannelRoutes();
    registerFeishuChannelRoutes();
    registerAgentsRoutes();
    registerFindingsRoutes();
    registerBrowserRoutes();
    registerBoardsRoutes();
    registerLibraryRoutes();
    registerMigrationRoutes();
    registerConfigRoutes();
    registerExternalAgentRoutes();
    registerComputerUseRoutes();
  }
  registerUpdateRoutes();
}

void Server::ServeHTTP(base::ResponseWriter& w, base::ServerRequest& r) const { withObservability(w, r); }

void Server::withObservability(base::ResponseWriter& w, base::ServerRequest& r) const {
  // Only the access log reads the time.
  const auto start = logger_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  requestIDBuf made;
  std::string_view id = base::TrimSpace(r.Headers().Get("X-Request-Id"));
  if (!validRequestID(id)) id = newRequestID(made);
  w.Header().Set("X-Request-Id", id);
  // What the handlers note for the access log; without one nobody reads it, and the request
  // goes without (its handlers find no record and note nothing).
  std::shared_ptr<reqInfo> info;
  if (logger_) {
    info = std::make_shared<reqInfo>();
    r.SetContext(withInfo(r.Ctx(), info));
  }
  statusRecorder rec(w);
  withCORS(rec, r);

  const int status = rec.status() == 0 ? 200 : rec.status();
  const std::string_view route = routeLabel(r.Path());
  if (!logger_ && !rec.streaming()) {
    metrics_.observeRequest(route, status);
    return;
  }
  // A stream the event loop goes on writing is counted and logged when it ends, as any other
  // response is when it is complete.
  auto report = [this, start, id = std::string(id), info, status, route, method = r.Method(),
                 traceparent = std::string(r.Headers().Get("traceparent"))](std::int64_t bytes) {
    metrics_.observeRequest(route, status);
    if (!logger_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::vector<logging::Attr> attrs = {
        logging::String("request_id", id),
        logging::String("http_method", method),
        logging::String("route", std::string(route)),
        logging::Int("status", status),
        logging::Int64("duration_ms", ms.count()),
        logging::Int64("response_bytes", bytes),
    };
    if (!info->method.empty()) attrs.push_back(logging::String("rpc_method", info->method));
    if (!info->runID.empty()) attrs.push_back(logging::String("run_id", info->runID));
    if (!info->outcome.empty()) attrs.push_back(logging::String("outcome", info->outcome));
    if (!info->principal.empty()) attrs.push_back(logging::String("principal", info->principal));
    if (auto tp = parseTraceparent(traceparent)) {
      attrs.push_back(logging::String("trace_id", tp->traceID));
      attrs.push_back(logging::String("parent_span_id", tp->parentSpanID));
    }
    logger_->LogAttrs(logging::Level::kInfo, "request", attrs);
  };
  if (!rec.afterStream(report)) report(rec.bytes());
}

void Server::withCORS(base::ResponseWriter& w, base::ServerRequest& r) const {
  // A page elsewhere can make the browser send a request it is not allowed to read the
  // answer of: refuse it before anything runs, not only withhold the CORS headers.
  if (!isAllowedHost(r.Host(), allowedHosts_)) {
    writeErrorJSON(w, 403, "forbidden_host", "host not allowed");
    return;
  }
  const std::string_view origin = base::TrimSpace(r.Headers().Get("Origin"));
  if (!origin.empty()) {
    if (!isAllowedOrigin(origin)) {
      writeErrorJSON(w, 403, "forbidden_origin", "origin not allowed");
      return;
    }
    auto& h = w.Header();
    h.Set("Access-Control-Allow-Origin", origin);
    h.Add("Vary", "Origin");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Cache-Control, Last-Event-ID");
    h.Set("Access-Control-Max-Age", "600");
  }
  if (std::string_view(r.Method()) == "OPTIONS") {  // the length alone tells most methods apart
    w.WriteHeader(204);
    return;
  }
  // Bodies are JSON (or the scenario install's raw archive, a type no page sends without a
  // preflight): the content types a page may send without one (forms, plain text) never
  // reach a handler.
  if (r.ContentLength() != 0 && !isJSONContentType(r.Headers().Get("Content-Type")) && !takesRawArchive(r)) {
    writeErrorJSON(w, 415, "unsupported_media_type", "request body must be application/json");
    return;
  }
  router_.ServeHTTP(w, r);
}

base::HttpHandler Server::requireAuth(base::HttpHandler next, bool tokens_on) const {
  return [this, next = std::move(next), tokens_on](base::ResponseWriter& w, base::ServerRequest& r) {
    if (!tokens_.enabled()) {
      if (tokens_on) return writeErrorJSON(w, 403, "forbidden", "token route requires bearer authentication");
      next(w, r);
      return;
    }
    const std::optional<std::string> name = tokens_.matchAuthorization(r.Headers().Get("Authorization"), r.ConnectionMemo());
    if (!name) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"quenlo\"");
      // A caller without the token gets no keep-alive: its body is not read and the
      // connection does not stay open for the next guess.
      w.Header().Set("Connection", "close");
      writeErrorJSON(w, 401, "unauthorized", "invalid or missing bearer token");
      return;
    }
    if (reqInfo* info = noted(r)) info->principal = *name;
    // With an access log each request's context is its own (it holds the request's record).
    r.SetContext(callerContext(r, logger_ ? nullptr : r.ConnectionContext(), *name));
    next(w, r);
  };
}

void Server::handleHealthz(base::ResponseWriter& w, base::ServerRequest&) const {
  writeJSONBody(w, 200, R"({"ok":true,"runtime":"quenlo"})");
}

void Server::handleRuntimeInfo(base::ResponseWriter& w, base::ServerRequest&) const {
  RuntimeInfo info;
  info.version = version_;
  info.mode = eng_->Mode();
  info.channel = channel_;
  info.pid = static_cast<std::int64_t>(::getpid());
  info.http_addr = Addr();
  info.started_at = base::FormatRFC3339(startedAt_);
  info.auth_enabled = tokens_.enabled();
  auto out = base::ToJSON(info, base::JsonWriteOptions{.escape_html = true});
  if (!out) {
    writeErrorJSON(w, 500, "internal_error", out.error().Message());
    return;
  }
  writeJSONBody(w, 200, *out);
}

void Server::handleMetrics(base::ResponseWriter& w, base::ServerRequest&) const {
  std::string out;
  metrics_.write(out, version_);
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(out);
}

namespace {

// The time given to the final shutdown; without a thread for its timer (out of threads or
// memory) the shutdown goes on at once instead of ending the process.
std::pair<base::Context, base::CancelFunc> closeContext(std::chrono::nanoseconds grace) {
  try {
    return base::WithTimeout(base::Background(), grace);
  } catch (const std::system_error&) {
    auto cancelled = base::WithCancel(base::Background());
    cancelled.second();
    return cancelled;
  }
}

}  // namespace

base::Status Server::Serve(const base::Context& ctx, std::unique_ptr<base::TcpListener> listener) {
  if (served_.exchange(true)) return base::Unexpected("http server: Serve called twice");
  if (listener == nullptr) return base::Unexpected("http server: no listener");
  setAddr(listener->Addr());

  auto [base_ctx, cancel_base] = base::WithCancel(base::WithoutCancel(ctx));
  base::HttpServerOptions ho;
  ho.max_body_bytes = static_cast<std::size_t>(limits_.MaxBodyBytes);
  ho.read_header_timeout = toMillis(limits_.ReadHeaderTimeout);
  ho.idle_timeout = toMillis(limits_.IdleTimeout);
  ho.body_read_timeout = toMillis(limits_.BodyReadTimeout);
  ho.write_timeout = toMillis(limits_.WriteTimeout);
  ho.max_connections = static_cast<std::size_t>(std::max<std::int64_t>(0, limits_.MaxConnections));
  ho.base_context = base_ctx;
  // The routes registered to run on the event loop (see buildRoutes) do; a short body is read
  // there first, so that a condition can look into it.
  ho.inline_body_bytes = kInlineBodyBytes;
  ho.run_inline = [this](const base::ServerRequest& r) { return runsOnLoop(r); };
  auto http = base::NewHttpServer(std::move(ho), std::move(listener),
                                  [this](base::ResponseWriter& w, base::ServerRequest& r) { ServeHTTP(w, r); });
  if (!http) {
    cancel_base();
    return base::Unexpected(http.error());
  }

  ctx.Done().Wait();

  runs_.startDrain();
  metrics_.draining.store(1);
  if (limits_.ShutdownGrace > 0ns) (void)runs_.waitIdle(limits_.ShutdownGrace);
  // Every request Context ends: open streams and runs stop.
  cancel_base();
  auto [close_ctx, cancel_close] = closeContext(5s);
  // Shutdown closes the connections that are left once its time is up.
  (void)(*http)->Shutdown(close_ctx);
  if (importReview_) importReview_->Close();
  if (!skipEngineClose_) (void)eng_->Close(close_ctx);
  cancel_close();
  return base::OkStatus();
}

}  // namespace molvek::transport::httpserver
