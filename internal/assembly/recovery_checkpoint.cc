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

void recordRunStart(recovery::Store& store, const ActiveRunMeta& meta) {
  noteCheckpointWrite(store.UpsertRunning(meta.SessionsDir, recovery::RunCheckpoint{.run_id = meta.RunID,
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
                                                                      .child_name = meta.ChildName}),
                      "running", meta.RunID);
}

std::string settleRecoveryStatus(recovery::Store* store, const ActiveRunMeta& meta, const RunEnd& end) {
  const std::string& dir = meta.SessionsDir;
  const std::string& id = meta.RunID;
  const bool child = !meta.ParentRunID.empty();
  if (end.EndReason == kernel::kEndAborted) {
    if (store) {
      if (child) {
        noteCheckpointWrite(store->CompleteChildRun(dir, id, recovery::kStatusDismissed, "aborted"), "complete_child", id);
      } else {
        noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusDismissed, ""), "status", id);
      }
    }
    return std::string(recovery::kStatusDismissed);
  }
  if (end.EndReason == kernel::kEndCompleted || end.EndReason == kernel::kEndMaxTurns) {
    if (store) {
      if (child) {
        noteCheckpointWrite(store->CompleteChildRun(dir, id, recovery::kStatusCompleted, end.LastAssistantText), "complete_child", id);
      } else {
        noteCheckpointWrite(store->MarkCompleted(dir, id), "completed", id);
      }
    }
    return std::string(recovery::kStatusCompleted);
  }
  if (end.EndReason == kernel::kEndDrained) {
    std::string reason = recovery::normalizePauseReason(end.DrainReason);
    if (reason.empty()) reason = std::string(recovery::kPauseUserRestart);
    if (end.WaitingApproval) {
      if (store) noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusWaitingApproval, reason), "status", id);
      return std::string(recovery::kStatusWaitingApproval);
    }
    std::vector<std::string> children;
    if (store) {
      if (auto ids = store->UnfinishedChildRunIDs(dir, id)) children = std::move(*ids);
    }
    if (!children.empty()) {
      noteCheckpointWrite(store->MarkWaitingChildren(dir, id, reason, children), "waiting_children", id);
      return std::string(recovery::kStatusWaitingChildren);
    }
    if (store) noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusPendingResume, reason), "status", id);
    return std::string(recovery::kStatusPendingResume);
  }
  if (store) {
    if (child) {
      noteCheckpointWrite(store->CompleteChildRun(dir, id, recovery::kStatusFailed, end.ErrorMessage), "complete_child", id);
    } else {
      noteCheckpointWrite(store->MarkStatus(dir, id, recovery::kStatusFailed, ""), "status", id);
    }
  }
  return std::string(recovery::kStatusFailed);
}

}  // namespace molvek::assembly
