// boost::json as the other reader of a fuzz target's cross-check, with what it does not read
// as the grammar or Go do: it refuses escapes of lone UTF-16 surrogates (pairs it decodes),
// refuses exponents past its integer range (1e2147483648), reads a number past the doubles as
// Infinity (1e309) and a zero with an exponent of 309 or more as NaN (0e309), and may round a
// long decimal one or two ulp off (6e66). A cross-check uses its verdict and
// its numbers only where they are exact.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <string_view>

namespace molvek::testutil::fuzz {

// Whether a \u escape of the text is a UTF-16 surrogate outside a high-low pair (escapes
// are found as a string scanner finds them, so an escaped backslash before uD800 is none).
inline bool HasLoneSurrogateEscape(std::string_view t) {
  auto hex = [&](std::size_t i, unsigned& out) {
    if (i + 4 > t.size()) return false;
    out = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = t[k];
      const unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
      if (d == 16) return false;
      out = out * 16 + d;
    }
    return true;
  };
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      ++i;
      continue;
    }
    unsigned u = 0;
    if (t[i + 1] != 'u' || !hex(i + 2, u)) {
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u < 0xDC00) {
      unsigned low = 0;
      if (i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' && hex(i + 8, low) && low >= 0xDC00 && low < 0xE000) {
        i += 12;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u < 0xE000) return true;
    i += 6;
  }
  return false;
}

// Whether boost's refusal says nothing about the grammar.
inline bool RefusedOnlyByBoost(std::string_view text, const boost::system::error_code& ec) {
  return HasLoneSurrogateEscape(text) || ec == boost::json::error::exponent_overflow;
}

// Whether the document holds a number boost read as an infinity (a literal past the doubles,
// which a reader that keeps to the doubles refuses).
inline bool HoldsInfinity(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isinf(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HoldsInfinity(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& m : v.get_object()) {
        if (HoldsInfinity(m.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

inline double AsDouble(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

// Two documents alike, a double of boost's being taken as right within two ulp.
inline bool SameDocument(const boost::json::value& ours, const boost::json::value& boost_doc) {
  if (ours.is_number() && boost_doc.is_number()) {
    if (!ours.is_double() && !boost_doc.is_double()) return ours == boost_doc;
    const double x = AsDouble(ours), y = AsDouble(boost_doc);
    if (std::isnan(y)) return x == 0;  // boost's reading of 0e309
    double near = y;
    for (int ulp = 0; ulp <= 2; ++ulp, near = std::nextafter(near, x)) {
      if (near == x) return true;
    }
    return false;
  }
  if (ours.kind() != boost_doc.kind()) return false;
  if (ours.is_array()) {
    const auto &a = ours.get_array(), &b = boost_doc.get_array();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
    return true;
  }
  if (ours.is_object()) {
    const auto &a = ours.get_object(), &b = boost_doc.get_object();
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->key() != j->key() || !SameDocument(i->value(), j->value())) return false;
    }
    return true;
  }
  return ours == boost_doc;
}

}  // namespace molvek::testutil::fuzz
