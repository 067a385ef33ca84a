/*
 * Reads JSON by recursive descent over data_, with index_ as the one read position, and returns a
 * null ErrorPtr on success or an error with line and column. walkValue holds the grammar and
 * reports what it reads to a builder: valueOut makes a Value tree, compactOut writes compact text
 * with sorted keys, and compactSizer only adds up the size of that text. Parse needs parseValue
 * first and End after it, to refuse trailing text. Reencode runs compactOut, and reads the input
 * again with compactSizer when the size past the limit may include repeated keys. IgnoreValue
 * checks and skips a value without a builder or recursion.
 */
#include "internal/legacyjson/decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "internal/legacyjson/text.h"
#include "internal/legacyjson/writer.h"

namespace molvek::legacyjson {
namespace {

// Entry i is the double nearest to 10^i, read once from its decimal text.
const std::array<double, 309>& Pow10() {
  // Built on the first call and shared afterwards. The last index is 308 because 1e309 does not
  // fit a double, and f64FromParts brings its exponent into that range before it looks anything
  // up.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    char text[16];
    for (int i = 0; i < 309; ++i) {
      std::snprintf(text, sizeof text, "1e%d", i);
      t[i] = std::strtod(text, nullptr);
    }
    return t;
  }();
  return table;
}

// The largest significand that one more digit may still extend without passing 2^64-1.
constexpr uint64_t kSignificandBound = 1844674407370955161ULL;

// Must be asked before multiplying, as unsigned arithmetic would wrap silently. 2^64-1 is
// 18446744073709551615, so after the significand 1844674407370955161 the digit 5 still fits and 6
// does not.
bool WouldOverflow(uint64_t significand, int digit) {
  return significand > kSignificandBound || (significand == kSignificandBound && digit > 5);
}

// Takes an int so that peek's -1 at the end of input simply counts as no digit, which ends the
// digit loops.
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

int HexVal(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sum is formed in 64 bits, where it cannot overflow, and then clamped. Exponent counts thus
// stay at the limit however many digits a number has.
int32_t SaturatingAdd(int32_t a, int32_t b) {
  int64_t r = int64_t{a} + b;
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int32_t SaturatingSub(int32_t a, int32_t b) {
  int64_t r = int64_t{a} - b;
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Encodes cp in one to four bytes without checking it: U+00E9 gives C3 A9, U+1F600 gives F0 9F 98
// 80. Callers must not pass a surrogate; parseEscape sorts those out before it calls.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The enclosing brackets of a skipped value: the first 32 levels live inline.
class ByteStack {
 public:
  // Levels from the 33rd on go to spill_, so ordinary nesting needs no allocation.
  void push(char c) {
    if (size_ < inline_.size()) {
      inline_[size_] = c;
    } else {
      spill_.push_back(c);
    }
    ++size_;
  }
  void pop() {
    // Tests the size before lowering it: at 33 the top lies in spill_, at 32 it lies inline and
    // only the count changes. pop and top need a stack that is not empty, which IgnoreValue checks
    // first.
    if (size_ > inline_.size()) spill_.pop_back();
    --size_;
  }
  char top() const { return size_ > inline_.size() ? spill_.back() : inline_[size_ - 1]; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<char, 32> inline_{};
  std::string spill_;
  size_t size_ = 0;
};

}  // namespace

ErrorPtr Decoder::errorAt(std::string msg, size_t p) const {
  auto err = std::make_unique<Error>();
  err->Msg = std::move(msg);
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < p; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  err->Line = line;
  err->Col = static_cast<int64_t>(p - line_start);
  return err;
}

// Points at what was already eaten: index_ counts the bytes read so far, so the column names the
// last of them.
ErrorPtr Decoder::errCode(std::string msg) const {
  return errorAt(std::move(msg), std::min(index_, data_.size()));
}

// Points at the byte that was looked at but not eaten, one further than errCode. Choosing between
// the two decides the reported column, so an eat() moved across an error return changes it.
ErrorPtr Decoder::peekErr(std::string msg) const {
  return errorAt(std::move(msg), std::min(index_ + 1, data_.size()));
}

// Sets no position; fixPosition can add one later, where the decoder's place is known.
ErrorPtr Decoder::Custom(std::string msg) {
  auto err = std::make_unique<Error>();
  err->Msg = std::move(msg);
  return err;
}

ErrorPtr Decoder::fixPosition(ErrorPtr err) const {
  if (!err || err->Line != 0) return err;
  return errCode(std::move(err->Msg));
}

ErrorPtr Decoder::enterContainer() {
  // Refuses at 1 without lowering the count, so a budget of N allows N - 1 open containers.
  // walkValue calls this before eating the bracket, which lets peekErr point at it, and calls
  // leaveContainer only after a success here.
  if (remaining_ == 1) return peekErr(std::string(kRecursionLimitExceeded));
  --remaining_;
  return nullptr;
}

// Returns the next byte that is not white space without eating it, or -1 at the end. The cast to
// unsigned char keeps a byte 0xFF from looking like that -1.
int Decoder::parseWhitespace() {
  while (index_ < data_.size()) {
    char c = data_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// Meant for after the outermost value: white space may follow, other text may not.
ErrorPtr Decoder::End() {
  if (parseWhitespace() != -1) return peekErr("trailing characters");
  return nullptr;
}

// The caller has eaten the first letter. What follows the word is not looked at, so in "nullx"
// this accepts null and the x is refused by whatever reads on, such as End.
ErrorPtr Decoder::parseIdent(std::string_view rest) {
  for (char want : rest) {
    int c = peek();
    if (c == -1) return errCode("EOF while parsing a value");
    eat();
    // The byte is eaten before it is compared, so errCode points at the wrong letter itself.
    if (c != static_cast<unsigned char>(want)) return errCode("expected ident");
  }
  return nullptr;
}

namespace {

// The builder that makes a Value.
struct valueSeq;
struct valueMap;
// A builder for walkValue offers String, Num, Bool, Null, Array and Object; the last two return a
// helper that takes the children one by one. Here an array or object reaches *out only in Finish,
// so a container that fails midway leaves *out as it was.
struct valueOut {
  Value* out;

  void String(std::string s) { *out = Value::MakeString(std::move(s)); }
  void Num(Number n) { *out = Value::MakeNumber(n); }
  void Bool(bool b) { *out = Value::MakeBool(b); }
  void Null() { *out = Value{}; }
  valueSeq Array();
  valueMap Object();
};

struct valueSeq {
  Value* out;
  std::vector<Value> elements;
  Value element;
  // Points into this same object, so a valueSeq must not be copied or moved. Array returns it as a
  // temporary that C++17 constructs directly in walkSeq's variable, which keeps the pointer good;
  // valueMap relies on the same.
  valueOut child{&element};
  valueOut& Element() {
    // Add has moved the last element away, so each child starts again from an empty Value.
    element = Value{};
    return child;
  }
  void Add() { elements.push_back(std::move(element)); }
  void Finish() { *out = Value::MakeArray(std::move(elements)); }
};

struct valueMap {
  Value* out;
  std::map<std::string, Value> members;
  // Held here from Member until Add, while the value is read. A nested object has a valueMap of
  // its own and cannot overwrite it.
  std::string key;
  Value value;
  valueOut child{&value};
  valueOut& Member(std::string k) {
    key = std::move(k);
    value = Value{};
    return child;
  }
  // The last occurrence of a key wins.
  void Add() { members.insert_or_assign(std::move(key), std::move(value)); }
  void Finish() { *out = Value::MakeObject(std::move(members)); }
};

// Defined only here because the return types must be complete.
valueSeq valueOut::Array() { return valueSeq{out}; }
valueMap valueOut::Object() { return valueMap{out}; }

}  // namespace

// Stops right behind the value and leaves the rest of the input to the caller; End checks that
// nothing follows.
ErrorPtr Decoder::parseValue(Value* out) {
  valueOut b{out};
  return walkValue(b);
}

// The first byte that is not white space settles the kind. Scalars are handed to b only once they
// are read in full, so b never sees part of one.
template <class Builder>
ErrorPtr Decoder::walkValue(Builder& b) {
  int c = parseWhitespace();
  if (c == -1) return peekErr("EOF while parsing a value");
  switch (c) {
    case '"': {
      eat();
      std::string s;
      if (auto err = parseStr(&s)) return err;
      b.String(std::move(s));
      return nullptr;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      // The minus is eaten here and only its meaning passed on, so parseInteger starts at the
      // first digit for both signs.
      if (!positive) eat();
      Number n;
      if (auto err = parseInteger(positive, &n)) return err;
      b.Num(n);
      return nullptr;
    }
    case '[': {
      if (auto err = enterContainer()) return err;
      eat();
      auto err = walkSeq(b);
      // Runs before err is looked at, so the nesting budget is given back on failure too.
      leaveContainer();
      return err;
    }
    case '{': {
      if (auto err = enterContainer()) return err;
      eat();
      auto err = walkMap(b);
      leaveContainer();
      return err;
    }
    case 't':
      eat();
      if (auto err = parseIdent("rue")) return err;
      b.Bool(true);
      return nullptr;
    case 'f':
      eat();
      if (auto err = parseIdent("alse")) return err;
      b.Bool(false);
      return nullptr;
    case 'n':
      eat();
      if (auto err = parseIdent("ull")) return err;
      b.Null();
      return nullptr;
    default:
      return peekErr("expected value");
  }
}

// Collects digits while they fit 64 bits. For 18446744073709551616 it stops before the final 6,
// with the significand 1844674407370955161, and leaves that digit uneaten for parseLongInteger to
// count.
ErrorPtr Decoder::parseInteger(bool positive, Number* out) {
  int c = peek();
  if (c == -1) return errCode("EOF while parsing a value");
  eat();
  if (c == '0') {
    // A leading zero must stand alone: 0.5 and 0e1 go on, 01 is refused.
    if (IsDigit(peek())) return peekErr("invalid number");
    return parseNumber(positive, 0, out);
  }
  if (c < '1' || c > '9') return errCode("invalid number");
  uint64_t significand = static_cast<uint64_t>(c - '0');
  while (IsDigit(peek())) {
    int digit = peek() - '0';
    if (WouldOverflow(significand, digit)) return parseLongInteger(positive, significand, out);
    eat();
    significand = significand * 10 + static_cast<uint64_t>(digit);
  }
  return parseNumber(positive, significand, out);
}

ErrorPtr Decoder::parseNumber(bool positive, uint64_t significand, Number* out) {
  int c = peek();
  if (c == '.') return parseDecimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parseExponent(positive, significand, 0, out);
  if (positive) {
    *out = Number::FromU64(significand);
    return nullptr;
  }
  // Negates in unsigned arithmetic and reads the result as signed. 9223372036854775808 becomes the
  // smallest int64_t, which is negative and stays an integer. One more wraps to a positive number,
  // and 0 stays 0; both take the double branch, which also keeps the sign of -0.
  auto negated = static_cast<int64_t>(uint64_t{0} - significand);
  if (negated < 0) {
    *out = Number::FromI64(negated);
  } else {
    *out = Number::FromF64(-static_cast<double>(significand));
  }
  return nullptr;
}

// Digits that no longer fit are dropped and counted as powers of ten: 18446744073709551616 goes on
// as 1844674407370955161 with exponent 1. The integer thus becomes a double even without a
// fraction.
ErrorPtr Decoder::parseLongInteger(bool positive, uint64_t significand, Number* out) {
  int32_t exponent = 0;
  while (IsDigit(peek())) {
    eat();
    exponent = SaturatingAdd(exponent, 1);
  }
  int c = peek();
  if (c == '.') return parseDecimal(positive, significand, exponent, out);
  if (c == 'e' || c == 'E') return parseExponent(positive, significand, exponent, out);
  return f64FromParts(positive, significand, exponent, out);
}

// Each fraction digit joins the significand and lowers the exponent, so 1.50 arrives as 150 with
// exponent -2.
ErrorPtr Decoder::parseDecimal(bool positive, uint64_t significand, int32_t exponent,
                               Number* out) {
  eat();  // the point
  bool any_digit = false;
  bool overflowed = false;
  while (IsDigit(peek())) {
    int digit = peek() - '0';
    if (WouldOverflow(significand, digit)) {
      // The remaining fraction digits are eaten without touching the exponent, being too small to
      // fit the significand. The flag also stands in for any_digit when the very first fraction
      // digit is the one that does not fit.
      overflowed = true;
      while (IsDigit(peek())) eat();
      break;
    }
    eat();
    significand = significand * 10 + static_cast<uint64_t>(digit);
    exponent = SaturatingSub(exponent, 1);
    any_digit = true;
  }
  if (!any_digit && !overflowed) {
    if (peek() == -1) return errCode("EOF while parsing a value");
    return peekErr("invalid number");
  }
  int c = peek();
  if (c == 'e' || c == 'E') return parseExponent(positive, significand, exponent, out);
  return f64FromParts(positive, significand, exponent, out);
}

// Adds the written exponent to the one the digits brought along: 1.5e3 is 15 with exponent -1,
// then -1 + 3 = 2, so 15 * 100 = 1500.
ErrorPtr Decoder::parseExponent(bool positive, uint64_t significand, int32_t exponent,
                                Number* out) {
  eat();  // e or E
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  int c = peek();
  if (c == -1) return errCode("EOF while parsing a value");
  eat();
  if (!IsDigit(c)) return errCode("invalid number");
  int32_t value = c - '0';
  while (IsDigit(peek())) {
    int digit = peek() - '0';
    // The exponent would pass 2147483647, the largest int32_t.
    if (value > 214748364 || (value == 214748364 && digit > 7)) {
      // Only a nonzero significand with a positive exponent is out of range. 0e99999999999 and
      // 1e-99999999999 are both zero, so their digits are eaten and the sign is kept.
      if (significand != 0 && positive_exponent) {
        eat();
        return errCode("number out of range");
      }
      while (IsDigit(peek())) eat();
      *out = Number::FromF64(positive ? 0.0 : -0.0);
      return nullptr;
    }
    eat();
    value = value * 10 + digit;
  }
  int32_t final_exponent =
      positive_exponent ? SaturatingAdd(exponent, value) : SaturatingSub(exponent, value);
  return f64FromParts(positive, significand, final_exponent, out);
}

// Scales the significand by a table entry in double arithmetic. The conversion, the table and the
// scaling each may round, so replacing this with strtod could change the last bit of some decoded
// numbers.
ErrorPtr Decoder::f64FromParts(bool positive, uint64_t significand, int32_t exponent,
                               Number* out) {
  const auto& pow10 = Pow10();
  double f = static_cast<double>(significand);
  int64_t e = exponent;
  for (;;) {
    if (e >= -308 && e <= 308) {
      if (e >= 0) {
        f *= pow10[static_cast<size_t>(e)];
        // The exponent can be within the table and the product still too large, as in 2e308.
        if (std::isinf(f)) return errCode("number out of range");
      } else {
        f /= pow10[static_cast<size_t>(-e)];
      }
      break;
    }
    // Tested before the range error, so 0e999 is zero rather than out of range. It also ends the
    // loop for very negative exponents once f has sunk to 0.
    if (f == 0) break;
    if (e >= 0) return errCode("number out of range");
    // Very small numbers are scaled in steps, because the table stops at 308: 1e-320 becomes
    // 1e-308 with exponent -12, and the next round divides by 1e12.
    f /= 1e308;
    e += 308;
  }
  *out = Number::FromF64(positive ? f : -f);
  return nullptr;
}

// Starts just inside the opening quote and eats the closing one. Runs without escapes are appended
// in one piece; walkMap uses it for keys as well.
ErrorPtr Decoder::parseStr(std::string* out) {
  out->clear();
  for (;;) {
    size_t start = index_;
    while (index_ < data_.size()) {
      auto b = static_cast<unsigned char>(data_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    out->append(data_.substr(start, index_ - start));
    if (index_ >= data_.size()) return errCode("EOF while parsing a string");
    auto b = static_cast<unsigned char>(data_[index_]);
    eat();
    if (b == '"') {
      // Checks the whole decoded string once, at the end, so the error's position is behind the
      // closing quote and not at the bad byte.
      if (!Utf8Check(*out).ok) return errCode("invalid unicode code point");
      return nullptr;
    }
    if (b < 0x20) return errCode(kControlCharacter);
    if (auto err = parseEscape(out)) return err;
  }
}

ErrorPtr Decoder::decodeHexEscape(uint16_t* out) {
  if (data_.size() - index_ < 4) {
    // Moves to the end so that the error is reported there, not at the start of the cut escape.
    index_ = data_.size();
    return errCode("EOF while parsing a string");
  }
  uint16_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int v = HexVal(static_cast<unsigned char>(data_[index_]));
    eat();
    // Goes on after a bad digit, so all four bytes are eaten and the reported position does not
    // depend on which one was wrong.
    if (v < 0) ok = false;
    n = static_cast<uint16_t>(n * 16 + (v < 0 ? 0 : v));
  }
  if (!ok) return errCode("invalid escape");
  *out = n;
  return nullptr;
}

// Called with the backslash already eaten. Surrogate escapes are either joined to one code point,
// replaced by U+FFFD, or refused, depending on replace_lone_surrogates_.
ErrorPtr Decoder::parseEscape(std::string* out) {
  int c = peek();
  if (c == -1) return errCode("EOF while parsing a string");
  eat();
  switch (c) {
    case '"': out->push_back('"'); return nullptr;
    case '/': out->push_back('/'); return nullptr;
    case '\\': out->push_back('\\'); return nullptr;
    case 'b': out->push_back('\b'); return nullptr;
    case 'f': out->push_back('\f'); return nullptr;
    case 'n': out->push_back('\n'); return nullptr;
    case 'r': out->push_back('\r'); return nullptr;
    case 't': out->push_back('\t'); return nullptr;
    case 'u': break;
    default: return errCode("invalid escape");
  }
  uint16_t n = 0;
  if (auto err = decodeHexEscape(&n)) return err;
  if (replace_lone_surrogates_ && n >= 0xD800 && n <= 0xDFFF) {
    // A pair only when a low surrogate escape follows at once; anything else is left to read.
    uint16_t m = 0;
    const bool pair = n <= 0xDBFF && index_ + 6 <= data_.size() && data_[index_] == '\\' &&
                      data_[index_ + 1] == 'u' && [&] {
                        Decoder ahead(data_.substr(index_ + 2, 4));
                        return ahead.decodeHexEscape(&m) == nullptr && m >= 0xDC00 && m <= 0xDFFF;
                      }();
    if (!pair) {
      AppendUTF8(out, 0xFFFD);
      return nullptr;
    }
    // Skips the second escape: backslash, u and four digits.
    index_ += 6;
    AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(n - 0xD800) << 10) | (m - 0xDC00u)));
    return nullptr;
  }
  if (n >= 0xDC00 && n <= 0xDFFF) return errCode("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    AppendUTF8(out, n);
    return nullptr;
  }
  for (char want : {'\\', 'u'}) {
    int next = peek();
    if (next == -1) return errCode("EOF while parsing a string");
    eat();
    if (next != want) return errCode("unexpected end of hex escape");
  }
  uint16_t m = 0;
  if (auto err = decodeHexEscape(&m)) return err;
  if (m < 0xDC00 || m > 0xDFFF) return errCode("lone leading surrogate in hex escape");
  AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(n - 0xD800) << 10) | (m - 0xDC00u)));
  return nullptr;
}

// Steps to the next element, eating the comma but not the closing bracket, which is left for
// endSeq. The first element has no comma before it; for "[," it still reports an element, and
// walkValue then refuses the comma.
ErrorPtr Decoder::hasNextElement(bool* first, bool* has) {
  int c = parseWhitespace();
  if (c == -1) return peekErr("EOF while parsing a list");
  if (c == ']') {
    *has = false;
    return nullptr;
  }
  if (*first) {
    *first = false;
    *has = true;
    return nullptr;
  }
  if (c != ',') return peekErr("expected `,` or `]`");
  eat();
  c = parseWhitespace();
  // Looked for here, so that "[1,]" is reported as a trailing comma and not as a missing value.
  if (c == ']') return peekErr("trailing comma");
  if (c == -1) return peekErr("EOF while parsing a value");
  *has = true;
  return nullptr;
}

// The object's counterpart of hasNextElement. When *has is true, index_ stands on the key's
// opening quote, which walkMap must eat before parseStr.
ErrorPtr Decoder::hasNextKey(bool* first, bool* has) {
  int c = parseWhitespace();
  if (c == -1) return peekErr("EOF while parsing an object");
  if (c == '}') {
    *has = false;
    return nullptr;
  }
  if (*first) {
    *first = false;
    if (c != '"') return peekErr("key must be a string");
    *has = true;
    return nullptr;
  }
  if (c != ',') return peekErr("expected `,` or `}`");
  eat();
  c = parseWhitespace();
  if (c == '"') {
    *has = true;
    return nullptr;
  }
  if (c == '}') return peekErr("trailing comma");
  if (c == -1) return peekErr("EOF while parsing a value");
  return peekErr("key must be a string");
}

ErrorPtr Decoder::parseObjectColon() {
  int c = parseWhitespace();
  if (c == ':') {
    eat();
    return nullptr;
  }
  if (c == -1) return peekErr("EOF while parsing an object");
  return peekErr("expected `:`");
}

// Eats the bracket that hasNextElement saw and left in place.
ErrorPtr Decoder::endSeq() {
  int c = parseWhitespace();
  if (c == ']') {
    eat();
    return nullptr;
  }
  if (c == ',') {
    eat();
    if (parseWhitespace() == ']') return peekErr("trailing comma");
    return peekErr("trailing characters");
  }
  if (c == -1) return peekErr("EOF while parsing a list");
  return peekErr("trailing characters");
}

// Eats the brace that hasNextKey saw and left in place.
ErrorPtr Decoder::endMap() {
  int c = parseWhitespace();
  if (c == '}') {
    eat();
    return nullptr;
  }
  if (c == ',') return peekErr("trailing comma");
  if (c == -1) return peekErr("EOF while parsing an object");
  return peekErr("trailing characters");
}

// For each element the builder gets Element, then the value, then Add. Finish comes only once the
// bracket is eaten, so after an error the builder is simply left unfinished.
template <class Builder>
ErrorPtr Decoder::walkSeq(Builder& b) {
  auto seq = b.Array();
  bool first = true;
  for (;;) {
    bool has = false;
    if (auto err = hasNextElement(&first, &has)) return err;
    if (!has) break;
    if (auto err = walkValue(seq.Element())) return err;
    seq.Add();
  }
  if (auto err = endSeq()) return err;
  seq.Finish();
  return nullptr;
}

template <class Builder>
ErrorPtr Decoder::walkMap(Builder& b) {
  auto map = b.Object();
  bool first = true;
  for (;;) {
    bool has = false;
    if (auto err = hasNextKey(&first, &has)) return err;
    if (!has) break;
    eat();  // the key's opening quote
    std::string key;
    if (auto err = parseStr(&key)) return err;
    if (auto err = parseObjectColon()) return err;
    // Member gets the key before the value is read, because compactOut writes straight to its text
    // and needs them in that order.
    if (auto err = walkValue(map.Member(std::move(key)))) return err;
    map.Add();
  }
  if (auto err = endMap()) return err;
  map.Finish();
  return nullptr;
}

// Checks a string without decoding it. Escapes must be well formed, but UTF-8 and the pairing of
// surrogates are not examined, so it accepts some strings that parseStr refuses.
ErrorPtr Decoder::ignoreStr() {
  for (;;) {
    int c = peek();
    if (c == -1) return errCode("EOF while parsing a string");
    if (c == '"') {
      eat();
      return nullptr;
    }
    if (c < 0x20) return errCode(kControlCharacter);
    eat();
    if (c != '\\') continue;
    c = peek();
    if (c == -1) return errCode("EOF while parsing a string");
    eat();
    switch (c) {
      case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        uint16_t ignored = 0;
        if (auto err = decodeHexEscape(&ignored)) return err;
        break;
      }
      default:
        return errCode("invalid escape");
    }
  }
}

// Checks the form only and computes nothing, so 1e999 passes here although f64FromParts would call
// it out of range. The caller has seen a minus or a digit.
ErrorPtr Decoder::ignoreNumber() {
  if (peek() == '-') {
    eat();
    if (!IsDigit(peek())) return errCode("invalid number");
  }
  if (peek() == '0') {
    eat();
    if (IsDigit(peek())) return peekErr("invalid number");
  } else {
    while (IsDigit(peek())) eat();
  }
  if (peek() == '.') {
    eat();
    if (!IsDigit(peek())) return peekErr("invalid number");
    while (IsDigit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!IsDigit(peek())) return errCode("invalid number");
    while (IsDigit(peek())) eat();
  }
  return nullptr;
}

// Loops over an explicit stack instead of recursing, and does not use the budget of
// enterContainer. At the top of the outer loop a value must start; keys and colons are read
// wherever an object opens or goes on. For {"a":[1]} it pushes the brace, pushes the bracket,
// skips 1, then pops both and returns.
ErrorPtr Decoder::IgnoreValue() {
  ByteStack stack;
  for (;;) {
    // A value must start here.
    int c = parseWhitespace();
    if (c == -1) return peekErr("EOF while parsing a value");
    // True only for a container with something in it. An empty one is eaten whole and counts as a
    // finished value, so it never reaches the stack.
    bool opened = false;
    switch (c) {
      case '"':
        eat();
        if (auto err = ignoreStr()) return err;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto err = ignoreNumber()) return err;
        break;
      case 't':
        eat();
        if (auto err = parseIdent("rue")) return err;
        break;
      case 'f':
        eat();
        if (auto err = parseIdent("alse")) return err;
        break;
      case 'n':
        eat();
        if (auto err = parseIdent("ull")) return err;
        break;
      case '[': {
        eat();
        int next = parseWhitespace();
        if (next == ']') {
          eat();
          break;
        }
        if (next == -1) return peekErr("EOF while parsing a list");
        stack.push('[');
        opened = true;
        break;
      }
      case '{': {
        eat();
        int next = parseWhitespace();
        if (next == '}') {
          eat();
          break;
        }
        if (next == -1) return peekErr("EOF while parsing an object");
        if (next != '"') return peekErr("key must be a string");
        eat();
        if (auto err = ignoreStr()) return err;
        next = parseWhitespace();
        if (next == -1) return peekErr("EOF while parsing an object");
        if (next != ':') return peekErr("expected `:`");
        eat();
        stack.push('{');
        opened = true;
        break;
      }
      default:
        return peekErr("expected value");
    }
    if (opened) continue;
    // After a value: close what ends here, up to the next place where a value must start.
    for (;;) {
      // The outermost value has ended; index_ stands right behind it, and what follows is not
      // checked.
      if (stack.empty()) return nullptr;
      int next = parseWhitespace();
      if (stack.top() == '[') {
        if (next == -1) return peekErr("EOF while parsing a list");
        if (next == ']') {
          eat();
          stack.pop();
          continue;
        }
        if (next != ',') return peekErr("expected `,` or `]`");
        eat();
        break;
      }
      if (next == -1) return peekErr("EOF while parsing an object");
      if (next == '}') {
        eat();
        stack.pop();
        continue;
      }
      if (next != ',') return peekErr("expected `,` or `}`");
      eat();
      // The next key and its colon are read here, so that the outer loop again finds itself at a
      // value.
      next = parseWhitespace();
      if (next == -1) return peekErr("EOF while parsing an object");
      if (next != '"') return peekErr("key must be a string");
      eat();
      if (auto err = ignoreStr()) return err;
      next = parseWhitespace();
      if (next == -1) return peekErr("EOF while parsing an object");
      if (next != ':') return peekErr("expected `:`");
      eat();
      break;
    }
  }
}

namespace {
// Takes the decoder with its options already set. The tree is built in a local and handed over
// only when End succeeds too, so *out is an empty Value after an error, including one about
// trailing characters.
ErrorPtr parseWith(Decoder d, Value* out) {
  Value v;
  ErrorPtr err = d.parseValue(&v);
  if (!err) err = d.End();
  *out = err ? Value{} : std::move(v);
  return err;
}
}  // namespace

ErrorPtr Parse(std::string_view input, Value* out) { return parseWith(NewDecoder(input), out); }

ErrorPtr ParseReplacingLoneSurrogates(std::string_view input, Value* out) {
  Decoder d = NewDecoder(input);
  d.ReplaceLoneSurrogates();
  return parseWith(std::move(d), out);
}

namespace {

// The next byte of a key as written in compact form (the writer's escapes), from p just inside
// its quotes; -1 at the closing quote.
int keyByte(std::string_view text, size_t* p) {
  // There are no bounds checks: text must be the writer's own output, where the closing quote and
  // complete escapes are certain.
  char c = text[*p];
  if (c == '"') return -1;
  ++*p;
  if (c != '\\') return static_cast<unsigned char>(c);
  c = text[(*p)++];
  switch (c) {
    case 'b': return 0x08;
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case 'u': {  // u00XX: a control byte
      const int v = HexVal(static_cast<unsigned char>(text[*p + 2])) * 16 + HexVal(static_cast<unsigned char>(text[*p + 3]));
      *p += 4;
      return v;
    }
    default: return static_cast<unsigned char>(c);  // a quote or a backslash
  }
}

// The keys of two members written in compact form (each starting at its key's quote), in the
// byte order of what they stand for, which is Value's member order.
int compareKeys(std::string_view text, size_t a, size_t b) {
  ++a;
  ++b;
  for (;;) {
    // The keys are compared decoded, because their escapes would sort differently: a line break is
    // byte 0x0A, below A, but its escape starts with a backslash, which is above. The -1 at the
    // end puts "a" before "ab".
    const int x = keyByte(text, &a), y = keyByte(text, &b);
    if (x != y) return x < y ? -1 : 1;
    if (x == -1) return 0;
  }
}

// Where the member starting at p ends in compact text: at the comma or closing brace of its
// object.
size_t memberEnd(std::string_view text, size_t p) {
  // Counts only brackets opened inside the member, so a closing brace at depth 0 is that of the
  // object itself. Strings are jumped over, as they may hold brackets and commas.
  int depth = 0;
  for (;; ++p) {
    const char c = text[p];
    if (c == '"') {
      // To the next quote that no odd run of backslashes escapes, a long text at memchr's pace.
      for (;;) {
        p = static_cast<size_t>(static_cast<const char*>(std::memchr(text.data() + p + 1, '"', text.size() - p - 1)) -
                                text.data());
        // Counts the backslashes in front of the quote: one means the quote is escaped, two are an
        // escaped backslash, and the quote then ends the string. The count stops at the opening
        // quote at the latest.
        size_t backslashes = 0;
        while (text[p - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return p;
      --depth;
    } else if (c == ',' && depth == 0) {
      return p;
    }
  }
}

// The builder that writes the compact form straight away. An object's members go out as they
// come; only an object whose keys did not come in ascending order is put in order (and rid of
// repeated keys, the last one kept) once it closes, from its own compact text.
class compactOut {
 public:
  // A limit of 0 means none. The first piece that would pass the limit sets over for good, and
  // from then on only the size is added up.
  compactOut(Compact* out, size_t limit) : out_(out), limit_(limit) {}

  void String(const std::string& s) {
    // A byte takes six at most once written.
    if (!out_->over && fits(6 * s.size() + 2)) return appendString(out_->text, s);
    // Close to the limit the rough bound no longer decides, so the exact size is worked out before
    // anything is written.
    const size_t size = stringFormSize(s);
    if (!out_->over && fits(size)) return appendString(out_->text, s);
    count(size);
  }
  void Num(Number n) {
    // A number's form is a few dozen bytes at most.
    if (!out_->over && fits(64)) return appendNumber(out_->text, n);
    std::string digits;
    appendNumber(digits, n);
    put(digits);
  }
  void Bool(bool b) { put(b ? "true" : "false"); }
  void Null() { put("null"); }

  // Element returns the same writer, so children append to the shared text directly and Add has
  // nothing left to do.
  struct seq {
    compactOut& w;
    bool first = true;
    compactOut& Element() {
      if (!first) w.put(",");
      first = false;
      return w;
    }
    void Add() {}
    void Finish() { w.put("]"); }
  };
  // start is the place of the opening brace in the text, ordinal the object's number in order of
  // opening, by which compactSizer recognizes it in the second reading.
  struct map {
    compactOut& w;
    size_t start;
    size_t ordinal;
    bool first = true, ordered = true;
    std::string last;
    compactOut& Member(std::string key) {
      if (!first) {
        w.put(",");
        // Equal keys count as out of order too, since even adjacent repeats have to be reduced to
        // one.
        if (key <= last) ordered = false;
      }
      first = false;
      w.String(key);
      w.put(":");
      last = std::move(key);
      return w;
    }
    void Add() {}
    void Finish() {
      // The brace must be in the text before order runs, which takes the object through to the end
      // of the text. Inner objects finish first, so what an outer one moves around is already in
      // order.
      w.put("}");
      if (ordered) return;
      w.unordered_.push_back(ordinal);
      // Past the limit the text is gone and cannot be sorted, so only the doubt is noted.
      if (w.out_->over) {
        w.uncertain_ = true;  // repeated keys may have been counted
      } else {
        w.order(start);
      }
    }
  };
  seq Array() {
    put("[");
    return seq{*this};
  }
  map Object() {
    const size_t start = out_->text.size();
    put("{");
    return map{*this, start, objects_++};
  }
  void done() {
    if (!out_->over) out_->size = out_->text.size();
  }
  // Past the limit an object not in key order was measured as written.
  bool uncertain() const { return uncertain_; }
  // The objects not in key order, by their place in the text (counted from 0 as they open).
  std::vector<size_t> unordered() && {
    // Objects are noted as they close, inner ones before outer ones, while compactSizer searches
    // the list by bisection and needs it ascending.
    std::sort(unordered_.begin(), unordered_.end());
    return std::move(unordered_);
  }

 private:
  void put(std::string_view bytes) {
    if (!out_->over && fits(bytes.size())) {
      out_->text.append(bytes);
    } else {
      count(bytes.size());
    }
  }
  bool fits(size_t size) const { return limit_ == 0 || out_->text.size() + size <= limit_; }
  // Past the limit only the size goes on; the text is never grown past it, so the room
  // reserved for it is all it takes.
  void count(size_t size) {
    // At the first crossing the size starts from what is already written. Swapping with an empty
    // string gives the memory back, which clear would not promise.
    if (!out_->over) {
      out_->over = true;
      out_->size = out_->text.size();
      std::string().swap(out_->text);
    }
    out_->size += size;
  }
  // The object written from start to the end of the text, its members put in key order.
  void order(size_t start) {
    if (out_->over) return;
    if (out_->text.size() - start < std::numeric_limits<uint32_t>::max()) {
      orderAs<uint32_t>(start);
    } else {
      orderAs<size_t>(start);
    }
  }
  // Offset is what holds a member's place from start: four bytes for all but the largest
  // objects, so the index stays below the size of the text it sorts.
  template <class Offset>
  void orderAs(size_t start) {
    std::string& text = out_->text;
    // A view into text, so text must stay unchanged until sorted is complete; only then is the old
    // object cut off and replaced.
    const std::string_view object = std::string_view(text).substr(start);
    std::vector<Offset> members;
    // Starts behind the brace and steps over each comma. For {"b":1,"a":2} the members are at 1
    // and 7; the last one ends at the closing brace, 12, and p = 13 ends the loop.
    for (size_t p = 1; p + 1 < object.size(); p = memberEnd(object, p) + 1) members.push_back(static_cast<Offset>(p));
    // Equal keys stay in the order they came, so that of each run the last one stands.
    std::sort(members.begin(), members.end(), [&](Offset a, Offset b) {
      const int c = compareKeys(object, a, b);
      return c != 0 ? c < 0 : a < b;
    });
    std::string sorted;
    sorted.reserve(object.size());
    sorted += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      // Skips a member when the next has the same key: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      if (i + 1 < members.size() && compareKeys(object, members[i], members[i + 1]) == 0) continue;
      if (sorted.size() > 1) sorted += ',';
      sorted.append(object.substr(members[i], memberEnd(object, members[i]) - members[i]));
    }
    sorted += '}';
    text.resize(start);
    text += sorted;
  }

  Compact* out_;
  size_t limit_;
  bool uncertain_ = false;
  size_t objects_ = 0;
  std::vector<size_t> unordered_;
};

// The size of the compact form, nothing of it written: of the objects a first reading found out
// of key order, each key's members are kept by key and size so that only its last one counts,
// as the written form keeps it. What it holds is those objects' keys, never the form.
class compactSizer {
 public:
  // The list must be ascending, and the input must be read with the same options as the first
  // time, so that the objects are numbered alike.
  explicit compactSizer(std::vector<size_t> unordered) : unordered_(std::move(unordered)) {}

  // Must agree byte for byte with what appendString writes, or the comparison with the limit goes
  // wrong.
  void String(const std::string& s) { size_ += stringFormSize(s); }
  void Num(Number n) {
    std::string digits;
    appendNumber(digits, n);
    size_ += digits.size();
  }
  void Bool(bool b) { size_ += b ? 4 : 5; }
  void Null() { size_ += 4; }

  struct seq {
    compactSizer& w;
    bool first = true;
    compactSizer& Element() {
      if (!first) ++w.size_;
      first = false;
      return w;
    }
    void Add() {}
    void Finish() { ++w.size_; }
  };
  struct map {
    struct member {
      // Places in keys rather than views, since keys may reallocate as it grows.
      size_t key_at, key_len, size;
    };
    compactSizer& w;
    size_t start;
    bool by_key;
    bool first = true;
    size_t member_start = 0;
    std::string keys;  // the members' keys, one after the other
    std::vector<member> members;
    compactSizer& Member(std::string key) {
      if (!first) ++w.size_;
      first = false;
      // Taken after the comma is counted, so a member's size covers its key, colon and value only.
      member_start = w.size_;
      if (by_key) {
        members.push_back({keys.size(), key.size(), 0});
        keys += key;
      }
      w.String(key);
      ++w.size_;  // the colon
      return w;
    }
    void Add() {
      // Runs after the value is read, so repeats already dropped from nested objects are no longer
      // in the difference.
      if (by_key) members.back().size = w.size_ - member_start;
    }
    void Finish() {
      ++w.size_;
      // Objects already in key order have no repeats and keep the running size. The test for empty
      // keeps count - 1 below from wrapping.
      if (!by_key || members.empty()) return;
      auto key = [&](size_t i) { return std::string_view(keys).substr(members[i].key_at, members[i].key_len); };
      std::vector<size_t> order(members.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Has to be stable: equal keys then stay in the order they came, and the last of each run is
      // the one that counts.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
      size_t kept = 0, count = 0;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && key(order[i]) == key(order[i + 1])) continue;
        kept += members[order[i]].size;
        ++count;
      }
      // Replaces what was counted since start: two braces, the kept members and the commas between
      // them. For {"a":1,"b":2,"a":3} each member takes 5 bytes, so 2 + 10 + 1 = 13, the length of
      // {"a":3,"b":2}.
      w.size_ = start + 2 + kept + (count - 1);
    }
  };
  seq Array() {
    ++size_;
    return seq{*this};
  }
  map Object() {
    // The count goes up for each object, listed or not, in the same order of opening as in
    // compactOut.
    const bool by_key = std::binary_search(unordered_.begin(), unordered_.end(), objects_++);
    map m{*this, size_, by_key};
    ++size_;
    return m;
  }
  size_t size() const { return size_; }

 private:
  std::vector<size_t> unordered_;
  size_t objects_ = 0;
  size_t size_ = 0;
};

}  // namespace

// Within the limit *out gets the text and its size; past it, over is set, the text is empty and
// size tells how long the form would be. After an error *out is empty.
ErrorPtr Reencode(std::string_view input, size_t limit, Compact* out, bool replace_lone_surrogates) {
  *out = Compact{};
  Decoder d = NewDecoder(input);
  if (replace_lone_surrogates) d.ReplaceLoneSurrogates();
  // The compact form is seldom longer than its text: held once, not grown by doubling.
  out->text.reserve(limit == 0 ? input.size() : std::min(input.size(), limit + 1));
  compactOut w(out, limit);
  ErrorPtr err = d.walkValue(w);
  if (!err) err = d.End();
  // Drops what was written before the error, so no partial text gets out.
  if (err) {
    *out = Compact{};
    return err;
  }
  w.done();
  // Without an unsorted object past the limit the counted size is already exact, and one reading
  // is enough.
  if (out->over && w.uncertain()) {
    // Repeated keys may have been counted past the limit: the form is measured again, each key
    // once, and written in full only when that brings it back within the limit (rare: writers
    // do not repeat keys).
    Decoder again = NewDecoder(input);
    if (replace_lone_surrogates) again.ReplaceLoneSurrogates();
    compactSizer sizer(std::move(w).unordered());
    if (auto e = again.walkValue(sizer)) return e;
    // Still too long with each key counted once: over stays set and only the size is corrected.
    if (sizer.size() > limit) {
      out->size = sizer.size();
      return nullptr;
    }
    Compact full;
    // With a limit of 0 everything fits and over is never set, so this call does not come back
    // here a second time.
    if (auto e = Reencode(input, 0, &full, replace_lone_surrogates)) return e;
    *out = std::move(full);
  }
  return nullptr;
}

}  // namespace molvek::legacyjson
