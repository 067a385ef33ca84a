// The migration service and the moves of a desktop user-data folder from an older product
// name: a lock file per old name in the application-data folder, one backup of an overwritten
// target, and a progress snapshot the desktop polls.
//
//   Service svc;
//   auto out = svc.MigrateWembraToMolvek(app_data, user_data_dir);   // a skip is no error
//   Snapshot s = svc.Snapshot();
#pragma once

#include <cstdint>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::migration {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseDiskCheck = "disk-check";
inline constexpr std::string_view kPhaseBackingUp = "backing-up";
inline constexpr std::string_view kPhaseCopying = "copying";
inline constexpr std::string_view kPhaseFinalizing = "finalizing";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr std::string_view kModeFreshCopy = "fresh-copy";
inline constexpr std::string_view kModeRecoverExistingTarget = "recover-existing-target";

// Skip reasons.
inline constexpr std::string_view kReasonInProgress = "migration-in-progress";
inline constexpr std::string_view kReasonOldDirNotFound = "old-dir-not-found";
inline constexpr std::string_view kReasonTargetDirNotFound = "target-dir-not-found";
inline constexpr std::string_view kReasonChatHistoryMissing = "legacy-chat-history-missing-in-target";
inline constexpr std::string_view kReasonAuthSessionMissing = "legacy-auth-session-missing-in-target";
inline constexpr std::string_view kReasonLegacyMoreComplete = "legacy-dir-looks-more-complete";
inline constexpr std::string_view kReasonTargetHealthy = "target-already-looks-healthy";
inline constexpr std::string_view kReasonTargetStillLegacy = "target-is-still-legacy-name";
inline constexpr std::string_view kReasonTargetAuthPresent = "target-auth-session-present";

// 10 GiB: the free space assumed when the caller gives none and it cannot be measured.
inline constexpr std::int64_t kDefaultAvailableSpaceBytes = std::int64_t{10} << 30;

struct Snapshot {
  bool Active = false;
  std::string Phase{kPhaseIdle};
  std::string Message;
  std::string Detail;
  std::string Mode;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string CompletedAt;
};

struct UserDataDirParams {
  std::string AppDataPath;
  std::string OldDir;
  std::string NewDir;
  std::string OldName;
  std::string NewName;
  bool TargetExists = false;
  std::int64_t AvailableSpaceBytes = 0;  // 0 or less: measured on NewDir's file system
};

struct UserDataDirOutcome {
  bool Migrated = false;
  bool Skipped = false;
  std::string Reason;
  std::string Mode;
  std::string BackupDir;
  std::vector<std::string> PrunedDirs;
  migration::Snapshot Snapshot;
};

// UTC ISO 8601 with three fraction digits and Z.
std::string nowISO(const base::Clock& clock = base::SystemClock());

class Service {
 public:
  // Phase idle, stamped now.
  explicit Service(const base::Clock* clock = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  migration::Snapshot Snapshot() const;

  // The lock file "<OldName>-migrating.lock" in AppDataPath excludes other runs: a live one
  // (held by a running process, or stamped within 30 minutes) skips the call with
  // "migration-in-progress".
  base::Result<UserDataDirOutcome> PerformUserDataDirMigration(const UserDataDirParams& p,
                                                               UserDataDirOutcome* failed = nullptr);
  // Each returns the outcome; on an error the outcome of the failure is in *failed.
  base::Result<UserDataDirOutcome> MigrateWembraToMolvek(std::string_view app_data_path,
                                                         std::string_view user_data_dir,
                                                         UserDataDirOutcome* failed = nullptr);
  base::Result<UserDataDirOutcome> RecoverMissedWembraMigration(std::string_view app_data_path,
                                                                std::string_view user_data_dir,
                                                                UserDataDirOutcome* failed = nullptr);
  base::Result<UserDataDirOutcome> MigrateMolvekToCurrentProductName(std::string_view app_data_path,
                                                                     std::string_view user_data_dir,
                                                                     UserDataDirOutcome* failed = nullptr);

  const base::Clock& clock() const { return *clock_; }

 private:
  template <class F>
  void updateSnapshot(F&& change) {
    std::unique_lock lock(mu_);
    change(snapshot_);
    snapshot_.UpdatedAt = nowISO(*clock_);
  }

  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  migration::Snapshot snapshot_;
};

// A fresh idle snapshot for a missing service.
migration::Snapshot SnapshotOf(const Service* svc);

std::pair<bool, std::string> ShouldRecoverExistingUserDataTarget(std::string_view old_dir, std::string_view new_dir);
std::vector<std::string> PruneOldMigrationBackups(std::string_view app_data_path, std::string_view current_backup_dir,
                                                  std::string_view target_name);
// Copies src into dest (made with its parents), merging into what is there; the singleton
// files, sockets, FIFOs and devices are left out at any depth. Links to files arrive as files
// and links to folders do not, unless keep_links: then every link arrives as the link it is.
base::Status CopyDirRecursive(std::string_view src, std::string_view dest, bool keep_links = false);
base::Status copySingleFile(std::string_view src_path, std::string_view dest_path);
// The summed sizes of every entry that is not a folder (links not followed); 0 when missing.
base::Result<std::int64_t> DirectorySize(std::string_view dir);
// The bytes the tree takes on disk (allocated blocks, so a sparse file counts what it holds).
base::Result<std::int64_t> DiskUsage(std::string_view dir);
// Free bytes for this user on the file system of path, or of its nearest existing parent.
base::Result<std::int64_t> AvailableSpace(std::string_view path);

int countExistingRecoveryMarkers(std::string_view dir);
bool hasChatHistoryMarkers(std::string_view dir);
bool hasAuthSessionMarker(std::string_view dir);

}  // namespace molvek::migration

template <>
struct molvek::base::JsonFields<molvek::migration::Snapshot> {
  using T = molvek::migration::Snapshot;
  static constexpr std::string_view kName = "Snapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("active", &T::Active), JsonField("phase", &T::Phase), JsonField("message", &T::Message, kOmitEmpty),
      JsonField("detail", &T::Detail, kOmitEmpty), JsonField("mode", &T::Mode, kOmitEmpty),
      JsonField("startedAt", &T::StartedAt, kOmitEmpty), JsonField("updatedAt", &T::UpdatedAt),
      JsonField("completedAt", &T::CompletedAt, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::UserDataDirOutcome> {
  using T = molvek::migration::UserDataDirOutcome;
  static constexpr std::string_view kName = "UserDataDirOutcome";
  static constexpr auto kFields = std::make_tuple(
      JsonField("migrated", &T::Migrated), JsonField("skipped", &T::Skipped),
      JsonField("reason", &T::Reason, kOmitEmpty), JsonField("mode", &T::Mode, kOmitEmpty),
      JsonField("backupDir", &T::BackupDir, kOmitEmpty), JsonField("prunedDirs", &T::PrunedDirs, kOmitEmpty),
      JsonField("snapshot", &T::Snapshot));
};
