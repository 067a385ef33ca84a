// Number classes and number forms of the strict record codec.
//
// A number is classified from its literal text: an integer literal that fits 64 bits keeps
// its integer, anything else (a fraction, an exponent, "-0", an integer out of range) is a
// double read by ParseFloat. The canonical text (NumberString) writes integers as they are
// and doubles with FormatFloat, so 1.50 becomes 1.5, 1E2 100.0 and -0 -0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace molvek::legacycodec {

enum class NumKind : int {
  kUnsigned = 0,  // an integer of 0 and above that fits 64 bits
  kSigned = 1,    // a negative integer that fits 64 bits
  kFloat = 2,     // everything else
};

// Only the member of the class is meaningful; the others are zero.
struct NumberClass {
  NumKind kind = NumKind::kUnsigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

NumberClass ClassifyNumber(std::string_view literal);

// The canonical text of a number literal.
std::string NumberString(std::string_view literal);
void AppendNumberString(std::string& out, std::string_view literal);

// Reads a JSON number literal the way the stored forms were made: the digits accumulate in a
// 64-bit significand (digits that no longer fit are dropped) and the result is scaled once by
// a power of ten. This is not a correctly rounding reader: 123456789012345678901 reads as
// 1.2345678901234567e20. Text that is not a number literal is read up to where it stops
// looking like one.
double ParseFloat(std::string_view literal);

// "null" for NaN and the infinities, "0.0" and "-0.0" for the zeros, otherwise the shortest
// round-trip digits in plain form (always with a point) for decimal exponents -5 to 15 and
// in exponent form ("1e+16", "1.5e-7") outside them.
std::string FormatFloat(double d);
void AppendFloat(std::string& out, double d);

}  // namespace molvek::legacycodec
