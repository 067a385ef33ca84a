// The desktop migration pipeline: configuration into config.toml, desktop-only settings into
// it, the provider setup onto "gorvane", the user-data folder moves, and the agent folders
// moved to folders named by their ids with the desktop's job list following them.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/config/store.h"
#include "internal/migration/user_data.h"

namespace molvek::migration {

// "MIGRATION_CONFIG_PARSE_FAILED": the configuration exists but cannot be loaded.
const base::Error& ErrConfigParseFailed();

struct LegacyConfigExtras {
  std::string Language;
  std::string SkillsRoot;
  boost::json::object Channels;
};

struct RunDesktopMigrationRequest {
  int FromVersion = 0;
  int ThroughVersion = 0;  // 0 or less: 8
  std::string ConfigDir;
  std::string DefaultModel;
  std::string AppDataPath;
  std::string UserDataDir;
  std::string AgentsDir;
  std::optional<LegacyConfigExtras> LegacyExtras;
};

struct RunDesktopMigrationResult {
  int AgentCount = 0;
  std::map<std::string, std::string> Mapping;
  // Agent folders left where they are, with why: "id-in-use" (another folder holds the id,
  // such as a copy of the folder), "invalid-id", "unreadable-metadata".
  std::map<std::string, std::string> Unmapped;
  migration::Snapshot Snapshot;
};

struct UnifyToGorvaneResult {
  bool Changed = false;
  std::vector<std::string> DroppedProviderIDs;
  bool FallbackModelUsed = false;
  std::string BackupPath;
};

inline constexpr std::string_view kGorvaneProviderID = "gorvane";
inline constexpr std::string_view kPreGorvaneBackupSuffix = ".pre-gorvane.bak";

// The store of config.toml in the trimmed folder; the default configuration path when blank.
config::Store configStoreForDir(std::string_view config_dir);

base::Result<bool> MigrateConfigToToml(std::string_view config_dir, std::string_view default_model);
base::Result<bool> MigrateExtrasToToml(std::string_view config_dir, const std::optional<LegacyConfigExtras>& extras);

struct UnifiedConfig {
  std::optional<config::AppConfig> Config;  // none: nothing to change
  std::vector<std::string> Dropped;
  bool FallbackUsed = false;
};
UnifiedConfig UnifyAppConfigToGorvane(const config::AppConfig& cfg, std::string_view fallback_model);
base::Result<UnifyToGorvaneResult> ForceUnifyToGorvane(std::string_view config_dir, std::string_view fallback_model);

// Old folder name to id; on an error the mapping built so far is in *partial. The folders left
// unmapped, with why, are in *unmapped. A run refuses the ids that name the step's own working
// folders and sweeps only what an earlier run recorded making.
base::Result<std::map<std::string, std::string>> MigrateAgentDirectories(
    std::string_view agents_dir, std::string_view user_data_dir,
    std::map<std::string, std::string>* partial = nullptr, std::map<std::string, std::string>* unmapped = nullptr);
std::string findAndRepairAgentEntryFile(std::string_view dir);
// Test seam: called with the name of each step of an agent move as it completes.
void setAgentStepHookForTest(std::function<void(std::string_view)> hook);
base::Status UpdateCronJobsAgentIDs(std::string_view path, const std::map<std::string, std::string>& mapping);

// An id from a metadata file may name a folder only when it is one path element: not empty,
// not "." or "..", without "/", "\" or NUL.
bool validAgentFolderID(std::string_view id);

// The run on a service; on an error the result of the failure is in *failed.
base::Result<RunDesktopMigrationResult> RunDesktopMigration(Service& svc, const RunDesktopMigrationRequest& req,
                                                            RunDesktopMigrationResult* failed = nullptr);

}  // namespace molvek::migration

template <>
struct molvek::base::JsonFields<molvek::migration::LegacyConfigExtras> {
  using T = molvek::migration::LegacyConfigExtras;
  static constexpr std::string_view kName = "LegacyConfigExtras";
  static constexpr auto kFields =
      std::make_tuple(JsonField("language", &T::Language, kOmitEmpty),
                      JsonField("skillsRoot", &T::SkillsRoot, kOmitEmpty), JsonField("channels", &T::Channels, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::RunDesktopMigrationRequest> {
  using T = molvek::migration::RunDesktopMigrationRequest;
  static constexpr std::string_view kName = "RunDesktopMigrationRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("fromVersion", &T::FromVersion), JsonField("throughVersion", &T::ThroughVersion, kOmitEmpty),
      JsonField("configDir", &T::ConfigDir), JsonField("defaultModel", &T::DefaultModel),
      JsonField("appDataPath", &T::AppDataPath), JsonField("userDataDir", &T::UserDataDir),
      JsonField("agentsDir", &T::AgentsDir), JsonField("legacyExtras", &T::LegacyExtras, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::RunDesktopMigrationResult> {
  using T = molvek::migration::RunDesktopMigrationResult;
  static constexpr std::string_view kName = "RunDesktopMigrationResult";
  static constexpr auto kFields = std::make_tuple(JsonField("agentCount", &T::AgentCount),
                                                  JsonField("mapping", &T::Mapping),
                                                  JsonField("unmapped", &T::Unmapped, kOmitEmpty),
                                                  JsonField("snapshot", &T::Snapshot));
};

template <>
struct molvek::base::JsonFields<molvek::migration::UnifyToGorvaneResult> {
  using T = molvek::migration::UnifyToGorvaneResult;
  static constexpr std::string_view kName = "UnifyToGorvaneResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("changed", &T::Changed), JsonField("droppedProviderIds", &T::DroppedProviderIDs, kOmitEmpty),
      JsonField("fallbackModelUsed", &T::FallbackModelUsed), JsonField("backupPath", &T::BackupPath, kOmitEmpty));
};
