// The HTTP front end of one engine: a loopback listener, the route table of the engine's
// mode, the request middleware, metrics, the run admission gate and an ordered shutdown.
//
//   auto l = httpserver::Listen("127.0.0.1:0", /*fallback=*/false);
//   auto srv = httpserver::New({.Engine = eng.get(), .Limits = hardening.Limits});
//   std::jthread t([&] { (void)(*srv)->Serve(ctx, std::move(l->Listener)); });
//   ... cancel ctx: runs drain, requests end, the engine is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/transport/httpserver/accesslog.h"
#include "internal/transport/httpserver/auth.h"
#include "internal/transport/httpserver/gate.h"
#include "internal/transport/httpserver/metrics.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::selfupdate {
class Manager;
}
namespace molvek::importreview {
class Service;
}

namespace molvek::transport::httpserver {

struct chatRouteState;

// Time spans in nanoseconds; New applies the defaults noted.
struct Limits {
  std::int64_t MaxConcurrentRuns = 0;     // 0: unlimited; negative becomes 0
  std::chrono::nanoseconds RetryAfter{};  // below 1 ns: 1 s
  std::int64_t MaxBodyBytes = 0;          // below 1: 33554432
  std::chrono::nanoseconds RunTimeout{};  // 0: none
  std::chrono::nanoseconds ReadHeaderTimeout{};  // below 1 ns: 10 s
  std::chrono::nanoseconds BodyReadTimeout{};    // 0: none
  std::chrono::nanoseconds IdleTimeout{};        // 0: none
  std::chrono::nanoseconds ShutdownGrace{};      // 0: no wait for runs
  std::chrono::nanoseconds WriteTimeout{};       // one response write; 0: none
  std::int64_t MaxConnections = 0;               // open connections; 0: unlimited
  bool operator==(const Limits&) const = default;
};

struct Options {
  std::string Addr;  // empty: "127.0.0.1:0"
  engine::Engine* Engine = nullptr;  // required
  std::string Token;                 // becomes the token named "default"
  std::string Channel;
  std::string Version;                   // empty: the engine's
  base::SysTime StartedAt{};             // zero: now
  std::chrono::nanoseconds HeartbeatInterval{};  // below 1 ns: 15 s
  bool SkipEngineClose = false;
  std::vector<TokenEntry> Tokens;
  httpserver::Limits Limits;
  std::optional<logging::StructuredLogger> Logger;  // the access log; none without
  // With no token configured the server makes one (owner-only file in the data directory);
  // this turns bearer tokens off instead.
  bool DisableAuth = false;
  // Host names besides the loopback ones that requests may be addressed to (the Host header),
  // for a server deliberately reachable under another name.
  std::vector<std::string> AllowedHosts;
  // The self-update manager behind the update routes; none: in local mode New builds one
  // from the configuration (no restart, no log).
  std::shared_ptr<selfupdate::Manager> UpdateManager;
};

struct Listened {
  std::unique_ptr<base::TcpListener> Listener;
  bool FellBack = false;
};
// Listens on addr (empty: "127.0.0.1:0"); with fallback, a busy address falls back to
// "127.0.0.1:0".
base::Result<Listened> Listen(std::string_view addr, bool fallback);

struct RuntimeInfo {
  std::string version;
  std::string runtime = "quenlo";
  std::string mode;
  std::string channel;
  std::int64_t pid = 0;
  std::string http_addr;
  std::string started_at;
  bool auth_enabled = false;
  std::vector<std::string> capabilities = {"http", "sse", "rpc"};
};

// What a route asks of the server beside its handler, said once where it is registered.
struct routeAttrs {
  // Behind the bearer-token check (when the server has tokens).
  bool token = true;
  // With token: refused 403 "token route requires bearer authentication" while the server
  // has no tokens, for what only a token holder may take, never any local process.
  bool tokensOn = false;
  // Answered on the event loop, for a handler that never blocks (a health answer, a stream
  // that subscribes and hands itself to the loop). With loopIf, only the requests it takes.
  bool onLoop = false;
  std::function<bool(const base::ServerRequest&)> loopIf;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx ends, then drains the run gate, ends every request, shuts the HTTP
  // server down and closes the engine. A server is served once.
  base::Status Serve(const base::Context& ctx, std::unique_ptr<base::TcpListener> listener);

  std::string Addr() const;
  // The whole middleware chain and route table (for tests that need no socket).
  void ServeHTTP(base::ResponseWriter& w, base::ServerRequest& r) const;

  // For the run routes.
  runGate& runs() { return runs_; }
  // Retry-After: RetryAfter in whole seconds, rounded up, at least 1.
  void setRetryAfter(base::ResponseWriter& w) const;
  httpserver::metrics& runMetrics() { return metrics_; }
  const httpserver::Limits& limits() const { return limits_; }
  bool stateless() const { return stateless_; }
  bool authEnabled() const { return tokens_.enabled(); }
  // Where the token made at construction is kept; empty when none was made.
  const std::string& generatedTokenFile() const { return generated_token_file_; }

 private:
  friend base::Result<std::unique_ptr<Server>> New(Options options);
  Server() = default;

  void setAddr(std::string addr);
  void buildRoutes();
  // The session meta, turn-queue, storage migration, recap and clean-up route groups.
  void registerSessionMetaRoutes();
  void registerSessionMigrationRoutes();
  void registerSessionUIRoutes();
  // A route (behind the token check) whose handler needs only the engine.
  using engineHandler = void (*)(engine::Engine&, base::ResponseWriter&, base::ServerRequest&);
  void mount(std::string_view pattern, engineHandler fn);
  // As mount, for a handler told to hide secrets (mask) when the server runs without bearer
  // tokens and any local process may call.
  using maskedEngineHandler = void (*)(engine::Engine&, base::ResponseWriter&, base::ServerRequest&, bool mask);
  void mountMasked(std::string_view pattern, maskedEngineHandler fn);
  // The runtime recovery and the permission route groups (local mode).
  void registerRecoveryRoutes();
  void registerPermissionRoutes();
  // The chat route group (local mode); its run watchers live in chat_.
  void registerChatRoutes();
  // The hook, hook-run, plan, image, sub-agent and child-task routes (local mode).
  void registerThinIPCRoutes();
  // The memory routes (local mode).
  void registerMemoryRoutes();
  // The workflow routes (local mode).
  void registerWorkflowRoutes();
  // The scheduled-job routes (local mode).
  void registerCronRoutes();
  // The skill library, generated-skill and skill store routes; the agent store routes
  // (local mode).
  void registerSkillsRoutes();
  void registerSkillStoreRoutes();
  void registerAgentStoreRoutes();
  // The import review routes with the server's one review service, and the agent package
  // routes that use it (local mode).
  void registerImportReviewRoutes();
  void registerAgentsRoutes();
  // The bot routes with their conversation routes (local mode).
  void registerBotRoutes();
  void registerBotConversationRoutes();
  // The channel hub routes, then the platform groups under /v1/channels; the Feishu and
  // Slack bot binding groups (local mode). The WhatsApp group is also the only bot group of
  // stateless mode, where it answers 501.
  void registerChannelRoutes();
  void registerWeComChannelRoutes();
  void registerWhatsAppChannelRoutes();
  void registerFeishuChannelRoutes();
  void registerSlackChannelRoutes();
  // The findings routes (local mode).
  void registerFindingsRoutes();
  void handleChannelEvents(base::ResponseWriter& w, base::ServerRequest& r) const;
  // The browser routes (local mode).
  void registerBrowserRoutes();
  void handleBrowserEvents(base::ResponseWriter& w, base::ServerRequest& r) const;
  // The board routes and the library routes with the server's library index (local mode).
  void registerBoardsRoutes();
  void registerLibraryRoutes();
  void registerMcpRoutes();
  void registerPluginsRoutes();
  // The migration routes with the server's one migration service (local mode).
  void registerMigrationRoutes();
  // The self-update routes (both modes; stateless mode answers 501).
  void registerUpdateRoutes();
  // The account sign-in and cloud connector routes; the configuration and tool-rule routes
  // (which switch the static tool rules on); the external-agent and computer-use routes
  // (local mode).
  void registerAuthRoutes();
  void registerConnectorRoutes();
  void registerConfigRoutes();
  void registerExternalAgentRoutes();
  void registerComputerUseRoutes();
  void handle(std::string_view pattern, base::HttpHandler h, routeAttrs attrs = {});
  base::HttpHandler requireAuth(base::HttpHandler next, bool tokens_on) const;
  // Whether r is for a route registered to run on the event loop (and, where it has a
  // condition, one that holds).
  bool runsOnLoop(const base::ServerRequest& r) const;
  void withObservability(base::ResponseWriter& w, base::ServerRequest& r) const;
  // The request's record for the access log; null without one (nothing is looked up then).
  reqInfo* noted(const base::ServerRequest& r) const { return logger_ ? infoFrom(r.Ctx()) : nullptr; }
  void withCORS(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleHealthz(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleRuntimeInfo(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleMetrics(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleRPC(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleRPCStream(base::ResponseWriter& w, base::ServerRequest& r) const;
  void serveRPC(base::ResponseWriter& w, base::ServerRequest& r, bool forced_stream) const;
  // A POST /rpc whose body was read and names a method the engine answers inline, as a JSON
  // reply: it can be answered on the event loop.
  bool inlineRPC(const base::ServerRequest& r) const;
  // Dispatches req with a stream sink and writes the stream reply; the response into slot.
  void serveStream(base::ResponseWriter& w, const base::Context& ctx, protocol::Response& slot,
                   const protocol::Request& req) const;
  void handleReadyz(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleEventStream(base::ResponseWriter& w, base::ServerRequest& r) const;
  void handleProcessEvents(base::ResponseWriter& w, base::ServerRequest& r) const;

  engine::Engine* eng_ = nullptr;
  tokenSet tokens_;
  httpserver::Limits limits_;
  std::optional<logging::StructuredLogger> logger_;
  mutable httpserver::metrics metrics_;
  bool stateless_ = false;
  mutable runGate runs_;
  std::string channel_;
  std::string version_;
  base::SysTime startedAt_{};
  std::chrono::nanoseconds heartbeatInterval_{};
  bool skipEngineClose_ = false;
  std::vector<std::string> allowedHosts_;
  std::string generated_token_file_;
  std::shared_ptr<selfupdate::Manager> updater_;
  std::shared_ptr<importreview::Service> importReview_;

  mutable std::shared_mutex addrMu_;
  std::string listenAddr_;

  base::Router router_;
  // The routes answered on the event loop, by method and exact path; read by the loop once
  // serving, written only while the routes are built.
  struct loopRoute {
    std::string method;
    std::string path;
    bool head = false;  // a GET route takes HEAD too
    std::function<bool(const base::ServerRequest&)> when;
  };
  std::vector<loopRoute> loopRoutes_;
  std::atomic<bool> served_{false};
  // Last, so that its run watchers end before what they release is gone.
  std::shared_ptr<chatRouteState> chat_;
};

// Fails only without an engine: "http server requires non-nil Engine" (or when a token must
// be made and cannot be stored).
base::Result<std::unique_ptr<Server>> New(Options options);

// {"error":{"code":...,"message":...}} as application/json, with <, > and & escaped.
void writeErrorJSON(base::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The envelope response as one compact line.
void writeJSONResponse(base::ResponseWriter& w, int status, const protocol::Response& resp);
// A JSON value already written (with <, > and & escaped) as the reply, with a line break.
void writeJSONBody(base::ResponseWriter& w, int status, std::string_view json);

}  // namespace molvek::transport::httpserver
