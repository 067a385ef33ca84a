// Runs a callable when the block that holds it ends, on every way out (a return, an early
// error return, an exception), for the clean-up that pairs with an acquisition just above it.
#pragma once

#include <utility>

namespace molvek::base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // Keeps the callable from running: what it would undo is kept after all.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace molvek::base
