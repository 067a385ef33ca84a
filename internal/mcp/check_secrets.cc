#include "internal/mcp/check_secrets.h"

#include "internal/mcp/connect.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp {

std::vector<CheckResult> MaskCheckSecrets(std::vector<CheckResult> results, const config::AppConfig& cfg,
                                          std::string_view cwd) {
  const std::vector<ServerSpec> specs = NormalizedSpecs(cfg, cwd);
  for (CheckResult& r : results) {
    if (r.error.empty()) continue;
    for (const ServerSpec& spec : specs) {
      if (spec.ID == r.name) r.error = maskServerSecrets(spec, r.error);
    }
  }
  return results;
}

}  // namespace molvek::mcp
