/*
 * Implements two tools that query a knowledge gateway over HTTP: one searches, the other reads a
 * document that a search has returned. They are tied together by a process-wide table with one
 * state per run key, holding the attempts used, the outcome that ended searching and the document
 * ids seen. A search claims an attempt, sends its request, then records ids and any final outcome;
 * a read is refused unless its id was recorded. The table's lock is taken through withEKRun for
 * short steps and is not held during a request.
 */
#include "internal/tools/knowledge/enterprise_knowledge.h"

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <expected>
#include <map>
#include <mutex>

#include "internal/base/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/manifests.h"
#include "internal/tools/web/web_search.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kGlobalRunKey = "__global__";
constexpr std::string_view kSearchKind = "trusted_enterprise_knowledge_search_result";
constexpr std::string_view kDocumentKind = "trusted_enterprise_knowledge_document";

// mu guards both the map and the clock. An empty clock means steady_clock. The transparent
// comparison lets a run be looked up by string_view without building a string.
struct ekTable {
  std::mutex mu;
  std::map<std::string, ekRunState, std::less<>> runs;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

ekTable& ekRuns() {
  static ekTable table;
  return table;
}

// A status of 0 means that the failure was not an HTTP status: a lost connection, a cancel or an
// unusable body. Retry decisions and the answer's status member depend on this.
struct gatewayError {
  std::string outcome;
  int status = 0;
};

using gatewayResult = std::expected<JSONMap, gatewayError>;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Sends one GET and returns the data object out of a body of the form {"ok":true,"data":{...}}.
// Whatever goes wrong comes back as an outcome name that the tools put in their answers.
gatewayResult gatewayGet(const base::Context& ctx, const EnterpriseKnowledgeAuth& auth, const std::string& header,
                         const std::string& url) {
  auto fail = [&](std::string outcome, int status = 0) -> gatewayResult {
    return std::unexpected(gatewayError{std::move(outcome), status});
  };
  // Tells a caller's cancel from a lost connection. The difference matters to a search, where a
  // cancel must not end the run's searching.
  auto dropped = [&] { return fail(ctx.Cancelled() ? "cancelled" : "request_failed"); };
  base::HttpRequest req("GET", url);
  req.options.timeout = kEKRequestTimeout;
  // A redirect is not followed, so the Authorization header is not carried on to another address.
  // A 302 fails the range check below as request_failed with its status.
  req.options.follow_redirects = false;
  req.headers.Set("Authorization", header);
  req.headers.Set("X-Molvek-Feature", "enterprise_knowledge");
  for (const auto& [name, value] : webSearchAttributionHeaders(auth.Attribution)) req.headers.Set(name, value);
  auto resp = base::SharedHttpClient().Open(ctx, req);
  if (!resp) return dropped();
  const int status = (*resp)->status();
  if (status < 200 || status > 299) return fail("request_failed", status);
  auto [body, code] = readCappedBody(**resp);
  (*resp)->Close();
  // An oversized body has its own outcome, which a search does not retry; another read error
  // counts as a lost connection, which it may.
  if (code == "body_too_large") return fail("response_too_large");
  if (!code.empty()) return dropped();
  if (!base::ValidUTF8(body)) return fail("invalid_response");
  auto value = DecodeJSONValue(body);
  if (!value || !value->IsMap()) return fail("invalid_response");
  const JSONMap& top = *value->AsMap();
  auto ok = top.find("ok");
  auto data = top.find("data");
  if (ok == top.end() || ok->second != JSONValue(true) || data == top.end() || !data->second.IsMap()) {
    return fail("invalid_response");
  }
  return std::move(*data->second.AsMap());
}

const JSONValue* member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Checks all that the search tool later dereferences without looking: the outcome string, the
// items list and a citation object in each item. Loosening a check here means adding one there.
// documentId, sourceMetadata and documentRef may be absent or null, but content, when present,
// must be a string.
bool isSearchData(const JSONMap& data) {
  const JSONValue* outcome = member(data, "outcome");
  if (outcome == nullptr || !outcome->IsString()) return false;
  const std::string& o = *outcome->AsString();
  if (o != "hits" && o != "no_hits" && o != "no_authorized_spaces") return false;
  const JSONValue* items = member(data, "items");
  if (items == nullptr || !items->IsList()) return false;
  for (const JSONValue& item : *items->AsList()) {
    const JSONMap* m = item.AsMap();
    if (m == nullptr) return false;
    const JSONValue* citation = member(*m, "citation");
    if (citation == nullptr || !citation->IsMap()) return false;
    if (const JSONValue* c = member(*m, "content"); c != nullptr && !c->IsString()) return false;
    const JSONMap& cm = *citation->AsMap();
    if (const JSONValue* d = member(cm, "documentId"); d != nullptr && !d->IsString() && !d->IsNull()) return false;
    if (const JSONValue* sm = member(cm, "sourceMetadata"); sm != nullptr && !sm->IsNull()) {
      if (!sm->IsMap()) return false;
      if (const JSONValue* r = member(*sm->AsMap(), "documentRef"); r != nullptr && !r->IsString() && !r->IsNull()) {
        return false;
      }
    }
  }
  return true;
}

// Starts from the gateway's data and writes the fixed members over it, so a gateway cannot set
// kind, retryable or terminal itself, while its other members are kept. Failures pass no data and
// get an empty items list.
JSONMap ekSearchResult(std::string_view query, std::string_view outcome, bool retryable, bool terminal, int attempt,
                       JSONMap data = {}) {
  JSONValue items = JSONList{};
  if (auto it = data.find("items"); it != data.end() && it->second.IsList()) items = std::move(it->second);
  data["kind"] = kSearchKind;
  data["source"] = "enterprise_knowledge";
  data["query"] = std::string(query);
  data["outcome"] = std::string(outcome);
  data["retryable"] = retryable;
  data["terminal"] = terminal;
  data["attempt"] = attempt;
  data["maxAttempts"] = kEKMaxAttempts;
  data["items"] = std::move(items);
  return data;
}

ToolResult rendered(const JSONMap& object, bool success) {
  std::string text = ekRender(object);
  return success ? TextResult(std::move(text)) : ErrorResult(std::move(text));
}

std::string trimmedString(const JSONValue* v) {
  if (v == nullptr || !v->IsString()) return "";
  return std::string(base::TrimSpace(*v->AsString()));
}

}  // namespace

// Runs fn on the run's state with the table locked, creating the state if needed. The mutex is not
// recursive, so fn must not call back into this function or ekRunCount, and it must not keep the
// reference, since the entry can be erased later.
void withEKRun(std::string_view run_key, const std::function<void(ekRunState&)>& fn) {
  ekTable& t = ekRuns();
  std::lock_guard lock(t.mu);
  const auto now = t.clock ? t.clock() : std::chrono::steady_clock::now();
  // Clean-up happens only when the table is full: idle runs go first, and if none was idle, the
  // one touched longest ago. As this comes before the insertion, the size stays within kEKMaxRuns.
  if (t.runs.size() >= kEKMaxRuns) {
    std::erase_if(t.runs, [&](const auto& kv) { return now - kv.second.touched >= kEKRunIdle; });
    if (t.runs.size() >= kEKMaxRuns) {
      t.runs.erase(std::ranges::min_element(t.runs, {}, [](const auto& kv) { return kv.second.touched; }));
    }
  }
  auto it = t.runs.find(run_key);
  if (it == t.runs.end()) {
    it = t.runs.emplace(std::string(run_key), ekRunState{}).first;
  } else if (now - it->second.touched >= kEKRunIdle) {
    // A run that was idle for kEKRunIdle or longer starts afresh, with its attempts, final outcome
    // and document ids gone.
    it->second = ekRunState{};
  }
  // Every access counts as use, even one that only reads the attempts.
  it->second.touched = now;
  fn(it->second);
}

void resetEKRunsForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  ekTable& t = ekRuns();
  std::lock_guard lock(t.mu);
  t.runs.clear();
  t.clock = std::move(clock);
}

std::size_t ekRunCount() {
  ekTable& t = ekRuns();
  std::lock_guard lock(t.mu);
  return t.runs.size();
}

// A ready-made Authorization wins and is sent as it stands, only trimmed. The access token is the
// fallback, gets the Bearer prefix and counts only together with a tenant id.
std::optional<std::string> authorizationValue(const EnterpriseKnowledgeAuth& auth) {
  if (auth.Authorization && !blank(*auth.Authorization)) return std::string(base::TrimSpace(*auth.Authorization));
  if (!blank(auth.AccessToken) && auth.Tenant && !blank(auth.Tenant->ID)) {
    return "Bearer " + std::string(base::TrimSpace(auth.AccessToken));
  }
  return std::nullopt;
}

// Trims the base and its trailing slashes before adding the path, which must bring its own: a base
// ending in /kb// and the path /x give /kb/x. No value means a blank base, a missing scheme or an
// http(s) URL without a host. Other schemes pass here, so callers also ask secureGatewayBase.
std::optional<std::string> gatewayURL(std::string_view base_url, std::string_view path) {
  std::string_view b = base::TrimSpace(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.empty()) return std::nullopt;
  std::string joined = std::string(b) + std::string(path);
  auto u = boost::urls::parse_uri_reference(joined);
  if (!u || !u->has_scheme()) return std::nullopt;
  const std::string scheme = base::ToLower(u->scheme());
  if ((scheme == "http" || scheme == "https") && u->host().empty()) return std::nullopt;
  return joined;
}

std::string formURLEncode(std::string_view text) { return formBytesEncode(text, "*-._"); }

std::string ekRender(const JSONMap& object) {
  std::string text = LegacyJSONPretty(object);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ToolPtr NewEnterpriseKnowledgeSearchTool(const std::optional<EnterpriseKnowledgeAuth>& auth,
                                         const std::optional<std::string>& run_key) {
  return std::make_shared<EnterpriseKnowledgeSearchTool>(auth, EnterpriseKnowledgeRunKey(run_key));
}

ToolPtr NewEnterpriseKnowledgeReadDocumentTool(const std::optional<EnterpriseKnowledgeAuth>& auth,
                                               const std::optional<std::string>& run_key) {
  return std::make_shared<EnterpriseKnowledgeReadDocumentTool>(auth, EnterpriseKnowledgeRunKey(run_key));
}

ToolSpec EnterpriseKnowledgeSearchTool::Spec() const { return BuiltinSpec("enterprise_knowledge_search"); }
ToolSpec EnterpriseKnowledgeReadDocumentTool::Spec() const {
  return BuiltinSpec("enterprise_knowledge_read_document");
}

// Checks input and credential first, so a call refused for either costs no attempt. The attempt is
// claimed before the URL is built, so an unusable base does cost one.
ExecuteResult EnterpriseKnowledgeSearchTool::Execute(const base::Context& ctx, const ToolCall& call) {
  int current = 0;
  withEKRun(runKey_, [&](ekRunState& s) { current = s.attempts; });

  std::string query;
  std::uint64_t limit = 5;
  {
    auto members = JSONObject(call.Input.view());
    bool valid = members.has_value();
    if (valid) {
      // A key other than query and limit makes the input invalid, as does a blank query. A limit
      // that is no unsigned integer is refused, not defaulted.
      for (const auto& [key, _] : *members) valid = valid && (key == "query" || key == "limit");
      auto q = members->find("query");
      auto text = q == members->end() ? std::nullopt : RawString(q->second);
      valid = valid && text && !blank(*text);
      if (valid) query = std::string(base::TrimSpace(*text));
      if (auto l = members->find("limit"); valid && l != members->end()) {
        auto n = RawU64(l->second);
        valid = n.has_value();
        limit = n.value_or(5);
      }
    }
    if (!valid) return rendered(ekSearchResult("", "invalid_query", true, false, current), false);
  }
  // Out-of-range limits are corrected silently: 0 becomes 1 and 50 becomes 10. An absent limit
  // stays 5.
  limit = std::clamp<std::uint64_t>(limit, 1, 10);

  std::optional<std::string> header = auth_ ? authorizationValue(*auth_) : std::nullopt;
  if (!header) return rendered(ekSearchResult(query, "unauthenticated", false, true, current), false);

  int attempt = 0;
  std::string refused;
  // Test and increment share one locked step, so parallel calls of a run cannot claim the same
  // attempt or go past kEKMaxAttempts. After a final outcome, later searches get that outcome
  // again without a request.
  withEKRun(runKey_, [&](ekRunState& s) {
    if (s.terminalOutcome.empty() && s.attempts < kEKMaxAttempts) {
      attempt = ++s.attempts;
    } else {
      refused = s.terminalOutcome.empty() ? "retry_budget_exhausted" : s.terminalOutcome;
      attempt = s.attempts;
    }
  });
  if (!refused.empty()) return rendered(ekSearchResult(query, refused, false, true, attempt), false);

  auto url = gatewayURL(auth_->BaseURL, "/api/knowledge/search");
  if (!url || !secureGatewayBase(*url)) return rendered(ekSearchResult(query, "request_failed", false, true, attempt), false);
  std::string pairs = "q=" + formURLEncode(query) + "&limit=" + std::to_string(limit);
  if (auth_->SpaceID && !blank(*auth_->SpaceID)) {
    pairs += "&space_id=" + formURLEncode(std::string(base::TrimSpace(*auth_->SpaceID)));
  }
  *url += (url->find('?') == std::string::npos ? "?" : "&") + pairs;

  gatewayResult got = gatewayGet(ctx, *auth_, *header, *url);
  // Data of the wrong shape joins the error path, so it ends the run's searches like any other
  // failure that cannot be retried.
  if (got && !isSearchData(*got)) got = std::unexpected(gatewayError{"invalid_response", 0});
  if (!got) {
    const gatewayError& e = got.error();
    // A cancel keeps its attempt spent but records no final outcome, so the run may search again.
    if (e.outcome == "cancelled") return rendered(ekSearchResult(query, "cancelled", false, false, attempt), false);
    bool retryable = false;
    withEKRun(runKey_, [&](ekRunState& s) {
      // Only a lost connection or a 5xx may be retried, and only while attempts remain: a 503 can
      // be, a 404 cannot. Otherwise the outcome is stored and ends the run's searches; the first
      // one stored stays.
      retryable = e.outcome == "request_failed" && (e.status == 0 || e.status >= 500) &&
                  s.attempts < kEKMaxAttempts && s.terminalOutcome.empty();
      if (!retryable && s.terminalOutcome.empty()) s.terminalOutcome = e.outcome;
    });
    JSONMap out = ekSearchResult(query, e.outcome, retryable, !retryable, attempt);
    if (e.status != 0) out["status"] = e.status;
    return rendered(out, false);
  }

  // A copy, because the data is moved into the answer at the end.
  const std::string outcome = *got->at("outcome").AsString();
  bool terminal = false, retryable = false;
  withEKRun(runKey_, [&](ekRunState& s) {
    for (const JSONValue& item : *got->at("items").AsList()) {
      const JSONMap& citation = *item.AsMap()->at("citation").AsMap();
      // Both the documentId and the documentRef of a citation are recorded, so the read tool
      // accepts either. Ids add up over the searches of a run.
      if (std::string id = trimmedString(member(citation, "documentId")); !id.empty()) s.documentIDs.insert(id);
      if (const JSONValue* sm = member(citation, "sourceMetadata"); sm != nullptr && sm->IsMap()) {
        if (std::string ref = trimmedString(member(*sm->AsMap(), "documentRef")); !ref.empty()) {
          s.documentIDs.insert(ref);
        }
      }
    }
    if (outcome == "no_authorized_spaces" && s.terminalOutcome.empty()) s.terminalOutcome = outcome;
    // From the third attempt on, an empty result ends searching. The answer still says no_hits,
    // now with terminal true, and the next call gets retry_budget_exhausted.
    if (outcome == "no_hits" && s.attempts > 2 && s.terminalOutcome.empty()) {
      s.terminalOutcome = "retry_budget_exhausted";
    }
    terminal = !s.terminalOutcome.empty();
    retryable = outcome == "no_hits" && s.attempts < kEKMaxAttempts && s.terminalOutcome.empty();
  });
  // A search that finds nothing is still a successful call; only the flags tell whether to try
  // again.
  return rendered(ekSearchResult(query, outcome, retryable, terminal, attempt, std::move(*got)), true);
}

// Needs a well-formed id that an earlier search in the same run has recorded. Reads use none of
// the search attempts and go on working after searching has ended.
ExecuteResult EnterpriseKnowledgeReadDocumentTool::Execute(const base::Context& ctx, const ToolCall& call) {
  auto answer = [](std::string_view outcome, std::optional<std::string> id) {
    JSONMap m{{"kind", kDocumentKind}, {"source", "enterprise_knowledge"}, {"outcome", std::string(outcome)}};
    if (id) m.emplace("documentId", std::move(*id));
    return m;
  };
  static const RE2 kUUID("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string id;
  {
    auto members = JSONObject(call.Input.view());
    std::optional<std::string> text;
    if (members && members->size() == 1 && members->contains("document_id")) {
      text = RawString(members->at("document_id"));
    }
    if (text) id = std::string(base::TrimSpace(*text));
    // The pattern leaves only hex digits and dashes in the id, which is why it can go into the URL
    // path below unencoded. The malformed text is not repeated in the answer.
    if (!text || !RE2::FullMatch(id, kUUID)) return rendered(answer("invalid_document_id", std::nullopt), false);
  }
  bool searched = false;
  // The ids live as long as the run's state: once that has idled out or been evicted, a search
  // must come first again.
  withEKRun(runKey_, [&](ekRunState& s) { searched = s.documentIDs.contains(id); });
  if (!searched) return rendered(answer("document_not_searched", id), false);
  std::optional<std::string> header = auth_ ? authorizationValue(*auth_) : std::nullopt;
  if (!header) return rendered(answer("unauthenticated", id), false);
  auto url = gatewayURL(auth_->BaseURL, "/api/knowledge/documents");
  if (!url || !secureGatewayBase(*url)) return rendered(answer("request_failed", id), false);
  {
    // The id goes at the end of the path, before any query the base carries.
    std::string& u = *url;
    const std::size_t q = u.find('?');
    std::string query = q == std::string::npos ? "" : u.substr(q);
    // Without a query q is npos, and the minimum then keeps the whole URL.
    u.resize(std::min(q, u.size()));
    if (u.ends_with('/')) u.pop_back();
    u += "/" + id + query;
  }
  gatewayResult got = gatewayGet(ctx, *auth_, *header, *url);
  if (got) {
    const JSONValue* doc_id = member(*got, "documentId");
    const JSONValue* content = member(*got, "content");
    const JSONValue* title = member(*got, "title");
    const JSONValue* citation = member(*got, "citation");
    // The gateway must return the very id that was asked for, along with string content; an answer
    // about another document becomes invalid_response. Title and citation may be missing, but not
    // of another type.
    if (doc_id && doc_id->IsString() && *doc_id->AsString() == id && content && content->IsString() &&
        (!title || title->IsString()) && (!citation || citation->IsMap())) {
      JSONMap out = std::move(*got);
      out["kind"] = kDocumentKind;
      out["source"] = "enterprise_knowledge";
      out["outcome"] = "success";
      out["documentId"] = id;
      return rendered(out, true);
    }
    got = std::unexpected(gatewayError{"invalid_response", 0});
  }
  const gatewayError& e = got.error();
  // 403 and 404 share the outcome document_not_found, though the number itself still goes out as
  // status.
  JSONMap out = answer(e.status == 403 || e.status == 404 ? "document_not_found" : e.outcome, id);
  if (e.status != 0) out["status"] = e.status;
  return rendered(out, false);
}

}  // namespace molvek::tools
