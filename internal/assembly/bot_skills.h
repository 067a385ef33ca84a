// The skills a run already shows its model (its manifest), the Available Skills section of a
// manifest a parent bot handed down, the Bot Skills section of the bot's own skills that
// nothing else shows, and the manifest handed to a bot this run asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/bot_capabilities.h"
#include "internal/assembly/params.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct runManifest {
  std::vector<promptSkill> skills;
  bool render = false;  // the assembly writes the Available Skills section itself
};

runManifest runSkillManifest(const std::vector<botInheritedSkill>& inherited);
std::string formatInheritedSkillManifest(const std::vector<promptSkill>& manifest);
std::vector<PluginSkill> botSkillsNotAlreadyShown(const std::vector<PluginSkill>& bot_skills,
                                                  const std::vector<promptSkill>& manifest,
                                                  const std::vector<PluginBundle>& bundles);
std::string cleanSkillPath(std::string_view path);
std::string renderBotSkillDisclosure(const std::vector<PluginSkill>& skills, bool has_read);
bool toolSetHasRead(const std::vector<tools::ToolPtr>& tools);
std::vector<promptSkill> withoutParentBotSkills(const std::vector<promptSkill>& manifest, std::string_view bot_id);
bool pathHasAgentsBotSegment(std::string_view path, std::string_view bot_id);
std::vector<botInheritedSkill> promptSkillsToInherited(const std::vector<promptSkill>& skills);

}  // namespace molvek::assembly
