#include "internal/engine/mcp_methods.h"

#include "internal/assembly/assemble_tools.h"
#include "internal/engine/engine.h"
#include "internal/mcp/client.h"
#include "internal/mcp/methods.h"
#include "internal/tools/ssrf_client.h"

namespace molvek::engine {
namespace {

std::shared_ptr<mcp::CredentialStore> Credentials(const OAuthManagerSource& manager) {
  std::shared_ptr<mcp::OAuthManager> m = manager ? manager() : nullptr;
  return m ? m->Credentials() : nullptr;
}

}  // namespace

void SetMCPUserAgent(std::string_view version) { mcp::SetUserAgentVersion(version); }

tools::RegistryExtension MCPToolExtension(const OAuthManagerSource& manager) {
  return mcp::Extension(Credentials(manager));
}

void RegisterMCPMethods(Engine& engine, OAuthManagerSource manager) {
  engine.Register({.Name = "mcp.check",
                   .Handler = [manager](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return mcp::HandleCheck(ctx, req, Credentials(manager));
                   }});
  engine.Register({.Name = "mcp.request-tools",
                   .Handler = [](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return mcp::HandleRequestTools(ctx, req);
                   }});
  for (const char* name : {"mcp.oauth.status", "mcp.oauth.login", "mcp.oauth.logout"}) {
    engine.Register({.Name = name,
                     .Cancellable = std::string_view(name) == "mcp.oauth.login",
                     .Handler = [manager](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                       std::shared_ptr<mcp::OAuthManager> m = manager ? manager() : nullptr;
                       return mcp::HandleOAuth(ctx, req, m.get());
                     }});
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
