// What a bot's declared skills and plugins come to on this machine: its own folder skills,
// the declared skills the run's manifest already shows or the user's skills folder holds, and
// the installed plugins it names. Nothing here fails a run: what is unavailable is recorded,
// told to the model in a notice and logged.
//
//   botCapabilityEnv env = botCapabilityEnvFor(opts, wire);
//   botCapabilityResolution res = resolveBotCapabilities(&bot, env);
//   appendPromptSection(system_prompt, res.promptNotice());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/assembly/params.h"
#include "internal/assembly/plugin_bundle.h"
#include "internal/bot/record.h"
#include "internal/bot/tools.h"
#include "internal/prompt/system_prompt.h"

namespace molvek::assembly {

// A skill as the run's manifest lists it.
using promptSkill = prompt::PromptSkill;

struct botCapabilityEnv {
  std::string AgentsDir;
  std::optional<std::string> UserSkillsDir;
  std::optional<std::string> ConfigPath;
  bool AllowPlugins = false;
  std::string PluginDenyReason;
  std::vector<promptSkill> Manifest;
};

struct missingCapability {
  std::string Kind;  // "skill" or "plugin"
  std::string Name;
  std::string Reason;
};

struct botCapabilityResolution {
  std::vector<PluginSkill> Skills;
  std::vector<PluginBundle> Plugins;
  std::vector<missingCapability> Missing;
  std::vector<std::string> bundledNames;
  std::vector<bot::CapabilityItemStatus> skillItems;
  std::vector<bot::CapabilityItemStatus> pluginItems;

  void addMissing(std::string_view kind, std::string_view name, std::string_view reason);
  void markUnavailable(std::string_view kind, std::string_view name, std::string_view reason);
  // "## Bot capability notice\n..."; empty when nothing is missing.
  std::string promptNotice() const;
  void logWarnings(std::string_view bot_id) const;
  bot::CapabilityStatus status() const;
};

botCapabilityEnv botCapabilityEnvFor(const AssembleOptions& opts, const RunRequestWire& wire);
botCapabilityResolution resolveBotCapabilities(const bot::Bot* b, const botCapabilityEnv& env);
// The bot list tool's view of each bot, over its own copy of the environment.
bot::CapabilityResolver botCapabilityResolver(botCapabilityEnv env);

std::string capabilityNameKey(std::string_view name);
std::vector<std::string> cleanedCapabilityNames(const std::vector<std::string>& names);
std::vector<PluginSkill> dedupeSkills(std::vector<PluginSkill> skills);
bool isStandaloneSkillBundle(std::string_view name);

// The request's bundles followed by the bot's declared ones.
std::vector<PluginBundle> mergeBotPlugins(const std::vector<PluginBundle>& request, const botCapabilityResolution& res);
// The bundles whose connectors validate; the others are recorded as missing.
std::vector<PluginBundle> retainValidDeclaredPlugins(std::vector<PluginBundle> bundles, botCapabilityResolution* res);

}  // namespace molvek::assembly
