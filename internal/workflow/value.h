// Workflow values: the JSON tree every workflow component passes around, and its one textual
// form, the canonical JSON text (sorted keys, no blanks, fixed number texts). Equality and
// copying go through that text, so two values are equal exactly when their texts are.
//
//   auto v = parseValue(R"({"b":1e2,"a":"x"})");   // {"a":"x","b":100.0}
//   set(*v, "c", num(3));
//   toJSON(*v)                                     // {"a":"x","b":100.0,"c":3}
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace molvek::workflow {

class Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, which is the canonical key order.
using Object = std::map<std::string, Value, std::less<>>;

// A number value keeps its decimal text.
struct Number {
  std::string text;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Native integers are held as their decimal text, which is what they write as.
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v);
  // A native floating-point number: the conversion of the native-record rules (NaN and the
  // infinities give null, integral values below 2^64 their plain integer, else formatF64).
  Value(double d);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isBool() const { return kind() == Kind::kBool; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isString() const { return kind() == Kind::kString; }
  bool isArray() const { return kind() == Kind::kArray; }
  bool isObject() const { return kind() == Kind::kObject; }

  bool asBool() const { return std::get<bool>(v_); }
  const std::string& numberText() const { return std::get<Number>(v_).text; }
  std::string& numberText() { return std::get<Number>(v_).text; }
  const std::string& string() const { return std::get<std::string>(v_); }
  std::string& string() { return std::get<std::string>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Object& object() { return std::get<Object>(v_); }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// The shared null that reads of missing members return.
const Value& nullValue();

// Parsing and writing.
base::Result<Value> parseValue(std::string_view bytes);
void canon(Value& v);
std::string canonNumber(std::string_view t);
std::string formatF64(double f);
void writeValue(std::string& out, const Value& v);
void writeString(std::string& out, std::string_view s);
std::string toJSON(const Value& v);

// Comparing and copying.
bool equal(const Value& a, const Value& b);
Value clone(const Value& v);

// Reading numbers.
bool asU64(const Value& v, std::uint64_t& out);
bool asI64(const Value& v, std::int64_t& out);
std::uint64_t u64Or0(const Value& v);
Value num(std::int64_t i);

// Members.
const Value& get(const Value& v, std::initializer_list<std::string_view> keys);
const Value& get(const Value& v, std::string_view key);
bool has(const Value& v, std::string_view key);
void set(Value& slot, std::string_view key, Value x);
void del(Value& v, std::initializer_list<std::string_view> keys);
std::string str(const Value& v);
bool asStr(const Value& v, std::string& out);
// v is the text s.
bool isText(const Value& v, std::string_view s);
// An object of copies of the given members.
Value obj(std::initializer_list<std::pair<std::string_view, Value>> members);

// Texts, time, errors, identifiers.
std::string takeChars(std::string_view s, std::size_t n);
std::string timestamp();
// The timestamp text of a time given in nanoseconds since the Unix epoch.
std::string timestampAt(std::int64_t unix_nanos);
std::int64_t nowMillis();
std::string ioErr(const base::Error& err);
std::string ioErrno(int err);
bool validUUID(std::string_view s);

}  // namespace molvek::workflow
