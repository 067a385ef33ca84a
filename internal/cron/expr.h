// Five-field schedules (minute hour day-of-month month day-of-week) of numbers, lists,
// ranges and steps over the whole range, and the test whether a minute matches.
//
//   auto e = ParseExpr("*/15 9-17 * * 1-5");
//   bool due = e->IsDue(now, base::LocalOffset(now));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace molvek::cron {

// The offset east of UTC that a zone has at an instant.
using Zone = std::function<std::chrono::seconds(base::SysTime)>;
// The process's local zone.
Zone LocalZone();

class Expr {
 public:
  // Each sorted, without repeats, not empty; Sunday is 0.
  std::vector<std::uint32_t> minutes, hours, days, months, weekdays;

  // Whether the minute of t, read at the zone offset, matches all five fields.
  bool IsDue(base::SysTime t, std::chrono::seconds offset) const;
  // Due, and last_run (RFC 3339) does not lie in the same minute of the zone's clock.
  bool IsDueWithDedup(base::SysTime t, const std::optional<std::string>& last_run, const Zone& zone) const;

 private:
  friend base::Result<Expr> ParseExpr(std::string_view text);
  std::uint64_t masks_[5] = {};
};

base::Result<Expr> ParseExpr(std::string_view text);

}  // namespace molvek::cron
