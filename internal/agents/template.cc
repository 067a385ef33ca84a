/*
 * Turns a JSON template document into a TemplateSpec, reporting the first problem as a coded error
 * that names the offending path. ParseTemplateSpec reads the schema version, fills a spec with
 * lenient defaults from root-level fields, and for version 3 passes that same spec through a chain
 * of strict steps that override the defaults block by block. The steps share no state but the
 * spec, and some read what an earlier stage left there, so the defaults must come first. Blocks
 * are screened for secret-bearing keys through rejectSecretKeys before their values are used.
 * Pointers into the document are passed around freely, so it must outlive the parse.
 */
#include "internal/agents/template.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <map>
#include <set>

#include "internal/agents/metadata.h"
#include "internal/agents/types.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/capabilityversion/version.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;
using base::Status;
using base::Unexpected;

// Both limits count runes, not bytes, and are inclusive: a name of 120 runes passes and one of 121
// fails.
constexpr std::size_t kMaxDefaultNameRunes = 120;
constexpr std::size_t kMaxMemorySeedRunes = 16000;

// These patterns are applied with FullMatch, so they need no anchors. The first character is
// mandatory, which makes an empty token fail, and the repeat bound sets the maximum length: 1 +
// 127 = 128 characters for most, 1 + 63 = 64 for a routine id.
struct TokenPatterns {
  re2::RE2 dependencyID{"[a-z0-9][a-z0-9._-]{0,127}"};
  re2::RE2 toolName{"[A-Za-z0-9_][A-Za-z0-9_.:*-]{0,127}"};
  re2::RE2 permission{"[a-z][a-z0-9_.:-]{0,127}"};
  re2::RE2 routineID{"[a-z0-9][a-z0-9_-]{0,63}"};
  re2::RE2 winDrivePath{R"([A-Za-z]:[\\/])"};
};
// The patterns are compiled once, on first use, and then shared; initialization of a
// function-local static is thread-safe, and a const RE2 can be matched from several threads.
const TokenPatterns& Tokens() {
  static const TokenPatterns p;
  return p;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error templateInvalid(std::string_view path, std::string_view detail) {
  return NewCodedError("AGENTS_INVALID_TEMPLATE", std::string(path) + ": " + std::string(detail));
}
// Returns the bare unexpected value, so the same call serves as the return of functions yielding a
// Status and of those yielding a Result of any type.
std::unexpected<base::Error> Fail(std::string_view path, std::string_view detail) {
  return Unexpected(templateInvalid(path, detail));
}

// Builds the array form of an error path: "dependencies" and 2 give "dependencies[2]".
std::string Index(std::string_view path, std::size_t i) { return base::Sprintf("%s[%d]", path, i); }
// An empty parent adds no leading dot: "" and "id" give "id", while "bot_card" and "findings" give
// "bot_card.findings".
std::string Child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Present with a non-null value.
const json::value* Get(const json::object& o, std::string_view key) {
  // Null counts as absent here, so callers that go through this helper treat {"key": null} like a
  // missing key. The returned pointer refers into the object and is valid only as long as that
  // object is alive and unmodified.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// The lenient reader behind the defaults: a missing key, a null and a value of the wrong type all
// read as "", so filling the defaults cannot fail on a bad type. The text is not trimmed; callers
// that need that do it themselves.
std::string metaString(const json::object& m, std::string_view key) {
  const auto* v = Get(m, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

bool stringIn(std::string_view v, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

base::Result<const json::object*> asObject(const json::value& v, std::string_view path) {
  if (!v.is_object()) return Fail(path, "must be an object");
  return &v.get_object();
}
base::Result<const json::array*> asArray(const json::value& v, std::string_view path) {
  if (!v.is_array()) return Fail(path, "must be an array");
  return &v.get_array();
}

// Reads a root-level key, so the key doubles as the error path. A string of only whitespace is
// rejected as empty, since the check comes after trimming, and the trimmed form is what gets
// returned.
base::Result<std::string> requireNonEmptyString(const json::object& m, std::string_view key) {
  const auto* v = Get(m, key);
  if (v == nullptr) return Fail(key, "must be non-empty");
  if (!v->is_string()) return Fail(key, "must be a string");
  std::string s = Trim(v->get_string());
  if (s.empty()) return Fail(key, "must be non-empty");
  return s;
}

// Unlike metaString, a value of the wrong type is an error here. Absent or null gives "", and text
// is returned with its surrounding whitespace intact.
base::Result<std::string> strictString(const json::object& m, std::string_view key) {
  const auto* v = Get(m, key);
  if (v == nullptr) return std::string();
  // Runs before the type check so that an object placed where a string belongs is reported for a
  // secret key inside it rather than for its type.
  MOLVEK_RETURN_IF_ERROR(rejectSecretKeys(key, *v));
  if (!v->is_string()) return Fail(key, "must be a string");
  return std::string(v->get_string());
}

// Keeps a blank string apart from a missing one: both leave text empty, but present is true only
// when the key held a string.
struct OptString {
  std::string text;
  bool present = false;
};
base::Result<OptString> optionalObjectString(const json::object& o, std::string_view key, std::string_view path) {
  const auto* v = Get(o, key);
  if (v == nullptr) return OptString{};
  if (!v->is_string()) return Fail(path, "must be a string");
  return OptString{Trim(v->get_string()), true};
}
// Builds on the optional reader, where a missing key, a null and a blank string all end up as
// empty text, so one test covers the three. A wrong type has already failed with its own message.
base::Result<std::string> requireObjectString(const json::object& o, std::string_view key, std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(OptString s, optionalObjectString(o, key, path));
  if (s.text.empty()) return Fail(path, "must be non-empty");
  return s.text;
}

// Items are trimmed but keep their positions, blank ones included, so an index in a later error
// still matches the document.
base::Result<std::vector<std::string>> parseStringList(const json::value& v, std::string_view path) {
  if (!v.is_array()) return Fail(path, "must be an array of strings");
  std::vector<std::string> out;
  const auto& arr = v.get_array();
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_string()) return Fail(Index(path, i), "must be a string");
    out.push_back(Trim(arr[i].get_string()));
  }
  return out;
}

// A null pattern marks the value as optional free text: empty is accepted and anything else only
// has to not look like a path. With a pattern, an empty value goes on to the match and fails
// there.
Status validateToken(std::string_view value, std::string_view path, std::string_view kind, const re2::RE2* pattern) {
  if (value.empty() && pattern == nullptr) return base::OkStatus();
  // Tested before the pattern so that a value such as "/opt/x" gets the message about paths
  // instead of a general complaint about its form.
  if (looksLikeLocalPath(value)) return Fail(path, base::Sprintf("templates must not carry paths (%q)", value));
  if (pattern != nullptr && !re2::RE2::FullMatch(value, *pattern)) {
    return Fail(path, base::Sprintf("invalid %s %q", kind, value));
  }
  return base::OkStatus();
}

// The optional separates a list that was not given from one given as empty: absent or null yields
// nullopt, [] yields an empty vector. One bad item fails the whole list, with its index in the
// path.
base::Result<std::optional<std::vector<std::string>>> optionalTokenList(const json::object& o, std::string_view key,
                                                                        std::string_view path, std::string_view kind,
                                                                        const re2::RE2& pattern) {
  const auto* v = Get(o, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  MOLVEK_ASSIGN_OR_RETURN(auto items, parseStringList(*v, path));
  for (std::size_t i = 0; i < items.size(); ++i) {
    MOLVEK_RETURN_IF_ERROR(validateToken(items[i], Index(path, i), kind, &pattern));
  }
  return std::optional<std::vector<std::string>>(std::move(items));
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into the input, not into the output, whose strings may move when the vector
  // grows. The first occurrence wins and order is kept: b, a, b becomes b, a.
  std::set<std::string_view> seen;
  for (const auto& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// The block's value when present and non-null, after the secret-key check.
base::Result<const json::value*> block(const json::object& m, std::string_view key) {
  const auto* v = Get(m, key);
  if (v != nullptr) MOLVEK_RETURN_IF_ERROR(rejectSecretKeys(key, *v));
  return v;
}

// A template is official by where it came from (the slug the store installed it by), never by
// what it says of itself: any package may name the house as its author.
std::string defaultTemplateScope(const json::object& m) {
  // The source must match exactly, while the slug is trimmed first. Source "store" with slug "
  // builtin.notes" gives official, with "other.notes" community; a missing or unknown source gives
  // personal.
  const std::string source = metaString(m, "source");
  if (source == "store") return Trim(metaString(m, "store_slug")).starts_with("builtin.") ? "official" : "community";
  return source == "builtin" ? "official" : "personal";
}

std::string defaultTemplateUpgrade(const json::object& m) {
  // A locked policy wins without looking at the version. Otherwise any non-blank pinned_version
  // means pin, and a blank or missing one means follow.
  if (metaString(m, "update_policy") == "locked") return "pin";
  return Trim(metaString(m, "pinned_version")).empty() ? "follow" : "pin";
}

// Seeds the spec from root-level fields and cannot return an error. Schema versions 1 and 2 end
// with exactly this result; for version 3 it is the base that the strict steps override, so a
// field they leave alone keeps the value set here.
TemplateSpec newTemplateSpec(const json::object& m, std::int64_t version) {
  TemplateSpec s;
  s.SchemaVersion = version;
  s.TemplateID = Trim(metaString(m, "id"));
  s.TemplateVersion = Trim(metaString(m, "version"));
  s.ContentVersion = Trim(metaString(m, "content_version"));
  s.AgentKey = Trim(metaString(m, "agent_key"));
  s.Scope = defaultTemplateScope(m);
  s.UpgradePolicy = defaultTemplateUpgrade(m);
  s.CapabilityBoundary.Text = metaString(m, "capability_boundary");
  s.CapabilityBoundary.TextI18nKey = Trim(metaString(m, "capability_boundary_i18n_key"));
  s.Appearance.DefaultName = Trim(metaString(m, "name"));
  s.Appearance.DefaultNameI18nKey = Trim(metaString(m, "name_i18n_key"));
  s.Delegation.Description = metaString(m, "description");
  s.Delegation.DescriptionI18nKey = Trim(metaString(m, "description_i18n_key"));
  const auto* hidden = Get(m, "hidden");
  // Only a literal true hides the template; a missing key, a null or the string "true" leaves it
  // discoverable.
  s.Delegation.Discoverable = !(hidden != nullptr && hidden->is_bool() && hidden->get_bool());
  s.WorkspacePolicy = "default";
  return s;
}

// An optional enumerated text of an object, exact; absent or null leaves target unchanged.
Status enumField(const json::object& o, std::string_view key, std::string_view path,
                 std::span<const std::string_view> allowed, std::string& target) {
  const auto* v = Get(o, key);
  if (v == nullptr) return base::OkStatus();
  if (!v->is_string()) return Fail(path, "must be a string");
  // No trimming takes place, so " org" does not match "org". The target is assigned only after the
  // check, which means a rejected value leaves it as it was.
  std::string text(v->get_string());
  if (!stringIn(text, allowed)) return Fail(path, base::Sprintf("unsupported value %q", text));
  target = std::move(text);
  return base::OkStatus();
}

Status applyTemplateBlock(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "template"));
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject(*v, "template"));
  static constexpr std::string_view kScopes[] = {"org", "official", "personal", "community"};
  static constexpr std::string_view kPolicies[] = {"pin", "follow"};
  // Saved before enumField overwrites the scope, because the origin computed by newTemplateSpec is
  // the only evidence of where the template came from. A personal template asking for "official"
  // falls back to personal without an error, while an official one asking for "org" becomes org.
  const std::string origin = s.Scope;
  MOLVEK_RETURN_IF_ERROR(enumField(*o, "scope", "template.scope", kScopes, s.Scope));
  // Official only by where it came from: a template may call itself narrower, never official.
  if (s.Scope == "official" && origin != "official") s.Scope = origin;
  return enumField(*o, "upgrade_policy", "template.upgrade_policy", kPolicies, s.UpgradePolicy);
}

Status applyDependencies(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "dependencies"));
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::array* list, asArray(*v, "dependencies"));
  static constexpr std::string_view kKinds[] = {"connector", "plugin", "skill"};
  // Repeats are found through a set: a document with many items stays linear.
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = Index("dependencies", i);
    MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject((*list)[i], path));
    TemplateDependency d;
    MOLVEK_ASSIGN_OR_RETURN(d.Kind, requireObjectString(*o, "kind", path + ".kind"));
    if (!stringIn(d.Kind, kKinds)) return Fail(path + ".kind", base::Sprintf("unsupported value %q", d.Kind));
    MOLVEK_ASSIGN_OR_RETURN(d.ID, requireObjectString(*o, "id", path + ".id"));
    MOLVEK_RETURN_IF_ERROR(validateToken(d.ID, path + ".id", "id", &Tokens().dependencyID));
    // The key is the pair of kind and id, so a skill and a plugin may share an id, but two skills
    // may not.
    if (!seen.emplace(d.Kind, d.ID).second) {
      return Fail(path + ".id", base::Sprintf("duplicate dependency %s %q", d.Kind, d.ID));
    }
    // A dependency is required unless the document says false; a null also keeps this default.
    d.Required = true;
    if (const auto* r = Get(*o, "required")) {
      if (!r->is_bool()) return Fail(path + ".required", "must be a boolean");
      d.Required = r->get_bool();
    }
    MOLVEK_ASSIGN_OR_RETURN(OptString minv, optionalObjectString(*o, "min_version", path + ".min_version"));
    // The null pattern makes the version optional and leaves its format unchecked; only values
    // that look like local paths are refused.
    MOLVEK_RETURN_IF_ERROR(validateToken(minv.text, path + ".min_version", "min_version", nullptr));
    d.MinVersion = std::move(minv.text);
    MOLVEK_ASSIGN_OR_RETURN(OptString reason, optionalObjectString(*o, "reason", path + ".reason"));
    d.Reason = std::move(reason.text);
    s.Dependencies.push_back(std::move(d));
  }
  return base::OkStatus();
}

Status applyCapabilityText(const json::object& m, TemplateSpec& s) {
  // Replaces the lenient default with a strict read: a number here, which newTemplateSpec took as
  // "", now fails the parse. The text stays untrimmed and only the key is trimmed.
  MOLVEK_ASSIGN_OR_RETURN(s.CapabilityBoundary.Text, strictString(m, "capability_boundary"));
  MOLVEK_ASSIGN_OR_RETURN(std::string key, strictString(m, "capability_boundary_i18n_key"));
  s.CapabilityBoundary.TextI18nKey = Trim(key);
  return base::OkStatus();
}

Status applyToolPolicy(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "tool_policy"));
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject(*v, "tool_policy"));
  MOLVEK_ASSIGN_OR_RETURN(auto only, optionalTokenList(*o, "only_tools", "tool_policy.only_tools", "tool name",
                                                       Tokens().toolName));
  MOLVEK_ASSIGN_OR_RETURN(auto disable, optionalTokenList(*o, "disable_tools", "tool_policy.disable_tools",
                                                          "tool name", Tokens().toolName));
  MOLVEK_ASSIGN_OR_RETURN(auto perms, optionalTokenList(*o, "required_permissions", "tool_policy.required_permissions",
                                                        "permission", Tokens().permission));
  // A tool may not be both allowed and disabled. The check uses the lists before duplicates are
  // dropped, so the reported positions are those in the document: only_tools [a, b, a] with
  // disable_tools [c, a] reports disable_tools[1] against only_tools[0], since emplace keeps the
  // first position.
  if (only && disable) {
    std::map<std::string_view, std::size_t> first;  // tool -> its first position in only_tools
    for (std::size_t i = 0; i < only->size(); ++i) first.emplace((*only)[i], i);
    for (std::size_t i = 0; i < disable->size(); ++i) {
      if (auto it = first.find((*disable)[i]); it != first.end()) {
        return Fail(Index("tool_policy.disable_tools", i),
                    base::Sprintf("tool %q is also listed in tool_policy.only_tools[%d]", (*disable)[i], it->second));
      }
    }
  }
  auto& t = s.CapabilityBoundary.Tools;
  // A list that was not given leaves its field untouched, whereas an empty one is still assigned.
  if (only) t.OnlyTools = dedupeStrings(*only);
  if (disable) t.DisableTools = dedupeStrings(*disable);
  if (perms) t.RequiredPermissions = dedupeStrings(*perms);
  return base::OkStatus();
}

Status applyWorkspacePolicy(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "workspace_policy"));
  s.WorkspacePolicy = "default";
  if (v == nullptr) return base::OkStatus();
  if (!v->is_string()) return Fail("workspace_policy", "must be a string");
  static constexpr std::string_view kPolicies[] = {"default", "none", "user_choice"};
  std::string text(v->get_string());
  if (!stringIn(text, kPolicies)) return Fail("workspace_policy", base::Sprintf("unsupported value %q", text));
  s.WorkspacePolicy = std::move(text);
  return base::OkStatus();
}

Status applyAppearance(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "appearance"));
  if (v != nullptr) {
    MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject(*v, "appearance"));
    MOLVEK_ASSIGN_OR_RETURN(OptString shape, optionalObjectString(*o, "shape", "appearance.shape"));
    // Blank shape and palette are accepted and stored as empty; only non-empty text has to be in
    // the allowed lists.
    if (!shape.text.empty() && !stringIn(shape.text, TemplateAvatarShapes)) {
      return Fail("appearance.shape", base::Sprintf("unsupported value %q", shape.text));
    }
    MOLVEK_ASSIGN_OR_RETURN(OptString palette, optionalObjectString(*o, "palette", "appearance.palette"));
    if (!palette.text.empty() && !stringIn(palette.text, TemplateAvatarPalettes)) {
      return Fail("appearance.palette", base::Sprintf("unsupported value %q", palette.text));
    }
    MOLVEK_ASSIGN_OR_RETURN(OptString name, optionalObjectString(*o, "default_name", "appearance.default_name"));
    MOLVEK_ASSIGN_OR_RETURN(OptString key,
                            optionalObjectString(*o, "default_name_i18n_key", "appearance.default_name_i18n_key"));
    s.Appearance.Shape = std::move(shape.text);
    s.Appearance.Palette = std::move(palette.text);
    // Blank text does not erase the name or key already taken from the root; shape and palette
    // have no such fallback and are assigned either way.
    if (!name.text.empty()) s.Appearance.DefaultName = std::move(name.text);
    if (!key.text.empty()) s.Appearance.DefaultNameI18nKey = std::move(key.text);
  }
  // Stands outside the block so that a name inherited from the root is measured too, even when
  // there is no appearance block. The error names appearance.default_name in both cases.
  if (base::RuneCount(s.Appearance.DefaultName) > kMaxDefaultNameRunes) {
    return Fail("appearance.default_name", base::Sprintf("exceeds %d runes", kMaxDefaultNameRunes));
  }
  return base::OkStatus();
}

Status applyGreeting(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(s.Greeting, strictString(m, "greeting"));
  MOLVEK_ASSIGN_OR_RETURN(std::string key, strictString(m, "greeting_i18n_key"));
  s.GreetingI18nKey = Trim(key);
  return base::OkStatus();
}

Status applyDelegation(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "delegation"));
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject(*v, "delegation"));
  if (const auto* d = Get(*o, "description")) {
    if (!d->is_string()) return Fail("delegation.description", "must be a string");
    // Trimming serves only to detect a blank text; the description is stored with its whitespace.
    if (!base::TrimSpace(d->get_string()).empty()) {
      s.Delegation.Description = std::string(d->get_string());
      // The inherited key belongs to the root description, so keeping it would pair the new text
      // with a translation of the old one. The block's own key is read afterwards and must stay
      // after this line, or it would be cleared as well.
      s.Delegation.DescriptionI18nKey.clear();
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(OptString key,
                          optionalObjectString(*o, "description_i18n_key", "delegation.description_i18n_key"));
  if (!key.text.empty()) s.Delegation.DescriptionI18nKey = std::move(key.text);
  if (const auto* d = Get(*o, "discoverable")) {
    if (!d->is_bool()) return Fail("delegation.discoverable", "must be a boolean");
    // Replaces the default derived from the root's hidden flag, so an explicit true makes a hidden
    // template discoverable.
    s.Delegation.Discoverable = d->get_bool();
  }
  return base::OkStatus();
}

Status applyMemorySeed(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(s.MemorySeed, strictString(m, "memory_seed"));
  // The text is untrimmed, so leading and trailing whitespace counts toward the limit.
  if (base::RuneCount(s.MemorySeed) > kMaxMemorySeedRunes) {
    return Fail("memory_seed", base::Sprintf("exceeds %d runes", kMaxMemorySeedRunes));
  }
  return base::OkStatus();
}

// Checks only; nothing is copied into the spec. The four notes may be missing, null or blank, but
// if given they must be strings, and other keys in the card are subject to the secret-key scan
// alone.
Status validateTemplateCardNotes(const json::object& m) {
  const auto* v = Get(m, "bot_card");
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject(*v, "bot_card"));
  MOLVEK_RETURN_IF_ERROR(rejectSecretKeys("bot_card", *v));
  for (std::string_view key : {"findings", "findings_i18n_key", "connections", "connections_i18n_key"}) {
    MOLVEK_RETURN_IF_ERROR(optionalObjectString(*o, key, Child("bot_card", key)));
  }
  return base::OkStatus();
}

Status applyRoutines(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(const json::value* v, block(m, "suggested_routines"));
  if (v == nullptr) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(const json::array* list, asArray(*v, "suggested_routines"));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = Index("suggested_routines", i);
    MOLVEK_ASSIGN_OR_RETURN(const json::object* o, asObject((*list)[i], path));
    TemplateRoutine r;
    MOLVEK_ASSIGN_OR_RETURN(r.ID, requireObjectString(*o, "id", path + ".id"));
    MOLVEK_RETURN_IF_ERROR(validateToken(r.ID, path + ".id", "id", &Tokens().routineID));
    if (!seen.insert(r.ID).second) return Fail(path + ".id", base::Sprintf("duplicate routine id %q", r.ID));
    MOLVEK_ASSIGN_OR_RETURN(r.Prompt, requireObjectString(*o, "prompt", path + ".prompt"));
    MOLVEK_ASSIGN_OR_RETURN(r.Schedule, requireObjectString(*o, "schedule", path + ".schedule"));
    // Only the number of fields is checked, not what they contain, so a schedule with five
    // arbitrary words gets through here.
    if (auto n = base::Fields(r.Schedule).size(); n != 5) {
      return Fail(path + ".schedule", base::Sprintf("must have exactly 5 fields, got %d", n));
    }
    MOLVEK_ASSIGN_OR_RETURN(OptString title, optionalObjectString(*o, "title", path + ".title"));
    MOLVEK_ASSIGN_OR_RETURN(OptString key, optionalObjectString(*o, "title_i18n_key", path + ".title_i18n_key"));
    // Either one is enough, and both may be given. Blank text counts as missing because the reader
    // trims it.
    if (title.text.empty() && key.text.empty()) return Fail(path + ".title", "title or title_i18n_key is required");
    r.Title = std::move(title.text);
    r.TitleI18nKey = std::move(key.text);
    s.SuggestedRoutines.push_back(std::move(r));
  }
  return base::OkStatus();
}

Status rejectCarriedPaths(const json::object& m) {
  for (std::string_view key : {"workspace_path", "workspace"}) {
    // Uses contains rather than Get, so the mere presence of the key is refused, even with a null
    // value.
    if (m.contains(key)) return Fail(key, "templates must not carry paths");
  }
  return base::OkStatus();
}

// Runs the strict steps in a fixed order, and the first failure ends the parse, so the order
// decides which of several problems is reported. The spec must come from newTemplateSpec: the
// scope rule reads its origin, and the appearance and delegation steps fall back on its values.
Status applyV3(const json::object& m, TemplateSpec& s) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, requireNonEmptyString(m, "id"));
  MOLVEK_ASSIGN_OR_RETURN(std::string version, requireNonEmptyString(m, "version"));
  if (!capabilityversion::HasParts(version)) return Fail("version", "invalid version");
  s.TemplateID = std::move(id);
  s.TemplateVersion = std::move(version);
  MOLVEK_RETURN_IF_ERROR(rejectCarriedPaths(m));
  MOLVEK_RETURN_IF_ERROR(applyTemplateBlock(m, s));
  MOLVEK_RETURN_IF_ERROR(applyDependencies(m, s));
  MOLVEK_RETURN_IF_ERROR(applyCapabilityText(m, s));
  MOLVEK_RETURN_IF_ERROR(applyToolPolicy(m, s));
  MOLVEK_RETURN_IF_ERROR(applyWorkspacePolicy(m, s));
  MOLVEK_RETURN_IF_ERROR(applyAppearance(m, s));
  MOLVEK_RETURN_IF_ERROR(applyGreeting(m, s));
  MOLVEK_RETURN_IF_ERROR(applyDelegation(m, s));
  MOLVEK_RETURN_IF_ERROR(applyMemorySeed(m, s));
  MOLVEK_RETURN_IF_ERROR(validateTemplateCardNotes(m));
  return applyRoutines(m, s);
}

// A missing or null version means 2, so a document has to declare 3 to get the strict steps.
// Numbers above 3 get a separate error code, which lets a caller tell a newer schema from a
// malformed one: 4 is unsupported, 0 is invalid.
base::Result<std::int64_t> declaredSchemaVersion(const json::object& m) {
  const auto* v = Get(m, "schema_version");
  if (v == nullptr) return 2;
  auto n = integerValue(*v);
  if (!n) return Fail("schema_version", "must be an integer");
  if (*n > 3) {
    return Unexpected(NewCodedError("AGENTS_UNSUPPORTED_TEMPLATE_SCHEMA_VERSION",
                                    base::Sprintf("schema_version: unsupported template schema version %d", *n)));
  }
  if (*n < 1) return Fail("schema_version", base::Sprintf("invalid template schema version %d", *n));
  return *n;
}

}  // namespace

bool looksLikeLocalPath(std::string_view value) {
  // Only the start of the text is examined, so a slash further in does not count. The drive test
  // needs three bytes: "C:/x" matches through "C:/", while "C:" is too short.
  return value.starts_with("/") || value.starts_with("~") || value.starts_with("./") || value.starts_with("../") ||
         (value.size() >= 3 && re2::RE2::FullMatch(value.substr(0, 3), Tokens().winDrivePath));
}

// Walks the value to full depth and fails on a forbidden key wherever it is nested. The starting
// path is only a prefix for messages and is not itself tested. For path "a" and value {"x": [{"y":
// 1}]} the visited paths are "a", "a.x", "a.x[0]" and "a.x[0].y".
base::Status rejectSecretKeys(std::string_view path, const boost::json::value& value) {
  // An explicit stack: a deeply nested document cannot exhaust the call stack.
  struct Item {
    std::string path;
    const json::value* value;
  };
  std::vector<Item> stack{{std::string(path), &value}};
  while (!stack.empty()) {
    // Moved out before the pop because pop_back destroys the element, and the pushes below may
    // reallocate the stack. The value pointers stay valid, since they refer into the document and
    // not into the stack.
    Item cur = std::move(stack.back());
    stack.pop_back();
    if (cur.value->is_object()) {
      const auto& o = cur.value->get_object();
      // Children pushed in reverse so they are visited in document order.
      for (auto it = o.end(); it != o.begin();) {
        --it;
        std::string child = Child(cur.path, it->key());
        // Lower-casing makes the comparison ignore letter case, but the whole key has to match; a
        // longer key that merely contains a listed word passes.
        if (stringIn(base::ToLower(it->key()), templateSecretKeys)) {
          return Fail(child, "templates must not carry secrets");
        }
        stack.push_back({std::move(child), &it->value()});
      }
    } else if (cur.value->is_array()) {
      const auto& a = cur.value->get_array();
      // The counter runs from size down to 1 and is used minus one, so the unsigned index cannot
      // wrap, and an empty array pushes nothing.
      for (std::size_t i = a.size(); i > 0; --i) stack.push_back({Index(cur.path, i - 1), &a[i - 1]});
    }
  }
  return base::OkStatus();
}

// The version is settled first because it decides whether the strict steps run. The spec is a
// local, so when one of them fails the half-filled result is dropped and the caller gets only the
// error.
base::Result<TemplateSpec> ParseTemplateSpec(const boost::json::object& document) {
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t version, declaredSchemaVersion(document));
  TemplateSpec s = newTemplateSpec(document, version);
  if (version == 3) MOLVEK_RETURN_IF_ERROR(applyV3(document, s));
  return s;
}

}  // namespace molvek::agents
