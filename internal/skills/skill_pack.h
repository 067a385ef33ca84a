// Scenario skill packs: a skill folder with a `skill-pack.json` manifest naming its slug,
// version and the legacy agent whose skills it replaces.
#pragma once

#include <map>
#include <optional>
#include <utility>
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

struct ScenarioPackSource {
  std::string agent_key;
  std::string content_version;
  std::string bundle_sha256;
};

// "install", "skip_current" or "skip_newer".
using SkillPackDecision = std::string;

base::Result<SkillPackInfo> ReadSkillPackInfo(std::string_view pack_dir);
base::Result<SkillPackDecision> DecideSkillPackInstall(std::string_view builtin_dir, std::string_view pack_dir,
                                                       const SkillPackInfo& info);
bool SkillPackSatisfied(std::string_view builtin_dir, std::string_view slug, std::string_view version);

// A pack copied into a hidden stage folder beside its destination, swapped in by Commit and
// then either kept (Finalize) or undone (Rollback).
class StagedSkillPack {
 public:
  SkillPackInfo Info;
  base::Status Commit();
  base::Status Rollback();
  // Empty when the previous folder is gone (or there was none), else why it stays on disk.
  std::string Finalize();

  std::string dest, stage, backup;
  bool movedOld = false;
  bool committed = false;
};

base::Result<StagedSkillPack> StageSkillPack(std::string_view builtin_dir, std::string_view pack_dir,
                                             const SkillPackInfo& info, const ScenarioPackSource& source);

struct SkillPackInstall {
  SkillPackInfo info;
  SkillPackDecision decision;  // empty on failure
};
// Reads, decides and, when the decision is "install", stages, commits and finalizes. On a
// failure after the read the error comes with the info.
std::pair<SkillPackInstall, std::optional<base::Error>> InstallSkillPackDir(std::string_view builtin_dir,
                                                                            std::string_view pack_dir,
                                                                            const ScenarioPackSource& source);

// Legacy agent key -> the SKILL.md paths of the packs in builtin_dir that replace its skills.
std::map<std::string, std::vector<std::string>> LegacyReplacementSkills(std::string_view builtin_dir);

}  // namespace molvek::skills
