// Write layers: every writable root a sandboxed command sees (its workspace, the extra roots,
// the grants) is an overlay, the real folder read-only beneath and a fresh folder of the
// command's own above it. What the command did to files is read from that folder once its tree
// has ended and merged into the real one: new names unasked, and what held something before is
// replaced or removed only after its original is kept in the workspace's checkpoints.
//
//   if (CommandRunsOverWriteLayer(profile, mode, workspace)) { /* how a line names a file is no reason to ask */ }
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace molvek::tools::sandbox
