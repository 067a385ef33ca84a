// Chinese date and time expressions, in simplified and traditional characters with a few
// Cantonese words, resolved against a reference instant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/temporal/calendar.h"

namespace molvek::temporal {

// Every candidate of the Chinese patterns in `text`, pattern by pattern in their fixed order
// and, within one pattern, in text order. Pure: no clock, no state.
std::vector<timeEntity> parseChineseEntities(std::string_view text, const Instant& ref);

// The value of one Chinese digit character (〇 and 零 0 to 九 9, 两 and 兩 2, 十 10).
std::optional<int> chineseDigit(std::string_view ch);
// The weekday a character names after 星期, 周 and the like: 一 1 to 六 6, 日 and 天 0.
std::optional<int> parseWeekdaySundayZero(std::string_view ch);

// Patterns of the Chinese parser that failed to compile, as "name: error".
std::vector<std::string> chinesePatternErrors();

}  // namespace molvek::temporal
