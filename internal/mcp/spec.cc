/*
 * Turns the user's configuration and a workspace's .mcp.json into server specs ready to be started
 * or connected to. LoadConfig merges workspace servers into the user's configuration only while
 * the file's hash matches the record kept beside the configuration file, which
 * TrustWorkspaceServers writes. LoadSpecs then normalizes the entries, resolving folders,
 * environment variables and headers, and drops servers whose tool name components collide. The
 * remaining functions split qualified tool names and decide which URLs may receive secrets or take
 * part in OAuth. No state is held in memory between calls: the files and the process environment
 * are read anew when needed.
 */
#include "internal/mcp/spec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"

namespace molvek::mcp {
namespace {

// A workspace file past this is not a server list anyone wrote by hand.
constexpr std::size_t kMaxWorkspaceFileBytes = 4u << 20;
constexpr std::size_t kMaxTrustFileBytes = 16u << 20;
constexpr std::string_view kTrustFileName = "mcp-workspace-trust.json";

// Keeps an unset variable apart from one set to the empty string. resolveStdioEnv passes an empty
// value on, while resolveHTTPHeaders leaves the header out.
std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The digest is written in lower-case hex, and trust records are compared as plain strings, so a
// change of case or format here would turn recorded files into modified ones.
std::string SHA256Hex(std::string_view bytes) {
  const config::SHA256Digest d = config::SHA256Of(bytes);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string WorkspaceFile(std::string_view workspace) { return base::Join(workspace, ".mcp.json"); }

// The file's bytes, read once from a descriptor that is a regular file (a planted FIFO or
// device cannot hang the load); nullopt when it cannot be read.
std::optional<std::string> ReadWorkspaceFile(std::string_view workspace) {
  auto text = base::ReadCallerFile(WorkspaceFile(workspace), kMaxWorkspaceFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Takes both {"mcpServers":{"a":{...}}} and the bare {"a":{...}}. usable tells a text that is no
// JSON object from an object that simply lists no servers; both return an empty map.
std::map<std::string, config::McpServerConfig> ParseWorkspaceServers(std::string_view workspace,
                                                                    std::string_view text, bool& usable) {
  std::map<std::string, config::McpServerConfig> out;
  usable = false;
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return out;
  usable = true;
  const boost::json::object* entries = &doc->as_object();
  // A null mcpServers means no servers. With another type, such as an array, the document itself
  // is read as the server map.
  if (auto* m = entries->if_contains("mcpServers"); m != nullptr && (m->is_object() || m->is_null())) {
    if (m->is_null()) return out;
    entries = &m->as_object();
  }
  for (const auto& member : *entries) {
    auto raw = base::MarshalJSONValue(member.value());
    if (!raw) continue;
    // An entry that cannot be normalized is skipped alone, so one bad server does not cost the
    // others.
    auto entry = normalizeWorkspaceServer(workspace, *raw);
    if (entry) out[std::string(member.key())] = std::move(*entry);
  }
  return out;
}

// Reading and recording trust both derive the path here, so they meet in the same file only when
// given the same configuration path. For /h/m/config it is /h/m/mcp-workspace-trust.json.
std::string TrustFilePath(std::string_view config_path) {
  const std::string path = config_path.empty() ? config::DefaultConfigPath() : std::string(config_path);
  return base::Join(base::Dir(path), kTrustFileName);
}

// The trust records: absolute .mcp.json path to the hash of its trusted content.
std::map<std::string, std::string> ReadTrust(const std::string& file) {
  // A file that cannot be read or parsed gives no records, which makes workspaces untrusted rather
  // than trusted.
  std::map<std::string, std::string> out;
  // The user's own file only, beneath the held data folder where it lies: it decides which
  // workspace servers start.
  auto text = base::ReadOwnFile(file, kMaxTrustFileBytes);
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& m : doc->as_object()) {
    if (m.value().is_string()) out[std::string(m.key())] = std::string(m.value().as_string());
  }
  return out;
}

// The absolute path is the key, so a record does not depend on the folder the process was started
// in. If no absolute path can be had, the joined path serves for both writing and lookup.
std::string TrustKey(std::string_view workspace) {
  auto abs = base::Abs(WorkspaceFile(workspace));
  return abs ? *abs : WorkspaceFile(workspace);
}

// The content is passed in rather than read here, so the verdict holds for exactly the bytes the
// caller goes on to use.
WorkspaceTrust TrustOf(std::string_view config_path, std::string_view workspace, std::string_view content) {
  const auto records = ReadTrust(TrustFilePath(config_path));
  auto it = records.find(TrustKey(workspace));
  if (it == records.end()) return WorkspaceTrust::kUntrusted;
  return it->second == SHA256Hex(content) ? WorkspaceTrust::kTrusted : WorkspaceTrust::kModified;
}

bool ToolChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

void WriteStringMap(base::JsonWriter& w, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// Written as an object of names to true. A std::set iterates in sorted order, so the order in
// which tools were configured does not change the text.
void WriteSet(base::JsonWriter& w, std::string_view key, const std::set<std::string>& s) {
  if (s.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& k : s) {
    w.Key(k);
    w.Bool(true);
  }
  w.EndObject();
}

// Order is kept as given, since for arguments it carries meaning.
void WriteStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void WriteNonEmpty(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

// The disabled list wins over the enabled one. With a and b enabled and b disabled, a is allowed,
// b is not, and neither is an unlisted c. An enabled list that is present but empty allows
// nothing.
bool ServerSpec::toolAllowed(std::string_view tool) const {
  const std::string name(tool);
  if (HasEnabledTools && !EnabledTools.contains(name)) return false;
  return !DisabledTools.contains(name);
}

// Builds the key as JSON with a fixed member order, so equal specs give equal text and names or
// values cannot run into each other. Environment and header values go in resolved, so a new token
// in the environment gives another key. CallerCWD takes no part.
std::string ServerSpec::cacheKey() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("request_owned");
  w.Bool(RequestOwned);
  w.Key("id");
  w.String(ID);
  w.Key("tool_name_component");
  w.String(ToolNameComponent);
  w.Key("transport");
  w.Int(static_cast<int>(Transport));
  WriteNonEmpty(w, "command", Command);
  WriteStrings(w, "args", Args);
  WriteStringMap(w, "env", Env);
  w.Key("cwd");
  w.String(CWD);
  WriteNonEmpty(w, "url", URL);
  WriteStringMap(w, "headers", Headers);
  w.Key("required");
  w.Bool(Required);
  w.Key("startup_timeout");
  w.Int(StartupTimeout.count());
  w.Key("tool_timeout");
  w.Int(ToolTimeout.count());
  WriteSet(w, "enabled_tools", EnabledTools);
  // Needed beside the set, because WriteSet omits an empty one: without the flag, a list that
  // allows nothing and no list at all, which allows everything, would share a key.
  w.Key("has_enabled_tools");
  w.Bool(HasEnabledTools);
  WriteSet(w, "disabled_tools", DisabledTools);
  if (!SandboxSecrets.empty()) WriteSet(w, "sandbox_secrets", SandboxSecrets);
  WriteNonEmpty(w, "oauth_client_id", OAuthClientID);
  WriteStrings(w, "oauth_scopes", OAuthScopes);
  WriteNonEmpty(w, "oauth_resource", OAuthResource);
  w.EndObject();
  return out;
}

// Only a failure to load the user's own configuration is an error. A workspace file that is
// missing, unreadable, untrusted or changed since it was trusted just leaves that configuration as
// it is.
base::Result<config::AppConfig> LoadConfig(std::string_view config_path, std::string_view workspace) {
  const std::string path = config_path.empty() ? config::DefaultConfigPath() : std::string(config_path);
  MOLVEK_ASSIGN_OR_RETURN(config::AppConfig cfg, config::Store(path).Load());
  if (workspace.empty()) return cfg;
  // One read: the bytes that were hashed are the bytes that are used.
  std::optional<std::string> text = ReadWorkspaceFile(workspace);
  if (!text || TrustOf(path, workspace, *text) != WorkspaceTrust::kTrusted) return cfg;
  bool usable = false;
  for (auto& [name, entry] : ParseWorkspaceServers(workspace, *text, usable)) {
    // A workspace's own server is made to run in its workspace (`python3 srv.py`): that folder
    // is the model's, so it starts there in the command sandbox.
    if (!base::TrimSpace(entry.Command).empty() && (!entry.Cwd || base::TrimSpace(*entry.Cwd).empty())) {
      entry.Cwd = std::string(workspace);
    }
    // try_emplace leaves an existing name alone, so a workspace cannot replace a server the user
    // configured under the same name.
    cfg.McpServers.try_emplace(name, std::move(entry));
  }
  return cfg;
}

// Unlike LoadConfig, this asks for no trust and fills in no default folder, so it tells what the
// file lists and not what may start. No value means no readable JSON object; an empty map means an
// object without a valid entry.
std::optional<std::map<std::string, config::McpServerConfig>> LoadWorkspaceServers(std::string_view workspace) {
  std::optional<std::string> text = ReadWorkspaceFile(workspace);
  if (!text) return std::nullopt;
  bool usable = false;
  auto out = ParseWorkspaceServers(workspace, *text, usable);
  if (!usable) return std::nullopt;
  return out;
}

WorkspaceTrust WorkspaceServersTrust(std::string_view config_path, std::string_view workspace) {
  std::optional<std::string> text = ReadWorkspaceFile(workspace);
  // An unreadable file counts as no file.
  if (!text) return WorkspaceTrust::kNoFile;
  return TrustOf(config_path, workspace, *text);
}

// Trust covers the bytes present at this call: one changed byte later, even white space, makes the
// file kModified until this is called again. Records of other workspaces are read first and
// written back with the new one.
base::Status TrustWorkspaceServers(std::string_view config_path, std::string_view workspace) {
  std::optional<std::string> text = ReadWorkspaceFile(workspace);
  if (!text) return base::Unexpected(base::Error("no readable .mcp.json in the workspace"));
  const std::string file = TrustFilePath(config_path);
  auto records = ReadTrust(file);
  records[TrustKey(workspace)] = SHA256Hex(*text);
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : records) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return base::WriteOwnFileAtomic(file, out, {.mode = 0600, .create_dirs = true, .dir_mode = 0700});
}

// Rewrites the spellings workspace files use into the configuration's own field names, then
// decodes the result as a server configuration. Where both spellings are present, the
// configuration's own wins.
base::Result<config::McpServerConfig> normalizeWorkspaceServer(std::string_view workspace, std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  if (!doc || !doc->is_object()) return base::Unexpected(base::Error("server config must be a JSON object"));
  boost::json::object& obj = doc->as_object();
  if (auto* t = obj.if_contains("type"); t != nullptr) {
    if (t->is_string() && config::IsMcpSSEType(std::string_view(t->as_string()))) {
      return base::Unexpected(base::Error(std::string(config::kMcpSSENotSupported)));
    }
    // Apart from the refused SSE types, type is dropped whatever its value, so it never reaches
    // the decoder.
    obj.erase("type");
  }
  if (auto* h = obj.if_contains("headers"); h != nullptr) {
    // The value is copied before the erase, which destroys the member h points to.
    boost::json::value v = *h;
    obj.erase("headers");
    if (!obj.contains("http_headers")) obj["http_headers"] = std::move(v);
  }
  if (auto* o = obj.if_contains("oauth"); o != nullptr && o->is_object()) {
    boost::json::object& oauth = o->as_object();
    if (auto* id = oauth.if_contains("clientId"); id != nullptr) {
      boost::json::value v = *id;
      oauth.erase("clientId");
      if (!oauth.contains("client_id")) oauth["client_id"] = std::move(v);
    }
    // Only an oauth object that arrived empty is empty here, since a moved clientId leaves
    // client_id behind. It then counts as absent.
    if (oauth.empty()) obj.erase("oauth");
  }
  if (auto* c = obj.if_contains("command"); c != nullptr && !c->is_null()) {
    if (auto* cwd = obj.if_contains("cwd"); cwd != nullptr && cwd->is_string()) {
      const std::string dir(cwd->as_string());
      // A relative folder belongs to the workspace, not to the process: srv in /w becomes /w/srv.
      // Servers without a command keep cwd as written.
      if (!dir.starts_with('/')) *cwd = base::Join(workspace, dir);
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::MarshalJSONValue(*doc));
  return base::FromJSON<config::McpServerConfig>(text);
}

std::vector<ServerSpec> NormalizedSpecs(const config::AppConfig& cfg, std::string_view cwd) {
  std::vector<ServerSpec> out;
  for (const auto& [name, entry] : cfg.McpServers) {  // a std::map: byte order of the names
    auto [spec, ok] = normalizeServerSpec(name, entry, cwd);
    if (ok) out.push_back(std::move(spec));
  }
  return out;
}

// Every server of a colliding group goes, not just the later ones, because a tool name could not
// tell them apart. "My Server" and "my_server" both yield my_server, so neither is kept.
std::vector<ServerSpec> LoadSpecs(const config::AppConfig& cfg, std::string_view cwd) {
  std::vector<ServerSpec> specs = NormalizedSpecs(cfg, cwd);
  const std::set<std::string> dups = duplicateComponents(specs);
  std::erase_if(specs, [&](const ServerSpec& s) { return dups.contains(s.ToolNameComponent); });
  return specs;
}

// When the second value is false the server is to be skipped, and the spec may be filled only in
// part. That happens for a disabled entry, a non-local environment, a blank name, a blank command
// or URL, or an unknown transport.
std::pair<ServerSpec, bool> normalizeServerSpec(std::string_view name, const config::McpServerConfig& entry,
                                                std::string_view cwd) {
  ServerSpec s;
  if (!entry.Enabled || !(entry.EnvironmentID.empty() || entry.EnvironmentID == "local")) return {s, false};
  const std::string_view id = base::TrimSpace(name);
  if (id.empty()) return {s, false};
  s.ID = std::string(id);
  s.ToolNameComponent = ServerToolNameComponent(id);
  s.StartupTimeout = secsToDuration(entry.StartupTimeoutSec);
  s.ToolTimeout = secsToDuration(entry.ToolTimeoutSec);
  s.DisabledTools = namesToSet(entry.DisabledTools);
  s.SandboxSecrets = namesToSet(entry.SandboxSecrets);
  if (entry.EnabledTools) {
    // namesToSet returns the same empty set for an absent list and an empty one, so the presence
    // of the list has to be recorded separately.
    s.HasEnabledTools = true;
    s.EnabledTools = namesToSet(entry.EnabledTools);
  }
  s.Required = entry.Required;
  s.Transport = entry.TransportKind;
  if (entry.TransportKind == config::McpTransportStdio) {
    const std::string_view command = base::TrimSpace(entry.Command);
    if (command.empty()) return {s, false};
    s.Command = std::string(command);
    s.Args = entry.Args;
    s.CWD = resolveServerCWD(cwd, entry.Cwd);
    s.CallerCWD = std::string(cwd);
    s.Env = resolveStdioEnv(entry.Env, entry.EnvVars);
    return {std::move(s), true};
  }
  if (entry.TransportKind == config::McpTransportStreamableHTTP) {
    const std::string_view url = base::TrimSpace(entry.URL);
    if (url.empty()) return {s, false};
    s.URL = std::string(url);
    s.CWD = std::string(cwd);
    // Uses the trimmed URL stored just above, because whether environment secrets are added
    // depends on it.
    s.Headers = resolveHTTPHeaders(s.URL, entry.BearerTokenEnvVar, entry.HTTPHeaders, entry.EnvHTTPHeaders);
    if (entry.OAuth && entry.OAuth->ClientID) s.OAuthClientID = *entry.OAuth->ClientID;
    if (entry.Scopes) s.OAuthScopes = *entry.Scopes;
    s.OAuthResource = normalizeOAuthResource(entry.OAuthResource.value_or(""), s.URL);
    return {std::move(s), true};
  }
  return {s, false};
}

// Names are trimmed, and blanks and repeats vanish: " a ", "a" and "" give just a.
std::set<std::string> namesToSet(const std::optional<std::vector<std::string>>& names) {
  std::set<std::string> out;
  if (!names) return out;
  for (const auto& n : *names) {
    const std::string_view t = base::TrimSpace(n);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

// An empty result means no folder was configured; the caller's folder is not substituted.
std::string resolveServerCWD(std::string_view base_dir, const std::optional<std::string>& dir) {
  // A server's own folder, not the caller's: `python3 -m` would import the model's module from
  // it, npx would read the model's .npmrc.
  if (!dir) return {};
  const std::string_view d = base::TrimSpace(*dir);
  if (d.empty()) return {};
  if (d.starts_with('/')) return std::string(d);
  // Without a caller's folder a relative one is taken as the process takes it.
  if (base_dir.empty()) return base::Join(base::Getwd().value_or("/"), d);
  return base::Join(base_dir, d);
}

// A variable taken from the process environment replaces a literal of the same name, even when its
// value is empty. An unset one leaves the literal in place, and one with source "remote" is not
// looked up here.
StringMap resolveStdioEnv(const std::optional<StringMap>& env, const std::vector<config::McpServerEnvVar>& vars) {
  StringMap out = env.value_or(StringMap{});
  for (const auto& v : vars) {
    if (v.Source && *v.Source == "remote") continue;
    if (auto value = Getenv(v.Name)) out[v.Name] = std::move(*value);
  }
  return out;
}

// Later sources overwrite earlier ones: literal headers, then the bearer token, then headers named
// for environment variables, so an Authorization among the last replaces the bearer one. Literal
// headers are kept for any URL.
StringMap resolveHTTPHeaders(std::string_view url, const std::optional<std::string>& bearer_var,
                             const std::optional<StringMap>& headers, const std::optional<StringMap>& env_headers) {
  StringMap out = headers.value_or(StringMap{});
  // Secrets of this machine's environment never go in clear text to another host.
  if (!isAllowedOAuthURL(url)) return out;
  if (bearer_var) {
    const std::string var(base::TrimSpace(*bearer_var));
    if (!var.empty()) {
      // An empty token adds no header; a bare "Bearer " would make isStaticHTTP take the server as
      // already authenticated and rule out OAuth.
      if (auto v = Getenv(var); v && !v->empty()) out["Authorization"] = "Bearer " + *v;
    }
  }
  if (env_headers) {
    for (const auto& [header, var] : *env_headers) {
      if (auto v = Getenv(var); v && !v->empty()) out[header] = *v;
    }
  }
  return out;
}

std::string ServerToolNameComponent(std::string_view name) {
  return normalizeToolComponent(base::TrimSpace(name), "server");
}

// Lower-cases ASCII letters, turns other unsupported bytes into '_', collapses runs and trims the
// ends: "My  Server!" becomes my_server, and "!!" becomes the fallback. The result of a non-blank
// name never holds "__", which ServerAndMember relies on.
std::string normalizeToolComponent(std::string_view raw, std::string_view fallback) {
  // Byte steps give the same result as character steps: every byte of a non-ASCII character
  // becomes '_' and the run collapses to one.
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    char w = '_';
    if (ToolChar(c)) {
      w = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      w = static_cast<char>(c - 'A' + 'a');
    }
    // Underscores already in the name collapse too, so a__b becomes a_b.
    if (w == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(w);
  }
  const std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return std::string(fallback);
  const std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Cuts at the first "__" after the prefix, so the tool part may hold more of them:
// mcp__git__read__all gives git and read__all. An empty server or tool part gives no value.
std::optional<QualifiedName> ServerAndMember(std::string_view qualified) {
  if (!qualified.starts_with("mcp__")) return std::nullopt;
  const std::string_view rest = qualified.substr(5);
  const std::size_t cut = rest.find("__");
  if (cut == std::string_view::npos) return std::nullopt;
  QualifiedName q{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
  if (q.server.empty() || q.tool.empty()) return std::nullopt;
  return q;
}

std::pair<std::string, bool> stripFragment(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return {std::string(t), false};
  const boost::urls::url_view& u = *parsed;
  std::string out = base::ToLower(u.scheme()) + ":";
  if (u.has_authority()) out.append("//").append(u.encoded_authority());
  out.append(u.encoded_path());
  if (u.encoded_path().empty() && u.has_authority() && (out.starts_with("http:") || out.starts_with("https:"))) {
    out.push_back('/');
  }
  if (u.has_query()) out.append("?").append(u.encoded_query());
  return {std::move(out), true};
}

std::string normalizeOAuthResource(std::string_view override_resource, std::string_view server_url) {
  std::string_view pick = base::TrimSpace(override_resource);
  if (pick.empty()) pick = base::TrimSpace(server_url);
  return stripFragment(pick).first;
}

// Looks at the resolved headers, so a bearer variable that is unset leaves the server an OAuth
// candidate. Names are compared without case, as HTTP header names are.
bool isStaticHTTP(const ServerSpec& s) {
  if (s.Transport != config::McpTransportStreamableHTTP) return false;
  return std::any_of(s.Headers.begin(), s.Headers.end(),
                     [](const auto& h) { return base::EqualFoldASCII(h.first, "authorization"); });
}

bool isOAuthCandidate(const ServerSpec& s) {
  return s.Transport == config::McpTransportStreamableHTTP && !isStaticHTTP(s);
}

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address written in IPv6 form is that address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Allows https to any host but plain http only to loopback. resolveHTTPHeaders applies the same
// rule before adding secrets from the environment, so loosening it here widens where they go.
bool isAllowedOAuthURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(url));
  if (!parsed) return false;
  const std::string scheme = base::ToLower(parsed->scheme());
  std::string host = parsed->host_address();
  if (scheme == "https") return !host.empty();
  return scheme == "http" && !host.empty() && isLoopbackHost(host);
}

std::chrono::nanoseconds secsToDuration(std::optional<double> secs) {
  // The negated comparisons also catch NaN, which would slip through *secs <= 0. The cap of 1e9
  // seconds keeps the product at 1e18 or less, within a 64-bit integer; 1.5 gives 1,500,000,000
  // ns, and refused values give zero.
  if (!secs || !(*secs > 0) || !(*secs <= 1e9)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*secs * 1e9));
}

// Returns the shared components and not the servers, so LoadSpecs can remove all holders of one in
// a single pass.
std::set<std::string> duplicateComponents(const std::vector<ServerSpec>& specs) {
  std::map<std::string, int> count;
  for (const auto& s : specs) ++count[s.ToolNameComponent];
  std::set<std::string> out;
  for (const auto& [k, n] : count) {
    if (n > 1) out.insert(k);
  }
  return out;
}

}  // namespace molvek::mcp
