// The history of a run that keeps step checkpoints: after every completed step the new
// messages go to the session durably and the run's progress to its recovery checkpoint, so a
// crash loses at most the step in progress. The kernel runs its ordinary loop and uses this
// history only for those flushes.
//
//   auto h = NewLocalStepHistory({.SessionStore = store, .SessionID = "s1", .RunID = "run-1",
//                                 .InitialCount = messages.size()});
//   params.History = h;                         // the kernel calls SetTurn and Flush
//   LocalStepHistory::State s = h->Snapshot();  // record ids for the run's result
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/assembly/handler.h"
#include "internal/kernel/run_loop.h"
#include "internal/recovery/store.h"

namespace molvek::assembly {

struct LocalStepHistoryOptions {
  std::shared_ptr<assembly::SessionStore> SessionStore;
  std::shared_ptr<recovery::Store> RecoveryStore;  // none: no progress is recorded
  std::string SessionsDir;                         // "" for the default folder
  std::string RecoveryDir;                         // the sessions folder when blank
  std::string SessionID;
  std::string RunID;
  std::int64_t InitialCount = 0;  // messages of the run's list already stored
};

class LocalStepHistory final : public kernel::StepCheckpointHistory {
 public:
  explicit LocalStepHistory(LocalStepHistoryOptions options);

  base::Status Compact(const base::Context&, std::string_view, int) override { return base::OkStatus(); }
  base::Status Flush(const base::Context& ctx, const std::vector<provider::Message>& messages) override;
  std::vector<std::string> IDs() override;
  base::Result<std::vector<provider::Message>> Project(const base::Context&,
                                                       const std::vector<provider::Message>& messages) override {
    return messages;
  }
  base::Status Validate(const base::Context&) override { return base::OkStatus(); }
  bool IsStepCheckpointOnly() override { return true; }
  void SetTurn(int turn) override;

  struct State {
    std::vector<std::string> PersistedRecordIDs;
    std::int64_t PersistedCount = 0;
    std::string LastRecordID;
    int Turn = 0;
  };
  State Snapshot();

 private:
  std::shared_ptr<assembly::SessionStore> store_;
  std::shared_ptr<recovery::Store> recovery_;
  std::string sessions_dir_, recovery_dir_, session_id_, run_id_;
  std::mutex mu_;
  std::size_t initial_count_;
  std::size_t flushed_count_;
  int turn_ = 0;
  std::vector<std::string> persisted_record_ids_;
  std::int64_t persisted_count_ = 0;
  std::string last_record_id_;
};

std::shared_ptr<LocalStepHistory> NewLocalStepHistory(LocalStepHistoryOptions options);

}  // namespace molvek::assembly
