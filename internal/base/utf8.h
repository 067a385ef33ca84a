// UTF-8 decoding with Go's rules: an invalid or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF decodes as (kRuneError, 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace molvek::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed, 0 only for empty input
};

DecodedRune DecodeRune(std::string_view s);
// The last rune of s, decoded backwards with the same rules.
DecodedRune DecodeLastRune(std::string_view s);
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 encoding of r (kRuneError for invalid values).
void AppendRune(std::string& out, char32_t r);
std::size_t RuneCount(std::string_view s);
// s with every invalid byte replaced by U+FFFD (Go's strings.ToValidUTF8 does one per run;
// this does one per byte, as the JSON encoders do).
std::string ReplaceInvalidUTF8(std::string_view s);
// Unicode printable per Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace molvek::base
