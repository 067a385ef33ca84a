// Checks of the capability bundles and caller-described tools a run is given.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// A binding names a connector protocol other than http, mcp or callback (or none):
// "tool %q uses unsupported connector protocol %q (allowed: http, mcp, callback)", with
// `plugin %q ` before it when a plugin name is given.
base::Status ValidateToolConnectorProtocol(std::string_view plugin_name, const tools::ToolDescriptor& d);

// A declared or plugin tool takes the name of one of the program's own tools that a decision
// grants something by name (kBuiltinToolNames) or that the permission vocabulary classes
// (tools::IsClassedToolName), or a plugin's takes the host's plan tool's
// (`update_plan`): "tool %q takes the name of a built-in tool", with `plugin %q ` before it
// when a plugin name is given. The name is compared trimmed and in any case.
base::Status ValidateToolName(std::string_view plugin_name, const tools::ToolDescriptor& d);
bool IsBuiltinToolName(std::string_view name);

}  // namespace molvek::assembly
