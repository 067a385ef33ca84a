// The English parser against an independent one: chrono-node, run by Node over the corpus in
// testdata/chrono_corpus.txt. Wherever this system's rules do not decide otherwise the two
// must agree on the date and, when both read a clock time, on the hour and minute; every
// known difference is listed below with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/temporal/entities.h"
#include "internal/temporal/test_support.h"

namespace molvek::temporal {
namespace {

// The expressions on which the two parsers differ, and why this parser is right for this
// system. Reference: Wednesday 2025-03-05 10:00 UTC.
const std::map<std::string, std::string>& KnownDisagreements() {
  // The keys are corpus lines copied character for character, because the test looks them up by
  // the whole line. An entry stays valid only while its line is in the corpus and the parsers
  // still differ on it; otherwise the last loop of the test fails.
  static const std::map<std::string, std::string> k = {
      // clocks
      {"at 3", "a bare hour is the next of its two readings (15:00 today), not 03:00 tomorrow"},
      {"at 5 o'clock", "a bare hour is the next of its two readings: 17:00 today"},
      {"5 o'clock", "a bare hour is the next of its two readings: 17:00 today"},
      {"9:15", "a bare clock below 12 is the next of its two readings: 21:15 today"},
      {"7:00:30am", "a clock with seconds is never moved to tomorrow"},
      {"end of day", "end of day is 17:00 today; chrono has no such phrase"},
      // parts of the day
      {"this morning", "parts of the day are never moved forward: this morning is 04:00 today"},
      // weekdays and weekends
      {"wednesday", "the reference's own weekday is never today: a bare weekday is a week ahead"},
      {"last friday", "last <weekday> is in the past (2025-02-28); chrono's forward option moves it ahead"},
      {"last monday", "last <weekday> is in the past (2025-03-03); chrono's forward option moves it ahead"},
      {"this weekend", "a weekend starts on Friday at 18:00, chrono takes Saturday noon"},
      {"next weekend", "outside a weekend the next weekend is the coming one (Friday 2025-03-07 18:00)"},
      {"last weekend", "the past weekend began on Friday 2025-02-28; chrono's forward option moves it ahead"},
      // weeks and intervals
      {"this week", "this week is its Monday at day grain; chrono picks a day inside it"},
      {"next two weeks", "an interval ahead resolves to the start of the next unit whatever the count"},
      // months and years
      {"last december", "last <month> is the most recent past one; chrono reads the month alone"},
      {"in 2026", "in <year> names that year; chrono does not read it"},
      {"the first monday of next month", "chrono has no nth weekday of a month and reads the weekday alone"},
      {"the last friday of march", "chrono has no last weekday of a month and reads last friday"},
  };
  return k;
}

// One answer of the Node script. The defaults stand for a line on which chrono found nothing; when
// is empty then, so SameAtGrain must not be called with it.
struct ChronoAnswer {
  bool found = false;
  std::string text;
  std::string when;  // YYYY-MM-DDTHH:MM:SS
  // Set only when the script's fourth field is "1". Without it an hour, minute or second reading
  // is compared by date alone.
  bool hour_known = false;
};

// Blank lines and comment lines are kept, so an index into the result is the zero-based line
// number under which the script's answers are looked up. A file that cannot be opened gives an
// empty list.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty input gives no parts, and an empty field after the last separator is dropped. Empty fields
// in the middle are kept, so field positions hold.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

// The candidate the resolver would choose: the longest body, the last among equals.
std::optional<timeEntity> Primary(const std::vector<timeEntity>& all) {
  std::optional<timeEntity> best;
  for (const timeEntity& e : all) {
    // With >= a later entity of equal length replaces an earlier one, so the order of the entities
    // decides ties.
    if (!best || e.body.size() >= best->body.size()) best = e;
  }
  return best;
}

// Whether chrono's reading agrees at the precision this parser resolved: the clock when both
// read one, else the date; the week, month, quarter or year for those grains.
bool SameAtGrain(const resolvedPoint& ours, const ChronoAnswer& c) {
  // The first 19 characters are compared with c.when as text, by prefix, so any offset or fraction
  // behind them plays no part.
  const std::string mine = ours.value.String().substr(0, 19);
  // Only chrono's date is used, at midnight in our own offset, so that the week and quarter starts
  // of both sides are worked out the same way.
  const Instant theirs = Instant::FromCivil(std::stoi(c.when.substr(0, 4)), std::stoi(c.when.substr(5, 2)),
                                            std::stoi(c.when.substr(8, 2)), 0, 0, 0, 0, ours.value.Offset())
                             .value();
  switch (ours.grain) {
    case grainSecond:
    case grainMinute:
    case grainHour:
      // Sixteen characters reach the minute, ten the day. If chrono did not read an hour,
      // 2025-03-06T09:00 and 2025-03-06T12:00 count as equal.
      return mine.substr(0, c.hour_known ? 16 : 10) == c.when.substr(0, c.hour_known ? 16 : 10);
    case grainWeek:
      return sameYMD(startOfWeekMonday(ours.value), startOfWeekMonday(theirs));
    case grainMonth:
      // 2025-12-01 and 2025-12-05 agree here, as both begin with 2025-12.
      return mine.substr(0, 7) == c.when.substr(0, 7);
    case grainQuarter:
      return sameYMD(startOfQuarter(ours.value), startOfQuarter(theirs));
    case grainYear:
      return mine.substr(0, 4) == c.when.substr(0, 4);
    default:
      return mine.substr(0, 10) == c.when.substr(0, 10);
  }
}

TEST(ChronoComparison, EnglishParserAgreesWithChronoNode) {
  const base::Result<std::string> node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::string root = MOLVEK_SOURCE_DIR;
  if (!std::filesystem::exists(root + "/node_modules/chrono-node/package.json")) {
    GTEST_SKIP() << "chrono-node is not installed (scripts/setup installs it)";
  }
  const std::string corpus = std::string(MOLVEK_TESTDATA_DIR) + "/chrono_corpus.txt";
  base::SpawnOptions o;
  o.argv = {*node, std::string(MOLVEK_TESTDATA_DIR) + "/chrono_parse.js", corpus, "2025-03-05T10:00:00", root};
  // The reference string passed above carries no offset, so Node's zone has to be fixed to match
  // the UTC reference built below.
  o.extra_env = {"TZ=UTC"};
  const base::Result<base::RunResult> run = base::RunCommand(base::Background(), o, 1 << 20);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->status.String() << "\n" << run->err;

  std::map<std::size_t, ChronoAnswer> chrono;
  for (const std::string& line : Split(run->out, '\n')) {
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() < 2) continue;
    ChronoAnswer a;
    // A line needs four fields to count as found: index, text, time and hour flag. With two or
    // three it is still stored, as not found, so that the check for a missing answer below does
    // not fire.
    if (f.size() >= 4) a = ChronoAnswer{true, f[1], f[2], f[3] == "1"};
    chrono[std::stoul(f[0])] = a;
  }

  // This must name the same moment as the string handed to the script.
  const Instant ref = Instant::FromCivil(2025, 3, 5, 10, 0, 0, 0, std::chrono::seconds(0)).value();
  const std::vector<std::string> lines = ReadLines(corpus);
  std::map<std::string, std::string> differ;
  int compared = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& expr = lines[i];
    if (expr.empty() || expr[0] == '#') continue;
    ASSERT_TRUE(chrono.contains(i)) << "no chrono answer for line " << i;
    ++compared;
    const ChronoAnswer& c = chrono[i];
    const std::optional<timeEntity> ours = Primary(parseTimeEntities(expr, ref, TemporalLanguage::En));
    const std::string our_when = ours ? ours->point.value.String().substr(0, 19) : "";
    const std::string desc =
        "ours " +
        (ours ? ours->body + " " + our_when + " " + testing::GrainName(ours->point.grain) : std::string("none")) +
        ", chrono " + (c.found ? c.text + " " + c.when : std::string("none"));
    if (!ours || !c.found) {
      // When neither parser finds anything they agree; only a one-sided find is a difference.
      if (ours.has_value() != c.found) differ[expr] = desc;
      continue;
    }
    if (!SameAtGrain(ours->point, c)) differ[expr] = desc;
  }
  // Guards against an empty or unreadable corpus, on which the loop above would compare nothing.
  EXPECT_GT(compared, 100);

  // The map is keyed by expression, so a line repeated in the corpus is reported once.
  for (const auto& [expr, desc] : differ) {
    EXPECT_TRUE(KnownDisagreements().contains(expr)) << "unlisted disagreement on \"" << expr << "\": " << desc;
  }
  for (const auto& [expr, reason] : KnownDisagreements()) {
    EXPECT_TRUE(differ.contains(expr)) << "listed disagreement \"" << expr << "\" (" << reason << ") no longer differs";
  }
}

}  // namespace
}  // namespace molvek::temporal
