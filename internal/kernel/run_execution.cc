/*
 * Takes a run through its kind's steps and leaves the ending to a destructor. The default steps
 * report success or hand over to RunLoop, and runEnd, built before the first step, unwinds the
 * RunScope whichever way ExecuteRun is left.
 */
#include "internal/kernel/run_execution.h"

#include <utility>

namespace molvek::kernel {

RunScope RunScope::Own(const base::Context& caller) {
  auto [ctx, cancel] = base::WithCancel(caller);
  return RunScope(std::move(ctx), std::move(cancel));
}

RunScope RunScope::Caller(const base::Context& caller) { return RunScope(caller, base::CancelFunc()); }

base::Status RunExecution::Bind(RunScope& /*run*/) { return base::OkStatus(); }

base::Status RunExecution::RecordStart() { return base::OkStatus(); }

base::Status RunExecution::KeepUserTurn() { return base::OkStatus(); }

RunResult RunExecution::Loop(const base::Context& ctx, RunParams params) { return RunLoop(ctx, std::move(params)); }

// The end of a run, also when a step unwinds: the arranged actions, the last first, then the
// cancellation of the run's own context, then the release.
class runEnd {
 public:
  runEnd(RunScope& run, std::function<void()>& release) : run_(run), release_(release) {}
  runEnd(const runEnd&) = delete;
  runEnd& operator=(const runEnd&) = delete;
  ~runEnd() {
    for (auto it = run_.at_end_.rbegin(); it != run_.at_end_.rend(); ++it) (*it)();
    run_.cancel_();
    // Emptying the caller's function before the call leaves it unset afterwards, so the caller
    // cannot release a second time.
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  RunScope& run_;
  std::function<void()>& release_;
};

void ExecuteRun(RunScope run, RunParams& params, std::function<void()>& release, RunExecution& kind) {
  // The result below is declared later and so destroyed first: an action arranged through AtEnd
  // must not hold a reference to it.
  runEnd end(run, release);
  if (!kind.Bind(run)) return;
  kind.PublishStarted();
  base::Status kept = kind.RecordStart();
  // The user's turn is kept only for a recorded run; the first error is the one the result
  // carries.
  if (kept) kept = kind.KeepUserTurn();
  kind.NoticeStart();
  RunResult result;
  if (kept) {
    result = kind.Loop(run.Context(), std::move(params));
  } else {
    result.Err = kept.error();
  }
  kind.Ended(run, result);
  kind.KeepTurn(result);
  kind.NoticeEnd(run, result);
  kind.Settle(result);
  kind.PublishFinished(result);
  kind.Answer(run, result);
}

}  // namespace molvek::kernel
