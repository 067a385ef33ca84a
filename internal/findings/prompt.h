// The prompts that ask the assistant to verify and handle recorded findings.
#pragma once

#include <string>
#include <vector>

#include "internal/findings/entry.h"

namespace molvek::findings {

// Empty for no entries.
std::string BuildHandlingPrompt(const std::vector<Entry>& entries);
// The first message of a finding's own session; an untrusted source fences the finding's
// text as data.
std::string BuildFindingSessionPrompt(const Entry& entry, bool untrusted_source);

std::string indentBlock(std::string_view text, std::string_view prefix);

}  // namespace molvek::findings
