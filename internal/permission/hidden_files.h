// What a command may not see of the run's folders: the files `read` asks for there, hidden by
// the command sandbox, and those of them a command's line names, which ask before it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/builtin_rules.h"
#include "internal/tools/files/asked_files.h"

namespace molvek::permission {

// The files beneath the run's folders (roots) that rule asks for, found by one bounded walk.
std::shared_ptr<const tools::askedFiles> hiddenCommandFiles(const std::vector<std::string>& roots,
                                                            const placeRule& rule);

// The hidden files a command line names, read by the one reader as its shell reads it (quotes
// removed, each command of a substitution or a shell's -c met): a word or a redirection's file
// that is one of them by its path, by where a link it names leads, or as a glob of the folder it
// is expanded against. cwd: the command's folder.
std::vector<std::string> namedHiddenFiles(std::string_view line, std::string_view shell, std::string_view cwd,
                                          const tools::askedFiles& hidden);

// The variables of this program's environment a command line expands ($NAME, ${NAME}) that the
// sandbox keeps from a command: named for a secret or holding a credential's shape. Sorted.
std::vector<std::string> namedSecretVariables(std::string_view line);

}  // namespace molvek::permission
