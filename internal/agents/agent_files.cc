/*
 * Routes each file operation on an agent path to one of two families of base calls: the own-entry
 * ones when InHeldDataFolder accepts the path, the plain ones elsewhere. No state is kept, so each
 * call judges its path afresh. LstatAgentEntry and ReadAgentDir make no choice here and hand the
 * path straight to a store call. CheckAgentsFolder stands apart: it judges a folder outside the
 * held one, before that folder is read.
 */
#include "internal/agents/agent_files.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/dir_limit.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::agents {

bool InHeldDataFolder(std::string_view path) { return base::WithinHeldDataFolder(path); }

base::Status CheckAgentsFolder(std::string_view agents_dir) {
  // In the held folder the primitives judge every entry themselves.
  if (agents_dir.empty() || InHeldDataFolder(agents_dir)) return base::OkStatus();
  const std::string path(agents_dir);
  // O_PATH gives a handle without opening the folder for reading, so its owner can be judged even
  // where read permission is lacking. O_NOFOLLOW is left out, so a final link leads to its target.
  base::File dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), path);
  if (!dir.IsOpen()) {
    // O_DIRECTORY turns a path that is no folder into ENOTDIR, which passes like a missing one.
    if (errno == ENOENT || errno == ENOTDIR) return base::OkStatus();
    return base::Unexpected(base::PathError("open", path, errno));
  }
  // The folder as opened, so the judgement is of what would be read.
  const std::string target = base::RealPath(path).value_or(path);
  const std::string named = base::Abs(path).value_or(path);
  // When the resolved and absolute paths agree there is no link to name, so the check's own error
  // is enough. A link in a parent folder makes them differ too.
  if (target == named) return base::CheckOwnFd(path, dir.Fd());
  if (auto own = base::CheckOwnFd(target, dir.Fd()); !own) {
    return base::Unexpected(
        base::Error(base::Sprintf("%s is a symbolic link to %s, a folder not the user's own: %v", path, target, own.error())));
  }
  return base::OkStatus();
}

base::Result<base::FileInfo> LstatAgentEntry(std::string_view path) { return base::LstatStoreEntry(path); }

base::Result<base::FileInfo> StatAgentEntry(std::string_view path) {
  if (InHeldDataFolder(path)) return base::LstatOwnEntry(path);
  return base::Stat(path);
}

base::Result<std::vector<base::DirEntry>> ReadAgentDir(std::string_view path) { return base::ReadStoreDir(path); }

base::Result<std::vector<base::DirEntry>> ReadAgentDirAtMost(std::string_view path, std::size_t max_entries) {
  if (InHeldDataFolder(path)) return base::ReadOwnDirAtMost(path, max_entries);
  return base::ReadDirAtMost(path, max_entries);
}

base::Result<std::string> ReadAgentFile(std::string_view path, std::size_t max_bytes) {
  if (InHeldDataFolder(path)) return base::ReadOwnFile(path, max_bytes);
  return base::ReadCallerFile(path, max_bytes);
}

base::Result<std::string> ReadAgentFileFollowing(std::string_view path, std::size_t max_bytes) {
  if (InHeldDataFolder(path)) return base::ReadOwnFile(path, max_bytes);
  return base::ReadFile(path, max_bytes);
}

base::Result<base::File> OpenAgentFile(std::string_view path, int flags, mode_t mode) {
  if (InHeldDataFolder(path)) return base::OpenOwnFile(path, flags, mode);
  return base::File::Open(path, flags, mode);
}

base::Result<base::ConfinedDir> OpenAgentDir(std::string_view path) {
  if (InHeldDataFolder(path)) return base::OpenOwnDir(path);
  return base::ConfinedDir::Open(path);
}

base::Status MakeAgentDirs(std::string_view path, mode_t mode) {
  if (!InHeldDataFolder(path)) return base::MkdirAll(path, mode);
  // Only the creation is wanted, so the opened handle is dropped at once.
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(path, /*create=*/true, mode));
  return base::OkStatus();
}

base::Status RemoveAgentFile(std::string_view path) {
  if (InHeldDataFolder(path)) return base::RemoveOwnFile(path);
  auto st = base::Remove(path);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::OkStatus();
}

base::Status RemoveAgentTree(std::string_view path) {
  const std::string clean = base::Clean(path);
  // The own-tree call takes parent and last element apart; both come from the same cleaned path
  // that was judged.
  if (InHeldDataFolder(clean)) return base::RemoveOwnTree(base::Dir(clean), base::Base(clean));
  return base::RemoveAll(clean);
}

base::Status RenameAgentEntry(std::string_view from, std::string_view to) {
  // A pair with only one end in the held folder takes the plain rename.
  if (InHeldDataFolder(from) && InHeldDataFolder(to)) return base::RenameOwnFile(from, to);
  return base::Rename(from, to);
}

base::Status SyncAgentDir(std::string_view path) {
  if (InHeldDataFolder(path)) return base::SyncOwnDir(path);
  return base::SyncDir(path);
}

void SweepAgentTemps(std::string_view path) {
  if (InHeldDataFolder(path)) {
    (void)base::SweepOwnDeadTempFiles(path);
  } else {
    (void)base::SweepDeadTempFiles(path);
  }
}

}  // namespace molvek::agents
