// `molvek service`: the headless server as a systemd service.
#include "cmd/molvek/cli_commands.h"

namespace molvek::cli {

int runServiceCLI(const runtimeLaunchConfig&, const std::vector<std::string>&) {
  writeTo(*opsIO().err, "error: service management is not available yet\n");
  return 1;
}

}  // namespace molvek::cli
