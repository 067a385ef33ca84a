#include "internal/engine/methods/mcp_methods.h"

#include <mutex>

#include "internal/assembly/assemble_tools.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/mcp/client.h"
#include "internal/mcp/methods.h"
#include "internal/mcp/oauth_flow.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::engine {
namespace {

std::shared_ptr<mcp::CredentialStore> Credentials(const OAuthManagerSource& manager) {
  std::shared_ptr<mcp::OAuthManager> m = manager ? manager() : nullptr;
  return m ? m->Credentials() : nullptr;
}

// The config_path of the request when the check refuses it.
std::optional<std::string> refusedConfigPath(const ConfigPathCheck& allowed, const mcp::ParamMap& params) {
  if (!allowed || !params.contains("config_path")) return std::nullopt;
  const std::string path = mcp::paramString(params, "config_path");
  if (path.empty() || allowed(path)) return std::nullopt;
  return path;
}

HandlerFunc guarded(ConfigPathCheck allowed, std::function<protocol::Response(const base::Context&, const protocol::Request&)> h) {
  return [allowed = std::move(allowed), h = std::move(h)](const base::Context& ctx, const protocol::Request& req,
                                                          StreamSink&) {
    if (auto path = refusedConfigPath(allowed, mcp::requestParams(req).first)) {
      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                     base::Sprintf("config_path is outside the known data folders: %s", *path));
    }
    return h(ctx, req);
  };
}

}  // namespace

void SetMCPUserAgent(std::string_view version) { mcp::SetUserAgentVersion(version); }

tools::RegistryExtension MCPToolExtension(const OAuthManagerSource& manager, ConfigPathCheck allowed) {
  tools::RegistryExtension inner = mcp::Extension(Credentials(manager));
  return [inner = std::move(inner), allowed = std::move(allowed)](const base::Context& ctx, const tools::ExecEnv& env,
                                                                  std::string_view name) -> std::vector<tools::ToolPtr> {
    mcp::ParamMap params(env.Params.begin(), env.Params.end());
    if (refusedConfigPath(allowed, params)) return {};
    return inner(ctx, env, name);
  };
}

OAuthManagerSource MCPOAuthSource(const Engine& engine) {
  std::weak_ptr<mcp::OAuthLoginManager> weak = engine.MCPOAuthManager();
  return [weak] { return std::shared_ptr<mcp::OAuthManager>(weak.lock()); };
}

void RegisterMCPMethods(Engine& engine, OAuthManagerSource manager, ConfigPathCheck allowed) {
  static std::once_flag ops_once;
  std::call_once(ops_once, [] { mcp::SetOAuthOperations({.Status = mcp::OAuthStatusJSON, .Logout = mcp::OAuthLogoutJSON}); });
  engine.Register({.Name = "mcp.check", .Handler = guarded(allowed, [manager](const base::Context& ctx, const protocol::Request& req) {
                     return mcp::HandleCheck(ctx, req, Credentials(manager));
                   })});
  engine.Register({.Name = "mcp.request-tools",
                   .Handler = [](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return mcp::HandleRequestTools(ctx, req);
                   }});
  for (const char* name : {"mcp.oauth.status", "mcp.oauth.login", "mcp.oauth.logout"}) {
    engine.Register({.Name = name,
                     .Cancellable = std::string_view(name) == "mcp.oauth.login",
                     .Handler = guarded(allowed, [manager](const base::Context& ctx, const protocol::Request& req) {
                       std::shared_ptr<mcp::OAuthManager> m = manager ? manager() : nullptr;
                       return mcp::HandleOAuth(ctx, req, m.get());
                     })});
  }
}

void RegisterStatelessMCPMethods(Engine& engine) {
  // Callers of a stateless engine are not this machine's user: their servers are reached
  // through the outbound URL guard unless private addresses are allowed.
  std::shared_ptr<tools::SSRFSafeHTTPClient> guarded;
  if (!assembly::IsTruthyEnv("QUENLO_STATELESS_ALLOW_PRIVATE_URLS")) {
    guarded = std::shared_ptr<tools::SSRFSafeHTTPClient>(std::shared_ptr<void>(), &tools::SharedSSRFSafeHTTPClient());
  }
  engine.Register({.Name = "mcp.request-tools",
                   .Cancellable = true,
                   .Handler = [guarded](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return mcp::HandleRequestTools(ctx, req, guarded);
                   }});
}

}  // namespace molvek::engine
