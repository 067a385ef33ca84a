// The skills and plugin bundles of one run: from the request, the folders it names and the
// installed plugins, normalised and validated into one ordered list, and what that list gives
// the run (prompt fragments, tools, MCP tools, hooks).
#pragma once

#include <string>
#include <vector>

#include "internal/assembly/bot_capabilities.h"
#include "internal/assembly/params.h"
#include "internal/assembly/plugin_hooks.h"
#include "internal/assembly/plugin_mcp.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::assembly {

struct runBundleEnv {
  bool Stateless = false;
  bool Headless = false;
  std::string DataDir;
  std::string CWD;
  PluginMCPOptions MCP;
  PluginServerToolsFunc DiscoverServerTools;  // none: plugin MCP servers cannot be reached
  pluginToolBuilder ToolBuilder;
  // The run's bot's declared capabilities: its plugins join the request's, and one that does
  // not validate or whose MCP servers cannot be reached leaves the run (recorded here) instead
  // of failing it. None: no bot.
  botCapabilityResolution* Bot = nullptr;
  // Where the hook commands run: as the run's own commands do.
  hookCommandPlace HookPlace;
};

struct runBundles {
  std::vector<PluginBundle> Bundles;  // the final list
  UnpackedPlugins Unpacked;
  std::vector<tools::ToolPtr> MCPTools;
};

base::Result<runBundles> assembleRunBundles(const base::Context& ctx, const RunRequestWire& wire,
                                            const runBundleEnv& env);

}  // namespace molvek::assembly
