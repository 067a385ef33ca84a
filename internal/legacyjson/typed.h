// Typed decoders: JSON text straight into the programs' records, every mismatch with a fixed
// message and position.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/legacyjson/decoder.h"

namespace molvek::legacyjson {

// Decodes field `index` of a record at the decoder's current place.
using FieldFn = std::function<ErrorPtr(Decoder& d, size_t index)>;
// Decodes one element (or the value of an optional) at the decoder's current place.
using ElementFn = std::function<ErrorPtr(Decoder& d)>;

ErrorPtr DeString(Decoder& d, std::string* out);
ErrorPtr DeU32(Decoder& d, uint32_t* out);
// An object, or an array holding the fields in declaration order.
ErrorPtr DeStruct(Decoder& d, std::string_view name, std::span<const std::string_view> fields,
                  std::span<const bool> required, const FieldFn& field);
// null is absent; anything else goes to the callback.
ErrorPtr DeOptional(Decoder& d, const ElementFn& element, bool* present);
ErrorPtr DeSeq(Decoder& d, const ElementFn& element);
ErrorPtr DeStringSeq(Decoder& d, std::vector<std::string>* out);
ErrorPtr DeStringMap(Decoder& d, std::map<std::string, std::string>* out);
// A variant name as a string, or an object with one member naming it whose value is null.
ErrorPtr DeEnum(Decoder& d, std::span<const std::string_view> variants, int* index);

ErrorPtr peekInvalidType(Decoder& d, std::string_view expected);
ErrorPtr numberInvalidType(const Number& n, std::string_view expected);
std::string expectedVariants(std::span<const std::string_view> variants);

}  // namespace molvek::legacyjson
