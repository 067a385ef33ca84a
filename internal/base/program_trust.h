// Whether a program file may be run: one that another user could have put or changed is not.
//
//   if (!TrustedProgramPath(path)) return refusal;  // before every start, probes included
//   env.push_back("PATH=" + TrustedSearchPath(path, name_once));  // every folder it may look in
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace molvek::base {

// Whether the absolute path, followed link by link, reaches a regular executable file nobody
// but this user and root can have put or changed on the way: every entry (links too) is the
// user's or root's, every folder is writable by no one else or sticky, and the program and its
// own folder are writable by no one else. Anything that cannot be read is no trust.
bool TrustedProgramPath(const std::string& path);

// Whether the absolute path, followed the same way, reaches a folder nobody but this user and
// root can have put a program in: the user's or root's, writable by no one else at all
// (sticky is not enough: anyone may add a file), on a way that passes as above.
bool TrustedProgramFolder(const std::string& path);

// The PATH-style list with only the folders TrustedProgramFolder passes, in order: a program
// looked up on it (an interpreter a trusted script names through env, say) is as trusted as
// the script. on_dropped is called for each folder left out that is there (or cannot be looked at), once
// per folder in this process.
std::string TrustedSearchPath(std::string_view list,
                              const std::function<void(const std::string& folder)>& on_dropped = {});

}  // namespace molvek::base
