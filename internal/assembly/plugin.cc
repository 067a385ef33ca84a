#include "internal/assembly/plugin.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tools/tool_classes.h"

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

namespace {

// The program's own tools whose names a decision grants something by (the approval skipped,
// kept past the untrusted-input filter or a bot's only list, the write rule of a bot-triggered
// turn passed). Beside them every name the permission vocabulary classes tools by
// (tools::IsClassedToolName: the file, command and network tools) is the program's own.
constexpr std::string_view kBuiltinToolNames[] = {
    "tool_search",   "plan__show",    "plan__update",       "bot__list",          "bot__create",
    "bot__update",   "bot__remember", "bot__ask",           "bot__send",          "bot__conversations",
    "history_search", "feishu_list_chats", "feishu_find_people", "feishu_send"};
static_assert(std::none_of(std::begin(kBuiltinToolNames), std::end(kBuiltinToolNames), tools::IsClassedToolName),
              "a classed name is read from the vocabulary's list, not written here again");
// The host's own plan tool, which a request declares and a plugin may not take.
constexpr std::string_view kHostToolNames[] = {"update_plan"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool IsBuiltinToolName(std::string_view name) {
  const std::string key = base::ToLower(base::TrimSpace(name));
  return listed(kBuiltinToolNames, key) || tools::IsClassedToolName(key);
}

base::Status ValidateToolName(std::string_view plugin_name, const tools::ToolDescriptor& d) {
  const std::string_view tool = base::TrimSpace(d.Name);
  const std::string_view plugin = base::TrimSpace(plugin_name);
  const std::string key = base::ToLower(tool);
  // Each refusal names why the name is not free: a classed name may belong to no tool the
  // program has ("list", "request"), yet the permission judges any tool of it by the name.
  std::string_view why;
  if (listed(kBuiltinToolNames, key)) {
    why = "takes the name of a built-in tool";
  } else if (tools::IsClassedToolName(key)) {
    why = "takes a name the permission rules judge as the program's own file, command or network tool";
  } else if (!plugin.empty() && listed(kHostToolNames, key)) {
    why = "takes the name of the host's plan tool";
  } else {
    return base::OkStatus();
  }
  if (!plugin.empty()) return std::unexpected(base::Errorf("plugin %q tool %q %s", plugin, tool, why));
  return std::unexpected(base::Errorf("tool %q %s", tool, why));
}

}  // namespace molvek::assembly
