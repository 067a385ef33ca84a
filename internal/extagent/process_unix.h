// Stopping a driver's program with everything it started: each program leads a process
// group of its own, and the whole group is signalled.
#pragma once

#include "internal/base/process.h"

namespace molvek::extagent {

// SIGTERM to the group now and SIGKILL to it 250 ms later while its leader lives, without
// waiting; nothing for a process that never started.
void killProcessTree(base::Process* cmd);
// SIGKILL to the group at once.
void forceKillProcessTree(base::Process* cmd);

}  // namespace molvek::extagent
