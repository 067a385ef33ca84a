#include "internal/migration/pipeline.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cerrno>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/cron/store.h"

namespace molvek::migration {
namespace {

namespace json = boost::json;

constexpr std::string_view kAgentMetaFile = "molvek-agent.json";
constexpr std::string_view kLegacyAgentMetaFile = "wembra-agent.json";
constexpr std::array<std::string_view, 2> kAgentEntryFiles = {"CLAUDE.md", "AGENTS.md"};
constexpr std::string_view kLegacyAgentEntryFile = "AGENT.md";
constexpr std::size_t kMaxAgentMetaBytes = std::size_t{4} << 20;
// Folders of agentsDir that an agent move makes and removes again: a copy on its way into
// place and an old folder on its way out. A killed run leaves them; the next run sweeps them.
constexpr std::string_view kStagingPrefix = ".molvek-migrate-staging-";
constexpr std::string_view kRemovingPrefix = ".molvek-migrate-removing-";

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Sorted keys, two-space indentation, no final line break.
base::Result<std::string> encodeDesktopJSON(const json::value& v) {
  return base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .pretty = true, .sort_keys = true});
}

std::optional<std::string> readBounded(const std::string& path) {
  auto text = base::ReadFile(path, kMaxAgentMetaBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

json::object parseObjectOrEmpty(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

// Renames without replacing anything at the destination (EEXIST when something is there).
int renameNoReplace(const std::string& from, const std::string& to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

}  // namespace

const base::Error& ErrConfigParseFailed() {
  static const base::Error err("MIGRATION_CONFIG_PARSE_FAILED");
  return err;
}

bool validAgentFolderID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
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

std::string findAndRepairAgentEntryFile(std::string_view dir) {
  for (std::string_view name : kAgentEntryFiles) {
    if (exists(base::Join(dir, name))) return std::string(name);
  }
  const std::string legacy = base::Join(dir, kLegacyAgentEntryFile);
  if (exists(legacy) && renameNoReplace(legacy, base::Join(dir, "AGENTS.md")) == 0) return "AGENTS.md";
  return {};
}

base::Status UpdateCronJobsAgentIDs(std::string_view path, const std::map<std::string, std::string>& mapping) {
  if (mapping.empty()) return base::OkStatus();
  // The job store's own storage: bounded reads, and a write through a temporary file and a
  // rename, so a killed run leaves the old list or the new one.
  auto storage = cron::localJobsFileStorage(path);
  const base::Context& ctx = base::Background();
  MOLVEK_ASSIGN_OR_RETURN(auto text, storage->Read(ctx, storage->jobsFile()));
  if (!text) return base::OkStatus();
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Unexpected(doc.error());
  if (!doc->is_array()) return base::Unexpected(base::Sprintf("%s is not a JSON array", storage->jobsFile()));
  bool changed = false;
  for (json::value& job : doc->as_array()) {
    if (!job.is_object()) return base::Unexpected(base::Sprintf("%s holds a job that is not an object", storage->jobsFile()));
    json::object& o = job.as_object();
    const json::value* agent = o.if_contains("agentId");
    if (!agent || !agent->is_string() || agent->as_string().empty()) continue;
    auto it = mapping.find(std::string(agent->as_string()));
    if (it == mapping.end() || it->second.empty()) continue;
    o["agentId"] = it->second;
    changed = true;
  }
  if (!changed) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(std::string out, encodeDesktopJSON(*doc));
  return storage->Write(ctx, storage->jobsFile(), out);
}

base::Result<std::map<std::string, std::string>> MigrateAgentDirectories(std::string_view agents_dir_in,
                                                                         std::string_view user_data_dir,
                                                                         std::map<std::string, std::string>* partial) {
  std::map<std::string, std::string> mapping;
  const std::string agents_dir(agents_dir_in);
  auto fail = [&](const base::Error& err) -> base::Result<std::map<std::string, std::string>> {
    if (partial) *partial = mapping;
    return base::Unexpected(err);
  };
  if (agents_dir.empty()) return mapping;
  auto present = base::Exists(agents_dir);
  if (!present || !*present) return mapping;
  auto entries = base::ReadDir(agents_dir);
  if (!entries) return fail(entries.error());
  // Old folders whose copy is in place; they go once the job list names the new ids.
  std::vector<std::string> moved;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string folder = base::Join(agents_dir, e.name);
    if (e.name.starts_with(kStagingPrefix) || e.name.starts_with(kRemovingPrefix)) {
      (void)base::RemoveAll(folder);
      continue;
    }
    if (findAndRepairAgentEntryFile(folder).empty()) continue;
    const std::string meta_path = base::Join(folder, kAgentMetaFile);
    std::optional<std::string> raw = readBounded(meta_path);
    if (!raw && !exists(meta_path)) raw = readBounded(base::Join(folder, kLegacyAgentMetaFile));
    json::object meta = parseObjectOrEmpty(raw);
    std::string id;
    if (const json::value* v = meta.if_contains("id"); v && v->is_string()) id = std::string(v->as_string());
    if (!id.empty() && id == e.name) continue;
    if (id.empty()) id = base::NewUUIDv4();
    if (!validAgentFolderID(id)) continue;
    const json::value* name = meta.if_contains("name");
    if (!name || !name->is_string() || name->as_string().empty()) meta["name"] = e.name;
    meta["id"] = id;
    const std::string target = base::Join(agents_dir, id);
    if (exists(target)) {
      // Only a move that a killed run finished is completed: the copy in place carries this
      // folder's very metadata. Anything else there is another agent's and is left alone.
      auto theirs = readBounded(base::Join(target, kAgentMetaFile));
      if (raw && exists(meta_path) && theirs && *theirs == *raw) {
        mapping[e.name] = id;
        moved.push_back(folder);
      }
      continue;
    }
    auto encoded = encodeDesktopJSON(json::value(meta));
    if (!encoded) return fail(encoded.error());
    if (auto st = base::WriteFileAtomic(meta_path, *encoded, 0644); !st) return fail(st.error());
    const std::string staging = base::Join(agents_dir, std::string(kStagingPrefix) + id);
    (void)base::RemoveAll(staging);
    if (auto st = CopyDirRecursive(folder, staging); !st) {
      (void)base::RemoveAll(staging);
      return fail(st.error());
    }
    if (renameNoReplace(staging, target) != 0) {
      const int err = errno;
      (void)base::RemoveAll(staging);
      if (err == EEXIST || err == ENOTEMPTY) continue;
      return fail(base::LinkError("rename", staging, target, err));
    }
    mapping[e.name] = id;
    moved.push_back(folder);
  }
  if (!mapping.empty() && !user_data_dir.empty()) {
    (void)UpdateCronJobsAgentIDs(base::Join(user_data_dir, cron::kJobsFile), mapping);
  }
  for (const std::string& folder : moved) {
    // Out of the way in one step, so a killed removal never leaves half an agent under its
    // old name.
    const std::string removing = base::Join(agents_dir, std::string(kRemovingPrefix) + base::Base(folder));
    (void)base::RemoveAll(removing);
    if (auto st = base::Rename(folder, removing); !st) return fail(st.error());
    if (auto st = base::RemoveAll(removing); !st) return fail(st.error());
  }
  return mapping;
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
  std::map<std::string, std::string> partial;
  auto mapping = MigrateAgentDirectories(req.AgentsDir, req.UserDataDir, &partial);
  if (!mapping) return fail(mapping.error(), std::move(partial));
  const int count = static_cast<int>(mapping->size());
  return RunDesktopMigrationResult{.AgentCount = count, .Mapping = std::move(*mapping), .Snapshot = svc.Snapshot()};
}

}  // namespace molvek::migration
