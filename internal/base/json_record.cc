/*
 * Decodes JSON into typed members and reports the first value of the wrong kind with its path. The
 * codecs share a JsonDecoder, which carries the reader, the path of member names, the memory left
 * and the first type error. Each codec peeks at the next value, then either reads it or has it
 * recorded and skipped, so decoding goes on after a mismatch. Syntax and memory errors end it at
 * once. Finish must come last, because only there does a recorded mismatch become the result.
 */
#include "internal/base/json_record.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <memory>

#include "internal/base/json_scanner.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

std::string_view KindWord(JsonType t) {
  switch (t) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return "a boolean";
    case JsonType::kNumber: return "a number";
    case JsonType::kString: return "a string";
    case JsonType::kObject: return "an object";
    case JsonType::kArray: return "an array";
  }
  return "a value";
}

// What a member takes, in words: `expected` as it is when it is already worded ("a string"),
// else read from the name of the member's type, as the codecs of records, lists and maps name
// theirs; a name of none of those shapes is a record's, which takes an object.
std::string TakesWhat(std::string_view expected) {
  while (expected.starts_with('*')) expected.remove_prefix(1);
  // The blank in "a " and "an " marks an expectation already put in words, so a type name that
  // merely begins with a is not taken for one. Stars are gone by now: "*[]string" becomes "an
  // array" just as "[]string" does.
  if (expected.starts_with("a ") || expected.starts_with("an ")) return std::string(expected);
  if (expected.starts_with("[]")) return "an array";
  if (expected.starts_with("map[")) return "an object";
  if (expected == "string") return "a string";
  if (expected == "bool") return "a boolean";
  if (expected == "float64" || expected == "float32") return "a number";
  if (expected == "time.Time") return "a time as text";
  if (expected == "interface {}" || expected == "json.RawMessage") return "a JSON value";
  for (std::string_view integer : {"int", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"}) {
    if (expected == integer) return "an integer";
  }
  return "an object";
}

constexpr std::string_view kFloat64Range = "a number from -1.8e308 to 1.8e308";

// What an integer member takes, as its refusal of `lit` says it: the range for an integer
// past it, else only that it is an integer (1.5 and 1e2 are not).
std::string IntegerRange(std::string_view lit, std::string_view min, std::string_view max) {
  // The sign is set aside so that negative integers count as integers: for an unsigned byte -5
  // gives "an integer from 0 to 255", while 1.5 gives only "an integer".
  const std::string_view digits = lit.starts_with('-') ? lit.substr(1) : lit;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return "an integer";
  return "an integer from " + std::string(min) + " to " + std::string(max);
}

// A number of a document member that overflows a double is refused as a double member's is.
class DecoderOverflow final : public json_detail::NumberOverflowSink {
 public:
  explicit DecoderOverflow(JsonDecoder& d) : d_(d) {}
  // Saves the error and returns, so the rest of the document is still read and a syntax error
  // further on can still be found.
  void Overflow(std::string_view literal) override {
    d_.SaveTypeError(literal, kFloat64Range);
  }

 private:
  JsonDecoder& d_;
};

}  // namespace

Error JsonDecoder::OverBound() const {
  // Held is the bound less what is left: a bound of 1000 with 200 left reports 800.
  return json_detail::MemoryBoundError(bound_, bound_ - room_);
}

// Call this after Peek and before the value is read. Skipping it leaves the reader behind the
// value, where the next member can be read, and a syntax error inside it is returned in place of
// OK.
Status JsonDecoder::Mismatch(JsonType got, std::string_view expected) {
  SaveTypeError(KindWord(got), TakesWhat(expected));
  return json_detail::SkipStatus(r_);
}

void JsonDecoder::SaveTypeError(std::string_view got, std::string_view expected) {
  // The first mismatch wins; later ones are dropped and cost nothing.
  if (saved_) return;
  auto detail = std::make_shared<JsonTypeError>();
  detail->value = std::string(got);
  detail->type = std::string(expected);
  detail->record = std::string(record_);
  // The path joins the open members with dots: a and b give a.b, and the message reads "field a.b:
  // expected a string, got a number". At the top level the field part is left out.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) detail->field.push_back('.');
    detail->field.append(fields_[i]);
  }
  std::string msg;
  if (!fields_.empty()) msg = "field " + detail->field + ": ";
  msg.append("expected ");
  msg.append(expected);
  msg.append(", got ");
  msg.append(got);
  saved_ = Error(std::move(msg)).WithDetail(std::move(detail));
}

Status JsonDecoder::Finish(Status decoded, std::string_view text) const {
  if (!decoded) {
    // Go validates the whole text before decoding, so a later syntax error still wins
    // over a codec's failure.
    if (As<JsonSyntaxError>(decoded.error()) != nullptr) return decoded;
    MOLVEK_RETURN_IF_ERROR(ValidateJSON(text));
    return decoded;
  }
  // Reached only when decoding ran to its end, so a recorded mismatch ranks below a syntax error
  // and below a codec's own failure.
  if (saved_) return Unexpected(*saved_);
  return OkStatus();
}

namespace json_detail {

Status SkipStatus(JsonReader& r) {
  auto skipped = r.SkipValue();
  if (!skipped) return Unexpected(skipped.error());
  return OkStatus();
}

// `out` and `set` change only when a number in range was read. After null, a mismatch or a bad
// number they keep their values, so the caller can tell an absent value from a stored 0.
Status ReadSigned(JsonDecoder& d, std::int64_t min, std::int64_t max, std::string_view /*type*/, std::int64_t& out,
                  bool& set) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kNumber) return d.Mismatch(t, "an integer");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
  std::int64_t v = 0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars stops at the first byte it cannot use: 1.5 yields 1 with the pointer at the dot, so
  // the end has to be compared too. A number past int64 sets ec, and 300 for an 8-bit member fails
  // on max.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size() || v < min || v > max) {
    // The literal has already been consumed, so nothing is skipped here, unlike in Mismatch.
    d.SaveTypeError(lit, IntegerRange(lit, std::to_string(min), std::to_string(max)));
    return OkStatus();
  }
  out = v;
  set = true;
  return OkStatus();
}

Status ReadUnsigned(JsonDecoder& d, std::uint64_t max, std::string_view /*type*/, std::uint64_t& out, bool& set) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kNumber) return d.Mismatch(t, "an integer");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
  std::uint64_t v = 0;
  // from_chars refuses a sign here, as strconv.ParseUint refuses "-0".
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size() || v > max) {
    d.SaveTypeError(lit, IntegerRange(lit, "0", std::to_string(max)));
    return OkStatus();
  }
  out = v;
  set = true;
  return OkStatus();
}

// Parses into a local first, so a refused number leaves `out` as it was. A float is parsed as a
// float and not narrowed from a double: 1e39 is a fine double but past the float range, and is
// refused.
template <class F>
Status ReadFloat(JsonDecoder& d, F& out, std::string_view range) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kNumber) return d.Mismatch(t, "a number");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
  F v{};
  bool ok;
  if constexpr (std::is_same_v<F, double>) {
    ok = ParseFloat64(lit, v);
  } else {
    ok = ParseFloat32(lit, v);
  }
  if (!ok) {
    d.SaveTypeError(lit, range);
    return OkStatus();
  }
  out = v;
  return OkStatus();
}

Status ReadFloat64(JsonDecoder& d, double& out) { return ReadFloat(d, out, kFloat64Range); }
Status ReadFloat32(JsonDecoder& d, float& out) { return ReadFloat(d, out, "a number from -3.4e38 to 3.4e38"); }

bool EqualFoldKey(std::string_view key, std::string_view name) { return EqualFold(key, name); }

// The names keep their given order: `x` against a and b gives "unknown variant `x`, expected one
// of `a`, `b`".
Error UnknownVariant(std::string_view got, const std::vector<std::string_view>& names) {
  std::string msg = "unknown variant `";
  msg.append(got);
  msg.append("`, expected one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg.append(", ");
    msg.push_back('`');
    msg.append(names[i]);
    msg.push_back('`');
  }
  return Error(std::move(msg));
}

}  // namespace json_detail

Status JsonCodec<std::string>::Read(JsonDecoder& d, std::string& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kString) {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
    // Charged before the copy, so a string larger than what is left is refused before memory is
    // taken for it.
    MOLVEK_RETURN_IF_ERROR(d.Charge(s.size()));
    v.assign(s.data(), s.size());
    return OkStatus();
  }
  if (t == JsonType::kNull) return r.ReadNull();
  return d.Mismatch(t, "a string");
}

Status JsonCodec<bool>::Read(JsonDecoder& d, bool& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kBool) {
    MOLVEK_ASSIGN_OR_RETURN(v, r.ReadBool());
    return OkStatus();
  }
  if (t == JsonType::kNull) return r.ReadNull();
  return d.Mismatch(t, "a boolean");
}

void JsonCodec<boost::json::value>::Write(JsonWriter& w, const boost::json::value& v) { w.Value(v); }

namespace {

// The next value of d as a document in memory of its own, within what d has left; d is
// charged what the document keeps.
Status ReadChargedDocument(JsonDecoder& d, boost::json::value& v) {
  DecoderOverflow overflow(d);
  if (d.room() == 0) return Unexpected(d.OverBound());
  JsonReader& r = d.reader();
  // A decoder with a bound passes on what it has left; one without takes the default for the
  // unread input, so 1000 bytes at offset 400 count as 600. The min keeps the subtraction from
  // wrapping.
  const std::size_t bound =
      d.bounded() ? d.room() : DefaultJSONParseBound(r.input().size() - std::min(r.offset(), r.input().size()));
  JsonParseStats stats;
  Status st = json_detail::ReadBoundedDocument(r, bound, v, overflow, &stats);
  if (!st) {
    // The parse knows only the room it was given. With 200 of 1000 left its error would name 200,
    // so it is replaced by one with the decoder's own figures.
    if (d.bounded() && As<JsonMemoryBoundError>(st.error()) != nullptr) return Unexpected(d.OverBound());
    return st;
  }
  // Only what the document keeps is charged, not the peak, since the working memory of the parse
  // is free again.
  return d.Charge(stats.kept);
}

}  // namespace

Status JsonCodec<boost::json::value>::Read(JsonDecoder& d, boost::json::value& v) { return ReadChargedDocument(d, v); }

// Only null counts as empty; {}, "" and 0 do not.
bool JsonCodec<boost::json::value>::IsEmpty(const boost::json::value& v) { return v.is_null(); }

void JsonCodec<boost::json::object>::Write(JsonWriter& w, const boost::json::object& v) { w.Value(v); }

Status JsonCodec<boost::json::object>::Read(JsonDecoder& d, boost::json::object& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) {
    // Null empties the object, while the string, boolean and number readers leave their target
    // alone.
    v.clear();
    return r.ReadNull();
  }
  if (t != JsonType::kObject) return d.Mismatch(t, "an object");
  if (v.empty()) {
    // Built whole within the bound, then moved in with its memory.
    boost::json::value doc;
    MOLVEK_RETURN_IF_ERROR(ReadChargedDocument(d, doc));
    // Rebuilt in place and not assigned: boost::json copies the elements on a move assignment
    // between different memory resources, while move construction takes the resource over. That
    // constructor does not throw, so v is not left destroyed.
    std::destroy_at(&v);
    std::construct_at(&v, std::move(doc.get_object()));
    return OkStatus();
  }
  // A target with members is merged into: {"a":1,"b":2} reading {"b":3,"c":4} becomes
  // {"a":1,"b":3,"c":4}.
  MOLVEK_RETURN_IF_ERROR(r.BeginObject());
  DecoderOverflow overflow(d);
  std::string_view key;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
    if (!more) return OkStatus();
    // The null placeholder clears an old value before the new one is read into its place, so
    // nested objects are replaced and not merged.
    auto res = v.insert_or_assign(boost::json::string_view(key.data(), key.size()), nullptr);
    MOLVEK_RETURN_IF_ERROR(json_detail::ReadDocument(r, res.first->value(), overflow));
  }
}

bool JsonCodec<boost::json::object>::IsEmpty(const boost::json::object& v) { return v.empty(); }

void JsonCodec<boost::json::array>::Write(JsonWriter& w, const boost::json::array& v) { w.Value(v); }

// Arrays are replaced whole, never merged: [9,9] reading [1] gives [1]. The old elements go only
// after the new document has been read, so a failed read leaves v as it was.
Status JsonCodec<boost::json::array>::Read(JsonDecoder& d, boost::json::array& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) {
    v.clear();
    return r.ReadNull();
  }
  if (t != JsonType::kArray) return d.Mismatch(t, "an array");
  // Built whole within the bound, then moved in with its memory.
  boost::json::value doc;
  MOLVEK_RETURN_IF_ERROR(ReadChargedDocument(d, doc));
  std::destroy_at(&v);
  std::construct_at(&v, std::move(doc.get_array()));
  return OkStatus();
}

bool JsonCodec<boost::json::array>::IsEmpty(const boost::json::array& v) { return v.empty(); }

}  // namespace molvek::base
