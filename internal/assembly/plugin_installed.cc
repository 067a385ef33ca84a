/*
 * Turns the plugins that hooks reports as effective into the PluginBundle form.
 * DiscoverInstalledPluginBundles asks hooks for the list, converts each entry with
 * installedPluginToBundle and drops bundles that would bring nothing to a run. Its optional config
 * path has the same form as the result of resolveInstalledPluginsConfigPath, where nullopt means
 * no location was given.
 */
#include "internal/assembly/plugin_installed.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/write.h"

namespace molvek::assembly {

std::optional<std::string> resolveInstalledPluginsConfigPath(std::string_view config_path, std::string_view data_dir) {
  if (auto p = base::TrimSpace(config_path); !p.empty()) return std::string(p);
  const std::string_view dir = base::TrimSpace(data_dir);
  if (dir.empty()) return std::nullopt;
  return base::Join(dir, "config.toml");
}

PluginBundle installedPluginToBundle(const hooks::InstalledPluginSpec& p) {
  PluginBundle b;
  b.Name = p.Name;
  b.Version = p.Version;
  b.Description = p.Description;
  b.Enabled = true;
  b.Prompt = p.Prompt;
  if (p.SettingsSchema) {
    // A schema or settings that fail to serialise leave the field unset; the return type has no
    // room for an error.
    if (auto text = base::ToJSON(*p.SettingsSchema)) b.SettingsSchema = base::RawJSON(std::move(*text));
  }
  if (!p.Settings.empty()) {
    if (auto text = base::ToJSON(p.Settings)) b.Settings = base::RawJSON(std::move(*text));
  }
  b.SourceDir = p.Path;
  for (const hooks::PluginSecret& s : p.Secrets) {
    b.Secrets.push_back({.Name = s.Name, .Description = s.Description, .Required = s.Required, .Env = s.Env});
  }
  for (const hooks::PluginSkillSpec& s : p.Skills) {
    b.Skills.push_back(
        {.Name = s.Name, .Description = s.Description, .Content = s.Content, .Prompt = s.Prompt, .Path = s.Path});
  }
  for (const hooks::HookMetadata& h : p.Hooks) {
    // Other handler types and missing or blank commands are left out here, so they don't count as
    // hooks when discovery looks for empty bundles.
    if (h.HandlerType != "command" || !h.Command || base::TrimSpace(*h.Command).empty()) continue;
    PluginHookSpec spec;
    spec.Key = h.Key;
    spec.EventName = std::string(h.EventName.String());
    spec.Command = *h.Command;
    spec.SourcePath = h.SourcePath;
    if (h.Matcher) spec.Matcher = *h.Matcher;
    if (h.CommandWindows) spec.CommandWindows = *h.CommandWindows;
    if (h.TimeoutSec) {
      // The source is unsigned and the target signed, so larger values are capped:
      // 18446744073709551615 becomes 9223372036854775807, not -1.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      spec.TimeoutSec = static_cast<std::int64_t>(*h.TimeoutSec > kMax ? kMax : *h.TimeoutSec);
    }
    if (h.OnError) spec.OnError = std::string(base::TrimSpace(*h.OnError));
    b.Hooks.push_back(std::move(spec));
  }
  return b;
}

base::Result<std::vector<PluginBundle>> DiscoverInstalledPluginBundles(const std::optional<std::string>& config_path) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<hooks::InstalledPluginSpec> plugins, hooks::DiscoverEffectivePlugins(config_path));
  std::vector<PluginBundle> out;
  for (const hooks::InstalledPluginSpec& p : plugins) {
    PluginBundle b = installedPluginToBundle(p);
    // Checked after conversion, because hooks are filtered there. A plugin with no prompt or
    // skills and just a non-command hook is dropped, even if it has settings or secrets.
    if (base::TrimSpace(b.Prompt).empty() && b.Skills.empty() && b.Hooks.empty()) continue;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace molvek::assembly
