/*
 * Gives JSON values the behaviour they have in JavaScript: key order, falsiness, number and string
 * text, and lengths and comparisons in UTF-16 units. jsParse builds a tree of jsValue and passes
 * each object through newObj, which puts its keys in script order; jsText writes a tree back, and
 * jsEqual compares two such texts. Strings are held as UTF-8 and decoded only where a rule depends
 * on code points or units. The remaining helpers cover trimming, line ends, hashing and date
 * syntax, and the functions share no mutable state.
 */
#include "internal/memory/js.h"

#include <openssl/sha.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/legacycodec/write.h"

namespace molvek::memory {

// keys and vals are parallel, so they must grow and shrink together. Nothing here checks for a
// duplicate or sorts the key into place; that is left to the caller.
void jsObj::append(std::string key, jsValue val) {
  keys.push_back(std::move(key));
  vals.push_back(std::move(val));
}

// A linear scan that returns the first match. The pointer leads into vals, so a later append or
// erase can invalidate it.
const jsValue* jsObj::get(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &vals[i];
  }
  return nullptr;
}

jsValue* jsObj::get(std::string_view key) { return const_cast<jsValue*>(std::as_const(*this).get(key)); }

void jsObj::erase(std::string_view key) {
  // Runs from the back, so an erase does not shift the entries still to be visited, and repeated
  // keys are all removed.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

bool jsValue::falsy() const {
  if (isNull()) return true;
  if (isBool()) return !asBool();
  // Negative zero compares equal to 0 and is falsy too. Arrays and objects are truthy even when
  // empty.
  if (isNumber()) return asNumber() == 0 || std::isnan(asNumber());
  if (isString()) return asString().empty();
  return false;
}

// Accepts only the canonical decimal form of 0 to 4294967294: "0" and "42" pass, "07" and
// "4294967295" do not. The limit of ten digits also keeps the sum far from overflowing.
bool isArrayIndex(std::string_view key) {
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n < 4294967295ULL;
}

namespace {

// Only for keys that isArrayIndex has accepted; it checks neither digits nor length.
std::uint64_t indexValue(std::string_view key) {
  std::uint64_t n = 0;
  for (char c : key) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

// Follows JavaScript's property order: array indexes first in ascending order, then the other keys
// as they were inserted. Keys b, 10, a, 2 come out as 2, 10, b, a.
jsObj newObj(std::vector<jsPair> pairs) {
  std::vector<std::size_t> index;
  std::vector<std::size_t> other;
  for (std::size_t i = 0; i < pairs.size(); ++i) (isArrayIndex(pairs[i].key) ? index : other).push_back(i);
  // Sorts positions by numeric value, since as text "10" would come before "2".
  std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
    return indexValue(pairs[a].key) < indexValue(pairs[b].key);
  });
  jsObj o;
  o.keys.reserve(pairs.size());
  o.vals.reserve(pairs.size());
  for (const auto* list : {&index, &other}) {
    for (std::size_t i : *list) o.append(std::move(pairs[i].key), std::move(pairs[i].val));
  }
  return o;
}

void setMember(jsObj& o, std::string_view key, jsValue value) {
  // An existing key keeps its place in the order, as with assignment in JavaScript.
  if (jsValue* v = o.get(key)) {
    *v = std::move(value);
  } else {
    o.append(std::string(key), std::move(value));
  }
}

// Gives nullopt alike for a non-object, a missing key and a value that is not a string. The view
// points into v and must not outlive it.
std::optional<std::string_view> jsStr(const jsValue& v, std::string_view key) {
  if (!v.isObject()) return std::nullopt;
  const jsValue* m = v.asObject().get(key);
  if (m == nullptr || !m->isString()) return std::nullopt;
  return std::string_view(m->asString());
}

// Key order counts: {"a":1,"b":2} and {"b":2,"a":1} are not equal. NaN equals null, because both
// are written as null.
bool jsEqual(const jsValue& a, const jsValue& b) { return jsText(a) == jsText(b); }

void appendJSNumber(std::string& out, double n) {
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // Also catches negative zero, which JSON.stringify writes without its sign.
  if (n == 0) {
    out += '0';
    return;
  }
  // The shared writer's shortest form switches to exponents at the same bounds (1e-6, 1e21)
  // and writes exponents without padding, as the script rule does.
  (void)base::AppendJSONFloat(out, n);
}

std::string jsNumber(double n) {
  std::string out;
  appendJSNumber(out, n);
  return out;
}

void writeJSString(std::string& out, std::string_view s) {
  // The record codec escapes exactly the quote, the backslash and the control characters;
  // only invalid bytes need replacing first.
  if (base::ValidUTF8(s)) {
    legacycodec::WriteString(out, s);
  } else {
    legacycodec::WriteString(out, base::ReplaceInvalidUTF8(s));
  }
}

void jsWrite(std::string& out, const jsValue& v) {
  // The case numbers are the positions of the alternatives in the variant, so reordering its types
  // means renumbering here. Whatever is not listed is taken to be an object.
  switch (v.v.index()) {
    case 0: out += "null"; return;
    case 1: out += v.asBool() ? "true" : "false"; return;
    case 2: appendJSNumber(out, v.asNumber()); return;
    case 3: writeJSString(out, v.asString()); return;
    case 4: {
      out += '[';
      bool first = true;
      for (const jsValue& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        jsWrite(out, e);
      }
      out += ']';
      return;
    }
    default: jsWrite(out, v.asObject());
  }
}

void jsWrite(std::string& out, const jsObj& o) {
  out += '{';
  for (std::size_t i = 0; i < o.keys.size(); ++i) {
    if (i > 0) out += ',';
    writeJSString(out, o.keys[i]);
    out += ':';
    jsWrite(out, o.vals[i]);
  }
  out += '}';
}

std::string jsText(const jsValue& v) {
  std::string out;
  jsWrite(out, v);
  return out;
}

namespace {

// Bounds the recursion so that deeply nested input fails instead of exhausting the stack. The
// outermost container has depth 0, so 512 nested levels parse and the next one is refused.
constexpr int kMaxDepth = 512;

// Assigns out only once the whole value has been read, so a failure leaves it as it was.
bool parseValue(base::JsonReader& r, jsValue& out, int depth) {
  auto type = r.Peek();
  if (!type) return false;
  switch (*type) {
    case base::JsonType::kNull:
      if (!r.ReadNull()) return false;
      out = nullptr;
      return true;
    case base::JsonType::kBool: {
      auto b = r.ReadBool();
      if (!b) return false;
      out = *b;
      return true;
    }
    case base::JsonType::kNumber: {
      auto lit = r.ReadNumber();
      if (!lit) return false;
      auto d = base::ParseJSONFloat64(*lit);
      if (!d) return false;
      // Turns negative zero into plain zero, so the sign does not survive parsing.
      out = *d == 0 ? 0.0 : *d;
      return true;
    }
    case base::JsonType::kString: {
      std::string s;
      if (!r.ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case base::JsonType::kArray: {
      if (depth >= kMaxDepth || !r.BeginArray()) return false;
      jsArray a;
      for (;;) {
        auto more = r.NextElement();
        if (!more) return false;
        if (!*more) break;
        // The element is parsed in its final slot. The reference stays valid because this array
        // does not grow until the call returns.
        a.emplace_back();
        if (!parseValue(r, a.back(), depth + 1)) return false;
      }
      out = std::move(a);
      return true;
    }
    case base::JsonType::kObject: {
      if (depth >= kMaxDepth || !r.BeginObject()) return false;
      std::vector<jsPair> pairs;
      // Lookups by key only once an object is large enough for a scan to cost.
      std::unordered_map<std::string, std::size_t> seen;
      for (;;) {
        std::string_view key_view;
        auto more = r.NextKey(key_view);
        if (!more) return false;
        if (!*more) break;
        // Copied before the value is read, since the view belongs to the reader and the nested
        // parse moves that reader on.
        std::string key(key_view);
        jsValue val;
        if (!parseValue(r, val, depth + 1)) return false;
        // Staying equal to pairs.size() means the key is new; a smaller number is the position of
        // its earlier occurrence.
        std::size_t at = pairs.size();
        if (pairs.size() < 16) {
          for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].key == key) {
              at = i;
              break;
            }
          }
        } else {
          // Built once, when the seventeenth key arrives. From then on each new key is added with
          // the position it is about to take, which keeps the map in step with pairs.
          if (seen.empty()) {
            for (std::size_t i = 0; i < pairs.size(); ++i) seen.emplace(pairs[i].key, i);
          }
          auto [it, fresh] = seen.emplace(key, pairs.size());
          if (!fresh) at = it->second;
        }
        // For a repeated key the last value wins but the first position stays: {"a":1,"b":2,"a":3}
        // becomes a:3, b:2.
        if (at < pairs.size()) {
          pairs[at].val = std::move(val);
        } else {
          pairs.push_back({std::move(key), std::move(val)});
        }
      }
      out = newObj(std::move(pairs));
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<jsValue> jsParse(std::string_view text) {
  base::JsonReader r(text);
  jsValue v;
  // A value that parses is not enough: Finish must also accept the end of the text.
  if (!parseValue(r, v, 0) || !r.Finish()) return std::nullopt;
  return v;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Counts what JavaScript's length would report. A code point above U+FFFF takes two units, so "a"
// followed by U+1F600 gives 3, although it is five bytes.
std::size_t utf16Len(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    units += r.rune > 0xFFFF ? 2 : 1;
    i += r.width;
  }
  return units;
}

namespace {

// Code points of s, invalid bytes as U+FFFD.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    out.push_back(r.rune);
    i += r.width;
  }
  return out;
}

// The high surrogate, or the code point itself when one unit is enough. U+1F600 less 0x10000 is
// 0xF600, which splits into 0xD83D here and 0xDE00 in secondUnit.
std::uint16_t firstUnit(char32_t r) { return r > 0xFFFF ? static_cast<std::uint16_t>(0xD800 + ((r - 0x10000) >> 10)) : static_cast<std::uint16_t>(r); }
std::uint16_t secondUnit(char32_t r) { return static_cast<std::uint16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)); }

}  // namespace

// Orders by UTF-16 unit, as JavaScript's < does, which differs from code point order: U+1F600
// begins with unit 0xD83D and so sorts before U+FF5E. Callers should rely on the sign only, as the
// size varies.
long jsCmp(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Equal bytes up to the next difference stand for equal units.
    if (a[i] == b[j] && static_cast<unsigned char>(a[i]) < 0x80) {
      ++i;
      ++j;
      continue;
    }
    const base::DecodedRune ra = base::DecodeRune(a.substr(i));
    const base::DecodedRune rb = base::DecodeRune(b.substr(j));
    if (ra.rune != rb.rune) {
      const std::uint16_t ua = firstUnit(ra.rune);
      const std::uint16_t ub = firstUnit(rb.rune);
      if (ua != ub) return ua < ub ? -1 : 1;
      // Both above U+FFFF with the same high surrogate.
      return secondUnit(ra.rune) < secondUnit(rb.rune) ? -1 : 1;
    }
    i += ra.width;
    j += rb.width;
  }
  // At least one string is used up here, so the longer one sorts last, and 0 means that both ended
  // together.
  return static_cast<long>(utf16Len(a.substr(i))) - static_cast<long>(utf16Len(b.substr(j)));
}

namespace {

// The ranks put other characters before numbers and numbers before letters.
int charClass(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return 2;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return 1;
    default:
      return 0;
  }
}

std::string lowerText(char32_t r) {
  std::string out;
  if (r == 0x130) {
    // The one unconditional full lower-case mapping of more than one character.
    out = "i\xCC\x87";
    return out;
  }
  base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  return out;
}

bool isLowerLetter(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LL; }

}  // namespace

// Compares in three steps: the first difference that remains when case is ignored, then the length
// in code points, then case, with lower case first. So "a" comes before "B", and "aB" before "Ab",
// which only the last step tells apart.
long localeCmp(std::string_view a, std::string_view b) {
  const std::vector<char32_t> ra = runes(a);
  const std::vector<char32_t> rb = runes(b);
  const std::size_t n = std::min(ra.size(), rb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ra[i] == rb[i]) continue;
    const int ca = charClass(ra[i]);
    const int cb = charClass(rb[i]);
    if (ca != cb) return ca - cb;
    const std::string la = lowerText(ra[i]);
    const std::string lb = lowerText(rb[i]);
    // Comparing the UTF-8 bytes gives code point order.
    if (la != lb) return la < lb ? -1 : 1;
  }
  if (ra.size() != rb.size()) return static_cast<long>(ra.size()) - static_cast<long>(rb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool la = isLowerLetter(ra[i]);
    const bool lb = isLowerLetter(rb[i]);
    if (la != lb) return la ? -1 : 1;
  }
  // Zero does not prove the strings identical: U+01C4 and U+01C5 share a lower-case form and
  // neither is a lower-case letter.
  return 0;
}

// The whitespace that JavaScript's trim removes. It includes U+FEFF but not U+0085, so a general
// Unicode space test would not match it.
bool isJSSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works on whole code points, since several of these spaces take more than one byte. The result is
// a view into the same storage as s.
std::string_view jsTrim(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (!isJSSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeLastRune(s);
    if (!isJSSpace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// Turns CRLF and a lone CR into LF: "a\r\n\rb" becomes "a\n\nb". The output is never longer than
// the input, so the reservation suffices.
std::string normalizeMemoryText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::string nowISO() { return base::FormatISOMillis(std::chrono::system_clock::now()); }

namespace {

// Reads exactly n digits at s[i...] into v.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int* v) {
  // The length is checked before any character is read, and i moves only on success.
  if (i + n > s.size()) return false;
  int x = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  i += n;
  if (v != nullptr) *v = x;
  return true;
}

}  // namespace

// Checks the ISO form without computing a date: a year, optional month and day, then an optional
// time with an optional zone. The day is checked against 31 whatever the month.
bool dateParseOK(std::string_view s) {
  std::size_t i = 0;
  int v = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    ++i;
    // Years with a sign need six digits, those without need four.
    if (!digits(s, i, 6, nullptr)) return false;
  } else if (!digits(s, i, 4, nullptr)) {
    return false;
  }
  if (i < s.size() && s[i] == '-') {
    ++i;
    if (!digits(s, i, 2, &v) || v < 1 || v > 12) return false;
    if (i < s.size() && s[i] == '-') {
      ++i;
      if (!digits(s, i, 2, &v) || v < 1 || v > 31) return false;
    }
  }
  if (i == s.size()) return true;
  // The time may follow a shortened date, so "2024T10:00" passes.
  if (s[i] != 'T') return false;
  ++i;
  if (!digits(s, i, 2, &v) || v > 24) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!digits(s, i, 2, &v) || v > 59) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, &v) || v > 59) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      // A decimal point needs at least one digit after it, but there is no upper limit on their
      // number.
      if (i == start) return false;
    }
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!digits(s, i, 2, &v) || v > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!digits(s, i, 2, &v) || v > 59) return false;
  // Text left over after the offset makes the whole string invalid.
  return i == s.size();
}

}  // namespace molvek::memory
