// The cloud connector client: the signed-in account's connectors, the connector catalog and
// the active space from the account service's connector API, with one short-lived cache per
// account scope, the managing requests (OAuth, personal and organisation connectors,
// deletion), the audit log, and the connected connectors as remote MCP servers for runs.
//
//   auto cm = NewManager({.AuthManager = auth_mgr});
//   ListResult r = cm->List(ctx, /*forceRefresh=*/false);   // never fails: degraded instead
//   for (const mcp::ServerSpec& s : cm->ActiveMCPSpecs(ctx)) ...   // bearer header inside
//   cm->Close();
//
// Every answer is a deep copy; a list that raced with an account switch or a cache clearing is
// answered but never cached for the wrong scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/manager.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/mcp/spec.h"

namespace molvek::connector {

struct SpaceSummary {
  // May be empty: the tests answer a personal space with an empty tenantId, and List still accepts
  // the reply without degrading.
  std::string tenantId;
  std::string tenantName;
  // Compared loosely: the tests send " Organization ", padded and capitalised, and ActiveMCPSpecs
  // still takes it for an organisation space, which yields no servers while the token names no
  // tenant.
  std::string tenantType;
  std::string role;
  bool canManageOrgConnectors = false;
};

struct CatalogItem {
  std::string key;
  std::string name;
  std::string description;
  std::string category;
  // Stays an empty vector when the service leaves the key out; that is not a decoding failure.
  std::vector<std::string> supportedAuthModes;
  bool supportsReadWrite = false;
  bool oauthConfigured = false;
};

struct Capabilities {
  bool read = false;
  bool write = false;
};

// The two tool lists reach the MCP spec as EnabledTools and DisabledTools. Blank entries are
// dropped on the way, so deniedTools of " " and "drop" disables just "drop".
struct Policy {
  std::vector<std::string> allowedRoles;
  std::vector<std::string> allowedUserIds;
  std::vector<std::string> allowedTools;
  std::vector<std::string> deniedTools;
};

struct InstanceView {
  std::string id;
  std::string connectorKey;
  std::string displayName;
  std::string authMode;
  std::string managedBy;
  bool preconfigured = false;
  // Surrounding blanks are ignored when servers are picked: " connected " yields a server,
  // "pending" does not.
  std::string status;
  std::string accessMode;
  Capabilities capabilities;
  // Optional, so that a missing label stays distinct from an empty one; an unset optional is
  // written to JSON as null, as `space` is in ListResult.
  std::optional<std::string> accountLabel;
  // A path below the API base, not a full URL. It has to pass buildSafeMCPURL before it is used;
  // an empty or refused path drops the connector from ActiveMCPSpecs without an error.
  std::string mcpPath;
  Policy policy;
  std::optional<std::string> connectedAt;
  std::string updatedAt;
};

struct AuditEntry {
  std::string id;
  std::string tenantId;
  std::string userId;
  std::optional<std::string> instanceId;
  std::string connectorKey;
  std::string action;
  std::optional<std::string> toolName;
  std::string outcome;
  std::optional<std::string> errorCode;
  std::optional<std::int64_t> durationMs;
  std::string createdAt;
};

// Has three shapes: signed out (authenticated false, the rest empty), degraded (authenticated
// true, no space, empty lists, a text in degraded_error) and complete. Callers must test both
// flags, since empty lists alone don't tell a failure from an account without connectors.
struct ListResult {
  bool authenticated = false;
  std::optional<SpaceSummary> space;
  std::vector<CatalogItem> catalog;
  std::vector<InstanceView> connectors;
  bool degraded = false;
  std::string degraded_error;
};

// A failure the connector service reported (or a refused path parameter).
struct APIError final : base::ErrorDetail {
  // The HTTP status of the answer, which may be a 2xx: a 200 whose body says "ok":false is still
  // an error and keeps 200 here.
  int Status = 0;
  // Falls back to a made-up code when the service names none: "connector_error" for a refused 2xx
  // envelope, "http_502" for a plain 502.
  std::string Code;
  std::string Message;
  // Takes Message first, then Code, then a text built from the status, such as "connector service
  // HTTP 500".
  std::string text() const;
};
base::Error newAPIError(int status, std::string code, std::string message);
const APIError* asAPIError(const base::Error& err);

// Callers fill this with designated initialisers, which must follow the declaration order, so
// moving a field can stop them from compiling.
struct Options {
  std::shared_ptr<auth::Manager> AuthManager;
  base::HttpClient* HTTPClient = nullptr;  // absent: the shared client, 15 s a request
  std::shared_ptr<base::HttpClient> MCPHTTPClient;
  std::chrono::nanoseconds CacheTTL{0};    // 0 or less: 30 s
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Shared ownership is part of the design: shared_from_this works only on an object held by a
// shared_ptr, so create it through NewManager, not on the stack.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Close();
  void ClearCache();
  // forceRefresh skips reading the cache but not writing it: a forced answer is stored and serves
  // the following unforced calls.
  ListResult List(const base::Context& ctx, bool forceRefresh);
  // Unlike List, reports failures as errors; signed out, it fails with "unauthenticated".
  base::Result<std::vector<CatalogItem>> Catalog(const base::Context& ctx);
  // The key becomes a path segment, so one such as "drive x" is refused. The body is passed on
  // unchanged, and the answer is the JSON text taken out of the service's envelope.
  base::Result<std::string> StartOAuth(const base::Context& ctx, std::string_view key, std::string_view body);
  base::Result<std::string> CompleteOAuth(const base::Context& ctx, std::string_view key, std::string_view body);
  base::Result<std::string> CreatePersonal(const base::Context& ctx, std::string_view body);
  base::Result<std::string> CreateOrg(const base::Context& ctx, std::string_view body);
  base::Result<std::string> UpdateOrg(const base::Context& ctx, std::string_view id, std::string_view body);
  base::Result<std::string> DeleteOrg(const base::Context& ctx, std::string_view id);
  // A refused id such as "../admin" fails before a request is sent. After a success the cached
  // list is gone, so the next List fetches again.
  base::Result<std::string> Delete(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<AuditEntry>> Audit(const base::Context& ctx,
                                              const std::map<std::string, std::vector<std::string>>& query);
  // Takes the connected instances, sorts them by connector key and then id, and drops those
  // without an acceptable path. Ids that come out equal are numbered, so a second "conn_drive_a1"
  // becomes "conn_drive_a1_2"; the sort keeps that numbering independent of the service's order.
  std::vector<mcp::ServerSpec> ActiveMCPSpecs(const base::Context& ctx);

 private:
  friend std::shared_ptr<Manager> NewManager(Options options);
  struct spaceCacheEntry {
    std::string scopeKey;
    // Measured on the Options::Now clock. With the default 30 s, an entry still answers after 29 s
    // and is fetched anew after 31 s.
    std::chrono::system_clock::time_point expiresAt;
    ListResult result;
  };

  std::string resolveAPIBaseURL(std::string_view snapshot_base) const;
  // A 401 leads to one token refresh and one more try; a second 401 goes back to the caller as the
  // service's error.
  base::Result<std::string> doAuthedJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                         std::string_view body);
  base::Result<std::string> attempt(const base::Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body, bool force, int* status);
  base::Result<std::string> managing(const base::Context& ctx, std::string_view method, std::string path,
                                     std::string_view body, bool clears);
  void onAuthChange(const auth::ChangeEvent& e);

  std::shared_ptr<auth::Manager> authMgr_;
  base::HttpClient* httpClient_ = nullptr;
  std::shared_ptr<base::HttpClient> mcpHTTPClient_;
  std::chrono::nanoseconds cacheTTL_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex unsubMu_;
  std::function<void()> unsubAuth_;
  // Mutable so that const methods can lock it too; readers may hold it together, a writer holds it
  // alone.
  mutable std::shared_mutex mu_;
  std::uint64_t cacheGen_ = 0;
  // A single slot, not a map: storing a result for another scope replaces the one held.
  std::optional<spaceCacheEntry> cache_;
};

std::shared_ptr<Manager> NewManager(Options options);
// Close and ClearCache of a manager that may be absent.
void CloseManager(Manager* m);

// Accepts a value only if it stays exactly one URL segment: not empty, "." or "..", and without
// slashes, backslashes, percent signs, "?", "#", control characters or white space, including the
// wide U+3000. Other non-ASCII text such as "日本" passes.
base::Status ValidatePathSegment(std::string_view val);
// For 2xx answers. Returns the "data" member if it is there and not null, {"ok":true} for a blank
// body or null data, and otherwise the whole body.
base::Result<std::string> unwrapEnvelope(int status, std::string_view body);
// For other statuses. A nested "error" object wins over top-level fields; a body that isn't JSON
// becomes the message itself, and an empty one gives the standard reason phrase.
base::Error parseAPIError(int status, std::string_view body);
// The endpoint URL of a connector's MCP path under the API base, or nullopt when refused.
std::optional<std::string> buildSafeMCPURL(std::string_view api_base, std::string_view mcp_path);
// Not unique by itself: ids "a-1" and "a-1!" both give "a1". Empty parts are replaced, so a blank
// key with id "--" gives "conn_remote_inst".
std::string buildConnectorSpecID(std::string_view connector_key, std::string_view instance_id);
// Drops punctuation, lowers the case and then cuts: "3F2504E0-4F89-11D3" becomes "3f2504e0" in a
// spec id.
std::string compactShortID(std::string_view raw, std::size_t max_len);
// Runs of anything but ASCII letters and digits collapse into one underscore, trimmed at both
// ends: " -Été- Drive- " gives "t_drive".
std::string sanitizeIdentifier(std::string_view raw);
ListResult cloneListResult(const ListResult& r);

// The system prompt section naming the mounted cloud connector tools, or "" when none of
// `tool_names` (the run's final tools, in order) is in `connector_tools`.
std::string formatCloudConnectorsPromptSection(const std::vector<std::string>& tool_names,
                                               const std::set<std::string>& connector_tools);

}  // namespace molvek::connector

// A specialisation must be declared before the first use that would instantiate it, hence its
// place beside the types. A field added to a struct needs an entry here as well to take part in
// the JSON.
template <>
struct molvek::base::JsonFields<molvek::connector::SpaceSummary> {
  using T = molvek::connector::SpaceSummary;
  static constexpr std::string_view kName = "SpaceSummary";
  static constexpr auto kFields =
      std::make_tuple(JsonField("tenantId", &T::tenantId), JsonField("tenantName", &T::tenantName),
                      JsonField("tenantType", &T::tenantType), JsonField("role", &T::role),
                      JsonField("canManageOrgConnectors", &T::canManageOrgConnectors));
};

template <>
struct molvek::base::JsonFields<molvek::connector::CatalogItem> {
  using T = molvek::connector::CatalogItem;
  static constexpr std::string_view kName = "CatalogItem";
  static constexpr auto kFields = std::make_tuple(
      JsonField("key", &T::key), JsonField("name", &T::name), JsonField("description", &T::description),
      JsonField("category", &T::category), JsonField("supportedAuthModes", &T::supportedAuthModes),
      JsonField("supportsReadWrite", &T::supportsReadWrite), JsonField("oauthConfigured", &T::oauthConfigured));
};

template <>
struct molvek::base::JsonFields<molvek::connector::Capabilities> {
  using T = molvek::connector::Capabilities;
  static constexpr std::string_view kName = "Capabilities";
  static constexpr auto kFields = std::make_tuple(JsonField("read", &T::read), JsonField("write", &T::write));
};

template <>
struct molvek::base::JsonFields<molvek::connector::Policy> {
  using T = molvek::connector::Policy;
  static constexpr std::string_view kName = "Policy";
  static constexpr auto kFields =
      std::make_tuple(JsonField("allowedRoles", &T::allowedRoles), JsonField("allowedUserIds", &T::allowedUserIds),
                      JsonField("allowedTools", &T::allowedTools), JsonField("deniedTools", &T::deniedTools));
};

template <>
struct molvek::base::JsonFields<molvek::connector::InstanceView> {
  using T = molvek::connector::InstanceView;
  static constexpr std::string_view kName = "InstanceView";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id), JsonField("connectorKey", &T::connectorKey), JsonField("displayName", &T::displayName),
      JsonField("authMode", &T::authMode), JsonField("managedBy", &T::managedBy),
      JsonField("preconfigured", &T::preconfigured), JsonField("status", &T::status),
      JsonField("accessMode", &T::accessMode), JsonField("capabilities", &T::capabilities),
      JsonField("accountLabel", &T::accountLabel), JsonField("mcpPath", &T::mcpPath), JsonField("policy", &T::policy),
      JsonField("connectedAt", &T::connectedAt), JsonField("updatedAt", &T::updatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::connector::AuditEntry> {
  using T = molvek::connector::AuditEntry;
  static constexpr std::string_view kName = "AuditEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id), JsonField("tenantId", &T::tenantId), JsonField("userId", &T::userId),
      JsonField("instanceId", &T::instanceId), JsonField("connectorKey", &T::connectorKey),
      JsonField("action", &T::action), JsonField("toolName", &T::toolName), JsonField("outcome", &T::outcome),
      JsonField("errorCode", &T::errorCode), JsonField("durationMs", &T::durationMs),
      JsonField("createdAt", &T::createdAt));
};

template <>
struct molvek::base::JsonFields<molvek::connector::ListResult> {
  using T = molvek::connector::ListResult;
  static constexpr std::string_view kName = "ListResult";
  // The order here is the key order of the output, which the tests compare as exact text. An empty
  // degraded_error is left out, whereas an unset space is written as null.
  static constexpr auto kFields = std::make_tuple(
      JsonField("authenticated", &T::authenticated), JsonField("space", &T::space), JsonField("catalog", &T::catalog),
      JsonField("connectors", &T::connectors), JsonField("degraded", &T::degraded),
      JsonField("degraded_error", &T::degraded_error, kOmitEmpty));
};
