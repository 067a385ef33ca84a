// The stand-in manifest parser: what templates need of the agent package code until that code
// registers its own parser.
#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/bot/templates.h"

namespace molvek::bot {
namespace {

using base::Unexpected;

// Copies the trimmed text into a string of its own. Callers pass temporaries, as in
// Trim(MetaString(...)), so a view into the argument would dangle once the statement ends.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error Coded(std::string_view code, std::string message) {
  return base::Error(std::move(message)).WithCode(std::string(code));
}
// Prefixes the detail with the manifest path, so a bad third dependency reads "dependencies[2].id:
// must be non-empty". The version ceiling and ParseMetadata use Coded directly because they report
// other codes.
base::Error Invalid(std::string_view path, std::string_view detail) {
  return Coded("AGENTS_INVALID_TEMPLATE", std::string(path) + ": " + std::string(detail));
}

// Treats a JSON null like a missing key, and the readers here that go through it inherit that
// rule. The pointer refers into the map itself, so it holds only while that entry stays in place.
const boost::json::value* Get(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Lenient read: a missing, null or non-text value gives an empty string and no error. ParseSpec
// uses it for the fields shared by all schema versions; ObjString is the strict counterpart that
// reports a wrong type.
std::string MetaString(const RawMap& m, std::string_view key) {
  const auto* v = Get(m, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// Accepts a number by value, not by how it is stored: 3 and 3.0 both give 3, while 2.5, text and
// booleans give nullopt.
std::optional<std::int64_t> WholeNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return v.get_uint64();
  if (v.is_double()) {
    double d = v.get_double();
    // The bounds sit just inside the int64 range (about 9.22e18), because casting a double outside
    // that range is undefined behaviour. The finite test rejects infinities and NaN first.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// An optional string inside a block: absent or null is empty; else it must be text.
base::Result<std::string> ObjString(const RawMap& o, std::string_view key, std::string_view path, bool trim = true) {
  const auto* v = Get(o, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Unexpected(Invalid(path, "must be a string"));
  return trim ? Trim(v->get_string()) : std::string(v->get_string());
}

// ObjString trims before the test, so a missing key, null, "" and "   " all fail with the same
// message, while a non-string fails with the type message.
base::Result<std::string> RequiredString(const RawMap& o, std::string_view key, std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string s, ObjString(o, key, path));
  if (s.empty()) return Unexpected(Invalid(path, "must be non-empty"));
  return s;
}

// Has three outcomes: an error for a non-object, a null pointer when the block is absent, and
// otherwise a pointer into m. Callers must test the pointer after unwrapping the result. The key
// doubles as the error path, which fits only blocks at the root of the manifest.
base::Result<const RawMap*> Block(const RawMap& m, std::string_view key) {
  const auto* v = Get(m, key);
  if (v == nullptr) return static_cast<const RawMap*>(nullptr);
  if (!v->is_object()) return Unexpected(Invalid(key, "must be an object"));
  return &v->get_object();
}

// An absent list gives nullopt and [] gives an empty vector, so a caller can tell "not stated"
// from "stated as empty". Entries are trimmed and later repeats dropped, keeping first-seen order:
// ["a", " a", "b"] becomes a, b.
base::Result<std::optional<std::vector<std::string>>> StringList(const RawMap& o, std::string_view key,
                                                                 const std::string& path) {
  const auto* v = Get(o, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Unexpected(Invalid(path, "must be an array of strings"));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v->get_array().size(); ++i) {
    const auto& e = v->get_array()[i];
    if (!e.is_string()) return Unexpected(Invalid(path + "[" + std::to_string(i) + "]", "must be a string"));
    std::string s = Trim(e.get_string());
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

base::Status OneOf(const std::string& value, std::initializer_list<std::string_view> allowed, std::string_view path) {
  for (auto a : allowed) {
    if (value == a) return base::OkStatus();
  }
  return Unexpected(Invalid(path, base::Sprintf("unsupported value %q", value)));
}

// An optional text that must be one of allowed (exact); absent or null leaves target as it is.
base::Status EnumField(const RawMap& o, std::string_view key, std::string_view path,
                       std::initializer_list<std::string_view> allowed, std::string& target) {
  // This test must come before ObjString, which turns an absent value into "" that OneOf would
  // then reject. An explicit "" does reach OneOf and is refused.
  if (Get(o, key) == nullptr) return base::OkStatus();
  // Trimming is off so that the match is exact: " pin" is an error, not "pin".
  MOLVEK_ASSIGN_OR_RETURN(std::string v, ObjString(o, key, path, false));
  MOLVEK_RETURN_IF_ERROR(OneOf(v, allowed, path));
  target = std::move(v);
  return base::OkStatus();
}

// The dependencies a version-3 template lists, each kind and id once.
base::Status ApplyDependencies(const RawMap& m, TemplateSpec& s) {
  if (const auto* deps = Get(m, "dependencies")) {
    if (!deps->is_array()) return Unexpected(Invalid("dependencies", "must be an array"));
    for (std::size_t i = 0; i < deps->get_array().size(); ++i) {
      std::string path = "dependencies[" + std::to_string(i) + "]";
      const auto& item = deps->get_array()[i];
      if (!item.is_object()) return Unexpected(Invalid(path, "must be an object"));
      const RawMap& o = item.get_object();
      TemplateDependency d;
      MOLVEK_ASSIGN_OR_RETURN(d.Kind, RequiredString(o, "kind", path + ".kind"));
      MOLVEK_RETURN_IF_ERROR(OneOf(d.Kind, {"connector", "plugin", "skill"}, path + ".kind"));
      MOLVEK_ASSIGN_OR_RETURN(d.ID, RequiredString(o, "id", path + ".id"));
      // Kind and ID are compared together after trimming, so a skill and a plugin may share an id,
      // but "x" and " x " of one kind clash.
      for (const auto& prev : s.Dependencies) {
        if (prev.Kind == d.Kind && prev.ID == d.ID) {
          return Unexpected(Invalid(path + ".id", base::Sprintf("duplicate dependency %s %q", d.Kind, d.ID)));
        }
      }
      // A dependency counts as required unless the manifest says false; leaving the key out or
      // setting it to null keeps true.
      d.Required = true;
      if (const auto* r = Get(o, "required")) {
        if (!r->is_bool()) return Unexpected(Invalid(path + ".required", "must be a boolean"));
        d.Required = r->get_bool();
      }
      MOLVEK_ASSIGN_OR_RETURN(d.MinVersion, ObjString(o, "min_version", path + ".min_version"));
      MOLVEK_ASSIGN_OR_RETURN(d.Reason, ObjString(o, "reason", path + ".reason"));
      s.Dependencies.push_back(std::move(d));
    }
  }
  return base::OkStatus();
}

// The routines a version-3 template suggests, each id once and each schedule of five fields.
base::Status ApplyRoutines(const RawMap& m, TemplateSpec& s) {
  if (const auto* list = Get(m, "suggested_routines")) {
    if (!list->is_array()) return Unexpected(Invalid("suggested_routines", "must be an array"));
    for (std::size_t i = 0; i < list->get_array().size(); ++i) {
      std::string path = "suggested_routines[" + std::to_string(i) + "]";
      const auto& item = list->get_array()[i];
      if (!item.is_object()) return Unexpected(Invalid(path, "must be an object"));
      const RawMap& o = item.get_object();
      TemplateRoutine r;
      MOLVEK_ASSIGN_OR_RETURN(r.ID, RequiredString(o, "id", path + ".id"));
      for (const auto& prev : s.SuggestedRoutines) {
        if (prev.ID == r.ID) return Unexpected(Invalid(path + ".id", base::Sprintf("duplicate routine id %q", r.ID)));
      }
      MOLVEK_ASSIGN_OR_RETURN(r.Prompt, RequiredString(o, "prompt", path + ".prompt"));
      MOLVEK_ASSIGN_OR_RETURN(r.Schedule, RequiredString(o, "schedule", path + ".schedule"));
      // Only the number of fields is compared; a schedule that splits into six is refused with
      // "got 6".
      if (auto n = base::Fields(r.Schedule).size(); n != 5) {
        return Unexpected(Invalid(path + ".schedule", base::Sprintf("must have exactly 5 fields, got %d", n)));
      }
      MOLVEK_ASSIGN_OR_RETURN(r.Title, ObjString(o, "title", path + ".title"));
      MOLVEK_ASSIGN_OR_RETURN(r.TitleI18nKey, ObjString(o, "title_i18n_key", path + ".title_i18n_key"));
      // Either form of the title is enough. Both were trimmed above, so a title of blanks counts
      // as missing.
      if (r.Title.empty() && r.TitleI18nKey.empty()) {
        return Unexpected(Invalid(path + ".title", "title or title_i18n_key is required"));
      }
      s.SuggestedRoutines.push_back(std::move(r));
    }
  }
  return base::OkStatus();
}

// Runs on a spec that ParseSpec has already filled with the shared fields, and overrides or
// tightens them. That order matters: the scope check, the name and description fallbacks and the
// enum defaults all rely on values set before the call. The first error ends the run with s partly
// changed, so s is not usable after a failure.
base::Status ApplyV3(const RawMap& m, TemplateSpec& s) {
  // ParseSpec has read id and version leniently already; reading them again makes both mandatory
  // and type-checked for version 3.
  MOLVEK_ASSIGN_OR_RETURN(s.TemplateID, RequiredString(m, "id", "id"));
  MOLVEK_ASSIGN_OR_RETURN(s.TemplateVersion, RequiredString(m, "version", "version"));
  for (std::string_view key : {"workspace_path", "workspace"}) {
    // Uses contains, not Get, so the mere presence of the key is refused, even with a null value.
    if (m.contains(key)) return Unexpected(Invalid(key, "templates must not carry paths"));
  }
  MOLVEK_ASSIGN_OR_RETURN(const RawMap* tpl, Block(m, "template"));
  if (tpl != nullptr) {
    // Copied before EnumField runs, since that call overwrites s.Scope with what the template
    // claims.
    const std::string origin = s.Scope;
    MOLVEK_RETURN_IF_ERROR(
        EnumField(*tpl, "scope", "template.scope", {"org", "official", "personal", "community"}, s.Scope));
    // Official only by where it came from: a template may call itself narrower, never official.
    if (s.Scope == "official" && origin != "official") s.Scope = origin;
    MOLVEK_RETURN_IF_ERROR(
        EnumField(*tpl, "upgrade_policy", "template.upgrade_policy", {"pin", "follow"}, s.UpgradePolicy));
  }
  MOLVEK_RETURN_IF_ERROR(ApplyDependencies(m, s));
  // Replaces the lenient value from ParseSpec with the same key read strictly: a number here was
  // silently empty before and is now an error. The text keeps its surrounding whitespace.
  MOLVEK_ASSIGN_OR_RETURN(s.CapabilityBoundary.Text, ObjString(m, "capability_boundary", "capability_boundary", false));
  MOLVEK_ASSIGN_OR_RETURN(s.CapabilityBoundary.TextI18nKey,
                          ObjString(m, "capability_boundary_i18n_key", "capability_boundary_i18n_key"));
  MOLVEK_ASSIGN_OR_RETURN(const RawMap* tools, Block(m, "tool_policy"));
  if (tools != nullptr) {
    auto& t = s.CapabilityBoundary.Tools;
    MOLVEK_ASSIGN_OR_RETURN(t.OnlyTools, StringList(*tools, "only_tools", "tool_policy.only_tools"));
    MOLVEK_ASSIGN_OR_RETURN(t.DisableTools, StringList(*tools, "disable_tools", "tool_policy.disable_tools"));
    MOLVEK_ASSIGN_OR_RETURN(t.RequiredPermissions,
                            StringList(*tools, "required_permissions", "tool_policy.required_permissions"));
  }
  MOLVEK_RETURN_IF_ERROR(
      EnumField(m, "workspace_policy", "workspace_policy", {"default", "none", "user_choice"}, s.WorkspacePolicy));
  MOLVEK_ASSIGN_OR_RETURN(const RawMap* look, Block(m, "appearance"));
  if (look != nullptr) {
    MOLVEK_ASSIGN_OR_RETURN(s.Appearance.Shape, ObjString(*look, "shape", "appearance.shape"));
    MOLVEK_ASSIGN_OR_RETURN(s.Appearance.Palette, ObjString(*look, "palette", "appearance.palette"));
    MOLVEK_ASSIGN_OR_RETURN(std::string name, ObjString(*look, "default_name", "appearance.default_name"));
    // An empty or missing default_name leaves the manifest's top-level name in place as the
    // fallback.
    if (!name.empty()) s.Appearance.DefaultName = name;
    MOLVEK_ASSIGN_OR_RETURN(std::string key,
                            ObjString(*look, "default_name_i18n_key", "appearance.default_name_i18n_key"));
    if (!key.empty()) s.Appearance.DefaultNameI18nKey = key;
  }
  MOLVEK_ASSIGN_OR_RETURN(s.Greeting, ObjString(m, "greeting", "greeting", false));
  MOLVEK_ASSIGN_OR_RETURN(s.GreetingI18nKey, ObjString(m, "greeting_i18n_key", "greeting_i18n_key"));
  MOLVEK_ASSIGN_OR_RETURN(const RawMap* del, Block(m, "delegation"));
  if (del != nullptr) {
    MOLVEK_ASSIGN_OR_RETURN(std::string d, ObjString(*del, "description", "delegation.description", false));
    // Blanks count as no description, yet a real one is stored untrimmed. The key inherited from
    // the top level is cleared because it belongs to the replaced text; the block's own key, read
    // next, can then set a new one.
    if (!base::TrimSpace(d).empty()) {
      s.Delegation.Description = d;
      s.Delegation.DescriptionI18nKey.clear();
    }
    MOLVEK_ASSIGN_OR_RETURN(std::string key,
                            ObjString(*del, "description_i18n_key", "delegation.description_i18n_key"));
    if (!key.empty()) s.Delegation.DescriptionI18nKey = key;
    if (const auto* v = Get(*del, "discoverable")) {
      if (!v->is_bool()) return Unexpected(Invalid("delegation.discoverable", "must be a boolean"));
      // An explicit value here wins over the top-level hidden flag: hidden true with discoverable
      // true ends up discoverable.
      s.Delegation.Discoverable = v->get_bool();
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(s.MemorySeed, ObjString(m, "memory_seed", "memory_seed", false));
  return ApplyRoutines(m, s);
}

// Builds the spec in two layers: lenient reads with defaults for every accepted version, then
// ApplyV3 when the version is 3. Versions 1 and 2 therefore differ only in the SchemaVersion they
// carry.
base::Result<TemplateSpec> ParseSpec(const RawMap& m) {
  // A manifest with no schema_version, or a null one, is treated as version 2.
  std::int64_t version = 2;
  if (const auto* v = Get(m, "schema_version")) {
    auto n = WholeNumber(*v);
    if (!n) return Unexpected(Invalid("schema_version", "must be an integer"));
    // Too new gets a code of its own, apart from the malformed case: 4 gives the
    // unsupported-version code, 0 the general invalid-template one.
    if (*n > 3) {
      return Unexpected(Coded("AGENTS_UNSUPPORTED_TEMPLATE_SCHEMA_VERSION",
                              base::Sprintf("schema_version: unsupported template schema version %d", *n)));
    }
    if (*n < 1) return Unexpected(Invalid("schema_version", base::Sprintf("invalid template schema version %d", *n)));
    version = *n;
  }
  TemplateSpec s;
  s.SchemaVersion = version;
  s.TemplateID = Trim(MetaString(m, "id"));
  s.TemplateVersion = Trim(MetaString(m, "version"));
  s.ContentVersion = Trim(MetaString(m, "content_version"));
  s.AgentKey = Trim(MetaString(m, "agent_key"));
  std::string source = MetaString(m, "source");
  if (source == "store") {
    // Official by where it came from (the slug the store installed it by), never by what it
    // says of itself: any package may name the house as its author.
    s.Scope = Trim(MetaString(m, "store_slug")).starts_with("builtin.") ? "official" : "community";
  } else {
    s.Scope = source == "builtin" ? "official" : "personal";
  }
  // Either sign pins: update_policy exactly "locked", or a pinned_version that is not blank.
  // Version 3 may still override the result through template.upgrade_policy.
  s.UpgradePolicy =
      MetaString(m, "update_policy") == "locked" || !Trim(MetaString(m, "pinned_version")).empty() ? "pin" : "follow";
  s.CapabilityBoundary.Text = MetaString(m, "capability_boundary");
  s.CapabilityBoundary.TextI18nKey = Trim(MetaString(m, "capability_boundary_i18n_key"));
  s.Appearance.DefaultName = Trim(MetaString(m, "name"));
  s.Appearance.DefaultNameI18nKey = Trim(MetaString(m, "name_i18n_key"));
  s.Delegation.Description = MetaString(m, "description");
  s.Delegation.DescriptionI18nKey = Trim(MetaString(m, "description_i18n_key"));
  const auto* hidden = Get(m, "hidden");
  // Only a boolean true hides the agent; a missing value, null or the text "true" leaves it
  // discoverable.
  s.Delegation.Discoverable = !(hidden != nullptr && hidden->is_bool() && hidden->get_bool());
  s.WorkspacePolicy = "default";
  if (version == 3) MOLVEK_RETURN_IF_ERROR(ApplyV3(m, s));
  return s;
}

// Validates and normalises a copy, leaving the input untouched. Absent and null keys pass through
// as they are, and keys not named below are not checked.
base::Result<RawMap> ParseMetadata(const boost::json::value& v) {
  if (!v.is_object()) return Unexpected(Coded("AGENTS_INVALID_METADATA", "metadata must be a JSON object"));
  RawMap out = v.get_object();
  if (const auto* sv = Get(out, "schema_version")) {
    // Only the lower bound is tested here, so version 7 passes this step and is turned away by
    // ParseSpec.
    auto n = WholeNumber(*sv);
    if (!n || *n < 1) {
      return Unexpected(Coded("AGENTS_INVALID_SCHEMA_VERSION", "schema_version must be an integer of at least 1"));
    }
    // Stores the plain integer, so 3.0 in the input becomes 3 for later readers.
    out["schema_version"] = *n;
  }
  for (std::string_view key : {"agent_key", "content_version", "name_i18n_key", "description_i18n_key",
                               "capability_boundary", "capability_boundary_i18n_key"}) {
    const auto* val = Get(out, key);
    if (val == nullptr) continue;
    std::string code = "AGENTS_INVALID_" + base::ToUpper(key);
    if (!val->is_string()) return Unexpected(Coded(code, std::string(key) + " must be a string"));
    // val points into the entry being overwritten; this works because Trim has made its own copy
    // before the assignment. The key already exists, so nothing is inserted.
    out[key] = Trim(val->get_string());
  }
  for (std::string_view key : {"permissions", "tags", "sample_task_i18n_keys"}) {
    const auto* val = Get(out, key);
    if (val == nullptr) continue;
    // An empty array passes, since all_of is true for no elements. The entries are neither trimmed
    // nor deduplicated.
    bool ok = val->is_array() && std::all_of(val->get_array().begin(), val->get_array().end(),
                                             [](const auto& e) { return e.is_string(); });
    if (!ok)
      return Unexpected(Coded("AGENTS_INVALID_" + base::ToUpper(key), std::string(key) + " must be a list of text"));
  }
  if (const auto* val = Get(out, "available_skills")) {
    // The match is exact: " all" or "ALL" is refused.
    if (!val->is_string() || (val->get_string() != "all" && val->get_string() != "bundled-only")) {
      return Unexpected(
          Coded("AGENTS_INVALID_AVAILABLE_SKILLS", "available_skills must be \"all\" or \"bundled-only\""));
    }
  }
  return out;
}

// A function-local static is built on first use, so the lock is ready even if another source file
// sets a parser during static initialisation.
std::shared_mutex& SeamMu() {
  static std::shared_mutex mu;
  return mu;
}
// Holds the parser in use, starting with the built-in one. The reference it returns must be used
// only while SeamMu is held, exclusively for writing and at least shared for reading.
AgentPackageParser& ParserSlot() {
  static AgentPackageParser p = builtinAgentPackageParser();
  return p;
}

}  // namespace

// The metadata and spec steps are the functions above; the card step ignores its arguments and
// returns a default TemplateCard.
AgentPackageParser builtinAgentPackageParser() {
  return {ParseMetadata, ParseSpec,
          [](const std::string&, const RawMap&, TemplateSpec&, std::string_view) { return TemplateCard{}; }};
}

void SetAgentPackageParser(AgentPackageParser parser) {
  std::unique_lock lock(SeamMu());
  ParserSlot() = std::move(parser);
}

// Returns a copy made under the shared lock, so the caller runs the parser without holding the
// lock. A caller that keeps its copy goes on using the old parser after SetAgentPackageParser
// swaps in another.
AgentPackageParser agentPackageParser() {
  std::shared_lock lock(SeamMu());
  return ParserSlot();
}

}  // namespace molvek::bot
