// MCP servers that are not in the configuration file: servers a plugin declares, single tools
// a plugin binds to a server tool, and remote servers such as cloud connectors.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto ts, DiscoverPluginServerTools(ctx, {.ServerID = "files", .IsStdio = true, ...}));
//   ToolPtr t = NewDirectHTTPTool({.Spec = spec, .URL = url});          // contacts nothing yet
//   auto [tools, failures] = DiscoverRemoteServerTools(ctx, {NewRemoteHTTPServerSpec({...})});
//
// All of these are request-owned unless said otherwise: no stored sign-in credentials are
// ever sent to them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/mcp/spec.h"
#include "internal/mcp/tool.h"
#include "internal/tools/tool.h"

namespace molvek::mcp {

struct PluginServerOptions {
  std::string ServerID;
  bool IsStdio = false;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string CWD;
  // The run's working folder: a stdio server whose CWD lies in it starts in the command sandbox
  // (ServerSpec::CallerCWD).
  std::string CallerCWD;
  std::chrono::nanoseconds StartupTimeout{0};  // 0 or less: 15 s
  std::chrono::nanoseconds ToolTimeout{0};     // 0 or less: 30 s
  std::vector<std::string> EnabledTools;
  std::vector<std::string> DisabledTools;
  std::shared_ptr<base::HttpClient> HTTPClient;
  std::shared_ptr<tools::SSRFSafeHTTPClient> GuardedHTTPClient;  // set: every request passes the URL guard
};

struct DirectHTTPToolOptions {
  tools::ToolSpec Spec;
  std::string RemoteName;  // blank: Spec.Name
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::chrono::nanoseconds StartupTimeout{0};  // 0 or less: 15 s
  std::chrono::nanoseconds ToolTimeout{0};     // 0 or less: 30 s
  std::shared_ptr<base::HttpClient> HTTPClient;
  std::shared_ptr<tools::SSRFSafeHTTPClient> GuardedHTTPClient;  // set: every request passes the URL guard
};

struct RemoteHTTPServerSpecOptions {
  std::string ID;
  std::string ToolNameComponent;  // blank: the id
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Required = false;
  bool RequestOwned = false;
  std::chrono::nanoseconds StartupTimeout{0};  // 0 or less: 8 s
  std::chrono::nanoseconds ToolTimeout{0};     // 0 or less: 30 s
  std::vector<std::string> EnabledTools;
  std::vector<std::string> DisabledTools;
  std::shared_ptr<base::HttpClient> HTTPClient;
};

struct RemoteDiscoveryFailure {
  std::string ServerID;
  std::string URL;
  base::Error Err;
};

// Sorted by name; a name listed twice keeps its first tool.
base::Result<std::vector<tools::ToolPtr>> DiscoverPluginServerTools(const base::Context& ctx,
                                                                    const PluginServerOptions& options);
std::shared_ptr<Tool> NewDirectHTTPTool(const DirectHTTPToolOptions& options);
ServerSpec NewRemoteHTTPServerSpec(const RemoteHTTPServerSpecOptions& options);
// Every server listed at once; failures one record each, in the order of the specs.
std::pair<std::vector<tools::ToolPtr>, std::vector<RemoteDiscoveryFailure>> DiscoverRemoteServerTools(
    const base::Context& ctx, const std::vector<ServerSpec>& specs);

}  // namespace molvek::mcp
