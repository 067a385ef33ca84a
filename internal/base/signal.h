// A one-shot signal: closed once, waited on by any number of threads, with callbacks run once
// it closes. Copies share one signal, like a Go channel that is only ever closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace molvek::base {

class Context;
struct SignalState;

// Keeps a callback registered with a Signal. Destroying or cancelling it unregisters the
// callback; if the callback is running on another thread at that moment, Cancel waits for it
// to return, so whatever it captured may be freed right after.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }
  void Cancel();

 private:
  friend class Signal;
  Subscription(std::shared_ptr<SignalState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<SignalState> state_;
  std::uint64_t id_ = 0;
};

class Signal {
 public:
  Signal();

  // Closes the signal; true for the call that closed it. Callbacks run on this thread.
  bool Close() const;
  bool IsClosed() const;

  void Wait() const;
  // True once closed; false when the time ran out first.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;
  // True once closed; false when ctx was cancelled first.
  bool Wait(const Context& ctx) const;

  // Runs fn once the signal closes: at once, on this thread, when it is already closed.
  [[nodiscard]] Subscription OnClose(std::function<void()> fn) const;

  bool operator==(const Signal& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<SignalState> state_;
};

}  // namespace molvek::base
