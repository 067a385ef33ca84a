// MCP servers that plugin bundles declare, and tools bound to one tool of an HTTP MCP server.
// Which servers are used, under which transport, folder, headers, time-outs and address checks
// is settled here; connecting, listing and calling belong to the MCP client, which reaches this
// file through two seams: PluginServerToolsFunc (discovery of one server) and
// PluginMCPInnerToolFunc (the direct HTTP tool behind a bound descriptor).
//
//   MOLVEK_ASSIGN_OR_RETURN(auto tools, DiscoverPluginMCPTools(ctx, bundles, options, discover));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct PluginMCPOptions {
  bool Stateless = false;
  bool AllowPrivateURLs = false;
  std::string CWD;
  base::HttpClient* HTTPClient = nullptr;
};

// What discovery hands to the MCP client for one server. Guarded: the server's URL passed the
// outbound URL check and its transfers must go through the guarded client when HTTPClient is
// none.
struct PluginServerOptions {
  std::string ServerID;
  bool IsStdio = false;
  std::string URL;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string CWD;
  std::string CallerCWD;  // the run's working folder: a server whose CWD is in it starts sandboxed
  std::optional<double> StartupTimeoutSec;  // none: the client's 15 s
  std::optional<double> ToolTimeoutSec;     // none: the client's 30 s
  std::vector<std::string> EnabledTools;
  std::vector<std::string> DisabledTools;
  base::HttpClient* HTTPClient = nullptr;
  bool Guarded = false;
};

// The MCP client's discovery of one server's tools, sorted and named as the client names them.
using PluginServerToolsFunc =
    std::function<base::Result<std::vector<tools::ToolPtr>>(const base::Context&, const PluginServerOptions&)>;

// Tools of every enabled server of every enabled bundle, in bundle order and by server name;
// any failure ends the whole discovery. Without discover, a server fails discovery as one
// that cannot be reached.
base::Result<std::vector<tools::ToolPtr>> DiscoverPluginMCPTools(const base::Context& ctx,
                                                                 const std::vector<PluginBundle>& bundles,
                                                                 const PluginMCPOptions& options,
                                                                 const PluginServerToolsFunc& discover);

// The URL has a scheme and a host, and the scheme is http or https.
base::Status validateBasicHTTPURL(std::string_view url);

// What the MCP client's direct HTTP tool is made from.
struct PluginMCPInnerToolSpec {
  tools::ToolSpec Spec;
  std::string RemoteName;  // the binding's tool_name, else the tool's own name
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<double> ToolTimeoutSec;
  base::HttpClient* HTTPClient = nullptr;
  bool Guarded = false;  // none as client: the guarded client
};
using PluginMCPInnerToolFunc = std::function<tools::ToolPtr(const PluginMCPInnerToolSpec&)>;

// A descriptor bound to one tool of an HTTP MCP server: every call checks the URL again (the
// outbound URL check when guard is set, else the basic check) and answers a refusal as a
// tool_failure result; otherwise the inner tool answers.
tools::ToolPtr buildPluginMCPBindingTool(const tools::ToolDescriptor& d, bool guard, base::HttpClient* client,
                                         const PluginMCPInnerToolFunc& inner);

// The MCP client behind the two seams: its discovery of one server, and its direct HTTP tool.
PluginServerToolsFunc mcpPluginServerTools();
PluginMCPInnerToolFunc directHTTPInnerTool();

}  // namespace molvek::assembly
