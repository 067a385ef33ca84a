// The one reading of a tool call's keys that every check before a tool and the tool share.
//
//   if (std::string bad = InputKeySpellingError(tool->Spec(), call.Input.view()); !bad.empty()) {
//     return ErrorResult(std::move(bad));
//   }
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/tools/tool.h"

namespace molvek::tools {

// Why a call's input cannot go to the tool: a top-level key given twice (also in another letter
// case), or a key that names a property of the input schema in another letter case. The tools
// decode keys case-insensitively while the permission, workspace and bot checks look them up
// exactly, so such input would be checked as one thing and run as another. Empty when the keys
// are sound; input that is not a JSON object is left to the tool.
std::string InputKeySpellingError(const ToolSpec& spec, std::string_view input);

// The keys of a tool call whose string value names a file or folder, and those whose list of
// strings does: one list, read by the permission's risk classification and the bot's pinned
// workspace alike. The first eleven are the classification's own order.
inline constexpr std::array<std::string_view, 23> kPathInputKeys = {
    "path",   "file_path", "filePath", "file",     "target",      "directory",  "dir",
    "cwd",    "source",    "destination", "workdir", "filepath",  "working_directory",
    "root",   "src",       "dest",     "dst",      "output",      "output_path", "input_path",
    "filename", "from",    "to"};
inline constexpr std::array<std::string_view, 2> kPathArrayKeys = {"paths", "files"};

// The input keys a model may not set on command tools; only the permission gate writes them.
// One list: the gate drops the model's before it sets its own, a command tool that no gate
// passed drops them all, and a pinned bot's command sandbox drops them before it sets its own.
inline constexpr std::array<std::string_view, 9> userSandboxControlKeys = {
    "approval_policy", "executionProfile", "execution_profile", "sandboxMode", "sandbox_mode",
    "networkPolicy",   "network_policy",   "trusted_python_project_roots",    "authorized_execution_cwd"};

// Whether key is one of kPathInputKeys.
constexpr bool IsPathInputKey(std::string_view key) {
  for (std::string_view k : kPathInputKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace molvek::tools
