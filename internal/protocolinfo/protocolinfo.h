// The protocol-information methods: what context and privacy features this service speaks
// and what the records of the agent and context protocol look like. Their answers depend on
// neither params, configuration nor state, and they are the same in every mode.
//
//   context.capabilities  {"max_context_chars":48000,"per_request_refresh":true,...}
//   pii.capabilities      {"gateway_headers":true,"modes":["placeholder","pseudonymize"],...}
//   context.schema        the embedded schema document, compact
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"

namespace molvek::protocolinfo {

inline constexpr std::string_view kMethodContextCapabilities = "context.capabilities";
inline constexpr std::string_view kMethodContextSchema = "context.schema";
inline constexpr std::string_view kMethodPiiCapabilities = "pii.capabilities";

// Ceiling, in characters, on the total block content of one context frame.
inline constexpr std::int64_t kMaxContextChars = 48000;

// The schema document as embedded: indented JSON.
extern const std::string_view contextSchemaJSON;

protocol::Response HandleContextCapabilities(const protocol::Request& req);
protocol::Response HandlePiiCapabilities(const protocol::Request& req);
// -3 "invalid embedded context schema: %v" when the document does not decode.
protocol::Response HandleContextSchema(const protocol::Request& req);

// The document in its answered form (compact, as the envelope writes it), or why it does not
// decode.
base::Result<base::RawJSON> decodeContextSchema(std::string_view document);
// decodeContextSchema of the embedded document, done once per process; every call returns
// the same object.
const base::Result<base::RawJSON>& loadContextSchema();
// The answer for a loaded document.
protocol::Response contextSchemaResponse(const std::optional<std::string>& id,
                                         const base::Result<base::RawJSON>& loaded);

}  // namespace molvek::protocolinfo
