// Go's strings functions with their Unicode rules, for texts whose trimming, splitting and case
// must match what stored data and clients expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::base {

// unicode.IsSpace.
bool IsSpace(char32_t r);
// strings.TrimSpace: Unicode white space off both ends (invalid UTF-8 is not space).
std::string_view TrimSpace(std::string_view s);
// strings.Fields: the runs between Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
// strings.ToLower / ToUpper: the simple per-character case mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// A switch read from an environment variable, flag or query: 1, on, yes or true, in any case,
// with white space around; anything else is off.
bool IsTruthy(std::string_view s);
// strings.Join.
std::string JoinStrings(const std::vector<std::string_view>& parts, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace molvek::base
