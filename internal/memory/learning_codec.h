// The codec of the learning records: the stored candidate documents, memory items, model
// requests and capture results keep the byte form and the decode error texts of the strict
// record codec (legacycodec), with each record's keys in its declared field order.
//
//   MOLVEK_RS_ENUM(itemKind, kNoDefault, "profile", "preference");
//   MOLVEK_RS_RECORD(memoryApplicability, rsField("project_keys", &R::project_keys, kRsDefault));
//   std::string text = rsEncode(record);          // declared order, no white space
//   MOLVEK_RETURN_IF_ERROR(rsDecodeText(text, record));
//
// Kinds by C++ type: bool, std::uint32_t ("u32"), std::uint64_t ("u64"), double ("f64"),
// std::string, an rsEnum, std::optional, std::vector, a record, a legacycodec::Any (the
// dynamic value) and a std::map keyed by text. std::int64_t is written but never read; every
// other type is written null and never read. What is shared with legacycodec: the parser, the
// canonical writer (rsSorted), the string and float forms, and the bool, string, unsigned,
// list, optional, variant and record decoders with their texts. What is this codec's own:
// the declared-order writer, the f64 reading (no null), skip markers and enum defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/number.h"
#include "internal/legacycodec/value.h"
#include "internal/legacycodec/write.h"

namespace molvek::memory {

// Field markers: kRsDefault lets the key be missing on decoding; kRsSkip leaves an empty
// value (absent optional or dynamic value, empty list) out of the encoding.
inline constexpr unsigned kRsDefault = 1;
inline constexpr unsigned kRsSkip = 2;

template <class R, class M>
struct rsFieldDesc {
  std::string_view key;  // "" or "-": neither written nor read
  M R::*member;
  unsigned markers;
};

template <class R, class M>
constexpr rsFieldDesc<R, M> rsField(std::string_view key, M R::*member, unsigned markers = 0) {
  return {key, member, markers};
}

// Specialised by MOLVEK_RS_RECORD: kTypeName (errors name the record "struct " and it
// capitalised) and kFields (the fields in declared order).
template <class T>
struct rsRecord;

// Specialised by MOLVEK_RS_ENUM: kVariants (names in declared order) and kDefault (the index
// of the default variant, or kNoDefault).
template <class E>
struct rsEnumTraits;

inline constexpr int kNoDefault = -1;

// Enumerations are C++ enums whose values are the indices of their variant names.
template <class E>
concept rsEnum = std::is_enum_v<E> && requires { rsEnumTraits<E>::kVariants; };
template <class T>
concept rsRecordType = requires { rsRecord<T>::kFields; };

template <rsEnum E>
constexpr std::string_view variantName(E e) {
  return rsEnumTraits<E>::kVariants[static_cast<std::size_t>(e)];
}
template <rsEnum E>
constexpr const auto& variants() {
  return rsEnumTraits<E>::kVariants;
}
template <rsEnum E>
constexpr std::optional<E> defaultVariant() {
  if constexpr (rsEnumTraits<E>::kDefault == kNoDefault) return std::nullopt;
  else return static_cast<E>(rsEnumTraits<E>::kDefault);
}

// An open record accepts unknown keys; no learning record is open.
template <class T>
constexpr bool rsOpen() {
  if constexpr (requires { rsRecord<T>::kOpen; }) return rsRecord<T>::kOpen;
  else return false;
}

namespace rs_detail {

template <class T>
struct isOptional : std::false_type {};
template <class U>
struct isOptional<std::optional<U>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class U>
struct isVector<std::vector<U>> : std::true_type {};
template <class T>
struct isTextMap : std::false_type {};
template <class U, class C>
struct isTextMap<std::map<std::string, U, C>> : std::true_type {};

bool keyed(std::string_view key);
// "struct " and the type name with its first letter in upper case.
std::string recordName(std::string_view type_name);
// Writes a text-keyed map through its standard JSON form with sorted keys.
template <class M>
void appendMap(std::string& out, const M& m) {
  legacycodec::WriteValue(out, legacycodec::FromNative(m), "", "");
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (isVector<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, legacycodec::Any>) return v.IsNull();
  else return false;
}

}  // namespace rs_detail

// Plain: no key is left out, and an empty value of a skip-marked key is written null (the
// general JSON form of method results).
template <bool Plain, class T>
void rsAppendMode(std::string& out, const T& v) {
  using namespace rs_detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (rsEnum<T>) {
    legacycodec::WriteString(out, variantName(v));
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                       std::is_same_v<T, std::int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    legacycodec::AppendFloat(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    legacycodec::WriteString(out, v);
  } else if constexpr (isOptional<T>::value) {
    if (v) rsAppendMode<Plain>(out, *v);
    else out += "null";
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      rsAppendMode<Plain>(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, legacycodec::Any>) {
    legacycodec::WriteValue(out, v, "", "");
  } else if constexpr (isTextMap<T>::value) {
    appendMap(out, v);
  } else if constexpr (rsRecordType<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((keyed(f.key) && (Plain || !((f.markers & kRsSkip) && isEmpty(v.*(f.member))))
                ? (out += first ? "" : ",", first = false, legacycodec::WriteString(out, f.key), out += ':',
                   (Plain && (f.markers & kRsSkip) && isEmpty(v.*(f.member)) ? (void)(out += "null")
                                                                              : rsAppendMode<Plain>(out, v.*(f.member))),
                   0)
                : 0),
           ...);
        },
        rsRecord<T>::kFields);
    out += '}';
  } else {
    out += "null";
  }
}

template <class T>
void rsAppend(std::string& out, const T& v) {
  rsAppendMode<false>(out, v);
}

// The encoding: keys in declared field order, no white space.
template <class T>
std::string rsEncode(const T& v) {
  std::string out;
  rsAppend(out, v);
  return out;
}

// Every key in declared order, empty skip-marked values null.
template <class T>
std::string rsPlain(const T& v) {
  std::string out;
  rsAppendMode<true>(out, v);
  return out;
}

// The encoding parsed (numbers kept as text), and re-written with sorted keys.
base::Result<legacycodec::Any> rsValueOfText(std::string_view encoded);
base::Result<std::string> rsSortedOfText(std::string_view encoded);
// SHA-256 of the declared-order encoding, 64 lower-case hexadecimal digits.
std::string rsDigestOfText(std::string_view encoded);

template <class T>
base::Result<legacycodec::Any> rsValue(const T& v) {
  return rsValueOfText(rsEncode(v));
}
// Fails only for a dynamic value nested past the parser's depth limit.
template <class T>
base::Result<std::string> rsSorted(const T& v) {
  return rsSortedOfText(rsEncode(v));
}
template <class T>
std::string rsDigest(const T& v) {
  return rsDigestOfText(rsEncode(v));
}
template <class T>
bool rsSame(const T& a, const T& b) {
  return rsEncode(a) == rsEncode(b);
}

// A 64-bit float: any number (integers converted), else the type error with "f64".
legacycodec::Decoder rsFloat(double& target);
// Accepts every value and leaves the target as it is.
legacycodec::Decoder rsIgnore();

template <class T>
legacycodec::Decoder rsDecoder(T& t);

namespace rs_detail {

template <class F, class M>
void addField(std::vector<legacycodec::Field>& fields, const F& f, M& member) {
  if constexpr (rsEnum<M>) {
    if (auto d = defaultVariant<M>()) member = *d;
  }
  std::string key(f.key);
  if (f.markers & kRsDefault) {
    fields.push_back(legacycodec::withDefault(std::move(key), rsDecoder(member)));
  } else if (isOptional<M>::value || std::is_same_v<M, legacycodec::Any>) {
    fields.push_back(legacycodec::Option(std::move(key), rsDecoder(member)));
  } else {
    fields.push_back(legacycodec::Required(std::move(key), rsDecoder(member)));
  }
}


template <class T>
legacycodec::Decoder recordDecoder(T& t) {
  return [&t](const legacycodec::Any& v) -> base::Status {
    t = T{};
    std::vector<legacycodec::Field> fields;
    std::apply(
        [&](const auto&... f) {
          ((keyed(f.key) ? (addField(fields, f, t.*(f.member)), 0) : 0), ...);
        },
        rsRecord<T>::kFields);
    static const std::string name = recordName(rsRecord<T>::kTypeName);
    return legacycodec::DecodeStruct(v, name, !rsOpen<T>(), fields);
  };
}

}  // namespace rs_detail

// The decoder of one value of T, bound to t (which must outlive it).
template <class T>
legacycodec::Decoder rsDecoder(T& t) {
  using namespace rs_detail;
  if constexpr (rsEnum<T>) {
    return [&t](const legacycodec::Any& v) -> base::Status {
      static const std::vector<std::string_view> names(variants<T>().begin(), variants<T>().end());
      MOLVEK_ASSIGN_OR_RETURN(std::size_t index, legacycodec::DecodeVariant(v, names));
      t = static_cast<T>(index);
      return base::OkStatus();
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    return legacycodec::Bool(t);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return legacycodec::Uint(t, "u32", legacycodec::kU32Max);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return legacycodec::Uint(t, "u64", legacycodec::kU64Max);
  } else if constexpr (std::is_same_v<T, double>) {
    return rsFloat(t);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return legacycodec::String(t);
  } else if constexpr (isOptional<T>::value) {
    using U = typename T::value_type;
    return legacycodec::decOptStruct<U>(t, [](U& u) { return rsDecoder(u); });
  } else if constexpr (isVector<T>::value) {
    using U = typename T::value_type;
    return legacycodec::Vec<U>(t, [](U& u) { return rsDecoder(u); });
  } else if constexpr (std::is_same_v<T, legacycodec::Any>) {
    return legacycodec::decAny(t);
  } else if constexpr (rsRecordType<T>) {
    return recordDecoder(t);
  } else {
    return rsIgnore();
  }
}

// Decodes a parsed value into target; the error is one of legacycodec's texts. On failure the
// target holds a partial value: decode into a fresh record and drop it.
template <class T>
base::Status rsDecode(const legacycodec::Any& v, T& target) {
  return rsDecoder(target)(v);
}

template <class T>
base::Status rsDecodeText(std::string_view text, T& target) {
  MOLVEK_ASSIGN_OR_RETURN(legacycodec::Any v, legacycodec::Parse(text));
  return rsDecode(v, target);
}

}  // namespace molvek::memory

#define MOLVEK_RS_ENUM(E, DEFAULT, ...)                                                     \
  template <>                                                                               \
  struct molvek::memory::rsEnumTraits<molvek::memory::E> {                                  \
    static constexpr auto kVariants = std::to_array<std::string_view>({__VA_ARGS__});        \
    static constexpr int kDefault = DEFAULT;                                                \
  }

#define MOLVEK_RS_RECORD(T, ...)                                    \
  template <>                                                       \
  struct molvek::memory::rsRecord<molvek::memory::T> {              \
    using R = molvek::memory::T;                                    \
    static constexpr std::string_view kTypeName = #T;               \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);   \
  }
