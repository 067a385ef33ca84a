// The fixed list of built-in rules (writes inside the workspace allowed, credential and system
// folders protected, destructive commands blocked, process execution asked about) and the
// matching of rules and session grants against a call.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/policy_engine.h"
#include "internal/permission/vocabulary.h"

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

// The policy subjects whose answer carries the contents of the files they read.
inline constexpr auto contentSubjects =
    MakeWordSet("read", "grep", "preview_file", "preview_media", "ocr", "office_convert");

// Why a content tool's call may not read unasked: a credential it would read (named, reached
// through a link, or inside a folder a grep descends into), or this program's own folders.
struct contentHazard {
  bool programFolder = false;  // inside this program's data: refused, never asked
  std::string reason;
};
// This program's data folders, and the folders inside them that the tools may read.
struct programFolders {
  std::vector<std::string> hidden;
  std::vector<std::string> open;
};
// The hazard of a call of a content subject, or nullopt when it reads only ordinary files.
// boundary is the canonical workspace (or working folder).
std::optional<contentHazard> contentReadHazard(std::string_view subject, const ToolInput& input,
                                               std::string_view working_dir, std::string_view boundary,
                                               const programFolders& folders);

}  // namespace molvek::permission
