// A small JSON Schema validator for the keywords of the declarative-interface (A2UI) input
// schema: $ref (local), type, const, enum, not, oneOf, minimum, required, properties,
// additionalProperties, minItems, maxItems, items, minLength, maxLength and pattern. It
// answers valid or invalid only.
//
//   auto schema = DecodeJSONValue(schema_text);
//   auto value = DecodeJSONValue(payload);
//   bool ok = SchemaObjectValid(*schema->AsMap(), *value, *schema->AsMap());
//
// Unknown keywords and keywords of the wrong kind are ignored; unresolved references and
// patterns that do not compile make a value invalid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/tools/legacy_compat.h"

namespace re2 {
class RE2;
}

namespace molvek::tools {

// Whether value satisfies schema; $ref is resolved against root.
bool SchemaObjectValid(const JSONMap& schema, const JSONValue& value, const JSONMap& root);

// What a local reference ("#", "#/$defs/Id") names: the root itself or a value inside it.
struct RefTarget {
  bool found = false;
  const JSONMap* root = nullptr;     // set when the reference names the root
  const JSONValue* value = nullptr;  // set when it names a member
};
RefTarget ResolveLocalRef(const JSONMap& root, std::string_view ref);
// One JSON Pointer segment with its escapes undone: "~1" to "/", then "~0" to "~".
std::string UnescapePointerSegment(std::string_view segment);
// A string type names the value's kind; a list matches when any of its strings does; any
// other kind matches every value.
bool SchemaTypeMatches(const JSONValue& type, const JSONValue& value);
bool JSONTypeIs(std::string_view type, const JSONValue& value);
// Deep equality; numbers by value (1, 1.0 and 1e0 are equal).
bool JSONValuesEqual(const JSONValue& a, const JSONValue& b);
// A number keyword cut toward zero and clamped to int64; nullopt when absent or no number.
std::optional<std::int64_t> SchemaIntField(const JSONMap& schema, std::string_view keyword);
// The compiled pattern from the process-wide cache; nullptr when it does not compile (not
// cached, so the next check tries again).
std::shared_ptr<const re2::RE2> CompileSchemaPattern(std::string_view pattern);

}  // namespace molvek::tools
