// The account session manager: the one signed-in account of a user data folder, kept in the
// encrypted vault file auth.vault, with single-flight token refresh, tenant switch and list,
// sign-out, change listeners and the browser sign-in over a loopback callback.
//
//   auto mgr = NewManager({.DataDir = dir, .AppVersion = "1.52.2"});
//   auto tok = mgr->EnsureValidToken(ctx, false);   // refreshes at most once for all callers
//   auto off = mgr->OnChange([](const ChangeEvent& e) { ... });
//   mgr->Close();
//
// No token ever appears in an error text, a change event or a public view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/gateway.h"
#include "internal/auth/scope.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/vault/vault.h"

namespace molvek::auth {

inline constexpr std::string_view kStatusAuthenticated = "authenticated";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kSessionChangedEvent = "auth.session.changed";
inline constexpr std::string_view kBrowserLoginFailedEvent = "auth.browser_login.failed";
inline constexpr std::string_view kSessionVaultKey = "auth/session";

struct Session {
  std::string Status;
  std::string UnavailableReason;
  std::string BaseURL;
  std::string SessionToken;
  std::string AccessToken;
  AuthUser User;
  std::optional<TenantMembership> CurrentTenant;
  std::string DeploymentRealm;
};

struct PublicAuthSession {
  std::string deploymentRealm;
  std::string status;
  std::string unavailableReason;
  std::string baseUrl;
  AuthUser user;
  std::optional<TenantMembership> currentTenant;
};

struct TokenSnapshot {
  std::string access_token;
  std::string base_url;
  std::int64_t expires_at_ms = 0;
  std::string tenant_id;
  std::string user_id;
};

struct ChangeEvent {
  std::optional<PublicAuthSession> session;
  std::string reason;
  std::string scope_id;
  std::string personal_memory_scope_id;
  std::string AccountRoot;  // never serialised
};

struct PublicLoginHint {
  std::string baseUrl;
  std::string email;
};

struct StartBrowserLoginInput {
  std::string Locale;
  std::string BaseURL;
  bool Fresh = false;
  std::optional<bool> IsPackaged;
  std::string Channel;
};

struct StartBrowserLoginResult {
  std::string login_url;
  std::string state;
  std::string callback_url;
};

struct RedeemBrowserLoginInput {
  std::string code;
  std::string state;
  std::string base_url;
  std::string callback_url;
};

using PublishEventFunc = std::function<base::Status(std::string_view event, const base::RawJSON& data)>;

struct Options {
  std::string UserDataDir;
  std::string DataDir;
  std::string ReleaseChannel;
  bool IsPackaged = false;
  std::string AppVersion;
  std::string ClientName;
  base::HttpClient* HTTPClient = nullptr;  // absent: the shared client
  std::chrono::milliseconds RequestTimeout{15000};
  std::shared_ptr<vault::KeyProvider> KeyProvider;
  // A reader (a status): the default key provider creates no key file.
  bool ReadOnly = false;
  std::function<std::chrono::system_clock::time_point()> Now;
  PublishEventFunc PublishEvent;
};

// Expiry of a JWT in Unix milliseconds; 0 when unreadable.
std::int64_t ReadJWTExpiryMs(std::string_view token);
// More than 60 s left at now.
bool IsAccessTokenFresh(std::string_view token, std::chrono::system_clock::time_point now);

// Code, state and base address of a pasted callback address or query; false when not one.
struct ParsedBrowserCallback {
  std::string code;
  std::string state;
  std::string base_url;
  bool ok = false;
};
ParsedBrowserCallback ParseBrowserLoginCallback(std::string_view raw);

class loopbackLoginServer;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Close();
  std::function<void()> OnChange(std::function<void(const ChangeEvent&)> listener);
  std::string VaultBackend(const base::Context& ctx);
  ScopeInfo GetScopeInfo() const;
  std::shared_ptr<vault::Store> AccountCredentialsVault() const;
  std::shared_ptr<vault::Store> CredentialsVaultForScope(std::string_view scope_id) const;
  std::optional<PublicAuthSession> PublicSession() const;
  std::optional<Session> CurrentSession() const;
  bool IsAuthenticated() const;
  base::Result<TokenSnapshot> EnsureValidToken(const base::Context& ctx, bool force);
  std::optional<PublicAuthSession> RestoreSession(const base::Context& ctx);
  base::Result<std::optional<PublicAuthSession>> RefreshContext(const base::Context& ctx);
  base::Result<PublicAuthSession> SwitchTenant(const base::Context& ctx, std::optional<std::string> tenant_id);
  // Signs out; fails only when the stored session could not be removed from disk (the session
  // is gone from memory either way).
  base::Status Logout(const base::Context& ctx);
  base::Result<std::vector<TenantMembership>> ListTenants(const base::Context& ctx);
  std::optional<PublicLoginHint> ReadLoginHint();
  std::string AccountsRootDir() const;
  std::string ReleaseChannel() const { return channel_; }
  const std::string& UserDataDir() const { return user_data_dir_; }
  // Why a stored session was not loaded while it was left in place ("" when none): the
  // record is kept, never wiped, and the operator is told.
  std::string StoredSessionProblem() const;

  base::Result<StartBrowserLoginResult> StartBrowserLogin(const base::Context& ctx, StartBrowserLoginInput input);
  void CancelBrowserLogin(const base::Context& ctx);
  base::Result<PublicAuthSession> RedeemBrowserLogin(const base::Context& ctx, RedeemBrowserLoginInput input);

  // One request to the gateway; out (when given) receives the reply's data.
  template <class T>
  base::Status gatewayRequestJSON(const base::Context& ctx, std::string_view method, std::string_view base_url,
                                  std::string_view path, std::string_view bearer,
                                  const std::optional<std::string>& body, T* out) {
    MOLVEK_ASSIGN_OR_RETURN(std::string data, gatewayRequestRaw(ctx, method, base_url, path, bearer, body));
    if (out == nullptr || data.empty()) return base::OkStatus();
    if (auto st = base::FromJSON(data, *out); !st) {
      return base::Unexpected(gatewayRequestError(502, "decode gateway response: " + st.error().Message(), false));
    }
    return base::OkStatus();
  }

 private:
  friend class loopbackLoginServer;
  struct inflightRefresh {
    base::Signal done;
    std::optional<Session> session;
    std::optional<base::Error> err;
  };

  std::int64_t NowMs() const;
  // The reply's data (trimmed; empty for none or null) of a successful request.
  base::Result<std::string> gatewayRequestRaw(const base::Context& ctx, std::string_view method,
                                              std::string_view base_url, std::string_view path,
                                              std::string_view bearer, const std::optional<std::string>& body);
  base::Result<gatewayAuthPayload> requestAuthRefresh(const base::Context& ctx, std::string_view base_url,
                                                      std::string_view session_token);
  base::Result<gatewaySessionContext> fetchSessionContext(const base::Context& ctx, std::string_view base_url,
                                                          std::string_view access_token);
  std::string clientBody(std::string_view last_key, std::string_view last_value_json) const;

  void loadStoredSession();
  std::optional<Session> acceptStored(std::string_view json, bool* refused_base);
  base::Status saveSession(const base::Context& ctx, const std::optional<Session>& s);
  base::Status clearStoredSession(const base::Context& ctx);
  Session sessionFromPayload(const gatewayAuthPayload& p, std::string_view base_url) const;
  ScopeInfo scopeOf(const std::optional<Session>& s) const;
  std::optional<PublicAuthSession> publicOf(const std::optional<Session>& s) const;
  void notifyChange(const std::optional<Session>& s, std::string_view reason);
  void writeLoginHint(std::string_view base_url, std::string_view email);
  void deleteLoginHint();
  bool stillCurrentLocked(const Session& origin, std::uint64_t epoch) const;
  // Under mu_: what a refresh whose origin is no longer current answers (the current session,
  // or ErrUnauthenticated), or none while it is current.
  std::optional<base::Result<Session>> supersededLocked(const Session& origin, std::uint64_t epoch) const;
  // Replaces the session under mu_ held for writing, with the access token's expiry read once.
  void setSessionLocked(std::optional<Session> s);

  base::Result<Session> singleFlightRefresh(const base::Context& ctx);
  base::Result<Session> runRefresh(const base::Context& ctx, const Session& origin, std::uint64_t epoch);
  base::Result<Session> handleRefreshError(const base::Error& err, const Session& origin, std::uint64_t epoch);
  // Runs req with the token, and once more after a forced refresh when it was refused with 401.
  base::Status withRetryOn401(const base::Context& ctx, TokenSnapshot& snap,
                              const std::function<base::Status(const TokenSnapshot&)>& req,
                              std::optional<base::Error>* forced_err);

  // Browser sign-in.
  std::string pendingPath() const;
  base::Status writePendingState(std::string_view state);
  std::optional<std::string> readPendingState();
  base::Error pendingCheck(std::string_view state, bool* ok);
  // Redeems the browser's hand-off; a failure is published as kBrowserLoginFailedEvent.
  bool redeemFromCallback(std::string code, std::string state, std::string base_url);
  void publishBrowserLoginFailed(const base::Error& err);
  std::shared_ptr<loopbackLoginServer> takeServer(std::uint64_t* epoch_out, bool bump);

  std::string user_data_dir_;
  std::string account_root_dir_;
  std::string channel_;
  bool is_packaged_ = false;
  std::string app_version_;
  std::string client_name_;
  base::HttpClient* http_client_ = nullptr;
  std::chrono::milliseconds request_timeout_;
  std::shared_ptr<vault::KeyProvider> key_provider_;
  std::shared_ptr<vault::Store> auth_vault_;
  std::function<std::chrono::system_clock::time_point()> now_;
  PublishEventFunc publish_event_;

  mutable std::shared_mutex mu_;
  std::optional<Session> session_;
  std::int64_t access_expiry_ms_ = 0;  // ReadJWTExpiryMs of the session's access token
  std::uint64_t session_epoch_ = 0;
  std::shared_ptr<inflightRefresh> refresh_flight_;
  std::mutex persist_mu_;
  mutable std::shared_mutex hooks_mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void(const ChangeEvent&)>> hooks_;
  std::mutex login_mu_;
  std::uint64_t login_epoch_ = 0;
  std::shared_ptr<loopbackLoginServer> loopback_srv_;
  std::string stored_problem_;
  // Redemption tasks started by callbacks; waited for by the destructor.
  base::TaskGroup tasks_;
};

std::shared_ptr<Manager> NewManager(Options options);

}  // namespace molvek::auth

template <>
struct molvek::base::JsonFields<molvek::auth::PublicAuthSession> {
  using T = molvek::auth::PublicAuthSession;
  static constexpr std::string_view kName = "PublicAuthSession";
  static constexpr auto kFields = std::make_tuple(
      JsonField("deploymentRealm", &T::deploymentRealm, kOmitEmpty), JsonField("status", &T::status),
      JsonField("unavailableReason", &T::unavailableReason, kOmitEmpty), JsonField("baseUrl", &T::baseUrl),
      JsonField("user", &T::user), JsonField("currentTenant", &T::currentTenant));
};

template <>
struct molvek::base::JsonFields<molvek::auth::TokenSnapshot> {
  using T = molvek::auth::TokenSnapshot;
  static constexpr std::string_view kName = "TokenSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("access_token", &T::access_token), JsonField("base_url", &T::base_url),
      JsonField("expires_at_ms", &T::expires_at_ms), JsonField("tenant_id", &T::tenant_id),
      JsonField("user_id", &T::user_id));
};

template <>
struct molvek::base::JsonFields<molvek::auth::ChangeEvent> {
  using T = molvek::auth::ChangeEvent;
  static constexpr std::string_view kName = "ChangeEvent";
  static constexpr auto kFields = std::make_tuple(JsonField("session", &T::session), JsonField("reason", &T::reason),
                                                  JsonField("scope_id", &T::scope_id),
                                                  JsonField("personal_memory_scope_id", &T::personal_memory_scope_id));
};

template <>
struct molvek::base::JsonFields<molvek::auth::PublicLoginHint> {
  using T = molvek::auth::PublicLoginHint;
  static constexpr std::string_view kName = "PublicLoginHint";
  static constexpr auto kFields = std::make_tuple(JsonField("baseUrl", &T::baseUrl), JsonField("email", &T::email));
};

template <>
struct molvek::base::JsonFields<molvek::auth::StartBrowserLoginResult> {
  using T = molvek::auth::StartBrowserLoginResult;
  static constexpr std::string_view kName = "StartBrowserLoginResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("login_url", &T::login_url), JsonField("state", &T::state),
                      JsonField("callback_url", &T::callback_url, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::auth::RedeemBrowserLoginInput> {
  using T = molvek::auth::RedeemBrowserLoginInput;
  static constexpr std::string_view kName = "RedeemBrowserLoginInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("code", &T::code, kOmitEmpty), JsonField("state", &T::state, kOmitEmpty),
      JsonField("base_url", &T::base_url, kOmitEmpty), JsonField("callback_url", &T::callback_url, kOmitEmpty));
};
