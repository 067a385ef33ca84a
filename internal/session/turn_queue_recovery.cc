// Recovery of turn queues after a restart: a turn that was running when the program stopped
// never reports back, so it goes back to the queue.
#include <algorithm>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/session/turn_queue.h"

namespace molvek::session {

using base::Result;
using base::Unexpected;

namespace {

// ScanRecoverableQueues cuts this ending off a file name to get the session id, so it has to match
// what TurnQueueFilePath appends.
constexpr std::string_view kQueueFileSuffix = ".queue.json";

// Running items become waiting and a running steer pending; the number set back.
std::int64_t SetBackRunning(TurnQueueSnapshot& snap, std::int64_t now) {
  std::int64_t count = 0;
  for (TurnQueueItem& item : snap.Items) {
    // Waiting and failed items keep their status, reason and time, so a failure recorded before
    // the restart survives it.
    if (item.Status != "running") continue;
    item.Status = "waiting";
    item.FailureReason.clear();
    item.UpdatedAt = now;
    ++count;
  }
  if (snap.Steer && snap.Steer->Status == "running") {
    snap.Steer->Status = "pending";
    snap.Steer->FailureReason.clear();
    snap.Steer->UpdatedAt = now;
    ++count;
  }
  return count;
}

}  // namespace

Result<TurnQueueSnapshot> TurnQueueStore::RecoverAfterRestart(std::string_view sessions_dir,
                                                              std::string_view session_id) {
  // The answer is true even when nothing was set back, so Modify writes in either case, and a
  // session without a queue file gets one holding the empty queue.
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    SetBackRunning(snap, now);
    return true;
  });
}

Result<std::optional<RecoverableQueueSummary>> TurnQueueStore::ScanAndRecoverSingleQueue(std::string_view sessions_dir,
                                                                                         std::string_view session_id) {
  const std::string path = TurnQueueFilePath(sessions_dir, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, LockFor(sessions_dir, session_id));
  // This check comes before ReadLocked, which would take a missing file for an empty queue; a file
  // gone since the folder was listed gives no report and no error.
  auto info = base::LstatOwnEntry(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return std::nullopt;
    return Unexpected(info.error());
  }
  if (info->IsDir()) return std::nullopt;
  MOLVEK_ASSIGN_OR_RETURN(TurnQueueSnapshot snap, ReadLocked(sessions_dir, path));
  const std::int64_t recovered = SetBackRunning(snap, NowMilli());
  // A queue with nothing set back keeps its file untouched, so repeated scans do not rewrite it. A
  // failed write returns here, before a report could claim the recovery.
  if (recovered > 0) MOLVEK_RETURN_IF_ERROR(WriteLocked(sessions_dir, path, snap));

  std::int64_t waiting = 0;
  const TurnQueueItem* first_prompt = nullptr;
  for (const TurnQueueItem& item : snap.Items) {
    if (item.Status != "waiting") continue;
    ++waiting;
    // Items without text still count as waiting but cannot supply the preview: prompts "", "first"
    // and "later" give a count of 3 and the preview "first".
    if (first_prompt == nullptr && !item.Prompt.empty()) first_prompt = &item;
  }
  const bool pending_steer = snap.Steer && snap.Steer->Status == "pending";
  // A paused queue has been set back and written by now; it is only left out of the report. Failed
  // items alone are not work left.
  if (snap.Mode != "running" || (waiting == 0 && !pending_steer)) return std::nullopt;

  RecoverableQueueSummary summary;
  summary.SessionID = std::string(session_id);
  summary.Mode = snap.Mode;
  summary.WaitingCount = waiting;
  summary.HasPendingSteer = pending_steer;
  summary.RecoveredRunning = recovered;
  // A pending steer takes precedence over the items for the preview, even when its own prompt is
  // empty.
  if (pending_steer) {
    summary.NextPromptPreview = PreviewQueuePrompt(snap.Steer->Prompt, kTurnQueuePreviewRunes);
  } else if (first_prompt != nullptr) {
    summary.NextPromptPreview = PreviewQueuePrompt(first_prompt->Prompt, kTurnQueuePreviewRunes);
  }
  return summary;
}

Result<std::vector<RecoverableQueueSummary>> TurnQueueStore::ScanRecoverableQueues(std::string_view sessions_dir) {
  std::vector<RecoverableQueueSummary> reports;
  const std::string_view dir = base::TrimSpace(sessions_dir);
  if (dir.empty()) return reports;
  auto entries = base::ReadOwnDir(dir);
  if (!entries) {
    // A missing folder means there are no sessions yet; other failures, such as a path that is a
    // plain file, go to the caller.
    if (base::IsNotExist(entries.error())) return reports;
    return Unexpected(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || e.name.starts_with('.') || !e.name.ends_with(kQueueFileSuffix)) continue;
    // "s1.queue.json" has 13 characters and the ending 11, which leaves "s1". The view points into
    // the entry's name; the summary makes its own copy.
    const std::string_view id = std::string_view(e.name).substr(0, e.name.size() - kQueueFileSuffix.size());
    if (id.empty()) continue;
    // One queue that cannot be read or written does not hold back the others.
    auto report = ScanAndRecoverSingleQueue(dir, id);
    if (report && *report) reports.push_back(std::move(**report));
  }
  // The order of ids differs from that of file names, where the "." of the ending takes part in
  // the comparison.
  std::sort(reports.begin(), reports.end(), [](const RecoverableQueueSummary& a, const RecoverableQueueSummary& b) {
    return a.SessionID < b.SessionID;
  });
  return reports;
}

}  // namespace molvek::session
