/*
 * Talks to the connector service over HTTP and turns connected connectors into MCP server specs.
 * Service calls go through doAuthedJSON to attempt, which adds the bearer token, sends the request
 * and unwraps the reply; a 401 earns one retry. List keeps its last result for a limited time
 * under the auth scope key, guarded by mu_, and cacheGen_ stops a load begun before a clear from
 * filling the cache after it. The scope is read again after network calls because the user may
 * sign out or switch spaces meanwhile. ActiveMCPSpecs builds on List and answers problems with an
 * empty result, not an error.
 */
#include "internal/connector/manager.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <mutex>

#include "internal/auth/gateway.h"
#include "internal/auth/scope.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/logging/logger.h"
#include "internal/mcp/plugin_servers.h"

namespace molvek::connector {
namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kRequestTimeout{15};
// 4 << 20 bytes is 4 MiB, the limit attempt sets when it reads a reply into memory.
constexpr std::size_t kMaxBody = std::size_t{4} << 20;
constexpr std::string_view kConnectorsPrefix = "/v1/connectors/";

ListResult unauthenticatedResult() { return ListResult{}; }

// For a user who is signed in but whose list could not be loaded. The text travels inside the
// result, since List has no error return; being signed out is reported by unauthenticatedResult
// instead.
ListResult degradedResult(std::string text) {
  ListResult r;
  r.authenticated = true;
  r.degraded = true;
  r.degraded_error = std::move(text);
  return r;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Unicode space, control characters and the characters that change a URL's structure.
bool badPathChar(char32_t c, std::string_view extra) {
  if (c < 0x20 || c == 0x7f) return true;
  // The range test has to come first, because narrowing a larger code point to char could match by
  // accident: U+0123 would shrink to 0x23, which is "#".
  if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) return true;
  return base::IsSpace(c);
}

bool anyBadChar(std::string_view s, std::string_view extra) {
  while (!s.empty()) {
    // Goes rune by rune, not byte by byte, so that a space outside ASCII is recognized as one
    // character.
    const base::DecodedRune r = base::DecodeRune(s);
    if (badPathChar(r.rune, extra)) return true;
    // Moving on by at least one byte guarantees that the loop ends.
    s.remove_prefix(r.width > 0 ? r.width : 1);
  }
  return false;
}

bool hasDotSegment(std::string_view p) {
  std::size_t start = 0;
  // The bound is inclusive so that a last segment that is empty is visited too. For "/a/.." the
  // segments are "", "a" and "..", and the third one gives true.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// Escapes byte by byte, so a two-byte character such as é becomes %C3%A9. The slash is kept, which
// makes this fit for whole paths but not for a single segment that may contain one.
std::string percentEncodePath(std::string_view p) {
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
  std::string out;
  for (unsigned char c : p) {
    // The range test keeps bytes of multi-byte characters out even under a locale whose isalnum
    // accepts them.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string statusPhrase(int status) { return std::string(base::StatusText(status)); }

}  // namespace

// Falls back from message to code to a phrase with the status, so the text is never empty.
std::string APIError::text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return base::Sprintf("connector service HTTP %d", Status);
}

base::Error newAPIError(int status, std::string code, std::string message) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Code = std::move(code);
  d->Message = std::move(message);
  // Has to be built before d is moved away in the next statement, since text() reads from it.
  base::Error e(d->text());
  return e.WithDetail(std::move(d));
}

// Gets back the detail attached by newAPIError, so a caller can decide by Status or Code instead
// of by the error text.
const APIError* asAPIError(const base::Error& err) { return base::As<APIError>(err); }

// Run on ids before they are put into a path. A slash or backslash would add a segment, "?" or "#"
// would end the path, and "%" could carry any of these in escaped form. The 400 is made up
// locally; no request has been sent.
base::Status ValidatePathSegment(std::string_view val) {
  if (val.empty() || val == "." || val == ".." || anyBadChar(val, "#%/?\\")) {
    return base::Unexpected(newAPIError(400, "invalid_request", "invalid path parameter"));
  }
  return base::OkStatus();
}

// Reduces {"ok":true,"data":X} to the JSON text of X. A body that is not such an envelope comes
// back trimmed but otherwise unchanged, so callers must cope with a bare payload. An empty body
// gives {"ok":true}, so the result is JSON in that case as well.
base::Result<std::string> unwrapEnvelope(int status, std::string_view body) {
  const std::string_view t = base::TrimSpace(body);
  if (t.empty()) return std::string(R"({"ok":true})");
  base::Result<json::value> v = base::ParseJSON(t);
  if (!v || !v->is_object()) return std::string(t);
  const json::object& o = v->as_object();
  const json::value* ok = o.if_contains("ok");
  const json::value* err = o.if_contains("error");
  const json::value* code = o.if_contains("code");
  // A missing ok, or one of these members with an unexpected type, means the object is a payload
  // that happens to share a name, and it is passed through. A null ok is accepted and later counts
  // as success.
  if (ok == nullptr || (err != nullptr && !err->is_string() && !err->is_null()) || !(ok->is_bool() || ok->is_null()) ||
      (code != nullptr && !code->is_string() && !code->is_null())) {
    return std::string(t);
  }
  // The envelope can report a failure under a 2xx status, and the error then carries that status.
  // With {"ok":false,"code":"denied"} the message is empty and takes the code, so both are
  // "denied".
  if (ok->is_bool() && !ok->as_bool()) {
    std::string c = code != nullptr && code->is_string() ? trimmed(code->as_string()) : std::string();
    if (c.empty()) c = "connector_error";
    std::string m = err != nullptr && err->is_string() ? trimmed(err->as_string()) : std::string();
    if (m.empty()) m = c;
    return base::Unexpected(newAPIError(status, std::move(c), std::move(m)));
  }
  // Absent and null data are treated alike and fall through to the plain {"ok":true}.
  if (const json::value* data = o.if_contains("data"); data != nullptr && !data->is_null()) {
    return base::MarshalJSONValue(*data).value_or(R"({"ok":true})");
  }
  return std::string(R"({"ok":true})");
}

// Starts from defaults, such as "http_503" and the whole body as message, and lets JSON members
// replace them. A code inside the error object wins over one at the top, because it is applied
// later. A body that is not a JSON object keeps the defaults.
base::Error parseAPIError(int status, std::string_view body) {
  const std::string text = trimmed(body);
  std::string code = base::Sprintf("http_%d", status);
  std::string message = text;
  if (base::Result<json::value> v = base::ParseJSON(text); v && v->is_object()) {
    const json::object& o = v->as_object();
    auto str = [](const json::value* x) { return x != nullptr && x->is_string() ? trimmed(x->as_string()) : ""; };
    if (std::string c = str(o.if_contains("code")); !c.empty()) code = c;
    if (const json::value* e = o.if_contains("error"); e != nullptr) {
      if (e->is_object()) {
        if (std::string c = str(e->as_object().if_contains("code")); !c.empty()) code = c;
        if (std::string m = str(e->as_object().if_contains("message")); !m.empty()) message = m;
      } else if (std::string m = str(e); !m.empty()) {
        message = m;
      }
    }
    // The top-level message is used as long as the message is still the raw body, so
    // {"error":"x","message":"y"} gives "x".
    if (std::string m = str(o.if_contains("message")); !m.empty() && (message.empty() || message == text)) {
      message = m;
    }
  }
  // Still empty when the reply had no body; the status phrase then stands in.
  if (message.empty()) message = statusPhrase(status);
  return newAPIError(status, std::move(code), std::move(message));
}

// Joins the API base and a path sent by the service, and gives nullopt unless the result keeps the
// scheme and host of the base and lies below the connectors prefix. ActiveMCPSpecs sends the
// user's bearer token to this URL, so a path that could change the host would send the token
// there.
std::optional<std::string> buildSafeMCPURL(std::string_view api_base, std::string_view mcp_path) {
  auto base = boost::urls::parse_uri(base::TrimSpace(api_base));
  if (!base || base->host().empty() || base->has_userinfo()) return std::nullopt;
  const std::string scheme = base::ToLower(base->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string path = trimmed(mcp_path);
  constexpr std::string_view kBad = "\\?#\r\n\t ";
  if (!path.starts_with(kConnectorsPrefix) || path.starts_with("//") || anyBadChar(path, kBad)) return std::nullopt;
  // The checks run again on the decoded form, because escapes hide characters from the first
  // round: "/v1/connectors/%2e%2e/x" shows its ".." segment after decoding and is refused then.
  base::Result<std::string> decoded = base::PathUnescape(path);
  if (!decoded || anyBadChar(*decoded, kBad) || !base::ValidUTF8(*decoded)) return std::nullopt;
  if (hasDotSegment(path) || hasDotSegment(*decoded)) return std::nullopt;
  // A path that Clean would alter is refused, not repaired, so the URL never points somewhere
  // other than the text the service sent.
  const std::string clean = base::Clean(path);
  if (clean != path || !clean.starts_with(kConnectorsPrefix)) return std::nullopt;
  auto rel = boost::urls::parse_relative_ref(path);
  if (!rel || rel->has_scheme() || rel->has_authority() || rel->has_query() || rel->has_fragment()) return std::nullopt;
  // clean starts with a slash, so the base must not end in one: "/api/" and "/v1/connectors/x"
  // join as "/api/v1/connectors/x".
  std::string base_path(base->encoded_path());
  while (base_path.ends_with('/')) base_path.pop_back();
  const std::string out = scheme + "://" + std::string(base->encoded_host_and_port()) + percentEncodePath(base_path + clean);
  // Parses the assembled text once more, so that scheme, host and port are confirmed on the string
  // that is returned and not just on its parts.
  auto back = boost::urls::parse_uri(out);
  if (!back || base::ToLower(back->scheme()) != scheme || back->encoded_host_and_port() != base->encoded_host_and_port() ||
      back->has_userinfo()) {
    return std::nullopt;
  }
  return out;
}

std::string sanitizeIdentifier(std::string_view raw) {
  const std::string lower = base::ToLower(base::TrimSpace(raw));
  std::string out;
  bool pending = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The underscore is written when the next taken character arrives, which collapses a run
      // into one and leaves none at either end: "--My  App!" gives "my_app".
      if (pending && !out.empty()) out.push_back('_');
      pending = false;
      out.push_back(c);
    } else {
      pending = true;
    }
  }
  // A run after a taken character becomes "_" even at the end; it is stripped there.
  return out;
}

// Drops other characters without leaving a separator, unlike sanitizeIdentifier: "3F2A-99b1-c0"
// with max_len 8 gives "3f2a99b1".
std::string compactShortID(std::string_view raw, std::size_t max_len) {
  const std::string lower = base::ToLower(base::TrimSpace(raw));
  std::string out;
  for (char c : lower) {
    if (out.size() >= max_len) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Key "My App" and instance "3F2A-99b1-c0" give "conn_my_app_3f2a99b1". Instances that agree in
// the first eight taken characters get the same id, so uniqueness is left to the caller;
// ActiveMCPSpecs adds a number.
std::string buildConnectorSpecID(std::string_view connector_key, std::string_view instance_id) {
  std::string key = sanitizeIdentifier(connector_key);
  if (key.empty()) key = "remote";
  std::string id = compactShortID(instance_id, 8);
  if (id.empty()) id = "inst";
  return sanitizeIdentifier("conn_" + key + "_" + id);
}

ListResult cloneListResult(const ListResult& r) { return r; }  // value types: a copy shares nothing

std::string formatCloudConnectorsPromptSection(const std::vector<std::string>& tool_names,
                                               const std::set<std::string>& connector_tools) {
  if (tool_names.empty() || connector_tools.empty()) return {};
  // The map orders the servers and the names are sorted below, so the same set of tools gives the
  // same text whatever order they came in.
  std::map<std::string, std::vector<std::string>> by_server;
  for (const std::string& name : tool_names) {
    if (!connector_tools.contains(name)) continue;
    std::optional<mcp::QualifiedName> q = mcp::ServerAndMember(name);
    // A name that does not split into server and member is still listed, under the group
    // "connector".
    by_server[q ? q->server : "connector"].push_back(name);
  }
  // None of the tools belongs to a connector, so there is no section at all instead of one with an
  // empty list.
  if (by_server.empty()) return {};
  std::string out =
      "<cloud_connectors>\n"
      "The active workspace space has connected cloud connector MCP tools mounted for this session.\n"
      "Use `tool_search` (or call the tool directly by name) when the user asks to read or act on connected "
      "external services:\n";
  for (auto& [server, names] : by_server) {
    std::sort(names.begin(), names.end());
    out += "- " + server + ": " + base::JoinStrings(names, ", ") + "\n";
  }
  out += "</cloud_connectors>";
  return out;
}

// A CacheTTL of zero or less means 30 seconds, not a disabled cache, and a missing Now means the
// system clock.
Manager::Manager(Options options)
    : authMgr_(std::move(options.AuthManager)),
      httpClient_(options.HTTPClient),
      mcpHTTPClient_(std::move(options.MCPHTTPClient)),
      cacheTTL_(options.CacheTTL > std::chrono::nanoseconds(0) ? options.CacheTTL
                                                               : std::chrono::nanoseconds(std::chrono::seconds(30))),
      now_(options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); }) {}

Manager::~Manager() { Close(); }

// The subscription is made here and not in the constructor, because the weak pointer needs the
// shared_ptr to exist first. A Manager built directly would not hear of auth changes and would not
// clear its cache on them.
std::shared_ptr<Manager> NewManager(Options options) {
  auto m = std::make_shared<Manager>(std::move(options));
  if (m->authMgr_) {
    // Holding a weak pointer keeps the subscription from prolonging the Manager's life. An event
    // that arrives after its end is dropped, and lock() keeps it alive while one is handled.
    std::weak_ptr<Manager> weak = m;
    m->unsubAuth_ = m->authMgr_->OnChange([weak](const auth::ChangeEvent& e) {
      if (auto self = weak.lock()) self->onAuthChange(e);
    });
  }
  return m;
}

void CloseManager(Manager* m) {
  if (m != nullptr) m->Close();
}

void Manager::Close() {
  std::function<void()> unsub;
  {
    // The callback is taken out under the lock but called after its release, so unsubMu_ is not
    // held while outside code runs. A second Close, such as the destructor's after an explicit
    // one, finds it empty and just clears the cache again.
    std::lock_guard lock(unsubMu_);
    unsub = std::move(unsubAuth_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    unsubAuth_ = nullptr;
  }
  if (unsub) unsub();
  ClearCache();
}

void Manager::ClearCache() {
  std::unique_lock lock(mu_);
  // Raised even when nothing is cached, because a List in flight compares this number before it
  // stores its result.
  ++cacheGen_;
  cache_.reset();
}

void Manager::onAuthChange(const auth::ChangeEvent& e) {
  // A refresh that leaves the user in the same scope keeps the cached list; a change for another
  // reason clears it without a look at the scope.
  if (e.reason == "refresh") {
    // This lock ends with the block, before ClearCache takes mu_ exclusively. Still holding it
    // there would deadlock.
    std::shared_lock lock(mu_);
    // There is no entry to drop, and a List in flight checks the scope for itself before storing.
    if (!cache_) return;
    const auth::ScopeInfo scope = authMgr_->GetScopeInfo();
    if (scope.IsAuthenticated && scope.ScopeKey == cache_->scopeKey) return;
  }
  ClearCache();
}

// The first base URL that is not empty after normalizing wins: the one that came with the token,
// then the session's, then the default for the release channel.
std::string Manager::resolveAPIBaseURL(std::string_view snapshot_base) const {
  if (!authMgr_) return {};
  if (std::string b = auth::NormalizeBaseURL(snapshot_base); !b.empty()) return b;
  if (std::optional<auth::Session> s = authMgr_->CurrentSession()) {
    if (std::string b = auth::NormalizeBaseURL(s->BaseURL); !b.empty()) return b;
  }
  return auth::DefaultGatewayBaseURL(authMgr_->ReleaseChannel());
}

// One request without a retry. *status stays 0 when the failure comes before a reply, which lets
// doAuthedJSON tell a 401 from the service apart from a token or connection error. path is
// appended as it is, so callers escape it and may include a query, as Audit does.
base::Result<std::string> Manager::attempt(const base::Context& ctx, std::string_view method, std::string_view path,
                                           std::string_view body, bool force, int* status) {
  *status = 0;
  MOLVEK_ASSIGN_OR_RETURN(auth::TokenSnapshot snap, authMgr_->EnsureValidToken(ctx, force));
  const std::string token = trimmed(snap.access_token);
  if (token.empty()) return base::Unexpected(auth::ErrUnauthenticated());
  const std::string base = resolveAPIBaseURL(snap.base_url);
  if (base.empty()) return base::Unexpected(base::Error("missing API base URL"));
  base::HttpRequest req(std::string(method), base + std::string(path));
  // A blank body sends neither content nor a content type; the GET and DELETE callers pass "" for
  // this.
  if (!base::TrimSpace(body).empty()) {
    req.body = std::string(body);
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "application/json");
  if (const std::string ch = trimmed(authMgr_->ReleaseChannel()); !ch.empty()) {
    req.headers.Set("X-Molvek-Release-Channel", ch);
  }
  req.options.timeout = kRequestTimeout;
  req.options.max_body_bytes = 0;
  base::HttpClient& client = httpClient_ != nullptr ? *httpClient_ : base::SharedHttpClient();
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, client.Open(ctx, req));
  *status = stream->status();
  std::string text;
  // The body is read before the status is looked at, because parseAPIError needs it for failed
  // replies too. The stream is closed on both outcomes before a read error is returned.
  base::Status st = stream->ReadAtMost(kMaxBody, text);
  stream->Close();
  if (!st) return base::Unexpected(st.error());
  if (*status < 200 || *status > 299) return base::Unexpected(parseAPIError(*status, text));
  return unwrapEnvelope(*status, text);
}

base::Result<std::string> Manager::doAuthedJSON(const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string_view body) {
  if (!authMgr_) return base::Unexpected(auth::ErrUnauthenticated());
  int status = 0;
  base::Result<std::string> r = attempt(ctx, method, path, body, false, &status);
  // Two attempts at most. The second passes force to EnsureValidToken, since the service has just
  // refused the token from the first, and it sends the same body again. Other failures are
  // returned as they came.
  if (!r && status == 401) r = attempt(ctx, method, path, body, true, &status);
  return r;
}

base::Result<std::vector<CatalogItem>> Manager::Catalog(const base::Context& ctx) {
  if (!authMgr_) return base::Unexpected(auth::ErrUnauthenticated());
  MOLVEK_ASSIGN_OR_RETURN(std::string data, doAuthedJSON(ctx, "GET", "/v1/connectors/catalog", ""));
  struct catalogData {
    std::optional<std::vector<CatalogItem>> items;
  };
  base::Result<json::value> v = base::ParseJSON(data);
  if (!v || !v->is_object()) return base::Unexpected(base::Error("decode connector catalog: invalid catalog data"));
  const json::value* items = v->as_object().if_contains("items");
  std::vector<CatalogItem> out;
  // Missing or null items give an empty catalog, not an error. That covers an empty reply too,
  // which arrives here as {"ok":true}.
  if (items != nullptr && !items->is_null()) {
    auto decoded = base::FromJSON<std::vector<CatalogItem>>(json::serialize(*items));
    if (!decoded) return base::Unexpected(base::Error("decode connector catalog: " + decoded.error().Message()));
    out = std::move(*decoded);
  }
  return out;
}

base::Result<std::vector<AuditEntry>> Manager::Audit(const base::Context& ctx,
                                                     const std::map<std::string, std::vector<std::string>>& query) {
  std::string path = "/v1/connectors/audit";
  if (!query.empty()) {
    base::QueryValues q;
    // A key with several values is added once for each of them, so repeated parameters survive.
    for (const auto& [k, vals] : query) {
      for (const std::string& v : vals) q.Add(k, v);
    }
    path += "?" + q.Encode();
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string data, doAuthedJSON(ctx, "GET", path, ""));
  const std::string_view t = base::TrimSpace(data);
  // Three shapes are accepted: nothing or null, a bare array, and an object that holds the array.
  if (t.empty() || t == "null") return std::vector<AuditEntry>();
  if (t.starts_with('[')) {
    auto list = base::FromJSON<std::vector<AuditEntry>>(t);
    if (!list) return base::Unexpected(base::Error("decode connector audit entries: " + list.error().Message()));
    return std::move(*list);
  }
  base::Result<json::value> v = base::ParseJSON(t);
  if (!v || !v->is_object()) return base::Unexpected(base::Error("decode connector audit response: invalid data"));
  // items is tried before entries, and a member that is not an array is passed over. An object
  // with neither, such as the {"ok":true} that stands for an empty body, gives an empty list.
  for (const char* key : {"items", "entries"}) {
    if (const json::value* l = v->as_object().if_contains(key); l != nullptr && l->is_array()) {
      auto list = base::FromJSON<std::vector<AuditEntry>>(json::serialize(*l));
      if (!list) return base::Unexpected(base::Error("decode connector audit response: " + list.error().Message()));
      return std::move(*list);
    }
  }
  return std::vector<AuditEntry>();
}

base::Result<std::string> Manager::managing(const base::Context& ctx, std::string_view method, std::string path,
                                            std::string_view body, bool clears) {
  base::Result<std::string> r = doAuthedJSON(ctx, method, path, body);
  // A failed call leaves the cached list in place. After a success the clear also raises
  // cacheGen_, so a List that overlapped the change does not store what it loaded.
  if (r && clears) ClearCache();
  return r;
}

base::Result<std::string> Manager::StartOAuth(const base::Context& ctx, std::string_view key, std::string_view body) {
  MOLVEK_RETURN_IF_ERROR(ValidatePathSegment(key));
  // Passes false for clears, so the cached list stays in use until CompleteOAuth succeeds and
  // drops it.
  return managing(ctx, "POST", "/v1/connectors/" + base::PathEscape(key) + "/oauth/start", body, false);
}

base::Result<std::string> Manager::CompleteOAuth(const base::Context& ctx, std::string_view key,
                                                 std::string_view body) {
  MOLVEK_RETURN_IF_ERROR(ValidatePathSegment(key));
  return managing(ctx, "POST", "/v1/connectors/" + base::PathEscape(key) + "/oauth/complete", body, true);
}

base::Result<std::string> Manager::CreatePersonal(const base::Context& ctx, std::string_view body) {
  return managing(ctx, "POST", "/v1/connectors/personal", body, true);
}

base::Result<std::string> Manager::CreateOrg(const base::Context& ctx, std::string_view body) {
  return managing(ctx, "POST", "/v1/connectors/org", body, true);
}

base::Result<std::string> Manager::UpdateOrg(const base::Context& ctx, std::string_view id, std::string_view body) {
  MOLVEK_RETURN_IF_ERROR(ValidatePathSegment(id));
  return managing(ctx, "PATCH", "/v1/connectors/org/" + base::PathEscape(id), body, true);
}

base::Result<std::string> Manager::DeleteOrg(const base::Context& ctx, std::string_view id) {
  MOLVEK_RETURN_IF_ERROR(ValidatePathSegment(id));
  return managing(ctx, "DELETE", "/v1/connectors/org/" + base::PathEscape(id), "", true);
}

base::Result<std::string> Manager::Delete(const base::Context& ctx, std::string_view id) {
  MOLVEK_RETURN_IF_ERROR(ValidatePathSegment(id));
  return managing(ctx, "DELETE", "/v1/connectors/" + base::PathEscape(id), "", true);
}

// Gives the connector list of the current scope, from the cache unless forceRefresh is set.
// Failures are folded into the result: signed out, or degraded with a text. Neither kind is
// cached, so the next call tries again.
ListResult Manager::List(const base::Context& ctx, bool forceRefresh) {
  if (!authMgr_ || !authMgr_->IsAuthenticated()) return unauthenticatedResult();
  bool force = forceRefresh;
  // If the scope changes during a load, the data belongs to the space that was left, so the second
  // pass starts over with the new scope and ignores the cache.
  for (int pass = 0; pass < 2; ++pass, force = true) {
    std::uint64_t gen = 0;
    std::string scope_key;
    {
      std::shared_lock lock(mu_);
      // Noted before the request goes out; comparing it again at the end shows whether ClearCache
      // ran in between.
      gen = cacheGen_;
      const auth::ScopeInfo scope = authMgr_->GetScopeInfo();
      if (!scope.IsAuthenticated) return unauthenticatedResult();
      scope_key = scope.ScopeKey;
      if (!force && cache_ && cache_->scopeKey == scope_key && now_() < cache_->expiresAt) {
        return cloneListResult(cache_->result);
      }
    }
    base::Result<std::string> data = doAuthedJSON(ctx, "GET", "/v1/connectors", "");
    if (!data) {
      // A sign-out while the request was under way is reported as signed out, even if the error
      // itself says something else.
      if (base::Is(data.error(), auth::ErrUnauthenticated()) || !authMgr_->IsAuthenticated()) {
        return unauthenticatedResult();
      }
      return degradedResult(data.error().Message());
    }
    const auth::ScopeInfo after = authMgr_->GetScopeInfo();
    if (!after.IsAuthenticated) return unauthenticatedResult();
    if (after.ScopeKey != scope_key) continue;
    struct listData {
      std::optional<SpaceSummary> space;
      std::vector<InstanceView> connectors;
    };
    ListResult result;
    {
      base::Result<json::value> v = base::ParseJSON(*data);
      if (!v || !v->is_object()) return degradedResult("decode connectors response: invalid connectors data");
      const json::object& o = v->as_object();
      if (const json::value* s = o.if_contains("space"); s != nullptr && !s->is_null()) {
        auto space = base::FromJSON<SpaceSummary>(json::serialize(*s));
        if (!space) return degradedResult("decode connectors response: " + space.error().Message());
        result.space = std::move(*space);
      }
      if (const json::value* c = o.if_contains("connectors"); c != nullptr && !c->is_null()) {
        auto list = base::FromJSON<std::vector<InstanceView>>(json::serialize(*c));
        if (!list) return degradedResult("decode connectors response: " + list.error().Message());
        result.connectors = std::move(*list);
      }
    }
    // The catalog is optional. If it fails, the result goes out and is cached with an empty one,
    // and is not marked degraded.
    if (auto cat = Catalog(ctx)) result.catalog = std::move(*cat);
    result.authenticated = true;
    {
      std::unique_lock lock(mu_);
      // Loading the catalog took further network time, so the scope is checked again, now with mu_
      // held, right before the store.
      const auth::ScopeInfo now_scope = authMgr_->GetScopeInfo();
      if (!now_scope.IsAuthenticated) return unauthenticatedResult();
      if (now_scope.ScopeKey != scope_key) continue;
      // If the cache was cleared meanwhile, say gen was 4 and cacheGen_ is now 5, the result still
      // goes to the caller but is not stored. The lifetime counts from now, not from the start of
      // the request.
      if (cacheGen_ == gen) cache_ = spaceCacheEntry{scope_key, now_() + cacheTTL_, cloneListResult(result)};
    }
    return result;
  }
  // Both passes were overtaken by a scope change; giving up here avoids an endless chase.
  return degradedResult("active space changed while loading connectors");
}

// Builds one spec for each usable connector of the current space. The list, the token and the
// scope are fetched one after another, so most of the early returns check that they still belong
// together.
std::vector<mcp::ServerSpec> Manager::ActiveMCPSpecs(const base::Context& ctx) {
  if (!authMgr_ || !authMgr_->IsAuthenticated()) return {};
  const auth::ScopeInfo scope = authMgr_->GetScopeInfo();
  if (!scope.IsAuthenticated) return {};
  ListResult list = List(ctx, false);
  if (!list.authenticated || list.degraded || list.connectors.empty()) return {};
  base::Result<auth::TokenSnapshot> snap = authMgr_->EnsureValidToken(ctx, false);
  if (!snap || base::TrimSpace(snap->access_token).empty()) return {};
  // Compared with the scope read before the list was loaded. Without this, the connectors of one
  // space could be paired with the token of another.
  const auth::ScopeInfo again = authMgr_->GetScopeInfo();
  if (!again.IsAuthenticated || again.ScopeKey != scope.ScopeKey) return {};
  if (list.space) {
    const std::string snap_tenant = trimmed(snap->tenant_id);
    const std::string space_tenant = trimmed(list.space->tenantId);
    // An organization space needs a token that names a tenant. For other types a tenant missing on
    // either side is accepted, but two that are both present must be equal.
    if (base::EqualFold(base::TrimSpace(list.space->tenantType), "organization") && snap_tenant.empty()) return {};
    if (!snap_tenant.empty() && !space_tenant.empty() && snap_tenant != space_tenant) return {};
  }
  const std::string base = resolveAPIBaseURL(snap->base_url);
  if (base.empty()) return {};
  std::vector<const InstanceView*> sorted;
  sorted.reserve(list.connectors.size());
  // These pointers refer into list.connectors, which must not change until the loop below is done.
  for (const InstanceView& v : list.connectors) sorted.push_back(&v);
  // The order decides which of two equal ids gets a number, so sorting by key and then by id keeps
  // the numbering the same however the service ordered its reply.
  std::sort(sorted.begin(), sorted.end(), [](const InstanceView* a, const InstanceView* b) {
    return a->connectorKey != b->connectorKey ? a->connectorKey < b->connectorKey : a->id < b->id;
  });
  const std::string bearer = "Bearer " + trimmed(snap->access_token);
  std::map<std::string, int> uses;
  std::vector<mcp::ServerSpec> out;
  for (const InstanceView* v : sorted) {
    if (base::TrimSpace(v->status) != "connected" || base::TrimSpace(v->mcpPath).empty()) continue;
    std::optional<std::string> url = buildSafeMCPURL(base, v->mcpPath);
    // A refused path costs just this connector, with a warning in the log; the others are still
    // mounted.
    if (!url) {
      logging::Default().Warn("connector.mcp_path.rejected", "component", "connector", "connector_id", v->id,
                              "connector_key", v->connectorKey, "mcp_path", v->mcpPath);
      continue;
    }
    std::string id = buildConnectorSpecID(v->connectorKey, v->id);
    // The first use keeps the plain id, and a repeat gets its count: conn_my_app_3f2a99b1, then
    // conn_my_app_3f2a99b1_2.
    if (const int n = ++uses[id]; n > 1) id += "_" + std::to_string(n);
    // Request-owned: the connector's bearer is the only credential its server ever sees.
    out.push_back(mcp::NewRemoteHTTPServerSpec({.ID = std::move(id),
                                                .URL = std::move(*url),
                                                .Headers = {{"Authorization", bearer}},
                                                .RequestOwned = true,
                                                .EnabledTools = v->policy.allowedTools,
                                                .DisabledTools = v->policy.deniedTools,
                                                .HTTPClient = mcpHTTPClient_}));
  }
  return out;
}

}  // namespace molvek::connector
