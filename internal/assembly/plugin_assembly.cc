#include "internal/assembly/plugin_assembly.h"

#include <utility>

#include "internal/assembly/plugin_installed.h"
#include "internal/assembly/plugin_load.h"

namespace molvek::assembly {

base::Result<runBundles> assembleRunBundles(const base::Context& ctx, const RunRequestWire& wire,
                                            const runBundleEnv& env) {
  std::vector<PluginSkill> skills = wire.Skills;
  if (!env.Stateless && !wire.SkillDirs.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(std::vector<PluginSkill> loaded, LoadSkillsFromDirs(wire.SkillDirs));
    for (PluginSkill& s : loaded) skills.push_back(std::move(s));
  }
  std::vector<PluginBundle> bundles = wire.Plugins;
  if (!env.Stateless && !wire.PluginDirs.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(std::vector<PluginBundle> loaded, LoadPluginsFromDirs(wire.PluginDirs));
    for (PluginBundle& b : loaded) bundles.push_back(std::move(b));
  }
  if (wire.UseInstalledPlugins && !env.Stateless && !env.Headless) {
    MOLVEK_ASSIGN_OR_RETURN(
        std::vector<PluginBundle> installed,
        DiscoverInstalledPluginBundles(resolveInstalledPluginsConfigPath(wire.ConfigPath, env.DataDir)));
    for (PluginBundle& b : installed) bundles.push_back(std::move(b));
  }

  runBundles out;
  out.Bundles = NormalizeCapabilityBundles(skills, bundles);
  MOLVEK_RETURN_IF_ERROR(ValidateCapabilityBundles(out.Bundles));
  MOLVEK_ASSIGN_OR_RETURN(out.MCPTools, DiscoverPluginMCPTools(ctx, out.Bundles, env.MCP, env.DiscoverServerTools));
  if (!wire.Hooks.empty()) {
    PluginBundle request_hooks;
    request_hooks.Name = "request-hooks";
    request_hooks.Hooks = normalizePluginHookList(wire.Hooks);
    out.Bundles.push_back(std::move(request_hooks));
  }
  out.Unpacked = UnpackPlugins(out.Bundles, env.ToolBuilder, !env.Stateless, env.CWD);
  return out;
}

}  // namespace molvek::assembly
