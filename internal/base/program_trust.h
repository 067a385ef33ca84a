// Whether a program file may be run: one that another user could have put or changed is not.
//
//   const std::string path = TrustedSearchPath(getenv("PATH"), name_once);  // every folder it may look in
//   auto sh = FindTrustedProgram("sh", path);   // found as exec finds it, and judged with its interpreters
//   env.push_back("PATH=" + path);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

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

// The PATH-style list for a host lookup: only the folders TrustedProgramFolder passes that lie
// outside the model's reach (ModelReach::Now: the model writes as the user, so an activated
// venv's bin folder holds whatever the model put there), in order. A program looked up on it (an
// interpreter a trusted script names through env, say) is as trusted as the script. on_dropped
// is called for each folder left out that is there (or cannot be looked at) with why, once per
// folder in this process.
using DroppedFolderFunc = std::function<void(const std::string& folder, const std::string& why)>;
std::string TrustedSearchPath(std::string_view list, const DroppedFolderFunc& on_dropped = {});

// The list for the run's own commands, which run in its sandbox (or unconfined, by the user's
// policy): only the folders TrustedProgramFolder passes, the model's reach kept, since the
// commands run with the model's rights there and find its venv's tools as the user's shell would.
std::string CommandSearchPath(std::string_view list);

// Why a folder of a search path was left out, as on_dropped is told it.
inline constexpr std::string_view kOtherUsersFolder = "another user could have put a program there";

// Whether the program file at the absolute path may be started with search_path as its PATH:
// the file passes TrustedProgramPath, and so does each interpreter its "#!" line names (in
// turn, as the kernel follows them), and the program a "#!/usr/bin/env NAME" line runs, found
// on search_path as env finds it. An env line whose program cannot be told (an option not
// known here, an assignment to PATH) is refused. Error: "<path> is not started: it, or a
// folder or link on its way, could have been changed by another user", or "... its
// interpreter <what>, or ...".
Status CheckTrustedProgram(const std::string& path, std::string_view search_path);

// The one lookup of a program started on the user's behalf: a name without "/" is found on
// search_path (LookPathIn; pass a TrustedSearchPath, and hand the child the same PATH), a
// path is taken as it stands (a relative one beneath dir, or this process's folder when dir
// is empty); what is found passes CheckTrustedProgram. Errors: LookPathIn's, or the refusal.
Result<std::string> FindTrustedProgram(std::string_view program, std::string_view search_path,
                                       std::string_view dir = {});

}  // namespace molvek::base
