// The mcp. methods of a local engine (server checks, request servers, sign-in), the MCP tool
// extension that the sandbox tools carry, and the MCP client's user agent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/tools/tool.h"

namespace molvek::mcp {
class OAuthManager;
}

namespace molvek::engine {

class Engine;

// The engine's MCP sign-in manager, read at each call; none answers without stored credentials.
using OAuthManagerSource = std::function<std::shared_ptr<mcp::OAuthManager>()>;
// The engine's own sign-in manager (none outside local mode), held weakly.
OAuthManagerSource MCPOAuthSource(const Engine& engine);
// Whether a caller's config_path may be read: a configuration names programs to start.
using ConfigPathCheck = std::function<bool(std::string_view path)>;

// mcp.check, mcp.request-tools, mcp.oauth.status, mcp.oauth.login (cancellable) and
// mcp.oauth.logout, in that order.
// A config_path that fails the check is refused with -2 before anything is read; a call that
// names none reads `default_config`, the engine's own configuration file.
void RegisterMCPMethods(Engine& engine, OAuthManagerSource manager, ConfigPathCheck allowed,
                        std::string default_config);
// mcp.request-tools of a stateless engine (cancellable).
void RegisterStatelessMCPMethods(Engine& engine);
// "Calvenor/<version>" for every MCP HTTP request; a blank version keeps the built-in one.
void SetMCPUserAgent(std::string_view version);
// The configured servers' tools for the sandbox extension (offers only mcp__ names, and
// nothing for a config_path that fails the check); a run that names none reads `default_config`.
// `data_dir` keeps the servers' failed starts for a caller whose environment names no data folder.
tools::RegistryExtension MCPToolExtension(const OAuthManagerSource& manager, ConfigPathCheck allowed,
                                          std::string default_config, std::string data_dir = {});

}  // namespace molvek::engine
