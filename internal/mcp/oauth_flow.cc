/*
 * Implements the client side of OAuth for MCP servers: finding the authorization server,
 * registering a client, receiving the browser's callback, and obtaining, refreshing and revoking
 * tokens. Metadata lookups try the most specific source first and end with endpoints derived from
 * the server's origin. Token operations on a server share an oauthEntry: its refresh mutex lets
 * one run at a time, and its generation, raised by a logout, tells a running operation that its
 * result is no longer wanted. Errors carry fixed codes, and a cancelled or expired context takes
 * precedence where stepErr is used.
 */
#include "internal/mcp/oauth_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/loopback_callback.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/errors.h"

namespace molvek::mcp {
namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kOAuthRequestTimeout{30};
// Spans the whole of revokeToken, the metadata lookup included, because it is put on the context
// there. A logout therefore doesn't wait long for a silent server.
constexpr std::chrono::seconds kRevokeTimeout{5};
// Set as the socket's receive and send timeouts, so it bounds a single recv or send.
constexpr std::chrono::seconds kCallbackIOTimeout{10};
constexpr std::size_t kCallbackMaxHead = 16 << 10;
// Used when neither the environment nor the configuration gives a base. It is returned as it
// stands, so it must already have the form normalizeCIMDBase produces: https, a path, and no slash
// at the end.
constexpr std::string_view kDefaultCIMDBase = "https://molvek.calvenor.ai/oauth/calvenor";

struct oauthReply {
  int status = 0;
  base::HttpHeaders headers;
  std::string body;
};

// Sends one request and reads the reply whatever its status is; judging the status is left to the
// caller. Redirects are not followed, so codes, tokens and secrets in a form aren't carried on to
// another address, and a 3xx reaches the callers as a status that is not a success.
base::Result<oauthReply> oauthRequest(const base::Context& ctx, base::HttpRequest req,
                                      std::chrono::seconds timeout) {
  req.headers.Set("User-Agent", userAgent());
  req.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  req.options.follow_redirects = false;
  req.options.max_body_bytes = 0;
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, base::SharedHttpClient().Open(ctx, req));
  oauthReply r;
  r.status = stream->status();
  r.headers = stream->headers();
  base::Status st = stream->ReadAtMost(kOAuthMaxBody, r.body);
  // Closed before the result of the read is examined, so a failed read releases the stream as
  // well.
  stream->Close();
  if (!st) return base::Unexpected(st.error());
  return r;
}

// Gives padded standard base64, or with `url` the URL alphabet without padding. The single byte
// "M" (0x4D) becomes TQ== in the first form and TQ in the second.
std::string base64(std::string_view in, bool url) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* t = url ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7F from extending their sign, where char is signed, into the
    // bits of their neighbours.
    const unsigned v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // The loop leaves zero, one or two bytes. One byte gives two characters and two bytes give
  // three; the missing low bits are zero.
  if (i + 1 == in.size()) {
    const unsigned v = std::uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
    if (!url) out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
    if (!url) out += "=";
  }
  return out;
}

// Returns the 32 raw digest bytes and not hex text. They may include zero bytes, so the string is
// built with an explicit length.
std::string sha256(std::string_view in) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// "/a/b/" becomes "a/b", and a path of slashes alone becomes empty, which the callers take as
// having no path.
std::string trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// scheme://authority of a parsed URL (user information kept), for replacing the path.
std::string originOf(const boost::urls::url_view& u) {
  return std::string(u.scheme()) + "://" + std::string(u.encoded_authority());
}

// The result is a view into `raw`, so the text must outlive it. Text without a scheme doesn't
// parse, and a URI without a host, as with mailto, is refused too.
std::optional<boost::urls::url_view> parseWithHost(std::string_view raw) {
  auto u = boost::urls::parse_uri(raw);
  if (!u || u->host().empty()) return std::nullopt;
  return *u;
}

// An absent or null member is accepted and leaves `out` unchanged; a member of the wrong type
// gives false. On false `out` may already hold the elements before the bad one, so callers drop
// the result. readString and readBool follow the same rule for absent and null members.
bool readStringList(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return false;
    out.emplace_back(e.as_string());
  }
  return true;
}

bool readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// One member of the wrong type rejects the whole document, while absent members keep their
// defaults. Whether the endpoints that a login needs are there is checked by discoverAS.
std::optional<asMetadata> decodeMetadata(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  asMetadata m;
  if (!readString(o, "issuer", m.issuer) || !readString(o, "authorization_endpoint", m.authorization_endpoint) ||
      !readString(o, "token_endpoint", m.token_endpoint) ||
      !readString(o, "registration_endpoint", m.registration_endpoint) ||
      !readString(o, "revocation_endpoint", m.revocation_endpoint) ||
      !readStringList(o, "scopes_supported", m.scopes_supported) ||
      !readStringList(o, "code_challenge_methods_supported", m.code_challenge_methods_supported) ||
      !readStringList(o, "token_endpoint_auth_methods_supported", m.token_endpoint_auth_methods_supported) ||
      !readBool(o, "client_id_metadata_document_supported", m.client_id_metadata_document_supported) ||
      !readBool(o, "authorization_response_iss_parameter_supported",
                m.authorization_response_iss_parameter_supported)) {
    return std::nullopt;
  }
  return m;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Client authentication at the token and revocation endpoints: with a secret, HTTP Basic of
// the form-escaped id and secret; without one, the id in the form.
void authenticateClient(base::HttpRequest& req, base::QueryValues& form, std::string_view client_id,
                        const std::optional<std::string>& client_secret) {
  // Escaping comes before joining, so a colon inside the id can't be taken for the separator: id
  // "a:b" with secret "c" is joined as "a%3Ab:c". A secret that is present but empty still selects
  // the header.
  if (client_secret) {
    req.headers.Set("Authorization",
                    "Basic " + base64(base::QueryEscape(client_id) + ":" + base::QueryEscape(*client_secret), false));
  } else {
    form.Set("client_id", client_id);
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time doesn't depend on where the first difference is.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Error connectOther(std::string_view msg) { return newConnectError(kindOther, std::string(msg)); }
// oauthConnectHTTP looks for this kind of error and then tries the server without a token.
base::Error authChallenge() { return newConnectError(kindAuthChallenge, ""); }

// A refresh the server refused: with a refresh token the server's refresh has failed; without
// one there never was a way to renew, and the server needs a sign-in.
base::Error refusedRefresh(bool had_refresh_token, const ServerSpec& spec) {
  if (had_refresh_token) {
    markRefreshFailed(spec);
    return newConnectError(kindRefreshFailed, "");
  }
  setRuntimeState("unauthenticated", spec);
  return authChallenge();
}

}  // namespace

// isOAuthFailure recognises an error by the detail attached here and not by its code, so the
// detail must stay when this changes.
base::Error newOAuthFailure(std::string_view code) {
  auto d = std::make_shared<oauthFailure>();
  d->code = std::string(code);
  return oauthCodeError(code).WithDetail(std::move(d));
}

bool isOAuthFailure(const base::Error& err) { return base::As<oauthFailure>(err) != nullptr; }

std::string OAuthStatusResult::toJSON() const {
  json::object o;
  o["name"] = name;
  o["mode"] = mode;
  o["state"] = state;
  // Members without a value are left out and not written as null, so a reader has to treat scopes,
  // expires_at and issuer as optional.
  if (!scopes.empty()) {
    json::array a;
    for (const std::string& s : scopes) a.emplace_back(s);
    o["scopes"] = std::move(a);
  }
  if (expires_at) o["expires_at"] = *expires_at;
  if (issuer) o["issuer"] = *issuer;
  return base::MarshalJSONValue(o).value_or("{}");
}

// Network errors, a status other than 200 and invalid JSON all come back as a plain false, with
// `out` untouched. The discovery functions use this to move on to their next candidate.
bool getJSON(const base::Context& ctx, const std::string& url, json::value& out) {
  base::HttpRequest req("GET", url);
  req.headers.Set("Accept", "application/json");
  base::Result<oauthReply> r = oauthRequest(ctx, std::move(req), kOAuthRequestTimeout);
  if (!r || r->status != 200) return false;
  base::Result<json::value> v = base::ParseJSON(r->body);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Returns the challenge header of the server, or an empty text when neither probe brings one or
// the requests fail. The caller can't tell these cases apart.
std::string fetchWWWAuthenticate(const base::Context& ctx, const std::string& resource) {
  auto probe = [&](base::HttpRequest req) {
    req.headers.Set("User-Agent", userAgent());
    req.options.max_body_bytes = 0;
    // A resource that never answers must not hold a login start for ever.
    req.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestTimeout);
    auto stream = base::SharedHttpClient().Open(ctx, req);
    if (!stream) return std::string();
    // The header values are copied into strings because the stream that holds them is closed
    // before they are used.
    std::string h((*stream)->headers().Get("WWW-Authenticate"));
    const std::string session((*stream)->headers().Get("Mcp-Session-Id"));
    const int status = (*stream)->status();
    (*stream)->Close();
    if (!session.empty() && status < 300) {
      // A server that needed no sign-in opened a session for the probe: end it.
      base::HttpRequest del("DELETE", resource);
      del.headers.Set("User-Agent", userAgent());
      del.headers.Set("Mcp-Session-Id", session);
      // Ending the session is a courtesy whose result is ignored, so it gets a much shorter limit
      // than the probe.
      del.options.timeout = std::chrono::seconds(2);
      (void)base::SharedHttpClient().Do(ctx, del);
    }
    return h;
  };
  // Streamable HTTP servers challenge the POSTs that carry messages and may answer GET with
  // 404 or 405: the probe is the initialize request a connection starts with, and the GET is
  // asked only when that brings no challenge.
  base::HttpRequest post("POST", resource,
                         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                             encodeParams(classicInitializeParams()) + "}");
  post.headers.Set("Accept", "application/json, text/event-stream");
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("Mcp-Method", "initialize");
  post.options.follow_redirects = false;
  if (std::string h = probe(std::move(post)); !h.empty()) return h;
  base::HttpRequest get("GET", resource);
  get.options.follow_redirects = true;
  return probe(std::move(get));
}

// Collects name=value pairs, quoted or bare, under lower-case names. For Bearer error="x",
// scope=read it gives error and scope; the word Bearer is passed over because no equals sign
// follows it. A repeated name keeps its last value.
std::map<std::string, std::string> parseChallenge(std::string_view challenge) {
  static const re2::RE2 kParam(R"re(([A-Za-z_]+)\s*=\s*(?:"([^"]*)"|([^\s,]+)))re");
  std::map<std::string, std::string> out;
  re2::StringPiece input(challenge.data(), challenge.size());
  std::string name, quoted, bare;
  while (re2::RE2::FindAndConsume(&input, kParam, &name, &quoted, &bare)) {
    // An empty quoted value leaves both groups empty, so the name is stored with an empty text.
    // resolveMetadata therefore tests the value as well as the presence of the name.
    out[base::ToLower(name)] = quoted.empty() ? bare : quoted;
    quoted.clear();
    bare.clear();
  }
  return out;
}

// Lists where the resource's metadata may be, the most specific place first. For the path /mcp
// these are /.well-known/oauth-protected-resource/mcp, then
// /mcp/.well-known/oauth-protected-resource, then /.well-known/oauth-protected-resource. Without a
// path the last one remains.
std::vector<std::string> wellKnownPaths(std::string_view resource_url) {
  auto u = boost::urls::parse_uri(resource_url);
  if (!u) return {};
  const std::string origin = originOf(*u);
  const std::string p = trimSlashes(u->encoded_path());
  const std::string n = "oauth-protected-resource";
  if (p.empty()) return {origin + "/.well-known/" + n};
  return {origin + "/.well-known/" + n + "/" + p, origin + "/" + p + "/.well-known/" + n,
          origin + "/.well-known/" + n};
}

// For a server with the path /t the list starts with the OAuth document that has /t at its end,
// goes on to the two OpenID places, and closes with the OAuth document at the root. discoverAS
// takes the first usable one, so the order decides which document wins.
std::vector<std::string> asDiscoveryURLs(std::string_view server_url) {
  auto u = boost::urls::parse_uri(server_url);
  if (!u) return {};
  const std::string origin = originOf(*u);
  const std::string p = trimSlashes(u->encoded_path());
  if (p.empty()) {
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  }
  return {origin + "/.well-known/oauth-authorization-server/" + p, origin + "/.well-known/openid-configuration/" + p,
          origin + "/" + p + "/.well-known/openid-configuration", origin + "/.well-known/oauth-authorization-server"};
}

// Slashes at the end are the one difference that is forgiven; case and everything else must match
// exactly.
bool sameIssuer(std::string_view a, std::string_view b) { return trimTrailingSlashes(a) == trimTrailingSlashes(b); }

// A candidate that can't be read or lacks the authorization or token endpoint is skipped. A usable
// document with the wrong issuer ends the search with an error, so a later candidate can't cover
// up the mismatch.
base::Result<std::optional<asMetadata>> discoverAS(const base::Context& ctx, const std::string& base_url,
                                                   std::string_view expected_issuer, bool allow_missing_issuer) {
  for (const std::string& candidate : asDiscoveryURLs(base_url)) {
    json::value v;
    if (!getJSON(ctx, candidate, v)) continue;
    std::optional<asMetadata> m = decodeMetadata(v);
    if (!m || m->authorization_endpoint.empty() || m->token_endpoint.empty()) continue;
    // An empty expected issuer turns the comparison off. allow_missing_issuer forgives a document
    // without an issuer, but not one that names a different issuer.
    if (!expected_issuer.empty()) {
      if (!m->issuer.empty()) {
        if (!sameIssuer(m->issuer, expected_issuer)) return base::Unexpected(newOAuthFailure("MCP_OAUTH_ISSUER_INVALID"));
      } else if (!allow_missing_issuer) {
        return base::Unexpected(newOAuthFailure("MCP_OAUTH_ISSUER_INVALID"));
      }
    }
    return m;
  }
  // A success without a value means that nothing was found, which the callers keep apart from an
  // error.
  return std::optional<asMetadata>();
}

// Reads a protected-resource document and follows the first authorization server it lists, whose
// URL is also the issuer expected from it. An unusable document gives an empty success, so the
// caller goes on; an issuer error from discoverAS is passed up and stops the whole lookup.
base::Result<std::optional<metadataResolution>> discoverFromPRM(const base::Context& ctx, const std::string& prm_url,
                                                                bool allow_missing_issuer) {
  json::value v;
  if (!getJSON(ctx, prm_url, v) || !v.is_object()) return std::optional<metadataResolution>();
  std::vector<std::string> servers, scopes;
  if (!readStringList(v.as_object(), "authorization_servers", servers) ||
      !readStringList(v.as_object(), "scopes_supported", scopes) || servers.empty()) {
    return std::optional<metadataResolution>();
  }
  if (!parseWithHost(servers.front())) return std::optional<metadataResolution>();
  MOLVEK_ASSIGN_OR_RETURN(std::optional<asMetadata> m,
                          discoverAS(ctx, servers.front(), servers.front(), allow_missing_issuer));
  if (!m) return std::optional<metadataResolution>();
  return metadataResolution{std::move(*m), true, std::move(scopes)};
}

// Compares scheme and host with port, ignoring ASCII case. The port is compared as written, so a
// URL that spells out port 443 differs from the same https URL without it.
bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri(a);
  auto ub = boost::urls::parse_uri(b);
  if (!ua || !ub) return false;
  return base::EqualFoldASCII(ua->scheme(), ub->scheme()) &&
         base::EqualFoldASCII(ua->encoded_host_and_port(), ub->encoded_host_and_port());
}

// Tries four sources in turn: the document named in the challenge, the resource's well-known
// documents, authorization server metadata on the resource's own host, and last the endpoints put
// together from its origin. The first source that gives metadata wins.
base::Result<metadataResolution> resolveMetadata(const base::Context& ctx, const std::string& resource,
                                                 std::string_view challenge, bool allow_missing_issuer) {
  auto u = parseWithHost(resource);
  if (!u) return base::Unexpected(newOAuthFailure("MCP_OAUTH_DISCOVERY_FAILED"));
  if (!challenge.empty()) {
    const std::map<std::string, std::string> params = parseChallenge(challenge);
    // The address comes from the server's reply, so it is followed when it has the same origin as
    // the resource. Otherwise it is passed over and the well-known places are tried.
    if (auto it = params.find("resource_metadata"); it != params.end() && !it->second.empty() &&
                                                    boost::urls::parse_uri(it->second) &&
                                                    sameOrigin(it->second, resource)) {
      MOLVEK_ASSIGN_OR_RETURN(std::optional<metadataResolution> r,
                              discoverFromPRM(ctx, it->second, allow_missing_issuer));
      if (r) return std::move(*r);
    }
  }
  for (const std::string& candidate : wellKnownPaths(resource)) {
    MOLVEK_ASSIGN_OR_RETURN(std::optional<metadataResolution> r, discoverFromPRM(ctx, candidate, allow_missing_issuer));
    if (r) return std::move(*r);
  }
  // No document has named an issuer at this point, so there is nothing to compare and the expected
  // issuer is empty.
  MOLVEK_ASSIGN_OR_RETURN(std::optional<asMetadata> m, discoverAS(ctx, resource, "", allow_missing_issuer));
  if (m) return metadataResolution{std::move(*m), true, {}};
  const std::string origin = originOf(*u);
  // The resource's path plays no part here: a server at /mcp gets /authorize, /token and /register
  // at its root. No revocation endpoint is set, so revokeToken sends nothing for such a server.
  metadataResolution fallback;
  fallback.meta.authorization_endpoint = origin + "/authorize";
  fallback.meta.token_endpoint = origin + "/token";
  fallback.meta.registration_endpoint = origin + "/register";
  return fallback;
}

bool httpServerPublishesOAuth(const base::Context& ctx, const std::string& resource) {
  if (!isAllowedOAuthURL(resource)) return false;
  base::Result<metadataResolution> r = resolveMetadata(ctx, resource, "", true);
  // The fallback endpoints are a guess and don't count as published, which is why `discovered` is
  // tested and not just success.
  return r && r->discovered;
}

base::Result<std::shared_ptr<const asMetadata>> entryMetadata(const base::Context& ctx, oauthEntry& entry,
                                                              const std::string& resource) {
  // The lock is held during the network lookup, so callers arriving together wait for a single
  // lookup and share its result. A failure isn't stored and the next call tries again. The shared
  // pointer keeps the metadata alive for a caller even when a logout resets the entry.
  std::lock_guard lock(entry.metaMu);
  if (entry.metadata) return entry.metadata;
  MOLVEK_ASSIGN_OR_RETURN(metadataResolution r, resolveMetadata(ctx, resource, "", true));
  entry.metadata = std::make_shared<const asMetadata>(std::move(r.meta));
  return entry.metadata;
}

// Configured scopes win alone. Otherwise the challenge's scopes come first, then the resource's,
// without duplicates, and the authorization server's list is used when both are empty. With the
// challenge "read", the resource scopes read and write, and a server that supports offline_access,
// the result is read, write, offline_access.
std::vector<std::string> selectScopes(const std::vector<std::string>& configured, std::string_view challenge_scope,
                                      const metadataResolution& res) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view s) {
    const std::string t(base::TrimSpace(s));
    if (!t.empty() && seen.insert(t).second) out.push_back(t);
  };
  if (!configured.empty()) {
    for (const std::string& s : configured) add(s);
    return out;
  }
  for (std::string_view w : base::Fields(challenge_scope)) add(w);
  for (const std::string& s : res.resourceScopes) add(s);
  if (out.empty()) out = res.meta.scopes_supported;
  // offline_access is the OpenID Connect scope that asks for a refresh token. It is added when the
  // server lists it, and not to an empty selection, which stays empty.
  if (!out.empty() && !contains(out, "offline_access") && contains(res.meta.scopes_supported, "offline_access")) {
    out.emplace_back("offline_access");
  }
  return out;
}

// Returns an https base without a slash at the end, or an empty text when the input can't serve as
// one. A query or a fragment is refused because file names are appended to the result.
std::string normalizeCIMDBase(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  auto u = boost::urls::parse_uri(t);
  if (!u || base::ToLower(u->scheme()) != "https" || u->host().empty() || u->has_query() || u->has_fragment()) {
    return {};
  }
  std::string path = trimTrailingSlashes(u->encoded_path());
  // "/client.json" has 12 characters, so the path /a/client.json becomes /a. A base may be given
  // as the document itself.
  if (path.ends_with("/client.json")) path = trimTrailingSlashes(path.substr(0, path.size() - 12));
  if (path.empty() || path == "/") return {};
  boost::urls::url out(*u);
  out.set_encoded_path(path);
  return trimTrailingSlashes(out.buffer());
}

// The environment goes before the configuration and the configuration before the built-in base.
// Blank values are passed over, but a value that is set and malformed gives an empty text and
// doesn't fall through to the next source.
std::string activeCIMDBase(const config::AppConfig& cfg) {
  if (const char* env = std::getenv("MOLVEK_MCP_OAUTH_CLIENT_METADATA_BASE"); env != nullptr) {
    if (const std::string_view v = base::TrimSpace(env); !v.empty()) return normalizeCIMDBase(v);
  }
  if (cfg.McpOAuth && cfg.McpOAuth->ClientMetadataBase) {
    if (const std::string_view v = base::TrimSpace(*cfg.McpOAuth->ClientMetadataBase); !v.empty()) {
      return normalizeCIMDBase(v);
    }
  }
  return std::string(kDefaultCIMDBase);
}

// Derives a short, stable name from the resource URL: the first 9 bytes of its hash give exactly
// 12 URL characters. The same resource gets the same id on each login, which the registered
// redirect path depends on. Without a host the id is empty.
std::string oauthCallbackID(std::string_view resource) {
  if (!parseWithHost(resource)) return {};
  return base64(sha256(stripFragment(resource).first).substr(0, 9), true);
}

// Works out a client id that is the URL of a metadata document, for servers that support this and
// accept clients without a secret. When a condition fails, the result comes back before `ok` is
// set, and the caller has to register in another way.
cimdResult cimdRegistration(const asMetadata& meta, std::string_view redirect_uri, std::string_view resource,
                            std::string_view base) {
  cimdResult r;
  if (!contains(meta.token_endpoint_auth_methods_supported, "none") || !meta.client_id_metadata_document_supported) {
    return r;
  }
  // When the server puts its issuer into the callback, waitForCallback can compare it, and one
  // client document with the path /callback is enough. Otherwise the resource's id goes into both
  // URLs: <base>/<id>/client.json goes with /callback/<id>.
  const bool issuer_bound = meta.authorization_response_iss_parameter_supported && !meta.issuer.empty();
  const std::string id = oauthCallbackID(resource);
  if (id.empty()) return r;
  std::string redirect(redirect_uri);
  if (!issuer_bound) {
    auto u = boost::urls::parse_uri(redirect_uri);
    if (!u) return r;
    boost::urls::url w(*u);
    w.set_encoded_path(trimTrailingSlashes(u->encoded_path()) + "/" + id);
    redirect = std::string(w.buffer());
  }
  auto u = boost::urls::parse_uri(redirect);
  // The finished redirect is checked in full: plain http on a loopback host, a real port, no query
  // or fragment, and exactly the expected path. This also covers what the caller passed in.
  if (!u || u->scheme() != "http" || (u->host() != "127.0.0.1" && u->host() != "localhost") || !u->has_port() ||
      u->port().empty() || u->port() == "0" || u->has_query() || u->has_fragment() ||
      u->encoded_path() != (issuer_bound ? std::string("/callback") : "/callback/" + id)) {
    return r;
  }
  r.clientID = issuer_bound ? std::string(base) + "/client.json" : std::string(base) + "/" + id + "/client.json";
  r.redirectURI = std::move(redirect);
  r.ok = true;
  return r;
}

// Registers a client at the server's registration endpoint and returns its id, with a secret if
// the server issued one. A redirect URI that the server refuses gets its own error code, so the
// caller can tell it from a registration that isn't possible.
base::Result<registeredClient> registerClient(const base::Context& ctx, const std::string& endpoint,
                                              std::string_view redirect_uri, const std::vector<std::string>& scopes) {
  json::object body;
  body["client_name"] = "Calvenor";
  body["grant_types"] = json::array{"authorization_code", "refresh_token"};
  body["redirect_uris"] = json::array{json::string(redirect_uri)};
  body["response_types"] = json::array{"code"};
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    body["scope"] = joined;
  }
  // Asks for a client without a secret. A server may issue one all the same; it is kept below,
  // because authenticateClient then has to use it.
  body["token_endpoint_auth_method"] = "none";
  auto encoded = base::MarshalJSONValue(body);
  if (!encoded || !base::ParseRequestURL(endpoint)) {
    return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
  }
  base::HttpRequest req("POST", endpoint, std::move(*encoded));
  req.headers.Set("Content-Type", "application/json");
  base::Result<oauthReply> r = oauthRequest(ctx, std::move(req), kOAuthRequestTimeout);
  // stepErrOr puts a timeout or a cancellation ahead of the registration error, as the request
  // also fails when its context ends.
  if (!r) return base::Unexpected(stepErrOr(ctx, newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE")));
  base::Result<json::value> v = base::ParseJSON(base::TrimSpace(r->body));
  const json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
  if (r->status == 400) {
    std::string error, description;
    if (o != nullptr && readString(*o, "error", error) && readString(*o, "error_description", description)) {
      // The first code is clear by itself. The other two are general, so they count when the
      // description mentions redirect_uri, in upper or lower case; "Unknown redirect_uris" matches
      // as well.
      if (error == "invalid_redirect_uri" ||
          ((error == "invalid_request" || error == "invalid_client_metadata") &&
           base::ToLower(description).find("redirect_uri") != std::string::npos)) {
        return base::Unexpected(newOAuthFailure("MCP_OAUTH_REDIRECT_URI_REJECTED"));
      }
    }
    return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
  }
  registeredClient c;
  if (r->status >= 200 && r->status < 300 && o != nullptr && readString(*o, "client_id", c.clientID) &&
      !c.clientID.empty()) {
    if (const json::value* s = o->if_contains("client_secret"); s != nullptr && s->is_string()) {
      c.clientSecret = std::string(s->as_string());
    }
    return c;
  }
  return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
}

callbackListener::~callbackListener() {
  // Shutting down comes first and releasing the descriptor second. Until the destructor runs, the
  // number stays taken, so a late close can't hit a socket that was given the same number.
  close();
  ::close(fd_);
}

void callbackListener::close() {
  // The exchange lets one caller through, so a cancelling thread and the destructor may both call
  // this.
  if (closed_.exchange(true)) return;
  // Wakes an accept blocked on the socket; the descriptor itself goes with the listener.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::shared_ptr<callbackListener>> listenLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Error("socket failed"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return base::Unexpected(base::Error("listen failed"));
  }
  return std::shared_ptr<callbackListener>(new callbackListener(fd, ntohs(a.sin_port)));
}

// Finds the port of an earlier login's redirect URI, or 0 when there is none to reuse. The path
// must be exactly /callback, so a redirect with a resource id after it gives 0.
int savedRedirectPort(const std::optional<storedCredentials>& rec) {
  if (!rec || !rec->redirect_uri) return 0;
  auto u = boost::urls::parse_uri(*rec->redirect_uri);
  if (!u || u->scheme() != "http" || !isLoopbackHost(u->host()) || u->encoded_path() != "/callback") return 0;
  // A URI without a port means the http default.
  if (!u->has_port() || u->port().empty()) return 80;
  const int p = std::atoi(std::string(u->port()).c_str());
  // The digits of a URI's port aren't limited to the valid range: 70000 gives 0 here and counts as
  // no saved port.
  return p > 0 && p < 65536 ? p : 0;
}

// Tries the saved port first, since the client was registered with a redirect URI that contains
// it. The flag in the result is true in one case: a saved port was wanted but couldn't be bound,
// so the new listener no longer matches the saved redirect. A configured client id skips the saved
// port.
base::Result<boundCallback> bindCallback(const std::optional<storedCredentials>& rec, const ServerSpec& spec) {
  const int saved = savedRedirectPort(rec);
  if (spec.OAuthClientID.empty() && saved > 0) {
    if (auto l = listenLoopback(saved)) return boundCallback{std::move(*l), false};
    auto l = listenLoopback(0);
    if (!l) return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
    return boundCallback{std::move(*l), true};
  }
  auto l = listenLoopback(0);
  if (!l) return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
  return boundCallback{std::move(*l), false};
}

namespace {

void writeCallbackResponse(int fd, int status, std::string_view body) {
  const std::string_view reason = status == 200   ? "OK"
                                  : status == 403 ? "Forbidden"
                                  : status == 404 ? "Not Found"
                                                  : "Bad Request";
  const std::string out =
      base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                    "Connection: close\r\n\r\n%s",
                    status, reason, static_cast<int>(body.size()), body);
  // send may take part of the text, so it is repeated from the new offset. MSG_NOSIGNAL turns a
  // browser that has gone away into an error instead of a signal that would end the process. A
  // failed send just stops, as the login doesn't depend on the page being shown.
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

// The request head up to its blank line, bounded; nullopt on a read failure or overflow.
std::optional<std::string> readCallbackHead(int fd) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    // The size is tested before a read, so a head can grow to 16384 + 2048 = 18432 bytes and still
    // be accepted if the blank line came with the last read.
    if (head.size() > kCallbackMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The header fields of a request head (after its request line); `host` gets the Host value.
base::HttpHeaders callbackHeaders(std::string_view head) {
  base::HttpHeaders h;
  // Starts at the end of the request line, which skips it. Lines without a colon or without a name
  // are passed over, and the first empty line ends the fields.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    h.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  return h;
}

// The current connection of a wait, shut down when the wait's context ends.
struct connSlot {
  std::mutex mu;
  // -1 means that no connection is open, and shut then does nothing.
  int fd = -1;
  void set(int v) {
    std::lock_guard lock(mu);
    fd = v;
  }
  void shut() {
    // The waiting thread takes the same lock to clear the slot before it closes the descriptor.
    // Without it, shut could reach a number that has already been closed and given to another
    // socket.
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

// Serves connections one after another until one of them settles the login, and returns its
// authorization code. Malformed requests, other paths, foreign requests and a wrong state get an
// error page and the wait goes on. With the right state, a missing code or a wrong issuer ends it
// with an error. Cancelling closes the listener, which can't be used for a second wait.
base::Result<std::string> waitForCallback(const base::Context& ctx, callbackListener& listener,
                                          std::string_view redirect_uri, std::string_view state,
                                          const asMetadata& meta) {
  auto ru = boost::urls::parse_uri(redirect_uri);
  if (!ru) return base::Unexpected(newOAuthFailure("MCP_OAUTH_CALLBACK_INVALID"));
  const std::string expected_path = ru->path();
  connSlot slot;
  // The callback wakes both places where this thread can block, the accept and the socket calls of
  // the current connection. It refers to `slot`, which is declared before the subscription and so
  // outlives it.
  base::Subscription sub = ctx.OnCancel([&] {
    listener.close();
    slot.shut();
  });
  while (true) {
    if (ctx.Cancelled()) return base::Unexpected(*stepErr(ctx, std::nullopt));
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // A cancellation shuts the listener down and accept then fails. The context is asked first,
      // so the caller sees the cancellation and not an invalid callback.
      if (ctx.Cancelled()) return base::Unexpected(*stepErr(ctx, std::nullopt));
      return base::Unexpected(newOAuthFailure("MCP_OAUTH_CALLBACK_INVALID"));
    }
    slot.set(fd);
    // The context may end after accept returned but before the slot was set; the callback then
    // found no connection to shut. Testing again after the set closes that gap.
    if (ctx.Cancelled()) ::shutdown(fd, SHUT_RDWR);
    const timeval tv{kCallbackIOTimeout.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The slot is cleared before the descriptor is closed, and this runs on each way out of the
    // loop body, `continue` included.
    base::ScopeExit closer([fd, &slot] {
      slot.set(-1);
      ::close(fd);
    });

    std::optional<std::string> head = readCallbackHead(fd);
    std::string_view line;
    if (head) {
      line = std::string_view(*head).substr(0, head->find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    std::string_view target;
    bool valid = head && line.starts_with("GET ");
    if (valid) {
      // From "GET /callback?code=x HTTP/1.1" this takes "/callback?code=x". The target must start
      // with a slash, so a request line with an absolute URL is refused.
      target = line.substr(4);
      target = target.substr(0, target.find(' '));
      valid = target.starts_with('/') && target.find('#') == std::string_view::npos;
    }
    std::optional<boost::urls::url_view> tu;
    std::string target_url;
    if (valid) {
      // The parser needs a complete URI, so a fixed scheme and host are put in front. `tu` is a
      // view into target_url, which must not change while `tu` is in use.
      target_url = "http://127.0.0.1" + std::string(target);
      auto parsed = boost::urls::parse_uri(target_url);
      if (parsed) tu = *parsed;
    }
    if (!tu) {
      writeCallbackResponse(fd, 400, "Authorization callback was invalid.");
      continue;
    }
    // Both paths are compared in decoded form. Browsers may ask for a site icon as well; such a
    // request gets the 404 and doesn't disturb the login.
    if (tu->path() != expected_path) {
      writeCallbackResponse(fd, 404, "Not found.");
      continue;
    }
    // Only the browser coming back from the authorization server, with this login's state,
    // ends the wait: a web page or a local process that knows the port cannot cancel it.
    const base::HttpHeaders headers = callbackHeaders(*head);
    if (base::IsForeignCallbackRequest(headers, headers.Get("Host"), listener.port())) {
      writeCallbackResponse(fd, 403, "Forbidden.");
      continue;
    }
    auto [query, query_err] = base::ParseQuery(tu->encoded_query());
    const std::string_view code = query.Get("code");
    const std::string_view iss = query.Get("iss");
    // The state is tested before the code and the issuer are looked at, so a request that doesn't
    // know it can neither finish the login nor make it fail.
    if (!constantTimeEqual(query.Get("state"), state)) {
      writeCallbackResponse(fd, 400, "Authorization callback was invalid.");
      continue;
    }
    std::optional<base::Error> failure;
    // A server that refuses the authorization sends an error in place of the code, so a missing
    // code with the right state is the final answer.
    if (code.empty()) {
      failure = newOAuthFailure("MCP_OAUTH_AUTHORIZATION_FAILED");
    } else if (!iss.empty() && !meta.issuer.empty() && !sameIssuer(iss, meta.issuer)) {
      failure = newOAuthFailure("MCP_OAUTH_ISSUER_INVALID");
    }
    if (failure) {
      writeCallbackResponse(fd, 400, "Authorization failed.");
      return base::Unexpected(*failure);
    }
    writeCallbackResponse(fd, 200, "Authorization complete. You may close this window.");
    // The code is a view into the parsed query, which ends with this function, so it is returned
    // as a copy.
    return std::string(code);
  }
}

// Posts a form to the token endpoint and sorts the answer into success, refused grant or refused
// client. For other failures the outcome keeps its initial value and `err` tells what happened.
tokenAnswer postToken(const base::Context& ctx, const std::string& endpoint, std::map<std::string, std::string> form,
                      std::string_view client_id, const std::optional<std::string>& client_secret) {
  tokenAnswer out;
  base::QueryValues values;
  for (const auto& [k, v] : form) values.Set(k, v);
  base::HttpRequest req("POST", endpoint);
  // Must come before the form is encoded, because a client without a secret gets its client_id
  // added to the form here.
  authenticateClient(req, values, client_id, client_secret);
  req.body = values.Encode();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  if (base::Status st = base::ParseRequestURL(endpoint); !st) {
    out.err = st.error();
    return out;
  }
  base::Result<oauthReply> r = oauthRequest(ctx, std::move(req), kOAuthRequestTimeout);
  if (!r) {
    out.err = r.error();
    return out;
  }
  // A body that isn't a JSON object leaves out.body empty. The lookups below then find nothing,
  // and the status decides.
  if (base::Result<json::value> v = base::ParseJSON(r->body); v && v->is_object()) out.body = std::move(v->as_object());
  if (r->status >= 200 && r->status < 300) {
    // A 2xx status isn't enough: without a non-empty access_token text the answer counts as a
    // failure.
    const json::value* at = out.body.if_contains("access_token");
    if (at != nullptr && at->is_string() && !at->as_string().empty()) {
      out.outcome = tokenOutcome::success;
    } else {
      out.err = base::Error("token response missing access_token");
    }
    return out;
  }
  std::string error;
  if (const json::value* e = out.body.if_contains("error"); e != nullptr && e->is_string()) error = e->as_string();
  // The error code says what has to be replaced: invalid_grant refers to the code or refresh
  // token, the two client codes to the registration. Anything else is reported by status, as in
  // "token endpoint status 503".
  if (error == "invalid_grant") {
    out.outcome = tokenOutcome::grantRejected;
    out.err = base::Error(error);
  } else if (error == "invalid_client" || error == "unauthorized_client") {
    out.outcome = tokenOutcome::clientRejected;
    out.err = base::Error(error);
  } else {
    out.err = base::Errorf("token endpoint status %d", r->status);
  }
  return out;
}

// OAuth lets a server leave out the scope when it granted what was asked for, so a missing or
// blank scope gives the requested list.
std::vector<std::string> scopesFromResponse(const json::object& answer, const std::vector<std::string>& requested) {
  if (const json::value* s = answer.if_contains("scope"); s != nullptr && s->is_string()) {
    std::vector<std::string> out;
    for (std::string_view w : base::Fields(s->as_string())) out.emplace_back(w);
    if (!out.empty()) return out;
  }
  return requested;
}

// The text is longer than the byte count: 32 bytes, for example, give 43 characters. They are from
// the URL alphabet, so the token needs no escaping in a query.
base::Result<std::string> randomToken(std::size_t bytes) {
  MOLVEK_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(bytes));
  return base64(raw, true);
}

// This is the S256 method of PKCE: the hash is taken over the verifier's text, not over the random
// bytes behind it.
std::string pkceChallenge(std::string_view verifier) { return base64(sha256(verifier), true); }

// Once the context has ended, its code replaces the step's own error, which would usually be a
// mere consequence. While the context is live, `err` comes back unchanged and may be empty, so a
// caller that passes nullopt and dereferences the result must know that the context has ended.
std::optional<base::Error> stepErr(const base::Context& ctx, std::optional<base::Error> err) {
  const std::optional<base::Error> done = ctx.Err();
  if (!done) return err;
  if (done->SameAs(base::ErrDeadlineExceeded())) return oauthCodeError("MCP_OAUTH_TIMEOUT");
  return oauthCodeError("MCP_OAUTH_CANCELLED");
}

// There is a value to dereference in both cases: either the context's code or the error passed in.
base::Error stepErrOr(const base::Context& ctx, base::Error err) { return *stepErr(ctx, std::move(err)); }

// Renews the tokens of a record and saves the new record before handing out the access token. Both
// callers hold the entry's refresh lock through tokenView, so two refreshes of the same entry
// don't run together.
std::pair<std::string, tokenOutcome> refreshStored(const base::Context& ctx, oauthEntry& entry, credentialStore& view,
                                                   const storedCredentials& rec, const ServerSpec& spec) {
  const std::string refresh = rec.refreshToken();
  if (refresh.empty()) return {"", tokenOutcome::grantRejected};
  base::Result<std::shared_ptr<const asMetadata>> meta = entryMetadata(ctx, entry, spec.OAuthResource);
  // Failing to find the metadata says nothing about the refresh token, so it counts as transient
  // and the caller doesn't ask for a new sign-in.
  if (!meta) return {"", tokenOutcome::transient};
  // Tested before posting, so the refresh token isn't sent to an endpoint that isn't allowed.
  if (!isAllowedOAuthURL((*meta)->token_endpoint)) return {"", tokenOutcome::clientRejected};
  tokenAnswer a = postToken(ctx, (*meta)->token_endpoint,
                            {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"resource", spec.OAuthResource}},
                            rec.client_id, rec.client_secret);
  if (a.outcome != tokenOutcome::success) return {"", a.outcome};
  // A server may answer without a new refresh token, and the old one then stays valid. It has to
  // be copied over, because the answer replaces the stored one and the next refresh would
  // otherwise have no token.
  if (!a.body.contains("refresh_token")) a.body["refresh_token"] = refresh;
  storedCredentials next = rec;
  next.granted_scopes = scopesFromResponse(a.body, rec.granted_scopes);
  next.token_response = a.body;
  next.token_received_at = epochSeconds();
  // An access token that couldn't be saved isn't handed out; the refresh counts as a transient
  // failure.
  if (!view.save(ctx, next)) return {"", tokenOutcome::transient};
  return {next.accessToken(), tokenOutcome::success};
}

namespace {

// A token operation under the entry's refresh lock, with the record it began with.
struct tokenView {
  // The lock moves along with the struct and is held until the caller's tokenView goes, so it
  // covers the refresh over the network as well.
  std::unique_lock<std::mutex> lock;
  credentialStore view;
  std::optional<storedCredentials> rec;
};

base::Result<tokenView> beginTokenOp(const base::Context& ctx, const std::shared_ptr<oauthEntry>& entry,
                                     std::shared_ptr<CredentialStore> creds, const ServerSpec& spec) {
  // The lock is taken before the generation and the record are read. A caller that had to wait
  // therefore sees the record that the previous operation saved.
  std::unique_lock lock(entry->refresh);
  if (!creds) return base::Unexpected(connectOther(kOAuthHostUnavailable));
  credentialStore view = newStore(std::move(creds), entry, currentGeneration(*entry), spec);
  base::Result<std::optional<storedCredentials>> rec = view.loadEnvelope(ctx);
  if (!rec) return base::Unexpected(connectOther(rec.error().Message()));
  return tokenView{std::move(lock), std::move(view), std::move(*rec)};
}

}  // namespace

// Returns the stored access token, renewed first when it is about to expire. Having no access
// token is an authentication challenge, which lets oauthConnectHTTP try the server without one.
base::Result<std::string> oauthAccessToken(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                           std::shared_ptr<CredentialStore> creds, const ServerSpec& spec) {
  MOLVEK_ASSIGN_OR_RETURN(tokenView tv, beginTokenOp(ctx, entry, std::move(creds), spec));
  const std::uint64_t gen = tv.view.generation;
  credentialStore& view = tv.view;
  std::optional<storedCredentials>& rec = tv.rec;
  if (!rec || rec->accessToken().empty()) return base::Unexpected(authChallenge());
  std::string token = rec->accessToken();
  const bool has_refresh = !rec->refreshToken().empty();
  const std::uint64_t now = epochSeconds();
  // Renewal starts 60 seconds early: at time 1000 a token that expires at 1060 is renewed, and one
  // that expires at 1061 is used as it is. A token without a known expiry isn't renewed here.
  if (std::optional<std::uint64_t> exp = rec->expiresAt(now); exp && now + 60 >= *exp) {
    auto [fresh, outcome] = refreshStored(ctx, *entry, view, *rec, spec);
    switch (outcome) {
      case tokenOutcome::success:
        token = std::move(fresh);
        break;
      case tokenOutcome::transient:
        // A passing failure doesn't discard the old token, which may still have some seconds left;
        // the server decides whether to accept it.
        if (entry->generation.load() == gen) return token;
        return base::Unexpected(connectOther(kOAuthInvalidated));
      case tokenOutcome::clientRejected:
      case tokenOutcome::grantRejected:
        return base::Unexpected(refusedRefresh(has_refresh, spec));
    }
  }
  // The generation changes when a logout runs during the refresh. The token then belongs to a
  // sign-in that has ended and isn't returned.
  if (entry->generation.load() != gen) return base::Unexpected(connectOther(kOAuthInvalidated));
  setRuntimeState("authorized", spec);
  return token;
}

// Gets a replacement for a token that the server refused. If two connections are refused with the
// same token, the first one renews it under the lock; the second then finds a stored token that
// differs from `rejected` and takes it without a refresh of its own.
base::Result<std::string> oauthRetryAfterRejection(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                                   std::string_view rejected, std::shared_ptr<CredentialStore> creds,
                                                   const ServerSpec& spec) {
  MOLVEK_ASSIGN_OR_RETURN(tokenView tv, beginTokenOp(ctx, entry, std::move(creds), spec));
  const std::uint64_t gen = tv.view.generation;
  credentialStore& view = tv.view;
  std::optional<storedCredentials>& rec = tv.rec;
  if (!rec) {
    setRuntimeState("unauthenticated", spec);
    return base::Unexpected(authChallenge());
  }
  const std::string current = rec->accessToken();
  if (!current.empty() && current != rejected) return current;  // refreshed meanwhile
  if (!rec->holdsToken()) {
    setRuntimeState("unauthenticated", spec);
    return base::Unexpected(authChallenge());
  }
  const bool has_refresh = !rec->refreshToken().empty();
  auto [fresh, outcome] = refreshStored(ctx, *entry, view, *rec, spec);
  switch (outcome) {
    case tokenOutcome::success:
      if (entry->generation.load() != gen) return base::Unexpected(connectOther(kOAuthInvalidated));
      setRuntimeState("authorized", spec);
      return fresh;
    // Unlike in oauthAccessToken there is no old token to fall back on, since the server has just
    // refused it. The error kind marks the failure as temporary.
    case tokenOutcome::transient:
      return base::Unexpected(newConnectError(kindRefreshFailedTemporarily, ""));
    case tokenOutcome::clientRejected:
    case tokenOutcome::grantRejected:
      break;
  }
  return base::Unexpected(refusedRefresh(has_refresh, spec));
}

std::optional<ServerSpec> findServerSpec(std::string_view cwd, std::string_view name, const config::AppConfig& cfg) {
  const std::string_view want = base::TrimSpace(name);
  for (ServerSpec& s : NormalizedSpecs(cfg, cwd)) {
    // IDs are compared in their normalised form, while the given name is merely trimmed, so a name
    // has to be passed as the normalised configuration spells it.
    if (s.ID == want) return std::move(s);
  }
  return std::nullopt;
}

base::Result<OAuthStatusResult> OAuthStatus(std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds, const config::AppConfig& cfg) {
  std::optional<ServerSpec> spec = findServerSpec(cwd, name, cfg);
  if (!spec) return base::Unexpected(oauthCodeError("MCP_OAUTH_NOT_APPLICABLE"));
  OAuthStatusResult out;
  out.name = spec->ID;
  out.state = "not_applicable";
  // Servers that aren't HTTP and those with static credentials are answered before the store is
  // needed, so their status works without a credential host.
  if (spec->Transport != config::McpTransportStreamableHTTP) {
    out.mode = "none";
    return out;
  }
  if (isStaticHTTP(*spec)) {
    out.mode = "static";
    return out;
  }
  if (!creds) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<storedCredentials> rec,
                          storedCredentialsFor(base::Background(), std::move(creds), *spec));
  const std::string rt = runtimeState(*spec);
  const bool token = rec && rec->holdsToken();
  // A remembered failure is enough for the mode "oauth", even without a stored token: the server
  // is then known to want a sign-in.
  out.mode = token || rt == "refresh_failed" || rt == "unauthenticated" ? "oauth" : "none";
  if (token) {
    const std::uint64_t now = epochSeconds();
    const std::optional<std::uint64_t> exp = rec->expiresAt(now);
    // A failed refresh goes before expiry, because it tells the user more. A token counts as
    // expired from the very second of its expiry.
    out.state = rt == "refresh_failed" ? "refresh_failed" : exp && now >= *exp ? "expired" : "authorized";
  } else if (rt == "refresh_failed" || rt == "unauthenticated") {
    out.state = rt;
  }
  // A record can outlive its token, so scopes, expiry and issuer are reported whenever there is a
  // record.
  if (rec) {
    out.scopes = rec->granted_scopes;
    out.expires_at = rec->expiresAt(epochSeconds());
    out.issuer = rec->issuer;
  }
  return out;
}

// Tells the authorization server to drop the stored token. This is a best effort: a missing
// endpoint ends it quietly and the server's answer is ignored, since a logout has to go through
// without it.
void revokeToken(const base::Context& ctx, const std::string& resource, const storedCredentials& rec) {
  auto [rctx, cancel] = base::WithTimeout(ctx, kRevokeTimeout);
  base::Result<metadataResolution> res = resolveMetadata(rctx, resource, "", true);
  if (!res || res->meta.revocation_endpoint.empty() || !isAllowedOAuthURL(res->meta.revocation_endpoint)) {
    cancel();
    return;
  }
  // The refresh token is preferred because it can produce new access tokens. The access token is
  // sent when there is no other.
  std::string token = rec.refreshToken();
  if (token.empty()) token = rec.accessToken();
  if (token.empty()) {
    cancel();
    return;
  }
  base::QueryValues form;
  form.Set("token", token);
  base::HttpRequest req("POST", res->meta.revocation_endpoint);
  // A confidential client authenticates here as at the token endpoint; without that the
  // server refuses the revocation and the token stays alive.
  authenticateClient(req, form, rec.client_id, rec.client_secret);
  req.body = form.Encode();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  (void)oauthRequest(rctx, std::move(req), kRevokeTimeout);
  cancel();
}

// Signs a server out: reads the record, invalidates running operations, revokes the token and
// deletes the record. `creds` must not be null; OAuthLogout tests this first. The transition lock
// is held throughout, so two logouts of one entry follow each other.
base::Status clearOAuthCredentials(const base::Context& ctx, std::shared_ptr<CredentialStore> creds,
                                   const ServerSpec& spec) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<oauthEntry> entry, entryFor(spec));
  std::lock_guard transition(entry->transition);
  std::optional<storedCredentials> rec;
  {
    // The credential lock covers the store access and is released before the revocation goes over
    // the network, then taken again for the delete.
    std::lock_guard lock(entry->credential);
    base::Result<std::string> raw = creds->Load(ctx, spec.ID, spec.OAuthResource);
    if (raw && !raw->empty()) {
      rec = parseStored(*raw);
      // A record saved for a different server URL isn't used for revocation. It is still deleted
      // below, as it is stored under the same ID and resource.
      if (rec && (!rec->server_url || *rec->server_url != stripFragment(spec.URL).first)) rec.reset();
    }
  }
  // Raised before the token is revoked and deleted, so a token operation that is still running
  // finds a changed generation at its end and drops its result.
  entry->generation.fetch_add(1);
  {
    std::lock_guard lock(entry->metaMu);
    entry->metadata.reset();
  }
  if (rec && rec->holdsToken()) revokeToken(ctx, spec.OAuthResource, *rec);
  base::Status del;
  {
    std::lock_guard lock(entry->credential);
    del = creds->Delete(ctx, spec.ID, spec.OAuthResource);
  }
  // The cached tools and the runtime state are cleared even when the delete failed; its error is
  // reported after that.
  clearDiscoveryCache(spec.ID);
  clearRuntimeState(spec);
  if (!del) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  return base::OkStatus();
}

base::Result<std::string> OAuthLogout(const base::Context& ctx, std::string_view cwd, std::string_view name,
                                      std::shared_ptr<CredentialStore> creds, const config::AppConfig& cfg) {
  std::optional<ServerSpec> spec = findServerSpec(cwd, name, cfg);
  if (!spec || !isOAuthCandidate(*spec) || spec->OAuthResource.empty()) {
    return base::Unexpected(oauthCodeError("MCP_OAUTH_NOT_APPLICABLE"));
  }
  if (!isAllowedOAuthURL(spec->OAuthResource)) return base::Unexpected(oauthCodeError("MCP_OAUTH_INSECURE_ENDPOINT"));
  if (!creds) {
    // Without a store nothing can be signed out, but the cached tool list is dropped all the same
    // before the error is returned.
    clearDiscoveryCache(spec->ID);
    return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  }
  MOLVEK_RETURN_IF_ERROR(clearOAuthCredentials(ctx, std::move(creds), *spec));
  json::object o{{"name", spec->ID}, {"status", "logged_out"}};
  return base::MarshalJSONValue(o).value_or("{}");
}

// The parameters are in the order of OAuthOperations::Status, so the function fits that member
// directly.
base::Result<base::RawJSON> OAuthStatusJSON(const config::AppConfig& cfg, std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds) {
  MOLVEK_ASSIGN_OR_RETURN(OAuthStatusResult r, OAuthStatus(cwd, name, std::move(creds), cfg));
  return base::RawJSON::Compact(r.toJSON());
}

base::Result<base::RawJSON> OAuthLogoutJSON(const base::Context& ctx, const config::AppConfig& cfg,
                                            std::string_view cwd, std::string_view name,
                                            std::shared_ptr<CredentialStore> creds) {
  MOLVEK_ASSIGN_OR_RETURN(std::string answer, OAuthLogout(ctx, cwd, name, std::move(creds), cfg));
  return base::RawJSON::Compact(std::move(answer));
}

// Adds the parameters to the endpoint's own query and keeps what is already there. A parameter of
// the same name is replaced: with the query a=1&state=x and state set to y, the result has a=1 and
// state=y.
base::Result<std::string> buildAuthorizationURL(std::string_view endpoint,
                                                const std::vector<std::pair<std::string, std::string>>& params) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return base::Unexpected(oauthCodeError("MCP_OAUTH_INTERNAL"));
  auto [query, err] = base::ParseQuery(u->encoded_query());
  (void)err;
  for (const auto& [k, v] : params) query.Set(k, v);
  boost::urls::url out(*u);
  const std::string encoded = query.Encode();
  // Without any parameter the query is removed altogether, which avoids a URL that ends in a bare
  // question mark.
  if (encoded.empty()) {
    out.remove_query();
  } else {
    out.set_encoded_query(encoded);
  }
  return std::string(out.buffer());
}

}  // namespace molvek::mcp
