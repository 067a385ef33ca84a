// MCP server specifications: configured and workspace server entries turned into the
// normalised ServerSpec every MCP operation works with, the `mcp__server__tool` names, and
// the endpoint rules for credentials.
//
//   MOLVEK_ASSIGN_OR_RETURN(config::AppConfig cfg, LoadConfig(config_path, workspace));
//   for (const ServerSpec& s : LoadSpecs(cfg, cwd)) ...   // usable, collision-free, by name
//
// Servers of a workspace's .mcp.json join the configuration only once the user trusted that
// file's exact content (TrustWorkspaceServers); a changed file needs trust again, so a cloned
// repository cannot start programs of its own choosing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/config/app_config.h"

namespace molvek::tools {
class SSRFSafeHTTPClient;
}

namespace molvek::mcp {

using StringMap = std::map<std::string, std::string>;

struct ServerSpec {
  bool RequestOwned = false;
  std::string ID;
  std::string ToolNameComponent;
  config::McpTransportKind Transport = config::McpTransportStdio;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string CWD;
  std::string URL;
  StringMap Headers;
  bool Required = false;
  std::chrono::nanoseconds StartupTimeout{0};
  std::chrono::nanoseconds ToolTimeout{0};
  std::set<std::string> EnabledTools;
  bool HasEnabledTools = false;
  std::set<std::string> DisabledTools;
  // The `env` names given to it in the command sandbox whatever the secret rule says of them.
  std::set<std::string> SandboxSecrets;
  std::string OAuthClientID;
  std::vector<std::string> OAuthScopes;
  std::string OAuthResource;
  // A client to use instead of a fresh one; never part of the cache key.
  std::shared_ptr<base::HttpClient> HTTPClient;
  // When set, every request goes through the outbound URL guard instead (HTTPClient unused);
  // never part of the cache key.
  std::shared_ptr<tools::SSRFSafeHTTPClient> GuardedHTTPClient;
  // Whom the tools were listed for (the caller's principal and workspace): a connection held for
  // one caller's calls keeps that server's state, so it is lent to no other. Never part of the
  // cache key: the listing itself is shared.
  std::string HeldFor;
  // The caller's working folder when this ServerSpec was made: a configured `cwd` inside it
  // is a folder the run may write, so the server starts there only in a command sandbox. Never
  // part of the cache key (CWD is).
  std::string CallerCWD;

  bool toolAllowed(std::string_view tool) const;
  // The serialised specification (HTTPClient left out), maps and sets in key order.
  std::string cacheKey() const;
};

// The configuration with the trusted workspace servers merged in (the configuration file
// wins on equal names). An empty path means config::DefaultConfigPath().
base::Result<config::AppConfig> LoadConfig(std::string_view config_path, std::string_view workspace);

// The entries of <workspace>/.mcp.json whatever its trust; nullopt when the file is missing
// or unusable. Reading starts nothing.
std::optional<std::map<std::string, config::McpServerConfig>> LoadWorkspaceServers(std::string_view workspace);
base::Result<config::McpServerConfig> normalizeWorkspaceServer(std::string_view workspace, std::string_view raw);

// Trust of a workspace file: its SHA-256 over the exact bytes, recorded in
// "mcp-workspace-trust.json" beside the configuration file.
enum class WorkspaceTrust { kNoFile, kUntrusted, kModified, kTrusted };
WorkspaceTrust WorkspaceServersTrust(std::string_view config_path, std::string_view workspace);
// Records the current content of <workspace>/.mcp.json as trusted.
base::Status TrustWorkspaceServers(std::string_view config_path, std::string_view workspace);

std::vector<ServerSpec> NormalizedSpecs(const config::AppConfig& cfg, std::string_view cwd);
std::vector<ServerSpec> LoadSpecs(const config::AppConfig& cfg, std::string_view cwd);
std::pair<ServerSpec, bool> normalizeServerSpec(std::string_view name, const config::McpServerConfig& entry,
                                                std::string_view cwd);

std::set<std::string> namesToSet(const std::optional<std::vector<std::string>>& names);
// An absent or blank `cwd` gives "": the server starts in a folder of its own, never in the
// caller's (where the model writes), as stdio_transport's serverFolder chooses.
std::string resolveServerCWD(std::string_view base, const std::optional<std::string>& dir);
StringMap resolveStdioEnv(const std::optional<StringMap>& env, const std::vector<config::McpServerEnvVar>& vars);
// Headers from the environment (the bearer token variable and env_http_headers) are added
// only for an endpoint that may carry credentials (isAllowedOAuthURL).
StringMap resolveHTTPHeaders(std::string_view url, const std::optional<std::string>& bearer_var,
                             const std::optional<StringMap>& headers, const std::optional<StringMap>& env_headers);

std::string ServerToolNameComponent(std::string_view name);
std::string normalizeToolComponent(std::string_view raw, std::string_view fallback);
struct QualifiedName {
  std::string server;
  std::string tool;
};
std::optional<QualifiedName> ServerAndMember(std::string_view qualified);

std::pair<std::string, bool> stripFragment(std::string_view raw);
std::string normalizeOAuthResource(std::string_view override_resource, std::string_view server_url);
bool isStaticHTTP(const ServerSpec& s);
bool isOAuthCandidate(const ServerSpec& s);
bool isLoopbackHost(std::string_view host);
bool isAllowedOAuthURL(std::string_view url);

std::chrono::nanoseconds secsToDuration(std::optional<double> secs);
std::set<std::string> duplicateComponents(const std::vector<ServerSpec>& specs);

}  // namespace molvek::mcp
