// The legacy output form of tool results and stored records: the JSON texts, number forms,
// operating-system error texts and file-name rules that clients and existing data compare
// byte for byte.
//
//   LegacyJSON(JSONMap{{"b", 1}, {"a", "<x>&"}})     {"a":"<x>&","b":1}
//   LegacyJSON(record)                              members in the record's declared order
//   LegacyNumberLiteral("1.50")                     1.5
//   LegacyNumberLiteral("1E5")                      100000.0
//   LegacyIOError(open_error)                       No such file or directory (os error 2)
//
// Every routine is a pure function; none logs or keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::tools {

// A number carried as its literal text, written exactly as it stands (an empty text as 0).
struct JSONNumber {
  std::string text;
  friend bool operator==(const JSONNumber&, const JSONNumber&) = default;
};

class JSONValue;
using JSONList = std::vector<JSONValue>;
// Members in ascending byte order of their keys, as Go writes maps.
using JSONMap = std::map<std::string, JSONValue, std::less<>>;

// A generic JSON value: null, boolean, number (native or as text), string, list or map.
class JSONValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, JSONNumber, std::string, JSONList, JSONMap>;

  JSONValue() : v_(nullptr) {}
  JSONValue(std::nullptr_t) : v_(nullptr) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JSONValue(std::int64_t i) : v_(i) {}
  JSONValue(std::uint64_t u) : v_(u) {}
  JSONValue(double d) : v_(d) {}
  JSONValue(JSONNumber n) : v_(std::move(n)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(JSONList l) : v_(std::move(l)) {}
  JSONValue(JSONMap m) : v_(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  // Any of the number alternatives.
  bool IsNumber() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_) ||
           std::holds_alternative<double>(v_) || std::holds_alternative<JSONNumber>(v_);
  }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<JSONList>(v_); }
  bool IsMap() const { return std::holds_alternative<JSONMap>(v_); }

  // nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const JSONNumber* AsNumberText() const { return std::get_if<JSONNumber>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const JSONList* AsList() const { return std::get_if<JSONList>(&v_); }
  const JSONMap* AsMap() const { return std::get_if<JSONMap>(&v_); }
  JSONList* AsList() { return std::get_if<JSONList>(&v_); }
  JSONMap* AsMap() { return std::get_if<JSONMap>(&v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const JSONValue&, const JSONValue&) = default;

 private:
  Storage v_;
};

// The text with the escapes \u2028 and \u2029 turned back into the raw characters (an
// escaped backslash is never taken as the start of one). Returned as it is, without a scan of
// its own, when it holds no "\u202".
std::string UnescapeLineSeparators(std::string text);

namespace legacy_detail {
std::string Finish(base::Result<std::string> text);
}  // namespace legacy_detail

// Compact JSON text of v (maps with sorted keys, records in declared order, no HTML escapes,
// raw U+2028 and U+2029); the empty text when v cannot be encoded.
template <class T>
std::string LegacyJSON(const T& v) {
  return legacy_detail::Finish(base::ToJSON(v, base::JsonWriteOptions{.escape_html = false, .sort_keys = true}));
}

// As LegacyJSON, indented by two blanks per level.
template <class T>
std::string LegacyJSONPretty(const T& v) {
  return legacy_detail::Finish(
      base::ToJSON(v, base::JsonWriteOptions{.escape_html = false, .pretty = true, .sort_keys = true}));
}

// One JSON value (white space around it allowed) with every number as a legacy number text;
// the reader's error for malformed input, "trailing data" for anything after the value.
base::Result<JSONValue> DecodeJSONValue(std::string_view bytes);
// Rewrites every number text inside v with LegacyNumberLiteral.
void NormalizeLegacyNumbers(JSONValue& v);
// The legacy form of one JSON number text: 64-bit integers unchanged, other values in the
// shortest form that reads back, positional with at least ".0" for magnitudes in [1e-5, 1e16),
// else as 1.5e-7 or 1e16; text that cannot be read as a double is returned as it is.
std::string LegacyNumberLiteral(std::string_view s);

// "No such file or directory (os error 2)" for errors carrying an errno (given in this
// system's numbering, shown in the legacy one); else the text of the error that the outermost
// wrapping error wraps; else the error's own text.
std::string LegacyIOError(const base::Error& err);
// The legacy number and description of this system's errno; nullopt for numbers that have
// no legacy counterpart.
std::optional<int> LegacyErrnoNumber(int sys_errno);
// The description of a legacy errno number, first letter upper case ("Errno 106" when none).
std::string LegacyErrnoDescription(int legacy_errno);

// The final name component of a path, ignoring trailing "/" and "." components; nullopt for
// "/", ".", "..", "a/.." and the empty text.
std::optional<std::string> LegacyFileName(std::string_view path);
// The extension of the final name component ("gz" of archive.tar.gz; empty for .bashrc).
std::string LegacyExtension(std::string_view path);

// A random version-4 UUID (36 characters).
std::string NewUUIDv4();

// Readers of one raw JSON value (white space around it allowed).
// Member keys to the exact bytes of their values; only for an object.
std::optional<std::map<std::string, std::string, std::less<>>> JSONObject(std::string_view raw);
std::optional<std::string> RawString(std::string_view raw);
std::optional<std::uint64_t> RawU64(std::string_view raw);
std::optional<std::int64_t> RawI64(std::string_view raw);

// Reads a number text as a double: nullopt when it is no number or overflows; values too
// small for a double read as zero.
std::optional<double> ParseNumberText(std::string_view s);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonCodec<molvek::tools::JSONValue> {
  static void Write(JsonWriter& w, const molvek::tools::JSONValue& v);
  // Numbers are read as their literal texts.
  static Status Read(JsonDecoder& d, molvek::tools::JSONValue& v);
  static bool IsEmpty(const molvek::tools::JSONValue& v);
  static std::string TypeName() { return "interface {}"; }
};
