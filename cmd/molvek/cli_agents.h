// `molvek agents`: one agent package operation per invocation, its request as JSON on
// standard input and its result as one line of JSON on standard output. Needs no engine,
// data directory or configuration.
#pragma once

#include <string>
#include <vector>

namespace molvek::cli {

int runAgentsCLI(const std::vector<std::string>& args);

}  // namespace molvek::cli
