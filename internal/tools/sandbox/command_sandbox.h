// The command sandbox of the process and shell tools on this machine: Seatbelt where
// /usr/bin/sandbox-exec exists, bubblewrap on Linux. Where neither can run, a sandboxed
// execution fails with the reason; it never runs unconfined.
//
//   auto sandbox = sandbox::NewCommandSandbox();
//   DefaultSandboxToolsExtension({.Sandbox = sandbox});   // tools/toolset
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/confinement.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::tools::sandbox {

// The folders this program keeps secrets and transcripts in (its data folder, the sessions
// folder it writes), asked for at each command: hidden from every sandboxed command as the
// credential folders are, whatever the sandbox mode.
using HiddenFoldersFunc = std::function<std::vector<std::string>()>;

// sweepDir (in the data folder) holds what the sweep after each sandboxed command needs,
// written before the command starts, so that a sweep cut short by this program's death is
// finished at the next start or the next command; empty keeps nothing, and runs commands
// without write layers. keeper keeps the originals a command's merge replaces or removes (the
// workspace checkpoints; without one, checkpoints of this process's own). layered false runs
// commands straight on their roots, as where no layer can be made. told is shown every merge that
// changed anything, for the principal whose call ran the command.
using LayerMergeTold = std::function<void(std::string_view principal, const boost::json::object& data)>;
std::shared_ptr<CommandSandbox> NewCommandSandbox(HiddenFoldersFunc hidden = nullptr, std::string sweepDir = {},
                                                  OriginalKeeper keeper = nullptr, bool layered = true,
                                                  LayerMergeTold told = nullptr);

// The two wrappers, whatever this machine has.
base::Result<sandboxedCommand> wrapSeatbelt(const resolvedTarget& target, const processSandboxPolicy& policy,
                                            const processContext& pc, std::string_view sessionID,
                                            const std::vector<std::string>& hidden = {});
base::Result<sandboxedCommand> wrapBubblewrap(const resolvedTarget& target, const processSandboxPolicy& policy,
                                              const processContext& pc, std::string_view sessionID,
                                              const std::vector<std::string>& hidden = {},
                                              std::string_view sweepDir = {}, const OriginalKeeper& keeper = {},
                                              bool layered = true, const LayerMergeTold& told = {});

}  // namespace molvek::tools::sandbox
