// Scenario skill packs: a skill folder with a `skill-pack.json` manifest naming its slug,
// version and the legacy agent whose skills it replaces.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::skills {

struct SkillPackInfo {
  std::string Slug;
  std::string Version;
  std::string LegacyAgentKey;
};

base::Result<SkillPackInfo> ReadSkillPackInfo(std::string_view pack_dir);

// Legacy agent key -> the SKILL.md paths of the packs in builtin_dir that replace its skills.
std::map<std::string, std::vector<std::string>> LegacyReplacementSkills(std::string_view builtin_dir);

}  // namespace molvek::skills
