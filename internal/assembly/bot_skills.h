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

struct desktopSkills {
  std::vector<promptSkill> skills;
  bool found = false;  // the prompt carried desktop facts (their list may be empty)
};

// The skills the desktop facts of the raw agent-run prompt list; not found for any other prompt.
desktopSkills desktopHostSkills(std::string_view raw_prompt);
// The desktop skills when the prompt lists them (the desktop prompt renders them itself), else
// the skills a parent bot handed down, which the assembly renders.
runManifest runSkillManifest(std::string_view raw_prompt, const std::vector<botInheritedSkill>& inherited);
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
