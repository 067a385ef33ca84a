#include "internal/base/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/dir_limit.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"

namespace molvek::base {

Status CheckOwnEntry(std::string_view path_in, bool follow_link) {
  const std::string path(path_in);
  struct stat st{};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Unexpected(PathError("lstat", path, errno));
  }
  return CheckOwnStat(path, st);
}

namespace {

std::string FdPath(int fd) { return Sprintf("/proc/self/fd/%d", fd); }

// CheckOwnStat with the entry's access list read at at.
Status CheckOwnStatAt(std::string_view path, const struct stat& st, std::string_view at, bool allow_group_write) {
  if (S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  const bool group_may = S_ISDIR(st.st_mode) || allow_group_write;
  const bool others = group_may ? OthersMayWrite(st, at) : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others) return Unexpected(Sprintf("%s is writable by other users", path));
  return OkStatus();
}

}  // namespace

Status CheckOwnStat(std::string_view path, const struct stat& st, bool allow_group_write) {
  return CheckOwnStatAt(path, st, path, allow_group_write);
}

Status CheckOwnFd(std::string_view path, int fd, bool allow_group_write) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(PathError("fstat", path, errno));
  return CheckOwnStatAt(path, st, FdPath(fd), allow_group_write);
}

namespace {

// A link piece of path another user owns: they could point it elsewhere at any time.
Status CheckLinksOnTheWay(const std::string& path) {
  std::string so_far;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    so_far = path.substr(0, j);
    i = j + 1;
    struct stat st{};
    if (so_far.empty() || ::lstat(so_far.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid != 0) {
      return Unexpected(Sprintf("%s is a symbolic link owned by another user", so_far));
    }
  }
  return OkStatus();
}

// Every existing folder above path (links resolved) is this user's or root's, and no one else
// may write it unless the sticky bit keeps them to their own entries: whoever may write a
// parent may rename the folder and put their own in its place. A folder writable by a group is
// theirs only when the group is theirs alone (OthersMayWrite).
Status CheckAncestors(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string real, ResolveExistingPrefix(path));
  for (std::string cur = Dir(real);; cur = Dir(cur)) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return Unexpected(Sprintf("%s is owned by another user", cur));
      }
      if (OthersMayWrite(st, cur) && (st.st_mode & S_ISVTX) == 0) return Unexpected(Sprintf("%s is writable by other users", cur));
    } else if (errno != ENOENT) {
      return Unexpected(PathError("lstat", cur, errno));
    }
    if (cur == "/" || cur == Dir(cur)) break;
  }
  return OkStatus();
}

struct HeldFolder {
  std::mutex mu;
  std::string path;
  std::string real;  // path with its links resolved when it was held
  std::shared_ptr<const ConfinedDir> dir;
};

HeldFolder& Held() {
  static auto* held = new HeldFolder();  // outlives every store
  return *held;
}

}  // namespace

Status CheckFolderPlace(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string abs, Abs(path));
  MOLVEK_RETURN_IF_ERROR(CheckLinksOnTheWay(abs));
  return CheckAncestors(abs);
}

Result<PrivateDir> MakePrivateDir(std::string_view path_in) {
  const std::string path(path_in);
  MOLVEK_RETURN_IF_ERROR(CheckFolderPlace(path));
  MOLVEK_ASSIGN_OR_RETURN(const std::string abs, Abs(path));
  MOLVEK_RETURN_IF_ERROR(MkdirAll(path, 0700));
  MOLVEK_ASSIGN_OR_RETURN(const std::string real, EvalSymlinks(abs));
  PrivateDir out;
  // Judged and changed from here on through the descriptor, not the path, which a parent's
  // writer could swap.
  MOLVEK_ASSIGN_OR_RETURN(out.dir, ConfinedDir::OpenNoLinks(real));
  struct stat st{};
  if (::fstat(out.dir.Fd(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Sprintf("%s is not a folder", path));
  // A link another user put in the folder's place after the first look would have named the
  // folder just opened: looked at again, and the name must still lead to what is held.
  MOLVEK_RETURN_IF_ERROR(CheckLinksOnTheWay(abs));
  struct stat named{};
  if (::stat(abs.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return Unexpected(Sprintf("%s: %v", path, ErrPathChanged()));
  }
  // A folder someone else made is theirs to read and to plant in, whatever its mode: not ours
  // to fix, so it is refused rather than used.
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  // What sits directly in it (sessions/ and the other stores) is judged alike, before any mode
  // is changed: a folder that was open could hold an entry another user planted.
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadDir(FdPath(out.dir.Fd())));
  std::vector<std::string> loose;
  for (const DirEntry& e : entries) {
    const std::string child = path + "/" + e.name;
    struct stat cs{};
    if (::fstatat(out.dir.Fd(), e.name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(PathError("lstat", child, errno));
    }
    if (cs.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", child));
    if (S_ISDIR(cs.st_mode) && OthersMayWrite(cs, FdPath(out.dir.Fd()) + "/" + e.name)) loose.push_back(e.name);
  }
  if ((st.st_mode & 077) != 0) {
    if (::chmod(FdPath(out.dir.Fd()).c_str(), 0700) != 0) return Unexpected(PathError("chmod", path, errno));
    out.tightened = true;
  }
  // With the folder closed to others no entry in it can be swapped any more.
  for (const std::string& name : loose) {
    if (::fchmodat(out.dir.Fd(), name.c_str(), 0700, 0) != 0) {
      return Unexpected(PathError("chmod", path + "/" + name, errno));
    }
    out.stores_tightened.push_back(path + "/" + name);
  }
  return out;
}

void HoldDataFolder(std::string_view path, ConfinedDir dir) {
  HeldFolder& held = Held();
  std::lock_guard lock(held.mu);
  held.path = Clean(path);
  // A store that resolves its path's links (the configuration) names the folder so.
  char real[PATH_MAX];
  const std::string fd_path = FdPath(dir.Fd());
  const ssize_t n = ::readlink(fd_path.c_str(), real, sizeof real - 1);
  held.real = n > 0 && real[0] == '/' ? Clean(std::string_view(real, static_cast<std::size_t>(n))) : held.path;
  held.dir = std::make_shared<const ConfinedDir>(std::move(dir));
}

bool IsHeldDataFolder(std::string_view path_in) {
  const std::string path = Clean(path_in);
  HeldFolder& held = Held();
  std::lock_guard lock(held.mu);
  return held.dir && (path == held.path || path == held.real);
}

bool WithinHeldDataFolder(std::string_view path_in) {
  const std::string path = Clean(path_in);
  HeldFolder& held = Held();
  std::lock_guard lock(held.mu);
  return held.dir && (PathWithin(held.path, path) || PathWithin(held.real, path));
}

namespace {

// Where a store's path is opened from: the held data folder when the path lies in it, its own
// folder as the path names it otherwise; name is the rest, beneath that folder.
struct OwnPlace {
  std::shared_ptr<const ConfinedDir> root;
  std::string root_path;
  std::string name;
};

Result<OwnPlace> PlaceOf(const std::string& path) {
  OwnPlace out;
  {
    HeldFolder& held = Held();
    std::lock_guard lock(held.mu);
    for (const std::string* root : {&held.path, &held.real}) {
      if (held.dir && path != *root && PathWithin(*root, path)) {
        out.root = held.dir;
        out.root_path = *root;
        out.name = path.substr(root->size() + (*root == "/" ? 0 : 1));
        return out;
      }
    }
  }
  // Outside the held folder: its own folder as the path names it, nothing beneath followed.
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, ConfinedDir::Open(Dir(path)));
  out.root = std::make_shared<const ConfinedDir>(std::move(parent));
  out.root_path = Dir(path);
  out.name = Base(path);
  return out;
}

// The error of an open beneath place that failed with err: a link met on the way is named.
Error OwnOpenError(const std::string& path, const OwnPlace& place, int err) {
  // Without openat2 a link on the way shows as "not a directory": the walk opens each piece
  // as a folder without following it.
  if (err == ELOOP || err == ENOTDIR) {
    // Looked at beneath the folder the open went through, not by name: the name may lead to a
    // folder put in the held one's place since.
    const int root = place.root ? place.root->Fd() : AT_FDCWD;
    const std::string base = place.root ? std::string() : place.root_path + "/";
    auto is_link = [&](const std::string& rel) {
      struct stat st{};
      return ::fstatat(root, (base + rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    };
    if (is_link(place.name)) return Error(Sprintf("%s is a symbolic link", path));
    bool behind = err == ELOOP;
    for (std::size_t j = 0; !behind && (j = place.name.find('/', j)) != std::string::npos; ++j) {
      behind = is_link(place.name.substr(0, j));
    }
    if (behind) return Error(Sprintf("%s lies behind a symbolic link", path));
  }
  return PathError("open", path, err);
}

Error NotRegular(const std::string& path) {
  return Error(Sprintf("%s is not a regular file", path)).WithCause(ErrNotRegularFile());
}

// What stands at name in the folder dir: nothing, or a regular file of this user.
Status CheckOwnTarget(const std::string& path, int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Unexpected(PathError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path));
  return CheckOwnStatAt(path, st, FdPath(dir) + "/" + name, /*allow_group_write=*/true);
}

}  // namespace

Result<File> OpenOwnFile(std::string_view path_in, int flags, mode_t mode) {
  const std::string path = Clean(path_in);
  MOLVEK_ASSIGN_OR_RETURN(const OwnPlace place, PlaceOf(path));
  // A FIFO cannot hold the open, and nothing is cut before the file is known to be ours.
  auto opened = place.root->OpenFileNoLinks(place.name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
  if (!opened) return Unexpected(OwnOpenError(path, place, ErrnoOf(opened.error())));
  File f(opened->Release(), path);
  struct stat st{};
  if (::fstat(f.Fd(), &st) != 0) return Unexpected(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path));
  MOLVEK_RETURN_IF_ERROR(CheckOwnStatAt(path, st, FdPath(f.Fd()), /*allow_group_write=*/true));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(f.Fd(), F_SETFL, ::fcntl(f.Fd(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return Unexpected(PathError("fcntl", path, errno));
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(f.Fd(), 0) != 0) return Unexpected(PathError("truncate", path, errno));
  return f;
}

Result<std::string> ReadOwnFile(std::string_view path, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(File f, OpenOwnFile(path, O_RDONLY));
  return ReadRegularFile(f, path, max_bytes);
}

namespace {

// OpenOwnDir of path; for_file, when given, is the file in it that errors about a link name.
Result<ConfinedDir> OpenOwnDirFor(const std::string& path, bool create, mode_t mode, const std::string& for_file) {
  auto is_link_error = [](const Error& e) {
    return e.Message().ends_with(" is a symbolic link") || e.Message().ends_with(" lies behind a symbolic link");
  };
  auto link_error = [&](Error e) -> Error {
    if (!for_file.empty() && is_link_error(e)) return Error(Sprintf("%s lies behind a symbolic link", for_file));
    return e;
  };
  std::shared_ptr<const ConfinedDir> held_dir;
  {
    HeldFolder& held = Held();
    std::lock_guard lock(held.mu);
    if (held.dir && (path == held.path || path == held.real)) held_dir = held.dir;
  }
  // The held folder itself: opened again from its descriptor, whatever its name leads to now.
  if (held_dir) {
    MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, held_dir->OpenDirNoLinks("."));
    MOLVEK_RETURN_IF_ERROR(CheckOwnFd(path, dir.Fd()));
    return dir;
  }
  auto placed = PlaceOf(path);
  if (!placed && create && (IsNotExist(placed.error()) || ErrnoOf(placed.error()) == ENOTDIR)) {
    // Outside the held folder the folder's parent is made first, as the path names it.
    MOLVEK_RETURN_IF_ERROR(MkdirAll(Dir(path), mode));
    placed = PlaceOf(path);
  }
  if (!placed) return Unexpected(placed.error());
  const OwnPlace& place = *placed;
  if (create) {
    if (auto made = place.root->MkdirAll(place.name, mode); !made) {
      const int err = ErrnoOf(made.error());
      if (err == ENOTDIR || err == ELOOP) {
        Error e = OwnOpenError(path, place, err);
        return Unexpected(is_link_error(e) ? link_error(std::move(e)) : PathError("mkdir", path, err));
      }
      return Unexpected(made.error());
    }
  }
  auto dir = place.root->OpenDirNoLinks(place.name);
  if (!dir) {
    const int err = ErrnoOf(dir.error());
    Error e = OwnOpenError(path, place, err);
    // A file where a folder was to be made is the making's failure.
    if (create && err == ENOTDIR && !is_link_error(e)) return Unexpected(PathError("mkdir", path, err));
    return Unexpected(link_error(std::move(e)));
  }
  // Whoever may write the folder could swap a file in it after its check or read what is put
  // there: it is this user's alone, as its files are.
  MOLVEK_RETURN_IF_ERROR(CheckOwnFd(path, dir->Fd()));
  return dir;
}

}  // namespace

Result<ConfinedDir> OpenOwnDir(std::string_view path, bool create, mode_t mode) {
  return OpenOwnDirFor(Clean(path), create, mode, "");
}

Result<std::string> FollowOwnLinks(std::string_view path_in) {
  std::string cur = Clean(path_in);
  for (int hops = 0; hops <= 8; ++hops) {
    if (!WithinHeldDataFolder(cur)) return cur;
    auto dir = OpenOwnDir(Dir(cur));
    if (!dir) {
      if (IsNotExist(dir.error())) return cur;
      return Unexpected(dir.error());
    }
    const std::string name = Base(cur);
    struct stat st{};
    if (::fstatat(dir->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return cur;
      return Unexpected(PathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is a symbolic link owned by another user", cur));
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir->Fd(), name.c_str(), target, sizeof target - 1);
    if (n < 0) return Unexpected(PathError("readlink", cur, errno));
    const std::string to(target, static_cast<std::size_t>(n));
    cur = IsAbs(to) ? Clean(to) : Clean(Join(Dir(cur), to));
  }
  return Unexpected(PathError("open", path_in, ELOOP));
}

namespace {

// The entry at path examined beneath its folder without following it; nullopt when it, or a
// folder on the way, is missing.
Result<std::optional<struct stat>> LstatOwn(const std::string& path) {
  auto dir = OpenOwnDir(Dir(path));
  if (!dir) {
    if (IsNotExist(dir.error())) return std::nullopt;
    return Unexpected(dir.error());
  }
  struct stat st{};
  if (::fstatat(dir->Fd(), Base(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return Unexpected(PathError("lstat", path, errno));
}

}  // namespace

Result<bool> OwnEntryExists(std::string_view path_in) {
  MOLVEK_ASSIGN_OR_RETURN(const auto st, LstatOwn(Clean(path_in)));
  return st.has_value();
}

Status CheckOwnEntryBeneath(std::string_view path_in) {
  const std::string path = Clean(path_in);
  MOLVEK_ASSIGN_OR_RETURN(const auto st, LstatOwn(path));
  if (!st) return OkStatus();
  if (S_ISLNK(st->st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (st->st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  return OkStatus();
}

Status RemoveOwnFile(std::string_view path_in) {
  const std::string path = Clean(path_in);
  auto dir = OpenOwnDir(Dir(path));
  if (!dir) {
    if (IsNotExist(dir.error())) return OkStatus();
    return Unexpected(dir.error());
  }
  if (::unlinkat(dir->Fd(), Base(path).c_str(), 0) != 0 && errno != ENOENT) {
    return Unexpected(PathError("remove", path, errno));
  }
  return OkStatus();
}

Result<FileInfo> LstatOwnEntry(std::string_view path_in) {
  const std::string path = Clean(path_in);
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(Dir(path)));
  // One name in a folder held open: nothing on the way to follow, and a link is the link.
  File entry(::openat(dir.Fd(), Base(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), path);
  if (!entry.IsOpen()) return Unexpected(PathError("lstat", path, errno));
  return entry.Stat();
}

Status RemoveOwnTree(std::string_view root, std::string_view name) {
  auto dir = OpenOwnDir(root);
  if (!dir) {
    if (IsNotExist(dir.error())) return OkStatus();
    return Unexpected(dir.error());
  }
  return dir->RemoveAll(name);
}

Status RenameOwnFile(std::string_view from_in, std::string_view to_in) {
  const std::string from = Clean(from_in), to = Clean(to_in);
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir from_dir, OpenOwnDir(Dir(from)));
  std::optional<ConfinedDir> to_dir;
  if (Dir(to) != Dir(from)) {
    MOLVEK_ASSIGN_OR_RETURN(to_dir, OpenOwnDir(Dir(to)));
  }
  const int to_fd = to_dir ? to_dir->Fd() : from_dir.Fd();
  if (::renameat(from_dir.Fd(), Base(from).c_str(), to_fd, Base(to).c_str()) != 0) {
    return Unexpected(LinkError("rename", from, to, errno));
  }
  return OkStatus();
}

namespace {

// The folder dir (an O_PATH handle) flushed through a descriptor that may be synchronised.
Status SyncHeldDir(const ConfinedDir& dir, const std::string& path) {
  File synced(::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!synced.IsOpen()) return Unexpected(PathError("open", path, errno));
  MOLVEK_RETURN_IF_ERROR(synced.Sync());
  return synced.Close();
}

}  // namespace

Status SyncOwnDir(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  return SyncHeldDir(dir, Clean(path));
}

Result<std::vector<DirEntry>> ReadOwnDir(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  auto entries = ReadDir(FdPath(dir.Fd()));
  if (!entries) return Unexpected(PathError("open", path, ErrnoOf(entries.error())));
  return entries;
}

Result<FileLock> OpenOwnLock(std::string_view path, mode_t mode, bool create_dir) {
  auto f = OpenOwnFile(path, O_RDWR | O_CREAT, mode);
  if (!f && create_dir && IsNotExist(f.error())) {
    MOLVEK_RETURN_IF_ERROR(OpenOwnDir(Dir(Clean(path)), /*create=*/true));
    f = OpenOwnFile(path, O_RDWR | O_CREAT, mode);
  }
  if (!f) return Unexpected(f.error());
  return FileLock::Of(std::move(*f));
}

Status WriteOwnFileAtomic(std::string_view path_in, std::string_view data, const OwnWriteOptions& options) {
  const std::string path = Clean(path_in);
  const std::string name = Base(path);
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDirFor(Dir(path), options.create_dirs, options.dir_mode, path));
  MOLVEK_RETURN_IF_ERROR(CheckOwnTarget(path, dir.Fd(), name));
  // The umask may have narrowed the mode; the file gets exactly the mode asked for.
  AtomicWriteAt w{.mode = options.mode, .chmod = options.mode, .replace = options.replace,
                  .sync_dir = options.sync_dir, .create_verb = "create", .before_rename = options.before_rename,
                  .step = options.fault};
  Status drawn = OkStatus();
  w.temp_name = [&]() -> std::string {
    auto rnd = RandomBytes(8);
    if (!rnd) {
      drawn = Unexpected(rnd.error());
      return {};
    }
    return options.temp_name ? options.temp_name(name, HexLower(*rnd))
                             : Sprintf(".%s.tmp.%d.%s", name, static_cast<long long>(::getpid()), HexLower(*rnd));
  };
  Status st = WriteAtomicAt(dir.Fd(), Dir(path), name, data, w);
  if (!drawn) return drawn;
  return st;
}

Result<std::vector<DirEntry>> ReadOwnDirAtMost(std::string_view path, std::size_t max_entries) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  auto entries = ReadDirAtMost(FdPath(dir.Fd()), max_entries);
  if (!entries) return Unexpected(PathError("open", path, ErrnoOf(entries.error())));
  return entries;
}

Result<int> SweepOwnDeadTempFiles(std::string_view path) {
  auto dir = OpenOwnDir(path);
  if (!dir) {
    if (IsNotExist(dir.error())) return 0;
    return Unexpected(dir.error());
  }
  return SweepDeadTempFiles(*dir);
}

}  // namespace molvek::base
