// The fixed list of built-in rules (writes inside the workspace allowed, credential and system
// folders protected, destructive commands blocked, process execution asked about) and the
// matching of rules and session grants against a call.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/policy_engine.h"

namespace re2 {
class RE2;
}

namespace molvek::permission {

enum class matcherKind : int {
  kPathGlob = 0,
  kCommandPattern = 1,
  kAlways = 2,
  kDownloadThenRun = 3,  // the command runs a file it downloads (runsDownloadedFile)
};

struct rule {
  std::vector<std::string_view> tools;  // policy subjects the rule applies to
  matcherKind kind = matcherKind::kAlways;
  std::string glob;                     // kPathGlob; may begin with "~" and hold "${workspace}"
  const re2::RE2* re = nullptr;         // kCommandPattern
  Decision action;
  std::string description;

  // The call's subject, canonical target path, command text and boundary root.
  bool matches(std::string_view tool, std::string_view path, bool has_path, std::string_view command,
               bool has_command, std::string_view workspace) const;
};

// The rules in the order they are consulted.
std::span<const rule> builtinRules();

// Whether a session grant covers the call (its action and fingerprint are not looked at).
bool matches(const sessionGrant& g, std::string_view tool, std::string_view path, bool has_path,
             std::string_view command, bool has_command);

}  // namespace molvek::permission
