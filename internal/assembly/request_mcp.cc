#include "internal/assembly/request_mcp.h"

#include <boost/url/parse.hpp>

#include "internal/assembly/handler.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/mcp/methods.h"
#include "internal/mcp/plugin_servers.h"
#include "internal/tools/outbound_url.h"
#include "internal/tools/ssrf_client.h"

namespace molvek::assembly {
namespace {

// The process-wide guarded client, never destroyed.
std::shared_ptr<tools::SSRFSafeHTTPClient> sharedGuardedClient() {
  return std::shared_ptr<tools::SSRFSafeHTTPClient>(std::shared_ptr<void>(), &tools::SharedSSRFSafeHTTPClient());
}

}  // namespace

tools::ExecuteResult requestMCPTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  if (lookup_) {
    if (std::optional<std::string> id = lookup_(call.ID); id && !id->empty()) {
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
  for (mcp::RequestTool& t : *found) out.push_back(std::make_shared<requestMCPTool>(std::move(t.Tool), lookup));
  return out;
}

base::Status validateBasicHTTPURL(std::string_view url) {
  const std::string_view t = base::TrimSpace(url);
  auto u = boost::urls::parse_uri_reference(t);
  if (!u || !u->has_scheme() || u->encoded_host().empty()) {
    return base::Unexpected(base::Errorf("invalid HTTP MCP URL %q", url));
  }
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::Errorf("MCP HTTP server requires http or https scheme, got %q", std::string(u->scheme())));
  }
  return base::OkStatus();
}

tools::ExecuteResult pluginMCPBindingTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  if (enforceSSRF_) {
    if (auto ok = tools::ValidateOutboundURL(url_); !ok) {
      return tools::ErrorResult(base::Sprintf("MCP tool %s blocked by SSRF policy: %v", spec_.Name, ok.error()));
    }
  } else if (auto ok = validateBasicHTTPURL(url_); !ok) {
    return tools::ErrorResult(base::Sprintf("MCP tool %s invalid URL: %v", spec_.Name, ok.error()));
  }
  return inner_->Execute(ctx, call);
}

tools::ToolPtr buildPluginMCPBindingTool(const tools::ToolDescriptor& d, bool enforce_ssrf, base::HttpClient* client) {
  tools::ToolSpec spec = tools::ToSpec(d);
  const std::string url(base::TrimSpace(d.Binding->URL));
  mcp::DirectHTTPToolOptions o;
  o.Spec = spec;
  o.RemoteName = d.Binding->ToolName;
  o.URL = url;
  o.Headers = d.Binding->Headers;
  if (d.Binding->TimeoutSec && *d.Binding->TimeoutSec > 0 && *d.Binding->TimeoutSec <= 1e9) {
    o.ToolTimeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*d.Binding->TimeoutSec));
  }
  // Not owned: the run's client outlives its tools.
  if (client != nullptr) o.HTTPClient = std::shared_ptr<base::HttpClient>(std::shared_ptr<void>(), client);
  if (enforce_ssrf && client == nullptr) {
    o.GuardedHTTPClient = sharedGuardedClient();
  }
  std::shared_ptr<mcp::Tool> inner = mcp::NewDirectHTTPTool(o);
  return std::make_shared<pluginMCPBindingTool>(std::move(spec), url, enforce_ssrf, std::move(inner));
}

}  // namespace molvek::assembly
