// The configured MCP servers as a run's tools, and the on-demand checks of those servers.
//
//   std::vector<tools::ToolPtr> ts = DiscoverTools(ctx, cfg, cwd);    // never fails; may be empty
//   std::vector<CheckResult> checks = CheckServers(ctx, cfg, cwd);   // one per server, by name
//
// Required servers are waited for; optional ones, whatever their transport, get 1 s, and one
// still busy then goes on in the background, so a later run finds its tools in the
// process-wide cache without contacting the server. A build whose context carries a report of starting servers
// (tools/starting_servers.h) waits for an optional server up to the report's wait from the
// start of that server's listing, and learns which servers were still starting.
//
//   auto starting = std::make_shared<tools::StartingServers>(tools::kRunServerStartWait);
//   DiscoverTools(tools::WithStartingServers(ctx, starting), cfg, cwd);   // starting->Names()
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/tool.h"

namespace molvek::mcp {

inline constexpr std::chrono::seconds kOptionalServerGrace{1};
inline constexpr std::chrono::seconds kRequestScopedBudget{30};
inline constexpr std::chrono::seconds kCheckBudget{30};

struct Capabilities {
  bool tools = false;
  bool resources = false;
  std::optional<bool> subscriptions;
};

struct ToolCheck {
  std::string name;
  std::string description;
  std::string schema_issue;
  std::string schema;  // the cleaned input schema for in-process callers; never serialised
};

struct AuthSummary {
  std::string mode;   // static, oauth or none
  std::string state;  // not_applicable, authorized, unauthenticated or refresh_failed
};

struct CheckResult {
  std::string name;
  bool ok = false;
  std::optional<std::string> protocol_version;
  std::optional<bool> stateless;
  Capabilities capabilities;
  std::vector<ToolCheck> tools;
  std::string error;
  std::optional<AuthSummary> auth;
  std::string error_code;
};

// state_dir: the data folder, where a server's failed start is remembered for later processes.
std::vector<tools::ToolPtr> DiscoverTools(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                          std::shared_ptr<CredentialStore> creds = nullptr,
                                          std::string_view state_dir = {});
std::vector<tools::ToolPtr> DiscoverToolsForName(const base::Context& ctx, const config::AppConfig& cfg,
                                                 std::string_view cwd, std::string_view qualified,
                                                 std::shared_ptr<CredentialStore> creds = nullptr,
                                                 std::string_view state_dir = {});
// A server that lists its tools is no longer remembered as failed, in state_dir too.
std::vector<CheckResult> CheckServers(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                      std::shared_ptr<CredentialStore> creds = nullptr,
                                      std::string_view state_dir = {});

// The answer of a check, as the method and the route give it: {servers, total}.
struct checkAnswer {
  std::vector<CheckResult> servers;
  std::size_t total = 0;
};
inline checkAnswer CheckAnswer(std::vector<CheckResult> servers) {
  const std::size_t n = servers.size();
  return {std::move(servers), n};
}

// The shared listing of one server: a running or successful entry is reused, a failed one
// is replaced by a new listing that no caller can cancel. Its outcome is remembered as the
// server's last start (lastStartFailure), in state_dir too when one is given.
std::shared_ptr<discoveryEntry> backgroundDiscovery(const ServerSpec& spec, std::string_view state_dir = {});
struct missingServer {
  std::size_t index = 0;
  std::string failure;  // empty: still starting
};
// With a grace, a server whose listing is still running is waited for until the grace ends
// or, when later and its last start did not fail, until its listing has run for
// `startup_wait`; `missing` then receives the servers that had not answered, and those whose
// listing failed, with why.
std::vector<tools::ToolPtr> discoverFromSpecs(const base::Context& ctx, const std::vector<ServerSpec>& specs,
                                              std::chrono::nanoseconds grace, std::shared_ptr<CredentialStore> creds,
                                              std::chrono::nanoseconds startup_wait = {},
                                              std::vector<missingServer>* missing = nullptr,
                                              std::string_view state_dir = {});
CheckResult checkServer(const base::Context& ctx, const ServerSpec& spec, std::shared_ptr<CredentialStore> creds,
                        std::string_view state_dir = {});
Capabilities capabilitiesFrom(const std::map<std::string, std::string>& caps, bool stateless);

// Whether an HTTP server reached without credentials advertises OAuth; set by the sign-in
// manager (none: no server is taken to advertise it).
using OAuthAdvertisedProbe = std::function<bool(const base::Context&, const ServerSpec&)>;
void SetOAuthAdvertisedProbe(OAuthAdvertisedProbe probe);

}  // namespace molvek::mcp

template <>
struct molvek::base::JsonFields<molvek::mcp::Capabilities> {
  using T = molvek::mcp::Capabilities;
  static constexpr std::string_view kName = "mcp.Capabilities";
  static constexpr auto kFields = std::make_tuple(JsonField("tools", &T::tools), JsonField("resources", &T::resources),
                                                  JsonField("subscriptions", &T::subscriptions));
};

template <>
struct molvek::base::JsonFields<molvek::mcp::ToolCheck> {
  using T = molvek::mcp::ToolCheck;
  static constexpr std::string_view kName = "mcp.ToolCheck";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::name), JsonField("description", &T::description),
                      JsonField("schema_issue", &T::schema_issue, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::mcp::AuthSummary> {
  using T = molvek::mcp::AuthSummary;
  static constexpr std::string_view kName = "mcp.AuthSummary";
  static constexpr auto kFields = std::make_tuple(JsonField("mode", &T::mode), JsonField("state", &T::state));
};

template <>
struct molvek::base::JsonFields<molvek::mcp::CheckResult> {
  using T = molvek::mcp::CheckResult;
  static constexpr std::string_view kName = "mcp.CheckResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("ok", &T::ok), JsonField("protocol_version", &T::protocol_version),
      JsonField("stateless", &T::stateless), JsonField("capabilities", &T::capabilities),
      JsonField("tools", &T::tools), JsonField("error", &T::error, kOmitEmpty),
      JsonField("auth", &T::auth, kOmitEmpty), JsonField("error_code", &T::error_code, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::mcp::checkAnswer> {
  using T = molvek::mcp::checkAnswer;
  static constexpr std::string_view kName = "mcp.checkAnswer";
  static constexpr auto kFields = std::make_tuple(JsonField("servers", &T::servers), JsonField("total", &T::total));
};
