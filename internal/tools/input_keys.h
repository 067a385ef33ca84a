// The one reading of a tool call's keys that every check before a tool and the tool share.
//
//   if (std::string bad = InputKeySpellingError(tool->Spec(), call.Input.view()); !bad.empty()) {
//     return ErrorResult(std::move(bad));
//   }
#pragma once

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

}  // namespace molvek::tools
