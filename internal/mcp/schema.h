// Hygiene of the input schemas MCP servers list: identification and comment keywords go,
// regular expressions outside the accepted dialect go, and a schema that is not an object, is
// too large or too deep, or uses dynamic referencing becomes the open object schema; what
// remains must pass a small structural subset of JSON Schema.
//
//   auto schema = sanitizeListedSchema(raw_input_schema);   // the cleaned object, or the
//   if (!schema) ...                                        // "input schema is not valid ..." text
//
// The limits, the removed keywords and the regular-expression dialect are the model-request
// hygiene's (provider/schema_hygiene.h). What differs: MCP schemas are decoded documents
// (numbers as 64-bit floats), sized by their sorted, HTML-escaped encoding, an absent or
// undecodable schema becomes the open object, and the result is validated.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/provider/schema_hygiene.h"

namespace molvek::mcp {

// A listed schema text longer than this reads as the open schema without being parsed: its
// cleaned form could not fit the schema limit even when the text is pretty-printed. Listings
// keep no text past it.
inline constexpr std::size_t kMaxListedSchemaTextBytes = 8 * provider::kMaxToolSchemaBytes;

// Why a listed schema text of `bytes` bytes, past kMaxListedSchemaTextBytes, reads as the open
// schema: the check's schema_issue and the listing's log line.
std::string droppedSchemaIssue(std::size_t bytes);

// {"type":"object","properties":{}}
boost::json::object unconstrainedObject();

base::Result<boost::json::object> sanitizeListedSchema(std::string_view raw);
// nullptr stands for an absent schema.
boost::json::object sanitizeToolSchema(const boost::json::value* schema);
int schemaDepth(const boost::json::value& v);
// The deepest bracket nesting of a JSON text, strings skipped; no recursion, so a hostile
// document of any depth is measured before anything is built from it.
int bracketDepth(std::string_view s);
// Why a JSON text nested past what the readers take was refused, naming that depth; none
// within it.
std::optional<std::string> nestingRefusal(std::string_view text);
// Cleans v in place; true when dynamic referencing was found (the cleaning then stopped).
bool sanitizeValue(boost::json::value& v);
std::optional<std::string> normalizeRegex(std::string_view pattern);
bool regexDialectIssue(std::string_view pattern);

base::Status validateToolSchema(const boost::json::object& schema);
base::Status validateSchemaNode(const boost::json::value& node);

// A value as Go's %v prints a decoded JSON value ("map[a:1]", "[x y]", "<nil>", "1e+06").
std::string formatValue(const boost::json::value& v);

}  // namespace molvek::mcp
