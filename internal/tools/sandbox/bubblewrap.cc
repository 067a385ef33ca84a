#include "internal/tools/sandbox/bubblewrap.h"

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
#include <sys/wait.h>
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
#include <unordered_map>

#include <openssl/sha.h>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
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

// Placeholders made for missing metadata folders, by path, with the number of executions
// that hold them. Only this program's executions share them, so the last one out removes it.
std::mutex placeholderMu;
std::map<std::string, int, std::less<>> placeholderHolds;

void ReleasePlaceholdersLocked(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto it = placeholderHolds.find(p);
    if (it == placeholderHolds.end() || --it->second > 0) continue;
    placeholderHolds.erase(it);
    (void)::rmdir(p.c_str());  // only while still empty
  }
}

void ReleasePlaceholders(const std::vector<std::string>& paths) {
  std::lock_guard lock(placeholderMu);
  ReleasePlaceholdersLocked(paths);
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

// A word the shell reads as it stands.
std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool IsGitDirName(std::string_view name) {
  return std::find(std::begin(kGitDirNames), std::end(kGitDirNames), name) != std::end(kGitDirNames);
}

std::string_view BaseName(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool Earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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
              const struct stat& folder, std::vector<nestedMetadataEntry>& git_names) {
    const std::string child = PathIn(rel, name);
    if (IsGitDirName(name)) {
      git_names.push_back({.root = root, .rel = child, .dev = st.st_dev, .ino = st.st_ino, .link = S_ISLNK(st.st_mode),
                           .gitFile = true, .dir = S_ISDIR(st.st_mode), .ctime = st.st_ctim,
                           .parentDev = folder.st_dev, .parentIno = folder.st_ino});
    }
    if (!rel.empty() && IsProtectedName(name)) {
      scan_.entries.push_back({.root = root, .rel = child, .dev = st.st_dev, .ino = st.st_ino,
                               .link = S_ISLNK(st.st_mode), .ctime = st.st_ctim, .parentDev = folder.st_dev,
                               .parentIno = folder.st_ino});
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
      const std::string s(n);
      if (::fstatat(fd, s.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Record(root, rel, n, st, folder, git_names);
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
    const bool wanted = IsGitDirName(name) || (!stack_[at].rel.empty() && IsProtectedName(name));
    if (!wanted && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) return;
    const int dfd = ::dirfd(stack_[at].dir.get());
    struct stat st {};
    int rc = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 && errno == EACCES && RestoreSearch(dfd, root, stack_[at].rel)) {
      rc = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0) {
      // Only a name gone meanwhile is no longer there; any other error hides it.
      if (errno != ENOENT) Unchecked(root, PathIn(stack_[at].rel, name), errno);
      return;
    }
    Record(root, stack_[at].rel, name, st, stack_[at].self, stack_[at].git_names);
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
// and nobody holds is one whose sweep was cut short.
void AppendEscaped(std::string& out, std::string_view field);

class moveList {
 public:
  moveList(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {}
  moveList(const moveList&) = delete;
  moveList& operator=(const moveList&) = delete;
  ~moveList() {
    if (fd_ < 0) return;
    (void)WriteSynced(kMovedListEnd);
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  bool used() const { return fd_ >= 0; }
  // Writes the line naming a move, before the move.
  bool Append(const movedEntry& m) {
    // After a write that failed midway no line can be trusted to stand alone.
    if (broken_ || (fd_ < 0 && !Open())) return false;
    broken_ = !WriteSynced(movedListLine(m));
    return !broken_;
  }

 private:
  bool Open() {
    if (!base::MkdirAll(base::Dir(path_), 0700)) return false;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    std::string header = "# moved aside from ";
    AppendEscaped(header, root_);
    header += ": old path, tab, where it is now, tab, the command that puts it back\n";
    if (::flock(fd_, LOCK_EX) == 0 && WriteSynced(header)) return true;
    ::close(fd_);
    fd_ = -1;
    (void)::unlink(path_.c_str());
    return false;
  }
  bool WriteSynced(std::string_view text) {
    while (!text.empty()) {
      const ssize_t w = ::write(fd_, text.data(), text.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(w));
    }
    return ::fdatasync(fd_) == 0;
  }
  std::string path_;
  std::string root_;
  int fd_ = -1;
  bool broken_ = false;
};

// Why a sweep leaves a name where it is: what another user owns was not made by a command,
// which runs as this user and cannot give anything away.
constexpr std::string_view kAnotherOwners = "another user's, not moved";

// Moves rel (beneath root, no link followed on the way) into the folder aside at the same
// path below it, or beside itself under a name git does not read. Answers the new path. What
// is not this user's own stays (foreign is set): the owner is read in the held parent, from
// the name the rename takes.
base::Result<movedEntry> MoveAside(const std::string& root, const std::string& rel, const std::string& aside,
                                   const std::string& stamp, std::vector<std::string>& restored, bool& foreign,
                                   moveList* list) {
  foreign = false;
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir top, base::ConfinedDir::Open(root));
  const std::string parent_rel = base::Dir(rel);
  base::ConfinedDir below;
  if (parent_rel != ".") {
    MOLVEK_ASSIGN_OR_RETURN(below, top.OpenDirNoLinks(parent_rel));
  }
  const base::ConfinedDir& parent = parent_rel != "." ? below : top;
  const std::string name = base::Base(rel);
  struct stat self {};
  if (::fstatat(parent.Fd(), name.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Unexpected(base::Error(base::ErrnoText(errno)));
  }
  if (self.st_uid != ::geteuid()) {
    foreign = true;
    return base::Unexpected(base::Error(std::string(kAnotherOwners)));
  }
  const std::string suffix = ".moved-aside-" + stamp;
  const std::string beside = name + suffix;
  const std::string from = PathOf(root, rel);
  // The copy is inert: what git would run or read settings from in it is renamed (in a name
  // moved on its own, the name itself), so that a git in the copy, or on it as a bare
  // repository, runs nothing of it. The renames are made in place before the move, named in
  // the same line, and undone if the move fails.
  std::vector<std::string> inert;  // below the entry
  const int self_fd = S_ISDIR(self.st_mode) ? ::openat(parent.Fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  base::ScopeExit close_self([self_fd] {
    if (self_fd >= 0) ::close(self_fd);
  });
  auto inner = [&](std::string_view rel_in) -> int {
    if (rel_in.empty()) return self_fd;
    return ::openat(self_fd, std::string(rel_in).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  if (self_fd >= 0) {
    for (std::string_view in : {std::string_view(), std::string_view(".git")}) {
      const int dfd = inner(in);
      if (dfd < 0) continue;
      for (std::string_view n : kGitRunsNames) {
        struct stat st {};
        if (::fstatat(dfd, std::string(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) inert.push_back(PathIn(in, n));
      }
      if (dfd != self_fd) ::close(dfd);
    }
  }
  auto rename_inside = [&](const std::string& a, const std::string& b) {
    const int dfd = inner(base::Dir(a) == "." ? "" : base::Dir(a));
    if (dfd < 0) return false;
    auto once = [&] {
      return ::renameat2(dfd, base::Base(a).c_str(), dfd, base::Base(b).c_str(), RENAME_NOREPLACE) == 0;
    };
    const std::string at = PathOf(root, base::Dir(a) == "." ? rel : PathIn(rel, base::Dir(a)));
    const bool ok = once() || (errno == EACCES && RestoreWrite(dfd, at, restored) && once());
    if (dfd != self_fd) ::close(dfd);
    return ok;
  };
  auto undo_inert = [&](std::size_t done) {
    for (std::size_t i = done; i-- > 0;) (void)rename_inside(inert[i] + suffix, inert[i]);
  };
  // Moves the entry to dest (the name dest_name in the folder to_fd), named first.
  auto move_to = [&](int to_fd, const std::string& dest, const std::string& dest_name) -> base::Result<movedEntry> {
    movedEntry m{.from = from, .to = dest};
    for (const std::string& in : inert) m.putBack += "mv " + ShellWord(base::Join(dest, in + suffix)) + " " + ShellWord(base::Join(dest, in)) + " && ";
    m.putBack += "mv " + ShellWord(dest) + " " + ShellWord(from);
    if (list != nullptr && !list->Append(m)) {
      return base::Unexpected(base::Error("could not be named in " + list->path() + " before its move"));
    }
    for (std::size_t i = 0; i < inert.size(); ++i) {
      if (!rename_inside(inert[i], inert[i] + suffix)) {
        const int e = errno;
        undo_inert(i);
        return base::Unexpected(base::Error(base::ErrnoText(e)));
      }
    }
    if (::renameat2(parent.Fd(), name.c_str(), to_fd, dest_name.c_str(), RENAME_NOREPLACE) == 0) return m;
    const int e = errno;
    undo_inert(inert.size());
    return base::Unexpected(base::Error(base::ErrnoText(e)));
  };
  auto attempt = [&]() -> base::Result<movedEntry> {
    if (!aside.empty()) {
      const std::string dest_dir = base::Dir(base::Join(aside, rel));
      if (base::MkdirAll(dest_dir, 0700)) {
        auto into = base::ConfinedDir::Open(dest_dir);
        // Another file system is known before the move, so that the list names one place.
        struct stat a {}, b {};
        if (into && ::fstat(into->Fd(), &a) == 0 && ::fstat(parent.Fd(), &b) == 0 && a.st_dev == b.st_dev) {
          const std::string dest_name = IsGitRunsName(name) ? beside : name;
          if (auto m = move_to(into->Fd(), base::Join(dest_dir, dest_name), dest_name)) return m;
        }
      }
    }
    return move_to(parent.Fd(), PathOf(root, parent_rel == "." ? beside : parent_rel + "/" + beside), beside);
  };
  auto moved = attempt();
  if (moved) {
    // What the command made unlistable inside is given back to its owner, who may want it.
    metadataScan scan;
    metadataWalk(nullptr, scan).Root(moved->to);
    restored.insert(restored.end(), scan.restored.begin(), scan.restored.end());
    // A folder moved whole may hold repositories deeper down: each goes inert too, each
    // rename named before it is made, and the put-back command undoes them first.
    std::vector<std::string> deeper;
    for (const nestedMetadataEntry& e : scan.entries) {
      if (e.link) continue;
      if (e.gitFile && e.inRepository && IsGitRunsName(BaseName(e.rel))) deeper.push_back(e.rel);
      if (!e.gitFile && BaseName(e.rel) == ".git") {
        for (std::string_view n : kGitRunsNames) {
          if (struct stat st {}; ::lstat(base::Join(moved->to, PathIn(e.rel, n)).c_str(), &st) == 0) {
            deeper.push_back(PathIn(e.rel, n));
          }
        }
      }
    }
    std::string first;
    for (const std::string& d : deeper) {
      const std::string now = base::Join(moved->to, d + suffix);
      movedEntry line{.from = base::Join(from, d), .to = now,
                      .putBack = "mv " + ShellWord(now) + " " + ShellWord(base::Join(moved->to, d))};
      auto copy = base::ConfinedDir::Open(moved->to);
      base::ConfinedDir in;
      if (copy && base::Dir(d) != ".") {
        auto opened = copy->OpenDirNoLinks(base::Dir(d));
        if (opened) in = std::move(*opened);
      }
      const int dfd = !copy ? -1 : base::Dir(d) == "." ? copy->Fd() : in.Fd();
      if (dfd < 0 || (list != nullptr && !list->Append(line))) continue;
      const std::string name_in = base::Base(d), renamed = name_in + suffix;
      if (::renameat2(dfd, name_in.c_str(), dfd, renamed.c_str(), RENAME_NOREPLACE) == 0) first += line.putBack + " && ";
    }
    moved->putBack = first + moved->putBack;
    return moved;
  }
  // A folder the command made unwritable: its owner gets write permission back (and a folder
  // moved to another parent needs its own).
  bool again = RestoreWrite(parent.Fd(), PathOf(root, parent_rel == "." ? "" : parent_rel), restored);
  if (auto self_path = parent.OpenFile(name, O_PATH | O_NOFOLLOW)) {
    again = RestoreWrite(self_path->Fd(), PathOf(root, rel), restored) || again;
  }
  return again ? attempt() : moved;
}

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

metadataSweep moveAsideNewMetadata(const seatbeltRoots& roots, const std::vector<nestedMetadataEntry>& before,
                                   const struct timespec& since, std::string_view aside,
                                   const std::vector<std::string>& suspects) {
  metadataSweep out;
  // The entries before by file number: a tree may hold many names git reads.
  std::unordered_multimap<ino_t, const nestedMetadataEntry*> by_ino;
  by_ino.reserve(before.size());
  for (const nestedMetadataEntry& b : before) by_ino.emplace(b.ino, &b);
  std::map<std::pair<std::string_view, std::string_view>, const nestedMetadataEntry*> by_path;
  for (const nestedMetadataEntry& b : before) by_path.emplace(std::pair<std::string_view, std::string_view>(b.root, b.rel), &b);
  metadataScan now_scan = ScanRoots(roots, &since);
  out.restored = std::move(now_scan.restored);
  out.unchecked = std::move(now_scan.unchecked);
  std::vector<std::string> suspect_paths(suspects);
  std::sort(suspect_paths.begin(), suspect_paths.end());
  const std::string stamp = SweepStamp();
  std::map<std::string, std::unique_ptr<moveList>> lists;  // by root
  auto list_of = [&](const std::string& root) -> moveList* {
    if (aside.empty()) return nullptr;
    auto& l = lists[root];
    if (!l) l = std::make_unique<moveList>(base::Join(base::Join(base::Join(aside, workspaceStateName(root)), stamp), "MOVED"), root);
    return l.get();
  };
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
    // the times of what a folder holds.
    if (known) continue;
    const std::string into =
        aside.empty() ? std::string() : base::Join(base::Join(aside, workspaceStateName(now.root)), stamp);
    bool foreign = false;
    auto moved = MoveAside(now.root, now.rel, into, stamp, out.restored, foreign, list_of(now.root));
    if (moved) {
      out.moved.push_back(std::move(*moved));
    } else if (foreign) {
      // Named, and bound read-only during the next commands as a suspect.
      out.unchecked.push_back({.path = path, .why = std::string(kAnotherOwners), .foreign = true});
    } else {
      out.unchecked.push_back({.path = path, .why = "could not be moved aside: " + moved.error().Message()});
    }
  }
  // A folder of this user's that the walk cannot enter (too deep, or made unreadable for good)
  // and that no walk before could not enter either appeared with the command: it goes aside
  // whole rather than stay where a host git could run what it hides. Another user's folder
  // stays, bound read-only and named: the command could not have made it.
  std::erase_if(out.unchecked, [&](uncheckedPath& u) {
    if (u.foreign || AtOrBelow(u.path, suspect_paths)) return false;
    const auto root = std::find_if(roots.write.begin(), roots.write.end(), [&](const seatbeltWriteRoot& w) {
      return w.protectMetadata && Below(u.path, w.path);
    });
    if (root == roots.write.end()) return false;
    const std::string rel = u.path.substr(root->path.size() + (root->path.ends_with('/') ? 0 : 1));
    const std::string into =
        aside.empty() ? std::string() : base::Join(base::Join(aside, workspaceStateName(root->path)), stamp);
    bool foreign = false;
    auto moved = MoveAside(root->path, rel, into, stamp, out.restored, foreign, list_of(root->path));
    if (foreign) {
      u.why = std::string(kAnotherOwners) + ": " + u.why;
      u.foreign = true;
    }
    if (!moved) return false;
    out.moved.push_back(std::move(*moved));
    return true;
  });
  // Every entry moved is named where the user can find it again; the lists end here.
  for (const auto& [root, list] : lists) {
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
        ++it->second;
        held.push_back(p);
      }
      continue;
    }
    if (errno != ENOENT) continue;
    if (::mkdir(p.c_str(), 0755) != 0) {
      // A parent that is gone, or a folder this program cannot write: the command, running as
      // this user, cannot create the name either.
      if (errno == ENOENT || errno == EROFS || errno == EACCES || errno == EPERM) continue;
      const int e = errno;
      ReleasePlaceholdersLocked(held);
      return base::Unexpected(base::Error("Linux command sandbox cannot protect " + p + ": " + base::ErrnoText(e)));
    }
    ++placeholderHolds[p];
    held.push_back(p);
    if (made != nullptr) made->push_back(p);
  }
  return std::function<void()>([held = std::move(held)] { ReleasePlaceholders(held); });
}

base::Result<std::vector<std::string>> bubblewrapArgs(const seatbeltRoots& roots, std::string_view mode,
                                                      std::string_view cwd, bool shareNetwork,
                                                      const std::vector<std::string>& childEnv,
                                                      const std::vector<std::string>& readExceptions) {
  std::vector<std::string> out;
  // A PID namespace of its own (in --unshare-all): every process of the command ends with it.
  Push(out, {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
             "--new-session"});
  if (shareNetwork) out.emplace_back("--share-net");
  if (mode == kSandboxWorkspaceContained) {
    for (const seatbeltReadRoot& r : roots.read) {
      if (!r.recursive) continue;  // parents appear with the roots below them
      if (IsSymlink(r.path)) {
        char target[4096];
        const ssize_t n = ::readlink(r.path.c_str(), target, sizeof target);
        if (n > 0) Push(out, {"--symlink", std::string_view(target, static_cast<std::size_t>(n)), r.path});
        continue;
      }
      Push(out, {"--ro-bind-try", r.path, r.path});
    }
  } else {
    Push(out, {"--ro-bind", "/", "/"});
  }
  Push(out, {"--dev", "/dev", "--proc", "/proc"});
  for (const seatbeltWriteRoot& w : roots.write) Push(out, {"--bind-try", w.path, w.path});
  // Hidden folders become empty; what the command is granted inside one is bound again before
  // it turns read-only.
  std::vector<std::string> hidden_dirs;
  for (const std::string& p : roots.denyRead) {
    if (isDir(p)) {
      hidden_dirs.push_back(p);
    } else if (Exists(p)) {
      Push(out, {"--ro-bind", "/dev/null", p});
    }
  }
  std::sort(hidden_dirs.begin(), hidden_dirs.end());
  for (std::size_t i = 0; i < hidden_dirs.size(); ++i) {
    const std::string& h = hidden_dirs[i];
    if (i > 0 && (Below(h, hidden_dirs[i - 1]) || h == hidden_dirs[i - 1])) {
      hidden_dirs.erase(hidden_dirs.begin() + static_cast<std::ptrdiff_t>(i--));
      continue;
    }
    Push(out, {"--tmpfs", h});
    // The write roots inside are bound after the hidden folder turns read-only (a remount
    // reaches the mounts below it), onto folders made before.
    std::vector<std::string> writable;
    for (const seatbeltWriteRoot& w : roots.write) {
      if (Below(w.path, h) && isDir(w.path)) writable.push_back(w.path);
    }
    for (const std::string& w : writable) Push(out, {"--dir", w});
    for (const std::string& r : readExceptions) {
      const bool bound_writable =
          std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return Below(r, w); });
      if (Below(r, h) && Exists(r) && !IsSymlink(r) && !bound_writable) Push(out, {"--ro-bind", r, r});
    }
    Push(out, {"--remount-ro", h});
    for (const std::string& w : writable) Push(out, {"--bind", w, w});
  }
  // Metadata folders of the workspaces stay as they are, present or not (a placeholder stands
  // for a missing one); a mount point cannot be replaced.
  for (const std::string& p : protectedMetadataPaths(roots, cwd)) {
    if (IsSymlink(p)) return base::Unexpected(base::Error(SymlinkRefusal(p)));
    if (Exists(p)) Push(out, {"--ro-bind", p, p});
  }
  // The child's whole environment is given here; the processes that build the sandbox run
  // with a fixed one of their own.
  out.emplace_back("--clearenv");
  for (const std::string& kv : childEnv) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    Push(out, {"--setenv", std::string_view(kv).substr(0, eq), std::string_view(kv).substr(eq + 1)});
  }
  Push(out, {"--chdir", cwd});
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
  base::SpawnOptions o;
  o.argv = {std::string(kBwrapPath), "--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL",
            "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"};
  o.std_err = base::Stdio::Pipe();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto run = base::RunCommand(ctx, o, 4096);
  cancel();
  if (run && run->status.Success()) {
    works = true;
    return {};
  }
  std::string why = run ? std::string(base::TrimSpace(run->err)) : run.error().Message();
  if (why.empty() && run) why = run->status.String();
  return failed = "Linux command sandbox is unavailable: bubblewrap cannot create its namespaces here: " + why;
}

}  // namespace molvek::tools::sandbox
