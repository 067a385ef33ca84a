// Tool schema hygiene: what every wire driver does to its tool list before a model call.
//
//   std::vector<ToolSchema> tools = SanitizeToolSchemas(req.Tools);
//
// Tools with names outside [A-Za-z0-9_-]{1,64} are dropped; each input schema loses its
// identification and comment keywords and the regular expressions outside the accepted
// dialect, and falls back to the empty object schema when it is too large, too deep or uses
// dynamic references. A schema that needs no change comes back byte for byte.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/provider/messages.h"

namespace molvek::provider {

// Limits of one input schema: its compact text and its nesting depth.
inline constexpr std::size_t kMaxToolSchemaBytes = 65536;
inline constexpr int kMaxToolSchemaDepth = 24;

// Keywords that mean nothing to a model and are removed at every level, and the dynamic
// referencing keywords whose presence turns the whole schema into the open object schema.
inline constexpr std::array<std::string_view, 5> kRemovableSchemaKeywords = {"$schema", "$id", "$anchor",
                                                                             "$comment", "$vocabulary"};
inline constexpr std::array<std::string_view, 2> kUnsupportedSchemaKeywords = {"$dynamicAnchor", "$dynamicRef"};

std::vector<ToolSchema> SanitizeToolSchemas(const std::vector<ToolSchema>& tools);
base::RawJSON SanitizeToolInputSchema(const base::RawJSON& schema);

// The pattern with "\0" written as "\x00", or nullopt when it uses back-references,
// Unicode property classes, look-around or named groups.
std::optional<std::string> normalizeSchemaRegex(std::string_view pattern);
// True when the pattern uses a construct outside the accepted dialect.
bool scanSchemaRegexDialect(std::string_view pattern);

}  // namespace molvek::provider
