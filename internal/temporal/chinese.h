// Chinese date and time expressions, in simplified and traditional characters with a few
// Cantonese words, resolved against a reference instant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/temporal/calendar.h"

namespace molvek::temporal {

// Every candidate of the Chinese patterns in `text`, pattern by pattern in their fixed order
// and, within one pattern, in text order. Pure: no clock, no state.
std::vector<timeEntity> parseChineseEntities(std::string_view text, const Instant& ref);

// Patterns of the Chinese parser that failed to compile, as "name: error".
std::vector<std::string> chinesePatternErrors();

}  // namespace molvek::temporal
