// All candidates of a message: the English parser's for every language, then the Chinese
// parser's for Chinese text, ordered by position.
#pragma once

#include <string_view>
#include <vector>

#include "internal/temporal/calendar.h"

namespace molvek::temporal {

enum class TemporalLanguage { En, ZhHans, ZhHant, Unknown };

// Sorted stably by start, then end: candidates with the same span keep English before Chinese
// and, within one parser, the order of production.
std::vector<timeEntity> parseTimeEntities(std::string_view text, const Instant& ref, TemporalLanguage language);

}  // namespace molvek::temporal
