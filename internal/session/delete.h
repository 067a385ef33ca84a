// Session deletion: a delete intent is written as a tombstone in the sessions root, after
// which the log store treats the sessions as deleted; background workers then remove their
// files in two stages, retrying failed stages with a growing delay.
//
//   DeleteController ctrl(storage, images_root, &tracker);
//   auto status = ctrl.CommitIntent(ctx, {.SessionIDs = {"s1"}});   // tombstone written
//   auto states = ctrl.ListStates(ctx, {"s1"}, /*filter=*/true);     // advances, then lists
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/session/storage.h"

namespace molvek::session {

inline constexpr std::uint32_t DeleteTombstoneSchemaVersion = 1;
inline constexpr std::uint32_t kSessionDeleteMaxAttempts = 3;
inline constexpr std::uint64_t kSessionDeleteBaseRetryMs = 5000;
inline constexpr std::uint64_t kSessionDeleteMaxRetryMs = 60000;
inline constexpr std::uint64_t kSessionDeleteGCDelayMs = 60000;

namespace delete_state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kPrimaryDeleted = "primary_deleted";
inline constexpr std::string_view kSecondaryPending = "secondary_pending";
inline constexpr std::string_view kPurged = "purged";
inline constexpr std::string_view kCleanupFailed = "cleanup_failed";
}  // namespace delete_state

struct ChannelPatchSummary {
  std::optional<std::string> Channel;     // channel, left out when absent
  std::optional<std::string> ChannelRef;  // channel_ref, left out when absent
};

// The tombstone file .delete-tombstones/<tombstone_id>.json.
struct SessionDeleteTombstone {
  std::uint32_t schema_version = 0;
  std::string tombstone_id;
  std::vector<std::string> session_ids;
  std::optional<std::string> linked_session_id;
  std::string state;
  std::uint64_t requested_at = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> next_retry_at;
  bool abandon_scratch = false;
  std::optional<std::string> scratch_root;
  std::optional<ChannelPatchSummary> channel_patch;
  std::optional<std::uint64_t> purged_at;
};

// A tombstone as callers see it.
struct SessionDeleteStatus {
  std::string tombstone_id;
  std::vector<std::string> session_ids;
  std::optional<std::string> linked_session_id;
  std::string state;
  std::uint64_t requested_at = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> next_retry_at;
  std::optional<ChannelPatchSummary> channel_patch;
  std::optional<std::uint64_t> purged_at;
};

struct SessionDeleteIntentInput {
  std::vector<std::string> SessionIDs;
  std::optional<std::string> LinkedSessionID;
  std::optional<ChannelPatchSummary> ChannelPatch;
  bool AbandonScratch = false;
  std::optional<std::string> ScratchRoot;
};

// Owns the background delete and reconcile workers of one session manager.
class DeleteWorkerTracker {
 public:
  explicit DeleteWorkerTracker(const base::Clock& clock = base::SystemClock());
  ~DeleteWorkerTracker();
  DeleteWorkerTracker(const DeleteWorkerTracker&) = delete;
  DeleteWorkerTracker& operator=(const DeleteWorkerTracker&) = delete;

  // Marks the id as being advanced; false when it is already. The release function unmarks it.
  bool TryAcquire(const std::string& id, std::function<void()>& release);
  // Runs fn on a worker with the tracker's context; nothing once closed.
  void Spawn(std::function<void(const base::Context&)> fn);
  // Refuses new workers, ends the waits of running ones and waits for them (or for ctx).
  void Close(const base::Context& ctx);

  const base::Clock& clock() const { return clock_; }
  std::size_t Running() const { return group_.Running(); }

 private:
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::set<std::string> processing_;
  bool closed_ = false;
  base::TaskGroup group_;  // last: joined before the members its tasks use go away
};

enum class AdvanceKind { kBusy = 0, kComplete = 1, kMissing = 2, kRetryAt = 3, kStopped = 4 };
struct AdvanceOutcome {
  AdvanceKind kind = AdvanceKind::kBusy;
  std::uint64_t retry_at = 0;
};

struct TombstoneSnapshot;

// A short-lived view of the tombstones of one backend; any number cooperate through the
// tombstone files and the shared tracker.
class DeleteController {
 public:
  DeleteController(std::shared_ptr<Storage> storage, std::string images_root, DeleteWorkerTracker* tracker,
                   const base::Clock* clock = nullptr);

  base::Result<SessionDeleteStatus> CommitIntent(const base::Context& ctx, const SessionDeleteIntentInput& in);
  base::Result<std::vector<SessionDeleteStatus>> ListStates(const base::Context& ctx,
                                                            const std::vector<std::string>& filter_ids, bool filter);
  base::Status ReconcileAll(const base::Context& ctx);

  base::Result<AdvanceOutcome> AdvanceTombstoneByID(const base::Context& ctx, const std::string& tombstone_id);

 private:
  std::uint64_t NowMillis() const;
  // Advances the tombstones that have work due now; whether any was advanced.
  base::Result<bool> AdvanceDue(const base::Context& ctx, const std::vector<SessionDeleteTombstone>& all);
  void StartProcessing(const std::string& tombstone_id);
  base::Result<std::vector<SessionDeleteTombstone>> ReadTombstones(const base::Context& ctx);
  // The tombstones as last read, read again only when the folder changed since.
  base::Result<std::shared_ptr<const TombstoneSnapshot>> CachedTombstones(const base::Context& ctx);
  void ForgetCachedTombstones() const;
  // The tombstone and whether its file was found.
  base::Result<std::optional<SessionDeleteTombstone>> LoadTombstone(const base::Context& ctx, const std::string& id);
  base::Status WriteTombstone(const base::Context& ctx, const SessionDeleteTombstone& t);
  // A tombstone file that does not decode is kept as "<name>.corrupt-<digest>" beside the
  // others and logged. When session ids can still be read out of it, it is replaced by a
  // tombstone for them in cleanup_failed, so those sessions stay hidden until a client deletes
  // them again (which restarts it) or removes it; otherwise it is removed. Answers that
  // stand-in. `held`: the caller advances this id already.
  std::optional<SessionDeleteTombstone> SetAsideDamagedTombstone(const base::Context& ctx, const std::string& id,
                                                                 const SessionPath& path, const std::string& text,
                                                                 const base::Error& failure, bool held);
  base::Status RemoveTombstoneFile(const base::Context& ctx, const std::string& id);
  base::Result<AdvanceOutcome> ScheduleRetry(const base::Context& ctx, SessionDeleteTombstone& t,
                                             std::string_view retry_state, const base::Error& failure);
  base::Status CleanupPrimary(const base::Context& ctx, const SessionDeleteTombstone& t);
  base::Status CleanupSecondary(const base::Context& ctx, const SessionDeleteTombstone& t);
  base::Result<bool> PrimaryResourcesExist(const base::Context& ctx, const std::vector<std::string>& ids);

  std::shared_ptr<Storage> storage_;
  std::string images_root_;
  DeleteWorkerTracker* tracker_;
  const base::Clock& clock_;
};

// Trimmed, without empty ids and repeats, in order of first appearance; never null.
std::vector<std::string> NormalizeSessionIDs(const std::vector<std::string>& ids);
// Letters, digits, "-", "." and "_" stay; every other character (or invalid byte) is "-".
std::string SanitizeScratchSessionID(std::string_view id);
SessionDeleteStatus ToStatus(const SessionDeleteTombstone& t);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::ChannelPatchSummary> {
  using T = molvek::session::ChannelPatchSummary;
  static constexpr std::string_view kName = "ChannelPatchSummary";
  static constexpr auto kFields = std::make_tuple(JsonField("channel", &T::Channel, kOmitEmpty),
                                                  JsonField("channel_ref", &T::ChannelRef, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionDeleteTombstone> {
  using T = molvek::session::SessionDeleteTombstone;
  static constexpr std::string_view kName = "sessionDeleteTombstone";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schema_version", &T::schema_version), JsonField("tombstone_id", &T::tombstone_id),
      JsonField("session_ids", &T::session_ids), JsonField("linked_session_id", &T::linked_session_id, kOmitEmpty),
      JsonField("state", &T::state), JsonField("requested_at", &T::requested_at),
      JsonField("retry_count", &T::retry_count), JsonField("last_error", &T::last_error, kOmitEmpty),
      JsonField("next_retry_at", &T::next_retry_at, kOmitEmpty), JsonField("abandon_scratch", &T::abandon_scratch),
      JsonField("scratch_root", &T::scratch_root, kOmitEmpty),
      JsonField("channel_patch", &T::channel_patch, kOmitEmpty), JsonField("purged_at", &T::purged_at, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionDeleteStatus> {
  using T = molvek::session::SessionDeleteStatus;
  static constexpr std::string_view kName = "SessionDeleteStatus";
  static constexpr auto kFields = std::make_tuple(
      JsonField("tombstone_id", &T::tombstone_id), JsonField("session_ids", &T::session_ids),
      JsonField("linked_session_id", &T::linked_session_id, kOmitEmpty), JsonField("state", &T::state),
      JsonField("requested_at", &T::requested_at), JsonField("retry_count", &T::retry_count),
      JsonField("last_error", &T::last_error, kOmitEmpty), JsonField("next_retry_at", &T::next_retry_at, kOmitEmpty),
      JsonField("channel_patch", &T::channel_patch, kOmitEmpty), JsonField("purged_at", &T::purged_at, kOmitEmpty));
};
