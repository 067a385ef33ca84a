#include "internal/migration/pipeline.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::migration {
namespace {

namespace json = boost::json;

}  // namespace

const base::Error& ErrConfigParseFailed() {
  static const base::Error err("MIGRATION_CONFIG_PARSE_FAILED");
  return err;
}

config::Store configStoreForDir(std::string_view config_dir) {
  const std::string_view dir = base::TrimSpace(config_dir);
  if (dir.empty()) return config::Store(config::DefaultConfigPath());
  return config::Store(base::Join(dir, "config.toml"));
}

base::Result<bool> MigrateConfigToToml(std::string_view config_dir, std::string_view default_model) {
  const config::Store store = configStoreForDir(config_dir);
  MOLVEK_ASSIGN_OR_RETURN(bool present, base::Exists(store.Path()));
  if (present) return false;
  config::AppConfig cfg;
  cfg.Providers.push_back(config::ProviderConfig{.ID = std::string(kGorvaneProviderID),
                                                 .Type = config::ProviderType::kOpenAICompatible});
  cfg.Defaults = config::DefaultSettings{.Provider = std::string(kGorvaneProviderID), .Model = std::string(default_model)};
  cfg.Compaction = config::CompactionSettings{.Enabled = true};
  config::ImportResult imported = store.Import(cfg, std::nullopt);
  if (!imported.Err) return base::Unexpected(imported.Err.error());
  return true;
}

base::Result<bool> MigrateExtrasToToml(std::string_view config_dir, const std::optional<LegacyConfigExtras>& extras) {
  const config::Store store = configStoreForDir(config_dir);
  MOLVEK_ASSIGN_OR_RETURN(bool present, base::Exists(store.Path()));
  if (!present) return false;
  auto loaded = store.LoadIfExists();
  if (!loaded) return base::Unexpected(ErrConfigParseFailed());
  if (!extras) return false;
  const config::AppConfig& cfg = loaded->Config;
  json::object patch;
  const auto blank = [](const std::optional<std::string>& v) { return !v || base::TrimSpace(*v).empty(); };
  if (blank(cfg.Language) && !base::TrimSpace(extras->Language).empty()) patch["language"] = extras->Language;
  if (blank(cfg.SkillsRoot) && !base::TrimSpace(extras->SkillsRoot).empty()) patch["skills_root"] = extras->SkillsRoot;
  if (!cfg.Channels && !extras->Channels.empty()) patch["channels"] = extras->Channels;
  if (patch.empty()) return false;
  MOLVEK_ASSIGN_OR_RETURN(auto merged, store.Merge(json::serialize(patch)));
  return !merged.Skipped;
}

UnifiedConfig UnifyAppConfigToGorvane(const config::AppConfig& cfg, std::string_view fallback_model) {
  UnifiedConfig out;
  const config::ProviderConfig* kept = nullptr;
  for (const auto& p : cfg.Providers) {
    if (p.ID != kGorvaneProviderID) {
      out.Dropped.push_back(p.ID);
    } else if (!kept) {
      kept = &p;
    }
  }
  const bool unified = out.Dropped.empty() && cfg.Defaults.Provider == kGorvaneProviderID &&
                       cfg.Providers.size() == 1 && kept &&
                       kept->Type == config::ProviderType::kOpenAICompatible && kept->APIKey.empty() &&
                       kept->BaseURL.empty();
  if (unified) return UnifiedConfig{};
  config::AppConfig next = cfg;
  config::ProviderConfig gorvane{.ID = std::string(kGorvaneProviderID),
                                 .Type = config::ProviderType::kOpenAICompatible};
  if (kept) gorvane.Models = kept->Models;
  bool model_known = false;
  if (!cfg.Defaults.Model.empty()) {
    for (const auto& m : gorvane.Models) model_known = model_known || m.Name == cfg.Defaults.Model;
  }
  next.Providers = {std::move(gorvane)};
  next.Defaults.Provider = std::string(kGorvaneProviderID);
  if (!model_known) {
    next.Defaults.Model = std::string(fallback_model);
    out.FallbackUsed = true;
  }
  out.Config = std::move(next);
  return out;
}

base::Result<UnifyToGorvaneResult> ForceUnifyToGorvane(std::string_view config_dir, std::string_view fallback_model) {
  const config::Store store = configStoreForDir(config_dir);
  auto loaded = store.LoadIfExists();
  if (!loaded || !loaded->Exists) return UnifyToGorvaneResult{};
  UnifiedConfig unified = UnifyAppConfigToGorvane(loaded->Config, fallback_model);
  if (!unified.Config) return UnifyToGorvaneResult{};
  config::ImportResult imported = store.Import(*unified.Config, kPreGorvaneBackupSuffix);
  if (!imported.Err) return base::Unexpected(imported.Err.error());
  return UnifyToGorvaneResult{.Changed = true,
                              .DroppedProviderIDs = std::move(unified.Dropped),
                              .FallbackModelUsed = unified.FallbackUsed,
                              .BackupPath = imported.CreatedBackup};
}

base::Result<RunDesktopMigrationResult> RunDesktopMigration(Service& svc, const RunDesktopMigrationRequest& req,
                                                            RunDesktopMigrationResult* failed) {
  const int through = req.ThroughVersion > 0 ? req.ThroughVersion : 8;
  const auto runs = [&](int step) { return req.FromVersion < step && through >= step; };
  auto fail = [&](const base::Error& err, std::map<std::string, std::string> mapping = {})
      -> base::Result<RunDesktopMigrationResult> {
    if (failed) *failed = RunDesktopMigrationResult{.Mapping = std::move(mapping), .Snapshot = svc.Snapshot()};
    return base::Unexpected(err);
  };
  if (runs(2)) {
    if (auto st = MigrateConfigToToml(req.ConfigDir, req.DefaultModel); !st) return fail(st.error());
  }
  if (runs(3)) {
    if (auto st = MigrateExtrasToToml(req.ConfigDir, req.LegacyExtras); !st) return fail(st.error());
  }
  if (runs(4)) {
    if (auto st = ForceUnifyToGorvane(req.ConfigDir, req.DefaultModel); !st) return fail(st.error());
  }
  const bool folders = !req.AppDataPath.empty() && !req.UserDataDir.empty();
  if (folders && runs(5)) {
    if (auto st = svc.MigrateWembraToMolvek(req.AppDataPath, req.UserDataDir); !st) return fail(st.error());
  }
  if (folders && runs(6)) {
    if (auto st = svc.RecoverMissedWembraMigration(req.AppDataPath, req.UserDataDir); !st) return fail(st.error());
  }
  if (folders && runs(8)) {
    if (auto st = svc.MigrateMolvekToCurrentProductName(req.AppDataPath, req.UserDataDir); !st) {
      return fail(st.error());
    }
  }
  std::map<std::string, std::string> partial, unmapped;
  auto mapping = MigrateAgentDirectories(req.AgentsDir, req.UserDataDir, &partial, &unmapped);
  if (!mapping) return fail(mapping.error(), std::move(partial));
  const int count = static_cast<int>(mapping->size());
  return RunDesktopMigrationResult{.AgentCount = count,
                                   .Mapping = std::move(*mapping),
                                   .Unmapped = std::move(unmapped),
                                   .Snapshot = svc.Snapshot()};
}

}  // namespace molvek::migration
