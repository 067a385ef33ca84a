/*
 * Answers protocol requests about MCP servers (a check, OAuth login, logout and status, and the
 * tools of a configuration sent with the request) and builds the registry extensions through which
 * configured servers' tools are found. The check and OAuth handlers split params into raw members,
 * load the configuration those name and pass both on. Request tools take the other path: the whole
 * params text is decoded strictly, turned into an ordinary configuration, and its servers are
 * listed at once. The one mutable state shared here is the set of OAuth operations, swapped and
 * copied under a mutex.
 */
#include "internal/mcp/check_secrets.h"
#include "internal/mcp/methods.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <unistd.h>

#include <mutex>
#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/mcp/discover.h"
#include "internal/mcp/errors.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::mcp {
namespace {

// Guards the slot's contents. Code here goes through SetOAuthOperations or CurrentOps, which hold
// the lock just for the swap or the copy.
std::mutex opsMu;
OAuthOperations& opsSlot() {
  // Allocated and not deleted, so a thread still answering while static objects are destroyed does
  // not find the operations gone.
  static auto* ops = new OAuthOperations();
  return *ops;
}

// One tool in the answer of HandleRequestTools. A new member reaches the client only when it is
// also named in the JsonFields specialization below.
struct requestToolAnswer {
  bool deferred = false;
  std::string description;
  base::RawJSON input_schema;
  std::string name;
  std::string remote_name;
  std::string server;
  std::vector<std::string> tags;
};

}  // namespace
}  // namespace molvek::mcp

// A specialization has to stand in a namespace enclosing molvek::base, so the namespaces above are
// closed for it and opened again. It must also come before OKResponse is used with a vector of
// these.
template <>
struct molvek::base::JsonFields<molvek::mcp::requestToolAnswer> {
  using T = molvek::mcp::requestToolAnswer;
  static constexpr std::string_view kName = "mcp.requestToolAnswer";
  static constexpr auto kFields = std::make_tuple(
      JsonField("deferred", &T::deferred), JsonField("description", &T::description),
      JsonField("input_schema", &T::input_schema), JsonField("name", &T::name),
      JsonField("remote_name", &T::remote_name), JsonField("server", &T::server), JsonField("tags", &T::tags));
};

namespace molvek::mcp {
namespace {

// One error for each fault of shape, so the caller learns that the configuration was refused but
// not which member caused it.
const base::Error& InvalidConfig() {
  static const base::Error e("Invalid request MCP configuration");
  return e;
}

// A member of a strictly decoded object: null reads as absent, as a decoder leaves the field.
bool Absent(const boost::json::value& v) { return v.is_null(); }

// Fills out from one entry of "servers". A null entry, like a null member, leaves out as it was
// passed in; what a server cannot do without is checked later by requestConfig.
base::Status ReadServer(const boost::json::value& v, requestServer& out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_object()) return base::Unexpected(InvalidConfig());
  for (const auto& m : v.get_object()) {
    const boost::json::value& f = m.value();
    const std::string_view key = m.key();
    if (key == "url") {
      if (Absent(f)) continue;
      if (!f.is_string()) return base::Unexpected(InvalidConfig());
      out.url = std::string(f.get_string());
    } else if (key == "http_headers") {
      if (Absent(f)) continue;
      if (!f.is_object()) return base::Unexpected(InvalidConfig());
      for (const auto& h : f.get_object()) {
        // Null is not read as absent here: a header named with a null value refuses the whole
        // configuration, while "http_headers": null is accepted.
        if (!h.value().is_string()) return base::Unexpected(InvalidConfig());
        out.http_headers[std::string(h.key())] = std::string(h.value().get_string());
      }
    } else if (key == "startup_timeout_sec" || key == "tool_timeout_sec") {
      if (Absent(f)) continue;
      // to_number converts integer and floating kinds alike, so 15 and 15.5 are both taken;
      // get_double would refuse the first.
      if (!f.is_number()) return base::Unexpected(InvalidConfig());
      (key == "startup_timeout_sec" ? out.startup_timeout_sec : out.tool_timeout_sec) = f.to_number<double>();
    } else if (key == "execution_id_meta_key") {
      if (Absent(f)) continue;
      if (!f.is_string()) return base::Unexpected(InvalidConfig());
      out.execution_id_meta_key = std::string(f.get_string());
    } else {
      // An unknown key is refused even when its value is null, so a misspelt setting is reported
      // instead of being silently ignored.
      return base::Unexpected(InvalidConfig());
    }
  }
  return base::OkStatus();
}

// An empty string parses as a relative reference without a scheme, so an entry whose url stayed
// empty is refused here, as "/tools" is.
base::Status CheckRequestURL(std::string_view raw) {
  auto u = boost::urls::parse_uri_reference(raw);
  if (!u || !u->has_scheme()) return base::Unexpected(base::Error("Invalid request MCP URL"));
  const bool opaque = !u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with('/');
  if (u->encoded_host().empty() && !opaque) return base::Unexpected(base::Error("Invalid request MCP URL"));
  const std::string scheme = base::ToLower(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->has_userinfo()) {
    return base::Unexpected(base::Error("Request MCP requires HTTP(S) without URL credentials"));
  }
  return base::OkStatus();
}

// Returns a copy, so an operation runs without the mutex held and a slow one does not block
// SetOAuthOperations or other requests.
OAuthOperations CurrentOps() {
  std::lock_guard lock(opsMu);
  return opsSlot();
}

// The value is JSON text already and goes in as such; encoding it again as a string would hand the
// client a quoted document. A failure of any kind is answered as ErrInternal with its message.
protocol::Response RawAnswer(const protocol::Request& req, base::Result<base::RawJSON> r) {
  if (!r) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, r.error().Message());
  return protocol::detail::OKResponseFromJSON(req.ID, r->str());
}

}  // namespace

// Replaces the whole set, including operations left empty in the new one. A request that has
// already taken its copy finishes with the former set.
void SetOAuthOperations(OAuthOperations ops) {
  std::lock_guard lock(opsMu);
  opsSlot() = std::move(ops);
}

// The bool says whether params were sent at all. Missing or null params give an empty map and
// false; "[1]" or malformed text gives an empty map and true, so HandleOAuth answers the latter
// with "missing params.name" and not "missing params".
base::Result<std::pair<ParamMap, bool>> requestParams(const protocol::Request& req) {
  ParamMap out;
  const std::string_view t = base::TrimSpace(req.Params.view());
  if (t.empty() || t == "null") return std::pair{std::move(out), false};
  // Within the bound the request's line was read in, and a refusal says so.
  auto v = base::ParseJSON(t, base::MessageParseBound(t.size()));
  // Only the memory bound is an error to the caller. Other parse failures fall through to the
  // empty map.
  if (!v && base::As<base::JsonMemoryBoundError>(v.error()) != nullptr) {
    return base::Unexpected(base::Errorf("invalid params: %w", v.error()));
  }
  if (v && v->is_object()) {
    for (const auto& m : v->get_object()) {
      // Members are kept as JSON text and parsed again by whoever reads them: a string is stored
      // with its quotes and escapes, so it must not be used as it stands.
      if (auto raw = base::MarshalJSONValue(m.value())) out.emplace(std::string(m.key()), base::RawJSON(std::move(*raw)));
    }
  }
  return std::pair{std::move(out), true};
}

// Absent, malformed and non-string values all read as empty, so a caller cannot tell
// "config_path": 5 from no path.
std::string paramString(const ParamMap& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return "";
  auto v = base::ParseJSON(it->second.view());
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string resolveCWD(const ParamMap& params) {
  auto it = params.find("cwd");
  if (it != params.end()) {
    if (auto v = base::ParseJSON(it->second.view()); v && v->is_string()) return std::string(v->get_string());
  }
  // None named: no caller's folder, never molvek's own working folder taken for one.
  return {};
}

base::Result<config::AppConfig> loadRequestConfig(const ParamMap& params) {
  return LoadConfig(paramString(params, "config_path"), paramString(params, "workspace"));
}

protocol::Response HandleCheck(const base::Context& ctx, const protocol::Request& req,
                               std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  auto got = requestParams(req);
  if (!got) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, got.error().Message());
  const ParamMap& params = got->first;
  base::Result<config::AppConfig> cfg = loadRequestConfig(params);
  if (!cfg) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, cfg.error().Message());
  const std::string cwd = resolveCWD(params);
  // Secrets are masked before CheckAnswer builds the reply, with the same configuration and folder
  // the check ran with. Swapping the two steps would build the reply from unmasked results.
  return protocol::OKResponse(
      req.ID, CheckAnswer(MaskCheckSecrets(CheckServers(ctx, *cfg, cwd, std::move(creds), state_dir), *cfg, cwd)));
}

// The manager may be null. Login needs it, logout prefers it and falls back to the installed
// operation, and status goes through the installed operation even when a manager exists. Params,
// name and configuration are checked before the method, so their errors come first.
protocol::Response HandleOAuth(const base::Context& ctx, const protocol::Request& req, OAuthManager* manager) {
  auto got = requestParams(req);
  if (!got) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, got.error().Message());
  auto& [params, present] = *got;
  if (!present) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params");
  auto it = params.find("name");
  // An absent name is stood in for by JSON null, so the single test below covers absent, malformed
  // and non-string names.
  auto name_value = it == params.end() ? base::Result<boost::json::value>(boost::json::value())
                                       : base::ParseJSON(it->second.view());
  if (!name_value || !name_value->is_string()) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params.name");
  }
  // The trimmed name is what is looked up: " a " means "a", and a name of blanks gets its own
  // message.
  const std::string name(base::TrimSpace(std::string_view(name_value->get_string())));
  if (name.empty()) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "params.name must not be empty");
  base::Result<config::AppConfig> cfg = loadRequestConfig(params);
  if (!cfg) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, cfg.error().Message());
  const std::string cwd = resolveCWD(params);
  std::shared_ptr<CredentialStore> creds = manager != nullptr ? manager->Credentials() : nullptr;
  const OAuthOperations ops = CurrentOps();
  const base::Error unavailable("MCP_OAUTH_HOST_UNAVAILABLE");
  if (req.Method == "mcp.oauth.login") {
    if (manager == nullptr) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, unavailable.Message());
    return RawAnswer(req, manager->Start(ctx, *cfg, cwd, name));
  }
  if (req.Method == "mcp.oauth.logout") {
    if (manager != nullptr) return RawAnswer(req, manager->Logout(ctx, *cfg, cwd, name));
    if (!ops.Logout) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, unavailable.Message());
    return RawAnswer(req, ops.Logout(ctx, *cfg, cwd, name, nullptr));
  }
  if (req.Method == "mcp.oauth.status") {
    if (!ops.Status) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, unavailable.Message());
    return RawAnswer(req, ops.Status(*cfg, cwd, name, creds));
  }
  return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod, "unknown tool method: " + req.Method);
}

// Returns the configuration twice: as decoded, because execution_id_meta_key has no place in the
// entries built here, and as an AppConfig, so that the servers go through the usual normalization.
// All entries are decoded before the first URL is checked, so a misshapen entry is reported ahead
// of a bad URL.
base::Result<std::pair<std::map<std::string, requestServer>, config::AppConfig>> requestConfig(std::string_view raw) {
  auto v = base::ParseJSON(base::TrimSpace(raw));  // one value; anything after it is refused
  if (!v || !v->is_object()) return base::Unexpected(InvalidConfig());
  const boost::json::value* servers = nullptr;
  for (const auto& m : v->get_object()) {
    // "servers" is the only key allowed at the top; an empty object passes this loop and is
    // refused just after it.
    if (m.key() != "servers") return base::Unexpected(InvalidConfig());
    servers = &m.value();
  }
  if (servers == nullptr || servers->is_null() || !servers->is_object()) return base::Unexpected(InvalidConfig());
  std::map<std::string, requestServer> decoded;
  for (const auto& m : servers->get_object()) {
    requestServer s;
    MOLVEK_RETURN_IF_ERROR(ReadServer(m.value(), s));
    decoded[std::string(m.key())] = std::move(s);
  }
  config::AppConfig cfg;
  for (const auto& [name, s] : decoded) {
    MOLVEK_RETURN_IF_ERROR(CheckRequestURL(s.url));
    config::McpServerConfig e;
    e.TransportKind = config::McpTransportStreamableHTTP;
    e.EnvironmentID = "local";
    e.Enabled = true;
    e.Required = true;
    e.URL = s.url;
    e.HTTPHeaders = config::StringMap(s.http_headers.begin(), s.http_headers.end());
    // The defaults, 15 s to start and 30 s for a tool call, apply when the member is absent or
    // null. An explicit 0 is a value and is kept.
    e.StartupTimeoutSec = s.startup_timeout_sec.value_or(15);
    e.ToolTimeoutSec = s.tool_timeout_sec.value_or(30);
    cfg.McpServers[name] = std::move(e);
  }
  return std::pair{std::move(decoded), std::move(cfg)};
}

// All or nothing: one server that cannot be listed, or one name used twice, fails the whole
// request and drops the tools already gathered.
base::Result<std::vector<RequestTool>> DiscoverRequestTools(const base::Context& ctx, std::string_view raw,
                                                            std::string_view cwd,
                                                            std::shared_ptr<tools::SSRFSafeHTTPClient> guarded) {
  MOLVEK_ASSIGN_OR_RETURN(auto parsed, requestConfig(raw));
  auto& [servers, cfg] = parsed;
  std::vector<ServerSpec> specs = NormalizedSpecs(cfg, cwd);
  // Fewer specs than servers means normalization dropped an entry. That is refused here, since the
  // caller would otherwise get a shorter tool list with no sign of why.
  if (specs.size() < servers.size() || !duplicateComponents(specs).empty()) {
    return base::Unexpected(base::Error("Invalid request MCP server configuration"));
  }
  std::vector<RequestTool> out;
  std::set<std::string, std::less<>> seen;
  for (ServerSpec& spec : specs) {
    // Both fields must be set before the listing, which connects with this spec, and before the
    // shared copy below, which the tools keep. guarded is copied, not moved, because each server
    // in the loop needs it.
    spec.RequestOwned = true;
    spec.GuardedHTTPClient = guarded;
    base::Result<std::vector<listedMCPTool>> listed = listServerTools(ctx, spec);
    // Only the server's ID is reported; the listing's own error text is left out of the answer.
    if (!listed) return base::Unexpected(base::Error("MCP discovery failed (" + spec.ID + ")"));
    std::string meta_key;
    if (auto it = servers.find(spec.ID); it != servers.end() && it->second.execution_id_meta_key) {
      meta_key = *it->second.execution_id_meta_key;
    }
    // One immutable copy serves all the tools of this server and outlives the local specs through
    // them.
    auto shared = std::make_shared<const ServerSpec>(spec);
    for (const listedMCPTool& t : *listed) {
      std::string name = "mcp__" + spec.ToolNameComponent + "__" + t.nameComponent;
      // The set spans all servers, because distinct components can still join to one name: "a"
      // with tool "b__c" and "a__b" with tool "c" would both give "mcp__a__b__c".
      if (!seen.insert(name).second) return base::Unexpected(base::Error("Duplicate request MCP tool name"));
      auto tool = newTool(std::move(name), shared, t);
      tool->setMetaKey(meta_key);
      out.push_back({.Server = spec.ID, .RemoteName = t.rawName, .Tool = std::move(tool)});
    }
  }
  return out;
}

protocol::Response HandleRequestTools(const base::Context& ctx, const protocol::Request& req,
                                      std::shared_ptr<tools::SSRFSafeHTTPClient> guarded) {
  // The raw params are the configuration itself. They do not go through requestParams, which would
  // turn malformed text into an empty map instead of refusing it.
  const std::string_view t = base::TrimSpace(req.Params.view());
  if (t.empty() || t == "null") return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "Missing MCP configuration");
  base::Result<std::vector<RequestTool>> tools = DiscoverRequestTools(ctx, t, ".", std::move(guarded));
  // Each discovery failure is answered as invalid params, a server that could not be listed
  // included.
  if (!tools) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, tools.error().Message());
  std::vector<requestToolAnswer> out;
  out.reserve(tools->size());
  for (const RequestTool& rt : *tools) {
    tools::ToolSpec s = rt.Tool->Spec();
    out.push_back({.deferred = s.Deferred,
                   .description = std::move(s.Description),
                   .input_schema = std::move(s.InputSchema),
                   .name = std::move(s.Name),
                   .remote_name = rt.RemoteName,
                   .server = rt.Server,
                   .tags = std::move(s.Tags)});
  }
  return protocol::OKResponse(req.ID, out);
}

// The loader runs again on each call, so the extension holds no configuration of its own. A
// configuration that fails to load yields no tools rather than an error.
tools::RegistryExtension extensionWithConfig(std::shared_ptr<CredentialStore> creds, ConfigLoader loader) {
  return [creds = std::move(creds), loader = std::move(loader)](const base::Context& ctx, const tools::ExecEnv& env,
                                                                 std::string_view name) -> std::vector<tools::ToolPtr> {
    // An empty name asks for all tools. Any other name without the prefix is turned away before
    // the loader runs, so looking up an unrelated tool costs no configuration read.
    if (!name.empty() && !name.starts_with("mcp__")) return {};
    base::Result<config::AppConfig> cfg = loader(env);
    // An entry this release cannot use is named as a failed server even when it stands alone.
    if (!cfg || (cfg->McpServers.empty() && cfg->McpServersNotLoaded.empty())) return {};
    // A call that named no folder has no caller's folder: molvek's own is nobody's workspace.
    const std::string caller = env.CWDOfProcess ? std::string() : env.CWD;
    if (!name.empty()) return DiscoverToolsForName(ctx, *cfg, caller, name, creds, env.DataDir);
    return DiscoverTools(ctx, *cfg, caller, creds, env.DataDir);
  };
}

// Takes config_path from the call's params, read as paramString reads it: absent or not a string
// gives an empty path, and the workspace is still passed.
tools::RegistryExtension Extension(std::shared_ptr<CredentialStore> creds) {
  return extensionWithConfig(std::move(creds), [](const tools::ExecEnv& env) {
    std::string path;
    if (auto it = env.Params.find("config_path"); it != env.Params.end()) {
      if (auto v = base::ParseJSON(it->second.view()); v && v->is_string()) path = std::string(v->get_string());
    }
    return LoadConfig(path, env.Workspace);
  });
}

tools::RegistryExtension HTTPExtension(std::shared_ptr<CredentialStore> creds,
                                       std::function<base::Result<config::AppConfig>()> loader) {
  return extensionWithConfig(std::move(creds), [loader = std::move(loader)](const tools::ExecEnv&) {
    base::Result<config::AppConfig> cfg = loader();
    if (cfg) {
      // Runs before discovery, so servers of other transports are not contacted through this
      // extension. McpServersNotLoaded is left alone, so its entries still reach discovery when no
      // usable server remains.
      std::erase_if(cfg->McpServers,
                    [](const auto& e) { return e.second.TransportKind != config::McpTransportStreamableHTTP; });
    }
    return cfg;
  });
}

}  // namespace molvek::mcp
