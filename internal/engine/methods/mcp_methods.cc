#include "internal/engine/methods/mcp_methods.h"

#include <mutex>

#include "internal/assembly/assemble_tools.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/mcp/client.h"
#include "internal/mcp/methods.h"
#include "internal/mcp/oauth_flow.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::engine {
namespace {

// The largest configuration file a caller may name; the loader reads no more.
constexpr std::size_t kMaxNamedConfigBytes = 64u << 20;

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

// The request with config_path set to `path` when its parameters name none, so that the methods
// read the configuration file the engine's runs read, not the one in the home folder.
protocol::Request withConfigPath(const protocol::Request& req, const std::string& path) {
  auto got = mcp::requestParams(req);
  if (!got) return req;  // the method refuses it with the bound it was read in
  auto& [params, present] = *got;
  if (path.empty() || params.contains("config_path")) return req;
  const std::string_view text = base::TrimSpace(req.Params.view());
  const std::string member = "\"config_path\":" + base::QuoteJSON(path);
  std::string out;
  if (!present || text.empty() || text == "null") {
    out = "{" + member + "}";
  } else if (text.front() == '{') {
    const std::string_view rest = base::TrimSpace(text.substr(1));
    out = "{" + member + (rest.starts_with('}') ? "" : ",") + std::string(rest);
  } else {
    return req;  // not an object: the method refuses it as it always did
  }
  protocol::Request r = req;
  r.Params = base::RawJSON(std::move(out));
  return r;
}

HandlerFunc guarded(ConfigPathCheck allowed, std::string default_config,
                    std::function<protocol::Response(const base::Context&, const protocol::Request&)> h) {
  return [allowed = std::move(allowed), default_config = std::move(default_config), h = std::move(h)](
             const base::Context& ctx, const protocol::Request& req, StreamSink&) {
    auto got = mcp::requestParams(req);
    if (!got) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, got.error().Message());
    const mcp::ParamMap& params = got->first;
    if (auto path = refusedConfigPath(allowed, params)) {
      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                     base::Sprintf("config_path is outside the known data folders: %s", *path));
    }
    // A file the caller names is read as it is: a missing one is not made from the template
    // (opened without blocking, so a FIFO answers at once).
    if (params.contains("config_path")) {
      const std::string named = mcp::paramString(params, "config_path");
      if (!named.empty() && !base::OpenCallerFile(named, kMaxNamedConfigBytes)) {
        return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                       base::Sprintf("config_path %s is not an existing regular file", named));
      }
    }
    return h(ctx, withConfigPath(req, default_config));
  };
}

}  // namespace

void SetMCPUserAgent(std::string_view version) { mcp::SetUserAgentVersion(version); }

tools::RegistryExtension MCPToolExtension(const OAuthManagerSource& manager, ConfigPathCheck allowed,
                                          std::string default_config, std::string data_dir) {
  tools::RegistryExtension inner = mcp::Extension(Credentials(manager));
  return [inner = std::move(inner), allowed = std::move(allowed), default_config = std::move(default_config),
          data_dir = std::move(data_dir)](const base::Context& ctx, const tools::ExecEnv& env,
                                          std::string_view name) -> std::vector<tools::ToolPtr> {
    mcp::ParamMap params(env.Params.begin(), env.Params.end());
    if (refusedConfigPath(allowed, params)) return {};
    tools::ExecEnv with = env;
    // A listing's or a call's servers are remembered in the data folder as a run's are.
    if (with.DataDir.empty()) with.DataDir = data_dir;
    if (!default_config.empty() && !params.contains("config_path")) {
      with.Params["config_path"] = base::RawJSON(base::QuoteJSON(default_config));
    }
    return inner(ctx, with, name);
  };
}

OAuthManagerSource MCPOAuthSource(const Engine& engine) {
  std::weak_ptr<mcp::OAuthLoginManager> weak = engine.MCPOAuthManager();
  return [weak] { return std::shared_ptr<mcp::OAuthManager>(weak.lock()); };
}

void RegisterMCPMethods(Engine& engine, OAuthManagerSource manager, ConfigPathCheck allowed,
                        std::string default_config) {
  static std::once_flag ops_once;
  std::call_once(ops_once, [] { mcp::SetOAuthOperations({.Status = mcp::OAuthStatusJSON, .Logout = mcp::OAuthLogoutJSON}); });
  engine.Register({.Name = "mcp.check", .Handler = guarded(allowed, default_config, [manager, data = engine.DataDir()](const base::Context& ctx, const protocol::Request& req) {
                     return mcp::HandleCheck(ctx, req, Credentials(manager), data);
                   })});
  engine.Register({.Name = "mcp.request-tools",
                   .Handler = [](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return mcp::HandleRequestTools(ctx, req);
                   }});
  for (const char* name : {"mcp.oauth.status", "mcp.oauth.login", "mcp.oauth.logout"}) {
    engine.Register({.Name = name,
                     .Cancellable = std::string_view(name) == "mcp.oauth.login",
                     .Handler = guarded(allowed, default_config, [manager](const base::Context& ctx, const protocol::Request& req) {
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
