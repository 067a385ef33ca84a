#include "internal/prompt/temporal_facts.h"

namespace molvek::prompt {

Decoder decCalendarFacts(CalendarFacts& c) {
  return [&c](const Any& v) {
    return decodeStruct(v, "struct CalendarFacts", false, true,
                        {required("kind", legacycodec::String(c.Kind)), required("year_offset", decInt64(c.YearOffset)),
                         required("month_offset", decInt64(c.MonthOffset)), required("ordinal", decInt64(c.Ordinal)),
                         required("weekday", decInt64(c.Weekday))});
  };
}

Decoder decTemporalFacts(TemporalFacts& t) {
  return [&t](const Any& v) {
    return decodeStruct(
        v, "struct TemporalFacts", false, true,
        {required("matched", legacycodec::Bool(t.Matched)), option("kind", legacycodec::OptString(t.Kind)),
         option("scope", legacycodec::OptString(t.Scope)), required("language", legacycodec::String(t.Language)),
         required("normalized_query_text", legacycodec::String(t.NormalizedQueryText)),
         required("reference_date", legacycodec::String(t.ReferenceDate)),
         required("reference_time", legacycodec::String(t.ReferenceTime)),
         required("reference_weekday", legacycodec::String(t.ReferenceWeekday)),
         option("target_date", legacycodec::OptString(t.TargetDate)),
         option("target_time", legacycodec::OptString(t.TargetTime)),
         option("target_weekday", legacycodec::OptString(t.TargetWeekday)),
         required("timezone", legacycodec::String(t.Timezone)),
         required("target_time_is_authoritative", legacycodec::Bool(t.TargetTimeIsAuthoritative)),
         option("matched_expression", legacycodec::OptString(t.MatchedExpression)),
         option("calendar_compute_metadata", decOptStruct(t.CalendarComputeMetadata, decCalendarFacts))});
  };
}

}  // namespace molvek::prompt
