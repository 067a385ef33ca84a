// Copying a session store of an earlier layout (a sessions folder and an images folder) into
// a target pair of folders. Nothing in the legacy folders is changed and nothing in the target
// is replaced: a legacy session whose id the target already holds moves to a conflict id, and
// the managed image references in its log and meta follow it. The two id maps are the
// migration's memory: a run repeated with the maps an earlier run returned sends everything to
// the same place and copies only what is still missing.
//
//   auto res = MigrateLegacyStore({.LegacySessionsDir = old_sessions, .LegacyImagesDir = old_images,
//                                  .TargetSessionsDir = sessions, .TargetImagesDir = images});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/session/json_util.h"

namespace molvek::session {

using IDMap = std::map<std::string, std::string>;

// Legacy logs and JSON files are read whole; past this they are refused.
inline constexpr std::size_t kMaxMigrationFileBytes = std::size_t{512} << 20;

struct LegacyStoreMigrationInput {
  std::string LegacySessionsDir;
  std::string LegacyImagesDir;
  std::string TargetSessionsDir;
  std::string TargetImagesDir;
  std::string AccountScopeID;
  std::string MigrationID;
  IDMap SessionIDMap;
  IDMap TombstoneIDMap;
};

struct LegacyStoreMigrationStats {
  std::int64_t MigratedSessions = 0;
  std::int64_t MigratedImages = 0;
  std::int64_t MigratedTombstones = 0;
  std::int64_t SkippedSessions = 0;
  std::int64_t Conflicts = 0;
};

struct LegacyStoreMigrationResult {
  std::string AccountScopeID;
  std::string MigrationID;
  bool Completed = false;
  IDMap SessionIDMap;
  IDMap TombstoneIDMap;
  LegacyStoreMigrationStats Stats;
};

base::Result<LegacyStoreMigrationResult> MigrateLegacyStore(const LegacyStoreMigrationInput& in);

// The legacy session ids named by the log, meta and compaction files, the image folders and
// the tombstones, distinct and in ascending byte order.
base::Result<std::vector<std::string>> collectLegacySessionIDs(std::string_view legacy_sessions_dir,
                                                               std::string_view legacy_images_dir);
// The map's entry, else the legacy id, or its conflict id when the target holds that id; the
// choice is recorded in the map. With legacy_sessions_dir, a target log byte-identical to the
// migration's rewrite of the legacy log is the same session (a run cut short), not a conflict.
base::Result<std::string> resolveTargetSessionID(IDMap& session_map, std::string_view target_sessions_dir,
                                                 std::string_view target_images_dir, std::string_view legacy_id,
                                                 std::string_view legacy_sessions_dir = {});

// The legacy tombstone ids (names of *.json files in .delete-tombstones), sorted.
base::Result<std::vector<std::string>> collectLegacyTombstoneIDs(std::string_view legacy_sessions_dir);

// Strings that begin with "molvek-image://<from>/" begin with "molvek-image://<to>/" instead
// (both ids sanitised); keys stay.
detail::Node rewriteManagedImageRefs(detail::Node value, std::string_view from_id, std::string_view to_id);

// "<id>__legacy_<8 hex of sha256("legacy-session:" + id)>".
std::string buildConflictSessionID(std::string_view id);
// "legacy-<8 hex of sha256("legacy-tombstone:" + id)>-<id>".
std::string buildConflictTombstoneID(std::string_view id);

// A folder's entries in name order; none when it does not exist.
base::Result<std::vector<base::DirEntry>> readDirIfExists(std::string_view dir);
// Whether the path exists (following links); a missing path is false, other failures errors.
base::Result<bool> filePathExists(std::string_view path);
// Streams source into target (created or truncated); a failed copy removes the target.
base::Status copyFileBytes(std::string_view source, std::string_view target);
// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string nowISO(const base::Clock& clock = base::SystemClock());

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::LegacyStoreMigrationStats> {
  using T = molvek::session::LegacyStoreMigrationStats;
  static constexpr std::string_view kName = "LegacyStoreMigrationStats";
  static constexpr auto kFields = std::make_tuple(
      JsonField("migrated_sessions", &T::MigratedSessions), JsonField("migrated_images", &T::MigratedImages),
      JsonField("migrated_tombstones", &T::MigratedTombstones), JsonField("skipped_sessions", &T::SkippedSessions),
      JsonField("conflicts", &T::Conflicts));
};

template <>
struct molvek::base::JsonFields<molvek::session::LegacyStoreMigrationResult> {
  using T = molvek::session::LegacyStoreMigrationResult;
  static constexpr std::string_view kName = "LegacyStoreMigrationResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("account_scope_id", &T::AccountScopeID), JsonField("migration_id", &T::MigrationID),
                      JsonField("completed", &T::Completed), JsonField("session_id_map", &T::SessionIDMap),
                      JsonField("tombstone_id_map", &T::TombstoneIDMap), JsonField("stats", &T::Stats));
};

template <>
struct molvek::base::JsonFields<molvek::session::LegacyStoreMigrationInput> {
  using T = molvek::session::LegacyStoreMigrationInput;
  static constexpr std::string_view kName = "LegacyStoreMigrationInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("legacy_sessions_dir", &T::LegacySessionsDir), JsonField("legacy_images_dir", &T::LegacyImagesDir),
      JsonField("target_sessions_dir", &T::TargetSessionsDir), JsonField("target_images_dir", &T::TargetImagesDir),
      JsonField("account_scope_id", &T::AccountScopeID), JsonField("migration_id", &T::MigrationID),
      JsonField("session_id_map", &T::SessionIDMap), JsonField("tombstone_id_map", &T::TombstoneIDMap));
};
