/*
 * Writes a Value tree as compact JSON, with no spaces between tokens. Marshal starts with an empty
 * buffer and appendValue walks the tree, calling itself for elements and members and passing
 * scalars to the number and string writers. All of them append to the same buffer and leave what
 * it already holds.
 */
#include "internal/legacyjson/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace molvek::legacyjson {

std::string Marshal(const Value& v) {
  std::string buf;
  appendValue(buf, v);
  return buf;
}

// Recursion goes as deep as the value is nested, so stack use grows with that depth.
void appendValue(std::string& buf, const Value& v) {
  switch (v.Kind) {
    case Kind::Null:
      buf += "null";
      return;
    case Kind::Bool:
      buf += v.B ? "true" : "false";
      return;
    case Kind::NumberKind:
      appendNumber(buf, v.Num);
      return;
    case Kind::String:
      appendString(buf, v.Str);
      return;
    case Kind::Array: {
      buf += '[';
      bool first = true;
      for (const auto& element : v.Arr) {
        if (!first) buf += ',';
        first = false;
        appendValue(buf, element);
      }
      buf += ']';
      return;
    }
    case Kind::Object: {
      buf += '{';
      bool first = true;
      for (const auto& [key, member] : v.Obj) {
        if (!first) buf += ',';
        first = false;
        appendString(buf, key);
        buf += ':';
        appendValue(buf, member);
      }
      buf += '}';
      return;
    }
  }
}

void appendNumber(std::string& buf, const Number& n) {
  // The longest integers take 20 characters, 18446744073709551615 and -9223372036854775808, so
  // to_chars cannot run out of room.
  char digits[24];
  switch (n.Kind) {
    case numKind::numU64: {
      auto r = std::to_chars(digits, digits + sizeof digits, n.U);
      buf.append(digits, r.ptr);
      return;
    }
    case numKind::numI64: {
      auto r = std::to_chars(digits, digits + sizeof digits, n.I);
      buf.append(digits, r.ptr);
      return;
    }
    case numKind::numF64:
      AppendFloat(buf, n.F);
      return;
  }
}

// Copies unescaped bytes in runs: for a"b the quote at i = 1 flushes a, adds the escape and sets
// run to 2, and b is flushed after the loop. Bytes from 0x80 up pass through unchanged and are not
// checked as UTF-8.
void appendString(std::string& buf, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (b) {
      case 0x08: escape = "\\b"; break;
      case 0x09: escape = "\\t"; break;
      case 0x0A: escape = "\\n"; break;
      case 0x0C: escape = "\\f"; break;
      case 0x0D: escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    if (!escape && b >= 0x20) continue;
    buf.append(s.substr(run, i - run));
    run = i + 1;
    if (escape) {
      buf += escape;
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      buf.append(u, sizeof u);
    }
  }
  buf.append(s.substr(run));
  buf += '"';
}

// Must count exactly what appendString writes, so a change to the escapes belongs in both. For a"b
// it gives 2 + 1 + 2 + 1 = 6.
size_t stringFormSize(std::string_view s) {
  size_t size = 2;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++size;
    } else if (b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == '"' || b == '\\') {
      size += 2;
    } else {
      size += 6;
    }
  }
  return size;
}

void AppendFloat(std::string& buf, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    buf += "null";
    return;
  }
  // signbit also catches negative zero, which comes out as "-0.0"; a comparison with 0 would lose
  // the sign.
  if (std::signbit(f)) {
    buf += '-';
    f = -f;
  }
  if (f == 0) {
    buf += "0.0";
    return;
  }
  // The shortest round-trip scientific form gives the digits and the exponent.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  size_t e_pos = text.find('e');
  std::string digits;
  digits += text[0];
  // A single digit has no point, as in 5e-07, where e_pos is 1 and there is nothing more to copy.
  if (e_pos > 1) digits.append(text.substr(2, e_pos - 2));
  int x = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are written out in full: 1e15 becomes 1000000000000000.0, but 1e16
  // becomes 1e+16 and 0.000001 becomes 1e-6.
  if (x < -5 || x > 15) {
    buf += digits[0];
    if (n > 1) {
      buf += '.';
      buf.append(digits, 1);
    }
    buf += x < 0 ? "e-" : "e+";
    buf += std::to_string(x < 0 ? -x : x);
  } else if (x < 0) {
    buf += "0.";
    // For 0.00125 the digits are 125 and x is -3, so two zeros follow the point.
    buf.append(static_cast<size_t>(-x - 1), '0');
    buf += digits;
  } else if (x < n - 1) {
    // The point falls inside the digits: 12.5 has digits 125 and x = 1, so two go before it.
    buf.append(digits, 0, static_cast<size_t>(x + 1));
    buf += '.';
    buf.append(digits, static_cast<size_t>(x + 1));
  } else {
    buf += digits;
    // 1200 has digits 12 and x = 3, so two zeros are added; the ".0" keeps the text a float.
    buf.append(static_cast<size_t>(x - (n - 1)), '0');
    buf += ".0";
  }
}

}  // namespace molvek::legacyjson
