// Number and string forms that match Go's strconv, which stored texts and error messages
// depend on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace molvek::base {

// strconv.FormatFloat(f, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g' or 'G'; prec -1 gives the
// shortest form that reads back to the same double. Infinities and NaN give "+Inf", "-Inf"
// and "NaN".
std::string FormatFloat(double f, char fmt, int prec);
void AppendFloat(std::string& out, double f, char fmt, int prec);

// strconv.Quote: double quotes, Go escapes, printable runes kept, \xNN for invalid bytes.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// strconv.QuoteRune for %q of an integer.
std::string QuoteRune(char32_t r);

}  // namespace molvek::base
