/*
 * Moves values between JSON and the TOML value tree, and prints tree values as TOML text.
 * Free-form JSON is pulled token by token into a TomlValue, where the spelling of a number literal
 * decides between integer and float; the JSON writers here therefore put ".0" on whole floats, so
 * that the difference survives a trip through text. normalizeSettingsForTOML chains the two
 * halves, boost JSON to text and text to tree. The TOML printers append to one string and give up
 * at the first error, so a failed call can leave partial text behind.
 */
#include "internal/config/toml_value.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/json_scanner.h"
#include "internal/base/strconv.h"
#include "internal/base/utf8.h"

namespace molvek::config {

// One shared instance, built on first use, which callers match with base::Is instead of comparing
// message text.
const Error& ErrTOMLUnitValue() {
  static const Error err("Serialize error: unsupported unit type");
  return err;
}

namespace {

Error ErrNonFiniteFloat() { return Error("Serialize error: unsupported non-finite float"); }

// The value at the reader's position into out, `depth` being where it sits in the document;
// this stops at kMaxTOMLDepth, as the TOML reader does, so that what is written reads back.
Status normalizeJSONNumbers(base::JsonReader& r, int depth, TomlValue& out) {
  // Checked before anything is read, which bounds the recursion. A value at exactly kMaxTOMLDepth
  // still passes; its children, entered with depth + 1, fail.
  if (depth > kMaxTOMLDepth) return base::Unexpected(Error("JSON value nested too deeply"));
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  switch (t) {
    case base::JsonType::kNull:
      return base::Unexpected(ErrTOMLUnitValue());
    case base::JsonType::kBool: {
      MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
      out = TomlValue(b);
      return base::OkStatus();
    }
    case base::JsonType::kString: {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
      out = TomlValue(s);
      return base::OkStatus();
    }
    case base::JsonType::kNumber: {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      // A point or an exponent makes the literal a float even when its value is whole: "5.0" and
      // "1e2" skip the integer parse, while "5" and "-7" take it.
      if (lit.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        // The parse has to succeed and consume the whole literal. On overflow, as with
        // 18446744073709551616, nothing fails here; control falls through and the number becomes a
        // double.
        const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (res.ec == std::errc() && res.ptr == lit.data() + lit.size()) {
          out = TomlValue(i);
          return base::OkStatus();
        }
      }
      double f = 0;
      // Rejects a literal beyond the range of a double, such as 1e999, rather than storing an
      // infinity that TOML printing would refuse later.
      if (!base::json_detail::ParseFloat64(lit, f)) {
        return base::Unexpected(Error("strconv.ParseFloat: parsing " + base::Quote(lit) + ": value out of range"));
      }
      out = TomlValue(f);
      return base::OkStatus();
    }
    case base::JsonType::kArray: {
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      // out must hold the array before the reference below is taken. Each element is then decoded
      // straight into its new slot, and the recursive call touches nothing but that slot, so the
      // reference from emplace_back stays valid for the whole call.
      out = TomlValue(TomlArray{});
      TomlArray& a = out.Array();
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) return base::OkStatus();
        MOLVEK_RETURN_IF_ERROR(normalizeJSONNumbers(r, depth + 1, a.emplace_back()));
      }
    }
    case base::JsonType::kObject: {
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      out = TomlValue(TomlTable{});
      TomlTable& tbl = out.Table();
      std::string_view key;
      for (;;) {
        // The key is copied into the table before the recursive call moves the reader on, so the
        // view need not stay valid past that point.
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (!more) return base::OkStatus();
        // A repeated key keeps its last value.
        MOLVEK_RETURN_IF_ERROR(normalizeJSONNumbers(r, depth + 1, tbl[std::string(key)]));
      }
    }
  }
  // Reached just for a JsonType outside the cases above, which is refused like a null.
  return base::Unexpected(ErrTOMLUnitValue());
}

// Also true for an empty key, since the loop finds nothing to reject; formatTOMLKey deals with
// that case before asking.
bool IsBareKey(std::string_view key) {
  for (const char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// The recursive printer behind formatTOMLValue. On failure out keeps whatever was appended before
// the error and has to be discarded, which formatTOMLValue does by returning the error alone.
Status AppendTOMLValue(std::string& out, const TomlValue& v) {
  switch (v.Kind()) {
    case TomlKind::kInteger:
      out.append(std::to_string(v.Integer()));
      return base::OkStatus();
    case TomlKind::kFloat:
      // Tested here because formatTOMLFloat would print NaN or an infinity as "0.0" and the change
      // of value would go unnoticed.
      if (!std::isfinite(v.Float())) return base::Unexpected(ErrNonFiniteFloat());
      out.append(formatTOMLFloat(v.Float()));
      return base::OkStatus();
    case TomlKind::kBool:
      out.append(v.Bool() ? "true" : "false");
      return base::OkStatus();
    case TomlKind::kString:
      appendTOMLString(out, v.String());
      return base::OkStatus();
    case TomlKind::kArray: {
      const TomlArray& a = v.Array();
      if (a.empty()) {
        out.append("[]");
        return base::OkStatus();
      }
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.append(", ");
        MOLVEK_RETURN_IF_ERROR(AppendTOMLValue(out, a[i]));
      }
      out.push_back(']');
      return base::OkStatus();
    }
    case TomlKind::kTableArray: {
      const auto& tables = v.TableArray().tables;
      if (tables.empty()) {
        out.append("[]");
        return base::OkStatus();
      }
      out.push_back('[');
      for (std::size_t i = 0; i < tables.size(); ++i) {
        if (i > 0) out.append(", ");
        // Wrapping the table in a TomlValue sends it through the kTable case, so it comes out as
        // an inline table inside brackets and not under a header of its own.
        MOLVEK_RETURN_IF_ERROR(AppendTOMLValue(out, TomlValue(tables[i])));
      }
      out.push_back(']');
      return base::OkStatus();
    }
    case TomlKind::kTable: {
      // The blanks belong to the braces, so an empty table prints as "{  }" with two blanks.
      out.append("{ ");
      bool first = true;
      for (const auto& [k, e] : v.Table()) {  // byte order of the keys
        if (!first) out.append(", ");
        first = false;
        out.append(formatTOMLKey(k));
        out.append(" = ");
        MOLVEK_RETURN_IF_ERROR(AppendTOMLValue(out, e));
      }
      out.append(" }");
      return base::OkStatus();
    }
  }
  return base::OkStatus();
}

}  // namespace

Result<TomlValue> decodeJSONPreservingNumbers(std::string_view raw, int depth) {
  base::JsonReader r(raw);
  TomlValue out;
  MOLVEK_RETURN_IF_ERROR(normalizeJSONNumbers(r, depth, out));
  return out;
}

// Walks the boost tree directly, without producing text. Arrays and objects recurse and stop at
// the first null; other scalars pass.
Status ensureNoUnitValue(const boost::json::value& v) {
  if (v.is_null()) return base::Unexpected(ErrTOMLUnitValue());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) MOLVEK_RETURN_IF_ERROR(ensureNoUnitValue(e));
  } else if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) MOLVEK_RETURN_IF_ERROR(ensureNoUnitValue(kv.value()));
  }
  return base::OkStatus();
}

namespace {

// A float as JSON that still reads as one: "5.0" where the shortest form is "5".
void writeFloatKeepingFraction(base::JsonWriter& w, double d) {
  std::string lit;
  // The function returns nothing, so a failed conversion is recorded in the writer and shows up in
  // its status().
  if (auto st = base::AppendJSONFloat(lit, d); !st) return w.Fail(st.error());
  // A form with an exponent, such as "1e+21", already reads back as a float; just a bare run of
  // digits needs the suffix.
  if (lit.find_first_of(".eE") == std::string::npos) lit += ".0";
  w.Number(lit);
}

}  // namespace

void writeJSONKeepingFloats(base::JsonWriter& w, const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    // Boost objects iterate in insertion order. Sorting pointers gives ordered output while v
    // stays const and no member is copied.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o->size());
    for (const auto& kv : *o) members.push_back(&kv);
    // string_view compares characters as unsigned bytes, so non-ASCII keys sort after ASCII ones
    // whether or not char is signed.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    w.BeginObject();
    for (const auto* kv : members) {
      w.Key(kv->key());
      writeJSONKeepingFloats(w, kv->value());
    }
    w.EndObject();
  } else if (const auto* a = v.if_array()) {
    w.BeginArray();
    for (const auto& e : *a) writeJSONKeepingFloats(w, e);
    w.EndArray();
  } else if (const double* d = v.if_double()) {
    writeFloatKeepingFraction(w, *d);
  } else {
    // Null, bool, string and the two integer kinds are left for this branch, and none of them
    // needs the fraction rule.
    w.Value(v);
  }
}

Result<std::string> marshalJSONKeepingFloats(const boost::json::value& v) {
  std::string out;
  base::JsonWriter w(out);
  writeJSONKeepingFloats(w, v);
  // The walk above returns nothing, so this is where a failure anywhere in the tree surfaces.
  // Without the check, incomplete JSON would be handed out as a success.
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

// The detour through text lets one decoder apply the number, null and depth rules. A setting of
// 5.0 is written as "5.0" and returns as a float, while an integer 1 is written as "1" and returns
// as an integer.
Result<TomlTable> normalizeSettingsForTOML(const std::map<std::string, boost::json::value>& settings,
                                           int depth) {
  boost::json::object obj;
  for (const auto& [k, v] : settings) obj[k] = v;
  MOLVEK_ASSIGN_OR_RETURN(std::string json, marshalJSONKeepingFloats(obj));
  MOLVEK_ASSIGN_OR_RETURN(TomlValue v, decodeJSONPreservingNumbers(json, depth));
  // obj is written as a JSON object, so this guards the Table() access below and is not a path
  // that settings normally take.
  if (!v.IsTable()) return base::Unexpected(ErrTOMLUnitValue());
  return std::move(v.Table());
}

void WriteTOMLAsJSON(base::JsonWriter& w, const TomlValue& v, bool keep_float_fraction) {
  switch (v.Kind()) {
    case TomlKind::kTable:
      w.BeginObject();
      for (const auto& [k, e] : v.Table()) {
        w.Key(k);
        WriteTOMLAsJSON(w, e, keep_float_fraction);
      }
      w.EndObject();
      return;
    case TomlKind::kArray:
      w.BeginArray();
      for (const auto& e : v.Array()) WriteTOMLAsJSON(w, e, keep_float_fraction);
      w.EndArray();
      return;
    case TomlKind::kTableArray:
      w.BeginArray();
      // The elements are plain tables, not TomlValues, so their members are written here;
      // recursing would mean wrapping a copy of each table first.
      for (const auto& t : v.TableArray().tables) {
        w.BeginObject();
        for (const auto& [k, e] : t) {
          w.Key(k);
          WriteTOMLAsJSON(w, e, keep_float_fraction);
        }
        w.EndObject();
      }
      w.EndArray();
      return;
    case TomlKind::kString:
      w.String(v.String());
      return;
    case TomlKind::kInteger:
      w.Int(v.Integer());
      return;
    case TomlKind::kFloat:
      if (keep_float_fraction) {
        writeFloatKeepingFraction(w, v.Float());
      } else {
        w.Double(v.Float());
      }
      return;
    case TomlKind::kBool:
      w.Bool(v.Bool());
      return;
  }
}

// Integers and floats become separate JSON kinds, so no ".0" spelling is needed as long as the
// result is not turned into text. Both kinds of array give a JSON array.
boost::json::value TomlToJSONValue(const TomlValue& v) {
  switch (v.Kind()) {
    case TomlKind::kTable: {
      boost::json::object o;
      for (const auto& [k, e] : v.Table()) o.emplace(k, TomlToJSONValue(e));
      return o;
    }
    case TomlKind::kArray: {
      boost::json::array a;
      for (const auto& e : v.Array()) a.push_back(TomlToJSONValue(e));
      return a;
    }
    case TomlKind::kTableArray: {
      boost::json::array a;
      for (const auto& t : v.TableArray().tables) a.push_back(TomlToJSONValue(TomlValue(t)));
      return a;
    }
    case TomlKind::kString:
      return boost::json::string(v.String());
    case TomlKind::kInteger:
      return v.Integer();
    case TomlKind::kFloat:
      return v.Float();
    case TomlKind::kBool:
      return v.Bool();
  }
  return nullptr;
}

std::string formatTOMLKey(std::string_view key) {
  // Has to come before the bare-key test, which accepts an empty key and would let it be written
  // as nothing.
  if (key.empty()) return "\"\"";
  if (IsBareKey(key)) return std::string(key);
  // Quoting keeps a dotted name in one piece: hooks and my.hook join as hooks."my.hook", which
  // TOML reads as two segments, not three.
  return formatTOMLString(key);
}

std::string joinTOMLPath(std::span<const std::string> path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(formatTOMLKey(path[i]));
  }
  return out;
}

void appendTOMLString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      // An invalid byte decodes as kRuneError with width 1. A real U+FFFD in the input is three
      // bytes wide and takes the copying branch, so the width has to be tested as well.
      if (r.rune == base::kRuneError && r.width == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    ++i;
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string formatTOMLString(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(s.size() + 2);
  appendTOMLString(out, s);
  return out;
}

std::string formatTOMLStringSlice(std::span<const std::string> items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& item : items) {
    out.append("    ");
    appendTOMLString(out, item);
    // TOML allows a comma after the last array item, so the last one needs no special case.
    out.append(",\n");
  }
  out.push_back(']');
  return out;
}

std::string formatTOMLFloat(double f) {
  // A caller that must refuse NaN or infinity has to test for it first, as AppendTOMLValue does.
  if (!std::isfinite(f)) return "0.0";
  // Go's 'g' with the shortest digits switches to an exponent outside -4..5.
  std::string s = base::FormatFloat(f, 'g', -1);
  // Without a point TOML would read the number back as an integer, so "30" becomes "30.0". "1e+06"
  // has an exponent and is left alone.
  if (s.find_first_of(".eE") == std::string::npos) s.append(".0");
  return s;
}

Result<std::string> formatTOMLValue(const TomlValue& v) {
  std::string out;
  MOLVEK_RETURN_IF_ERROR(AppendTOMLValue(out, v));
  return out;
}

}  // namespace molvek::config
