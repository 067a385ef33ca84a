// The external coding-agent manager of local mode: built with the engine, installed for the
// external_agent tool, asking the user through the permission broker, closed with the engine.
#pragma once

#include <functional>
#include <string>

#include "internal/tools/tool.h"

namespace molvek::engine {

// The built-in extension's external_agent constructor: tools that use the process-wide
// manager at each call.
std::function<tools::ToolPtr(const std::string& cwd, const std::string& session_id, const std::string& bot_id)>
ExternalAgentToolProvider();

}  // namespace molvek::engine
