// Real git on the host for tests of what a sandboxed command leaves in a workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"

namespace molvek::testutil {

// git with args, run in dir; its output is captured (at most 64 KiB).
base::Result<base::RunResult> HostGit(const std::string& dir, const std::vector<std::string>& args);

// A shell line that makes folder (relative to the command's directory) a repository by its
// contents alone, with no .git name: HEAD, objects, refs, and a config whose work tree is the
// folder and whose fsmonitor touches mark, so that a git status there would run it.
std::string PlantRepositoryByContents(std::string_view folder, std::string_view mark);

}  // namespace molvek::testutil
