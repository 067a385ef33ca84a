// Whether sandboxed commands are confined on this machine. A command counts as running inside
// a protected sandbox only when this answers a profile: the permission rules that trust the
// sandbox ask here rather than assume it.
#pragma once

#include <string>
#include <string_view>

namespace molvek::tools::sandbox {

// "macos-seatbelt" where /usr/bin/sandbox-exec exists, "linux-bubblewrap" where bubblewrap
// starts with the namespaces the sandbox uses, else empty (sandboxed commands are refused).
std::string ActiveSandboxProfile();

// Whether a process-tool call with this execution profile and sandbox mode (the inputs a
// permission gate writes) runs confined here: a sandbox profile ("macos-seatbelt" or
// "linux-bubblewrap"; either runs under this machine's sandbox), a mode other than
// "danger-full-access", and an active profile.
bool CommandRunsConfined(std::string_view executionProfile, std::string_view sandboxMode);

}  // namespace molvek::tools::sandbox
