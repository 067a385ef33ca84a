#include "internal/hooks/effective_plugins.h"

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/hooks/plugins.h"

namespace molvek::hooks {

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Result<std::vector<PluginSkillSpec>> hydratePluginSkills(const std::string& dir,
                                                               const std::vector<PluginSkillSpec>& skills) {
  auto needsFile = [](const PluginSkillSpec& s) { return blank(s.Content) && blank(s.Prompt) && !s.Path.empty(); };
  // Skills with their text inline (those of the embedded plugins) need no folder.
  if (std::none_of(skills.begin(), skills.end(), needsFile)) return skills;
  MOLVEK_ASSIGN_OR_RETURN(auto files, readPluginSkillFiles(dir, skills));
  std::vector<PluginSkillSpec> out = skills;
  for (PluginSkillSpec& s : out) {
    if (!needsFile(s) || !files) continue;
    auto it = files->find(base::Clean(s.Path));
    if (it != files->end()) s.Content = it->second;
  }
  return out;
}

base::Result<std::vector<InstalledPluginSpec>> DiscoverEffectivePlugins(const std::optional<std::string>& config_path) {
  pluginDiscovery d = discoverPluginsWithOptions(config_path, 0, true);
  for (const std::string& e : d.list.Errors) {
    if (e.starts_with("failed to load plugin state:")) return base::Unexpected(e);
  }
  std::vector<InstalledPluginSpec> out;
  for (plugin& p : d.list.Plugins) {
    if (!p.Errors.empty() || !p.Enabled || p.TrustStatus != "trusted" || !p.EffectiveEnabled) continue;
    base::Result<std::vector<PluginSkillSpec>> skills = hydratePluginSkills(p.Path, p.Skills);
    if (!skills) continue;
    std::vector<HookMetadata> hooks;
    for (HookMetadata& h : p.Hooks) {
      if (h.HandlerType == "command" && h.Command && !blank(*h.Command) && h.Enabled && h.TrustStatus == "trusted") {
        hooks.push_back(std::move(h));
      }
    }
    if (blank(p.Prompt) && skills->empty() && hooks.empty()) continue;
    out.push_back({.Name = p.Name,
                   .Source = p.Source,
                   .Version = p.Version.value_or(""),
                   .Description = p.Description.value_or(""),
                   .Path = p.Path,
                   .ManifestPath = p.ManifestPath,
                   .HooksPath = p.HooksPath,
                   .Prompt = std::move(p.Prompt),
                   .Skills = std::move(*skills),
                   .Hooks = std::move(hooks),
                   .SettingsSchema = std::move(p.SettingsSchema),
                   .Secrets = std::move(p.Secrets),
                   .Settings = std::move(p.Settings)});
  }
  return out;
}

}  // namespace molvek::hooks
