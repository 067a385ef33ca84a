// The MCP connector routes: OAuth sign-in to MCP servers (status, start, the relayed callback,
// cancel, logout), the import of credentials from the earlier store, and the server check.
// Each loads the MCP configuration of the request's scope and calls one MCP operation.
#include "internal/transport/httpserver/routes_mcp.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/prefs_store.h"
#include "internal/config/store.h"
#include "internal/mcp/check_secrets.h"
#include "internal/mcp/discover.h"
#include "internal/mcp/oauth_flow.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/mcp/oauth_store.h"
#include "internal/mcp/spec.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_plugins.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

// 4 << 20 is 4194304 bytes, 4 MiB; the same bound holds for each request body read here.
constexpr std::size_t kMcpBodyLimit = std::size_t{4} << 20;

// A member the request leaves out stays empty, and loadMcpRouteConfig and callCWD read empty as
// "use the default".
struct mcpScopeBody {
  std::string cwd;
  std::string workspace;
  std::string config_path;
};
// The scope members plus a filter: a blank name checks every server of the configuration, any
// other name at most one.
struct mcpCheckBody {
  std::string cwd;
  std::string workspace;
  std::string config_path;
  std::string name;
};
struct mcpCancelBody {
  std::string login_id;
};
// code, state and iss are the parameters of the OAuth redirect; they are handed to the manager as
// they came.
struct mcpCallbackBody {
  std::string login_id;
  std::string code;
  std::string state;
  std::string iss;
};
// The credentials stay raw JSON: nothing here reads their members, and their text goes on to the
// import as it is.
struct mcpLegacyEntry {
  std::string server;
  std::string resource;
  base::RawJSON credentials;
};
struct mcpImportBody {
  std::vector<mcpLegacyEntry> entries;
};
// ok keeps its default of true, since a failure is answered in the error form instead. A cancel
// that found no login reads {"cancelled":false,"ok":true}.
struct mcpCancelReply {
  bool cancelled = false;
  bool ok = true;
};
struct mcpImportReply {
  int imported = 0;
  bool ok = true;
  int skipped = 0;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// The first argument of each JsonField is the name on the wire, so renaming a C++ member leaves
// the API alone, while changing the string breaks clients. A member added to a struct above needs
// its entry here as well.
MOLVEK_HTTP_RECORD(mcpScopeBody, JsonField("cwd", &T::cwd), JsonField("workspace", &T::workspace),
                   JsonField("config_path", &T::config_path));
MOLVEK_HTTP_RECORD(mcpCheckBody, JsonField("cwd", &T::cwd), JsonField("workspace", &T::workspace),
                   JsonField("config_path", &T::config_path), JsonField("name", &T::name));
MOLVEK_HTTP_RECORD(mcpCancelBody, JsonField("login_id", &T::login_id));
MOLVEK_HTTP_RECORD(mcpCallbackBody, JsonField("login_id", &T::login_id), JsonField("code", &T::code),
                   JsonField("state", &T::state), JsonField("iss", &T::iss));
MOLVEK_HTTP_RECORD(mcpLegacyEntry, JsonField("server", &T::server), JsonField("resource", &T::resource),
                   JsonField("credentials", &T::credentials));
MOLVEK_HTTP_RECORD(mcpImportBody, JsonField("entries", &T::entries));
MOLVEK_HTTP_RECORD(mcpCancelReply, JsonField("cancelled", &T::cancelled), JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(mcpImportReply, JsonField("imported", &T::imported), JsonField("ok", &T::ok),
                   JsonField("skipped", &T::skipped));

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

// The first gate of every handler here. Null means that the 409 is already written and the caller
// must only return. The pointer is borrowed, so callers must not delete it.
mcp::OAuthLoginManager* mcpOAuthMgrOrError(base::ResponseWriter& w, const Engine& eng) {
  mcp::OAuthLoginManager* m = eng.Mode() == engine::kModeStateless ? nullptr : eng.MCPOAuthManager().get();
  if (m == nullptr) writeErrorJSON(w, 409, "mcp_unavailable", "MCP OAuth is local-only");
  return m;
}

// Trims before the test, so a path segment of "%20" counts as missing. The trimmed copy is what
// the handlers pass on.
std::optional<std::string> serverName(base::ResponseWriter& w, const base::ServerRequest& r) {
  const std::string_view name = base::TrimSpace(r.PathValue("name"));
  if (name.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "missing server name");
    return std::nullopt;
  }
  return std::string(name);
}

// An optional body: blank leaves every member at its default.
template <class T>
bool decodeOptionalBody(base::ResponseWriter& w, base::ServerRequest& r, T& out) {
  // False always means that an answer was written. The empty text is let through before the
  // decoder sees it, because the decoder would refuse it as incomplete JSON, as it does a lone
  // "{".
  auto text = readCutBody(w, r, kMcpBodyLimit);
  if (!text) return false;
  return text->empty() || decodeJSONBody(w, *text, out);
}

bool decodeOptionalMcpScopeBody(base::ResponseWriter& w, base::ServerRequest& r, mcpScopeBody& out) {
  return decodeOptionalBody(w, r, out);
}

// What a handler needs from the scope: the loaded configuration and the folder to use when the
// request names no cwd. default_cwd may be empty, which means that no folder is known.
struct routeConfig {
  config::AppConfig cfg;
  std::string default_cwd;
};

// The configuration of the request's scope, or nothing once an error was answered. A named
// file must lie in the data folders: loading creates a missing one.
std::optional<routeConfig> loadMcpRouteConfig(base::ResponseWriter& w, const Engine& eng, std::string_view config_path,
                                              std::string_view workspace) {
  std::string path(base::TrimSpace(config_path));
  if (!path.empty()) {
    if (!requireKnownPath(w, eng, "config_path", path)) return std::nullopt;
  } else {
    // The default file comes from the engine's own data folder, not from the request, so it skips
    // the check that a named path has to pass.
    path = config::StoreForDataDir(eng.DataDir()).Path();
  }
  const std::string ws(base::TrimSpace(workspace));
  // The workspace has two uses: it is given to the loader together with the file, and it is the
  // first choice for the default folder below.
  auto cfg = mcp::LoadConfig(path, ws);
  if (!cfg) {
    writeConfigLoadError(w, cfg.error());
    return std::nullopt;
  }
  routeConfig out{std::move(*cfg), ws};
  // The desktop preference is asked only when the request named no workspace. With workspace "/w"
  // the result is "/w", whatever the preference says.
  if (out.default_cwd.empty() && eng.DesktopPrefs() != nullptr) {
    out.default_cwd = base::TrimSpace(eng.DesktopPrefs()->Get().DefaultWorkspace);
  }
  // Else none: this server's own working folder is no caller's, and taken for one it would
  // move every server it holds (the home, /) into the sandbox.
  return out;
}

// The request's own cwd wins over the default. One of spaces only counts as not given, and the
// result is empty when there is no default either.
std::string callCWD(std::string_view cwd, const routeConfig& rc) {
  const std::string_view given = base::TrimSpace(cwd);
  return given.empty() ? rc.default_cwd : std::string(given);
}

// A GET has no body to carry the scope, so the same three values that start and logout take as
// JSON are read from the query here.
void handleMcpOAuthStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  auto name = serverName(w, r);
  if (!name) return;
  auto rc = loadMcpRouteConfig(w, eng, queryValue(r, "config_path"), queryValue(r, "workspace"));
  if (!rc) return;
  auto st = mcp::OAuthStatus(callCWD(queryValue(r, "cwd"), *rc), *name, m->Credentials(), rc->cfg);
  if (!st) return writeMcpOAuthError(w, st.error());
  writeJSONBody(w, 200, st->toJSON());
}

// Start and logout: the optional scope body, its configuration, then one call of the manager
// whose answer (JSON text) is the reply.
template <class Call>
void scopedOAuthCall(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, Call call) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  auto name = serverName(w, r);
  if (!name) return;
  // The body is read after the name was checked, so a request with both a blank name and broken
  // JSON is told about the name. The configuration comes last because its path and workspace are
  // in the body.
  mcpScopeBody body;
  if (!decodeOptionalMcpScopeBody(w, r, body)) return;
  auto rc = loadMcpRouteConfig(w, eng, body.config_path, body.workspace);
  if (!rc) return;
  // The declared type fixes what each lambda must return: finished JSON text or an error. Either
  // way the answer is written here, never in the lambda.
  base::Result<std::string> out = call(*m, rc->cfg, callCWD(body.cwd, *rc), *name);
  if (!out) return writeMcpOAuthError(w, out.error());
  writeJSONBody(w, 200, *out);
}

void handleMcpOAuthStart(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // Capturing r by reference is fine because scopedOAuthCall runs the lambda before it returns and
  // does not keep it.
  scopedOAuthCall(eng, w, r, [&r](mcp::OAuthLoginManager& m, const config::AppConfig& cfg, const std::string& cwd,
                                  const std::string& name) -> base::Result<std::string> {
    // A failed login start leaves the lambda here with its error, which scopedOAuthCall then turns
    // into a status.
    MOLVEK_ASSIGN_OR_RETURN(mcp::OAuthStartResult started, m.BeginLogin(r.Ctx(), cfg, cwd, name));
    return started.toJSON();
  });
}

// Loads no configuration: the manager gets just the server name and the relayed values. Unlike
// start and cancel, the body is required, and an empty one answers 400.
void handleMcpOAuthCallback(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  auto name = serverName(w, r);
  if (!name) return;
  mcpCallbackBody body;
  if (!readCutJSONBody(w, r, kMcpBodyLimit, body)) return;
  auto done = m->Callback(r.Ctx(), *name,
                          {.login_id = body.login_id, .code = body.code, .state = body.state, .iss = body.iss});
  if (!done) return writeMcpOAuthError(w, done.error());
  writeJSONBody(w, 200, done->toJSON());
}

void handleMcpOAuthCancel(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  auto name = serverName(w, r);
  if (!name) return;
  mcpCancelBody body;
  if (!decodeOptionalBody(w, r, body)) return;
  // An unknown or empty login_id is no error: the reply is still 200, with cancelled false, so a
  // client may cancel twice.
  writeJSON(w, 200, mcpCancelReply{.cancelled = m->Cancel(*name, body.login_id)});
}

void handleMcpOAuthLogout(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  scopedOAuthCall(eng, w, r, [&r](mcp::OAuthLoginManager& m, const config::AppConfig& cfg, const std::string& cwd,
                                  const std::string& name) -> base::Result<std::string> {
    MOLVEK_ASSIGN_OR_RETURN(base::RawJSON out, m.Logout(r.Ctx(), cfg, cwd, name));
    // The manager's answer is JSON already. It is copied because out ends with the lambda and a
    // view of it would dangle.
    return std::string(out.view());
  });
}

// The path names no server, since each entry brings its own, and no configuration is loaded.
void handleMcpOAuthImportLegacy(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  mcpImportBody body;
  if (!readCutJSONBody(w, r, kMcpBodyLimit, body)) return;
  std::vector<mcp::LegacyCredentialEntry> entries;
  entries.reserve(body.entries.size());
  for (mcpLegacyEntry& e : body.entries) {
    // The strings are moved out of body, which must not be read for them after this loop.
    entries.push_back({std::move(e.server), std::move(e.resource), std::string(e.credentials.view())});
  }
  // Held in a local so that the store outlives the import, which gets only a raw pointer.
  const std::shared_ptr<mcp::CredentialStore> creds = m->Credentials();
  mcp::ImportOutcome out = mcp::ImportLegacyCredentials(r.Ctx(), creds.get(), entries);
  // An error replaces the whole reply, so the counts are sent only for an import that ended
  // without one. An empty list can fail too, for instance when no account is signed in.
  if (out.error) return writeMcpOAuthError(w, *out.error);
  writeJSON(w, 200, mcpImportReply{.imported = out.counts.imported, .skipped = out.counts.skipped});
}

void handleMcpCheck(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  mcp::OAuthLoginManager* m = mcpOAuthMgrOrError(w, eng);
  if (!m) return;
  mcpCheckBody body;
  if (!decodeOptionalBody(w, r, body)) return;
  auto rc = loadMcpRouteConfig(w, eng, body.config_path, body.workspace);
  if (!rc) return;
  // Narrows the loaded configuration to the one named server. An unknown name leaves an empty map,
  // so the reply is {"servers":[],"total":0} and not a 404. The entry is copied into one before
  // the map is replaced, because the iterator points into the old map.
  if (const std::string name(base::TrimSpace(body.name)); !name.empty()) {
    std::map<std::string, config::McpServerConfig> one;
    if (auto it = rc->cfg.McpServers.find(name); it != rc->cfg.McpServers.end()) one.insert(*it);
    rc->cfg.McpServers = std::move(one);
  }
  const std::string cwd = callCWD(body.cwd, *rc);
  // The results go through MaskCheckSecrets, with the configuration and cwd they were made with,
  // before the reply is built. Keep it between the two calls: CheckServers' results are not meant
  // to be written directly.
  writeJSON(w, 200, mcp::CheckAnswer(mcp::MaskCheckSecrets(
                        mcp::CheckServers(r.Ctx(), rc->cfg, cwd, m->Credentials(), eng.DataDir()), rc->cfg, cwd)));
}

}  // namespace

void writeMcpOAuthError(base::ResponseWriter& w, const base::Error& err) {
  struct row {
    std::string_view code;
    int status;
  };
  // Matched by equality, not by prefix: "MCP_OAUTH_TIMEOUT: after 5s" misses its row and gets 400
  // from the prefix test below, with that whole text as its code.
  static constexpr row kCodes[] = {
      {"MCP_OAUTH_TIMEOUT", 504},
      {"MCP_OAUTH_NOT_APPLICABLE", 404},
      {"MCP_OAUTH_LOGIN_NOT_FOUND", 404},
      {"MCP_OAUTH_ACCOUNT_REQUIRED", 401},
      {"MCP_OAUTH_DISCOVERY_FAILED", 502},
      {"MCP_OAUTH_TOKEN_EXCHANGE_FAILED", 502},
      {"MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE", 502},
      {"MCP_OAUTH_HOST_UNAVAILABLE", 503},
  };
  const std::string message = err.Message();
  // A view into message, which therefore has to live until the answer is written.
  const std::string_view code = base::TrimSpace(message);
  for (const row& c : kCodes) {
    if (code == c.code) return writeErrorJSON(w, c.status, code, message);
  }
  if (code.starts_with("MCP_")) return writeErrorJSON(w, 400, code, message);
  // Text such as "disk full" is no code, so a fixed one stands in and the text is sent just as the
  // message.
  writeErrorJSON(w, 500, "MCP_OAUTH_INTERNAL", message);
}

// The import and check paths have fewer segments than the {name} ones, so even a server called
// "oauth" does not collide with them: its start route is /v1/mcp/oauth/oauth/start.
void Server::registerMcpRoutes() {
  mount("GET /v1/mcp/{name}/oauth/status", handleMcpOAuthStatus);
  mount("POST /v1/mcp/{name}/oauth/start", handleMcpOAuthStart);
  mount("POST /v1/mcp/{name}/oauth/callback", handleMcpOAuthCallback);
  mount("POST /v1/mcp/{name}/oauth/cancel", handleMcpOAuthCancel);
  mount("POST /v1/mcp/{name}/oauth/logout", handleMcpOAuthLogout);
  mount("POST /v1/mcp/oauth/import-legacy", handleMcpOAuthImportLegacy);
  mount("POST /v1/mcp/check", handleMcpCheck);
}

}  // namespace molvek::transport::httpserver
