#include "internal/extagent/process_unix.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace molvek::extagent {
namespace {

constexpr auto kKillDelay = std::chrono::milliseconds(250);

// One process-wide thread sends the delayed SIGKILLs in the order they were asked for. It is
// started with the first one and stopped and joined at exit, which sends what is still due.
class delayedKiller {
 public:
  ~delayedKiller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // The group is killed by number only while its leader, held by pidfd, is still alive: once
  // it ended the number may be someone else's.
  void Schedule(pid_t pgid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0));
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.push_back({std::chrono::steady_clock::now() + kKillDelay, pgid, fd});
    cv_.notify_one();
  }

 private:
  struct entry {
    std::chrono::steady_clock::time_point at;
    pid_t pgid;
    int pidfd;
    void kill() const {
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 0) == 0) ::kill(-pgid, SIGKILL);
      ::close(pidfd);
    }
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      const entry next = queue_.front();
      if (cv_.wait_until(lock, next.at, [&] { return stop_ || std::chrono::steady_clock::now() >= next.at; })) {
        if (stop_) break;
        queue_.pop_front();
        next.kill();
      }
    }
    // A group that ignored SIGTERM does not outlive the program.
    for (const entry& e : queue_) e.kill();
    queue_.clear();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entry> queue_;
  bool stop_ = false;
  std::thread thread_;
};

delayedKiller& killer() {
  static delayedKiller k;
  return k;
}

}  // namespace

void killProcessTree(base::Process* cmd) {
  if (cmd == nullptr || cmd->Pid() <= 0) return;
  // Through the Process, which signals the group only while its number is the child's.
  (void)cmd->SignalGroup(SIGTERM);
  killer().Schedule(cmd->Pid());
}

void forceKillProcessTree(base::Process* cmd) {
  if (cmd == nullptr || cmd->Pid() <= 0) return;
  (void)cmd->KillGroup();
}

}  // namespace molvek::extagent
