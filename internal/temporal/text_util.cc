/*
 * Lower-cases UTF-8 text, joins its words with single blanks, and reads signed decimal integers
 * with an overflow check. The two text functions decode the front of their view, append to a new
 * string and drop what they decoded. No state is shared between calls.
 */
#include "internal/temporal/text_util.h"

#include <utf8proc.h>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::temporal::textutil {

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s);
    // Only a width of 1 marks an undecodable byte; a real U+FFFD in the text is three bytes long
    // and takes the other branch.
    if (d.rune == base::kRuneError && d.width == 1) {
      out.push_back(s.front());  // an invalid byte stays as it is
    } else {
      base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool in_word = false;
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (IsSpace(d.rune)) {
      in_word = false;
    } else {
      // The blank waits for the next word to begin, so white space at either end leaves nothing: "
      // a  b " gives "a b".
      if (!in_word && !out.empty()) out.push_back(' ');
      in_word = true;
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::optional<std::int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. For a positive number, n = 922337203685477580
    // accepts the digit 7 and refuses 8.
    if (n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // A magnitude of 2^63 has no positive int64_t, so it cannot be cast first and negated after.
  if (neg) return n == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace molvek::temporal::textutil
