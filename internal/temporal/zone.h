// The reference instant of a resolution: a local wall time read in a named IANA zone
// (date/tz over the system's tzdata). The instant keeps the zone, so every target derived
// from it is computed on the zone's own clock.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/temporal/instant.h"

namespace molvek::temporal {

struct LocalReading {
  int year, month, day, hour, minute, second;
};

// Exactly "YYYY-MM-DDTHH:MM:SS" naming a real date and time; no fraction, no zone suffix.
std::optional<LocalReading> parseStrictLocalISO(std::string_view s);

// The reading `iso8601` in `timezone`, at the one UTC offset the zone has for it. Errors:
//   "invalid timezone <tz>: unknown timezone"     empty name, or "local" in any case
//   "invalid timezone <tz>: unknown time zone <tz>" not in the zone database
//   "invalid datetime <s>: expected YYYY-MM-DDTHH:MM:SS"
//   "ambiguous local datetime <s> for timezone <tz>"   skipped or repeated by the zone
base::Result<Instant> FixedOffsetDatetime(std::string_view timezone, std::string_view iso8601);

}  // namespace molvek::temporal
