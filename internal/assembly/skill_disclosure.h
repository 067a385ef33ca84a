// The load_skill tool of a headless run entry: its scope is the request's strict
// `skill_disclosure`, or what skill discovery finds in the default folders.
//
//   MOLVEK_ASSIGN_OR_RETURN(tools::ToolPtr t, headlessSkillTool(raw, cwd, store, data_dir));   // null: no tool
//   auto scope = parseSkillDisclosure(R"({"entries":[],"allowed_roots":[]})");
//   // error texts as "invalid skill_disclosure: missing field `allowed_roots`"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/legacycodec/value.h"
#include "internal/registry/disclosure.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct skillDisclosureScope {
  std::vector<registry::DisclosureEntry> entries;
  std::vector<std::string> roots;
};

// nullopt for an absent, blank or null value.
base::Result<std::optional<skillDisclosureScope>> parseSkillDisclosure(std::string_view raw);
// The skills of the user folder of data_dir (the default one for a blank data_dir) and of
// .agents/skills in cwd, each with its folder.
skillDisclosureScope discoverSkillScope(std::string_view cwd, std::string_view data_dir = {});
// Null when no skill is in scope or load_skill is turned off in the configuration (config_path,
// else config.toml of data_dir); an error (run error -2) for a malformed skill_disclosure.
base::Result<tools::ToolPtr> headlessSkillTool(const RawParamMap& raw, std::string_view cwd,
                                               std::shared_ptr<registry::Store> store, std::string_view data_dir);

// "unknown field `k`, expected ..." or "missing field `k`"; empty when the keys fit.
std::string codecFieldError(const legacycodec::Object& object, const std::vector<std::string_view>& required,
                            const std::vector<std::string_view>& allowed = {});
// `a`; `a` or `b`; one of `a`, `b`, `c` (names already in backticks).
std::string codecExpectedFields(const std::vector<std::string>& names);
// "invalid type: <what was found>, expected <expected>".
std::string codecInvalidType(const legacycodec::Any& value, std::string_view expected);

}  // namespace molvek::assembly
