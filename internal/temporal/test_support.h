// Helpers of the temporal tests: a reference instant and entity lookups.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/temporal/calendar.h"

namespace molvek::temporal::testing {

// Wednesday 2025-03-05 at hh:mm in UTC+08:00, the reference of most cases.
inline Instant Ref(int hh = 10, int mm = 0, std::chrono::seconds offset = std::chrono::hours(8)) {
  return Instant::FromCivil(2025, 3, 5, hh, mm, 0, 0, offset).value();
}

inline Instant At(std::int64_t y, int mo, int d, int hh = 0, int mi = 0, int s = 0,
                  std::chrono::seconds offset = std::chrono::hours(8)) {
  return Instant::FromCivil(y, mo, d, hh, mi, s, 0, offset).value();
}

inline const char* GrainName(grain g) {
  static const char* kNames[] = {"NoGrain", "Second", "Minute", "Hour", "Day", "Week", "Month", "Quarter", "Year"};
  return g >= 0 && g <= 8 ? kNames[g] : "?";
}

// The candidates with exactly this body, in the order produced.
inline std::vector<timeEntity> WithBody(const std::vector<timeEntity>& all, std::string_view body) {
  std::vector<timeEntity> out;
  for (const timeEntity& e : all) {
    if (e.body == body) out.push_back(e);
  }
  return out;
}

inline std::string Describe(const std::vector<timeEntity>& all) {
  std::string s;
  for (const timeEntity& e : all) {
    s += "  [" + std::to_string(e.start) + "," + std::to_string(e.end) + ") \"" + e.body + "\" " +
         e.point.value.String() + " " + GrainName(e.point.grain) + "\n";
  }
  return s.empty() ? "  (none)\n" : s;
}

// One row of a parser table: in `text` (reference at ref_hh:ref_mm), the candidate whose body
// is `body` starts at byte `start` and resolves to `want` (RFC 3339) at grain `g`; an empty
// `want` says no candidate has that body.
struct EntityCase {
  std::string text;
  std::string body;
  std::size_t start;
  std::string want;
  grain g = grainNoGrain;
  int ref_hh = 10;
  int ref_mm = 0;
};

template <class Parser>
void CheckCases(const std::vector<EntityCase>& cases, Parser parse) {
  for (const EntityCase& c : cases) {
    const Instant ref = Ref(c.ref_hh, c.ref_mm);
    const std::vector<timeEntity> all = parse(c.text, ref);
    const std::vector<timeEntity> hits = WithBody(all, c.body);
    SCOPED_TRACE("text \"" + c.text + "\" body \"" + c.body + "\" ref " + ref.String() + "\n" + Describe(all));
    if (c.want.empty()) {
      EXPECT_TRUE(hits.empty());
      continue;
    }
    ASSERT_FALSE(hits.empty());
    // Equal spans: the resolver keeps the last one produced.
    const timeEntity& e = hits.back();
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.end, c.start + c.body.size());
    EXPECT_EQ(c.text.substr(e.start, e.end - e.start), e.body);
    EXPECT_EQ(e.point.value.String(), c.want);
    EXPECT_STREQ(GrainName(e.point.grain), GrainName(c.g));
  }
}

}  // namespace molvek::temporal::testing
