// The plugins the user installed, enabled and trusted, as bundles of a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/base/error.h"
#include "internal/hooks/effective_plugins.h"

namespace molvek::assembly {

// The request's path trimmed, else config.toml of the data directory, else none.
std::optional<std::string> resolveInstalledPluginsConfigPath(std::string_view config_path, std::string_view data_dir);
// The effective installed plugins that bring a prompt, a skill or a command hook.
base::Result<std::vector<PluginBundle>> DiscoverInstalledPluginBundles(const std::optional<std::string>& config_path);
PluginBundle installedPluginToBundle(const hooks::InstalledPluginSpec& p);

}  // namespace molvek::assembly
