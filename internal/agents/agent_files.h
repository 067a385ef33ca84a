// The agents' files and folders by path. In the held data folder each is reached beneath it
// through the own_files primitives: no link is followed and only this user's own entries are
// taken, so a folder put in the data folder's place, a planted link or another user's file
// there gets nothing and gives nothing. Elsewhere (a package the user picked, a staging folder
// in the temporary folder, the agents folder of another store root) the path is used as it
// names the entry.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadAgentDir(agents_dir));
//   auto text = ReadAgentFile(base::Join(folder, "AGENTS.md"), kMaxAgentEntryBytes);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"

namespace molvek::agents {

// Whether path lies in the held data folder, where the primitives below go beneath it.
bool InHeldDataFolder(std::string_view path);

// A folder of installed agents named outside the held data folder, judged before it is read as
// a store folder is: the folder it leads to must be this user's and no one else's to write, or
// a link to another user's folder would list the packages planted there. "<path> is a symbolic
// link to <target>, a folder not the user's own: <why>" names a link's target; a missing folder
// passes (it holds no agent).
base::Status CheckAgentsFolder(std::string_view agents_dir);

// The entry itself, a link as a link (LstatOwnEntry in the held folder).
base::Result<base::FileInfo> LstatAgentEntry(std::string_view path);
// What the entry is: elsewhere a final link is followed (Stat); in the held folder it is not.
base::Result<base::FileInfo> StatAgentEntry(std::string_view path);
// The folder's entries (ReadOwnDir in the held folder).
base::Result<std::vector<base::DirEntry>> ReadAgentDir(std::string_view path);
// The folder's entries, reading stops past max_entries (ReadDirAtMost's form).
base::Result<std::vector<base::DirEntry>> ReadAgentDirAtMost(std::string_view path, std::size_t max_entries);
// A whole file: elsewhere as a caller's file (ReadCallerFile), in the held folder ReadOwnFile.
base::Result<std::string> ReadAgentFile(std::string_view path, std::size_t max_bytes);
// The same through a final link elsewhere (a package's own links, judged by its reader).
base::Result<std::string> ReadAgentFileFollowing(std::string_view path, std::size_t max_bytes);
// A file opened with flags; in the held folder OpenOwnFile (no link, this user's only).
base::Result<base::File> OpenAgentFile(std::string_view path, int flags, mode_t mode = 0);
// The folder at path as a handle, opened beneath the held folder (OpenOwnDir) or as named.
base::Result<base::ConfinedDir> OpenAgentDir(std::string_view path);
// The folder and its missing parents, each with mode.
base::Status MakeAgentDirs(std::string_view path, mode_t mode);
// The file (or link, or empty folder elsewhere) at path; a missing one is success.
base::Status RemoveAgentFile(std::string_view path);
// path and all below it, no link inside followed; a missing one is success.
base::Status RemoveAgentTree(std::string_view path);
// A rename of a file or folder, both beneath their folders in the held one.
base::Status RenameAgentEntry(std::string_view from, std::string_view to);
// The folder flushed, so that the names just made in it outlast a crash.
base::Status SyncAgentDir(std::string_view path);
// The temporaries of writes whose process died, directly in the folder (SweepDeadTempFiles).
void SweepAgentTemps(std::string_view path);

}  // namespace molvek::agents
