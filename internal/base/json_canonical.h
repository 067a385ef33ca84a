// The canonical form of a JSON text, which tool schemas and tool-call inputs take before they
// reach a model or a comparison:
//
//   CanonicalJSON(R"( {"b": 1.50, "a": [1e2]} )")   {"a":[100],"b":1.5}
//   CanonicalJSON("  null ")                        {"type":"object","properties":{}}
//   CanonicalJSON("{broken")                        {broken   (kept, trimmed)
//
// The text is decoded as Go decodes into an interface{} (every number a float64, the last
// of repeated keys kept, invalid UTF-8 replaced) and written again compactly with sorted
// keys, Go's float form and no HTML escaping. It never fails.
#pragma once

#include <string_view>

#include "internal/base/json_record.h"

namespace molvek::base {

// The schema of a tool that takes no parameters; also the canonical form of blank and null.
inline constexpr std::string_view kEmptyObjectSchema = R"({"type":"object","properties":{}})";

RawJSON CanonicalJSON(std::string_view raw);

}  // namespace molvek::base
