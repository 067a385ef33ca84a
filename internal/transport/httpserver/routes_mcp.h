// The MCP connector routes' error answer, shared with their tests.
#pragma once

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

// An MCP operation's error: a known code answers its status, any other MCP_ code 400, else
// 500 MCP_OAUTH_INTERNAL; the message is the error's whole text.
void writeMcpOAuthError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
