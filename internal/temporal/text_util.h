// Small text helpers shared by the expression parsers, with Go's string semantics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvek::temporal::textutil {

// Unicode white space as Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// Unicode simple lower-casing (Go's strings.ToLower).
std::string Lower(std::string_view s);
// Runs of white space collapsed to one blank, the ends trimmed (strings.Fields joined by " ").
std::string CollapseSpace(std::string_view s);
// Go's strconv.Atoi: an optional sign and decimal digits; nullopt when empty, malformed or
// beyond 64 bits.
std::optional<std::int64_t> Atoi(std::string_view s);

}  // namespace molvek::temporal::textutil
