// The program's own TOML reader for config.toml and the value tree it produces.
//
//   MOLVEK_ASSIGN_OR_RETURN(TomlTable root, parseTOMLDocument(text));
//   if (const TomlValue* v = Find(root, "language"); v && v->IsString()) ...
//
// The reader accepts a fixed subset of TOML 1.0 plus a few TOML 1.1 additions (\e and \xHH
// escapes; line breaks, comments and a trailing comma inside inline tables). It refuses
// dates and times, inf and nan, upper-case radix prefixes, signs on prefixed integers and
// multi-line strings as keys. Every failure wraps the one sentinel ErrTOMLParse() and says
// where (line and column, both from 1) and why; callers need not tell syntax errors from
// structural ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace molvek::config {

using base::Error;
using base::Result;
using base::Status;

// "configuration TOML is invalid"
const Error& ErrTOMLParse();
// ErrTOMLParse with the line and column of the byte offset in src and the reason:
// "configuration TOML is invalid: line 3, column 7: <reason>".
Error TOMLParseErrorAt(std::string_view src, std::size_t offset, std::string_view reason);
// Where the byte offset in src stands, as an editor shows it: "line 3, column 7".
std::string TOMLPositionAt(std::string_view src, std::size_t offset);

class TomlValue;
// Key order is not kept; std::map gives byte order, which is what every writer wants.
using TomlTable = std::map<std::string, TomlValue, std::less<>>;
using TomlArray = std::vector<TomlValue>;
// Made only by [[header]] lines; a different kind from a value array holding tables.
struct TomlTableArray {
  std::vector<TomlTable> tables;
  friend bool operator==(const TomlTableArray&, const TomlTableArray&) = default;
};

enum class TomlKind { kTable, kArray, kTableArray, kString, kInteger, kFloat, kBool };

class TomlValue {
 public:
  TomlValue() : v_(TomlTable{}) {}
  TomlValue(TomlTable t) : v_(std::move(t)) {}
  TomlValue(TomlArray a) : v_(std::move(a)) {}
  TomlValue(TomlTableArray a) : v_(std::move(a)) {}
  TomlValue(std::string s) : v_(std::move(s)) {}
  TomlValue(std::string_view s) : v_(std::string(s)) {}
  TomlValue(const char* s) : v_(std::string(s)) {}
  TomlValue(std::int64_t i) : v_(i) {}
  TomlValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  TomlValue(double f) : v_(f) {}
  TomlValue(bool b) : v_(b) {}

  TomlKind Kind() const { return static_cast<TomlKind>(v_.index()); }
  bool IsTable() const { return Kind() == TomlKind::kTable; }
  bool IsArray() const { return Kind() == TomlKind::kArray; }
  bool IsTableArray() const { return Kind() == TomlKind::kTableArray; }
  bool IsString() const { return Kind() == TomlKind::kString; }
  bool IsInteger() const { return Kind() == TomlKind::kInteger; }
  bool IsFloat() const { return Kind() == TomlKind::kFloat; }
  bool IsBool() const { return Kind() == TomlKind::kBool; }

  // Accessors for the kind at hand; calling the wrong one is a programming error.
  TomlTable& Table() { return std::get<TomlTable>(v_); }
  const TomlTable& Table() const { return std::get<TomlTable>(v_); }
  TomlArray& Array() { return std::get<TomlArray>(v_); }
  const TomlArray& Array() const { return std::get<TomlArray>(v_); }
  TomlTableArray& TableArray() { return std::get<TomlTableArray>(v_); }
  const TomlTableArray& TableArray() const { return std::get<TomlTableArray>(v_); }
  const std::string& String() const { return std::get<std::string>(v_); }
  std::int64_t Integer() const { return std::get<std::int64_t>(v_); }
  double Float() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }

  friend bool operator==(const TomlValue&, const TomlValue&) = default;

 private:
  // Index order matches TomlKind.
  std::variant<TomlTable, TomlArray, TomlTableArray, std::string, std::int64_t, double, bool> v_;
};

// The value under key, or nullptr.
const TomlValue* Find(const TomlTable& t, std::string_view key);

// The deepest a value may sit in a document: the root table is at depth 0, and every key
// segment, array or array-of-tables element adds one. The reader refuses, and the value tree
// built from JSON for writing refuses, anything deeper, so that every document that is read
// can be written back and read again, and none can exhaust the stack of the parser, of the
// tree's destructor or of the JSON conversion.
inline constexpr int kMaxTOMLDepth = 512;

// Parses a whole document into its root table; any failure is ErrTOMLParse() and nothing of
// the partial parse is returned. The caller checks UTF-8 validity of the whole text first
// (DecodeAppConfigTOML does); the reader itself only checks it inside basic strings.
Result<TomlTable> parseTOMLDocument(std::string_view src);

}  // namespace molvek::config
