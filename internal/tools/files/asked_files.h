// The files beneath a run's folders that `read` would ask for, found by one bounded walk: what
// the command sandbox hides from a command, and what a command's line must name to be asked.
//
//   askedFiles found = AskedFilesBeneath("/work/app", judge);  // {"/work/app/.env", ...}
//   if (!found.whole) ...  // the walk stopped at its bound: the command asks
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace molvek::tools {

struct askedFiles {
  std::vector<std::string> files;  // real paths, sorted, no two alike
  // Folders the walk's bound left unmet, sorted, none inside another: hidden whole, as nothing
  // vouches for what they hold.
  std::vector<std::string> folders;
  bool whole = true;  // false: the walk stopped before it met every file and could not say where
  std::string stopped;             // where and why it stopped
  // Secret variables of this program's environment the user let the command see.
  std::vector<std::string> shownVariables;
};

// real: the file's real path (the walk follows no link); st: its status, read without following.
using AskedFileJudge = std::function<bool(const std::string& real, const struct stat& st)>;

// The most entries one walk meets, and how deep it goes.
inline constexpr std::size_t kAskedWalkEntries = 200000;
inline constexpr int kAskedWalkDepth = 24;

// Every regular file beneath folder (its links resolved first) that asks judges asking for. No
// link is followed: a link's target is met where it lies, if it lies beneath. A folder that cannot
// be read because the user may not read it is passed over (no command of the user's reads it
// either), and so are the folders that hold none of the files the rules name (a package store's,
// a repository's objects, a build's output). The walk goes breadth first; the folders past
// max_entries entries or kAskedWalkDepth deep are the answer's folders, to be hidden whole. Any
// other failure, or a bound met in folder itself, leaves the answer not whole.
askedFiles AskedFilesBeneath(const std::string& folder, const AskedFileJudge& asks,
                             std::size_t max_entries = kAskedWalkEntries);

// The files a command's sandbox hides, handed from the permission gate to the command tools.
base::Context WithHiddenFiles(const base::Context& ctx, std::shared_ptr<const askedFiles> files);
const askedFiles* HiddenFilesFrom(const base::Context& ctx);

// The note a command's result carries naming the files (and the folders a walk left unmet) of its
// folders that were hidden from it, relative to base where they lie below it; empty when none was.
std::string HiddenFilesNote(const std::vector<std::string>& files, const std::string& base,
                            const std::vector<std::string>& folders = {});

}  // namespace molvek::tools
