// The plugins handed to agent runs: enabled, trusted, error-free plugins that bring a prompt,
// skills (their file contents filled in) or trusted, enabled command hooks.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::vector<InstalledPluginSpec> ps, DiscoverEffectivePlugins(std::nullopt));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/hooks/hooks_file.h"
#include "internal/hooks/manifest.h"

namespace molvek::hooks {

struct InstalledPluginSpec {
  std::string Name;
  std::string Source;
  std::string Version;
  std::string Description;
  std::string Path;
  std::string ManifestPath;
  std::string HooksPath;
  std::string Prompt;
  std::vector<PluginSkillSpec> Skills;
  std::vector<HookMetadata> Hooks;
  std::optional<legacycodec::Any> SettingsSchema;
  std::vector<PluginSecret> Secrets;
  std::map<std::string, boost::json::value> Settings;
};

// A copy of skills in which each skill with blank content and prompt and a path has the
// file's text as its content.
base::Result<std::vector<PluginSkillSpec>> hydratePluginSkills(const std::string& dir,
                                                               const std::vector<PluginSkillSpec>& skills);

// Read-only discovery; fails only when the plugin state cannot be read.
base::Result<std::vector<InstalledPluginSpec>> DiscoverEffectivePlugins(const std::optional<std::string>& config_path);

}  // namespace molvek::hooks
