/*
 * Turns the MCP servers declared by plugin bundles into tools, and wraps a single HTTP MCP tool so
 * that its URL is checked on each call. Discovery walks bundles and their servers, settles
 * transport, working folder and address check for one server, then hands the result to the
 * discover callback, which supplies the tools. Binding builds the inner tool once from a
 * descriptor, and the wrapper decides at call time whether it may run. Both paths share the basic
 * URL check and the time-out filter, and both answer with an error when their callback is empty.
 */
#include "internal/assembly/plugin_mcp.h"

#include <utility>

#include <boost/url/parse.hpp>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/tools/web/outbound_url.h"

namespace molvek::assembly {
namespace {

// Values outside the accepted range become none, which leaves the choice to the client's default:
// 0, -3 and 2e9 are dropped, 1e9 is kept. NaN is dropped too, since it fails the first comparison.
std::optional<double> timeoutSeconds(const std::optional<double>& v) {
  if (v && *v > 0 && *v <= 1e9) return v;
  return std::nullopt;
}

// Puts the URL check in front of the inner tool. The inner tool may be null: the wrapper then
// still reports a spec and answers calls with an error result.
class pluginMCPBindingTool final : public tools::Tool {
 public:
  pluginMCPBindingTool(tools::ToolSpec spec, std::string url, bool enforce_ssrf, tools::ToolPtr inner)
      : spec_(std::move(spec)), url_(std::move(url)), enforceSSRF_(enforce_ssrf), inner_(std::move(inner)) {}

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (enforceSSRF_) {
      if (auto ok = tools::ValidateOutboundURL(url_); !ok) {
        return {tools::ErrorResult(base::Sprintf("MCP tool %s blocked by SSRF policy: %v", spec_.Name, ok.error()))};
      }
    } else if (auto ok = validateBasicHTTPURL(url_); !ok) {
      return {tools::ErrorResult(base::Sprintf("MCP tool %s invalid URL: %v", spec_.Name, ok.error()))};
    }
    // Tested after the URL, so a refused address is reported as such even when there is no inner
    // tool.
    if (!inner_) return {tools::ErrorResult(base::Sprintf("MCP tool %s is not available", spec_.Name))};
    return inner_->Execute(ctx, call);
  }
  tools::ToolSpec Spec() const override { return inner_ ? inner_->Spec() : spec_; }

 private:
  tools::ToolSpec spec_;
  std::string url_;
  bool enforceSSRF_;
  tools::ToolPtr inner_;
};

}  // namespace

base::Status validateBasicHTTPURL(std::string_view url) {
  const std::string_view t = base::TrimSpace(url);
  // A URI reference may be relative, so the parse alone accepts a bare path such as srv/mcp; the
  // scheme and authority tests turn it away. An authority with an empty host fails as well.
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(t.data(), t.size()));
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->host().empty()) {
    return base::Unexpected(base::Errorf("invalid HTTP MCP URL %q", url));
  }
  const std::string scheme(parsed->scheme());
  if (!base::EqualFold(scheme, "http") && !base::EqualFold(scheme, "https")) {
    return base::Unexpected(base::Errorf("MCP HTTP server requires http or https scheme, got %q", scheme));
  }
  return base::OkStatus();
}

base::Result<std::vector<tools::ToolPtr>> DiscoverPluginMCPTools(const base::Context& ctx,
                                                                 const std::vector<PluginBundle>& bundles,
                                                                 const PluginMCPOptions& options,
                                                                 const PluginServerToolsFunc& discover) {
  std::vector<tools::ToolPtr> out;
  // Other runs, stateful or with AllowPrivateURLs, get only the basic check.
  const bool guarded = options.Stateless && !options.AllowPrivateURLs;
  for (const PluginBundle& b : bundles) {
    if (b.disabled()) continue;
    for (const auto& [name, server] : b.MCPServers) {
      if (server.Enabled.has_value() && !*server.Enabled) continue;
      // An unusable transport ends discovery even for a server whose Required is false, because
      // that flag is read only after the discover call.
      MOLVEK_ASSIGN_OR_RETURN(bool is_stdio, resolvePluginMCPTransport(b.Name, name, server));
      PluginServerOptions so;
      so.ServerID = name;
      so.IsStdio = is_stdio;
      if (is_stdio) {
        if (options.Stateless) {
          return base::Unexpected(base::Errorf(
              "plugin %q mcp_server %q: stdio MCP transport is not allowed in stateless mode", b.Name, name));
        }
        // With SourceDir /p/a, a server CWD of srv becomes /p/a/srv, and an absolute CWD is used
        // unchanged. Without a SourceDir, a relative CWD starts from the run's folder.
        const std::string& base_dir = b.SourceDir.empty() ? options.CWD : b.SourceDir;
        so.CallerCWD = options.CWD;
        if (server.CWD.empty()) {
          // A bundle of the request's own has no folder: its server starts in one of its own,
          // not in the run's workspace.
          so.CWD = b.SourceDir;
        } else if (!server.CWD.starts_with('/') && !base_dir.empty()) {
          so.CWD = base::Join(base_dir, server.CWD);
        } else {
          so.CWD = server.CWD;
        }
      } else {
        if (guarded) {
          if (auto ok = tools::ValidateOutboundURL(server.URL); !ok) {
            return base::Unexpected(
                base::Errorf("plugin %q mcp_server %q blocked by SSRF policy: %w", b.Name, name, ok.error()));
          }
          so.Guarded = true;
        } else if (auto ok = validateBasicHTTPURL(server.URL); !ok) {
          return base::Unexpected(base::Errorf("plugin %q mcp_server %q: %w", b.Name, name, ok.error()));
        }
        so.HTTPClient = options.HTTPClient;
        so.CWD = options.CWD;
      }
      so.URL = server.URL;
      so.Headers = server.mergedHeaders();
      so.Command = server.Command;
      so.Args = server.Args;
      so.Env = server.Env;
      so.StartupTimeoutSec = timeoutSeconds(server.StartupTimeoutSec);
      so.ToolTimeoutSec = timeoutSeconds(server.ToolTimeoutSec);
      so.EnabledTools = server.EnabledTools;
      so.DisabledTools = server.DisabledTools;
      base::Result<std::vector<tools::ToolPtr>> found =
          discover ? discover(ctx, so) : base::Unexpected(base::Error("MCP client is not available"));
      if (!found) {
        // An unset Required counts as true. An SSRF refusal ends discovery even when Required is
        // false; other errors of such a server only leave its tools out.
        if (base::As<tools::SSRFBlockedError>(found.error()) || !server.Required.has_value() || *server.Required) {
          return base::Unexpected(
              base::Errorf("plugin %q mcp_server %q discovery failed: %w", b.Name, name, found.error()));
        }
        continue;
      }
      for (tools::ToolPtr& t : *found) out.push_back(std::move(t));
    }
  }
  return out;
}

tools::ToolPtr buildPluginMCPBindingTool(const tools::ToolDescriptor& d, bool guard, base::HttpClient* client,
                                         const PluginMCPInnerToolFunc& inner) {
  PluginMCPInnerToolSpec s;
  s.Spec = tools::ToSpec(d);
  s.URL = d.Binding ? std::string(base::TrimSpace(d.Binding->URL)) : std::string();
  s.RemoteName = d.Binding ? std::string(base::TrimSpace(d.Binding->ToolName)) : std::string();
  if (s.RemoteName.empty()) s.RemoteName = s.Spec.Name;
  if (d.Binding) {
    s.Headers = d.Binding->Headers;
    s.ToolTimeoutSec = timeoutSeconds(d.Binding->TimeoutSec);
  }
  s.HTTPClient = client;
  // Guarded asks for the guarded client, so it is set only when the caller brings none. The
  // wrapper below receives guard itself, and its URL check runs with either client.
  s.Guarded = guard && client == nullptr;
  tools::ToolPtr inner_tool = inner ? inner(s) : nullptr;
  return std::make_shared<pluginMCPBindingTool>(s.Spec, s.URL, guard, std::move(inner_tool));
}

}  // namespace molvek::assembly
