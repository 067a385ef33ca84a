/*
 * Turns a five-field schedule into one 64-bit mask per field and decides whether an instant
 * matches by testing one bit in each. ParseExpr splits the text, has parseField build each mask
 * and expands the masks into the public vectors. IsDue reads only the masks, so changing a vector
 * later does not change what matches. Both matching methods read an instant through fieldsAt,
 * which shifts it by the zone offset first.
 */
#include "internal/cron/expr.h"

#include <cstddef>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::cron {

namespace {

// A number: an optional leading +, then ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parseU32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Catches a lone "+" as well as empty text; either would otherwise come out as 0.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v never exceeds 42949672959 and cannot wrap, however long the
    // text is.
    if (v > 4294967295u) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint32_t> parseValue(std::string_view s, std::uint32_t lo, std::uint32_t hi) {
  std::optional<std::uint32_t> v = parseU32(s);
  if (!v) return base::Unexpected(base::Sprintf("invalid value: %s", s));
  if (*v < lo || *v > hi) return base::Unexpected(base::Sprintf("value %d out of range %d-%d", *v, lo, hi));
  return *v;
}

// The field's values as bits (at most 0-59 fit a word).
base::Result<std::uint64_t> parseField(std::string_view field, std::uint32_t lo, std::uint32_t hi, bool sunday7) {
  std::uint64_t mask = 0;
  // The counter is 64 bits wide because a step may be 4294967295: added to day 1 in 32 bits it
  // would wrap to 0 and the loop would not end.
  auto range = [&](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    for (std::uint64_t v = from; v <= to; v += step) mask |= std::uint64_t{1} << v;
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = field.find(',', start);
    const std::string_view elem = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
    // A leading, doubled or trailing comma ends up here.
    if (elem.empty()) return base::Unexpected("empty cron field segment");
    if (elem == "*") {
      range(lo, hi, 1);
    } else if (elem.starts_with("*/")) {
      const std::string_view step_text = elem.substr(2);
      std::optional<std::uint32_t> step = parseU32(step_text);
      if (!step) return base::Unexpected(base::Sprintf("invalid step: %s", step_text));
      // A zero step would keep range from ever advancing.
      if (*step == 0) return base::Unexpected("step cannot be 0");
      range(lo, hi, *step);
    } else if (const std::size_t dash = elem.find('-'); dash != std::string_view::npos) {
      // The first dash splits, so "-5" fails on an empty start and "1-10/2" on the end "10/2".
      MOLVEK_ASSIGN_OR_RETURN(std::uint32_t from, parseValue(elem.substr(0, dash), lo, hi));
      MOLVEK_ASSIGN_OR_RETURN(std::uint32_t to, parseValue(elem.substr(dash + 1), lo, hi));
      // Equal ends are fine, but a range does not wrap: hours 22 to 2 are written "22-23,0-2".
      if (from > to) return base::Unexpected(base::Sprintf("range start is greater than range end: %s", elem));
      range(from, to, 1);
    } else {
      MOLVEK_ASSIGN_OR_RETURN(std::uint32_t v, parseValue(elem, lo, hi));
      mask |= std::uint64_t{1} << v;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Folding 7 into 0 waits for the whole list, so that lists, ranges and steps are all covered:
  // "5-7" becomes 0, 5, 6.
  if (sunday7 && (mask & (std::uint64_t{1} << 7))) mask = (mask & ~(std::uint64_t{1} << 7)) | 1;
  return mask;
}

std::vector<std::uint32_t> values(std::uint64_t mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v = 0; v < 64; ++v) {
    if (mask & (std::uint64_t{1} << v)) out.push_back(v);
  }
  return out;
}

struct Fields {
  int year;
  unsigned yday, month, day, hour, minute, weekday;
};

Fields fieldsAt(base::SysTime t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, also rounds instants before 1970 down to the earlier minute
  // and day.
  const auto local = floor<minutes>(t + offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const auto in_day = local - day;
  const year_month_day jan1(ymd.year(), January, std::chrono::day(1));
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>((day - sys_days(jan1)).count()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(duration_cast<hours>(in_day).count()),
          static_cast<unsigned>((in_day % hours(1)).count()),
          weekday(day).c_encoding()};
}

}  // namespace

Zone LocalZone() {
  return [](base::SysTime t) { return base::LocalOffset(t); };
}

base::Result<Expr> ParseExpr(std::string_view text) {
  const std::vector<std::string_view> fields = base::Fields(text);
  if (fields.size() != 5) {
    return base::Unexpected(
        base::Sprintf("expected 5 fields (minute hour day month weekday), got %d", fields.size()));
  }
  static constexpr std::uint32_t kLow[5] = {0, 0, 1, 1, 0};
  static constexpr std::uint32_t kHigh[5] = {59, 23, 31, 12, 7};
  Expr e;
  for (int i = 0; i < 5; ++i) {
    MOLVEK_ASSIGN_OR_RETURN(e.masks_[i], parseField(fields[i], kLow[i], kHigh[i], i == 4));
  }
  e.minutes = values(e.masks_[0]);
  e.hours = values(e.masks_[1]);
  e.days = values(e.masks_[2]);
  e.months = values(e.masks_[3]);
  e.weekdays = values(e.masks_[4]);
  return e;
}

// A default-constructed Expr has zero masks and is never due.
bool Expr::IsDue(base::SysTime t, std::chrono::seconds offset) const {
  const Fields f = fieldsAt(t, offset);
  auto has = [&](int i, unsigned v) { return (masks_[i] >> v) & 1; };
  return has(0, f.minute) && has(1, f.hour) && has(2, f.day) && has(3, f.month) && has(4, f.weekday);
}

bool Expr::IsDueWithDedup(base::SysTime t, const std::optional<std::string>& last_run, const Zone& zone) const {
  if (!IsDue(t, zone(t))) return false;
  if (!last_run) return true;
  base::Result<base::SysTime> last = base::ParseRFC3339(*last_run);
  // An unreadable last run counts as none, so a damaged timestamp cannot hold a schedule back.
  if (!last) return true;
  const Fields now = fieldsAt(t, zone(t));
  // The last run is read at its own offset, which differs from the current one across a clock
  // change. Year and day of year together fix the date, so month and day need no comparison.
  const Fields then = fieldsAt(*last, zone(*last));
  return !(now.year == then.year && now.yday == then.yday && now.hour == then.hour && now.minute == then.minute);
}

}  // namespace molvek::cron
