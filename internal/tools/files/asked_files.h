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
  // Folders hidden whole. The walk of the run's folders leaves none: it meets every folder.
  std::vector<std::string> folders;
  bool whole = true;  // false: the walk stopped before it met every file and could not say where
  std::string stopped;             // where and why it stopped
  // Secret variables of this program's environment the user let the command see.
  std::vector<std::string> shownVariables;
  // The toolchains of the user's PATH the view shows, where they are shown: what files lists
  // in them is hidden by name and asked for, but not named in a command's note.
  std::vector<std::string> toolchains;
};

// real: the regular file's real path (the walk follows no link); folder_fd and name: where it
// lies, for a judge that reads its status (fstatat) rather than its name alone.
using AskedFileJudge = std::function<bool(const std::string& real, int folder_fd, const char* name)>;

// The most entries one walk meets, the most files it finds, and how deep it goes: bounds that
// keep a walk's time and memory in hand, never met by a project (a node_modules of a million
// entries is walked whole).
inline constexpr std::size_t kAskedWalkEntries = 8000000;
inline constexpr std::size_t kAskedWalkFound = 100000;
inline constexpr int kAskedWalkDepth = 160;

// Every regular file beneath folder (its links resolved first) that asks judges asking for, by
// the names the folders list: no file is opened, and only a judge that asks for it reads a
// file's status. No link is followed: a link's target is met where it lies, if it lies beneath.
// A folder that cannot be read because the user may not read it is passed over (no command of
// the user's reads it either), and so is one hidden_whole names; every other folder is walked,
// whatever its name or what lies in it. A bound met, or any other failure, leaves the answer not whole.
// hidden_whole: a folder (its real path) the sandbox already hides whole, such as a private
// place of the home, which the walk does not enter.
askedFiles AskedFilesBeneath(const std::string& folder, const AskedFileJudge& asks,
                             std::size_t max_entries = kAskedWalkEntries,
                             const std::function<bool(const std::string& real)>& hidden_whole = nullptr);

// The files a command's sandbox hides, handed from the permission gate to the command tools.
base::Context WithHiddenFiles(const base::Context& ctx, std::shared_ptr<const askedFiles> files);
const askedFiles* HiddenFilesFrom(const base::Context& ctx);

// The note a command's result carries naming the files (and the folders a walk left unmet) of its
// folders that were hidden from it, relative to base where they lie below it; empty when none was.
std::string HiddenFilesNote(const std::vector<std::string>& files, const std::string& base,
                            const std::vector<std::string>& folders = {});

// The note naming the folders the command sandbox hid whole, all they hold, because its folders
// held more files to hide than it hides one by one; empty when it hid none so.
std::string HiddenWholeFoldersNote(const std::vector<std::string>& folders, const std::string& base);

}  // namespace molvek::tools
