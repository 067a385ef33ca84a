/*
 * Closing wake_ releases the thread, whether a source or Stop does it.
 */
#include "internal/kernel/watcher.h"

namespace molvek::kernel {

Watcher::Watcher(const std::vector<base::Signal>& sources, std::function<void()> action) {
  subs_.reserve(sources.size());
  for (const auto& s : sources) subs_.push_back(s.OnClose([wake = wake_] { wake.Close(); }));
  thread_ = std::jthread([wake = wake_, stop = stop_, action = std::move(action)] {
    wake.Wait();
    if (!stop.IsClosed() && action) action();
  });
}

void Watcher::Stop() {
  if (!thread_.joinable()) return;
  // Closed before wake_, so a thread woken by Stop finds stop_ closed and skips the action.
  stop_.Close();
  wake_.Close();
  thread_.join();
  subs_.clear();
}

}  // namespace molvek::kernel
