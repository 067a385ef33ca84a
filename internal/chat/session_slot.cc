/*
 * Chains the callers of a session through signals: each one leaves its own signal as the session's
 * tail and waits for the signal it replaced. Letting go closes the caller's signal, which wakes
 * the one behind. A caller whose context ends while it waits hands its place to a background task,
 * so the chain stays unbroken. The context helpers at the end only store and read marks and do not
 * touch the queue.
 */
#include "internal/chat/session_slot.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/strings.h"

namespace molvek::chat {
namespace {

const base::ContextKey<std::string> sessionSlotHeldKey;
const base::ContextKey<std::string> runHolderKey;

}  // namespace

struct sessionFIFOQueue::State {
  std::mutex mu;
  // The completion signal of the last caller that queued for each session.
  std::map<std::string, base::Signal, std::less<>> tails;
  // Callers of each session that have not let go yet.
  std::map<std::string, std::size_t, std::less<>> queued;
  std::condition_variable changed;
};

sessionFIFOQueue::sessionFIFOQueue() : state_(std::make_shared<State>()) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Background());
}

sessionFIFOQueue::~sessionFIFOQueue() {
  // Stopping comes first: it ends the waits of the handoff tasks, which could otherwise keep Wait
  // blocked until a holder lets go.
  stop_();
  handoffs_.Close();
  handoffs_.Wait();
}

std::size_t sessionFIFOQueue::SessionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->tails.size();
}

bool sessionFIFOQueue::WaitQueued(std::string_view session_id, std::size_t n,
                                  std::chrono::nanoseconds timeout) const {
  const std::string_view id = base::TrimSpace(session_id);
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    // A session without an entry counts as zero, so n = 0 returns at once.
    auto it = state_->queued.find(id);
    return (it == state_->queued.end() ? 0 : it->second) >= n;
  });
}

base::Result<SlotRelease> sessionFIFOQueue::Acquire(const base::Context& ctx, std::string_view session_id) {
  const std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return SlotRelease([] {});

  base::Signal mine;
  std::optional<base::Signal> predecessor;
  {
    // Reading the old tail and replacing it happen under one lock; otherwise two callers could
    // wait for the same predecessor and run together.
    std::lock_guard lock(state_->mu);
    auto it = state_->tails.find(id);
    if (it != state_->tails.end()) {
      predecessor = it->second;
      it->second = mine;
    } else {
      state_->tails.emplace(std::string(id), mine);
    }
    ++state_->queued[std::string(id)];
    state_->changed.notify_all();
  }
  // Release functions may outlive the queue: they hold its state, not the queue.
  auto inner = [state = state_, key = std::string(id), mine] {
    {
      std::lock_guard lock(state->mu);
      auto it = state->tails.find(key);
      // Erases the tail only if nobody queued since. With A holding and B waiting, the tail is B's
      // signal and A must leave it.
      if (it != state->tails.end() && it->second == mine) state->tails.erase(it);
      auto q = state->queued.find(key);
      if (q != state->queued.end() && --q->second == 0) state->queued.erase(q);
      state->changed.notify_all();
    }
    // Closed last, so that a woken caller finds the maps already updated.
    mine.Close();
  };

  if (predecessor && !predecessor->Wait(ctx)) {
    // Keep the place in the chain: the callers behind must not pass before the predecessor
    // has finished.
    base::Context stop = stop_ctx_;
    if (!handoffs_.Go([predecessor = *predecessor, inner, stop] {
          (void)predecessor.Wait(stop);
          inner();
        })) {
      // If the group takes no more tasks, the place passes on here, or the callers behind would
      // wait forever.
      inner();
    }
    return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  }
  // Reached with no predecessor or a finished one, so the place can be given up directly.
  if (ctx.Cancelled()) {
    inner();
    return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  }
  // Copies of the release function share this flag. Without it, a second call by A would lower the
  // count that stands for a waiting B.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return SlotRelease([once, inner = std::move(inner)] {
    if (!once->exchange(true)) inner();
  });
}

std::unique_ptr<sessionFIFOQueue> newSessionFIFOQueue() { return std::make_unique<sessionFIFOQueue>(); }

base::Context WithSessionSlotHeld(const base::Context& ctx, std::string_view session_id) {
  const std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return ctx;
  // Stores the trimmed id, the same form Acquire uses as its key.
  return base::WithValue(ctx, sessionSlotHeldKey, std::string(id));
}

base::Context WithRunHolder(const base::Context& ctx, std::string holder) {
  return base::WithValue(ctx, runHolderKey, std::move(holder));
}

std::string RunHolderFrom(const base::Context& ctx) {
  const std::string* holder = ctx.Value(runHolderKey);
  return holder != nullptr ? *holder : std::string();
}

bool isSessionSlotHeld(const base::Context& ctx, std::string_view session_id) {
  if (session_id.empty()) return false;
  const std::string* held = ctx.Value(sessionSlotHeldKey);
  return held != nullptr && !held->empty() && *held == session_id;
}

}  // namespace molvek::chat
