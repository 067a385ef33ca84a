// Plugin discovery: the built-in plugins (embedded, or the folder that
// MOLVEK_BUILTIN_PLUGINS_DIR names), the user's plugin folders beside the configuration file
// and the two fixed plugins, each checked, hashed over its content and joined with the
// per-plugin state (switch, trusted hash, settings) of the configuration.
//
//   pluginDiscovery d = discoverPluginsWithOptions(config_path, 0, /*read_only=*/true);
//   for (const plugin& p : d.list.Plugins) if (p.EffectiveEnabled) ...
//
// Nothing is cached. Outside read-only mode the state of user plugins whose folder is gone
// is removed through one locked, atomic configuration update.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/version.h"
#include "internal/config/app_config.h"
#include "internal/hooks/hooks_file.h"
#include "internal/hooks/manifest.h"
#include "internal/legacycodec/write.h"

namespace molvek::hooks {

// The version text the fixed plugins report: the program's release.
inline constexpr std::string_view kFixedPluginVersion = base::kBuildVersion;

struct plugin {
  std::string Name;
  std::string Source;  // builtin or user
  std::map<std::string, pluginAction> Actions;
  std::string Activation = "user-controllable";
  std::string Path;
  std::string ManifestPath;
  std::string HooksPath;
  std::optional<std::string> Version;
  std::optional<std::string> Description;
  bool Enabled = false;
  bool EffectiveEnabled = false;
  std::optional<std::string> CurrentHash;
  std::string TrustStatus = "untrusted";
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<HookMetadata> Hooks;
  std::optional<legacycodec::Any> SettingsSchema;
  std::vector<PluginSecret> Secrets;
  std::map<std::string, boost::json::value> Settings;
  std::string Prompt;
  std::vector<PluginSkillSpec> Skills;
};

struct pluginList {
  std::string PluginsPath;
  std::optional<std::string> BuiltinPluginsPath;  // written null when unset
  std::vector<plugin> Plugins;
  std::vector<std::string> Errors;
};

struct pluginDiscovery {
  pluginList list;
  std::vector<HookMetadata> hooks;  // of all plugins, in plugin order
};

pluginDiscovery discoverPluginsWithOptions(const std::optional<std::string>& config_path, std::int64_t order,
                                           bool read_only);

// The words of a hook command that may name a file of its plugin, as names relative to the
// plugin folder: "$MOLVEK_PLUGIN_DIR/", "${MOLVEK_PLUGIN_DIR}/", the folder's own path and "./"
// taken off the front; absolute paths elsewhere and words with other variables are left out.
std::vector<std::string> commandFileNames(std::string_view command, std::string_view folder);
// When a hook of the plugin runs a command: the bytes of every regular file below folder (its
// plugin.json and hooks.json aside, which count as the documents they hold), and where each
// link leads, by name (none followed); at most 64 files of at most 4 MiB each, and
// more is an error, since trust would not cover what the hooks may run.
base::Result<legacycodec::Object> hookScriptFiles(const PluginFolder& folder, const std::vector<eventGroups>& events);

// The candidate plugin folders under root, sorted; a missing root is an empty list.
base::Result<std::vector<std::string>> scanPaths(const std::string& root);
// The parsed document of a file ("<path>: <cause>" on failure).
base::Result<legacycodec::Any> readJSON(const std::string& path);
base::Result<std::vector<HookMetadata>> loadPlugin(const std::string& folder, const std::string& name,
                                                   const config::HookStateConfig* state, std::int64_t& order,
                                                   plugin& p);
// hooks_doc is the parsed hooks.json, or none when it was not read; folder is null for an
// embedded plugin.
base::Result<std::vector<HookMetadata>> populatePluginFromManifest(const PluginFolder* folder, const std::string& name,
                                                                   const legacycodec::Any& manifest_doc,
                                                                   const std::optional<legacycodec::Any>& hooks_doc,
                                                                   bool embedded, const config::HookStateConfig* state,
                                                                   std::int64_t& order, plugin& p);

// The state key of a plugin: the name for a user plugin, "builtin:" and the name otherwise.
std::string pluginStateKey(std::string_view source, std::string_view name);

}  // namespace molvek::hooks

template <>
struct molvek::base::JsonFields<molvek::hooks::plugin> {
  using T = molvek::hooks::plugin;
  static constexpr std::string_view kName = "plugin";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("source", &T::Source), JsonField("actions", &T::Actions),
      JsonField("activation", &T::Activation), JsonField("path", &T::Path),
      JsonField("manifest_path", &T::ManifestPath), JsonField("hooks_path", &T::HooksPath),
      JsonField("version", &T::Version, kOmitEmpty), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("enabled", &T::Enabled), JsonField("effective_enabled", &T::EffectiveEnabled),
      JsonField("current_hash", &T::CurrentHash, kOmitEmpty), JsonField("trust_status", &T::TrustStatus),
      JsonField("errors", &T::Errors), JsonField("warnings", &T::Warnings), JsonField("hooks", &T::Hooks),
      JsonField("settings_schema", &T::SettingsSchema, kOmitEmpty), JsonField("secrets", &T::Secrets, kOmitEmpty),
      JsonField("settings", &T::Settings, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("skills", &T::Skills, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::hooks::pluginList> {
  using T = molvek::hooks::pluginList;
  static constexpr std::string_view kName = "pluginList";
  static constexpr auto kFields =
      std::make_tuple(JsonField("plugins_path", &T::PluginsPath), JsonField("builtin_plugins_path", &T::BuiltinPluginsPath),
                      JsonField("plugins", &T::Plugins), JsonField("errors", &T::Errors));
};
