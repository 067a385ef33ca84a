/*
 * Works on files by name relative to a folder held as an open descriptor, so that a lookup starts
 * at that handle and not at the folder's path. ConfinedDir's opens go through OpenBeneath, which
 * lets openat2 enforce the boundary and turns to a piece-by-piece walk once a process-wide flag
 * records that the kernel lacks the call. The OpenCaller functions instead take a path as the
 * caller named it, and examine what was opened through the descriptor. The sweep deletes temporary
 * files whose writer is gone, and the functions at the end compare or resolve whole paths.
 */
#include "internal/base/file_confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"

namespace molvek::base {
namespace {

// Set once a kernel answers that it has no openat2; from then on the O_NOFOLLOW walk is used.
std::atomic<bool> g_no_openat2{false};

// The text names no errno, so EXDEV travels as a detail and ErrnoOf can still find it. For op
// "openat" and name "../x" the text is "openat ../x: path escapes from parent".
Error EscapeError(std::string_view op, std::string_view name) {
  return Error(Sprintf("%s %s: path escapes from parent", op, name))
      .WithDetail(std::make_shared<ErrnoDetail>(EXDEV, std::string(op), std::string(name)));
}

Error NotRegular(std::string_view name) {
  return Error(Sprintf("%s is not a regular file", name)).WithCause(ErrNotRegularFile());
}

// Drops empty pieces and ".", so "a//./b/" gives "a" and "b"; ".." is kept for the callers to
// judge. The pieces are views into name, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (j > i && name.substr(i, j - i) != ".") out.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The fallback walk: every component but the last opened as a directory without following a
// link; ".." and absolute names are refused outright.
int OpenNoFollowWalk(int dirfd, std::string_view name, int flags, mode_t mode) {
  if (!name.empty() && name.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  // Every piece is checked before anything is opened. "a/../b" is refused although it would stay
  // inside, whereas openat2 accepts it when a is a folder.
  std::vector<std::string_view> parts = SplitComponents(name);
  for (std::string_view p : parts) {
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  // Names such as "." or "./" leave no pieces and mean the starting folder itself.
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  int cur = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string piece(parts[i]);
    const int next = ::openat(cur, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved because close may overwrite it. Only the handles opened by this loop are
    // closed; dirfd stays the caller's.
    const int saved = errno;
    if (cur != dirfd) ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
  }
  const std::string last(parts.back());
  // The caller's flags and mode reach only the last piece, so O_CREAT never makes a missing
  // parent.
  const int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int saved = errno;
  if (cur != dirfd) ::close(cur);
  errno = saved;
  return fd;
}

// Opens name beneath dirfd; -1 with errno on failure (EXDEV when the name would leave it).
int OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode, std::uint64_t extra_resolve = 0) {
  // The kernel answers ENOENT to an empty path, so an empty name is turned into the folder itself.
  // The copy also supplies the terminating NUL that a string_view may lack.
  const std::string n = name.empty() ? std::string(".") : std::string(name);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Unlike openat, openat2 answers EINVAL to a mode that the flags have no use for. The folder
    // opens in this file pass 0.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // Beneath refuses absolute names, and any ".." or link that leads out of dirfd, with EXDEV.
    // Magic links, such as those in /proc/self/fd, are refused because they jump straight to their
    // target without a lookup.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra_resolve;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // The kernel answers EAGAIN when a rename or mount running alongside keeps it from proving
      // that a ".." stayed beneath dirfd; the lookup is simply asked again.
      if (errno == EINTR || errno == EAGAIN) continue;
      // Only ENOSYS leads to the walk. Any other errno, EXDEV included, is the answer, and is left
      // in errno for the caller.
      if (errno != ENOSYS) return -1;
      // Relaxed order is enough because the flag guards no other data; threads that race here
      // merely repeat a failing call.
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // extra_resolve is not handed on, since the walk uses O_NOFOLLOW whatever the caller asked.
  // Hence a link to a folder inside dirfd, which OpenDir follows under openat2, fails here.
  return OpenNoFollowWalk(dirfd, n, flags, mode);
}

Error OpenError(std::string_view op, std::string_view name, int err) {
  if (err == EXDEV) return EscapeError(op, name);
  return PathError(op, name, err);
}

FileInfo InfoOf(const struct stat& st, std::string_view name) {
  FileInfo fi;
  fi.name = Base(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  return fi;
}

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

const Error& ErrNotRegularFile() {
  static const Error e("not a regular file");
  return e;
}

const Error& ErrPathChanged() {
  static const Error e("a piece of the path is a symbolic link or was swapped");
  return e;
}

// Passing false also forgets an ENOSYS seen earlier, so the next open asks the kernel again.
void ForceNoOpenat2ForTest(bool force) { g_no_openat2.store(force, std::memory_order_relaxed); }

Result<File> OpenCallerFile(std::string_view path, std::size_t max_bytes) {
  const std::string p(path);
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked, and O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW concerns
  // the last piece only; links in the parent folders are followed.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a final link: say what the caller named instead.
    if (errno == ELOOP) return Unexpected(NotRegular(path));
    return Unexpected(PathError("open", path, errno));
  }
  // f owns the descriptor from here on, so each early return below closes it. The checks use the
  // open file, not the path, which could name something else by now.
  File f(fd, p);
  MOLVEK_ASSIGN_OR_RETURN(FileInfo info, f.Stat());
  if (!info.IsRegular()) return Unexpected(NotRegular(path));
  // A file of exactly max_bytes passes. The sign is tested first because the cast would turn a
  // negative size into a huge one.
  if (info.size < 0 || static_cast<std::uint64_t>(info.size) > max_bytes) {
    return Unexpected(Error(Sprintf("read %s: file is larger than %d bytes", path, max_bytes)).WithCause(ErrSizeLimit()));
  }
  // Reads of a regular file never block; the flag only mattered for the open.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<std::string> ReadCallerFile(std::string_view path, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(File f, OpenCallerFile(path, max_bytes));
  // The limit is applied again while reading, since the file may have grown after its size was
  // checked.
  return f.ReadAll(max_bytes);
}

Result<File> OpenCallerDir(std::string_view path) {
  const std::string p(path);
  // An O_PATH handle needs no read permission on the folder and cannot list it, but serves as the
  // base of openat and similar calls.
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return Unexpected(Error(Sprintf("%s is not a directory", path)));
    return Unexpected(PathError("open", path, errno));
  }
  return File(fd, p);
}

Result<std::string> PathOfOpenFile(const File& file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.Fd());
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Unexpected(PathError("readlink", file.Path(), errno));
  // readlink writes no terminating NUL; its count is the only sign of where the path ends.
  buf.resize(static_cast<std::size_t>(n));
  // A file removed since it was opened has no path left to judge.
  if (buf.empty() || buf.front() != '/' || buf.ends_with(" (deleted)")) {
    return Unexpected(PathError("readlink", file.Path(), ENOENT));
  }
  return buf;
}

Result<std::string> ReadRegularFile(File& file, std::string_view name, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  // A folder is let through so that the read itself fails on it, with the system's own error
  // (EISDIR) instead of the "not a regular file" text.
  if (!info.IsRegular() && !info.IsDir()) return Unexpected(NotRegular(name));
  return file.ReadAll(max_bytes);
}

ConfinedDir::ConfinedDir(ConfinedDir&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& o) noexcept {
  if (this != &o) {
    // The folder held so far is closed before the new one is taken over; without the self check, a
    // self-move would close the very descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

ConfinedDir::~ConfinedDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ConfinedDir> ConfinedDir::Open(std::string_view path) {
  const std::string p(path);
  // Links in path are followed here, the last piece included. Confinement begins at the folder
  // this reaches; OpenNoLinks is the variant that refuses links on the way.
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return ConfinedDir(fd, p);
}

Result<ConfinedDir> ConfinedDir::OpenNoLinks(std::string_view path) {
  if (!IsAbs(path)) return Unexpected(PathError("open", path, EINVAL));
  // The pieces in the loop below are views into clean, so it must stay alive and unchanged.
  // "/srv/./data" is walked as "/srv" and then "/srv/data"; for "/" the loop does not run and the
  // root handle is returned.
  const std::string clean = Clean(path);
  const int root_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Unexpected(PathError("open", "/", errno));
  ConfinedDir cur(root_fd, "/");
  std::string so_far;
  for (std::string_view piece : SplitComponents(clean)) {
    so_far += "/";
    so_far += piece;
    const std::string p(piece);
    // A link piece is refused here already; the examinations below also catch a directory
    // swapped in between.
    const int fd = OpenBeneath(cur.Fd(), p, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Unexpected(ErrPathChanged());
      return Unexpected(OpenError("openat", so_far, errno));
    }
    ConfinedDir next(fd, so_far);
    struct stat entry {};
    struct stat opened {};
    // The entry is looked up again in its parent without following a link and must be the same
    // folder as the one just opened. A mismatch means the name was replaced between the two calls.
    if (::fstatat(cur.Fd(), p.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(next.Fd(), &opened) != 0 ||
        !S_ISDIR(entry.st_mode) || !SameFile(entry, opened)) {
      return Unexpected(ErrPathChanged());
    }
    // The assignment closes the parent's handle, so only one step of the path stays open between
    // rounds.
    cur = std::move(next);
  }
  return ConfinedDir(cur.Release(), clean);
}

int ConfinedDir::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<File> ConfinedDir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  const int fd = OpenBeneath(fd_, name, flags, mode);
  if (fd < 0) return Unexpected(OpenError("openat", name, errno));
  return File(fd, std::string(name));
}

Result<File> ConfinedDir::OpenFileNoLinks(std::string_view name, int flags, mode_t mode) const {
  // RESOLVE_NO_SYMLINKS refuses a link in any piece, even one that stays inside the folder, which
  // OpenFile would follow under openat2.
  const int fd = OpenBeneath(fd_, name, flags | O_NOFOLLOW, mode, RESOLVE_NO_SYMLINKS);
  if (fd < 0) return Unexpected(OpenError("openat", name, errno));
  return File(fd, std::string(name));
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view name) const {
  const int fd = OpenBeneath(fd_, name, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Unexpected(OpenError("openat", name, errno));
  return ConfinedDir(fd, Join(name_, name));
}

Result<ConfinedDir> ConfinedDir::OpenDirNoLinks(std::string_view name) const {
  const int fd = OpenBeneath(fd_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
  if (fd < 0) return Unexpected(OpenError("openat", name, errno));
  return ConfinedDir(fd, Join(name_, name));
}

Result<FileInfo> ConfinedDir::Stat(std::string_view name) const {
  // O_PATH allows a file to be examined without permission to read it, and without the effects an
  // ordinary open has on a FIFO or device.
  const int fd = OpenBeneath(fd_, name, O_PATH, 0);
  if (fd < 0) return Unexpected(OpenError("statat", name, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(PathError("statat", name, err));
  return InfoOf(st, name);
}

Result<FileInfo> ConfinedDir::Lstat(std::string_view name) const {
  const std::string clean = Clean(name);
  struct stat st {};
  if (clean == ".") {
    if (::fstat(fd_, &st) != 0) return Unexpected(PathError("lstatat", name, errno));
    return InfoOf(st, name_);
  }
  // The parent is opened first, and only the last piece is examined without following it: for
  // "a/b/c" the folder "a/b" is opened and "c" looked up in it.
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, OpenDir(Dir(clean)));
  const std::string last = Base(clean);
  // For the name ".." the parent is ".", which opens without trouble, and fstatat would then step
  // out of the folder.
  if (last == "..") return Unexpected(EscapeError("lstatat", name));
  if (::fstatat(parent.Fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(PathError("lstatat", name, errno));
  }
  return InfoOf(st, name);
}

Result<std::string> ConfinedDir::ReadFile(std::string_view name, std::size_t max_bytes) const {
  // O_NONBLOCK lets a FIFO be opened without waiting for a writer, so that ReadRegularFile can
  // refuse it by type.
  MOLVEK_ASSIGN_OR_RETURN(File f, OpenFile(name, O_RDONLY | O_NONBLOCK));
  return ReadRegularFile(f, name, max_bytes);
}

Status ConfinedDir::MkdirAll(std::string_view name, mode_t mode) const {
  const std::string clean = Clean(name);
  if (clean == ".") return {};
  if (auto fi = Stat(clean); fi) {
    if (fi->IsDir()) return {};
    return Unexpected(PathError("mkdirat", clean, ENOTDIR));
  }
  std::string prefix;
  // For "a/b", "a" is made in "." and then "b" in "a". Each parent is opened afresh through
  // OpenDir, so a link that leads outside fails there.
  for (std::string_view piece : SplitComponents(clean)) {
    const std::string parent = prefix.empty() ? std::string(".") : prefix;
    prefix = prefix.empty() ? std::string(piece) : prefix + "/" + std::string(piece);
    if (auto fi = Stat(prefix); fi) {
      if (!fi->IsDir()) return Unexpected(PathError("mkdirat", prefix, ENOTDIR));
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenDir(parent));
    const std::string p(piece);
    // mkdirat answers EEXIST to "..", which the next test would take for success. EEXIST is
    // tolerated there because another process may create the folder after the Stat above.
    if (p == "..") return Unexpected(EscapeError("mkdirat", prefix));
    if (::mkdirat(dir.Fd(), p.c_str(), mode) != 0 && errno != EEXIST) {
      return Unexpected(PathError("mkdirat", prefix, errno));
    }
  }
  return {};
}

Status ConfinedDir::RemoveAll(std::string_view name) const {
  const std::string clean = Clean(name);
  const std::string last = Base(clean);
  // "." is refused as well, since it would remove the confined folder itself. Clean has already
  // folded inner dots, so "a/../b" is judged as "b" and any ".." left stands at the front.
  if (clean == "." || last == ".." || IsAbs(clean) || clean.starts_with("../")) {
    return Unexpected(EscapeError("RemoveAll", name));
  }
  // No link is followed on the way to the parent, so a deletion cannot be led to another folder. A
  // missing parent means there is nothing to remove.
  auto parent = OpenDirNoLinks(Dir(clean));
  if (!parent) {
    if (IsNotExist(parent.error())) return OkStatus();
    return Unexpected(parent.error());
  }
  return RemoveAllAt(parent->Fd(), last, Join(name_, clean));
}

Status RemoveAllBeneath(std::string_view root, std::string_view name) {
  auto dir = ConfinedDir::Open(root);
  if (!dir) {
    if (IsNotExist(dir.error())) return OkStatus();
    return Unexpected(dir.error());
  }
  return dir->RemoveAll(name);
}

namespace {

// The writer's pid of a temporary file's name, 0 when the name is not one.
pid_t TempFileWriter(std::string_view name) {
  // The patterns are tied to the end of the name only, so anything may stand before them.
  // "x.json.tmp.4242.0123456789abcdef" gives 4242 by the first, "x.77.123.ab.tmp" gives 77 by the
  // third.
  static const RE2 kForms[] = {
      RE2(R"(\.tmp\.(\d{1,10})\.(?:[0-9a-f]{16}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)"),
      RE2(R"(\.(\d{1,10})\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp$)"),
      RE2(R"(\.(\d{1,10})\.\d{1,20}\.[0-9a-f]{1,32}\.tmp$)"),
  };
  for (const RE2& re : kForms) {
    std::string pid;
    if (RE2::PartialMatch(name, re, &pid)) {
      const long long v = std::strtoll(pid.c_str(), nullptr, 10);
      // Ten digits can exceed a pid_t, so 9999999999 is not taken as a pid. Zero must not pass
      // either: kill would read it as the caller's own process group.
      if (v > 0 && v <= INT32_MAX) return static_cast<pid_t>(v);
    }
  }
  return 0;
}

}  // namespace

Result<int> SweepDeadTempFiles(std::string_view dir) {
  auto root = ConfinedDir::Open(dir);
  if (!root) {
    if (IsNotExist(root.error())) return 0;
    return Unexpected(root.error());
  }
  return SweepDeadTempFiles(*root);
}

Result<std::string> MakeTempDirIn(const ConfinedDir& dir, std::string_view prefix) {
  // Three random bytes make a six-digit tail. A name already taken is drawn again, up to 100
  // attempts in all; any other error ends the loop at once. The result is the bare name, relative
  // to dir.
  for (int attempt = 0;; ++attempt) {
    MOLVEK_ASSIGN_OR_RETURN(std::string rnd, RandomBytes(3));
    std::string name = std::string(prefix) + HexLower(rnd);
    if (::mkdirat(dir.Fd(), name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST || attempt == 99) return Unexpected(PathError("mkdtemp", Join(dir.Name(), name), errno));
  }
}

Result<int> SweepDeadTempFiles(const ConfinedDir& dir) {
  const ConfinedDir* root = &dir;
  // An O_PATH descriptor cannot be listed, so the folder is reopened through its /proc link, which
  // reaches the same folder even after a rename.
  auto entries = ReadDir(Sprintf("/proc/self/fd/%d", dir.Fd()));
  if (!entries) return Unexpected(PathError("open", dir.Name(), ErrnoOf(entries.error())));
  int removed = 0;
  const pid_t self = ::getpid();
  const auto now = std::chrono::system_clock::now();
  for (const DirEntry& e : *entries) {
    if (e.type != S_IFREG) continue;
    const pid_t pid = TempFileWriter(e.name);
    // This process's own files are left alone, as another thread may still be writing them.
    if (pid == 0 || pid == self) continue;
    // Signal 0 only asks whether the pid exists. EPERM means it does but belongs to another user,
    // so ESRCH alone counts as dead.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    // A pid answers only for this PID namespace: a writer in a container sharing the folder is
    // "dead" here, so a temporary is swept only once nobody has written it for the grace period.
    struct stat st {};
    // The type is checked again because the name may have been replaced since the listing.
    if (::fstatat(root->Fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so such a file is kept.
    if (now - written < kTempFileSweepGrace) continue;
    if (::unlinkat(root->Fd(), e.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Status ConfinedDir::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, because Linux releases the descriptor even when close reports an
  // error; a second attempt could hit a descriptor opened since. A repeated Close returns success.
  fd_ = -1;
  if (::close(fd) != 0) return Unexpected(PathError("close", name_, errno));
  return {};
}

// Compares text only and resolves no links. For parent "/a/b", "/a/bc" gives "../bc" and is
// outside, while "/a/b/..c" gives "..c" and is inside, which is why the test looks for "../" and
// not just "..".
bool PathWithin(std::string_view parent, std::string_view target) {
  auto rel = Rel(Clean(parent), Clean(target));
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../") || IsAbs(*rel));
}

// Strips last pieces until realpath succeeds, then puts them back in reverse. If "/a" leads to
// "/x" and holds no "b", "/a/b/c" collects "c", "b" and returns "/x/b/c".
Result<std::string> ResolveExistingPrefix(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string cur, Abs(path));
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    auto real = RealPath(cur);
    if (real) {
      std::string out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = Join(out, *it);
      return out;
    }
    if (!IsNotExist(real.error())) return Unexpected(real.error());
    const std::string parent = Dir(cur);
    // Dir of the root is the root itself; without this test the loop would never end there.
    if (parent == cur) return Unexpected(real.error());
    missing.push_back(Base(cur));
    cur = parent;
  }
}

Result<std::string> EvalSymlinks(std::string_view path) {
  if (path.empty()) return Unexpected(PathError("lstat", path, ENOENT));
  // As a C string the path would end at the NUL, and a shorter path than the one given would be
  // resolved.
  if (path.find('\0') != std::string_view::npos) return Unexpected(PathError("lstat", path, EINVAL));
  auto real = RealPath(path);
  if (!real) return Unexpected(PathError("lstat", path, ErrnoOf(real.error())));
  return real;
}

// The parent must exist, while the target may still be missing in part. Any failure to resolve
// either one counts as not within.
bool ResolvedWithin(std::string_view parent, std::string_view target) {
  auto real_parent = RealPath(parent);
  if (!real_parent) return false;
  auto real_target = ResolveExistingPrefix(target);
  return real_target && PathWithin(*real_parent, *real_target);
}

}  // namespace molvek::base
