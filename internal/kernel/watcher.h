// A short-lived owned thread that waits for the first of some signals and then acts (cancels
// a model call, ends a wait). Stop() tells it to stop without acting and joins it; the
// destructor does the same, so a watcher never outlives the step that made it.
//
//   Watcher w({drain, ctx.Done()}, [&] { cancel_call(); });
//   ... the step ...
//   w.Stop();
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "internal/base/signal.h"

namespace molvek::kernel {

class Watcher {
 public:
  // `action` runs on the watcher's thread when one of `sources` closes before Stop.
  Watcher(const std::vector<base::Signal>& sources, std::function<void()> action);
  ~Watcher() { Stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Stop();

 private:
  base::Signal wake_;
  base::Signal stop_;
  std::vector<base::Subscription> subs_;
  std::jthread thread_;
};

}  // namespace molvek::kernel
