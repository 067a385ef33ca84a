// The per-session run slot: one first-in-first-out queue per session id, so that at most one
// chat run of a session executes at a time and in the order the runs asked. Sessions never
// wait for each other.
//
//   auto release = queue->Acquire(ctx, "s1");      // waits for earlier holders of "s1"
//   if (!release) return release.error();          // ctx ended first
//   ...                                            // the turn
//   (*release)();                                  // lets the next caller through
//
// A caller that holds the slot itself and starts a run for the same session marks its
// context with WithSessionSlotHeld, so that the run does not queue behind its own holder.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"

namespace molvek::chat {

// Lets the next caller of the session through. Safe to call any number of times from any
// thread; only the first call has an effect.
using SlotRelease = std::function<void()>;

class sessionFIFOQueue {
 public:
  sessionFIFOQueue();
  sessionFIFOQueue(const sessionFIFOQueue&) = delete;
  sessionFIFOQueue& operator=(const sessionFIFOQueue&) = delete;
  // Hands on the places of callers that gave up at once, without waiting for their
  // predecessors.
  ~sessionFIFOQueue();

  // The release function once every earlier caller of the session has let go; the context's
  // error when it ends first. A blank session id never waits.
  base::Result<SlotRelease> Acquire(const base::Context& ctx, std::string_view session_id);

  // Sessions that have a holder or a waiter.
  std::size_t SessionCount() const;
  // Waits up to `timeout` until at least n callers of the session hold or wait for its slot
  // (a caller that gave up counts until its place has passed on); for tests and diagnostics.
  bool WaitQueued(std::string_view session_id, std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  // A caller that gave up keeps its place until its predecessor lets go; these tasks pass
  // the place on.
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::TaskGroup handoffs_;
};

std::unique_ptr<sessionFIFOQueue> newSessionFIFOQueue();

// The context marked as holding the slot of the trimmed session id; unchanged for a blank id.
base::Context WithSessionSlotHeld(const base::Context& ctx, std::string_view session_id);
// True when the context marks exactly this session id (compared as given, not trimmed).
bool isSessionSlotHeld(const base::Context& ctx, std::string_view session_id);

// Who a run no caller started runs for ("bot:<id>", "cron:<job id>"), so that what a run keeps
// open for speed (a held MCP connection) is lent to that bot's or job's runs alone; empty when
// the context names none.
base::Context WithRunHolder(const base::Context& ctx, std::string holder);
std::string RunHolderFrom(const base::Context& ctx);

}  // namespace molvek::chat
