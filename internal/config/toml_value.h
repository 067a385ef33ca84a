// Single values in TOML form for the configuration writer, and the number-preserving JSON
// decoding that turns free-form JSON (channel and hook settings) into a value tree whose
// integers and floats stay apart.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/config/toml.h"

namespace molvek::config {

// "Serialize error: unsupported unit type": a null where TOML has no value for it.
const Error& ErrTOMLUnitValue();

// The first JSON value of raw (what follows it is not looked at) as a value tree: integer
// literals that fit 64 bits become integers, every other number a double; a null at any
// depth fails with ErrTOMLUnitValue(); invalid JSON fails with the JSON reader's error.
// `depth` is where the value will sit in the document: a part that would sit deeper than
// kMaxTOMLDepth fails.
Result<TomlValue> decodeJSONPreservingNumbers(std::string_view raw, int depth = 0);

// Fails with ErrTOMLUnitValue() at the first null of a JSON document.
Status ensureNoUnitValue(const boost::json::value& v);

// A hook's settings as a table: written as JSON, read back with number preservation, nulls
// refused; anything but a table at the top fails with ErrTOMLUnitValue().
Result<TomlTable> normalizeSettingsForTOML(const std::map<std::string, boost::json::value>& settings,
                                           int depth = 0);

// JSON of a free-form value whose whole-number floats keep a fraction ("5.0", not "5"), so
// that reading it back with number preservation gives a float again; object keys in byte
// order.
void writeJSONKeepingFloats(base::JsonWriter& w, const boost::json::value& v);
Result<std::string> marshalJSONKeepingFloats(const boost::json::value& v);

// The tree in its JSON form: tables as objects, both kinds of array as arrays. With
// keep_float_fraction a whole-number float is written "5.0", so that a free-form member read
// back with number preservation stays a float; without it "5", as typed integer members of
// the record take it.
void WriteTOMLAsJSON(base::JsonWriter& w, const TomlValue& v, bool keep_float_fraction = false);
boost::json::value TomlToJSONValue(const TomlValue& v);

// Bare when the key is made of A-Z a-z 0-9 _ and -, `""` when empty, else a basic string.
std::string formatTOMLKey(std::string_view key);
// Segments formatted by formatTOMLKey, joined by ".".
std::string joinTOMLPath(std::span<const std::string> path);
// A one-line basic string; invalid UTF-8 bytes are written as U+FFFD.
std::string formatTOMLString(std::string_view s);
void appendTOMLString(std::string& out, std::string_view s);
// "[]", or one item per line indented by four blanks, each followed by a comma.
std::string formatTOMLStringSlice(std::span<const std::string> items);
// Shortest round-trip digits; plain notation for decimal exponents -4 to 5, else
// scientific; always a point or an exponent. NaN and infinities give "0.0".
std::string formatTOMLFloat(double f);
// One-line TOML of a value inside a free-form table (arrays, inline tables).
Result<std::string> formatTOMLValue(const TomlValue& v);

}  // namespace molvek::config
