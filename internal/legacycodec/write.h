// The writer of the strict record codec: a value tree back to JSON text in the stored byte
// form. Numbers take their canonical text (number.h), strings escape only `"`, `\` and the
// control characters (non-ASCII text, U+2028 and U+2029 stay raw), object keys are written in
// byte order and Ordered entries in their list order.
//
//   ToString(Object{{"b", 1}, {"a", List{}}})     // {"a":[],"b":1}
//   ToStringPretty(Ordered{{"a", List{1}}})      // "{\n  \"a\": [\n    1\n  ]\n}"
//
// Native program values go through FromNative first: FromNative(record) is the record's
// JSON encoding (base/json_record.h) read back with Parse, so its keys come out sorted, its
// doubles in the encoding's form and invalid UTF-8 as U+FFFD; a value that cannot be encoded
// (a NaN anywhere inside) becomes null.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_record.h"
#include "internal/legacycodec/value.h"

namespace molvek::legacycodec {

// The compact text: no white space at all.
std::string ToString(const Any& v);
// Each entry and element on its own line, two spaces deeper than its container, a blank after
// each colon, "{}" and "[]" for empty containers, no trailing line break.
std::string ToStringPretty(const Any& v);

// Appends v with the indentation unit indent (empty for the compact form) and the line
// prefix prefix ("\n" and "  " give ToStringPretty's form).
void WriteValue(std::string& out, const Any& v, std::string_view indent, std::string_view prefix);

// Appends s as a JSON string literal (bytes of 0x80 and above copied unchanged).
void WriteString(std::string& out, std::string_view s);

template <class T>
Any FromNative(const T& v) {
  base::Result<std::string> text = base::ToJSON(v);
  if (!text) return Any();
  base::Result<Any> tree = Parse(*text);
  if (!tree) return Any();
  return std::move(*tree);
}

}  // namespace molvek::legacycodec

// A tree as a member of a base JSON record: written as the program's JSON encoding writes it
// (object keys in byte order, Ordered entries in order, number literals as they stand) and
// read with Parse.
template <>
struct molvek::base::JsonCodec<molvek::legacycodec::Any> {
  static void Write(JsonWriter& w, const molvek::legacycodec::Any& v);
  static Status Read(JsonDecoder& d, molvek::legacycodec::Any& v);
  static bool IsEmpty(const molvek::legacycodec::Any& v) { return v.IsNull(); }
  static std::string TypeName() { return "interface {}"; }
};
