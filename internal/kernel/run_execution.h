// One run carried to its end, for every kind of run the process has: an agent run, a bot's
// dispatched turn, a sub-agent child, a hosted run. The kinds differ in what they do around the
// loop (what the session keeps, how the recovery store records the run, which notices go out,
// what is published) and not in the order of it: ExecuteRun holds that order, the run's context
// and the actions at its end, and a kind fills in the steps it has.
//
//   struct dispatched final : kernel::RunExecution {
//     void PublishStarted() override { publish("started"); }
//     void PublishFinished(kernel::RunResult& r) override { publish(r.Err ? "failed" : "replied"); }
//   } kind;
//   kernel::ExecuteRun(kernel::RunScope::Own(ctx), params, release, kind);
#pragma once

#include <functional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"

namespace molvek::kernel {

// The context a run executes in and the actions at its end.
class RunScope {
 public:
  // A cancellable child of the caller's context, cancelled when the run ends.
  static RunScope Own(const base::Context& caller);
  // The caller's context itself: the run ends with whatever ends its caller.
  static RunScope Caller(const base::Context& caller);
  // A context the caller made for the run, with the function that cancels it at the run's end.
  RunScope(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  const base::Context& Context() const { return ctx_; }
  // The context the loop runs in, narrowed before the loop (a deadline, a guard, a tracker).
  void Narrow(base::Context ctx) { ctx_ = std::move(ctx); }
  // Cancels the run's own context; nothing for a run on its caller's.
  const base::CancelFunc& Cancel() const { return cancel_; }
  // Arranges fn for the run's end, once its answer is made; the last arranged runs first.
  void AtEnd(std::function<void()> fn) { at_end_.push_back(std::move(fn)); }

 private:
  friend class runEnd;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::function<void()>> at_end_;
};

// What one kind of run does around the loop. ExecuteRun takes the steps in the order they are
// declared here; a kind overrides those it has.
class RunExecution {
 public:
  virtual ~RunExecution() = default;

  // The run's context and what it answers to: deadlines, guards, a drain. An error refuses
  // the run: no further step is taken, the actions at its end still run.
  virtual base::Status Bind(RunScope& run);
  // Published: the run has started.
  virtual void PublishStarted() {}
  // Recovery: the run is recorded as running. An error keeps the loop from running, as
  // KeepUserTurn's does: a run whose end could not be recorded does not start.
  virtual base::Status RecordStart();
  // Persistence: the user's turn, kept before the model is asked. An error keeps the loop from
  // running; the result then carries that error and no outcome.
  virtual base::Status KeepUserTurn();
  // Notices: the run has started.
  virtual void NoticeStart() {}
  // The loop itself; a kind may hand it to a runner of its own.
  virtual RunResult Loop(const base::Context& ctx, RunParams params);
  // What the loop's end means for the kind: its outcome, its children.
  virtual void Ended(RunScope& /*run*/, RunResult& /*result*/) {}
  // Persistence: the run's turn, kept once it ended.
  virtual void KeepTurn(RunResult& /*result*/) {}
  // Notices: the run has ended (sent now, or arranged for the run's end).
  virtual void NoticeEnd(RunScope& /*run*/, RunResult& /*result*/) {}
  // Recovery: the run's final status.
  virtual void Settle(RunResult& /*result*/) {}
  // Published: the run has finished.
  virtual void PublishFinished(RunResult& /*result*/) {}
  // What the run answers its caller.
  virtual void Answer(RunScope& /*run*/, RunResult& /*result*/) {}
};

// Runs params through kind's steps in run. At the end, on every way out, the actions arranged
// in run go first (the last arranged first), then the run's own context is cancelled, then
// release is called when it is still set (a step may have taken it over).
void ExecuteRun(RunScope run, RunParams& params, std::function<void()>& release, RunExecution& kind);

}  // namespace molvek::kernel
