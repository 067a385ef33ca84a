#include "internal/engine/methods/browser_methods.h"

#include "internal/base/path.h"
#include "internal/engine/engine.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/tools/browser/browser_tools.h"
#include "internal/tools/browser/browser_unified.h"
#include "internal/tools/browser/computer_tool.h"

namespace molvek::engine {

void RegisterBrowserMethods(Engine& engine) {
  // Screenshots are written only below the data directory (an owner-only temporary folder
  // without one), never where the model asks.
  if (!engine.DataDir().empty()) tools::SetBrowserScreenshotDir(base::Join(engine.DataDir(), "screenshots"));
  engine.Register({.Name = "tool.close-agent-browser-sessions",
                   .Handler = [](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return tools::HandleCloseAgentBrowserSessions(ctx, req);
                   }});
}

tools::SandboxToolProviders BrowserSandboxProviders() {
  tools::SandboxToolProviders p;
  p.BrowserTools = [](const std::string& session_id) { return tools::BrowserTools(session_id); };
  p.NewUnifiedBrowserTool = [](const std::string& session_id, const std::vector<std::string>& roots) {
    return tools::NewUnifiedBrowserTool(session_id, [roots] { return roots; });
  };
  p.AgentBrowserAvailable = [] { return tools::AgentBrowserAvailable(); };
  p.HasEmbeddedBrowserCaller = [] { return tools::HasEmbeddedBrowserCaller(); };
  return p;
}

std::function<tools::ToolPtr(const std::string& session_id)> ComputerToolProvider() {
  return [](const std::string& session_id) { return tools::NewComputerTool(nullptr, session_id); };
}

}  // namespace molvek::engine
