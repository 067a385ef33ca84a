#include "internal/assembly/recovery_checkpoint.h"

#include <vector>

#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

void recordRunStart(recovery::Store& store, const ActiveRunMeta& meta) {
  (void)store.UpsertRunning(meta.SessionsDir, recovery::RunCheckpoint{.run_id = meta.RunID,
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
                                                                      .child_name = meta.ChildName});
}

std::string settleRecoveryStatus(recovery::Store* store, const ActiveRunMeta& meta, const RunEnd& end) {
  const std::string& dir = meta.SessionsDir;
  const std::string& id = meta.RunID;
  const bool child = !meta.ParentRunID.empty();
  if (end.EndReason == kernel::kEndAborted) {
    if (store) {
      if (child) {
        (void)store->CompleteChildRun(dir, id, recovery::kStatusDismissed, "aborted");
      } else {
        (void)store->MarkStatus(dir, id, recovery::kStatusDismissed, "");
      }
    }
    return std::string(recovery::kStatusDismissed);
  }
  if (end.EndReason == kernel::kEndCompleted || end.EndReason == kernel::kEndMaxTurns) {
    if (store) {
      if (child) {
        (void)store->CompleteChildRun(dir, id, recovery::kStatusCompleted, end.LastAssistantText);
      } else {
        (void)store->MarkCompleted(dir, id);
      }
    }
    return std::string(recovery::kStatusCompleted);
  }
  if (end.EndReason == kernel::kEndDrained) {
    std::string reason = recovery::normalizePauseReason(end.DrainReason);
    if (reason.empty()) reason = std::string(recovery::kPauseUserRestart);
    if (end.WaitingApproval) {
      if (store) (void)store->MarkStatus(dir, id, recovery::kStatusWaitingApproval, reason);
      return std::string(recovery::kStatusWaitingApproval);
    }
    std::vector<std::string> children;
    if (store) {
      if (auto ids = store->UnfinishedChildRunIDs(dir, id)) children = std::move(*ids);
    }
    if (!children.empty()) {
      (void)store->MarkWaitingChildren(dir, id, reason, children);
      return std::string(recovery::kStatusWaitingChildren);
    }
    if (store) (void)store->MarkStatus(dir, id, recovery::kStatusPendingResume, reason);
    return std::string(recovery::kStatusPendingResume);
  }
  if (store) {
    if (child) {
      (void)store->CompleteChildRun(dir, id, recovery::kStatusFailed, end.ErrorMessage);
    } else {
      (void)store->MarkStatus(dir, id, recovery::kStatusFailed, "");
    }
  }
  return std::string(recovery::kStatusFailed);
}

}  // namespace molvek::assembly
