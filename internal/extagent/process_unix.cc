#include "internal/extagent/process_unix.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace molvek::extagent {
namespace {

constexpr auto kKillDelay = std::chrono::milliseconds(250);

// One process-wide thread sends the delayed SIGKILLs in the order they were asked for; it
// lives as long as the process.
class delayedKiller {
 public:
  void Schedule(pid_t pgid) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    queue_.push_back({std::chrono::steady_clock::now() + kKillDelay, pgid});
    cv_.notify_one();
  }

 private:
  struct entry {
    std::chrono::steady_clock::time_point at;
    pid_t pgid;
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      const entry next = queue_.front();
      if (cv_.wait_until(lock, next.at, [&] { return std::chrono::steady_clock::now() >= next.at; })) {
        queue_.pop_front();
        ::kill(-next.pgid, SIGKILL);
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entry> queue_;
  bool started_ = false;
};

delayedKiller& killer() {
  static delayedKiller* k = new delayedKiller;  // outlives every caller
  return *k;
}

}  // namespace

void killProcessTree(base::Process* cmd) {
  if (cmd == nullptr || cmd->Pid() <= 0) return;
  const pid_t pgid = cmd->Pid();
  ::kill(-pgid, SIGTERM);
  killer().Schedule(pgid);
}

void forceKillProcessTree(base::Process* cmd) {
  if (cmd == nullptr || cmd->Pid() <= 0) return;
  ::kill(-cmd->Pid(), SIGKILL);
}

}  // namespace molvek::extagent
