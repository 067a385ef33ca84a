/*
 * Puts a tracker and an ask function into a context under two file-local keys and reads them back
 * for code deeper in the call. A With function given nothing hands back the same context, so
 * whatever that already carries stays in force. DrainableWait turns the tracker's drain signal
 * into cancellation of a child context, so a wait need only watch one context.
 */
#include "internal/tools/approval_wait.h"

namespace molvek::tools {
namespace {
const base::ContextKey<std::shared_ptr<ApprovalWaitTracker>> kApprovalWaitCtxKey;
const base::ContextKey<AfterRunAsk> kAfterRunAskCtxKey;
}  // namespace

base::Context WithAfterRunAsk(const base::Context& ctx, AfterRunAsk ask) {
  if (!ask) return ctx;
  return base::WithValue(ctx, kAfterRunAskCtxKey, std::move(ask));
}

AfterRunAsk AfterRunAskFrom(const base::Context& ctx) {
  const auto* p = ctx.Value(kAfterRunAskCtxKey);
  return p == nullptr ? AfterRunAsk() : *p;
}

base::Context WithApprovalWaitTracker(const base::Context& ctx, std::shared_ptr<ApprovalWaitTracker> tracker) {
  if (!tracker) return ctx;
  return base::WithValue(ctx, kApprovalWaitCtxKey, std::move(tracker));
}

std::shared_ptr<ApprovalWaitTracker> SharedApprovalWaitTrackerFrom(const base::Context& ctx) {
  const auto* p = ctx.Value(kApprovalWaitCtxKey);
  return p == nullptr ? nullptr : *p;
}

// The pointer is borrowed; code that may outlive the context takes the shared form instead.
ApprovalWaitTracker* ApprovalWaitTrackerFrom(const base::Context& ctx) {
  const auto* p = ctx.Value(kApprovalWaitCtxKey);
  return p == nullptr ? nullptr : p->get();
}

std::optional<base::Signal> DrainCh(const ApprovalWaitTracker* t) {
  if (t == nullptr) return std::nullopt;
  return t->Drain;
}

std::function<void()> BeginWait(ApprovalWaitTracker* t) {
  if (t == nullptr || !t->OnWait) return [] {};
  t->OnWait(true);
  // Copies OnWait, so the returned function never touches the tracker and may outlive it.
  return [on_wait = t->OnWait] { on_wait(false); };
}

void MarkDrainInterrupted(ApprovalWaitTracker* t) {
  // Nothing clears the mark again.
  if (t != nullptr) t->interrupted_.store(true);
}

bool WasDrainInterrupted(const ApprovalWaitTracker* t) { return t != nullptr && t->interrupted_.load(); }

DrainableWait::DrainableWait(const base::Context& ctx, const ApprovalWaitTracker* t) : ctx_(ctx) {
  std::optional<base::Signal> drain = DrainCh(t);
  if (!drain) return;
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  drain_sub_ = drain->OnClose([cancel = cancel] { cancel(); });
}

DrainableWait::~DrainableWait() {
  drain_sub_.Cancel();
  // Empty without a drain signal, when ctx_ is the caller's own context.
  if (cancel_) (*cancel_)();
}

}  // namespace molvek::tools
