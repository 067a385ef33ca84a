// Schedules against an independent implementation: npm croner (five fields, day of month AND
// day of week, IANA zones) judges random expressions at random instants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <random>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/cron/expr.h"

namespace molvek::cron {
namespace {

using namespace std::chrono;

std::string randomField(std::mt19937& rng, int lo, int hi) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto element = [&]() -> std::string {
    switch (pick(0, 5)) {
      case 0:
        return "*";
      case 1:
        return "*/" + std::to_string(pick(1, hi - lo));
      case 2: {
        const int a = pick(lo, hi), b = pick(a, hi);
        return std::to_string(a) + "-" + std::to_string(b);
      }
      default:
        return std::to_string(pick(lo, hi));
    }
  };
  std::string out = element();
  for (int n = pick(0, 3); n > 0; --n) out += "," + element();
  return out;
}

std::string randomExpr(std::mt19937& rng) {
  // Day-of-week 7 (Sunday) is part of the grammar; croner reads it the same way.
  return randomField(rng, 0, 59) + " " + randomField(rng, 0, 23) + " " + randomField(rng, 1, 31) + " " +
         randomField(rng, 1, 12) + " " + randomField(rng, 0, 7);
}

struct Fields {
  unsigned day, month, weekday, minute_of_day;
};

Fields localFields(base::SysTime t, seconds offset) {
  const auto local = floor<minutes>(t + offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  return {static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()), weekday(day).c_encoding(),
          static_cast<unsigned>((local - day).count())};
}

bool has(const std::vector<std::uint32_t>& v, unsigned x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The first due minute after t (a minute start) within the horizon, skipping days that cannot
// match.
std::optional<base::SysTime> nextDue(const Expr& e, base::SysTime t, const Zone& zone, base::SysTime horizon) {
  for (base::SysTime m = t + minutes(1); m < horizon;) {
    const seconds off = zone(m);
    const Fields f = localFields(m, off);
    if (!has(e.days, f.day) || !has(e.months, f.month) || !has(e.weekdays, f.weekday)) {
      // Towards the next local midnight, an hour short so a 23-hour day is not jumped over.
      m += minutes(std::max<int>(1, 1440 - static_cast<int>(f.minute_of_day) - 60));
      continue;
    }
    if (e.IsDue(m, off)) return m;
    m += minutes(1);
  }
  return std::nullopt;
}

TEST(ExprOracle, AgreesWithCroner) {
  std::mt19937 rng(20260101);
  const std::vector<std::string> zones = {"America/New_York", "Europe/Berlin", "UTC", "Asia/Kolkata"};
  const base::SysTime from = *base::ParseRFC3339("2000-01-01T00:00:00Z");
  const base::SysTime to = *base::ParseRFC3339("2037-12-31T00:00:00Z");
  // Dense around the 2024-2026 clock changes of New York and Berlin.
  std::vector<base::SysTime> changes;
  for (const char* c : {"2024-03-10T07:00:00Z", "2024-11-03T06:00:00Z", "2025-03-09T07:00:00Z", "2025-11-02T06:00:00Z",
                        "2026-03-08T07:00:00Z", "2026-11-01T06:00:00Z", "2024-03-31T01:00:00Z", "2024-10-27T01:00:00Z",
                        "2025-03-30T01:00:00Z", "2025-10-26T01:00:00Z", "2026-03-29T01:00:00Z", "2026-10-25T01:00:00Z"}) {
    changes.push_back(*base::ParseRFC3339(c));
  }
  struct Row {
    std::string expr, zone;
    base::SysTime at;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 5000; ++i) {
    Row r{randomExpr(rng), zones[i % zones.size()], {}};
    if (i % 2 == 0) {
      const auto span = duration_cast<minutes>(to - from).count();
      r.at = from + minutes(std::uniform_int_distribution<std::int64_t>(0, span)(rng));
    } else {
      r.at = changes[std::uniform_int_distribution<std::size_t>(0, changes.size() - 1)(rng)] +
             minutes(std::uniform_int_distribution<int>(-36 * 60, 36 * 60)(rng));
      r.zone = i % 4 == 1 ? "America/New_York" : "Europe/Berlin";
    }
    rows.push_back(std::move(r));
  }
  boost::json::array input;
  for (const Row& r : rows) {
    input.push_back(boost::json::object{{"e", r.expr}, {"z", r.zone}, {"t", base::UnixMilli(r.at)}});
  }
  const std::string script = R"(
const { Cron } = require(process.env.CRONER);
let s = ''; process.stdin.on('data', d => s += d).on('end', () => {
  const out = JSON.parse(s).map(r => {
    try {
      const c = new Cron(r.e, { mode: '5-part', domAndDow: true, timezone: r.z });
      const next = c.nextRun(new Date(r.t));
      return [c.match(new Date(r.t)), next ? next.getTime() : null];
    } catch (e) {
      return [null, String(e.message)];
    }
  });
  process.stdout.write(JSON.stringify(out));
});)";
  base::SpawnOptions o{.argv = {"node", "-e", script}};
  o.extra_env = {std::string("CRONER=") + MOLVEK_SOURCE_DIR + "/node_modules/croner"};
  auto run = base::RunCommand(base::Background(), o, 1 << 24, boost::json::serialize(input));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->err.substr(run->err.size() > 400 ? run->err.size() - 400 : 0);
  auto answers = base::ParseJSON(run->out);
  ASSERT_TRUE(answers) << run->out.substr(0, 200);
  const auto& list = answers->as_array();
  ASSERT_EQ(list.size(), rows.size());
  int fixed_time_rule = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Zone zone = [z = r.zone](base::SysTime t) { return *base::ZoneOffset(z, t); };
    auto e = ParseExpr(r.expr);
    ASSERT_TRUE(e) << r.expr << ": " << e.error().Message();
    ASSERT_TRUE(list[i].as_array()[0].is_bool()) << r.expr << ": " << boost::json::serialize(list[i]);
    const bool match = list[i].as_array()[0].as_bool();
    ASSERT_EQ(e->IsDue(r.at, zone(r.at)), match) << r.expr << " " << r.zone << " " << base::FormatRFC3339(r.at);
    const auto& theirs = list[i].as_array()[1];
    // The zone rules are compared up to the end of 2037.
    const base::SysTime horizon = std::min<base::SysTime>(r.at + years(30), *base::ParseRFC3339("2038-01-01T00:00:00Z"));
    std::optional<base::SysTime> ours = nextDue(*e, r.at, zone, horizon);
    std::optional<base::SysTime> want;
    if (!theirs.is_null()) want = base::FromUnixMilli(theirs.to_number<std::int64_t>());
    if (want && *want >= horizon) want.reset();
    if (ours == want) continue;
    // croner moves a time that falls in a skipped hour to after the change and fires a
    // repeated time once; here the skipped time never fires and the repeated one fires in both
    // passes. A difference is allowed only across a clock change.
    const base::SysTime until = std::max(ours.value_or(r.at), want.value_or(r.at));
    ASSERT_TRUE(zone(r.at) != zone(until) || zone(r.at) != zone(until - hours(2)))
        << r.expr << " " << r.zone << " at " << base::FormatRFC3339(r.at) << ": ours "
        << (ours ? base::FormatRFC3339(*ours) : "none") << ", croner " << (want ? base::FormatRFC3339(*want) : "none");
    ++fixed_time_rule;
  }
  EXPECT_LT(fixed_time_rule, 500);
}

}  // namespace
}  // namespace molvek::cron
