// The ground that the temporal resolver and both expression parsers share: the candidate
// record a parser produces for one matched expression, the way pattern matches become
// candidates, and the calendar arithmetic every relative expression is evaluated in.
//
// Every function is pure. Instants keep the location of the instant they derive from.
// Weekdays are Sunday 0 to Saturday 6 unless a name says Monday-zero (Monday 0 to Sunday 6).
// Operations whose counts come from user text answer nullopt when the result would leave
// the supported years (Instant::kMaxYear) instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/temporal/instant.h"

namespace re2 {
class RE2;
}

namespace molvek::temporal {

// How precise a resolved point is.
enum grain : int {
  grainNoGrain = 0,
  grainSecond = 1,
  grainMinute = 2,
  grainHour = 3,
  grainDay = 4,
  grainWeek = 5,  // starts on Monday
  grainMonth = 6,
  grainQuarter = 7,  // starts in January, April, July or October
  grainYear = 8,
};

enum direction : int {
  dirNone = 0,    // no modifier, or "this"
  dirPast = 1,    // "last", "past"
  dirFuture = 2,  // "next"
};

enum partOfDay : int {
  podNone = 0,
  podMorning = 1,
  podAfternoon = 2,
  podEvening = 3,
  podNight = 4,
};

// The value an expression denotes.
struct resolvedPoint {
  Instant value{};
  temporal::grain grain = grainNoGrain;

  bool operator==(const resolvedPoint&) const = default;
};

// One candidate expression found in the message text.
struct timeEntity {
  std::size_t start = 0;  // byte offsets of the whole match; end is exclusive
  std::size_t end = 0;
  std::string body;  // the bytes of the text from start to end
  resolvedPoint point{};

  bool operator==(const timeEntity&) const = default;
};

// Turns the group texts of one match (element 0 the whole match, then each group, empty for
// a group that took no part) into a point, or nullopt for no candidate.
using EntityBuilder = std::function<std::optional<resolvedPoint>(std::span<const std::string_view> groups)>;

// Appends one candidate per successive non-overlapping match of `re` in `text` that `build`
// accepts; empty matches are skipped.
void addMatches(std::vector<timeEntity>& entities, std::string_view text, const re2::RE2& re,
                const EntityBuilder& build);

// --- Calendar primitives ---

bool validCalendarYMD(std::int64_t y, std::int64_t m, std::int64_t d);
int daysInMonth(std::int64_t y, int m);
// "YYYY-MM-DD" exactly (ten bytes) at 00:00:00 in `loc`.
std::optional<Instant> parseYMDDate(std::string_view s, const Location& loc);
bool sameYMD(const Instant& a, const Instant& b);

Instant midnightOf(const Instant& t);
Instant startOfWeekMonday(const Instant& t);
Instant startOfMonth(const Instant& t);
Instant startOfQuarter(const Instant& t);
Instant startOfYear(const Instant& t);

Instant grainStart(const Instant& t, grain g);
std::optional<Instant> addMonthsClamped(const Instant& t, std::int64_t delta_months);
std::optional<Instant> addYearsClamped(const Instant& t, std::int64_t delta_years);
std::optional<Instant> addGrain(const Instant& t, grain g, std::int64_t n);
// The finer grain in which a truncated result is reported.
grain lower(grain g);

// The ordinal-th (1..5, or -1 for the last) `weekday` (Sunday 0) of the month, at 00:00 in
// `zone`; nullopt when the month has no such day.
std::optional<Instant> nthWeekdayOfMonth(std::int64_t year, int month, int weekday, int ordinal,
                                         const Location& zone);

// --- Resolvers used by the parsers ---

// ref moved by n units of g; with truncate, cut to the start of the next finer grain.
std::optional<resolvedPoint> resolveRelativeGrain(std::int64_t n, grain g, const Instant& ref, bool truncate);
// past: the start of the n-th unit before the current one; else the start of the next unit.
std::optional<resolvedPoint> resolveNthGrainInterval(std::int64_t n, grain g, bool past, const Instant& ref);
std::optional<resolvedPoint> resolveGrainOffset(grain g, std::int64_t offset, const Instant& ref);
// target_mon is Monday-zero; the reference's own weekday is never today.
Instant resolveDOW(int target_mon, const Instant& ref, direction dir);
// Day 1 of month m at 00:00 in the year that dir selects.
Instant resolveMonth(int month, const Instant& ref, direction dir);
// The Friday 18:00 that starts the weekend dir selects.
Instant resolveWeekendStart(const Instant& ref, direction dir);
// base's date at the start hour of pod (04, 12, 18, 21; 00 for none).
Instant podStartOnDate(const Instant& base, partOfDay pod);
// month/day this year from today on, else the first of the next four years that has it.
std::optional<Instant> resolveMDNoYear(int month, int day, const Instant& ref);
// Day of this month when not before ref, else of the next month.
std::optional<Instant> resolveDayOfMonthFutureFirst(int day, const Instant& ref);
// Whether the first occurrence of match_body in full_text is followed by a Chinese weekday
// character (一 to 六, 日, 天).
bool hasContradictingTrailingDOW(std::string_view full_text, std::string_view match_body);

}  // namespace molvek::temporal
