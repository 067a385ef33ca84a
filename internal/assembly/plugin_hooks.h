// The final bundle list turned into what the run kernel consumes: prompt fragments, tools and
// lifecycle hooks. A plugin hook adds a fixed feedback text, runs a shell command that gets the
// event as JSON on standard input and may answer in JSON, and may block.
//
//   UnpackedPlugins u = UnpackPlugins(bundles, builder, /*command_hooks=*/!stateless, cwd);
//
// A hook command runs as `sh -c` in a process group under a reaper of its own, with a minimal
// environment (no credentials of this program), a time-out, and only the head and the tail of
// its output kept. What it runs may be the model's (a Makefile, a package's scripts): in a run
// whose own commands run in the command sandbox, it runs there too, with the run's write roots
// and network policy, and its plugin's folder readable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/kernel/hooks.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// Where the hook commands of a run run: as a command of the run's own would.
struct hookCommandPlace {
  // The run's shell tool: its working folder, workspace roots and command sandbox. None: the
  // run has no commands of its own, and its hook commands run on the host.
  std::shared_ptr<const tools::RunProcessTool> shell;
  // The sandbox the run's commands run under at the moment a hook fires. None: the narrowest,
  // as for a call no gate passed (read-only, under the command sandbox).
  std::function<tools::commandPolicy()> policy;
  std::string principal;  // whose run it is: what the sandbox tells of earlier commands is theirs
};

struct UnpackedPlugins {
  std::vector<std::string> PromptFragments;
  std::vector<tools::ToolPtr> Tools;
  std::vector<kernel::HookSpec> Hooks;
};

using pluginToolBuilder = std::function<tools::ToolPtr(const tools::ToolDescriptor&)>;

UnpackedPlugins UnpackPlugins(const std::vector<PluginBundle>& bundles, const pluginToolBuilder& builder,
                              bool command_hooks_allowed, std::string_view cwd, hookCommandPlace place = {});

// Takes a JSON answer of a hook command into out; false when the text is no such answer.
bool applyCommandHookJSONStdout(kernel::HookEventOutput& out, std::string_view stdout_text);

// The event as a hook command reads it: one compact object, keys in ascending order.
std::string hookCommandInput(const kernel::HookEventInput& in);

// The environment of a hook command: the locale and home of this program, its search path with
// only the folders no other user could have put a program in (search_path), and
// MOLVEK_PLUGIN_DIR when plugin_dir is not empty; nothing else of this program's.
std::vector<tools::envPair> hookCommandEnv(std::string_view plugin_dir, std::string_view search_path);
// This program's PATH with only the folders no other user could have put a program in, each
// dropped one logged once: what a hook command's shell is found on and looks up.
std::string hookSearchPath();

}  // namespace molvek::assembly
