// The browser bridge of a build without one: always stopped, it refuses to restart and
// publishes nothing, while its subscriptions behave as a real bridge's do.
#pragma once

#include <memory>
#include <string_view>

#include "internal/browserbridge/service.h"

namespace molvek::browserbridge {

std::shared_ptr<Service> NewPlaceholderService();

}  // namespace molvek::browserbridge
