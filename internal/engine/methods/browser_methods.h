// The browser clean-up method of the sandbox-domain family and the browser and computer tool
// constructors the engine's tool extensions take.
#pragma once

#include "internal/tools/registry.h"

namespace molvek::engine {

class Engine;

// tool.close-agent-browser-sessions (local mode), and the screenshots folder of the engine's
// data directory.
void RegisterBrowserMethods(Engine& engine);
// The browser slots of the sandbox extension: the browser_ tools, the unified browser tool
// and their availability checks.
tools::SandboxToolProviders BrowserSandboxProviders();
// The computer tool of each run; it answers unavailable until a computer-use controller is
// installed.
std::function<tools::ToolPtr(const std::string& session_id)> ComputerToolProvider();

}  // namespace molvek::engine
