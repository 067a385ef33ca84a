// Small text helpers of the tools package with Go's Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace molvek::tools {

// unicode.IsSpace.
bool IsUnicodeSpace(char32_t r);
// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// strings.ToLower: the simple Unicode lower-case mapping per character; invalid bytes become
// U+FFFD.
std::string ToLowerUnicode(std::string_view s);

}  // namespace molvek::tools
