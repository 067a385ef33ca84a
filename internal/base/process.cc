#include "internal/base/process.h"
#include "internal/base/program_trust.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"

extern char** environ;

namespace molvek::base {

namespace {

using namespace std::chrono_literals;

// An eventfd that becomes readable when ctx ends, for poll loops that must return promptly
// on cancellation. Contexts that cannot be cancelled need none.
class Waker {
 public:
  explicit Waker(const Context& ctx) : ctx_(ctx) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    // Unsubscribe first: the callback must not write to a closed (or reused) descriptor.
    sub_.Cancel();
    if (fd_ >= 0) ::close(fd_);
  }

  // Polls fds (no time-out) until one is ready or ctx ends (ctx's error).
  Status Poll(std::vector<pollfd>& fds) {
    if (ctx_.Cancelled()) return Unexpected(*ctx_.Err());
    if (fd_ < 0 && ctx_.CanBeCancelled()) {
      fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ < 0) return Unexpected(SyscallError("eventfd", errno));
      const int fd = fd_;
      sub_ = ctx_.OnCancel([fd] {
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof(one)) < 0) {
          // Full counter or closed: a wake-up is already pending either way.
        }
      });
    }
    const bool waking = fd_ >= 0;
    if (waking) fds.push_back({fd_, POLLIN, 0});
    Status result = OkStatus();
    while (true) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n >= 0) break;
      if (errno != EINTR) {
        result = Unexpected(SyscallError("poll", errno));
        break;
      }
    }
    if (waking) {
      if (result && fds.back().revents != 0) result = Unexpected(*ctx_.Err());
      fds.pop_back();
    }
    return result;
  }

  Status PollOne(int fd, short events) {
    std::vector<pollfd> fds{{fd, events, 0}};
    return Poll(fds);
  }

 private:
  const Context& ctx_;
  int fd_ = -1;
  Subscription sub_;
};

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) that reports EPIPE without raising SIGPIPE in this process: the signal is blocked
// for the call and a SIGPIPE it raised is taken off this thread again.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, n);
  const int err = errno;
  if (written < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return written;
}

// Go's rule for C library texts: "Killed" -> "killed", but "STREAMS" stays.
std::string LowerFirst(const char* s) {
  std::string text(s);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ExitStatus FromWaitStatus(int w) {
  ExitStatus s;
  if (WIFEXITED(w)) {
    s.code = WEXITSTATUS(w);
  } else if (WIFSIGNALED(w)) {
    s.signal = WTERMSIG(w);
    s.core_dumped = WCOREDUMP(w);
  }
  return s;
}

const Error& ErrProcessDone() {
  static const Error e("os: process already finished");
  return e;
}

}  // namespace

std::string SignalText(int sig) {
  const char* desc = sigdescr_np(sig);
  if (desc == nullptr || *desc == '\0') return "signal " + std::to_string(sig);
  return LowerFirst(desc);
}

std::string ExitStatus::String() const {
  std::string s = signal != 0 ? "signal: " + SignalText(signal) : "exit status " + std::to_string(code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Status ExitStatus::ToStatus() const {
  if (Success()) return OkStatus();
  return Unexpected(Error(String()).WithDetail(std::make_shared<ExitStatusDetail>(*this)));
}

// ---- pipes

PipeReader::PipeReader(int fd) : fd_(fd) {
  if (fd_ >= 0) SetNonBlocking(fd_);
}

PipeReader::~PipeReader() { Close(); }

void PipeReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> PipeReader::Read(const Context& ctx, std::span<char> buf) {
  if (fd_ < 0) return Unexpected(Error("read |0: file already closed"));
  if (buf.empty()) return std::size_t{0};
  Waker waker(ctx);
  while (true) {
    if (ctx.Cancelled()) return Unexpected(*ctx.Err());
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Unexpected(PathError("read", "|0", errno));
    MOLVEK_RETURN_IF_ERROR(waker.PollOne(fd_, POLLIN));
  }
}

Result<std::string> PipeReader::ReadAll(const Context& ctx, std::size_t max_bytes) {
  const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  std::size_t n = 0;
  while (true) {
    if (n == out.size()) {
      if (n >= limit) break;
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 16384), limit));
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t got, Read(ctx, std::span<char>(out.data() + n, out.size() - n)));
    if (got == 0) break;
    n += got;
  }
  if (n > max_bytes) {
    return Unexpected(Error(Sprintf("read |0: output is larger than %d bytes", max_bytes)).WithCause(ErrSizeLimit()));
  }
  out.resize(n);
  return out;
}

PipeWriter::PipeWriter(int fd) : fd_(fd) {
  if (fd_ >= 0) SetNonBlocking(fd_);
}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status PipeWriter::Write(const Context& ctx, std::string_view data) {
  if (fd_ < 0) return Unexpected(Error("write |1: file already closed"));
  Waker waker(ctx);
  while (!data.empty()) {
    if (ctx.Cancelled()) return Unexpected(*ctx.Err());
    const ssize_t n = WriteNoSigpipe(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Unexpected(PathError("write", "|1", errno));
    MOLVEK_RETURN_IF_ERROR(waker.PollOne(fd_, POLLOUT));
  }
  return OkStatus();
}

// ---- processes

namespace {

// How long a sweep waits for the reaper before killing what is under it itself.
constexpr std::chrono::milliseconds kReaperSweepBound{2000};
// How long the end of a child whose reaper is gone is awaited after it was killed.
constexpr std::chrono::milliseconds kOrphanKillBound{2000};
// waitid's P_PIDFD, which older C library headers lack.
constexpr int kWaitPidfd = 3;
// At most this many processes are frozen and killed in one tree.
constexpr std::size_t kMaxTree = std::size_t{1} << 16;
// A sweep of adoptees repeats while a pass finds one (what forked away while a pass ran shows
// in the next), at most this many times and for at most this long.
constexpr int kMaxAdopteePasses = 1000;
constexpr std::chrono::milliseconds kAdopteeSweepBound{5000};

int PidfdOpen(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Whether the process of pidfd has ended within the time given (0: now).
bool PidfdEnded(int fd, std::chrono::milliseconds bound) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return false;
  }
}

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  char state = '?';
  pid_t ppid = -1;
  pid_t pgrp = -1;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) S ppid pgrp ...": comm may hold anything, so the last ")" ends it.
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return std::nullopt;
  std::vector<std::string_view> f;
  for (std::string_view rest = std::string_view(*stat).substr(paren + 2); !rest.empty() && f.size() < 20;) {
    const std::size_t sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime.
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  ProcStat out;
  out.state = f[0][0];
  auto num = [](std::string_view w, auto& v) { return std::from_chars(w.data(), w.data() + w.size(), v).ec == std::errc(); };
  if (!num(f[1], out.ppid) || !num(f[2], out.pgrp) || !num(f[19], out.start)) return std::nullopt;
  return out;
}

// Whether a reaper asked to sweep ends within the bound. One seen stopped (or traced) after it
// was woken is held by someone: waiting on it longer is for nothing.
bool ReaperEnded(pid_t pid, int fd) {
  constexpr std::chrono::milliseconds kLook{20};
  const auto until = std::chrono::steady_clock::now() + kReaperSweepBound;
  while (std::chrono::steady_clock::now() < until) {
    if (PidfdEnded(fd, kLook)) return true;
    auto st = ReadStat(pid);
    if (st && (st->state == 'T' || st->state == 't')) return PidfdEnded(fd, std::chrono::milliseconds(0));
  }
  return PidfdEnded(fd, std::chrono::milliseconds(0));
}

// The parent of pid as /proc/<pid>/stat gives it; -1 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  auto st = ReadStat(pid);
  return st ? st->ppid : -1;
}

// The children of every thread of pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  auto threads = ReadDir(task);
  if (!threads) return out;
  for (const DirEntry& t : *threads) {
    auto list = ReadFile(task + "/" + t.name + "/children", 1 << 20);
    if (!list) continue;
    for (std::string_view rest = *list; !rest.empty();) {
      const std::size_t sp = rest.find(' ');
      const std::string_view word = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      pid_t c = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), c).ec == std::errc() && c > 0) out.push_back(c);
    }
  }
  return out;
}

// What sweeps could not end, each process named once.
struct Leftovers {
  Remains remains;
  std::unordered_set<pid_t> unsignalled;
  // A process no signal of this user reaches (it became root, say): named once and not
  // waited on again.
  void NameUnsignalled(pid_t pid, int err) {
    if (!unsignalled.insert(pid).second) return;
    auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm", 256);
    std::string name = comm ? std::string(TrimSpace(*comm)) : std::string("?");
    remains.lines.push_back(Sprintf("pid %d (%s): %s", pid, name, ErrnoError(err).Message()));
    ++remains.count;
  }
  // A sweep that stopped at its bound while `coming` processes still came.
  void GaveUp(int coming) {
    remains.lines.push_back(Sprintf("the sweep stopped at its bound with %d processes still coming", coming));
    remains.count += coming;
  }
};

struct TreeMember {
  pid_t pid;
  int fd;
};

// Stops every root and everything under them, then kills all of it by pidfd: stopped, nothing
// forks away or passes to another parent while the trees are read, and a pidfd reaches no
// reused pid. The roots (whose pidfds the caller holds) are killed only when kill_roots is set.
// Answers how many were killed outside `group` below the roots. One that cannot be signalled
// is named in `left` and not waited on.
int KillForest(const std::vector<TreeMember>& roots, bool kill_roots, pid_t group, Leftovers& left) {
  std::vector<TreeMember> tree = roots;
  std::vector<bool> signalled(tree.size(), true);
  std::unordered_set<pid_t> seen;
  for (const TreeMember& r : roots) {
    seen.insert(r.pid);
    (void)PidfdSignal(r.fd, SIGSTOP);
  }
  // A fork under way as a process was stopped may still finish: a second reading finds it.
  for (int round = 0; round < 3; ++round) {
    bool grew = false;
    for (std::size_t i = 0; i < tree.size() && tree.size() < kMaxTree; ++i) {
      for (pid_t c : ChildrenOf(tree[i].pid)) {
        if (seen.contains(c) || tree.size() >= kMaxTree) continue;
        const int fd = PidfdOpen(c);
        if (fd < 0) continue;
        // Listed before the pidfd was taken: the pid must still be that child.
        if (ParentOf(c) != tree[i].pid) {
          ::close(fd);
          continue;
        }
        (void)PidfdSignal(fd, SIGSTOP);
        seen.insert(c);
        tree.push_back({c, fd});
        grew = true;
      }
    }
    if (!grew) break;
  }
  signalled.resize(tree.size(), true);
  int killed = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const bool root = i < roots.size();
    if (root && !kill_roots) continue;
    const bool outside = ::getpgid(tree[i].pid) != group;
    if (PidfdSignal(tree[i].fd, SIGKILL) == 0) {
      if (outside && !root) ++killed;
    } else {
      signalled[i] = false;
      if (errno == EPERM) left.NameUnsignalled(tree[i].pid, errno);
    }
  }
  // Their ends are awaited (bounded: one stuck in the kernel holds nobody for long).
  const auto until = std::chrono::steady_clock::now() + kOrphanKillBound;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (i < roots.size() && !kill_roots) continue;
    if (!signalled[i]) continue;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)PidfdEnded(tree[i].fd, std::max(rest, std::chrono::milliseconds(0)));
  }
  for (std::size_t i = roots.size(); i < tree.size(); ++i) ::close(tree[i].fd);
  return killed;
}

int KillTree(pid_t root, int root_fd, bool kill_root, pid_t group, Leftovers& left) {
  return KillForest({{root, root_fd}}, kill_root, group, left);
}

// ---- adoptees: once AdoptOrphans ran, what the children of this process orphan comes here

// The pids this process itself reaps or signals by number: every child Spawn started, and the
// child under a reaper, which comes here when its reaper dies. Nothing else takes them.
struct HeldChildren {
  // Shared while a spawn starts a child and holds its pid; exclusive while adoptees are judged,
  // so that a child whose pid is not held yet is never taken for one.
  std::shared_mutex judging;
  std::mutex mu;
  std::unordered_map<pid_t, int> pids;
  std::atomic<bool> adopting{false};
};

// Never destroyed: the collector runs until the process ends.
HeldChildren& Held() {
  static HeldChildren* held = new HeldChildren;
  return *held;
}

void Hold(pid_t pid) {
  std::lock_guard lock(Held().mu);
  ++Held().pids[pid];
}

void Release(pid_t pid) {
  std::lock_guard lock(Held().mu);
  auto it = Held().pids.find(pid);
  if (it != Held().pids.end() && --it->second == 0) Held().pids.erase(it);
}

// The children of this process nobody here holds, outside this process's own group: those
// came from elsewhere. (A fork of this process that keeps its group, as a namespace holder
// does, is someone's here to wait for.) With judging held exclusively.
std::vector<std::pair<pid_t, ProcStat>> AdopteesLocked() {
  std::vector<std::pair<pid_t, ProcStat>> out;
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  for (pid_t c : ChildrenOf(self)) {
    {
      std::lock_guard lock(Held().mu);
      if (Held().pids.contains(c)) continue;
    }
    auto st = ReadStat(c);
    if (!st || st->ppid != self || st->pgrp == own_group) continue;
    out.emplace_back(c, *st);
  }
  return out;
}

void ReapAdopteesLocked() {
  for (const auto& [pid, st] : AdopteesLocked()) {
    if (st.state != 'Z') continue;
    siginfo_t info{};
    (void)::waitid(P_PID, pid, &info, WEXITED | WNOHANG);
  }
}

// Kills, with everything under them, the adoptees a run left whose reaper started at `since`:
// a reaper that died holding children handed them here, and whatever came here that nobody
// holds and that started after the reaper can only be of such a run. Answers how many.
int KillAdoptees(unsigned long long since, Leftovers& left) {
  if (!Held().adopting.load()) return 0;
  std::unique_lock lock(Held().judging);
  int killed = 0;
  // One reading is not enough: a process that forks and exits hands its child here after the
  // children were listed. A pass that finds none, not even one that ended (whose children may
  // have come since the listing), ends the sweep. Past the bound it goes on while each pass
  // finds fewer than the one before, and says so where it gives up.
  const auto until = std::chrono::steady_clock::now() + kAdopteeSweepBound;
  int previous = -1;
  for (int pass = 0;; ++pass) {
    int found = 0;
    std::vector<TreeMember> roots;
    for (const auto& [pid, st] : AdopteesLocked()) {
      if (st.start < since || left.unsignalled.contains(pid)) continue;
      ++found;
      if (st.state == 'Z') continue;
      // Not reaped by anyone but this process, the child is still the pid listed.
      const int fd = PidfdOpen(pid);
      if (fd >= 0) roots.push_back({pid, fd});
    }
    // All of the pass at once: each is stopped before any is killed, so that none hands
    // what it forks meanwhile to a parent already done with.
    if (!roots.empty()) {
      const std::size_t before = left.unsignalled.size();
      killed += KillForest(roots, true, 0, left);
      killed += static_cast<int>(roots.size()) - static_cast<int>(left.unsignalled.size() - before);
    }
    for (const TreeMember& r : roots) ::close(r.fd);
    ReapAdopteesLocked();
    if (found == 0) break;
    const bool falling = previous < 0 || found < previous;
    previous = found;
    if ((pass + 1 >= kMaxAdopteePasses || std::chrono::steady_clock::now() >= until) && !falling) {
      left.GaveUp(found);
      break;
    }
  }
  return killed;
}

// Reaps adoptees as they end, woken by SIGCHLD, for the rest of the process; its end (at exit)
// stops and joins it, waking it with a SIGCHLD of its own.
class Collector {
 public:
  Collector()
      : thread_([](std::stop_token stop) {
          sigset_t chld;
          sigemptyset(&chld);
          sigaddset(&chld, SIGCHLD);
          // A SIGCHLD taken by a thread that does not block it is caught up with next round.
          const timespec every{.tv_sec = 2, .tv_nsec = 0};
          while (!stop.stop_requested()) {
            (void)::sigtimedwait(&chld, nullptr, &every);
            std::unique_lock lock(Held().judging);
            ReapAdopteesLocked();
          }
        }) {}
  ~Collector() {
    thread_.request_stop();
    ::pthread_kill(thread_.native_handle(), SIGCHLD);
    thread_.join();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace

void AdoptOrphans() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Threads started from here on leave SIGCHLD to the collector; children get a clean mask.
    ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
    Held().adopting = true;
    static Collector collector;
  });
}

struct Process::State {
  std::mutex mu;
  pid_t pid = -1;      // the child, or its reaper
  pid_t target = -1;   // the child, which Signal reaches
  int report_fd = -1;  // with a reaper: its reports (the child's status, then the count killed)
  // With a reaper: the child itself, so that it can be ended whatever becomes of the reaper.
  int child_pidfd = -1;
  bool reaper_reaped = false;
  bool reaper_woken = false;
  unsigned long long reaper_start = 0;  // when the reaper started, in clock ticks after boot
  bool pid_held = false;
  bool target_held = false;
  bool adoptees_swept = false;
  // The reaper leads a PID namespace of its own: its end ends everything in it.
  bool in_namespace = false;
  int killed = 0;
  Leftovers left;
  // With mu held, once nothing here signals the child by number any more. A child its reaper
  // left here is reaped, as no one else will.
  void ReleaseTargetLocked() {
    if (!target_held) return;
    target_held = false;
    if (child_pidfd >= 0) {
      siginfo_t info{};
      (void)::waitid(static_cast<idtype_t>(kWaitPidfd), static_cast<id_t>(child_pidfd), &info, WEXITED | WNOHANG);
    }
    Release(target);
  }
  void ReleasePidLocked() {
    if (pid_held) Release(pid);
    pid_held = false;
  }
  // With mu held, once the reaper died without its last report: what it held came here.
  void KillAdopteesLocked() {
    if (adoptees_swept) return;
    adoptees_swept = true;
    killed += KillAdoptees(reaper_start, left);
  }
  // With mu held: asks the reaper to sweep and reaps it.
  void SweepLocked();
  // With mu held: whether the child's group number is still the child's. A number is free
  // once its leader is reaped and its group empty, and may then lead anyone's group: it is
  // used only while the child is not reaped (by this process, or, seen through its pidfd, by
  // its reaper, which reaps it only after it ended).
  bool GroupHeldLocked() const {
    if (pgid <= 0 || reaped) return false;
    return report_fd < 0 || child_pidfd < 0 || !PidfdEnded(child_pidfd, std::chrono::milliseconds(0));
  }
  // With mu held, once the reaper is gone without a word of the child's end.
  ExitStatus EndAbandonedLocked();
  pid_t pgid = 0;  // 0 without a group of its own
  int pidfd = -1;  // -1 where pidfd_open is unavailable
  bool reaped = false;
  ExitStatus status;
  std::unique_ptr<PipeWriter> in;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  // With mu held.
  Result<std::optional<ExitStatus>> TryReap() {
    if (reaped) return status;
    if (report_fd >= 0) {
      std::int32_t w = 0;
      const ssize_t n = ::read(report_fd, &w, sizeof w);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::optional<ExitStatus>();
      reaped = true;
      status = n == static_cast<ssize_t>(sizeof w) ? FromWaitStatus(w) : EndAbandonedLocked();
      // Reported, the child was reaped by the reaper and its number is free.
      ReleaseTargetLocked();
      return status;
    }
    // What the child left in its group is killed while its number is still the child's: once
    // the child is reaped, the number may be anyone's.
    if (pgid > 0) {
      siginfo_t info{};
      int rc;
      do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      while (rc < 0 && errno == EINTR);
      if (rc < 0) return Unexpected(SyscallError("wait", errno));
      // Not reaped below unless seen ended here: it may end in between.
      if (info.si_pid != pid) return std::optional<ExitStatus>();
      ::killpg(pgid, SIGKILL);
    }
    int w = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &w, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Unexpected(SyscallError("wait", errno));
    if (r == 0) return std::optional<ExitStatus>();
    reaped = true;
    ReleasePidLocked();
    status = FromWaitStatus(w);
    return status;
  }
};

ExitStatus Process::State::EndAbandonedLocked() {
  // The reaper was killed, say, by the child itself: the child and what it started may live
  // on under another parent. They are ended by pid before the end is reported.
  if (child_pidfd >= 0 && !PidfdEnded(child_pidfd, std::chrono::milliseconds(0))) {
    // Alive, the child still holds its pid, so its group is still its own: stopped first,
    // so that what is in it cannot leave before it is killed, after the tree.
    ::killpg(target, SIGSTOP);
    killed += KillTree(target, child_pidfd, true, target, left);
    ::killpg(target, SIGKILL);
  }
  // Whatever had come to the reaper passed to this process when it died (its end closed the
  // report a moment before): once it is gone, that is ended too.
  // (A reaper not gone yet within the bound is left to the sweep, which reaps it first.)
  if (pidfd >= 0 && PidfdEnded(pidfd, kReaperSweepBound)) KillAdopteesLocked();
  return ExitStatus{.code = -1, .signal = SIGKILL};
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process dropped(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  State& s = *s_;
  std::lock_guard lock(s.mu);
  // By number only while it is still the child's; after that, what the child left in its
  // group was killed as it was reaped, and what is under a reaper goes with its sweep.
  if (s.GroupHeldLocked()) ::killpg(s.pgid, SIGKILL);
  if (s.report_fd >= 0) {
    s.SweepLocked();
  } else if (!s.reaped) {
    if (s.pgid == 0) ::kill(s.pid, SIGKILL);
    int w;
    while (::waitpid(s.pid, &w, 0) < 0 && errno == EINTR) {
    }
    s.reaped = true;
    s.ReleasePidLocked();
  }
  s.ReleaseTargetLocked();
  if (s.pidfd >= 0) ::close(s.pidfd);
  if (s.child_pidfd >= 0) ::close(s.child_pidfd);
  if (s.report_fd >= 0) ::close(s.report_fd);
}

void Process::State::SweepLocked() {
  if (reaper_reaped) return;
  // Not reaped yet, so still the reaper. One that was stopped is woken first, or the sweep
  // would wait on it.
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // The sweep kills by pid, so it ends at once. A reaper stopped again, or a descendant stuck
  // in the kernel, must still not hold this lock for long: past the bound everything under
  // the reaper is killed from here, by pid, and then the reaper itself, so nothing passes to
  // another parent when it goes.
  int swept = 0;
  if (pidfd >= 0 && !ReaperEnded(pid, pidfd)) {
    // The first process of a namespace takes all of it along; any other reaper's tree is
    // ended from here first.
    if (!in_namespace) swept = KillTree(pid, pidfd, false, target, left);
    ::kill(pid, SIGKILL);
  }
  int w;
  while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
  }
  reaper_reaped = true;
  ReleasePidLocked();
  // What the reaper wrote is all in the socket now: the status when not read yet, then the
  // count killed and the count it could not signal.
  std::int32_t words[3] = {0, 0, 0};
  const ssize_t n = std::max<ssize_t>(::read(report_fd, words, sizeof words), 0);
  const bool with_status = !reaped;
  if (with_status) {
    reaped = true;
    status = n >= 4 ? FromWaitStatus(words[0]) : EndAbandonedLocked();
  }
  const std::size_t at = with_status ? 1 : 0;
  if (n >= static_cast<ssize_t>((at + 2) * sizeof(std::int32_t))) {
    killed += words[at];
    // What it could not signal came here as it went: named, and not waited on.
    if (words[at + 1] > 0) KillAdopteesLocked();
  } else {
    killed += swept;
    KillAdopteesLocked();
  }
  ReleaseTargetLocked();
}

int Process::Pid() const { return s_->pid; }
bool Process::InOwnPidNamespace() const { return s_->in_namespace; }

Remains Process::Remaining() const {
  std::lock_guard lock(s_->mu);
  return s_->left.remains;
}
PipeWriter* Process::Stdin() { return s_->in.get(); }
PipeReader* Process::Stdout() { return s_->out.get(); }
PipeReader* Process::Stderr() { return s_->err.get(); }

Status Process::Signal(int sig) {
  std::lock_guard lock(s_->mu);
  // Once reaped the pid may belong to someone else.
  if (s_->reaped) return Unexpected(ErrProcessDone());
  // Under a reaper the pidfd reaches the child alone, whoever its parent has become.
  const int rc = s_->child_pidfd >= 0 ? PidfdSignal(s_->child_pidfd, sig) : ::kill(s_->target, sig);
  if (rc != 0) return Unexpected(SyscallError("kill", errno));
  return OkStatus();
}

int Process::SweepDescendants() {
  std::lock_guard lock(s_->mu);
  if (s_->report_fd < 0) return 0;
  s_->SweepLocked();
  return s_->killed;
}

Status Process::SignalGroup(int sig) {
  if (s_->pgid == 0) return Signal(sig);
  std::lock_guard lock(s_->mu);
  // Once the child is gone its number may lead someone else's group.
  if (!s_->GroupHeldLocked()) return Unexpected(ErrProcessDone());
  if (::killpg(s_->pgid, sig) != 0) return Unexpected(SyscallError("killpg", errno));
  return OkStatus();
}

Status Process::KillGroup() {
  Status st = SignalGroup(SIGKILL);
  if (!st && (Is(st.error(), ErrProcessDone()) || ErrnoOf(st.error()) == ESRCH)) return OkStatus();
  return st;
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  std::lock_guard lock(s_->mu);
  return s_->TryReap();
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  State& s = *s_;
  Waker waker(ctx);
  std::chrono::nanoseconds backoff = 1ms;
  while (true) {
    bool watch_child = false;
    {
      std::lock_guard lock(s.mu);
      MOLVEK_ASSIGN_OR_RETURN(std::optional<ExitStatus> done, s.TryReap());
      if (done) return *done;
      watch_child = s.child_pidfd >= 0 && !s.reaper_woken;
    }
    if (s.report_fd >= 0) {
      // Readable once the reaper reported the child's end (or went away). The child's own end
      // wakes a reaper that was stopped, which then reports it.
      std::vector<pollfd> fds{{s.report_fd, POLLIN, 0}};
      if (watch_child) fds.push_back({s.child_pidfd, POLLIN, 0});
      MOLVEK_RETURN_IF_ERROR(waker.Poll(fds));
      if (watch_child && fds[1].revents != 0) {
        std::lock_guard lock(s.mu);
        // Queued, so that the reaper does not take it for the death of its parent.
        if (!s.reaper_reaped) (void)::sigqueue(s.pid, SIGCONT, sigval{});
        s.reaper_woken = true;
      }
    } else if (s.pidfd >= 0) {
      // Readable once the child has ended; the reap above then succeeds.
      MOLVEK_RETURN_IF_ERROR(waker.PollOne(s.pidfd, POLLIN));
    } else {
      if (ctx.Done().WaitFor(backoff)) return Unexpected(*ctx.Err());
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 50ms);
    }
  }
}

namespace {

// Descriptors the parent opened for one spawn, closed on every path out of it.
struct SpawnFds {
  std::vector<int> close_after;  // child ends of pipes and opened files
  int parent[3] = {-1, -1, -1};  // our ends of pipes
  ~SpawnFds() {
    for (int fd : close_after) ::close(fd);
    for (int fd : parent) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Moves fd above the standard descriptors so the child's dup2 onto 0-2 cannot clobber it.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::vector<std::string> BuildEnv(const SpawnOptions& o) {
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    if (!o.dir.empty()) {
      if (auto abs = Abs(o.dir)) env.push_back("PWD=" + *abs);
    }
  }
  env.insert(env.end(), o.extra_env.begin(), o.extra_env.end());
  // The last entry of each key wins, in the place of that last entry.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (std::size_t i = env.size(); i-- > 0;) {
    const std::string& kv = env[i];
    if (kv.empty()) continue;
    const std::size_t eq = kv.find('=', 1);
    if (eq == std::string::npos || seen.insert(std::string_view(kv).substr(0, eq)).second) out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The child's descriptor and folder steps, for posix_spawn and, kept in the same order, for a
// forked child that takes them itself (Apply).
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

  void AddDup2(int from, int to) {
    posix_spawn_file_actions_adddup2(&fa_, from, to);
    steps_.push_back({.what = kDup2, .fd = from, .to = to});
    highest_ = std::max({highest_, from, to});
  }
  void AddOpen(int to, std::string path, int flags) {
    posix_spawn_file_actions_addopen(&fa_, to, path.c_str(), flags, 0);
    steps_.push_back({.what = kOpen, .to = to, .flags = flags, .path = std::move(path)});
    highest_ = std::max(highest_, to);
  }
  void AddCloseFrom(int from) {
    posix_spawn_file_actions_addclosefrom_np(&fa_, from);
    steps_.push_back({.what = kCloseFrom, .fd = from});
  }
  void AddChdir(std::string dir) {
    posix_spawn_file_actions_addchdir_np(&fa_, dir.c_str());
    steps_.push_back({.what = kChdir, .path = std::move(dir)});
  }
  // The highest descriptor number a step names.
  int Highest() const { return highest_; }

  // In a forked child, system calls only: takes the steps as posix_spawn does (a descriptor
  // moved onto itself loses close-on-exec), keeping keep open; 0, else the errno of the step
  // that failed.
  int Apply(int keep) const {
    for (const step& s : steps_) {
      switch (s.what) {
        case kDup2:
          if (s.fd == s.to) {
            const int flags = ::fcntl(s.fd, F_GETFD);
            if (flags < 0 || ::fcntl(s.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
          } else if (::dup2(s.fd, s.to) < 0) {
            return errno;
          }
          break;
        case kOpen: {
          const int fd = ::open(s.path.c_str(), s.flags);
          if (fd < 0) return errno;
          if (fd != s.to) {
            if (::dup2(fd, s.to) < 0) return errno;
            ::close(fd);
          }
          break;
        }
        case kCloseFrom:
          if (keep >= s.fd) {
            if (keep > s.fd) ::syscall(SYS_close_range, static_cast<unsigned>(s.fd), static_cast<unsigned>(keep) - 1, 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0u, 0u);
          } else {
            ::syscall(SYS_close_range, static_cast<unsigned>(s.fd), ~0u, 0u);
          }
          break;
        case kChdir:
          if (::chdir(s.path.c_str()) != 0) return errno;
          break;
      }
    }
    return 0;
  }

 private:
  enum kind { kDup2, kOpen, kCloseFrom, kChdir };
  struct step {
    kind what;
    int fd = -1;
    int to = -1;
    int flags = 0;
    std::string path;
  };
  posix_spawn_file_actions_t fa_;
  std::vector<step> steps_;
  int highest_ = 2;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Plans stream `target` (0, 1 or 2) of the child.
Status PlanStdio(const Stdio& spec, int target, SpawnActions& fa, SpawnFds& fds) {
  switch (spec.kind) {
    case Stdio::Kind::kInherit:
      return OkStatus();
    case Stdio::Kind::kNull:
      fa.AddOpen(target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      return OkStatus();
    case Stdio::Kind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(SyscallError("pipe2", errno));
      int child = AboveStdio(target == 0 ? p[0] : p[1]);
      int parent = AboveStdio(target == 0 ? p[1] : p[0]);
      if (child >= 0) fds.close_after.push_back(child);
      fds.parent[target] = parent;
      if (child < 0 || parent < 0) return Unexpected(SyscallError("fcntl", errno));
      fa.AddDup2(child, target);
      return OkStatus();
    }
    case Stdio::Kind::kFile: {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC);
      const int fd = ::open(spec.path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) return Unexpected(PathError("open", spec.path, errno));
      const int moved = AboveStdio(fd);
      if (moved < 0) return Unexpected(SyscallError("fcntl", errno));
      fds.close_after.push_back(moved);
      fa.AddDup2(moved, target);
      return OkStatus();
    }
    case Stdio::Kind::kFd:
      if (spec.fd < 0) return Unexpected(SyscallError("dup2", EBADF));
      fa.AddDup2(spec.fd, target);
      return OkStatus();
    case Stdio::Kind::kStdout:
      if (target != 2) return Unexpected(Error("exec: Stdio::SameAsStdout is for stderr only"));
      fa.AddDup2(1, 2);
      return OkStatus();
  }
  return OkStatus();
}

// ---- the reaper: a forked copy of a threaded program, so system calls only from here on

// Appends the decimal digits of v (positive) at out.
char* AppendDecimal(char* out, long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Kills every child of the reaper until none is left (orphans come to it, the reaper being
// their sub-reaper, and their own children then come in turn). Answers how many children it
// could not signal (they became root, say): once only those are left it stops waiting.
int ReaperSweep(pid_t group, int& killed) {
  constexpr int kRemembered = 1024;
  pid_t signalled[kRemembered];
  int remembered = 0;
  pid_t refused[64];
  int refusals = 0;
  while (true) {
    // The file lists "pid " entries; a pid cut off at the end of the buffer is left for the
    // next round. Through thread-self, which names the reaper in whatever namespace /proc is.
    char buf[4096];
    ssize_t n = -1;
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      n = ::read(fd, buf, sizeof buf);
      ::close(fd);
    }
    bool only_refused = true;
    for (ssize_t i = 0; i < n; ++i) {
      pid_t pid = 0;
      while (i < n && buf[i] >= '0' && buf[i] <= '9') pid = pid * 10 + (buf[i++] - '0');
      if (i >= n || buf[i] != ' ' || pid <= 0) continue;
      bool seen = false;
      for (int k = 0; k < refusals; ++k) seen = seen || refused[k] == pid;
      if (seen) continue;
      only_refused = false;
      for (int k = 0; k < remembered; ++k) seen = seen || signalled[k] == pid;
      if (seen) continue;
      // The child's own group is the caller's to end: only what left it is counted.
      const bool left_group = ::getpgid(pid) != group;
      if (::kill(pid, SIGKILL) != 0) {
        if (errno == EPERM && refusals < 64) refused[refusals++] = pid;
        continue;
      }
      if (left_group) ++killed;
      if (remembered < kRemembered) signalled[remembered++] = pid;
    }
    int w;
    pid_t r;
    // Nothing but what no signal reaches: waiting on it would be for ever.
    const int how = only_refused && refusals > 0 ? WNOHANG : 0;
    do r = ::waitpid(-1, &w, how);
    while (r < 0 && errno == EINTR);
    if (r == 0) return refusals;
    if (r < 0) return 0;  // no child left
    // A reaped pid may come back as another process.
    for (int k = 0; k < remembered; ++k) {
      if (signalled[k] == r) signalled[k] = signalled[--remembered];
    }
    for (int k = 0; k < refusals; ++k) {
      if (refused[k] == r) refused[k] = refused[--refusals];
    }
  }
}

// The first process of a PID namespace ends all the others with one signal, which no fork can
// escape; they are counted first (those outside the child's group) and reaped after.
void NamespaceSweep(pid_t group, int& killed) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[8192];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short len;
        std::memcpy(&len, buf + at + 16, sizeof len);
        const char* name = buf + at + 19;
        pid_t pid = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        if (pid > 1 && ::getpgid(pid) != group) ++killed;
        at += len;
      }
    }
    ::close(dir);
  }
  ::kill(-1, SIGKILL);
  int w;
  while (::waitpid(-1, &w, 0) > 0 || errno == EINTR) {
  }
}

// Writes text to a file of /proc; whether all of it was taken.
bool WriteProc(const char* path, const char* text, std::size_t n) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// "<id> <id> 1": the id maps to itself, alone.
std::size_t IdentityMap(char* out, long id) {
  char* end = AppendDecimal(out, id);
  *end++ = ' ';
  end = AppendDecimal(end, id);
  std::memcpy(end, " 1\n", 3);
  return static_cast<std::size_t>(end + 3 - out);
}

// In a reaper cloned into new namespaces: the user's own ids (in a user namespace of its own),
// and a /proc of the new PID namespace, so that its processes see one another by the pids
// they know. Mounts of the rest of the system still reach it.
bool SetUpNamespace(bool user_ns, uid_t uid, gid_t gid) {
  if (user_ns) {
    char map[64];
    if (!WriteProc("/proc/self/uid_map", map, IdentityMap(map, uid))) return false;
    if (!WriteProc("/proc/self/setgroups", "deny", 4)) return false;
    if (!WriteProc("/proc/self/gid_map", map, IdentityMap(map, gid))) return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// What a reaper answers when the namespace it was cloned into could not be set up: the spawn
// is tried again without one.
constexpr std::int32_t kNoNamespace = -1;

// The reaper's first report, with room for one descriptor beside it.
struct ReportMessage {
  ReportMessage(void* data, std::size_t n) : iov{.iov_base = data, .iov_len = n} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
  }
  ReportMessage(const ReportMessage&) = delete;
  ReportMessage& operator=(const ReportMessage&) = delete;
  iovec iov;
  msghdr msg{};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))]{};
};

struct ReaperArgs {
  const char* program;
  posix_spawn_file_actions_t* fa;
  posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
  // The spawning process as the reaper sees it: 0 from inside a namespace of its own, where
  // every sender outside it is 0 too.
  pid_t parent;
  bool ns;
  bool user_ns;
  uid_t uid;
  gid_t gid;
};

// The reaper's own setting-up, first thing after the fork; whether its namespace is ready.
// `set` becomes the signals it waits for, blocked.
bool BecomeReaper(const ReaperArgs& a, sigset_t& set) {
  // First, while its /proc files are still its user's to write: a non-dumpable process's are
  // root's.
  const bool ns_ready = !a.ns || SetUpNamespace(a.user_ns, a.uid, a.gid);
  // Nothing of the same user can trace it (a traced stop is one no signal ends) or read its
  // copy of this process's memory and environment. The child's exec makes the child
  // traceable again as usual.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Out of the parent's process group: a kill of that group (a shell's job control, a
  // supervisor ending the program) reaches the reaper only as the parent's death, which it
  // sweeps on, instead of ending it together with the parent before it could sweep. Out of its
  // session too: nothing the child starts can join the parent's group, which is how the
  // parent tells its own forks from what a dead reaper handed it.
  ::setsid();
  // Its reports to a parent that is gone must not end it either.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // The end of the spawning thread sweeps, as a stop request does. SIGCONT, since it also
  // wakes a reaper the child stopped: the parent's death (a kill -9 of it, say) still ends it.
  // Blocked, it stays to be read, telling its sender. The first process of a namespace is
  // killed instead, which ends everything in it: a stop sent after the SIGCONT would discard it
  // unread, and a reaper held stopped so would outlive this process; no stop holds off a kill.
  ::prctl(PR_SET_PDEATHSIG, a.ns ? SIGKILL : SIGCONT, 0, 0, 0);
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGCONT}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return ns_ready;
}

// Starts the child and reports {spawn errno, child pid} (with a pidfd of the child inside a
// namespace); the child's pid, or -1 when it did not start.
pid_t StartReapedChild(int report, const ReaperArgs& a, bool ns_ready) {
  std::int32_t started[2] = {0, -1};
  pid_t child = -1;
  // A parent gone before the death signal was set: its end of the report hung up.
  pollfd hup{.fd = report, .events = POLLRDHUP, .revents = 0};
  const bool parent_gone = a.ns ? ::poll(&hup, 1, 0) == 1 && (hup.revents & (POLLRDHUP | POLLHUP)) != 0
                                : ::getppid() != a.parent;
  if (parent_gone) {
    started[0] = ESRCH;
  } else if (!ns_ready) {
    started[0] = kNoNamespace;
  } else {
    started[0] = ::posix_spawn(&child, a.program, a.fa, a.attr, a.argv, a.envp);
    started[1] = child;
  }
  // Inside a namespace the parent cannot reach the child by its pid here: a pidfd goes along.
  const int child_fd = a.ns && started[0] == 0 ? PidfdOpen(child) : -1;
  ReportMessage report_msg(started, sizeof started);
  if (child_fd >= 0) {
    cmsghdr* c = CMSG_FIRSTHDR(&report_msg.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &child_fd, sizeof(int));
  } else {
    report_msg.msg.msg_control = nullptr;
    report_msg.msg.msg_controllen = 0;
  }
  (void)!::sendmsg(report, &report_msg.msg, MSG_NOSIGNAL);
  return started[0] == 0 ? child : -1;
}

// Waits for the child's end (reported with its wait status) and, after it, for a sweep request
// or the end of all it left; whether anything other than the child may remain.
bool AwaitChildAndSweepRequest(int report, const ReaperArgs& a, const sigset_t& set, pid_t child) {
  bool ended = false;
  bool sweep = false;
  bool left = true;  // children other than the reaped child may remain
  while (!ended || (!sweep && left)) {
    siginfo_t info;
    if (::sigwaitinfo(&set, &info) < 0) continue;
    // A SIGCONT is the parent's death (or its plain kill) only when it names the parent as
    // sender, which no other sender can fake for a plain one; the parent's wake-ups come queued.
    // Inside a namespace no process of it is 0: those are all outside it.
    const bool asked = info.si_signo == SIGCONT ? info.si_code == SI_USER && info.si_pid == a.parent
                                                : info.si_signo != SIGCHLD;
    if (asked || (!a.ns && ::getppid() != a.parent)) {
      sweep = true;
      // By pid as well: a child that moved itself into another group (this one's, say) and
      // ignores signals is not in its own group any more. Not reaped yet, the pid is still it.
      if (!ended) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
      }
    }
    int w;
    pid_t r;
    while ((r = ::waitpid(-1, &w, WNOHANG)) > 0) {
      if (r != child) continue;
      const std::int32_t status = w;
      (void)!::write(report, &status, sizeof status);
      ended = true;
    }
    left = !(r < 0 && errno == ECHILD);
  }
  return left;
}

// Reports, on `report`: {spawn errno, child pid} (with a pidfd of the child inside a
// namespace), then the child's wait status once it ended, then the count of descendants
// killed and the count it could not signal. After the child's end the reaper keeps what the
// child left until asked to sweep (SIGTERM), or until all of it ended by itself.
[[noreturn]] void ReaperMain(int report, const ReaperArgs& a) {
  sigset_t set;
  const bool ns_ready = BecomeReaper(a, set);
  const pid_t child = StartReapedChild(report, a, ns_ready);
  if (child < 0) ::_exit(127);
  // Nothing is reaped before the parent holds a pidfd of the child (or is gone): until then
  // the child's pid stays its, even should it end at once.
  char ack;
  while (::read(report, &ack, 1) < 0 && errno == EINTR) {
  }
  // Nothing of the parent's stays open here: the child's output ends with the child's.
  ::syscall(SYS_close_range, 0u, static_cast<unsigned>(report) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0u, 0u);
  const bool left = AwaitChildAndSweepRequest(report, a, set, child);
  // The child is reaped, so its group is ended through the sweep, which reaches every member
  // as a descendant, and never by a number that may be free by now.
  int killed = 0;
  int refused = 0;
  if (left) {
    if (a.ns) {
      NamespaceSweep(child, killed);
    } else {
      refused = ReaperSweep(child, killed);
    }
  }
  const std::int32_t counts[2] = {killed, refused};
  (void)!::write(report, counts, sizeof counts);
  ::_exit(0);
}

// Whether a spawn may still try a namespace: once the kernel refused one, none is tried again.
std::atomic<bool> g_namespaces_refused{false};

// The pid, in this process's namespace, of the process a pidfd refers to; -1 when unknown.
pid_t PidOfPidfd(int fd) {
  auto info = ReadFile("/proc/self/fdinfo/" + std::to_string(fd), 4096);
  if (!info) return -1;
  const std::size_t at = info->find("\nPid:");
  if (at == std::string::npos) return -1;
  std::string_view rest = TrimSpace(std::string_view(*info).substr(at + 5, 24));
  pid_t pid = -1;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), pid).ec != std::errc()) return -1;
  return pid;
}

}  // namespace

namespace {

// The moves (from, to) that put passed descriptors at 3, 4, ..., and the highest number they use.
struct PassedFdPlan {
  std::vector<std::pair<int, int>> moves;
  int highest = 2;
};

std::optional<PassedFdPlan> PassedFdMoves(const std::vector<int>& fds) {
  if (fds.empty()) return PassedFdPlan{};
  const int n = static_cast<int>(fds.size());
  const int top = *std::max_element(fds.begin(), fds.end());
  if (*std::min_element(fds.begin(), fds.end()) < 0 || top > INT_MAX - 1 - n) return std::nullopt;
  // The passed descriptors go to 3, 4, ... one after another, each with one move (a move asks
  // the process's descriptor limit again, under a lock its threads share). Only one that a move
  // before it would overwrite goes first to a number above them all and from there.
  PassedFdPlan plan;
  const int spare = std::max(top, 2 + n) + 1;
  std::unordered_map<int, int> staged;
  for (int j = 0; j < n; ++j) {
    const int from = fds[static_cast<std::size_t>(j)];
    // Number 3 + i is written by the move of index i: before this one is read when i < j,
    // harmless when that move is of this same descriptor (left in place).
    const int i = from - 3;
    const bool clobbered = i >= 0 && i < j && fds[static_cast<std::size_t>(i)] != from;
    if (clobbered && !staged.contains(from)) {
      const int at = spare + static_cast<int>(staged.size());
      staged.emplace(from, at);
      plan.moves.emplace_back(from, at);
    }
  }
  for (int i = 0; i < n; ++i) {
    const int from = fds[static_cast<std::size_t>(i)];
    const auto s = staged.find(from);
    plan.moves.emplace_back(s == staged.end() ? from : s->second, 3 + i);
  }
  plan.highest = std::max(2 + n, staged.empty() ? top : spare + static_cast<int>(staged.size()) - 1);
  return plan;
}

// The child's descriptors: its standard streams, the passed ones as 3, 4, ..., nothing else,
// and its folder.
Status PlanFileActions(const SpawnOptions& o, SpawnActions& fa, SpawnFds& fds) {
  MOLVEK_RETURN_IF_ERROR(PlanStdio(o.std_in, 0, fa, fds));
  MOLVEK_RETURN_IF_ERROR(PlanStdio(o.std_out, 1, fa, fds));
  MOLVEK_RETURN_IF_ERROR(PlanStdio(o.std_err, 2, fa, fds));
  if (!o.pass_fds.empty()) {
    if (o.reap_descendants) return Unexpected(Error("exec: descriptors cannot be passed through a reaper"));
    auto moves = PassedFdMoves(o.pass_fds);
    struct rlimit l {};
    if (!moves || ::getrlimit(RLIMIT_NOFILE, &l) != 0 ||
        (l.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(moves->highest) >= l.rlim_cur)) {
      return Unexpected(SyscallError("dup2", EMFILE));
    }
    for (const auto& [from, to] : moves->moves) fa.AddDup2(from, to);
  }
  // Descriptors some library opened without close-on-exec must not leak into the child.
  fa.AddCloseFrom(3 + static_cast<int>(o.pass_fds.size()));
  if (!o.dir.empty()) fa.AddChdir(o.dir);
  return OkStatus();
}

// The child starts with no signal blocked and every disposition at its default, in a group of
// its own when asked.
void PlanAttributes(const SpawnOptions& o, SpawnAttr& attr) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group || o.reap_descendants) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  // Dispositions this process ignores (SIGPIPE, say) would otherwise carry over the exec.
  posix_spawnattr_setsigdefault(attr.get(), &all);
}

// The null-ended array of C strings exec takes, pointing into strings.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Where a tied child waits for a test (SpawnStep as a number; 0 for nowhere), and on what.
std::atomic<int> g_tied_hold{0};
std::string g_tied_hold_fifo;

void HoldHereForTest(SpawnStep at) {
  if (g_tied_hold.load(std::memory_order_relaxed) != static_cast<int>(at)) return;
  const int fd = ::open(g_tied_hold_fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  while (fd >= 0 && ::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) ::close(fd);
}

// What a forked child of Spawn's dies_with_parent needs, prepared before the fork.
struct TiedArgs {
  const char* program;
  const SpawnActions* fa;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  bool group;
  int report;  // written the errno of a step that failed; closed by the exec
};

// The forked child: system calls only. Every signal is blocked here (the parent blocked them
// for the fork), so no handler of the parent's runs before the dispositions are reset.
[[noreturn]] void TiedChildMain(const TiedArgs& a) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (a.group) (void)::setpgid(0, 0);
  HoldHereForTest(SpawnStep::kForked);
  // Tied first, then the parent asked after: a parent that died before the tie was made has
  // handed this process to another, and nothing would end it.
  int err = ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 ? 0 : errno;
  HoldHereForTest(SpawnStep::kTied);
  if (err == 0 && ::getppid() != a.parent) err = ESRCH;
  if (err == 0) err = a.fa->Apply(a.report);
  HoldHereForTest(SpawnStep::kExec);
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(a.program, a.argv, a.envp);
    err = errno;
  }
  const std::int32_t e = err;
  (void)!::write(a.report, &e, sizeof e);
  ::_exit(127);
}

// The thread every tied child is forked on. A child's tie (PR_SET_PDEATHSIG) follows the thread
// that forked it, not the process: forked by a pool's or a run's thread, a sandboxed server
// would be killed as soon as that thread ended. This one lives until the process's statics end,
// which stop and join it; a start asked after that fails rather than waits.
class tiedForker {
 public:
  static tiedForker& Get() {
    static tiedForker forker;
    return forker;
  }
  tiedForker(const tiedForker&) = delete;
  tiedForker& operator=(const tiedForker&) = delete;
  ~tiedForker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Runs job on the forker's thread and answers what it did.
  Result<pid_t> Run(const std::function<Result<pid_t>()>& job) {
    pending p{&job, std::nullopt};
    std::unique_lock lock(mu_);
    if (stopping_) return Unexpected(Error("fork/exec: the process is ending"));
    queue_.push_back(&p);
    cv_.notify_all();
    cv_.wait(lock, [&] { return p.done.has_value(); });
    return std::move(*p.done);
  }

 private:
  struct pending {
    const std::function<Result<pid_t>()>* job;
    std::optional<Result<pid_t>> done;  // written under mu_
  };

  tiedForker() : thread_([this] { Serve(); }) {}

  // Serves until stopped with nothing left asked.
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      pending* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> done = (*next->job)();
      lock.lock();
      next->done.emplace(std::move(done));
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pending*> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is made
};

// Starts a child tied to the calling thread (dies_with_parent; called on the forker's thread);
// its pid, or the errno of why it did not start.
Result<pid_t> SpawnTied(const std::string& program, const SpawnActions& fa, char* const* argv, char* const* envp,
                        bool group) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Unexpected(SyscallError("pipe2", errno));
  // Above every number a step names, so that no step closes or overwrites it before the exec.
  const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, fa.Highest() + 1);
  ::close(report[1]);
  if (high < 0) {
    const int e = errno;
    ::close(report[0]);
    return Unexpected(SyscallError("fcntl", e));
  }
  const TiedArgs args{.program = program.c_str(), .fa = &fa, .argv = argv, .envp = envp, .parent = ::getpid(),
                      .group = group, .report = high};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) TiedChildMain(args);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(high);
  if (pid < 0) {
    ::close(report[0]);
    return Unexpected(PathError("fork/exec", program, fork_errno));
  }
  std::int32_t err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;
  int w;
  while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
  }
  return Unexpected(PathError("fork/exec", program, n == static_cast<ssize_t>(sizeof err) ? err : EIO));
}

// What a reaper reported of its start: the reaper's pid, the spawn's errno (0 once started),
// the child's pid as this process sees it, a pidfd of the child (from inside a namespace) and
// the reaper's end of the report socket.
struct ReaperStart {
  pid_t reaper = -1;
  std::int32_t err = EIO;
  pid_t child = -1;
  int child_fd = -1;
  int report = -1;
};

// One try at starting the reaper: as the first process of a namespace of its own when ns (a
// refused clone falls back to a fork and clears ns).
Result<ReaperStart> TryReaper(ReaperArgs& args, bool& ns, const std::string& program) {
  int report[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
    return Unexpected(SyscallError("socketpair", errno));
  }
  args.ns = ns;
  args.parent = ns ? 0 : ::getpid();
  pid_t pid = -1;
  if (ns) {
    // A copy of this process, as fork makes, that is the first process of a new PID
    // namespace (and of a mount namespace for its /proc; with a user namespace unless root).
    unsigned long flags = SIGCHLD | CLONE_NEWPID | CLONE_NEWNS;
    if (args.user_ns) flags |= CLONE_NEWUSER;
    pid = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
    // A passing shortage (too many processes for now, no memory) refuses this spawn alone; only
    // the kernel's refusal of the namespace turns namespaces off for the process's life.
    if (pid < 0 && (errno == EAGAIN || errno == ENOMEM)) {
      const int clone_errno = errno;
      ::close(report[0]);
      ::close(report[1]);
      return Unexpected(PathError("fork/exec", program, clone_errno));
    }
    if (pid < 0) {
      g_namespaces_refused = true;
      ns = args.ns = false;
      args.parent = ::getpid();
    }
  }
  if (!ns) pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ReaperMain(report[1], args);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Unexpected(PathError("fork/exec", program, fork_errno));
  }
  ReaperStart out{.reaper = pid, .report = report[0]};
  std::int32_t started[2] = {EIO, -1};
  ReportMessage report_msg(started, sizeof started);
  msghdr& msg = report_msg.msg;
  ssize_t n;
  do n = ::recvmsg(report[0], &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&out.child_fd, CMSG_DATA(c), sizeof(int));
  }
  if (n != static_cast<ssize_t>(sizeof started)) started[0] = EIO;
  if (started[0] == 0 && ns && (out.child_fd < 0 || (started[1] = PidOfPidfd(out.child_fd)) <= 0)) started[0] = EIO;
  out.err = started[0];
  out.child = started[1];
  return out;
}

// The reaper started with its child, inside a namespace of its own where the kernel makes one;
// where it refuses (or the namespace cannot be set up), as before, and from then on without
// trying.
Result<ReaperStart> StartReaper(ReaperArgs& args, bool ns, const std::string& program) {
  while (true) {
    MOLVEK_ASSIGN_OR_RETURN(ReaperStart s, TryReaper(args, ns, program));
    if (s.err == 0) return s;
    ::close(s.report);
    if (s.child_fd >= 0) ::close(s.child_fd);
    int w;
    while (::waitpid(s.reaper, &w, 0) < 0 && errno == EINTR) {
    }
    if (s.err == kNoNamespace) {
      g_namespaces_refused = true;
      ns = false;
      continue;
    }
    return Unexpected(PathError("fork/exec", program, s.err));
  }
}

}  // namespace

Result<Process> Spawn(const SpawnOptions& o) {
  if (o.argv.empty() && o.program.empty()) return Unexpected(Error("exec: no command"));
  std::string program = o.program.empty() ? o.argv[0] : o.program;
  if (program.find('/') == std::string::npos) {
    // Never from a folder another user could have put a program in.
    const char* path = std::getenv("PATH");
    MOLVEK_ASSIGN_OR_RETURN(program, LookPathIn(program, TrustedSearchPath(path == nullptr ? "" : path)));
  }
  if (!o.dir.empty()) {
    struct stat st;
    if (::stat(o.dir.c_str(), &st) != 0) return Unexpected(PathError("chdir", o.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Unexpected(PathError("chdir", o.dir, ENOTDIR));
  }
  SpawnActions fa;
  SpawnFds fds;
  MOLVEK_RETURN_IF_ERROR(PlanFileActions(o, fa, fds));
  SpawnAttr attr;
  PlanAttributes(o, attr);
  std::vector<std::string> argv_storage = o.argv.empty() ? std::vector<std::string>{program} : o.argv;
  std::vector<char*> argv = CStrings(argv_storage);
  std::vector<std::string> env_storage = BuildEnv(o);
  std::vector<char*> envp = CStrings(env_storage);

  auto state = std::make_unique<Process::State>();
  pid_t pid = -1;
  // Until its pids are held, a child that ends at once must not be taken for an adoptee.
  std::shared_lock judging(Held().judging);
  if (o.reap_descendants) {
    ReaperArgs args{.program = program.c_str(),
                    .fa = fa.get(),
                    .attr = attr.get(),
                    .argv = argv.data(),
                    .envp = envp.data(),
                    .parent = ::getpid(),
                    .ns = false,
                    .user_ns = ::geteuid() != 0,
                    .uid = ::geteuid(),
                    .gid = ::getegid()};
    MOLVEK_ASSIGN_OR_RETURN(ReaperStart s,
                            StartReaper(args, o.own_pid_namespace && !g_namespaces_refused.load(), program));
    pid = s.reaper;
    Hold(pid);
    state->pid = pid;
    state->pid_held = true;
    state->in_namespace = args.ns;
    if (auto st = ReadStat(pid)) state->reaper_start = st->start;
    Hold(s.child);
    state->target_held = true;
    state->target = s.child;
    state->pgid = s.child;
    state->child_pidfd = s.child_fd >= 0 ? s.child_fd : PidfdOpen(s.child);
    const char ack = 1;
    (void)!::send(s.report, &ack, 1, MSG_NOSIGNAL);
    state->report_fd = s.report;
    SetNonBlocking(s.report);
  } else {
    if (o.dies_with_parent) {
      MOLVEK_ASSIGN_OR_RETURN(pid, tiedForker::Get().Run([&] {
                                return SpawnTied(program, fa, argv.data(), envp.data(), o.new_process_group);
                              }));
    } else {
      const int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
      if (rc != 0) return Unexpected(PathError("fork/exec", program, rc));
    }
    Hold(pid);
    state->pid_held = true;
    state->target = pid;
    state->pgid = o.new_process_group ? pid : 0;
  }
  state->pid = pid;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd < 0) state->pidfd = -1;
  if (fds.parent[0] >= 0) state->in = std::make_unique<PipeWriter>(std::exchange(fds.parent[0], -1));
  if (fds.parent[1] >= 0) state->out = std::make_unique<PipeReader>(std::exchange(fds.parent[1], -1));
  if (fds.parent[2] >= 0) state->err = std::make_unique<PipeReader>(std::exchange(fds.parent[2], -1));
  return Process(std::move(state));
}

void HoldTiedChildrenAtForTest(SpawnStep at, std::string fifo) {
  g_tied_hold_fifo = std::move(fifo);
  g_tied_hold.store(static_cast<int>(at), std::memory_order_relaxed);
}

void CollectedStreams(SpawnOptions& options, bool has_input) {
  if (options.std_in.kind == Stdio::Kind::kInherit) options.std_in = has_input ? Stdio::Pipe() : Stdio::Null();
  if (options.std_out.kind == Stdio::Kind::kInherit) options.std_out = Stdio::Pipe();
  if (options.std_err.kind == Stdio::Kind::kInherit) options.std_err = Stdio::Pipe();
}

Result<RunResult> RunCommand(const Context& ctx, SpawnOptions options, std::size_t max_output, std::string_view input) {
  CollectedStreams(options, !input.empty());
  MOLVEK_ASSIGN_OR_RETURN(Process p, Spawn(options));
  return Collect(ctx, p, max_output, input);
}

Result<RunResult> Collect(const Context& ctx, Process& p, std::size_t max_output, std::string_view input) {
  RunResult result;
  auto abandon = [&](const Error& err) -> Result<RunResult> {
    (void)p.KillGroup();
    // Under a reaper that was stopped the wait would not end: the sweep reaps it, bounded.
    (void)p.SweepDescendants();
    (void)p.Wait(Background());
    return Unexpected(err);
  };

  PipeWriter* in = p.Stdin();
  PipeReader* readers[2] = {p.Stdout(), p.Stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  bool* truncated[2] = {&result.out_truncated, &result.err_truncated};
  if (in != nullptr && input.empty()) in->Close();
  Waker waker(ctx);
  char buf[16384];
  while (true) {
    std::vector<pollfd> fds;
    if (in != nullptr && in->Fd() >= 0) fds.push_back({in->Fd(), POLLOUT, 0});
    for (PipeReader* r : readers) {
      if (r != nullptr && r->Fd() >= 0) fds.push_back({r->Fd(), POLLIN, 0});
    }
    if (fds.empty()) break;
    if (Status st = waker.Poll(fds); !st) return abandon(st.error());
    for (const pollfd& pfd : fds) {
      if (pfd.revents == 0) continue;
      if (in != nullptr && pfd.fd == in->Fd()) {
        const ssize_t n = WriteNoSigpipe(pfd.fd, input.data(), input.size());
        if (n >= 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EAGAIN && errno != EINTR) {
          // A child that stops reading its input early is not an error (Go ignores EPIPE too).
          if (errno != EPIPE) return abandon(PathError("write", "|1", errno));
          input = {};
        }
        if (input.empty()) in->Close();
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        PipeReader* r = readers[i];
        if (r == nullptr || pfd.fd != r->Fd()) continue;
        const ssize_t n = ::read(pfd.fd, buf, sizeof(buf));
        if (n == 0) {
          r->Close();
        } else if (n > 0) {
          const std::size_t room = max_output - std::min(max_output, sinks[i]->size());
          const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
          sinks[i]->append(buf, keep);
          if (keep < static_cast<std::size_t>(n)) *truncated[i] = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return abandon(PathError("read", "|0", errno));
        }
      }
    }
  }
  auto status = p.Wait(ctx);
  if (!status) return abandon(status.error());
  result.status = *status;
  return result;
}

// ---- LookPath

const Error& ErrExecNotFound() {
  static const Error e("executable file not found in $PATH");
  return e;
}

const Error& ErrExecDot() {
  static const Error e("cannot run executable found relative to current directory");
  return e;
}

namespace {

Status FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Unexpected(PathError("stat", file, errno));
  if (S_ISDIR(st.st_mode)) return Unexpected(ErrnoError(EISDIR));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return OkStatus();
  const int err = errno;
  if (err != ENOSYS && err != EPERM) return Unexpected(ErrnoError(err));
  if ((st.st_mode & 0111) != 0) return OkStatus();
  return Unexpected(ErrnoError(EACCES));
}

Error ExecError(std::string_view name, const Error& cause) {
  return Error("exec: " + Quote(name) + ": " + cause.Message()).WithCause(cause);
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    Status st = FindExecutable(file);
    if (!st) return Unexpected(ExecError(name, st.error()));
    return file;
  }
  for (std::string dir : SplitList(path_list)) {
    if (dir.empty()) dir.assign(1, '.');
    std::string path = Join(dir, file);
    if (FindExecutable(path)) {
      if (!IsAbs(path)) return Unexpected(ExecError(name, ErrExecDot()));
      return path;
    }
  }
  return Unexpected(ExecError(name, ErrExecNotFound()));
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path == nullptr ? "" : path);
}

ProcessFigures CurrentProcessFigures() {
  ProcessFigures f;
  const Result<std::string> status = ReadFile("/proc/self/status", 64 << 10);
  if (!status) return f;
  auto field = [&](std::string_view key) -> std::uint64_t {
    const std::size_t at = status->find(key);
    if (at == std::string::npos) return 0;
    std::size_t i = at + key.size();
    while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
    std::uint64_t v = 0;
    std::from_chars(status->data() + i, status->data() + status->size(), v);
    return v;
  };
  f.threads = static_cast<std::int64_t>(field("\nThreads:"));
  f.resident_bytes = field("\nVmRSS:") * 1024;  // in kB
  return f;
}

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace molvek::base
