/*
 * Does the calendar arithmetic behind instants: it turns civil fields, Unix seconds and steps in
 * time into a local second count with its offset, and reads dates, clocks and text back out of
 * that count. Factories and steps find the offset through a Location, then pass through
 * FromLocalSeconds, which refuses years out of range. Wall-clock input goes through FromReading,
 * which also settles readings that a zone change skips or repeats. Failure is reported as an empty
 * optional.
 */
#include "internal/temporal/instant.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>

namespace molvek::temporal {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// C++ division rounds toward zero, which would put moments just before 1970 on the wrong day. This
// rounds down: FloorDiv(-1, 86400) is -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Never negative for a positive b: FloorMod(-1, 86400) is 86399, the last second of the day
// before.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// The widest magnitude any field may have before normalisation: far beyond every real input
// and small enough that the sums below cannot overflow.
constexpr std::int64_t kFieldLimit = std::int64_t{1} << 40;

bool FieldOK(std::int64_t v) { return v > -kFieldLimit && v < kFieldLimit; }

}  // namespace

// Offset in force at a moment. A fixed offset ignores the argument; a failing zone lookup falls
// back to the stored offset.
std::int32_t Location::OffsetAt(std::int64_t unix_seconds) const {
  if (zone_ == nullptr) return offset_;
  try {
    return static_cast<std::int32_t>(zone_->get_info(date::sys_seconds{std::chrono::seconds(unix_seconds)}).offset.count());
  } catch (const std::exception&) {
    return offset_;
  }
}

// Starts from a wall reading, not a moment, so around a zone change there may be no matching
// moment or two of them.
std::int32_t Location::OffsetForReading(std::int64_t local_seconds) const {
  if (zone_ == nullptr) return offset_;
  try {
    const date::local_info info = zone_->get_info(date::local_seconds{std::chrono::seconds(local_seconds)});
    const auto first = static_cast<std::int32_t>(info.first.offset.count());
    // A skipped reading is taken at the offset before the change, which carries it past the
    // gap; a repeated one keeps the side the reading came from, else the earlier.
    if (info.result == date::local_info::ambiguous && info.second.offset.count() == offset_) return offset_;
    return first;
  } catch (const std::exception&) {
    return offset_;
  }
}

// Howard Hinnant's days_from_civil, widened to 64 bits.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it can't shift the other months.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day 0 is 1970-01-01: there y is 1969, era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146'097 + doe - 719'468;
}

// Inverse of DaysFromCivil, with the same March-based year; the last steps turn month and year
// back to a January start.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = FloorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{y, m, d};
}

std::optional<Instant> Instant::FromLocalSeconds(std::int64_t local_seconds, std::int32_t nanos, std::int32_t offset,
                                                 const date::time_zone* zone) {
  Instant t(local_seconds, nanos, offset, zone);
  // The year is taken from the local count, so the range applies to the date as shown, not to its
  // UTC date.
  if (std::llabs(t.Year()) > kMaxYear) return std::nullopt;
  return t;
}

std::optional<Instant> Instant::FromReading(std::int64_t local_seconds, std::int32_t nanos, const temporal::Location& loc) {
  if (loc.Zone() == nullptr) return FromLocalSeconds(local_seconds, nanos, loc.OffsetAt(0), nullptr);
  // Read back through the instant, so a skipped wall time shows the clock of that moment.
  const std::int64_t unix_seconds = local_seconds - loc.OffsetForReading(local_seconds);
  // The offset is looked up again because it may differ from the one just used. If clocks jump
  // from 02:00 at +01:00 to 03:00 at +02:00, a reading of 02:30 is 01:30 UTC and comes back as
  // 03:30.
  const std::int32_t offset = loc.OffsetAt(unix_seconds);
  return FromLocalSeconds(unix_seconds + offset, nanos, offset, loc.Zone());
}

std::optional<Instant> Instant::FromCivil(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t hh,
                                          std::int64_t mm, std::int64_t ss, std::int64_t nanos,
                                          const temporal::Location& loc) {
  // Must come before any arithmetic, since it is what keeps the sums below within 64 bits.
  for (std::int64_t v : {y, m, d, hh, mm, ss}) {
    if (!FieldOK(v)) return std::nullopt;
  }
  // Carry nanoseconds into seconds, and months into years, before building the day count.
  ss += FloorDiv(nanos, 1'000'000'000);
  nanos = FloorMod(nanos, 1'000'000'000);
  // Month 14 of 2025 becomes February 2026, and month 0 becomes December of the year before.
  y += FloorDiv(m - 1, 12);
  m = FloorMod(m - 1, 12) + 1;
  // One year of slack, since days or hours may still carry the date back into range;
  // FromLocalSeconds has the final say.
  if (std::llabs(y) > kMaxYear + 1) return std::nullopt;
  // Days count on from the first of the month, so 30 February 2025 becomes 2 March. A caller that
  // wants such dates refused has to check for itself.
  const std::int64_t days = DaysFromCivil(y, static_cast<int>(m), 1) + (d - 1);
  const std::int64_t secs = days * kSecondsPerDay + hh * 3600 + mm * 60 + ss;
  return FromReading(secs, static_cast<std::int32_t>(nanos), loc);
}

std::optional<Instant> Instant::FromUnix(std::int64_t unix_seconds, std::int64_t nanos, const temporal::Location& loc) {
  if (!FieldOK(unix_seconds)) return std::nullopt;
  unix_seconds += FloorDiv(nanos, 1'000'000'000);
  nanos = FloorMod(nanos, 1'000'000'000);
  const std::int32_t offset = loc.OffsetAt(unix_seconds);
  return FromLocalSeconds(unix_seconds + offset, static_cast<std::int32_t>(nanos), offset, loc.Zone());
}

// Flooring here and in SecondOfDay must stay paired: local second -1 is day -1 at 23:59:59.
std::int64_t Instant::Days() const { return FloorDiv(local_seconds_, kSecondsPerDay); }
std::int64_t Instant::SecondOfDay() const { return FloorMod(local_seconds_, kSecondsPerDay); }

CivilDate Instant::Date() const { return CivilFromDays(Days()); }
std::int64_t Instant::Year() const { return CivilFromDays(Days()).year; }
int Instant::Month() const { return CivilFromDays(Days()).month; }
int Instant::Day() const { return CivilFromDays(Days()).day; }
int Instant::Hour() const { return static_cast<int>(SecondOfDay() / 3600); }
int Instant::Minute() const { return static_cast<int>(SecondOfDay() / 60 % 60); }
int Instant::Second() const { return static_cast<int>(SecondOfDay() % 60); }
// 1970-01-01 was a Thursday.
int Instant::Weekday() const { return static_cast<int>(FloorMod(Days() + 4, 7)); }

// Same moment, different clock: only the offset, the zone and the local count change.
Instant Instant::In(const temporal::Location& loc) const {
  const std::int64_t unix_seconds = UnixSeconds();
  const std::int32_t o = loc.OffsetAt(unix_seconds);
  return Instant(unix_seconds + o, nanos_, o, loc.Zone());
}

namespace {
// About a billion years: past kMaxYear either way, yet the sums cannot overflow.
constexpr std::int64_t kStepLimit = std::int64_t{1} << 55;
}  // namespace

// Adds elapsed time, unlike AddDays, which keeps the wall clock. Over a night when clocks go
// forward an hour, 86400 seconds after 10:00 is 11:00, while one day later is 10:00.
std::optional<Instant> Instant::AddSeconds(std::int64_t n) const {
  if (n <= -kStepLimit || n >= kStepLimit) return std::nullopt;
  if (zone_ == nullptr) return FromLocalSeconds(local_seconds_ + n, nanos_, offset_, nullptr);
  const std::int64_t unix_seconds = UnixSeconds() + n;
  const std::int32_t o = Location().OffsetAt(unix_seconds);
  return FromLocalSeconds(unix_seconds + o, nanos_, o, zone_);
}

std::optional<Instant> Instant::AddDays(std::int64_t n) const {
  if (!FieldOK(n)) return std::nullopt;
  // FieldOK keeps n below 2^40, so this product can't overflow before the tighter limit is tested.
  const std::int64_t secs = n * kSecondsPerDay;
  if (secs <= -kStepLimit || secs >= kStepLimit) return std::nullopt;
  return FromReading(local_seconds_ + secs, nanos_, Location());
}

// Orders by moment, not by wall clock: 10:00 at +08:00 equals 02:00Z.
int Instant::Compare(const Instant& o) const {
  const std::int64_t a = UnixSeconds(), b = o.UnixSeconds();
  if (a != b) return a < b ? -1 : 1;
  if (nanos_ != o.nanos_) return nanos_ < o.nanos_ ? -1 : 1;
  return 0;
}

std::string Instant::String() const {
  const CivilDate c = CivilFromDays(Days());
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, Hour(), Minute(), Second());
  if (nanos_ != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", then ".005". The
    // trimming loop always stops, as a nonzero count has a nonzero digit.
    std::string frac = fmt::format("{:09d}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) return out + "Z";
  // The sign is split off so that hours and minutes divide cleanly: -19800 gives "-05:30".
  const std::int32_t abs = offset_ < 0 ? -offset_ : offset_;
  out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  return out;
}

}  // namespace molvek::temporal
