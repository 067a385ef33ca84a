// The agent sandbox made from the command sandbox of the process and shell tools: what the
// engine installs with SetAgentSandbox, and what a test of a real sandboxed agent uses.
//
//   SetAgentSandbox(CommandAgentSandbox(command_sandbox, hidden_files, tools::sandbox::ActiveSandboxProfile()));
#pragma once

#include <memory>
#include <string>

#include "internal/extagent/agent_process.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::extagent {

// Each agent runs as a command of the run's shell would under the workspace-write policy with
// the network through the sandbox's proxy to its provider alone, its workspace the folder it
// starts in and what it is shown readable. An empty profile is the Linux one (the sandbox itself refuses it where it
// cannot run).
AgentSandbox CommandAgentSandbox(std::shared_ptr<tools::CommandSandbox> sandbox, tools::HiddenFilesFinder hidden,
                                 std::string profile);

}  // namespace molvek::extagent
