// The permission route group: the desktop host reads and steers the engine's permission
// runtime (policies, sandbox settings, the account of grants, classification and evaluation
// of host-side calls, grants, answers and holds of pending questions, denials). The routes
// keep no state; Server::registerPermissionRoutes mounts them in local mode.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace molvek::transport::httpserver {

// The exact bytes of the first JSON value of text (what follows it is not read); the reader's
// error otherwise, also for an empty text.
base::Result<std::string_view> firstJSONValue(std::string_view text);

}  // namespace molvek::transport::httpserver
