/*
 * Opens an HTTP connection with the stored access token if the server has one, and a plain
 * connection otherwise. A refused token is refreshed and sent once more while the caller's budget
 * is unspent.
 */
#include "internal/mcp/oauth_connect.h"

#include "internal/mcp/errors.h"
#include "internal/mcp/oauth_flow.h"

namespace molvek::mcp {
namespace {

bool bearerRefusal(const base::Error& err) {
  const connectError* ce = asConnectError(err);
  return ce != nullptr && ce->isBearerChallenge();
}

}  // namespace

// A null store gives false here, so the lookup in oauthConnectHTTP can rely on having one.
bool usesStoredCredentials(const ServerSpec& spec, const CredentialStore* creds) {
  return creds != nullptr && isOAuthCandidate(spec) && !spec.RequestOwned;
}

base::Result<oauthConnection> oauthConnectHTTP(const base::Context& ctx, const ServerSpec& spec,
                                               std::shared_ptr<CredentialStore> creds, bool& budget,
                                               ClientOptions options) {
  if (spec.URL.empty()) return base::Unexpected(newConnectError(kindOther, "MCP HTTP server missing url"));
  std::optional<storedCredentials> rec;
  if (usesStoredCredentials(spec, creds.get())) {
    base::Result<std::optional<storedCredentials>> got = storedCredentialsFor(ctx, creds, spec);
    // An unavailable credential host counts as having no credentials; other store errors end the
    // connection.
    if (!got && !hasCode(got.error(), kOAuthHostUnavailable)) {
      return base::Unexpected(newConnectError(kindOther, got.error().Message()));
    }
    if (got && *got && (*got)->holdsToken()) rec = std::move(*got);
  }
  auto plain = [&]() -> base::Result<oauthConnection> {
    auto c = connectHTTP(ctx, spec, "", options);
    if (!c) return base::Unexpected(classifyConnect(c.error()));
    return oauthConnection{std::move(*c), nullptr, ""};
  };
  if (!rec) return plain();
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<oauthEntry> entry, entryFor(spec));
  base::Result<std::string> token = oauthAccessToken(ctx, entry, creds, spec);
  if (!token) {
    const connectError* ce = asConnectError(token.error());
    // An authentication challenge alone leads to the plain attempt; a failed refresh goes back to
    // the caller.
    if (ce == nullptr || ce->kind != kindAuthChallenge) return base::Unexpected(token.error());
    // No usable token: a server that lists its tools to anyone still works.
    setRuntimeState("unauthenticated", spec);
    return plain();
  }
  auto c = connectHTTP(ctx, spec, *token, options);
  if (c) return oauthConnection{std::move(*c), entry, *token};
  base::Error err = classifyConnect(c.error());
  if (!bearerRefusal(err)) return base::Unexpected(err);
  if (!budget) {
    // Set before the refresh, so a refresh that fails spends the budget too.
    budget = true;
    MOLVEK_ASSIGN_OR_RETURN(std::string fresh, oauthRetryAfterRejection(ctx, entry, *token, creds, spec));
    auto again = connectHTTP(ctx, spec, fresh, options);
    if (again) return oauthConnection{std::move(*again), entry, fresh};
    err = classifyConnect(again.error());
    if (!bearerRefusal(err)) return base::Unexpected(err);
  }
  // Reached when the second token was refused as well, or when the budget was spent before this
  // call.
  markRefreshFailed(spec);
  return base::Unexpected(newConnectError(kindRefreshFailed, ""));
}

}  // namespace molvek::mcp
