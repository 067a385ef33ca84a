/*
 * Reads, edits and writes JSON values in a canonical text form. Parser builds the tree from the
 * input and then has canon rewrite its numbers; writeValue turns a tree back into text, and
 * toJSON, equal and clone all rest on it. Numbers are held as text, so integers that fit 64 bits
 * keep every digit. Lookups answer a shared null for whatever is missing, which lets callers chain
 * them without checks. The remaining helpers turn times and system errors into text and check UUID
 * forms.
 */
#include "internal/workflow/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "internal/base/file.h"
#include "internal/base/utf8.h"

namespace molvek::workflow {
namespace {

// Decides between integer and floating form by spelling alone: 3 is an integer, 3.0 and 3e0 are
// not.
bool hasPointOrExp(std::string_view t) { return t.find_first_of(".eE") != std::string_view::npos; }

// Reads a double with the C locale's point; overflow gives an infinity and underflow a
// (signed) zero or subnormal, as the canonical number rules want.
bool parseDouble(std::string_view t, double& out) {
  // The whole text must be consumed; a valid number followed by other bytes is refused.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return true;
  // On a range error from_chars leaves out unchanged, so strtod_l is asked for the limit value
  // instead: 1e999 gives infinity, 1e-999 gives zero. Other errors mean the text is no number.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Made once on first use and kept for the life of the process. The strtod_l call also needs a
  // terminated string, hence the copy below.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string s(t);
  char* end = nullptr;
  out = strtod_l(s.c_str(), &end, c_locale);
  return end == s.c_str() + s.size();
}

// Depth starts at 0 and a container at depth 1000 is refused, so 1000 nested brackets parse and
// 1001 do not. This bounds the recursion of parse, and of canon on its result.
constexpr int kMaxDepth = 1000;

// Recursive descent over a view of the input, which must outlive the parser. pos_ is the next
// unread byte. A helper that fails records its text through error and returns false, and its
// callers pass the false up without touching the message.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Empty input and trailing characters are reported without a position; errors from parse carry
  // one. Numbers are made canonical only once the whole text has been accepted.
  base::Result<Value> run() {
    skipWS();
    if (pos_ >= in_.size()) return fail("EOF while parsing a value");
    Value v;
    if (!parse(v, 0)) return base::Unexpected(err_);
    skipWS();
    if (pos_ < in_.size()) return base::Unexpected("trailing characters");
    canon(v);
    return v;
  }

 private:
  std::unexpected<base::Error> fail(std::string msg) {
    return base::Unexpected(std::move(msg));
  }
  // Returns false in every case so that callers can write return error(...). Only the first
  // message is kept, because it belongs to the place where parsing stopped.
  bool error(std::string_view what) {
    if (err_.empty()) {
      err_ = std::string(what);
      // 1-based line and column of the offending byte, as JSON readers report them.
      std::size_t line = 1, col = 1;
      for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
        if (in_[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      err_ += " at line " + std::to_string(line) + " column " + std::to_string(col);
    }
    return false;
  }
  void skipWS() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }
  // Does not look at what follows the word: in nullx the x is left over and run reports it as
  // trailing characters.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return error("expected value");
    pos_ += word.size();
    return true;
  }

  // Expects pos_ on the first byte of the value, so callers skip white space beforehand, and
  // leaves it just past the value on success.
  bool parse(Value& out, int depth) {
    if (pos_ >= in_.size()) return error("EOF while parsing a value");
    const char c = in_[pos_];
    switch (c) {
      case 'n':
        out = Value();
        return literal("null");
      case 't':
        out = Value(true);
        return literal("true");
      case 'f':
        out = Value(false);
        return literal("false");
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[': {
        if (depth >= kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        Array a;
        skipWS();
        if (pos_ < in_.size() && in_[pos_] == ']') {
          ++pos_;
          out = Value(std::move(a));
          return true;
        }
        for (;;) {
          skipWS();
          a.emplace_back();
          if (!parse(a.back(), depth + 1)) return false;
          skipWS();
          if (pos_ >= in_.size()) return error("EOF while parsing a list");
          if (in_[pos_] == ',') {
            ++pos_;
            // A comma obliges another element: for [1,] the next round meets the bracket and fails
            // with expected value.
            continue;
          }
          if (in_[pos_] == ']') {
            ++pos_;
            break;
          }
          return error("expected `,` or `]`");
        }
        out = Value(std::move(a));
        return true;
      }
      case '{': {
        if (depth >= kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        Object o;
        skipWS();
        if (pos_ < in_.size() && in_[pos_] == '}') {
          ++pos_;
          out = Value(std::move(o));
          return true;
        }
        for (;;) {
          skipWS();
          if (pos_ >= in_.size()) return error("EOF while parsing an object");
          // This also refuses a comma before the closing brace, as in {"a":1,}.
          if (in_[pos_] != '"') return error("key must be a string");
          std::string key;
          if (!parseString(key)) return false;
          skipWS();
          if (pos_ >= in_.size()) return error("EOF while parsing an object");
          if (in_[pos_] != ':') return error("expected `:`");
          ++pos_;
          skipWS();
          Value member;
          if (!parse(member, depth + 1)) return false;
          // A repeated key: the later member wins.
          o.insert_or_assign(std::move(key), std::move(member));
          skipWS();
          if (pos_ >= in_.size()) return error("EOF while parsing an object");
          if (in_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (in_[pos_] == '}') {
            ++pos_;
            break;
          }
          return error("expected `,` or `}`");
        }
        out = Value(std::move(o));
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        return error("expected value");
    }
  }

  bool digitAt(std::size_t i) const { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; }

  // Checks the JSON grammar and stores the text as written; conversion is left to canon. Thus 01,
  // 1. and a lone minus are refused here, while a number too large for 64 bits still passes.
  bool parseNumber(Value& out) {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (!digitAt(pos_)) return error("invalid number");
    if (in_[pos_] == '0') {
      ++pos_;
      if (digitAt(pos_)) return error("invalid number");
    } else {
      while (digitAt(pos_)) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digitAt(pos_)) return error("invalid number");
      while (digitAt(pos_)) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digitAt(pos_)) return error("invalid number");
      while (digitAt(pos_)) ++pos_;
    }
    out = Value(Number{std::string(in_.substr(start, pos_ - start))});
    return true;
  }

  // Gives -1 for a non-hex digit or when fewer than four bytes remain. It does not move pos_, so
  // the caller can look ahead with it.
  int hex4(std::size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = in_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // Enters with pos_ on the opening quote and returns with it just past the closing one.
  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy a run of plain bytes at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(in_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= in_.size()) return error("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return error("control character found while parsing a string");
      if (b >= 0x80) {
        const auto r = base::DecodeRune(in_.substr(pos_));
        // A width of 1 marks a malformed byte, while a real U+FFFD in the input is three bytes
        // wide and is copied below. Bad bytes are replaced one at a time.
        if (r.rune == base::kRuneError && r.width == 1) {
          base::AppendRune(out, base::kRuneError);
        } else {
          out.append(in_.substr(pos_, r.width));
        }
        pos_ += r.width;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return error("EOF while parsing a string");
      const char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const int u = hex4(pos_);
          if (u < 0) return error("invalid escape");
          pos_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            const int lo = (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') ? hex4(pos_ + 2) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              pos_ += 6;
              // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            } else {
              cp = base::kRuneError;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low half without a high one before it stands for no character.
            cp = base::kRuneError;
          }
          base::AppendRune(out, cp);
          break;
        }
        default:
          // Steps back onto the byte after the backslash so that the reported column points at it.
          --pos_;
          return error("invalid escape");
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string err_;
};

}  // namespace

Value::Value(std::int64_t v) : v_(Number{std::to_string(v)}) {}
Value::Value(std::uint64_t v) : v_(Number{std::to_string(v)}) {}

// A value that is not finite leaves the member at its default, null, since JSON has no text for
// it. Whole numbers lose their point: 3.0 is stored as 3, while the text 3.0 read by the parser
// keeps it.
Value::Value(double d) {
  if (!std::isfinite(d)) return;
  if (d == 0 && std::signbit(d)) {
    v_ = Number{"-0.0"};
    return;
  }
  // The inner ranges keep the casts defined: 2^64 is excluded because it does not fit, while -2^63
  // does. A whole number beyond them, such as 1e20, goes to formatF64 and becomes 1e20.
  if (std::trunc(d) == d && std::fabs(d) < 1e21) {
    if (d >= 0 && d < 18446744073709551616.0) {
      v_ = Number{std::to_string(static_cast<std::uint64_t>(d))};
      return;
    }
    if (d < 0 && d >= -9223372036854775808.0) {
      v_ = Number{std::to_string(static_cast<std::int64_t>(d))};
      return;
    }
  }
  v_ = Number{formatF64(d)};
}

// One object for the whole program, so the reference get returns for a missing member does not
// dangle.
const Value& nullValue() {
  static const Value kNull;
  return kNull;
}

base::Result<Value> parseValue(std::string_view bytes) { return Parser(bytes).run(); }

// Works in place and recurses into containers. Object keys are left alone, so the map's order is
// not disturbed.
void canon(Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber: {
      std::string c = canonNumber(v.numberText());
      if (c != v.numberText()) v.numberText() = std::move(c);
      break;
    }
    case Value::Kind::kArray:
      for (auto& e : v.array()) canon(e);
      break;
    case Value::Kind::kObject:
      for (auto& [k, e] : v.object()) canon(e);
      break;
    default:
      break;
  }
}

// Integers within 64 bits keep their digits; the rest goes through a double. For example
// 18446744073709551615 stays as it is, while 18446744073709551616 becomes 1.8446744073709552e19.
// Text that is no number is returned unchanged.
std::string canonNumber(std::string_view t) {
  if (!hasPointOrExp(t) && !t.empty()) {
    if (t[0] == '-') {
      std::int64_t i = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      // The test for zero sends -0 on to the double path, which keeps the sign and yields -0.0.
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && i != 0) return std::to_string(i);
    } else {
      std::uint64_t u = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return std::to_string(u);
    }
  }
  double d = 0;
  if (!parseDouble(t, d)) return std::string(t);
  return formatF64(d);
}

// Takes the shortest digits that read back to the same double and places the point by size. With e
// the decimal exponent, k = e + 1 is the number of digits before the point.
std::string formatF64(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  // buf holds d[.ddd]e[+-]XX
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int e = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents from 0 up.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), e);
  const int n = static_cast<int>(digits.size());
  const int k = e + 1;
  std::string out;
  out.reserve(32);
  if (f < 0) out.push_back('-');
  // Whole numbers are padded with zeros: 1500 has digits 15 and k 4, giving 1500.0. At k 17 this
  // ends, so 1e16 keeps its exponent.
  if (n <= k && k <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k - n), '0');
    out += ".0";
  } else if (e >= 0 && e <= 15) {
    // The point falls inside the digits: 12.5 has digits 125 and k 2.
    out.append(digits, 0, static_cast<std::size_t>(k));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(k));
  } else if (e >= -5 && e <= -1) {
    // For 0.00125, e is -3 and k is -2, so two zeros come before the digits 125. The smallest
    // exponent written this way is -5; 1e-6 keeps its exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(e);
  }
  return out;
}

// Escapes only the quote, the backslash and bytes below 0x20. A slash and valid characters beyond
// ASCII are written as they are, and malformed bytes are replaced, so the output is valid UTF-8.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const auto r = base::DecodeRune(s.substr(i));
      if (r.rune == base::kRuneError && r.width == 1) {
        // These are the three UTF-8 bytes of U+FFFD, the same replacement the parser makes.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

// Numbers are written as held, without another pass through canon, so whoever stores a Number by
// hand is answerable for its form.
void writeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::kNumber: out += v.numberText(); break;
    case Value::Kind::kString: writeString(out, v.string()); break;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kObject: {
      // The map already holds its keys in ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.object()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, k);
        out.push_back(':');
        writeValue(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string toJSON(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

// Compares canonical texts: member order in the source does not matter, but 1 and 1.0 differ.
bool equal(const Value& a, const Value& b) { return toJSON(a) == toJSON(b); }

// Copies by writing and parsing again, so the copy also has its numbers made canonical and
// malformed bytes in strings replaced.
Value clone(const Value& v) {
  auto r = parseValue(toJSON(v));
  // The writer's output always parses; a failure here would be a writer fault.
  return r ? std::move(*r) : Value();
}

// Judges the stored text, so 5.0 and 5e0 are refused although they are whole. On failure out keeps
// its old value.
bool asU64(const Value& v, std::uint64_t& out) {
  if (!v.isNumber()) return false;
  const std::string& t = v.numberText();
  if (t.find_first_of(".eE-") != std::string::npos) return false;
  std::uint64_t u = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return false;
  out = u;
  return true;
}

// Admits a minus, unlike asU64, but stops at 9223372036854775807; larger unsigned numbers pass
// only there.
bool asI64(const Value& v, std::int64_t& out) {
  if (!v.isNumber()) return false;
  const std::string& t = v.numberText();
  if (t.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t i = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return false;
  out = i;
  return true;
}

std::uint64_t u64Or0(const Value& v) {
  std::uint64_t u = 0;
  return asU64(v, u) ? u : 0;
}

Value num(std::int64_t i) { return Value(Number{std::to_string(i)}); }

// Follows the keys through nested objects; a missing key, or a step into something that is not an
// object, gives null. A member that is null looks the same, and has tells them apart. The result
// refers into v and holds only while that part of v is unchanged.
const Value& get(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (std::string_view k : keys) {
    if (!cur->isObject()) return nullValue();
    const auto& o = cur->object();
    const auto it = o.find(k);
    if (it == o.end()) return nullValue();
    cur = &it->second;
  }
  return *cur;
}

const Value& get(const Value& v, std::string_view key) { return get(v, {key}); }

bool has(const Value& v, std::string_view key) { return v.isObject() && v.object().find(key) != v.object().end(); }

// A slot that is not an object is replaced by an empty one first, and what it held is dropped.
void set(Value& slot, std::string_view key, Value x) {
  if (!slot.isObject()) slot = Value(Object{});
  auto& o = slot.object();
  const auto it = o.find(key);
  if (it != o.end()) {
    it->second = std::move(x);
  } else {
    o.emplace(std::string(key), std::move(x));
  }
}

void del(Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.isObject()) return;
  auto& o = v.object();
  for (std::string_view k : keys) {
    const auto it = o.find(k);
    if (it != o.end()) o.erase(it);
  }
}

std::string str(const Value& v) { return v.isString() ? v.string() : std::string(); }

bool asStr(const Value& v, std::string& out) {
  // Clears out on failure, unlike asU64 and asI64, so no earlier text is left behind.
  if (!v.isString()) {
    out.clear();
    return false;
  }
  out = v.string();
  return true;
}

bool isText(const Value& v, std::string_view s) { return v.isString() && v.string() == s; }

// Elements of an initializer list are const and cannot be moved out, hence the clone. With a
// repeated key the later member wins.
Value obj(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v(Object{});
  for (const auto& [k, x] : members) set(v, k, clone(x));
  return v;
}

// Counts characters, not bytes, and so does not cut one in half: for aéb and n = 2 it takes 1 + 2
// = 3 bytes. A shorter text is returned whole.
std::string takeChars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : base::DecodeRune(s.substr(i)).width;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string timestampAt(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1000000000;
  std::int64_t nanos = unix_nanos % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
  // nanoseconds, which become -1 and 999999999, that is 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  // The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 1500000000 ends in
  // 01.500, and a whole second has no fraction.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(nanos / 1000));
    } else {
      std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    }
    out += buf;
  }
  // A fixed offset is right because gmtime_r breaks the time down in UTC.
  out += "+00:00";
  return out;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return timestampAt(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::int64_t nowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::string ioErrno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string desc = strerror_r(err, buf, sizeof buf);
  if (!desc.empty() && desc[0] >= 'a' && desc[0] <= 'z') desc[0] = static_cast<char>(desc[0] - 'a' + 'A');
  // Error 2 thus reads No such file or directory (os error 2).
  return desc + " (os error " + std::to_string(err) + ")";
}

// An error that carries no system code keeps its own message.
std::string ioErr(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e != 0 ? ioErrno(e) : err.Message();
}

// The length selects the form: 32 bare digits, 36 with hyphens, 38 with braces around that, or 45
// with the urn:uuid: prefix, which must be in lower case. Version and variant digits are not
// examined.
bool validUUID(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto body = [&](std::string_view b, std::initializer_list<std::size_t> hyphens) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      bool is_h = false;
      for (std::size_t h : hyphens) is_h = is_h || h == i;
      // Listed positions must hold a hyphen and all others a hex digit, so a misplaced hyphen
      // fails either way.
      if (is_h ? b[i] != '-' : !hex(b[i])) return false;
    }
    return true;
  };
  switch (s.size()) {
    case 32: return body(s, {});
    case 36: return body(s, {8, 13, 18, 23});
    case 38: return s.front() == '{' && s.back() == '}' && body(s.substr(1, 36), {8, 13, 18, 23});
    case 45: return s.substr(0, 9) == "urn:uuid:" && body(s.substr(9), {8, 13, 18, 23});
    default: return false;
  }
}

}  // namespace molvek::workflow
