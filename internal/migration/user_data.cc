#include "internal/migration/user_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::migration {
namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kLockMaxAgeMs = 30 * 60 * 1000;

constexpr std::array<std::string_view, 3> kEphemeralBasenames = {"SingletonCookie", "SingletonLock",
                                                                  "SingletonSocket"};

const std::array<std::string, 9>& userDataRecoveryMarkers() {
  static const std::array<std::string, 9> markers = {
      "auth.vault",
      "auth-session.json",
      "auth-login-hint.json",
      base::Join("IndexedDB", "file__0.indexeddb.leveldb"),
      base::Join("IndexedDB", "file__0.indexeddb.blob"),
      "Session Storage",
      "WebStorage",
      "blob_storage",
      "skills-root"};
  return markers;
}

// The desktop's folders (its application-data folder, the legacy folder migrated from, the
// user-data folder) lie outside the data folder and are used by path. A path a caller names in
// the held data folder is used beneath it instead, through no link and as this user's own only,
// so a folder put in the data folder's place gets nothing.
bool held(const std::string& p) { return base::WithinHeldDataFolder(p); }

std::string fdPath(int fd) { return base::Sprintf("/proc/self/fd/%d", fd); }

bool pathExists(const std::string& p) {
  if (held(p)) return base::OwnEntryExists(p).value_or(false);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

base::Result<std::vector<base::DirEntry>> listDir(const std::string& p) {
  return held(p) ? base::ReadOwnDir(p) : base::ReadDir(p);
}

// Removes the folder p and all below it, following no link inside it.
base::Status removeTree(const std::string& p) {
  return held(p) ? base::RemoveOwnTree(base::Dir(p), base::Base(p)) : base::RemoveAll(p);
}

bool isEphemeral(std::string_view name) {
  return std::find(kEphemeralBasenames.begin(), kEphemeralBasenames.end(), name) != kEphemeralBasenames.end();
}

std::int64_t ceilMiB(std::int64_t n) { return n <= 0 ? 0 : (n + kMiB - 1) / kMiB; }

// The run's hold on "<OldName>-migrating.lock": the file carries the start time and an flock
// for as long as the run lasts, so a live run is never taken for a stale stamp.
class runLock {
 public:
  runLock() = default;
  runLock(runLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  runLock& operator=(runLock&&) = delete;
  ~runLock() { release(); }
  // Unlinks the file while still holding it, so a run that opened it meanwhile sees a file
  // that is no longer the lock and skips.
  void release() {
    if (fd_ < 0) return;
    if (held(path_)) {
      (void)base::RemoveOwnFile(path_);
    } else {
      (void)::unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string path_;
};

enum class lockState { kAcquired, kInProgress };

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0) return false;
  if (held(path)) {
    auto dir = base::OpenOwnDir(base::Dir(path));
    if (!dir || ::fstatat(dir->Fd(), base::Base(path).c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  } else if (::lstat(path.c_str(), &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock file opened as open(2) would: a descriptor, or -1 with errno set. Beneath the held
// data folder a link, another user's file or one others may write there is no lock of a run
// but a plant: it is refused (*refused, naming the path), not taken for a run in progress.
int openLockFile(const std::string& app_data, const std::string& path, int flags, mode_t mode,
                 std::optional<base::Error>& refused) {
  if (!held(path)) return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  auto fail = [&](const base::Error& e) {
    errno = base::ErrnoOf(e);
    if (errno == 0) refused = e;
    return -1;
  };
  if ((flags & O_CREAT) != 0) {
    if (auto dir = base::OpenOwnDir(app_data, /*create=*/true, 0755); !dir) return fail(dir.error());
  }
  auto f = base::OpenOwnFile(path, flags, mode);
  if (!f) return fail(f.error());
  return f->Release();
}

base::Status writeStamp(int fd, const std::string& path, std::int64_t now_ms) {
  const std::string text = std::to_string(now_ms);
  if (::ftruncate(fd, 0) != 0) return base::Unexpected(base::PathError("truncate", path, errno));
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathError("write", path, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return base::OkStatus();
}

// Whether an existing lock's stamp is live: within 30 minutes, or in the future.
bool stampIsLive(int fd, std::int64_t now_ms) {
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  const std::string_view text = base::TrimSpace(std::string_view(buf, static_cast<std::size_t>(n)));
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return false;
  return now_ms - ms <= kLockMaxAgeMs;
}

// Takes the lock file: a new one is created exclusively; an existing one is taken over only
// when no process holds it and its stamp is stale (older than 30 minutes, unreadable or
// garbage). Errors are those of creating the folder or writing the file.
base::Result<lockState> acquireLock(const std::string& app_data, const std::string& path, std::int64_t now_ms,
                                    runLock& out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::optional<base::Error> refused;
    int fd = openLockFile(app_data, path, O_RDWR | O_NONBLOCK, 0, refused);
    if (fd < 0 && errno == ENOENT) {
      if (!held(path)) MOLVEK_RETURN_IF_ERROR(base::MkdirAll(app_data, 0755));
      fd = openLockFile(app_data, path, O_RDWR | O_CREAT | O_EXCL, 0644, refused);
      if (refused) return base::Unexpected(*refused);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      out.fd_ = fd;
      out.path_ = path;
      if (auto st = writeStamp(fd, path, now_ms); !st) {
        out.release();
        return base::Unexpected(st.error());
      }
      return lockState::kAcquired;
    }
    if (refused) return base::Unexpected(*refused);
    if (fd < 0) {
      // Not a file we can take (a link, a folder, no permission): someone else's.
      if (errno == ELOOP || errno == EISDIR || errno == EACCES) return lockState::kInProgress;
      return base::Unexpected(base::PathError("open", path, errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return lockState::kInProgress;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return lockState::kInProgress;
    }
    // The holder may have finished and unlinked the file between our open and our lock.
    if (!sameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    if (stampIsLive(fd, now_ms)) {
      ::close(fd);
      return lockState::kInProgress;
    }
    out.fd_ = fd;
    out.path_ = path;
    if (auto w = writeStamp(fd, path, now_ms); !w) {
      out.release();
      return base::Unexpected(w.error());
    }
    return lockState::kAcquired;
  }
  return lockState::kInProgress;
}

// Copies [off, end) of in to the same offsets of out: copy_file_range where the kernel can,
// else reads and writes through a buffer.
base::Status copyRange(int in, int out, off_t off, off_t end, const std::string& src, const std::string& dest) {
  bool use_range = true;
  char buf[1 << 16];
  while (off < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - off, off_t{1} << 30));
    if (use_range) {
      off_t in_off = off, out_off = off;
      const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
      if (n > 0) {
        off += n;
        continue;
      }
      if (n == 0) return base::OkStatus();  // the source shrank meanwhile
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
        use_range = false;
        continue;
      }
      return base::Unexpected(base::PathError("write", dest, errno));
    }
    const ssize_t n = ::pread(in, buf, std::min(want, sizeof buf), off);
    if (n == 0) return base::OkStatus();
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathError("read", src, errno));
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::pwrite(out, buf + done, static_cast<std::size_t>(n) - done, off + static_cast<off_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathError("write", dest, errno));
      }
      done += static_cast<std::size_t>(w);
    }
    off += n;
  }
  return base::OkStatus();
}

// Copies a regular file of st.st_size bytes. A file with holes keeps them: only its data
// ranges are copied and the length is set at the end, so a huge sparse file neither takes
// its apparent size on disk nor the time to write it.
base::Status copyFd(int in, int out, const struct stat& st, const std::string& src, const std::string& dest) {
  const off_t size = st.st_size;
  const bool sparse = static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(size);
  if (!sparse) {
    // The length read is what the copy holds; a file that grew meanwhile is copied whole.
    MOLVEK_RETURN_IF_ERROR(copyRange(in, out, 0, std::numeric_limits<off_t>::max(), src, dest));
    return base::OkStatus();
  }
  off_t off = 0;
  while (off < size) {
    const off_t data = ::lseek(in, off, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        MOLVEK_RETURN_IF_ERROR(copyRange(in, out, off, size, src, dest));
        break;
      }
      return base::Unexpected(base::PathError("seek", src, errno));
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    MOLVEK_RETURN_IF_ERROR(copyRange(in, out, data, std::min(hole, size), src, dest));
    off = hole;
  }
  if (::ftruncate(out, size) != 0) return base::Unexpected(base::PathError("truncate", dest, errno));
  return base::OkStatus();
}

}  // namespace

std::string nowISO(const base::Clock& clock) { return base::FormatISOMillis(clock.Now()); }

Service::Service(const base::Clock* clock) : clock_(clock ? clock : &base::SystemClock()) {
  snapshot_.UpdatedAt = nowISO(*clock_);
}

Snapshot Service::Snapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

Snapshot SnapshotOf(const Service* svc) {
  if (svc) return svc->Snapshot();
  migration::Snapshot s;
  s.UpdatedAt = nowISO();
  return s;
}

int countExistingRecoveryMarkers(std::string_view dir) {
  int n = 0;
  for (const auto& m : userDataRecoveryMarkers()) n += pathExists(base::Join(dir, m)) ? 1 : 0;
  return n;
}

bool hasChatHistoryMarkers(std::string_view dir) {
  const auto& m = userDataRecoveryMarkers();
  return pathExists(base::Join(dir, m[3])) || pathExists(base::Join(dir, m[4]));
}

bool hasAuthSessionMarker(std::string_view dir) {
  return pathExists(base::Join(dir, "auth.vault")) || pathExists(base::Join(dir, "auth-session.json"));
}

namespace {

// The sum of measure over every entry of the tree that is not a folder, links not followed;
// "does not exist" anywhere (the root included) counts as nothing.
base::Result<std::int64_t> sumTree(std::string_view dir, std::int64_t (*measure)(const struct stat&)) {
  std::int64_t total = 0;
  std::function<base::Status(const std::string&)> walk = [&](const std::string& path) -> base::Status {
    auto entries = base::ReadDir(path);
    if (!entries) {
      if (base::IsNotExist(entries.error())) return base::OkStatus();
      return base::Unexpected(entries.error());
    }
    for (const auto& e : *entries) {
      const std::string child = base::Join(path, e.name);
      if (e.IsDir()) {
        MOLVEK_RETURN_IF_ERROR(walk(child));
        continue;
      }
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Unexpected(base::PathError("lstat", child, errno));
      }
      total += measure(st);
    }
    return base::OkStatus();
  };
  const std::string root(dir);
  struct stat st;
  if (held(root)) {
    // Beneath the held data folder: each folder reached from its parent's handle, through no link.
    std::function<base::Status(const base::ConfinedDir&, const std::string&)> walk_beneath =
        [&](const base::ConfinedDir& at, const std::string& path) -> base::Status {
      MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(fdPath(at.Fd())));
      for (const auto& e : entries) {
        const std::string child = base::Join(path, e.name);
        struct stat cs;
        if (::fstatat(at.Fd(), e.name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return base::Unexpected(base::PathError("lstat", child, errno));
        }
        if (!S_ISDIR(cs.st_mode)) {
          total += measure(cs);
          continue;
        }
        auto sub = at.OpenDirNoLinks(e.name);
        if (!sub) {
          if (base::IsNotExist(sub.error())) continue;
          return base::Unexpected(sub.error());
        }
        MOLVEK_RETURN_IF_ERROR(walk_beneath(*sub, child));
      }
      return base::OkStatus();
    };
    auto parent = base::OpenOwnDir(base::Dir(root));
    if (!parent) {
      if (base::IsNotExist(parent.error())) return std::int64_t{0};
      return base::Unexpected(parent.error());
    }
    if (::fstatat(parent->Fd(), base::Base(root).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::int64_t{0};
      return base::Unexpected(base::PathError("lstat", root, errno));
    }
    if (!S_ISDIR(st.st_mode)) return measure(st);
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir top, base::OpenOwnDir(root));
    MOLVEK_RETURN_IF_ERROR(walk_beneath(top, root));
    return total;
  }
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::int64_t{0};
    return base::Unexpected(base::PathError("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return measure(st);
  MOLVEK_RETURN_IF_ERROR(walk(root));
  return total;
}

}  // namespace

base::Result<std::int64_t> DirectorySize(std::string_view dir) {
  return sumTree(dir, [](const struct stat& st) { return static_cast<std::int64_t>(st.st_size); });
}

base::Result<std::int64_t> DiskUsage(std::string_view dir) {
  return sumTree(dir, [](const struct stat& st) { return static_cast<std::int64_t>(st.st_blocks) * 512; });
}

base::Result<std::int64_t> AvailableSpace(std::string_view path) {
  std::string p = base::Clean(path);
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) == 0) {
      return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    }
    if (errno != ENOENT && errno != ENOTDIR) return base::Unexpected(base::PathError("statvfs", p, errno));
    const std::string parent = base::Dir(p);
    if (parent == p) return base::Unexpected(base::PathError("statvfs", p, ENOENT));
    p = parent;
  }
}

base::Status copySingleFile(std::string_view src_path, std::string_view dest_path) {
  const std::string src(src_path), dest(dest_path);
  // Following links, but never blocking on a FIFO or a device.
  const int in = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::Unexpected(base::PathError("open", src, errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return base::Unexpected(base::PathError("stat", src, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return base::OkStatus();
  }
  // A link at the destination is replaced by the file, never written through.
  struct stat dst;
  if (::lstat(dest.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode)) (void)::unlink(dest.c_str());
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return base::Unexpected(base::PathError("open", dest, err));
  }
  base::Status copied = copyFd(in, out, st, src, dest);
  ::close(in);
  const int closed = ::close(out);
  if (!copied) return copied;
  if (closed != 0) return base::Unexpected(base::PathError("close", dest, errno));
  return base::OkStatus();
}

namespace {

// A link is copied as the link it is: what it leads to is neither copied nor dropped.
base::Status copyLink(const std::string& from, const std::string& to) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
  if (n < 0) {
    if (errno == ENOENT) return base::OkStatus();
    return base::Unexpected(base::PathError("readlink", from, errno));
  }
  target.resize(static_cast<std::size_t>(n));
  struct stat dst;
  if (::lstat(to.c_str(), &dst) == 0 && !S_ISDIR(dst.st_mode)) (void)::unlink(to.c_str());
  if (::symlink(target.c_str(), to.c_str()) != 0) return base::Unexpected(base::LinkError("symlink", target, to, errno));
  return base::OkStatus();
}

}  // namespace

namespace {

// CopyDirRecursive into a folder of the held data folder: every name is made, opened and
// replaced beneath the handles of the two folders, so a folder put in the data folder's place
// or a link planted in the copy gets nothing; a file already there is replaced only when it is
// this user's own.
base::Status copyBeneath(const base::ConfinedDir& from, const base::ConfinedDir& to, const std::string& src,
                         const std::string& dest, bool keep_links) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(fdPath(from.Fd())));
  for (const auto& e : entries) {
    if (isEphemeral(e.name)) continue;
    const std::string from_path = base::Join(src, e.name);
    const std::string to_path = base::Join(dest, e.name);
    struct stat st;
    if (::fstatat(from.Fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const unsigned type = st.st_mode & S_IFMT;
    struct stat there;
    const bool exists = ::fstatat(to.Fd(), e.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (type == S_IFDIR) {
      if (exists && S_ISLNK(there.st_mode)) return base::Unexpected(base::Sprintf("%s is a symbolic link", to_path));
      if (!exists && ::mkdirat(to.Fd(), e.name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Unexpected(base::PathError("mkdir", to_path, errno));
      }
      auto sub_to = to.OpenDirNoLinks(e.name);
      if (!sub_to) return base::Unexpected(base::PathError("open", to_path, base::ErrnoOf(sub_to.error())));
      MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(to_path, sub_to->Fd()));
      auto sub_from = from.OpenDirNoLinks(e.name);
      if (!sub_from) {
        if (base::IsNotExist(sub_from.error())) continue;
        return base::Unexpected(sub_from.error());
      }
      MOLVEK_RETURN_IF_ERROR(copyBeneath(*sub_from, *sub_to, from_path, to_path, keep_links));
      continue;
    }
    if (type == S_IFLNK && keep_links) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(from.Fd(), e.name.c_str(), target.data(), target.size());
      if (n < 0) {
        if (errno == ENOENT) continue;
        return base::Unexpected(base::PathError("readlink", from_path, errno));
      }
      target.resize(static_cast<std::size_t>(n));
      if (exists && !S_ISDIR(there.st_mode)) (void)::unlinkat(to.Fd(), e.name.c_str(), 0);
      if (::symlinkat(target.c_str(), to.Fd(), e.name.c_str()) != 0) {
        return base::Unexpected(base::LinkError("symlink", target, to_path, errno));
      }
      continue;
    }
    if (type != S_IFREG && type != S_IFLNK) continue;
    // Following a link, as the copy by path does, but never blocking on a FIFO or a device.
    const int in_fd = ::openat(from.Fd(), e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in_fd < 0) {
      if (errno == ENOENT) continue;
      return base::Unexpected(base::PathError("open", from_path, errno));
    }
    base::File in(in_fd, from_path);
    struct stat in_st;
    if (::fstat(in.Fd(), &in_st) != 0) return base::Unexpected(base::PathError("stat", from_path, errno));
    if (!S_ISREG(in_st.st_mode)) continue;
    // A link at the destination is replaced by the file, never written through.
    if (exists && S_ISLNK(there.st_mode)) (void)::unlinkat(to.Fd(), e.name.c_str(), 0);
    const int out_fd = ::openat(to.Fd(), e.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                in_st.st_mode & 07777);
    if (out_fd < 0) return base::Unexpected(base::PathError("open", to_path, errno));
    base::File out(out_fd, to_path);
    // What was there is replaced only when it is this user's own regular file; nothing is cut
    // before that is known.
    struct stat out_st;
    if (::fstat(out.Fd(), &out_st) != 0) return base::Unexpected(base::PathError("stat", to_path, errno));
    if (!S_ISREG(out_st.st_mode)) return base::Unexpected(base::Sprintf("%s is not a regular file", to_path));
    if (exists) MOLVEK_RETURN_IF_ERROR(base::CheckOwnStat(to_path, out_st, /*allow_group_write=*/true));
    if (::ftruncate(out.Fd(), 0) != 0) return base::Unexpected(base::PathError("truncate", to_path, errno));
    MOLVEK_RETURN_IF_ERROR(copyFd(in.Fd(), out.Fd(), in_st, from_path, to_path));
    MOLVEK_RETURN_IF_ERROR(out.Close());
  }
  return base::OkStatus();
}

}  // namespace

base::Status CopyDirRecursive(std::string_view src, std::string_view dest, bool keep_links) {
  if (held(std::string(dest))) {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir to, base::OpenOwnDir(dest, /*create=*/true, 0755));
    auto from = held(std::string(src)) ? base::OpenOwnDir(src) : base::ConfinedDir::Open(src);
    if (!from) return base::Unexpected(from.error());
    return copyBeneath(*from, to, base::Clean(src), base::Clean(dest), keep_links);
  }
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(dest, 0755));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(src));
  for (const auto& e : entries) {
    if (isEphemeral(e.name)) continue;
    const std::string from = base::Join(src, e.name);
    const std::string to = base::Join(dest, e.name);
    unsigned type = e.type;
    if (type == 0) {  // the file system does not report kinds in its listing
      struct stat st;
      if (::lstat(from.c_str(), &st) != 0) continue;
      type = st.st_mode & S_IFMT;
    }
    if (type == S_IFDIR) {
      MOLVEK_RETURN_IF_ERROR(CopyDirRecursive(from, to, keep_links));
      continue;
    }
    if (type == S_IFLNK && keep_links) {
      MOLVEK_RETURN_IF_ERROR(copyLink(from, to));
      continue;
    }
    // A socket, a FIFO or a device is no data of the folder (a socket cannot even be opened).
    if (type != S_IFREG && type != S_IFLNK) continue;
    if (auto st = copySingleFile(from, to); !st) {
      if (base::IsNotExist(st.error())) continue;
      return st;
    }
  }
  return base::OkStatus();
}

std::pair<bool, std::string> ShouldRecoverExistingUserDataTarget(std::string_view old_dir,
                                                                 std::string_view new_dir) {
  const std::string o(old_dir), n(new_dir);
  if (!pathExists(o)) return {false, std::string(kReasonOldDirNotFound)};
  if (!pathExists(n)) return {false, std::string(kReasonTargetDirNotFound)};
  if (hasChatHistoryMarkers(o) && !hasChatHistoryMarkers(n)) return {true, std::string(kReasonChatHistoryMissing)};
  if (hasAuthSessionMarker(o) && !hasAuthSessionMarker(n)) return {true, std::string(kReasonAuthSessionMissing)};
  const int old_markers = countExistingRecoveryMarkers(o);
  const int new_markers = countExistingRecoveryMarkers(n);
  const std::int64_t old_size = DirectorySize(o).value_or(0);
  const std::int64_t new_size = DirectorySize(n).value_or(0);
  const bool ratio = new_size == 0 ? old_size > 0
                                   : static_cast<double>(old_size) / static_cast<double>(new_size) >= 2.0;
  if (new_markers < old_markers && old_size > new_size + kMiB && ratio) {
    return {true, std::string(kReasonLegacyMoreComplete)};
  }
  return {false, std::string(kReasonTargetHealthy)};
}

std::vector<std::string> PruneOldMigrationBackups(std::string_view app_data_path,
                                                  std::string_view current_backup_dir,
                                                  std::string_view target_name) {
  const std::string prefix = std::string(target_name) + ".backup-before-migration-";
  std::vector<std::string> found, removed;
  auto entries = listDir(std::string(app_data_path));
  if (!entries) return removed;
  for (const auto& e : *entries) {
    if (e.IsDir() && e.name.starts_with(prefix)) found.push_back(base::Join(app_data_path, e.name));
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& dir : found) {
    if (!current_backup_dir.empty() && dir == current_backup_dir) continue;
    if (removeTree(dir)) removed.push_back(dir);
  }
  return removed;
}

base::Result<UserDataDirOutcome> Service::PerformUserDataDirMigration(const UserDataDirParams& p,
                                                                      UserDataDirOutcome* failed) {
  const std::string lock_path = base::Join(p.AppDataPath, p.OldName + "-migrating.lock");
  const auto now_ms = [this] { return base::UnixMilli(clock_->Now()); };
  runLock lock;
  auto state = acquireLock(p.AppDataPath, lock_path, now_ms(), lock);
  if (!state) {
    if (failed) *failed = UserDataDirOutcome{.Snapshot = Snapshot()};
    return base::Unexpected(state.error());
  }
  if (*state == lockState::kInProgress) {
    return UserDataDirOutcome{.Skipped = true, .Reason = std::string(kReasonInProgress), .Snapshot = Snapshot()};
  }

  const std::string mode(p.TargetExists ? kModeRecoverExistingTarget : kModeFreshCopy);
  std::string backup_dir;
  auto fail = [&](const base::Error& err) -> base::Result<UserDataDirOutcome> {
    lock.release();
    updateSnapshot([&](migration::Snapshot& s) {
      s.Active = false;
      s.Phase = kPhaseFailed;
      s.Detail = err.Message();
      s.CompletedAt = nowISO(*clock_);
    });
    if (failed) *failed = UserDataDirOutcome{.Mode = mode, .Snapshot = Snapshot()};
    return base::Unexpected(err);
  };
  auto phase = [&](std::string_view ph) { updateSnapshot([&](migration::Snapshot& s) { s.Phase = ph; }); };

  updateSnapshot([&](migration::Snapshot& s) {
    s.Active = true;
    s.Phase = kPhasePreparing;
    s.Mode = mode;
    s.Detail = p.OldDir + " -> " + p.NewDir;
    s.StartedAt = nowISO(*clock_);
    s.CompletedAt.clear();
  });

  phase(kPhaseDiskCheck);
  auto size = DirectorySize(p.OldDir);
  if (!size) return fail(size.error());
  // Without a figure from the caller, the free space of the target's file system; the fixed
  // default only where that cannot be measured.
  std::int64_t available = p.AvailableSpaceBytes;
  if (available <= 0) available = AvailableSpace(p.NewDir).value_or(kDefaultAvailableSpaceBytes);
  if (available < 2 * *size) {
    return fail(base::Error(base::Sprintf("Insufficient disk space. Required: %dMB, Available: %dMB",
                                          ceilMiB(2 * *size), ceilMiB(available))));
  }

  if (p.TargetExists) {
    phase(kPhaseBackingUp);
    backup_dir = base::Join(p.AppDataPath, base::Sprintf("%s.backup-before-migration-%d", p.NewName, now_ms()));
    if (auto st = CopyDirRecursive(p.NewDir, backup_dir); !st) return fail(st.error());
  }

  phase(kPhaseCopying);
  if (auto st = CopyDirRecursive(p.OldDir, p.NewDir); !st) return fail(st.error());
  auto listing = listDir(p.NewDir);
  if (!listing) return fail(listing.error());
  if (listing->empty()) {
    return fail(base::Error(base::Sprintf("Migrated %s data directory is unexpectedly empty", p.NewName)));
  }

  phase(kPhaseFinalizing);
  if (auto st = removeTree(p.OldDir); !st) return fail(st.error());

  std::vector<std::string> pruned = PruneOldMigrationBackups(p.AppDataPath, backup_dir, p.NewName);
  lock.release();
  updateSnapshot([&](migration::Snapshot& s) {
    s.Active = false;
    s.Phase = kPhaseCompleted;
    s.Detail = backup_dir.empty() ? p.NewDir : backup_dir;
    s.CompletedAt = nowISO(*clock_);
  });
  return UserDataDirOutcome{.Migrated = true,
                            .Mode = mode,
                            .BackupDir = backup_dir,
                            .PrunedDirs = std::move(pruned),
                            .Snapshot = Snapshot()};
}

base::Result<UserDataDirOutcome> Service::MigrateWembraToMolvek(std::string_view app_data_path,
                                                                std::string_view user_data_dir,
                                                                UserDataDirOutcome* failed) {
  const std::string old_dir = base::Join(app_data_path, "Wembra");
  if (!pathExists(old_dir)) {
    updateSnapshot([&](migration::Snapshot& s) {
      s.Active = false;
      s.Phase = kPhaseCompleted;
      s.Detail = old_dir;
      s.CompletedAt = nowISO(*clock_);
    });
    return UserDataDirOutcome{.Skipped = true, .Reason = std::string(kReasonOldDirNotFound), .Snapshot = Snapshot()};
  }
  return PerformUserDataDirMigration({.AppDataPath = std::string(app_data_path),
                                      .OldDir = old_dir,
                                      .NewDir = std::string(user_data_dir),
                                      .OldName = "Wembra",
                                      .NewName = "Molvek",
                                      .TargetExists = pathExists(std::string(user_data_dir))},
                                     failed);
}

base::Result<UserDataDirOutcome> Service::RecoverMissedWembraMigration(std::string_view app_data_path,
                                                                       std::string_view user_data_dir,
                                                                       UserDataDirOutcome* failed) {
  const std::string old_dir = base::Join(app_data_path, "Wembra");
  auto [recover, reason] = ShouldRecoverExistingUserDataTarget(old_dir, user_data_dir);
  if (!recover) return UserDataDirOutcome{.Skipped = true, .Reason = reason, .Snapshot = Snapshot()};
  return PerformUserDataDirMigration({.AppDataPath = std::string(app_data_path),
                                      .OldDir = old_dir,
                                      .NewDir = std::string(user_data_dir),
                                      .OldName = "Wembra",
                                      .NewName = "Molvek",
                                      .TargetExists = true},
                                     failed);
}

base::Result<UserDataDirOutcome> Service::MigrateMolvekToCurrentProductName(std::string_view app_data_path,
                                                                            std::string_view user_data_dir,
                                                                            UserDataDirOutcome* failed) {
  const std::string new_name = base::Base(user_data_dir);
  const std::string old_name = new_name.ends_with("-Dev") ? "Molvek-Dev" : "Molvek";
  auto skip = [&](std::string_view reason) {
    return UserDataDirOutcome{.Skipped = true, .Reason = std::string(reason), .Snapshot = Snapshot()};
  };
  if (new_name == old_name) return skip(kReasonTargetStillLegacy);
  const std::string old_dir = base::Join(app_data_path, old_name);
  if (!pathExists(old_dir)) return skip(kReasonOldDirNotFound);
  UserDataDirParams params{.AppDataPath = std::string(app_data_path),
                           .OldDir = old_dir,
                           .NewDir = std::string(user_data_dir),
                           .OldName = old_name,
                           .NewName = new_name};
  if (!pathExists(params.NewDir)) return PerformUserDataDirMigration(params, failed);
  if (hasAuthSessionMarker(params.NewDir)) return skip(kReasonTargetAuthPresent);
  auto [recover, reason] = ShouldRecoverExistingUserDataTarget(old_dir, params.NewDir);
  if (!recover) return skip(reason);
  params.TargetExists = true;
  return PerformUserDataDirMigration(params, failed);
}

}  // namespace molvek::migration
