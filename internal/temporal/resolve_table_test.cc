/*
 * Runs a table of English and Chinese time expressions through the resolver near daylight-saving
 * changes in New York and Berlin, and on plain calendar days in Shanghai. Each row's zone and
 * wall-clock reading first become a reference instant; rows marked as errors stop there and
 * compare the message. The others resolve the text and check the record's date, weekday, kind and
 * time. The same normalized text is then parsed again so that the winning candidate's full instant
 * can be compared, since the record itself carries no UTC offset.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/temporal/entities.h"
#include "internal/temporal/resolve.h"
#include "internal/temporal/zone.h"

namespace molvek::temporal {
namespace {

// Selects the checks a row gets. kNone expects the reference reading itself to be refused, so
// nothing is resolved; kDate expects a target date with no time; kTime expects a time that is also
// marked authoritative.
enum RowKind { kNone, kDate, kTime };

// Answers computed with Python's zoneinfo from what each expression means on the calendar;
// testdata/wall_clock_table.py writes these rows.
struct Row {
  const char* zone;
  // Wall-clock time without an offset. The zone supplies the offset, so a reading that falls in a
  // gap or an overlap has no single answer and belongs in a kNone row.
  const char* reading;
  const char* text;
  const char* want;  // the target in RFC 3339 at the zone's offset then, or the reference's error
  // Weekday of the target, not of the reference; left empty and never read in kNone rows.
  const char* weekday;
  RowKind kind;
};

// Clock arithmetic happens in the user's zone: elapsed hours cross a daylight-saving change
// as the clock does, wall times take the offset in force on their own day, and Chinese
// relative forms count the days, weeks and months they name.
TEST(ResolveTemporal, WallClockTable) {
  // Hours are elapsed time: 01:30-05:00 plus two hours skips the missing 02:00 to 03:00 and lands
  // on 04:30-04:00. A wall time inside that gap moves forward by its length, so 2:30 on 2024-03-10
  // becomes 03:30. Date-only answers are midnight at that day's own offset, hence -05:00 for
  // 2024-03-10, whose change comes later that morning. Weeks run Monday to Sunday: from Wednesday
  // 2025-03-05, 这周日 is the 9th and 下周日 the 16th.
  const Row rows[] = {
      {"America/New_York", "2024-03-10T01:30:00", "in 2 hours", "2024-03-10T04:30:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-10T01:30:00", "in 30 minutes", "2024-03-10T03:00:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T20:00:00", "in 8 hours", "2024-03-10T05:00:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T22:00:00", "8小时后", "2024-03-10T07:00:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T10:00:00", "tomorrow at 9am", "2024-03-10T09:00:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T10:00:00", "tomorrow at 2:30am", "2024-03-10T03:30:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T10:00:00", "明天2点30", "2024-03-10T03:30:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T10:00:00", "明天下午3点", "2024-03-10T15:00:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T12:00:00", "3天后", "2024-03-12T00:00:00-04:00", "Tuesday", kDate},
      {"America/New_York", "2024-03-09T12:00:00", "下周日", "2024-03-17T00:00:00-04:00", "Sunday", kDate},
      {"America/New_York", "2024-03-11T09:00:00", "上周五", "2024-03-08T00:00:00-05:00", "Friday", kDate},
      {"America/New_York", "2024-03-11T09:00:00", "昨天", "2024-03-10T00:00:00-05:00", "Sunday", kDate},
      {"America/New_York", "2024-03-11T09:00:00", "yesterday at 1am", "2024-03-10T01:00:00-05:00", "Sunday", kTime},
      {"America/New_York", "2024-03-09T12:00:00", "show 2024-03-10T07:30Z", "2024-03-10T03:30:00-04:00", "Sunday", kTime},
      {"America/New_York", "2024-03-10T02:30:00", "in 2 hours", "error: ambiguous local datetime 2024-03-10T02:30:00 for timezone America/New_York", "", kNone},
      {"America/New_York", "2024-11-03T00:30:00", "in 2 hours", "2024-11-03T01:30:00-05:00", "Sunday", kTime},
      {"America/New_York", "2024-11-02T21:00:00", "8小时后", "2024-11-03T04:00:00-05:00", "Sunday", kTime},
      {"America/New_York", "2024-11-03T03:00:00", "昨天晚上8点", "2024-11-02T20:00:00-04:00", "Saturday", kTime},
      {"America/New_York", "2024-11-04T09:00:00", "3天前", "2024-11-01T00:00:00-04:00", "Friday", kDate},
      {"America/New_York", "2024-11-04T09:00:00", "上周日", "2024-11-03T00:00:00-04:00", "Sunday", kDate},
      {"America/New_York", "2024-11-04T09:00:00", "上周日晚上8点", "2024-11-03T20:00:00-05:00", "Sunday", kTime},
      {"America/New_York", "2024-11-01T09:00:00", "下周一", "2024-11-04T00:00:00-05:00", "Monday", kDate},
      {"America/New_York", "2024-11-01T09:00:00", "3周后", "2024-11-22T00:00:00-05:00", "Friday", kDate},
      {"America/New_York", "2024-11-01T09:00:00", "3天前", "2024-10-29T00:00:00-04:00", "Tuesday", kDate},
      {"America/New_York", "2024-11-01T09:00:00", "next Monday at 9am", "2024-11-04T09:00:00-05:00", "Monday", kTime},
      {"America/New_York", "2024-11-03T01:30:00", "in 2 hours", "error: ambiguous local datetime 2024-11-03T01:30:00 for timezone America/New_York", "", kNone},
      {"Europe/Berlin", "2024-03-30T22:15:00", "8小时后", "2024-03-31T07:15:00+02:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-03-30T23:30:00", "in 3 hours", "2024-03-31T03:30:00+02:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-03-30T12:00:00", "后天", "2024-04-01T00:00:00+02:00", "Monday", kDate},
      {"Europe/Berlin", "2024-03-30T12:00:00", "明天", "2024-03-31T00:00:00+01:00", "Sunday", kDate},
      {"Europe/Berlin", "2024-03-30T12:00:00", "下周日", "2024-04-07T00:00:00+02:00", "Sunday", kDate},
      {"Europe/Berlin", "2024-03-30T12:00:00", "本周三", "2024-03-27T00:00:00+01:00", "Wednesday", kDate},
      {"Europe/Berlin", "2024-03-30T12:00:00", "下周日下午3点", "2024-04-07T15:00:00+02:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-04-01T10:00:00", "2周前", "2024-03-18T00:00:00+01:00", "Monday", kDate},
      {"Europe/Berlin", "2024-03-31T02:30:00", "明天", "error: ambiguous local datetime 2024-03-31T02:30:00 for timezone Europe/Berlin", "", kNone},
      {"Europe/Berlin", "2024-10-26T23:00:00", "tomorrow at 9am", "2024-10-27T09:00:00+01:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-10-26T20:00:00", "in 8 hours", "2024-10-27T03:00:00+01:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-10-26T20:00:00", "明天下午3点", "2024-10-27T15:00:00+01:00", "Sunday", kTime},
      {"Europe/Berlin", "2024-10-27T05:00:00", "yesterday at 11pm", "2024-10-26T23:00:00+02:00", "Saturday", kTime},
      {"Europe/Berlin", "2024-10-26T12:00:00", "下个月3号", "2024-11-03T00:00:00+01:00", "Sunday", kDate},
      {"Europe/Berlin", "2024-11-02T12:00:00", "上个月28号", "2024-10-28T00:00:00+01:00", "Monday", kDate},
      {"Europe/Berlin", "2024-10-25T12:00:00", "3个月后", "2025-01-25T00:00:00+01:00", "Saturday", kDate},
      {"Europe/Berlin", "2024-10-27T02:30:00", "明天", "error: ambiguous local datetime 2024-10-27T02:30:00 for timezone Europe/Berlin", "", kNone},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "3天后", "2025-03-08T00:00:00+08:00", "Saturday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "8小时后", "2025-03-05T18:00:00+08:00", "Wednesday", kTime},
      {"Asia/Shanghai", "2025-03-05T10:37:00", "2小时前", "2025-03-05T08:37:00+08:00", "Wednesday", kTime},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "5分钟后", "2025-03-05T10:05:00+08:00", "Wednesday", kTime},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "两周后", "2025-03-19T00:00:00+08:00", "Wednesday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "两年后", "2027-03-05T00:00:00+08:00", "Friday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "下周日", "2025-03-16T00:00:00+08:00", "Sunday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "上周日", "2025-03-02T00:00:00+08:00", "Sunday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "这周日", "2025-03-09T00:00:00+08:00", "Sunday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "本周三", "2025-03-05T00:00:00+08:00", "Wednesday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "这周一", "2025-03-03T00:00:00+08:00", "Monday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "上周三", "2025-02-26T00:00:00+08:00", "Wednesday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "下个星期五", "2025-03-14T00:00:00+08:00", "Friday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "下个月20号", "2025-04-20T00:00:00+08:00", "Sunday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "上个月3号", "2025-02-03T00:00:00+08:00", "Monday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "本月3号", "2025-03-03T00:00:00+08:00", "Monday", kDate},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "本周一下午3点", "2025-03-03T15:00:00+08:00", "Monday", kTime},
      {"Asia/Shanghai", "2025-03-05T10:00:00", "3天前", "2025-03-02T00:00:00+08:00", "Sunday", kDate},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.reading + " " + c.text);
    const base::Result<Instant> ref = FixedOffsetDatetime(c.zone, c.reading);
    if (c.kind == kNone) {
      // A reading that is accepted turns into "no error", which can't equal a wanted text starting
      // with "error: ", so an unexpected success fails the row instead of passing unnoticed.
      EXPECT_EQ(ref ? std::string("no error") : "error: " + ref.error().Message(), c.want);
      continue;
    }
    // A refused reference leaves no instant to dereference below. The failure is recorded without
    // ending the test, so the remaining rows still run.
    if (!ref) {
      ADD_FAILURE() << ref.error().Message();
      continue;
    }
    // No language hint is passed, so the language has to come from the text, and both English and
    // Chinese rows depend on that detection.
    const TemporalResolution r = ResolveTemporal(c.text, *ref, c.zone, {});
    const std::string want = c.want;
    EXPECT_TRUE(r.Matched);
    // The wanted string has fixed columns: in "2024-03-10T04:30:00-04:00" the first 10 characters
    // are the date and the 5 from index 11 are "04:30". A new row must keep this layout or the
    // slices go wrong.
    EXPECT_EQ(r.TargetDate, want.substr(0, 10));
    EXPECT_EQ(r.TargetWeekday, c.weekday);
    if (c.kind == kTime) {
      EXPECT_EQ(r.Kind, TemporalKind::Time);
      EXPECT_EQ(r.TargetTime, want.substr(11, 5));
      EXPECT_TRUE(r.TargetTimeIsAuthoritative);
    } else {
      // A date answer must leave the time empty rather than report the midnight that its instant
      // holds.
      EXPECT_EQ(r.Kind, TemporalKind::Date);
      EXPECT_EQ(r.TargetTime, std::nullopt);
    }
    // The chosen candidate (the longest, the last of equals) is the instant itself, offset included.
    const std::vector<timeEntity> all = parseTimeEntities(r.NormalizedQueryText, *ref, r.Language);
    // Points into the vector above, so that vector must stay alive and unchanged until the last
    // check. Length is counted in bytes of the body, and comparing with >= lets a later candidate
    // of equal length replace an earlier one.
    const timeEntity* chosen = nullptr;
    for (const timeEntity& e : all) {
      if (chosen == nullptr || e.body.size() >= chosen->body.size()) chosen = &e;
    }
    if (chosen == nullptr) {
      ADD_FAILURE() << "no candidate";
      continue;
    }
    // Catches what the record can't show. Two hours after 00:30 on 2024-11-03 in New York is the
    // second 01:30 of that night; date and time read the same for both, and only -05:00 tells them
    // apart.
    EXPECT_EQ(chosen->point.value.String(), want);
  }
}

}  // namespace
}  // namespace molvek::temporal
