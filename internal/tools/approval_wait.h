// The approval wait tracker: carries a run's drain signal and its waiting-for-approval setter
// through a call's context to whatever code stops to wait for a person, and records whether a
// drain ended such a wait.
//
//   ApprovalWaitTracker* t = ApprovalWaitTrackerFrom(ctx);
//   auto end = BeginWait(t);                 // OnWait(true) now, OnWait(false) on end()
//   ... wait on the answer, ctx.Done() and DrainCh(t) ...
//   if (drained) { MarkDrainInterrupted(t); answer = deny; }
//   end();
//
// Every operation accepts an absent tracker and then does nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/signal.h"

namespace molvek::tools {

class ApprovalWaitTracker {
 public:
  ApprovalWaitTracker() = default;
  ApprovalWaitTracker(std::optional<base::Signal> drain, std::function<void(bool)> on_wait)
      : Drain(std::move(drain)), OnWait(std::move(on_wait)) {}

  // Closed when the run is being drained; none when the run cannot be drained.
  std::optional<base::Signal> Drain;
  // Told true when a wait begins and false when it ends; may be empty.
  std::function<void(bool)> OnWait;

 private:
  friend void MarkDrainInterrupted(ApprovalWaitTracker* t);
  friend bool WasDrainInterrupted(const ApprovalWaitTracker* t);
  std::atomic<bool> interrupted_{false};
};

// A child context carrying the tracker; ctx itself when the tracker is absent.
base::Context WithApprovalWaitTracker(const base::Context& ctx, std::shared_ptr<ApprovalWaitTracker> tracker);
// The tracker the context carries, or nullptr.
ApprovalWaitTracker* ApprovalWaitTrackerFrom(const base::Context& ctx);
std::shared_ptr<ApprovalWaitTracker> SharedApprovalWaitTrackerFrom(const base::Context& ctx);

// The drain signal, or none.
std::optional<base::Signal> DrainCh(const ApprovalWaitTracker* t);
// Calls OnWait(true) at once and returns a function that calls OnWait(false) each time it is
// called; without tracker or OnWait a function that does nothing. Waits are not counted.
std::function<void()> BeginWait(ApprovalWaitTracker* t);
void MarkDrainInterrupted(ApprovalWaitTracker* t);
bool WasDrainInterrupted(const ApprovalWaitTracker* t);

// The context of one wait that the run's drain ends as a cancellation of its own would: a
// child of ctx cancelled when the tracker's drain fires (ctx itself without a drain signal).
// The child is released from its parent when this goes away.
class DrainableWait {
 public:
  DrainableWait(const base::Context& ctx, const ApprovalWaitTracker* t);
  DrainableWait(const DrainableWait&) = delete;
  DrainableWait& operator=(const DrainableWait&) = delete;
  ~DrainableWait();
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  std::optional<base::CancelFunc> cancel_;
  base::Subscription drain_sub_;
};

// One question a call's own work puts to the person behind the call after the fact, from where
// no call is at hand (a command sandbox's end step): true only for their yes; no, a refusal, a
// time-out and a run nobody can answer are all false.
using AfterRunAsk = std::function<bool(std::string_view question)>;
// A child context carrying ask; ctx itself when it is empty.
base::Context WithAfterRunAsk(const base::Context& ctx, AfterRunAsk ask);
// The question the context carries, or an empty function: nobody can be asked.
AfterRunAsk AfterRunAskFrom(const base::Context& ctx);

}  // namespace molvek::tools
