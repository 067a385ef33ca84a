// The sweep after a sandboxed command, written down before the command starts: if this
// program dies while the command runs (kill -9), what the command planted in the workspace
// is moved aside by the next start or the next sandboxed command on the same data folder.
//
//   auto pending = pendingSweep::Record(dir, write_roots, before, since);   // before the command
//   ... the command runs ...
//   pending->Finish();                                                     // after the sweep
//   finishPendingSweeps(dir);          // at start: the records of processes that died
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/roots.h"

namespace molvek::tools::sandbox {

// One record, locked by its writer while the command runs: a lock the kernel drops with the
// process, so a record nobody holds is one whose writer died, whatever its PID namespace.
class pendingSweep {
 public:
  pendingSweep(const pendingSweep&) = delete;
  pendingSweep& operator=(const pendingSweep&) = delete;
  pendingSweep(pendingSweep&& o) noexcept;
  ~pendingSweep();

  // Writes the record in dir (made 0700 when missing), durably, before the command starts, and
  // starts its keeper (a fork failure fails the record: no command runs unkept).
  // placeholders are the empty folders made for the command, removed with the record while
  // still empty; unchecked, what the walk before could not check (as unknown as a suspect);
  // owner, whose run the command is (the principal), to whom alone its sweep is told;
  // privateFolders, the command's own folders in the data folder, removed by the sweep of a
  // record whose writer died. Once the writer is gone and the command's tree has ended, the
  // keeper removes the placeholders at once.
  static base::Result<pendingSweep> Record(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots,
                                           const std::vector<nestedMetadataEntry>& before,
                                           const struct timespec& since,
                                           const std::vector<std::string>& placeholders = {},
                                           const std::vector<std::string>& unchecked = {},
                                           std::string_view owner = {},
                                           const std::vector<std::string>& privateFolders = {});
  // The command's tree is gone: its end is written in the record (in place: no new block),
  // so that a sweep of it after this program dies counts what changed later as the user's.
  void Ended();
  // The sweep is done: the record goes.
  void Finish();
  // What the command's tree holds open while it runs (the command line opens it read and write,
  // and its processes inherit it): the record's keeper reads the command's end from it.
  const std::string& AlivePath() const { return alive_; }
  // The keeper's process (-1 when none runs).
  pid_t KeeperPid() const { return keeper_; }

 private:
  pendingSweep() = default;
  // Ends the keeper: told to go, or killed (kill), and waited for.
  void StopKeeper(bool kill);
  std::string path_;
  std::string alive_;
  int fd_ = -1;
  // The record's keeper, a process of its own: while the command's tree holds the other end of
  // alive it holds the record; when the tree's last process has ended it writes the end in the
  // record. This program stopped stops neither; this program killed, the keeper ends the tree
  // (whatever of it still holds alive). The keeper stopped or killed writes no end, and the
  // record's window stays open until a sweep finds the tree gone.
  pid_t keeper_ = -1;
  int control_ = -1;  // closed, or a byte: the keeper's owner is done with it
};

// Opens a record's pipe (AlivePath) beneath its folder as OpenOwnDir reaches it, never by its
// path, without blocking and following no link; -1 with errno on failure. flags: O_RDONLY or
// O_RDWR.
int OpenRecordPipe(const std::string& path, int flags);

// Runs the sweep of every record in dir whose writer is gone, once: its window ends with its
// command (the end written in it; without one, the record waits while anything holds its pipe
// for writing, and then its window is open up to now), what it finds goes aside
// (pendingSweepAside), what it cannot check
// becomes a suspect of its workspace, what it did is kept as notes (keepSweepNotes), and the
// record is retired. A record that cannot be read is left in place. Answers how many were
// finished; done, when given, gets what they did.
int finishPendingSweeps(std::string_view dir, metadataSweep* done = nullptr);

// What a sweep of a command cut short did is kept in dir, per workspace, and logged; it is
// told to a command of a run of the same workspace and owner (principal), once, and stays on
// disk until then.
void keepSweepNotes(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots, std::string_view owner,
                    const metadataSweep& sweep);
// Takes (removes) the kept notes of these workspaces for owner.
metadataSweep takeSweepNotes(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots, std::string_view owner);

// Where the sweeps of dir move what they find: beneath it, per workspace.
std::string pendingSweepAside(std::string_view dir);

// What the walks of a workspace could not check, kept in dir until a walk sees it: the last
// sweep's unchecked paths beneath each root replace that root's.
std::vector<uncheckedPath> loadSuspects(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots);
void saveSuspects(std::string_view dir, const std::vector<seatbeltWriteRoot>& roots,
                  const std::vector<uncheckedPath>& unchecked);
// The paths of a list of unchecked.
std::vector<std::string> suspectPaths(const std::vector<uncheckedPath>& unchecked);

}  // namespace molvek::tools::sandbox
