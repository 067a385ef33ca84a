// The final bundle list turned into what the run kernel consumes: prompt fragments, tools and
// lifecycle hooks. A plugin hook adds a fixed feedback text, runs a shell command that gets the
// event as JSON on standard input and may answer in JSON, and may block.
//
//   UnpackedPlugins u = UnpackPlugins(bundles, builder, /*command_hooks=*/!stateless, cwd);
//
// A hook command runs as `sh -c` in a process group under a reaper of its own, with a minimal
// environment (no credentials of this program), a time-out, and only the head and the tail of
// its output kept.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/kernel/hooks.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct UnpackedPlugins {
  std::vector<std::string> PromptFragments;
  std::vector<tools::ToolPtr> Tools;
  std::vector<kernel::HookSpec> Hooks;
};

using pluginToolBuilder = std::function<tools::ToolPtr(const tools::ToolDescriptor&)>;

UnpackedPlugins UnpackPlugins(const std::vector<PluginBundle>& bundles, const pluginToolBuilder& builder,
                              bool command_hooks_allowed, std::string_view cwd);

// Takes a JSON answer of a hook command into out; false when the text is no such answer.
bool applyCommandHookJSONStdout(kernel::HookEventOutput& out, std::string_view stdout_text);

// The event as a hook command reads it: one compact object, keys in ascending order.
std::string hookCommandInput(const kernel::HookEventInput& in);

// The environment of a hook command: the locale, search path and home of this program and
// MOLVEK_PLUGIN_DIR when plugin_dir is not empty; nothing else of this program's.
std::vector<std::string> hookCommandEnv(std::string_view plugin_dir);

}  // namespace molvek::assembly
