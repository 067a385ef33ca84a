/*
 * Turns Chinese date and time wording into timed candidates by running a fixed sequence of RE2
 * patterns over the text and handing the groups of each match to a resolver. Small parsers read
 * the numerals, units, parts of day and weekdays; date helpers combine those with the reference
 * instant, and a nullopt at any step drops the match. Each pattern scans the whole text on its
 * own, so one phrase can leave overlapping candidates: 明天下午3点 also leaves 明天. The compiled
 * patterns are the only shared state, built on first use and unchanged afterwards.
 */
#include "internal/temporal/chinese.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>

#include "internal/base/re2_match.h"
#include "internal/base/utf8.h"
#include "internal/temporal/text_util.h"

namespace molvek::temporal {
namespace {

using Groups = std::span<const std::string_view>;

// With logging off, a pattern that fails to compile stays silent here; chinesePatternErrors is
// what brings the failure to light.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, then only read.
struct ChinesePatterns {
  // Must stay the first member: members are initialised in declaration order, and every pattern
  // below reads these options in its own initialiser.
  const re2::RE2::Options opts = PatternOptions();
  // Up to three characters are enough for the longest numerals needed, such as 二十三 or 三十一. The
  // class also admits impossible values like 99, so the range check is left to the resolver.
  const re2::RE2 reZhYMD{
      R"((\d{4})年([一二三四五六七八九十兩两廿卅\d]{1,3})月([一二三四五六七八九十兩两廿卅\d]{1,3})(?:日|号|號))", opts};
  const re2::RE2 reZhISODateDOW{
      R"((\d{4}-\d{1,2}-\d{1,2})\s*,?\s*(?:星期|週|周|礼拜|禮拜)[一二三四五六日天]|(?:星期|週|周|礼拜|禮拜)[一二三四五六日天]\s*,?\s*(\d{4}-\d{1,2}-\d{1,2}))",
      opts};
  // ClockTime relies on this group order: 1 date prefix, 2 part of day, 3 and 4 hour and minutes
  // around 点, 5 and 6 hour and minutes around a colon. Adding a capturing group shifts them all.
  // Bare 礼拜 takes 天 but not 日 here, which agrees with the bare weekday scan.
  const re2::RE2 reZhDatePodTime{
      R"((上禮拜日|上礼拜日|上週日|上周日|(?:上|下|本|这|這)(?:个|個)?(?:周|週|星期|礼拜|禮拜)[一二三四五六日天]|(?:星期|週|周)[一二三四五六日天]|(?:礼拜|禮拜)[一二三四五六天]|今天|今日|明天|明日|聽日|后天|後天|後日|昨天|昨日|尋日|前天|前日)?(早上|早晨|朝早|下午|午后|午後|晚上|晚间|晚間|夜晚|夜里|夜裡|夜间|夜間)?(?:([零〇一二三四五六七八九十兩两廿卅\d]{1,3})(?:点|點|時)([0-5]?\d)?|((?:[01]?\d)|(?:2[0-3]))[:：]([0-5]\d)))",
      opts};
  // Date prefix and part of day are both required here, unlike in the clock pattern, because no
  // hour follows to carry the match.
  const re2::RE2 reZhDatePodOnly{
      R"((上禮拜日|上礼拜日|上週日|上周日|(?:上|下|本|这|這)(?:个|個)?(?:周|週|星期|礼拜|禮拜)[一二三四五六日天]|(?:星期|週|周)[一二三四五六日天]|(?:礼拜|禮拜)[一二三四五六天]|今天|今日|明天|明日|聽日|后天|後天|後日|昨天|昨日|尋日|前天|前日)(早上|早晨|朝早|下午|午后|午後|晚上|晚间|晚間|夜晚|夜里|夜裡|夜间|夜間))",
      opts};
  const re2::RE2 reZhNow{R"(现在|現在|此时|此時|当前|當前|宜家|而家|依家)", opts};
  const re2::RE2 reZhToday{R"(今天|今日|此刻)", opts};
  const re2::RE2 reZhTomorrow{R"(明天|明日|聽日)", opts};
  const re2::RE2 reZhDayAfter{R"(后天|後天|後日)", opts};
  const re2::RE2 reZhYesterday{R"(昨天|昨日|尋日)", opts};
  const re2::RE2 reZhDayBefore{R"(前天|前日)", opts};
  const re2::RE2 reZhLastSunday{R"(上禮拜日|上礼拜日|上週日|上周日)", opts};
  const re2::RE2 reZhWeekPrefixDOW{
      R"((上周|上週|上星期|上礼拜|上禮拜|上個星期|上个星期|下周|下週|下星期|下礼拜|下禮拜|下個星期|下个星期|这周|這週|本周|本週|这礼拜|這禮拜|这个星期|這個星期)([一二三四五六日天]))",
      opts};
  // RE2 has no lookbehind, so this also matches the 周三 inside 下周三; the scan in
  // parseChineseEntities looks at the preceding character and drops such matches.
  const re2::RE2 reZhDOW{R"((星期|週|周|礼拜|禮拜)([一二三四五六日天]))", opts};
  const re2::RE2 reZhWeekend{R"(这周末|這週末)", opts};
  const re2::RE2 reZhThisWeek{
      R"(这周|這週|这一周|這一周|這一週|本周|本週|这礼拜|這禮拜|这一礼拜|這一禮拜|这个礼拜|這個禮拜|今個星期|今个星期|今個禮拜|今個礼拜|今个礼拜)",
      opts};
  const re2::RE2 reZhLastWeek{
      R"(上周|上週|上星期|上礼拜|上禮拜|上一周|上一週|上個星期|上个星期|上個禮拜|上個礼拜|上个礼拜)", opts};
  const re2::RE2 reZhNextWeek{
      R"(下周|下週|下星期|下礼拜|下禮拜|下一周|下一週|下個星期|下个星期|下個禮拜|下個礼拜|下个礼拜)", opts};
  const re2::RE2 reZhThisMonth{R"(本月|这个月|這個月|今月)", opts};
  const re2::RE2 reZhLastMonth{R"(上月|上个月|上個月)", opts};
  const re2::RE2 reZhNextMonth{R"(下月|下个月|下個月)", opts};
  const re2::RE2 reZhLastYear{R"(去年|上年)", opts};
  const re2::RE2 reZhThisYear{R"(今年|这一年|這一年|这年|這年|今個年|今个年)", opts};
  const re2::RE2 reZhNextYear{R"(明年|下年)", opts};
  // The direction word comes first and is group 1, so count and unit are groups 2 and 3. In the
  // forms with the direction at the end they are groups 1 and 2, and the callbacks index
  // accordingly.
  const re2::RE2 reZhLastNCycle{
      R"((上|前)([一二三四五六七八九十兩两廿卅\d]{1,4})(?:个|個)?(秒(?:钟|鐘)?|分鐘?|分钟|小時|小时|個鐘|鐘頭?|钟头?|天|日|周|週|礼拜|禮拜|星期|月|年))",
      opts};
  const re2::RE2 reZhNCycleAgo{
      R"(([一二三四五六七八九十兩两廿卅\d]{1,4})(?:个|個)?(秒(?:钟|鐘)?|分鐘?|分钟|小時|小时|個鐘|鐘頭?|钟头?|天|日|周|週|礼拜|禮拜|星期|月|年)(?:之)?前)",
      opts};
  const re2::RE2 reZhNextNCycle{
      R"((下|后|後)([一二三四五六七八九十兩两廿卅\d]{1,4})(?:个|個)?(秒(?:钟|鐘)?|分鐘?|分钟|小時|小时|個鐘|鐘頭?|钟头?|天|日|周|週|礼拜|禮拜|星期|月|年))",
      opts};
  const re2::RE2 reZhNCycleNext{
      R"(([一二三四五六七八九十兩两廿卅\d]{1,4})(?:个|個)?(秒(?:钟|鐘)?|分鐘?|分钟|小時|小时|個鐘|鐘頭?|钟头?|天|日|周|週|礼拜|禮拜|星期|月|年)(?:之)?(后|後))",
      opts};
  const re2::RE2 reZhDOWCommaMD{
      R"((?:星期|週|周|礼拜|禮拜)[一二三四五六日天],?\s*([一二三四五六七八九十兩两廿卅\d]{1,3})月([一二三四五六七八九十兩两廿卅\d]{1,3})(?:日|号|號))",
      opts};
  const re2::RE2 reZhRelMonthDay{
      R"((本月|这个月|這個月|今月|今個月|今个月|上月|上个月|上個月|下月|下个月|下個月)([一二三四五六七八九十兩两廿卅\d]{1,3})(?:日|号|號))",
      opts};
  const re2::RE2 reZhMonthDay{
      R"(([一二三四五六七八九十兩两廿卅\d]{1,3})月([一二三四五六七八九十兩两廿卅\d]{1,3})(?:日|号|號))", opts};
  // Nothing here excludes a following day, so 3月5日 gives a month candidate for 3月 besides the full
  // date.
  const re2::RE2 reZhMonthOnly{R"(([一二三四五六七八九十兩两廿卅\d]{1,3})月)", opts};
  // The labour day branch needs its closing 节 or 節. That makes it fail on 国际劳动妇女节, and the women's
  // day branch then takes the whole name.
  const re2::RE2 reZhFixedHoliday{
      R"(国庆|國慶|元旦(?:节|節)?|(?:圣诞|聖誕)(?:节|節)?|平安夜|(?:五一|51)?(?:国际|國際)?(?:劳动|勞動)(?:节|節)|(?:国际|國際)?(?:六一|61)?(?:儿|兒)童(?:节|節)|万圣节|萬聖節|(?:双|雙)(?:十一|11)|光棍(?:节|節)|情人(?:节|節)|愚人(?:节|節)|清明(?:节|節)|教师(?:节|節)|(?:国际劳动|國際勞動|三八)?(?:妇|婦)女(?:节|節))",
      opts};
};

const ChinesePatterns& Patterns() {
  // A function-local static is built on the first call, and concurrent first callers wait for it,
  // so the patterns are compiled once per process.
  static const ChinesePatterns p;
  return p;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.starts_with(w)) return true;
  }
  return false;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The first character of s and the rest.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view s) {
  // The width is in bytes, so 三十 is cut after the three bytes of 三 and never inside a character.
  const std::size_t w = base::DecodeRune(s).width;
  return {s.substr(0, w), s.substr(w)};
}

// Reads a count written in digits or in Chinese numerals up to the tens. The forms are tried from
// the most specific on: 15, then 十, 廿 or 卅 alone, then 廿一 as 20 + 1, 二十 as 10 * 2, 二十三 as 10 * 2 +
// 3, and last a single digit such as 五. Empty text or an unknown character gives nullopt.
std::optional<std::int64_t> parseZhNum(std::string_view raw) {
  const std::string_view s = textutil::TrimSpace(raw);
  if (s.empty()) return std::nullopt;
  if (const std::optional<std::int64_t> n = textutil::Atoi(s); n && *n >= 0) return n;
  // The three tens words alone have to be caught before plus_next, which needs a digit after them
  // and would return nullopt.
  if (s == "十") return 10;
  if (s == "廿") return 20;
  if (s == "卅") return 30;
  const auto [first, rest] = SplitFirst(s);
  auto plus_next = [&](std::int64_t base) -> std::optional<std::int64_t> {
    const std::optional<int> d = chineseDigit(SplitFirst(rest).first);
    if (!d) return std::nullopt;
    return base + *d;
  };
  if (first == "廿") return plus_next(20);
  if (first == "卅") return plus_next(30);
  if (first == "十") return plus_next(10);
  // This test comes before the general one below, which expects a digit after 十 and would reject
  // 二十.
  if (s.ends_with("十")) {
    const std::optional<int> d = chineseDigit(first);
    if (!d) return std::nullopt;
    return 10 * *d;
  }
  if (const std::size_t ten = s.find("十"); ten != std::string_view::npos) {
    const std::optional<int> tens = chineseDigit(SplitFirst(s.substr(0, ten)).first);
    const std::optional<int> ones = chineseDigit(SplitFirst(s.substr(ten + std::string_view("十").size())).first);
    if (!tens || !ones) return std::nullopt;
    return 10 * *tens + *ones;
  }
  const std::optional<int> d = chineseDigit(first);
  if (!d) return std::nullopt;
  return *d;
}

// Seconds, minutes and hours are matched by prefix because the patterns allow endings such as 秒钟
// and 鐘頭. In 两個鐘 the optional measure word takes the 個, so the unit arrives as 鐘 alone; that is
// why both 個鐘 and 鐘 are listed.
std::optional<grain> parseZhGrain(std::string_view s) {
  if (s.starts_with("秒")) return grainSecond;
  if (StartsWithAny(s, {"分鐘", "分钟", "分"})) return grainMinute;
  if (StartsWithAny(s, {"小時", "小时", "個鐘", "鐘", "钟"})) return grainHour;
  if (OneOf(s, {"天", "日"})) return grainDay;
  if (OneOf(s, {"周", "週", "礼拜", "禮拜", "星期"})) return grainWeek;
  if (s == "月") return grainMonth;
  if (s == "年") return grainYear;
  return std::nullopt;
}

partOfDay parseZhPod(std::string_view s) {
  if (OneOf(s, {"早上", "早晨", "朝早"})) return podMorning;
  if (OneOf(s, {"下午", "午后", "午後"})) return podAfternoon;
  if (OneOf(s, {"晚上", "晚间", "晚間"})) return podEvening;
  if (OneOf(s, {"夜晚", "夜里", "夜裡", "夜间", "夜間"})) return podNight;
  // An empty group, meaning no part of day was written, also ends here; ClockTime uses podNone to
  // tell a bare clock from a qualified one.
  return podNone;
}

// Turns Sunday 0 to Saturday 6 into Monday 0 to Sunday 6: Sunday gives (0 + 6) % 7 = 6 and
// Wednesday gives (3 + 6) % 7 = 2.
int MondayBased(int sunday_zero) { return (sunday_zero + 6) % 7; }

struct MonthDay {
  int month;
  int day;
};

// Finds the holiday by a telling part of the matched name, so optional parts like 国际, 五一 or 节 need
// no cases of their own. 女 and 童 are written alike in both scripts, and one character covers 妇女
// and 婦女. Only month and day come back; the caller chooses the year.
std::optional<MonthDay> lookupZhFixedHoliday(std::string_view s) {
  if (ContainsAny(s, {"国庆", "國慶"})) return MonthDay{10, 1};
  if (s.starts_with("元旦")) return MonthDay{1, 1};
  if (ContainsAny(s, {"平安夜"})) return MonthDay{12, 24};
  if (ContainsAny(s, {"圣诞", "聖誕"})) return MonthDay{12, 25};
  // Before the labour test: 国际劳动妇女节 is women's day.
  if (ContainsAny(s, {"女"})) return MonthDay{3, 8};
  if (ContainsAny(s, {"劳动", "勞動"})) return MonthDay{5, 1};
  if (ContainsAny(s, {"童"})) return MonthDay{6, 1};
  if (ContainsAny(s, {"万圣", "萬聖"})) return MonthDay{10, 31};
  if (ContainsAny(s, {"光棍", "11", "十一"})) return MonthDay{11, 11};
  if (ContainsAny(s, {"情人"})) return MonthDay{2, 14};
  if (ContainsAny(s, {"愚人"})) return MonthDay{4, 1};
  if (ContainsAny(s, {"清明"})) return MonthDay{4, 5};
  if (ContainsAny(s, {"教师"})) return MonthDay{9, 10};
  return std::nullopt;
}

std::optional<Instant> DayFromToday(const Instant& ref, std::int64_t days) { return midnightOf(ref).AddDays(days); }

// Compares the whole word. Anything else, weekdays and empty text included, gives nullopt, and the
// prefix resolver then tries it as a weekday.
std::optional<Instant> resolveZhSimpleDay(std::string_view raw, const Instant& ref) {
  if (OneOf(raw, {"今天", "今日"})) return DayFromToday(ref, 0);
  if (OneOf(raw, {"明天", "明日", "聽日"})) return DayFromToday(ref, 1);
  if (OneOf(raw, {"后天", "後天", "後日"})) return DayFromToday(ref, 2);
  if (OneOf(raw, {"昨天", "昨日", "尋日"})) return DayFromToday(ref, -1);
  if (OneOf(raw, {"前天", "前日"})) return DayFromToday(ref, -2);
  return std::nullopt;
}

// The Sunday-zero weekday of the first week word + weekday character pair in s.
std::optional<int> FirstWeekday(std::string_view s) {
  // Stepping by bytes cannot find a marker in the middle of a character, since UTF-8 lead and
  // continuation bytes differ. A marker with no weekday after it does not end the search.
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::string_view marker : {"周", "週", "星期", "礼拜", "禮拜"}) {
      if (s.substr(i).starts_with(marker)) {
        const std::string_view after = s.substr(i + marker.size());
        if (std::optional<int> wd = parseWeekdaySundayZero(SplitFirst(after).first)) return wd;
      }
    }
  }
  return std::nullopt;
}

// The week a prefix names, in days from the reference week: 上 the week before, 下 the week
// after, 本, 这 and 這 the reference week; nullopt for a bare weekday.
std::optional<std::int64_t> WeekOfPrefix(std::string_view prefix) {
  if (prefix.starts_with("上")) return -7;
  if (prefix.starts_with("下")) return 7;
  if (StartsWithAny(prefix, {"本", "这", "這"})) return 0;
  return std::nullopt;
}

// Weekday `sunday_zero` of the week that starts `week` days from the Monday of ref's week;
// weeks run Monday to Sunday, so 下周日 is the Sunday after next Monday.
std::optional<Instant> DayOfWeek(const Instant& ref, std::int64_t week, int sunday_zero) {
  // With a reference of Wednesday 2025-03-05 the Monday is 03-03. 下周日 adds 7 + 6 = 13 days and
  // gives 03-16; 上周日 adds -7 + 6 = -1 and gives 03-02.
  const std::optional<Instant> day = startOfWeekMonday(ref).AddDays(week + MondayBased(sunday_zero));
  if (!day) return std::nullopt;
  return midnightOf(*day);
}

// Resolves the date word in front of a clock or part of day to a midnight: relative days first,
// then weekdays. The two weekday helpers number days differently: resolveDOW takes Monday as 0,
// while DayOfWeek takes Sunday as 0 and converts by itself.
std::optional<Instant> resolveZhDatePrefixForComposition(std::string_view raw, const Instant& ref) {
  if (std::optional<Instant> day = resolveZhSimpleDay(raw, ref)) return day;
  const std::optional<int> wd = FirstWeekday(raw);
  if (!wd) return std::nullopt;
  const std::optional<std::int64_t> week = WeekOfPrefix(raw);
  if (!week) return resolveDOW(MondayBased(*wd), ref, dirNone);
  return DayOfWeek(ref, *week, *wd);
}

// Lets resolvers pass on date arithmetic that may have failed: an empty instant becomes an empty
// result, and the match yields no candidate.
std::optional<resolvedPoint> At(std::optional<Instant> t, grain g) {
  if (!t) return std::nullopt;
  return resolvedPoint{*t, g};
}

// Builds an instant from the six groups of the clock pattern in three steps: the base day, the
// hour and minute, then the choice of day or half of day. A date prefix or a part of day fixes the
// half; a bare clock is moved to a time still to come, except for minute clocks in the reference's
// own hour.
std::optional<resolvedPoint> ClockTime(Groups g, const Instant& ref) {
  const bool has_prefix = !g[1].empty();
  std::optional<Instant> base = has_prefix ? resolveZhDatePrefixForComposition(g[1], ref) : midnightOf(ref);
  if (!base) return std::nullopt;
  const partOfDay pod = parseZhPod(g[2]);
  std::int64_t hour, minute = 0;
  grain gr;
  // Group 5 is filled only by the colon form, so it tells the two alternatives apart. The colon
  // form takes plain digits, while the 点 form also reads numerals such as 十五.
  if (!g[5].empty()) {
    const auto h = textutil::Atoi(g[5]), m = textutil::Atoi(g[6]);
    if (!h || *h > 23 || !m || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    gr = grainMinute;
  } else {
    const auto h = parseZhNum(g[3]);
    if (!h || *h > 23) return std::nullopt;
    hour = *h;
    // The grain follows what was written: 3点 is an hour, 3点15 a minute. It also steers the bare
    // clock rules below.
    gr = grainHour;
    if (!g[4].empty()) {
      const auto m = textutil::Atoi(g[4]);
      if (!m || *m > 59) return std::nullopt;
      minute = *m;
      gr = grainMinute;
    }
  }
  auto on = [&](const Instant& day, std::int64_t h) {
    const CivilDate d = day.Date();
    return Instant::FromCivil(d.year, d.month, d.day, h, minute, 0, 0, ref.Location());
  };
  if (pod != podNone || has_prefix) {
    if (pod == podAfternoon || pod == podEvening || pod == podNight) {
      // 下午3点 becomes 15, while 下午15点 is already on the 24-hour clock and stays 15.
      if (hour < 12) hour += 12;
    }
    std::optional<Instant> t = on(*base, hour);
    // A time that is not after the reference moves one day on, but only when the base is the
    // reference's own day: at 10:00, 今天3点 becomes 03:00 tomorrow. 上周三下午三点 names another day and
    // stays in the past.
    if (t && !t->After(ref) && sameYMD(*base, ref)) t = t->AddDays(1);
    return At(t, gr);
  }
  if (gr == grainHour || hour >= 12) {
    std::optional<Instant> t = on(*base, hour);
    // A passed bare hour moves to the next day, so 3点 at 10:00 is 03:00 tomorrow. A minute clock
    // stays if it lies in the reference's hour: 13:15 is today at 13:30 but tomorrow at 14:00.
    if (t && !t->After(ref) && (gr == grainHour || t->Hour() != ref.Hour())) t = t->AddDays(1);
    return At(t, gr);
  }
  // A bare minute clock below 12 may be either half of the day: the nearest one to come.
  const std::optional<Instant> a = on(*base, hour), b = on(*base, hour + 12);
  if (!a || !b) return std::nullopt;
  // Order matters: 10:20 at 10:40 is kept by the same-hour test before the afternoon is
  // considered. 3:30 at 10:00 falls through to 15:30, and 9:15 at 22:00, with both halves gone,
  // becomes 09:15 tomorrow.
  if (a->Hour() == ref.Hour() || a->After(ref)) return At(a, gr);
  if (b->After(ref)) return At(b, gr);
  return At(a->AddDays(1), gr);
}

// 前/上 or 后/下 before a count and a unit: the start of the n-th unit before the current
// one, or of the next one (the span that begins there).
std::optional<resolvedPoint> Cycle(std::string_view count, std::string_view unit, bool past, const Instant& ref) {
  const auto n = parseZhNum(count);
  const auto g = parseZhGrain(unit);
  if (!n || !g) return std::nullopt;
  // Against 2025-03-05, 前3天 starts on 03-02 and 上两个月 on 2025-01-01, but 后3天 starts on 03-06, the
  // day after the reference, whatever the count.
  return resolveNthGrainInterval(*n, *g, past, ref);
}

// A count and a unit before 前 or 后: that much time before or after ref. Hours, minutes and
// seconds are elapsed time to the finer unit (8小时后 at 10:37 is 18:37); days and longer
// are the calendar date they reach (3天后 is the day three days on, 3个月后 the same day three
// months on, clamped to the month's end).
std::optional<resolvedPoint> Offset(std::string_view count, std::string_view unit, bool past, const Instant& ref) {
  const auto n = parseZhNum(count);
  const auto g = parseZhGrain(unit);
  if (!n || !g) return std::nullopt;
  const std::optional<Instant> t = addGrain(ref, *g, past ? -*n : *n);
  if (!t) return std::nullopt;
  if (*g == grainSecond || *g == grainMinute || *g == grainHour) {
    // 两个小时之前 at 10:00 is 08:00 with minute grain, and 5分钟前 is 09:55 with second grain. Seconds
    // have no finer unit and keep their own.
    const grain low = lower(*g);
    return resolvedPoint{grainStart(*t, low), low};
  }
  return resolvedPoint{midnightOf(*t), grainDay};
}

std::optional<resolvedPoint> MonthDayNoYear(std::string_view month, std::string_view day, const Instant& ref) {
  const auto m = parseZhNum(month), d = parseZhNum(day);
  // The range check comes before the casts to int, so no large value is narrowed. It lets day 31
  // through for each month; whether the month has that day is not decided here.
  if (!m || *m < 1 || *m > 12 || !d || *d < 1 || *d > 31) return std::nullopt;
  return At(resolveMDNoYear(static_cast<int>(*m), static_cast<int>(*d), ref), grainDay);
}

}  // namespace

std::optional<int> chineseDigit(std::string_view ch) {
  static constexpr std::array<std::pair<std::string_view, int>, 14> kDigits{{
      {"〇", 0},
      {"零", 0},
      {"一", 1},
      {"二", 2},
      {"两", 2},
      {"兩", 2},
      {"三", 3},
      {"四", 4},
      {"五", 5},
      {"六", 6},
      {"七", 7},
      {"八", 8},
      {"九", 9},
      {"十", 10},
  }};
  // The argument must be exactly one listed character; empty text or a longer string matches no
  // entry.
  for (const auto& [c, v] : kDigits) {
    if (ch == c) return v;
  }
  return std::nullopt;
}

std::optional<int> parseWeekdaySundayZero(std::string_view ch) {
  if (ch == "日" || ch == "天") return 0;
  static constexpr std::array<std::string_view, 6> kDays{"一", "二", "三", "四", "五", "六"};
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (ch == kDays[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// The list is kept by hand, so a new pattern has to be added here too, or its compile error goes
// unreported.
std::vector<std::string> chinesePatternErrors() {
  const ChinesePatterns& p = Patterns();
  std::vector<std::string> errors;
  for (const auto& [name, re] : std::initializer_list<std::pair<std::string_view, const re2::RE2*>>{
           {"reZhYMD", &p.reZhYMD},
           {"reZhISODateDOW", &p.reZhISODateDOW},
           {"reZhDatePodTime", &p.reZhDatePodTime},
           {"reZhDatePodOnly", &p.reZhDatePodOnly},
           {"reZhNow", &p.reZhNow},
           {"reZhToday", &p.reZhToday},
           {"reZhTomorrow", &p.reZhTomorrow},
           {"reZhDayAfter", &p.reZhDayAfter},
           {"reZhYesterday", &p.reZhYesterday},
           {"reZhDayBefore", &p.reZhDayBefore},
           {"reZhLastSunday", &p.reZhLastSunday},
           {"reZhWeekPrefixDOW", &p.reZhWeekPrefixDOW},
           {"reZhDOW", &p.reZhDOW},
           {"reZhWeekend", &p.reZhWeekend},
           {"reZhThisWeek", &p.reZhThisWeek},
           {"reZhLastWeek", &p.reZhLastWeek},
           {"reZhNextWeek", &p.reZhNextWeek},
           {"reZhThisMonth", &p.reZhThisMonth},
           {"reZhLastMonth", &p.reZhLastMonth},
           {"reZhNextMonth", &p.reZhNextMonth},
           {"reZhLastYear", &p.reZhLastYear},
           {"reZhThisYear", &p.reZhThisYear},
           {"reZhNextYear", &p.reZhNextYear},
           {"reZhLastNCycle", &p.reZhLastNCycle},
           {"reZhNCycleAgo", &p.reZhNCycleAgo},
           {"reZhNextNCycle", &p.reZhNextNCycle},
           {"reZhNCycleNext", &p.reZhNCycleNext},
           {"reZhDOWCommaMD", &p.reZhDOWCommaMD},
           {"reZhRelMonthDay", &p.reZhRelMonthDay},
           {"reZhMonthDay", &p.reZhMonthDay},
           {"reZhMonthOnly", &p.reZhMonthOnly},
           {"reZhFixedHoliday", &p.reZhFixedHoliday},
       }) {
    if (!re->ok()) errors.push_back(std::string(name) + ": " + re->error());
  }
  return errors;
}

// Each step appends its candidates to out, and nothing here sorts them or removes overlaps between
// patterns. The order of the calls is therefore the order of the result, and moving one changes
// what callers see.
std::vector<timeEntity> parseChineseEntities(std::string_view text, const Instant& ref) {
  const ChinesePatterns& p = Patterns();
  std::vector<timeEntity> out;
  const Location loc = ref.Location();
  // For words whose meaning depends on the reference alone: the instant is computed once, up
  // front, and copied into the callback, which must outlive the parameters of this lambda.
  auto fixed = [&](std::optional<Instant> t, grain g) { return [t, g](Groups) { return At(t, g); }; };

  addMatches(out, text, p.reZhYMD, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto y = textutil::Atoi(g[1]), m = parseZhNum(g[2]), d = parseZhNum(g[3]);
    // An impossible date such as 2025年2月30日 is dropped here rather than rolled over into March.
    if (!y || !m || !d || !validCalendarYMD(*y, *m, *d)) return std::nullopt;
    return At(Instant::FromCivil(*y, *m, *d, 0, 0, 0, 0, loc), grainDay);
  });

  addMatches(out, text, p.reZhISODateDOW, [&](Groups g) -> std::optional<resolvedPoint> {
    // Group 1 is filled when the date comes first, group 2 when the weekday does. The weekday is
    // not captured, so the date alone decides the result.
    std::string_view date = g[1].empty() ? g[2] : g[1];
    std::array<std::int64_t, 3> ymd{};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t dash = date.find('-');
      const std::optional<std::int64_t> n = textutil::Atoi(date.substr(0, dash));
      // The first two parts must end at a dash and the third must not: 2025-3-5 is read as 2025, 3
      // and 5.
      if (!n || (i < 2) != (dash != std::string_view::npos)) return std::nullopt;
      ymd[i] = *n;
      date = dash == std::string_view::npos ? std::string_view() : date.substr(dash + 1);
    }
    if (!validCalendarYMD(ymd[0], ymd[1], ymd[2])) return std::nullopt;
    return At(Instant::FromCivil(ymd[0], ymd[1], ymd[2], 0, 0, 0, 0, loc), grainDay);
  });

  addMatches(out, text, p.reZhDatePodTime, [&](Groups g) { return ClockTime(g, ref); });

  addMatches(out, text, p.reZhDatePodOnly, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<Instant> day = resolveZhDatePrefixForComposition(g[1], ref);
    if (!day) return std::nullopt;
    // Takes the start of the part of day and does not compare it with the reference, so unlike a
    // clock time it never moves to the next day.
    return resolvedPoint{podStartOnDate(*day, parseZhPod(g[2])), grainHour};
  });

  addMatches(out, text, p.reZhNow, fixed(ref, grainSecond));
  addMatches(out, text, p.reZhToday, fixed(DayFromToday(ref, 0), grainDay));
  addMatches(out, text, p.reZhTomorrow, fixed(DayFromToday(ref, 1), grainDay));
  addMatches(out, text, p.reZhDayAfter, fixed(DayFromToday(ref, 2), grainDay));
  addMatches(out, text, p.reZhYesterday, fixed(DayFromToday(ref, -1), grainDay));
  addMatches(out, text, p.reZhDayBefore, fixed(DayFromToday(ref, -2), grainDay));
  addMatches(out, text, p.reZhLastSunday, fixed(DayOfWeek(ref, -7, 0), grainDay));

  // A weekday of the week before, after or of the reference week, Sunday its last day.
  addMatches(out, text, p.reZhWeekPrefixDOW, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<int> wd = parseWeekdaySundayZero(g[2]);
    const std::optional<std::int64_t> week = WeekOfPrefix(g[1]);
    if (!wd || !week) return std::nullopt;
    return At(DayOfWeek(ref, *week, *wd), grainDay);
  });

  // Bare weekdays, scanned here because a weekday after 上, 下, 这, 本 or a measure word
  // belongs to the patterns above.
  base::ForEachRegexMatch(p.reZhDOW, text, [&](std::size_t start, Groups g) {
    // 礼拜日 without a week prefix gives no candidate, while 礼拜天 does.
    if (g[0].empty() || g[0] == "礼拜日" || g[0] == "禮拜日") return;
    const std::optional<int> wd = parseWeekdaySundayZero(g[2]);
    if (!wd) return;
    // At the start of the text there is no preceding character to decode. Otherwise the last one
    // decides: 下 rejects the 周三 of 下周三, and 个 rejects the 星期五 of 下个星期五.
    if (start > 0) {
      const std::string_view before = text.substr(0, start);
      const std::string_view prev = before.substr(before.size() - base::DecodeLastRune(before).width);
      if (OneOf(prev, {"上", "下", "这", "這", "本", "个", "個"})) return;
    }
    out.push_back(timeEntity{start, start + g[0].size(), std::string(g[0]),
                             resolvedPoint{resolveDOW(MondayBased(*wd), ref, dirNone), grainDay}});
  });

  addMatches(out, text, p.reZhWeekend, fixed(resolveWeekendStart(ref, dirNone), grainHour));

  addMatches(out, text, p.reZhThisWeek, [&](Groups g) -> std::optional<resolvedPoint> {
    // Drops the week when a weekday follows, so 下周三 leaves a day and no week for 下周. The check
    // receives the word but no offset, so a repeated week word is judged by its first occurrence.
    if (hasContradictingTrailingDOW(text, g[0])) return std::nullopt;
    return resolvedPoint{startOfWeekMonday(ref), grainDay};
  });
  addMatches(out, text, p.reZhLastWeek, [&](Groups g) -> std::optional<resolvedPoint> {
    if (hasContradictingTrailingDOW(text, g[0])) return std::nullopt;
    return resolveGrainOffset(grainWeek, -1, ref);
  });
  addMatches(out, text, p.reZhNextWeek, [&](Groups g) -> std::optional<resolvedPoint> {
    if (hasContradictingTrailingDOW(text, g[0])) return std::nullopt;
    return resolveGrainOffset(grainWeek, 1, ref);
  });

  // This month and this year carry day grain, as this week does, while the last and next ones
  // carry the grain of their own unit.
  addMatches(out, text, p.reZhThisMonth, fixed(startOfMonth(ref), grainDay));
  addMatches(out, text, p.reZhLastMonth, [&](Groups) { return resolveGrainOffset(grainMonth, -1, ref); });
  addMatches(out, text, p.reZhNextMonth, [&](Groups) { return resolveGrainOffset(grainMonth, 1, ref); });
  addMatches(out, text, p.reZhLastYear, [&](Groups) { return resolveGrainOffset(grainYear, -1, ref); });
  addMatches(out, text, p.reZhThisYear, fixed(startOfYear(ref), grainDay));
  addMatches(out, text, p.reZhNextYear, [&](Groups) { return resolveGrainOffset(grainYear, 1, ref); });

  addMatches(out, text, p.reZhLastNCycle, [&](Groups g) { return Cycle(g[2], g[3], true, ref); });
  addMatches(out, text, p.reZhNCycleAgo, [&](Groups g) { return Offset(g[1], g[2], true, ref); });
  addMatches(out, text, p.reZhNextNCycle, [&](Groups g) { return Cycle(g[2], g[3], false, ref); });
  addMatches(out, text, p.reZhNCycleNext, [&](Groups g) { return Offset(g[1], g[2], false, ref); });

  addMatches(out, text, p.reZhDOWCommaMD, [&](Groups g) { return MonthDayNoYear(g[1], g[2], ref); });

  // The day of the month the month word names; a day that month lacks gives nothing.
  addMatches(out, text, p.reZhRelMonthDay, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto d = parseZhNum(g[2]);
    if (!d || *d < 1 || *d > 31) return std::nullopt;
    const int months = g[1].starts_with("上") ? -1 : g[1].starts_with("下") ? 1 : 0;
    // Counting from the first of the month keeps the step exact: from 31 January, 下个月 is 1
    // February, and the day number is applied only afterwards.
    const std::optional<Instant> first = addMonthsClamped(startOfMonth(ref), months);
    if (!first || !validCalendarYMD(first->Year(), first->Month(), *d)) return std::nullopt;
    return At(Instant::FromCivil(first->Year(), first->Month(), *d, 0, 0, 0, 0, ref.Location()), grainDay);
  });

  addMatches(out, text, p.reZhMonthDay, [&](Groups g) { return MonthDayNoYear(g[1], g[2], ref); });

  addMatches(out, text, p.reZhMonthOnly, [&](Groups g) -> std::optional<resolvedPoint> {
    const auto m = parseZhNum(g[1]);
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    // The year is left to resolveMonth: in March 2025, 3月 is the current month and 2月 is February
    // 2026.
    return resolvedPoint{resolveMonth(static_cast<int>(*m), ref, dirNone), grainMonth};
  });

  addMatches(out, text, p.reZhFixedHoliday, [&](Groups g) -> std::optional<resolvedPoint> {
    const std::optional<MonthDay> md = lookupZhFixedHoliday(g[0]);
    if (!md) return std::nullopt;
    // The next date from today on is taken, so in March 2025 情人节 is 2026-02-14 and 国庆 is
    // 2025-10-01.
    return At(resolveMDNoYear(md->month, md->day, ref), grainDay);
  });

  return out;
}

}  // namespace molvek::temporal
