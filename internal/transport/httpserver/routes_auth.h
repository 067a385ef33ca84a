// The account sign-in routes' error answer, shared with their tests.
#pragma once

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

// In order: a sign-in error answers its status (400 when none) and code ("auth_error" when
// none); ErrUnauthenticated 401 unauthenticated "not authenticated"; ErrUnavailable 503
// auth_unavailable with the whole text; anything else 500 auth_error.
void writeAuthError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
