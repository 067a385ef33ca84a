// Requests that reach a loopback sign-in callback listener.
#pragma once

#include <string_view>

#include "internal/base/http_common.h"

namespace molvek::base {

// A browser reaches a loopback sign-in callback by a top-level navigation to the address it
// was sent to; a script or a sub-resource of some web page (an Origin, a Sec-Fetch-Mode other
// than navigate, a Sec-Fetch-Dest other than document), or a request under another host name
// (DNS rebinding), is not the sign-in. `host` is the request's Host value.
bool IsForeignCallbackRequest(const HttpHeaders& h, std::string_view host, int port);

}  // namespace molvek::base
