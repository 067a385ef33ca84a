// Ordered JSON values for the memory files. Revisions are digests of compact JSON text, so
// member order, number text and string escaping here decide every revision.
//
//   auto v = jsParse(R"({"b":1,"10":2})");     // members 10, b
//   std::string out;
//   jsWrite(out, *v);                           // {"10":2,"b":1}
//   sha256Hex(out);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace molvek::memory {

struct jsValue;
using jsArray = std::vector<jsValue>;

// An object as parallel key and value lists; the list order is the written order.
struct jsObj {
  std::vector<std::string> keys;
  std::vector<jsValue> vals;

  std::size_t size() const { return keys.size(); }
  // Appends a member as it stands (no reordering, no merge).
  void append(std::string key, jsValue val);
  // The value of the first member with the key, or nullptr.
  const jsValue* get(std::string_view key) const;
  jsValue* get(std::string_view key);
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // Drops every member with the key.
  void erase(std::string_view key);
};

// null, boolean, number (a double), string (UTF-8), array or object.
struct jsValue {
  std::variant<std::nullptr_t, bool, double, std::string, jsArray, jsObj> v;

  jsValue() : v(nullptr) {}
  jsValue(std::nullptr_t) : v(nullptr) {}
  jsValue(bool b) : v(b) {}
  jsValue(int n) : v(static_cast<double>(n)) {}
  jsValue(double n) : v(n) {}
  jsValue(std::string s) : v(std::move(s)) {}
  jsValue(std::string_view s) : v(std::string(s)) {}
  jsValue(const char* s) : v(std::string(s)) {}
  jsValue(jsArray a) : v(std::move(a)) {}
  jsValue(jsObj o) : v(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<double>(v); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<jsArray>(v); }
  bool isObject() const { return std::holds_alternative<jsObj>(v); }
  bool asBool() const { return std::get<bool>(v); }
  double asNumber() const { return std::get<double>(v); }
  const std::string& asString() const { return std::get<std::string>(v); }
  const jsArray& asArray() const { return std::get<jsArray>(v); }
  const jsObj& asObject() const { return std::get<jsObj>(v); }
  jsObj& asObject() { return std::get<jsObj>(v); }
  // null, false, 0 and the empty text: the values a script treats as false.
  bool falsy() const;
};

struct jsPair {
  std::string key;
  jsValue val;
};

// A non-empty run of ASCII digits without a leading zero (unless "0") below 4294967295.
bool isArrayIndex(std::string_view key);
// Array-index keys first in numeric order, then the others in the given order; duplicates
// are kept.
jsObj newObj(std::vector<jsPair> pairs);
// Replaces the first member with the key in place, or appends it.
void setMember(jsObj& o, std::string_view key, jsValue value);
// The member's text when v is an object whose first member named key is a string.
std::optional<std::string_view> jsStr(const jsValue& v, std::string_view key);
// Equal compact written forms.
bool jsEqual(const jsValue& a, const jsValue& b);
// Appends the compact form: no white space, no final line break.
void jsWrite(std::string& out, const jsValue& v);
void jsWrite(std::string& out, const jsObj& o);
std::string jsText(const jsValue& v);
// ECMAScript Number::toString; NaN and infinities are "null", negative zero "0".
std::string jsNumber(double n);
void appendJSNumber(std::string& out, double n);
// A quoted string: \b \t \n \f \r \" \\, other controls \u00xx, everything else raw; each
// byte of invalid UTF-8 becomes U+FFFD.
void writeJSString(std::string& out, std::string_view s);
// Strict RFC 8259 parse of one value; duplicate keys keep the last value in the first
// member's place. Nothing on any error (syntax, overflowing number, nesting past 512).
std::optional<jsValue> jsParse(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);
// UTF-16 code units of s; each byte of invalid UTF-8 counts one (as U+FFFD).
std::size_t utf16Len(std::string_view s);
// UTF-16 code-unit order: -1/1 at the first difference, else the length difference.
long jsCmp(std::string_view a, std::string_view b);
// The readable order: other < number < letter by class, then lower-case forms, then length,
// then lower case first.
long localeCmp(std::string_view a, std::string_view b);
// The white space a script's trim removes (ECMAScript WhiteSpace and LineTerminator).
bool isJSSpace(char32_t r);
// s without the white space a script's trim removes at both ends.
std::string_view jsTrim(std::string_view s);
// CR LF, then each remaining CR, become LF.
std::string normalizeMemoryText(std::string_view s);
// The current UTC time as 2025-03-07T09:05:00.120Z.
std::string nowISO();
// A date or date-time of the accepted form (year[-month[-day]][Thh:mm[:ss[.f+]][zone]]).
bool dateParseOK(std::string_view s);

}  // namespace molvek::memory
