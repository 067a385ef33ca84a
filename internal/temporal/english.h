// English date and time expressions, with the language-neutral numeric forms (ISO dates and
// date-times, slash dates, clock times), resolved against a reference instant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/temporal/calendar.h"

namespace molvek::temporal {

// Every candidate of the English patterns in `text`, pattern by pattern in their fixed order
// and, within one pattern, in text order. Overlapping candidates of different patterns are
// all kept. Pure: no clock, no state.
std::vector<timeEntity> parseEnglishEntities(std::string_view text, const Instant& ref);

// Patterns of the English parser that failed to compile, as "name: error" (empty when all
// compiled; a test holds it so).
std::vector<std::string> englishPatternErrors();

}  // namespace molvek::temporal
