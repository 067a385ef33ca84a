// Per-turn checkpoints of the files that the write and edit tools change in one workspace, so
// a client can undo the file changes of every turn after a chosen one.
//
//   auto s = createSession("/home/me/proj");           // ~/.wembra/checkpoints/<hash>/<uuid>
//   (*s)->BeginTurn("7");
//   (*s)->SaveBeforeWrite("/home/me/proj/a.txt");      // copies a.txt once per turn
//   auto undone = (*s)->RestoreToTurn("6");            // a.txt as it was at the end of turn 6
//
// Each turn that saved something has a folder turn-<id> holding manifest.json (its changes in
// order) and originals/ (the saved copies, named by pathHash). Turn order is the byte order of
// the ids, not the order in which they were begun. Every save, listing and rollback of a
// session runs under one per-session lock, so concurrent tool writes and a rollback never
// interleave their file work or lose manifest entries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/json_record.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::backup {

// "no active turn — call begin_turn() first".
const base::Error& ErrNoActiveTurn();

// One recorded change of a turn.
struct change {
  std::string op;    // "modify" or "create"
  std::string path;  // the recorded path, in its own letter case
  std::optional<std::string> backup;  // "originals/<path hash>.bak" for "modify"
  // The original's permission bits for "modify" (the saved copy itself is the user's alone);
  // absent in manifests of earlier releases, whose copies kept the original's bits.
  std::optional<std::uint32_t> mode;
};

// A turn's manifest.json.
struct manifest {
  std::string turn_id;
  std::string started_at;  // Unix seconds as decimal digits
  std::vector<change> changes;
};

// What a rollback did; every member written is an array.
struct RestoreResult {
  std::vector<std::string> Restored;
  std::vector<std::string> Removed;
  std::vector<std::string> RolledBackTurns;  // ascending turn order
  // Recorded paths left untouched: reaching them would leave the workspace (outside it, or
  // through a symbolic link), what stands there now is a folder, which the turn never made, or
  // the file system does not let them change (an immutable file, a read-only folder). Written
  // only when not empty.
  std::vector<std::string> Refused;
};

// The longest turn id: "turn-" and the id name one folder, and a file name has at most 255 bytes.
inline constexpr std::size_t kMaxTurnIDBytes = 250;

// The turns of the commands' own (Manager::KeepOriginal): the originals a command's merge
// replaced, kept whether or not a client began a turn. They outlast the process that made them:
// a later session of the workspace takes them over, so the owner can still put them back. The
// first is an empty turn that a rollback of every command's turn names; it is never pruned.
inline constexpr std::string_view kCommandTurnPrefix = "command-";
inline constexpr std::string_view kFirstCommandTurn = "command-0";

// How many turns a session keeps on disk; past it the oldest turns are pruned. The environment
// variable MOLVEK_CHECKPOINT_MAX_TURNS (a positive integer) replaces the default.
inline constexpr std::size_t kDefaultMaxCheckpointTurns = 200;
std::size_t maxCheckpointTurns();

// The path made absolute and cleaned with every symbolic link resolved; fails for a path that
// does not exist.
base::Result<std::string> canonicalize(std::string_view path);
// canonicalize's answer, or the path exactly as given when it fails.
std::string canonicalizeOrRaw(std::string_view path);

class Session final : public tools::FileBackup {
 public:
  // workspace: the canonical folder every restore and removal stays inside.
  // lock: the session folder's lock file, held while the session lives, so that another process
  // sees the folder is in use. interrupted: the target of a rollback that a process which is gone
  // began in this folder and did not finish.
  Session(std::string dir, std::string workspace, const base::Clock& clock,
          std::size_t max_turns = kDefaultMaxCheckpointTurns, base::FileLock lock = {},
          std::optional<std::string> interrupted = std::nullopt)
      : dir_(std::move(dir)),
        workspace_(std::move(workspace)),
        clock_(clock),
        max_turns_(max_turns),
        lock_(std::move(lock)),
        interrupted_(std::move(interrupted)) {}

  // The session folder.
  const std::string& Dir() const { return dir_; }
  const std::string& Workspace() const { return workspace_; }

  // Makes turn_id the current turn; an id used before continues that turn. Touches no file.
  void BeginTurn(std::string_view turn_id);
  // Makes turn_id a turn that saved nothing, when it is none yet: a target that a rollback of
  // every later turn can name.
  base::Status AddEmptyTurn(std::string_view turn_id);
  // The current turn, absent until the first BeginTurn.
  std::optional<std::string> CurrentTurn() const;

  // Saves the file at path (recorded under its canonical form) before it is written, once per
  // turn for each name the file system tells apart: names that differ only in letter case are
  // one name only where the disk folds case.
  base::Status SaveBeforeWrite(std::string_view path) override;
  // Saves the file that opener opens, recorded under canonical_path as given. An opener that
  // fails with "does not exist" records a file about to be created.
  base::Status SaveBeforeWriteFrom(std::string_view canonical_path, const tools::BackupOpener& opener) override;

  // The ids of the turns that saved something, in turn order.
  base::Result<std::vector<std::string>> ListTurns() const;
  // Undoes every turn after target, newest turn and newest change first. Every write and
  // removal goes through a handle on the workspace and follows no symbolic link; a path it
  // cannot reach so, or cannot change (a full disk included), is refused and reported, and its
  // change stays in its turn with its saved copy, so a later rollback past that turn makes it
  // once the obstacle is gone. Any other error ends the rollback where it happened and reports
  // nothing of what was done. A journal in the session folder names the target until the
  // rollback ends, so a rollback cut short by the process's death is finished after a restart;
  // it is written into room set aside while there was space.
  base::Result<RestoreResult> RestoreToTurn(std::string_view target);

  // The target of the unfinished rollback this session took over, while it is unfinished.
  std::optional<std::string> InterruptedRollback() const;
  // Finishes that rollback; nothing to do (an empty result) when there is none.
  base::Result<RestoreResult> FinishInterruptedRollback();

  // Removes the oldest turns past the bound (a session that took over earlier command turns).
  void Prune();

 private:
  base::Result<std::vector<std::string>> listTurnsLocked() const;
  base::Result<RestoreResult> restoreLocked(std::string_view target);
  std::string turnDir(std::string_view turn_id) const;
  // Fills the turn's saved-path set from its manifest on disk the first time the turn is used,
  // so a session taken over (or a turn begun again) never saves a path twice.
  base::Status loadTurnLocked(const std::string& turn);
  // Removes the oldest turns past max_turns_, never `keep` nor kFirstCommandTurn.
  void pruneLocked(const std::string& keep);

  const std::string dir_;
  const std::string workspace_;
  const base::Clock& clock_;
  const std::size_t max_turns_;
  const base::FileLock lock_;
  // Held over each whole save, listing and rollback.
  mutable std::mutex op_mu_;
  // Guards current_turn_ and backed_up_ only.
  mutable std::mutex mu_;
  std::optional<std::string> current_turn_;
  std::optional<std::string> interrupted_;  // guarded by op_mu_
  // What a turn saved: the key of every path, and the names its copies took.
  struct savedInTurn {
    std::set<std::string> keys;
    std::set<std::string> copies;
  };
  // turn id -> what it saved; a turn is present once its manifest on disk was read
  std::map<std::string, savedInTurn, std::less<>> backed_up_;
};

// A session over a new folder <home>/.wembra/checkpoints/<workspaceHash>/<new UUID>. <home>
// is $HOME when set (even empty), else $USERPROFILE; with neither, "cannot resolve home
// directory". The folders of earlier sessions of the workspace whose process is gone are looked
// at first: one holding an unfinished rollback is taken over instead (its turns stay listed and
// the rollback can be finished). The command turns of the others move into the session (a name
// it holds already gets a suffix, "-2" and on, that sorts right after it; into a session taken
// over only at a later start, once its rollback is done), past its bound its oldest turns go,
// and the rest of those folders, whose turns no process can reach any more, is pruned. A folder
// without a lock file (an earlier release's, perhaps still running) is judged only once nothing
// in it has changed for a week.
base::Result<std::shared_ptr<Session>> createSession(std::string_view workspace,
                                                     const base::Clock& clock = base::SystemClock());

// The command turns that the next session of workspace (keyed by the path as given) takes over
// from earlier sessions whose process is gone, in turn order; read only: nothing is taken over,
// moved or pruned.
base::Result<std::vector<std::string>> earlierCommandTurns(std::string_view workspace);

// Copies the open regular file src to the new file dst, readable by this user alone (the copy of
// a secret stays secret); a dst already there is never replaced (an EEXIST error).
base::Status copyOpenFile(base::File& src, std::string_view dst);
base::Status copyFile(std::string_view src, std::string_view dst);

// The manifest of a turn folder; "invalid manifest: %w" when it does not decode.
base::Result<manifest> readManifest(std::string_view turn_dir);
// Appends one change to the turn's manifest, starting a new one when there is none.
base::Status appendToManifest(std::string_view turn_dir, std::string_view turn_id, const change& c,
                              const base::Clock& clock);

}  // namespace molvek::backup

template <>
struct molvek::base::JsonFields<molvek::backup::change> {
  using T = molvek::backup::change;
  static constexpr std::string_view kName = "change";
  static constexpr auto kFields = std::make_tuple(JsonField("op", &T::op), JsonField("path", &T::path),
                                                  JsonField("backup", &T::backup, kOmitEmpty),
                                                  JsonField("mode", &T::mode, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::backup::manifest> {
  using T = molvek::backup::manifest;
  static constexpr std::string_view kName = "manifest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("turn_id", &T::turn_id), JsonField("started_at", &T::started_at), JsonField("changes", &T::changes));
};

template <>
struct molvek::base::JsonFields<molvek::backup::RestoreResult> {
  using T = molvek::backup::RestoreResult;
  static constexpr std::string_view kName = "RestoreResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("restored", &T::Restored), JsonField("removed", &T::Removed),
                      JsonField("rolled_back_turns", &T::RolledBackTurns), JsonField("refused", &T::Refused, kOmitEmpty));
};
