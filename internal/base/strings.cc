/*
 * Works on UTF-8 text one decoded rune at a time, advancing by the width the decoder reports, so
 * multi-byte characters are never split. Trimming and splitting return views into the caller's
 * buffer, which must outlive them, while case mapping and joining build new strings. Case mapping
 * takes utf8proc's simple mappings, and case-insensitive comparison derives a folding key for each
 * rune from utf8proc's full folding.
 */
#include "internal/base/strings.h"

#include <utf8proc.h>

#include "internal/base/utf8.h"

namespace molvek::base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open. A run of spaces therefore closes a field once and yields no
  // empty fields.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const bool space = IsSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  // A field that reaches the end of the text has no space to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {
template <bool kLower>
std::string MapCase(std::string_view s) {
  std::string out;
  // Only a first estimate: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are mapped directly, without decoding or a table lookup.
    if (c < 0x80) {
      if (kLower) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      else out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    char32_t r = d.rune;
    // utf8proc gives U+00DF the capital U+1E9E, which the simple mapping does not have.
    if (!(r == kRuneError && d.width == 1) && (kLower || r != 0xDF)) {
      const auto v = static_cast<utf8proc_int32_t>(r);
      r = static_cast<char32_t>(kLower ? utf8proc_tolower(v) : utf8proc_toupper(v));
    }
    AppendRune(out, r);
    i += d.width;
  }
  return out;
}

template <class V>
std::string JoinImpl(const V& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so an empty list gives an empty string
    // and a single part gets none.
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapCase<true>(s); }
std::string ToUpper(std::string_view s) { return MapCase<false>(s); }

bool IsTruthy(std::string_view s) {
  const std::string t = ToLower(TrimSpace(s));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

namespace {
int FullFold(utf8proc_int32_t r, utf8proc_int32_t (&out)[4]) {
  int bound = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(r, out, 4, UTF8PROC_CASEFOLD, &bound);
  // utf8proc returns a negative error or the length it needs, which may exceed the buffer. Both
  // become 0, and out may be read only when the result is above 0.
  return n < 1 || n > 4 ? 0 : static_cast<int>(n);
}

// The simple case folding of r (CaseFolding's C and S mappings): runes with one folding are
// the runes Go's SimpleFold cycles through. utf8proc keeps the full folding only, so a rune
// whose full folding is several runes folds simply to its lower case when that has the same
// full folding (U+1E9E to U+00DF), else to itself (U+0130, whose i is not its folding).
utf8proc_int32_t SimpleFoldKey(char32_t rune) {
  const auto r = static_cast<utf8proc_int32_t>(rune);
  utf8proc_int32_t full[4];
  const int n = FullFold(r, full);
  // The usual case: the Kelvin sign and K both fold to k and so share a key.
  if (n == 1) return full[0];
  if (n == 0) return r;
  const utf8proc_int32_t lower = utf8proc_tolower(r);
  if (lower == r) return r;
  utf8proc_int32_t lower_full[4];
  if (FullFold(lower, lower_full) != n) return r;
  for (int i = 0; i < n; ++i) {
    if (full[i] != lower_full[i]) return r;
  }
  // U+1E9E and U+00DF both unfold to "ss", so the first takes the second as its key; U+00DF, its
  // own lower case, has already returned itself above.
  return lower;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune da = DecodeRune(a);
    const DecodedRune db = DecodeRune(b);
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
    if (da.rune == db.rune) continue;
    if (da.rune < 0x80 && db.rune < 0x80) {
      // Setting bit 0x20 lowers ASCII letters but also merges other pairs: '@' and '`' both give
      // 0x60. The range check below rejects those.
      const auto la = da.rune | 0x20, lb = db.rune | 0x20;
      if (la == lb && la >= 'a' && la <= 'z') continue;
      return false;
    }
    // Reached when at least one rune is outside ASCII, as with "k" against the Kelvin sign.
    if (SimpleFoldKey(da.rune) != SimpleFoldKey(db.rune)) return false;
  }
  // Runes are matched one to one, so text left over on either side means unequal: U+00DF does not
  // equal "ss".
  return a.empty() && b.empty();
}

std::string JoinStrings(const std::vector<std::string_view>& parts, std::string_view sep) { return JoinImpl(parts, sep); }
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) { return JoinImpl(parts, sep); }

}  // namespace molvek::base
