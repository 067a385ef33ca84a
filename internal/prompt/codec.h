// The record decoding the prompt requests need on top of the strict record codec: the list
// form only where a record allows it, defaulted fields, optional nested records and the
// adjacently tagged choices (`{"preset": ..., "facts": ...}`).
//
//   DesktopPromptFacts f;
//   base::Status st = decodeStruct(v, "struct DesktopPromptFacts", true, true, {
//       required("workspace", legacycodec::String(f.Workspace)),
//       withDefault("coordinator", legacycodec::Bool(f.Coordinator))});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/value.h"

namespace molvek::prompt {

using legacycodec::Any;
using legacycodec::Decoder;
using legacycodec::Field;

Field required(std::string name, Decoder dec);
// May be missing from the object form; its position must still be there in the list form.
Field option(std::string name, Decoder dec);
// May be missing from both forms; the member keeps the value it was made with.
Field withDefault(std::string name, Decoder dec);

// A list longer than its record; carried by the error as its detail.
struct seqExtraError : base::ErrorDetail {
  std::size_t total = 0;     // the list's length
  std::size_t consumed = 0;  // the record's field count
};

// As legacycodec::DecodeStruct, except that the list form is accepted only with allow_seq
// (otherwise a list is a wrong kind like any other) and a list longer than the record fails
// with a seqExtraError.
base::Status decodeStruct(const Any& v, std::string_view kind, bool deny, bool allow_seq,
                          const std::vector<Field>& fields);

// An extra-elements error restated for content that was buffered before its tag was known:
// "invalid length 3, expected 2 elements in sequence"; any other error unchanged.
base::Error asBuffered(const base::Error& err);

// Decodes the content of variant `index`; from_list tells that it came from the list form.
using ContentDecoder = std::function<base::Status(std::size_t index, const Any& content, bool from_list)>;

// An adjacently tagged choice: an object with the tag and content keys (others ignored), or
// a two-element list of tag and content. The content is decoded exactly once.
base::Status decodeAdjacent(const Any& v, std::string_view enum_name, std::string_view tag_key,
                            std::string_view content_key, const std::vector<std::string_view>& variants,
                            const ContentDecoder& content);

// null leaves target absent; anything else is decoded into a fresh record by make(record)
// and stored only when that succeeds.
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

// null (absent) or a boolean; else the type error with "a boolean".
Decoder decOptBool(std::optional<bool>& target);
// A signed 64-bit integer; a larger positive one fails with "invalid value: integer `%d`,
// expected i64", anything else with the type error with "i64".
Decoder decInt64(std::int64_t& target);
// null (absent) or any number, held as the nearest double; else the type error with "f64".
Decoder decOptFloat(std::optional<double>& target);
// Any value, null included, stored unchanged.
Decoder decAny(Any& target);

// That a key was present, with its value as it came (null included).
struct presentValue {
  bool Set = false;
  Any Value;
};

// Accepts every value and never fails.
Decoder decPresent(presentValue& target);

// A unit choice stored as its index in variants.
template <class E>
Decoder decVariant(E& target, std::vector<std::string_view> variants) {
  return [&target, variants = std::move(variants)](const Any& v) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, legacycodec::DecodeVariant(v, variants));
    target = static_cast<E>(i);
    return base::OkStatus();
  };
}

// null leaves target absent, else as decVariant.
template <class E>
Decoder decOptVariant(std::optional<E>& target, std::vector<std::string_view> variants) {
  return [&target, variants = std::move(variants)](const Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, legacycodec::DecodeVariant(v, variants));
    target = static_cast<E>(i);
    return base::OkStatus();
  };
}

// Parses raw with the codec's parser and decodes it into a fresh record with the decoder that
// make(record) gives; the error is the first one met.
template <class T, class Make>
base::Result<T> decodeText(std::string_view raw, Make make) {
  MOLVEK_ASSIGN_OR_RETURN(Any v, legacycodec::Parse(raw));
  T record{};
  MOLVEK_RETURN_IF_ERROR(make(record)(v));
  return record;
}

}  // namespace molvek::prompt
