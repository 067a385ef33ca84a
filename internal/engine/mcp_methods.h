// The mcp. methods of a local engine (server checks, request servers, sign-in), the MCP tool
// extension that the sandbox tools carry, and the MCP client's user agent.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/tools/tool.h"

namespace molvek::mcp {
class OAuthManager;
}

namespace molvek::engine {

class Engine;

// The engine's MCP sign-in manager, read at each call; none answers without stored credentials.
using OAuthManagerSource = std::function<std::shared_ptr<mcp::OAuthManager>()>;

// mcp.check, mcp.request-tools, mcp.oauth.status, mcp.oauth.login (cancellable) and
// mcp.oauth.logout, in that order.
void RegisterMCPMethods(Engine& engine, OAuthManagerSource manager);
// mcp.request-tools of a stateless engine (cancellable).
void RegisterStatelessMCPMethods(Engine& engine);
// "Calvenor/<version>" for every MCP HTTP request; a blank version keeps the built-in one.
void SetMCPUserAgent(std::string_view version);
// The configured servers' tools for the sandbox extension (offers only mcp__ names).
tools::RegistryExtension MCPToolExtension(const OAuthManagerSource& manager);

}  // namespace molvek::engine
