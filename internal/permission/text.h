// String helpers with Go's strings semantics (Unicode white space, simple case mapping), used
// where the permission rules trim, split or lower-case text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::permission {

// unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the Unicode space separators.
bool IsUnicodeSpace(char32_t r);
// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// strings.Fields: the runs of non-space characters.
std::vector<std::string_view> Fields(std::string_view s);
// strings.ToLower: simple lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);
// strings.EqualFold: equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Joins with a separator.
std::string JoinStrings(const std::vector<std::string_view>& parts, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// RE2 matches no character class against an invalid UTF-8 byte, where the rules expect such a
// byte to count as one (replacement) character: text that is not valid UTF-8 is matched in its
// repaired form (each invalid byte becoming U+FFFD), kept in storage.
std::string_view RepairUTF8(std::string_view s, std::string& storage);

}  // namespace molvek::permission
