/*
 * Checks UTF-8 one sequence at a time and builds the quoted names and system error texts that go
 * into messages. SequenceAt is the one judge of well-formedness: Utf8Check steps along with it and
 * stops at the first 0, while StrDebug steps along with it but carries on past bad bytes. DecodeAt
 * checks nothing itself, so it may only be given an index and a length that SequenceAt has
 * accepted.
 */
#include "internal/legacyjson/text.h"

#include <utf8proc.h>

#include <cctype>
#include <cstring>

namespace molvek::legacyjson {
namespace {

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The length of the well-formed sequence at s[i], or 0 with *error_len set when there is none
// (error_len 0: the input ends inside a sequence well-formed so far).
size_t SequenceAt(std::string_view s, size_t i, size_t* error_len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they fall to
  // the last branch with the stray continuation bytes.
  if (InRange(b, 0xC2, 0xDF)) {
    need = 1;
  } else if (InRange(b, 0xE0, 0xEF)) {
    need = 2;
    // Only the second byte has a narrowed range: after E0 it shuts out overlong forms, after ED
    // the surrogates D800 to DFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (InRange(b, 0xF0, 0xF4)) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *error_len = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *error_len = 0;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? InRange(c, lo, hi) : InRange(c, 0x80, 0xBF);
    // The error covers the bytes accepted before the bad one: E2 82 41 fails at k = 2, so its
    // length is 2 and 41 is left to start a new sequence.
    if (!ok) {
      *error_len = k;
      return 0;
    }
  }
  return need + 1;
}

uint32_t DecodeAt(std::string_view s, size_t i, size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The mask drops the length bits of the lead byte: for E2 82 AC, len 3 gives 0xFF >> 4 = 0x0F,
  // leaving 2, and the two six-bit steps make 0x20AC.
  uint32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

void AppendCodePoint(std::string* out, uint32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool Printable(uint32_t cp) {
  if (cp == 0x20) return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // The range relies on the order of utf8proc's categories: letters, marks, numbers, punctuation
  // and symbols lie inside it, unassigned, separator, control, format, surrogate and private-use
  // ones outside. The plain space is a separator, hence its own test above.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

Utf8Result Utf8Check(std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    size_t error_len = 0;
    size_t len = SequenceAt(v, i, &error_len);
    if (len == 0) return Utf8Result{.validUpTo = i, .errorLen = error_len, .ok = false};
    i += len;
  }
  return Utf8Result{.validUpTo = v.size(), .errorLen = 0, .ok = true};
}

std::string Utf8ErrorString(size_t validUpTo, size_t errorLen) {
  if (errorLen == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(validUpTo);
  return "invalid utf-8 sequence of " + std::to_string(errorLen) + " bytes from index " +
         std::to_string(validUpTo);
}

std::string StrDebug(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t error_len = 0;
    size_t len = SequenceAt(s, i, &error_len);
    uint32_t cp = 0xFFFD;
    if (len == 0) {
      // A bad byte is passed singly and shown as U+FFFD, so E2 82 41 gives two replacement
      // characters and then A.
      len = 1;
    } else {
      cp = DecodeAt(s, i, len);
    }
    i += len;
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (Printable(cp)) {
      AppendCodePoint(&out, cp);
    } else {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out.append(buf, static_cast<size_t>(n));
    }
  }
  out += '"';
  return out;
}

std::string IOErrorString(int os_error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  std::string text = strerror_r(os_error, buf, sizeof buf);
  // toupper is undefined for negative values other than EOF, so the char goes through unsigned
  // char first.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + " (os error " + std::to_string(os_error) + ")";
}

std::string IOErrorString(const std::error_code& err) {
  if (err.category() == std::system_category() || err.category() == std::generic_category()) {
    return IOErrorString(err.value());
  }
  return err.message();
}

}  // namespace molvek::legacyjson
