/*
 * Gathers the skills and plugin bundles of a run, normalises them into one list, checks it, asks
 * its MCP servers for their tools and unpacks the result. An invalid request bundle or a failed
 * discovery for one fails the run, while plugins that only the bot declares are split off, tried
 * one at a time and appended if usable. Each step works on the list the step before it left, so
 * their order matters.
 */
#include "internal/assembly/plugin_assembly.h"

#include <set>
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
  // A headless run still reads the folders its request names, but not the installed plugins.
  if (wire.UseInstalledPlugins && !env.Stateless && !env.Headless) {
    MOLVEK_ASSIGN_OR_RETURN(
        std::vector<PluginBundle> installed,
        DiscoverInstalledPluginBundles(resolveInstalledPluginsConfigPath(wire.ConfigPath, env.DataDir)));
    for (PluginBundle& b : installed) bundles.push_back(std::move(b));
  }

  // Taken before the bot's plugins are merged in. With request key "git" and bot keys "git" and
  // "mail", only "mail" counts as declared, so a failing "git" still fails the run.
  std::set<std::string> request_keys;
  for (const PluginBundle& b : bundles) request_keys.insert(capabilityNameKey(b.Name));
  std::set<std::string> declared_keys;
  if (env.Bot) {
    for (const PluginBundle& b : env.Bot->Plugins) {
      if (std::string key = capabilityNameKey(b.Name); !request_keys.contains(key)) declared_keys.insert(std::move(key));
    }
    bundles = mergeBotPlugins(bundles, *env.Bot);
  }

  runBundles out;
  out.Bundles = NormalizeCapabilityBundles(skills, bundles);
  std::vector<PluginBundle> declared;
  if (!declared_keys.empty()) {
    std::vector<PluginBundle> own;
    for (PluginBundle& b : out.Bundles) {
      const bool is_declared = declared_keys.contains(capabilityNameKey(b.Name)) && !isStandaloneSkillBundle(b.Name);
      (is_declared ? declared : own).push_back(std::move(b));
    }
    out.Bundles = std::move(own);
  }
  // Runs before discovery, so an invalid list fails without a server being asked.
  MOLVEK_RETURN_IF_ERROR(ValidateCapabilityBundles(out.Bundles));
  MOLVEK_ASSIGN_OR_RETURN(out.MCPTools, DiscoverPluginMCPTools(ctx, out.Bundles, env.MCP, env.DiscoverServerTools));
  // A bot's own plugin that cannot be used is left out; the run goes on without it.
  for (PluginBundle& b : retainValidDeclaredPlugins(std::move(declared), env.Bot)) {
    // One bundle per call, so a failed discovery costs only that plugin.
    auto tools = DiscoverPluginMCPTools(ctx, {b}, env.MCP, env.DiscoverServerTools);
    if (!tools) {
      env.Bot->addMissing("plugin", b.Name, tools.error().Message());
      continue;
    }
    for (tools::ToolPtr& t : *tools) out.MCPTools.push_back(std::move(t));
    out.Bundles.push_back(std::move(b));
  }
  if (!wire.Hooks.empty()) {
    PluginBundle request_hooks;
    // Added after normalisation, so the hooks are sorted here and no plugin of the same name can
    // displace them.
    request_hooks.Name = "request-hooks";
    request_hooks.Hooks = normalizePluginHookList(wire.Hooks);
    out.Bundles.push_back(std::move(request_hooks));
  }
  out.Unpacked = UnpackPlugins(out.Bundles, env.ToolBuilder, !env.Stateless, env.CWD, env.HookPlace);
  return out;
}

}  // namespace molvek::assembly
