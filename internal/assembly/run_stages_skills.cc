// The skill and plugin stages of a run's assembly: the skill manifest and the bot's
// capabilities, plugin bundles, cloud connectors, the external agents' section, and the skill
// disclosure and tool guides once the tool list is complete.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/plugin.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/assembly/skill_disclosure.h"
#include "internal/extagent/manager.h"

namespace molvek::assembly {

// What the run's bot declares joins the request's skills and plugins; what it cannot have is
// told to the model and logged.
base::Status runBuild::resolveSkillManifest() {
  skill_manifest = runSkillManifest(wire.Prompt.view(), wire.BotInheritedSkills);
  if (skill_manifest.render) appendPromptSection(system_prompt, formatInheritedSkillManifest(skill_manifest.skills));
  if (bot_rt) {
    capability_env = botCapabilityEnvFor(opts, wire);
    capability_env.Manifest = skill_manifest.skills;
    if (bot_rt->resolvedBot) bot_caps = resolveBotCapabilities(&*bot_rt->resolvedBot, capability_env);
  }
  return base::OkStatus();
}

// Skills and plugin bundles: prompt fragments, then their tools and MCP tools, and hooks.
base::Status runBuild::addPluginBundles() {
  MOLVEK_ASSIGN_OR_RETURN(bundles,
                          assembleRunBundles(ctx, wire,
                                             {.Stateless = opts.Stateless,
                                              .Headless = opts.Headless,
                                              .DataDir = opts.DataDir,
                                              .CWD = cwd,
                                              .MCP = {.Stateless = opts.Stateless,
                                                      .AllowPrivateURLs = allow_private_urls,
                                                      .CWD = cwd,
                                                      .HTTPClient = opts.OutboundHTTPClient},
                                              .DiscoverServerTools = opts.PluginMCPDiscover ? opts.PluginMCPDiscover : mcpPluginServerTools(),
                                              .ToolBuilder = [&env = descriptor_env](const tools::ToolDescriptor& d) {
                                                return buildDescriptorTool(d, env);
                                              },
                                              .Bot = bot_caps ? &*bot_caps : nullptr}));
  if (!bundles.Unpacked.PromptFragments.empty()) {
    appendPromptSectionUntrimmed(system_prompt, base::JoinStrings(bundles.Unpacked.PromptFragments, "\n\n"));
  }
  if (bot_caps) {
    if (std::string notice = bot_caps->promptNotice(); !notice.empty()) {
      appendPromptSection(system_prompt, notice);
      bot_caps->logWarnings(bot_id);
    }
  }
  for (tools::ToolPtr& t : bundles.Unpacked.Tools) list.Add(std::move(t));
  for (tools::ToolPtr& t : bundles.MCPTools) list.Add(std::move(t));
  return base::OkStatus();
}

// The account's cloud connectors, in local interactive runs only.
base::Status runBuild::addCloudConnectors() {
  if (desktop && !opts.Stateless && !hosted && !headless && !bot_untrusted && !scope.isUntrustedChannel()) {
    connectors = mountCloudConnectorTools(ctx, opts.ResolveCloudConnectorSpecs);
    for (tools::ToolPtr& t : connectors.Tools) list.Add(t);
  }
  return base::OkStatus();
}

base::Status runBuild::addExternalAgentsSection() {
  if (!opts.Stateless && !hosted && opts.ExternalAgents) {
    appendPromptSection(system_prompt, opts.ExternalAgents->PromptSection());
  }
  return base::OkStatus();
}

// The bot's own skills that neither the manifest nor a bundle shows, then the guides of the
// canvas, findings and board tools the run ended up with.
base::Status runBuild::addSkillAndToolGuides() {
  if (bot_caps) {
    std::vector<PluginSkill> unseen = botSkillsNotAlreadyShown(bot_caps->Skills, skill_manifest.skills, bundles.Bundles);
    if (!unseen.empty()) appendPromptSection(system_prompt, renderBotSkillDisclosure(unseen, toolSetHasRead(list.tools())));
  }

  appendToolGuides(system_prompt, wire, list.tools(),
                   {.Headless = headless, .Hosted = hosted, .Stateless = opts.Stateless, .ChildRun = opts.ChildRun});
  return base::OkStatus();
}

}  // namespace molvek::assembly
