// How many descriptors this process may hold open.
#pragma once

namespace molvek::base {

// Raises this process's soft limit of open descriptors to its hard limit. A search holds
// hundreds of files open at once, and a server a descriptor a connection: the shell's small
// default (often 1024) would decide how much either may do. Call once, early in main.
void RaiseDescriptorLimit();

}  // namespace molvek::base
