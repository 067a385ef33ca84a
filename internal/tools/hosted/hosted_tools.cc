/*
 * Reads the hosted tools' configuration and builds four tools on one shared state: two web tools
 * that run the search and fetch code in this process, and two knowledge tools that ask a gateway
 * over HTTP. Execute first needs an execution id from the host, then branches by kind, and the
 * work runs on a task of its own while the caller waits. Web calls are bounded by a count of
 * active calls, searches by a number of attempts. A document can be read only after a search has
 * returned its id. Failures come back as tool results and not as errors.
 */
#include "internal/tools/hosted/hosted_tools.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "internal/base/chan.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/knowledge/enterprise_knowledge.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"
#include "internal/tools/web/web_fetch.h"
#include "internal/tools/web/web_search.h"

namespace molvek::tools {
namespace {

// A JSON string literal's text, trimmed; "" for anything else.
std::string memberString(const std::map<std::string, base::RawJSON>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  auto s = base::FromJSON<std::string>(base::TrimSpace(it->second.view()));
  // A successful decode is not enough: the literal must also start with a quote, so a value of
  // another type reads as absent.
  if (!s || base::TrimSpace(it->second.view()).front() != '"') return "";
  return std::string(base::TrimSpace(*s));
}

// Takes plain digits only: 1500 is read, while 1.5e3, -1, a quoted "1500" and numbers beyond 64
// bits give none.
std::optional<std::uint64_t> memberU64(const std::map<std::string, base::RawJSON>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const std::string_view lit = base::TrimSpace(it->second.view());
  if (lit.empty() || lit.find_first_of(".eE-") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) return std::nullopt;
  return v;
}

// Compares text and resolves no name. host_address leaves out the brackets of an IPv6 literal,
// which is why ::1 is written without them.
bool loopbackHost(const boost::urls::url_view& u) {
  const std::string host = base::ToLower(u.host_address());
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// There are three results: empty or null text gives an empty optional, a missing or bad required
// member gives an error, and anything else gives a configuration. Members are checked in a fixed
// order, so the error names the first one at fault.
base::Result<std::optional<HostedToolsConfig>> ParseHostedTools(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return std::optional<HostedToolsConfig>();
  std::map<std::string, base::RawJSON> members;
  // Text that does not decode leaves members empty and so fails below as a missing gateway_origin,
  // not as a JSON error.
  if (auto decoded = base::FromJSON<std::map<std::string, base::RawJSON>>(text)) members = std::move(*decoded);

  HostedToolsConfig cfg;
  cfg.GatewayOrigin = memberString(members, "gateway_origin");
  if (cfg.GatewayOrigin.empty()) return std::unexpected(base::Error("hosted_tools.gateway_origin is required"));
  auto url = boost::urls::parse_uri(cfg.GatewayOrigin);
  if (!url || url->scheme().empty()) return std::unexpected(base::Error("hosted_tools.gateway_origin must be a URL"));
  const std::string scheme = base::ToLower(url->scheme());
  // Plain http is accepted for loopback hosts only, because the authorization value is later sent
  // to this origin.
  if (scheme != "https" && !(scheme == "http" && loopbackHost(*url))) {
    return std::unexpected(base::Error("hosted_tools.gateway_origin must use https"));
  }
  cfg.Authorization = memberString(members, "authorization");
  if (cfg.Authorization.empty()) return std::unexpected(base::Error("hosted_tools.authorization is required"));
  cfg.RequestID = memberString(members, "request_id");
  if (cfg.RequestID.empty()) return std::unexpected(base::Error("hosted_tools.request_id is required"));
  cfg.SessionID = memberString(members, "session_id");
  // The session always gets an id this way, while the conversation id may stay empty and the
  // deadline unset.
  if (cfg.SessionID.empty()) cfg.SessionID = cfg.RequestID;
  cfg.ConversationID = memberString(members, "conversation_id");
  cfg.DeadlineMS = memberU64(members, "deadline_ms");
  return std::optional<HostedToolsConfig>(std::move(cfg));
}


namespace {

using hosted_detail::shared;

// The numbers are positions in kHostedToolNames and also the loop index that NewHostedTools casts
// to this type, so the enum, the names and that loop must change together.
enum class hostedKind { webSearch = 0, webFetch = 1, knowledgeSearch = 2, knowledgeRead = 3 };

constexpr std::string_view kHostedToolNames[] = {"web_search", "web_fetch", "enterprise_knowledge_search",
                                                 "enterprise_knowledge_read_document"};

ToolResult hostedText(std::string text, std::string_view kind) {
  ToolResult r = TextResult(std::move(text));
  r.Outcome.Kind = std::string(kind);
  return r;
}

// Runs body on a task of its own, on a context that keeps ctx's values but ends only when
// this returns. The answer, or none when ctx ended first (the body's later answer is dropped).
template <class T>
std::optional<T> hostedCancellable(base::TaskGroup& tasks, const base::Context& ctx,
                                   std::function<T(const base::Context&)> body) {
  auto [work_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  // With room for one answer, the body can deliver it even after the caller has stopped waiting.
  // Shared ownership keeps the channel alive until both sides are done.
  auto answer = std::make_shared<base::Chan<T>>(1);
  const bool started = tasks.Go([answer, work_ctx = work_ctx, body = std::move(body)] {
    (void)answer->TrySend(body(work_ctx));
  });
  if (!started) {
    cancel();
    return std::nullopt;
  }
  auto got = answer->Recv(ctx);
  cancel();
  // If ctx ended just as the answer came in, the answer is dropped as well, so a cancelled caller
  // does not see a result.
  if (!got || ctx.Cancelled()) return std::nullopt;
  return std::move(*got);
}


// What a gateway request gave: the answer's data object, a failure code with the status (0
// without one), or a time-out.
struct gatewayAnswer {
  // Set on success only. Callers look at timeout first, then at this, and read outcome and status
  // when it is empty.
  std::optional<ojValue> data;
  std::string outcome;
  int status = 0;
  bool timeout = false;
};

constexpr std::size_t kGatewayBodyLimit = 2097152;
constexpr std::string_view kDocumentKind = "trusted_enterprise_knowledge_document";

// A time-out can arrive as the general deadline error or as a flag in the transport's own detail,
// so both are checked.
bool hostedIsTimeout(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded())) return true;
  const auto* d = base::As<base::HttpTransportErrorDetail>(err);
  return d != nullptr && d->timeout;
}

// The body of a gateway request: it owns the URL and the headers it sends.
struct gatewayJob {
  std::string url;
  std::string authorization;
  std::string requestID;
  std::chrono::milliseconds timeout;

  // The checks run from the outside in: transport, status, size, encoding, then the shape of the
  // JSON. A status is handed on only when it lies outside 200 to 299, and the knowledge tools use
  // it to choose their answer.
  gatewayAnswer operator()(const base::Context& ctx) const {
    auto fail = [](std::string outcome, int status = 0) { return gatewayAnswer{.outcome = std::move(outcome), .status = status}; };
    base::HttpRequest req("GET", url);
    req.options.timeout = timeout;
    // A redirect therefore ends in the status check below as request_failed, and the authorization
    // header is not carried on to another address.
    req.options.follow_redirects = false;
    req.options.max_body_bytes = 0;  // bounded below
    req.headers.Set("Authorization", authorization);
    req.headers.Set("X-Client-Request-Id", requestID);
    req.headers.Set("X-Molvek-Source", "cloud_agent");
    req.headers.Set("X-Molvek-Feature", "enterprise_knowledge");
    req.headers.Set("X-Molvek-Channel", "web");
    auto resp = base::SharedHttpClient().Open(ctx, req);
    if (!resp) return hostedIsTimeout(resp.error()) ? gatewayAnswer{.timeout = true} : fail("request_failed");
    const int status = (*resp)->status();
    if (status < 200 || status > 299) {
      (*resp)->Close();
      return fail("request_failed", status);
    }
    std::string body;
    // One byte more than the limit is requested, so a body of exactly 2097152 bytes passes while a
    // longer one shows itself by its size.
    base::Status read = (*resp)->ReadAtMost(kGatewayBodyLimit + 1, body);
    (*resp)->Close();
    // Size is judged before the read status, so an oversized body is reported as such even if the
    // read failed too.
    if (body.size() > kGatewayBodyLimit) return fail("response_too_large");
    if (!read) return hostedIsTimeout(read.error()) ? gatewayAnswer{.timeout = true} : fail("request_failed");
    if (!base::ValidUTF8(body)) return fail("invalid_response");
    auto value = parseOrdered(body);
    if (!value || !value->isObj()) return fail("invalid_response");
    const ojValue* ok = value->get("ok");
    const ojValue* data = value->get("data");
    // The envelope must hold ok as a true boolean and data as an object. Only data is handed on.
    if (ok == nullptr || ok->kind != ojKind::boolean || !ok->b || data == nullptr || !data->isObj()) {
      return fail("invalid_response");
    }
    return gatewayAnswer{.data = data->clone()};
  }
};

// The input of a search: the trimmed query and the limit (absent: none).
struct searchInput {
  std::string query;
  std::optional<double> limit;
};

// Any other key, a blank query, a negative limit or one that hostedJSInteger turns down makes the
// whole input invalid. A limit of 0 passes here and is raised to 1 by knowledgeSearch.
std::optional<searchInput> parseSearchInput(std::string_view raw) {
  auto value = DecodeJSONValue(raw);
  if (!value || !value->IsMap()) return std::nullopt;
  searchInput in;
  bool has_query = false;
  for (const auto& [key, v] : *value->AsMap()) {
    if (key == "query") {
      if (!v.IsString()) return std::nullopt;
      in.query = std::string(base::TrimSpace(*v.AsString()));
      has_query = !in.query.empty();
    } else if (key == "limit") {
      const JSONNumber* n = v.AsNumberText();
      std::optional<double> limit = n != nullptr ? hostedJSInteger(n->text) : std::nullopt;
      if (!limit || *limit < 0) return std::nullopt;
      in.limit = limit;
    } else {
      return std::nullopt;
    }
  }
  if (!has_query) return std::nullopt;
  return in;
}

// A trimmed, non-empty string member, or "".
std::string trimmedMember(const ojValue* obj, std::string_view key) {
  // A null object is allowed, so a caller can pass the result of get without checking it first.
  const ojValue* v = obj != nullptr ? obj->get(key) : nullptr;
  if (v == nullptr || !v->isStr()) return "";
  return std::string(base::TrimSpace(v->str));
}

// The id must match as exact text, so the same id in other letter case is not accepted. title and
// citation may be absent, but a null in their place fails.
bool validDocument(const ojValue& data, std::string_view id) {
  const ojValue* doc_id = data.get("documentId");
  const ojValue* content = data.get("content");
  const ojValue* title = data.get("title");
  const ojValue* citation = data.get("citation");
  return doc_id != nullptr && doc_id->isStr() && doc_id->str == id && content != nullptr && content->isStr() &&
         (title == nullptr || title->isStr()) && (citation == nullptr || citation->isObj());
}

// The body of a web call: it owns copies of everything it reads.
struct webJob {
  hostedKind kind;
  HostedToolsConfig cfg;
  std::string runKey;
  std::string testTarget;
  std::string executionID;
  ToolCall inner;

  ToolResult operator()(const base::Context& ctx) const {
    std::string text;
    if (kind == hostedKind::webFetch) {
      WebFetchTool tool(runKey, false);
      if (!testTarget.empty()) (void)tool.setTestTarget(testTarget);
      text = AsText(tool.Execute(ctx, inner).result);
    } else {
      text = hostedOrderSearch(AsText(searchTool().Execute(ctx, inner).result));
    }
    // Worked out before the next line moves the text into the result.
    const std::string kind_text = hostedWebKind(text);
    return hostedText(std::move(text), kind_text);
  }

  WebSearchTool searchTool() const {
    std::string_view token = cfg.Authorization;
    // The upstream takes the bare token, so the seven characters of the "Bearer " prefix are cut.
    // A value without that exact prefix is passed on whole.
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    std::optional<WebSearchUpstream> upstream = NormalizeWebSearchUpstream(cfg.GatewayOrigin, token);
    if (upstream) {
      upstream->OmitVersion = true;
      // Each search gets a fresh request id, while the turn id is the host's execution id. A
      // missing conversation id is sent as none and not as an empty string.
      upstream->Attribution = {.ClientRequestID = NewUUIDv4(),
                               .Source = "cloud_agent",
                               .Channel = "web",
                               .SessionID = cfg.SessionID,
                               .TurnID = executionID,
                               .ConversationID = cfg.ConversationID.empty()
                                                     ? std::nullopt
                                                     : std::optional<std::string>(cfg.ConversationID)};
    }
    WebSearchEndpoints endpoints;
    if (!testTarget.empty()) {
      endpoints.HTML = "http://" + testTarget + "/html/";
      endpoints.Instant = "http://" + testTarget + "/";
    }
    return WebSearchTool(std::move(upstream), std::move(endpoints));
  }
};

// One class serves all four tools and kind_ picks the path. State that changes between calls lives
// in shared_, which the four instances hold together.
class hostedTool final : public Tool {
 public:
  hostedTool(hostedKind kind, ToolSpec spec, std::shared_ptr<shared> s)
      : kind_(kind), spec_(std::move(spec)), shared_(std::move(s)) {}

  ToolSpec Spec() const override { return spec_; }

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override {
    // No lookup and a lookup that does not know the call are treated alike: nothing is dispatched.
    std::optional<std::string> execution_id = shared_->lookup ? shared_->lookup(call.ID) : std::nullopt;
    if (!execution_id) return hostedText("missing host dispatch identity", kOutcomeToolFailure);
    // Tested before any budget is touched, so a cancelled call takes neither a web slot nor a
    // search attempt.
    if (ctx.Cancelled()) return hostedText("Execution cancelled before dispatch", kOutcomeToolFailure);
    if (kind_ == hostedKind::knowledgeSearch) return knowledgeSearch(ctx, call.Input.view());
    if (kind_ == hostedKind::knowledgeRead) return knowledgeRead(ctx, call.Input.view());

    // Applies to the web tools only, and comes before a slot is taken, so this return has nothing
    // to give back.
    if (hostedInputLen(call.Input.view()) > kHostedWebInputLimit) {
      return hostedText(R"({"error":"input_too_large"})", kOutcomeToolFailure);
    }
    // When this gives none, a web slot is held until the fetch_sub below. A return added in
    // between would have to release it too, or the slot would be lost for the rest of the run.
    if (auto refused = admitWeb(*execution_id)) return *refused;
    ToolResult result = runWeb(ctx, *execution_id, call);
    shared_->webActive.fetch_sub(1);
    return result;
  }

 private:
  std::string_view kindWord() const { return kind_ == hostedKind::webSearch ? "search" : "fetch"; }

  // A clock that stands exactly at the deadline already counts as past it. Without a configured
  // deadline this is false.
  bool deadlinePassed() const {
    return shared_->cfg.DeadlineMS && shared_->nowMS() >= *shared_->cfg.DeadlineMS;
  }

  std::optional<ToolResult> admitWeb(std::string_view execution_id) {
    if (deadlinePassed()) {
      return hostedText(hostedWebFailure(kindWord(), execution_id, "", "deadline_exceeded"), kOutcomeToolFailure);
    }
    // Adds first and looks afterwards, so two callers cannot both take the last slot. The one that
    // goes over the limit takes back its own increment.
    if (shared_->webActive.fetch_add(1) + 1 > kHostedMaxWebCalls) {
      shared_->webActive.fetch_sub(1);
      return hostedText(hostedWebFailure(kindWord(), execution_id, "", "resource_exhausted"), kOutcomeToolFailure);
    }
    return std::nullopt;
  }

  // The outcome is unknown and not a failure, because the body may already have acted when the
  // caller went away.
  ToolResult interrupted() const { return hostedText("host tool interrupted; effects unknown", kOutcomeUnknown); }
  ToolResult hostFailure() const {
    // Returned when the gateway timed out. Unlike the other failures here, it sets HostFailure on
    // the result.
    ToolResult r = hostedText("Host tool execution failed; effects may be unknown", kOutcomeToolFailure);
    r.HostFailure = true;
    return r;
  }

  // The deadline of the run bounds the wait for the body, beside the caller's context.
  ToolResult runWeb(const base::Context& ctx, const std::string& execution_id, const ToolCall& call) {
    const std::string_view backend = kind_ == hostedKind::webSearch ? "upstream_search" : "local_http";
    // Decided before a task is started, so a denied fetch sends nothing.
    if (kind_ == hostedKind::webFetch && hostedFetchURLDenied(call.Input.view())) {
      return hostedText(hostedWebFailure("fetch", execution_id, backend, "policy_denied"), kOutcomeToolFailure);
    }
    // The job owns copies because the body may still be running after the caller has returned. The
    // inner call carries the host's execution id in place of the caller's call id.
    webJob job{.kind = kind_,
               .cfg = shared_->cfg,
               .runKey = shared_->runKey,
               .testTarget = shared_->testTarget,
               .executionID = execution_id,
               .inner = {.ID = execution_id, .Name = call.Name, .Input = call.Input}};
    base::Context wait_ctx = ctx;
    base::CancelFunc release;
    if (shared_->cfg.DeadlineMS) {
      const std::uint64_t now = shared_->nowMS();
      // The values are unsigned, so a deadline that passed since admission must give 0; the plain
      // difference would wrap to a huge wait.
      const std::uint64_t left = *shared_->cfg.DeadlineMS > now ? *shared_->cfg.DeadlineMS - now : 0;
      // The cap of 2^40 milliseconds, about 34 years, keeps a very large deadline within the range
      // of the signed duration.
      std::tie(wait_ctx, release) =
          base::WithTimeout(ctx, std::chrono::milliseconds(std::min<std::uint64_t>(left, 1ull << 40)));
    }
    std::optional<ToolResult> got =
        hostedCancellable<ToolResult>(shared_->bodies, wait_ctx, std::function<ToolResult(const base::Context&)>(std::move(job)));
    release();
    // Looked at before got, since a cancelled caller and an expired deadline both leave got empty.
    // Only the caller's own cancellation counts as an interruption.
    if (ctx.Cancelled()) return interrupted();
    if (!got) {
      return hostedText(hostedWebFailure(kindWord(), execution_id, backend, "deadline_exceeded"), kOutcomeToolFailure);
    }
    return std::move(*got);
  }

  ToolResult knowledgeSearch(const base::Context& ctx, std::string_view input);
  ToolResult knowledgeRead(const base::Context& ctx, std::string_view input);
  // The gateway's answer for a path, on a task of its own; none when ctx ended first.
  std::optional<gatewayAnswer> gatewayGet(const base::Context& ctx, std::string_view path);

  hostedKind kind_;
  ToolSpec spec_;
  std::shared_ptr<shared> shared_;
};


// Keeps the scheme and authority of the configured origin and replaces its path, query and
// fragment, so a path in the origin has no effect. The argument must already be percent-encoded;
// it is cut at its first question mark.
std::optional<gatewayAnswer> hostedTool::gatewayGet(const base::Context& ctx, std::string_view path_and_query) {
  auto origin = boost::urls::parse_uri(shared_->cfg.GatewayOrigin);
  if (!origin) return gatewayAnswer{.outcome = "request_failed"};
  boost::urls::url u(*origin);
  const std::size_t q = path_and_query.find('?');
  u.set_encoded_path(path_and_query.substr(0, q));
  if (q == std::string_view::npos) {
    u.remove_query();
  } else {
    u.set_encoded_query(path_and_query.substr(q + 1));
  }
  u.remove_fragment();
  gatewayJob job{.url = std::string(u.buffer()),
                 .authorization = shared_->cfg.Authorization,
                 .requestID = shared_->cfg.RequestID,
                 .timeout = shared_->gatewayTimeout};
  // The run's deadline is not consulted here: the wait is bounded by ctx and by the job's own
  // timeout.
  return hostedCancellable<gatewayAnswer>(shared_->bodies, ctx,
                                          std::function<gatewayAnswer(const base::Context&)>(std::move(job)));
}

// The lock is held in three short spells and not during the request: to note the count, to claim
// an attempt, and to record the outcome. Other searches may run in between, so the state is read
// again after each relock, while attempt keeps this call's own number.
ToolResult hostedTool::knowledgeSearch(const base::Context& ctx, std::string_view input) {
  auto done = [](const ojValue& v) { return hostedText(v.json(), kOutcomeSuccess); };
  hosted_detail::knowledgeState& state = shared_->knowledge;
  std::unique_lock lock(shared_->mu);
  const int noted = state.attempts;
  lock.unlock();
  std::optional<searchInput> in = parseSearchInput(input);
  // An invalid query uses up no attempt; it only reports how many have been made.
  if (!in) return done(hostedSearchResult("", "invalid_query", true, false, noted, nullptr));

  lock.lock();
  // Once a terminal outcome is set, each later valid search gets it back at once, without a
  // request.
  if (!state.terminalOutcome.empty() || state.attempts >= kHostedMaxSearches) {
    const std::string outcome = state.terminalOutcome.empty() ? "retry_budget_exhausted" : state.terminalOutcome;
    return done(hostedSearchResult(in->query, outcome, false, true, state.attempts, nullptr));
  }
  // Counted before the request, so parallel searches cannot overrun the budget. The attempt stays
  // spent if the request is interrupted or times out.
  const int attempt = ++state.attempts;
  lock.unlock();

  // An absent limit becomes 5, 0 becomes 1 and 250 becomes 10. Clamping comes before the cast,
  // since converting a double too large for an int would be undefined.
  const auto limit = static_cast<int>(std::clamp(in->limit.value_or(5), 1.0, 10.0));
  std::optional<gatewayAnswer> got =
      gatewayGet(ctx, "/api/knowledge/search?q=" + formURLEncode(in->query) + "&limit=" + std::to_string(limit));
  if (!got) return interrupted();
  if (got->timeout) return hostFailure();
  // Data that fails this test is turned into a failure. The code below relies on it, as it uses
  // items, outcome and each item's citation without null checks.
  if (got->data && !hostedIsSearchData(*got->data)) *got = gatewayAnswer{.outcome = "invalid_response"};

  lock.lock();
  if (!got->data) {
    // A failure without a status, or with one from 500 up, may be tried again while attempts
    // remain. A 503 on the first attempt is retryable, whereas a 403, an unreadable answer or a
    // used-up budget becomes the terminal outcome for later searches.
    const bool retryable = got->outcome == "request_failed" && (got->status == 0 || got->status >= 500) &&
                           state.attempts < kHostedMaxSearches && state.terminalOutcome.empty();
    if (!retryable && state.terminalOutcome.empty()) state.terminalOutcome = got->outcome;
    std::optional<ojValue> data;
    if (got->status != 0) data = ojObjV({{"status", ojIntV(got->status)}});
    return done(hostedSearchResult(in->query, got->outcome, retryable, !retryable, attempt, data ? &*data : nullptr));
  }
  const ojValue& data = *got->data;
  for (const ojValue& item : data.get("items")->arr) {
    const ojValue* citation = item.get("citation");
    // An item may carry two ids, and both are remembered, so knowledgeRead accepts either one.
    for (std::string id : {trimmedMember(citation, "documentId"), trimmedMember(citation->get("sourceMetadata"), "documentRef")}) {
      if (!id.empty()) state.documentIDs.insert(std::move(id));
    }
  }
  const std::string outcome = data.get("outcome")->str;
  if (outcome == "no_authorized_spaces" && state.terminalOutcome.empty()) state.terminalOutcome = outcome;
  // The shared count is used and not this call's own number, so an empty answer closes the budget
  // once three searches have been started, even if some of them were parallel calls.
  if (outcome == "no_hits" && state.attempts > 2 && state.terminalOutcome.empty()) {
    state.terminalOutcome = "retry_budget_exhausted";
  }
  // Only an empty search invites another try. An answer with any other outcome is not marked
  // retryable, and it is terminal only if a terminal outcome has been set.
  const bool retryable = outcome == "no_hits" && state.attempts < kHostedMaxSearches && state.terminalOutcome.empty();
  return done(hostedSearchResult(in->query, outcome, retryable, !state.terminalOutcome.empty(), attempt, &data));
}

// Checks the shape of the input, then whether a search has returned the id, and only then asks the
// gateway. Refusals found on the way carry the success kind, with the reason in the outcome member
// of the JSON.
ToolResult hostedTool::knowledgeRead(const base::Context& ctx, std::string_view input) {
  auto answer = [](std::string_view outcome, const std::string* id) {
    ojValue v = ojObjV({{"kind", ojStrV(std::string(kDocumentKind))}, {"outcome", ojStrV(std::string(outcome))}});
    if (id != nullptr) v.set("documentId", ojStrV(*id));
    return v;
  };
  auto done = [](const ojValue& v) { return hostedText(v.json(), kOutcomeSuccess); };
  std::string id;
  {
    auto value = DecodeJSONValue(input);
    const JSONMap* m = value ? value->AsMap() : nullptr;
    const std::string* text = nullptr;
    // The object must have document_id as its one member; an extra key makes the input invalid.
    if (m != nullptr && m->size() == 1 && m->begin()->first == "document_id") text = m->begin()->second.AsString();
    // Copied here because text points into value, which ends with this block.
    if (text != nullptr) id = std::string(base::TrimSpace(*text));
    if (text == nullptr || !hostedIsUUID(id)) return done(answer("invalid_document_id", nullptr));
  }
  {
    std::lock_guard lock(shared_->mu);
    // The ids come from earlier searches of the same tool set and are compared as exact text. The
    // lock is released before the request goes out.
    if (!shared_->knowledge.documentIDs.contains(id)) return done(answer("document_not_searched", &id));
  }
  std::optional<gatewayAnswer> got = gatewayGet(ctx, "/api/knowledge/documents/" + formURLEncode(id));
  if (!got) return interrupted();
  if (got->timeout) return hostFailure();
  if (got->data && !validDocument(*got->data, id)) *got = gatewayAnswer{.outcome = "invalid_response"};
  if (!got->data) {
    // 403 and 404 share one outcome word, while the status added below still tells them apart.
    ojValue v = answer(got->status == 403 || got->status == 404 ? "document_not_found" : got->outcome, &id);
    if (got->status != 0) v.set("status", ojIntV(got->status));
    return done(v);
  }
  ojValue v = std::move(*got->data);
  // These three calls overwrite whatever the gateway sent under the same names and keep its other
  // members in their order.
  v.set("kind", ojStrV(std::string(kDocumentKind)));
  v.set("outcome", ojStrV("success"));
  v.set("documentId", ojStrV(id));
  return done(v);
}

// Gives an empty text unless MOLVEK_TEST_HOOKS is defined. With it, the fetch tool's own setter
// decides whether the address is accepted, and a refused one also gives an empty text.
std::string readTestTarget() {
#ifdef MOLVEK_TEST_HOOKS
  // Test builds only, and only a loopback address: a child under test fetches from one server.
  const char* raw = std::getenv("MOLVEK_HOSTED_WEB_TEST_TARGET");
  if (raw == nullptr) return "";
  WebFetchTool probe;
  return probe.setTestTarget(base::TrimSpace(raw)) ? std::string(base::TrimSpace(raw)) : "";
#else
  return "";
#endif
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch, the default scale against which deadline_ms is
// compared. It follows adjustments of the system clock.
std::uint64_t hostedNowMS() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::vector<ToolPtr> NewHostedTools(DispatchLookupFunc lookup, std::string run_key, HostedToolsConfig cfg) {
  return NewHostedTools(std::move(lookup), std::move(run_key), std::move(cfg), {.testTarget = readTestTarget()});
}

std::vector<ToolPtr> NewHostedTools(DispatchLookupFunc lookup, std::string run_key, HostedToolsConfig cfg,
                                    HostedToolsHooks hooks) {
  // One state for all four tools: search and fetch draw on the same web slots, and a read sees the
  // ids that a search has stored. Another call of this function starts with fresh counts.
  auto s = std::make_shared<shared>();
  s->cfg = std::move(cfg);
  s->lookup = std::move(lookup);
  s->runKey = std::move(run_key);
  s->nowMS = hooks.nowMS ? std::move(hooks.nowMS) : std::function<std::uint64_t()>(hostedNowMS);
  s->gatewayTimeout = hooks.gatewayTimeout;
  WebFetchTool probe;
  // The probe only checks the address. A refused one leaves testTarget empty, and the web jobs
  // then use their normal endpoints.
  if (probe.setTestTarget(hooks.testTarget)) s->testTarget = hooks.testTarget;
  std::vector<ToolPtr> out;
  for (int k = 0; k < 4; ++k) {
    // Starts from the built-in description of the same name and then overrides the fields that
    // differ for hosted use. Tags and prompt texts are cleared so that none of the built-in ones
    // remain.
    ToolSpec spec = BuiltinSpec(kHostedToolNames[k]);
    spec.Write = false;
    spec.SideEffect = std::string(kSideEffectUnknown);
    // True for indexes 2 and 3, the two knowledge tools, which also get tags of their own below.
    spec.Deferred = k >= 2;
    spec.Tags.clear();
    if (k == 2) spec.Tags = {"knowledge", "enterprise", "organization", "document", "知识库", "企业"};
    if (k == 3) spec.Tags = {"knowledge", "enterprise", "document", "read", "知识库", "文档"};
    spec.PromptSnippet.clear();
    spec.PromptGuidelines.clear();
    out.push_back(std::make_shared<hostedTool>(static_cast<hostedKind>(k), std::move(spec), s));
  }
  return out;
}

}  // namespace molvek::tools
