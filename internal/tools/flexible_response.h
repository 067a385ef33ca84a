// The reply of a tool that runs elsewhere (an HTTP endpoint, a host answering through the
// mailbox) as a tool result, whichever of the forms it came in: never an error of its own, a
// reply that is no result reads as its text.
//
//   ToolResult r = decodeFlexibleToolResponse(R"({"content":"done","is_error":false})");
#pragma once

#include <string_view>

#include "internal/tools/tool.h"

namespace molvek::tools {

// A reply (trimmed) as a result: plain text, or a structured result with `content`
// (a string, a list of blocks or any JSON value), `is_error`, `outcome` and `details`.
// HTTP tools read their endpoint's reply with it, the mailbox a host's tool result.
ToolResult decodeFlexibleToolResponse(std::string_view reply);

}  // namespace molvek::tools
