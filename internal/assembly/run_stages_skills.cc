// The skill and plugin stages of a run's assembly: the skill manifest and the bot's
// capabilities, plugin bundles, cloud connectors, the external agents' section, and the skill
// disclosure and tool guides once the tool list is complete.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/plugin.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/assembly/skill_disclosure.h"
#include "internal/extagent/manager.h"
#include "internal/tools/sandbox/command_sandbox.h"

namespace molvek::assembly {

// What the run's bot declares joins the request's skills and plugins; what it cannot have is
// told to the model and logged.
base::Status resolveSkillManifest(const stageEnv& env, const runRequest& req, const runBot& bot, runPrompt& prompt,
                                  runSkills& skills) {
  skills.skill_manifest = runSkillManifest(req.wire.Prompt.view(), req.wire.BotInheritedSkills);
  if (skills.skill_manifest.render)
    appendPromptSection(prompt.system_prompt, formatInheritedSkillManifest(skills.skill_manifest.skills));
  if (bot.bot_rt) {
    skills.capability_env = botCapabilityEnvFor(env.opts, req.wire);
    skills.capability_env.Manifest = skills.skill_manifest.skills;
    if (bot.bot_rt->resolvedBot)
      skills.bot_caps = resolveBotCapabilities(&*bot.bot_rt->resolvedBot, skills.capability_env);
  }
  return base::OkStatus();
}

namespace {

// A hook command runs where the run's own commands run: through the run's shell tool, under the
// sandbox the session's commands get when it fires (a pinned run's in its folders alone).
hookCommandPlace hookPlaceOf(const AssembleOptions& opts, const runShape& shape, const runBot& bot,
                             const std::string& principal, const runTools& tooling) {
  hookCommandPlace place;
  place.principal = principal;
  // The shell as built, not as the run's tool lists left it: a run the model may start no
  // command in still runs its hooks in the sandbox.
  place.shell = tooling.hook_shell;
  if (!opts.CommandPolicy) return place;
  place.policy = [policy = opts.CommandPolicy, session = shape.session_id, pinned = bot.pinned.ok] {
    tools::commandPolicy p = policy(session);
    if (pinned) {
      p.profile = tools::sandbox::ActiveSandboxProfile();
      if (p.profile.empty()) p.profile = std::string(tools::kProfileLinuxSandbox);  // refused by the sandbox itself
      p.policy.mode = std::string(tools::kSandboxWorkspaceContained);
      if (p.policy.network != tools::kNetworkDisabled) p.policy.network = std::string(tools::kNetworkProxy);
    }
    return p;
  };
  return place;
}

}  // namespace

// Skills and plugin bundles: prompt fragments, then their tools and MCP tools, and hooks.
base::Status addPluginBundles(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                              const runContext& context, runPrompt& prompt, runTools& tooling, runSkills& skills) {
  MOLVEK_ASSIGN_OR_RETURN(
      skills.bundles,
      assembleRunBundles(
          env.ctx, req.wire,
          {.Stateless = env.opts.Stateless,
           .Headless = env.opts.Headless,
           .DataDir = env.opts.DataDir,
           .CWD = context.cwd,
           .MCP = {.Stateless = env.opts.Stateless,
                   .AllowPrivateURLs = context.allow_private_urls,
                   .CWD = context.cwd,
                   .HTTPClient = env.opts.OutboundHTTPClient},
           .DiscoverServerTools = env.opts.PluginMCPDiscover ? env.opts.PluginMCPDiscover : mcpPluginServerTools(),
           .ToolBuilder = [&tool_env = context.descriptor_env](const tools::ToolDescriptor& d) {
             return buildDescriptorTool(d, tool_env);
           },
           .Bot = skills.bot_caps ? &*skills.bot_caps : nullptr,
           .HookPlace = hookPlaceOf(env.opts, shape, bot, req.principal, tooling)}));
  if (!skills.bundles.Unpacked.PromptFragments.empty()) {
    appendPromptSectionUntrimmed(prompt.system_prompt,
                                 base::JoinStrings(skills.bundles.Unpacked.PromptFragments, "\n\n"));
  }
  if (skills.bot_caps) {
    if (std::string notice = skills.bot_caps->promptNotice(); !notice.empty()) {
      appendPromptSection(prompt.system_prompt, notice);
      skills.bot_caps->logWarnings(bot.bot_id);
    }
  }
  for (tools::ToolPtr& t : skills.bundles.Unpacked.Tools) MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(std::move(t)));
  for (tools::ToolPtr& t : skills.bundles.MCPTools) MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(std::move(t)));
  return base::OkStatus();
}

// The account's cloud connectors, in local interactive runs only.
base::Status addCloudConnectors(const stageEnv& env, const runShape& shape, const runBot& bot, runTools& tooling,
                                runSkills& skills) {
  if (shape.desktop && !env.opts.Stateless && !shape.hosted && !shape.headless && !bot.bot_untrusted &&
      !bot.scope.isUntrustedChannel()) {
    skills.connectors = mountCloudConnectorTools(env.ctx, env.opts.ResolveCloudConnectorSpecs);
    for (tools::ToolPtr& t : skills.connectors.Tools) MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(t));
  }
  return base::OkStatus();
}

base::Status addExternalAgentsSection(const stageEnv& env, const runShape& shape, runPrompt& prompt) {
  if (!env.opts.Stateless && !shape.hosted && env.opts.ExternalAgents) {
    appendPromptSection(prompt.system_prompt, env.opts.ExternalAgents->PromptSection());
  }
  return base::OkStatus();
}

// The bot's own skills that neither the manifest nor a bundle shows, then the guides of the
// canvas, findings and board tools the run ended up with.
base::Status addSkillAndToolGuides(const stageEnv& env, const runRequest& req, const runShape& shape,
                                   const runTools& tooling, const runSkills& skills, runPrompt& prompt) {
  if (skills.bot_caps) {
    std::vector<PluginSkill> unseen =
        botSkillsNotAlreadyShown(skills.bot_caps->Skills, skills.skill_manifest.skills, skills.bundles.Bundles);
    if (!unseen.empty())
      appendPromptSection(prompt.system_prompt, renderBotSkillDisclosure(unseen, toolSetHasRead(tooling.list.tools())));
  }

  appendToolGuides(prompt.system_prompt, req.wire, tooling.list.tools(),
                   {.Headless = shape.headless,
                    .Hosted = shape.hosted,
                    .Stateless = env.opts.Stateless,
                    .ChildRun = env.opts.ChildRun});
  return base::OkStatus();
}

}  // namespace molvek::assembly
