/*
 * Resolves a bot's declared skills and plugins into loaded ones and a record of what was
 * unavailable. resolveBotCapabilities loads the bot's own folder first, then looks up each
 * declared skill there, in the manifest and in the user's folder, and last matches plugins against
 * the installed bundles. Names are compared by the key from capabilityNameKey, while their trimmed
 * spelling is kept for display. addMissing keeps the missing list and the status items in step;
 * the notice and the warnings are built from that list, the status from the items.
 */
#include "internal/assembly/bot_capabilities.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "internal/assembly/plugin_installed.h"
#include "internal/assembly/plugin_load.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/store.h"
#include "internal/logging/logger.h"
#include "internal/skills/discovery.h"

namespace molvek::assembly {
namespace {

namespace fs = std::filesystem;

struct loadedSkills {
  std::vector<PluginSkill> skills;
  std::vector<missingCapability> failures;
};

// The error code overload makes a missing or unreadable path count as no skill file instead of
// throwing.
bool hasSkillFile(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

// The name is used only for a failure, where the skill's own name could not be loaded; callers
// pass the folder's name.
void loadOne(const fs::path& dir, std::string name, loadedSkills& out) {
  auto skill = LoadSkillDir(dir.string());
  if (skill) {
    out.skills.push_back(std::move(*skill));
  } else {
    out.failures.push_back({.Kind = "skill", .Name = std::move(name), .Reason = skill.error().Message()});
  }
}

loadedSkills loadSkillParentDir(const std::string& raw) {
  loadedSkills out;
  std::error_code ec;
  fs::path dir = fs::absolute(raw, ec);
  // A folder that does not exist is normal for a bot without skills, so it gives an empty result
  // and no failure.
  if (ec || !fs::is_directory(dir, ec)) return out;
  // A folder that holds SKILL.md is itself one skill, and its subfolders are then not searched.
  if (hasSkillFile(dir)) {
    loadOne(dir, dir.filename().string(), out);
    return out;
  }
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.failures.push_back({.Kind = "skill", .Name = dir.filename().string(), .Reason = ec.message()});
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the listing, and the entries read before it are still used.
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no fixed order. Sorting keeps the load order stable, and with it which
  // of two skills of the same name survives dedupeSkills.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code sec;
    // Links are not followed: a bot's folder cannot lend it skills from elsewhere.
    if (!e.is_directory(sec) || e.is_symlink(sec) || !hasSkillFile(e.path())) continue;
    loadOne(e.path(), e.path().filename().string(), out);
  }
  return out;
}

loadedSkills loadBotBundledSkills(std::string_view agents_dir_in, std::string_view bot_id_in) {
  loadedSkills out;
  const std::string agents_dir(base::TrimSpace(agents_dir_in));
  const std::string bot_id(base::TrimSpace(bot_id_in));
  // The id becomes a single path segment, so one with a separator or ".." would lead out of the
  // agents folder and loads nothing. The test for ".." is a plain search, so "a..b" is refused as
  // well.
  if (agents_dir.empty() || bot_id.empty() || bot_id.find_first_of("/\\") != std::string::npos ||
      bot_id.find("..") != std::string::npos) {
    return out;
  }
  const std::string root = base::Join(agents_dir, bot_id);
  // The order sets precedence: dedupeSkills keeps the first of a name, so a skill in "skills" wins
  // over its namesake in the other two folders.
  for (std::string_view sub : {"skills", ".agents/skills", ".claude/skills"}) {
    loadedSkills part = loadSkillParentDir(base::Join(root, sub));
    for (auto& s : part.skills) out.skills.push_back(std::move(s));
    for (auto& f : part.failures) out.failures.push_back(std::move(f));
  }
  out.skills = dedupeSkills(std::move(out.skills));
  return out;
}

std::optional<PluginSkill> resolveUserSkill(std::string_view name, const std::optional<std::string>& user_dir) {
  const std::string key = capabilityNameKey(name);
  if (key.empty()) return std::nullopt;
  skills::DiscoveryOptions o;
  o.UserSkillsDir = user_dir;
  o.ProjectSkillsDir = std::string();
  for (const skills::SkillSummary& s : skills::DiscoverSummaries(o)) {
    // The declared spelling may differ in case or blanks, so the match is by key and the skill is
    // then fetched by its listed name. If that fetch fails, a later summary with the same key
    // still gets its chance.
    if (capabilityNameKey(s.name) != key) continue;
    auto found = skills::GetSkill(s.name, o);
    if (!found) continue;
    return PluginSkill{.Name = found->name,
                       .Description = found->description,
                       .Content = std::string(base::TrimSpace(found->content)),
                       .Path = found->file_path};
  }
  return std::nullopt;
}

std::vector<PluginBundle> resolveDeclaredPlugins(const std::vector<std::string>& names,
                                                 const std::optional<std::string>& config_path,
                                                 botCapabilityResolution* res,
                                                 std::vector<bot::CapabilityItemStatus>& items) {
  std::vector<PluginBundle> out;
  if (names.empty()) return out;
  auto installed = DiscoverInstalledPluginBundles(config_path);
  // If discovery itself fails, each declared plugin is reported with that error, since none can be
  // looked up.
  if (!installed) {
    for (const std::string& n : names) {
      items.push_back({.name = n, .available = false, .reason = installed.error().Message()});
      if (res) res->addMissing("plugin", n, installed.error().Message());
    }
    return out;
  }
  // The pointers refer to elements of installed, which must stay unchanged until the copies are
  // made below. emplace keeps the first bundle when two share a key.
  std::map<std::string, const PluginBundle*> by_key;
  for (const PluginBundle& b : *installed) {
    std::string key = capabilityNameKey(b.Name);
    if (!key.empty()) by_key.emplace(std::move(key), &b);
  }
  for (const std::string& n : names) {
    if (auto it = by_key.find(capabilityNameKey(n)); it != by_key.end()) {
      items.push_back({.name = n, .available = true});
      out.push_back(*it->second);
    } else {
      items.push_back({.name = n, .available = false, .reason = "not installed"});
      if (res) res->addMissing("plugin", n, "not installed");
    }
  }
  return out;
}

}  // namespace

std::string capabilityNameKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// The first spelling of a name wins and the order is kept: " x", "X ", "", "y" becomes "x", "y".
std::vector<std::string> cleanedCapabilityNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string key = capabilityNameKey(n);
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.emplace_back(base::TrimSpace(n));
  }
  return out;
}

// Named skills are compared by name alone, even when their bodies differ. Nameless ones are
// compared by effective body, and one with neither is dropped. The first of each group is kept, so
// callers put the preferred source first.
std::vector<PluginSkill> dedupeSkills(std::vector<PluginSkill> skills) {
  std::vector<PluginSkill> out;
  std::set<std::string> names, bodies;
  for (PluginSkill& s : skills) {
    if (std::string key = capabilityNameKey(s.Name); !key.empty()) {
      if (!names.insert(std::move(key)).second) continue;
    } else {
      std::string body = skillEffectiveBody(s);
      if (body.empty() || !bodies.insert(std::move(body)).second) continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool isStandaloneSkillBundle(std::string_view name) { return capabilityNameKey(name).starts_with("skill:"); }

void botCapabilityResolution::addMissing(std::string_view kind, std::string_view name_in, std::string_view reason_in) {
  const std::string_view name = base::TrimSpace(name_in);
  std::string reason(base::TrimSpace(reason_in));
  if (name.empty()) return;
  const std::string key = capabilityNameKey(name);
  // The first reason for a kind and name stands, and a repeat returns before it can change the
  // status item. A skill and a plugin of the same name are separate entries.
  for (const auto& m : Missing) {
    if (m.Kind == kind && capabilityNameKey(m.Name) == key) return;
  }
  if (reason.empty()) reason = "unavailable";
  Missing.push_back({.Kind = std::string(kind), .Name = std::string(name), .Reason = reason});
  markUnavailable(kind, name, reason);
}

// Changes an existing item only; if none has the name, nothing is added. A kind other than
// "plugin" is looked up among the skills.
void botCapabilityResolution::markUnavailable(std::string_view kind, std::string_view name, std::string_view reason) {
  auto& items = kind == "plugin" ? pluginItems : skillItems;
  const std::string key = capabilityNameKey(name);
  for (auto& item : items) {
    if (capabilityNameKey(item.name) != key) continue;
    item.available = false;
    item.reason = std::string(reason);
    return;
  }
}

std::string botCapabilityResolution::promptNotice() const {
  if (Missing.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& m : Missing) {
    std::string_view reason = base::TrimSpace(m.Reason);
    // Gives parts such as: skill "missing" (not found). They follow the order in which they were
    // recorded.
    parts.push_back(base::Sprintf("%s %q (%s)", m.Kind, m.Name, reason.empty() ? "unavailable" : reason));
  }
  return "## Bot capability notice\nDeclared but unavailable for this Bot: " + base::JoinStrings(parts, ", ") +
         ". Do not claim these capabilities.";
}

void botCapabilityResolution::logWarnings(std::string_view bot_id) const {
  const std::string id(base::TrimSpace(bot_id));
  for (const auto& m : Missing) {
    logging::Default().Warn("bot declared capability unavailable", "bot_id", id, "kind", m.Kind, "name", m.Name,
                            "reason", m.Reason);
  }
}

bot::CapabilityStatus botCapabilityResolution::status() const {
  return {.skills = skillItems, .plugins = pluginItems, .bundled_skills = bundledNames};
}

// Leaves Manifest empty, so a caller that wants skills already shown to the model to count must
// fill it in before resolving.
botCapabilityEnv botCapabilityEnvFor(const AssembleOptions& opts, const RunRequestWire& wire) {
  botCapabilityEnv env;
  // The cast gives null for a store without an agents folder and for no store at all. AgentsDir
  // then stays empty and no bundled skills are loaded.
  if (auto* s = dynamic_cast<bot::agentsDirStore*>(opts.BotStore.get())) {
    env.AgentsDir = std::string(base::TrimSpace(s->AgentsDir()));
  }
  if (auto dir = base::TrimSpace(opts.DataDir); !dir.empty()) env.UserSkillsDir = base::Join(dir, "skills");
  env.ConfigPath = resolveInstalledPluginsConfigPath(wire.ConfigPath, opts.DataDir);
  // Stateless is tested first, so a run that is both stateless and headless gives the stateless
  // reason.
  if (opts.Stateless) {
    env.PluginDenyReason = "unavailable in stateless mode";
  } else if (opts.Headless) {
    env.PluginDenyReason = "unavailable in headless mode";
  } else {
    env.AllowPlugins = true;
  }
  return env;
}

botCapabilityResolution resolveBotCapabilities(const bot::Bot* b, const botCapabilityEnv& env) {
  botCapabilityResolution res;
  if (b == nullptr) return res;
  loadedSkills folder = loadBotBundledSkills(env.AgentsDir, b->ID);
  res.Skills = std::move(folder.skills);
  std::set<std::string> folder_keys;
  for (const PluginSkill& s : res.Skills) {
    std::string key = capabilityNameKey(s.Name);
    if (key.empty()) continue;
    if (folder_keys.insert(key).second) res.bundledNames.emplace_back(base::TrimSpace(s.Name));
  }
  // Recorded before the declared names are looked up, so a folder skill that failed to load keeps
  // its load error in the notice even if the same name is later not found.
  for (const auto& f : folder.failures) res.addMissing(f.Kind, f.Name, f.Reason);
  std::set<std::string> manifest_keys;
  for (const promptSkill& s : env.Manifest) {
    if (std::string key = capabilityNameKey(s.Name); !key.empty()) manifest_keys.insert(std::move(key));
  }
  for (const std::string& name : cleanedCapabilityNames(b->Capabilities.Skills)) {
    const std::string key = capabilityNameKey(name);
    // A manifest skill is marked available but not added to Skills, as its content is not loaded
    // here.
    if (folder_keys.contains(key) || manifest_keys.contains(key)) {
      res.skillItems.push_back({.name = name, .available = true});
      continue;
    }
    if (auto found = resolveUserSkill(name, env.UserSkillsDir)) {
      res.skillItems.push_back({.name = name, .available = true});
      // Checked by the found skill's own name, so one that is already in the list is not added
      // again.
      if (folder_keys.insert(capabilityNameKey(found->Name)).second) res.Skills.push_back(std::move(*found));
      continue;
    }
    res.skillItems.push_back({.name = name, .available = false, .reason = "not found"});
    res.addMissing("skill", name, "not found");
  }
  const std::vector<std::string> plugins = cleanedCapabilityNames(b->Capabilities.Plugins);
  if (env.AllowPlugins) {
    std::vector<bot::CapabilityItemStatus> items;
    res.Plugins = resolveDeclaredPlugins(plugins, env.ConfigPath, &res, items);
    // Items made before they were stored could not be marked; their reasons are already set.
    res.pluginItems = std::move(items);
  } else {
    // The fallback is applied here so that the status item and the missing entry carry the same
    // text.
    std::string reason(base::TrimSpace(env.PluginDenyReason));
    if (reason.empty()) reason = "unavailable";
    for (const std::string& n : plugins) {
      res.pluginItems.push_back({.name = n, .available = false, .reason = reason});
      res.addMissing("plugin", n, reason);
    }
  }
  return res;
}

bot::CapabilityResolver botCapabilityResolver(botCapabilityEnv env) {
  // Resolves anew on each call, so changes on disk show up without rebuilding the resolver.
  return [env = std::move(env)](const base::Context&, const bot::Bot& b) -> std::optional<bot::CapabilityStatus> {
    return resolveBotCapabilities(&b, env).status();
  };
}

std::vector<PluginBundle> mergeBotPlugins(const std::vector<PluginBundle>& request, const botCapabilityResolution& res) {
  if (res.Plugins.empty()) return request;
  std::vector<PluginBundle> out = request;
  out.insert(out.end(), res.Plugins.begin(), res.Plugins.end());
  return out;
}

// Without a resolution to write to, an invalid bundle is dropped with no record. The order of the
// rest is kept.
std::vector<PluginBundle> retainValidDeclaredPlugins(std::vector<PluginBundle> bundles, botCapabilityResolution* res) {
  std::vector<PluginBundle> out;
  for (PluginBundle& b : bundles) {
    if (auto st = ValidatePluginBundleConnectors(b); !st) {
      if (res) res->addMissing("plugin", b.Name, st.error().Message());
      continue;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace molvek::assembly
