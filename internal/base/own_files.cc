#include "internal/base/own_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"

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

Result<bool> MakePrivateDir(std::string_view path_in) {
  const std::string path(path_in);
  // A final link another user planted would hand them the folder it names, and they could
  // swap it later: only this user's link is followed.
  struct stat link{};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    return Unexpected(Sprintf("%s is a symbolic link owned by another user", path));
  }
  MOLVEK_RETURN_IF_ERROR(MkdirAll(path, 0700));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Sprintf("%s is not a folder", path));
  // A folder someone else made is theirs to read and to plant in, whatever its mode: not ours
  // to fix, so it is refused rather than used.
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  // What sits directly in it (sessions/ and the other stores) is judged alike, before any mode
  // is changed: a folder that was open could hold an entry another user planted.
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadDir(path));
  for (const DirEntry& e : entries) {
    const std::string child = path + "/" + e.name;
    struct stat cs{};
    if (::lstat(child.c_str(), &cs) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(PathError("lstat", child, errno));
    }
    if (cs.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", child));
  }
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), 0700) != 0) return Unexpected(PathError("chmod", path, errno));
  return true;
}

}  // namespace molvek::base
