/*
 * Holds the signed-in session in memory, keeps it in a vault file and renews its access token at
 * the gateway. The constructor loads the stored session without contacting the gateway, so the
 * first token request leads to a refresh. Concurrent refreshes share one flight, and
 * session_epoch_ tells a finished refresh whether a login, logout or tenant switch overtook it.
 * Code that changes the session takes persist_mu_ before mu_, writes the vault before memory where
 * the session is stored, and notifies listeners once both locks are free.
 */
#include "internal/auth/manager.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/vault/seal.h"
#include "internal/vault/write.h"

namespace molvek::auth {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// 2 << 20 is 2097152 bytes, or 2 MiB, the limit gatewayRequestRaw sets when it reads a reply.
constexpr std::size_t kMaxGatewayReplyBytes = std::size_t{2} << 20;
// A token counts as fresh only while more than 60 seconds remain; with exactly 60000 ms left it is
// refreshed.
constexpr std::int64_t kFreshMarginMs = 60000;
constexpr auto kRefreshDeadline = std::chrono::seconds(15);
constexpr auto kLogoutDeadline = std::chrono::seconds(5);

// The vault record and the legacy file share this shape. The access token has no field here, so a
// loaded session must fetch a new one before requests can be made.
struct persistedSession {
  int version = 0;
  std::string baseUrl;
  std::string sessionToken;
  std::optional<AuthUser> user;
  std::optional<TenantMembership> currentTenant;
  std::string deploymentRealm;
};

struct loginHintRecord {
  int version = 0;
  std::string baseUrl;
  std::string email;
};

struct jwtClaims {
  // A double, because JWT allows fractional seconds in exp.
  std::optional<double> exp;
};

struct replyEnvelope {
  std::optional<bool> ok;
  base::RawJSON data;
  std::string error;
};

}  // namespace
}  // namespace molvek::auth

template <>
struct molvek::base::JsonFields<molvek::auth::persistedSession> {
  using T = molvek::auth::persistedSession;
  static constexpr std::string_view kName = "PersistedSession";
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &T::version), JsonField("baseUrl", &T::baseUrl),
      JsonField("sessionToken", &T::sessionToken), JsonField("user", &T::user),
      JsonField("currentTenant", &T::currentTenant), JsonField("deploymentRealm", &T::deploymentRealm, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::auth::loginHintRecord> {
  using T = molvek::auth::loginHintRecord;
  static constexpr std::string_view kName = "LoginHint";
  static constexpr auto kFields = std::make_tuple(JsonField("version", &T::version, kOmitEmpty),
                                                  JsonField("baseUrl", &T::baseUrl), JsonField("email", &T::email));
};

template <>
struct molvek::base::JsonFields<molvek::auth::jwtClaims> {
  using T = molvek::auth::jwtClaims;
  static constexpr std::string_view kName = "claims";
  static constexpr auto kFields = std::make_tuple(JsonField("exp", &T::exp));
};

template <>
struct molvek::base::JsonFields<molvek::auth::replyEnvelope> {
  using T = molvek::auth::replyEnvelope;
  static constexpr std::string_view kName = "envelope";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::ok), JsonField("data", &T::data),
                                                  JsonField("error", &T::error));
};

namespace molvek::auth {
namespace {

std::string hostNameOrLocalhost() {
  // The last byte stays zero, because gethostname need not terminate a truncated name.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

std::string tenantID(const Session& s) { return s.CurrentTenant ? s.CurrentTenant->id : std::string(); }

TokenSnapshot snapshotOf(const Session& s) {
  return {.access_token = s.AccessToken,
          .base_url = s.BaseURL,
          .expires_at_ms = ReadJWTExpiryMs(s.AccessToken),
          .tenant_id = tenantID(s),
          .user_id = s.User.id};
}

// Compares by session token when the origin has one. Without one, access token and user id must
// both match, and the current session must have no session token either.
bool sessionMatches(const Session& current, const Session& origin) {
  if (!base::TrimSpace(origin.SessionToken).empty()) return current.SessionToken == origin.SessionToken;
  return current.SessionToken.empty() && current.AccessToken == origin.AccessToken &&
         current.User.id == origin.User.id;
}

// Only a 401 or 403 answered by the gateway makes handleRefreshError end the session. Timeouts,
// transport failures and 5xx replies do not, so being offline does not sign the user out.
bool isRefusal(const Error& err) {
  const auto* g = AsGatewayRequestError(err);
  return g != nullptr && !g->Network && (g->Status == 401 || g->Status == 403);
}

bool is401(const Error& err) {
  const auto* g = AsGatewayRequestError(err);
  return g != nullptr && !g->Network && g->Status == 401;
}

// JWT segments normally come without padding. If that decoding fails, the input is filled up to a
// multiple of four and tried as padded text, so a segment that already carries its '=' can decode
// too.
std::optional<std::string> base64URLDecodeLenient(std::string_view part) {
  if (auto v = vault::Base64Decode(part, /*url_safe=*/true, /*padded=*/false)) return v;
  std::string padded(part);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return vault::Base64Decode(padded, /*url_safe=*/true, /*padded=*/true);
}

}  // namespace

// ---- token freshness ----

std::int64_t ReadJWTExpiryMs(std::string_view token) {
  // Returns 0 for anything without a usable expiry, which callers treat as not fresh. The
  // signature is not looked at, so the value serves for timing only. An exp of 1700000000 seconds
  // becomes 1700000000000 ms.
  const std::string_view t = base::TrimSpace(token);
  const auto first = t.find('.');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = t.substr(first + 1);
  const std::string_view payload = rest.substr(0, rest.find('.'));
  auto decoded = base64URLDecodeLenient(payload);
  if (!decoded) return 0;
  jwtClaims claims;
  if (!base::FromJSON(*decoded, claims) || !claims.exp) return 0;
  const double exp = *claims.exp;
  // !(exp > 0) also catches NaN, which a plain exp <= 0 would let through.
  if (!(exp > 0) || !std::isfinite(exp)) return 0;
  const double ms = exp * 1000.0;
  // Casting a double beyond the int64 range is undefined; 9.2e18 lies just under the maximum of
  // about 9.223e18.
  if (ms >= 9.2e18) return 0;
  return static_cast<std::int64_t>(ms);
}

bool IsAccessTokenFresh(std::string_view token, std::chrono::system_clock::time_point now) {
  const std::int64_t exp = ReadJWTExpiryMs(token);
  if (exp <= 0) return false;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return exp - now_ms > kFreshMarginMs;
}

// ---- construction ----

Manager::Manager(Options o) {
  user_data_dir_ = std::string(base::TrimSpace(o.UserDataDir));
  if (user_data_dir_.empty()) user_data_dir_ = ResolveUserDataDir(o.DataDir);
  if (!base::TrimSpace(o.ReleaseChannel).empty() || !envTrimmed("MOLVEK_RELEASE_CHANNEL").empty()) {
    channel_ = ResolveReleaseChannel(o.ReleaseChannel, o.IsPackaged);
  } else {
    channel_ = std::string(kChannelStable);
  }
  is_packaged_ = o.IsPackaged;
  // channel_ and user_data_dir_ must be settled before this point, as the default key provider is
  // built from both. For a read-only manager it is told not to create a key file.
  key_provider_ = o.KeyProvider ? o.KeyProvider
                                : vault::NewDefaultKeyProvider(
                                      {.KeyDir = user_data_dir_, .Channel = channel_, .CreateKeyFile = !o.ReadOnly});
  http_client_ = o.HTTPClient ? o.HTTPClient : &base::SharedHttpClient();
  request_timeout_ = o.RequestTimeout.count() > 0 ? o.RequestTimeout : std::chrono::milliseconds(15000);
  client_name_ = std::string(base::TrimSpace(o.ClientName));
  if (client_name_.empty()) client_name_ = "Calvenor@" + hostNameOrLocalhost();
  app_version_ = std::string(base::TrimSpace(o.AppVersion));
  if (app_version_.empty()) app_version_ = "0.0.0";
  now_ = o.Now ? std::move(o.Now) : [] { return std::chrono::system_clock::now(); };
  publish_event_ = std::move(o.PublishEvent);
  account_root_dir_ = ResolveAccountDataRootDir(user_data_dir_);
  auth_vault_ = vault::NewStore(base::Join(user_data_dir_, "auth.vault"), "auth", "global", key_provider_);
  loadStoredSession();
}

// OnChange relies on weak_from_this, which works only when a shared_ptr owns the manager; one
// created otherwise would hand out removers that do nothing.
std::shared_ptr<Manager> NewManager(Options options) { return std::make_shared<Manager>(std::move(options)); }

std::int64_t Manager::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::string Manager::StoredSessionProblem() const {
  std::shared_lock lock(mu_);
  return stored_problem_;
}

// Turns a stored record into a session, or sets stored_problem_ and returns nothing. refused_base
// is set only for a gateway the channel does not allow, which also makes loadStoredSession delete
// the login hint. The session starts as unavailable, since no access token is stored.
std::optional<Session> Manager::acceptStored(std::string_view json, bool* refused_base) {
  *refused_base = false;
  persistedSession p;
  if (!base::FromJSON(json, p)) {
    stored_problem_ = "stored session is not valid JSON";
    return std::nullopt;
  }
  if (p.version != 3 && p.version != 4) {
    stored_problem_ = "stored session has unsupported version " + std::to_string(p.version);
    return std::nullopt;
  }
  if (base::TrimSpace(p.baseUrl).empty() || base::TrimSpace(p.sessionToken).empty() || !p.user ||
      base::TrimSpace(p.user->id).empty()) {
    stored_problem_ = "stored session is incomplete";
    return std::nullopt;
  }
  const std::string base_url = NormalizeBaseURL(p.baseUrl);
  if (!IsAuthBaseURLAllowedForChannel(base_url, channel_, is_packaged_)) {
    *refused_base = true;
    stored_problem_ = "stored session's gateway is not allowed for the " + channel_ + " channel";
    return std::nullopt;
  }
  Session s;
  s.Status = std::string(kStatusUnavailable);
  s.BaseURL = base_url;
  s.SessionToken = p.sessionToken;
  s.User = *p.user;
  // Version 3 records are accepted, but their tenant and realm are ignored; the next refresh can
  // supply them.
  if (p.version == 4) {
    s.CurrentTenant = p.currentTenant;
    s.DeploymentRealm = ParseDeploymentRealm(p.deploymentRealm);
  }
  return s;
}

void Manager::loadStoredSession() {
  const Context ctx = base::Background();
  std::optional<Session> loaded;
  bool refused = false;
  // The legacy file is read only when no vault exists, so an unreadable vault does not fall back
  // to an older session.
  if (auth_vault_->Exists()) {
    auto raw = auth_vault_->Get(ctx, kSessionVaultKey);
    if (!raw) {
      // Kept in place: a key that comes back (a restored key file, the variable set again)
      // opens it again.
      stored_problem_ = "auth.vault could not be read (kept): " + raw.error().Message();
    } else if (*raw) {
      loaded = acceptStored(**raw, &refused);
    }
  } else {
    const std::string legacy = base::Join(user_data_dir_, "auth-session.json");
    auto text = base::ReadOwnFile(legacy, 1 << 20);
    if (text) {
      loaded = acceptStored(*text, &refused);
      // An unusable legacy file is removed. A usable one is removed only after the vault holds its
      // session; if that save fails, the file stays and the move can be tried again at the next
      // start.
      if (!loaded) {
        (void)vault::SecureRemove(legacy);
        stored_problem_ = "unusable auth-session.json destroyed: " + stored_problem_;
      } else if (saveSession(ctx, loaded)) {
        (void)vault::SecureRemove(legacy);
      }
    }
  }
  if (refused) deleteLoginHint();
  std::unique_lock lock(mu_);
  setSessionLocked(std::move(loaded));
}

// No session means clearing the vault. The record is written as version 4, so a loaded version 3
// session is upgraded by its next save. Callers hold persist_mu_, except for the constructor's
// load, when nobody else can reach the manager yet.
Status Manager::saveSession(const Context& ctx, const std::optional<Session>& s) {
  if (!s) return auth_vault_->Clear(ctx);
  persistedSession p;
  p.version = 4;
  p.baseUrl = NormalizeBaseURL(s->BaseURL);
  p.sessionToken = s->SessionToken;
  p.user = s->User;
  p.currentTenant = s->CurrentTenant;
  p.deploymentRealm = ParseDeploymentRealm(s->DeploymentRealm);
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToJSON(p));
  return auth_vault_->Set(ctx, kSessionVaultKey, json);
}

// If the vault cannot be cleared, its file is removed instead. The first error is returned only
// when the file is still there afterwards, so a failure means the session may remain on disk.
Status Manager::clearStoredSession(const Context& ctx) {
  auto st = auth_vault_->Clear(ctx);
  if (st) return st;
  (void)vault::SecureRemove(auth_vault_->Path());
  if (!auth_vault_->Exists()) return base::OkStatus();
  return base::Unexpected(base::Wrap(st.error(), "stored session could not be removed from auth.vault"));
}

// Expects a payload that passed validate. The user in sessionContext wins over the top-level one
// if it has an id; without a sessionContext, tenant and realm stay empty.
Session Manager::sessionFromPayload(const gatewayAuthPayload& p, std::string_view base_url) const {
  Session s;
  s.User = p.user;
  if (p.sessionContext) {
    if (!p.sessionContext->user.id.empty()) s.User = p.sessionContext->user;
    s.CurrentTenant = p.sessionContext->currentTenant;
    if (p.sessionContext->deploymentRealm) s.DeploymentRealm = ParseDeploymentRealm(*p.sessionContext->deploymentRealm);
  }
  s.Status = std::string(kStatusAuthenticated);
  s.BaseURL = NormalizeBaseURL(base_url);
  s.SessionToken = p.sessionToken;
  s.AccessToken = p.accessToken;
  return s;
}

// ---- views ----

ScopeInfo Manager::scopeOf(const std::optional<Session>& s) const {
  const std::string accounts_root = base::Join(account_root_dir_, "accounts");
  if (!s || base::TrimSpace(s->BaseURL).empty() || base::TrimSpace(s->User.id).empty()) {
    return AnonymousScope(accounts_root);
  }
  const std::string tid(s->CurrentTenant ? base::TrimSpace(s->CurrentTenant->id) : std::string_view());
  ScopeInfo info;
  info.ScopeID = BuildAccountScopeID(s->BaseURL, s->User.id, tid, s->DeploymentRealm, channel_);
  info.PersonalMemoryScopeID = BuildPersonalMemoryScopeID(s->BaseURL, s->User.id, s->DeploymentRealm, channel_);
  // A personal tenant has no organization. Both id and kind are tested, so a tenant ten_1 of kind
  // personal also leaves OrganizationID empty, while ScopeKey still holds ten_1.
  const bool personal = tid == "personal" || (s->CurrentTenant && s->CurrentTenant->kind == "personal");
  info.OrganizationID = personal ? std::string() : tid;
  info.ScopeKey = ResolveAccountStorageRealm(s->BaseURL, s->DeploymentRealm, channel_);
  // NUL separates the parts so that they cannot run together: with plain joining, user ab with
  // tenant c would equal user a with tenant bc. A session without a tenant uses personal as its
  // last part.
  info.ScopeKey.push_back('\0');
  info.ScopeKey.append(base::TrimSpace(s->User.id));
  info.ScopeKey.push_back('\0');
  info.ScopeKey.append(tid.empty() ? std::string("personal") : tid);
  info.AccountRoot = base::Join(accounts_root, info.ScopeID);
  info.AccountsRoot = accounts_root;
  info.IsAuthenticated = true;
  return info;
}

std::optional<PublicAuthSession> Manager::publicOf(const std::optional<Session>& s) const {
  if (!s) return std::nullopt;
  return PublicAuthSession{.deploymentRealm = ResolveAccountStorageRealm(s->BaseURL, s->DeploymentRealm, channel_),
                           .status = s->Status,
                           .unavailableReason = s->UnavailableReason,
                           .baseUrl = s->BaseURL,
                           .user = s->User,
                           .currentTenant = s->CurrentTenant};
}

ScopeInfo Manager::GetScopeInfo() const { return scopeOf(CurrentSession()); }

std::optional<PublicAuthSession> Manager::PublicSession() const { return publicOf(CurrentSession()); }

std::optional<Session> Manager::CurrentSession() const {
  std::shared_lock lock(mu_);
  return session_;
}

bool Manager::IsAuthenticated() const {
  std::shared_lock lock(mu_);
  // True also for a session marked unavailable, since it looks at identity and not at the token;
  // EnsureValidToken tells whether requests can be made.
  return session_ && !base::TrimSpace(session_->BaseURL).empty() && !base::TrimSpace(session_->User.id).empty();
}

std::string Manager::AccountsRootDir() const { return base::Join(account_root_dir_, "accounts"); }

std::shared_ptr<vault::Store> Manager::CredentialsVaultForScope(std::string_view scope_id) const {
  const std::string_view id = base::TrimSpace(scope_id);
  if (id.empty()) return nullptr;
  return vault::NewStore(base::Join(account_root_dir_, "accounts", id, "credentials.vault"), "credentials", id,
                         key_provider_);
}

std::shared_ptr<vault::Store> Manager::AccountCredentialsVault() const {
  const ScopeInfo info = GetScopeInfo();
  if (!info.IsAuthenticated) return nullptr;
  return CredentialsVaultForScope(info.ScopeID);
}

std::string Manager::VaultBackend(const Context& ctx) {
  auto b = auth_vault_->Backend(ctx);
  return b ? *b : std::string();
}

// ---- listeners ----

std::function<void()> Manager::OnChange(std::function<void(const ChangeEvent&)> listener) {
  // An empty listener is not registered, as calling an empty std::function in notifyChange would
  // throw.
  if (!listener) return [] {};
  std::uint64_t id;
  {
    std::unique_lock lock(hooks_mu_);
    id = ++next_id_;
    hooks_[id] = std::move(listener);
  }
  // A remover called after the manager is gone does nothing.
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->hooks_mu_);
    self->hooks_.erase(id);
  };
}

// Call it without mu_, persist_mu_ or hooks_mu_ held. Listeners are copied out first, so one may
// add or remove listeners from inside its call; one removed during the round may still be called
// once.
void Manager::notifyChange(const std::optional<Session>& s, std::string_view reason) {
  const ScopeInfo info = scopeOf(s);
  ChangeEvent ev{.session = publicOf(s),
                 .reason = std::string(reason),
                 .scope_id = info.ScopeID,
                 .personal_memory_scope_id = info.PersonalMemoryScopeID,
                 .AccountRoot = info.AccountRoot};
  std::vector<std::function<void(const ChangeEvent&)>> hooks;
  {
    std::shared_lock lock(hooks_mu_);
    for (const auto& [id, h] : hooks_) hooks.push_back(h);
  }
  for (const auto& h : hooks) h(ev);
  if (publish_event_) {
    if (auto json = base::ToJSON(ev)) (void)publish_event_(kSessionChangedEvent, base::RawJSON(std::move(*json)));
  }
}

// ---- login hint ----

void Manager::writeLoginHint(std::string_view base_url, std::string_view email) {
  loginHintRecord r{.version = 1,
                    .baseUrl = NormalizeBaseURL(base_url),
                    .email = base::ToLower(base::TrimSpace(email))};
  if (auto json = base::ToJSON(r)) {
    (void)vault::WriteFileAtomic0600(base::Join(user_data_dir_, "auth-login-hint.json"), *json);
  }
}

void Manager::deleteLoginHint() { (void)base::RemoveOwnFile(base::Join(user_data_dir_, "auth-login-hint.json")); }

std::optional<PublicLoginHint> Manager::ReadLoginHint() {
  auto text = base::ReadOwnFile(base::Join(user_data_dir_, "auth-login-hint.json"), 1 << 16);
  if (!text) return std::nullopt;
  loginHintRecord r;
  if (!base::FromJSON(*text, r)) return std::nullopt;
  const std::string email = base::ToLower(base::TrimSpace(r.email));
  const std::string base_url = NormalizeBaseURL(r.baseUrl);
  if (email.empty() || base_url.empty()) return std::nullopt;
  // The hint may have been written under another channel, so its gateway is checked on each read,
  // and the file is deleted when that gateway is not allowed.
  if (!IsAuthBaseURLAllowedForChannel(base_url, channel_, is_packaged_)) {
    deleteLoginHint();
    return std::nullopt;
  }
  return PublicLoginHint{.baseUrl = base_url, .email = email};
}

// ---- gateway requests ----

Result<std::string> Manager::gatewayRequestRaw(const Context& ctx, std::string_view method, std::string_view base_url,
                                               std::string_view path, std::string_view bearer,
                                               const std::optional<std::string>& body) {
  const std::string url = NormalizeBaseURL(base_url) + std::string(path);
  // Errors found before anything is sent carry status 0 and the network flag, so isRefusal does
  // not take them for a rejected session.
  if (!IsSecureGatewayURL(base_url)) {
    return base::Unexpected(gatewayRequestError(0, "gateway base URL must use https", true));
  }
  if (auto st = base::ParseRequestURL(url); !st) {
    return base::Unexpected(gatewayRequestError(0, st.error().Message(), true));
  }
  base::HttpRequest req(std::string(method), url, body.value_or(std::string()));
  req.options.timeout = request_timeout_;
  req.options.max_body_bytes = 0;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("X-Molvek-Release-Channel", channel_);
  if (body) req.headers.Set("Content-Type", "application/json");
  const std::string_view tok = base::TrimSpace(bearer);
  if (!tok.empty()) req.headers.Set("Authorization", "Bearer " + std::string(tok));
  auto stream = http_client_->Open(ctx, req);
  if (!stream) return base::Unexpected(gatewayRequestError(0, stream.error().Message(), true));
  std::string raw;
  if (auto st = (*stream)->ReadAtMost(kMaxGatewayReplyBytes, raw); !st) {
    return base::Unexpected(gatewayRequestError(0, st.error().Message(), true));
  }
  // Status and text are copied before reset destroys the stream.
  const int status = (*stream)->status();
  const std::string status_text = (*stream)->status_text();
  stream->reset();
  replyEnvelope env;
  // A reply that is not the expected JSON is treated as an empty envelope, and the HTTP status
  // alone decides. An HTML page with 200 thus succeeds with empty data, and one with 503 fails
  // with the status text.
  if (!base::TrimSpace(raw).empty() && !base::FromJSON(raw, env)) env = replyEnvelope{};
  if (status >= 200 && status <= 299 && (!env.ok || *env.ok)) {
    const std::string_view data = base::TrimSpace(env.data.view());
    if (data.empty() || data == "null") return std::string();
    return std::string(data);
  }
  std::string message(base::TrimSpace(env.error));
  if (message.empty()) message = status_text;
  return base::Unexpected(gatewayRequestError(status, std::move(message), false));
}

// last_value_json is written as is, so it must already be valid JSON: a string through jsonString,
// or the word null for no tenant.
std::string Manager::clientBody(std::string_view last_key, std::string_view last_value_json) const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("appVersion");
  w.String(app_version_);
  w.Key("clientName");
  w.String(client_name_);
  w.Key("clientPlatform");
  w.String("darwin");
  w.Key(last_key);
  w.Raw(last_value_json);
  w.EndObject();
  return out;
}

namespace {
std::string jsonString(std::string_view s) {
  std::string out;
  base::JsonWriter w(out);
  w.String(s);
  return out;
}
}  // namespace

// The session token travels in the body, with no bearer. An incomplete payload becomes a 502 that
// is not a network error; handleRefreshError therefore marks the session unavailable and does not
// drop it.
Result<gatewayAuthPayload> Manager::requestAuthRefresh(const Context& ctx, std::string_view base_url,
                                                       std::string_view session_token) {
  gatewayAuthPayload p;
  MOLVEK_RETURN_IF_ERROR(gatewayRequestJSON(ctx, "POST", base_url, "/api/auth/refresh", "",
                                            clientBody("sessionToken", jsonString(session_token)), &p));
  if (auto v = p.validate(); !v) return base::Unexpected(gatewayRequestError(502, v.error().Message(), false));
  return p;
}

Result<gatewaySessionContext> Manager::fetchSessionContext(const Context& ctx, std::string_view base_url,
                                                           std::string_view access_token) {
  gatewaySessionContext c;
  MOLVEK_RETURN_IF_ERROR(
      gatewayRequestJSON(ctx, "GET", base_url, "/api/auth/session-context", access_token, std::nullopt, &c));
  return c;
}

// ---- tokens and refresh ----

void Manager::setSessionLocked(std::optional<Session> s) {
  // Needs mu_ held exclusively. Session and cached expiry change together, so EnsureValidToken
  // need not parse the token on its fresh path. Raising session_epoch_ is left to the caller.
  access_expiry_ms_ = s ? ReadJWTExpiryMs(s->AccessToken) : 0;
  session_ = std::move(s);
}

// Answers from memory while the token is fresh, otherwise through the shared refresh. force skips
// the fresh path, for a token the gateway rejected although its expiry looks good.
Result<TokenSnapshot> Manager::EnsureValidToken(const Context& ctx, bool force) {
  {
    // The fresh path copies only the snapshot; the token's expiry was read when it came.
    const std::int64_t now_ms = NowMs();
    std::shared_lock lock(mu_);
    if (!session_) return base::Unexpected(ErrUnauthenticated());
    if (!force && session_->Status == kStatusAuthenticated && !session_->AccessToken.empty() &&
        access_expiry_ms_ > 0 && access_expiry_ms_ - now_ms > kFreshMarginMs) {
      return TokenSnapshot{.access_token = session_->AccessToken,
                           .base_url = session_->BaseURL,
                           .expires_at_ms = access_expiry_ms_,
                           .tenant_id = tenantID(*session_),
                           .user_id = session_->User.id};
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(Session s, singleFlightRefresh(ctx));
  if (s.Status != kStatusAuthenticated || s.AccessToken.empty()) return base::Unexpected(ErrUnauthenticated());
  return snapshotOf(s);
}

// The first caller runs the refresh and the others wait for its result. Waiters may give up with
// their own context; the flight goes on.
Result<Session> Manager::singleFlightRefresh(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (auto flight = refresh_flight_) {
    lock.unlock();
    if (!flight->done.Wait(ctx)) {
      if (flight->done.IsClosed()) return singleFlightRefresh(ctx);
      return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
    }
    std::shared_lock rl(mu_);
    if (flight->err) return base::Unexpected(*flight->err);
    return *flight->session;
  }
  if (!session_) return base::Unexpected(ErrUnauthenticated());
  const Session origin = *session_;
  const std::uint64_t epoch = session_epoch_;
  auto flight = std::make_shared<inflightRefresh>();
  refresh_flight_ = flight;
  lock.unlock();

  // The result is shared, so the first caller's cancellation must not stop the refresh for the
  // others; the 15 second deadline still bounds it.
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRefreshDeadline);
  Result<Session> result = runRefresh(rctx, origin, epoch);
  cancel();

  lock.lock();
  // The result must be stored before done is closed, as waiters read it right after waking. The
  // flight is also unregistered first, so a caller arriving later starts a new one.
  if (result) {
    flight->session = *result;
  } else {
    flight->err = result.error();
  }
  if (refresh_flight_ == flight) refresh_flight_.reset();
  lock.unlock();
  flight->done.Close();
  return result;
}

// Needs mu_ held. The epoch catches a change even when the tokens are equal, for example after
// RefreshContext replaced only user data.
bool Manager::stillCurrentLocked(const Session& origin, std::uint64_t epoch) const {
  return session_epoch_ == epoch && session_ && sessionMatches(*session_, origin);
}

// Nothing means that the refresh may store its result. Otherwise the caller gets the session that
// replaced its origin, or unauthenticated after a logout, and the fetched result is dropped.
std::optional<Result<Session>> Manager::supersededLocked(const Session& origin, std::uint64_t epoch) const {
  if (stillCurrentLocked(origin, epoch)) return std::nullopt;
  if (!session_) return Result<Session>(base::Unexpected(ErrUnauthenticated()));
  return Result<Session>(*session_);
}

Result<Session> Manager::runRefresh(const Context& ctx, const Session& origin, std::uint64_t epoch) {
  if (!base::TrimSpace(origin.SessionToken).empty()) {
    auto payload = requestAuthRefresh(ctx, origin.BaseURL, origin.SessionToken);
    if (!payload) return handleRefreshError(payload.error(), origin, epoch);
    Session fresh = sessionFromPayload(*payload, origin.BaseURL);
    // Held from the check through the save to the swap, so no other writer can come between them.
    // mu_ is free during the save, which keeps readers going. If saving fails, memory keeps the
    // old session.
    std::unique_lock persist(persist_mu_);
    {
      std::shared_lock rl(mu_);
      if (auto other = supersededLocked(origin, epoch)) return std::move(*other);
    }
    MOLVEK_RETURN_IF_ERROR(saveSession(ctx, fresh));
    {
      std::unique_lock wl(mu_);
      setSessionLocked(fresh);
      ++session_epoch_;
    }
    persist.unlock();
    notifyChange(fresh, "refresh");
    return fresh;
  }
  // Without a session token only the user, tenant and realm are renewed, and the access token is
  // kept. Nothing is saved, as acceptStored would refuse a record without a session token.
  auto sc = fetchSessionContext(ctx, origin.BaseURL, origin.AccessToken);
  if (!sc) return handleRefreshError(sc.error(), origin, epoch);
  Session fresh = origin;
  fresh.Status = std::string(kStatusAuthenticated);
  fresh.User = sc->user;
  fresh.CurrentTenant = sc->currentTenant;
  fresh.DeploymentRealm = sc->deploymentRealm ? ParseDeploymentRealm(*sc->deploymentRealm) : std::string();
  {
    std::lock_guard persist(persist_mu_);
    std::unique_lock wl(mu_);
    if (auto other = supersededLocked(origin, epoch)) return std::move(*other);
    setSessionLocked(fresh);
    ++session_epoch_;
  }
  notifyChange(fresh, "refresh");
  return fresh;
}

// A refusal deletes the session and reports it as expired. Other failures keep the session and its
// session token, clear the access token and mark it unavailable, so a later call can try again. If
// another session took over meanwhile, the refusal concerns the old one and the current session is
// returned.
Result<Session> Manager::handleRefreshError(const Error& err, const Session& origin, std::uint64_t epoch) {
  if (isRefusal(err)) {
    std::unique_lock persist(persist_mu_);
    {
      std::shared_lock rl(mu_);
      if (auto other = supersededLocked(origin, epoch)) return std::move(*other);
    }
    (void)clearStoredSession(base::Background());
    {
      std::unique_lock wl(mu_);
      setSessionLocked(std::nullopt);
      ++session_epoch_;
    }
    persist.unlock();
    notifyChange(std::nullopt, "expired");
    return base::Unexpected(ErrUnauthenticated());
  }
  Session down = origin;
  down.Status = std::string(kStatusUnavailable);
  down.AccessToken.clear();
  {
    std::lock_guard persist(persist_mu_);
    std::unique_lock wl(mu_);
    // Identity and session token are unchanged here, so session_epoch_ stays as it is and no
    // listener is called.
    if (stillCurrentLocked(origin, epoch)) setSessionLocked(down);
  }
  return base::Unexpected(Error(ErrUnavailable().Message() + ": " + err.Message()).WithCause(ErrUnavailable()));
}

// Returns nothing when there is no session or the gateway refused it. When the gateway cannot be
// reached, the session marked unavailable is returned, so the app can still show its user.
std::optional<PublicAuthSession> Manager::RestoreSession(const Context& ctx) {
  if (!CurrentSession()) return std::nullopt;
  auto s = singleFlightRefresh(ctx);
  if (s) return publicOf(*s);
  if (base::Is(s.error(), ErrUnauthenticated())) return std::nullopt;
  return PublicSession();
}

// Retries once, and only after a 401. forced_err is set when the renewal itself failed, so callers
// can tell a lost session from a failed request; snap is updated so that they see the token and
// gateway last used.
Status Manager::withRetryOn401(const Context& ctx, TokenSnapshot& snap,
                               const std::function<Status(const TokenSnapshot&)>& req,
                               std::optional<Error>* forced_err) {
  auto st = req(snap);
  if (st || !is401(st.error())) return st;
  auto forced = EnsureValidToken(ctx, true);
  if (!forced) {
    *forced_err = forced.error();
    return base::Unexpected(forced.error());
  }
  snap = *forced;
  return req(snap);
}

// Having no session is a normal outcome here: the result is empty, not an error. If no token could
// be had for another reason, the current session is returned as it stands.
Result<std::optional<PublicAuthSession>> Manager::RefreshContext(const Context& ctx) {
  auto snap = EnsureValidToken(ctx, false);
  if (!snap) {
    if (base::Is(snap.error(), ErrUnauthenticated())) return std::optional<PublicAuthSession>();
    return PublicSession();
  }
  gatewaySessionContext sc;
  std::optional<Error> forced_err;
  auto st = withRetryOn401(ctx, *snap, [&](const TokenSnapshot& t) -> Status {
    auto r = fetchSessionContext(ctx, t.base_url, t.access_token);
    if (!r) return base::Unexpected(r.error());
    sc = std::move(*r);
    return base::OkStatus();
  }, &forced_err);
  if (!st) {
    if (forced_err && base::Is(*forced_err, ErrUnauthenticated())) return std::optional<PublicAuthSession>();
    return base::Unexpected(st.error());
  }
  Session s;
  {
    std::unique_lock persist(persist_mu_);
    // Read again under persist_mu_, because a refresh during the request may have changed the
    // tokens; an earlier copy would bring the old ones back. No session here means a logout came
    // first.
    auto cur = CurrentSession();
    if (!cur) return std::optional<PublicAuthSession>();
    s = *cur;
    s.Status = std::string(kStatusAuthenticated);
    s.User = sc.user;
    s.CurrentTenant = sc.currentTenant;
    s.DeploymentRealm = sc.deploymentRealm ? ParseDeploymentRealm(*sc.deploymentRealm) : std::string();
    MOLVEK_RETURN_IF_ERROR(saveSession(ctx, s));
    std::unique_lock wl(mu_);
    setSessionLocked(s);
    ++session_epoch_;
  }
  if (!base::TrimSpace(s.User.email).empty()) writeLoginHint(s.BaseURL, s.User.email);
  notifyChange(s, "refresh");
  return publicOf(s);
}

Result<PublicAuthSession> Manager::SwitchTenant(const Context& ctx, std::optional<std::string> tenant_id) {
  auto unauth = [](const Error& cause) {
    return MakeError("AUTH_SWITCH_TENANT_UNAUTHENTICATED", "not authenticated", 401, cause);
  };
  auto snap = EnsureValidToken(ctx, false);
  if (!snap) return base::Unexpected(unauth(snap.error()));
  // A missing tenant id is sent as JSON null, which differs from an empty string.
  const std::string tenant_json = tenant_id ? jsonString(*tenant_id) : std::string("null");
  gatewayAuthPayload p;
  std::optional<Error> forced_err;
  auto st = withRetryOn401(ctx, *snap, [&](const TokenSnapshot& t) -> Status {
    // Cleared for each attempt, so fields from the first reply cannot survive into the retry.
    p = gatewayAuthPayload{};
    return gatewayRequestJSON(ctx, "POST", t.base_url, "/api/auth/switch-tenant", t.access_token,
                              clientBody("tenantId", tenant_json), &p);
  }, &forced_err);
  if (!st) {
    if (forced_err) return base::Unexpected(unauth(*forced_err));
    return base::Unexpected(mapGatewayError(st.error()));
  }
  if (auto v = p.validate(); !v) {
    return base::Unexpected(MakeError("AUTH_INVALID_PAYLOAD", v.error().Message(), 502, v.error()));
  }
  Session s = sessionFromPayload(p, snap->base_url);
  {
    std::lock_guard persist(persist_mu_);
    MOLVEK_RETURN_IF_ERROR(saveSession(ctx, s));
    std::unique_lock wl(mu_);
    setSessionLocked(s);
    ++session_epoch_;
  }
  notifyChange(s, "switch_tenant");
  return *publicOf(s);
}

Status Manager::Logout(const Context& ctx) {
  // The gateway call is best effort, limited to 5 seconds, and its result is ignored: the local
  // session goes even when offline.
  if (auto copy = CurrentSession();
      copy && !base::TrimSpace(copy->SessionToken).empty() && !base::TrimSpace(copy->BaseURL).empty()) {
    auto [lctx, cancel] = base::WithTimeout(ctx, kLogoutDeadline);
    (void)gatewayRequestRaw(lctx, "POST", copy->BaseURL, "/api/auth/logout", "",
                            "{\"sessionToken\":" + jsonString(copy->SessionToken) + "}");
    cancel();
  }
  Status cleared;
  {
    std::lock_guard persist(persist_mu_);
    // Memory is cleared even when the vault is not, and the vault's error is returned after
    // listeners have been told. Background is used so a cancelled caller cannot leave the stored
    // session behind. The new epoch stops a running refresh from restoring it.
    cleared = clearStoredSession(base::Background());
    std::unique_lock wl(mu_);
    setSessionLocked(std::nullopt);
    ++session_epoch_;
  }
  notifyChange(std::nullopt, "logout");
  return cleared;
}

// Without a session the list is empty and no error is returned; a token that could not be renewed
// for another reason is reported as an error.
Result<std::vector<TenantMembership>> Manager::ListTenants(const Context& ctx) {
  auto snap = EnsureValidToken(ctx, false);
  if (!snap) {
    if (base::Is(snap.error(), ErrUnauthenticated())) return std::vector<TenantMembership>{};
    return base::Unexpected(snap.error());
  }
  gatewayTenantList list;
  std::optional<Error> forced_err;
  auto st = withRetryOn401(ctx, *snap, [&](const TokenSnapshot& t) -> Status {
    list = gatewayTenantList{};
    return gatewayRequestJSON(ctx, "GET", t.base_url, "/api/tenants", t.access_token, std::nullopt, &list);
  }, &forced_err);
  if (!st) {
    if (forced_err) {
      if (base::Is(*forced_err, ErrUnauthenticated())) return std::vector<TenantMembership>{};
      return base::Unexpected(*forced_err);
    }
    return base::Unexpected(mapGatewayError(st.error()));
  }
  return std::move(list.items);
}

}  // namespace molvek::auth
