// `molvek migrate`: one data-migration step for a calling program, its JSON request from
// --input-file or standard input and its JSON result on standard output. Needs no engine.
#pragma once

#include <string>
#include <vector>

namespace molvek::cli {

// Status 0 success, 1 a failed step or unreadable input, 2 wrong use, 3 a configuration
// that cannot be parsed.
int runMigrateCLI(const std::vector<std::string>& args);

}  // namespace molvek::cli
