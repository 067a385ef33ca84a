// Who may call the HTTP server: named bearer tokens, the origins of the desktop application
// and the host names a request may be addressed to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::transport::httpserver {

struct TokenEntry {
  std::string Name;
  std::string Secret;
  bool operator==(const TokenEntry&) const = default;
};

// "name=secret" entries separated by newlines, carriage returns, commas or semicolons; blank
// entries and entries starting with "#" are skipped; only the first "=" separates.
base::Result<std::vector<TokenEntry>> ParseTokenList(std::string_view text);
// Refuses a file that is not regular or that users other than its owner may read or write.
base::Result<std::vector<TokenEntry>> LoadTokenFile(std::string_view path);

// Accepted tokens, kept only as SHA-256 digests; read-only once built.
class tokenSet {
 public:
  tokenSet() = default;
  explicit tokenSet(const std::vector<TokenEntry>& entries);
  bool enabled() const { return !names_.empty(); }
  // The name of the last entry whose secret equals token. Every digest is compared in full,
  // so the time taken says nothing about which entry matched or whether one did.
  std::optional<std::string> match(std::string_view token) const;
  // The name matched by an "Authorization" value, with memo (the connection's; may be null)
  // holding the value this set last accepted on it. The same value byte for byte, compared in
  // constant time, is the same token and is not digested again; any other is matched in full,
  // and the memo then holds it, or nothing once it is refused. A memo made by another set never
  // matches.
  std::optional<std::string> matchAuthorization(std::string_view header, std::string* memo) const;

 private:
  std::uint64_t id_ = 0;  // this set's, unique in the process
  std::vector<std::string> names_;
  std::vector<std::array<std::uint8_t, 32>> digests_;
};
inline tokenSet newTokenSet(const std::vector<TokenEntry>& entries) { return tokenSet(entries); }

// The token of an "Authorization: Bearer <token>" value (scheme in any case), a part of it.
std::optional<std::string_view> extractBearerToken(std::string_view header);

// The desktop application's origins: app:// and file:// pages and http(s) pages on
// localhost or 127.0.0.1 with an optional port. "null" (sandboxed frames, local files,
// redirects) is never allowed: any page can produce it.
bool isAllowedOrigin(std::string_view origin);

// A Host header (with or without port) that names the loopback interface (localhost, 127/8,
// ::1), or one of extra
// (host names without port, compared without regard to case). Refusing other names stops a
// page that rebinds its own DNS name to 127.0.0.1 from reaching the API.
bool isAllowedHost(std::string_view host, const std::vector<std::string>& extra);

// The file name, under the data directory, of the token made when none is configured.
inline constexpr std::string_view kGeneratedTokenFile = "http-token";
struct KeptToken {
  std::string Token;
  std::string Path;
  bool Generated = false;  // made now, not kept from an earlier start
};
// The token kept in dir/http-token when that file is ours and readable by the owner only, else
// a fresh random one written there with owner-only permissions.
base::Result<KeptToken> GenerateTokenFile(std::string_view dir);

}  // namespace molvek::transport::httpserver
