// A check's answer shows no secret a server was given: what a server or its peer echoes in an
// error is masked with that server's own secrets, whatever their length, and our words around
// it stay as they are.
#pragma once

#include <string_view>
#include <vector>

#include "internal/config/app_config.h"
#include "internal/mcp/discover.h"

namespace molvek::mcp {

std::vector<CheckResult> MaskCheckSecrets(std::vector<CheckResult> results, const config::AppConfig& cfg,
                                          std::string_view cwd);

}  // namespace molvek::mcp
