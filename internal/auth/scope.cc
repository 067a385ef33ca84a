/*
 * Turns a gateway address, a release channel and account ids into the values that decide where an
 * account's data is kept and which gateway and website it uses. Addresses go through
 * NormalizeBaseURL before they are compared with the official lists, and the storage realm found
 * that way is hashed with the user and tenant into the scope id. Environment variables are read
 * again on each call; a non-blank one comes first for addresses and folders, while for the channel
 * a valid explicit argument wins.
 */
#include "internal/auth/scope.h"

#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"

namespace molvek::auth {
namespace {

// An unset variable and one holding only blanks both give an empty string, so callers need a
// single empty() test to fall back.
std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

// The caller passes an address already put through NormalizeBaseURL, since only the list entry is
// normalized here; the texts must then match exactly.
bool IsOfficialOf(std::string_view normalized, std::string_view channel) {
  for (const auto& u : OfficialGatewayBaseURLs(channel)) {
    if (NormalizeBaseURL(u) == normalized) return true;
  }
  return false;
}

bool IsAnyOfficial(std::string_view normalized) {
  return IsOfficialOf(normalized, kChannelStable) || IsOfficialOf(normalized, kChannelPreview);
}

// Expects a lower-case host. The URL parser returns an IPv6 literal with its brackets, hence both
// spellings. The digits-and-dots test keeps a name like "127.evil.test" from passing on its
// prefix.
bool IsLoopbackHostName(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::string NormalizeReleaseChannel(std::string_view raw) {
  const std::string v = base::ToLower(base::TrimSpace(raw));
  if (v == "stable") return std::string(kChannelStable);
  if (v == "preview" || v == "dev") return std::string(kChannelPreview);
  return {};
}

std::string ResolveReleaseChannel(std::string_view explicit_channel, bool is_packaged) {
  // An unknown name counts as no choice: "nightly" normalizes to empty and the next source is
  // tried.
  if (auto c = NormalizeReleaseChannel(explicit_channel); !c.empty()) return c;
  if (auto c = NormalizeReleaseChannel(EnvTrimmed("MOLVEK_RELEASE_CHANNEL")); !c.empty()) return c;
  return std::string(is_packaged ? kChannelStable : kChannelPreview);
}

std::string DefaultGatewayBaseURL(std::string_view channel) {
  if (auto v = EnvTrimmed("MOLVEK_API_GATEWAY_BASE_URL"); !v.empty()) return NormalizeBaseURL(v);
  // Only preview is tested for, so an empty or unknown channel gets the stable address.
  return std::string(NormalizeReleaseChannel(channel) == kChannelPreview ? kPreviewGatewayBaseURL
                                                                          : kStableGatewayBaseURL);
}

std::string DefaultWebBaseURL(std::string_view channel) {
  if (auto v = EnvTrimmed("MOLVEK_WEB_BASE_URL"); !v.empty()) return NormalizeBaseURL(v);
  return std::string(NormalizeReleaseChannel(channel) == kChannelPreview ? kPreviewWebBaseURL : kStableWebBaseURL);
}

std::vector<std::string> OfficialGatewayBaseURLs(std::string_view channel) {
  if (NormalizeReleaseChannel(channel) == kChannelPreview) {
    return {std::string(kPreviewGatewayBaseURL), std::string(kPreviewLegacyGatewayBaseURL),
            std::string(kPreviewLegacy2GatewayBaseURL)};
  }
  return {std::string(kStableGatewayBaseURL), std::string(kStableLegacyGatewayBaseURL)};
}

std::string ResolveOfficialGatewayReleaseChannel(std::string_view base_url) {
  const std::string n = NormalizeBaseURL(base_url);
  for (std::string_view ch : {kChannelStable, kChannelPreview}) {
    if (IsOfficialOf(n, ch)) return std::string(ch);
  }
  return {};
}

bool IsAuthBaseURLAllowedForChannel(std::string_view base_url, std::string_view channel, bool is_packaged) {
  if (!is_packaged) return true;
  const std::string n = NormalizeBaseURL(base_url);
  // Tested before the official lists, so an address set through MOLVEK_API_GATEWAY_BASE_URL is
  // accepted even when the lists give it to the other channel.
  if (n == DefaultGatewayBaseURL(channel)) return true;
  if (!IsAnyOfficial(n)) return true;
  return IsOfficialOf(n, channel);
}

std::string NormalizeBaseURL(std::string_view base_url) {
  std::string_view s = base::TrimSpace(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string ToGatewayAPIBaseURL(std::string_view base_url) { return NormalizeBaseURL(base_url) + "/api/v1"; }

bool IsSecureGatewayURL(std::string_view base_url) {
  const std::string n = NormalizeBaseURL(base_url);
  // The result is a view into n, so n must live as long as u is used. Text without a scheme, such
  // as "gw.test", fails to parse.
  auto u = boost::urls::parse_uri(n);
  if (!u || !u->has_authority() || u->host().empty() || u->has_userinfo()) return false;
  // The parser ends an IPv4 host early ("127.0.0.1.evil.test" reads as host and path).
  if (const auto path = u->encoded_path(); !path.empty() && !path.starts_with('/')) return false;
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackHostName(base::ToLower(u->host()));
}

// Accepts 1 to 63 lower-case letters, digits and inner hyphens. "official" is reserved because
// ResolveAccountStorageRealm returns it for the official gateways, and a deployment using it would
// share their scope ids.
std::string ParseDeploymentRealm(std::string_view raw) {
  const std::string_view r = base::TrimSpace(raw);
  if (r.empty() || r.size() > 63 || r == "official") return {};
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(r.front()) || !ok(r.back())) return {};
  for (char c : r) {
    if (!ok(c) && c != '-') return {};
  }
  return std::string(r);
}

std::string ResolveAccountStorageRealm(std::string_view base_url, std::string_view realm, std::string_view channel) {
  // A given realm wins over the address, so one user on an official gateway has different scope
  // ids with and without it.
  if (auto r = base::TrimSpace(realm); !r.empty()) return std::string(r);
  const std::string n = NormalizeBaseURL(base_url);
  // Official addresses of both channels, older ones included, give one realm, so an account keeps
  // its scope id when it moves between them.
  if (IsOfficialOf(n, channel) || IsAnyOfficial(n)) return "official";
  return n;
}

std::string BuildAccountScopeID(std::string_view base_url, std::string_view user_id, std::string_view tenant_id,
                                std::string_view realm, std::string_view channel) {
  const std::string_view uid = base::TrimSpace(user_id);
  if (base::TrimSpace(base_url).empty() || uid.empty()) return std::string(kAnonymousScope);
  std::string_view tid = base::TrimSpace(tenant_id);
  if (tid.empty()) tid = "personal";
  std::string material = ResolveAccountStorageRealm(base_url, realm, channel);
  // The zero bytes keep neighbouring parts apart: user "ab" with tenant "c" and user "a" with
  // tenant "bc" hash differently. Changing the order, the separators or the "personal" default
  // gives accounts new ids.
  material.push_back('\0');
  material.append(uid);
  material.push_back('\0');
  material.append(tid);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  // The 32-byte digest makes 64 hex digits, of which the first 24 (96 bits) are kept. The view
  // needs its explicit length because a digest may contain zero bytes.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).substr(0, 24);
}

std::string BuildPersonalMemoryScopeID(std::string_view base_url, std::string_view user_id, std::string_view realm,
                                       std::string_view channel) {
  return BuildAccountScopeID(base_url, user_id, "__personal_memory__", realm, channel);
}

std::string ResolveUserDataDir(std::string_view data_dir) {
  if (auto v = EnvTrimmed("MOLVEK_USER_DATA_DIR"); !v.empty()) return v;
  if (auto d = base::TrimSpace(data_dir); !d.empty()) return std::string(d);
  return base::Dir(config::DefaultConfigPath());
}

std::string ResolveAccountDataRootDir(std::string_view user_data_dir) {
  if (auto v = EnvTrimmed("MOLVEK_ACCOUNT_DATA_ROOT"); !v.empty()) return v;
  return std::string(user_data_dir);
}

std::string ResolveWebBaseURL(std::string_view gateway_base_url, std::string_view channel) {
  if (auto v = EnvTrimmed("MOLVEK_WEB_BASE_URL"); !v.empty()) return NormalizeBaseURL(v);
  const std::string fallback = DefaultWebBaseURL(channel);
  std::string gateway(base::TrimSpace(gateway_base_url));
  if (gateway.empty()) gateway = DefaultGatewayBaseURL(channel);
  auto u = boost::urls::parse_uri(gateway);
  if (!u || u->host().empty()) return fallback;
  const std::string host = u->host();
  // Official hosts are sorted out before the prefix rules below, which would otherwise rewrite
  // them too. Only hosts are compared, and the site returned follows the channel argument, not the
  // list that matched.
  for (std::string_view ch : {kChannelStable, kChannelPreview}) {
    for (const auto& official : OfficialGatewayBaseURLs(ch)) {
      auto o = boost::urls::parse_uri(official);
      if (o && std::string(o->host()) == host) return fallback;
    }
  }
  const std::string port = u->has_port() ? ":" + std::string(u->port()) : std::string();
  const std::string scheme = u->scheme();
  // The offsets are the prefix lengths: 8 for "gateway." and 12 for "dev-gateway.". Scheme and
  // port are carried over, but a path in the gateway address is dropped.
  if (host.starts_with("gateway.")) return NormalizeBaseURL(scheme + "://molvek." + host.substr(8) + port);
  if (host.starts_with("dev-gateway.")) return NormalizeBaseURL(scheme + "://dev." + host.substr(12) + port);
  return fallback;
}

ScopeInfo AnonymousScope(std::string_view accounts_root) {
  ScopeInfo s;
  s.ScopeID = s.PersonalMemoryScopeID = s.ScopeKey = std::string(kAnonymousScope);
  s.AccountsRoot = std::string(accounts_root);
  // An empty root means there is no folder, so the scope's name is not joined to it.
  s.AccountRoot = accounts_root.empty() ? std::string() : base::Join(accounts_root, kAnonymousScope);
  return s;
}

}  // namespace molvek::auth
