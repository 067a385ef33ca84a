// The signed-in account's cloud knowledge service: the three GET routes under
// /api/knowledge/context/, with the account's bearer token, one forced token refresh after a
// 401, a 4 MiB answer cap and the account scope checked before and after each request. The
// token goes only to an https base URL (plain http only to a loopback host).
//
//   CloudKnowledgeClient client(auth, http);
//   auto data = client.Fetch(ctx, opts, request);   // the envelope's data text, or a code
#pragma once

#include <boost/url/url_view.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/memory/js.h"

namespace molvek::memory {

// The signed-in account as the engine's sign-in provider sees it.
struct CloudAuthSnapshot {
  std::string AccessToken;
  std::string BaseURL;
  std::string TenantID;
  std::string UserID;
  std::string AccountScopeKey;
  std::string PersonalMemoryScopeID;
  std::string AccountRoot;
  std::string ReleaseChannel;
  bool Authenticated = false;
};

class CloudAuthProvider {
 public:
  virtual ~CloudAuthProvider() = default;
  virtual CloudAuthSnapshot CurrentAuth() = 0;
  // A snapshot with a valid token, refreshed first when forced.
  virtual base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context& ctx, bool forceRefresh) = 0;
};

struct KnowledgeFetchOptions {
  std::string SpaceID;
  std::string AgentKey;
  std::string AccountScopeKey;
};

inline constexpr std::size_t kKnowledgeMaxBody = std::size_t{4} << 20;

class CloudKnowledgeClient {
 public:
  CloudKnowledgeClient(std::shared_ptr<CloudAuthProvider> auth, std::shared_ptr<base::HttpClient> http)
      : auth_(std::move(auth)), http_(std::move(http)) {}

  // request: source, operation and params of a knowledge request.
  CloudAuthProvider* auth() const { return auth_.get(); }
  base::Result<std::string> Fetch(const base::Context& ctx, const KnowledgeFetchOptions& opts, const jsValue& request);
  base::Result<std::string> doGatewayGet(const base::Context& ctx, std::string_view path, const base::QueryValues& query,
                                         std::string_view expectedScope);

 private:
  base::Result<std::string> attempt(const base::Context& ctx, std::string_view path, const base::QueryValues& query,
                                    std::string_view expectedScope, bool force, int* status);

  std::shared_ptr<CloudAuthProvider> auth_;
  std::shared_ptr<base::HttpClient> http_;
};

// base's scheme, user, host and port, then /api/knowledge/context/<path>[?query]; "invalid base
// url" for a base that does not parse, has no host, or would send the token in the clear.
// Whether a bearer token may go to this URL: https, or plain http to a loopback address or
// localhost (a name that merely begins with "127." is not one).
bool bearerURLAllowed(const boost::urls::url_view& u);
base::Result<std::string> buildCloudKnowledgeURL(std::string_view base, std::string_view path,
                                                 const base::QueryValues& query);
// "forbidden" unless the read's citation names the expected space.
base::Status verifyCitationSpaceID(std::string_view data, std::string_view spaceID);
// The query text of a request parameter ("" when missing or null).
std::string stringifyParam(const jsValue* v);

}  // namespace molvek::memory
