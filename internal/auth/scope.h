// Where an account lives and which gateway it may talk to: release channels, the gateway and
// web addresses of each channel, deployment and storage realms, account scope ids and the
// user data folders. Pure functions over the environment; nothing here keeps state.
//
//   std::string ch = ResolveReleaseChannel("", /*is_packaged=*/false);       // "preview"
//   std::string id = BuildAccountScopeID(base, "user-1", "ten_1", "", ch);   // 24 hex digits
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::auth {

inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelPreview = "preview";
inline constexpr std::string_view kAnonymousScope = "anonymous";

// Build-time addresses of the account service.
inline constexpr std::string_view kStableGatewayBaseURL = "https://gateway.calvenor.ai";
inline constexpr std::string_view kStableLegacyGatewayBaseURL = "https://api.calvenor.ai";
inline constexpr std::string_view kPreviewGatewayBaseURL = "https://dev-gateway.calvenor.ai";
inline constexpr std::string_view kPreviewLegacyGatewayBaseURL = "https://gateway-preview.calvenor.ai";
inline constexpr std::string_view kPreviewLegacy2GatewayBaseURL = "https://api-dev.calvenor.ai";
inline constexpr std::string_view kStableWebBaseURL = "https://molvek.calvenor.ai";
inline constexpr std::string_view kPreviewWebBaseURL = "https://dev.calvenor.ai";

// "stable", "preview" (also for "dev") or "" for anything else; trimmed, any case.
std::string NormalizeReleaseChannel(std::string_view raw);
// The explicit channel, else MOLVEK_RELEASE_CHANNEL, else stable when packaged, preview when not.
std::string ResolveReleaseChannel(std::string_view explicit_channel, bool is_packaged);
std::string DefaultGatewayBaseURL(std::string_view channel);
std::string DefaultWebBaseURL(std::string_view channel);
std::vector<std::string> OfficialGatewayBaseURLs(std::string_view channel);
// The channel whose official gateway the address is, or "".
std::string ResolveOfficialGatewayReleaseChannel(std::string_view base_url);
// A packaged build talks only to its own channel's official gateway (or an unofficial one).
bool IsAuthBaseURLAllowedForChannel(std::string_view base_url, std::string_view channel, bool is_packaged);
// Trimmed, without trailing slashes.
std::string NormalizeBaseURL(std::string_view base_url);
std::string ToGatewayAPIBaseURL(std::string_view base_url);
// True for an https address, and for plain http only to a loopback host: a bearer or session
// token never travels in clear over the network.
bool IsSecureGatewayURL(std::string_view base_url);

// The valid announced realm (never "official"), or "".
std::string ParseDeploymentRealm(std::string_view raw);
// The realm; else "official" for an official gateway address; else the address itself.
std::string ResolveAccountStorageRealm(std::string_view base_url, std::string_view realm, std::string_view channel);
std::string BuildAccountScopeID(std::string_view base_url, std::string_view user_id, std::string_view tenant_id,
                                std::string_view realm, std::string_view channel);
std::string BuildPersonalMemoryScopeID(std::string_view base_url, std::string_view user_id, std::string_view realm,
                                       std::string_view channel);

// MOLVEK_USER_DATA_DIR, else the data directory, else the folder of the default config file.
std::string ResolveUserDataDir(std::string_view data_dir);
// MOLVEK_ACCOUNT_DATA_ROOT, else the user data folder unchanged.
std::string ResolveAccountDataRootDir(std::string_view user_data_dir);
// The account website for the browser sign-in, derived from a self-hosted gateway's host.
std::string ResolveWebBaseURL(std::string_view gateway_base_url, std::string_view channel);

struct ScopeInfo {
  std::string OrganizationID;
  std::string ScopeID;
  std::string PersonalMemoryScopeID;
  std::string ScopeKey;
  std::string AccountRoot;
  std::string AccountsRoot;
  bool IsAuthenticated = false;
};

// The anonymous scope under the accounts root (empty folders for an empty root).
ScopeInfo AnonymousScope(std::string_view accounts_root);

}  // namespace molvek::auth
