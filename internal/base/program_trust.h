// Whether a program file may be run: one that another user could have put or changed is not.
//
//   if (!TrustedProgramPath(path)) return refusal;  // before every start, probes included
#pragma once

#include <string>

namespace molvek::base {

// Whether the absolute path, followed link by link, reaches a regular executable file nobody
// but this user and root can have put or changed on the way: every entry (links too) is the
// user's or root's, every folder is writable by no one else or sticky, and the program and its
// own folder are writable by no one else. Anything that cannot be read is no trust.
bool TrustedProgramPath(const std::string& path);

}  // namespace molvek::base
