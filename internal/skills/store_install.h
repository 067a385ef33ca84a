// Installing and updating skills from store packages: the package is checked, unpacked into
// a temporary folder, copied into a stage beside its destination with its store metadata, and
// swapped in; update checks, plans and policies live in the store metadata sidecar.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::skills {

struct StoreDirs {
  std::string UserDir;
  std::string BuiltinDir;
};

struct StoreSkillInstallRequest {
  std::string ZipPath;
  std::string ExpectedSHA256;
  std::string Slug;
  std::string Version;
  std::string ExpertID;
  std::string Name;
  std::string Description;
  bool OrganizationManaged = false;
  StoreDirs Dirs;
  std::optional<std::string> LatestPublishedAt;
  std::optional<std::string> LatestChangelog;
};

struct StoreSkillInstallResult {
  std::string dir_name;
  std::string name;
  std::string source;
};

struct StoreSkillDescription {
  std::string slug;
  std::string expert_id;
  bool eligible = false;
  bool policy_locked = false;
};

struct StoreSkillCheckRequest {
  std::string DirName;
  StoreDirs Dirs;
  std::optional<std::string> LatestVersion;
  std::optional<std::string> LatestPublishedAt;
  std::optional<std::string> LatestChangelog;
  bool OrganizationManaged = false;
};

base::Result<StoreSkillDescription> DescribeInstalledSkill(const StoreDirs& dirs, std::string_view dir_name);
base::Result<bool> RecordSkillUpdateCheck(const StoreSkillCheckRequest& request);
base::Result<bool> PlanSkillUpdate(const StoreDirs& dirs, std::string_view dir_name, std::string_view incoming);
base::Status SetSkillUpdatePolicy(const StoreDirs& dirs, std::string_view dir_name, std::string_view policy,
                                  bool organization_managed);
base::Result<StoreSkillInstallResult> InstallStoreSkill(const StoreSkillInstallRequest& request);
// Puts a skill folder in place at dest, a child of parent, without ever losing the old one:
// fill builds the new folder in a hidden stage of parent (the package's own sidecars are
// removed from it before fill's metadata is written, so no package names itself built-in or
// reviewed), then the stage is swapped in (storefs::CommitStagedDirectory). A failure leaves
// the old folder as it was; a commit a crash cut short is put right first.
base::Status installSkillFolder(std::string_view parent, std::string_view dest, std::string_view source_dir,
                                const std::function<base::Status(const std::string& stage)>& fill);
base::Result<std::string> PreviewStoreSkillInstruction(std::string_view zip_path, std::string_view expected_sha256);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::StoreSkillInstallResult> {
  using T = molvek::skills::StoreSkillInstallResult;
  static constexpr std::string_view kName = "StoreSkillInstallResult";
  static constexpr auto kFields = std::make_tuple(JsonField("dir_name", &T::dir_name), JsonField("name", &T::name),
                                                  JsonField("source", &T::source));
};

template <>
struct molvek::base::JsonFields<molvek::skills::StoreSkillDescription> {
  using T = molvek::skills::StoreSkillDescription;
  static constexpr std::string_view kName = "StoreSkillDescription";
  static constexpr auto kFields =
      std::make_tuple(JsonField("slug", &T::slug, kOmitEmpty), JsonField("expert_id", &T::expert_id, kOmitEmpty),
                      JsonField("eligible", &T::eligible), JsonField("policy_locked", &T::policy_locked));
};
