/*
 * Finds time expressions in English text and turns them into a point and a grain relative to a
 * reference instant. parseEnglishEntities runs the patterns one after another over the same text;
 * each callback converts the captured words through the small word tables and then calls a
 * resolver, either one defined here or a shared one. A callback answers nullopt to refuse a match
 * that its pattern let through, such as February 30 with a year. Patterns overlap, so one phrase
 * can fit several of them, and the choice is left to the caller. The compiled patterns are the
 * only shared state.
 */
#include "internal/temporal/english.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>

#include "internal/temporal/text_util.h"

namespace molvek::temporal {
namespace {

using Groups = std::span<const std::string_view>;

// With logging off, a pattern that fails to compile makes no noise; englishPatternErrors is the
// way to see it.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, then only read.
struct EnglishPatterns {
  // Has to stay the first member: members are initialised in declaration order, and every pattern
  // below takes opts.
  const re2::RE2::Options opts = PatternOptions();
  const re2::RE2 reEnRangeDates{
      R"((?i)\b(?:from\s+|between\s+)?(\d{4}-\d{2}-\d{2})\s+(?:to|until|through|and|-)\s+(\d{4}-\d{2}-\d{2})\b)", opts};
  // The final Z is required, so a timestamp with a numeric offset does not match. A fraction of a
  // second is accepted but not captured, and so is dropped.
  const re2::RE2 reEnISOZ{
      R"((?i)\b(\d{4})-(0?[1-9]|1[0-2])-(3[01]|[12]\d|0?[1-9])T([01]?\d|2[0-3]):([0-5]\d)(?::([0-5]\d))?(?:\.\d+)?Z\b)",
      opts};
  // The day is optional, so "2025-03" matches as well as "2025/3/5". Month and day are held only
  // to two digits, which leaves the range checks to the callback.
  const re2::RE2 reEnYMD{R"(\b(\d{4})\s?[/\-]\s?(\d{1,2})(?:\s?[/\-]\s?(\d{1,2}))?\b)", opts};
  // The month comes first: 3/5 is March 5.
  const re2::RE2 reEnMDY{R"(\b(0?[1-9]|1[0-2])/(0?[1-9]|[12]\d|3[01])(?:/(\d{4}|\d{2}))?\b)", opts};
  // The groups are the date phrase, the part of the day and the clock. Both "at" and "@" are
  // optional and the last clock form is a bare hour, so "friday 3" matches too; the callback sorts
  // such cases out.
  const re2::RE2 reEnDateAtTime{
      R"((?i)\b(today|tomorrow|yesterday|day after tomorrow|the day after tomorrow|day before yesterday|the day before yesterday|(?:this|next|last)\s+(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)|(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)|\d{4}-\d{2}-\d{2})(?:\s+(?:in\s+the\s+)?(morning|afternoon|evening|night))?(?:\s+at|\s+@)?\s+((?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?(?:\s?(?:am|pm))?|(?:1[0-2]|0?[1-9])\s?(?:am|pm)|(?:1[0-2]|0?[1-9])(?:\s+o'clock)?)\b)",
      opts};
  // The mirror image of the pattern above, clock first and date second. Here a clock needs a colon
  // or am/pm, so "3 tomorrow" does not match.
  const re2::RE2 reEnTimeOnDate{
      R"((?i)\b(?:at\s+)?((?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?(?:\s?(?:am|pm))?|(?:1[0-2]|0?[1-9])\s?(?:am|pm))(?:\s+on)?\s+(today|tomorrow|yesterday|(?:this|next|last)\s+(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)|(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)|\d{4}-\d{2}-\d{2})\b)",
      opts};
  // An ordinal fills group 1 and "last" fills group 2, never both.
  const re2::RE2 reEnNthDOWOf{
      R"((?i)\b(?:(?:the\s+)?(first|1st|second|2nd|third|3rd|fourth|4th|fifth|5th)|(last))\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)\s+of\s+(this\s+month|next\s+month|last\s+month|january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sep|oct|nov|dec)(?:\s+(\d{4}))?\b)",
      opts};
  const re2::RE2 reEnNamedDate{
      R"((?i)\b(january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sep|oct|nov|dec)\.?\s+(\d{1,2})(?:st|nd|rd|th)?(?:,?\s*(\d{4}))?\b)",
      opts};
  const re2::RE2 reEnDayNamedMon{
      R"((?i)\b(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?(january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sep|oct|nov|dec)\.?(?:,?\s*(\d{4}))?\b)",
      opts};
  const re2::RE2 reEnMonthYear{
      R"((?i)\b(january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sep|oct|nov|dec)\.?\s+(\d{4})\b)",
      opts};
  const re2::RE2 reEnRelMonth{
      R"((?i)\b(?:(this|last|next)\s+)?(january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sep|oct|nov|dec)\b)",
      opts};
  const re2::RE2 reEnInYear{R"((?i)\bin\s+(\d{4})\b)", opts};
  const re2::RE2 reEnInDuration{
      R"((?i)\b(?:in|within|after)\s+(a|an|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|\d+)\s+(seconds?|secs?|minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|quarters?|years?|yrs?)\b)",
      opts};
  const re2::RE2 reEnDurFromNow{
      R"((?i)\b(a|an|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|\d+)\s+(seconds?|secs?|minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|quarters?|years?|yrs?)\s+(from\s+right\s+now|from\s+now|hence|ago|back)\b)",
      opts};
  const re2::RE2 reEnLastNextN{
      R"((?i)\b(last|next|past|upcoming)\s+(one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|\d+)\s+(seconds?|secs?|minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|quarters?|years?|yrs?)\b)",
      opts};
  const re2::RE2 reEnCycle{R"((?i)\b(this|current|last|previous|next|following)\s+(week|month|quarter|year)\b)", opts};
  const re2::RE2 reEnWeekend{R"((?i)\b(?:(this|last|past|next)\s+)?weekend\b)", opts};
  const re2::RE2 reEnRelPod{R"((?i)\b(this|tomorrow|yesterday)\s+(morning|afternoon|evening|night)\b)", opts};
  const re2::RE2 reEnLastNight{R"((?i)\blast\s+night\b)", opts};
  const re2::RE2 reEnTonight{R"((?i)\btonight\b)", opts};
  const re2::RE2 reEnClockAMPM{R"((?i)\b(?:at\s+)?([01]?\d|2[0-3]):([0-5]\d)(?::([0-5]\d))?(?:\s?(am|pm))?\b)", opts};
  const re2::RE2 reEnHourAMPM{R"((?i)\b(?:at\s+)?(1[0-2]|0?[1-9])\s?(am|pm)\b)", opts};
  // "at 15" does not match, because the 1 is followed by a digit and not by a word boundary. "at
  // 3:30" does match, as "at 3", beside the longer match of reEnClockAMPM.
  const re2::RE2 reEnAtOClock{R"((?i)\bat\s+(1[0-2]|0?[1-9])(?:\s+o'clock)?\b)", opts};
  const re2::RE2 reEnOClock{R"((?i)\b(1[0-2]|0?[1-9])\s+o'clock\b)", opts};
  const re2::RE2 reEnNoonMid{R"((?i)\b(noon|midnight|end of day|eod)\b)", opts};
  const re2::RE2 reEnDOW{
      R"((?i)\b(?:(this|next|last)\s+)?(mondays?|tuesdays?|wednesdays?|thursdays?|fridays?|saturdays?|sundays?|mon|tue|wed|thu|fri|sat|sun)\b)",
      opts};
  // The search takes the leftmost match, so "the day after tomorrow" is found as a whole before
  // the "tomorrow" inside it.
  const re2::RE2 reEnKeywords{
      R"((?i)\b(right\s+now|now|today|tomorrow|yesterday|the\s+day\s+after\s+tomorrow|day\s+after\s+tomorrow|the\s+day\s+before\s+yesterday|day\s+before\s+yesterday)\b)",
      opts};
};

// A function-local static is initialised once even if several threads make the first call
// together, and matching against a const RE2 needs no lock.
const EnglishPatterns& Patterns() {
  static const EnglishPatterns p;
  return p;
}

// --- word tables ---

partOfDay parseEnPod(std::string_view raw) {
  // The empty capture of an optional group ends up as podNone, which composeDateAndEnClock takes
  // as no part of the day given.
  const std::string w = textutil::Lower(textutil::TrimSpace(raw));
  if (w == "morning") return podMorning;
  if (w == "afternoon") return podAfternoon;
  if (w == "evening") return podEvening;
  if (w == "night") return podNight;
  return podNone;
}

// Counts from Monday: "mon" gives 0 and "sunday" gives 6. A caller that needs Sunday as 0 has to
// convert.
std::optional<int> parseEnDOWMondayZero(std::string_view raw) {
  std::string w = textutil::Lower(textutil::TrimSpace(raw));
  // No name in the table ends in s, so this turns "fridays" into "friday" without damaging a
  // singular.
  if (!w.empty() && w.back() == 's') w.pop_back();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDays{{
      {"mon", "monday"},
      {"tue", "tuesday"},
      {"wed", "wednesday"},
      {"thu", "thursday"},
      {"fri", "friday"},
      {"sat", "saturday"},
      {"sun", "sunday"},
  }};
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (w == kDays[i].first || w == kDays[i].second) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Returns 1 to 12, not the table index: "mar" sits at index 2 and gives 3.
std::optional<int> parseEnMonth(std::string_view raw) {
  std::string w = textutil::Lower(textutil::TrimSpace(raw));
  if (!w.empty() && w.back() == '.') w.pop_back();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMonths{{
      {"jan", "january"},
      {"feb", "february"},
      {"mar", "march"},
      {"apr", "april"},
      {"may", "may"},
      {"jun", "june"},
      {"jul", "july"},
      {"aug", "august"},
      {"sep", "september"},
      {"oct", "october"},
      {"nov", "november"},
      {"dec", "december"},
  }};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (w == kMonths[i].first || w == kMonths[i].second) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// 0 means the word is not an ordinal and has to be ruled out before the result is used; -1 stands
// for the last one in the month.
int parseEnOrdinalOrLast(std::string_view raw) {
  const std::string w = textutil::Lower(textutil::TrimSpace(raw));
  if (w == "1st" || w == "first") return 1;
  if (w == "2nd" || w == "second") return 2;
  if (w == "3rd" || w == "third") return 3;
  if (w == "4th" || w == "fourth") return 4;
  if (w == "5th" || w == "fifth") return 5;
  if (w == "last") return -1;
  return 0;
}

std::optional<std::int64_t> parseEnSmallNumber(std::string_view raw) {
  const std::string w = textutil::Lower(textutil::TrimSpace(raw));
  // The empty slot at index 0 makes the index of each word its value, so "three" sits at 3. The
  // loop starts at 1 to keep that slot from matching an empty input.
  static constexpr std::array<std::string_view, 13> kWords{"",      "one",   "two",  "three", "four",   "five",  "six",
                                                           "seven", "eight", "nine", "ten",   "eleven", "twelve"};
  if (w == "a" || w == "an") return 1;
  for (std::size_t i = 1; i < kWords.size(); ++i) {
    if (w == kWords[i]) return static_cast<std::int64_t>(i);
  }
  const std::optional<std::int64_t> n = textutil::Atoi(w);
  // Direction comes from words such as "ago", so a negative number is refused. Zero is accepted.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<grain> parseEnGrain(std::string_view raw) {
  std::string w = textutil::Lower(textutil::TrimSpace(raw));
  // Drops the plural: "hrs" becomes "hr" and "secs" becomes "sec".
  if (!w.empty() && w.back() == 's') w.pop_back();
  if (w == "sec" || w == "second") return grainSecond;
  if (w == "min" || w == "minute") return grainMinute;
  if (w == "hr" || w == "hour") return grainHour;
  if (w == "day") return grainDay;
  if (w == "wk" || w == "week") return grainWeek;
  if (w == "month") return grainMonth;
  if (w == "quarter") return grainQuarter;
  if (w == "yr" || w == "year") return grainYear;
  return std::nullopt;
}

// --- building blocks ---

std::optional<Instant> TodayAt(const Instant& ref, std::int64_t h, std::int64_t m, std::int64_t s) {
  // The clock is set on the reference's own date and in its location. The result is not compared
  // with the reference, so each caller decides whether a time already past moves on.
  const CivilDate d = ref.Date();
  return Instant::FromCivil(d.year, d.month, d.day, h, m, s, 0, ref.Location());
}

// Counts from midnight, so the reference's time of day is lost: from 2025-03-05 10:00, two days
// ahead is 2025-03-07 00:00.
std::optional<Instant> DayFromToday(const Instant& ref, std::int64_t days) { return midnightOf(ref).AddDays(days); }

// Resolves the date half of a phrase that also has a clock. The fixed phrases are tried before the
// split at the first blank, because "day after tomorrow" has two blanks and would be refused
// there. Collapsing whitespace first lets the comparisons rely on single blanks.
std::optional<Instant> resolveEnDatePhrase(std::string_view raw, const Instant& ref) {
  const std::string p = textutil::Lower(textutil::CollapseSpace(raw));
  if (p == "today") return DayFromToday(ref, 0);
  if (p == "tomorrow") return DayFromToday(ref, 1);
  if (p == "yesterday") return DayFromToday(ref, -1);
  if (p == "day after tomorrow" || p == "the day after tomorrow") return DayFromToday(ref, 2);
  if (p == "day before yesterday" || p == "the day before yesterday") return DayFromToday(ref, -2);
  // This tests only the shape, ten characters with dashes at positions 4 and 7. Whether the date
  // exists is left to parseYMDDate.
  if (p.size() == 10 && p[4] == '-' && p[7] == '-') return parseYMDDate(p, ref.Location());
  const std::size_t blank = p.find(' ');
  if (blank != std::string::npos) {
    const std::string_view first = std::string_view(p).substr(0, blank);
    const std::string_view second = std::string_view(p).substr(blank + 1);
    if (second.find(' ') != std::string_view::npos) return std::nullopt;
    const std::optional<int> wd = parseEnDOWMondayZero(second);
    if (!wd) return std::nullopt;
    if (first == "last") return resolveDOW(*wd, ref, dirPast);
    if (first == "next") return resolveDOW(*wd, ref, dirFuture);
    if (first == "this") return resolveDOW(*wd, ref, dirNone);
    return std::nullopt;
  }
  if (const std::optional<int> wd = parseEnDOWMondayZero(p)) return resolveDOW(*wd, ref, dirNone);
  return std::nullopt;
}

// Puts a written clock on a day that is already resolved. The text is taken apart from its end:
// "o'clock", then am or pm, then the digits. A marker settles the hour; without one, a part of the
// day can move an ambiguous hour into the second half of the day. With neither, the hour stands as
// written, so "tomorrow at 3" is 03:00, unlike a lone "at 3".
std::optional<resolvedPoint> composeDateAndEnClock(const Instant& base_date, partOfDay pod, std::string_view clock_raw,
                                                   const Instant& ref) {
  const std::string lowered = textutil::Lower(textutil::TrimSpace(clock_raw));
  // v and marker are views into lowered, so lowered must stay unchanged until the hour is settled.
  std::string_view v = lowered;
  if (v.size() >= 7 && v.ends_with("o'clock")) {
    v.remove_suffix(7);
    v = textutil::TrimSpace(v);
  }
  std::string_view marker;
  if (v.ends_with("am") || v.ends_with("pm")) {
    marker = v.substr(v.size() - 2);
    v.remove_suffix(2);
    v = textutil::TrimSpace(v);
  }
  std::int64_t hour = 0, minute = 0, second = 0;
  // The grain follows what was written: "3pm" is an hour, "3:00pm" a minute, "3:00:00pm" a second.
  grain g;
  bool ambiguous;
  if (v.find(':') == std::string_view::npos) {
    const std::optional<std::int64_t> h = textutil::Atoi(v);
    if (!h || *h < 1 || *h > 12) return std::nullopt;
    hour = *h;
    g = grainHour;
    ambiguous = marker.empty();
  } else {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      const std::size_t at = v.find(':', from);
      parts.push_back(v.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    // There are at least two parts here, because v contains a colon.
    const std::optional<std::int64_t> h = textutil::Atoi(parts[0]);
    const std::optional<std::int64_t> m = textutil::Atoi(parts[1]);
    if (!h || *h < 0 || *h > 23 || !m || *m < 0 || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    g = grainMinute;
    if (parts.size() >= 3) {
      const std::optional<std::int64_t> s = textutil::Atoi(parts[2]);
      if (!s || *s < 0 || *s > 59) return std::nullopt;
      second = *s;
      g = grainSecond;
    }
    // With a colon, 12 and above already name one hour of the day, so only hours below 12 can
    // still be shifted by a part of the day.
    ambiguous = marker.empty() && hour < 12;
  }
  if (!marker.empty()) {
    if (hour > 12) return std::nullopt;
    // 12am becomes 0 and 12pm stays 12, while 3pm becomes 15.
    if (marker == "am" && hour == 12) hour = 0;
    if (marker == "pm" && hour < 12) hour += 12;
  } else if (pod != podNone && ambiguous) {
    if (hour == 12) {
      hour = 0;
    } else if (pod == podAfternoon || pod == podEvening || pod == podNight) {
      // "tomorrow evening at 8" becomes 20:00; a morning leaves 8 as it is.
      hour += 12;
    }
  }
  const CivilDate d = base_date.Date();
  std::optional<Instant> t = Instant::FromCivil(d.year, d.month, d.day, hour, minute, second, 0, ref.Location());
  if (!t) return std::nullopt;
  // Only a clock on the reference's own date rolls over. At 10:00, "today at 9:00" becomes 09:00
  // tomorrow, while "yesterday at 9:00" stays in the past. A time equal to the reference counts as
  // past.
  if (!t->After(ref) && sameYMD(base_date, ref)) t = t->AddDays(1);
  if (!t) return std::nullopt;
  return resolvedPoint{*t, g};
}

// Resolves a clock that has no date beside it; an empty string means that part was not written.
// The rule for a time already past depends on the form: an hour alone moves to tomorrow, a clock
// with seconds stays on today, and a clock with minutes moves unless it lies in the reference's
// current hour.
std::optional<resolvedPoint> resolveStandaloneEnClock(std::string_view h_str, std::string_view m_str,
                                                      std::string_view s_str, std::string_view ampm_str,
                                                      const Instant& ref) {
  const std::optional<std::int64_t> written = textutil::Atoi(h_str);
  if (!written || *written < 0 || *written > 23) return std::nullopt;
  std::int64_t hour = *written;
  const std::string marker = textutil::Lower(ampm_str);
  if (marker == "am" || marker == "pm") {
    if (hour < 1 || hour > 12) return std::nullopt;
    if (marker == "am" && hour == 12) hour = 0;
    if (marker == "pm" && hour < 12) hour += 12;
  }
  if (m_str.empty()) {
    std::optional<Instant> t = TodayAt(ref, hour, 0, 0);
    // The time has to be strictly later: at 10:00 sharp, "10am" is tomorrow.
    if (t && !t->After(ref)) t = t->AddDays(1);
    if (!t) return std::nullopt;
    return resolvedPoint{*t, grainHour};
  }
  const std::optional<std::int64_t> minute = textutil::Atoi(m_str);
  if (!minute || *minute < 0 || *minute > 59) return std::nullopt;
  if (!s_str.empty()) {
    const std::optional<std::int64_t> second = textutil::Atoi(s_str);
    if (!second || *second < 0 || *second > 59) return std::nullopt;
    // No move to tomorrow here: at 10:00, "7:00:30am" is still this morning's 07:00:30.
    const std::optional<Instant> t = TodayAt(ref, hour, *minute, *second);
    if (!t) return std::nullopt;
    return resolvedPoint{*t, grainSecond};
  }
  // Without a marker, 0 to 11 can mean either half of the day, so both readings are built: "9:15"
  // gives 09:15 and 21:15.
  if (marker.empty() && *written <= 11) {
    const std::optional<Instant> a = TodayAt(ref, hour, *minute, 0);
    const std::optional<Instant> b = TodayAt(ref, hour + 12, *minute, 0);
    if (!a || !b) return std::nullopt;
    std::optional<Instant> t;
    // The current hour keeps its first reading even when the minute has passed: at 10:30, "10:15"
    // is 10:15 today. Otherwise the next reading wins: "9:15" is 21:15 at 10:00, and 09:15
    // tomorrow at 22:00.
    if (a->Hour() == ref.Hour() || a->After(ref)) {
      t = a;
    } else if (b->After(ref)) {
      t = b;
    } else {
      t = a->AddDays(1);
    }
    if (!t) return std::nullopt;
    return resolvedPoint{*t, grainMinute};
  }
  std::optional<Instant> t = TodayAt(ref, hour, *minute, 0);
  // The current hour is spared here as well: at 14:30, "14:10" stays on today but "13:00" moves to
  // tomorrow.
  if (t && !t->After(ref) && t->Hour() != ref.Hour()) t = t->AddDays(1);
  if (!t) return std::nullopt;
  return resolvedPoint{*t, grainMinute};
}

// Takes the next of the two readings of a bare hour. At 10:00, "at 11" is 11:00 and "at 3" is
// 15:00; at 16:00, "at 3" is 03:00 tomorrow. The current hour gets no exception as it does for a
// clock with minutes: at 10:30, "at 10" is 22:00.
std::optional<resolvedPoint> resolveStandaloneEnHourAmbiguous(std::string_view h_str, const Instant& ref) {
  const std::optional<std::int64_t> h = textutil::Atoi(h_str);
  if (!h || *h < 1 || *h > 12) return std::nullopt;
  // 12 needs care in both readings: 12 % 12 gives midnight here, and the line below keeps it at
  // noon instead of 24.
  const std::optional<Instant> a = TodayAt(ref, *h % 12, 0, 0);
  const std::optional<Instant> b = TodayAt(ref, *h == 12 ? 12 : *h + 12, 0, 0);
  if (!a || !b) return std::nullopt;
  std::optional<Instant> t;
  if (a->After(ref)) {
    t = a;
  } else if (b->After(ref)) {
    t = b;
  } else {
    t = a->AddDays(1);
  }
  if (!t) return std::nullopt;
  return resolvedPoint{*t, grainHour};
}

// A month without a day, for callers that pick the day themselves; month runs from 1 to 12.
struct YearMonth {
  std::int64_t year;
  int month;
};

// Works out which month "the first monday of ..." refers to. A written year counts only beside a
// month name and is ignored after "this month", "next month" or "last month". A name without a
// year goes through resolveMonth with no direction.
std::optional<YearMonth> resolveEnMonthTarget(std::string_view target, std::string_view year_opt, const Instant& ref) {
  const std::string t = textutil::Lower(textutil::CollapseSpace(target));
  if (t == "last month" || t == "next month") {
    // Stepping from the first of the month keeps the day from mattering, as January 31 has no
    // counterpart in February. The year is read from the result, so "last month" in January falls
    // in the previous year.
    const std::optional<Instant> m = addMonthsClamped(startOfMonth(ref), t == "last month" ? -1 : 1);
    if (!m) return std::nullopt;
    return YearMonth{m->Year(), m->Month()};
  }
  if (t == "this month") return YearMonth{ref.Year(), ref.Month()};
  const std::optional<int> month = parseEnMonth(t);
  if (!month) return std::nullopt;
  if (!year_opt.empty()) {
    const std::optional<std::int64_t> y = textutil::Atoi(year_opt);
    if (!y) return std::nullopt;
    return YearMonth{*y, *month};
  }
  const Instant m = resolveMonth(*month, ref, dirNone);
  return YearMonth{m.Year(), m.Month()};
}

// Carries a failed date computation through as nullopt, so that callbacks can return a computed
// instant directly.
std::optional<resolvedPoint> At(std::optional<Instant> t, grain g) {
  if (!t) return std::nullopt;
  return resolvedPoint{*t, g};
}

// A date written with a year, or the next occurrence of month and day without one.
std::optional<resolvedPoint> MonthDayYear(int month, std::string_view day_str, std::string_view year_str,
                                          const Instant& ref) {
  const std::optional<std::int64_t> day = textutil::Atoi(day_str);
  // Without a year this is the only check on the day made here. With one, validCalendarYMD also
  // refuses days the month does not have, such as February 30.
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  if (!year_str.empty()) {
    const std::optional<std::int64_t> y = textutil::Atoi(year_str);
    if (!y || !validCalendarYMD(*y, month, *day)) return std::nullopt;
    return At(Instant::FromCivil(*y, month, *day, 0, 0, 0, 0, ref.Location()), grainDay);
  }
  return At(resolveMDNoYear(month, static_cast<int>(*day), ref), grainDay);
}

// Words outside both lists give dirNone, among them "this", "current" and the empty capture of an
// optional group.
direction DirectionOf(std::string_view word) {
  const std::string w = textutil::Lower(word);
  if (w == "last" || w == "past" || w == "previous") return dirPast;
  if (w == "next" || w == "following" || w == "upcoming") return dirFuture;
  return dirNone;
}

}  // namespace

// The list is kept by hand: a new member of EnglishPatterns needs an entry here, or its compile
// error goes unreported. An empty result means that every listed pattern compiled.
std::vector<std::string> englishPatternErrors() {
  const EnglishPatterns& p = Patterns();
  std::vector<std::string> errors;
  for (const auto& [name, re] : std::initializer_list<std::pair<std::string_view, const re2::RE2*>>{
           {"reEnRangeDates", &p.reEnRangeDates},
           {"reEnISOZ", &p.reEnISOZ},
           {"reEnYMD", &p.reEnYMD},
           {"reEnMDY", &p.reEnMDY},
           {"reEnDateAtTime", &p.reEnDateAtTime},
           {"reEnTimeOnDate", &p.reEnTimeOnDate},
           {"reEnNthDOWOf", &p.reEnNthDOWOf},
           {"reEnNamedDate", &p.reEnNamedDate},
           {"reEnDayNamedMon", &p.reEnDayNamedMon},
           {"reEnMonthYear", &p.reEnMonthYear},
           {"reEnRelMonth", &p.reEnRelMonth},
           {"reEnInYear", &p.reEnInYear},
           {"reEnInDuration", &p.reEnInDuration},
           {"reEnDurFromNow", &p.reEnDurFromNow},
           {"reEnLastNextN", &p.reEnLastNextN},
           {"reEnCycle", &p.reEnCycle},
           {"reEnWeekend", &p.reEnWeekend},
           {"reEnRelPod", &p.reEnRelPod},
           {"reEnLastNight", &p.reEnLastNight},
           {"reEnTonight", &p.reEnTonight},
           {"reEnClockAMPM", &p.reEnClockAMPM},
           {"reEnHourAMPM", &p.reEnHourAMPM},
           {"reEnAtOClock", &p.reEnAtOClock},
           {"reEnOClock", &p.reEnOClock},
           {"reEnNoonMid", &p.reEnNoonMid},
           {"reEnDOW", &p.reEnDOW},
           {"reEnKeywords", &p.reEnKeywords},
       }) {
    if (!re->ok()) errors.push_back(std::string(name) + ": " + re->error());
  }
  return errors;
}

// In the callbacks g[0] is the whole match and the captures follow from 1; an optional group that
// took no part is empty, which is how they tell what was written.
std::vector<timeEntity> parseEnglishEntities(std::string_view text, const Instant& ref) {
  const EnglishPatterns& p = Patterns();
  std::vector<timeEntity> out;
  const Location loc = ref.Location();

  addMatches(out, text, p.reEnRangeDates, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<Instant> from = parseYMDDate(g[1], loc);
    // The end of the range only has to be a valid date. The point is the start, and the end is not
    // kept.
    if (!from || !parseYMDDate(g[2], loc)) return std::nullopt;
    return resolvedPoint{*from, grainDay};
  });

  addMatches(out, text, p.reEnISOZ, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto y = textutil::Atoi(g[1]), mo = textutil::Atoi(g[2]), d = textutil::Atoi(g[3]);
    const auto h = textutil::Atoi(g[4]), mi = textutil::Atoi(g[5]);
    const auto s = g[6].empty() ? std::optional<std::int64_t>(0) : textutil::Atoi(g[6]);
    if (!y || !mo || !d || !h || !mi || !s || !validCalendarYMD(*y, *mo, *d)) return std::nullopt;
    // The fields are read as UTC and then shown in the reference's location, so the date can
    // change: 23:30Z is 00:30 on the next day at one hour ahead.
    const std::optional<Instant> utc = Instant::FromCivil(*y, *mo, *d, *h, *mi, *s, 0, std::chrono::seconds(0));
    if (!utc) return std::nullopt;
    // The grain is minute even when seconds were written, though the instant keeps them.
    return resolvedPoint{utc->In(loc), grainMinute};
  });

  addMatches(out, text, p.reEnYMD, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto y = textutil::Atoi(g[1]), mo = textutil::Atoi(g[2]);
    if (!y || !mo || *mo < 1 || *mo > 12) return std::nullopt;
    // "2025-03" stands for the whole month, given as its first day.
    if (g[3].empty()) return At(Instant::FromCivil(*y, *mo, 1, 0, 0, 0, 0, loc), grainMonth);
    const auto d = textutil::Atoi(g[3]);
    if (!d || !validCalendarYMD(*y, *mo, *d)) return std::nullopt;
    return At(Instant::FromCivil(*y, *mo, *d, 0, 0, 0, 0, loc), grainDay);
  });

  addMatches(out, text, p.reEnMDY, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto mo = textutil::Atoi(g[1]), d = textutil::Atoi(g[2]);
    if (!mo || !d) return std::nullopt;
    if (g[3].empty()) return At(resolveMDNoYear(static_cast<int>(*mo), static_cast<int>(*d), ref), grainDay);
    std::optional<std::int64_t> y = textutil::Atoi(g[3]);
    if (!y) return std::nullopt;
    // Two-digit years split at 50: 49 is 2049 and 50 is 1950.
    if (g[3].size() == 2) *y += *y < 50 ? 2000 : 1900;
    if (!validCalendarYMD(*y, *mo, *d)) return std::nullopt;
    return At(Instant::FromCivil(*y, *mo, *d, 0, 0, 0, 0, loc), grainDay);
  });

  addMatches(out, text, p.reEnDateAtTime, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::string whole = textutil::Lower(g[0]);
    const std::string clock = textutil::Lower(g[3]);
    // A bare number after a date may not be a time at all, so something has to mark it as one:
    // "at", "@", a colon, am or pm, "o'clock", or a part of the day. "friday 3" is refused, while
    // "friday at 3" and "friday 3pm" pass.
    const bool clear = whole.find(" at ") != std::string::npos || g[0].find(" @ ") != std::string_view::npos ||
                       clock.find_first_of(":ap") != std::string::npos || clock.find("o'clock") != std::string::npos ||
                       !g[2].empty();
    if (!clear) return std::nullopt;
    const std::optional<Instant> base = resolveEnDatePhrase(g[1], ref);
    if (!base) return std::nullopt;
    return composeDateAndEnClock(*base, parseEnPod(g[2]), textutil::TrimSpace(g[3]), ref);
  });

  addMatches(out, text, p.reEnTimeOnDate, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<Instant> base = resolveEnDatePhrase(g[2], ref);
    if (!base) return std::nullopt;
    // This pattern captures no part of the day, so a clock such as "9:00 on friday" keeps its hour
    // as written.
    return composeDateAndEnClock(*base, podNone, textutil::TrimSpace(g[1]), ref);
  });

  addMatches(out, text, p.reEnNthDOWOf, [&](Groups g) -> std::optional<resolvedPoint> {
    const int ordinal = parseEnOrdinalOrLast(g[1].empty() ? g[2] : g[1]);
    if (ordinal == 0) return std::nullopt;
    const std::optional<int> wd = parseEnDOWMondayZero(g[3]);
    if (!wd) return std::nullopt;
    const std::optional<YearMonth> ym = resolveEnMonthTarget(g[4], g[5], ref);
    if (!ym) return std::nullopt;
    // Shifts the weekday from Monday as 0 to Sunday as 0: Monday goes from 0 to 1, Sunday from 6
    // to 0.
    return At(nthWeekdayOfMonth(ym->year, ym->month, (*wd + 1) % 7, ordinal, loc), grainDay);
  });

  addMatches(out, text, p.reEnNamedDate, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> mo = parseEnMonth(g[1]);
    if (!mo) return std::nullopt;
    return MonthDayYear(*mo, g[2], g[3], ref);
  });

  addMatches(out, text, p.reEnDayNamedMon, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> mo = parseEnMonth(g[2]);
    if (!mo) return std::nullopt;
    return MonthDayYear(*mo, g[1], g[3], ref);
  });

  addMatches(out, text, p.reEnMonthYear, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> mo = parseEnMonth(g[1]);
    const auto y = textutil::Atoi(g[2]);
    if (!mo || !y) return std::nullopt;
    return At(Instant::FromCivil(*y, *mo, 1, 0, 0, 0, 0, loc), grainMonth);
  });

  addMatches(out, text, p.reEnRelMonth, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> mo = parseEnMonth(g[2]);
    if (!mo) return std::nullopt;
    if (g[1].empty()) {
      // "may" and "march" are far more often a verb than a month.
      const std::string w = textutil::Lower(g[2]);
      // With "this", "last" or "next" in front the word still counts as a month, and "may 5" and
      // "march 2025" are matched by patterns of their own.
      if (w == "may" || w == "march") return std::nullopt;
    }
    return resolvedPoint{resolveMonth(*mo, ref, DirectionOf(g[1])), grainMonth};
  });

  addMatches(out, text, p.reEnInYear, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto y = textutil::Atoi(g[1]);
    // Four digits can still spell a number such as 0042, which is refused as a year.
    if (!y || *y < 1000 || *y > 9999) return std::nullopt;
    return At(Instant::FromCivil(*y, 1, 1, 0, 0, 0, 0, loc), grainYear);
  });

  addMatches(out, text, p.reEnInDuration, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto n = parseEnSmallNumber(g[1]);
    const auto unit = parseEnGrain(g[2]);
    if (!n || !unit) return std::nullopt;
    return resolveRelativeGrain(*n, *unit, ref, true);
  });

  addMatches(out, text, p.reEnDurFromNow, [&](Groups g) -> std::optional<resolvedPoint> {
    auto n = parseEnSmallNumber(g[1]);
    const auto unit = parseEnGrain(g[2]);
    if (!n || !unit) return std::nullopt;
    // The pattern accepts any run of whitespace, so it is collapsed before the words are compared.
    const std::string dir = textutil::Lower(textutil::CollapseSpace(g[3]));
    // "two days ago" passes -2; "hence" and the forms with "from" keep the count positive.
    if (dir == "ago" || dir == "back") *n = -*n;
    return resolveRelativeGrain(*n, *unit, ref, dir != "from right now");
  });

  addMatches(out, text, p.reEnLastNextN, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto n = parseEnSmallNumber(g[2]);
    const auto unit = parseEnGrain(g[3]);
    if (!n || !unit) return std::nullopt;
    // The count stays positive and the direction goes in as a flag: "past" and "last" set it,
    // "next" and "upcoming" do not.
    return resolveNthGrainInterval(*n, *unit, DirectionOf(g[1]) == dirPast, ref);
  });

  addMatches(out, text, p.reEnCycle, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto unit = parseEnGrain(g[2]);
    if (!unit) return std::nullopt;
    const direction dir = DirectionOf(g[1]);
    // "last" and "previous" give -1, "next" and "following" give 1, and "this" and "current" give
    // 0.
    return resolveGrainOffset(*unit, dir == dirPast ? -1 : dir == dirFuture ? 1 : 0, ref);
  });

  addMatches(out, text, p.reEnWeekend, [&](Groups g) -> std::optional<resolvedPoint> {
    // A weekend is given as the moment it starts, hence the hour grain. Without a word in front
    // the direction is dirNone, the same as for "this weekend".
    return resolvedPoint{resolveWeekendStart(ref, DirectionOf(g[1])), grainHour};
  });

  addMatches(out, text, p.reEnRelPod, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::string w = textutil::Lower(g[1]);
    // "this" maps to offset 0 and is not moved forward, so "this morning" stays on today even in
    // the afternoon.
    const std::optional<Instant> day = DayFromToday(ref, w == "tomorrow" ? 1 : w == "yesterday" ? -1 : 0);
    if (!day) return std::nullopt;
    return resolvedPoint{podStartOnDate(*day, parseEnPod(g[2])), grainHour};
  });

  addMatches(out, text, p.reEnLastNight, [&](Groups) -> std::optional<resolvedPoint> {
    // The night belongs to the date on which it began: on 2025-03-05, "last night" is the night of
    // 2025-03-04.
    const std::optional<Instant> day = DayFromToday(ref, -1);
    if (!day) return std::nullopt;
    return resolvedPoint{podStartOnDate(*day, podNight), grainHour};
  });

  addMatches(out, text, p.reEnTonight, [&](Groups) -> std::optional<resolvedPoint> {
    // "tonight" takes the start of the evening, not of the night, the same part of the day as
    // "this evening".
    return resolvedPoint{podStartOnDate(ref, podEvening), grainHour};
  });

  addMatches(out, text, p.reEnClockAMPM, [&](Groups g) -> std::optional<resolvedPoint> {
    return resolveStandaloneEnClock(g[1], g[2], g[3], g[4], ref);
  });

  addMatches(out, text, p.reEnHourAMPM, [&](Groups g) -> std::optional<resolvedPoint> {
    // Empty minutes select the hour-only branch, and the pattern guarantees a marker, so the hour
    // has just one reading.
    return resolveStandaloneEnClock(g[1], "", "", g[2], ref);
  });

  addMatches(out, text, p.reEnAtOClock,
             [&](Groups g) -> std::optional<resolvedPoint> { return resolveStandaloneEnHourAmbiguous(g[1], ref); });

  addMatches(out, text, p.reEnOClock,
             [&](Groups g) -> std::optional<resolvedPoint> { return resolveStandaloneEnHourAmbiguous(g[1], ref); });

  addMatches(out, text, p.reEnNoonMid, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::string w = textutil::Lower(g[1]);
    if (w == "noon") {
      std::optional<Instant> t = TodayAt(ref, 12, 0, 0);
      // At 12:00 sharp noon already counts as past and becomes tomorrow's.
      if (t && !t->After(ref)) t = t->AddDays(1);
      return At(t, grainHour);
    }
    // Midnight is the one that ends today: from 2025-03-05 10:00 it is 2025-03-06 00:00.
    if (w == "midnight") return At(DayFromToday(ref, 1), grainHour);
    // "end of day" and "eod" stay on today even after 17:00, unlike noon.
    return At(TodayAt(ref, 17, 0, 0), grainHour);
  });

  addMatches(out, text, p.reEnDOW, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> wd = parseEnDOWMondayZero(g[2]);
    if (!wd) return std::nullopt;
    return resolvedPoint{resolveDOW(*wd, ref, DirectionOf(g[1])), grainDay};
  });

  addMatches(out, text, p.reEnKeywords, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::string w = textutil::Lower(textutil::CollapseSpace(g[1]));
    // "now" is the reference itself with its time of day kept; the other words in this pattern
    // fall on a midnight.
    if (w == "now" || w == "right now") return resolvedPoint{ref, grainSecond};
    std::int64_t days = 0;
    if (w == "tomorrow") {
      days = 1;
    } else if (w == "yesterday") {
      days = -1;
    } else if (w == "day after tomorrow" || w == "the day after tomorrow") {
      days = 2;
    } else if (w == "day before yesterday" || w == "the day before yesterday") {
      days = -2;
    } else if (w != "today") {
      return std::nullopt;
    }
    return At(DayFromToday(ref, days), grainDay);
  });

  return out;
}

}  // namespace molvek::temporal
