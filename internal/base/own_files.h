// Files and folders this program keeps for itself: trusted only when this user owns them and
// no one else may write them, and a data folder kept private.
//
//   MOLVEK_RETURN_IF_ERROR(CheckOwnEntry("/data/core-cron/cron-jobs.json"));
//   auto tightened = MakePrivateDir("/data");   // true when a looser mode was tightened
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "internal/base/error.h"

namespace molvek::base {

// The entry at path when it is this user's and not writable by group or others; a missing entry
// passes. Otherwise "<path> is a symbolic link" (a final link is refused unless follow_link),
// "<path> is owned by another user" or "<path> is writable by other users".
Status CheckOwnEntry(std::string_view path, bool follow_link = false);
// The same judgement of an entry already examined (an fstat of the descriptor a reader holds),
// named path in its error. allow_group_write passes a group-writable entry: a file the user edits
// by hand under umask 002 is group-writable, and the group is their own.
Status CheckOwnStat(std::string_view path, const struct stat& st, bool allow_group_write = false);
// CheckOwnStat of the file a reader holds open as fd: checked on what is read, not on a path
// that could be swapped in between.
Status CheckOwnFd(std::string_view path, int fd, bool allow_group_write = false);

// Creates path (and its missing parents) with mode 0700; an existing folder of this user with
// a looser mode is set to 0700. True when the mode was tightened. A folder, or an entry directly
// in it (its stores' folders), owned by another user is refused ("<path> is owned by another
// user"), as is a final link another user owns: nothing of it is changed.
Result<bool> MakePrivateDir(std::string_view path);

}  // namespace molvek::base
