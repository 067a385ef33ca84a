/*
 * Settles what a restart will find about a run. recordRunStart writes the running mark before the
 * run begins, and settleRecoveryStatus later maps the end reason to a final status and writes it
 * under the same sessions folder and run id. The status returned does not depend on whether a
 * write succeeded; only for a drained run does the store have a say, through its list of
 * unfinished children. Final ends go through recordRunEnd, which retries and defers, while the
 * drain states are written once and a failure is just logged.
 */
#include "internal/assembly/recovery_checkpoint.h"

#include <vector>

#include "internal/kernel/run_loop.h"
#include "internal/logging/logger.h"

namespace molvek::assembly {

void noteCheckpointWrite(const base::Status& written, std::string_view step, std::string_view run_id) {
  if (written) return;
  logging::Default().Warn("run.checkpoint.write_failed", "component", "recovery", "step", step, "run_id", run_id,
                          "error", written.error().Message());
}

base::Status recordRunStart(recovery::Store& store, const ActiveRunMeta& meta) {
  auto recorded = store.UpsertRunning(meta.SessionsDir, recovery::RunCheckpoint{.run_id = meta.RunID,
                                                                      .session_id = meta.SessionID,
                                                                      .bot_id = meta.BotID,
                                                                      .parent_run_id = meta.ParentRunID,
                                                                      .parent_session_id = meta.ParentSessionID,
                                                                      .kind = meta.Kind,
                                                                      .process_epoch = meta.ProcessEpoch,
                                                                      .agent_id = meta.AgentID,
                                                                      .model = meta.Model,
                                                                      .workspace = meta.Workspace,
                                                                      .child_id = meta.ChildID,
                                                                      .child_name = meta.ChildName,
                                                                      .principal = meta.Principal});
  if (recorded) return base::OkStatus();
  noteCheckpointWrite(base::Unexpected(recorded.error()), "running", meta.RunID);
  // Only a run whose end could not be recorded is refused; one without a running mark is
  // settled from its session, as before.
  if (base::Is(recorded.error(), recovery::ErrEndNotRecordable())) return base::Unexpected(recorded.error());
  // Any other failure has been logged and the run starts anyway, so its later end may meet
  // ErrRunNotFound.
  return base::OkStatus();
}

namespace {

// A run's end is what a restart goes by: a write that fails is tried once more, then kept by
// the store for the folder's next write, so that a finished run is not offered again as
// crashed.
void recordRunEnd(recovery::Store& store, const ActiveRunMeta& meta, std::string_view status,
                  std::string_view summary) {
  const std::string& dir = meta.SessionsDir;
  const std::string& id = meta.RunID;
  // A parent run id is all that makes a run a child, here and in settleRecoveryStatus.
  const bool child = !meta.ParentRunID.empty();
  auto write = [&]() -> base::Status {
    if (child) {
      auto done = store.CompleteChildRun(dir, id, status, summary);
      if (!done) return base::Unexpected(done.error());
      return {};
    }
    // The summary goes to neither of these calls: a top-level run's summary reaches the store only
    // through DeferEnd.
    if (status == recovery::kStatusCompleted) return store.MarkCompleted(dir, id);
    return store.MarkStatus(dir, id, status, "");
  };
  base::Status written = write();
  // A missing record is not retried, since the same write would miss it again. If the first try
  // fails and the second succeeds, nothing is logged or deferred.
  if (!written && !base::Is(written.error(), recovery::ErrRunNotFound())) written = write();
  // Being a child wins over the status: a failed child logs "complete_child", a failed top-level
  // run "status".
  const std::string_view step = child ? "complete_child" : status == recovery::kStatusCompleted ? "completed" : "status";
  noteCheckpointWrite(written, step, id);
  if (!written && !base::Is(written.error(), recovery::ErrRunNotFound())) {
    store.DeferEnd(dir, id, status, summary, child);
  }
}

}  // namespace

std::string settleRecoveryStatus(recovery::Store* store, const ActiveRunMeta& meta, const RunEnd& end) {
  const std::string& dir = meta.SessionsDir;
  const std::string& id = meta.RunID;
  const bool child = !meta.ParentRunID.empty();
  if (end.EndReason == kernel::kEndAborted) {
    if (store) recordRunEnd(*store, meta, recovery::kStatusDismissed, child ? "aborted" : "");
    return std::string(recovery::kStatusDismissed);
  }
  if (end.EndReason == kernel::kEndCompleted || end.EndReason == kernel::kEndMaxTurns) {
    if (store) recordRunEnd(*store, meta, recovery::kStatusCompleted, end.LastAssistantText);
    return std::string(recovery::kStatusCompleted);
  }
  if (end.EndReason == kernel::kEndDrained) {
    std::string reason = recovery::normalizePauseReason(end.DrainReason);
    // A drain without a usable reason still needs a stored one, so it counts as a user restart.
    if (reason.empty()) reason = std::string(recovery::kPauseUserRestart);
    // Approval is checked before children: a run with both becomes waiting_approval and its
    // children are not looked up.
    if (end.WaitingApproval) {
      if (store) noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusWaitingApproval, reason), "status", id);
      return std::string(recovery::kStatusWaitingApproval);
    }
    std::vector<std::string> children;
    if (store) {
      // A failed lookup leaves the list empty, so the run ends as pending_resume, just as one
      // without children does.
      if (auto ids = store->UnfinishedChildRunIDs(dir, id)) children = std::move(*ids);
    }
    if (!children.empty()) {
      // The list is filled only through a non-null store, so this dereference needs no check of
      // its own.
      noteCheckpointWrite(store->MarkWaitingChildren(dir, id, reason, children), "waiting_children", id);
      return std::string(recovery::kStatusWaitingChildren);
    }
    if (store) noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusPendingResume, reason), "status", id);
    return std::string(recovery::kStatusPendingResume);
  }
  // Every end reason not matched above lands here, including unknown ones. Only a child's error
  // text is passed on as its summary.
  if (store) recordRunEnd(*store, meta, recovery::kStatusFailed, child ? std::string_view(end.ErrorMessage) : "");
  return std::string(recovery::kStatusFailed);
}

}  // namespace molvek::assembly
