// The skills a user may pick for a bot or an agent: the built-in skills first, then what
// discovery finds, disabled user skills left out, one entry per name, with store fields.
//
//   auto list = DiscoverAvailableSkills({.BuiltinSkillsDir = "/d/builtin-skills", .UserSkillsDir = "/d/skills"});
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/skills/discovery.h"

namespace molvek::skills {

struct AvailableSkillsOptions {
  std::string SkillsRoot;
  std::string BuiltinSkillsDir;
  std::string UserSkillsDir;
  std::string ProjectSkillsDir;
  std::vector<std::string> ExtraDirs;
  std::vector<CommandsDir> CommandsDirs;
  std::vector<std::string> OrderedRoots;  // preferred folders on a name collision, in order
};

struct AvailableSkill {
  std::string name;
  std::string description;
  std::string file_path;
  Source source;
  bool disable_auto_invocation = false;
  PythonRuntime python_runtime;
  std::string capability_slug;
  std::string store_version;
  std::string store_expert_id;
  std::optional<bool> store_local_owner;
  std::string store_review_status;
};

// Never fails: folders and sidecars that cannot be read contribute nothing.
std::vector<AvailableSkill> DiscoverAvailableSkills(const AvailableSkillsOptions& options);

bool isPathInsideDir(std::string_view dir, std::string_view path);
// The absolute SKILL.md paths of user skills whose store sidecar says enabled false.
std::set<std::string> listDisabledUserSkillFiles(std::string_view user_dir);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::AvailableSkill> {
  using T = molvek::skills::AvailableSkill;
  static constexpr std::string_view kName = "AvailableSkill";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description), JsonField("file_path", &T::file_path),
      JsonField("source", &T::source), JsonField("disable_auto_invocation", &T::disable_auto_invocation),
      JsonField("python_runtime", &T::python_runtime), JsonField("capability_slug", &T::capability_slug, kOmitEmpty),
      JsonField("store_version", &T::store_version, kOmitEmpty),
      JsonField("store_expert_id", &T::store_expert_id, kOmitEmpty),
      JsonField("store_local_owner", &T::store_local_owner, kOmitEmpty),
      JsonField("store_review_status", &T::store_review_status, kOmitEmpty));
};
