// The checkpoint methods (backup.begin-turn, backup.rollback, backup.list-turns) and the
// resolver through which the write and edit tools reach a workspace's checkpoint session.
#pragma once

#include <memory>

#include "internal/tools/workspace_backup.h"

namespace molvek::backup {
class Manager;
}

namespace molvek::engine {

class Engine;

// Registers the three methods over manager, as plain request-response methods.
void RegisterCheckpointMethods(Engine& engine, std::shared_ptr<backup::Manager> manager);

// For a non-empty workspace, the session the manager already has for it; never makes one, so
// nothing is saved before a client began a turn for the workspace.
tools::BackupResolver backupResolver(std::shared_ptr<backup::Manager> manager);

}  // namespace molvek::engine
