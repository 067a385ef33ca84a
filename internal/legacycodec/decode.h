// Record and variant decoding of the strict record codec.
//
// A record is described by a list of fields, each naming its JSON key, whether the key may be
// absent and a decoder bound to the member it fills:
//
//   struct Group { std::string matcher; std::optional<std::uint64_t> timeout; std::vector<Hook> hooks; };
//   Group g;
//   base::Status st = DecodeStruct(v, "struct MatcherGroup", true, {
//       Required("matcher", String(g.matcher)),
//       Option("timeout", OptUint(g.timeout, "u64", kU64Max)),
//       Required("hooks", Vec(g.hooks, [](Hook& h) { return HookDecoder(h); }))});
//
// Decoding stops at the first error; its text is one of the codec's fixed messages
// ("missing field `hooks`", "invalid type: null, expected a string", ...). Members stored
// before a failure keep their new values, so decode into a fresh record and drop it on error.
// A decoder holds a reference to its target, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/value.h"

namespace molvek::legacycodec {

// Stores one value into its target, or fails leaving the target as it was.
using Decoder = std::function<base::Status(const Any&)>;

struct Field {
  std::string Name;       // the JSON key, and the name in messages
  bool Optional = false;  // the key may be absent from the object form
  bool Default = false;   // the position may be absent from the list form
  Decoder Dec;
};

Field Required(std::string name, Decoder dec);
Field Option(std::string name, Decoder dec);
// May be absent from both forms.
Field withDefault(std::string name, Decoder dec);

inline constexpr std::uint64_t kU32Max = 4294967295u;
inline constexpr std::uint64_t kU64Max = 18446744073709551615u;

// A string; else the type error with "a string".
Decoder String(std::string& target);
// null (stores nullopt) or a string.
Decoder OptString(std::optional<std::string>& target);
// A boolean; else the type error with "a boolean".
Decoder Bool(bool& target);
// An unsigned integer literal up to max ("u32" with kU32Max, "u64" with kU64Max). A negative
// integer or one above max fails with "invalid value: integer `%d`, expected <expected>",
// anything else (a fraction included) with the type error.
Decoder Uint(std::uint64_t& target, std::string expected, std::uint64_t max);
Decoder Uint(std::uint32_t& target, std::string expected, std::uint64_t max);
// null (stores nullopt), else as Uint.
Decoder OptUint(std::optional<std::uint64_t>& target, std::string expected, std::uint64_t max);
Decoder OptUint(std::optional<std::uint32_t>& target, std::string expected, std::uint64_t max);

// null (stores nullopt) or a boolean; else the type error with "a boolean".
Decoder decOptBool(std::optional<bool>& target);
// A negative integer, or one of 0 and above up to 2^63-1; a larger one fails with
// "invalid value: integer `%d`, expected i64", anything else with the type error with "i64".
Decoder decInt64(std::int64_t& target);
// null (stores nullopt) or any number, stored as the nearest double; else the type error
// with "f64".
Decoder decOptFloat(std::optional<double>& target);
// Any value, null included, stored as it is.
Decoder decAny(Any& target);

// null (stores nullopt), else a fresh T{} decoded by the decoder that make(T&) returns,
// stored only when it decoded.
template <class T, class Make>
Decoder decOptStruct(std::optional<T>& target, Make make) {
  return [&target, make = std::move(make)](const Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    T fresh{};
    const Decoder dec = make(fresh);
    MOLVEK_RETURN_IF_ERROR(dec(v));
    target = std::move(fresh);
    return base::OkStatus();
  };
}

// A list whose elements are decoded into fresh T{} by the decoder that make(T&) returns;
// target is replaced only when every element decoded. A non-list fails with the type error
// with "a sequence"; a failing element's error is returned unchanged.
template <class T, class Make>
Decoder Vec(std::vector<T>& target, Make make) {
  return [&target, make = std::move(make)](const Any& v) -> base::Status {
    const List* list = v.AsList();
    if (list == nullptr) return std::unexpected(TypeErr(v, "a sequence"));
    std::vector<T> out;
    out.reserve(list->size());
    for (const Any& e : *list) {
      T& elem = out.emplace_back();
      const Decoder dec = make(elem);
      MOLVEK_RETURN_IF_ERROR(dec(e));
    }
    target = std::move(out);
    return base::OkStatus();
  };
}

// The error of a list longer than its record: "invalid length <total>, expected fewer
// elements in array". asBuffered restates it for content that was buffered.
struct seqExtraError : base::ErrorDetail {
  std::size_t total = 0;     // the list's length
  std::size_t consumed = 0;  // the record's field count
};

// Decodes an object (keys walked in byte order, unknown keys refused when deny is set,
// missing required fields reported after every present key) or, when allowSeq is set, a
// list (fields by position; a longer list fails with a seqExtraError). Any other value fails
// with the type error naming kind ("struct MatcherGroup"). With foldCase a key that names no
// field exactly takes the first field equal to it under simple case folding.
base::Status DecodeStruct(const Any& v, std::string_view kind, bool deny, const std::vector<Field>& fields,
                          bool allowSeq = true, bool foldCase = false);

// "unknown field `key`, expected <Backticked(names)>", or ", there are no fields".
base::Error UnknownField(std::string_view key, const std::vector<Field>& fields);

// An externally tagged enumeration without content: "name" or {"name": null}. Returns the
// index of the name in variants.
base::Result<std::size_t> DecodeVariant(const Any& v, const std::vector<std::string_view>& variants);

// Decodes the content of variant `variant`; from_list tells that it came from the list form.
using AdjacentContentDecoder = std::function<base::Status(std::size_t variant, const Any& content, bool from_list)>;

// An adjacently tagged enumeration: {"<tag>": variant, "<content>": ...} (keys walked in byte
// order, others ignored) or [variant, content]. The content is decoded exactly once; errors
// of object-form content pass through asBuffered. `name` is the enumeration's name in
// messages ("invalid length 1, expected adjacently tagged enum <name>").
base::Status decodeAdjacent(const Any& v, std::string_view name, std::string_view tag_key, std::string_view content_key,
                            const std::vector<std::string_view>& variants, const AdjacentContentDecoder& content);

// A seqExtraError (also wrapped) restated for buffered content: "invalid length <total>,
// expected <consumed elements> in sequence"; any other error unchanged.
base::Error asBuffered(const base::Error& err);

}  // namespace molvek::legacycodec
