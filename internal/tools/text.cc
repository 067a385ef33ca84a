/*
 * Classifies, trims and lower-cases UTF-8 text one decoded character at a time, with ASCII letters
 * lowered directly and other characters mapped through utf8proc.
 */
#include "internal/tools/text.h"

#include <utf8proc.h>

#include "internal/base/utf8.h"

namespace molvek::tools {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A count as space; the zero-width U+200B does not.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    // A character that does not decode ends the trim and stays in the text. The result is a view
    // into the caller's storage.
    if (d.rune == base::kRuneError || !IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeLastRune(s);
    if (d.rune == base::kRuneError || !IsUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test without
    // this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.width;
  }
  return out;
}

}  // namespace molvek::tools
