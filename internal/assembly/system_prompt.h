// The base system prompt of a run: the caller's `system_prompt` (a text, or slots around a
// rendered preset) and the preset that `prompt` may name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::assembly {

// The plain reading of `system_prompt`: empty or null gives "", a string its text, an object
// its non-empty `replace`, else its non-empty `prefix` and `append` joined by a blank line.
// Other JSON kinds fail with "invalid system_prompt format".
base::Result<std::string> parseSystemPrompt(std::string_view raw);

// The base system prompt from the raw `system_prompt` and `prompt` parameters. A desktop
// preset is rendered only when desktop_allowed (runs that are not hosted); a desktop preset so
// rendered, or a web preset, that does not decode fails with "invalid prompt: ...".
base::Result<std::string> assembleSystemPrompt(std::string_view raw_system_prompt, std::string_view raw_prompt,
                                               bool desktop_allowed);

}  // namespace molvek::assembly
