// The import review service: one in-memory record per package under review (its snapshot
// folder, manifest and an opaque payload), a decision, and the materialisation that copies the
// reviewed folder again, proves it byte for byte against the manifest and moves it into place
// with a backup of what was there.
//
//   auto svc = NewService();
//   auto id = svc->CreateReview({.Kind = "agent", .SourceDir = snap.SourceDir, ...});
//   MOLVEK_RETURN_IF_ERROR(svc->MarkAnalyzed(*id, "agent", "low"));
//   auto done = svc->Materialize(*id, "agent", "/data/agents/researcher");
//
// Reviews expire after their time to live (one timer thread for all, started with the first
// review); a staged record does not. Close removes everything and leaves the service usable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/importreview/intake.h"

namespace molvek::importreview {

inline constexpr std::chrono::seconds defaultReviewTTL{900};
// What one service holds at most: open reviews, the payload bytes they keep, and stages.
inline constexpr std::size_t kMaxOpenReviews = 256;
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{128} << 20;
inline constexpr std::size_t kMaxStages = 256;

struct CreateReviewInput {
  std::string Kind;
  std::string SourceDir;
  std::string TempDir;
  std::string Manifest;
  base::RawJSON Payload;
};

struct AnalysisResult {
  std::string RiskLevel;
};

struct Decision {
  std::string Status;
  std::string AnalyzedAt;
  std::optional<AnalysisResult> Result;
  std::string SkippedAt;
  std::string Reason;
};

struct StagedMaterializeResult {
  std::string StageID;
  std::string StagedPackage;
  base::RawJSON Payload;
};

struct CommitMaterializeResult {
  bool OK = false;
  std::string BackupWarning;
};

struct MaterializeResult {
  base::RawJSON Payload;
  std::string BackupWarning;
};

// What the installer's own preparation of a staged package changes before its commit (an
// agent's metadata and the legacy name of its entry file): a commit lets these, and nothing
// else, differ from what was reviewed.
struct PreparedFiles {
  std::string Rewritten;    // a top-level file whose content BeforeInstall settles
  std::string RenamedFrom;  // a top-level file that may stand, its bytes unchanged, as RenamedTo
  std::string RenamedTo;
};

// Steps of a commit, as its test hook sees them (before each one runs).
enum class CommitStep { kBackupRename, kInstallRename, kBackupRemove };

struct ServiceOptions {
  std::chrono::nanoseconds TTL = defaultReviewTTL;
  const base::Clock* Clock = nullptr;  // none: the system clock
  // Test seam: runs before each commit step; an error fails that step as if it had failed.
  std::function<base::Status(CommitStep, std::string_view path)> CommitHook;
  // The files of a kind that preparation may change; none: the package must be as reviewed.
  std::function<PreparedFiles(std::string_view kind)> Prepared;
  // Runs on the copy to install once it has been checked against the review, before it is put
  // in place as destination: what the installer alone may set is settled here, from the reviewed bytes of the
  // Rewritten file (none when the review had no such file). An error fails the commit.
  std::function<base::Status(std::string_view kind, std::string_view package, std::string_view destination,
                             const std::optional<std::string>& reviewed_rewritten)>
      BeforeInstall;
  // Held across the renames of a commit, from before its checks to after: what serialises it
  // with other writers of the destination's folder. None: commits are not serialised.
  std::function<std::shared_ptr<void>(std::string_view kind, std::string_view destination)> LockDestination;
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SnapshotPackage, the snapshot kept on record for one review to take (it expires with the
  // TTL when none does). Fails with "too many open import reviews" past kMaxOpenReviews.
  base::Result<SnapshotResult> Snapshot(std::string_view kind, std::string_view source_dir,
                                        const std::optional<Limits>& limits, std::optional<bool> no_follow);
  // Fails with "too many open import reviews" past kMaxOpenReviews or kMaxPayloadBytes. A
  // TempDir must be a snapshot this service made and no review has taken (its SourceDir and
  // Manifest, when given, its own), else IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY; a review
  // without one holds no package and cannot be materialised.
  base::Result<std::string> CreateReview(const CreateReviewInput& in);
  base::Result<base::RawJSON> GetReview(std::string_view id, std::string_view kind);
  base::Status MarkAnalyzed(std::string_view id, std::string_view kind, std::string_view risk_level);
  base::Status MarkSkipped(std::string_view id, std::string_view kind, std::string_view reason);
  base::Result<Decision> GetDecision(std::string_view id, std::string_view kind);
  // Fails with "too many staged imports" past kMaxStages, the review left in place.
  base::Result<StagedMaterializeResult> StageMaterialize(std::string_view id, std::string_view kind,
                                                         std::string_view destination);
  base::Result<CommitMaterializeResult> CommitMaterialize(std::string_view stage_id);
  void AbortMaterialize(std::string_view stage_id);
  base::Result<MaterializeResult> Materialize(std::string_view id, std::string_view kind,
                                              std::string_view destination);
  base::Status DiscardReview(std::string_view id, std::string_view kind);
  void SweepExpired(std::chrono::system_clock::time_point now);
  void Close();

 private:
  struct reviewRecord {
    std::string kind;
    std::string sourceDir;
    std::string tempDir;
    std::string manifest;
    base::RawJSON payload;
    std::optional<Decision> decision;
    std::chrono::system_clock::time_point expiresAt;
  };
  struct snapshotRecord {
    std::string kind;
    std::string sourceDir;
    std::string manifest;
    std::chrono::system_clock::time_point expiresAt;
  };
  struct stagedRecord {
    std::string kind;
    std::string reviewTempDir;
    std::string stagingDir;
    std::string stagedPackage;
    std::string reviewedPackage;  // the review's snapshot, kept until the commit ends
    std::string destination;
    std::string manifest;  // what was reviewed, checked again on commit
    std::chrono::system_clock::time_point expiresAt;
  };

  base::Result<reviewRecord*> getRecordLocked(std::string_view id, std::string_view kind);
  void removeRecordLocked(std::map<std::string, reviewRecord, std::less<>>::iterator it);
  // Removes the snapshots no review took by `at`, with their folders.
  void dropExpiredSnapshotsLocked(std::chrono::system_clock::time_point at);
  void startTimerLocked();
  // Takes out the stages due at `at`; the caller removes their folders outside the lock.
  std::vector<stagedRecord> takeExpiredStagesLocked(std::chrono::system_clock::time_point at);
  base::Result<reviewRecord> takeReview(std::string_view id, std::string_view kind);
  std::chrono::system_clock::time_point now() const;
  void timerLoop(std::stop_token stop);

  ServiceOptions options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::uint64_t generation_ = 0;  // bumped under mu_ to wake the timer
  std::size_t payloadBytes_ = 0;  // of the open reviews
  std::map<std::string, reviewRecord, std::less<>> reviews_;
  std::map<std::string, stagedRecord, std::less<>> staged_;
  std::map<std::string, snapshotRecord, std::less<>> snapshots_;  // by temporary folder
  std::jthread timer_;
};

std::unique_ptr<Service> NewService(ServiceOptions options = {});

// Removes the review snapshots and archive folders ("wembra-agent-review-*",
// "wembra-skill-review-*", "wembra-agent-zip-*") of the system temporary folder last changed
// before older_than: what a process that is gone left behind. Returns how many went.
int SweepStaleReviewTempDirs(std::chrono::system_clock::time_point older_than);

// Removes a review's temporary folder, only a "wembra-<kind>-*" folder inside the system
// temporary folder, through a handle on its parent (no link inside it is followed).
void cleanupReviewTempDir(std::string_view kind, std::string_view temp_dir);
// A version-4 UUID from the cryptographic random source.
std::string newRandomUUID();

}  // namespace molvek::importreview

template <>
struct molvek::base::JsonFields<molvek::importreview::CreateReviewInput> {
  using T = molvek::importreview::CreateReviewInput;
  static constexpr std::string_view kName = "CreateReviewInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("sourceDir", &T::SourceDir), JsonField("tempDir", &T::TempDir, kOmitEmpty),
      JsonField("manifest", &T::Manifest, kOmitEmpty), JsonField("payload", &T::Payload));
};
template <>
struct molvek::base::JsonFields<molvek::importreview::AnalysisResult> {
  using T = molvek::importreview::AnalysisResult;
  static constexpr std::string_view kName = "AnalysisResult";
  static constexpr auto kFields = std::make_tuple(JsonField("riskLevel", &T::RiskLevel));
};
template <>
struct molvek::base::JsonFields<molvek::importreview::Decision> {
  using T = molvek::importreview::Decision;
  static constexpr std::string_view kName = "Decision";
  static constexpr auto kFields = std::make_tuple(
      JsonField("status", &T::Status), JsonField("analyzedAt", &T::AnalyzedAt, kOmitEmpty),
      JsonField("result", &T::Result, kOmitEmpty), JsonField("skippedAt", &T::SkippedAt, kOmitEmpty),
      JsonField("reason", &T::Reason, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::importreview::StagedMaterializeResult> {
  using T = molvek::importreview::StagedMaterializeResult;
  static constexpr std::string_view kName = "StagedMaterializeResult";
  static constexpr auto kFields = std::make_tuple(JsonField("stageId", &T::StageID),
                                                  JsonField("stagedPackage", &T::StagedPackage),
                                                  JsonField("payload", &T::Payload));
};
template <>
struct molvek::base::JsonFields<molvek::importreview::CommitMaterializeResult> {
  using T = molvek::importreview::CommitMaterializeResult;
  static constexpr std::string_view kName = "CommitMaterializeResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("ok", &T::OK), JsonField("backupWarning", &T::BackupWarning, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::importreview::MaterializeResult> {
  using T = molvek::importreview::MaterializeResult;
  static constexpr std::string_view kName = "MaterializeResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("payload", &T::Payload), JsonField("backupWarning", &T::BackupWarning, kOmitEmpty));
};
