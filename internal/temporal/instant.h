// Instants read in a location, the time model of the temporal resolver.
//
// An Instant is a civil reading (proleptic Gregorian date, time of day to the nanosecond) at
// the offset east of UTC that its location has then. A location is an IANA zone or one fixed
// offset. Every instant the resolver derives from a reference keeps the reference's
// location: elapsed seconds move the clock as the zone's clock moves across a daylight-saving
// change, calendar days keep the wall time and take the offset in force on the new day.
//
//   Instant ref = *Instant::FromCivil(2025, 3, 5, 10, 0, 0, 0, std::chrono::hours(8));
//   ref.Weekday();                 // 3 (Wednesday; Sunday is 0)
//   ref.AddDays(1)->String();      // "2025-03-06T10:00:00+08:00"
//
// A wall time that a zone skips reads as the clock shows it then (02:30 on a spring-forward
// night in New York is 03:30 EDT); one that the zone repeats takes the earlier reading unless
// the instant it derives from is already at the later offset.
//
// Years are kept within +-kMaxYear; arithmetic that would leave that range answers nullopt
// instead of wrapping, so counts taken from user text can never overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace molvek::temporal {

// Where readings are taken: a zone of the time-zone database, or a fixed offset.
class Location {
 public:
  // A fixed offset east of UTC.
  template <class Rep, class Period>
  Location(std::chrono::duration<Rep, Period> fixed)  // NOLINT: an offset is a location
      : offset_(static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(fixed).count())) {}
  // An IANA zone; `prefer` picks among the two readings of a repeated wall time.
  Location(const date::time_zone* zone, std::chrono::seconds prefer)
      : zone_(zone), offset_(static_cast<std::int32_t>(prefer.count())) {}

  const date::time_zone* Zone() const { return zone_; }
  // The offset at an instant (seconds since the epoch).
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
  // The offset a wall reading (seconds of the reading since 1970-01-01 00:00:00) is taken at.
  std::int32_t OffsetForReading(std::int64_t local_seconds) const;

 private:
  const date::time_zone* zone_ = nullptr;
  std::int32_t offset_ = 0;
};

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

class Instant {
 public:
  static constexpr std::int64_t kMaxYear = 100'000'000;

  // 1970-01-01T00:00:00Z.
  Instant() = default;

  // The reading y-m-d hh:mm:ss.nanos in `loc`. Out-of-range fields carry over as Go's
  // time.Date does (month 13 is January of the next year, day 0 the last day of the month
  // before, hour 24 the next day); nullopt when the year leaves the supported range.
  static std::optional<Instant> FromCivil(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t hh,
                                          std::int64_t mm, std::int64_t ss, std::int64_t nanos,
                                          const temporal::Location& loc);
  // The instant `unix_seconds` + `nanos` after the epoch, read in `loc`.
  static std::optional<Instant> FromUnix(std::int64_t unix_seconds, std::int64_t nanos, const temporal::Location& loc);

  CivilDate Date() const;
  std::int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nanos_; }
  // Sunday 0 to Saturday 6.
  int Weekday() const;
  std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }
  // The location the instant is read in; instants derived from it are read there too.
  temporal::Location Location() const { return {zone_, Offset()}; }

  // Seconds since the Unix epoch of the instant (not of the reading).
  std::int64_t UnixSeconds() const { return local_seconds_ - offset_; }

  // The same instant read in another location.
  Instant In(const temporal::Location& loc) const;

  // n elapsed seconds.
  std::optional<Instant> AddSeconds(std::int64_t n) const;
  // n calendar days, the wall time unchanged.
  std::optional<Instant> AddDays(std::int64_t n) const;

  // Instants compare as points in time, whatever their offsets: -1, 0 or 1.
  int Compare(const Instant& o) const;
  bool After(const Instant& o) const { return Compare(o) > 0; }
  bool Before(const Instant& o) const { return Compare(o) < 0; }
  // Equal instants at equal offsets in the same location (the same reading).
  bool operator==(const Instant& o) const = default;

  // RFC 3339 with the offset, fraction digits only when non-zero:
  // "2025-03-05T10:00:00+08:00", "2025-03-05T02:00:00.5Z".
  std::string String() const;

 private:
  Instant(std::int64_t local_seconds, std::int32_t nanos, std::int32_t offset, const date::time_zone* zone)
      : local_seconds_(local_seconds), nanos_(nanos), offset_(offset), zone_(zone) {}
  static std::optional<Instant> FromLocalSeconds(std::int64_t local_seconds, std::int32_t nanos, std::int32_t offset,
                                                 const date::time_zone* zone);
  // The wall reading local_seconds taken in loc.
  static std::optional<Instant> FromReading(std::int64_t local_seconds, std::int32_t nanos, const temporal::Location& loc);
  std::int64_t Days() const;
  std::int64_t SecondOfDay() const;

  std::int64_t local_seconds_ = 0;  // seconds of the civil reading since 1970-01-01 00:00:00
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC
  const date::time_zone* zone_ = nullptr;  // null: the offset is fixed
};

// Days since 1970-01-01 of a proleptic Gregorian date (m 1..12, d 1..31 already valid).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
CivilDate CivilFromDays(std::int64_t days);

}  // namespace molvek::temporal
