// What the command sandbox keeps from this program's own folders, for every command it runs:
// the process tools' and a workflow's alike.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/tools/sandbox/command_sandbox.h"

namespace molvek::session {
class Manager;
}
namespace molvek::permission {
class Engine;
}

namespace molvek::engine {

class Engine;

// The folders of this process's data (its data folder, sessions and images), out of sight of
// sandboxed commands: they hold tokens and other sessions' transcripts.
tools::sandbox::HiddenFoldersFunc programFolders(const std::shared_ptr<session::Manager>& sessions,
                                                 const std::string& data_dir);
// What a command the run starts on its own (a hook, an MCP stdio server, a workflow command)
// hides of its folders: the files the permission engine finds there for a run's command; none
// while there is no engine (as a run's command then hides none).
tools::HiddenFilesFinder commandHiddenFiles(std::function<std::shared_ptr<const permission::Engine>()> policy);
// Where the sandbox keeps what the sweep after each command needs until the sweep is done.
std::string sandboxSweepDir(const std::string& data_dir);
// What a command's merge did to files, as a process event for the clients of the principal
// whose call ran it, on the stream that carries that principal's questions.
tools::sandbox::LayerMergeTold commandMergeTold(const Engine& e);

}  // namespace molvek::engine
