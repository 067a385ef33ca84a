// A Clock whose time moves only when the test says so.
//
//   FakeClock clock;
//   std::jthread t([&] { worker.Run(ctx, clock); });   // worker calls clock.Sleep(ctx, 5s)
//   clock.WaitForSleepers(1);                          // the worker is now asleep
//   clock.Advance(5s);                                 // and wakes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/clock.h"

namespace molvek::testutil {

class FakeClock final : public base::Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z wall time.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  // Blocks until Advance/Set moved the steady time to now + d, or ctx ended.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override;

  // Moves wall and steady time forward by d (a negative d is ignored) and wakes sleepers
  // whose time came.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time. Steady time never goes back: it moves forward by the same amount
  // when t is later than the current wall time, and stays when t is earlier.
  void Set(std::chrono::system_clock::time_point t);

  // Threads currently inside Sleep.
  std::size_t Sleepers() const;
  // Waits (in real time, up to `timeout`) until at least n threads are inside Sleep. A
  // time-out fails the current test and returns false.
  bool WaitForSleepers(std::size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // Waits (in real time, up to `timeout`) until a thread is inside Sleep whose remaining time
  // satisfies `match`, and answers that remaining time. A time-out fails the current test.
  std::optional<std::chrono::nanoseconds> WaitForSleep(const std::function<bool(std::chrono::nanoseconds)>& match,
                                                       std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  mutable std::size_t sleepers_ = 0;
  mutable std::multiset<std::chrono::steady_clock::time_point> wakes_;  // of the threads inside Sleep
};

}  // namespace molvek::testutil
