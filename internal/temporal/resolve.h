// The temporal resolver: finds the one date or time expression of a user's message that
// matters, resolves it against the user's local reference time, and answers the fixed record
// a client passes back to the prompt as its temporal facts. Also the "temporal.resolve"
// method around it.
//
//   Instant ref = *FixedOffsetDatetime("Asia/Shanghai", "2025-03-05T10:00:00");
//   TemporalResolution r = ResolveTemporal("明天下午3点开会", ref, "Asia/Shanghai", {});
//   // r.Matched, r.Kind == Time, r.TargetDate "2025-03-06", r.TargetTime "15:00"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/temporal/calendar.h"
#include "internal/temporal/entities.h"

namespace molvek::temporal {

enum class TemporalKind { Date, Time, Datetime };
enum class TemporalScope { Current, Relative, CalendarCompute, Unsupported };

inline constexpr std::pair<TemporalLanguage, std::string_view> kTemporalLanguageNames[] = {
    {TemporalLanguage::En, "En"},
    {TemporalLanguage::ZhHans, "ZhHans"},
    {TemporalLanguage::ZhHant, "ZhHant"},
    {TemporalLanguage::Unknown, "Unknown"}};
inline constexpr std::pair<TemporalKind, std::string_view> kTemporalKindNames[] = {
    {TemporalKind::Date, "Date"}, {TemporalKind::Time, "Time"}, {TemporalKind::Datetime, "Datetime"}};
inline constexpr std::pair<TemporalScope, std::string_view> kTemporalScopeNames[] = {
    {TemporalScope::Current, "Current"},
    {TemporalScope::Relative, "Relative"},
    {TemporalScope::CalendarCompute, "CalendarCompute"},
    {TemporalScope::Unsupported, "Unsupported"}};

struct ResolveOptions {
  TemporalLanguage LocaleHint = TemporalLanguage::Unknown;  // Unknown: detect from the text
};

struct CalendarComputeMetadata {
  std::string Kind = "nth_weekday_of_month";
  std::int64_t YearOffset = 0;
  std::int64_t MonthOffset = 0;  // months from the reference's month
  std::int64_t Ordinal = 0;      // 1 for the first, -1 for the last
  std::int64_t Weekday = 0;      // Sunday 0

  bool operator==(const CalendarComputeMetadata&) const = default;
};

// Dates are YYYY-MM-DD, clock times HH:MM (24-hour), weekdays English names, all read at the
// reference's fixed offset.
struct TemporalResolution {
  bool Matched = false;
  std::optional<TemporalKind> Kind;
  TemporalScope Scope = TemporalScope::Unsupported;
  TemporalLanguage Language = TemporalLanguage::Unknown;
  std::string NormalizedQueryText;
  std::string ReferenceDate;
  std::string ReferenceTime;
  std::string ReferenceWeekday;
  std::optional<std::string> TargetDate;
  std::optional<std::string> TargetTime;  // only for clock-time grains
  std::optional<std::string> TargetWeekday;
  std::string Timezone;  // as the caller sent it
  bool TargetTimeIsAuthoritative = false;
  std::optional<std::string> MatchedExpression;
  std::optional<temporal::CalendarComputeMetadata> CalendarComputeMetadata;

  bool operator==(const TemporalResolution&) const = default;
};

// "en", "zh-Hans" and "zh-Hant", compared exactly; anything else, or none, is Unknown.
TemporalLanguage ParseLocaleHint(const std::optional<std::string>& hint);

// Never fails: what cannot be resolved answers the unmatched record.
TemporalResolution ResolveTemporal(std::string_view text, const Instant& referenceTime, std::string_view timezone,
                                   const ResolveOptions& opts);

// "temporal.resolve": params {text, reference_time, timezone, locale_hint?}; answers the
// resolution or error -2.
protocol::Response HandleResolve(const base::Context& ctx, const protocol::Request& req);

// --- Steps of the pipeline, exposed for tests ---

// Unicode white space off both ends, then every ideographic space made an ordinary one.
std::string normalizeText(std::string_view s);
TemporalLanguage detectLanguage(std::string_view normalized);
TemporalResolution emptyResolution(TemporalLanguage language, std::string_view normalized, const Instant& ref,
                                   std::string_view timezone);
void applyTimePoint(TemporalResolution& res, const resolvedPoint& point, const Instant& ref);
bool sameTemporalBucket(const Instant& a, const Instant& b, grain g);
std::string formatWeekday(const Instant& t);
bool requiresAuthoritativeClockTime(std::string_view input, TemporalLanguage language);
bool preservesExplicitDate(std::string_view expression, const std::optional<std::string>& targetDate);
bool preservesExplicitWeekday(std::string_view expression, const std::optional<std::string>& targetDate);
std::optional<TemporalResolution> tryResolveCalendarCompute(std::string_view input, TemporalLanguage language,
                                                            const Instant& ref, std::string_view timezone);
bool looksLikeCalendarComputeQuery(std::string_view input, TemporalLanguage language);
std::optional<std::int64_t> parseMonthOffset(std::string_view raw);
std::optional<std::int64_t> parseChineseNumber(std::string_view raw);

}  // namespace molvek::temporal

template <>
struct molvek::base::JsonCodec<molvek::temporal::TemporalLanguage>
    : JsonEnumCodec<molvek::temporal::TemporalLanguage, molvek::temporal::kTemporalLanguageNames> {};
template <>
struct molvek::base::JsonCodec<molvek::temporal::TemporalKind>
    : JsonEnumCodec<molvek::temporal::TemporalKind, molvek::temporal::kTemporalKindNames> {};
template <>
struct molvek::base::JsonCodec<molvek::temporal::TemporalScope>
    : JsonEnumCodec<molvek::temporal::TemporalScope, molvek::temporal::kTemporalScopeNames> {};

template <>
struct molvek::base::JsonFields<molvek::temporal::CalendarComputeMetadata> {
  using T = molvek::temporal::CalendarComputeMetadata;
  static constexpr std::string_view kName = "CalendarComputeMetadata";
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &T::Kind), JsonField("year_offset", &T::YearOffset),
                      JsonField("month_offset", &T::MonthOffset), JsonField("ordinal", &T::Ordinal),
                      JsonField("weekday", &T::Weekday));
};

template <>
struct molvek::base::JsonFields<molvek::temporal::TemporalResolution> {
  using T = molvek::temporal::TemporalResolution;
  static constexpr std::string_view kName = "TemporalResolution";
  static constexpr auto kFields = std::make_tuple(
      JsonField("matched", &T::Matched), JsonField("kind", &T::Kind), JsonField("scope", &T::Scope),
      JsonField("language", &T::Language), JsonField("normalized_query_text", &T::NormalizedQueryText),
      JsonField("reference_date", &T::ReferenceDate), JsonField("reference_time", &T::ReferenceTime),
      JsonField("reference_weekday", &T::ReferenceWeekday), JsonField("target_date", &T::TargetDate),
      JsonField("target_time", &T::TargetTime), JsonField("target_weekday", &T::TargetWeekday),
      JsonField("timezone", &T::Timezone), JsonField("target_time_is_authoritative", &T::TargetTimeIsAuthoritative),
      JsonField("matched_expression", &T::MatchedExpression),
      JsonField("calendar_compute_metadata", &T::CalendarComputeMetadata));
};
