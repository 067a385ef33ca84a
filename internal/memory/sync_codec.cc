/*
 * Does the part of strict decoding that needs no record type: passing over one value, and
 * splitting an object into raw member texts that decodeStrict searches for missing or null members
 * before the typed decode.
 */
#include "internal/memory/sync_codec.h"

namespace molvek::memory::strict_detail {

base::Status skipValue(base::JsonReader& r) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
  (void)raw;
  return {};
}

namespace {

const char* typeName(base::JsonType t) {
  switch (t) {
    case base::JsonType::kBool: return "boolean";
    case base::JsonType::kNumber: return "number";
    case base::JsonType::kString: return "string";
    case base::JsonType::kArray: return "array";
    default: return "value";
  }
}

}  // namespace

// A repeated key stays in the list as often as it occurs, in text order, so decodeStrict,
// searching from the back, judges its last value. A null text gives an empty list, which makes the
// first required name count as missing.
base::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text) {
  base::JsonReader r(text);
  std::vector<std::pair<std::string, std::string>> members;
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
  if (type == base::JsonType::kNull) {
    MOLVEK_RETURN_IF_ERROR(r.ReadNull());
  } else if (type != base::JsonType::kObject) {
    return base::Unexpected(base::Error(std::string("invalid type: ") + typeName(type) + ", expected a JSON object"));
  } else {
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    for (;;) {
      std::string_view key;
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) break;
      std::string name(key);
      MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
      members.emplace_back(std::move(name), std::string(raw));
    }
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return members;
}

}  // namespace molvek::memory::strict_detail
