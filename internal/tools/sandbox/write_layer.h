// Write layers: every writable root a sandboxed command sees (its workspace, the extra roots,
// the grants) is an overlay, the real folder read-only beneath and a fresh folder of the
// command's own above it. What the command did to files is read from that folder once its tree
// has ended and merged into the real one: new names unasked, and what held something before is
// replaced or removed only after its original is kept in the workspace's checkpoints.
//
//   if (CommandRunsOverWriteLayer(profile, mode, workspace)) { /* how a line names a file is no reason to ask */ }
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::tools::sandbox {

// Why a command confined here runs straight on its writable roots rather than over a layer of
// its own (bubblewrap without overlays, a file system overlayfs refuses, a network file system,
// no place for the layer on the root's own file system): empty when it runs over one. root, when
// given, is the workspace asked about; empty asks about this machine alone.
std::string WriteLayerUnavailableReason(std::string_view root = {});

// Whether a command confined with this execution profile and sandbox mode (the inputs a
// permission gate writes, as for CommandRunsConfined) runs over a write layer in each of its
// writable roots, the workspace given among them: what it removes, empties or replaces is seen
// after it ended and kept in a checkpoint before the merge, so the before-run judge need not ask
// because of how the line names a file. False for read-only mode (no layer: nothing is written),
// for unconfined runs and wherever WriteLayerUnavailableReason(workspace) gives a reason.
bool CommandRunsOverWriteLayer(std::string_view executionProfile, std::string_view sandboxMode,
                               std::string_view workspace = {});

// Keeps the original of a file a merge is about to replace or remove in the checkpoints of
// workspace (opener opens it for reading), whether or not a client began a turn; answers the
// checkpoint (turn id) that holds it.
using OriginalKeeper = std::function<base::Result<std::string>(std::string_view workspace, std::string_view path,
                                                               const BackupOpener& opener)>;

// How many originals one command's merge keeps in the checkpoints, and how many bytes of them:
// past either, what held something stays as it was and the rest merges.
inline constexpr std::size_t kLayerOriginalsBound = 2000;
inline constexpr std::uint64_t kLayerOriginalBytesBound = std::uint64_t{2} << 30;

// One writable root shown over a layer: the real folder beneath, the layer's own folder (its
// upper and work folders, and the trash a merge moves replaced folders to) on the root's file
// system, so that a merge is a rename.
struct writeLayer {
  std::string root;
  std::string dir;
  std::string upper() const { return dir + "/upper"; }
  std::string work() const { return dir + "/work"; }
  std::string trash() const { return dir + "/trash"; }
};

// Paths a merge names: the first ones kept, all counted (a command may make millions).
struct namedPaths {
  static constexpr std::size_t kKept = 100;
  std::vector<std::string> first;
  std::size_t total = 0;
  void push_back(std::string p) {
    if (first.size() < kKept) first.push_back(std::move(p));
    ++total;
  }
  bool empty() const { return total == 0; }
  std::size_t size() const { return total; }
};

// What a merge did, by absolute path.
struct layerMerge {
  namedPaths created;
  namedPaths changed;   // held something, replaced; the original kept
  namedPaths removed;   // held something, removed; the original kept
  namedPaths heldBack;  // left as they were: no original could be kept (past the bound)
  // Held something and replaced or removed with no original kept, at the owner's word
  // (MergeHeldBack): past the bound, they chose the command's versions.
  namedPaths unkept;
  // Changed beneath the command as well (by the user or another command's merge): left as they
  // are, the command's version set aside in conflictsKept for the owner's word.
  namedPaths conflicts;
  std::string conflictsKept;
  namedPaths dropped;  // device files, pipes, sockets, molvek's own files
  // What the command wrote in the workspace repository's .git that git reads as commands or as
  // where to find them: the host keeps its own, the command's versions are in gitHeldKept.
  namedPaths gitHeld;
  std::string gitHeldKept;
  bool gitTodoHeld = false;  // a sequencer's or a rebase's todo list among them
  namedPaths errors;
  std::set<std::string> checkpoints;  // the turns holding the originals
  bool empty() const {
    return created.empty() && changed.empty() && removed.empty() && heldBack.empty() && unkept.empty() &&
           conflicts.empty() && dropped.empty() && gitHeld.empty() && errors.empty();
  }
};

struct layerMergeOptions {
  OriginalKeeper keeper;  // empty: what held something stays as it was
  // Never merged into: molvek's own folders (its data folder), wherever they lie.
  std::vector<std::string> ownFolders;
  std::size_t maxOriginals = kLayerOriginalsBound;
  std::uint64_t maxOriginalBytes = kLayerOriginalBytesBound;
  // What held something and is past the bound stays in the layer, unmerged, for the owner's
  // word (MergeHeldBack) rather than being dropped at once.
  bool holdPastBound = false;
  // Files this session's commands made, which merge again without a kept original.
  std::string session;
  // Where the command's versions of files changed beneath it are set aside (the data folder).
  std::string conflictsDir;
  // Told after each layer's originals are kept (false) and after each entry applied (true): the
  // kill tests stop the merge there.
  std::function<void(bool applying)> afterStep;
};

// The layers of one command, one per writable root that can have one, recorded in the data
// folder (stateDir) before the command starts and locked while this program holds them: a
// record nobody holds is one whose program died, which finishPendingLayers finishes.
class writeLayers {
 public:
  // roots: the resolved writable roots; a root that can have no layer is named in why (root,
  // then the reason) and runs straight on the folder. owner: whose run the command is (the
  // principal), told what a merge finished after a restart moved aside.
  static base::Result<std::unique_ptr<writeLayers>> Make(std::string_view stateDir,
                                                         const std::vector<std::string>& roots,
                                                         std::vector<std::pair<std::string, std::string>>& why,
                                                         std::string_view owner = {});
  writeLayers(const writeLayers&) = delete;
  writeLayers& operator=(const writeLayers&) = delete;
  ~writeLayers();  // the layers and their record go

  const std::vector<writeLayer>& layers() const { return layers_; }
  // The bwrap options that show root over its layer; empty when root has none.
  std::vector<std::string> MountOptions(std::string_view root) const;
  // Merges every layer into its root, in the order commands end (one merge at a time in this
  // program); the layers are left empty and may be merged again (a background process's output
  // read while it runs: only once no process of its tree holds the mount may it be read).
  layerMerge Merge(const layerMergeOptions& o);
  // After a Merge with holdPastBound, what it held back: merged as the command left it, no
  // original kept (what changed beneath the command meanwhile set aside as in a merge). Without
  // a call, or once the layers go, it stays as it was. into: the first Merge's report, whose
  // heldBack this settles.
  void MergeHeldBack(const layerMergeOptions& o, layerMerge& into);

 private:
  writeLayers() = default;
  layerMergeOptions WithOwnFolders(const layerMergeOptions& given) const;
  std::string record_;
  int recordFd_ = -1;
  struct timespec started_ {};
  std::vector<writeLayer> layers_;
};

// Finishes the layers of every record in stateDir whose program died: a merge it had begun
// (its originals all kept) is finished, every other layer dropped (its command's files as they
// were before it), and every layer removed. A repository such a merge would carry in (a .git,
// .agents or .divud the command made: a clone cut short) is moved aside into stateDir's "held"
// folder instead, logged, kept as a sweep note that the owner's next command of that root tells
// (keepSweepNotes), and added to movedAside (its path in the root, then where it is now: empty
// when it could not be moved and was removed; the first hundred of a layer).
// How many records it finished.
int finishPendingLayers(std::string_view stateDir,
                        std::vector<std::pair<std::string, std::string>>* movedAside = nullptr);

// The merge's own text for a tool result: what changed and which checkpoint holds the originals.
std::string layerMergeNote(const layerMerge& m);

// The question put to the owner once a merge held files back past the bound.
std::string layerHeldBackQuestion(const layerMerge& m);

// What a merge did as the data of the event the desktop is shown: each kind of change counted
// with its first names, the checkpoints holding the originals, where conflicts were set aside.
boost::json::object layerMergeEvent(const layerMerge& m);
inline constexpr std::string_view kLayerMergeEvent = "command_files_merged";

}  // namespace molvek::tools::sandbox
