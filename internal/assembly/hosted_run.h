// The budget policy of hosted and headless runs, read from the `run_policy` parameter.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/kernel/headless.h"

namespace molvek::assembly {

// The defaults of the surface with the members the parameter gives; blank or null: the
// "interactive-chat" defaults. FinalizerMaxTokens is left 0 (the headless run reads it).
base::Result<kernel::RunPolicy> parseRunPolicy(std::string_view raw);

}  // namespace molvek::assembly
