/*
 * Decides which skills a headless run may load and builds its load_skill tool. An explicit
 * skill_disclosure is parsed strictly and stops at the first problem with an exact error text;
 * without one, the skill folders are scanned. Either way the result is a scope of entries and
 * roots, which then passes the configuration switch before it is handed to the tool.
 */
#include "internal/assembly/skill_disclosure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/assembly/handler.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/number.h"
#include "internal/registry/load_skill_tool.h"
#include "internal/skills/discovery.h"
#include "internal/tools/manifests.h"

namespace molvek::assembly {

namespace {

using legacycodec::Any;
using legacycodec::Object;

// Errors of shape get this prefix; the check for absolute paths at the end of parsing builds its
// error without it.
base::Error prefixed(std::string_view message) {
  return base::Error(base::Sprintf("invalid skill_disclosure: %s", message));
}

// The shortest text that reads back to the same double, with an exponent outside -4..5.
std::string shortestFloat(double f) {
  // strtod turns a number too large for a double, such as 1e999, into infinity, which is spelled
  // out here with its sign.
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return base::Sprintf("%g", f);
}

// A null counts as the empty list.
base::Result<const legacycodec::List*> listOf(const Any* v) {
  // Static because its address is returned. For a real list the pointer leads into the parsed
  // value and is good only as long as that value lives.
  static const legacycodec::List kEmpty;
  if (v == nullptr || v->IsNull()) return &kEmpty;
  if (const legacycodec::List* l = v->AsList()) return l;
  return base::Unexpected(prefixed(codecInvalidType(*v, "a sequence")));
}

// A missing or null value leaves out as it was, so a fresh field stays the empty string.
base::Status stringOf(const Any* v, std::string& out) {
  if (v == nullptr || v->IsNull()) return base::OkStatus();
  if (const std::string* s = v->AsString()) {
    out = *s;
    return base::OkStatus();
  }
  return base::Unexpected(prefixed(codecInvalidType(*v, "a string")));
}

}  // namespace

std::string codecExpectedFields(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " or " + names[1];
  return "one of " + base::JoinStrings(names, ", ");
}

// Unknown fields are looked for before missing ones, so {"x":1} is answered with the unknown `x`
// and not with the missing `entries`.
std::string codecFieldError(const Object& object, const std::vector<std::string_view>& required,
                            const std::vector<std::string_view>& allowed_in) {
  // Without a list of its own for allowed names, the required names are also the only allowed
  // ones.
  const std::vector<std::string_view>& allowed = allowed_in.empty() ? required : allowed_in;
  // Object members are kept in byte order of their keys.
  for (const auto& [key, value] : object) {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    std::vector<std::string> ticked;
    for (std::string_view name : allowed) ticked.push_back("`" + std::string(name) + "`");
    return base::Sprintf("unknown field `%s`, expected %s", key, codecExpectedFields(ticked));
  }
  for (std::string_view name : required) {
    if (!object.Contains(name)) return base::Sprintf("missing field `%s`", name);
  }
  return "";
}

std::string codecInvalidType(const Any& value, std::string_view expected) {
  std::string found;
  switch (value.kind()) {
    case Any::Kind::kBool:
      found = *value.AsBool() ? "boolean `true`" : "boolean `false`";
      break;
    case Any::Kind::kNumber: {
      const std::string& text = value.AsNumber()->text;
      // The spelling decides, not the value: 5 is an integer, while 1.0 has a point and is
      // reported as floating point `1`.
      if (text.find_first_of(".eE") == std::string::npos) {
        found = "integer `" + text + "`";
      } else {
        found = "floating point `" + shortestFloat(std::strtod(text.c_str(), nullptr)) + "`";
      }
      break;
    }
    case Any::Kind::kString:
      found = base::Sprintf("string %q", *value.AsString());
      break;
    case Any::Kind::kList:
      found = "sequence";
      break;
    case Any::Kind::kObject:
    case Any::Kind::kOrdered:
      found = "map";
      break;
    default:
      found = "null";
  }
  return base::Sprintf("invalid type: %s, expected %s", found, expected);
}

base::Result<std::optional<skillDisclosureScope>> parseSkillDisclosure(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  // nullopt means that no scope was given and lets the caller turn to discovery. Two empty lists
  // are different: they yield a scope that is present but empty.
  if (trimmed.empty() || trimmed == "null") return std::nullopt;
  // Text that cannot be read is described as null.
  const Any top = legacycodec::Parse(trimmed).value_or(Any());
  const Object* obj = top.AsObject();
  if (obj == nullptr) return base::Unexpected(prefixed(codecInvalidType(top, "struct AgentRunSkillDisclosure")));
  // Both keys must be present, but their values may be null, which listOf reads as an empty list.
  if (std::string msg = codecFieldError(*obj, {"entries", "allowed_roots"}); !msg.empty()) {
    return base::Unexpected(prefixed(msg));
  }
  // Both pointers lead into top, which has to outlive the loops below.
  MOLVEK_ASSIGN_OR_RETURN(const legacycodec::List* entries, listOf(obj->Find("entries")));
  MOLVEK_ASSIGN_OR_RETURN(const legacycodec::List* roots, listOf(obj->Find("allowed_roots")));

  skillDisclosureScope scope;
  for (const Any& e : *entries) {
    const Object* eo = e.AsObject();
    if (eo == nullptr) return base::Unexpected(prefixed(codecInvalidType(e, "struct AgentRunSkillEntry")));
    // The third list makes disable_auto_invocation optional: it is allowed but not required.
    if (std::string msg = codecFieldError(*eo, {"name", "file_path"}, {"name", "file_path", "disable_auto_invocation"});
        !msg.empty()) {
      return base::Unexpected(prefixed(msg));
    }
    registry::DisclosureEntry entry;
    MOLVEK_RETURN_IF_ERROR(stringOf(eo->Find("name"), entry.Name));
    MOLVEK_RETURN_IF_ERROR(stringOf(eo->Find("file_path"), entry.FilePath));
    if (const Any* d = eo->Find("disable_auto_invocation"); d != nullptr && !d->IsNull()) {
      if (d->AsBool() == nullptr) return base::Unexpected(prefixed(codecInvalidType(*d, "a boolean")));
      entry.DisableAutoInvocation = *d->AsBool();
    }
    scope.entries.push_back(std::move(entry));
  }
  for (const Any& r : *roots) {
    std::string root;
    MOLVEK_RETURN_IF_ERROR(stringOf(&r, root));
    scope.roots.push_back(std::move(root));
  }
  // Paths are judged after all types, so a wrong type in a later entry is reported ahead of a
  // relative path in an earlier one. A null file_path has become the empty string by now and fails
  // here.
  auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  const bool roots_ok = std::all_of(scope.roots.begin(), scope.roots.end(), absolute);
  const bool paths_ok = std::all_of(scope.entries.begin(), scope.entries.end(),
                                    [&](const registry::DisclosureEntry& e) { return absolute(e.FilePath); });
  if (!roots_ok || !paths_ok) return base::Unexpected(base::Error("skill_disclosure paths must be absolute"));
  return scope;
}

skillDisclosureScope discoverSkillScope(std::string_view cwd, std::string_view data_dir) {
  skills::DiscoveryOptions o;
  o.UserSkillsDir = skills::defaultUserSkillsDir(data_dir);
  o.ProjectSkillsDir = base::Join(cwd, ".agents/skills");
  skillDisclosureScope scope;
  // Each skill adds one entry and one root, so the two lists run in parallel.
  for (const skills::SkillSummary& s : skills::DiscoverSummaries(o)) {
    scope.entries.push_back({.Name = s.name, .FilePath = s.file_path, .DisableAutoInvocation = s.disable_auto_invocation});
    scope.roots.push_back(base::Dir(s.file_path));
  }
  return scope;
}

base::Result<tools::ToolPtr> headlessSkillTool(const RawParamMap& raw, std::string_view cwd,
                                               std::shared_ptr<registry::Store> store, std::string_view data_dir) {
  const RawJSON* given = RawParam(raw, "skill_disclosure");
  auto parsed = parseSkillDisclosure(given ? given->view() : std::string_view());
  if (!parsed) return base::Unexpected(RunError(-2, parsed.error().Message()));
  skillDisclosureScope scope;
  if (*parsed) {
    scope = std::move(**parsed);
  } else {
    scope = discoverSkillScope(cwd, data_dir);
    // Only an empty discovery ends without a tool; an explicit empty scope goes on and gets a tool
    // with no entries.
    if (scope.entries.empty()) return tools::ToolPtr();
  }
  // Asked after parsing, so a malformed skill_disclosure fails the run even when load_skill is
  // switched off.
  if (auto off = tools::BuiltinDisabledByConfig(raw, data_dir); off && off->contains("load_skill")) return tools::ToolPtr();
  auto disclosure =
      std::make_shared<registry::Disclosure>(std::move(scope.entries), std::move(scope.roots), std::move(store));
  return tools::ToolPtr(std::make_shared<registry::LoadSkillTool>(std::move(disclosure)));
}

}  // namespace molvek::assembly
