// The OAuth client side of MCP servers over HTTP: authorization-server discovery (protected
// resource metadata, authorization-server metadata, OpenID discovery, fallback endpoints),
// scope selection, client identity (client ID metadata documents or dynamic registration),
// PKCE, the loopback callback listener, the token endpoint, tokens for connections with a
// single refresh per server, status, and logout with revocation.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::string token, oauthAccessToken(ctx, entry, creds, spec));
//   // the server refused it:
//   MOLVEK_ASSIGN_OR_RETURN(token, oauthRetryAfterRejection(ctx, entry, token, creds, spec));
//
// Every failure is an error whose text is an upper-case code; no token, code, secret or
// verifier ever appears in an error text.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/mcp/oauth_store.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp {

struct asMetadata {
  std::string issuer;  // empty: none
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::string revocation_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  bool client_id_metadata_document_supported = false;
  bool authorization_response_iss_parameter_supported = false;
};

struct metadataResolution {
  asMetadata meta;
  bool discovered = false;
  std::vector<std::string> resourceScopes;
};

// A discovery or registration failure; its text is the code.
struct oauthFailure final : base::ErrorDetail {
  std::string code;
};
base::Error newOAuthFailure(std::string_view code);
bool isOAuthFailure(const base::Error& err);

enum class tokenOutcome { success, transient, clientRejected, grantRejected };

struct OAuthStatusResult {
  std::string name;
  std::string mode;
  std::string state;
  std::vector<std::string> scopes;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> issuer;
  std::string toJSON() const;
};

inline constexpr std::size_t kOAuthMaxBody = std::size_t{1} << 20;

bool getJSON(const base::Context& ctx, const std::string& url, boost::json::value& out);
std::string fetchWWWAuthenticate(const base::Context& ctx, const std::string& resource);
std::map<std::string, std::string> parseChallenge(std::string_view challenge);
std::vector<std::string> wellKnownPaths(std::string_view resource_url);
std::vector<std::string> asDiscoveryURLs(std::string_view server_url);
base::Result<std::optional<asMetadata>> discoverAS(const base::Context& ctx, const std::string& base_url,
                                                   std::string_view expected_issuer, bool allow_missing_issuer);
base::Result<std::optional<metadataResolution>> discoverFromPRM(const base::Context& ctx, const std::string& prm_url,
                                                                bool allow_missing_issuer);
base::Result<metadataResolution> resolveMetadata(const base::Context& ctx, const std::string& resource,
                                                 std::string_view challenge, bool allow_missing_issuer);
bool httpServerPublishesOAuth(const base::Context& ctx, const std::string& resource);
base::Result<std::shared_ptr<const asMetadata>> entryMetadata(const base::Context& ctx, oauthEntry& entry,
                                                              const std::string& resource);
std::vector<std::string> selectScopes(const std::vector<std::string>& configured, std::string_view challenge_scope,
                                      const metadataResolution& res);

std::string activeCIMDBase(const config::AppConfig& cfg);
std::string normalizeCIMDBase(std::string_view text);
std::string oauthCallbackID(std::string_view resource);
struct cimdResult {
  std::string clientID;
  std::string redirectURI;
  bool ok = false;
};
cimdResult cimdRegistration(const asMetadata& meta, std::string_view redirect_uri, std::string_view resource,
                            std::string_view base);
struct registeredClient {
  std::string clientID;
  std::optional<std::string> clientSecret;
};
base::Result<registeredClient> registerClient(const base::Context& ctx, const std::string& endpoint,
                                              std::string_view redirect_uri, const std::vector<std::string>& scopes);

// The loopback listener of one login. Close wakes a waiting accept at once.
class callbackListener {
 public:
  ~callbackListener();
  int port() const { return port_; }
  void close();
  int fd() const { return fd_; }

 private:
  friend base::Result<std::shared_ptr<callbackListener>> listenLoopback(int port);
  callbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};
base::Result<std::shared_ptr<callbackListener>> listenLoopback(int port);

int savedRedirectPort(const std::optional<storedCredentials>& rec);
struct boundCallback {
  std::shared_ptr<callbackListener> listener;
  bool needsRegistration = false;
};
base::Result<boundCallback> bindCallback(const std::optional<storedCredentials>& rec, const ServerSpec& spec);
base::Result<std::string> waitForCallback(const base::Context& ctx, callbackListener& listener,
                                          std::string_view redirect_uri, std::string_view state,
                                          const asMetadata& meta);

struct tokenAnswer {
  boost::json::object body;
  tokenOutcome outcome = tokenOutcome::transient;
  std::optional<base::Error> err;
};
tokenAnswer postToken(const base::Context& ctx, const std::string& endpoint, std::map<std::string, std::string> form,
                      std::string_view client_id, const std::optional<std::string>& client_secret);
std::vector<std::string> scopesFromResponse(const boost::json::object& answer,
                                            const std::vector<std::string>& requested);
base::Result<std::string> randomToken(std::size_t bytes);
std::string pkceChallenge(std::string_view verifier);
std::optional<base::Error> stepErr(const base::Context& ctx, std::optional<base::Error> err);
base::Error stepErrOr(const base::Context& ctx, base::Error err);
bool sameOrigin(std::string_view a, std::string_view b);
bool sameIssuer(std::string_view a, std::string_view b);

std::pair<std::string, tokenOutcome> refreshStored(const base::Context& ctx, oauthEntry& entry, credentialStore& view,
                                                   const storedCredentials& rec, const ServerSpec& spec);
base::Result<std::string> oauthAccessToken(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                           std::shared_ptr<CredentialStore> creds, const ServerSpec& spec);
base::Result<std::string> oauthRetryAfterRejection(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                                   std::string_view rejected, std::shared_ptr<CredentialStore> creds,
                                                   const ServerSpec& spec);

std::optional<ServerSpec> findServerSpec(std::string_view cwd, std::string_view name, const config::AppConfig& cfg);
base::Result<OAuthStatusResult> OAuthStatus(std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds, const config::AppConfig& cfg);
// The logout answer as compact JSON: {"name":..., "status":"logged_out"}.
base::Result<std::string> OAuthLogout(const base::Context& ctx, std::string_view cwd, std::string_view name,
                                      std::shared_ptr<CredentialStore> creds, const config::AppConfig& cfg);
// The status and logout answers as the mcp.oauth methods give them, for callers without a
// sign-in manager.
base::Result<base::RawJSON> OAuthStatusJSON(const config::AppConfig& cfg, std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds);
base::Result<base::RawJSON> OAuthLogoutJSON(const base::Context& ctx, const config::AppConfig& cfg,
                                            std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds);
base::Status clearOAuthCredentials(const base::Context& ctx, std::shared_ptr<CredentialStore> creds,
                                   const ServerSpec& spec);
void revokeToken(const base::Context& ctx, const std::string& resource, const storedCredentials& rec);

// Authorization request URL: the endpoint's own query kept, ours set, keys sorted.
base::Result<std::string> buildAuthorizationURL(std::string_view endpoint,
                                                const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace molvek::mcp
