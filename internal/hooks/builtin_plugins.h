// The six built-in plugins that the program carries inside itself: their manifests as a
// read-only file tree (generated into builtin_plugins_data.cc), listed, read and built into
// plugin records without any folder on disk.
//
//   for (const std::string& name : embeddedBuiltinNames()) {
//     auto [p, hooks] = newEmbeddedBuiltinPlugin(name, state, has_state, order);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/app_config.h"
#include "internal/hooks/plugins.h"

namespace molvek::hooks {

struct embeddedFile {
  std::string_view path;  // "builtin_plugins/<name>/plugin.json"
  std::string_view data;
};
const std::vector<embeddedFile>& embeddedBuiltinPluginsFS();

std::vector<std::string> embeddedBuiltinNames();
std::optional<std::string_view> readEmbeddedBuiltinManifest(std::string_view name);
std::pair<plugin, std::vector<HookMetadata>> newEmbeddedBuiltinPlugin(const std::string& name,
                                                                      const config::HookStateConfig* state,
                                                                      std::int64_t& order);

struct lookupErr {
  int code = 0;
  std::string msg;
};
// Exactly one of the two is set.
std::pair<std::optional<plugin>, std::optional<lookupErr>> lookupEmbeddedBuiltinPlugin(std::string_view name);

}  // namespace molvek::hooks
