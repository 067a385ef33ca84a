// MCP OAuth credentials: the per-account credential store over the signed-in account's
// credentials vault, the stored record, and the process-wide per-server OAuth entries whose
// generation counter invalidates every load and save that began before a sign-out, an
// account switch or a logout.
//
//   auto creds = NewVaultCredentialStore([&] { return VaultResolution{vault, scope_key, true}; });
//   MOLVEK_ASSIGN_OR_RETURN(std::optional<storedCredentials> rec, storedCredentialsFor(ctx, creds.get(), spec));
//   ResetAllOAuthState();   // every snapshot taken before now fails with MCP_OAUTH_INVALIDATED
//
// Lock order per entry: refresh, then transition, then credential, then metaMu; oauthMu
// (the tables) is taken last and never held while an entry lock is taken.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcp/spec.h"

namespace molvek::vault {
class Store;
}

namespace molvek::mcp {

inline constexpr std::string_view kOAuthHostUnavailable = "MCP_OAUTH_HOST_UNAVAILABLE";
inline constexpr std::string_view kOAuthAccountRequired = "MCP_OAUTH_ACCOUNT_REQUIRED";
inline constexpr std::string_view kOAuthInvalidated = "MCP_OAUTH_INVALIDATED";

// An error carrying the code as data; its text is the code itself.
base::Error oauthCodeError(std::string_view code);
// Whether the error's own code is `code`.
bool hasCode(const base::Error& err, std::string_view code);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Status Delete(const base::Context& ctx, std::string_view server, std::string_view resource) = 0;
  // An account is signed in and its vault can be reached.
  virtual bool IsAuthenticated() = 0;
  // The stored JSON text; empty when nothing usable is stored.
  virtual base::Result<std::string> Load(const base::Context& ctx, std::string_view server,
                                         std::string_view resource) = 0;
  virtual base::Status Save(const base::Context& ctx, std::string_view server, std::string_view resource,
                            const boost::json::value& value) = 0;
  virtual std::string ScopeKey() = 0;
};

struct VaultResolution {
  std::shared_ptr<vault::Store> vault;
  std::string scope_key;
  bool signed_in = false;
};
// Called afresh on every operation, so the store follows account switches at once.
using VaultResolver = std::function<VaultResolution()>;

// The store of the account signed in now; an absent resolver makes every call unavailable.
std::shared_ptr<CredentialStore> NewVaultCredentialStore(VaultResolver resolve);
// Serves only the account scope `base` has now: once the base's scope key changes, every
// load, save and delete fails with MCP_OAUTH_INVALIDATED.
std::shared_ptr<CredentialStore> newScopeBoundCredentialStore(std::shared_ptr<CredentialStore> base);

// "mcp:oauth:" + the server id + ":" + the resource. A ':' or '%' inside the server id is
// percent-escaped, so one server's key never begins with another's prefix ("a" vs "a:b").
std::string vaultKey(std::string_view server, std::string_view resource);
std::string vaultServerPrefix(std::string_view server);

struct storedCredentials {
  std::string client_id;
  std::optional<boost::json::object> token_response;  // none: null
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;
  std::optional<std::string> issuer;
  std::optional<std::string> server_url;
  std::optional<std::string> client_secret;
  std::optional<std::string> redirect_uri;

  bool holdsToken() const { return token_response.has_value(); }
  // The token response's member as a string, empty when absent or not a string.
  std::string tokenString(std::string_view member) const;
  std::string accessToken() const { return tokenString("access_token"); }
  std::string refreshToken() const { return tokenString("refresh_token"); }
  // Unix seconds; none when the token never counts as expired.
  std::optional<std::uint64_t> expiresAt(std::uint64_t now) const;
  boost::json::value toJSON() const;
};
std::optional<storedCredentials> parseStored(std::string_view raw);
std::uint64_t epochSeconds();

struct oauthKey {
  std::string server;
  std::string resource;
  std::string serverURL;
  auto operator<=>(const oauthKey&) const = default;
};
std::optional<oauthKey> keyFor(const ServerSpec& spec);

struct asMetadata;

struct oauthEntry {
  std::mutex transition;
  std::mutex refresh;
  std::mutex credential;
  std::atomic<std::uint64_t> generation{0};
  std::mutex metaMu;
  std::shared_ptr<const asMetadata> metadata;  // under metaMu
};

base::Result<std::shared_ptr<oauthEntry>> entryFor(const ServerSpec& spec);
void setRuntimeState(std::string_view state, const ServerSpec& spec);
void clearRuntimeState(const ServerSpec& spec);
std::string runtimeState(const ServerSpec& spec);
void markRefreshFailed(const ServerSpec& spec);
void ResetAllOAuthState();
std::uint64_t currentGeneration(oauthEntry& entry);

// One operation's view of a server's record, guarded by the generation it began with.
struct credentialStore {
  std::shared_ptr<CredentialStore> creds;
  std::string server;
  std::string resource;
  std::string serverURL;
  std::shared_ptr<oauthEntry> entry;
  std::uint64_t generation = 0;
  std::optional<std::string> clientSecret;
  std::optional<std::string> redirectURI;

  base::Result<std::optional<storedCredentials>> loadEnvelope(const base::Context& ctx);
  base::Status save(const base::Context& ctx, storedCredentials record);
};
credentialStore newStore(std::shared_ptr<CredentialStore> creds, std::shared_ptr<oauthEntry> entry,
                         std::uint64_t generation, const ServerSpec& spec);
base::Result<std::optional<storedCredentials>> storedCredentialsFor(const base::Context& ctx,
                                                                    std::shared_ptr<CredentialStore> creds,
                                                                    const ServerSpec& spec);

struct LegacyCredentialEntry {
  std::string server;
  std::string resource;
  std::string credentials;  // raw JSON
};
struct ImportResult {
  int imported = 0;
  int skipped = 0;
};
// On error the counts reached before it come with the error's text in `error`.
struct ImportOutcome {
  ImportResult counts;
  std::optional<base::Error> error;
};
ImportOutcome ImportLegacyCredentials(const base::Context& ctx, CredentialStore* creds,
                                      const std::vector<LegacyCredentialEntry>& entries);

using VaultForScopeFunc = std::function<std::shared_ptr<vault::Store>(std::string_view scope_id)>;
int DeleteCredentialsForServerInAllAccounts(const base::Context& ctx, std::string_view accounts_root,
                                            const VaultForScopeFunc& vault_for_scope, std::string_view server_id);

}  // namespace molvek::mcp
