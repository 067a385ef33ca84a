// MCP tools of a run: the servers a hosted run brings in its `mcp` parameter, whose calls
// carry the hosted run's execution ids, and caller-described tools bound to one tool of an
// HTTP MCP server.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto ts, buildRequestMCPTools(ctx, raw_mcp, cwd, lookup));
//   tools::ToolPtr t = buildPluginMCPBindingTool(descriptor, enforce_ssrf, client);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/mcp/tool.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// A request server's tool: dispatched only with the execution id the hosted run gave the call.
class requestMCPTool final : public tools::Tool {
 public:
  requestMCPTool(std::shared_ptr<mcp::Tool> inner, tools::DispatchLookupFunc lookup)
      : inner_(std::move(inner)), lookup_(std::move(lookup)) {}
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;
  tools::ToolSpec Spec() const override { return inner_->Spec(); }

 private:
  std::shared_ptr<mcp::Tool> inner_;
  tools::DispatchLookupFunc lookup_;
};

// Discovery failures are RunErrors with code -2 and the MCP client's text.
base::Result<std::vector<std::shared_ptr<requestMCPTool>>> buildRequestMCPTools(const base::Context& ctx,
                                                                                 std::string_view raw_mcp,
                                                                                 std::string_view cwd,
                                                                                 tools::DispatchLookupFunc lookup,
                                                                                 bool enforce_ssrf = false);

// The MCP client's direct HTTP tool behind the binding of plugin_mcp.h. `client` is not owned
// and outlives the tool; none with the guard set: the shared guarded client.
tools::ToolPtr buildPluginMCPBindingTool(const tools::ToolDescriptor& d, bool enforce_ssrf, base::HttpClient* client);

}  // namespace molvek::assembly
