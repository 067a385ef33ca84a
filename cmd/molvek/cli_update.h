// The update command: the self-update status, a feed check, installing a release and rolling
// it back, offline through a manager of its own or against a running serve-http (--server);
// and the [auto_update] settings of config.toml.
#pragma once

#include <string>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/base/error.h"
#include "internal/logging/writer.h"
#include "internal/selfupdate/manager.h"

namespace molvek::cli {

int runUpdateCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printUpdateUsage(logging::Writer& w);

int runUpdateStatusCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runUpdateCheckCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runUpdateApplyCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runUpdateRollbackCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runUpdateConfigCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);

// A manager on the data directory's configuration (blank: the default one) with the feed
// and channel overrides when not blank; it never restarts anything.
base::Result<std::unique_ptr<selfupdate::Manager>> newOfflineUpdateManager(const std::string& data_dir,
                                                                           const std::string& feed_url,
                                                                           const std::string& channel);

}  // namespace molvek::cli
