// The session manager as the run handler's SessionStore.
#pragma once

#include <memory>

#include "internal/assembly/handler.h"
#include "internal/session/manager.h"

namespace molvek::assembly {

std::shared_ptr<SessionStore> NewManagerSessionStore(std::shared_ptr<session::Manager> manager);

}  // namespace molvek::assembly
