#include "internal/tools/sandbox/pending_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools::sandbox {
namespace {

// Fields are separated by NUL, which no path holds: the record keeps names byte for byte.
// The third form holds the end of the command (two fixed-width fields right after the magic,
// written in place once its tree is gone); the second adds what the walk before the command
// could not check; the earlier forms are still read, from a program that died before an update.
// The fourth form adds the command's private folders (in the data folder), which a sweep of a
// command whose writer died removes.
constexpr std::string_view kMagic = "molvek-sandbox-sweep-4";
constexpr std::string_view kMagicThird = "molvek-sandbox-sweep-3";
constexpr std::string_view kMagicSecond = "molvek-sandbox-sweep-2";
constexpr std::string_view kMagicFirst = "molvek-sandbox-sweep-1";
constexpr std::size_t kEndSecondsWidth = 20;
constexpr std::size_t kEndNanosWidth = 9;
// The end the keeper or its owner writes lies this far after the tree's end: a clock stepped
// back a little meanwhile is covered by it.
constexpr std::chrono::seconds kEndSlack{2};
constexpr std::string_view kSuffix = ".sweep";
constexpr std::string_view kAliveSuffix = ".alive";
constexpr std::string_view kTempSuffix = ".sweep.tmp";
constexpr std::size_t kEntryFields = 12;
constexpr std::size_t kFirstEntryFields = 10;  // without the entry's folder
constexpr std::size_t kMaxRecordBytes = 64u << 20;

void Field(std::string& out, std::string_view v) {
  out.append(v);
  out.push_back('\0');
}

template <typename T>
void Number(std::string& out, T v) {
  Field(out, std::to_string(v));
}

std::string Encode(const std::vector<seatbeltWriteRoot>& roots, const std::vector<nestedMetadataEntry>& before,
                   const struct timespec& since, const std::vector<std::string>& placeholders,
                   const std::vector<std::string>& unchecked, std::string_view owner,
                   const std::vector<std::string>& privateFolders) {
  std::string out;
  Field(out, kMagic);
  Field(out, std::string(kEndSecondsWidth, '0'));  // the end, not known yet
  Field(out, std::string(kEndNanosWidth, '0'));
  Number(out, since.tv_sec);
  Number(out, since.tv_nsec);
  std::size_t n = 0;
  for (const seatbeltWriteRoot& w : roots) n += w.protectMetadata ? 1 : 0;
  Number(out, n);
  for (const seatbeltWriteRoot& w : roots) {
    if (w.protectMetadata) Field(out, w.path);
  }
  Number(out, placeholders.size());
  for (const std::string& p : placeholders) Field(out, p);
  Number(out, unchecked.size());
  for (const std::string& u : unchecked) Field(out, u);
  Field(out, owner);
  Number(out, privateFolders.size());
  for (const std::string& p : privateFolders) Field(out, p);
  for (const nestedMetadataEntry& e : before) {
    Field(out, e.root);
    Field(out, e.rel);
    Number(out, static_cast<std::uint64_t>(e.dev));
    Number(out, static_cast<std::uint64_t>(e.ino));
    Number(out, int(e.link));
    Number(out, int(e.gitFile));
    Number(out, int(e.inRepository));
    Number(out, int(e.dir));
    Number(out, e.ctime.tv_sec);
    Number(out, e.ctime.tv_nsec);
    Number(out, static_cast<std::uint64_t>(e.parentDev));
    Number(out, static_cast<std::uint64_t>(e.parentIno));
  }
  return out;
}

struct decoded {
  seatbeltRoots roots;
  std::vector<std::string> placeholders;
  std::vector<std::string> unchecked;  // by the walk before the command
  std::string owner;                   // whose run the command was
  std::vector<std::string> privateFolders;
  std::vector<nestedMetadataEntry> before;
  struct timespec since {};
  struct timespec until {};  // the command's end; zero when not written
};

template <typename T>
bool Parse(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The fields of data; false for a record cut short.
bool SplitFields(std::string_view data, std::vector<std::string_view>& f) {
  while (!data.empty()) {
    const std::size_t nul = data.find('\0');
    if (nul == std::string_view::npos) return false;
    f.push_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  return true;
}

bool Decode(std::string_view data, decoded& out) {
  std::vector<std::string_view> f;
  if (!SplitFields(data, f)) return false;
  if (f.empty() || (f[0] != kMagic && f[0] != kMagicThird && f[0] != kMagicSecond && f[0] != kMagicFirst)) {
    return false;
  }
  // The end's two fields, from the third form on, come before the rest.
  const std::size_t h = f[0] == kMagic || f[0] == kMagicThird ? 2 : 0;
  if (h != 0 && (f.size() < 3 || !Parse(f[1], out.until.tv_sec) || !Parse(f[2], out.until.tv_nsec))) return false;
  // A count, then that many fields, from at; false when the fields run out.
  std::size_t at = 3 + h;
  auto list = [&](std::vector<std::string_view>& into) {
    std::size_t n = 0;
    if (at >= f.size() || !Parse(f[at], n) || n > f.size() - at - 1) return false;
    into.assign(f.begin() + static_cast<std::ptrdiff_t>(at + 1), f.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
    at += 1 + n;
    return true;
  };
  if (f.size() < 3 + h || !Parse(f[1 + h], out.since.tv_sec) || !Parse(f[2 + h], out.since.tv_nsec)) {
    return false;
  }
  std::vector<std::string_view> roots, placeholders, unchecked, private_folders;
  if (!list(roots) || !list(placeholders)) return false;
  if (f[0] != kMagicFirst) {
    if (!list(unchecked) || at >= f.size()) return false;
    out.owner = std::string(f[at++]);
  }
  if (f[0] == kMagic && !list(private_folders)) return false;
  out.privateFolders.assign(private_folders.begin(), private_folders.end());
  const std::size_t width = f[0] != kMagicFirst ? kEntryFields : kFirstEntryFields;
  if ((f.size() - at) % width != 0) return false;
  for (std::string_view r : roots) out.roots.write.push_back({.path = std::string(r), .protectMetadata = true});
  out.placeholders.assign(placeholders.begin(), placeholders.end());
  out.unchecked.assign(unchecked.begin(), unchecked.end());
  for (std::size_t i = at; i < f.size(); i += width) {
    nestedMetadataEntry e{.root = std::string(f[i]), .rel = std::string(f[i + 1])};
    std::uint64_t dev = 0, ino = 0;
    int link = 0, git = 0, repo = 0, dir = 0;
    if (!Parse(f[i + 2], dev) || !Parse(f[i + 3], ino) || !Parse(f[i + 4], link) || !Parse(f[i + 5], git) ||
        !Parse(f[i + 6], repo) || !Parse(f[i + 7], dir) || !Parse(f[i + 8], e.ctime.tv_sec) ||
        !Parse(f[i + 9], e.ctime.tv_nsec)) {
      return false;
    }
    e.dev = static_cast<dev_t>(dev);
    e.ino = static_cast<ino_t>(ino);
    e.link = link != 0;
    e.gitFile = git != 0;
    e.inRepository = repo != 0;
    e.dir = dir != 0;
    std::uint64_t parent_dev = 0, parent_ino = 0;
    if (width == kEntryFields && (!Parse(f[i + 10], parent_dev) || !Parse(f[i + 11], parent_ino))) return false;
    e.parentDev = static_cast<dev_t>(parent_dev);
    e.parentIno = static_cast<ino_t>(parent_ino);
    out.before.push_back(std::move(e));
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

namespace {

constexpr std::size_t kEndMarkBytes = kEndSecondsWidth + 1 + kEndNanosWidth;

// The end's two fields as they are written in place, for an end at now and the slack: digits
// only, so safe in a forked child.
void EndMark(struct timespec now, char (&out)[kEndMarkBytes]) {
  now.tv_sec += kEndSlack.count();
  auto digits = [](char* at, std::size_t width, unsigned long long v) {
    for (std::size_t i = width; i-- > 0; v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  digits(out, kEndSecondsWidth, now.tv_sec < 0 ? 0 : static_cast<unsigned long long>(now.tv_sec));
  out[kEndSecondsWidth] = '\0';
  digits(out + kEndSecondsWidth + 1, kEndNanosWidth, static_cast<unsigned long long>(now.tv_nsec));
}

// Writes the end, now, in the record fd.
void WriteEnd(int fd) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  char mark[kEndMarkBytes];
  EndMark(now, mark);
  if (::pwrite(fd, mark, sizeof mark, static_cast<off_t>(kMagic.size() + 1)) == static_cast<ssize_t>(sizeof mark)) {
    (void)::fdatasync(fd);
  }
}


// A command's private folder as the sandbox makes it: an execution-* folder below a sandbox home
// (linux-sandbox), named whole. Whatever else a record names is not the sweep's to remove.
bool InSandboxHome(std::string_view path) {
  if (!path.starts_with('/') || !base::Base(path).starts_with("execution-")) return false;
  bool home = false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    home = home || part == "linux-sandbox";
    at = end + 1;
  }
  return home;
}

// The decimal number name holds, or -1 when it holds anything else.
long NumberNamed(const char* name) {
  long n = 0;
  if (*name == '\0') return -1;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || n > 1'000'000'000) return -1;
    n = n * 10 + (*c - '0');
  }
  return n;
}

// Whether the process of /proc's folder pid holds a descriptor of the file want describes.
bool HoldsFile(int proc, const char* pid, const struct stat& want) {
  char path[32];
  const std::size_t len = ::strnlen(pid, 16);
  if (len >= 16) return false;
  std::memcpy(path, pid, len);
  std::memcpy(path + len, "/fd", 4);
  const int fds = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;
  bool holds = false;
  alignas(8) char buf[4096];
  long n;
  while (!holds && (n = ::syscall(SYS_getdents64, fds, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n && !holds;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      struct stat st {};
      holds = NumberNamed(d->d_name) >= 0 && ::fstatat(fds, d->d_name, &st, 0) == 0 && st.st_dev == want.st_dev &&
              st.st_ino == want.st_ino;
      at += d->d_reclen;
    }
  }
  ::close(fds);
  return holds;
}

// Kills every other process that holds the record's pipe: the command line and what of the
// command's tree holds it (bwrap keeps it outside the sandbox and in the first process of the
// sandbox's PID namespace, whose end ends all the rest). For a keeper whose owner is gone: a
// command whose start that owner's death cut short can be past the ties that end it with its
// owner (bwrap's own, between its fork and its tie), and nothing else would end it. System
// calls only.
void KillPipeHolders(int alive) {
  struct stat want {};
  if (::fstat(alive, &want) != 0) return;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  const long self = ::getpid();
  alignas(8) char buf[8192];
  long n;
  while ((n = ::syscall(SYS_getdents64, proc, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      const long pid = NumberNamed(d->d_name);
      if (pid > 1 && pid != self && HoldsFile(proc, d->d_name, want)) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
      at += d->d_reclen;
    }
  }
  ::close(proc);
}

// Removes the folder name beneath parent and everything in it, following no link, with system
// calls only (a keeper's); what lies deeper than the bound stays for the next start's sweep.
void RemoveTreeAt(int parent, const char* name, int depth) {
  constexpr int kMaxDepth = 32;
  const int fd = depth > kMaxDepth ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (depth <= kMaxDepth) (void)::unlinkat(parent, name, 0);
    return;
  }
  alignas(8) char buf[1024];
  // Entries removed while the folder is read may hide others from that read: read again.
  for (int pass = 0; pass < 4; ++pass) {
    (void)::lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        if (::strcmp(d->d_name, ".") == 0 || ::strcmp(d->d_name, "..") == 0) continue;
        if (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN) {
          RemoveTreeAt(fd, d->d_name, depth + 1);
        } else {
          (void)::unlinkat(fd, d->d_name, 0);
        }
      }
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) break;
  }
  ::close(fd);
}

// What a keeper whose owner is gone removes once the command's tree has ended: the
// placeholders (each only while still empty and unbound; what the owner forked, the command's
// reaper, may hold their locks a moment longer) and the command's private folders.
void RemoveLeftBehind(const std::vector<std::string>& placeholders, const std::vector<std::string>& private_folders) {
  for (const std::string& p : placeholders) (void)removeUnboundPlaceholder(p.c_str(), 100);
  for (const std::string& p : private_folders) RemoveTreeAt(AT_FDCWD, p.c_str(), 0);
}

// Whether the keeper's owner is gone, once the tree has ended: waited for, never guessed from a
// moment's look. Its owner alive takes the end over with a byte on control as it sees its
// command end; gone, its process's descriptor (owner_end) reads as ended, or control as closed
// once the last copy of it (one a fork of the owner's holds until it ends) is gone.
bool OwnerGone(int control, int owner_end) {
  char byte;
  for (;;) {
    pollfd p[2] = {{control, POLLIN, 0}, {owner_end, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return true;
    if (rc <= 0) continue;
    if (p[1].revents != 0) return true;
    const ssize_t n = ::recv(control, &byte, 1, MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return true;
  }
}

// How often, and how long after each try, a keeper whose owner is gone kills what still holds
// the pipe: a start cut short may fork its next process after a try.
constexpr int kHolderKills = 50;
constexpr int kHolderKillPauseMs = 200;

// The keeper: a forked child of a threaded program, so only system calls. It holds the record
// (a descriptor of its own: the owner's lock is not shared, so it drops with the owner) and
// writes its end once every holder of alive's other end (the command line and all of the
// command's tree) is gone: the end is read from the tree, never from a clock, so a keeper
// stopped or killed writes none, and the window of its record stays open until a sweep finds
// the tree gone. A byte on control is its owner taking the end
// over; control closed with no byte, or the owner's process ended, is its owner gone, when it
// waits on for the tree, or goes if the command never started. In a session of its own, a stop
// or interrupt of the owner's terminal group does not reach it. Once the tree has ended it waits
// for its owner's word or its end, whichever comes (OwnerGone); its owner gone, it removes the
// placeholders (each only while still empty: rmdir) and the command's private folders, so
// nothing of the command's stays in the user's folders whatever ended its owner and however
// close the owner's end and the tree's lie; the owner alive removes them itself, as the last of
// its commands that holds them. Its owner gone while the command runs, it ends the command
// (KillPipeHolders): no command outlives the molvek that started it, whatever moment of its
// start the owner's death lands on. placeholders and private_folders: paths made before fork.
[[noreturn]] void KeeperMain(int record, int alive, int control, pid_t parent,
                             const std::vector<std::string>& placeholders,
                             const std::vector<std::string>& private_folders) {
  int keep[3] = {record, alive, control};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 0;
  for (int k : keep) {
    if (static_cast<unsigned>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0u);
    from = static_cast<unsigned>(k) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
  (void)::setsid();
  // Ready: it holds nothing of its owner's any more (the record's lock among it), so a keeper
  // stopped from here on cannot keep the record looking held.
  if (::send(control, "r", 1, MSG_NOSIGNAL) != 1) ::_exit(1);
  bool owner = true, started = false;
  int kills = 0;
  char buf[4096];
  // The owner's end, read from the process itself too: what it forked and did not exec yet
  // holds a copy of control.
  const int owner_end = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  for (;;) {
    pollfd p[3] = {{alive, POLLIN, 0}, {owner ? control : -1, POLLIN, 0}, {owner ? owner_end : -1, POLLIN, 0}};
    const bool killing = !owner && started && kills < kHolderKills;
    if (killing) {
      KillPipeHolders(alive);
      ++kills;
    }
    const int rc = ::poll(p, 3, killing ? kHolderKillPauseMs : -1);
    if (rc < 0 && errno != EINTR) ::_exit(1);
    if (rc <= 0) continue;
    if (p[0].revents != 0) {
      const ssize_t n = ::read(alive, buf, sizeof buf);
      if (n > 0) started = true;
      if (n == 0) {  // no holder is left: the tree has ended
        WriteEnd(record);
        if (!owner || OwnerGone(control, owner_end)) RemoveLeftBehind(placeholders, private_folders);
        ::_exit(0);
      }
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(control, buf, 1);
      if (n > 0) ::_exit(0);
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) owner = false;
    }
    if (owner && p[2].revents != 0) owner = false;
    // Its owner died before the command started: nobody starts it now, so its window ends, and
    // what was made for it goes.
    if (!owner && !started) {
      WriteEnd(record);
      RemoveLeftBehind(placeholders, private_folders);
      ::_exit(0);
    }
  }
}

}  // namespace

int OpenRecordPipe(const std::string& path, int flags) {
  auto folder = base::OpenOwnDir(base::Dir(path));
  if (!folder) {
    errno = base::ErrnoOf(folder.error()) == 0 ? EIO : base::ErrnoOf(folder.error());
    return -1;
  }
  return ::openat(folder->Fd(), base::Base(path).c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

pendingSweep::pendingSweep(pendingSweep&& o) noexcept
    : path_(std::move(o.path_)), alive_(std::move(o.alive_)), fd_(o.fd_), keeper_(o.keeper_), control_(o.control_) {
  o.fd_ = -1;
  o.keeper_ = -1;
  o.control_ = -1;
}

pendingSweep::~pendingSweep() {
  // As if this program died with no command started: an unfinished record stays for the next
  // start, its window open.
  StopKeeper(/*kill=*/true);
  if (!alive_.empty()) (void)base::RemoveOwnFile(alive_);
  if (fd_ >= 0) ::close(fd_);
}

void pendingSweep::StopKeeper(bool kill) {
  if (control_ >= 0) {
    if (!kill) (void)::send(control_, "e", 1, MSG_NOSIGNAL);
    ::close(control_);
    control_ = -1;
  }
  if (keeper_ > 0) {
    // Ended in either case: one stopped from outside never reads its byte, and the owner that
    // takes the end over writes it itself.
    ::kill(keeper_, SIGKILL);
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    keeper_ = -1;
  }
}

void pendingSweep::Ended() {
  if (fd_ < 0) return;
  StopKeeper(/*kill=*/false);
  WriteEnd(fd_);
}

base::Result<pendingSweep> pendingSweep::Record(std::string_view dir_view, const std::vector<seatbeltWriteRoot>& roots,
                                                const std::vector<nestedMetadataEntry>& before,
                                                const struct timespec& since,
                                                const std::vector<std::string>& placeholders,
                                                const std::vector<std::string>& unchecked, std::string_view owner,
                                                const std::vector<std::string>& privateFolders) {
  const std::string dir(dir_view);
  auto fail = [&](std::string_view what, int e) {
    return base::Unexpected(base::Error("Linux command sandbox cannot record the clean-up of this command in " + dir +
                                        ": " + std::string(what) + ": " + base::ErrnoText(e)));
  };
  if (auto made = base::OpenOwnDir(dir, /*create=*/true, 0700); !made) {
    return base::Unexpected(base::Error("Linux command sandbox cannot record the clean-up of this command: " +
                                        made.error().Message()));
  }
  std::string name, temp, path;
  pendingSweep out;
  // A sweep of another start removes an unlocked temporary unread: one taken between its
  // creation and its lock is made again under a new name.
  for (int attempt = 0;; ++attempt) {
    name = base::NewID("sweep", 24);
    temp = base::Join(dir, name + std::string(kTempSuffix));
    path = base::Join(dir, name + std::string(kSuffix));
    auto created = base::OpenOwnFile(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!created) return fail("create", base::ErrnoOf(created.error()));
    out.fd_ = created->Release();
    // Held until the sweep is done.
    if (::flock(out.fd_, LOCK_EX) != 0) {
      const int e = errno;
      (void)base::RemoveOwnFile(temp);
      return fail("lock", e);
    }
    struct stat st {};
    if (::fstat(out.fd_, &st) != 0) {
      const int e = errno;
      (void)base::RemoveOwnFile(temp);
      return fail("lock", e);
    }
    if (st.st_nlink > 0) break;
    ::close(out.fd_);
    out.fd_ = -1;
    if (attempt == 3) return fail("create", ENOENT);
  }
  int e = 0;
  if (!WriteAll(out.fd_, Encode(roots, before, since, placeholders, unchecked, owner, privateFolders)) || ::fsync(out.fd_) != 0) {
    e = errno;
  } else if (base::Status moved = base::RenameOwnFile(temp, path); !moved) {
    e = base::ErrnoOf(moved.error());
  }
  if (e != 0) {
    (void)base::RemoveOwnFile(temp);
    return fail("write", e);
  }
  (void)base::SyncOwnDir(dir);
  out.path_ = path;
  // The command line opens alive for the command's tree; the keeper holds its other end.
  const std::string alive = base::Join(dir, name + std::string(kAliveSuffix));
  int control[2] = {-1, -1};
  int alive_fd = -1;
  auto kept = base::OpenOwnFile(path, O_RDWR);
  if (!kept) {
    e = base::ErrnoOf(kept.error());
  } else if (auto folder = base::OpenOwnDir(dir); !folder) {
    e = base::ErrnoOf(folder.error());
  } else if (::mkfifoat(folder->Fd(), base::Base(alive).c_str(), 0600) != 0) {
    e = errno;
  } else if (out.alive_ = alive; (alive_fd = OpenRecordPipe(alive, O_RDONLY)) < 0 ||
             ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    e = errno;
  } else {
    const pid_t self = ::getpid();
    std::vector<std::string> own_folders;
    for (const std::string& p : privateFolders) {
      if (InSandboxHome(p)) own_folders.push_back(p);
    }
    out.keeper_ = ::fork();
    if (out.keeper_ == 0) KeeperMain(kept->Fd(), alive_fd, control[0], self, placeholders, own_folders);
    if (out.keeper_ < 0) e = errno;
  }
  if (alive_fd >= 0) ::close(alive_fd);
  if (control[0] >= 0) ::close(control[0]);
  out.control_ = control[1];
  // The keeper says when it has let go of what it inherited; one that never does (stopped from
  // outside before it could) fails the record, and no command starts unkept.
  if (e == 0) {
    pollfd ready{out.control_, POLLIN, 0};
    char byte = 0;
    int rc;
    while ((rc = ::poll(&ready, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (rc != 1 || ::recv(out.control_, &byte, 1, MSG_DONTWAIT) != 1 || byte != 'r') e = rc == 0 ? ETIMEDOUT : EPIPE;
  }
  if (e != 0) {
    out.Finish();
    return fail("keep", e);
  }
  return out;
}

void pendingSweep::Finish() {
  StopKeeper(/*kill=*/false);
  if (!alive_.empty()) (void)base::RemoveOwnFile(alive_);
  if (fd_ < 0) return;
  (void)base::RemoveOwnFile(path_);
  ::close(fd_);
  fd_ = -1;
}

std::string pendingSweepAside(std::string_view dir) { return dir.empty() ? std::string() : base::Join(dir, "moved"); }

std::vector<std::string> suspectPaths(const std::vector<uncheckedPath>& unchecked) {
  std::vector<std::string> out;
  out.reserve(unchecked.size());
  for (const uncheckedPath& u : unchecked) out.push_back(u.path);
  return out;
}

namespace {

constexpr std::string_view kSuspectMagic = "molvek-sandbox-suspects-1";

std::string SuspectFile(std::string_view dir, std::string_view root) {
  return base::Join(base::Join(dir, "suspect"), workspaceStateName(root));
}

bool AtOrBelowRoot(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
}

}  // namespace

std::vector<uncheckedPath> loadSuspects(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots) {
  std::vector<uncheckedPath> out;
  if (dir.empty()) return out;
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata) continue;
    auto data = base::ReadOwnFile(SuspectFile(dir, w.path), kMaxRecordBytes);
    if (!data) continue;
    std::vector<std::string_view> f;
    for (std::string_view rest = *data; !rest.empty();) {
      const std::size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) break;
      f.push_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    if (f.empty() || f[0] != kSuspectMagic) continue;
    for (std::size_t i = 1; i + 2 < f.size(); i += 3) {
      out.push_back({.path = std::string(f[i + 1]), .why = std::string(f[i + 2]), .foreign = f[i] == "1"});
    }
  }
  return out;
}

void saveSuspects(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots,
                  const std::vector<uncheckedPath>& unchecked) {
  if (dir.empty()) return;
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata) continue;
    std::string data;
    Field(data, kSuspectMagic);
    bool any = false;
    for (const uncheckedPath& u : unchecked) {
      if (!AtOrBelowRoot(u.path, w.path)) continue;
      any = true;
      Field(data, u.foreign ? "1" : "0");
      Field(data, u.path);
      Field(data, u.why);
    }
    const std::string file = SuspectFile(dir, w.path);
    if (!any) {
      (void)base::RemoveOwnFile(file);  // this program's own note, seen through now
      continue;
    }
    (void)base::WriteOwnFileAtomic(file, data, {.mode = 0600, .create_dirs = true});
  }
}

namespace {

// The lists of moves of these workspaces whose sweep was cut short (no end line, nobody
// holding them): what they name as moved and still finds there, with the renames made inside
// each copy, ended now so that it is named once.
metadataSweep ClaimCutShortLists(const std::string& dir, const std::vector<seatbeltWriteRoot>& roots) {
  metadataSweep out;
  const std::string aside = pendingSweepAside(dir);
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata) continue;
    const std::string folder = base::Join(aside, workspaceStateName(w.path));
    auto stamps = base::ReadOwnDir(folder);
    if (!stamps) continue;
    for (const base::DirEntry& stamp : *stamps) {
      const std::string list = base::Join(base::Join(folder, stamp.name), "MOVED");
      auto opened = base::OpenOwnFile(list, O_RDWR);
      if (!opened) continue;
      const int fd = opened->Fd();
      struct stat st {};
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 ||
          static_cast<std::size_t>(st.st_size) > kMaxRecordBytes) {
        continue;
      }
      std::string data(static_cast<std::size_t>(st.st_size), '\0');
      if (::pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) continue;
      if (std::optional<metadataSweep> claimed = claimMovedList(fd, list, data)) appendSweep(out, std::move(*claimed));
    }
  }
  return out;
}

}  // namespace

namespace {

constexpr std::string_view kNoteMagic = "molvek-sandbox-note-1";
constexpr std::string_view kNoteSuffix = ".note";

std::string NoteFolder(std::string_view dir) { return base::Join(dir, "notes"); }

// What of sweep belongs to the workspace root.
metadataSweep PartOf(const metadataSweep& sweep, std::string_view root, std::string_view aside) {
  metadataSweep out;
  for (const movedEntry& m : sweep.moved) {
    if (AtOrBelowRoot(m.from, root)) out.moved.push_back(m);
  }
  for (const std::string& r : sweep.restored) {
    if (AtOrBelowRoot(r, root)) out.restored.push_back(r);
  }
  for (const uncheckedPath& u : sweep.unchecked) {
    if (AtOrBelowRoot(u.path, root)) out.unchecked.push_back(u);
  }
  const std::string lists = base::Join(aside, workspaceStateName(root));
  for (const std::string& l : sweep.lists) {
    if (AtOrBelowRoot(l, lists)) out.lists.push_back(l);
  }
  return out;
}

std::string EncodeNote(std::string_view root, std::string_view owner, const metadataSweep& n) {
  std::string out;
  Field(out, kNoteMagic);
  Field(out, root);
  Field(out, owner);
  Number(out, n.moved.size());
  for (const movedEntry& m : n.moved) {
    Field(out, m.from);
    Field(out, m.to);
    Field(out, m.putBack);
  }
  Number(out, n.restored.size());
  for (const std::string& r : n.restored) Field(out, r);
  Number(out, n.unchecked.size());
  for (const uncheckedPath& u : n.unchecked) {
    Field(out, u.foreign ? "1" : "0");
    Field(out, u.path);
    Field(out, u.why);
  }
  Number(out, n.lists.size());
  for (const std::string& l : n.lists) Field(out, l);
  return out;
}

// The note, when it is one of root's for owner.
bool DecodeNote(std::string_view data, std::string_view root, std::string_view owner, metadataSweep& out) {
  std::vector<std::string_view> f;
  if (!SplitFields(data, f)) return false;
  if (f.size() < 3 || f[0] != kNoteMagic || f[1] != root || !SamePrincipal(f[2], owner)) return false;
  std::size_t at = 3;
  auto count = [&](std::size_t width, std::size_t& n) {
    return at < f.size() && Parse(f[at++], n) && n <= (f.size() - at) / width;
  };
  std::size_t n = 0;
  if (!count(3, n)) return false;
  for (std::size_t i = 0; i < n; ++i, at += 3) {
    out.moved.push_back({.from = std::string(f[at]), .to = std::string(f[at + 1]), .putBack = std::string(f[at + 2])});
  }
  if (!count(1, n)) return false;
  for (std::size_t i = 0; i < n; ++i) out.restored.emplace_back(f[at++]);
  if (!count(3, n)) return false;
  for (std::size_t i = 0; i < n; ++i, at += 3) {
    out.unchecked.push_back({.path = std::string(f[at + 1]), .why = std::string(f[at + 2]), .foreign = f[at] == "1"});
  }
  if (!count(1, n)) return false;
  for (std::size_t i = 0; i < n; ++i) out.lists.emplace_back(f[at++]);
  return at == f.size();
}

}  // namespace

void keepSweepNotes(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots, std::string_view owner,
                    const metadataSweep& sweep) {
  if (dir.empty()) return;
  std::vector<std::string> seen;
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata || std::find(seen.begin(), seen.end(), w.path) != seen.end()) continue;
    seen.push_back(w.path);
    const metadataSweep part = PartOf(sweep, w.path, pendingSweepAside(dir));
    if (part.moved.empty() && part.unchecked.empty() && part.restored.empty()) continue;
    const std::string file =
        base::Join(NoteFolder(dir), workspaceStateName(w.path) + "-" + base::NewID("", 16).substr(1) + std::string(kNoteSuffix));
    const bool kept =
        base::WriteOwnFileAtomic(file, EncodeNote(w.path, owner, part), {.mode = 0600, .create_dirs = true}).has_value();
    // The log has it whether or not a run of that workspace comes to tell it.
    logging::Default().Warn("sandbox sweep after a command cut short", "workspace", w.path, "moved_aside",
                            static_cast<int>(part.moved.size()), "unchecked", static_cast<int>(part.unchecked.size()),
                            "lists", base::JoinStrings(part.lists, ", "), "note_kept", kept);
  }
}

metadataSweep takeSweepNotes(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots, std::string_view owner) {
  metadataSweep out;
  if (dir.empty()) return out;
  auto entries = base::ReadOwnDir(NoteFolder(dir));
  if (!entries) return out;
  std::vector<std::string> seen;
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata || std::find(seen.begin(), seen.end(), w.path) != seen.end()) continue;
    seen.push_back(w.path);
    const std::string prefix = workspaceStateName(w.path) + "-";
    for (const base::DirEntry& e : *entries) {
      if (!e.name.starts_with(prefix) || !e.name.ends_with(kNoteSuffix)) continue;
      const std::string file = base::Join(NoteFolder(dir), e.name);
      auto data = base::ReadOwnFile(file, kMaxRecordBytes);
      metadataSweep note;
      // Told once: whoever removes it tells it.
      if (!data || !DecodeNote(*data, w.path, owner, note) || !base::RemoveOwnFile(file)) continue;
      appendSweep(out, std::move(note));
    }
  }
  return out;
}

namespace {

// Whether some process still holds the record's pipe for writing: bwrap holds it while the
// command's PID namespace has a process, and the command line's tree while it runs. Read from
// the pipe itself (no writer left reads as its end), so a keeper stopped or gone does not decide.
// A pipe that is not this user's own, or not a pipe, cannot say: the tree counts as running.
bool TreeStillRuns(const std::string& alive) {
  const int fd = OpenRecordPipe(alive, O_RDONLY);
  if (fd < 0) return errno != ENOENT;
  base::File held(fd, alive);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) return true;
  char buf[512];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return true;  // EAGAIN: a writer holds it, and wrote nothing more
  }
  return true;
}

}  // namespace

int finishPendingSweeps(std::string_view dir_view, metadataSweep* done) {
  const std::string dir(dir_view);
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return 0;
  int finished = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.name.ends_with(kAliveSuffix)) {
      // One whose record is gone (it is made after the record): its keeper and command are too.
      const std::string stem = e.name.substr(0, e.name.size() - kAliveSuffix.size());
      struct stat st {};
      if (::lstat(base::Join(dir, stem + std::string(kSuffix)).c_str(), &st) != 0 && errno == ENOENT) {
        (void)base::RemoveOwnFile(base::Join(dir, e.name));
      }
      continue;
    }
    const bool temp = e.name.ends_with(kTempSuffix);
    if (!temp && !e.name.ends_with(kSuffix)) continue;
    const std::string path = base::Join(dir, e.name);
    // Only this user's own records: a record names what the sweep moves.
    auto opened = base::OpenOwnFile(path, O_RDONLY);
    if (!opened) continue;
    const int fd = opened->Fd();
    // A record still locked is a command running; one unlinked meanwhile is finished.
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) continue;
    if (temp) {  // its command never started
      (void)base::RemoveOwnFile(path);
      continue;
    }
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxRecordBytes) continue;
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    decoded d;
    if (got != data.size() || !Decode(data, d)) continue;
    const std::string stem = e.name.substr(0, e.name.size() - kSuffix.size());
    // The command ended when its end was written. Without one (its keeper stopped or killed
    // with this program) its tree may still run: while anything holds the record's pipe for
    // writing, it does, and the record waits; once nothing does, its window is open up to now.
    std::optional<struct timespec> until;
    if (d.until.tv_sec != 0) {
      until = d.until;
    } else if (TreeStillRuns(base::Join(dir, stem + std::string(kAliveSuffix)))) {
      continue;
    }
    // One sweep of it: what it cannot check stays suspect in its workspace instead of the
    // record being replayed later.
    // What the walk before the command could not see is as unknown as the suspects: a first
    // command's kill -9 does not make old folders new.
    std::vector<std::string> not_known = suspectPaths(loadSuspects(dir, d.roots.write));
    not_known.insert(not_known.end(), d.unchecked.begin(), d.unchecked.end());
    // A sweep of this record cut short midway named each of its moves before making it.
    metadataSweep sweep = ClaimCutShortLists(dir, d.roots.write);
    appendSweep(sweep, moveAsideNewMetadata(d.roots, d.before, d.since, pendingSweepAside(dir), not_known, nullptr,
                                            until ? &*until : nullptr));
    saveSuspects(dir, d.roots.write, sweep.unchecked);
    for (const std::string& p : d.placeholders) (void)removeUnboundPlaceholder(p.c_str(), 0);  // while empty and unbound
    // Its private folders, in the data folder's sandbox home: no command of it runs any more.
    for (const std::string& p : d.privateFolders) {
      if (InSandboxHome(p)) (void)base::RemoveAll(p);
    }
    // Told to the next run of its workspace and owner, and logged now.
    keepSweepNotes(dir, d.roots.write, d.owner, sweep);
    // The start that finishes it names it, with what it moved.
    std::vector<std::string> workspaces;
    for (const seatbeltWriteRoot& w : d.roots.write) workspaces.push_back(w.path);
    logging::Default().Warn("sandbox sweep of a command whose program ended while it ran", "record", e.name,
                            "workspaces", base::JoinStrings(workspaces, ", "), "end_written",
                            d.until.tv_sec != 0, "moved_aside", static_cast<int>(sweep.moved.size()));
    (void)base::RemoveOwnFile(path);
    (void)base::RemoveOwnFile(base::Join(dir, stem + std::string(kAliveSuffix)));
    ++finished;
    if (done != nullptr) appendSweep(*done, std::move(sweep));
  }
  return finished;
}

}  // namespace molvek::tools::sandbox
