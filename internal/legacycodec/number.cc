/*
 * Converts JSON number literals to 64-bit integers or doubles, and both back to one canonical
 * text. A literal goes through ClassifyNumber, which tries an exact integer read and falls back to
 * ParseFloat; the resulting class then picks the integer or the double writer in
 * AppendNumberString. ParseFloat scales by a table of powers of ten, the only shared state, which
 * is built on first use and constant afterwards.
 */
#include "internal/legacycodec/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace molvek::legacycodec {
namespace {

// Covers 1e0 to 1e308, the last power of ten that is finite as a double, so valid indexes are 0 to
// 308.
constexpr int kPow10Count = 309;

// Filled once by a correctly rounding reader (on first use, so static initialisers elsewhere
// may read numbers too); only read afterwards.
const std::array<double, kPow10Count>& Pow10() {
  static const std::array<double, kPow10Count> table = [] {
    std::array<double, kPow10Count> t{};
    for (int i = 0; i < kPow10Count; ++i) {
      const std::string lit = "1e" + std::to_string(i);
      std::from_chars(lit.data(), lit.data() + lit.size(), t[i]);
    }
    return t;
  }();
  return table;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double ParseFloat(std::string_view s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < n && s[i] == '-') {
    negative = true;
    ++i;
  }
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
  bool full = false;
  for (; i < n && IsDigit(s[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests that significand * 10 + d fits without computing it. With significand
    // 1844674407370955161, d = 5 passes and gives exactly kMax, while d = 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (!full && significand <= (kMax - d) / 10) {
      significand = significand * 10 + d;
    } else {
      full = true;
      // A dropped integer digit still counts as a place, so the exponent grows by one. After the
      // first drop, every later integer digit takes this branch too, even a 0 that might fit.
      ++exponent;
    }
  }
  if (i < n && s[i] == '.') {
    full = false;  // the fraction is tested afresh
    for (++i; i < n && IsDigit(s[i]); ++i) {
      const auto d = static_cast<std::uint64_t>(s[i] - '0');
      if (!full && significand <= (kMax - d) / 10) {
        significand = significand * 10 + d;
        // Each kept fraction digit moves the point: 1.50 becomes 150 with exponent -2. Dropped
        // fraction digits leave the exponent alone because they hold no place.
        --exponent;
      } else {
        full = true;
      }
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      minus = s[i] == '-';
      ++i;
    }
    std::int64_t e = 0;
    for (; i < n && IsDigit(s[i]); ++i) {
      // Stops growing at 999999 at the latest, so a long exponent cannot overflow, while the loop
      // still consumes its digits.
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    exponent += minus ? -e : e;
  }
  const auto& pow10 = Pow10();
  double v = static_cast<double>(significand);
  // Exponents from -308 to 308 need one scaling. Lower ones are first divided by 1e308, which lets
  // results reach the subnormals: 10e-309 becomes 1e-307 with exponent -1, then 1e-308.
  for (;;) {
    if (exponent > -kPow10Count && exponent < kPow10Count) {
      if (exponent >= 0) {
        v *= pow10[exponent];
      } else {
        v /= pow10[-exponent];
      }
      break;
    }
    // Must come before the infinity below, so that 0e400 stays 0. It also ends the loop once
    // repeated division has underflowed to zero.
    if (v == 0) break;
    if (exponent < 0) {
      v /= pow10[308];
      exponent += 308;
      continue;
    }
    v = std::numeric_limits<double>::infinity();
    break;
  }
  // The sign is applied last because an integer significand of 0 cannot carry it; "-0" becomes
  // -0.0 here.
  return negative ? -v : v;
}

NumberClass ClassifyNumber(std::string_view s) {
  NumberClass c;
  // "-0" is kept from the integer read, which would lose its sign. The empty check guards s[0].
  if (s.find_first_of(".eE") == std::string_view::npos && s != "-0" && !s.empty()) {
    const char* end = s.data() + s.size();
    if (s[0] == '-') {
      std::int64_t v = 0;
      const auto r = std::from_chars(s.data(), end, v);
      // An out-of-range integer fails on ec and trailing text on ptr; either way the literal falls
      // through to the double.
      if (r.ec == std::errc() && r.ptr == end) {
        c.kind = NumKind::kSigned;
        c.i = v;
        return c;
      }
    } else {
      std::uint64_t v = 0;
      const auto r = std::from_chars(s.data(), end, v);
      if (r.ec == std::errc() && r.ptr == end) {
        c.kind = NumKind::kUnsigned;
        c.u = v;
        return c;
      }
    }
  }
  c.kind = NumKind::kFloat;
  c.f = ParseFloat(s);
  return c;
}

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e_at = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (std::size_t k = i; k < e_at; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exp = 0;
  {
    std::size_t k = e_at + 1;
    const bool minus = sci[k] == '-';
    ++k;  // to_chars always writes the sign
    // The exponent has at least two digits, so 0.0025 arrives as "2.5e-03" and gives -3.
    for (; k < sci.size(); ++k) exp = exp * 10 + (sci[k] - '0');
    if (minus) exp = -exp;
  }
  const std::string_view D(digits, n);
  if (exp > 15 || exp < -5) {
    out.push_back(D[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(D.substr(1));
    }
    out += exp >= 0 ? "e+" : "e-";
    out += std::to_string(exp >= 0 ? exp : -exp);
  } else if (exp < 0) {
    out += "0.";
    // 0.0025 has digits "25" and exponent -3, so two zeros go between the point and the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(D);
  } else if (static_cast<int>(n) > exp + 1) {
    // 123456.789 has exponent 5, so six digits stand before the point.
    out.append(D.substr(0, static_cast<std::size_t>(exp + 1)));
    out.push_back('.');
    out.append(D.substr(static_cast<std::size_t>(exp + 1)));
  } else {
    out.append(D);
    // Fills the places the shortest digits leave out: 100 is "1" with exponent 2, so two zeros
    // follow.
    out.append(static_cast<std::size_t>(exp + 1 - static_cast<int>(n)), '0');
    out += ".0";
  }
}

std::string FormatFloat(double d) {
  std::string out;
  AppendFloat(out, d);
  return out;
}

void AppendNumberString(std::string& out, std::string_view literal) {
  const NumberClass c = ClassifyNumber(literal);
  // The longest 64-bit texts, 18446744073709551615 and -9223372036854775808, take 20 characters
  // each, so to_chars has room.
  char buf[24];
  switch (c.kind) {
    case NumKind::kUnsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, c.u);
      out.append(buf, r.ptr);
      return;
    }
    case NumKind::kSigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, c.i);
      out.append(buf, r.ptr);
      return;
    }
    case NumKind::kFloat:
      AppendFloat(out, c.f);
      return;
  }
}

std::string NumberString(std::string_view literal) {
  std::string out;
  AppendNumberString(out, literal);
  return out;
}

}  // namespace molvek::legacycodec
