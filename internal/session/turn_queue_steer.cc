// Steering and the turn lifecycle of the turn queue.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/session/turn_queue.h"

namespace molvek::session {
namespace {

// A submission counts only when all three strings are non-empty; an absent key leaves its string
// empty and so fails the same check.
struct A2UIAction {
  std::string Name;
  std::string SurfaceID;
  std::string SourceComponentID;
};

// Action is optional so that a missing or null "action" can be told from a present one;
// IsA2UISubmissionPrompt rejects both.
struct A2UISubmission {
  std::string Type;
  std::string Version;
  std::string ToolUseID;
  std::optional<A2UIAction> Action;
};

}  // namespace
}  // namespace molvek::session

// A specialisation has to be declared in a namespace that encloses the template's own.
// molvek::session does not enclose molvek::base, so the session namespace is closed above and
// reopened afterwards.
template <>
struct molvek::base::JsonFields<molvek::session::A2UIAction> {
  using T = molvek::session::A2UIAction;
  static constexpr std::string_view kName = "A2UIAction";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name), JsonField("surfaceId", &T::SurfaceID),
                                                  JsonField("sourceComponentId", &T::SourceComponentID));
};

template <>
struct molvek::base::JsonFields<molvek::session::A2UISubmission> {
  using T = molvek::session::A2UISubmission;
  static constexpr std::string_view kName = "A2UISubmission";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::Type), JsonField("version", &T::Version),
                      JsonField("toolUseId", &T::ToolUseID), JsonField("action", &T::Action));
};

namespace molvek::session {

using base::Result;
using base::Unexpected;

namespace {

using IDSet = std::unordered_set<std::string_view>;

// The set holds views into the strings of ids, so that vector must outlive the set and stay
// unchanged. Callers meet this by building it from a parameter that lives for the whole call.
// Duplicate ids collapse into one entry.
IDSet MakeIDSet(const std::vector<std::string>& ids) { return IDSet(ids.begin(), ids.end()); }

// The steer shares one id list with the queue items, so a report on a turn can name either. A true
// result also proves that snap.Steer holds a value, which callers rely on when they dereference
// it.
bool SteerListed(const TurnQueueSnapshot& snap, const IDSet& ids) { return snap.Steer && ids.contains(snap.Steer->ID); }

}  // namespace

bool IsA2UISubmissionPrompt(std::string_view prompt) {
  const std::string_view trimmed = base::TrimSpace(prompt);
  // The emptiness test must come first, since front() on an empty view is undefined. The brace
  // test spares ordinary prose the JSON parse.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  auto sub = base::FromJSON<A2UISubmission>(trimmed);
  if (!sub) return false;
  // Version is compared as text: "1.1" fails here, while a numeric 1 already fails to decode.
  // Action is tested before its members are read.
  return sub->Type == "a2ui.action" && sub->Version == "1.0" && !sub->ToolUseID.empty() && sub->Action &&
         !sub->Action->Name.empty() && !sub->Action->SurfaceID.empty() && !sub->Action->SourceComponentID.empty();
}

// Answers the steer as built from the draft, not as read back, so it can list session references
// that the stored copy has dropped.
Result<TurnSteerItem> TurnQueueStore::SetSteer(std::string_view sessions_dir, std::string_view session_id,
                                               const TurnQueueDraft& draft) {
  TurnSteerItem built;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    // Any existing steer blocks a new one, whatever its status; even a failed or applied one must
    // first leave the slot.
    if (snap.Steer) return Unexpected(ErrTurnQueueSteerPending());
    built = detail::NewPendingSteer(now);
    detail::CopyTurnContent(built, draft);
    built.ClientMessageID = draft.ClientMessageID;
    snap.Steer = built;
    return true;
  });
  if (!written) return Unexpected(written.error());
  return built;
}

// Has three outcomes: an error when the change could not be made, an empty optional when the item
// may not become the steer, and otherwise the new steer. The refusals return false, which leaves
// the file unwritten.
Result<std::optional<TurnSteerItem>> TurnQueueStore::SteerFromQueue(std::string_view sessions_dir,
                                                                    std::string_view session_id,
                                                                    std::string_view item_id) {
  std::optional<TurnSteerItem> steer;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    if (snap.Steer) return false;
    auto it = std::find_if(snap.Items.begin(), snap.Items.end(),
                           [&](const TurnQueueItem& item) { return item.ID == item_id; });
    if (it == snap.Items.end() || it->Status != "waiting") return false;
    // An answer to an interactive surface belongs to a turn of its own.
    if (IsA2UISubmissionPrompt(it->Prompt)) return false;
    TurnSteerItem s = detail::NewPendingSteer(now);
    // The steer gets an id of its own and keeps the item's id as its client message id. Both this
    // and CreatedAt are read before the item is moved from below.
    s.ClientMessageID = it->ID;
    s.CreatedAt = it->CreatedAt;
    detail::CopyTurnContent(s, std::move(*it));
    // Erasing comes after the content has been moved out, because it invalidates the iterator.
    snap.Items.erase(it);
    // Copied first and moved on the next line; the other order would store an emptied steer.
    snap.Steer = s;
    steer = std::move(s);
    return true;
  });
  if (!written) return Unexpected(written.error());
  return steer;
}

// Mode is not consulted, so a pending steer can be marked running in a paused queue too. The id
// must match, which keeps a late call from marking a different steer that has since taken the
// slot.
Result<std::optional<TurnSteerItem>> TurnQueueStore::MarkSteerRunning(std::string_view sessions_dir,
                                                                      std::string_view session_id,
                                                                      std::string_view steer_id) {
  std::optional<TurnSteerItem> steer;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    if (!snap.Steer || snap.Steer->ID != steer_id || snap.Steer->Status != "pending") return false;
    snap.Steer->Status = "running";
    snap.Steer->UpdatedAt = now;
    steer = *snap.Steer;
    return true;
  });
  if (!written) return Unexpected(written.error());
  return steer;
}

// Rewrites the queue even when there was no steer; the answer tells the two cases apart.
Result<bool> TurnQueueStore::ClearSteer(std::string_view sessions_dir, std::string_view session_id) {
  bool had = false;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    // Must be read before the reset, after which it would be false in all cases.
    had = snap.Steer.has_value();
    snap.Steer.reset();
    return true;
  });
  if (!written) return Unexpected(written.error());
  return had;
}

Result<TurnQueueSnapshot> TurnQueueStore::RetrySteer(std::string_view sessions_dir, std::string_view session_id) {
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    if (!snap.Steer || snap.Steer->Status != "failed") return false;
    snap.Steer->Status = "pending";
    snap.Steer->FailureReason.clear();
    snap.Steer->UpdatedAt = now;
    // FailItems pauses the queue when it fails a steer, and StartNext starts nothing while paused,
    // so a retry has to set the mode back as well.
    snap.Mode = "running";
    return true;
  });
}

// Accepts a pending or failed steer; a running, applied or expired one leaves the queue as it is,
// and the unchanged snapshot is answered without an error.
Result<TurnQueueSnapshot> TurnQueueStore::QueueSteer(std::string_view sessions_dir, std::string_view session_id) {
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    if (!snap.Steer || (snap.Steer->Status != "pending" && snap.Steer->Status != "failed")) return false;
    // An item past the limit would be cut when the queue is written, taking the steer's
    // prompt with it; the steer stays instead.
    if (snap.Items.size() >= kTurnQueueMaxItems) return Unexpected(ErrTurnQueueFull());
    TurnQueueItem item = detail::NewWaitingQueueItem(now);
    // The content is moved out only after the limit check, so a refusal leaves the steer whole.
    // The item has its own id and fresh times from NewWaitingQueueItem.
    detail::CopyTurnContent(item, std::move(*snap.Steer));
    snap.Items.push_back(std::move(item));
    snap.Steer.reset();
    return true;
  });
}

// Picks one turn per call in a fixed order: nothing while paused, then a pending steer, then the
// first waiting item. Turns already running do not hold it back: with a running and b waiting, a
// call starts b beside a.
Result<TurnQueueStartResult> TurnQueueStore::StartNext(std::string_view sessions_dir, std::string_view session_id) {
  TurnQueueStartResult result;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    if (snap.Mode == "paused") {
      result.Reason = "paused";
      return false;
    }
    if (snap.Steer && snap.Steer->Status == "pending") {
      snap.Steer->Status = "running";
      snap.Steer->UpdatedAt = now;
      result.Started = true;
      result.Source = "steer";
      // Copied after the status and time are set, so the caller sees the turn as stored.
      result.Steer = *snap.Steer;
      return true;
    }
    for (TurnQueueItem& item : snap.Items) {
      if (item.Status != "waiting") continue;
      item.Status = "running";
      item.UpdatedAt = now;
      result.Started = true;
      result.Source = "queue";
      result.Item = item;
      return true;
    }
    // "empty" means that nothing is waiting; failed or running items may still be in the queue.
    result.Reason = "empty";
    return false;
  });
  // The lambda may have filled result before the write failed; returning the error keeps a caller
  // from running a turn that was not recorded as started.
  if (!written) return Unexpected(written.error());
  return result;
}

// Removes listed turns whatever their status and ignores unknown ids.
Result<TurnQueueSnapshot> TurnQueueStore::CompleteItems(std::string_view sessions_dir, std::string_view session_id,
                                                        const std::vector<std::string>& item_ids) {
  const IDSet ids = MakeIDSet(item_ids);
  return Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    if (SteerListed(snap, ids)) snap.Steer.reset();
    std::erase_if(snap.Items, [&](const TurnQueueItem& item) { return ids.contains(item.ID); });
    return true;
  });
}

Result<TurnQueueSnapshot> TurnQueueStore::FailItems(std::string_view sessions_dir, std::string_view session_id,
                                                    const std::vector<std::string>& item_ids, std::string_view reason) {
  const IDSet ids = MakeIDSet(item_ids);
  return Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    // Set before any id is matched, so a report that names no known turn still pauses the queue.
    snap.Mode = "paused";
    if (SteerListed(snap, ids)) {
      snap.Steer->Status = "failed";
      snap.Steer->FailureReason = std::string(reason);
    }
    // Status is not checked: a listed item that was still waiting fails too. UpdatedAt keeps its
    // value here.
    for (TurnQueueItem& item : snap.Items) {
      if (!ids.contains(item.ID)) continue;
      item.Status = "failed";
      item.FailureReason = std::string(reason);
    }
    return true;
  });
}

// Puts listed turns back without touching their UpdatedAt or FailureReason. The pause request
// takes effect only if one of the listed turns was really running.
Result<TurnQueueSnapshot> TurnQueueStore::ReturnItemsToWaiting(std::string_view sessions_dir,
                                                               std::string_view session_id,
                                                               const std::vector<std::string>& item_ids, bool pause) {
  const IDSet ids = MakeIDSet(item_ids);
  return Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    // Worked out before the loop below changes any status; afterwards no listed item would still
    // read "running" and the pause would be missed.
    const bool item_in_flight = std::any_of(snap.Items.begin(), snap.Items.end(), [&](const TurnQueueItem& item) {
      return item.Status == "running" && ids.contains(item.ID);
    });
    const bool steer_listed = SteerListed(snap, ids);
    const bool in_flight = item_in_flight || (steer_listed && snap.Steer->Status == "running");
    if (pause && in_flight) snap.Mode = "paused";
    // Unlike items, which must be running, a listed steer becomes pending from any status, so an
    // expired one is revived.
    if (steer_listed) snap.Steer->Status = "pending";
    for (TurnQueueItem& item : snap.Items) {
      if (item.Status == "running" && ids.contains(item.ID)) item.Status = "waiting";
    }
    return true;
  });
}

}  // namespace molvek::session
