// Typed JSON records: a field table maps a struct to JSON in a declared key order, with the
// encoding and the lenient decoding of Go's encoding/json.
//
//   struct Request {
//     std::optional<std::string> id;
//     std::string method;
//     RawJSON params;
//   };
//   template <>
//   struct molvek::base::JsonFields<Request> {
//     static constexpr std::string_view kName = "Request";   // names the type in errors
//     static constexpr auto kFields = std::make_tuple(
//         JsonField("id", &Request::id),                     // always written (null if empty)
//         JsonField("method", &Request::method),
//         JsonField("params", &Request::params, kOmitEmpty));
//   };
//
//   Result<std::string> line = ToJSON(req);                  // {"id":null,"method":"x"}
//   Result<Request> req = FromJSON<Request>(text);
//   Status st = FromJSON(text, existing);                    // decodes over existing values
//
// Encoding writes the members in table order; kOmitEmpty leaves a member out when it is
// empty as Go's omitempty sees it (false, 0, "", an empty vector, map, optional or RawJSON,
// a null document; a record is never empty). An empty optional is written as null, an
// empty vector as [] and an empty map as {}; maps are written in byte order of their keys.
// kSortKeys writes the boost::json objects inside a member with sorted keys, as Go writes
// a map[string]any.
//
// Decoding follows json.Unmarshal: unknown keys are skipped, keys match exactly first and
// then case-insensitively, null leaves scalars and records unchanged and clears optionals,
// vectors, maps and documents; a value of the wrong type is reported by its key path,
// "field id: expected an integer, got a string" (the first such error, after decoding the
// rest; syntax errors come first), and integers are range checked ("field x.y: expected an
// integer from 0 to 255, got 300"). Type names below only pick those words.
//
// Member types: std::string, bool, integers (int is Go's 64-bit "int", held at the ends of
// int's range; int64_t "int64", unsigned "uint32"...), double and float, std::optional<T>, std::vector<T>, std::map and
// std::unordered_map with std::string keys, RawJSON, boost::json::value, object and array
// (include <boost/json/value.hpp> to use those), other records, and any type with a
// JsonCodec specialisation:
//
//   template <>
//   struct molvek::base::JsonCodec<Mode> {
//     static void Write(JsonWriter& w, const Mode& v);      // w.Fail(err) if it cannot
//     static Status Read(JsonDecoder& d, Mode& v);          // consumes exactly one value
//     static bool IsEmpty(const Mode& v);                   // optional: for kOmitEmpty
//     static std::string TypeName();                        // optional: Go's name in errors
//   };
//
// Enumerations with string forms can use JsonEnumCodec:
//
//   inline constexpr std::pair<Mode, std::string_view> kModeNames[] = {{Mode::kFast, "fast"}};
//   template <> struct molvek::base::JsonCodec<Mode> : JsonEnumCodec<Mode, kModeNames> {};
#pragma once

#include <boost/json/fwd.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_lent.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace molvek::base {

// The bytes of one JSON value, kept verbatim (Go's json.RawMessage).
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  explicit RawJSON(std::string_view text) : text_(text) {}
  explicit RawJSON(const char* text) : text_(text) {}

  // Text this program's own writer made (ToJSON without pretty printing): valid and compact,
  // so a line that embeds it takes it without scanning it again.
  static RawJSON Compact(std::string text) {
    RawJSON r(std::move(text));
    r.compact_ = true;
    return r;
  }

  // Compact text this program's writer made with long strings lent (a run's answer): the lines
  // it is written into read it out piece by piece; any other reader joins it on its first read,
  // which is why a lent text is not for two threads to read at once.
  static RawJSON Lent(std::shared_ptr<LentJSON> text) {
    RawJSON r;
    r.compact_ = true;
    if (!text->lends()) {
      r.text_ = std::move(text->text);
      return r;
    }
    r.lent_ = std::move(text);
    return r;
  }

  const std::string& str() const {
    join();
    return text_;
  }
  std::string_view view() const {
    join();
    return text_;
  }
  bool empty() const { return lent_ == nullptr && text_.empty(); }
  std::size_t size() const { return lent_ != nullptr ? lent_->size() : text_.size(); }
  bool KnownCompact() const { return compact_; }
  // The text with each lent string standing as "", for reading what no long string holds
  // (a run's outcome) without joining it.
  std::string_view Outline() const { return lent_ != nullptr ? std::string_view(lent_->text) : text_; }
  // The lent text while it is not joined, else null.
  const LentJSON* lent() const { return lent_.get(); }
  void assign(std::string_view text) {
    text_.assign(text.data(), text.size());
    lent_.reset();
    compact_ = false;
  }
  void clear() {
    text_.clear();
    lent_.reset();
    compact_ = false;
  }

  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.view() == b.view(); }
  friend bool operator==(const RawJSON& a, std::string_view b) { return a.view() == b; }

 private:
  void join() const {
    if (lent_ == nullptr) return;
    text_ = lent_->Joined();
    lent_.reset();
  }

  mutable std::string text_;
  mutable std::shared_ptr<const LentJSON> lent_;
  bool compact_ = false;
};

// Options of one field.
enum JsonFieldOption : unsigned {
  kOmitEmpty = 1u << 0,  // left out when empty (Go's omitempty)
  kSortKeys = 1u << 1,   // boost::json objects inside the member written with sorted keys
};

template <class C, class M>
struct JsonField {
  constexpr JsonField(std::string_view key, M C::*ptr, unsigned opts = 0) : name(key), member(ptr), options(opts) {}
  std::string_view name;
  M C::*member;
  unsigned options;
};

// Specialise with kName (the record's name in errors), kFields (a tuple of JsonField) and
// optionally kTypeName (the type's name in errors when it differs from kName).
template <class T>
struct JsonFields;

// Specialise for types with a form of their own (see the top of this file).
template <class T>
struct JsonCodec;

template <class T>
concept JsonRecord = requires {
  JsonFields<T>::kName;
  JsonFields<T>::kFields;
};

// Detail of a value of the wrong type.
struct JsonTypeError final : ErrorDetail {
  std::string value;   // "a string", "300", "an object"...
  std::string type;    // what the member takes, in words ("an integer from 0 to 255")
  std::string record;  // innermost record, empty at the top level
  std::string field;   // dotted path of keys from the top
};

// Decoding state handed to JsonCodec<T>::Read: the reader plus what Go's error texts need.
class JsonDecoder {
 public:
  // What the decoded value may keep in all: strings, the room of vectors, map entries with
  // their nodes and documents each take their share. 0 is DefaultJSONParseBound of the input,
  // which records of small members fit; SIZE_MAX only for text this program wrote itself.
  explicit JsonDecoder(JsonReader& reader, std::size_t max_bytes = 0)
      : r_(reader), room_(max_bytes != 0 ? max_bytes : DefaultJSONParseBound(reader.input().size())), bound_(room_) {}
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;

  JsonReader& reader() { return r_; }

  // For a next value of type `got` that a member cannot take (`expected`: "a string", or a type name):
  // saves the type error (the first one is kept) and skips the value; decoding goes on.
  Status Mismatch(JsonType got, std::string_view expected);
  // Saves "field <path>: expected <what the member takes>, got <value>" without reading.
  void SaveTypeError(std::string_view value, std::string_view expected);
  const std::optional<Error>& saved_error() const { return saved_; }

  // Takes n bytes of what the value may keep; past it, the error of a parse refused for its
  // memory (a JsonMemoryBoundError), which ends the decoding.
  Status Charge(std::size_t n) {
    if (n <= room_) {
      room_ -= n;
      return OkStatus();
    }
    return Unexpected(OverBound());
  }
  std::size_t room() const { return room_; }
  bool bounded() const { return bound_ != SIZE_MAX; }
  Error OverBound() const;

  // Names the member being decoded in the errors raised inside it.
  class FieldScope {
   public:
    FieldScope(JsonDecoder& d, std::string_view record, std::string_view field) : d_(d), saved_record_(d.record_) {
      d.record_ = record;
      d.fields_.push_back(field);
    }
    ~FieldScope() {
      d_.fields_.pop_back();
      d_.record_ = saved_record_;
    }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    JsonDecoder& d_;
    std::string_view saved_record_;
  };

  // The result of decoding `text` with Go's precedence: a syntax error anywhere in the text,
  // else a failure of a codec, else the first type error.
  Status Finish(Status decoded, std::string_view text) const;

 private:
  JsonReader& r_;
  std::size_t room_;
  std::size_t bound_;
  std::vector<std::string_view> fields_;
  std::string_view record_;
  std::optional<Error> saved_;
};

template <class T>
void WriteJSON(JsonWriter& w, const T& v) {
  JsonCodec<T>::Write(w, v);
}

template <class T>
Status ReadJSON(JsonDecoder& d, T& v) {
  return JsonCodec<T>::Read(d, v);
}

template <class T>
bool JsonIsEmpty(const T& v) {
  if constexpr (requires { JsonCodec<T>::IsEmpty(v); }) {
    return JsonCodec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

// Go's name of T for error texts ("[]string", "map[string]int", "uint8").
template <class T>
std::string JsonTypeName() {
  if constexpr (requires { JsonCodec<T>::TypeName(); }) {
    return std::string(JsonCodec<T>::TypeName());
  } else if constexpr (requires { JsonCodec<T>::kTypeName; }) {
    return std::string(JsonCodec<T>::kTypeName);
  } else {
    return "value";
  }
}

namespace json_detail {

template <class T>
concept CharLike = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
                   std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

// Read an integer member; `set` tells whether a value was stored (null and type errors
// leave it unchanged).
Status ReadSigned(JsonDecoder& d, std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& out,
                  bool& set);
Status ReadUnsigned(JsonDecoder& d, std::uint64_t max, std::string_view type, std::uint64_t& out, bool& set);
Status ReadFloat64(JsonDecoder& d, double& out);
Status ReadFloat32(JsonDecoder& d, float& out);
Status SkipStatus(JsonReader& r);
// bytes.EqualFold, which Go uses for its case-insensitive key match.
bool EqualFoldKey(std::string_view key, std::string_view name);
Error UnknownVariant(std::string_view got, const std::vector<std::string_view>& names);

}  // namespace json_detail

template <>
struct JsonCodec<std::string> {
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  static Status Read(JsonDecoder& d, std::string& v);
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <>
struct JsonCodec<bool> {
  static void Write(JsonWriter& w, const bool& v) { w.Bool(v); }
  static Status Read(JsonDecoder& d, bool& v);
  static bool IsEmpty(const bool& v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !json_detail::CharLike<T>)
struct JsonCodec<T> {
  static void Write(JsonWriter& w, const T& v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else {
      w.Uint(static_cast<std::uint64_t>(v));
    }
  }
  static Status Read(JsonDecoder& d, T& v) {
    bool set = false;
    if constexpr (std::is_same_v<T, int>) {
      // Go's int is 64 bits wide: its whole range is accepted, and a value past 32 bits is
      // held at the nearer end of int, which every bound and limit then treats alike.
      std::int64_t x = 0;
      MOLVEK_RETURN_IF_ERROR(json_detail::ReadSigned(d, std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max(), "int", x, set));
      if (set) {
        v = static_cast<int>(std::clamp<std::int64_t>(x, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      }
    } else if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      MOLVEK_RETURN_IF_ERROR(json_detail::ReadSigned(d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                     json_detail::IntTypeName<T>(), x, set));
      if (set) v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      MOLVEK_RETURN_IF_ERROR(
          json_detail::ReadUnsigned(d, std::numeric_limits<T>::max(), json_detail::IntTypeName<T>(), x, set));
      if (set) v = static_cast<T>(x);
    }
    return OkStatus();
  }
  static bool IsEmpty(const T& v) { return v == 0; }
  static std::string TypeName() { return std::string(json_detail::IntTypeName<T>()); }
};

template <>
struct JsonCodec<double> {
  static void Write(JsonWriter& w, const double& v) { w.Double(v); }
  static Status Read(JsonDecoder& d, double& v) { return json_detail::ReadFloat64(d, v); }
  static bool IsEmpty(const double& v) { return v == 0; }
  static std::string TypeName() { return "float64"; }
};

template <>
struct JsonCodec<float> {
  static void Write(JsonWriter& w, const float& v) { w.Float(v); }
  static Status Read(JsonDecoder& d, float& v) { return json_detail::ReadFloat32(d, v); }
  static bool IsEmpty(const float& v) { return v == 0; }
  static std::string TypeName() { return "float32"; }
};

template <>
struct JsonCodec<RawJSON> {
  static void Write(JsonWriter& w, const RawJSON& v) { w.Raw(v.view()); }
  static Status Read(JsonDecoder& d, RawJSON& v) {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, d.reader().SkipValue());
    MOLVEK_RETURN_IF_ERROR(d.Charge(raw.size()));
    v.assign(raw);
    return OkStatus();
  }
  static bool IsEmpty(const RawJSON& v) { return v.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// Documents: Go's any, map[string]any and []any.
template <>
struct JsonCodec<boost::json::value> {
  static void Write(JsonWriter& w, const boost::json::value& v);
  static Status Read(JsonDecoder& d, boost::json::value& v);
  static bool IsEmpty(const boost::json::value& v);
  static std::string TypeName() { return "interface {}"; }
};

template <>
struct JsonCodec<boost::json::object> {
  static void Write(JsonWriter& w, const boost::json::object& v);
  static Status Read(JsonDecoder& d, boost::json::object& v);
  static bool IsEmpty(const boost::json::object& v);
  static std::string TypeName() { return "map[string]interface {}"; }
};

template <>
struct JsonCodec<boost::json::array> {
  static void Write(JsonWriter& w, const boost::json::array& v);
  static Status Read(JsonDecoder& d, boost::json::array& v);
  static bool IsEmpty(const boost::json::array& v);
  static std::string TypeName() { return "[]interface {}"; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      WriteJSON(w, *v);
    } else {
      w.Null();
    }
  }
  static Status Read(JsonDecoder& d, std::optional<T>& v) {
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, d.reader().Peek());
    if (t == JsonType::kNull) {
      v.reset();
      return d.reader().ReadNull();
    }
    if (!v) v.emplace();
    return ReadJSON(d, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static std::string TypeName() { return "*" + JsonTypeName<T>(); }
};

template <class T, class A>
struct JsonCodec<std::vector<T, A>> {
  static void Write(JsonWriter& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const T& e : v) WriteJSON(w, e);
    w.EndArray();
  }
  static Status Read(JsonDecoder& d, std::vector<T, A>& v) {
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (t != JsonType::kArray) return d.Mismatch(t, TypeName());
    v.clear();
    MOLVEK_RETURN_IF_ERROR(r.BeginArray());
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
      if (!more) return OkStatus();
      if constexpr (std::is_same_v<T, bool>) {
        MOLVEK_RETURN_IF_ERROR(d.Charge(sizeof(T)));
        bool e = false;
        MOLVEK_RETURN_IF_ERROR(ReadJSON(d, e));
        v.push_back(e);
      } else {
        // The vector's room is charged as it grows, in the steps it grows by.
        if (v.size() == v.capacity()) {
          const std::size_t cap = v.capacity() == 0 ? 1 : 2 * v.capacity();
          MOLVEK_RETURN_IF_ERROR(d.Charge((cap - v.capacity()) * sizeof(T)));
          v.reserve(cap);
        }
        MOLVEK_RETURN_IF_ERROR(ReadJSON(d, v.emplace_back()));
      }
    }
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + JsonTypeName<T>(); }
};

namespace json_detail {
// Maps with string keys: written in byte order of the keys, read into the existing map.
template <class Map>
struct StringMapCodec {
  using Mapped = typename Map::mapped_type;
  static constexpr std::size_t kNodeLinks = 4 * sizeof(void*);
  static void Write(JsonWriter& w, const Map& v) {
    w.BeginObject();
    if constexpr (requires { v.key_comp(); }) {
      for (const auto& [k, e] : v) {
        w.Key(k);
        WriteJSON(w, e);
      }
    } else {
      std::vector<const typename Map::value_type*> order;
      order.reserve(v.size());
      for (const auto& kv : v) order.push_back(&kv);
      std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* kv : order) {
        w.Key(kv->first);
        WriteJSON(w, kv->second);
      }
    }
    w.EndObject();
  }
  static Status Read(JsonDecoder& d, Map& v) {
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (t != JsonType::kObject) return d.Mismatch(t, TypeName());
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) return OkStatus();
      // An entry lives in a node of its own, with the links (and bucket) of the map's shape;
      // a key past the string's inline buffer is on the heap too.
      MOLVEK_RETURN_IF_ERROR(d.Charge(sizeof(typename Map::value_type) + kNodeLinks +
                                      (key.size() < sizeof(std::string) / 2 ? 0 : key.size() + 1)));
      std::string k(key);  // the view does not survive reading the value
      Mapped e{};
      MOLVEK_RETURN_IF_ERROR(ReadJSON(d, e));
      v.insert_or_assign(std::move(k), std::move(e));
    }
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + JsonTypeName<Mapped>(); }
};
}  // namespace json_detail

template <class T, class C, class A>
struct JsonCodec<std::map<std::string, T, C, A>> : json_detail::StringMapCodec<std::map<std::string, T, C, A>> {};

template <class T, class H, class E, class A>
struct JsonCodec<std::unordered_map<std::string, T, H, E, A>>
    : json_detail::StringMapCodec<std::unordered_map<std::string, T, H, E, A>> {};

template <JsonRecord T>
struct JsonCodec<T> {
  using Fields = JsonFields<T>;

  static void Write(JsonWriter& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteMember(w, v, f), ...); }, Fields::kFields);
    w.EndObject();
  }

  static Status Read(JsonDecoder& d, T& v) {
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) return r.ReadNull();
    if (t != JsonType::kObject) return d.Mismatch(t, TypeName());
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) return OkStatus();
      MOLVEK_RETURN_IF_ERROR(ReadMember(d, v, key));
    }
  }

  static std::string TypeName() {
    if constexpr (requires { Fields::kTypeName; }) {
      return std::string(Fields::kTypeName);
    } else {
      return std::string(Fields::kName);
    }
  }

 private:
  template <class F>
  static void WriteMember(JsonWriter& w, const T& v, const F& f) {
    const auto& m = v.*(f.member);
    if ((f.options & kOmitEmpty) != 0 && JsonIsEmpty(m)) return;
    w.Key(f.name);
    if ((f.options & kSortKeys) != 0) {
      JsonWriter::SortKeysScope sorted(w);
      WriteJSON(w, m);
    } else {
      WriteJSON(w, m);
    }
  }

  template <class F>
  static Status ReadField(JsonDecoder& d, T& v, const F& f) {
    JsonDecoder::FieldScope scope(d, Fields::kName, f.name);
    return ReadJSON(d, v.*(f.member));
  }

  // An exact key match wins; else the first field whose name equals the key ignoring case.
  static Status ReadMember(JsonDecoder& d, T& v, std::string_view key) {
    Status st;
    const bool exact = std::apply(
        [&](const auto&... f) { return ((f.name == key && (st = ReadField(d, v, f), true)) || ...); },
        Fields::kFields);
    if (exact) return st;
    const bool folded = std::apply(
        [&](const auto&... f) {
          return ((json_detail::EqualFoldKey(key, f.name) && (st = ReadField(d, v, f), true)) || ...);
        },
        Fields::kFields);
    if (folded) return st;
    return json_detail::SkipStatus(d.reader());
  }
};

// Codec of an enumeration written as one of the strings of kNames, an array of
// std::pair<E, std::string_view> with static storage. An unknown string fails with
// "unknown variant `x`, expected one of `a`, `b`"; the enumerator 0 counts as empty.
template <class E, const auto& kNames>
struct JsonEnumCodec {
  static void Write(JsonWriter& w, const E& v) {
    for (const auto& [e, name] : kNames) {
      if (e == v) {
        w.String(name);
        return;
      }
    }
    w.Fail(Error("json: unsupported value: enumerator " +
                 std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(v)))));
  }
  static Status Read(JsonDecoder& d, E& v) {
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) return r.ReadNull();
    if (t != JsonType::kString) return d.Mismatch(t, TypeName());
    MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
    std::vector<std::string_view> names;
    for (const auto& [e, name] : kNames) {
      if (name == s) {
        v = e;
        return OkStatus();
      }
      names.push_back(name);
    }
    return Unexpected(json_detail::UnknownVariant(s, names));
  }
  // Go's omitempty looks at the integer behind such a type.
  static bool IsEmpty(const E& v) { return static_cast<std::underlying_type_t<E>>(v) == 0; }
  static std::string TypeName() { return "string"; }
};

// Appends the JSON of v to out; out is unchanged on error.
template <class T>
Status AppendJSON(std::string& out, const T& v, JsonWriteOptions options = {}) {
  const std::size_t mark = out.size();
  JsonWriter w(out, options);
  WriteJSON(w, v);
  if (!w.ok()) {
    out.resize(mark);
    return Unexpected(w.error());
  }
  return OkStatus();
}

// Appends the JSON of v to out, lending it the long strings v's codecs write as stable; out
// is unchanged on error.
template <class T>
Status AppendJSON(LentJSON& out, const T& v, JsonWriteOptions options = {}) {
  const std::size_t mark = out.text.size();
  const std::size_t lent = out.lent_count();
  JsonWriter w(out, options);
  WriteJSON(w, v);
  if (!w.ok()) {
    out.truncate(mark, lent);
    return Unexpected(w.error());
  }
  return OkStatus();
}

// Compact JSON without HTML escaping unless the options ask for it (Go's encoder with
// SetEscapeHTML(false)); never a trailing line break.
template <class T>
Result<std::string> ToJSON(const T& v, JsonWriteOptions options = {}) {
  std::string out;
  MOLVEK_RETURN_IF_ERROR(AppendJSON(out, v, options));
  return out;
}

// Go's MarshalIndent(v, "", "  ") without HTML escaping.
template <class T>
Result<std::string> ToPrettyJSON(const T& v) {
  JsonWriteOptions options;
  options.pretty = true;
  return ToJSON(v, options);
}

// json.Unmarshal into an existing value: members absent from text keep their values.
// What the decoded value keeps may be at most max_bytes (0: DefaultJSONParseBound of the
// text); past it the decoding fails with a JsonMemoryBoundError.
template <class T>
Status FromJSON(std::string_view text, T& out, std::size_t max_bytes = 0) {
  JsonReader r(text);
  JsonDecoder d(r, max_bytes);
  Status st = ReadJSON(d, out);
  if (st) st = r.Finish();
  return d.Finish(std::move(st), text);
}

template <class T>
Result<T> FromJSON(std::string_view text) {
  T v{};
  MOLVEK_RETURN_IF_ERROR(FromJSON(text, v));
  return v;
}

// FromJSON of one message of a peer (a frame, an event, a line), within MessageParseBound of
// its size.
template <class T>
Result<T> FromMessageJSON(std::string_view text) {
  T v{};
  MOLVEK_RETURN_IF_ERROR(FromJSON(text, v, MessageParseBound(text.size())));
  return v;
}

}  // namespace molvek::base
