/*
 * Adapts the MCP client to the tool interfaces a run is assembled from. Servers named in the
 * request are discovered up front and each of their tools is wrapped, so that a call goes out only
 * under an execution id found by the lookup. The two factories return callbacks that translate
 * assembly options into MCP client options, for a single bound HTTP tool and for a plugin server's
 * whole tool list. HTTP clients are handed over as non-owning shared pointers, so whoever owns
 * them must keep them alive as long as the tools.
 */
#include "internal/assembly/request_mcp.h"

#include <boost/url/parse.hpp>

#include "internal/assembly/handler.h"
#include "internal/assembly/plugin_mcp.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/mcp/methods.h"
#include "internal/mcp/plugin_servers.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::assembly {
namespace {

// The process-wide guarded client, never destroyed.
std::shared_ptr<tools::SSRFSafeHTTPClient> sharedGuardedClient() {
  // The aliasing constructor with an empty owner gives a non-null pointer without a reference
  // count, so dropping the last copy deletes nothing.
  return std::shared_ptr<tools::SSRFSafeHTTPClient>(std::shared_ptr<void>(), &tools::SharedSSRFSafeHTTPClient());
}

// Keeps fractions of a second: 1.5 becomes 1,500,000,000 ns, and anything below a nanosecond is
// cut off.
std::chrono::nanoseconds seconds(double v) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(v));
}

}  // namespace

tools::ExecuteResult requestMCPTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  // An unset lookup, an unknown call id and an empty execution id all fall through to the same
  // error, before the inner tool is touched.
  if (lookup_) {
    if (std::optional<std::string> id = lookup_(call.ID); id && !id->empty()) {
      // The call is const, so a copy carries the looked-up id, replacing any ExecutionID the
      // caller had set.
      tools::ToolCall dispatched = call;
      dispatched.ExecutionID = std::move(*id);
      return inner_->Execute(ctx, dispatched);
    }
  }
  return tools::ErrorResult("Missing MCP dispatch identity");
}

base::Result<std::vector<std::shared_ptr<requestMCPTool>>> buildRequestMCPTools(const base::Context& ctx,
                                                                                 std::string_view raw_mcp,
                                                                                 std::string_view cwd,
                                                                                 tools::DispatchLookupFunc lookup,
                                                                                 bool enforce_ssrf) {
  base::Result<std::vector<mcp::RequestTool>> found =
      mcp::DiscoverRequestTools(ctx, raw_mcp, cwd, enforce_ssrf ? sharedGuardedClient() : nullptr);
  if (!found) return base::Unexpected(RunError(-2, found.error().Message()));
  std::vector<std::shared_ptr<requestMCPTool>> out;
  out.reserve(found->size());
  // Each tool is moved out of the result, while the lookup is copied because every wrapper keeps
  // its own.
  for (mcp::RequestTool& t : *found) out.push_back(std::make_shared<requestMCPTool>(std::move(t.Tool), lookup));
  return out;
}

tools::ToolPtr buildPluginMCPBindingTool(const tools::ToolDescriptor& d, bool enforce_ssrf, base::HttpClient* client) {
  return buildPluginMCPBindingTool(d, enforce_ssrf, client, directHTTPInnerTool());
}

PluginMCPInnerToolFunc directHTTPInnerTool() {
  return [](const PluginMCPInnerToolSpec& s) -> tools::ToolPtr {
    mcp::DirectHTTPToolOptions o{.Spec = s.Spec, .RemoteName = s.RemoteName, .URL = s.URL, .Headers = s.Headers};
    // Set only when given; otherwise the option keeps its own default.
    if (s.ToolTimeoutSec) o.ToolTimeout = seconds(*s.ToolTimeoutSec);
    // Not owned: the run's client outlives its tools.
    if (s.HTTPClient != nullptr) o.HTTPClient = std::shared_ptr<base::HttpClient>(std::shared_ptr<void>(), s.HTTPClient);
    // Independent of the client above, so both fields can be set here; mcpPluginServerTools fills
    // at most one.
    if (s.Guarded) o.GuardedHTTPClient = sharedGuardedClient();
    return mcp::NewDirectHTTPTool(o);
  };
}

PluginServerToolsFunc mcpPluginServerTools() {
  return [](const base::Context& ctx, const PluginServerOptions& s) -> base::Result<std::vector<tools::ToolPtr>> {
    mcp::PluginServerOptions o{.ServerID = s.ServerID,
                               .IsStdio = s.IsStdio,
                               .URL = s.URL,
                               .Headers = s.Headers.value_or(std::map<std::string, std::string>{}),
                               .Command = s.Command,
                               .Args = s.Args,
                               .Env = s.Env,
                               .CWD = s.CWD,
                               .CallerCWD = s.CallerCWD,
                               .EnabledTools = s.EnabledTools,
                               .DisabledTools = s.DisabledTools};
    if (s.StartupTimeoutSec) o.StartupTimeout = seconds(*s.StartupTimeoutSec);
    if (s.ToolTimeoutSec) o.ToolTimeout = seconds(*s.ToolTimeoutSec);
    // A client supplied by the caller takes precedence; the shared guarded one is used only when
    // there is none and the guard is set.
    if (s.HTTPClient != nullptr) {
      o.HTTPClient = std::shared_ptr<base::HttpClient>(std::shared_ptr<void>(), s.HTTPClient);
    } else if (s.Guarded) {
      o.GuardedHTTPClient = sharedGuardedClient();
    }
    return mcp::DiscoverPluginServerTools(ctx, o);
  };
}

}  // namespace molvek::assembly
