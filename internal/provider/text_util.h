// Text helpers of the drivers, kept for the wire drivers that include them; they forward to
// internal/base/strings.h, which new code should use directly.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace molvek::provider {

// Go's strings.TrimSpace.
inline std::string_view TrimSpace(std::string_view s) { return base::TrimSpace(s); }
// ASCII lower case.
std::string ToLowerASCII(std::string_view s);

}  // namespace molvek::provider
