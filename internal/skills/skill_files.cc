/*
 * Gives the skill store its file access, sending a path inside the data folder and a path outside
 * it down different routes. The openers, the folder test and the link reader pick the route
 * through inDataFolder; listing, lstat, existence and whole-file reads leave the path to a base
 * store call, and removal takes the own-tree route for both. No state is kept between calls.
 */
#include "internal/skills/skill_files.h"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>

#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/skills/frontmatter.h"

namespace molvek::skills {
namespace {

bool inDataFolder(std::string_view path) { return base::WithinHeldDataFolder(path); }

}  // namespace

base::Result<std::vector<base::DirEntry>> listSkillFolder(std::string_view dir) { return base::ReadStoreDir(dir); }

base::Result<base::FileInfo> lstatSkillEntry(std::string_view path) { return base::LstatStoreEntry(path); }

bool skillEntryExists(std::string_view path) { return base::StoreEntryExists(path).value_or(false); }

base::Result<base::ConfinedDir> openSkillFolder(std::string_view dir) {
  return inDataFolder(dir) ? base::OpenOwnDir(dir) : base::ConfinedDir::Open(dir);
}

base::Result<bool> isSkillFolder(std::string_view path) {
  if (inDataFolder(path)) {
    auto dir = base::OpenOwnDir(path);
    if (dir) return true;
    if (base::IsNotExist(dir.error()) || base::ErrnoOf(dir.error()) == ENOTDIR) return false;
    return base::Unexpected(dir.error());
  }
  auto info = base::Stat(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return false;
    return base::Unexpected(info.error());
  }
  return info->IsDir();
}

base::Result<base::File> openSkillFileIn(const base::ConfinedDir& root, std::string_view dir, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(base::File f, openSkillFile(root, name));
  // dir must be the path root was opened at, since it alone decides whether the check runs. The
  // check is made on the open descriptor, so the file that passes is the one returned even if the
  // name is replaced meanwhile.
  if (inDataFolder(dir)) {
    MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(base::Join(dir, name), f.Fd(), /*allow_group_write=*/true));
  }
  return f;
}

base::Result<std::string> readSkillLink(std::string_view path_in) {
  const std::string path(path_in);
  // readlink adds no terminating NUL, so the count it returns sets the final length; a target
  // longer than this buffer comes back as its first 4096 bytes.
  std::string target(4096, '\0');
  ssize_t n = -1;
  if (inDataFolder(path)) {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(base::Dir(path)));
    n = ::readlinkat(dir.Fd(), base::Base(path).c_str(), target.data(), target.size());
  } else {
    n = ::readlink(path.c_str(), target.data(), target.size());
  }
  if (n < 0) return base::Unexpected(base::PathError("readlink", path, errno));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

base::Result<base::File> openSkillRegular(std::string_view path_in) {
  const std::string path(path_in);
  if (inDataFolder(path)) return base::OpenOwnFile(path, O_RDONLY);
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and the IsRegular test
  // below then turns it away with EINVAL.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  base::File f(fd, path);
  MOLVEK_ASSIGN_OR_RETURN(auto info, f.Stat());
  if (!info.IsRegular()) return base::Unexpected(base::PathError("open", path, EINVAL));
  return f;
}

base::Result<std::string> readSkillText(std::string_view path, std::size_t max_bytes) {
  return base::ReadStoreFile(path, max_bytes);
}

base::Status removeSkillTree(std::string_view path_in) {
  const std::string path = base::Clean(path_in);
  return base::RemoveOwnTree(base::Dir(path), base::Base(path));
}

}  // namespace molvek::skills
