// Files and folders this program keeps for itself: trusted only when this user owns them and
// no one else may write them, and a data folder kept private.
//
//   MOLVEK_RETURN_IF_ERROR(CheckOwnEntry("/data/core-cron/cron-jobs.json"));
//   auto data = MakePrivateDir("/data");         // judged all the way down, held open
//   HoldDataFolder("/data", std::move(data->dir));
//   auto log = OpenOwnFile("/data/logs/molvek.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
//   MOLVEK_RETURN_IF_ERROR(WriteOwnFileAtomic("/data/boards/personal/b.json", text, {.create_dirs = true}));
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/file_lock.h"

namespace molvek::base {

// Whose a group is: this user's alone when this user is in it (its effective or a supplementary
// group) and it has no other member, that is no other user has it as primary group and the group
// database lists no other member. A group the databases cannot tell about is not.
bool GroupIsMineAlone(gid_t gid);
// Whether a user other than this one may write in the entry st describes: others may, or its
// group may and that group is not this user's alone, or its extended access list (read at at,
// the entry's path, or through fd, a descriptor of it) lets another user or such a group write.
// The one rule of whose a folder is: the data folder's ancestors, the store folders and the
// workflow state folders are judged by it.
bool OthersMayWrite(const struct stat& st, std::string_view at);
bool OthersMayWrite(const struct stat& st, int fd);

// The entry at path when it is this user's and no one else may write it; a missing entry
// passes. Otherwise "<path> is a symbolic link" (a final link is refused unless follow_link),
// "<path> is owned by another user" or "<path> is writable by other users".
Status CheckOwnEntry(std::string_view path, bool follow_link = false);
// The same judgement of an entry already examined (an fstat of the descriptor a reader holds),
// named path in its error. A folder writable by a group is judged by OthersMayWrite; a file
// writable by a group passes only with allow_group_write (a file the user edits by hand under
// umask 002), and then only when the group is this user's alone.
Status CheckOwnStat(std::string_view path, const struct stat& st, bool allow_group_write = false);
// CheckOwnStat of the file a reader holds open as fd: checked on what is read, not on a path
// that could be swapped in between.
Status CheckOwnFd(std::string_view path, int fd, bool allow_group_write = false);

// The way to a folder, before it is made or used: every link piece of path is this user's or
// root's, and every existing folder above it is this user's or root's and writable by no one
// else (OthersMayWrite) unless sticky (MakePrivateDir's first checks).
Status CheckFolderPlace(std::string_view path);

// A data folder once judged, and what judging it changed.
struct PrivateDir {
  ConfinedDir dir;                            // the folder, opened through no link after the checks
  bool tightened = false;                     // its looser mode was set to 0700
  std::vector<std::string> stores_tightened;  // folders directly in it whose mode was set to 0700
};

// Creates path (and its missing parents) with mode 0700; an existing folder of this user with
// a looser mode is set to 0700. Refused, with nothing changed: a folder on the way to it that
// another user (not root) owns, or that others may write without the sticky bit ("<folder> is
// owned by another user", "<folder> is writable by other users"), since they could rename the
// folder and put theirs in its place; a link on the way that another user owns ("<path> is a
// symbolic link owned by another user"); the folder, or an entry directly in it (its stores'
// folders), owned by another user ("<path> is owned by another user"). A store folder of this
// user that others may write (OthersMayWrite) is set to 0700 and named.
Result<PrivateDir> MakePrivateDir(std::string_view path);

// Keeps dir, the data folder judged at path, for the rest of the process: OpenOwnFile opens
// what lies in it beneath this descriptor, so a folder renamed or swapped later changes nothing.
void HoldDataFolder(std::string_view path, ConfinedDir dir);

// Whether path names the held data folder / lies in it (or is it): as named or resolved when
// it was held, or as the folder path leads to now is the held one or beneath it (same device
// and inode, walked up from the opened folder), so that a second name of the folder (the
// user's own link to it) is the folder. The stores' primitives below decide so themselves.
bool IsHeldDataFolder(std::string_view path);
bool WithinHeldDataFolder(std::string_view path);
// Whether path is root or lies in it, decided by the folders they lead to now (device and inode,
// walked up from the deepest folder of path that exists, its links followed) rather than by
// their names; a root in the held data folder is judged as WithinHeldDataFolder judges, so that
// a name that once led to the data folder and now leads elsewhere lies in neither. A missing
// rest of path must be the missing rest of root or lie beneath it; a path that is a file is
// judged by the folder its links lead it into. For every folder a caller
// names (a store's root, a grant, a state folder) against the folders it must lie in.
bool FolderWithin(std::string_view path, std::string_view root);
// The name to keep for a store root given as path: beneath the held folder's own name when it
// lies in the held folder (WithinHeldDataFolder), so that the folder held is what it opens
// later, whatever a second name leads to by then; path cleaned otherwise.
std::string HeldDataName(std::string_view path);
// A store folder directly in the held data folder (name) that is the user's own link to a
// folder of the user's that no one else may write, on a way no one else may change, and that
// does not hold the data folder: followed once, and that folder held as the store's from here
// on (the primitives below open its files beneath it and look at the link as that folder). A
// link refused (another user's, or to such a folder) refuses each call of that store alone,
// naming why. No link there: nothing.
void FollowOwnStoreLink(std::string_view name);
// Why each store link FollowOwnStoreLink refused was refused, in name order: for the start to
// say so, since such a store then answers as if empty.
std::vector<std::string> RefusedStoreLinks();
// Where a store's file lies when the user linked it elsewhere (a configuration kept with their
// dotfiles): in the held data folder each link at path is read through the folder's descriptor
// and followed only when it is this user's ("<path> is a symbolic link owned by another user"),
// up to 8 of them; a path outside the held folder, a missing file and a regular one are path.
Result<std::string> FollowOwnLinks(std::string_view path);

// A store's file: opened beneath the held data folder when path lies in it (beneath its own
// folder otherwise) through no symbolic link, without blocking on a FIFO, and kept only when
// it is a regular file of this user that others may not write (CheckOwnStat, group write
// allowed); O_TRUNC truncates only after that. Errors name path: "<path> is a symbolic link",
// "<path> lies behind a symbolic link", "<path> is not a regular file" and those of
// CheckOwnStat; a missing file keeps the open's ENOENT.
Result<File> OpenOwnFile(std::string_view path, int flags, mode_t mode = 0);
// OpenOwnFile to read, then the whole file from that descriptor (ReadRegularFile's limit).
Result<std::string> ReadOwnFile(std::string_view path, std::size_t max_bytes);

// A store's folder, reached as OpenOwnFile reaches a file (the held data folder itself when path
// names it) and kept only when it is this user's and others may not write it; with create the
// missing folders on the way are made (with mode) beneath the held folder first. Errors name path:
// "<path> is a symbolic link", "<path> lies behind a symbolic link", "<path> is owned by another
// user", "<path> is writable by other users"; a missing folder keeps the open's ENOENT.
Result<ConfinedDir> OpenOwnDir(std::string_view path, bool create = false, mode_t mode = 0700);
// Whether an entry stands at path, looked at beneath its folder as OpenOwnDir reaches it
// (a link counts as one); a missing folder on the way is false.
Result<bool> OwnEntryExists(std::string_view path);
// The entry at path, looked at beneath its folder as OpenOwnDir reaches it without following
// it, before a store moves it aside: "<path> is a symbolic link", "<path> is owned by another
// user"; a missing entry passes.
Status CheckOwnEntryBeneath(std::string_view path);
// The entry at path, looked at beneath its folder as OpenOwnDir reaches it without following
// it (Lstat's form); a missing entry keeps the lstat's ENOENT, a missing folder its open's.
Result<FileInfo> LstatOwnEntry(std::string_view path);
// Removes the file (or link) at path beneath its folder as OpenOwnDir reaches it, never a
// folder; a missing file or folder is success.
Status RemoveOwnFile(std::string_view path);
// Removes name and all below it beneath the folder root as OpenOwnDir reaches it, following no
// link inside it (ConfinedDir::RemoveAll: a name leaving root is refused); a missing name or
// root is success.
Status RemoveOwnTree(std::string_view root, std::string_view name);
// Renames from to to beneath their folders as OpenOwnDir reaches them (one folder or two).
Status RenameOwnFile(std::string_view from, std::string_view to);
// Flushes the folder at path, reached as OpenOwnDir reaches it, so that the names just made
// in it outlast a crash.
Status SyncOwnDir(std::string_view path);
// The entries of the folder at path as OpenOwnDir reaches it (os.ReadDir's order and form).
Result<std::vector<DirEntry>> ReadOwnDir(std::string_view path);
// A store's lock file, opened as OpenOwnFile opens one (read and write, created with mode); its
// folder is made first (OpenOwnDir's create) when create_dir. No lock is taken yet.
Result<FileLock> OpenOwnLock(std::string_view path, mode_t mode = 0600, bool create_dir = false);

struct OwnWriteOptions {
  mode_t mode = 0600;
  // Replace a file already there (rename); false publishes with a link, which fails with
  // EEXIST rather than replace a file another writer put there first.
  bool replace = true;
  // Make the missing folders on the way (with dir_mode), beneath the held folder; the write
  // still refuses a folder reached through a link.
  bool create_dirs = false;
  mode_t dir_mode = 0700;
  bool sync_dir = true;
  // The temporary file's name in the folder, from the file's name and a random hex text;
  // default ".<name>.tmp.<pid>.<hex>".
  std::function<std::string(std::string_view name, std::string_view random)> temp_name = nullptr;
  // Runs once the temporary file is complete, just before the rename; an error abandons the
  // write and is returned.
  std::function<Status()> before_rename = nullptr;
  // Called after each step succeeded (WriteFileAtomic's steps); an error fails the write as if
  // that step had. For a store that names its failures by step, and for tests.
  std::function<Status(AtomicWriteStep)> fault = nullptr;
};
// A store's file written whole: a temporary file beside it, written, synchronised and renamed
// (or linked) over path, all through the descriptor of its folder (OpenOwnDir). Refused before
// a byte is written: a folder on the way that is a link, the folder not this user's or writable
// by others, and anything at path that OpenOwnFile would
// refuse (a link, not a regular file, another user's), with OpenOwnFile's texts.
Status WriteOwnFileAtomic(std::string_view path, std::string_view data, const OwnWriteOptions& options = {});
// The same with the content written by fill into the temporary file piece by piece (never
// held whole); an error of fill leaves path as it was and is returned.
Status WriteOwnFileAtomic(std::string_view path, const std::function<Status(File&)>& fill,
                          const OwnWriteOptions& options = {});

// A store's path wherever the user keeps the store: in the held data folder (as
// WithinHeldDataFolder decides) through the Own primitive above, elsewhere (a store configured
// outside it) by its name with the plain one. Stores call these rather than choose for
// themselves, so that one rule decides what "in the data folder" is.
Result<FileInfo> LstatStoreEntry(std::string_view path);               // LstatOwnEntry, else Lstat
Result<std::vector<DirEntry>> ReadStoreDir(std::string_view path);      // ReadOwnDir, else ReadDir
Result<std::string> ReadStoreFile(std::string_view path, std::size_t max_bytes);  // ReadOwnFile, else ReadFile
Status RenameStoreFile(std::string_view from, std::string_view to);    // RenameOwnFile, else Rename (by from)
Status SyncStoreDir(std::string_view path);                            // SyncOwnDir, else SyncDir
// RemoveOwnFile, else Remove; a missing file is success either way.
Status RemoveStoreFile(std::string_view path);
// The folder and its missing parents: OpenOwnDir's create, else MkdirAll; with mode either way.
Status MakeStoreDirs(std::string_view path, mode_t mode = 0700);
// Whether an entry (a link counts) stands at path: OwnEntryExists, else Lstat; an error other
// than a missing entry is returned.
Result<bool> StoreEntryExists(std::string_view path);

// ReadDirAtMost of the folder at path as OpenOwnDir reaches it: a store folder named from
// outside, listed beneath the held folder without reading millions of names.
Result<std::vector<DirEntry>> ReadOwnDirAtMost(std::string_view path, std::size_t max_entries);
// SweepDeadTempFiles of the folder at path as OpenOwnDir reaches it; a missing folder is none.
Result<int> SweepOwnDeadTempFiles(std::string_view path);

}  // namespace molvek::base
