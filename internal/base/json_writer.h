// JSON writer whose output matches Go's encoding/json byte for byte.
//
//   std::string out;
//   JsonWriter w(out);                  // compact, HTML characters kept as they are
//   w.BeginObject();
//   w.Key("id");     w.Null();
//   w.Key("params"); w.Raw(" { \"a\" : [1, 2] } ");   // validated, written {"a":[1,2]}
//   w.Key("ratio");  w.Double(1e-7);                    // 1e-7
//   w.EndObject();
//   MOLVEK_RETURN_IF_ERROR(w.status());  // NaN, infinities or invalid raw JSON
//
// Strings are escaped as Go's encoder does: `"` and `\` with a backslash, \b \f \n \r \t,
// other control characters as \u00xx, U+2028 and U+2029 as \u2028 and \u2029, each byte of
// invalid UTF-8 as \ufffd, and with escape_html `<` `>` `&` as \u003c \u003e \u0026.
// Everything else (including `/` and U+007F) is written as it is. Floats take Go's shortest
// form. Nothing ever ends with a line break.
//
// The writer appends to the caller's string and keeps the first error; after an error the
// appended text is unusable.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::base {

class LentJSON;

struct JsonWriteOptions {
  // Go's default for json.Marshal; the wire form has it off.
  bool escape_html = false;
  // Go's MarshalIndent(v, "", "  "): a member or element per line, two spaces per level,
  // one blank after each colon, {} and [] for empty containers.
  bool pretty = false;
  // Members of boost::json objects in ascending byte order of their keys, as Go writes maps.
  // Records keep their declared order whatever this says.
  bool sort_keys = false;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonWriteOptions options = {}) : out_(out), opts_(options) {}
  // Writes into out's text, lending it the long strings written with StableString.
  explicit JsonWriter(LentJSON& out, JsonWriteOptions options = {});
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key; the member's value follows.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // float64 and float32 as Go writes them; NaN and infinities fail with
  // "json: unsupported value: NaN" ("+Inf", "-Inf").
  void Double(double v);
  void Float(float v);
  // A number given as its literal text; it must be a valid JSON number.
  void Number(std::string_view literal);
  void String(std::string_view s);
  // A string that outlives the text written (a member of the value the caller writes and
  // keeps): lent rather than copied when the writer writes a LentJSON and it is long.
  void StableString(std::string_view s);
  // A JSON text carried unchanged (Go's json.RawMessage): validated and written without
  // insignificant white space, otherwise byte for byte; with escape_html its `<` `>` `&`,
  // U+2028 and U+2029 are escaped too, as Go's encoder does. Empty text is written as null.
  void Raw(std::string_view json);
  // A document, objects in stored order unless sort_keys is set.
  void Value(const boost::json::value& v);
  void Value(const boost::json::object& v);
  void Value(const boost::json::array& v);

  const JsonWriteOptions& options() const { return opts_; }
  // Sorts boost::json object members while alive (for one member written as Go writes a map).
  class SortKeysScope {
   public:
    explicit SortKeysScope(JsonWriter& w) : w_(w), saved_(w.opts_.sort_keys) { w.opts_.sort_keys = true; }
    ~SortKeysScope() { w_.opts_.sort_keys = saved_; }
    SortKeysScope(const SortKeysScope&) = delete;
    SortKeysScope& operator=(const SortKeysScope&) = delete;

   private:
    JsonWriter& w_;
    bool saved_;
  };

  bool ok() const { return !error_.has_value(); }
  // The first error; only when !ok().
  const Error& error() const { return *error_; }
  Status status() const;
  // Records an error (the first one is kept), for codecs that find a value they cannot write.
  void Fail(Error e);

 private:
  void BeforeValue();
  void Newline(int depth);

  std::string& out_;
  LentJSON* lent_ = nullptr;
  JsonWriteOptions opts_;
  int depth_ = 0;
  bool first_ = true;       // nothing written yet in the innermost container
  bool after_key_ = false;  // a key was written, its value comes next
  std::optional<Error> error_;
};

// A JSON string literal of s, as the writer writes strings.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = false);
// The literal's characters without its quotes; a string cut where no rune continues gives the
// same text piece by piece.
void AppendJSONStringChars(std::string& out, std::string_view s, bool escape_html = false);
std::string QuoteJSON(std::string_view s, bool escape_html = false);
// The length of AppendJSONString's literal of s, without writing it: a text of control
// characters takes six bytes for each.
std::size_t JSONStringSize(std::string_view s, bool escape_html = false);

// Go's float64/float32 encoding ("1e+21", "1e-7", "0.000001", "-0").
Status AppendJSONFloat(std::string& out, double v);
Status AppendJSONFloat32(std::string& out, float v);

// Go's json.Compact: validates src and appends it without insignificant white space. With
// escape_html, `<` `>` `&`, U+2028 and U+2029 inside strings become escapes (as the encoder
// treats raw values). Errors are the reader's syntax errors; out is unchanged on error.
Status AppendCompactJSON(std::string& out, std::string_view src, bool escape_html = false);
Result<std::string> CompactJSON(std::string_view src, bool escape_html = false);
// Validates src as AppendCompactJSON does; true when it holds no white space to leave out, so
// that its compact form (without escape_html) is src itself.
Result<bool> IsCompactJSON(std::string_view src);
// Go's json.Indent: each member and element on a new line that begins with prefix and one
// indent per level; {} and [] stay empty. White space around src is dropped.
Status AppendIndentJSON(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent);
Result<std::string> IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent);

// A document as compact (or pretty) JSON.
Result<std::string> MarshalJSONValue(const boost::json::value& v, JsonWriteOptions options = {});

}  // namespace molvek::base
