// How the run handler records a checkpointed run in the run-recovery store: running when it
// starts, and the final status once the kernel loop ended.
#pragma once

#include <string>
#include <string_view>

#include "internal/assembly/handler.h"
#include "internal/recovery/store.h"

namespace molvek::assembly {

// A checkpoint that could not be written changes nothing in the run's answer: it is logged (as
// step of the run), so that a stale state found after a restart can be explained.
void noteCheckpointWrite(const base::Status& written, std::string_view step, std::string_view run_id);
template <class T>
void noteCheckpointWrite(const base::Result<T>& written, std::string_view step, std::string_view run_id) {
  noteCheckpointWrite(written ? base::OkStatus() : base::Status(base::Unexpected(written.error())), step, run_id);
}

// Records the run as running in its sessions folder. A failure is logged; it is returned when
// the run's end could not be recorded (recovery::ErrEndNotRecordable), and the run must not start.
base::Status recordRunStart(recovery::Store& store, const ActiveRunMeta& meta);

struct RunEnd {
  std::string EndReason;
  bool WaitingApproval = false;
  std::string DrainReason;  // the drain handle's reason; "" when none
  std::string_view LastAssistantText;  // the outcome's, which outlives the settling
  std::string ErrorMessage;
};

// The final recovery status of a run: "completed", "failed", "dismissed", "pending_resume",
// "waiting_approval" or "waiting_children". With a store, the run's record is settled to it
// (best effort: a failing store changes nothing of the answer).
std::string settleRecoveryStatus(recovery::Store* store, const ActiveRunMeta& meta, const RunEnd& end);

}  // namespace molvek::assembly
