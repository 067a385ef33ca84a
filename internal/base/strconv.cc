/*
 * Writes doubles, strings and runes as text by appending to a caller's string; the variants that
 * return a string wrap the appending code. A finite double is first reduced to its significant
 * digits and a decimal point position, and then one of two layout helpers places the sign, point,
 * padding and exponent. The layout helpers never round, so rounding has to happen while the digits
 * are made. Quoting walks decoded runes and sends each valid one through a shared escaper, which
 * is told which quote character surrounds the text.
 */
#include "internal/base/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

// A double's exact decimal expansion has at most 767 significant digits, so rounding to more
// than this only appends zeros.
constexpr int kMaxDigits = 780;

// Decimal digits d (no leading zeros unless the value is zero) and point position dp:
// value = 0.d × 10^dp.
struct Digits {
  char d[kMaxDigits + 1];
  int nd = 0;
  int dp = 0;
};

// Digits of |f| from to_chars in scientific form: shortest when prec < 0, else prec+1
// significant digits correctly rounded (half to even, as the exact expansion is rounded),
// trailing zeros trimmed.
Digits ScientificDigits(double f, int prec) {
  char buf[kMaxDigits + 16];
  prec = std::min(prec, kMaxDigits - 1);
  std::to_chars_result r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific)
                                     : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific, prec);
  Digits out;
  const char* p = buf;
  int exp10 = 0;
  // Copies the mantissa's digits and skips its point: 12.5 arrives as "1.25e+01" and leaves "125".
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9' && out.nd < kMaxDigits) out.d[out.nd++] = *p;
  }
  if (p < r.ptr) {
    // from_chars accepts a minus but no plus, so a leading '+' is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  }
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  // to_chars puts one digit before the point and Digits puts none, hence the extra one: 1.25 ×
  // 10^1 is 0.125 × 10^2.
  out.dp = exp10 + 1;
  if (out.nd == 1 && out.d[0] == '0') {  // Go's zero has no digits
    out.nd = 0;
    out.dp = 0;
  }
  return out;
}

void FmtE(std::string& out, bool neg, const Digits& digs, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(digs.nd > 0 ? digs.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // Takes at most prec+1 digits and fills the rest with zeros: 1.5 at prec 3 has the digits "15"
    // and gives 1.500e+00.
    const int m = std::min(digs.nd, prec + 1);
    for (; i < m; ++i) out.push_back(digs.d[i]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = digs.nd == 0 ? 0 : digs.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so 5 is written 05 while 100 stays 100.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

void FmtF(std::string& out, bool neg, const Digits& digs, int prec) {
  if (neg) out.push_back('-');
  if (digs.dp > 0) {
    // An integer part longer than the digits is filled with zeros: digits "1" with dp 6 give
    // 100000.
    const int m = std::min(digs.nd, digs.dp);
    out.append(digs.d, m);
    for (int i = m; i < digs.dp; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the digit for the i-th decimal place. For 0.00125 (digits "125", dp -2) the first two
      // places have j = -2 and -1 and get zeros, and the third has j = 0 and gets the 1.
      const int j = digs.dp + i - 1;
      out.push_back(j < 0 || j >= digs.nd ? '0' : digs.d[j]);
    }
  }
}

}  // namespace

void AppendFloat(std::string& out, double f, char fmt, int prec) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit rather than f < 0, so that negative zero keeps its minus.
  const bool neg = std::signbit(f);
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits digs = ScientificDigits(f, shortest ? -1 : prec);
      // For zero nd is 0, so the precision becomes -1 and FmtE writes neither point nor fraction:
      // 0e+00.
      FmtE(out, neg, digs, shortest ? digs.nd - 1 : prec, fmt);
      return;
    }
    case 'f': {
      if (!shortest) {
        // Sign, up to 309 integer digits, the point and prec fraction digits.
        const std::size_t start = out.size();
        out.resize(start + 320 + static_cast<std::size_t>(prec));
        auto r = std::to_chars(out.data() + start, out.data() + out.size(), f, std::chars_format::fixed, prec);
        // Cuts the string back to what was written, or to its old length on failure, so the digits
        // path below starts from clean output.
        out.resize(r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out.data()) : start);
        if (r.ec == std::errc()) return;
      }
      Digits digs = ScientificDigits(f, -1);
      FmtF(out, neg, digs, shortest ? std::max(digs.nd - digs.dp, 0) : prec);
      return;
    }
    case 'g':
    case 'G': {
      int p = prec;
      if (p == 0) p = 1;
      Digits digs = ScientificDigits(f, shortest ? -1 : p - 1);
      int eprec = p;
      // Trimmed zeros must not count against an integer: 100 at precision 10 has nd 1 and dp 3, so
      // eprec stays 10 and the plain form is chosen.
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      if (shortest) eprec = 6;
      const int exp = digs.dp - 1;
      if (digs.nd == 0) {
        FmtF(out, neg, digs, 0);
        return;
      }
      // In the shortest form 100000 has exp 5 and stays plain, while 1000000 has exp 6 and becomes
      // 1e+06.
      if (exp < -4 || exp >= eprec) {
        if (shortest || p > digs.nd) p = digs.nd;
        FmtE(out, neg, digs, p - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (shortest || p > digs.dp) p = digs.nd;
      // Only the significant digits after the point are shown: 1234.5 at precision 6 has nd 5 and
      // dp 4, so one decimal.
      FmtF(out, neg, digs, std::max(p - digs.dp, 0));
      return;
    }
    default:
      out += "%";
      out.push_back(fmt);
  }
}

std::string FormatFloat(double f, char fmt, int prec) {
  std::string out;
  AppendFloat(out, f, fmt, prec);
  return out;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Tested before IsPrint, since the quote and the backslash are printable themselves and would go
  // out bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  // Four hex digits suffice below 0x10000; larger runes take the eight-digit form.
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xF]);
  }
}
}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    // The width tells a broken byte from a properly encoded U+FFFD, which takes three bytes and is
    // kept as a rune. The byte 0xFF comes out as \xff.
    if (r.rune == kRuneError && r.width == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    AppendEscapedRune(out, r.rune, '"');
    i += r.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  // Replaced before the escaper runs, so IsPrint and AppendRune never see a surrogate or an
  // out-of-range value.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace molvek::base
