#include "internal/hooks/builtin_plugins.h"

#include <algorithm>

namespace molvek::hooks {

namespace {
constexpr std::string_view kTreeRoot = "builtin_plugins/";
constexpr std::string_view kManifestName = "/plugin.json";
}  // namespace

std::vector<std::string> embeddedBuiltinNames() {
  std::vector<std::string> names;
  for (const embeddedFile& f : embeddedBuiltinPluginsFS()) {
    if (!f.path.starts_with(kTreeRoot) || !f.path.ends_with(kManifestName)) continue;
    std::string_view name = f.path.substr(kTreeRoot.size(), f.path.size() - kTreeRoot.size() - kManifestName.size());
    if (validPluginName(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string_view> readEmbeddedBuiltinManifest(std::string_view name) {
  if (!validPluginName(name)) return std::nullopt;
  std::string path = std::string(kTreeRoot) + std::string(name) + std::string(kManifestName);
  for (const embeddedFile& f : embeddedBuiltinPluginsFS()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

std::pair<plugin, std::vector<HookMetadata>> newEmbeddedBuiltinPlugin(const std::string& name,
                                                                      const config::HookStateConfig* state,
                                                                      std::int64_t& order) {
  plugin p;
  p.Name = name;
  p.Source = "builtin";
  p.Path = "embedded://builtin-plugins/" + name;
  p.ManifestPath = p.Path + "/plugin.json";
  p.HooksPath = p.Path + "/hooks.json";
  p.Enabled = state && state->Enabled ? *state->Enabled : true;
  p.TrustStatus = "trusted";
  std::optional<std::string_view> raw = readEmbeddedBuiltinManifest(name);
  if (!raw) {
    p.Errors.push_back(p.ManifestPath + ": embedded manifest not found");
    return {std::move(p), {}};
  }
  base::Result<legacycodec::Any> doc = parseDocument(*raw);
  if (!doc) {
    p.Errors.push_back(p.ManifestPath + ": " + doc.error().Message());
    return {std::move(p), {}};
  }
  auto hooks = populatePluginFromManifest(nullptr, name, *doc, std::nullopt, true, state, order, p);
  if (!hooks) {
    p.Errors.push_back(hooks.error().Message());
    return {std::move(p), {}};
  }
  return {std::move(p), std::move(*hooks)};
}

std::pair<std::optional<plugin>, std::optional<lookupErr>> lookupEmbeddedBuiltinPlugin(std::string_view name) {
  if (!validPluginName(name)) return {std::nullopt, lookupErr{-2, "missing or invalid plugin name"}};
  if (!readEmbeddedBuiltinManifest(name)) {
    return {std::nullopt, lookupErr{-2, "embedded builtin plugin not found: " + std::string(name)}};
  }
  std::int64_t order = 0;
  return {newEmbeddedBuiltinPlugin(std::string(name), nullptr, order).first, std::nullopt};
}

}  // namespace molvek::hooks
