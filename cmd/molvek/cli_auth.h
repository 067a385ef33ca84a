// The auth command: sign-in, session status, sign-out and tenant workspaces, offline on the
// data directory through a manager of its own, or against a running serve-http (--server).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/auth/manager.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/writer.h"

namespace molvek::cli {

int runAuthCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printAuthUsage(logging::Writer& w);

// One line and its read error (at the end of input: the text read so far and "EOF").
using lineReader = std::function<std::pair<std::string, std::optional<base::Error>>()>;

// What the tenant logic needs, offline or remote.
class authWorkspaceOps {
 public:
  virtual ~authWorkspaceOps() = default;
  virtual base::Result<std::optional<auth::PublicAuthSession>> CurrentSession(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<auth::TenantMembership>> ListTenants(const base::Context& ctx) = 0;
  // None selects the personal workspace.
  virtual base::Result<std::optional<auth::PublicAuthSession>> SwitchTenant(const base::Context& ctx,
                                                                            std::optional<std::string> tenant_id) = 0;
};

base::Result<std::optional<auth::PublicAuthSession>> resolveAndSwitchTenant(const base::Context& ctx,
                                                                             authWorkspaceOps& ops,
                                                                             std::string_view target,
                                                                             bool allow_fallback);
base::Result<std::optional<std::string>> resolveTenantTarget(std::string_view target,
                                                             const std::vector<auth::TenantMembership>& tenants);
bool looksLikeTenantID(std::string_view text);
std::string formatTenantCandidates(const std::vector<auth::TenantMembership>& tenants, bool include_personal);
std::string formatAuthTenant(const std::optional<auth::TenantMembership>& tenant);
void printTenantSelectionMenu(logging::Writer& w, const std::vector<auth::TenantMembership>& tenants,
                              std::string_view current_id);
struct tenantSelection {
  bool selected = false;
  std::optional<std::string> tenant_id;  // none: personal
};
base::Result<tenantSelection> promptSelectTenant(const std::vector<auth::TenantMembership>& tenants,
                                                 std::string_view current_id, const lineReader& read);
// The redeem input of a pasted line: a callback address, or a hand-off code.
auth::RedeemBrowserLoginInput buildRedeemInput(std::string_view raw, std::string_view fallback_state,
                                               std::string_view fallback_base_url);

}  // namespace molvek::cli
