// The account sign-in routes: the session and its scope, restore, sign-out, tenant switch and
// list, the login hint, the browser sign-in (start, cancel, redeem) and the access token.
// Each hands straight to the engine's sign-in manager and maps its failures.
#include "internal/transport/httpserver/routes_auth.h"

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "internal/auth/manager.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/routes_config.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

struct browserLoginStartBody {
  std::string locale;
  std::string base_url;
  std::string baseUrl;
  bool fresh = false;
  std::optional<bool> is_packaged;
  std::optional<bool> isPackaged;
  std::string channel;
};
struct browserLoginRedeemBody {
  std::string code;
  std::string state;
  std::string base_url;
  std::string baseUrl;
  std::string callback_url;
  std::string callbackUrl;
  std::string url;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(browserLoginStartBody, JsonField("locale", &T::locale), JsonField("base_url", &T::base_url),
                   JsonField("baseUrl", &T::baseUrl), JsonField("fresh", &T::fresh),
                   JsonField("is_packaged", &T::is_packaged), JsonField("isPackaged", &T::isPackaged),
                   JsonField("channel", &T::channel));
MOLVEK_HTTP_RECORD(browserLoginRedeemBody, JsonField("code", &T::code), JsonField("state", &T::state),
                   JsonField("base_url", &T::base_url), JsonField("baseUrl", &T::baseUrl),
                   JsonField("callback_url", &T::callback_url), JsonField("callbackUrl", &T::callbackUrl),
                   JsonField("url", &T::url));

namespace molvek::transport::httpserver {

using engine::Engine;

void writeAuthError(base::ResponseWriter& w, const base::Error& err) {
  if (const auth::ErrorDetail* e = auth::AsError(err)) {
    const std::string text = err.Message();
    writeErrorJSON(w, e->Status > 0 ? e->Status : 400, e->Code.empty() ? "auth_error" : e->Code,
                   text.empty() ? "auth error" : text);
  } else if (base::Is(err, auth::ErrUnauthenticated())) {
    writeErrorJSON(w, 401, "unauthenticated", "not authenticated");
  } else if (base::Is(err, auth::ErrUnavailable())) {
    writeErrorJSON(w, 503, "auth_unavailable", err.Message());
  } else {
    writeErrorJSON(w, 500, "auth_error", err.Message());
  }
}

namespace {

constexpr std::size_t kAuthBodyLimit = std::size_t{1} << 20;

auth::Manager* authMgrOrError(base::ResponseWriter& w, const Engine& eng) {
  auth::Manager* m = eng.Mode() == engine::kModeStateless ? nullptr : eng.AuthManager().get();
  if (m == nullptr) writeErrorJSON(w, 409, "auth_unavailable", "auth service is local-only");
  return m;
}

boost::json::value sessionValue(const std::optional<auth::PublicAuthSession>& s) {
  return s ? jsonValue(*s) : boost::json::value(nullptr);
}

void writeSession(base::ResponseWriter& w, const std::optional<auth::PublicAuthSession>& s) {
  writeJSON(w, 200, boost::json::value(boost::json::object{{"session", sessionValue(s)}}));
}

void writeOK(base::ResponseWriter& w) { writeJSON(w, 200, boost::json::value(boost::json::object{{"ok", true}})); }

void handleAuthSessionGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  const auth::ScopeInfo scope = m->GetScopeInfo();
  auto session = m->PublicSession();
  const std::string backend = m->VaultBackend(r.Ctx());
  boost::json::object out;
  out["account_root"] = scope.AccountRoot;
  out["personal_memory_scope_id"] = scope.PersonalMemoryScopeID;
  out["scope_id"] = scope.ScopeID;
  out["session"] = sessionValue(session);
  out["vault_backend"] = backend;
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void handleAuthRestore(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  writeSession(w, m->RestoreSession(r.Ctx()));
}

void handleAuthLogout(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  if (auto st = m->Logout(r.Ctx()); !st) return writeAuthError(w, st.error());
  writeOK(w);
}

void handleAuthSwitchTenant(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto text = readBodyCutAt(w, r, kAuthBodyLimit);
  if (!text) return;
  auto parsed = base::ParseJSON(*text, base::MessageParseBound(text->size()));
  if (!parsed || !parsed->is_object()) {
    return writeErrorJSON(w, 400, "AUTH_SWITCH_TENANT_INVALID_PAYLOAD", "invalid JSON object");
  }
  const auto& obj = parsed->get_object();
  // The snake-case member wins whenever it is present, even as null.
  const boost::json::value* member = obj.if_contains("tenant_id");
  if (member == nullptr) member = obj.if_contains("tenantId");
  std::optional<std::string> tenant;
  if (member != nullptr && !member->is_null()) {
    if (!member->is_string()) {
      return writeErrorJSON(w, 400, "AUTH_SWITCH_TENANT_INVALID_TENANT", "tenant_id must be a string or null");
    }
    const std::string_view id = base::TrimSpace(member->get_string());
    if (!id.empty()) tenant = std::string(id);
  }
  auto session = m->SwitchTenant(r.Ctx(), tenant);
  if (!session) return writeAuthError(w, session.error());
  writeSession(w, *session);
}

void handleAuthRefreshContext(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto session = m->RefreshContext(r.Ctx());
  if (!session) return writeAuthError(w, session.error());
  writeSession(w, *session);
}

void handleAuthTenantsGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto tenants = m->ListTenants(r.Ctx());
  if (!tenants) return writeAuthError(w, tenants.error());
  boost::json::value items = jsonValue(*tenants);
  if (!items.is_array()) items = boost::json::array();
  writeJSON(w, 200, boost::json::value(boost::json::object{{"items", std::move(items)}}));
}

void handleAuthLoginHintGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto hint = m->ReadLoginHint();
  writeJSON(w, 200, hint ? jsonValue(*hint) : boost::json::value(nullptr));
}

void handleAuthBrowserLoginStart(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto text = readBodyCutAt(w, r, kAuthBodyLimit);
  if (!text) return;
  browserLoginStartBody body;
  if (!base::TrimSpace(*text).empty()) {
    if (auto st = base::FromJSON(*text, body); !st) {
      return writeErrorJSON(w, 400, "AUTH_BROWSER_LOGIN_INVALID_PAYLOAD", "invalid JSON body: " + st.error().Message());
    }
  }
  auth::StartBrowserLoginInput in;
  in.Locale = body.locale;
  in.BaseURL = base::TrimSpace(body.base_url);
  if (in.BaseURL.empty()) in.BaseURL = base::TrimSpace(body.baseUrl);
  in.Fresh = body.fresh;
  in.IsPackaged = body.is_packaged ? body.is_packaged : body.isPackaged;
  in.Channel = body.channel;
  auto res = m->StartBrowserLogin(r.Ctx(), std::move(in));
  if (!res) return writeAuthError(w, res.error());
  writeJSON(w, 200, *res);
}

void handleAuthBrowserLoginCancel(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  m->CancelBrowserLogin(r.Ctx());
  writeOK(w);
}

// The first non-blank of the values, trimmed.
std::string firstTrimmed(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(base::TrimSpace(v));
  }
  return {};
}

void handleAuthBrowserLoginRedeem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  auto text = readBodyCutAt(w, r, kAuthBodyLimit);
  if (!text) return;
  browserLoginRedeemBody body;
  if (auto st = base::FromJSON(*text, body); !st) {
    return writeErrorJSON(w, 400, "AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD", "invalid JSON body: " + st.error().Message());
  }
  auth::RedeemBrowserLoginInput in;
  in.code = body.code;
  in.state = body.state;
  in.base_url = firstTrimmed({body.base_url, body.baseUrl});
  in.callback_url = firstTrimmed({body.callback_url, body.callbackUrl, body.url});
  auto session = m->RedeemBrowserLogin(r.Ctx(), std::move(in));
  if (!session) return writeAuthError(w, session.error());
  writeSession(w, *session);
}

void handleAuthTokenGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = authMgrOrError(w, eng);
  if (!m) return;
  const std::string flag = base::ToLower(queryValue(r, "force_refresh"));
  auto token = m->EnsureValidToken(r.Ctx(), flag == "1" || flag == "true");
  if (!token) return writeAuthError(w, token.error());
  writeJSON(w, 200, *token);
}

}  // namespace

void Server::registerAuthRoutes() {
  mount("GET /v1/auth/session", handleAuthSessionGet);
  mount("POST /v1/auth/restore", handleAuthRestore);
  mount("POST /v1/auth/logout", handleAuthLogout);
  mount("POST /v1/auth/switch-tenant", handleAuthSwitchTenant);
  mount("POST /v1/auth/refresh-context", handleAuthRefreshContext);
  mount("GET /v1/auth/tenants", handleAuthTenantsGet);
  mount("GET /v1/auth/login-hint", handleAuthLoginHintGet);
  mount("POST /v1/auth/browser-login/start", handleAuthBrowserLoginStart);
  mount("POST /v1/auth/browser-login/cancel", handleAuthBrowserLoginCancel);
  mount("POST /v1/auth/browser-login/redeem", handleAuthBrowserLoginRedeem);
  // The account's access token is handed out only to a bearer-token holder: without tokens
  // any local process could take it.
  handle(
      "GET /v1/auth/token",
      [this](base::ResponseWriter& w, base::ServerRequest& r) { handleAuthTokenGet(*eng_, w, r); },
      {.tokensOn = true});
}

}  // namespace molvek::transport::httpserver
