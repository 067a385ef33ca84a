// Built-in skills: seeding the packaged skill folders into the data directory, their content
// hash, stable definition ids, and the folder copy every skill install uses.
//
//   auto r = EnsureBuiltinSkills("/opt/app/resources", "/data/builtin-skills");
//   // r->installed = {"docx", "pdf"} the first time, r->up_to_date the next
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::skills {

struct BuiltinSyncResult {
  std::vector<std::string> installed;
  std::vector<std::string> repaired;
  std::vector<std::string> up_to_date;
  std::vector<std::string> skipped_newer;
  std::vector<std::string> errors;
};

// The fixed definition id of a known built-in skill, else one derived from its id.
std::string BuiltinSkillDefinitionID(std::string_view id);
// SHA-256 over the counted files and links of a skill folder, in name order.
base::Result<std::string> HashBuiltinSkillDir(std::string_view dir);
base::Result<BuiltinSyncResult> EnsureBuiltinSkills(std::string_view source_dir, std::string_view target_dir);

bool shouldHashBuiltinSkillFile(std::string_view rel);
std::string readSkillVersionFromFile(std::string_view skill_md);
std::string bundledSkillVersion(std::string_view dir, std::string_view skill_md);
std::string builtinMetadataVersion(const std::optional<boost::json::object>& meta);
std::string getNewerInstalledBuiltinVersion(std::string_view dir, std::string_view id, std::string_view packaged);
bool isBuiltinSkillCurrent(std::string_view dir, std::string_view id, std::string_view version,
                           std::string_view content_hash);
// "repaired", "failed" or "not-needed".
std::string repairBuiltinSkillIdentity(std::string_view dir, std::string_view id, std::string_view version,
                                       std::string_view content_hash);
base::Status writeBuiltinSkillMetadata(std::string_view dir, std::string_view id, std::string_view version,
                                       std::string_view content_hash, std::string_view previous_installation_id);
// Copies folders and regular files (with their permission bits); links and special files are
// left out, and no link at the destination is written through.
base::Status copySkillDir(std::string_view source, std::string_view destination);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::BuiltinSyncResult> {
  using T = molvek::skills::BuiltinSyncResult;
  static constexpr std::string_view kName = "BuiltinSyncResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("installed", &T::installed), JsonField("repaired", &T::repaired),
      JsonField("up_to_date", &T::up_to_date), JsonField("skipped_newer", &T::skipped_newer),
      JsonField("errors", &T::errors, kOmitEmpty));
};
