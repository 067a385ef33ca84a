/*
 * Checks the zone lookup and the strict parser through tables of literal inputs. Successful
 * readings are compared by their printed form, offset included, and failures by their full
 * message, so a change of wording in either breaks these tests.
 */
#include "internal/temporal/zone.h"

#include <gtest/gtest.h>

namespace molvek::temporal {
namespace {

TEST(FixedOffsetDatetime, ReadsTheZonesOffsetAtTheReading) {
  // The New York rows sit at the edges of the clock changes. On 10 March 01:59:59 is the last
  // second at -05:00, and 03:30 falls just after the jump from 02:00 to 03:00. On 3 November 02:30
  // comes after the repeated hour, so it has one offset again. Kolkata has an offset that is not a
  // whole hour, and UTC prints as Z.
  const std::tuple<const char*, const char*, const char*> ok[] = {
      {"Asia/Shanghai", "2025-03-05T10:00:00", "2025-03-05T10:00:00+08:00"},
      {"America/New_York", "2024-03-10T03:30:00", "2024-03-10T03:30:00-04:00"},
      {"America/New_York", "2024-03-10T01:59:59", "2024-03-10T01:59:59-05:00"},
      {"America/New_York", "2024-11-03T02:30:00", "2024-11-03T02:30:00-05:00"},
      {"Asia/Kolkata", "2025-01-01T00:00:00", "2025-01-01T00:00:00+05:30"},
      {"UTC", "2024-02-29T23:59:59", "2024-02-29T23:59:59Z"},
      {"Pacific/Kiritimati", "2025-06-01T12:00:00", "2025-06-01T12:00:00+14:00"},
  };
  for (const auto& [zone, reading, want] : ok) {
    const base::Result<Instant> t = FixedOffsetDatetime(zone, reading);
    // The message operands are evaluated only on failure, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(t.has_value()) << zone << " " << reading << ": " << t.error().Message();
    EXPECT_EQ(t->String(), want);
  }
}

TEST(FixedOffsetDatetime, Failures) {
  // The two New York rows fail for opposite reasons, 02:30 being skipped in March and 01:30
  // occurring twice in November, yet they share one message. The Shanghai rows have a valid zone,
  // so they reach the parser.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"America/New_York", "2024-03-10T02:30:00",
       "ambiguous local datetime 2024-03-10T02:30:00 for timezone America/New_York"},
      {"America/New_York", "2024-11-03T01:30:00",
       "ambiguous local datetime 2024-11-03T01:30:00 for timezone America/New_York"},
      {"Local", "2025-03-05T10:00:00", "invalid timezone Local: unknown timezone"},
      {"LOCAL", "2025-03-05T10:00:00", "invalid timezone LOCAL: unknown timezone"},
      {"", "2025-03-05T10:00:00", "invalid timezone : unknown timezone"},
      {"Mars/Olympus", "2025-03-05T10:00:00", "invalid timezone Mars/Olympus: unknown time zone Mars/Olympus"},
      {"../../etc/passwd", "2025-03-05T10:00:00",
       "invalid timezone ../../etc/passwd: unknown time zone ../../etc/passwd"},
      // the zone is checked before the reading
      {"Local", "garbage", "invalid timezone Local: unknown timezone"},
      {"Asia/Shanghai", "2025-03-05T10:00:00.5",
       "invalid datetime 2025-03-05T10:00:00.5: expected YYYY-MM-DDTHH:MM:SS"},
      {"Asia/Shanghai", "2025-03-05T10:00:00Z", "invalid datetime 2025-03-05T10:00:00Z: expected YYYY-MM-DDTHH:MM:SS"},
      {"Asia/Shanghai", "2025-02-29T10:00:00", "invalid datetime 2025-02-29T10:00:00: expected YYYY-MM-DDTHH:MM:SS"},
      {"Asia/Shanghai", "2025-03-05 10:00:00", "invalid datetime 2025-03-05 10:00:00: expected YYYY-MM-DDTHH:MM:SS"},
  };
  for (const auto& [zone, reading, want] : cases) {
    const base::Result<Instant> t = FixedOffsetDatetime(zone, reading);
    ASSERT_FALSE(t.has_value()) << zone << " " << reading << " gave " << t->String();
    EXPECT_EQ(t.error().Message(), want);
  }
}

TEST(ParseStrictLocalISO, Fields) {
  const std::optional<LocalReading> r = parseStrictLocalISO("2024-02-29T23:59:58");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->year, 2024);
  EXPECT_EQ(r->month, 2);
  EXPECT_EQ(r->day, 29);
  EXPECT_EQ(r->hour, 23);
  EXPECT_EQ(r->minute, 59);
  EXPECT_EQ(r->second, 58);
  // Among these, "2024-1-01T00:00:00" is one character short and the row with a trailing blank one
  // too long, while "+024" has the right length and fails only because a sign is not a digit.
  for (const char* bad : {"2024-02-30T00:00:00", "2024-13-01T00:00:00", "2024-00-01T00:00:00", "2024-01-01T24:00:00",
                          "2024-01-01T00:60:00", "2024-01-01T00:00:60", "2024-01-01t00:00:00", "2024-1-01T00:00:00",
                          "+024-01-01T00:00:00", "2024-01-01T00:00:00 ", ""}) {
    EXPECT_FALSE(parseStrictLocalISO(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace molvek::temporal
