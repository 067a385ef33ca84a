// Scenario packages: store archives that update the five built-in scenario agents. A plan
// says which published versions to install; an install checks the archive's digest, unpacks
// it under strict limits, checks its metadata, stages it beside the agent's folder, installs
// the skill pack it carries, writes a receipt and swaps the folder in with a rollback path.
//
//   auto plan = PlanScenarioPackageUpdatesWithOptions(agents_dir, published, {skills_dir});
//   auto r = InstallScenarioPackageWithOptions(agents_dir, version, archive_bytes, {skills_dir});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

inline constexpr std::string_view kScenarioReceiptFile = ".scenario-package-receipt.json";
inline constexpr std::size_t kMaxScenarioArchiveBytes = 64u << 20;
inline constexpr std::size_t kMaxScenarioEntries = 4000;
inline constexpr std::uint64_t kMaxScenarioExtractedBytes = 128u << 20;

struct RemoteScenarioPackageVersion {
  std::string AgentKey;
  std::string ContentVersion;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct ScenarioPackageOptions {
  std::string BuiltinSkillsDir;
};

struct ScenarioPackagePlanAction {
  std::string AgentKey;
  std::string AgentID;
  std::string Status;
  std::string InstalledVersion;
  std::string PublishedVersion;
  std::string SHA256;
};

struct ScenarioPackageReceiptSkillPack {
  std::string Slug;
  std::string Version;
  std::string Status;
};

struct ScenarioPackageReceipt {
  int SchemaVersion = 0;
  std::string AgentID;
  std::string AgentKey;
  std::string ContentVersion;
  std::string SHA256;
  std::string InstalledAt;
  std::string ContentSHA256;
  std::optional<ScenarioPackageReceiptSkillPack> SkillPack;
};

struct ScenarioPackageInstallResult {
  bool OK = false;
  std::string AgentID;
  std::string AgentKey;
  std::string FromVersion;
  std::string ToVersion;
  std::string BackupCleanupErr;
  std::optional<ScenarioPackageReceiptSkillPack> SkillPack;
};

// Agent key -> agent id of the known scenario agents; "" for any other key.
std::string ScenarioAgentIDByKey(std::string_view key);

std::vector<ScenarioPackagePlanAction> PlanScenarioPackageUpdatesWithOptions(
    std::string_view agents_dir, const std::vector<RemoteScenarioPackageVersion>& versions,
    const ScenarioPackageOptions& opts);
base::Result<ScenarioPackageInstallResult> InstallScenarioPackageWithOptions(
    std::string_view agents_dir, const RemoteScenarioPackageVersion& version, std::string_view archive,
    const ScenarioPackageOptions& opts);
base::Result<std::string> ScenarioPackageContentHash(std::string_view folder);

std::optional<ScenarioPackageReceipt> readScenarioPackageReceipt(std::string_view folder);
base::Status extractScenarioZipSafe(std::string_view archive, std::string_view destination);
bool isPathStrictlyInside(std::string_view root, std::string_view path);
std::string randomHexToken(std::size_t n);

// The swap of a staged agent folder into place: (backup clean-up error text, error).
using ScenarioCommitFn =
    std::function<base::Result<std::string>(std::string_view stage, std::string_view destination)>;
// Replaces the commit step (tests); an empty function restores the standard one.
void SetScenarioCommitStep(ScenarioCommitFn fn);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::RemoteScenarioPackageVersion> {
  using T = molvek::agents::RemoteScenarioPackageVersion;
  static constexpr std::string_view kName = "RemoteScenarioPackageVersion";
  static constexpr auto kFields =
      std::make_tuple(JsonField("agentKey", &T::AgentKey), JsonField("contentVersion", &T::ContentVersion),
                      JsonField("sha256", &T::SHA256), JsonField("size", &T::Size, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScenarioPackagePlanAction> {
  using T = molvek::agents::ScenarioPackagePlanAction;
  static constexpr std::string_view kName = "ScenarioPackagePlanAction";
  static constexpr auto kFields = std::make_tuple(
      JsonField("agentKey", &T::AgentKey), JsonField("agentId", &T::AgentID, kOmitEmpty),
      JsonField("status", &T::Status), JsonField("installedVersion", &T::InstalledVersion, kOmitEmpty),
      JsonField("publishedVersion", &T::PublishedVersion), JsonField("sha256", &T::SHA256));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScenarioPackageReceiptSkillPack> {
  using T = molvek::agents::ScenarioPackageReceiptSkillPack;
  static constexpr std::string_view kName = "ScenarioPackageReceiptSkillPack";
  static constexpr auto kFields = std::make_tuple(JsonField("slug", &T::Slug), JsonField("version", &T::Version),
                                                  JsonField("status", &T::Status));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScenarioPackageReceipt> {
  using T = molvek::agents::ScenarioPackageReceipt;
  static constexpr std::string_view kName = "ScenarioPackageReceipt";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schemaVersion", &T::SchemaVersion), JsonField("agentId", &T::AgentID),
      JsonField("agentKey", &T::AgentKey), JsonField("contentVersion", &T::ContentVersion),
      JsonField("sha256", &T::SHA256), JsonField("installedAt", &T::InstalledAt),
      JsonField("contentSha256", &T::ContentSHA256, kOmitEmpty), JsonField("skillPack", &T::SkillPack, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScenarioPackageInstallResult> {
  using T = molvek::agents::ScenarioPackageInstallResult;
  static constexpr std::string_view kName = "ScenarioPackageInstallResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("ok", &T::OK), JsonField("agentId", &T::AgentID), JsonField("agentKey", &T::AgentKey),
      JsonField("fromVersion", &T::FromVersion, kOmitEmpty), JsonField("toVersion", &T::ToVersion),
      JsonField("backupCleanupError", &T::BackupCleanupErr, kOmitEmpty),
      JsonField("skillPack", &T::SkillPack, kOmitEmpty));
};
