/*
 * Turns a parsed value tree into typed C++ targets, with errors that say what was expected. Small
 * factories build Decoder closures holding a reference to their target, so the target must outlive
 * its decoder; Required, Option and withDefault pair a decoder with a name and a rule for absence.
 * DecodeStruct runs such fields over an object or, where allowed, a list, while DecodeVariant and
 * decodeAdjacent read enums. The first error ends decoding, and targets written before it keep
 * their new values.
 */
#include "internal/legacycodec/decode.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/number.h"

namespace molvek::legacycodec {
namespace {

std::string PluralElements(std::size_t n) {
  if (n == 1) return "1 element";
  return std::to_string(n) + " elements";
}

base::Error TooManyElements(std::size_t n) {
  return base::Errorf("invalid length %d, expected fewer elements in array", n);
}

base::Error InvalidInteger(const std::string& integer, std::string_view expected) {
  return base::Error("invalid value: integer `" + integer + "`, expected " + std::string(expected));
}

// Null is refused like any other non-number, so the optional decoders test for it first. An
// integer out of range is an invalid value, while a float is a type error: with max 255 and
// expected "u8", 300 gives "invalid value: integer 300, expected u8", the number in backticks.
base::Result<std::uint64_t> ReadUint(const Any& v, std::string_view expected, std::uint64_t max) {
  const Number* n = v.AsNumber();
  if (n == nullptr) return std::unexpected(TypeErr(v, expected));
  const NumberClass c = ClassifyNumber(n->text);
  switch (c.kind) {
    case NumKind::kUnsigned:
      if (c.u > max) return std::unexpected(InvalidInteger(std::to_string(c.u), expected));
      return c.u;
    case NumKind::kSigned:
      return std::unexpected(InvalidInteger(std::to_string(c.i), expected));
    case NumKind::kFloat:
      break;
  }
  return std::unexpected(TypeErr(v, expected));
}

template <class T>
Decoder UintInto(T& target, std::string expected, std::uint64_t max) {
  // A caller's bound wider than the target still never truncates.
  max = std::min<std::uint64_t>(max, std::numeric_limits<T>::max());
  return [&target, expected = std::move(expected), max](const Any& v) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(std::uint64_t u, ReadUint(v, expected, max));
    // The clamp on max makes this cast lossless, and a failed read has already returned, leaving
    // the target as it was.
    target = static_cast<T>(u);
    return base::OkStatus();
  };
}

template <class T>
Decoder OptUintInto(std::optional<T>& target, std::string expected, std::uint64_t max) {
  // The same clamp as in UintInto: for a 32-bit target and a larger bound, 4294967296 is refused
  // instead of being stored as 0.
  max = std::min<std::uint64_t>(max, std::numeric_limits<T>::max());
  return [&target, expected = std::move(expected), max](const Any& v) -> base::Status {
    // An explicit null clears what the target held; an absent object member never reaches the
    // decoder, so the old value stays.
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    MOLVEK_ASSIGN_OR_RETURN(std::uint64_t u, ReadUint(v, expected, max));
    target = static_cast<T>(u);
    return base::OkStatus();
  };
}

// A string or boolean member; an optional one also takes null, which stores nullopt.
template <class Target, class T>
Decoder ScalarInto(Target& target, const T* (Any::*get)() const, const char* expected) {
  return [&target, get, expected](const Any& v) -> base::Status {
    // Compiled only for optional targets, since a plain string or bool has no reset(). For those,
    // null falls through to the type error below.
    if constexpr (!std::is_same_v<Target, T>) {
      if (v.IsNull()) {
        target.reset();
        return base::OkStatus();
      }
    }
    const T* x = (v.*get)();
    if (x == nullptr) return std::unexpected(TypeErr(v, expected));
    target = *x;
    return base::OkStatus();
  };
}

}  // namespace

Field Required(std::string name, Decoder dec) { return Field{std::move(name), false, false, std::move(dec)}; }

// May be missing from an object, but not from a list, where position gives the meaning and only a
// Default field may be left off.
Field Option(std::string name, Decoder dec) { return Field{std::move(name), true, false, std::move(dec)}; }

// May be missing from an object or from the end of a list. Its decoder is then not run, so the
// caller must set the default in the target beforehand.
Field withDefault(std::string name, Decoder dec) { return Field{std::move(name), true, true, std::move(dec)}; }

Decoder String(std::string& target) { return ScalarInto(target, &Any::AsString, "a string"); }

Decoder OptString(std::optional<std::string>& target) { return ScalarInto(target, &Any::AsString, "a string"); }

Decoder Bool(bool& target) { return ScalarInto(target, &Any::AsBool, "a boolean"); }

Decoder decOptBool(std::optional<bool>& target) { return ScalarInto(target, &Any::AsBool, "a boolean"); }

Decoder decInt64(std::int64_t& target) {
  return [&target](const Any& v) -> base::Status {
    const Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(TypeErr(v, "i64"));
    const NumberClass c = ClassifyNumber(n->text);
    switch (c.kind) {
      case NumKind::kSigned:
        target = c.i;
        return base::OkStatus();
      case NumKind::kUnsigned:
        // Checked before the cast, which would wrap: 9223372036854775807 is the largest value
        // accepted, and one more is an invalid integer.
        if (c.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(InvalidInteger(std::to_string(c.u), "i64"));
        }
        target = static_cast<std::int64_t>(c.u);
        return base::OkStatus();
      case NumKind::kFloat:
        break;
    }
    return std::unexpected(TypeErr(v, "i64"));
  };
}

// Accepts integers as well as floats. Integers beyond 2^53 may be rounded by the conversion:
// 9007199254740993 becomes 9007199254740992.
Decoder decOptFloat(std::optional<double>& target) {
  return [&target](const Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    const Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(TypeErr(v, "f64"));
    const NumberClass c = ClassifyNumber(n->text);
    switch (c.kind) {
      case NumKind::kUnsigned: target = static_cast<double>(c.u); break;
      case NumKind::kSigned: target = static_cast<double>(c.i); break;
      case NumKind::kFloat: target = c.f; break;
    }
    return base::OkStatus();
  };
}

// Takes a value of any kind, null included, and cannot report an error; checking the content is
// left to whoever reads the target.
Decoder decAny(Any& target) {
  return [&target](const Any& v) -> base::Status {
    target = v;
    return base::OkStatus();
  };
}

Decoder Uint(std::uint64_t& target, std::string expected, std::uint64_t max) {
  return UintInto(target, std::move(expected), max);
}

Decoder Uint(std::uint32_t& target, std::string expected, std::uint64_t max) {
  return UintInto(target, std::move(expected), max);
}

Decoder OptUint(std::optional<std::uint64_t>& target, std::string expected, std::uint64_t max) {
  return OptUintInto(target, std::move(expected), max);
}

Decoder OptUint(std::optional<std::uint32_t>& target, std::string expected, std::uint64_t max) {
  return OptUintInto(target, std::move(expected), max);
}

base::Error UnknownField(std::string_view key, const std::vector<Field>& fields) {
  // Worded separately because the list of expected names would be empty.
  if (fields.empty()) return base::Error("unknown field `" + std::string(key) + "`, there are no fields");
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const Field& f : fields) names.push_back(f.Name);
  return base::Error("unknown field `" + std::string(key) + "`, expected " + Backticked(names));
}

// Objects match fields by name, lists by position, so the order of fields matters for both lists
// and error messages. When allowSeq is false, a list gets the same type error as a scalar.
base::Status DecodeStruct(const Any& v, std::string_view kind, bool deny, const std::vector<Field>& fields,
                          bool allowSeq, bool foldCase) {
  if (const Object* o = v.AsObject()) {
    std::vector<bool> seen(fields.size(), false);
    // Members are kept in byte order of their keys, the order the keys are walked in.
    for (const auto& [key, val] : *o) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].Name != key) ++i;
      // An exact name wins over a folded one. With folding, two keys can reach the same field:
      // "Name" sorts before "name", so both are decoded and the value of "name" stays.
      if (i == fields.size() && foldCase) {
        i = 0;
        while (i < fields.size() && !base::EqualFold(fields[i].Name, key)) ++i;
      }
      if (i == fields.size()) {
        if (deny) return std::unexpected(UnknownField(key, fields));
        continue;
      }
      MOLVEK_RETURN_IF_ERROR(fields[i].Dec(val));
      seen[i] = true;
    }
    // Runs after every member was decoded, so a bad value is reported ahead of a missing field,
    // and the first missing one in declared order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].Optional) {
        return std::unexpected(base::Error("missing field `" + fields[i].Name + "`"));
      }
    }
    return base::OkStatus();
  }
  if (const List* list = allowSeq ? v.AsList() : nullptr) {
    // Walks the fields, not the list, so each field past the end is checked for a default. With
    // three fields and two elements, a third field made by Option fails with "invalid length 2".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < list->size()) {
        MOLVEK_RETURN_IF_ERROR(fields[i].Dec((*list)[i]));
      } else if (!fields[i].Default) {
        return std::unexpected(base::Errorf("invalid length %d, expected %s with %s", i, kind,
                                            PluralElements(fields.size())));
      }
    }
    if (list->size() > fields.size()) {
      // The detail carries both counts so that asBuffered can reword this error later without
      // parsing its text.
      auto extra = std::make_shared<seqExtraError>();
      extra->total = list->size();
      extra->consumed = fields.size();
      return std::unexpected(TooManyElements(list->size()).WithDetail(std::move(extra)));
    }
    return base::OkStatus();
  }
  return std::unexpected(TypeErr(v, kind));
}

// Returns the index into variants, so callers depend on their order. A variant is given as a
// string or as an object whose single key is the name and whose value is null.
base::Result<std::size_t> DecodeVariant(const Any& v, const std::vector<std::string_view>& variants) {
  auto index = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return variants.size();
  };
  std::string_view name;
  if (const std::string* s = v.AsString()) {
    name = *s;
  } else if (const Object* o = v.AsObject()) {
    if (o->size() != 1) return std::unexpected(base::Error("invalid value: map, expected map with a single key"));
    const auto& [key, val] = *o->begin();
    name = key;
    // Only a known name has its value checked; an unknown one goes on to the unknown variant
    // error, whatever its value.
    if (index(name) < variants.size() && !val.IsNull()) return std::unexpected(TypeErr(val, "unit"));
  } else {
    return std::unexpected(TypeErr(v, "string or map"));
  }
  const std::size_t i = index(name);
  if (i == variants.size()) {
    return std::unexpected(base::Error("unknown variant `" + std::string(name) + "`, expected " + Backticked(variants)));
  }
  return i;
}

// Rewords only errors carrying the extra-elements detail and passes others through. Five elements
// for three fields become "invalid length 5, expected 3 elements in sequence".
base::Error asBuffered(const base::Error& err) {
  const seqExtraError* extra = base::As<seqExtraError>(err);
  if (extra == nullptr) return err;
  return base::Errorf("invalid length %d, expected %s in sequence", extra->total, PluralElements(extra->consumed));
}

// Reads a tag and its content from an object or a two-element list. The last argument to content
// is false for the object form and true for the list form; other object keys are ignored.
base::Status decodeAdjacent(const Any& v, std::string_view name, std::string_view tag_key, std::string_view content_key,
                            const std::vector<std::string_view>& variants, const AdjacentContentDecoder& content) {
  if (const Object* o = v.AsObject()) {
    std::optional<std::size_t> variant;
    const Any* met = nullptr;
    // Members are kept in byte order of their keys, the order the keys are walked in.
    for (const auto& [key, val] : *o) {
      if (key == tag_key) {
        MOLVEK_ASSIGN_OR_RETURN(variant, DecodeVariant(val, variants));
        // Content whose key sorts before the tag's, as "content" does before "type", was only
        // remembered and is decoded now that the variant is known.
        if (met != nullptr) {
          if (base::Status st = content(*variant, *met, false); !st) return std::unexpected(asBuffered(st.error()));
        }
      } else if (key == content_key) {
        if (variant) {
          if (base::Status st = content(*variant, val, false); !st) return std::unexpected(asBuffered(st.error()));
        }
        // Set even when the content was just decoded, because the check after the loop uses it to
        // tell that the key was present.
        met = &val;
      }
    }
    // A missing tag is reported first, even if the content is missing too.
    if (!variant) return std::unexpected(base::Errorf("missing field `%s`", tag_key));
    if (met == nullptr) return std::unexpected(base::Errorf("missing field `%s`", content_key));
    return base::OkStatus();
  }
  if (const List* list = v.AsList()) {
    if (list->empty()) return std::unexpected(base::Errorf("invalid length 0, expected adjacently tagged enum %s", name));
    MOLVEK_ASSIGN_OR_RETURN(const std::size_t variant, DecodeVariant((*list)[0], variants));
    if (list->size() == 1) {
      return std::unexpected(base::Errorf("invalid length 1, expected adjacently tagged enum %s", name));
    }
    MOLVEK_RETURN_IF_ERROR(content(variant, (*list)[1], true));
    // Checked last, so an error in the tag or content takes precedence over surplus elements, and
    // the content target is already written when this fails.
    if (list->size() > 2) return std::unexpected(TooManyElements(list->size()));
    return base::OkStatus();
  }
  return std::unexpected(TypeErr(v, "adjacently tagged enum " + std::string(name)));
}

}  // namespace molvek::legacycodec
