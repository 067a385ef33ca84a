// The program's release as one constant, for every front end, record and update check that
// reports or compares it.
//
//   out << "molvek " << base::kBuildVersion;
#pragma once

#include <string_view>

namespace molvek::base {

// The program's release, as every front end and record reports it; kept equal to the project
// version in the top-level CMakeLists.txt.
inline constexpr std::string_view kBuildVersion = "1.52.2";

}  // namespace molvek::base
