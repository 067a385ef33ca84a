/*
 * Turns a knowledge request into one authenticated GET and returns the JSON text of the answer's
 * data member, or a short error code. Fetch checks the request, fixes the account scope and builds
 * the route and query; doGatewayGet runs attempt once, and a second time with a forced token
 * refresh after a 401. Each attempt takes a fresh auth snapshot, builds the URL from it, sends,
 * and checks scope, cancellation and size before it looks at the status. A read for a given space
 * must also pass the citation check before its data is returned.
 */
#include "internal/memory/context_knowledge.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cmath>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/strconv.h"
#include "internal/memory/context_item.h"

namespace molvek::memory {

namespace {

base::Error code(const char* c) { return base::Error(c); }

std::string trimmed(std::string_view s) { return std::string(jsTrim(s)); }

// The exact bytes of data when the envelope decodes, ok is true and data is an object.
std::optional<std::string> envelopeData(std::string_view body) {
  base::JsonReader r(body);
  if (!r.BeginObject()) return std::nullopt;
  // Starts false so that an envelope without an ok member is refused.
  bool ok = false;
  // A view into body, copied only on return. Nothing is decided inside the loop, because data may
  // come before ok.
  std::optional<std::string_view> data;
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "ok") {
      auto b = r.ReadBool();
      if (!b) return std::nullopt;
      ok = *b;
    } else {
      auto raw = r.SkipValue();
      if (!raw) return std::nullopt;
      if (key == "data") data = *raw;
    }
  }
  // The raw text is one complete JSON value, so its first character is enough to tell an object
  // from a list or null. Returning that slice keeps numbers as sent: 1.50 does not become 1.5.
  if (!r.Finish() || !ok || !data || !data->starts_with('{')) return std::nullopt;
  return std::string(*data);
}

// Accepts a null object, so a request without a params object reads as one whose parameters are
// all missing.
const jsValue* member(const jsObj* o, std::string_view key) { return o == nullptr ? nullptr : o->get(key); }

}  // namespace

bool bearerURLAllowed(const boost::urls::url_view& u) {
  // A host run straight into a path ("127.0.0.1.attacker.example" read as an address and a
  // path) is not the host it looks like.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return false;
  if (u.scheme_id() == boost::urls::scheme::https) return true;
  if (u.scheme_id() != boost::urls::scheme::http) return false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return base::EqualFold(u.encoded_host(), "localhost");
    default:
      return false;
  }
}

base::Result<std::string> buildCloudKnowledgeURL(std::string_view base, std::string_view path,
                                                 const base::QueryValues& query) {
  // Must outlive parsed, which only refers to these characters.
  const std::string text = trimmed(base);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    return base::Unexpected(code("invalid base url"));
  }
  boost::urls::url u(*parsed);
  // The bearer token never travels in the clear, except to this machine.
  if (!bearerURLAllowed(u)) return base::Unexpected(code("invalid base url"));
  // Cleared only after bearerURLAllowed has run, because that check reads the path. User, host and
  // port stay.
  u.set_encoded_path("");
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  while (out.ends_with('/')) out.pop_back();
  if (path.starts_with('/')) path.remove_prefix(1);
  out += "/api/knowledge/context/";
  // Appended as it stands, so the caller must already have escaped it: read/a%2Fb keeps its %2F.
  out += path;
  if (!query.empty()) out += "?" + query.Encode();
  return out;
}

base::Status verifyCitationSpaceID(std::string_view data, std::string_view spaceID) {
  auto v = jsParse(data);
  // Points into v, as do the two views below, so v has to live until the comparison is done.
  const jsValue* citation = v && v->isObject() ? v->asObject().get("citation") : nullptr;
  if (citation == nullptr || !citation->isObject()) return base::Unexpected(code("forbidden"));
  const std::string_view camel = jsStr(*citation, "spaceId").value_or("");
  const std::string_view snake = jsStr(*citation, "space_id").value_or("");
  // The camel-case id wins when it is not empty, even if the other differs. A citation with
  // neither gives an empty id, which would equal an empty spaceID; Fetch calls this only when a
  // space is set.
  if ((camel.empty() ? snake : camel) != spaceID) return base::Unexpected(code("forbidden"));
  return {};
}

std::string stringifyParam(const jsValue* v) {
  if (v == nullptr || v->isNull()) return "";
  if (v->isString()) return v->asString();
  if (v->isBool()) return v->asBool() ? "true" : "false";
  // Shortest digits without an exponent: 6000 gives 6000 and 1.5 gives 1.5.
  if (v->isNumber()) return base::FormatFloat(v->asNumber(), 'f', -1);
  // Lists and objects have no query form of their own; their compact JSON text stands in.
  return jsText(*v);
}

base::Result<std::string> CloudKnowledgeClient::Fetch(const base::Context& ctx, const KnowledgeFetchOptions& opts,
                                                      const jsValue& request) {
  // Comes first because auth_ is dereferenced below to find the scope.
  if (!auth_ || !http_) return base::Unexpected(code("source_unavailable"));
  if (ctx.Cancelled()) return base::Unexpected(code("cancelled"));
  const jsObj* req = request.isObject() ? &request.asObject() : nullptr;
  const jsValue* source = member(req, "source");
  if (source == nullptr || !source->isString() ||
      (source->asString() != "knowledge_document" && source->asString() != "compiled_wiki")) {
    return base::Unexpected(code("source_disabled"));
  }
  const std::string kind = source->asString();
  std::string scope = trimmed(opts.AccountScopeKey);
  // Fixed once here, so both attempts compare with the account that was current at the start, even
  // if the user switches between them.
  if (scope.empty()) scope = auth_->CurrentAuth().AccountScopeKey;
  const std::string space = trimmed(opts.SpaceID);
  const std::string agent = trimmed(opts.AgentKey);
  const jsValue* paramsValue = member(req, "params");
  const jsObj* params = paramsValue != nullptr && paramsValue->isObject() ? &paramsValue->asObject() : nullptr;
  const jsValue* operation = member(req, "operation");
  const std::string op = operation != nullptr && operation->isString() ? operation->asString() : "";

  base::QueryValues q;
  // Missing q or limit values are still sent, as empty text; the space and agent are left out when
  // blank.
  if (op == "search") {
    q.Set("q", stringifyParam(member(params, "q")));
    q.Set("source", kind);
    q.Set("limit", stringifyParam(member(params, "limit")));
    if (!space.empty()) q.Set("space_id", space);
    if (!agent.empty()) q.Set("agent_key", agent);
    return doGatewayGet(ctx, "search", q, scope);
  }
  if (op == "sources") {
    if (!space.empty()) q.Set("space_id", space);
    return doGatewayGet(ctx, "sources", q, scope);
  }
  if (op != "read") return base::Unexpected(code("invalid_reference"));
  const jsValue* id = member(params, "object_id");
  if (id == nullptr || !id->isString() || jsTrim(id->asString()).empty()) {
    return base::Unexpected(code("invalid_reference"));
  }
  q.Set("source", kind);
  // Null, empty or non-string versions are left out of the query instead of being sent as empty
  // text.
  if (const jsValue* version = member(params, "version"); version != nullptr && version->isString() &&
                                                          !version->asString().empty()) {
    q.Set("version", version->asString());
  }
  q.Set("offset", stringifyParam(member(params, "offset")));
  q.Set("max_chars", stringifyParam(member(params, "max_chars")));
  // Escaping keeps the id within one path segment: a/b c becomes a%2Fb%20c.
  MOLVEK_ASSIGN_OR_RETURN(std::string data, doGatewayGet(ctx, "read/" + base::PathEscape(id->asString()), q, scope));
  // The read query carries no space_id, so the answer's citation is what ties the document to the
  // requested space.
  if (!space.empty()) MOLVEK_RETURN_IF_ERROR(verifyCitationSpaceID(data, space));
  return data;
}

base::Result<std::string> CloudKnowledgeClient::doGatewayGet(const base::Context& ctx, std::string_view path,
                                                             const base::QueryValues& query,
                                                             std::string_view expectedScope) {
  int status = 0;
  auto first = attempt(ctx, path, query, expectedScope, false, &status);
  // status is 401 only when the server answered so and the scope, cancellation and size checks
  // passed. A missing token also yields unauthenticated but leaves status at 0, so it is not
  // retried.
  if (first || status != 401 || ctx.Cancelled()) return first;
  return attempt(ctx, path, query, expectedScope, true, &status);
}

base::Result<std::string> CloudKnowledgeClient::attempt(const base::Context& ctx, std::string_view path,
                                                        const base::QueryValues& query, std::string_view expectedScope,
                                                        bool force, int* status) {
  *status = 0;
  auto snap = auth_->EnsureValidToken(ctx, force);
  // A blank token, tenant or base URL stops the attempt before anything is sent.
  if (!snap || jsTrim(snap->AccessToken).empty() || jsTrim(snap->TenantID).empty() || jsTrim(snap->BaseURL).empty()) {
    return base::Unexpected(code("unauthenticated"));
  }
  if (!expectedScope.empty() && snap->AccountScopeKey != expectedScope) return base::Unexpected(code("scope_changed"));
  auto url = buildCloudKnowledgeURL(snap->BaseURL, path, query);
  if (!url) return base::Unexpected(code("source_unavailable"));

  auto [reqCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  base::HttpRequest req("GET", *url);
  req.headers.Add("Authorization", "Bearer " + snap->AccessToken);
  if (const std::string channel = trimmed(snap->ReleaseChannel); !channel.empty()) {
    req.headers.Add("X-Molvek-Release-Channel", channel);
  }
  req.options.timeout = std::chrono::seconds(20);
  // One byte over the limit, so a body of exactly 4 MiB can be told from a longer one in the size
  // check below.
  req.options.max_body_bytes = kKnowledgeMaxBody + 1;
  auto resp = http_->Do(reqCtx, req);
  cancel();
  if (!resp) {
    // Asks the caller's context, not reqCtx: the 20-second timeout is reported as
    // source_unavailable, a caller's cancel as cancelled.
    if (ctx.Cancelled()) return base::Unexpected(code("cancelled"));
    return base::Unexpected(code("source_unavailable"));
  }
  // The account may have changed during the request; an answer fetched for the old one must not
  // reach the new one.
  if (!expectedScope.empty() && auth_->CurrentAuth().AccountScopeKey != expectedScope) {
    return base::Unexpected(code("scope_changed"));
  }
  if (ctx.Cancelled()) return base::Unexpected(code("cancelled"));
  if (resp->body.size() > kKnowledgeMaxBody) return base::Unexpected(code("source_unavailable"));
  *status = resp->status;
  if (resp->status == 401) return base::Unexpected(code("unauthenticated"));

  // A 2xx answer with a bad envelope falls through to the default case below. A 403 stays
  // forbidden even with a well-formed envelope.
  if (resp->status >= 200 && resp->status <= 299) {
    if (auto data = envelopeData(resp->body)) return std::move(*data);
  }
  switch (resp->status) {
    case 403:
      return base::Unexpected(code("forbidden"));
    case 404:
      return base::Unexpected(code("unavailable"));
    case 409:
      return base::Unexpected(code("version_changed"));
    default:
      return base::Unexpected(code("source_unavailable"));
  }
}

}  // namespace molvek::memory
