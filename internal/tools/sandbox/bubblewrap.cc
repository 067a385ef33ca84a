#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/write_layer_git.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include <openssl/sha.h>

#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/shell_word.h"
#include "internal/base/strings.h"
#include "internal/tools/files/system_places.h"
#include "internal/tools/process/sandbox_runtime.h"

namespace molvek::tools::sandbox {
namespace {

constexpr int kBridgeStartTimeoutMs = 10000;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Push(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) out.emplace_back(s);
}

// The file a hidden file is bound to: an empty regular file, because programs refuse a device
// where their settings are (git stops when ~/.gitconfig is /dev/null), 0400, made again
// whenever it is found changed. Kept in the sandbox's home (hidden from every command, reached
// through the held data folder), where every run reuses it, so no end of this program (a kill,
// an _exit) leaves one behind; with no home, in a folder of this process's own removed at exit.
class emptyFile {
 public:
  ~emptyFile() {
    std::lock_guard lock(mu_);
    Remove();
  }
  base::Result<std::string> Path(std::string_view home) {
    std::lock_guard lock(mu_);
    if (!home.empty()) return InHome(home);
    if (!dir_.empty() && Intact(file_)) return file_;
    Remove();
    MOLVEK_ASSIGN_OR_RETURN(dir_, base::MkdirTemp("molvek-empty-"));
    file_ = base::Join(dir_, kName);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) {
      const int e = errno;
      Remove();
      return Failed(e);
    }
    ::close(fd);
    return file_;
  }

 private:
  static constexpr std::string_view kName = "empty";

  static std::unexpected<base::Error> Failed(int e) {
    return base::Unexpected(base::Error("Linux command sandbox cannot make its empty file: " + base::ErrnoText(e)));
  }
  static bool Intact(const struct stat& f) {
    return S_ISREG(f.st_mode) && f.st_size == 0 && f.st_uid == ::geteuid() && (f.st_mode & 07777) == 0400 &&
           f.st_nlink == 1;
  }
  bool Intact(const std::string& file) const {
    struct stat d {};
    struct stat f {};
    return ::lstat(dir_.c_str(), &d) == 0 && S_ISDIR(d.st_mode) && d.st_uid == ::geteuid() &&
           (d.st_mode & 07777) == 0700 && ::lstat(file.c_str(), &f) == 0 && Intact(f);
  }
  // The home's file, looked at and made beneath the home as the held data folder reaches it.
  static base::Result<std::string> InHome(std::string_view home) {
    auto dir = base::OpenOwnDir(home, /*create=*/true, 0700);
    if (!dir) return base::Unexpected(dir.error());
    const std::string name(kName);
    for (int attempt = 0; attempt < 3; ++attempt) {
      struct stat f {};
      if (::fstatat(dir->Fd(), name.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0) {
        if (Intact(f)) return base::Join(home, kName);
        if (::unlinkat(dir->Fd(), name.c_str(), S_ISDIR(f.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
          return Failed(errno);
        }
      } else if (errno != ENOENT) {
        return Failed(errno);
      }
      const int fd = ::openat(dir->Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
      if (fd >= 0) {
        // Whatever the umask took away.
        const bool set = ::fchmod(fd, 0400) == 0;
        ::close(fd);
        if (set) return base::Join(home, kName);
      } else if (errno != EEXIST) {  // another start made it meanwhile: looked at again
        return Failed(errno);
      }
    }
    return Failed(EEXIST);
  }
  void Remove() {
    if (dir_.empty()) return;
    (void)::unlink(file_.c_str());
    (void)::rmdir(dir_.c_str());
    dir_.clear();
    file_.clear();
  }

  std::mutex mu_;
  std::string dir_;
  std::string file_;
};

base::Result<std::string> EmptyHidingFile(std::string_view home) {
  static emptyFile file;
  return file.Path(home);
}

// Writes all of data with write(2) only: safe between fork and _exit.
bool RawWrite(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RawWriteFile(const char* path, const char* data) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = RawWrite(fd, data, std::strlen(data));
  ::close(fd);
  return ok;
}

// The holder of a bridge's namespaces: runs in a forked child of a threaded program, so only
// system calls. Reports errno (0 for success) with the listener attached.
[[noreturn]] void HolderMain(int control, const char* uid_map, const char* gid_map, std::uint16_t port) {
  ::syscall(SYS_close_range, 0u, static_cast<unsigned>(control) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(control) + 1, ~0u, 0u);
  int err = 0;
  int listener = -1;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !RawWriteFile("/proc/self/setgroups", "deny") ||
      !RawWriteFile("/proc/self/uid_map", uid_map) || !RawWriteFile("/proc/self/gid_map", gid_map)) {
    err = errno == 0 ? EPERM : errno;
  }
  if (err == 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      err = errno;
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
    }
  }
  if (err == 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 128) != 0) {
      err = errno;
    }
  }
  char byte = static_cast<char>(err > 127 ? 127 : err);
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  if (err == 0) {
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  }
  if (::sendmsg(control, &msg, MSG_NOSIGNAL) < 0 || err != 0) ::_exit(1);
  ::close(listener);
  // Holds the namespaces until the owner closes its end or goes away.
  char sink;
  while (::read(control, &sink, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

namespace {

// A classic BPF program written with named jump targets, resolved once it is complete.
class bpfProgram {
 public:
  void load(std::uint32_t offset) { code_.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), {}, {}}); }
  void ret(std::uint32_t value) { code_.push_back({BPF_STMT(BPF_RET | BPF_K, value), {}, {}}); }
  // Jumps to `yes` when the accumulator op k holds, else falls through (or to `no`).
  void jump(std::uint16_t op, std::uint32_t k, std::string_view yes, std::string_view no = {}) {
    code_.push_back({BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0), std::string(yes), std::string(no)});
  }
  void label(std::string_view name) { labels_.emplace_back(std::string(name), code_.size()); }
  std::string bytes() const {
    std::vector<sock_filter> out;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      sock_filter f = code_[i].insn;
      f.jt = offsetTo(code_[i].yes, i);
      f.jf = offsetTo(code_[i].no, i);
      out.push_back(f);
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(sock_filter));
  }

 private:
  struct insn {
    sock_filter insn;
    std::string yes, no;
  };
  std::uint8_t offsetTo(const std::string& name, std::size_t from) const {
    if (name.empty()) return 0;
    for (const auto& [n, at] : labels_) {
      if (n == name) return static_cast<std::uint8_t>(at - from - 1);
    }
    std::abort();  // a label the program itself names
  }
  std::vector<insn> code_;
  std::vector<std::pair<std::string, std::size_t>> labels_;
};

}  // namespace

std::string sandboxSeccompProgram() {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args);  // low half on little-endian
  // io_uring has one number on every architecture; its socket and connect operations would
  // pass by the socket rule.
  constexpr std::uint32_t kIoUring[] = {425, 426, 427};
  bpfProgram p;
  p.load(kArch);
#if defined(__x86_64__)
  p.jump(BPF_JEQ, AUDIT_ARCH_I386, "i386");
  p.jump(BPF_JEQ, AUDIT_ARCH_X86_64, "", "allow");
  p.load(kNr);
  p.jump(BPF_JGE, 0x40000000u, "deny");  // the x32 numbers: nothing here needs them
  p.jump(BPF_JEQ, 41, "socket");
  for (std::uint32_t nr : kIoUring) p.jump(BPF_JEQ, nr, "deny");
  p.ret(kAllow);
  p.label("i386");
  p.load(kNr);
  p.jump(BPF_JEQ, 102, "deny");  // socketcall: its arguments are out of reach
  p.jump(BPF_JEQ, 359, "socket");
  for (std::uint32_t nr : kIoUring) p.jump(BPF_JEQ, nr, "deny");
  p.ret(kAllow);
#elif defined(__aarch64__)
  p.jump(BPF_JEQ, AUDIT_ARCH_AARCH64, "", "allow");
  p.load(kNr);
  p.jump(BPF_JEQ, 198, "socket");
  for (std::uint32_t nr : kIoUring) p.jump(BPF_JEQ, nr, "deny");
  p.ret(kAllow);
#else
#error "the Linux command sandbox has no system call filter for this architecture"
#endif
  p.label("socket");
  p.load(kArg0);
  p.jump(BPF_JEQ, AF_UNIX, "deny");
  p.label("allow");
  p.ret(kAllow);
  p.label("deny");
  p.ret(kDeny);
  return p.bytes();
}

namespace {

bool Below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/');
}

// Placeholders held for missing metadata folders, by path: the number of this program's
// executions that hold each, and a descriptor of it with a shared lock, which tells every other
// molvek (another data folder's, on the same project) that a command binds it. A placeholder
// carries a mark (kPlaceholderMark) where its file system keeps one; the lock alone tells it
// where none is kept (ramfs, NFSv3, vfat, many FUSE mounts): another molvek that finds either
// holds and removes it as its own.
struct heldPlaceholder {
  int count = 0;
  int fd = -1;
};
std::mutex placeholderMu;
std::map<std::string, heldPlaceholder, std::less<>> placeholderHolds;

// A shared lock on the folder at path, when it is a real folder (no link).
int LockPlaceholderShared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether another process holds a lock on the folder at path: a placeholder a command of another
// molvek binds.
bool LockedByAnother(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void ReleasePlaceholdersLocked(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto it = placeholderHolds.find(p);
    if (it == placeholderHolds.end() || --it->second.count > 0) continue;
    if (it->second.fd >= 0) ::close(it->second.fd);
    placeholderHolds.erase(it);
    (void)removeUnboundPlaceholder(p.c_str(), 0);
  }
}

void ReleasePlaceholders(const std::vector<std::string>& paths) {
  std::lock_guard lock(placeholderMu);
  ReleasePlaceholdersLocked(paths);
}

bool HeldAsPlaceholder(const std::string& path) {
  std::lock_guard lock(placeholderMu);
  return placeholderHolds.contains(path);
}

// bwrap refuses a command whose options, those it reads from a descriptor included, number more
// than this; the ones given on its command line (the descriptors, the seccomp filter) are a few.
constexpr std::size_t kBwrapMaxOptions = 9000;
constexpr std::size_t kBwrapOuterOptions = 16;

base::Error TooManyHiddenPlaces(std::size_t hidden) {
  return base::Error(base::Sprintf(
      "The sandbox cannot start this command: beneath its folders it would hide %d files and folders that "
      "`read` asks for, more than bwrap's %d options can hold even with the folders that hold them hidden whole",
      hidden, kBwrapMaxOptions));
}

std::string SymlinkRefusal(std::string_view path) {
  return "Linux command sandbox cannot protect " + std::string(path) +
         ": it is a symbolic link, which a sandboxed command could replace";
}

}  // namespace

std::vector<std::string> protectedMetadataPaths(const seatbeltRoots& roots, std::string_view cwd) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const seatbeltWriteRoot& w : roots.write) {
    if (!w.protectMetadata) continue;
    for (std::string_view name : macosProtectedMetadataNames) add(base::Join(w.path, name));
    for (const std::string& p : w.excluded) add(sandboxAbsolutePath(p, cwd));
  }
  return out;
}

// The command that puts what is now at now back at was, for a line of a list run by sh: it does
// nothing where now is gone (a step never made, or put back already), and refuses where was is
// taken (mv would put it inside), so the whole list runs over a repository that is whole.
std::string PutBackStep(const std::string& now, const std::string& was) {
  unsigned uses = 0;
  const std::string n = base::ShellLineWord(now, uses), w = base::ShellLineWord(was, uses);
  const std::string step = "if [ -e " + n + " ] || [ -h " + n + " ]; then if [ -e " + w + " ] || [ -h " + w +
                           " ]; then echo 'not put back: its old path is taken' >&2; false; else mv -- " + n + " " +
                           w + "; fi; fi";
  const std::string prelude = base::ShellLinePrelude(uses);
  return prelude.empty() ? step : "{ " + prelude + step + "; }";
}

namespace {

// Deeper folders are not walked (each level holds a descriptor open); they are named as
// unchecked rather than taken for clean.
constexpr std::size_t kMaxWalkDepth = 256;

bool IsProtectedName(std::string_view name) {
  return std::find(std::begin(macosProtectedMetadataNames), std::end(macosProtectedMetadataNames), name) !=
         std::end(macosProtectedMetadataNames);
}

// What git looks at in a folder to open it as a repository (HEAD with objects and refs, or
// HEAD with commondir), and what it then reads as settings or runs.
constexpr std::string_view kGitDirNames[] = {"HEAD", "objects", "refs", "commondir", "config", "config.worktree",
                                             "hooks"};

// Of those, what git runs or takes settings from: renamed in a moved copy.
constexpr std::string_view kGitRunsNames[] = {"config", "config.worktree", "hooks", "commondir"};

bool IsGitRunsName(std::string_view name) {
  return std::find(std::begin(kGitRunsNames), std::end(kGitRunsNames), name) != std::end(kGitRunsNames);
}

bool IsGitDirName(std::string_view name) {
  return std::find(std::begin(kGitDirNames), std::end(kGitDirNames), name) != std::end(kGitDirNames);
}

std::string_view BaseName(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The mark of the names a sweep gives what it makes inert: the mark, then the sweep's stamp.
constexpr std::string_view kInertMark = ".moved-aside-";

// The stamp of a name a sweep made inert ("" for any other name): a sweep's stamp is its time,
// YYYYmmdd-HHMMSS, and a dash with eight hexadecimal digits.
std::string_view InertStamp(std::string_view name) {
  const std::size_t at = name.rfind(kInertMark);
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view stamp = name.substr(at + kInertMark.size());
  if (stamp.size() != 24 || stamp[8] != '-' || stamp[15] != '-') return {};
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    if (i == 8 || i == 15) continue;
    if (!(c >= '0' && c <= '9') && !(i > 15 && c >= 'a' && c <= 'f')) return {};
  }
  return stamp;
}

bool IsInertName(std::string_view name) { return !InertStamp(name).empty(); }

bool Earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// fstatat(dfd, name, AT_SYMLINK_NOFOLLOW) that also reads the birth time, where the file
// system keeps one (born is left alone where it does not).
int StatAt(int dfd, const char* name, struct stat& st, struct timespec* born = nullptr, bool* known = nullptr) {
  struct statx x {};
  if (::statx(dfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) return -1;
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_ctim = {.tv_sec = x.stx_ctime.tv_sec, .tv_nsec = x.stx_ctime.tv_nsec};
  st.st_mtim = {.tv_sec = x.stx_mtime.tv_sec, .tv_nsec = x.stx_mtime.tv_nsec};
  const bool has = (x.stx_mask & STATX_BTIME) != 0;
  if (known != nullptr) *known = has;
  if (born != nullptr && has) *born = {.tv_sec = x.stx_btime.tv_sec, .tv_nsec = x.stx_btime.tv_nsec};
  return 0;
}

// Whether what was made at born (known) was made after until: only a birth time tells, since
// the user's own tools move every other time of an entry (a git status rewrites a repository's
// index, and with it the change time of its folder). Without one it counts as the command's.
bool MadeAfter(const struct timespec* until, bool known, const struct timespec& born) {
  return until != nullptr && known && Earlier(*until, born);
}

std::string PathOf(const std::string& root, std::string_view rel) {
  return rel.empty() ? root : base::Join(root, rel);
}

// name in the folder rel ("" for the root).
std::string PathIn(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

// Marks the git names of one folder by whether git would open the folder as a repository.
void MarkRepository(std::vector<nestedMetadataEntry>& found) {
  auto has = [&](std::string_view name) {
    return std::any_of(found.begin(), found.end(), [&](const nestedMetadataEntry& e) { return BaseName(e.rel) == name; });
  };
  const bool repository = has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
  for (nestedMetadataEntry& e : found) e.inRepository = repository;
}

// Opens the folder name (beneath dfd; at its own path when dfd is AT_FDCWD, links followed)
// for listing. A folder of this user's that it cannot list is made readable, writable and
// searchable by its owner again first: git needs only search permission to read what a
// "chmod 311" hides from a listing. Answers -1 with errno set when it cannot, and foreign set
// when the folder is another user's.
int OpenForListing(int dfd, const char* name, const std::string& path, std::vector<std::string>& restored,
                   bool& foreign) {
  foreign = false;
  const int nofollow = dfd == AT_FDCWD ? 0 : O_NOFOLLOW;
  int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  // The folder itself, so that the change of mode cannot reach through a link put in its place.
  const int pfd = ::openat(dfd, name, O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (pfd < 0) return -1;
  base::ScopeExit close_pfd([pfd] { ::close(pfd); });
  struct stat st {};
  if (::fstat(pfd, &st) != 0) return -1;
  if (st.st_uid != ::geteuid()) {
    foreign = true;
    errno = EACCES;
    return -1;
  }
  const std::string self = base::Sprintf("/proc/self/fd/%d", pfd);
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return -1;
  restored.push_back(path);
  return ::openat(pfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One walk over the protected write roots. With since, a folder not changed since then and
// holding no folder (its link count says so) is not listed: its names are the ones it had,
// so only the names git reads are looked up in it, whatever its size.
class metadataWalk {
 public:
  metadataWalk(const struct timespec* since, metadataScan& scan) : since_(since), scan_(scan) {}

  void Root(const std::string& root) {
    bool foreign = false;
    const int fd = OpenForListing(AT_FDCWD, root.c_str(), root, scan_.restored, foreign);
    if (fd < 0) {
      if (errno != ENOENT) Unchecked(root, "", errno, foreign);
      return;
    }
    Push(fd, root, "");
    while (!stack_.empty()) Step(root);
  }

 private:
  struct frame {
    std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
    std::string rel;
    std::vector<nestedMetadataEntry> git_names;
    struct stat self {};  // the folder itself
  };

  void Unchecked(const std::string& root, std::string_view rel, int err, bool foreign = false) {
    Unchecked(root, rel, base::ErrnoText(err) + (foreign ? " (another user's folder)" : ""), foreign);
  }
  void Unchecked(const std::string& root, std::string_view rel, std::string why, bool foreign = false) {
    scan_.unchecked.push_back({.path = PathOf(root, rel), .why = std::move(why), .foreign = foreign});
  }

  // A folder of this user's that lists but cannot be searched ("chmod 600") hides what is in
  // it from every look-up, not from git: its owner gets search permission back, once.
  bool RestoreSearch(int fd, const std::string& root, const std::string& rel) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IXUSR) != 0) return false;
    if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) return false;
    scan_.restored.push_back(PathOf(root, rel));
    return true;
  }

  void Push(int fd, const std::string& root, std::string rel) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int e = errno;
      ::close(fd);
      Unchecked(root, rel, e);
      return;
    }
    frame f;
    f.dir.reset(dir);
    f.rel = std::move(rel);
    (void)::fstat(::dirfd(dir), &f.self);
    stack_.push_back(std::move(f));
  }

  // Keeps name (in the folder rel) when it is a name git reads or a protected name below the
  // roots' own.
  void Record(const std::string& root, const std::string& rel, std::string_view name, const struct stat& st,
              const struct stat& folder, std::vector<nestedMetadataEntry>& git_names, const struct timespec& born,
              bool born_known) {
    const std::string child = PathIn(rel, name);
    if (IsGitDirName(name)) {
      git_names.push_back({.root = root, .rel = child, .dev = st.st_dev, .ino = st.st_ino, .link = S_ISLNK(st.st_mode),
                           .gitFile = true, .dir = S_ISDIR(st.st_mode), .ctime = st.st_ctim,
                           .parentDev = folder.st_dev, .parentIno = folder.st_ino, .btime = born,
                           .btimeKnown = born_known});
    }
    if (!rel.empty() && IsProtectedName(name)) {
      scan_.entries.push_back({.root = root, .rel = child, .dev = st.st_dev, .ino = st.st_ino,
                               .link = S_ISLNK(st.st_mode), .ctime = st.st_ctim, .parentDev = folder.st_dev,
                               .parentIno = folder.st_ino, .btime = born, .btimeKnown = born_known});
    }
  }

  void Flush(std::vector<nestedMetadataEntry>& git_names) {
    MarkRepository(git_names);
    std::move(git_names.begin(), git_names.end(), std::back_inserter(scan_.entries));
    git_names.clear();
  }

  // An unchanged folder with no folder in it: the names git reads, looked up one by one
  // (search permission is enough).
  void Probe(int dfd, const char* name, const std::string& root, const std::string& rel) {
    const int fd = ::openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) Unchecked(root, rel, errno);
      return;
    }
    base::ScopeExit close_fd([fd] { ::close(fd); });
    std::vector<nestedMetadataEntry> git_names;
    struct stat folder {};
    (void)::fstat(fd, &folder);
    auto look = [&](std::string_view n) {
      struct stat st {};
      struct timespec born {};
      bool known = false;
      const std::string s(n);
      if (StatAt(fd, s.c_str(), st, &born, &known) == 0) {
        Record(root, rel, n, st, folder, git_names, born, known);
      } else if (errno != ENOENT) {
        Unchecked(root, PathIn(rel, s), errno);
      }
    };
    for (std::string_view n : kGitDirNames) look(n);
    for (std::string_view n : macosProtectedMetadataNames) look(n);
    Flush(git_names);
  }

  void Step(const std::string& root) {
    const std::size_t at = stack_.size() - 1;
    errno = 0;
    const dirent* e = ::readdir(stack_[at].dir.get());
    if (e == nullptr) {
      if (errno != 0) Unchecked(root, stack_[at].rel, errno);
      Flush(stack_[at].git_names);
      stack_.pop_back();
      return;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") return;
    if (IsInertName(name)) scan_.inert.push_back(PathOf(root, PathIn(stack_[at].rel, name)));
    const bool wanted = IsGitDirName(name) || (!stack_[at].rel.empty() && IsProtectedName(name));
    if (!wanted && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) return;
    const int dfd = ::dirfd(stack_[at].dir.get());
    struct stat st {};
    struct timespec born {};
    bool known = false;
    int rc = StatAt(dfd, e->d_name, st, &born, &known);
    if (rc != 0 && errno == EACCES && RestoreSearch(dfd, root, stack_[at].rel)) {
      rc = StatAt(dfd, e->d_name, st, &born, &known);
    }
    if (rc != 0) {
      // Only a name gone meanwhile is no longer there; any other error hides it.
      if (errno != ENOENT) Unchecked(root, PathIn(stack_[at].rel, name), errno);
      return;
    }
    Record(root, stack_[at].rel, name, st, stack_[at].self, stack_[at].git_names, born, known);
    // Protected names are not entered: the roots' own have placeholders, and one below is
    // either kept read-only or removed whole.
    if (!S_ISDIR(st.st_mode) || IsProtectedName(name)) return;
    std::string child = PathIn(stack_[at].rel, name);
    if (since_ != nullptr && Earlier(st.st_ctim, *since_) && st.st_nlink == 2) {
      Probe(dfd, e->d_name, root, child);
      return;
    }
    if (stack_.size() >= kMaxWalkDepth) {
      Unchecked(root, child, std::string("deeper than the walk goes"));
      return;
    }
    bool foreign = false;
    const int sub = OpenForListing(dfd, e->d_name, PathOf(root, child), scan_.restored, foreign);
    if (sub < 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) Unchecked(root, child, errno, foreign);
      return;
    }
    Push(sub, root, std::move(child));
  }

  const struct timespec* since_;
  metadataScan& scan_;
  std::vector<frame> stack_;
};

metadataScan ScanRoots(const seatbeltRoots& roots, const struct timespec* since) {
  metadataScan scan;
  metadataWalk walk(since, scan);
  std::vector<std::string> seen;
  for (const seatbeltWriteRoot& w : roots.write) {
    if (!w.protectMetadata || std::find(seen.begin(), seen.end(), w.path) != seen.end()) continue;
    seen.push_back(w.path);
    walk.Root(w.path);
  }
  return scan;
}

// Gives the owner of the folder fd (O_PATH) write and search permission back, when it is this
// user's and lacks them, so that a name in it can be moved.
bool RestoreWrite(int fd, const std::string& path, std::vector<std::string>& restored) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) {
    return false;
  }
  const std::string self = base::Sprintf("/proc/self/fd/%d", fd);
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
  restored.push_back(path);
  return true;
}

// A name for this sweep's folder aside: when it ran, and a random part.
std::string SweepStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
  return std::string(when) + base::NewID("", 8);  // NewID puts the dash
}

// The list of what one sweep moved from one workspace, each entry written (and synced)
// before its move: a sweep killed midway leaves every move it made named. The list is locked
// while its sweep runs and ends with kMovedListEnd once it is done, so a list that lacks it
// and nobody holds is one whose sweep was cut short. Its lines go into room the list holds
// already (blank lines, made before the command), so a disk filled meanwhile still takes them.
void AppendEscaped(std::string& out, std::string_view field);
bool Unescape(std::string_view field, std::string& out);

// Room for lines set aside in a list before its command starts.
constexpr std::size_t kMovedListRoom = 128u << 10;
// How many moves are named at once (one sync), then made.
constexpr std::size_t kMoveBatch = 128;  // each move holds a folder or two open

class moveList {
 public:
  moveList(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {}
  moveList(const moveList&) = delete;
  moveList& operator=(const moveList&) = delete;
  ~moveList() { Close(); }
  const std::string& path() const { return path_; }
  const std::string& root() const { return root_; }
  bool used() const { return named_ > 0; }

  // Makes the list with its header and room lines of blank lines, written and synced.
  base::Status Reserve(std::size_t room) {
    auto fail = [&](int e) {
      if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        (void)base::RemoveOwnFile(path_);
      }
      return base::Unexpected(base::PathError("reserve", path_, e == 0 ? EIO : e));
    };
    // Made beneath the held data folder, never by its path.
    if (base::Status made = base::MakeStoreDirs(base::Dir(path_), 0700); !made) return fail(base::ErrnoOf(made.error()));
    auto opened = base::OpenOwnFile(path_, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!opened) return fail(base::ErrnoOf(opened.error()));
    fd_ = opened->Release();
    if (::flock(fd_, LOCK_EX) != 0) return fail(errno);
    std::string header = "# moved aside from ";
    AppendEscaped(header, root_);
    header += std::string(kMovedListHeaderEnd);
    if (!WriteAt(header + std::string(room, '\n'))) return fail(errno == 0 ? EIO : errno);
    at_ = static_cast<off_t>(header.size());
    return {};
  }
  // Takes over the list of a sweep cut short: fd (locked by the caller) holds size bytes, its
  // lines ending at `at`.
  void Adopt(int fd, std::size_t at, std::size_t size, bool named) {
    fd_ = fd;
    at_ = static_cast<off_t>(at);
    size_ = static_cast<off_t>(size);
    adopted_ = true;
    named_ = named ? 1 : 0;
  }
  // Names the moves of batch before they are made: their lines written from the front, as many
  // as there is room for, and synced once. Answers how many.
  std::size_t Record(std::span<const movedEntry> batch) {
    if (batch.empty() || (fd_ < 0 && !Reserve(0))) return 0;
    std::string all;
    for (const movedEntry& m : batch) all += movedListLine(m);
    std::size_t n = batch.size();
    if (!WriteAt(all)) {
      // What room is left takes the first ones, each on its own.
      n = 0;
      while (n < batch.size() && WriteAt(movedListLine(batch[n]))) ++n;
    }
    named_ += n;
    return n;
  }
  // Ends the list: the end line after its lines, the room left given back. A list that names
  // nothing goes, with its folder while that is empty.
  void Close() {
    if (fd_ < 0) return;
    if (!used()) {
      (void)::unlink(path_.c_str());
      (void)::rmdir(base::Dir(path_).c_str());
    } else if (WriteAt(kMovedListEnd)) {
      (void)::ftruncate(fd_, at_);
      (void)::fdatasync(fd_);
    }
    if (!adopted_) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Writes text at the end of the lines, with room for the end line kept after it, and syncs.
  // What it cannot write whole is blanked again where the list held room, and cut off where it
  // did not, so that no part of a line stands.
  bool WriteAt(std::string_view text) {
    std::string buf(text);
    const off_t need = at_ + static_cast<off_t>(text.size() + kMovedListEnd.size());
    if (need > size_) buf.append(kMovedListEnd.size(), '\n');
    std::size_t done = 0;
    int e = 0;
    while (done < buf.size()) {
      const ssize_t w = ::pwrite(fd_, buf.data() + done, buf.size() - done, at_ + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        e = w < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
    if (e == 0) {
      size_ = std::max(size_, at_ + static_cast<off_t>(buf.size()));
      at_ += static_cast<off_t>(text.size());
      return true;
    }
    if (const off_t held = std::min<off_t>(static_cast<off_t>(done), size_ - at_); held > 0) {
      const std::string blank(static_cast<std::size_t>(held), '\n');
      (void)::pwrite(fd_, blank.data(), blank.size(), at_);
    }
    if (at_ + static_cast<off_t>(done) > size_) (void)::ftruncate(fd_, size_);
    (void)::fdatasync(fd_);
    errno = e;
    return false;
  }

  std::string path_;
  std::string root_;
  int fd_ = -1;
  off_t at_ = 0;    // where the next line goes
  off_t size_ = 0;  // what the file holds
  std::size_t named_ = 0;
  bool adopted_ = false;  // its descriptor is the caller's
};

// Where the lines of a list end, in what it holds: its room (blank lines) follows them.
std::size_t MovedListLinesEnd(std::string_view data) {
  const std::size_t last = data.find_last_not_of('\n');
  if (last == std::string_view::npos) return 0;
  return std::min(data.size(), last + 2);
}

// Moves made inert where they are, for want of room to name them first: named in the result,
// and written in their workspace's next list (the next command's reservation) once there is
// room again.
std::mutex unlistedMu;
std::map<std::string, std::vector<movedEntry>, std::less<>> unlisted;  // by workspace root

void KeepUnlisted(const std::string& root, std::vector<movedEntry> entries) {
  if (entries.empty()) return;
  std::lock_guard lock(unlistedMu);
  auto& kept = unlisted[root];
  std::move(entries.begin(), entries.end(), std::back_inserter(kept));
}

// Writes what waits for room into list; what still finds none waits on.
void ListUnlisted(moveList& list) {
  std::lock_guard lock(unlistedMu);
  auto it = unlisted.find(list.root());
  if (it == unlisted.end()) return;
  const std::size_t n = list.Record(it->second);
  it->second.erase(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
  if (it->second.empty()) unlisted.erase(it);
}

// Why a sweep leaves a name where it is: what another user owns was not made by a command,
// which runs as this user and cannot give anything away.
constexpr std::string_view kAnotherOwners = "another user's, not moved";

// Whether a name the sweep found is the command's to move: this user's own, or a second name
// of a file (the command can link another user's file it may write) or one changed since the
// command began and not made after it ended, whatever its owner.
bool CommandsToMove(const struct stat& st, const struct timespec& since, const struct timespec* until, bool born_known,
                    const struct timespec& born) {
  if (st.st_uid == ::geteuid()) return true;
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return true;
  return !Earlier(st.st_ctim, since) && !MadeAfter(until, born_known, born);
}

// One name a sweep takes for the command's, held by its parent, and where it goes.
struct plannedMove {
  std::string root;
  std::string rel;
  const base::ConfinedDir* top = nullptr;  // the root, held for the whole sweep
  base::ConfinedDir below;                 // the parent, when that is below the root
  std::string name;
  struct stat self {};
  base::ConfinedDir into;  // the folder aside it goes into; none: beside itself
  std::string destName;
  movedEntry entry;
  const base::ConfinedDir& parent() const { return below.Fd() >= 0 ? below : *top; }
  int destFd() const { return into.Fd() >= 0 ? into.Fd() : parent().Fd(); }
};

// A rename the sweep makes in a tree it moved (or found), named by the line that records it.
struct plannedRename {
  std::string tree;      // the tree's path
  std::string dir;       // the folder the rename is made in, below the tree ("" for the tree)
  std::string from, to;  // names in it
  movedEntry entry;
  std::size_t owner = 0;  // which of the moves it belongs to
};

// Renames from to to in the folder dfd (at path); a folder of this user's made unwritable gets
// its owner's write permission back.
bool RenameAt(int dfd, const std::string& path, const std::string& from, const std::string& to,
              std::vector<std::string>& restored) {
  auto once = [&] { return ::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0; };
  return once() || (errno == EACCES && RestoreWrite(dfd, path, restored) && once());
}

// The same in the folder dir below tree, reached without following a link.
bool RenameIn(const plannedRename& r, std::vector<std::string>& restored) {
  auto top = base::ConfinedDir::Open(r.tree);
  if (!top) return false;
  base::ConfinedDir below;
  if (!r.dir.empty()) {
    auto opened = top->OpenDirNoLinks(r.dir);
    if (!opened) return false;
    below = std::move(*opened);
  }
  return RenameAt(r.dir.empty() ? top->Fd() : below.Fd(), PathOf(r.tree, r.dir), r.from, r.to, restored);
}

// The names git would run or read settings from in the tree at path (the name itself when it
// is one, then at every level, as the walk finds them), deepest first: each is renamed by
// adding suffix, so that renaming one never moves another out of its path.
std::vector<std::string> GitRunsNamesIn(const std::string& path, std::string_view name,
                                        std::vector<std::string>& restored) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (IsGitRunsName(name)) out.emplace_back();
    return out;
  }
  metadataScan scan;
  metadataWalk(nullptr, scan).Root(path);
  restored.insert(restored.end(), scan.restored.begin(), scan.restored.end());
  auto add = [&](std::string rel) {
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
  };
  // The tree's own names and those of its .git, whether or not git would open it by them.
  for (std::string_view in : {std::string_view(), std::string_view(".git")}) {
    for (std::string_view n : kGitRunsNames) {
      const std::string rel = PathIn(in, n);
      if (struct stat s {}; ::lstat(base::Join(path, rel).c_str(), &s) == 0) add(rel);
    }
  }
  for (const nestedMetadataEntry& e : scan.entries) {
    if (e.link) continue;
    if (e.gitFile && e.inRepository && IsGitRunsName(BaseName(e.rel))) add(e.rel);
    if (!e.gitFile && BaseName(e.rel) == ".git") {
      for (std::string_view n : kGitRunsNames) {
        if (struct stat s {}; ::lstat(base::Join(path, PathIn(e.rel, n)).c_str(), &s) == 0) add(PathIn(e.rel, n));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  return out;
}

// Adds to out the renames that make the tree now at path (moved from from) inert, each with the
// line that names it.
void InertRenames(const std::string& path, const std::string& from, const std::string& suffix, std::size_t owner,
                  std::vector<plannedRename>& out, std::vector<std::string>& restored) {
  for (const std::string& rel : GitRunsNamesIn(path, base::Base(path), restored)) {
    if (rel.empty()) continue;  // the name itself was given one git does not read
    const std::string dir = base::Dir(rel) == "." ? std::string() : base::Dir(rel);
    plannedRename r{.tree = path, .dir = dir, .from = base::Base(rel), .to = base::Base(rel) + suffix, .owner = owner};
    const std::string was = base::Join(path, rel);
    const std::string now = was + suffix;
    r.entry = {.from = base::Join(from, rel),
               .to = now,
               .putBack = PutBackStep(now, was)};
    out.push_back(std::move(r));
  }
}

// Makes the moved copies inert (each rename named in list first, a batch of lines synced at
// once) and gives each the command that puts back the whole of what was moved: its renames
// undone, newest first, then the move. A rename list has no room for is made too (it needs no
// room, and nothing found stays live) and is named once there is room.
void MakeCopiesInert(std::vector<movedEntry>& copies, const std::string& suffix, moveList* list,
                     const std::string& root, std::vector<std::string>& restored) {
  std::vector<plannedRename> renames;
  for (std::size_t i = 0; i < copies.size(); ++i) InertRenames(copies[i].to, copies[i].from, suffix, i, renames, restored);
  std::vector<std::string> first(copies.size());
  for (std::size_t at = 0; at < renames.size(); at += kMoveBatch) {
    const std::size_t n = std::min(renames.size() - at, kMoveBatch);
    std::vector<movedEntry> lines;
    for (std::size_t i = at; i < at + n; ++i) lines.push_back(renames[i].entry);
    const std::size_t named = list == nullptr ? n : list->Record(lines);
    std::vector<movedEntry> later;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!RenameIn(renames[i], restored)) continue;
      first[renames[i].owner] = renames[i].entry.putBack + " && " + first[renames[i].owner];
      if (i - at >= named) later.push_back(renames[i].entry);
    }
    KeepUnlisted(root, std::move(later));
  }
  for (std::size_t i = 0; i < copies.size(); ++i) copies[i].putBack = first[i] + copies[i].putBack;
}

// Makes the name of p inert where it is, for want of room to name a move first, or when it
// cannot be moved: what git would run in it renamed, then the name itself given one git does not
// read. Answers what it did, when it did anything.
std::optional<movedEntry> MakeInertInPlace(plannedMove& p, const std::string& suffix,
                                           std::vector<std::string>& restored) {
  const std::string from = PathOf(p.root, p.rel);
  std::vector<movedEntry> in_place{{.from = from, .to = from}};
  MakeCopiesInert(in_place, suffix, nullptr, p.root, restored);
  movedEntry m = std::move(in_place[0]);
  const std::string beside = p.name + suffix;
  if (RenameAt(p.parent().Fd(), base::Dir(from), p.name, beside, restored)) {
    m.to = base::Join(base::Dir(from), beside);
    m.putBack = PutBackStep(m.to, from) + (m.putBack.empty() ? "" : " && ") + m.putBack;
  } else if (m.putBack.empty()) {
    return std::nullopt;
  }
  if (m.putBack.ends_with(" && ")) m.putBack.resize(m.putBack.size() - 4);
  return m;
}

// The same move, beside itself.
plannedMove PlanBeside(plannedMove p, const std::string& suffix) {
  p.into = base::ConfinedDir();
  p.destName = p.name + suffix;
  const std::string from = PathOf(p.root, p.rel);
  const std::string to = base::Join(base::Dir(from), p.destName);
  p.entry = {.from = from, .to = to, .putBack = PutBackStep(to, from)};
  return p;
}

// Looks at rel beneath root (no link followed on the way) and plans its move into the folder
// aside at the same path below it, or, where that cannot be (no aside folder, another file
// system), beside itself under a name git does not read. What is not the command's stays
// (foreign is set): the owner and times are read in the held parent, from the name the rename
// takes.
base::Result<plannedMove> PlanMove(const base::ConfinedDir& top, const std::string& root, const std::string& rel,
                                   const std::string& aside, const std::string& suffix, const struct timespec& since,
                                   const struct timespec* until, bool& foreign) {
  foreign = false;
  plannedMove p{.root = root, .rel = rel, .top = &top};
  const std::string parent_rel = base::Dir(rel);
  if (parent_rel != ".") {
    MOLVEK_ASSIGN_OR_RETURN(p.below, top.OpenDirNoLinks(parent_rel));
  }
  p.name = base::Base(rel);
  struct timespec born {};
  bool born_known = false;
  if (StatAt(p.parent().Fd(), p.name.c_str(), p.self, &born, &born_known) != 0) {
    return base::Unexpected(base::Error(base::ErrnoText(errno)));
  }
  if (!CommandsToMove(p.self, since, until, born_known, born)) {
    foreign = true;
    return base::Unexpected(base::Error(std::string(kAnotherOwners)));
  }
  const std::string from = PathOf(root, rel);
  const std::string beside = p.name + suffix;
  if (!aside.empty()) {
    const std::string dest_dir = base::Dir(base::Join(aside, rel));
    if (base::MakeStoreDirs(dest_dir, 0700)) {
      auto into = base::OpenOwnDir(dest_dir);
      // Another file system is known before the move, so that the list names one place.
      struct stat a {}, b {};
      if (into && ::fstat(into->Fd(), &a) == 0 && ::fstat(p.parent().Fd(), &b) == 0 && a.st_dev == b.st_dev) {
        p.into = std::move(*into);
        p.destName = IsGitRunsName(p.name) ? beside : p.name;
        const std::string to = base::Join(dest_dir, p.destName);
        p.entry = {.from = from, .to = to, .putBack = PutBackStep(to, from)};
        return p;
      }
    }
  }
  return PlanBeside(std::move(p), suffix);
}

bool RenameMove(const plannedMove& p) {
  return ::renameat2(p.parent().Fd(), p.name.c_str(), p.destFd(), p.destName.c_str(), RENAME_NOREPLACE) == 0;
}

// Moves the planned names of batch, each named in list before it is made, the moves first
// and then what makes each copy inert; what cannot be named for want of room, or moved, is made
// inert where it is. Adds what it did to out.
void MoveBatch(std::vector<plannedMove>& batch, const std::string& suffix, moveList* list, metadataSweep& out) {
  if (batch.empty()) return;
  const std::string& root = batch.front().root;
  std::vector<movedEntry> lines;
  for (const plannedMove& p : batch) lines.push_back(p.entry);
  const std::size_t named = list == nullptr ? lines.size() : list->Record(lines);
  std::vector<movedEntry> moved;
  auto in_place = [&](plannedMove& p, const std::string& why) {
    if (auto m = MakeInertInPlace(p, suffix, out.restored)) {
      out.unchecked.push_back({.path = m->from, .why = "made inert where it is (put back with: " + m->putBack +
                                                       "), not moved aside: " + why});
      // Its names are found again by their stamp at the next reservation, whichever program
      // makes it.
      return;
    }
    out.unchecked.push_back({.path = p.entry.from, .why = "could not be moved aside: " + why});
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    plannedMove& p = batch[i];
    if (i >= named) {
      in_place(p, "could not be named in " + list->path() + " before its move: " + base::ErrnoText(ENOSPC));
      continue;
    }
    bool ok = RenameMove(p);
    if (!ok && errno == EACCES) {
      // A folder the command made unwritable: its owner gets write permission back (and a
      // folder moved to another parent needs its own).
      bool again = RestoreWrite(p.parent().Fd(), base::Dir(p.entry.from), out.restored);
      if (auto self_path = p.parent().OpenFile(p.name, O_PATH | O_NOFOLLOW)) {
        again = RestoreWrite(self_path->Fd(), p.entry.from, out.restored) || again;
      }
      ok = again && RenameMove(p);
    }
    int e = ok ? 0 : errno;
    if (!ok && p.into.Fd() >= 0) {
      // Beside itself, named first on its own.
      p = PlanBeside(std::move(p), suffix);
      if (list == nullptr || list->Record(std::span<const movedEntry>(&p.entry, 1)) == 1) {
        ok = RenameMove(p);
        if (!ok) e = errno;
      } else {
        e = ENOSPC;
      }
    }
    if (ok) {
      moved.push_back(p.entry);
    } else {
      in_place(p, base::ErrnoText(e));
    }
  }
  // What git would run in each copy is renamed in the copy, after the move: a kill between
  // leaves the user's repository whole, moved, and named.
  MakeCopiesInert(moved, suffix, list, root, out.restored);
  std::move(moved.begin(), moved.end(), std::back_inserter(out.moved));
}

// Whether a line of list (what it holds) names the name now at path, which stands at was once
// the names above it made inert are given back: as where it is, or inside a put-back.
bool ListNames(const std::vector<movedEntry>& lines, const std::string& path, const std::string& was) {
  // Written either way: as lists name it now, or as older lists did.
  unsigned uses = 0;
  const std::string words[] = {base::ShellLineWord(path, uses), base::ShellLineWord(was, uses), base::ShellWord(path),
                               base::ShellWord(was)};
  return std::any_of(lines.begin(), lines.end(), [&](const movedEntry& m) {
    return m.to == path || m.to == was || std::any_of(std::begin(words), std::end(words), [&](const std::string& w) {
             return m.putBack.find(w) != std::string::npos;
           });
  });
}

// path with the marks of stamp taken off each of its names from the root down (upto: not its
// own), as the put-back of the names above it leaves it.
std::string WithoutMarks(std::string_view path, std::string_view stamp, bool own) {
  const std::string mark = std::string(kInertMark) + std::string(stamp);
  std::string out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if ((own || slash < path.size()) && part.size() > mark.size() && part.ends_with(mark)) {
      part.remove_suffix(mark.size());
    }
    out.append(part);
    if (slash < path.size()) out.push_back('/');
    at = slash + 1;
  }
  return out;
}

// Names the names of root that earlier sweeps made inert where they were (paths, found by the
// walk) and that their own sweep's list does not name, in that list: one line for each name
// made inert with those below it, each put back after the one above. A list still held, or
// cut short (the next start claims it), is left for later.
void NameInertFoundAgain(const std::string& aside, const std::string& root, const std::vector<std::string>& inert) {
  std::map<std::string, std::vector<std::string>, std::less<>> by_stamp;
  for (const std::string& p : inert) {
    if (Below(p, root)) by_stamp[std::string(InertStamp(base::Base(p)))].push_back(p);
  }
  for (auto& [stamp, paths] : by_stamp) {
    const std::string path = base::JoinList({aside, workspaceStateName(root), stamp, "MOVED"});
    std::vector<movedEntry> named;
    std::optional<base::File> held;
    std::size_t at = 0, size = 0;
    if (auto opened = base::OpenOwnFile(path, O_RDWR)) {
      struct stat st {};
      if (::flock(opened->Fd(), LOCK_EX | LOCK_NB) != 0 || ::fstat(opened->Fd(), &st) != 0 ||
          static_cast<std::size_t>(st.st_size) > (64u << 20)) {
        continue;
      }
      std::string data(static_cast<std::size_t>(st.st_size), '\0');
      if (::pread(opened->Fd(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) continue;
      const std::size_t end = MovedListLinesEnd(data);
      if (!data.substr(0, end).ends_with(kMovedListEnd)) continue;
      at = end - kMovedListEnd.size();
      size = data.size();
      for (std::string_view rest = std::string_view(data).substr(0, at); !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        if (auto m = parseMovedListLine(rest.substr(0, nl))) named.push_back(std::move(*m));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
      held = std::move(*opened);
    } else if (base::ErrnoOf(opened.error()) != ENOENT) {
      continue;
    }
    std::erase_if(paths, [&](const std::string& p) { return ListNames(named, p, WithoutMarks(p, stamp, false)); });
    if (paths.empty()) continue;
    // Shallowest first: a name below another goes with it, put back once it stands again.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      const auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
      return da != db ? da < db : a < b;
    });
    std::vector<movedEntry> lines;
    for (const std::string& p : paths) {
      const std::string from = WithoutMarks(p, stamp, true);
      const std::string now = WithoutMarks(p, stamp, false);
      const std::string back = PutBackStep(now, from);
      const auto top = std::find_if(lines.begin(), lines.end(), [&](const movedEntry& l) { return Below(from, l.from); });
      if (top != lines.end()) {
        top->putBack += " && " + back;
      } else {
        lines.push_back({.from = from, .to = p, .putBack = back});
      }
    }
    moveList list(path, root);
    if (held) list.Adopt(held->Fd(), at, size, true);
    (void)list.Record(lines);
    list.Close();
  }
}

// The suffix a sweep gives the names it makes inert, from the name of its folder aside.
std::string InertSuffix(std::string_view stamp) { return std::string(kInertMark) + std::string(stamp); }

}  // namespace

struct sweepLists::impl {
  std::string aside;
  std::string stamp;
  std::map<std::string, std::unique_ptr<moveList>, std::less<>> lists;  // by workspace root
  // The list of root's moves, made when first needed where none was reserved.
  moveList* of(const std::string& root) {
    if (aside.empty()) return nullptr;
    auto& l = lists[root];
    if (!l) l = std::make_unique<moveList>(base::JoinList({aside, workspaceStateName(root), stamp, "MOVED"}), root);
    return l.get();
  }
};

sweepLists::sweepLists() : impl_(std::make_unique<impl>()) {}
sweepLists::~sweepLists() = default;

base::Result<std::unique_ptr<sweepLists>> sweepLists::Reserve(std::string_view aside,
                                                             const std::vector<seatbeltWriteRoot>& roots,
                                                             const std::vector<std::string>& inert) {
  std::unique_ptr<sweepLists> out(new sweepLists());
  out->impl_->aside = std::string(aside);
  out->impl_->stamp = SweepStamp();
  if (aside.empty()) return out;
  for (const seatbeltWriteRoot& w : roots) {
    if (!w.protectMetadata || out->impl_->lists.contains(w.path)) continue;
    moveList* list = out->impl_->of(w.path);
    if (base::Status st = list->Reserve(kMovedListRoom); !st) {
      out->impl_->lists.erase(w.path);
      return base::Unexpected(base::Error(
          "Linux command sandbox cannot set aside room to name what it may move after this command, so the command "
          "does not start: " + st.error().Message()));
    }
    // Moves made inert for want of room before are named now that there is some.
    ListUnlisted(*list);
    NameInertFoundAgain(out->impl_->aside, w.path, inert);
  }
  return out;
}

std::optional<metadataSweep> claimMovedList(int fd, const std::string& path, std::string_view data) {
  const std::size_t end = MovedListLinesEnd(data);
  if (data.substr(0, end).ends_with(kMovedListEnd)) return std::nullopt;
  metadataSweep out;
  std::string root;
  std::vector<movedEntry> claimed;
  bool any = false;
  constexpr std::string_view kHeader = "# moved aside from ";
  constexpr std::string_view kHeaderEnd = ": old path, tab,";
  for (std::string_view rest = data.substr(0, end); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with(kHeader) && line.find(kHeaderEnd) != std::string_view::npos) {
      std::string r;
      if (Unescape(line.substr(kHeader.size(), line.rfind(kHeaderEnd) - kHeader.size()), r)) root = std::move(r);
      continue;
    }
    if (line.starts_with('#') || nl == std::string_view::npos) continue;
    std::optional<movedEntry> m = parseMovedListLine(line);
    if (!m) continue;
    any = true;
    // A line is written before its move: what is not there was never moved.
    struct stat st {};
    if (::lstat(m->to.c_str(), &st) != 0) continue;
    // A rename inside a copy goes with the copy: its put-back comes first.
    const auto copy = std::find_if(claimed.rbegin(), claimed.rend(), [&](const movedEntry& c) {
      return Below(m->to, c.to);
    });
    if (copy != claimed.rend()) {
      copy->putBack = m->putBack + " && " + copy->putBack;
      continue;
    }
    claimed.push_back(std::move(*m));
  }
  moveList list(path, root);
  list.Adopt(fd, end, data.size(), any);
  // A copy the cut left with what git would run in it is made inert now, each rename named.
  std::vector<std::string> restored;
  if (!root.empty()) MakeCopiesInert(claimed, InertSuffix(base::Base(base::Dir(path))), &list, root, restored);
  if (list.used()) out.lists.push_back(path);
  list.Close();
  out.moved = std::move(claimed);
  out.restored = std::move(restored);
  return out;
}

namespace {

// Whether path is at or below one of paths (sorted): each of its folders looked up.
bool AtOrBelow(std::string_view path, const std::vector<std::string>& sorted) {
  if (sorted.empty()) return false;
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string_view prefix = at == std::string_view::npos ? path : path.substr(0, at);
    if (std::binary_search(sorted.begin(), sorted.end(), prefix, std::less<>())) return true;
    if (at == std::string_view::npos) return false;
  }
}

}  // namespace

metadataScan findNestedMetadata(const seatbeltRoots& roots) { return ScanRoots(roots, nullptr); }

bool bindsGitFileReadOnly(const nestedMetadataEntry& e) {
  const std::string_view name = BaseName(e.rel);
  return e.gitFile && e.inRepository && !e.link && name != "objects" && name != "refs";
}

bool boundReadOnly(const nestedMetadataEntry& e) { return !e.link && (!e.gitFile || bindsGitFileReadOnly(e)); }

std::string workspaceStateName(std::string_view root) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
  std::string last = base::Base(std::string(root));
  if (last.size() > 64 || last == "/" || last == "." || last == "..") last = "root";
  return last + "-" + base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).substr(0, 16);
}

namespace {

void AppendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

bool Unescape(std::string_view field, std::string& out) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return false;
    const char c = field[i];
    if (c != '\\' && c != 't' && c != 'n') return false;
    out += c == 't' ? '\t' : c == 'n' ? '\n' : '\\';
  }
  return true;
}

}  // namespace

std::string movedListLine(const movedEntry& m) {
  std::string out;
  AppendEscaped(out, m.from);
  out += '\t';
  AppendEscaped(out, m.to);
  out += '\t';
  AppendEscaped(out, m.putBack);
  out += '\n';
  return out;
}

std::optional<movedEntry> parseMovedListLine(std::string_view line) {
  const std::size_t a = line.find('\t');
  const std::size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
  if (b == std::string_view::npos || line.find('\t', b + 1) != std::string_view::npos) return std::nullopt;
  movedEntry m;
  if (!Unescape(line.substr(0, a), m.from) || !Unescape(line.substr(a + 1, b - a - 1), m.to) ||
      !Unescape(line.substr(b + 1), m.putBack)) {
    return std::nullopt;
  }
  return m;
}

void appendSweep(metadataSweep& into, metadataSweep from) {
  std::move(from.moved.begin(), from.moved.end(), std::back_inserter(into.moved));
  std::move(from.restored.begin(), from.restored.end(), std::back_inserter(into.restored));
  std::move(from.unchecked.begin(), from.unchecked.end(), std::back_inserter(into.unchecked));
  std::move(from.lists.begin(), from.lists.end(), std::back_inserter(into.lists));
}

namespace {

// What the sweep takes for the command's, by workspace root: (root, paths below it).
using foundEntries = std::map<std::string, std::vector<std::string>>;

// The entries of the scan after the command that the command made or replaced.
foundEntries commandsEntries(const metadataScan& now_scan, const std::vector<nestedMetadataEntry>& before,
                             const std::vector<std::string>& suspect_paths, const struct timespec* until) {
  // The entries before by file number: a tree may hold many names git reads.
  std::unordered_multimap<ino_t, const nestedMetadataEntry*> by_ino;
  by_ino.reserve(before.size());
  for (const nestedMetadataEntry& b : before) by_ino.emplace(b.ino, &b);
  std::map<std::pair<std::string_view, std::string_view>, const nestedMetadataEntry*> by_path;
  for (const nestedMetadataEntry& b : before) by_path.emplace(std::pair<std::string_view, std::string_view>(b.root, b.rel), &b);
  foundEntries found;
  for (const nestedMetadataEntry& now : now_scan.entries) {
    // A folder git would not open as a repository is the command's own business.
    if (now.gitFile && !now.inRepository) continue;
    const std::string path = base::Join(now.root, now.rel);
    // A folder that held a repository may have been moved: the repository (read-only during
    // the command) is still the one that was there. A link could have been replaced, and its
    // number reused, so it counts only where it was. A file git reads may have been written
    // in place; a folder's own time changes with every object a push adds. What lies where an
    // earlier walk could not see is not known, whatever the walk before saw there since.
    const auto [first, last] = by_ino.equal_range(now.ino);
    const bool known = !AtOrBelow(path, suspect_paths) && std::any_of(first, last, [&](const auto& entry) {
      const nestedMetadataEntry& b = *entry.second;
      return b.gitFile == now.gitFile && b.dev == now.dev && b.link == now.link &&
             (!now.link || (b.root == now.root && b.rel == now.rel)) &&
             (!now.gitFile || now.dir ||
              (b.ctime.tv_sec == now.ctime.tv_sec && b.ctime.tv_nsec == now.ctime.tv_nsec));
    });
    // A new file in a name bound read-only throughout the command, in the same folder as
    // before, is not the command's work: a command cannot replace a mount, so the user's own
    // git on the host put it there (a git config writes a new file in its place). The same
    // file changed in place may have been written through another link, and counts as new.
    const auto at_path = by_path.find({now.root, now.rel});
    const bool not_the_commands =
        at_path != by_path.end() && !now.link && !AtOrBelow(path, suspect_paths) && [&] {
          const nestedMetadataEntry& b = *at_path->second;
          return boundReadOnly(b) && b.gitFile == now.gitFile && b.ino != now.ino &&
                 b.parentDev == now.parentDev && b.parentIno == now.parentIno &&
                 (b.parentIno != 0 || b.parentDev != 0);
        }();
    if (not_the_commands) continue;
    // An entry the walk before did not list is new however old its change time: a move keeps
    // the times of what a folder holds. What was made only after the command had ended (a clone
    // of the user's while this program was down) is the user's; that is read from its birth
    // time alone, and where the file system keeps none it goes aside and is named.
    if (known || MadeAfter(until, now.btimeKnown, now.btime)) continue;
    found[now.root].push_back(now.rel);
  }
  return found;
}

// A folder of this user's that the walk cannot enter (too deep, or made unreadable for good)
// and that no walk before could not enter either appeared with the command: it goes aside
// whole rather than stay where a host git could run what it hides. Another user's folder
// stays, bound read-only and named: the command could not have made it.
void addUnenterable(std::vector<uncheckedPath> unchecked, const seatbeltRoots& roots,
                    const std::vector<std::string>& suspect_paths, foundEntries& found, metadataSweep& out) {
  for (uncheckedPath& u : unchecked) {
    const auto root = std::find_if(roots.write.begin(), roots.write.end(), [&](const seatbeltWriteRoot& w) {
      return w.protectMetadata && Below(u.path, w.path);
    });
    if (u.foreign || AtOrBelow(u.path, suspect_paths) || root == roots.write.end()) {
      out.unchecked.push_back(std::move(u));
      continue;
    }
    found[root->path].push_back(u.path.substr(root->path.size() + (root->path.ends_with('/') ? 0 : 1)));
  }
}

// Each workspace's names are moved a batch at a time: planned, named with one sync, moved,
// then made inert in their copies with another. (Lists is the sweep's private lists.)
template <class Lists>
void moveFound(const foundEntries& found, Lists& lists, const std::string& suffix,
               const struct timespec& since, const struct timespec* until, metadataSweep& out) {
  for (const auto& [root, rels] : found) {
    auto top = base::ConfinedDir::Open(root);
    if (!top) {
      for (const std::string& rel : rels) {
        out.unchecked.push_back({.path = PathOf(root, rel), .why = "could not be moved aside: " + top.error().Message()});
      }
      continue;
    }
    const std::string into = lists.aside.empty() ? std::string() : base::JoinList({lists.aside, workspaceStateName(root), lists.stamp});
    moveList* list = lists.of(root);
    for (std::size_t at = 0; at < rels.size(); at += kMoveBatch) {
      std::vector<plannedMove> batch;
      for (std::size_t i = at; i < std::min(rels.size(), at + kMoveBatch); ++i) {
        bool foreign = false;
        auto planned = PlanMove(*top, root, rels[i], into, suffix, since, until, foreign);
        if (planned) {
          batch.push_back(std::move(*planned));
        } else if (foreign) {
          // Named, and bound read-only during the next commands as a suspect.
          out.unchecked.push_back({.path = PathOf(root, rels[i]), .why = std::string(kAnotherOwners), .foreign = true});
        } else {
          out.unchecked.push_back({.path = PathOf(root, rels[i]), .why = "could not be moved aside: " + planned.error().Message()});
        }
      }
      MoveBatch(batch, suffix, list, out);
    }
  }
}

}  // namespace

metadataSweep moveAsideNewMetadata(const seatbeltRoots& roots, const std::vector<nestedMetadataEntry>& before,
                                   const struct timespec& since, std::string_view aside,
                                   const std::vector<std::string>& suspects, sweepLists* held,
                                   const struct timespec* until) {
  metadataSweep out;
  metadataScan now_scan = ScanRoots(roots, &since);
  out.restored = std::move(now_scan.restored);
  std::vector<std::string> suspect_paths(suspects);
  std::sort(suspect_paths.begin(), suspect_paths.end());
  std::unique_ptr<sweepLists> own;
  if (held == nullptr) {
    own.reset(new sweepLists());
    own->impl_->aside = std::string(aside);
    own->impl_->stamp = SweepStamp();
    held = own.get();
  }
  sweepLists::impl& lists = *held->impl_;
  foundEntries found = commandsEntries(now_scan, before, suspect_paths, until);
  addUnenterable(std::move(now_scan.unchecked), roots, suspect_paths, found, out);
  moveFound(found, lists, InertSuffix(lists.stamp), since, until, out);
  // Every entry moved is named where the user can find it again; the lists end when the sweep's
  // lists go.
  for (const auto& [root, list] : lists.lists) {
    ListUnlisted(*list);
    if (list->used()) out.lists.push_back(list->path());
  }
  return out;
}

struct timespec metadataSweepStart() {
  // File times come from the coarse clock; a second before it also covers a clock stepped
  // back a little meanwhile.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  now.tv_sec -= 1;
  return now;
}

bool removeUnboundPlaceholder(const char* path, int tries) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held {}, at {};
      const bool same = ::fstat(fd, &held) == 0 && ::lstat(path, &at) == 0 && held.st_ino == at.st_ino &&
                        held.st_dev == at.st_dev;
      const bool gone = same && ::rmdir(path) == 0;  // only while still empty
      ::close(fd);
      return gone;
    }
    const int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK || attempt >= tries) return false;
    struct timespec wait {.tv_sec = 0, .tv_nsec = 20000000};
    (void)::nanosleep(&wait, nullptr);
  }
}

base::Result<std::function<void()>> holdMetadataPlaceholders(const std::vector<std::string>& paths,
                                                             std::vector<std::string>* made) {
  std::vector<std::string> held;
  std::lock_guard lock(placeholderMu);
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        ReleasePlaceholdersLocked(held);
        return base::Unexpected(base::Error(SymlinkRefusal(p)));
      }
      // An existing folder or file: a placeholder of another execution, or the workspace's own.
      if (auto it = placeholderHolds.find(p); it != placeholderHolds.end()) {
        ++it->second.count;
        held.push_back(p);
        continue;
      }
      // Another molvek's placeholder, marked or locked: held here too, so that it stays while this
      // command binds it; one removed meanwhile is made again below.
      char mark = 0;
      if (S_ISDIR(st.st_mode) && (::lgetxattr(p.c_str(), kPlaceholderMark, &mark, 1) == 1 || LockedByAnother(p))) {
        const int fd = LockPlaceholderShared(p);
        struct stat now {};
        if (fd >= 0 && ::lstat(p.c_str(), &now) == 0 && ::fstat(fd, &st) == 0 && now.st_ino == st.st_ino &&
            now.st_dev == st.st_dev) {
          placeholderHolds[p] = {.count = 1, .fd = fd};
          held.push_back(p);
          continue;
        }
        if (fd >= 0) ::close(fd);
        if (::lstat(p.c_str(), &now) == 0) continue;
      } else {
        continue;
      }
    } else if (errno != ENOENT) {
      continue;
    }
    if (::mkdir(p.c_str(), 0755) != 0) {
      // A parent that is gone, or a folder this program cannot write: the command, running as
      // this user, cannot create the name either.
      if (errno == ENOENT || errno == EROFS || errno == EACCES || errno == EPERM) continue;
      const int e = errno;
      ReleasePlaceholdersLocked(held);
      return base::Unexpected(base::Error("Linux command sandbox cannot protect " + p + ": " + base::ErrnoText(e)));
    }
    // Unmarked, another molvek knows it by its lock alone; with neither, none would, and its
    // commands could find the name free while this one binds it.
    const bool marked = ::lsetxattr(p.c_str(), kPlaceholderMark, "1", 1, 0) == 0;
    const int fd = LockPlaceholderShared(p);
    if (fd < 0 && !marked) {
      const int e = errno;
      (void)::rmdir(p.c_str());
      ReleasePlaceholdersLocked(held);
      return base::Unexpected(base::Error("Linux command sandbox cannot protect " + p +
                                          ": its file system keeps neither a placeholder's mark nor its lock (" +
                                          base::ErrnoText(e) + ")"));
    }
    placeholderHolds[p] = {.count = 1, .fd = fd};
    held.push_back(p);
    if (made != nullptr) made->push_back(p);
  }
  return std::function<void()>([held = std::move(held)] { ReleasePlaceholders(held); });
}

namespace {

// A PID namespace of its own (in --unshare-all): every process of the command ends with it.
void PushNamespaces(std::vector<std::string>& out, bool shareNetwork) {
  Push(out, {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
             "--new-session"});
  if (shareNetwork) out.emplace_back("--share-net");
}

bool InAnyWrite(const seatbeltRoots& roots, const std::string& p) {
  return std::any_of(roots.write.begin(), roots.write.end(), [&](const seatbeltWriteRoot& w) { return Below(p, w.path); });
}

using identity = std::pair<dev_t, ino_t>;

std::optional<identity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity{st.st_dev, st.st_ino};
}

bool InSystemRow(const std::string& p) {
  for (const systemRow& r : SystemRows()) {
    if (p == r.path || Below(p, r.path)) return true;
  }
  return false;
}

// What no bind may be under any name, known by device and inode: the hidden folders (this
// program's data, the sandbox's home, the home's private places); the home, what holds it and
// the root; and what holds a hidden folder, unless bound at its own path, where the hidden
// folder is hidden inside it.
struct reachGuard {
  std::set<identity> never;
  std::map<identity, std::string> holders;  // by the path each lies at
};

reachGuard GuardOf(const seatbeltRoots& roots) {
  reachGuard g;
  auto up = [](std::string p, const std::function<void(const std::string&, const identity&)>& f) {
    for (;;) {
      if (auto id = IdentityOf(p)) f(p, *id);
      if (p == "/" || p.empty() || p == ".") break;
      p = base::Dir(p);
    }
  };
  for (const std::string& d : roots.denyRead) {
    if (!isDir(d)) continue;
    if (auto id = IdentityOf(d)) g.never.insert(*id);
    // What the system's table hides is hidden where it lies; its folders stay shown.
    if (InSystemRow(d)) continue;
    up(canonicalOr(d), [&](const std::string& p, const identity& id) { g.holders.emplace(id, p); });
  }
  if (auto home = sandboxHostHome(); home && !home->empty()) {
    up(canonicalOr(*home), [&](const std::string&, const identity& id) { g.never.insert(id); });
  }
  up("/", [&](const std::string&, const identity& id) { g.never.insert(id); });
  return g;
}

bool OwnFolder(const seatbeltRoots& roots, const std::string& p) {
  return std::find(roots.own.begin(), roots.own.end(), p) != roots.own.end();
}

// Whether a bind of source shows no more than its row names: it is not the root, the home, a
// hidden folder, nor what holds one reached under another name (a link a command planted, a
// second mount). The run's own folders are the run's, wherever they lie.
bool BindShowsOnlyItself(const reachGuard& g, const std::string& source) {
  const std::optional<identity> id = IdentityOf(source);
  if (!id) return true;
  if (g.never.contains(*id)) return false;
  const auto it = g.holders.find(*id);
  return it == g.holders.end() || canonicalOr(source) == it->second;
}

// A path of /proc/self/mountinfo, its blanks and backslashes written as octal escapes.
std::string MountInfoPath(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts below what the root shows that are a hidden folder or hold one under another name
// (a bind mount of the data folder inside the workspace): each is covered with an empty folder.
std::vector<std::string> SecondMounts(const seatbeltRoots& roots, const reachGuard& g) {
  std::vector<std::string> shown;
  for (const seatbeltWriteRoot& w : roots.write) shown.push_back(w.path);
  for (const seatbeltReadRoot& r : roots.read) {
    if (r.recursive) shown.push_back(r.path);
  }
  for (const homeBind& s : roots.homeShown) shown.push_back(s.path);
  std::vector<std::string> out;
  auto data = base::ReadFile("/proc/self/mountinfo", 16 << 20);
  if (!data) return out;
  for (std::string_view rest = *data; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // id, parent, major:minor, root, mount point, ...
    std::string_view fields = line;
    for (int i = 0; i < 4; ++i) {
      const std::size_t sp = fields.find(' ');
      if (sp == std::string_view::npos) {
        fields = {};
        break;
      }
      fields.remove_prefix(sp + 1);
    }
    const std::string point = MountInfoPath(fields.substr(0, fields.find(' ')));
    if (point.empty() || point == "/") continue;
    if (!std::any_of(shown.begin(), shown.end(), [&](const std::string& s) { return Below(point, s); })) continue;
    if (!BindShowsOnlyItself(g, point)) out.push_back(point);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A layer can be mounted once (overlayfs refuses an upper folder in use): where a root is bound
// again inside a hidden folder, only its last mount stays, the one the command sees (the earlier
// one lies beneath the hidden folder's tmpfs).
void KeepLastLayerMounts(std::vector<std::string>& out) {
  constexpr std::size_t kWords = 6;  // --overlay-src lower --overlay upper work path
  auto at = [&](std::size_t i) { return i + kWords <= out.size() && out[i] == "--overlay-src" && out[i + 2] == "--overlay"; };
  std::set<std::string> seen;
  std::vector<bool> drop(out.size(), false);
  for (std::size_t i = out.size(); i-- > 0;) {
    if (!at(i)) continue;
    if (!seen.insert(out[i + 3]).second) std::fill(drop.begin() + i, drop.begin() + i + kWords, true);
  }
  if (std::find(drop.begin(), drop.end(), true) == drop.end()) return;
  std::vector<std::string> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(out[i]));
  }
  out = std::move(kept);
}

// A writable root: over the command's own layer when it has one, else bound as it is.
void PushWriteRoot(std::vector<std::string>& out, const seatbeltWriteRoot& w, std::string_view bind) {
  if (!w.layerUpper.empty()) {
    Push(out, {"--overlay-src", w.path, "--overlay", w.layerUpper, w.layerWork, w.path});
  } else {
    Push(out, {bind, w.path, w.path});
  }
}

// The root holds what the roots show and nothing else: the read roots and the home's safe rows
// read-only (parents before what lies below them), then the write roots. Everything else of the
// host is absent.
void PushShownPlaces(std::vector<std::string>& out, const seatbeltRoots& roots) {
  struct shown {
    std::string source;
    std::string path;
    bool link = false;
  };
  std::vector<shown> binds;
  for (const seatbeltReadRoot& r : roots.read) {
    if (!r.recursive) continue;  // parents appear with the roots below them
    // A root this user cannot reach (molvek's runtime below another's 0700 folder) is nothing
    // the command could read: it is left out, not a failure of every command.
    if (::access(r.path.c_str(), F_OK) != 0 && errno != ENOENT) continue;
    if (IsSymlink(r.path)) {
      char target[4096];
      const ssize_t n = ::readlink(r.path.c_str(), target, sizeof target);
      if (n > 0) binds.push_back({std::string(target, static_cast<std::size_t>(n)), r.path, true});
      continue;
    }
    binds.push_back({r.path, r.path});
  }
  // A row inside a write root is the write root's to show.
  for (const homeBind& s : roots.homeShown) {
    if (!InAnyWrite(roots, s.path)) binds.push_back({s.source, s.path});
  }
  std::stable_sort(binds.begin(), binds.end(), [](const shown& a, const shown& b) { return a.path < b.path; });
  out.insert(out.end(), {"--dir", "/tmp"});
  for (const shown& b : binds) {
    if (b.link) {
      Push(out, {"--symlink", b.source, b.path});
    } else {
      Push(out, {"--ro-bind-try", b.source, b.path});
    }
  }
  Push(out, {"--dev", "/dev", "--proc", "/proc"});
  std::vector<const seatbeltWriteRoot*> writes;
  for (const seatbeltWriteRoot& w : roots.write) writes.push_back(&w);
  std::stable_sort(writes.begin(), writes.end(),
                   [](const seatbeltWriteRoot* a, const seatbeltWriteRoot* b) { return a->path < b->path; });
  for (const seatbeltWriteRoot* w : writes) PushWriteRoot(out, *w, "--bind-try");
}

// Whether p lies in what the root shows of the host.
bool Shown(const seatbeltRoots& roots, const std::string& p) {
  return InAnyWrite(roots, p) ||
         std::any_of(roots.read.begin(), roots.read.end(),
                     [&](const seatbeltReadRoot& r) { return r.recursive && Below(p, r.path); }) ||
         std::any_of(roots.homeShown.begin(), roots.homeShown.end(), [&](const homeBind& s) { return Below(p, s.path); });
}

struct hiddenPlace {
  std::string path;
  bool dir = false;
};

// The hidden places that something shown holds (nothing else is there to hide), parents
// first; the empty file's folder (the sandbox's home when given) joins them where the command
// may write.
base::Result<std::vector<hiddenPlace>> HiddenPlaces(const seatbeltRoots& roots, std::string& empty,
                                                    std::string_view home) {
  std::vector<hiddenPlace> hidden;
  for (const std::string& p : roots.denyRead) {
    if (!Shown(roots, p)) continue;
    if (isDir(p)) {
      hidden.push_back({p, true});
    } else if (Exists(p)) {
      hidden.push_back({p, false});
    }
  }
  if (std::any_of(hidden.begin(), hidden.end(), [](const hiddenPlace& h) { return !h.dir; })) {
    MOLVEK_ASSIGN_OR_RETURN(empty, EmptyHidingFile(home));
    // Where the command may write, the empty file's folder is hidden too: nothing it writes
    // there stands in for a hidden file.
    const std::string folder = base::Dir(empty);
    if (InAnyWrite(roots, folder)) hidden.push_back({folder, true});
  }
  std::sort(hidden.begin(), hidden.end(), [](const hiddenPlace& a, const hiddenPlace& b) { return a.path < b.path; });
  hidden.erase(std::unique(hidden.begin(), hidden.end(),
                           [](const hiddenPlace& a, const hiddenPlace& b) { return a.path == b.path; }),
               hidden.end());
  return hidden;
}

// The nearest hidden folder holding path, when one does.
const std::string* HiddenParent(const std::set<std::string, std::less<>>& dirs, const std::string& path) {
  for (std::string up = path; up.size() > 1;) {
    up = base::Dir(up);
    if (const auto it = dirs.find(up); it != dirs.end()) return &*it;
  }
  return nullptr;
}

// Hidden folders become empty and hidden files empty files; what the command is granted inside
// a hidden folder (its write roots, its read roots, the home's ordinary places) is bound again
// before the folder turns read-only. A hidden place inside what is bound again is hidden in
// its turn, parents first; one that nothing bound again reaches is hidden by its parent.
void PushHiddenPlaces(std::vector<std::string>& out, const seatbeltRoots& roots, const std::vector<hiddenPlace>& hidden,
                      const std::string& empty, const std::vector<std::string>& readExceptions) {
  std::vector<std::string> writable;
  for (const seatbeltWriteRoot& w : roots.write) {
    if (isDir(w.path)) writable.push_back(w.path);
  }
  auto pushWritable = [&](const std::string& path) {
    const auto it = std::find_if(roots.write.begin(), roots.write.end(),
                                 [&](const seatbeltWriteRoot& w) { return w.path == path; });
    if (it != roots.write.end()) {
      PushWriteRoot(out, *it, "--bind");
    } else {
      Push(out, {"--bind", path, path});
    }
  };
  std::vector<std::string> readable;
  for (const std::string& r : readExceptions) {
    if (Exists(r) && !IsSymlink(r)) readable.push_back(r);
  }
  for (const seatbeltReadRoot& r : roots.read) {
    if (r.recursive && Exists(r.path) && !IsSymlink(r.path)) readable.push_back(r.path);
  }
  auto bound_again = [&](const std::string& p, const std::string& within) {
    auto reaches = [&](const std::string& b) { return Below(p, b) && Below(b, within); };
    return std::any_of(writable.begin(), writable.end(), reaches) ||
           std::any_of(readable.begin(), readable.end(), reaches) ||
           std::any_of(roots.homeShown.begin(), roots.homeShown.end(),
                       [&](const homeBind& s) { return reaches(s.path); });
  };
  // The hidden folders by path: a place's nearest hidden parent is found by its own folders, so
  // that tens of thousands of hidden files cost their depth each, not each other.
  std::set<std::string, std::less<>> hidden_dirs;
  for (const hiddenPlace& h : hidden) {
    if (h.dir) hidden_dirs.insert(h.path);
  }
  for (const hiddenPlace& h : hidden) {
    const std::string* parent = HiddenParent(hidden_dirs, h.path);
    if (parent != nullptr && !bound_again(h.path, *parent)) continue;
    if (!h.dir) {
      Push(out, {"--ro-bind", empty, h.path});
      continue;
    }
    Push(out, {"--tmpfs", h.path});
    // The write roots inside are bound after the hidden folder turns read-only, onto folders
    // made before.
    std::vector<std::string> inside;
    for (const std::string& w : writable) {
      if (Below(w, h.path)) inside.push_back(w);
    }
    for (const std::string& w : inside) Push(out, {"--dir", w});
    auto in_writable = [&](const std::string& p) {
      return std::any_of(inside.begin(), inside.end(), [&](const std::string& w) { return Below(p, w); });
    };
    for (const std::string& r : readable) {
      if (Below(r, h.path) && !in_writable(r)) Push(out, {"--ro-bind", r, r});
    }
    for (const homeBind& s : roots.homeShown) {
      if (Below(s.path, h.path) && !in_writable(s.path)) Push(out, {"--ro-bind", s.source, s.path});
    }
    Push(out, {"--remount-ro", h.path});
    for (const std::string& w : inside) pushWritable(w);
  }
}

// Past what bwrap's options hold, the folders holding the most hidden places are hidden whole
// instead, one option each, a level further up while they still do not fit: every hidden file
// stays hidden, and what else those folders hold is left out of the command's view (its result
// names them). A folder is hidden so only inside what the command is shown, and only where
// nothing else it is given lies at or below it (anchors: its roots, what is bound again or over,
// its folder). words: the options the hidden places take as they are (hidden), answered again
// as folders are hidden whole. The folders hidden whole, outermost only, sorted; nullopt when
// even so the places do not fit.
std::optional<std::vector<std::string>> HideFoldersWhole(std::vector<hiddenPlace>& hidden, const seatbeltRoots& roots,
                                                         const std::vector<std::string>& anchors, std::size_t budget,
                                                         const std::function<std::size_t()>& words) {
  constexpr std::size_t kFileWords = 3;    // --ro-bind empty path
  constexpr std::size_t kFolderWords = 4;  // --tmpfs path --remount-ro path
  std::unordered_map<std::string, bool> may_hide;
  auto hideable = [&](const std::string& f) {
    const auto [it, fresh] = may_hide.try_emplace(f, false);
    if (!fresh) return it->second;
    struct stat st {};
    it->second = Shown(roots, f) && ::lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                 std::none_of(anchors.begin(), anchors.end(), [&](const std::string& a) { return a == f || Below(a, f); });
    return it->second;
  };
  std::vector<std::string> whole;
  // How many folders above its own each place is grouped by: one more each time no folder at
  // that height saves enough, back to its own once one was hidden whole. A folder saving less
  // (a system folder of two unreadable files) is hidden only once no height has a better one.
  std::size_t lift = 0;
  std::size_t least = 4 * kFolderWords;
  for (std::size_t now = words(); now > budget;) {
    std::set<std::string, std::less<>> dirs;
    for (const hiddenPlace& h : hidden) {
      if (h.dir) dirs.insert(h.path);
    }
    // What hiding each folder whole saves, of the places bound on their own.
    std::map<std::string, std::size_t> saved;
    bool higher = false;
    for (const hiddenPlace& h : hidden) {
      if (HiddenParent(dirs, h.path) != nullptr) continue;
      std::string up = base::Dir(h.path);
      for (std::size_t i = 0; i < lift && up != "/"; ++i) up = base::Dir(up);
      if (up == "/") continue;
      higher = true;
      if (hideable(up)) saved[up] += h.dir ? kFolderWords : kFileWords;
    }
    std::vector<std::pair<std::size_t, std::string>> most;
    for (auto& [folder, words_saved] : saved) {
      if (words_saved >= kFolderWords + least) most.emplace_back(words_saved - kFolderWords, folder);
    }
    if (most.empty()) {
      if (higher) {
        ++lift;
      } else if (least > 1) {
        least = 1;
        lift = 0;
      } else {
        return std::nullopt;
      }
      continue;
    }
    lift = 0;
    std::sort(most.begin(), most.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    for (const auto& [gain, folder] : most) {
      if (now <= budget) break;
      hidden.push_back({folder, true});
      whole.push_back(folder);
      now -= std::min(now, gain);
    }
    std::sort(hidden.begin(), hidden.end(), [](const hiddenPlace& a, const hiddenPlace& b) { return a.path < b.path; });
    now = words();
  }
  std::sort(whole.begin(), whole.end());
  const std::set<std::string, std::less<>> all(whole.begin(), whole.end());
  std::erase_if(whole, [&](const std::string& f) { return HiddenParent(all, f) != nullptr; });
  return whole;
}

// The user's own cache beneath the run's folder c, where it was asked for and can be shown: a
// folder of the user's at its own path (no link on the way, and nothing a run's folder shows,
// since the model could have made it) and a bubblewrap that layers folders. What the home table
// keeps private inside it (npm's logs, which may hold a token in a URL) stays hidden.
bool PushLayeredCache(std::vector<std::string>& out, const seatbeltRoots& roots, const homeBind& c,
                      const std::string& empty) {
  const auto it = std::find_if(roots.layeredCaches.begin(), roots.layeredCaches.end(),
                               [&](const layeredCache& l) { return l.path == c.path && l.upper == c.source; });
  if (it == roots.layeredCaches.end()) return false;
  struct stat st {};
  if (::lstat(it->lower.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || canonicalOr(it->lower) != it->lower ||
      Shown(roots, it->path) || Shown(roots, it->lower) || !bubblewrapLayersFolders(base::Dir(it->work))) {
    return false;
  }
  Push(out, {"--overlay-src", it->lower, "--overlay", it->upper, it->work, it->path});
  std::vector<std::string> inside{base::Join(it->path, "_logs")};
  for (const std::string& d : roots.denyRead) {
    for (const std::string* at : {&it->path, &it->lower}) {
      if (d != *at && Below(d, *at)) inside.push_back(base::Join(it->path, d.substr(at->size() + 1)));
    }
  }
  std::sort(inside.begin(), inside.end());
  inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
  for (const std::string& p : inside) {
    if (isFile(p) && !empty.empty()) {
      Push(out, {"--ro-bind", empty, p});
    } else if (!isFile(p)) {
      Push(out, {"--tmpfs", p});
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> bubblewrapArgs(const seatbeltRoots& given, std::string_view /*mode*/,
                                                      std::string_view cwd, bool shareNetwork,
                                                      const std::vector<std::string>& childEnv,
                                                      const std::vector<std::string>& readExceptions,
                                                      const homeBind* privateFolder, std::string_view home,
                                                      std::vector<std::string>* hiddenWhole) {
  std::vector<std::string> out;
  PushNamespaces(out, shareNetwork);
  // A read row or a home row that reaches more than it names is left out.
  const reachGuard guard = GuardOf(given);
  seatbeltRoots roots = given;
  std::erase_if(roots.read, [&](const seatbeltReadRoot& r) {
    return r.recursive && !OwnFolder(roots, r.path) && !BindShowsOnlyItself(guard, r.path);
  });
  std::erase_if(roots.homeShown, [&](const homeBind& s) { return !BindShowsOnlyItself(guard, s.source); });
  PushShownPlaces(out, roots);
  std::string empty;
  MOLVEK_ASSIGN_OR_RETURN(std::vector<hiddenPlace> hidden, HiddenPlaces(roots, empty, home));
  // What follows the hidden places is made first: they get the options it leaves. Each place
  // mounted there or within the hidden places is an anchor no folder hidden whole may hold.
  std::vector<std::string> tail;
  std::vector<std::string> anchors{std::string(cwd)};
  if (!empty.empty()) anchors.push_back(base::Dir(empty));
  for (const seatbeltWriteRoot& w : roots.write) anchors.push_back(w.path);
  for (const seatbeltReadRoot& r : roots.read) anchors.push_back(r.path);
  for (const homeBind& s : roots.homeShown) anchors.push_back(s.path);
  anchors.insert(anchors.end(), readExceptions.begin(), readExceptions.end());
  for (const std::string& m : SecondMounts(roots, guard)) {
    Push(tail, {"--tmpfs", m, "--remount-ro", m});
    anchors.push_back(m);
  }
  // A tool's cache the sandbox does not show is a writable folder of the run's own; where the
  // run's folders show the home, what is there is the run's (no mount point is made in them).
  for (const homeBind& c : roots.homeCaches) {
    if (Shown(roots, c.path) && !isDir(c.path)) continue;
    if (!PushLayeredCache(tail, roots, c, empty)) Push(tail, {"--bind", c.source, c.path});
    anchors.push_back(c.path);
  }
  // Metadata folders of the workspaces stay as they are, present or not (a placeholder stands
  // for a missing one); a mount point cannot be replaced. A root's own .git over its layer is
  // written there, and the merge keeps what git would run of it.
  for (const std::string& p : protectedMetadataPaths(roots, cwd)) {
    if (IsSymlink(p)) return base::Unexpected(base::Error(SymlinkRefusal(p)));
    if (Exists(p) && (HeldAsPlaceholder(p) || !leftWritableInLayer(roots, p))) Push(tail, {"--ro-bind", p, p});
    anchors.push_back(p);
  }
  if (privateFolder != nullptr) {
    Push(tail, {"--bind", privateFolder->source, privateFolder->path});
    anchors.push_back(privateFolder->path);
  }
  // What bwrap made to hold the mounts is no place to write.
  Push(tail, {"--remount-ro", "/"});
  // The child's whole environment is given here; the processes that build the sandbox run
  // with a fixed one of their own.
  tail.emplace_back("--clearenv");
  for (const std::string& kv : childEnv) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    Push(tail, {"--setenv", std::string_view(kv).substr(0, eq), std::string_view(kv).substr(eq + 1)});
  }
  Push(tail, {"--chdir", cwd});
  const std::size_t taken = out.size() + tail.size() + kBwrapOuterOptions;
  const std::size_t hidden_count = hidden.size();
  if (taken > kBwrapMaxOptions) return base::Unexpected(TooManyHiddenPlaces(hidden_count));
  std::vector<std::string> places;
  auto words = [&] {
    places.clear();
    PushHiddenPlaces(places, roots, hidden, empty, readExceptions);
    return places.size();
  };
  std::optional<std::vector<std::string>> whole =
      HideFoldersWhole(hidden, roots, anchors, kBwrapMaxOptions - taken, words);
  if (!whole) return base::Unexpected(TooManyHiddenPlaces(hidden_count));
  if (hiddenWhole != nullptr) *hiddenWhole = std::move(*whole);
  out.insert(out.end(), std::make_move_iterator(places.begin()), std::make_move_iterator(places.end()));
  KeepLastLayerMounts(out);
  out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return out;
}

// ---- network bridge

base::Result<std::unique_ptr<networkBridge>> networkBridge::Start(sandboxHTTPProxy& proxy) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Unexpected(base::Error("Linux command sandbox network bridge: " + base::ErrnoText(errno)));
  }
  const std::string uid_map = base::Sprintf("%d %d 1", ::geteuid(), ::geteuid());
  const std::string gid_map = base::Sprintf("%d %d 1", ::getegid(), ::getegid());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return base::Unexpected(base::Error("Linux command sandbox network bridge: fork: " + base::ErrnoText(e)));
  }
  if (pid == 0) HolderMain(sv[1], uid_map.c_str(), gid_map.c_str(), proxy.port());
  ::close(sv[1]);
  std::unique_ptr<networkBridge> bridge(new networkBridge());
  bridge->holder_ = pid;
  bridge->control_ = sv[0];

  pollfd p{sv[0], POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, kBridgeStartTimeoutMs);
  while (rc < 0 && errno == EINTR);
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  const ssize_t n = rc > 0 ? ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) : -1;
  int listener = -1;
  if (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr && c->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&listener, CMSG_DATA(c), sizeof(int));
  }
  if (n <= 0 || byte != 0 || listener < 0) {
    if (listener >= 0) ::close(listener);
    const std::string why = rc == 0 ? "timed out" : n > 0 ? base::ErrnoText(byte) : "the namespace holder ended";
    return base::Unexpected(
        base::Error("Linux command sandbox could not create the network namespace of the egress proxy: " + why));
  }
  bridge->listener_ = proxy.serveListener(listener);
  return bridge;
}

networkBridge::~networkBridge() {
  listener_.reset();
  if (control_ >= 0) ::close(control_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> networkBridge::enterArgs() const {
  return {base::Sprintf("--user=/proc/%d/ns/user", holder_), base::Sprintf("--net=/proc/%d/ns/net", holder_),
          "--preserve-credentials", "--"};
}

// ---- probe

namespace {

// bubblewrap run with mounts (after the namespaces every sandbox makes) and /bin/true: the
// sandbox's own program, asked what it can do here.
base::Result<base::RunResult> RunBubblewrapProbe(const std::vector<std::string>& mounts) {
  base::SpawnOptions o;
  o.argv = {std::string(kBwrapPath), "--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL",
            "--die-with-parent", "--ro-bind", "/", "/"};
  o.argv.insert(o.argv.end(), mounts.begin(), mounts.end());
  o.argv.insert(o.argv.end(), {"--", "/bin/true"});
  o.std_err = base::Stdio::Pipe();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto program = base::Program::Named(o);
  // Shown the model's folders as the sandboxed commands are: the overlay probes ask about folders
  // beside a workspace or in a data folder inside one, and bubblewrap runs nothing but /bin/true.
  auto run = program ? base::LaunchAndWait(ctx, *program, base::Place::HostSeeingReach(base::HostReason::kOwnProgram),
                                           o, 4096)
                     : base::Result<base::RunResult>(base::Unexpected(program.error()));
  cancel();
  return run;
}

}  // namespace

std::string bubblewrapUnavailableReason() {
  // A failure is asked again after a while: bubblewrap may be installed meanwhile.
  constexpr auto kRetryAfter = std::chrono::seconds(30);
  static std::mutex mu;
  static bool works = false;
  static std::string failed;
  static std::chrono::steady_clock::time_point failed_at;
  std::lock_guard lock(mu);
  if (works) return {};
  if (!failed.empty() && std::chrono::steady_clock::now() - failed_at < kRetryAfter) return failed;
  failed_at = std::chrono::steady_clock::now();
  if (!isFile(kBwrapPath)) return failed = "Linux command sandbox is unavailable: " + std::string(kBwrapPath) + " not found";
  auto run = RunBubblewrapProbe({"--dev", "/dev", "--proc", "/proc"});
  if (run && run->status.Success()) {
    works = true;
    return {};
  }
  std::string why = run ? std::string(base::TrimSpace(run->err)) : run.error().Message();
  if (why.empty() && run) why = run->status.String();
  return failed = "Linux command sandbox is unavailable: bubblewrap cannot create its namespaces here: " + why;
}

std::string bubblewrapOverlayRefusal(const std::string& lower, const std::string& upper, const std::string& work) {
  auto run = RunBubblewrapProbe({"--overlay-src", lower, "--overlay", upper, work, lower});
  if (run && run->status.Success()) return {};
  std::string why = run ? std::string(base::TrimSpace(run->err)) : run.error().Message();
  if (why.empty() && run) why = run->status.String();
  return why;
}

bool bubblewrapLayersFolders(const std::string& scratch) {
  static std::mutex mu;
  static std::optional<bool> layers;
  std::lock_guard lock(mu);
  if (layers) return *layers;
  if (!bubblewrapUnavailableReason().empty()) return false;
  // Asked once with folders of the kind the layers use, on the file system they lie on.
  const std::string top = base::Join(scratch, "layer-probe");
  const std::string lower = base::Join(top, "lower"), upper = base::Join(top, "upper"), work = base::Join(top, "work");
  for (const std::string& d : {top, lower, upper, work}) (void)::mkdir(d.c_str(), 0700);
  auto run = RunBubblewrapProbe({"--overlay-src", lower, "--overlay", upper, work, lower});
  // The overlay leaves a folder in work that nobody may enter until its owner opens it again.
  (void)::chmod(base::Join(work, "work").c_str(), 0700);
  (void)base::RemoveAll(top);
  layers = run && run->status.Success();
  return *layers;
}

}  // namespace molvek::tools::sandbox
