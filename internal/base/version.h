#pragma once

#include <string_view>

namespace molvek::base {

// The program's release, as every front end and record reports it; kept equal to the project
// version in the top-level CMakeLists.txt.
inline constexpr std::string_view kBuildVersion = "1.52.2";

}  // namespace molvek::base
