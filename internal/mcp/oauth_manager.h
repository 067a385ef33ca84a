// The interactive MCP sign-in: a login prepares the authorization request, waits up to 300 s
// for the browser's redirect on its own loopback listener (or a callback a client relays),
// exchanges the code, stores the tokens in the account that was signed in when it began,
// lists the server's tools once, and ends with one "mcp.oauth.completed" event.
//
//   auto mgr = std::make_shared<OAuthLoginManager>(creds, publish);
//   MOLVEK_ASSIGN_OR_RETURN(OAuthStartResult s, mgr->BeginLogin(ctx, cfg, cwd, "notion"));
//   // open s.auth_url in a browser; or relay: mgr->Callback(ctx, "notion", {s.login_id, code, state})
//   mgr->Cancel("", "");   // every pending login
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/config/app_config.h"
#include "internal/mcp/methods.h"
#include "internal/mcp/oauth_flow.h"
#include "internal/mcp/oauth_store.h"

namespace molvek::mcp {

inline constexpr std::string_view kOAuthCompletedEvent = "mcp.oauth.completed";
inline constexpr std::chrono::seconds kOAuthLoginLifetime{300};

using OAuthPublishFunc = std::function<base::Status(std::string_view event, const base::RawJSON& data)>;

struct OAuthStartResult {
  std::string login_id;
  std::string auth_url;
  std::string redirect_uri;
  std::int64_t expires_at = 0;
  std::string toJSON() const;
};

struct OAuthCallbackInput {
  std::string login_id;
  std::string code;
  std::string state;
  std::string iss;
};

struct OAuthLoginResult {
  std::string name;
  std::string status = "authorized";
  std::vector<std::string> scopes;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> issuer;
  int tools_count = 0;
  std::string toJSON() const;
};

struct pendingOAuthLogin;

class OAuthLoginManager final : public OAuthManager {
 public:
  OAuthLoginManager(std::shared_ptr<CredentialStore> creds, OAuthPublishFunc publish);
  // Cancels every pending login and waits for their tasks.
  ~OAuthLoginManager() override;
  OAuthLoginManager(const OAuthLoginManager&) = delete;
  OAuthLoginManager& operator=(const OAuthLoginManager&) = delete;

  base::Result<OAuthStartResult> BeginLogin(const base::Context& ctx, const config::AppConfig& cfg,
                                            std::string_view cwd, std::string_view name);
  // The answers of the mcp.oauth methods: the start record and the logout answer as JSON.
  base::Result<base::RawJSON> Start(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                    std::string_view name) override;
  base::Result<OAuthLoginResult> Callback(const base::Context& ctx, std::string_view name, OAuthCallbackInput input);
  bool Cancel(std::string_view name, std::string_view login_id);
  base::Result<base::RawJSON> Logout(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                     std::string_view name) override;
  std::shared_ptr<CredentialStore> Credentials() const override { return creds_; }
  std::size_t PendingCount() const;

 private:
  std::shared_ptr<pendingOAuthLogin> findPending(std::string_view name, std::string_view login_id);
  void removePending(const std::string& login_id);
  void runPendingLogin(std::shared_ptr<pendingOAuthLogin> login);
  base::Result<OAuthLoginResult> finishTokenExchange(pendingOAuthLogin& login, const std::string& code);
  void emitCompleted(const std::string& data);

  std::shared_ptr<CredentialStore> creds_;
  OAuthPublishFunc publish_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<pendingOAuthLogin>> pending_;
  base::TaskGroup tasks_;
};

// The manager's operations that tolerate an absent manager.
base::Result<OAuthStartResult> StartLogin(OAuthLoginManager* m, const base::Context& ctx, const config::AppConfig& cfg,
                                          std::string_view cwd, std::string_view name);
base::Result<OAuthLoginResult> RelayCallback(OAuthLoginManager* m, const base::Context& ctx, std::string_view name,
                                             OAuthCallbackInput input);
bool CancelLogins(OAuthLoginManager* m, std::string_view name, std::string_view login_id);
base::Result<base::RawJSON> LogoutServer(OAuthLoginManager* m, const base::Context& ctx, const config::AppConfig& cfg,
                                       std::string_view cwd, std::string_view name);

}  // namespace molvek::mcp
