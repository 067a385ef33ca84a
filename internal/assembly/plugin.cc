#include "internal/assembly/plugin.h"

#include <string>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::assembly {

base::Status ValidateToolConnectorProtocol(std::string_view plugin_name, const tools::ToolDescriptor& d) {
  if (!d.Binding) return base::OkStatus();
  const std::string_view protocol = base::TrimSpace(d.Binding->Type);
  const std::string lower = base::ToLower(protocol);
  if (lower.empty() || lower == "http" || lower == "mcp" || lower == "callback") return base::OkStatus();
  constexpr std::string_view kAllowed = "http, mcp, callback";
  const std::string_view plugin = base::TrimSpace(plugin_name);
  const std::string_view tool = base::TrimSpace(d.Name);
  if (!plugin.empty()) {
    return std::unexpected(base::Errorf("plugin %q tool %q uses unsupported connector protocol %q (allowed: %s)",
                                        plugin, tool, protocol, kAllowed));
  }
  return std::unexpected(
      base::Errorf("tool %q uses unsupported connector protocol %q (allowed: %s)", tool, protocol, kAllowed));
}

base::Status ValidateToolName(std::string_view plugin_name, const tools::ToolDescriptor& d) {
  const std::string_view tool = base::TrimSpace(d.Name);
  if (base::ToLower(tool) != "tool_search") return base::OkStatus();
  const std::string_view plugin = base::TrimSpace(plugin_name);
  if (!plugin.empty()) return std::unexpected(base::Errorf("plugin %q tool %q takes the name of a built-in tool", plugin, tool));
  return std::unexpected(base::Errorf("tool %q takes the name of a built-in tool", tool));
}

}  // namespace molvek::assembly
