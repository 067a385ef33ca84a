// The Linux command sandbox on bubblewrap: the roots of a sandboxed command become mounts of
// a private mount namespace (read-only binds, writable binds, hidden credential folders), the
// command gets namespaces of its own with no capabilities, cannot open Unix sockets, and
// reaches the network only through the egress proxy, whose port is bridged into its network
// namespace.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/sandbox/proxy.h"
#include "internal/tools/sandbox/roots.h"

namespace molvek::tools::sandbox {

inline constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";
inline constexpr std::string_view kNsenterPath = "/usr/bin/nsenter";

// The bwrap options for these roots (no program, no "--"): the hidden folders (denyRead)
// emptied except for the write roots and readExceptions inside them, the protected metadata
// paths bound read-only, and the child's whole environment (childEnv, "KEY=value") set after
// --clearenv. A protected path that is a symbolic link is refused.
// privateFolder, when given, is the command's own folder (source) shown writable at another
// path, bound last over everything else. home, when given, is the sandbox's own folder (hidden
// from the command) where the empty file hidden files are bound to is kept for every run.
// Past what bwrap's options hold, the folders holding the most hidden files are hidden whole
// instead (empty and read-only): hiddenWhole, when given, gets them.
base::Result<std::vector<std::string>> bubblewrapArgs(const seatbeltRoots& roots, std::string_view mode,
                                                      std::string_view cwd, bool shareNetwork,
                                                      const std::vector<std::string>& childEnv,
                                                      const std::vector<std::string>& readExceptions,
                                                      const homeBind* privateFolder = nullptr,
                                                      std::string_view home = {},
                                                      std::vector<std::string>* hiddenWhole = nullptr);

// Where a command sees its own folder, at no path of the host's: nothing of the data folder's
// path or layout shows through its TMPDIR.
inline constexpr std::string_view kPrivateFolderInside = "/tmp/molvek";

// The mark (an extended attribute) of a placeholder folder, by which every molvek knows one.
inline constexpr const char* kPlaceholderMark = "user.molvek.placeholder";
// Removes the placeholder at path while it is still empty and no command of any molvek binds it
// (none holds its shared lock); tries (waiting 20 ms between) as long as tries allows, for a lock
// about to go. Only system calls: a forked keeper calls it. Whether it is gone.
bool removeUnboundPlaceholder(const char* path, int tries);

// The metadata paths (.git, .agents, .divud) of the protected write roots.
std::vector<std::string> protectedMetadataPaths(const seatbeltRoots& roots, std::string_view cwd);
// Makes an empty folder for each missing path, so that the sandbox can bind it read-only and
// a command cannot create it; the answer releases them (the last holder removes a placeholder
// that is still empty). made, when given, gets the folders made.
base::Result<std::function<void()>> holdMetadataPlaceholders(const std::vector<std::string>& paths,
                                                             std::vector<std::string>* made = nullptr);

// A protected name (.git, .agents, .divud) below a protected write root, or an entry git reads
// to take a folder for a repository by its contents (HEAD, objects, refs, commondir, config,
// config.worktree, hooks), and which file it is.
struct nestedMetadataEntry {
  std::string root;  // the write root
  std::string rel;   // the entry's path below it
  dev_t dev = 0;
  ino_t ino = 0;
  bool link = false;
  bool gitFile = false;       // one of the names git reads, not a protected name
  bool inRepository = false;  // gitFile, in a folder git would open as a repository
  bool dir = false;
  struct timespec ctime {};
  dev_t parentDev = 0;  // the folder it is in
  ino_t parentIno = 0;
  // When it was made, where the file system keeps it: no later write or rename changes it, as
  // one changes the change time (read by the walk, not kept in a pending sweep's record).
  struct timespec btime {};
  bool btimeKnown = false;
};
// What a walk could not see into, and why: stays suspect until a later walk sees it.
struct uncheckedPath {
  std::string path;
  std::string why;
  bool foreign = false;  // another user's folder, which this program may not open up
};
// What a walk of the protected write roots found: the protected names at any depth below
// them, other than the roots' own (those have placeholders), and the names git reads in every
// folder, the roots included. The walk follows no link, does not enter protected names, and
// has no budget: a folder of this user's it cannot list or search is given back to its owner
// and walked (restored), and what it still cannot walk is named (unchecked), never taken for
// clean.
struct metadataScan {
  std::vector<nestedMetadataEntry> entries;
  std::vector<std::string> restored;  // folders made listable by their owner again
  std::vector<uncheckedPath> unchecked;
  // Names a sweep made inert where they were (a name it gave, ending in its mark and stamp),
  // as paths: what a restart no longer knows is found again by them.
  std::vector<std::string> inert;
};
metadataScan findNestedMetadata(const seatbeltRoots& roots);
// Whether an entry of a folder git would open as a repository is bound read-only while a
// command runs: what would change the repository's settings or hooks (its objects and refs
// stay writable, so that a push to it works).
bool bindsGitFileReadOnly(const nestedMetadataEntry& e);
// Whether an entry the walk found is bound read-only while a command runs (what is not a link:
// the protected names, and the names of a repository bindsGitFileReadOnly takes).
bool boundReadOnly(const nestedMetadataEntry& e);
// The time a sweep after a command compares change times with: taken before the walk that
// precedes the command.
struct timespec metadataSweepStart();
// The name of a workspace's own folder in this program's sandbox state (its last element
// and a hash of its path).
std::string workspaceStateName(std::string_view root);
// Moves aside what the walk finds now and before did not list (a file before held, moved, is
// not new; a link counts only at its old path), and what lies in a path an earlier walk could
// not check (suspects), however old: repositories a command made, before a program on the
// host can run their hooks or settings, and also one the user made meanwhile, which is why
// nothing is deleted. Each goes, beneath its root without following a link, into
// aside/<workspaceStateName(root)>/<this sweep>/ at the path it had below the root, or, where
// that cannot be (no aside folder, another file system), beside itself under a name git does
// not read. Of the names git reads, only those of a folder git would now open as a repository
// count, and a file counts as new when it changed. The walk lists only the folders that changed
// since then or hold folders, so a large unchanged folder costs a few look-ups.
struct movedEntry {
  std::string from;
  std::string to;
  std::string putBack;  // the shell command that puts it back as it was (one line, for sh)
};
struct metadataSweep {
  std::vector<movedEntry> moved;
  std::vector<std::string> restored;
  std::vector<uncheckedPath> unchecked;
  std::vector<std::string> lists;  // the files naming every entry moved, one per workspace
};
// The last line of a sweep's list of moves (MOVED, one per workspace and sweep), written
// once the sweep is done; each entry before it was written before its move.
inline constexpr std::string_view kMovedListEnd = "# end\n";
// The rest of the list's first line, after the workspace's path. Each line is written before
// what it names is done, a copy's renames after its move, so the whole list is put back by
// running its commands from the last line up: each rename inside a copy is undone before the
// copy goes back, and a line whose step was never made does nothing. The third field is written
// for sh as it stands (no backslash, tab or line break of its own, whatever the names hold), so
// the header's command runs it unchanged; lists of earlier releases are read as well.
inline constexpr std::string_view kMovedListHeaderEnd =
    ": old path, tab, where it is now, tab, the command that puts it back; to put back everything, run the "
    "commands from the last line up (tac MOVED | cut -f3 | sh)\n";
// One line of such a list: the three fields of m with backslash, tab and line break escaped,
// so that no name can make a line of its own (the third holds none to escape); and that line
// read back.
std::string movedListLine(const movedEntry& m);
std::optional<movedEntry> parseMovedListLine(std::string_view line);
// Adds what from did to into.
void appendSweep(metadataSweep& into, metadataSweep from);
// The command (for sh, one line) that puts what is now at now back at was (a movedEntry's putBack).
std::string PutBackStep(const std::string& now, const std::string& was);

// The lists of moves of one sweep, one per workspace, made before its command starts with room
// for their lines set aside in them: a disk the command fills keeps no move from being named
// before it is made. Each is locked while held, and ends (the room it did not use given back;
// a list that names nothing removed) when the object goes. What an earlier sweep made inert
// where it was, for want of room to name it, is named in them as they are made.
class sweepLists {
 public:
  // Refused when the room cannot be had: the command does not start.
  // inert: names earlier sweeps made inert where they were (metadataScan::inert); those their
  // own sweep's list does not name (a full disk kept it from naming them, and the program that
  // knew ended since) are named in it now.
  static base::Result<std::unique_ptr<sweepLists>> Reserve(std::string_view aside,
                                                           const std::vector<seatbeltWriteRoot>& roots,
                                                           const std::vector<std::string>& inert = {});
  sweepLists();
  ~sweepLists();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  friend metadataSweep moveAsideNewMetadata(const seatbeltRoots&, const std::vector<nestedMetadataEntry>&,
                                            const struct timespec&, std::string_view,
                                            const std::vector<std::string>&, sweepLists*, const struct timespec*);
};

// The sweep, after a command whose window began at since and, when known, ended at until
// (what changed only after it is not the command's). Each workspace's moves are written in its
// list (lists, when given: the reserved ones) a batch at a time, synced once, and then made;
// what git would run in a moved copy is renamed in the copy after its move, each rename named
// first too. What cannot be named for want of room, or cannot be moved, is made inert where it
// is (renames need no room) and named in unchecked. A name counts as the command's when it is
// this user's, a second link of a file, or changed within the window, whatever its owner.
metadataSweep moveAsideNewMetadata(const seatbeltRoots& roots, const std::vector<nestedMetadataEntry>& before,
                                   const struct timespec& since, std::string_view aside,
                                   const std::vector<std::string>& suspects = {}, sweepLists* lists = nullptr,
                                   const struct timespec* until = nullptr);

// Takes over the list of moves (at path) of a sweep cut short, fd its descriptor locked by the
// caller and data what it holds; nothing when the list has its end line. Answers the moves it
// names that were made, each with the command that puts back the whole of what it moved (the
// renames inside its copy first); a copy the cut left with what git would run in it is made
// inert now, each rename named; and the list is ended.
std::optional<metadataSweep> claimMovedList(int fd, const std::string& path, std::string_view data);

// The classic BPF program of the sandbox, refusing with EPERM: socket(AF_UNIX) (host services
// listening on Unix sockets are files a read-only bind would otherwise still let a child
// connect to), socketcall on i386, every x32 system call, and io_uring_setup, io_uring_enter
// and io_uring_register (whose operations open and connect sockets past the socket rule).
std::string sandboxSeccompProgram();

// A user and network namespace of this program's, whose loopback listens on the proxy's port
// and hands each connection to the proxy; the namespace lives as long as the object.
class networkBridge {
 public:
  ~networkBridge();
  pid_t holder() const { return holder_; }
  // The nsenter arguments that run a program in the namespace.
  std::vector<std::string> enterArgs() const;

  static base::Result<std::unique_ptr<networkBridge>> Start(sandboxHTTPProxy& proxy);

 private:
  networkBridge() = default;
  pid_t holder_ = -1;
  int control_ = -1;
  std::unique_ptr<sandboxHTTPProxy::extraListener> listener_;
};

// Whether bubblewrap starts here with the namespaces the sandbox uses: empty when it does,
// else why not. The first success is remembered.
std::string bubblewrapUnavailableReason();
// Whether bubblewrap here shows a folder beneath a writable one (an overlay; bubblewrap 0.10 and
// later, on a kernel that lets a user namespace mount one), asked once with scratch folders made
// in scratch.
bool bubblewrapLayersFolders(const std::string& scratch);
// Why bubblewrap cannot show lower beneath the layer upper (work its scratch folder) here, as
// its own error says; empty when it can.
std::string bubblewrapOverlayRefusal(const std::string& lower, const std::string& upper, const std::string& work);

}  // namespace molvek::tools::sandbox
