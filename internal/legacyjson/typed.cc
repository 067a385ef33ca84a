/*
 * Decodes JSON text directly into caller-owned records, without building a Value tree. Each De
 * function skips whitespace, looks at the next byte, and then either consumes a value of the
 * wanted type or returns an error naming what was found. Records, optionals and sequences hand the
 * decoder to a callback, which must consume exactly one value before control comes back to the
 * loop. Bracketed bodies run inside InContainer, which pairs enterContainer with leaveContainer.
 * The first error ends the decoding, and outputs may by then be partly filled.
 */
#include "internal/legacyjson/typed.h"

#include <array>

#include "internal/legacyjson/text.h"
#include "internal/legacyjson/writer.h"

namespace molvek::legacyjson {
namespace {

std::string Backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Which fields of a record were seen; inline for the records the programs declare.
class SeenFlags {
 public:
  explicit SeenFlags(size_t n) : n_(n) {
    // Up to 32 fields use the inline array and need no allocation; from 33 on the vector holds the
    // flags. get and set repeat this same test, so the three must change together.
    if (n > inline_.size()) spill_.assign(n, false);
  }
  bool get(size_t i) const { return n_ > inline_.size() ? spill_[i] : inline_[i]; }
  void set(size_t i) {
    if (n_ > inline_.size()) {
      spill_[i] = true;
    } else {
      inline_[i] = true;
    }
  }

 private:
  size_t n_;
  std::array<bool, 32> inline_{};
  std::vector<bool> spill_;
};

// Fills the fields by position. There is no required list here: an array must hold every field,
// even one an object could leave out. The loop stops after the last field without asking for
// another element, so a longer array is left to the endSeq check in InContainer.
ErrorPtr structFromSeq(Decoder& d, std::string_view name, std::span<const std::string_view> fields,
                       const FieldFn& field) {
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    bool has = false;
    if (auto err = d.hasNextElement(&first, &has)) return err;
    if (!has) {
      // With three fields and the array [1,2], i is 2 when the elements run out, so the message
      // reads "invalid length 2" and "with 3 elements".
      return Decoder::Custom("invalid length " + std::to_string(i) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(fields.size()) +
                             " elements");
    }
    if (auto err = field(d, i)) return err;
  }
  return nullptr;
}

// Members may come in any order. Unknown keys are skipped and may repeat, a known key may occur
// once, and missing required fields are looked for only when the object ends. required must be at
// least as long as fields, since both are read with the same index.
ErrorPtr structFromMap(Decoder& d, std::span<const std::string_view> fields,
                       std::span<const bool> required, const FieldFn& field) {
  SeenFlags seen(fields.size());
  bool first = true;
  for (;;) {
    bool has = false;
    if (auto err = d.hasNextKey(&first, &has)) return err;
    if (!has) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // The first missing field in declaration order is the one reported, whatever the order of
        // the members.
        if (required[i] && !seen.get(i)) {
          return Decoder::Custom("missing field " + Backquoted(fields[i]));
        }
      }
      return nullptr;
    }
    d.eat();  // the key's opening quote
    std::string key;
    if (auto err = d.parseStr(&key)) return err;
    // One past the last field stands for an unknown key.
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) {
        index = i;
        break;
      }
    }
    // Tested before the colon and the value are read, so a repeated key is reported even when what
    // follows it is malformed.
    if (index < fields.size() && seen.get(index)) {
      return Decoder::Custom("duplicate field " + Backquoted(key));
    }
    if (auto err = d.parseObjectColon()) return err;
    if (index == fields.size()) {
      // The value still has to be consumed, or the next hasNextKey would start in the middle of
      // this member.
      if (auto err = d.IgnoreValue()) return err;
      continue;
    }
    seen.set(index);
    if (auto err = field(d, index)) return err;
  }
}

// Runs the body of a container whose opening bracket is at the current place, then its closing
// check, which runs also after a failure; the first failure wins.
template <typename Body>
ErrorPtr InContainer(Decoder& d, bool sequence, Body body) {
  // A refused entry returns with the bracket uneaten and without leaveContainer; once entry
  // succeeds, leaveContainer runs whether the body fails or not.
  if (auto err = d.enterContainer()) return err;
  d.eat();
  ErrorPtr err = body();
  ErrorPtr end_err = sequence ? d.endSeq() : d.endMap();
  d.leaveContainer();
  return d.fixPosition(err ? std::move(err) : std::move(end_err));
}

// The opening quote must already be eaten. Names match by exact bytes, and *index is written only
// on a match.
ErrorPtr variantFromString(Decoder& d, std::span<const std::string_view> variants, int* index) {
  std::string s;
  if (auto err = d.parseStr(&s)) return err;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == s) {
      *index = static_cast<int>(i);
      return nullptr;
    }
  }
  return Decoder::Custom("unknown variant " + Backquoted(s) + ", expected " +
                         expectedVariants(variants));
}

// Reads the rest of an object after its opening brace: one variant name, a colon, null and the
// closing brace. A second member fails at its comma with "expected value".
ErrorPtr objectVariant(Decoder& d, std::span<const std::string_view> variants, int* index) {
  int c = d.parseWhitespace();
  if (c == '}') return d.peekErr("expected value");
  if (c == -1) return d.peekErr("EOF while parsing an object");
  if (c != '"') return d.peekErr("key must be a string");
  d.eat();
  if (auto err = d.fixPosition(variantFromString(d, variants, index))) return err;
  if (auto err = d.parseObjectColon()) return err;
  c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  // A payload other than null is reported by its type: {"a":1} gives "invalid type: integer `1`,
  // expected unit" when a is a variant.
  if (c != 'n') return peekInvalidType(d, "unit");
  d.eat();
  if (auto err = d.parseIdent("ull")) return err;
  c = d.parseWhitespace();
  if (c == '}') {
    d.eat();
    return nullptr;
  }
  if (c == -1) return d.errCode("EOF while parsing an object");
  return d.errCode("expected value");
}

}  // namespace

// The wording depends on the count: "`a`", "`a` or `b`", then "one of `a`, `b`, `c`".
std::string expectedVariants(std::span<const std::string_view> variants) {
  switch (variants.size()) {
    case 0: return "no variants";
    case 1: return Backquoted(variants[0]);
    case 2: return Backquoted(variants[0]) + " or " + Backquoted(variants[1]);
    default: break;
  }
  std::string out = "one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += Backquoted(variants[i]);
  }
  return out;
}

ErrorPtr numberInvalidType(const Number& n, std::string_view expected) {
  switch (n.Kind) {
    case numKind::numU64:
      return Decoder::Custom("invalid type: integer `" + std::to_string(n.U) + "`, expected " +
                             std::string(expected));
    case numKind::numI64:
      return Decoder::Custom("invalid type: integer `" + std::to_string(n.I) + "`, expected " +
                             std::string(expected));
    case numKind::numF64:
      break;
  }
  std::string f;
  // Uses the writer's float form, so a whole double such as 2.0 appears as `2.0` and can be told
  // from an integer.
  AppendFloat(f, n.F);
  return Decoder::Custom("invalid type: floating point `" + f + "`, expected " +
                         std::string(expected));
}

// Expects the decoder at the first byte of the value, with whitespace already skipped. Scalars are
// consumed, as strings and numbers are quoted in the message; a malformed scalar therefore returns
// its own parse error instead of the mismatch. Arrays and objects are named from their bracket
// alone and stay unread.
ErrorPtr peekInvalidType(Decoder& d, std::string_view expected) {
  const std::string want(expected);
  int c = d.peek();
  ErrorPtr err;
  switch (c) {
    case '"': {
      d.eat();
      std::string s;
      if (auto parse_err = d.parseStr(&s)) return parse_err;
      err = Decoder::Custom("invalid type: string " + StrDebug(s) + ", expected " + want);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      // parseInteger takes the sign as a flag, so the minus is eaten first.
      if (!positive) d.eat();
      Number n;
      if (auto parse_err = d.parseInteger(positive, &n)) return parse_err;
      err = numberInvalidType(n, expected);
      break;
    }
    case '[':
      err = Decoder::Custom("invalid type: sequence, expected " + want);
      break;
    case '{':
      err = Decoder::Custom("invalid type: map, expected " + want);
      break;
    case 't':
    case 'f':
    case 'n': {
      d.eat();
      std::string_view rest = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
      if (auto parse_err = d.parseIdent(rest)) return parse_err;
      std::string_view what = c == 't'   ? "boolean `true`"
                              : c == 'f' ? "boolean `false`"
                                         : "null";
      err = Decoder::Custom("invalid type: " + std::string(what) + ", expected " + want);
      break;
    }
    default:
      // End of input lands here too, so the callers in this file test for -1 beforehand to give
      // the EOF message.
      return d.peekErr("expected value");
  }
  return d.fixPosition(std::move(err));
}

ErrorPtr DeString(Decoder& d, std::string* out) {
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c != '"') return peekInvalidType(d, "a string");
  d.eat();
  return d.parseStr(out);
}

// A number that does not fit is an "invalid value", while a floating-point one is an "invalid
// type", even when it is whole. *out is written only on success.
ErrorPtr DeU32(Decoder& d, uint32_t* out) {
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return peekInvalidType(d, "u32");
  bool positive = c != '-';
  if (!positive) d.eat();
  Number n;
  if (auto err = d.parseInteger(positive, &n)) return err;
  switch (n.Kind) {
    case numKind::numU64:
      // The bound is 2^32: 4294967295 is accepted and 4294967296 is refused.
      if (n.U < 4294967296ULL) {
        *out = static_cast<uint32_t>(n.U);
        return nullptr;
      }
      return d.fixPosition(Decoder::Custom("invalid value: integer `" + std::to_string(n.U) +
                                           "`, expected u32"));
    case numKind::numI64:
      return d.fixPosition(Decoder::Custom("invalid value: integer `" + std::to_string(n.I) +
                                           "`, expected u32"));
    case numKind::numF64:
      break;
  }
  return d.fixPosition(numberInvalidType(n, "u32"));
}

ErrorPtr DeStruct(Decoder& d, std::string_view name, std::span<const std::string_view> fields,
                  std::span<const bool> required, const FieldFn& field) {
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c == '[') return InContainer(d, true, [&] { return structFromSeq(d, name, fields, field); });
  if (c == '{') {
    return InContainer(d, false, [&] { return structFromMap(d, fields, required, field); });
  }
  return peekInvalidType(d, "struct " + std::string(name));
}

// Any value starting with n is taken as null, so the callback never sees one. End of input goes to
// the callback, which has to report it. On an error *present keeps its earlier value.
ErrorPtr DeOptional(Decoder& d, const ElementFn& element, bool* present) {
  if (d.parseWhitespace() == 'n') {
    d.eat();
    if (auto err = d.parseIdent("ull")) return err;
    *present = false;
    return nullptr;
  }
  if (auto err = element(d)) return err;
  *present = true;
  return nullptr;
}

ErrorPtr DeSeq(Decoder& d, const ElementFn& element) {
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c != '[') return peekInvalidType(d, "a sequence");
  return InContainer(d, true, [&]() -> ErrorPtr {
    bool first = true;
    for (;;) {
      bool has = false;
      if (auto err = d.hasNextElement(&first, &has)) return err;
      if (!has) return nullptr;
      if (auto err = element(d)) return err;
    }
  });
}

ErrorPtr DeStringSeq(Decoder& d, std::vector<std::string>* out) {
  // Old contents go even if decoding then fails, and elements read before a failure stay in the
  // vector.
  out->clear();
  return DeSeq(d, [out](Decoder& dd) {
    std::string s;
    if (auto err = DeString(dd, &s)) return err;
    out->push_back(std::move(s));
    return ErrorPtr{};
  });
}

ErrorPtr DeStringMap(Decoder& d, std::map<std::string, std::string>* out) {
  out->clear();
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c != '{') return peekInvalidType(d, "a map");
  return InContainer(d, false, [&]() -> ErrorPtr {
    bool first = true;
    for (;;) {
      bool has = false;
      if (auto err = d.hasNextKey(&first, &has)) return err;
      if (!has) return nullptr;
      d.eat();
      std::string key;
      if (auto err = d.parseStr(&key)) return err;
      if (auto err = d.parseObjectColon()) return err;
      std::string value;
      if (auto err = DeString(d, &value)) return err;
      // A repeated key replaces the earlier value, unlike in DeStruct, where a repeated known
      // field is an error.
      out->insert_or_assign(std::move(key), std::move(value));
    }
  });
}

ErrorPtr DeEnum(Decoder& d, std::span<const std::string_view> variants, int* index) {
  *index = -1;
  int c = d.parseWhitespace();
  if (c == -1) return d.peekErr("EOF while parsing a value");
  if (c == '"') {
    d.eat();
    return d.fixPosition(variantFromString(d, variants, index));
  }
  if (c == '{') {
    if (auto err = d.enterContainer()) return err;
    d.eat();
    ErrorPtr err = objectVariant(d, variants, index);
    d.leaveContainer();
    // The name may have matched before a bad payload or a missing brace was found; the reset keeps
    // *index at -1 on every failure.
    if (err) *index = -1;
    return err;
  }
  return d.peekErr("expected value");
}

}  // namespace molvek::legacyjson
