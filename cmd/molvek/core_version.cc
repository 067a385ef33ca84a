#include "cmd/molvek/cli.h"

namespace molvek::cli {

#ifdef MOLVEK_CORE_VERSION
const std::string_view coreVersion = MOLVEK_CORE_VERSION;
#else
const std::string_view coreVersion = base::kBuildVersion;
#endif

}  // namespace molvek::cli
