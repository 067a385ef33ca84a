/*
 * Turns a message into one date or time record by trying two routes in a fixed order. The text is
 * normalized and given a language, then a Chinese "nth weekday of a month" question is computed
 * directly; failing that, the entity parsers offer candidates and the longest one is resolved
 * against the reference time. Checks then compare the result with dates, weekdays and clock
 * questions written in the text, and a failed check yields the unmatched record instead of a
 * doubtful answer. The request handler validates its parameters, builds the reference instant and
 * runs this pipeline. The only shared state is a set of compiled patterns that is read after its
 * first use.
 */
#include "internal/temporal/resolve.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/temporal/chinese.h"
#include "internal/temporal/text_util.h"
#include "internal/temporal/zone.h"

namespace molvek::temporal {
namespace {

// With logging off, RE2 prints nothing about a pattern it cannot compile; such a pattern just
// stops matching, so test an edited one.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, then only read.
struct ResolvePatterns {
  // Must stay the first member: members are initialized in declaration order, and the patterns
  // below read it.
  const re2::RE2::Options opts = PatternOptions();
  const re2::RE2 explicitDateRegex{R"([0-9]{4}-[0-9]{2}-[0-9]{2})", opts};
  // Group 1 is the weekday character, which preservesExplicitWeekday compares with the target
  // date.
  const re2::RE2 explicitWeekdayRegex{R"((?:周|週|星期|礼拜|禮拜)([一二三四五六日天]))", opts};
  // Anchored at both ends, so 下周三 matches but 下周三下午 does not and keeps its clock time.
  const re2::RE2 weekdayDateOnlyRegex{R"(^(?:上|下|本|这|這)?(?:个|個)?(?:周|週|星期|礼拜|禮拜)[一二三四五六日天]$)",
                                      opts};
  // Group 1 is the optional month or year prefix, group 2 the ordinal, group 3 the weekday:
  // 下个月第二个星期三 gives 下个月, 二 and 三. The leading ^ and trailing .*$ make a match cover the whole
  // input.
  const re2::RE2 calendarComputeRegex{
      R"(^(?:(去年|明年|今年|上个月|上個月|下个月|下個月|这个月|這個月|本月|(?:[一二三四五六七八九十两兩\d]+)(?:个|個)?(?:年|月)[前后後])的?)?(?:第)?([一二三四五六七八九十两兩\d]+|最后一?|最後一?)(?:个|個)?(?:星期|周|週)([一二三四五六日天]).*$)",
      opts};
};

// A function-local static: the first call compiles the patterns, and the language guarantees that
// this happens once even when threads arrive together.
const ResolvePatterns& Patterns() {
  static const ResolvePatterns p;
  return p;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Scanning resumes after the replaced piece, so inserted text is not searched again. The part to
// replace must not be empty: an empty one is found at the same place forever and the loop would
// not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0;;) {
    const std::size_t at = s.find(from, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
}

// The first up to two non-overlapping matches of re in s: how many there were and the
// groups of the first.
struct FirstMatches {
  // Stops at 2, which therefore means "two or more". The views below point into the searched text
  // and must not outlive it.
  int count = 0;
  std::array<std::string_view, 2> first{};  // whole match and group 1
};

// Asks RE2 for at most the whole match and group 1. The date pattern has no group, so n is 1 and
// first[1] stays empty; the weekday pattern fills both.
FirstMatches FindUpToTwo(const re2::RE2& re, std::string_view s) {
  FirstMatches m;
  const re2::StringPiece whole(s.data(), s.size());
  std::array<re2::StringPiece, 2> sub;
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 2);
  std::size_t pos = 0;
  while (m.count < 2 && pos <= s.size() && re.Match(whole, pos, s.size(), re2::RE2::UNANCHORED, sub.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(sub[0].data() - whole.data());
    if (m.count == 0) {
      m.first[0] = std::string_view(sub[0].data(), sub[0].size());
      if (n > 1 && sub[1].data() != nullptr) m.first[1] = std::string_view(sub[1].data(), sub[1].size());
    }
    ++m.count;
    // Both patterns never match empty text; the guard keeps the scan moving regardless.
    pos = start + std::max<std::size_t>(sub[0].size(), 1);
  }
  return m;
}

// Reads the date at the instant's own offset. The fixed padding matters because dates are compared
// as strings elsewhere; a year past 9999 simply takes more digits.
std::string formatDate(const Instant& t) {
  const CivilDate d = t.Date();
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

// Seconds are dropped, not rounded: 14:59:59 gives "14:59".
std::string formatClock(const Instant& t) { return fmt::format("{:02d}:{:02d}", t.Hour(), t.Minute()); }

bool isTraditionalHintChar(char32_t r) {
  static constexpr char32_t kHints[] = {U'個', U'幾', U'後', U'現', U'當', U'禮', U'號', U'這', U'週', U'間', U'麼', U'點'};
  for (char32_t h : kHints) {
    if (h == r) return true;
  }
  return false;
}

bool isChinese(TemporalLanguage l) { return l == TemporalLanguage::ZhHans || l == TemporalLanguage::ZhHant; }

// Day and every coarser grain fall to the default and become Date.
TemporalKind kindFromGrain(grain g) {
  switch (g) {
    case grainNoGrain:
      return TemporalKind::Datetime;
    case grainSecond:
    case grainMinute:
    case grainHour:
      return TemporalKind::Time;
    default:
      return TemporalKind::Date;
  }
}

// grainNoGrain is left out, so a Datetime result carries no TargetTime.
bool includesClockTime(grain g) { return g == grainSecond || g == grainMinute || g == grainHour; }

// ISO 8601 week-numbering year and week of a date.
std::pair<std::int64_t, std::int64_t> isoWeek(const Instant& t) {
  const CivilDate d = t.Date();
  const std::int64_t days = DaysFromCivil(d.year, d.month, d.day);
  const int iso_wd = t.Weekday() == 0 ? 7 : t.Weekday();  // Monday 1 to Sunday 7
  // An ISO week belongs to the year that holds its Thursday. For Monday 2024-12-30 the Thursday is
  // 2025-01-02, day 1 of its year counted from zero, so the result is week 1 of 2025.
  const CivilDate thursday = CivilFromDays(days - (iso_wd - 1) + 3);
  const std::int64_t yday = days - (iso_wd - 1) + 3 - DaysFromCivil(thursday.year, 1, 1);
  return {thursday.year, yday / 7 + 1};
}

// Length is counted in bytes, and >= lets the later of two equally long candidates win: sizes 6,
// 9, 9 pick the third. The pointer refers into the vector, which must outlive it; an empty vector
// gives null.
const timeEntity* selectPrimaryTimeEntity(const std::vector<timeEntity>& candidates) {
  const timeEntity* best = nullptr;
  for (const timeEntity& e : candidates) {
    if (best == nullptr || e.body.size() >= best->body.size()) best = &e;
  }
  return best;
}

bool isWeekdayDateOnly(std::string_view body) { return re2::RE2::FullMatch(body, Patterns().weekdayDateOnlyRegex); }

// Months are kept to a span that no year of the calendar leaves, so the sum cannot overflow.
constexpr std::int64_t kMaxMonthOffset = 12 * Instant::kMaxYear;

}  // namespace

TemporalLanguage ParseLocaleHint(const std::optional<std::string>& hint) {
  if (!hint) return TemporalLanguage::Unknown;
  if (*hint == "en") return TemporalLanguage::En;
  if (*hint == "zh-Hans") return TemporalLanguage::ZhHans;
  if (*hint == "zh-Hant") return TemporalLanguage::ZhHant;
  return TemporalLanguage::Unknown;
}

std::string normalizeText(std::string_view s) { return ReplaceAll(base::TrimSpace(s), "\u3000", " "); }

// One traditional hint character settles the answer and ends the scan. Otherwise Han outranks
// Latin letters, so "Meeting 明天" is ZhHans, and so is 明天下午開會, since none of its characters is in
// the hint list.
TemporalLanguage detectLanguage(std::string_view s) {
  bool han = false;
  bool letter = false;
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    if (isTraditionalHintChar(d.rune)) return TemporalLanguage::ZhHant;
    if (d.rune >= 0x4E00 && d.rune <= 0x9FFF) han = true;
    if ((d.rune >= 'a' && d.rune <= 'z') || (d.rune >= 'A' && d.rune <= 'Z')) letter = true;
  }
  if (han) return TemporalLanguage::ZhHans;
  if (letter) return TemporalLanguage::En;
  return TemporalLanguage::Unknown;
}

// The names are in the order of Weekday(), which counts from Sunday as 0 and indexes the array
// directly.
std::string formatWeekday(const Instant& t) {
  static constexpr std::array<std::string_view, 7> kNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
  return std::string(kNames[static_cast<std::size_t>(t.Weekday())]);
}

// Leaves Matched false and Scope Unsupported from the defaults, so this is the complete unmatched
// answer as well as the starting point for a matched one.
TemporalResolution emptyResolution(TemporalLanguage language, std::string_view normalized, const Instant& ref,
                                   std::string_view timezone) {
  TemporalResolution r;
  r.Language = language;
  r.NormalizedQueryText = std::string(normalized);
  r.ReferenceDate = formatDate(ref);
  r.ReferenceTime = formatClock(ref);
  r.ReferenceWeekday = formatWeekday(ref);
  r.Timezone = std::string(timezone);
  return r;
}

// Tells whether two readings fall in the same unit of the grain. No offset is converted here; the
// fields are compared as each instant reads them.
bool sameTemporalBucket(const Instant& a, const Instant& b, grain g) {
  const bool same_date = a.Year() == b.Year() && a.Month() == b.Month() && a.Day() == b.Day();
  switch (g) {
    case grainNoGrain:
    case grainSecond:
      return same_date && a.Hour() == b.Hour() && a.Minute() == b.Minute() && a.Second() == b.Second();
    case grainMinute:
      return same_date && a.Hour() == b.Hour() && a.Minute() == b.Minute();
    case grainHour:
      return same_date && a.Hour() == b.Hour();
    case grainDay:
      return same_date;
    case grainWeek:
      // Comparing the ISO year along with the week keeps 2024-12-30 and 2025-01-01 together, and
      // week 1 of different years apart.
      return isoWeek(a) == isoWeek(b);
    case grainMonth:
      return a.Year() == b.Year() && a.Month() == b.Month();
    case grainQuarter:
      // Months 4 to 6 become 3 to 5 and divide to 1, so a quarter is one value from 0 to 3.
      return a.Year() == b.Year() && (a.Month() - 1) / 3 == (b.Month() - 1) / 3;
    case grainYear:
      return a.Year() == b.Year();
  }
  return false;
}

// Fills the target fields but leaves Matched alone, because ResolveTemporal may still reject the
// point. With a reference of 10:00 and an hour grain, 10:30 is Current and 15:00 is Relative.
void applyTimePoint(TemporalResolution& res, const resolvedPoint& point, const Instant& ref) {
  res.Kind = kindFromGrain(point.grain);
  res.Scope = sameTemporalBucket(point.value, ref, point.grain) ? TemporalScope::Current : TemporalScope::Relative;
  // The target is read where the reference is read, so TargetDate and ReferenceDate can be
  // compared as strings.
  const Instant target = point.value.In(ref.Location());
  res.TargetDate = formatDate(target);
  res.TargetWeekday = formatWeekday(target);
  if (includesClockTime(point.grain)) {
    res.TargetTime = formatClock(target);
    res.TargetTimeIsAuthoritative = true;
  }
}

// Only English input is lowercased. Both Chinese scripts are searched for either Chinese language,
// so a wrong script guess does not matter; an Unknown language answers false.
bool requiresAuthoritativeClockTime(std::string_view input, TemporalLanguage language) {
  if (language == TemporalLanguage::En) {
    const std::string lower = textutil::Lower(input);
    return Contains(lower, "what time") || Contains(lower, "time is it") || Contains(lower, "which time");
  }
  if (isChinese(language)) {
    return Contains(input, "几点") || Contains(input, "幾點") || Contains(input, "什么时候") ||
           Contains(input, "什麼時候");
  }
  return false;
}

// Without a written date there is nothing to contradict. Two or more cannot all equal the one
// target, so they are refused; a single date must equal it character for character.
bool preservesExplicitDate(std::string_view expression, const std::optional<std::string>& targetDate) {
  const FirstMatches m = FindUpToTwo(Patterns().explicitDateRegex, expression);
  if (m.count == 0) return true;
  if (m.count >= 2) return false;
  return targetDate && *targetDate == m.first[0];
}

bool preservesExplicitWeekday(std::string_view expression, const std::optional<std::string>& targetDate) {
  const FirstMatches m = FindUpToTwo(Patterns().explicitWeekdayRegex, expression);
  if (m.count == 0) return true;
  if (m.count >= 2) return false;
  const std::optional<int> want = parseWeekdaySundayZero(m.first[1]);
  if (!want || !targetDate) return false;
  // The weekday depends on the calendar date alone, so offset zero serves for any reference.
  const std::optional<Instant> d = parseYMDDate(*targetDate, std::chrono::seconds(0));
  return d && d->Weekday() == *want;
}

// Reads either ASCII digits or a Chinese numeral built around 十: 十二 is 10 + 2, 二十 is 10 * 2, 二十一
// is 10 * 2 + 1.
std::optional<std::int64_t> parseChineseNumber(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t v = 0;
    for (const char c : raw) {
      const int digit = c - '0';
      // Tested before multiplying so that the check itself cannot overflow. With v at
      // 922337203685477580 a next digit of 7 still fits and gives INT64_MAX, while 8 is refused.
      if (v > (INT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    return v;
  }
  // Splits by code point, since a Chinese character takes several bytes and the cases below count
  // characters.
  std::vector<std::string_view> chars;
  for (std::string_view s = raw; !s.empty();) {
    const std::size_t w = base::DecodeRune(s).width;
    chars.push_back(s.substr(0, w));
    s.remove_prefix(w);
  }
  auto digit = [&](std::size_t i) { return chineseDigit(chars[i]); };
  if (chars.size() == 1 && chars[0] == "十") return 10;
  if (chars.size() == 2 && chars[0] == "十") {
    const auto d = digit(1);
    if (!d) return std::nullopt;
    return 10 + *d;
  }
  if (chars.size() == 2 && chars[1] == "十") {
    const auto d = digit(0);
    if (!d) return std::nullopt;
    return 10 * *d;
  }
  if (chars.size() == 3 && chars[1] == "十") {
    const auto a = digit(0), b = digit(2);
    if (!a || !b) return std::nullopt;
    return 10 * *a + *b;
  }
  // What is left is read from its first character.
  const auto d = digit(0);
  if (!d) return std::nullopt;
  return *d;
}

// Fixed words come first, then counted forms are reduced to a number and a direction: 两個月後 becomes
// 两个月后, then 两后, which gives 2; 3个月前 gives -3.
std::optional<std::int64_t> parseMonthOffset(std::string_view raw) {
  if (raw == "本月" || raw == "这个月" || raw == "這個月") return 0;
  if (raw == "上个月" || raw == "上個月") return -1;
  if (raw == "下个月" || raw == "下個月") return 1;
  std::string s = ReplaceAll(ReplaceAll(raw, "個", "个"), "後", "后");
  s = ReplaceAll(ReplaceAll(s, "个月", ""), "月", "");
  const std::string_view rest(s);
  const bool before = rest.ends_with("前");
  if (!before && !rest.ends_with("后")) return std::nullopt;
  // 前 and 后 are both three bytes in UTF-8, so one length cuts off either. A missing number leaves
  // an empty string, which parseChineseNumber refuses.
  const std::optional<std::int64_t> n = parseChineseNumber(rest.substr(0, rest.size() - std::string_view("前").size()));
  if (!n) return std::nullopt;
  return before ? -*n : *n;
}

// Broader than the pattern on purpose of the caller's stop: 第二个星期三 names no month, so it is not
// computed, yet it is recognized here and left unmatched.
bool looksLikeCalendarComputeQuery(std::string_view input, TemporalLanguage language) {
  if (!isChinese(language)) return false;
  return Contains(input, "星期") && (Contains(input, "第") || Contains(input, "最后") || Contains(input, "最後"));
}

std::optional<TemporalResolution> tryResolveCalendarCompute(std::string_view input, TemporalLanguage language,
                                                            const Instant& ref, std::string_view timezone) {
  if (!isChinese(language)) return std::nullopt;
  const re2::RE2& re = Patterns().calendarComputeRegex;
  std::array<re2::StringPiece, 4> g;
  if (!re.Match(re2::StringPiece(input.data(), input.size()), 0, input.size(), re2::RE2::UNANCHORED, g.data(), 4)) {
    return std::nullopt;
  }
  const std::string_view whole(g[0].data(), g[0].size());
  // An optional group that took no part in the match has a null data pointer, which is turned into
  // an empty prefix here.
  const std::string_view prefix(g[1].data() == nullptr ? "" : std::string_view(g[1].data(), g[1].size()));
  const std::string_view ordinal_text(g[2].data(), g[2].size());
  const std::string_view weekday_text(g[3].data(), g[3].size());

  // Only month prefixes are computed; a question with no prefix, or one such as 明年 or 两年后, is left
  // unresolved.
  if (prefix.empty() || Contains(prefix, "年")) return std::nullopt;
  const std::optional<std::int64_t> month_offset = parseMonthOffset(prefix);
  // The bound must be checked before the offset enters the month sum below.
  if (!month_offset || *month_offset > kMaxMonthOffset || *month_offset < -kMaxMonthOffset) return std::nullopt;

  std::int64_t ordinal;
  if (ordinal_text.starts_with("最后") || ordinal_text.starts_with("最後")) {
    ordinal = -1;
  } else {
    const std::optional<std::int64_t> n = parseChineseNumber(ordinal_text);
    if (!n) return std::nullopt;
    ordinal = *n;
  }
  const std::optional<int> weekday = parseWeekdaySundayZero(weekday_text);
  if (!weekday) return std::nullopt;

  // Month counted from zero so that steps of twelve carry into the year.
  const std::int64_t months = ref.Year() * 12 + (ref.Month() - 1) + *month_offset;
  // Division in C++ rounds toward zero, so negative counts are rounded down by hand: -1 gives year
  // -1 and month 12. March 2025 plus 10 is 24312, which gives January 2026.
  const std::int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const int month = static_cast<int>(months - year * 12) + 1;
  // No month has a sixth weekday of a kind; larger counts from the text never reach the int.
  if (ordinal != -1 && (ordinal < 1 || ordinal > 5)) return std::nullopt;
  const std::optional<Instant> date =
      nthWeekdayOfMonth(year, month, *weekday, static_cast<int>(ordinal), ref.Location());
  if (!date) return std::nullopt;

  // The offset, ordinal and weekday used are recorded in the metadata, with an ordinal of -1
  // standing for the last one.
  TemporalResolution r = emptyResolution(language, input, ref, timezone);
  r.Matched = true;
  r.Kind = TemporalKind::Date;
  r.Scope = TemporalScope::CalendarCompute;
  r.TargetDate = formatDate(*date);
  r.TargetWeekday = formatWeekday(*date);
  r.MatchedExpression = std::string(whole);
  r.CalendarComputeMetadata = CalendarComputeMetadata{.MonthOffset = *month_offset, .Ordinal = ordinal, .Weekday = *weekday};
  return r;
}

TemporalResolution ResolveTemporal(std::string_view text, const Instant& referenceTime, std::string_view timezone,
                                   const ResolveOptions& opts) {
  const Instant& ref = referenceTime;
  // Later steps work on this text, so MatchedExpression is a piece of it and not of the raw
  // message.
  const std::string normalized = normalizeText(text);
  const TemporalLanguage language =
      opts.LocaleHint != TemporalLanguage::Unknown ? opts.LocaleHint : detectLanguage(normalized);
  // Kept unchanged from here on, so that a refusal below can return it without undoing partial
  // results.
  TemporalResolution base = emptyResolution(language, normalized, ref, timezone);

  if (std::optional<TemporalResolution> computed = tryResolveCalendarCompute(normalized, language, ref, timezone)) {
    return std::move(*computed);
  }
  // A question about an nth weekday that cannot be computed is not guessed at by the parsers.
  if (looksLikeCalendarComputeQuery(normalized, language)) return base;

  const std::vector<timeEntity> candidates = parseTimeEntities(normalized, ref, language);
  const timeEntity* chosen = selectPrimaryTimeEntity(candidates);
  if (chosen == nullptr) return base;

  TemporalResolution res = base;
  applyTimePoint(res, chosen->point, ref);
  // A contradiction ends in the unmatched record; the next-longest candidate is not tried.
  if (!preservesExplicitDate(chosen->body, res.TargetDate) || !preservesExplicitWeekday(chosen->body, res.TargetDate)) {
    return base;
  }
  // A bare weekday names a day, whatever grain the parser gave it, so clock fields are cleared and
  // the scope is decided again by comparing dates.
  if (isWeekdayDateOnly(chosen->body)) {
    res.Kind = TemporalKind::Date;
    res.TargetTime.reset();
    res.TargetTimeIsAuthoritative = false;
    res.Scope = res.TargetDate == res.ReferenceDate ? TemporalScope::Current : TemporalScope::Relative;
  }
  // A question for a clock time is never answered with a date alone.
  if (requiresAuthoritativeClockTime(normalized, language) && !res.TargetTimeIsAuthoritative) return base;
  // Set last, once the checks have passed.
  res.Matched = true;
  res.MatchedExpression = chosen->body;
  return res;
}

namespace {

// Optional fields let HandleResolve tell a missing key from an empty value: an empty text counts
// as present.
struct resolveParams {
  std::optional<std::string> text;
  std::optional<std::string> reference_time;
  std::optional<std::string> timezone;
  std::optional<std::string> locale_hint;
};

}  // namespace
}  // namespace molvek::temporal

// A specialization must be declared in a namespace that encloses its template, so molvek::temporal
// is closed around it. It also has to come before HandleResolve, which decodes this type.
template <>
struct molvek::base::JsonFields<molvek::temporal::resolveParams> {
  using T = molvek::temporal::resolveParams;
  static constexpr std::string_view kName = "resolveParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("text", &T::text), JsonField("reference_time", &T::reference_time),
                      JsonField("timezone", &T::timezone), JsonField("locale_hint", &T::locale_hint));
};

namespace molvek::temporal {

// Bad parameters and an unusable zone or reference time give an ErrInvalidParams response. Text
// without a resolvable expression is not an error: it gives an OK response whose record has
// Matched false.
protocol::Response HandleResolve(const base::Context&, const protocol::Request& req) {
  auto invalid = [&](std::string message) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
  };
  const std::string_view raw = base::TrimSpace(req.Params.view());
  if (raw.empty() || raw == "null") return invalid("missing params");
  // A locale_hint that is neither a string nor null fails to decode, as a wrongly typed key does.
  base::Result<resolveParams> p = base::FromJSON<resolveParams>(raw);
  if (!p || !p->text || !p->reference_time || !p->timezone) return invalid("invalid temporal.resolve params");

  // The zone comes first and the time second; both are strings, so swapped arguments would still
  // compile.
  base::Result<Instant> ref = FixedOffsetDatetime(*p->timezone, *p->reference_time);
  if (!ref) return invalid(ref.error().Message());
  const TemporalResolution r =
      ResolveTemporal(*p->text, *ref, *p->timezone, ResolveOptions{.LocaleHint = ParseLocaleHint(p->locale_hint)});
  return protocol::OKResponse(req.ID, r);
}

}  // namespace molvek::temporal
