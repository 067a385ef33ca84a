// The mcp. envelope methods, the servers a request brings along, and the tool-registry
// extension through which runs and tool.list/tool.execute get the configured servers' tools.
//
//   Response r = HandleCheck(ctx, req, creds);                 // {"servers":[...],"total":n}
//   auto tools = DiscoverRequestTools(ctx, raw_mcp, cwd);      // all or nothing
//   handler->WithExtension(Extension(creds));                  // offers mcp__ tools only
//
// A request's servers are Streamable HTTP only, never cached, and every one of them must
// connect and list, or the whole call fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/mcp/tool.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/tool.h"

namespace molvek::mcp {

// The MCP sign-in manager as the methods use it; the sign-in subsystem implements it.
// Results are the JSON answers of the operations.
class OAuthManager {
 public:
  virtual ~OAuthManager() = default;
  virtual std::shared_ptr<CredentialStore> Credentials() const = 0;
  // The pending login outlives the request.
  virtual base::Result<base::RawJSON> Start(const base::Context& ctx, const config::AppConfig& cfg,
                                            std::string_view cwd, std::string_view name) = 0;
  virtual base::Result<base::RawJSON> Logout(const base::Context& ctx, const config::AppConfig& cfg,
                                             std::string_view cwd, std::string_view name) = 0;
};

// The sign-in state and logout of a server without a manager (the manager's store, or none);
// installed by the sign-in subsystem. Unset: both answer "MCP_OAUTH_HOST_UNAVAILABLE".
struct OAuthOperations {
  std::function<base::Result<base::RawJSON>(const config::AppConfig& cfg, std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds)>
      Status;
  std::function<base::Result<base::RawJSON>(const base::Context& ctx, const config::AppConfig& cfg,
                                            std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds)>
      Logout;
};
void SetOAuthOperations(OAuthOperations ops);

// state_dir: the data folder, where a server that checks well is no longer remembered as failed.
protocol::Response HandleCheck(const base::Context& ctx, const protocol::Request& req,
                               std::shared_ptr<CredentialStore> creds, std::string_view state_dir = {});
// `guarded`: every request server is reached through the outbound URL guard (callers that
// are not this machine's user).
protocol::Response HandleRequestTools(const base::Context& ctx, const protocol::Request& req,
                                      std::shared_ptr<tools::SSRFSafeHTTPClient> guarded = nullptr);
protocol::Response HandleOAuth(const base::Context& ctx, const protocol::Request& req, OAuthManager* manager);

// One tool of a request-supplied server.
struct RequestTool {
  std::string Server;
  std::string RemoteName;
  std::shared_ptr<::molvek::mcp::Tool> Tool;
};

struct requestServer {
  std::string url;
  std::map<std::string, std::string> http_headers;
  std::optional<double> startup_timeout_sec;
  std::optional<double> tool_timeout_sec;
  std::optional<std::string> execution_id_meta_key;
};

// The servers by name and the configuration holding exactly them; "Invalid request MCP
// configuration", "Invalid request MCP URL" or "Request MCP requires HTTP(S) without URL
// credentials".
base::Result<std::pair<std::map<std::string, requestServer>, config::AppConfig>> requestConfig(std::string_view raw);
base::Result<std::vector<RequestTool>> DiscoverRequestTools(const base::Context& ctx, std::string_view raw,
                                                            std::string_view cwd,
                                                            std::shared_ptr<tools::SSRFSafeHTTPClient> guarded = nullptr);

// The parameters of a configuration-based method.
using ParamMap = std::map<std::string, base::RawJSON, std::less<>>;
// The members of the request's params and whether there were any (absent or null: none); a
// params text past the bound of its message is refused, naming the bound.
base::Result<std::pair<ParamMap, bool>> requestParams(const protocol::Request& req);
std::string paramString(const ParamMap& params, std::string_view key);
std::string resolveCWD(const ParamMap& params);
base::Result<config::AppConfig> loadRequestConfig(const ParamMap& params);

using ConfigLoader = std::function<base::Result<config::AppConfig>(const tools::ExecEnv& env)>;
tools::RegistryExtension extensionWithConfig(std::shared_ptr<CredentialStore> creds, ConfigLoader loader);
// Loads the configuration named by the environment's config_path parameter and workspace.
tools::RegistryExtension Extension(std::shared_ptr<CredentialStore> creds);
// Only the Streamable HTTP servers of what the loader gives.
tools::RegistryExtension HTTPExtension(std::shared_ptr<CredentialStore> creds,
                                       std::function<base::Result<config::AppConfig>()> loader);

}  // namespace molvek::mcp
