// The cloud connector routes' helpers, shared with their tests.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

// The service's reply data trimmed, with a line break; {"ok":true} when there is none.
void writeConnectorRawJSON(base::ResponseWriter& w, int status, std::string_view raw);
// A service error answers its status (502 when none) and code (connector_error when none);
// ErrUnauthenticated 401, ErrUnavailable 503, anything else 502 connector_service_unavailable.
void writeConnectorError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
