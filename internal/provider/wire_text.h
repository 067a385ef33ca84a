// A string of a request's conversation that the request's wire form writes as it stands. The
// wire form refers to the message that holds it instead of copying it, so that the body of a
// conversation with a long tool-call id is not built beside a second copy of the id:
//
//   anthropicContentBlockOut out{.type = "tool_use", .id = wireText(block.ID)};
//
// The messages must outlive the wire form, which lives only to be encoded.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"

namespace molvek::provider {

struct wireText {
  wireText() = default;
  explicit wireText(std::string_view text) : text(text) {}

  std::string_view text;
};

}  // namespace molvek::provider

namespace molvek::base {

// Written as the string it refers to; the wire forms are never read back.
template <>
struct JsonCodec<provider::wireText> {
  static void Write(JsonWriter& w, const provider::wireText& v) { w.StableString(v.text); }
  static bool IsEmpty(const provider::wireText& v) { return v.text.empty(); }
  static std::string TypeName() { return "string"; }
};

}  // namespace molvek::base
