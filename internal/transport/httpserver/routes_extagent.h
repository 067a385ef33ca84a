// What the external-agent and computer-use routes share, and their error answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

inline constexpr std::size_t kAutomationBodyLimit = std::size_t{1} << 20;

// The first JSON value of a body of at most kAutomationBodyLimit bytes, as sent (what
// follows it is not looked at); "" for an empty body; nothing once 400 invalid_json with
// prefix and the reader's error was answered.
std::optional<std::string> readFirstJSONValue(base::ResponseWriter& w, base::ServerRequest& r,
                                              std::string_view prefix);

// The extagent error code chooses the status: 400 for a bad id, bad settings, a missing
// acknowledgement or the project-settings guard, 409 AGENT_UNAVAILABLE, 404
// INVOCATION_NOT_FOUND, else 500 external_agent_error; the message is the error's text.
void writeExternalAgentError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
