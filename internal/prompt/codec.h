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

using legacycodec::asBuffered;
using legacycodec::decAny;
using legacycodec::decInt64;
using legacycodec::decodeAdjacent;
using legacycodec::decOptBool;
using legacycodec::decOptFloat;
using legacycodec::decOptStruct;
using legacycodec::seqExtraError;
using legacycodec::withDefault;
using ContentDecoder = legacycodec::AdjacentContentDecoder;

inline Field required(std::string name, Decoder dec) { return legacycodec::Required(std::move(name), std::move(dec)); }
// May be missing from the object form; its position must still be there in the list form.
inline Field option(std::string name, Decoder dec) { return legacycodec::Option(std::move(name), std::move(dec)); }

// legacycodec::DecodeStruct with the list form allowed only when allow_seq is set.
inline base::Status decodeStruct(const Any& v, std::string_view kind, bool deny, bool allow_seq,
                                 const std::vector<Field>& fields) {
  return legacycodec::DecodeStruct(v, kind, deny, fields, allow_seq);
}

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
