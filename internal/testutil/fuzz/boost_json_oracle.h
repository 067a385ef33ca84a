// boost::json as the other reader of a fuzz target's cross-check, with what it does not read
// as the grammar or Go do: it refuses escapes of lone UTF-16 surrogates, refuses exponents
// past its integer range (1e2147483648), reads a number past the doubles as Infinity (1e309),
// and may round a long decimal one or two ulp off (6e66). A cross-check uses its verdict and
// its numbers only where they are exact.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <string_view>

namespace molvek::testutil::fuzz {

inline bool HasSurrogateEscape(std::string_view t) {
  for (std::size_t i = t.find("\\u"); i != std::string_view::npos && i + 3 < t.size(); i = t.find("\\u", i + 1)) {
    const char a = t[i + 2], b = t[i + 3];
    if ((a == 'd' || a == 'D') && std::string_view("89abcdefABCDEF").find(b) != std::string_view::npos) return true;
  }
  return false;
}

// Whether boost's refusal says nothing about the grammar.
inline bool RefusedOnlyByBoost(std::string_view text, const boost::system::error_code& ec) {
  return HasSurrogateEscape(text) || ec == boost::json::error::exponent_overflow;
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
