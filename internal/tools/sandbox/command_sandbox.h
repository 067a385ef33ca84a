// The command sandbox of the process and shell tools on this machine: Seatbelt where
// /usr/bin/sandbox-exec exists, bubblewrap on Linux. Where neither can run, a sandboxed
// execution fails with the reason; it never runs unconfined.
//
//   auto sandbox = sandbox::NewCommandSandbox();
//   NativeSandboxToolsExtensionWithOptions({.Sandbox = sandbox});
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/tools/process_tool.h"
#include "internal/tools/sandbox/confinement.h"

namespace molvek::tools::sandbox {

std::shared_ptr<CommandSandbox> NewCommandSandbox();

// The two wrappers, whatever this machine has.
base::Result<sandboxedCommand> wrapSeatbelt(const resolvedTarget& target, const processSandboxPolicy& policy,
                                            const processContext& pc, std::string_view sessionID);
base::Result<sandboxedCommand> wrapBubblewrap(const resolvedTarget& target, const processSandboxPolicy& policy,
                                              const processContext& pc, std::string_view sessionID);

}  // namespace molvek::tools::sandbox
