#include "internal/base/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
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

Status CheckOwnStat(std::string_view path, const struct stat& st, bool allow_group_write) {
  if (S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  const mode_t loose = allow_group_write ? S_IWOTH : (S_IWGRP | S_IWOTH);
  if ((st.st_mode & loose) != 0) return Unexpected(Sprintf("%s is writable by other users", path));
  return OkStatus();
}

Status CheckOwnFd(std::string_view path, int fd, bool allow_group_write) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(PathError("fstat", path, errno));
  return CheckOwnStat(path, st, allow_group_write);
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
// parent may rename the folder and put their own in its place. A folder writable by the user's
// own group is theirs, as an editor's file under umask 002 is.
Status CheckAncestors(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string real, ResolveExistingPrefix(path));
  for (std::string cur = Dir(real);; cur = Dir(cur)) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return Unexpected(Sprintf("%s is owned by another user", cur));
      }
      const bool others = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
      if (others && (st.st_mode & S_ISVTX) == 0) return Unexpected(Sprintf("%s is writable by other users", cur));
    } else if (errno != ENOENT) {
      return Unexpected(PathError("lstat", cur, errno));
    }
    if (cur == "/" || cur == Dir(cur)) break;
  }
  return OkStatus();
}

std::string FdPath(int fd) { return Sprintf("/proc/self/fd/%d", fd); }

struct HeldFolder {
  std::mutex mu;
  std::string path;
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
    if (S_ISDIR(cs.st_mode) && (cs.st_mode & (S_IWGRP | S_IWOTH)) != 0) loose.push_back(e.name);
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
  held.dir = std::make_shared<const ConfinedDir>(std::move(dir));
}

Result<File> OpenOwnFile(std::string_view path_in, int flags, mode_t mode) {
  const std::string path = Clean(path_in);
  std::shared_ptr<const ConfinedDir> root;
  std::string root_path, name;
  {
    HeldFolder& held = Held();
    std::lock_guard lock(held.mu);
    if (held.dir && path != held.path && PathWithin(held.path, path)) {
      root = held.dir;
      root_path = held.path;
      name = path.substr(held.path.size() + (held.path == "/" ? 0 : 1));
    }
  }
  if (!root) {
    // Outside the held folder: its own folder as the path names it, nothing beneath followed.
    MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, ConfinedDir::Open(Dir(path)));
    root = std::make_shared<const ConfinedDir>(std::move(parent));
    root_path = Dir(path);
    name = Base(path);
  }
  // A FIFO cannot hold the open, and nothing is cut before the file is known to be ours.
  auto opened = root->OpenFileNoLinks(name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
  if (!opened) {
    const int err = ErrnoOf(opened.error());
    // Without openat2 a link on the way shows as "not a directory": the walk opens each piece
    // as a folder without following it.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
      bool behind = err == ELOOP;
      std::string on_way = root_path;
      for (std::size_t i = 0, j; !behind && (j = name.find('/', i)) != std::string::npos; i = j + 1) {
        on_way = Join(on_way, name.substr(i, j - i));
        behind = ::lstat(on_way.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      }
      if (behind) return Unexpected(Sprintf("%s lies behind a symbolic link", path));
    }
    return Unexpected(PathError("open", path, err));
  }
  File f(opened->Release(), path);
  struct stat st{};
  if (::fstat(f.Fd(), &st) != 0) return Unexpected(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(Sprintf("%s is not a regular file", path));
  MOLVEK_RETURN_IF_ERROR(CheckOwnStat(path, st, /*allow_group_write=*/true));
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

}  // namespace molvek::base
