#include "internal/prompt/temporal_facts.h"

#include <fmt/format.h>

#include <array>
#include <utility>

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

namespace {

// The label of value among pairs compared exactly, else fallback.
template <std::size_t N>
std::string_view label(const std::string* value,
                       const std::array<std::pair<std::string_view, std::string_view>, N>& pairs,
                       std::string_view fallback) {
  if (value == nullptr) return fallback;
  for (const auto& [from, to] : pairs) {
    if (*value == from) return to;
  }
  return fallback;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kScopeLabels{
    {{"Current", "current"}, {"Relative", "relative"}, {"CalendarCompute", "calendar_compute"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKindLabels{
    {{"Date", "date"}, {"Time", "time"}, {"Datetime", "datetime"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLanguageLabels{
    {{"En", "en"}, {"ZhHans", "zh-Hans"}, {"ZhHant", "zh-Hant"}}};

bool presentNonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::string temporalText(const TemporalFacts& f) {
  const std::string_view scope = label(f.Scope ? &*f.Scope : nullptr, kScopeLabels, "unsupported");
  const std::string_view kind = label(f.Kind ? &*f.Kind : nullptr, kKindLabels, "unknown");
  const std::string_view language = label(&f.Language, kLanguageLabels, "unknown");

  std::string out;
  auto line = [&out](std::string_view name, std::string_view value) {
    out += "- ";
    out += name;
    out += ": ";
    out += value;
    out += '\n';
  };
  out += "## Temporal Context\n\n";
  out += "The following temporal snapshot was resolved by the Legacy temporal resolver and is authoritative for "
         "this request:\n";
  line("TEMPORAL_SCOPE", scope);
  line("TEMPORAL_KIND", kind);
  line("USER_LANGUAGE_HINT", language);
  line("NORMALIZED_QUERY_TEXT", f.NormalizedQueryText);
  line("REFERENCE_DATE", f.ReferenceDate);
  if (kind == "time" || kind == "datetime" || presentNonEmpty(f.TargetTime)) line("REFERENCE_TIME", f.ReferenceTime);
  line("REFERENCE_WEEKDAY", f.ReferenceWeekday);
  line("TARGET_TIMEZONE", f.Timezone);
  const std::pair<std::string_view, const std::optional<std::string>*> targets[] = {
      {"TARGET_DATE", &f.TargetDate},
      {"TARGET_TIME", &f.TargetTime},
      {"TARGET_WEEKDAY", &f.TargetWeekday},
      {"MATCHED_TEMPORAL_EXPRESSION", &f.MatchedExpression}};
  for (const auto& [name, value] : targets) {
    if (presentNonEmpty(*value)) line(name, **value);
  }
  if (scope == "relative" || kind == "time") {
    line("TARGET_TIME_IS_AUTHORITATIVE", f.TargetTimeIsAuthoritative ? "true" : "false");
  }
  if (scope == "calendar_compute" && f.CalendarComputeMetadata) {
    const CalendarFacts& c = *f.CalendarComputeMetadata;
    line("CALENDAR_QUERY_KIND", c.Kind);
    line("CALENDAR_YEAR_OFFSET", fmt::format("{}", c.YearOffset));
    line("CALENDAR_MONTH_OFFSET", fmt::format("{}", c.MonthOffset));
    line("CALENDAR_ORDINAL", fmt::format("{}", c.Ordinal));
    line("CALENDAR_WEEKDAY", fmt::format("{}", c.Weekday));
  }
  out +=
      "If TEMPORAL_SCOPE is current, answer from the reference values.\n"
      "If TEMPORAL_SCOPE is relative, answer from the target values and use the reference values only as supporting "
      "context.\n"
      "If TEMPORAL_SCOPE is calendar_compute, answer from the target date as a deterministic calendar computation "
      "result.\n"
      "If TARGET_TIME_IS_AUTHORITATIVE is false, do not present a specific target clock time as a factual answer.\n"
      "Use this context to answer the user in the user's language.\n"
      "Do not call another tool just to re-check the date or time.";
  return out;
}

}  // namespace molvek::prompt
