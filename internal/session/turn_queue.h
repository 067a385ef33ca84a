// The turn queue of a session: prompts lined up while a run is busy, each a later turn of the
// session, and at most one steer prompt meant for the running turn. TurnQueueStore keeps one
// JSON file per session beside its log (<id>.queue.json in the sessions folder), serialises
// every change to one file under that file's mutex and brings every snapshot it reads or writes
// into one normal form. The client decides when turns start and reports their end; the store
// records the state and answers with it.
//
//   TurnQueueStore queues;
//   auto added = queues.AddItems(dir, "s1", {draft});            // waiting items
//   auto next = queues.StartNext(dir, "s1");                     // marks the next turn running
//   MOLVEK_RETURN_IF_ERROR(queues.CompleteItems(dir, "s1", {next->Item->ID}));
//
// Entries of files, images and selected skills are opaque JSON to the store; the validators
// of turn_queue_validation.h make them from the client's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/file_locks.h"
#include "internal/session/meta_store.h"

namespace molvek::session {

using base::RawJSON;

// At most this many items are kept in one queue.
inline constexpr std::size_t kTurnQueueMaxItems = 100;
// Characters of a prompt shown in a recovery report.
inline constexpr std::size_t kTurnQueuePreviewRunes = 120;

// "ASSIGNMENT_FEEDBACK_QUEUE_FULL": the queue holds its maximum of items.
const base::Error& ErrTurnQueueFull();
// "AI_STEER_ALREADY_PENDING": the session has a steer already.
const base::Error& ErrTurnQueueSteerPending();
// "AI_INVALID_QUEUE_REQUEST", wrapped by the errors of malformed requests.
const base::Error& ErrTurnQueueInvalidRequest();

// Another session that a prompt links to.
struct TurnQueueSessionReference {
  std::string SessionID;
  std::string ThroughRecordID;  // the linked session's record up to which it is meant
  std::string Title;
  friend bool operator==(const TurnQueueSessionReference&, const TurnQueueSessionReference&) = default;
};

struct TurnQueueItem {
  std::string ID;
  std::string Kind;  // "queue"
  std::string Prompt;
  std::string Status;  // "waiting", "running" or "failed"
  std::string FailureReason;
  std::vector<RawJSON> Files;
  std::vector<RawJSON> Images;
  std::vector<TurnQueueSessionReference> SessionReferences;
  std::vector<RawJSON> SelectedSkills;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::int64_t UpdatedAt = 0;
};

struct TurnSteerItem {
  std::string ID;
  std::string Kind;  // "steer"
  std::string Prompt;
  std::string ClientMessageID;  // the client's message id, or the queue item it came from
  std::string Status;           // "pending", "running", "failed", "applied" or "expired"
  std::string FailureReason;
  std::vector<RawJSON> Files;
  std::vector<RawJSON> Images;
  std::vector<TurnQueueSessionReference> SessionReferences;
  std::vector<RawJSON> SelectedSkills;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// The content of a queue file.
struct TurnQueueSnapshot {
  int Version = 0;   // written as 1
  std::string Mode;  // "running" or "paused"
  std::vector<std::string> HandledEventKeys;
  std::vector<TurnQueueItem> Items;  // an earlier item starts earlier
  std::optional<TurnSteerItem> Steer;
};

// A prompt to queue or steer with, as ValidateTurnQueueDraft gives it.
struct TurnQueueDraft {
  std::string AccountScopeKey;
  std::string Prompt;
  std::string ClientMessageID;  // only a steer keeps it
  std::vector<RawJSON> Files;
  std::vector<RawJSON> Images;
  std::vector<TurnQueueSessionReference> SessionReferences;
  std::vector<RawJSON> SelectedSkills;
};

// A change to a waiting or failed item; a present list, also an empty one, replaces the
// item's list.
struct TurnQueueUpdate {
  std::optional<std::string> Prompt;
  std::optional<std::vector<RawJSON>> Files;
  std::optional<std::vector<RawJSON>> Images;
  bool HasSessionReferences = false;
  std::vector<TurnQueueSessionReference> SessionReferences;
  std::optional<std::vector<RawJSON>> SelectedSkills;
};

// What StartNext started, or why nothing started. In JSON the started steer or item is the
// one element of "items".
struct TurnQueueStartResult {
  bool Started = false;
  std::string Source;  // "steer" or "queue"
  std::optional<TurnSteerItem> Steer;
  std::optional<TurnQueueItem> Item;
  std::string Reason;  // "paused" or "empty"
};

// One queue with work left, as the recovery scan reports it.
struct RecoverableQueueSummary {
  std::string SessionID;
  std::string Mode;
  std::int64_t WaitingCount = 0;
  bool HasPendingSteer = false;
  std::int64_t RecoveredRunning = 0;  // running items set back, plus 1 for a running steer
  std::string NextPromptPreview;
};

// The empty queue: version 1, mode "running", nothing else.
TurnQueueSnapshot EmptyTurnQueueSnapshot();
// The normal form of a snapshot; now fills the times that are 0.
TurnQueueSnapshot NormalizeTurnQueueSnapshot(std::optional<TurnQueueSnapshot> snap, std::int64_t now);
// The references of selected whose session (and record, or none) a link in the prompt still
// names, in their order.
std::vector<TurnQueueSessionReference> RemainingTurnSessionReferences(
    std::string_view prompt, const std::vector<TurnQueueSessionReference>& selected);
// Whether the prompt is the JSON of an A2UI action submission.
bool IsA2UISubmissionPrompt(std::string_view prompt);
// The prompt with its white space runs reduced to single blanks, cut to max_runes characters.
std::string PreviewQueuePrompt(std::string_view prompt, std::size_t max_runes);
// The folder joined with the sanitised id and ".queue.json".
std::string TurnQueueFilePath(std::string_view sessions_dir, std::string_view session_id);

namespace detail {
// A new waiting item of kind "queue" with a fresh id, created now.
TurnQueueItem NewWaitingQueueItem(std::int64_t now);
// A new pending steer with a fresh id, created now.
TurnSteerItem NewPendingSteer(std::int64_t now);

// The prompt and what comes with it, from a draft, item or steer to an item or steer; from an
// rvalue it is moved.
template <class To, class From>
void CopyTurnContent(To& to, From&& from) {
  to.Prompt = std::forward<From>(from).Prompt;
  to.Files = std::forward<From>(from).Files;
  to.Images = std::forward<From>(from).Images;
  to.SessionReferences = std::forward<From>(from).SessionReferences;
  to.SelectedSkills = std::forward<From>(from).SelectedSkills;
}
}  // namespace detail

class TurnQueueStore {
 public:
  explicit TurnQueueStore(AtomicJSONWriteOptions write_options = {});
  TurnQueueStore(const TurnQueueStore&) = delete;
  TurnQueueStore& operator=(const TurnQueueStore&) = delete;

  // A missing file reads as the empty queue and creates nothing.
  base::Result<TurnQueueSnapshot> Read(std::string_view sessions_dir, std::string_view session_id);
  // Stores the client's snapshot in normal form (the empty queue for none).
  base::Result<TurnQueueSnapshot> Replace(std::string_view sessions_dir, std::string_view session_id,
                                          const std::optional<TurnQueueSnapshot>& snap);
  base::Status Delete(std::string_view sessions_dir, std::string_view session_id);

  // Adds the prompt (when not empty) at most once per event key; fails with ErrTurnQueueFull
  // when the queue is full.
  base::Result<TurnQueueSnapshot> EnqueueEventOnce(std::string_view sessions_dir, std::string_view session_id,
                                                   std::string_view event_key, std::optional<std::string_view> prompt);
  // Appends one waiting item per draft and answers them as built. Drafts that would take
  // the queue past its maximum are refused whole with ErrTurnQueueFull.
  base::Result<std::vector<TurnQueueItem>> AddItems(std::string_view sessions_dir, std::string_view session_id,
                                                    const std::vector<TurnQueueDraft>& drafts);
  // None for an unknown or running item.
  base::Result<std::optional<TurnQueueItem>> UpdateItem(std::string_view sessions_dir, std::string_view session_id,
                                                        std::string_view item_id, const TurnQueueUpdate& patch);
  base::Result<bool> RemoveItem(std::string_view sessions_dir, std::string_view session_id, std::string_view item_id);
  // Removes the items and the steer; mode and handled keys stay.
  base::Result<TurnQueueSnapshot> Clear(std::string_view sessions_dir, std::string_view session_id);
  // direction "up" or "down"; none for an unknown item, the item unchanged where it cannot
  // move.
  base::Result<std::optional<TurnQueueItem>> MoveItem(std::string_view sessions_dir, std::string_view session_id,
                                                      std::string_view item_id, std::string_view direction);
  base::Result<TurnQueueSnapshot> Pause(std::string_view sessions_dir, std::string_view session_id,
                                        std::optional<std::string_view> reason);
  base::Result<TurnQueueSnapshot> Resume(std::string_view sessions_dir, std::string_view session_id);

  // Steering and the turn lifecycle.
  base::Result<TurnSteerItem> SetSteer(std::string_view sessions_dir, std::string_view session_id,
                                       const TurnQueueDraft& draft);
  base::Result<std::optional<TurnSteerItem>> SteerFromQueue(std::string_view sessions_dir, std::string_view session_id,
                                                            std::string_view item_id);
  base::Result<std::optional<TurnSteerItem>> MarkSteerRunning(std::string_view sessions_dir,
                                                              std::string_view session_id, std::string_view steer_id);
  base::Result<bool> ClearSteer(std::string_view sessions_dir, std::string_view session_id);
  base::Result<TurnQueueSnapshot> RetrySteer(std::string_view sessions_dir, std::string_view session_id);
  // A pending or failed steer becomes the last waiting item; with a full queue it fails with
  // ErrTurnQueueFull and the steer stays.
  base::Result<TurnQueueSnapshot> QueueSteer(std::string_view sessions_dir, std::string_view session_id);
  base::Result<TurnQueueStartResult> StartNext(std::string_view sessions_dir, std::string_view session_id);
  base::Result<TurnQueueSnapshot> CompleteItems(std::string_view sessions_dir, std::string_view session_id,
                                                const std::vector<std::string>& item_ids);
  base::Result<TurnQueueSnapshot> FailItems(std::string_view sessions_dir, std::string_view session_id,
                                            const std::vector<std::string>& item_ids, std::string_view reason);
  base::Result<TurnQueueSnapshot> ReturnItemsToWaiting(std::string_view sessions_dir, std::string_view session_id,
                                                       const std::vector<std::string>& item_ids, bool pause);

  // Recovery after a restart: running items become waiting and a running steer pending.
  // Always writes.
  base::Result<TurnQueueSnapshot> RecoverAfterRestart(std::string_view sessions_dir, std::string_view session_id);
  // Recovers every queue file of the folder and reports those with work left, sorted by
  // session id. Files that fail are left out.
  base::Result<std::vector<RecoverableQueueSummary>> ScanRecoverableQueues(std::string_view sessions_dir);

 private:
  // What a change of one queue does with the snapshot read: false leaves the file alone.
  using Change = std::function<base::Result<bool>(TurnQueueSnapshot& snap, std::int64_t now)>;

  SessionFileLock& LockFor(std::string_view sessions_dir, std::string_view session_id);
  std::int64_t NowMilli() const;
  base::Result<TurnQueueSnapshot> ReadLocked(std::string_view sessions_dir, const std::string& path);
  // Normalises snap in place and replaces the file with it.
  base::Status WriteLocked(std::string_view sessions_dir, const std::string& path, TurnQueueSnapshot& snap);
  // Under the file's mutex: reads, applies change and writes when it asks to. The snapshot as
  // written, else as read.
  base::Result<TurnQueueSnapshot> Modify(std::string_view sessions_dir, std::string_view session_id,
                                         const Change& change);
  // Recovers one file of a scan; the summary when the queue has work left to report.
  base::Result<std::optional<RecoverableQueueSummary>> ScanAndRecoverSingleQueue(std::string_view sessions_dir,
                                                                                 std::string_view session_id);

  AtomicJSONWriteOptions write_options_;
  const base::Clock& clock_;
  SessionFileLocks locks_;
};

std::shared_ptr<TurnQueueStore> NewTurnQueueStore(AtomicJSONWriteOptions write_options = {});

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::TurnQueueSessionReference> {
  using T = molvek::session::TurnQueueSessionReference;
  static constexpr std::string_view kName = "TurnQueueSessionReference";
  static constexpr auto kFields = std::make_tuple(JsonField("sessionId", &T::SessionID),
                                                  JsonField("throughRecordId", &T::ThroughRecordID, kOmitEmpty),
                                                  JsonField("title", &T::Title, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::TurnQueueItem> {
  using T = molvek::session::TurnQueueItem;
  static constexpr std::string_view kName = "TurnQueueItem";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("kind", &T::Kind), JsonField("prompt", &T::Prompt),
                      JsonField("status", &T::Status), JsonField("failureReason", &T::FailureReason, kOmitEmpty),
                      JsonField("files", &T::Files, kOmitEmpty), JsonField("images", &T::Images, kOmitEmpty),
                      JsonField("sessionReferences", &T::SessionReferences, kOmitEmpty),
                      JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty),
                      JsonField("createdAt", &T::CreatedAt), JsonField("updatedAt", &T::UpdatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::session::TurnSteerItem> {
  using T = molvek::session::TurnSteerItem;
  static constexpr std::string_view kName = "TurnSteerItem";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("kind", &T::Kind), JsonField("prompt", &T::Prompt),
      JsonField("clientMessageId", &T::ClientMessageID, kOmitEmpty), JsonField("status", &T::Status),
      JsonField("failureReason", &T::FailureReason, kOmitEmpty), JsonField("files", &T::Files, kOmitEmpty),
      JsonField("images", &T::Images, kOmitEmpty), JsonField("sessionReferences", &T::SessionReferences, kOmitEmpty),
      JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty), JsonField("createdAt", &T::CreatedAt),
      JsonField("updatedAt", &T::UpdatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::session::TurnQueueSnapshot> {
  using T = molvek::session::TurnQueueSnapshot;
  static constexpr std::string_view kName = "TurnQueueSnapshot";
  static constexpr auto kFields = std::make_tuple(JsonField("version", &T::Version), JsonField("mode", &T::Mode),
                                                  JsonField("handledEventKeys", &T::HandledEventKeys, kOmitEmpty),
                                                  JsonField("items", &T::Items), JsonField("steer", &T::Steer));
};

template <>
struct molvek::base::JsonFields<molvek::session::RecoverableQueueSummary> {
  using T = molvek::session::RecoverableQueueSummary;
  static constexpr std::string_view kName = "RecoverableQueueSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("mode", &T::Mode), JsonField("waiting_count", &T::WaitingCount),
      JsonField("has_pending_steer", &T::HasPendingSteer), JsonField("recovered_running", &T::RecoveredRunning),
      JsonField("next_prompt_preview", &T::NextPromptPreview, kOmitEmpty));
};

// {"started":..,"source":..,"items":[the steer or item],"reason":..}, empty members left out.
template <>
struct molvek::base::JsonCodec<molvek::session::TurnQueueStartResult> {
  static void Write(JsonWriter& w, const molvek::session::TurnQueueStartResult& v);
  static std::string TypeName() { return "TurnQueueStartResult"; }
};
