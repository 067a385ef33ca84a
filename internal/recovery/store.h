// The run-recovery store: one JSON file per sessions folder (".resumable-runs.json") that records
// every run which keeps step checkpoints, and the sub-agent children and bot asks such runs start.
// After a crash, a restart or a drain it tells which runs were interrupted, which may be resumed
// and how many times, and how child runs hang under their parents.
//
//   auto store = recovery::NewStore();
//   store->UpsertRunning(dir, {.run_id = "run-1", .session_id = "s1", .process_epoch = epoch});
//   store->UpdateProgress(dir, "run-1", 3, "rec-9", 6);
//   auto runs = store->SweepAndListResumable(dir, new_epoch);   // after a restart
//
// Every operation holds the folder's mutex and an advisory lock on ".resumable-runs.json.lock"
// for its whole read-modify-write, so neither threads nor processes sharing a data folder lose
// each other's updates. The file is only ever replaced by a rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::recovery {

inline constexpr std::string_view kFileName = ".resumable-runs.json";

inline constexpr std::string_view kKindChat = "chat";
inline constexpr std::string_view kKindSubAgent = "sub_agent";
inline constexpr std::string_view kKindBotAsk = "bot_ask";

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDraining = "draining";
inline constexpr std::string_view kStatusPendingResume = "pending_resume";
inline constexpr std::string_view kStatusWaitingChildren = "waiting_children";
inline constexpr std::string_view kStatusWaitingApproval = "waiting_approval";
inline constexpr std::string_view kStatusResumeExhausted = "resume_exhausted";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDismissed = "dismissed";

inline constexpr std::string_view kPauseCrashDetected = "crash_detected";
inline constexpr std::string_view kPauseUserRestart = "user_restart";
inline constexpr std::string_view kPauseSelfUpdate = "self_update";
inline constexpr std::string_view kPauseAppUpdate = "app_update";

inline constexpr std::int64_t kDefaultMaxResumeAttempts = 2;
inline constexpr std::size_t kMaxTerminalRecords = 20;
inline constexpr std::size_t kMaxTaskPromptRunes = 1000;
inline constexpr std::size_t kMaxResultSummaryRunes = 4000;

// "resumable run not found"
const base::Error& ErrRunNotFound();
// "the run's end cannot be recorded, so it does not start": its end slot could not be made
// (most often a full disk); the run is not marked running.
const base::Error& ErrEndNotRecordable();
// "run is not in pending_resume status"
const base::Error& ErrNotResumable();
// "run has exhausted max resume attempts"
const base::Error& ErrResumeExhausted();

struct ChildRunResult {
  std::string run_id;
  std::string session_id;
  std::string kind;
  std::string child_id;
  std::string child_name;
  std::string target_bot_id;
  std::string status;
  std::string result_summary;
  std::string completed_at;
  bool operator==(const ChildRunResult&) const = default;
};

struct RunCheckpoint {
  std::string run_id;
  std::string session_id;
  std::string bot_id;
  std::string parent_run_id;
  std::string parent_session_id;
  std::string kind;
  std::string status;
  std::string pause_reason;
  std::int64_t last_persisted_turn = 0;
  std::string last_persisted_record_id;
  std::int64_t persisted_message_count = 0;
  std::int64_t resume_attempts = 0;
  std::int64_t max_resume_attempts = 0;
  std::string process_epoch;
  std::string updated_at;
  std::string agent_id;
  std::string model;
  std::string workspace;
  std::string child_id;
  std::string child_name;
  std::string task_prompt;
  std::string target_bot_id;
  std::string channel_id;
  std::string channel_message_id;
  std::vector<std::string> pending_child_run_ids;
  std::string result_summary;
  std::vector<ChildRunResult> child_results;
  std::string chain_origin;
  std::string caller_bot_id;
  std::int64_t hop = 0;
  std::vector<std::string> chain;
  // Who started the run: the HTTP token's name, "" off HTTP (and in files of earlier releases).
  std::string principal;
  bool operator==(const RunCheckpoint&) const = default;
};

// Whether a caller of principal may see or change the run: its own, or one recorded without a
// principal (off HTTP, or by an earlier release).
bool VisibleTo(const RunCheckpoint& run, std::string_view principal);

struct checkpointFile {
  std::int64_t version = 1;
  std::vector<RunCheckpoint> runs;
};

bool IsTerminalStatus(std::string_view status);
// Trimmed; exactly "quit" becomes "user_restart".
std::string normalizePauseReason(std::string_view reason);
// Trimmed and cut to max code points (max <= 0: not cut).
std::string truncateRunes(std::string_view text, std::int64_t max);
// Trimmed, without empty entries and repeats, sorted by bytes; empty when nothing remains.
std::vector<std::string> dedupeSortedStrings(const std::vector<std::string>& in);
// The runs of a folder's file kept in place, the newest kMaxTerminalRecords terminal ones kept
// (keep_run_id first).
void pruneTerminalLocked(checkpointFile& file, std::string_view keep_run_id);

// The sessions folder, trimmed, joined with ".resumable-runs.json".
std::string FilePath(std::string_view sessions_dir);

// Its file in the indented form the store writes.
base::Result<std::string> EncodeFile(const checkpointFile& file);

// The task prompt of a sub-agent child as its parent's folder recorded it, read without the
// store's locks; "" when the file is missing, unreadable or unparsable, or nothing matches.
std::string ReadSubAgentTaskPrompt(std::string_view sessions_dir, std::string_view child_session_id,
                                   std::string_view parent_session_id, std::string_view child_id);

struct CompleteChildResult {
  bool ParentReleased = false;
  std::optional<RunCheckpoint> Parent;
};

struct StoreOptions {
  const base::Clock* Clock = nullptr;  // none: the system clock
  // Test seam for the final rename of a write; none: rename(2).
  std::function<base::Status(const std::string& from, const std::string& to)> Rename;
  // How long a process waits for another one's lock on the folder's file.
  std::chrono::nanoseconds LockTimeout = std::chrono::seconds(30);
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<RunCheckpoint> UpsertRunning(std::string_view sessions_dir, RunCheckpoint checkpoint);
  base::Status UpdateProgress(std::string_view sessions_dir, std::string_view run_id, std::int64_t turn,
                              std::string_view record_id, std::int64_t message_count);
  base::Status MarkStatus(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                          std::string_view pause_reason);
  base::Status MarkWaitingChildren(std::string_view sessions_dir, std::string_view parent_run_id,
                                   std::string_view pause_reason, const std::vector<std::string>& child_run_ids);
  base::Result<std::vector<std::string>> UnfinishedChildRunIDs(std::string_view sessions_dir,
                                                               std::string_view parent_run_id);
  base::Result<CompleteChildResult> CompleteChildRun(std::string_view sessions_dir, std::string_view child_run_id,
                                                     std::string_view reported_status,
                                                     std::string_view result_summary);
  base::Status MarkCompleted(std::string_view sessions_dir, std::string_view run_id);
  base::Result<RunCheckpoint> Dismiss(std::string_view sessions_dir, std::string_view run_id);
  base::Result<RunCheckpoint> FindDelegatedBySession(std::string_view sessions_dir, std::string_view session_id);
  base::Result<RunCheckpoint> Get(std::string_view sessions_dir, std::string_view run_id);
  // A run of another process left running is settled with the status `settled` answers for
  // it ("completed" or "failed": its session shows how it ended), else marked crashed.
  using SettledFunc = std::function<std::string(const RunCheckpoint&)>;
  base::Result<std::vector<RunCheckpoint>> SweepAndListResumable(std::string_view sessions_dir,
                                                                 std::string_view process_epoch,
                                                                 const SettledFunc& settled = nullptr);
  // A run's end whose write failed: kept by this store and written with the folder's next
  // write, so that the run is not left running in the file. child: as CompleteChildRun.
  void DeferEnd(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                std::string_view result_summary, bool child);
  // The record as stored goes with ErrResumeExhausted and ErrNotResumable.
  struct Claim {
    RunCheckpoint Record;
    base::Status Err;
  };
  Claim ClaimForResume(std::string_view sessions_dir, std::string_view run_id, std::string_view process_epoch);

  std::string nowISO() const;

 private:
  std::mutex& lockDir(std::string_view sessions_dir);
  // Runs fn on the folder's file with both locks held; fn returns whether the file changed.
  template <typename Fn>
  auto withFile(std::string_view sessions_dir, bool may_write, Fn&& fn) -> decltype(fn(std::declval<checkpointFile&>()));
  // Finds the run's record, lets fn change it and writes the file; ErrRunNotFound without one.
  template <typename Fn>
  base::Status updateRecord(std::string_view sessions_dir, std::string_view run_id, Fn&& fn);
  base::Result<checkpointFile> readLocked(std::string_view sessions_dir);
  base::Status writeLocked(std::string_view sessions_dir, checkpointFile* file);
  base::Status writeJSONAtomicWithRetry(const std::string& dir, const std::string& path, const checkpointFile& file);

  // Applies the folder's deferred ends to the file; the runs they were for.
  std::vector<std::string> applyDeferredLocked(std::string_view sessions_dir, checkpointFile& f,
                                               const std::string& now);

  // A running run's end slot: a small file made while the disk has room, into which an end
  // whose write failed is put in place, so that the next process settles the run as it ended
  // even when this one died before the end could be written.
  base::Status reserveEndSlot(const std::string& dir, const std::string& run_id);
  void releaseEndSlot(const std::string& dir, const std::string& run_id);
  void fillEndSlot(const std::string& dir, const std::string& run_id, std::string_view status);
  // The status a slot holds for the run; "" when none.
  std::string endSlotStatus(const std::string& dir, const std::string& run_id) const;
  // Drops the slots of this store's runs that f no longer holds as running; with all, every
  // slot in the folder that names no running run of f.
  void dropEndSlots(const std::string& dir, const checkpointFile& f, bool all);

  StoreOptions opts_;
  const base::Clock& clock_;
  std::mutex locksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
  struct deferredEnd {
    std::string run_id, status, summary;
    bool child = false;
  };
  std::mutex deferredMu_;
  std::map<std::string, std::vector<deferredEnd>, std::less<>> deferred_;  // by folder key
  std::mutex slotsMu_;
  std::map<std::string, std::set<std::string>, std::less<>> slots_;  // run ids by folder key
};

std::shared_ptr<Store> NewStore(StoreOptions options = {});

}  // namespace molvek::recovery

template <>
struct molvek::base::JsonFields<molvek::recovery::ChildRunResult> {
  using T = molvek::recovery::ChildRunResult;
  static constexpr std::string_view kName = "ChildRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::run_id), JsonField("session_id", &T::session_id, kOmitEmpty),
      JsonField("kind", &T::kind, kOmitEmpty), JsonField("child_id", &T::child_id, kOmitEmpty),
      JsonField("child_name", &T::child_name, kOmitEmpty), JsonField("target_bot_id", &T::target_bot_id, kOmitEmpty),
      JsonField("status", &T::status), JsonField("result_summary", &T::result_summary, kOmitEmpty),
      JsonField("completed_at", &T::completed_at, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::recovery::RunCheckpoint> {
  using T = molvek::recovery::RunCheckpoint;
  static constexpr std::string_view kName = "RunCheckpoint";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::run_id), JsonField("session_id", &T::session_id),
      JsonField("bot_id", &T::bot_id, kOmitEmpty), JsonField("parent_run_id", &T::parent_run_id, kOmitEmpty),
      JsonField("parent_session_id", &T::parent_session_id, kOmitEmpty), JsonField("kind", &T::kind),
      JsonField("status", &T::status), JsonField("pause_reason", &T::pause_reason, kOmitEmpty),
      JsonField("last_persisted_turn", &T::last_persisted_turn),
      JsonField("last_persisted_record_id", &T::last_persisted_record_id, kOmitEmpty),
      JsonField("persisted_message_count", &T::persisted_message_count),
      JsonField("resume_attempts", &T::resume_attempts), JsonField("max_resume_attempts", &T::max_resume_attempts),
      JsonField("process_epoch", &T::process_epoch), JsonField("updated_at", &T::updated_at),
      JsonField("agent_id", &T::agent_id, kOmitEmpty), JsonField("model", &T::model, kOmitEmpty),
      JsonField("workspace", &T::workspace, kOmitEmpty), JsonField("child_id", &T::child_id, kOmitEmpty),
      JsonField("child_name", &T::child_name, kOmitEmpty), JsonField("task_prompt", &T::task_prompt, kOmitEmpty),
      JsonField("target_bot_id", &T::target_bot_id, kOmitEmpty), JsonField("channel_id", &T::channel_id, kOmitEmpty),
      JsonField("channel_message_id", &T::channel_message_id, kOmitEmpty),
      JsonField("pending_child_run_ids", &T::pending_child_run_ids, kOmitEmpty),
      JsonField("result_summary", &T::result_summary, kOmitEmpty),
      JsonField("child_results", &T::child_results, kOmitEmpty),
      JsonField("chain_origin", &T::chain_origin, kOmitEmpty), JsonField("caller_bot_id", &T::caller_bot_id, kOmitEmpty),
      JsonField("hop", &T::hop, kOmitEmpty), JsonField("chain", &T::chain, kOmitEmpty),
      JsonField("principal", &T::principal, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::recovery::checkpointFile> {
  using T = molvek::recovery::checkpointFile;
  static constexpr std::string_view kName = "checkpointFile";
  static constexpr auto kFields = std::make_tuple(JsonField("version", &T::version), JsonField("runs", &T::runs));
};
