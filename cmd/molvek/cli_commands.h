// The operator commands that the entry point hands over to: each takes the launch
// configuration and the arguments after its word and returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/error.h"
#include "internal/config/store.h"

namespace molvek::cli {

int runConfigCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runSessionCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runSkillsCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runLogsCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runServiceCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);

// The store of the offline config command: --config-path exactly as given, else config.toml
// of the data directory; nullopt after refusing stateless mode with the method's name.
std::optional<config::Store> configCLIStore(const runtimeLaunchConfig& cfg, std::string_view method,
                                            const parsedCLIArgs& parsed);
// Prints the result's JSON text as a method reply, or the error with code -3.
int finishConfigCLI(const base::Result<std::string>& result_json);

}  // namespace molvek::cli
