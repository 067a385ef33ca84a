/*
 * Turns plugin bundles and loose skills into one ordered, deduplicated list, and checks the tools
 * and MCP servers a bundle declares. NormalizeCapabilityBundles trims and sorts each bundle's
 * parts, keeps one bundle per name, wraps the remaining skills as bundles of their own and sorts
 * the whole. The order comes from names, versions and JSON text before arrival order, so the
 * winner among duplicates does not hang on which source was read first. Validation is a separate
 * pass that changes nothing and stops at the first error. Secrets have their own JSON codec
 * because they may be written as a bare string or as an object.
 */
#include "internal/assembly/plugin_bundle.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "internal/assembly/plugin.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lowerTrimmed(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The object form of a secret declaration.
struct pluginSecretObject {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string Env;
};

}  // namespace
}  // namespace molvek::assembly

// The specialisation has to stand outside molvek::assembly, since a template of molvek::base can
// only be specialised in a namespace that encloses it.
template <>
struct molvek::base::JsonFields<molvek::assembly::pluginSecretObject> {
  using T = molvek::assembly::pluginSecretObject;
  static constexpr std::string_view kName = "PluginSecret";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
                      JsonField("required", &T::Required, kOmitEmpty), JsonField("env", &T::Env, kOmitEmpty));
};

namespace molvek::base {

// Writes the object form even for a secret that was read from a bare string, so "TOKEN" and
// {"name":"TOKEN"} encode alike.
void JsonCodec<assembly::PluginSecret>::Write(JsonWriter& w, const assembly::PluginSecret& v) {
  WriteJSON(w, assembly::pluginSecretObject{
                   .Name = v.Name, .Description = v.Description, .Required = v.Required, .Env = v.Env});
}

// A string gives only the name; anything else must decode as the object. The target is replaced as
// a whole and only after decoding succeeds, so nothing it held before is mixed in and an error
// leaves it as it was.
Status JsonCodec<assembly::PluginSecret>::Read(JsonDecoder& d, assembly::PluginSecret& v) {
  MOLVEK_ASSIGN_OR_RETURN(JsonType type, d.reader().Peek());
  if (type == JsonType::kString) {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view name, d.reader().ReadString());
    v = assembly::PluginSecret{.Name = std::string(TrimSpace(name))};
    return OkStatus();
  }
  assembly::pluginSecretObject o;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, o));
  v = assembly::PluginSecret{.Name = std::string(TrimSpace(o.Name)),
                             .Description = std::string(TrimSpace(o.Description)),
                             .Required = o.Required,
                             .Env = std::string(TrimSpace(o.Env))};
  return OkStatus();
}

}  // namespace molvek::base

namespace molvek::assembly {

// ---- MCP server entries

std::string PluginMCPServer::effectiveTransport() const {
  // Transport wins and Type is read only when Transport is blank. The result is lower case, which
  // the comparisons in resolvePluginMCPTransport rely on.
  std::string t = lowerTrimmed(Transport);
  if (t.empty()) t = lowerTrimmed(Type);
  return t;
}

std::optional<std::map<std::string, std::string>> PluginMCPServer::mergedHeaders() const {
  // None means that both maps are empty; headers whose names are all blank still give an empty
  // map.
  if (Headers.empty() && HTTPHeaders.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Headers comes second so that its value replaces one of the same trimmed name from HTTPHeaders.
  // Names are compared with case, so "X-Id" and "x-id" both stay.
  for (const auto* m : {&HTTPHeaders, &Headers}) {
    for (const auto& [name, value] : *m) {
      std::string key = trimmed(name);
      if (!key.empty()) out[std::move(key)] = value;
    }
  }
  return out;
}

// ---- validation

base::Result<bool> resolvePluginMCPTransport(std::string_view plugin_name, std::string_view server_name,
                                             const PluginMCPServer& server) {
  // The result is true for stdio and false for HTTP.
  const std::string t = server.effectiveTransport();
  const bool has_url = !base::TrimSpace(server.URL).empty();
  const bool has_command = !base::TrimSpace(server.Command).empty();
  // With no transport named, the choice follows from which of url and command is set, and it must
  // be exactly one. A named transport needs only its own field and ignores the other.
  if (t.empty()) {
    if (has_url && has_command) {
      return base::Unexpected(base::Errorf("plugin %q mcp_server %q: specify either url or command, not both",
                                           plugin_name, server_name));
    }
    if (!has_url && !has_command) {
      return base::Unexpected(base::Errorf("plugin %q mcp_server %q: must specify url (HTTP) or command (stdio)",
                                           plugin_name, server_name));
    }
    return has_command;
  }
  if (t == "stdio") {
    if (!has_command) {
      return base::Unexpected(
          base::Errorf("plugin %q mcp_server %q: stdio transport requires command", plugin_name, server_name));
    }
    return true;
  }
  if (t == "http" || t == "https" || t == "streamablehttp" || t == "streamable-http" || t == "streamable_http") {
    if (!has_url) {
      return base::Unexpected(
          base::Errorf("plugin %q mcp_server %q: HTTP transport requires url", plugin_name, server_name));
    }
    return false;
  }
  if (t == "sse" || t == "http+sse" || t == "http-sse" || t == "http_sse") {
    return base::Unexpected(
        base::Errorf("plugin %q mcp_server %q: MCP SSE transport is not supported; use stdio or Streamable HTTP",
                     plugin_name, server_name));
  }
  return base::Unexpected(
      base::Errorf("plugin %q mcp_server %q: unsupported MCP transport %q", plugin_name, server_name, t));
}

base::Status validatePluginBundleMCPServers(const PluginBundle& bundle) {
  // The map keeps its names in ascending byte order.
  for (const auto& [name, server] : bundle.MCPServers) {
    // A server switched off is not checked, so its unfinished settings cannot fail the bundle.
    if (server.Enabled.has_value() && !*server.Enabled) continue;
    // normalizePluginMCPServers drops blank names, so this can only fire for a bundle that did not
    // pass through it.
    if (base::TrimSpace(name).empty()) {
      return base::Unexpected(base::Errorf("plugin %q mcp_servers contains empty server name", bundle.Name));
    }
    MOLVEK_RETURN_IF_ERROR(resolvePluginMCPTransport(bundle.Name, name, server));
  }
  return base::OkStatus();
}

base::Status ValidatePluginBundleConnectors(const PluginBundle& bundle) {
  if (bundle.disabled()) return base::OkStatus();
  for (const tools::ToolDescriptor& d : bundle.Tools) {
    // The same entries normalizePluginToolList drops: no name and no binding. A nameless tool with
    // a binding is still checked.
    if (base::TrimSpace(d.Name).empty() && !d.Binding) continue;
    MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol(bundle.Name, d));
    MOLVEK_RETURN_IF_ERROR(ValidateToolName(bundle.Name, d));
  }
  return validatePluginBundleMCPServers(bundle);
}

base::Status ValidateCapabilityBundles(const std::vector<PluginBundle>& bundles) {
  for (const PluginBundle& b : bundles) MOLVEK_RETURN_IF_ERROR(ValidatePluginBundleConnectors(b));
  return base::OkStatus();
}

// ---- normalisation

std::string skillEffectiveBody(const PluginSkill& skill) {
  // Content wins over Prompt. An empty result marks a skill with nothing to say, which the
  // normalising functions drop.
  std::string body = trimmed(skill.Content);
  if (body.empty()) body = trimmed(skill.Prompt);
  return body;
}

std::string skillDedupKey(const PluginSkill& skill) {
  // The prefixes keep the two kinds of key apart: a skill named "git" and a nameless one whose
  // body is "git" are not duplicates.
  if (std::string name = lowerTrimmed(skill.Name); !name.empty()) return "name:" + name;
  return "body:" + skillEffectiveBody(skill);
}

namespace {

// Copies field by field, so a field added to PluginSkill is lost in normalisation until it is
// listed here.
PluginSkill trimmedSkill(const PluginSkill& s) {
  return {.Name = trimmed(s.Name),
          .Description = trimmed(s.Description),
          .Content = trimmed(s.Content),
          .Prompt = trimmed(s.Prompt),
          .Path = trimmed(s.Path)};
}

// Byte order of the lower-cased names, then of the names themselves.
int compareNames(std::string_view a, std::string_view b) {
  const std::string la = base::ToLower(a), lb = base::ToLower(b);
  if (la != lb) return la < lb ? -1 : 1;
  // Makes the result zero only for identical names: "Git" and "git" match in lower case, then
  // "Git" goes first.
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

// The last tie-break between bundles. If encoding fails the name stands in, and bundles still
// equal keep their input order.
std::string bundleEncoding(const PluginBundle& b) {
  auto text = base::ToJSON(b);
  return text ? *text : b.Name;
}

}  // namespace

std::vector<PluginSkill> normalizePluginSkillList(const std::vector<PluginSkill>& skills) {
  struct keyed {
    PluginSkill skill;
    std::string key, body;
    bool lower;
  };
  std::vector<keyed> kept;
  for (const PluginSkill& s : skills) {
    if (skillEffectiveBody(s).empty()) continue;
    PluginSkill t = trimmedSkill(s);
    std::string key = skillDedupKey(t), body = skillEffectiveBody(t);
    const bool lower = base::ToLower(t.Name) == t.Name;
    kept.push_back({std::move(t), std::move(key), std::move(body), lower});
  }
  // The lower flags are swapped between the two sides so that an all-lower-case name sorts first
  // within a key. Of "Git" and "git", both keyed "name:git", the loop below keeps "git", although
  // plain byte order would put "Git" ahead.
  std::stable_sort(kept.begin(), kept.end(), [](const keyed& a, const keyed& b) {
    return std::tie(a.key, b.lower, a.skill.Name, a.body, a.skill.Description) <
           std::tie(b.key, a.lower, b.skill.Name, b.body, b.skill.Description);
  });
  std::vector<PluginSkill> out;
  std::set<std::string, std::less<>> seen;
  for (keyed& k : kept) {
    if (seen.insert(k.key).second) out.push_back(std::move(k.skill));
  }
  return out;
}

std::pair<std::string, std::string> toolBindingSortKey(const tools::ToolDescriptor& d) {
  // The empty pair puts an unbound tool ahead of a bound one of the same name, so the unbound one
  // is kept.
  if (!d.Binding) return {};
  return {lowerTrimmed(d.Binding->Type), trimmed(d.Binding->URL)};
}

std::vector<tools::ToolDescriptor> normalizePluginToolList(const std::vector<tools::ToolDescriptor>& list) {
  std::vector<tools::ToolDescriptor> kept;
  for (const tools::ToolDescriptor& d : list) {
    if (base::TrimSpace(d.Name).empty() && !d.Binding) continue;
    tools::ToolDescriptor c = d;
    c.Name = trimmed(d.Name);
    kept.push_back(std::move(c));
  }
  // Unlike skills, tools give lower case no preference: of "Git" and "git" the first in byte
  // order, "Git", is kept.
  std::stable_sort(kept.begin(), kept.end(), [](const tools::ToolDescriptor& a, const tools::ToolDescriptor& b) {
    if (int c = compareNames(a.Name, b.Name); c != 0) return c < 0;
    const auto ka = toolBindingSortKey(a), kb = toolBindingSortKey(b);
    if (ka != kb) return ka < kb;
    return a.Description < b.Description;
  });
  std::vector<tools::ToolDescriptor> out;
  std::set<std::string, std::less<>> seen;
  for (tools::ToolDescriptor& d : kept) {
    // Nameless tools have nothing to be compared by, so each one stays.
    if (d.Name.empty() || seen.insert(base::ToLower(d.Name)).second) out.push_back(std::move(d));
  }
  return out;
}

std::vector<PluginHookSpec> normalizePluginHookList(const std::vector<PluginHookSpec>& hooks) {
  // Hooks are only ordered: repeats stay and no text is trimmed.
  std::vector<PluginHookSpec> out = hooks;
  // The reference return type is needed, as std::tie cannot bind to a temporary string.
  auto phase = [](const PluginHookSpec& h) -> const std::string& { return h.EventName.empty() ? h.Event : h.EventName; };
  std::stable_sort(out.begin(), out.end(), [&](const PluginHookSpec& a, const PluginHookSpec& b) {
    return std::tie(phase(a), a.Matcher, a.Key, a.Feedback, a.Command) <
           std::tie(phase(b), b.Matcher, b.Key, b.Feedback, b.Command);
  });
  return out;
}

std::vector<PluginSecret> normalizePluginSecretList(const std::vector<PluginSecret>& secrets) {
  std::vector<PluginSecret> kept;
  for (const PluginSecret& s : secrets) {
    if (base::TrimSpace(s.Name).empty()) continue;
    kept.push_back({.Name = trimmed(s.Name),
                    .Description = trimmed(s.Description),
                    .Required = s.Required,
                    .Env = trimmed(s.Env)});
  }
  // Decides which duplicate survives: the one with the smaller name in byte order, then the
  // smaller Env, an empty one first. Its description and required flag are kept whole, not
  // combined with the others'.
  std::stable_sort(kept.begin(), kept.end(), [](const PluginSecret& a, const PluginSecret& b) {
    if (int c = compareNames(a.Name, b.Name); c != 0) return c < 0;
    return a.Env < b.Env;
  });
  std::vector<PluginSecret> out;
  std::set<std::string, std::less<>> seen;
  for (PluginSecret& s : kept) {
    if (seen.insert(base::ToLower(s.Name)).second) out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, PluginMCPServer> normalizePluginMCPServers(const std::map<std::string, PluginMCPServer>& servers) {
  std::map<std::string, PluginMCPServer> out;
  for (const auto& [name, s] : servers) {
    // Only trimmed, never lower-cased, so "Git" and "git" remain two servers.
    std::string key = trimmed(name);
    if (key.empty()) continue;
    PluginMCPServer c = s;
    c.Transport = trimmed(s.Transport);
    c.Type = trimmed(s.Type);
    c.URL = trimmed(s.URL);
    c.Command = trimmed(s.Command);
    c.CWD = trimmed(s.CWD);
    // Sorted so that the same tools listed in another order give the same JSON, which the bundle
    // sort compares.
    std::sort(c.EnabledTools.begin(), c.EnabledTools.end());
    std::sort(c.DisabledTools.begin(), c.DisabledTools.end());
    // When two names trim to the same key, the later in map order wins: "git " follows "git" and
    // replaces it.
    out.insert_or_assign(std::move(key), std::move(c));
  }
  return out;
}

// Fills a fresh bundle, so a field added to PluginBundle must be copied here too. Settings, their
// schema and the source folder pass through unchanged.
PluginBundle normalizeSinglePluginBundle(const PluginBundle& b) {
  PluginBundle out;
  out.Name = trimmed(b.Name);
  out.Version = trimmed(b.Version);
  out.Description = trimmed(b.Description);
  out.Enabled = b.Enabled;
  out.Prompt = trimmed(b.Prompt);
  out.Skills = normalizePluginSkillList(b.Skills);
  out.Tools = normalizePluginToolList(b.Tools);
  out.MCPServers = normalizePluginMCPServers(b.MCPServers);
  out.Hooks = normalizePluginHookList(b.Hooks);
  out.SettingsSchema = b.SettingsSchema;
  out.Secrets = normalizePluginSecretList(b.Secrets);
  out.Settings = b.Settings;
  out.SourceDir = b.SourceDir;
  return out;
}

std::optional<PluginBundle> NormalizeStandaloneSkillToBundle(const PluginSkill& skill) {
  if (skillEffectiveBody(skill).empty()) return std::nullopt;
  PluginSkill t = trimmedSkill(skill);
  PluginBundle b;
  // Nameless skills all share the name "skill:unnamed"; they differ only in their contents.
  b.Name = "skill:" + (t.Name.empty() ? std::string("unnamed") : t.Name);
  b.Description = t.Description;
  b.Skills.push_back(std::move(t));
  return b;
}

std::vector<PluginBundle> NormalizeStandaloneSkillsToBundles(const std::vector<PluginSkill>& skills) {
  std::vector<PluginBundle> out;
  for (const PluginSkill& s : normalizePluginSkillList(skills)) {
    if (auto b = NormalizeStandaloneSkillToBundle(s)) out.push_back(std::move(*b));
  }
  // Sorted again because the skill list is in key order, where nameless skills ("body:") precede
  // named ones; by bundle name "skill:git" comes before "skill:unnamed".
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginBundle& a, const PluginBundle& b) { return compareNames(a.Name, b.Name) < 0; });
  return out;
}

std::vector<PluginBundle> NormalizeCapabilityBundles(const std::vector<PluginSkill>& skills,
                                                     const std::vector<PluginBundle>& bundles) {
  // Keeps the JSON beside its bundle so that it is built once, not at every comparison of a sort.
  struct encoded {
    PluginBundle bundle;
    std::string json;
  };
  auto sortEncoded = [](std::vector<encoded>& list, bool by_version) {
    std::stable_sort(list.begin(), list.end(), [by_version](const encoded& a, const encoded& b) {
      if (int c = compareNames(a.bundle.Name, b.bundle.Name); c != 0) return c < 0;
      if (by_version && a.bundle.Version != b.bundle.Version) return a.bundle.Version < b.bundle.Version;
      return a.json < b.json;
    });
  };
  std::vector<encoded> plugins;
  for (const PluginBundle& b : bundles) {
    // Dropped before duplicates are resolved, so a disabled bundle cannot displace an enabled one
    // of the same name.
    if (b.disabled()) continue;
    PluginBundle n = normalizeSinglePluginBundle(b);
    std::string json = bundleEncoding(n);
    plugins.push_back({std::move(n), std::move(json)});
  }
  // Puts the smallest version text first among equal names, and the loop below keeps that one.
  sortEncoded(plugins, true);
  std::vector<encoded> merged;
  std::set<std::string, std::less<>> kept_names, plugin_skill_names;
  for (encoded& e : plugins) {
    // Nameless bundles all stay. A dropped duplicate is skipped before its skills are noted, so
    // they do not hide loose skills.
    if (!e.bundle.Name.empty() && !kept_names.insert(base::ToLower(e.bundle.Name)).second) continue;
    for (const PluginSkill& s : e.bundle.Skills) {
      if (std::string name = lowerTrimmed(s.Name); !name.empty()) plugin_skill_names.insert(std::move(name));
    }
    merged.push_back(std::move(e));
  }
  std::vector<PluginSkill> standalone;
  for (const PluginSkill& s : skills) {
    // A plugin's skill takes precedence over a loose one of the same name in any case. Nameless
    // skills are never in the set and so pass.
    if (!plugin_skill_names.contains(lowerTrimmed(s.Name))) standalone.push_back(s);
  }
  for (PluginBundle& b : NormalizeStandaloneSkillsToBundles(standalone)) {
    // Gives way to a plugin that is itself named, say, "skill:git". Names added here are not
    // recorded, so several "skill:unnamed" bundles can stand side by side.
    if (kept_names.contains(base::ToLower(b.Name))) continue;
    std::string json = bundleEncoding(b);
    merged.push_back({std::move(b), std::move(json)});
  }
  // The loose skills were appended at the end; this sort puts them among the plugins by name.
  sortEncoded(merged, false);
  std::vector<PluginBundle> out;
  out.reserve(merged.size());
  for (encoded& e : merged) out.push_back(std::move(e.bundle));
  return out;
}

}  // namespace molvek::assembly
