/*
 * Opens, reads and replaces files by names that are resolved beneath a directory handle.
 * ConfinedDir's lookups go through OpenBeneath, which has the kernel enforce the boundary with
 * openat2 or, where that is absent, walks the name itself. OpenWorkspaceMutation pins the
 * workspace as such a handle and turns a target into names relative to it, from which SaveBackup
 * and then WriteFileAtomic work. Content goes to a temporary file that is renamed over the target,
 * so a reader opening the name finds the old content or the new, not a mix.
 */
#include "internal/tools/workspace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::tools {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Set once a kernel answers that it has no openat2; from then on the O_NOFOLLOW walk is used.
std::atomic<bool> g_no_openat2{false};

Error EscapeError(std::string_view op, std::string_view name) {
  return Error(base::Sprintf("%s %s: path escapes from parent", op, name))
      .WithDetail(std::make_shared<base::ErrnoDetail>(EXDEV, std::string(op), std::string(name)));
}

// Leaves out empty and "." pieces, so "a//./b/" gives a and b; ".." is kept for the caller to
// judge. The pieces are views into name, which has to outlive them.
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
  std::vector<std::string_view> parts = SplitComponents(name);
  for (std::string_view p : parts) {
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  int cur = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string piece(parts[i]);
    const int next = ::openat(cur, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    // Closes the level just left, but not the caller's dirfd. close may change errno, hence the
    // copy taken right after openat.
    if (cur != dirfd) ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
  }
  const std::string last(parts.back());
  const int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int saved = errno;
  if (cur != dirfd) ::close(cur);
  errno = saved;
  return fd;
}

// Opens name beneath dirfd; -1 with errno on failure (EXDEV when the name would leave it).
int OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode, std::uint64_t extra_resolve = 0) {
  const std::string n = name.empty() ? std::string(".") : std::string(name);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2, unlike openat, answers EINVAL when a mode is given without a flag that creates a
    // file.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // Links that stay beneath dirfd are followed here unless extra_resolve forbids it, while the
    // walk refuses a link at any folder on the way. A name through a linked folder therefore opens
    // with openat2 and fails in the walk.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra_resolve;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that ".."
      // stayed inside, and a further try may succeed.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return OpenNoFollowWalk(dirfd, n, flags, mode);
}

Error OpenError(std::string_view op, std::string_view name, int err) {
  if (err == EXDEV) return EscapeError(op, name);
  return base::PathError(op, name, err);
}

base::FileInfo InfoOf(const struct stat& st, std::string_view name) {
  base::FileInfo fi;
  fi.name = base::Base(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  return fi;
}

// An inode number is unique only within its device, so both are compared.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A path that stays beneath its base: not empty, not ".", not absolute, not climbing out.
bool IsLocal(std::string_view rel) {
  if (rel.empty() || rel == "." || rel.front() == '/') return false;
  // Looks at the front only, so rel has to be cleaned already. "..a" passes, as it is an ordinary
  // name.
  return !(rel == ".." || rel.starts_with("../"));
}

// Walks down from /, opening each piece relative to the handle before it. The path must consist of
// real directories throughout: for /srv/ws neither srv nor ws may be a link.
Result<ConfinedDir> OpenCanonicalDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(Error("workspace must be absolute"));
  const std::string clean = base::Clean(path);
  const int root_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(base::PathError("open", "/", errno));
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
      // A link shows as ELOOP from openat2 and as ENOTDIR from the walk.
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(Error("workspace directory changed"));
      return std::unexpected(OpenError("openat", so_far, errno));
    }
    ConfinedDir next(fd, so_far);
    struct stat entry {};
    struct stat opened {};
    if (::fstatat(cur.Fd(), p.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(next.Fd(), &opened) != 0 ||
        !S_ISDIR(entry.st_mode) || !SameFile(entry, opened)) {
      return std::unexpected(Error("workspace directory changed"));
    }
    cur = std::move(next);
  }
  return ConfinedDir(cur.Fd() >= 0 ? ::dup(cur.Fd()) : -1, clean);
}

// The target relative to the directory identified by dir_st, found by climbing the target's
// lexical parents until one of them is that directory.
Result<std::string> RelativeToDirectory(const struct stat& dir_st, std::string_view target) {
  // Parents are compared by device and inode, so a target spelled through another path to the
  // workspace still matches. With the workspace /srv/ws, /srv/ws/a/b.txt tries /srv/ws/a, then
  // /srv/ws, and gives a/b.txt. A parent that does not exist yet is passed over. The climb starts
  // above the target, so the workspace itself counts as outside.
  const Error outside("target is outside the bound workspace");
  const std::string clean = base::Clean(target);
  std::string cur = base::Dir(clean);
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && SameFile(st, dir_st)) {
      auto rel = base::Rel(cur, clean);
      if (!rel || !IsLocal(*rel)) return std::unexpected(outside);
      return *rel;
    }
    std::string parent = base::Dir(cur);
    if (parent == cur) return std::unexpected(outside);
    cur = std::move(parent);
  }
}

std::string RandomBase32(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(n);
  auto bytes = base::RandomBytes(n);
  // RandomBytes falls back to getrandom itself; failing both there is no secure source left.
  if (!bytes) std::abort();
  // 32 divides 256, so the mask favours no letter: it keeps the low five bits, and a byte of 255
  // gives index 31, the digit 7.
  for (unsigned char b : *bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

}  // namespace

void ForceNoOpenat2ForTest(bool force) { g_no_openat2.store(force, std::memory_order_relaxed); }

// Only ~ alone or before a slash or backslash stands for the home directory; ~name is an ordinary
// file name, and so is ~ when no home is known. With cwd /w, " a/../b " gives /w/b. The cleaning
// is lexical, so links are not resolved.
std::string ResolvePath(std::string_view raw, std::string_view cwd) {
  std::string text(base::TrimSpace(raw));
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    if (auto home = base::HomeDir(); home && !home->empty()) {
      text = text == "~" ? *home : base::Join(*home, std::string_view(text).substr(2));
    }
  }
  if (text.starts_with("/")) return base::Clean(text);
  std::string dir(base::TrimSpace(cwd));
  if (dir.empty()) {
    auto wd = base::Getwd();
    dir = wd ? *wd : ".";
  }
  return base::Clean(base::Join(dir, text));
}

// Unlike ResolvePath this trims, cleans and expands nothing: ../a under /w stays /w/../a.
std::string LegacyResolvePath(std::string_view path, std::string_view cwd) {
  if (path.starts_with("/")) return std::string(path);
  if (path.empty()) return std::string(cwd);
  std::string out(cwd);
  if (!out.ends_with("/")) out += "/";
  out += path;
  return out;
}

ConfinedDir::ConfinedDir(ConfinedDir&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& o) noexcept {
  if (this != &o) {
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

// Links in path are followed here, unlike in OpenCanonicalDirectory; confinement starts from
// whatever directory this opens.
Result<ConfinedDir> ConfinedDir::Open(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  return ConfinedDir(fd, p);
}

Result<base::File> ConfinedDir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  const int fd = OpenBeneath(fd_, name, flags, mode);
  if (fd < 0) return std::unexpected(OpenError("openat", name, errno));
  return base::File(fd, std::string(name));
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view name) const {
  const int fd = OpenBeneath(fd_, name, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(OpenError("openat", name, errno));
  return ConfinedDir(fd, base::Join(name_, name));
}

Result<base::FileInfo> ConfinedDir::Stat(std::string_view name) const {
  const int fd = OpenBeneath(fd_, name, O_PATH, 0);
  if (fd < 0) return std::unexpected(OpenError("statat", name, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(base::PathError("statat", name, err));
  return InfoOf(st, name);
}

Result<base::FileInfo> ConfinedDir::Lstat(std::string_view name) const {
  const std::string clean = base::Clean(name);
  struct stat st {};
  if (clean == ".") {
    if (::fstat(fd_, &st) != 0) return std::unexpected(base::PathError("lstatat", name, errno));
    return InfoOf(st, name_);
  }
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, OpenDir(base::Dir(clean)));
  const std::string last = base::Base(clean);
  // The name ".." has "." as its folder, which opens; without this check fstatat would then step
  // out of it.
  if (last == "..") return std::unexpected(EscapeError("lstatat", name));
  if (::fstatat(parent.Fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::PathError("lstatat", name, errno));
  }
  return InfoOf(st, name);
}

Result<std::string> ReadRegularFile(base::File& file, std::string_view name, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, file.Stat());
  if (!info.IsRegular() && !info.IsDir()) return std::unexpected(Error(base::Sprintf("%s is not a regular file", name)));
  return file.ReadAll(max_bytes);
}

Result<std::string> ConfinedDir::ReadFile(std::string_view name, std::size_t max_bytes) const {
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting, so that ReadRegularFile
  // gets to refuse it.
  MOLVEK_ASSIGN_OR_RETURN(base::File f, OpenFile(name, O_RDONLY | O_NONBLOCK));
  return ReadRegularFile(f, name, max_bytes);
}

Status ConfinedDir::MkdirAll(std::string_view name, mode_t mode) const {
  const std::string clean = base::Clean(name);
  if (clean == ".") return {};
  if (auto fi = Stat(clean); fi) {
    if (fi->IsDir()) return {};
    return std::unexpected(base::PathError("mkdirat", clean, ENOTDIR));
  }
  std::string prefix;
  // Each prefix is looked up anew from this directory, for a/b first a and then a/b, so a folder
  // swapped for a link leading out is refused when the next level opens.
  for (std::string_view piece : SplitComponents(clean)) {
    const std::string parent = prefix.empty() ? std::string(".") : prefix;
    prefix = prefix.empty() ? std::string(piece) : prefix + "/" + std::string(piece);
    if (auto fi = Stat(prefix); fi) {
      if (!fi->IsDir()) return std::unexpected(base::PathError("mkdirat", prefix, ENOTDIR));
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenDir(parent));
    const std::string p(piece);
    if (p == "..") return std::unexpected(EscapeError("mkdirat", prefix));
    if (::mkdirat(dir.Fd(), p.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(base::PathError("mkdirat", prefix, errno));
    }
  }
  return {};
}

Status ConfinedDir::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the number again, by then
  // perhaps another file's, even when close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(base::PathError("close", name_, errno));
  return {};
}

std::string WorkspaceMutation::Path() const { return base::Clean(root_.Name() + "/" + name_); }

Result<std::shared_ptr<WorkspaceMutation>> OpenWorkspaceMutation(std::string_view workspace, std::string_view target) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir root, OpenCanonicalDirectory(workspace));
  struct stat ws {};
  if (::fstat(root.Fd(), &ws) != 0) return std::unexpected(base::PathError("stat", root.Name(), errno));
  MOLVEK_ASSIGN_OR_RETURN(std::string name, RelativeToDirectory(ws, target));
  // name is where the write goes, source the file it leads to now. If notes is a link to
  // data/n.txt, name is notes and source is data/n.txt; a link that ends outside the workspace
  // fails here. realpath returns null for a target that does not exist, and source then stays
  // equal to name.
  std::string source = name;
  const std::string t(target);
  if (char* real = ::realpath(t.c_str(), nullptr); real != nullptr) {
    const std::string resolved(real);
    std::free(real);
    if (resolved != base::Clean(target)) {
      MOLVEK_ASSIGN_OR_RETURN(source, RelativeToDirectory(ws, resolved));
    }
  }
  return std::make_shared<WorkspaceMutation>(std::move(root), std::move(name), std::move(source));
}

// 26 letters of five bits each give 130 random bits, so names of concurrent writers do not collide
// in practice.
std::string AtomicTempName() { return ".molvek-write-" + RandomBase32(26) + ".tmp"; }

// The order matters: content, mode and sync come before the rename, so the name does not point to
// unfinished data, and a failure on the way leaves the old file as it was. The rename replaces a
// link at the target instead of following it.
Status WriteRootAtomic(const ConfinedDir& root, std::string_view name, std::string_view content, mode_t perm) {
  const std::string clean = base::Clean(name);
  const std::string dir = base::Dir(clean);
  const std::string last = base::Base(clean);
  if (last == ".." || last == "." || last == "/") return std::unexpected(EscapeError("openat", name));
  // One handle on the target's folder carries the create, the rename and any clean-up, so a
  // folder swapped meanwhile cannot split them.
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, root.OpenDir(dir));
  const std::string tmp = AtomicTempName();
  const std::string tmp_name = dir == "." ? tmp : dir + "/" + tmp;
  // 0600 keeps other users out while the content is written; fchmod then sets perm exactly,
  // untouched by the umask. O_EXCL fails rather than reuse an existing file.
  const int fd = ::openat(parent.Fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::PathError("openat", tmp_name, errno));
  base::File f(fd, tmp_name);
  // Used for every failure once the temporary file exists. IsOpen is asked because the rename can
  // fail after the close.
  auto fail = [&](Error e) -> Status {
    if (f.IsOpen()) (void)f.Close();
    ::unlinkat(parent.Fd(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto st = f.WriteAll(content); !st) return fail(st.error());
  if (::fchmod(f.Fd(), perm) != 0) return fail(base::PathError("chmod", tmp_name, errno));
  if (auto st = f.Sync(); !st) return fail(st.error());
  if (auto st = f.Close(); !st) return fail(st.error());
  if (::renameat(parent.Fd(), tmp.c_str(), parent.Fd(), last.c_str()) != 0) {
    return fail(base::LinkError("renameat", tmp_name, clean, errno));
  }
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view content, const WorkspaceMutation* mutation) {
  // With a mutation the mode comes from the file that a link leads to, looked up beneath the root.
  auto current = mutation != nullptr ? mutation->Root().Stat(mutation->Source()) : base::Stat(path);
  mode_t perm = 0644;
  if (!current) {
    // A missing target becomes a new file with 0644. Other failures stop the write, since the mode
    // to keep is unknown.
    if (!base::IsNotExist(current.error())) return std::unexpected(current.error());
  } else if (current->IsDir()) {
    return std::unexpected(Error(base::Sprintf("%s is a directory, not a regular file", path)));
  } else {
    // Keeps the permission bits alone: 0100755 becomes 0755, and set-id bits are dropped.
    perm = current->mode & 0777;
  }
  if (mutation != nullptr) {
    if (auto st = mutation->Root().MkdirAll(base::Dir(mutation->Name()), 0755); !st) {
      return std::unexpected(Error("create directories: " + st.error().Message()));
    }
    return WriteRootAtomic(mutation->Root(), mutation->Name(), content, perm);
  }
  const std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return std::unexpected(Error("create directories: " + st.error().Message()));
  }
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir handle, ConfinedDir::Open(dir));
  Status st = WriteRootAtomic(handle, base::Base(path), content, perm);
  (void)handle.Close();
  return st;
}

// Best effort: without a resolver or a store, or when the copy fails, the write still goes ahead.
// It has to run before WriteFileAtomic, which replaces the content to be saved.
void SaveBackup(const BackupResolver& backups, std::string_view workspace, std::string_view full_path,
                const WorkspaceMutation* mutation) {
  if (!backups) return;
  std::shared_ptr<FileBackup> backup = backups(workspace);
  if (backup == nullptr) return;
  if (mutation != nullptr) {
    const ConfinedDir& root = mutation->Root();
    // The copy is read from source but handed over under Path(), the name being written. The
    // opener below borrows root, so it can be used only while mutation lives.
    const std::string source = mutation->Source();
    // Non-blocking: a pipe at the target must not hold the write up (the copy refuses it).
    (void)backup->SaveBeforeWriteFrom(mutation->Path(),
                                      [&root, source]() { return root.OpenFile(source, O_RDONLY | O_NONBLOCK); });
    return;
  }
  (void)backup->SaveBeforeWrite(full_path);
}

}  // namespace molvek::tools
