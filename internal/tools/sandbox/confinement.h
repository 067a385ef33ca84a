// Whether sandboxed commands are confined on this machine. A command counts as running inside
// a protected sandbox only when this answers a profile: the permission rules that trust the
// sandbox ask here rather than assume it.
#pragma once

#include <string>

namespace molvek::tools::sandbox {

// "macos-seatbelt" where /usr/bin/sandbox-exec exists, "linux-bubblewrap" where bubblewrap
// starts with the namespaces the sandbox uses, else empty (sandboxed commands are refused).
std::string ActiveSandboxProfile();

}  // namespace molvek::tools::sandbox
