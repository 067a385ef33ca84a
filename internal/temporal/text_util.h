// Small text helpers shared by the expression parsers, with Go's string semantics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace molvek::temporal::textutil {

using base::IsSpace;
using base::TrimSpace;
// Unicode simple lower-casing (Go's strings.ToLower), except that an invalid byte stays as it
// is, so byte offsets found in the lowered text hold in the original.
std::string Lower(std::string_view s);
// Runs of white space collapsed to one blank, the ends trimmed (strings.Fields joined by " ").
std::string CollapseSpace(std::string_view s);
// Go's strconv.Atoi: an optional sign and decimal digits; nullopt when empty, malformed or
// beyond 64 bits.
std::optional<std::int64_t> Atoi(std::string_view s);

}  // namespace molvek::temporal::textutil
