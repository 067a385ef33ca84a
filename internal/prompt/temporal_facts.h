// The resolution of the user's message that a client passes back, unchanged, as the facts of
// the temporal desktop slots. The values are kept as received; none is checked against the
// resolver's enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/prompt/codec.h"

namespace molvek::prompt {

struct CalendarFacts {
  std::string Kind;
  std::int64_t YearOffset = 0;
  std::int64_t MonthOffset = 0;
  std::int64_t Ordinal = 0;
  std::int64_t Weekday = 0;
};

struct TemporalFacts {
  bool Matched = false;
  std::optional<std::string> Kind;
  std::optional<std::string> Scope;
  std::string Language;
  std::string NormalizedQueryText;
  std::string ReferenceDate;
  std::string ReferenceTime;
  std::string ReferenceWeekday;
  std::optional<std::string> TargetDate;
  std::optional<std::string> TargetTime;
  std::optional<std::string> TargetWeekday;
  std::string Timezone;
  bool TargetTimeIsAuthoritative = false;
  std::optional<std::string> MatchedExpression;
  std::optional<CalendarFacts> CalendarComputeMetadata;
};

// Decoders of the records: unknown keys ignored, the list form accepted.
Decoder decCalendarFacts(CalendarFacts& target);
Decoder decTemporalFacts(TemporalFacts& target);

// The "## Temporal Context" block the model reads: the values as labelled lines, inserted as
// received, then the fixed instructions. Reads every field but Matched; never fails.
std::string temporalText(const TemporalFacts& facts);

}  // namespace molvek::prompt
