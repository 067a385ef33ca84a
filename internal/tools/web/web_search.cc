/*
 * Runs one web search and returns a JSON document with the results or an error code. Execute
 * parses the input, replaces secrets in the query, then tries the configured upstream, the
 * DuckDuckGo HTML page and the DuckDuckGo instant API in that order. Each attempt goes through
 * runBounded, which puts the network work under a deadline and turns an expired window into a
 * code. The first backend with results ends the call, a fatal code ends it at once, and other
 * failures or empty answers pass on to the next backend. searchMeta gathers a record of the
 * attempts and builds the document, while a refreshed token is kept under a mutex for later
 * searches.
 */
#include "internal/tools/web/web_search.h"

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "internal/base/held_secrets.h"
#include "internal/base/secret_forms.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/web_fetch.h"

namespace molvek::tools {
namespace {

// The rune limits count code points, not bytes, so text in a multi-byte script gets the same
// length as ASCII.
constexpr std::size_t kQueryRunes = 2048;
constexpr std::size_t kTitleRunes = 512;
constexpr std::size_t kSnippetRunes = 2048;
// Measured in bytes of the serialised document, after the title and snippet cuts have been made.
constexpr std::size_t kSearchDocumentLimit = 49152;
// Caps the upstream's share of the call so that the fallbacks still get a turn: with a 60 s
// timeout, 45 s remain after it. A timeout of 15 s or less can be used up by the upstream alone.
constexpr auto kUpstreamWindow = std::chrono::seconds(15);
constexpr std::string_view kUserAgent = "molvek-tools/web-search";

// The first n code points of s (an invalid byte counts as one); whether it was cut.
bool cutRunes(std::string& s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size(); ++count) {
    // Tested only while bytes remain, so a string of exactly n code points is left whole and
    // reported as uncut. With n = 2, "aéb" stops at byte 3 and becomes "aé"; the cut never falls
    // inside a character.
    if (count == n) {
      s.resize(at);
      return true;
    }
    // The minimum of 1 guarantees progress, so the loop ends whatever width the decoder reports.
    at += std::max<std::size_t>(1, base::DecodeRune(std::string_view(s).substr(at)).width);
  }
  return false;
}

// The attempt records and the shared head of both documents.
class searchMeta {
 public:
  explicit searchMeta(std::string execution_id) : executionID_(std::move(execution_id)) {}

  // Records one attempt; the order of calls is the order in the document. An empty reason leaves
  // the member out instead of writing an empty string.
  void push(std::string_view backend, std::string_view outcome, std::string_view reason) {
    JSONMap rec{{"backend", std::string(backend)}, {"outcome", std::string(outcome)}};
    if (!reason.empty()) rec.emplace("reason", std::string(reason));
    attempts_.emplace_back(std::move(rec));
  }
  void setBackend(std::string_view backend) { backend_ = std::string(backend); }

  // Builds the success document. The results come in by value because their titles and snippets
  // are shortened in place, and truncated is also raised by any cut made here.
  ToolResult success(const std::string& query, std::vector<searchResult> results, bool truncated) const {
    JSONList items;
    for (searchResult& r : results) {
      // The cut stands on the left of the || on purpose: with the operands swapped,
      // short-circuiting would skip the cut as soon as truncated was true.
      truncated = cutRunes(r.title, kTitleRunes) || truncated;
      truncated = cutRunes(r.snippet, kSnippetRunes) || truncated;
      items.emplace_back(JSONMap{{"snippet", r.snippet.empty() ? JSONValue() : JSONValue(r.snippet)},
                                 {"title", r.title},
                                 {"url", r.url}});
    }
    JSONMap doc = base();
    doc.emplace("answer", nullptr);
    doc.emplace("query", query);
    // Decided before the size loop, which is sound because that loop never removes the last item:
    // a document that starts as "ok" still holds a result at the end.
    doc.emplace("status", items.empty() ? "empty" : "ok");
    std::string text;
    // Serialises, measures, and drops the last result until the text fits. A single remaining
    // result is kept even if the text is still over the limit, so the loop ends after at most one
    // pass per item.
    for (;;) {
      doc["results"] = items;
      doc["truncated"] = truncated;
      text = LegacyJSON(doc);
      if (text.size() <= kSearchDocumentLimit || items.size() <= 1) break;
      items.pop_back();
      truncated = true;
    }
    return TextResult(std::move(text));
  }

  // Derives both flags from the code alone: "timeout" gives status "error" and retryable true,
  // while "auth_denied" gives "rejected" and false.
  ToolResult failure(const std::string& code) const {
    JSONMap doc = base();
    doc.emplace("code", code);
    doc.emplace("retryable", webRetryableCode(code));
    doc.emplace("status", webRejectedCode(code) ? "rejected" : "error");
    return ErrorResult(LegacyJSON(doc));
  }

 private:
  JSONMap base() const {
    return JSONMap{{"version", 1},
                   {"kind", "search"},
                   {"executionId", executionID_},
                   {"backend", backend_ ? JSONValue(*backend_) : JSONValue()},
                   {"attempts", attempts_},
                   {"warnings", JSONList{}}};
  }

  std::string executionID_;
  // Unset until the first attempt has finished, so a call that fails before that, for instance on
  // bad input, reports a null backend.
  std::optional<std::string> backend_;
  JSONList attempts_;
};

searchAttempt codeAttempt(std::string code) { return searchAttempt{.code = std::move(code)}; }

// The attribution headers: present fields whose trimmed value is not blank and holds no
// control byte but the tab.
std::vector<std::pair<std::string, std::string>> attributionHeaders(const WebSearchAttribution& a) {
  std::vector<std::pair<std::string, std::string>> out;
  // Drops a field as a whole instead of repairing it. A line break inside a value could otherwise
  // end the header early and start another one, so one control byte is enough to leave the field
  // out.
  auto add = [&](std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    const std::string_view t = base::TrimSpace(*v);
    if (t.empty()) return;
    for (unsigned char c : t) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return;
    }
    out.emplace_back(name, t);
  };
  add("X-Client-Request-Id", a.ClientRequestID);
  add("X-Molvek-Source", a.Source);
  add("X-Molvek-Channel", a.Channel);
  add("X-Molvek-Session-Id", a.SessionID);
  add("X-Molvek-Turn-Id", a.TurnID);
  add("X-Molvek-Conversation-Id", a.ConversationID);
  return out;
}

const std::string* stringMember(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsString();
}

// A raw JSON value that, trimmed, begins with "[" and decodes as a list.
std::optional<JSONList> rawList(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (const JSONList* l = it->second.AsList()) return *l;
  return std::nullopt;
}

}  // namespace

// Codes that end the whole call in Execute without trying another backend. A code outside this
// list, such as "timeout" or "network_error", lets the next backend run. Adding a code here
// therefore also switches off the fallback for it.
bool webFatalCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "auth_denied",      "quota_exceeded", "policy_denied",    "cancelled",           "deadline_exceeded",
      "resource_exhausted", "body_too_large", "unsupported_type", "unsupported_encoding", "parse_timeout"};
  return std::ranges::find(kCodes, code) != std::end(kCodes);
}

// Contains every fatal code plus four that concern the request itself; failure() uses it to choose
// between "rejected" and "error".
bool webRejectedCode(std::string_view code) {
  return webFatalCode(code) || code == "invalid_input" || code == "execution_conflict" ||
         code == "cursor_invalid" || code == "cursor_expired";
}

// Independent of the other two sets: "resource_exhausted" is fatal for this call, reported as
// rejected, and still marked retryable.
bool webRetryableCode(std::string_view code) {
  return code == "timeout" || code == "network_error" || code == "upstream_unavailable" ||
         code == "resource_exhausted";
}

std::vector<std::pair<std::string, std::string>> webSearchAttributionHeaders(const WebSearchAttribution& a) {
  return attributionHeaders(a);
}

// Decides whether the bearer token may be sent to this base URL. Any https host passes; plain http
// passes only for a loopback address or the name localhost. Text that does not parse, or has
// another scheme, gives false.
bool secureGatewayBase(std::string_view base_url) {
  auto u = boost::urls::parse_uri(base::TrimSpace(base_url));
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme == "https") return !u->host().empty();
  if (scheme != "http") return false;
  // The parser reads "127.0.0.1.example" as an address followed by a path; curl would look
  // the whole name up.
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return (u->host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return base::ToLower(u->host_address()) == "localhost";
    default:
      return false;
  }
}

// Returns nullopt for any malformed input, which Execute reports as "invalid_input". Numbers
// outside their range are clamped instead of refused, and absent optional members keep the
// defaults of webSearchInput.
std::optional<webSearchInput> parseWebSearchInput(std::string_view raw) {
  auto members = JSONObject(raw);
  if (!members) return std::nullopt;
  webSearchInput in;
  // One unknown key refuses the whole input, so a misspelt option is reported and not silently
  // ignored.
  for (const auto& [key, _] : *members) {
    if (key != "query" && key != "max_results" && key != "timeout_ms") return std::nullopt;
  }
  auto q = members->find("query");
  if (q == members->end()) return std::nullopt;
  auto text = RawString(q->second);
  // The length is checked before trimming, so surrounding blanks count towards the limit; the
  // emptiness check below comes after trimming, so a query of blanks alone is refused.
  if (!text || base::RuneCount(*text) > kQueryRunes) return std::nullopt;
  in.query = std::string(base::TrimSpace(*text));
  if (in.query.empty()) return std::nullopt;
  if (auto it = members->find("max_results"); it != members->end()) {
    auto n = RawU64(it->second);
    if (!n) return std::nullopt;
    // Keeps the count within 1 to 20: 0 becomes 1 and 50 becomes 20.
    in.maxResults = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 20));
  }
  if (auto it = members->find("timeout_ms"); it != members->end()) {
    auto n = RawU64(it->second);
    if (!n) return std::nullopt;
    // Between one second and one minute: 500 becomes 1000 ms.
    in.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(*n, 1000, 60000));
  }
  return in;
}

// Runs fn on its own thread under a child context that ends at the deadline, and returns its
// attempt or "cancelled" or "timeout". The thread is joined before the return, which is why fn and
// its callers may capture locals by reference. fn has to heed the context it is given, since the
// join waits for it to finish.
searchAttempt runBounded(const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
                         const std::function<searchAttempt(const base::Context&)>& fn) {
  auto [child, cancel] = base::WithDeadline(ctx, deadline);
  auto slot = std::make_shared<searchAttempt>();
  base::Signal done;
  searchAttempt out;
  {
    // The task is joined once its context is cancelled; every request it makes ends then.
    std::jthread task([&fn, child = child, slot, done] {
      *slot = fn(child);
      done.Close();
    });
    // The slot may be read only if this wait saw the signal, because the task closes it after
    // writing the slot.
    const bool arrived = done.Wait(child);
    const bool window_closed = child.Cancelled();
    // A success that arrived is kept even if the window closed meanwhile. An error that arrived
    // after the window closed is replaced, since it is probably just the effect of the cancelled
    // request: a "network_error" caused by the deadline should read as "timeout".
    if (arrived && (slot->code.empty() || !window_closed)) {
      out = std::move(*slot);
    } else {
      // Looks at the caller's context, not the child, to tell a cancelled call from an expired
      // window; the child is cancelled in both cases.
      out = codeAttempt(ctx.Cancelled() ? "cancelled" : "timeout");
    }
    // Has to come before the closing brace, where the jthread is destroyed and joined, so that the
    // join does not wait on a task whose context is still open.
    cancel();
  }
  return out;
}

// Returns the body and an empty code, or an empty body and a code. The declared length only allows
// an early refusal; the read below enforces the limit itself, so a missing, unparsable or
// understated header does no harm.
std::pair<std::string, std::string> readCappedBody(base::HttpStream& resp) {
  std::string_view declared = resp.headers().Get("Content-Length");
  if (!declared.empty()) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    // A length too large for 64 bits is still a number, so it counts as too large; text that is no
    // number at all is passed over.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kSearchBodyLimit)) {
      return {"", "body_too_large"};
    }
  }
  std::string body;
  // Asks for one byte more than allowed: a body of exactly kSearchBodyLimit bytes passes, and the
  // extra byte shows that a longer one exists without reading all of it.
  if (!resp.ReadAtMost(kSearchBodyLimit + 1, body)) return {"", "network_error"};
  if (body.size() > kSearchBodyLimit) return {"", "body_too_large"};
  return {std::move(body), ""};
}

// Percent-encodes byte by byte, leaving ASCII letters, digits and the bytes in keep as they are. A
// space becomes "+" and a multi-byte character becomes one escape per byte: "a b&é" gives
// "a+b%26%C3%A9".
std::string formBytesEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The filter that every result URL passes, whichever backend found it: at most 4096 bytes, http or
// https, a host, and no user name in front of the host.
bool usableSourceURL(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  auto u = parseWebURL(text);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (u->host_address().empty()) return false;
  return !(u->has_userinfo() && !u->user().empty());
}

WebSearchTool::WebSearchTool(std::optional<WebSearchUpstream> upstream, WebSearchEndpoints endpoints)
    : upstream_(std::move(upstream)), endpoints_(std::move(endpoints)) {}

ToolPtr NewWebSearchTool(std::optional<WebSearchUpstream> upstream) {
  return std::make_shared<WebSearchTool>(std::move(upstream));
}

ToolSpec WebSearchTool::Spec() const { return BuiltinSpec("web_search"); }

// A token obtained by a refresh takes precedence over the configured one, so later searches with
// this tool start with it. The copy is made under the lock because searches may run at the same
// time as a refresh.
std::string WebSearchTool::currentToken() const {
  if (!upstream_) return "";
  std::lock_guard lock(latestMu_);
  return latest_.value_or(upstream_->AccessToken);
}

// Returns nullopt if there is no refresher, or it yields nothing or only blanks; latest_ then
// keeps its earlier value.
std::optional<std::string> WebSearchTool::refreshToken(const base::Context& ctx) const {
  if (!upstream_ || !upstream_->Refresher) return std::nullopt;
  auto token = upstream_->Refresher(ctx);
  if (!token) return std::nullopt;
  std::string t(base::TrimSpace(*token));
  if (t.empty()) return std::nullopt;
  // Locked only after the refresher has returned, so a slow refresh does not hold up a concurrent
  // currentToken.
  std::lock_guard lock(latestMu_);
  latest_ = t;
  return t;
}

// Accepts a base given with or without the API suffix and yields one endpoint: paths "/gw",
// "/gw/api" and "/gw/api/v1/" all become "/gw/api/v1/messages". Trailing slashes go first, as the
// suffix tests would miss them; 7 and 4 are the suffix lengths.
std::string WebSearchTool::messagesURL() const {
  if (!upstream_) return "";
  auto parsed = boost::urls::parse_uri(upstream_->BaseURL);
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  std::string path = u.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/api/v1")) {
    path.resize(path.size() - 7);
  } else if (path.ends_with("/api")) {
    path.resize(path.size() - 4);
  }
  u.set_path(path + "/api/v1/messages");
  u.remove_query();
  u.remove_fragment();
  return webURLString(u);
}

// Asks the model behind the upstream to search and accepts the answer only if its blocks prove
// that a search took place. Sources are read from the tool result blocks; the model's own text is
// ignored. One malformed block or item discards the whole answer as "upstream_unverified", which
// lets Execute fall back.
searchAttempt WebSearchTool::searchUpstream(const base::Context& ctx, const std::string& token,
                                            std::string_view query, std::size_t max_results) const {
  if (!upstream_) return codeAttempt("upstream_unconfigured");
  // A bearer token travels only over TLS, or to this machine.
  if (!secureGatewayBase(upstream_->BaseURL)) return codeAttempt("upstream_unconfigured");
  const JSONMap body{
      {"max_tokens", 2048},
      {"messages", JSONList{JSONMap{{"content", "Search the web for: " + std::string(query) +
                                                    "\nReturn sources relevant to this query."},
                                    {"role", "user"}}}},
      {"model", "configured-search-model"},
      {"stream", false},
      {"tools", JSONList{JSONMap{{"max_uses", 3}, {"name", "web_search"}, {"type", "web_search_20250305"}}}},
  };
  base::HttpRequest req("POST", messagesURL(), LegacyJSON(body));
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  if (!upstream_->OmitVersion) req.headers.Set("Anthropic-Version", "2023-06-01");
  for (const auto& [name, value] : attributionHeaders(upstream_->Attribution)) req.headers.Set(name, value);
  req.headers.Set("User-Agent", "");
  auto resp = base::SharedHttpClient().Open(ctx, req);
  if (!resp) return codeAttempt("upstream_unavailable");
  const int status = (*resp)->status();
  // From here the status picks the code, and with it the fate of the call: 401, 402 and 403 map to
  // fatal codes, while 404, 405, 501 and any other status outside 200 to 299 leave the fallbacks
  // open.
  if (status == 401 || status == 403) return codeAttempt("auth_denied");
  if (status == 402) return codeAttempt("quota_exceeded");
  if (status == 404) return codeAttempt("upstream_unconfigured");
  if (status == 405 || status == 501) return codeAttempt("upstream_unsupported");
  if (status < 200 || status > 299) return codeAttempt("upstream_unavailable");
  auto [bytes, code] = readCappedBody(**resp);
  (*resp)->Close();
  if (!code.empty()) return codeAttempt(code);

  auto value = DecodeJSONValue(bytes);
  if (!value) return codeAttempt("upstream_unavailable");
  const JSONMap* top = value->AsMap();
  if (top == nullptr) return codeAttempt("upstream_unverified");
  const std::string* stop = stringMember(*top, "stop_reason");
  // Checked before the content is required, so that a refusal ends the call as a policy decision
  // and is not taken for an unverified answer.
  if (stop != nullptr && *stop == "refusal") return codeAttempt("policy_denied");
  auto blocks = rawList(*top, "content");
  if (stop == nullptr || *stop != "end_turn" || !blocks) return codeAttempt("upstream_unverified");

  // First pass: collects the ids of the search calls made, so that the second pass can match each
  // result block to one of them wherever the blocks stand in the list.
  std::set<std::string, std::less<>> tool_uses;
  for (const JSONValue& b : *blocks) {
    const JSONMap* m = b.AsMap();
    if (m == nullptr) continue;
    const std::string* type = stringMember(*m, "type");
    const std::string* name = stringMember(*m, "name");
    const std::string* id = stringMember(*m, "id");
    if (type && *type == "server_tool_use" && name && *name == "web_search" && id) tool_uses.insert(*id);
  }
  std::vector<searchResult> results;
  std::set<std::string, std::less<>> taken;
  bool verified = false;
  for (const JSONValue& b : *blocks) {
    const JSONMap* m = b.AsMap();
    if (m == nullptr) continue;
    const std::string* type = stringMember(*m, "type");
    if (type == nullptr || *type != "web_search_tool_result") continue;
    if (auto c = m->find("content"); c != m->end()) {
      // A failed search carries an object here instead of a list. The three policy codes end the
      // call; any other object falls through, fails the list test below and yields
      // "upstream_unverified".
      if (const JSONMap* err = c->second.AsMap()) {
        const std::string* ec = stringMember(*err, "error_code");
        if (ec && (*ec == "policy_denied" || *ec == "content_blocked" || *ec == "permission_denied")) {
          return codeAttempt("policy_denied");
        }
      }
    }
    const std::string* use_id = stringMember(*m, "tool_use_id");
    auto items = rawList(*m, "content");
    if (use_id == nullptr || !tool_uses.contains(*use_id) || !items) return codeAttempt("upstream_unverified");
    for (const JSONValue& item : *items) {
      const JSONMap* im = item.AsMap();
      if (im == nullptr) return codeAttempt("upstream_unverified");
      const std::string* url = stringMember(*im, "url");
      const std::string* title = stringMember(*im, "title");
      const std::string* itype = stringMember(*im, "type");
      if (!url || !usableSourceURL(*url) || !title || !itype || *itype != "web_search_result") {
        return codeAttempt("upstream_unverified");
      }
      // A repeated URL is skipped without an error, and its first occurrence keeps its place and
      // title.
      if (!taken.insert(*url).second) continue;
      results.push_back({.title = *title, .url = *url});
    }
    // Set once a matching block has been read in full, even if its list was empty. Verified with
    // no results is a successful empty attempt, whereas no result block at all is an error.
    verified = true;
  }
  if (!verified) return codeAttempt("upstream_unverified");
  searchAttempt out;
  // Compared after duplicates are gone: 12 items with 3 repeats and a maximum of 10 leave 9, which
  // is not truncated.
  out.truncated = results.size() > max_results;
  if (out.truncated) results.resize(max_results);
  out.results = std::move(results);
  return out;
}

// Fetches one page with the same body limit as the upstream; the second member is the error code,
// empty on success.
std::pair<std::string, std::string> WebSearchTool::ddgGet(const base::Context& ctx, const std::string& url) const {
  base::HttpRequest req("GET", url);
  req.headers.Set("User-Agent", kUserAgent);
  auto resp = base::SharedHttpClient().Open(ctx, req);
  if (!resp) return {"", "network_error"};
  const int status = (*resp)->status();
  if (status < 200 || status > 299) return {"", "upstream_unavailable"};
  auto out = readCappedBody(**resp);
  (*resp)->Close();
  return out;
}

searchAttempt WebSearchTool::searchDDGHTML(const base::Context& ctx, std::string_view query,
                                           std::size_t max_results) const {
  auto [bytes, code] = ddgGet(ctx, endpoints_.HTML + "?q=" + ddg::formEncode(query));
  if (!code.empty()) return codeAttempt(code);
  const std::string text = base::ReplaceInvalidUTF8(bytes);
  // A page with one of these markers is a bot check, not a result list. Parsed as usual it could
  // pass for a search without hits, so it is recorded as an error instead.
  for (std::string_view marker : {"anomaly-modal", "anomaly.js", "Unfortunately, bots use DuckDuckGo too"}) {
    if (text.find(marker) != std::string::npos) return codeAttempt("upstream_unavailable");
  }
  return searchAttempt{.results = ddg::parseDDGHTMLResults(text, max_results, endpoints_.MainHost)};
}

searchAttempt WebSearchTool::searchDDGInstant(const base::Context& ctx, std::string_view query,
                                              std::size_t max_results) const {
  auto [bytes, code] = ddgGet(ctx, endpoints_.Instant + "?q=" + ddg::formEncode(query) +
                                       "&format=json&no_html=1&skip_disambig=1");
  if (!code.empty()) return codeAttempt(code);
  // Separates an answer that could not be read, which is an error, from a readable one with no
  // entries, which is an empty success.
  bool ok = false;
  auto results = ddg::parseDDGInstant(bytes, max_results, ok);
  if (!ok) return codeAttempt("upstream_unavailable");
  return searchAttempt{.results = std::move(results)};
}

namespace {

// A query leaves for a search engine, a third party: each secret in it (the vault's, or one of
// the table's forms) leaves as its kind's placeholder, as a model request holds it.
std::string withoutSecrets(std::string_view query) {
  std::vector<base::SecretFinding> found = base::FindHeldSecrets(query);
  for (const base::SecretFinding& f : base::FindSecrets(query)) {
    // Two half-open spans overlap when each starts before the other ends, so spans that only touch
    // are both kept. The held findings are in the list first and therefore win over an overlapping
    // form match.
    const bool overlaps = std::any_of(found.begin(), found.end(), [&](const base::SecretFinding& h) {
      return h.offset < f.offset + f.length && f.offset < h.offset + h.length;
    });
    if (!overlaps) found.push_back(f);
  }
  if (found.empty()) return std::string(query);
  // The walk below copies the text between one finding and the next, so it needs them in order of
  // offset. A finding at offset 4 with length 3 in "key abc now" gives "key [kind] now", with the
  // finding's own kind inside the brackets.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::string out;
  std::size_t at = 0;
  for (const base::SecretFinding& f : found) {
    out.append(query.substr(at, f.offset - at));
    out += "[" + std::string(f.kind) + "]";
    at = f.offset + f.length;
  }
  out.append(query.substr(at));
  return out;
}

}  // namespace

ExecuteResult WebSearchTool::Execute(const base::Context& ctx, const ToolCall& call) {
  std::string execution_id;
  if (upstream_ && upstream_->Attribution.TurnID) {
    const std::string& turn = *upstream_->Attribution.TurnID;
    // The turn id serves as the execution id only if it is not blank and has at most 128 bytes;
    // otherwise a new UUID is made, so the document always has an id of bounded length.
    if (!base::TrimSpace(turn).empty() && turn.size() <= 128) execution_id = turn;
  }
  if (execution_id.empty()) execution_id = NewUUIDv4();
  searchMeta meta(execution_id);
  if (ctx.Cancelled()) return meta.failure("cancelled");
  auto in = parseWebSearchInput(call.Input.view());
  if (!in) return meta.failure("invalid_input");
  // Done before any backend runs, so all three receive the replaced text, and the success document
  // repeats that text as its query.
  in->query = withoutSecrets(in->query);
  // One deadline for the whole call: what a backend spends is gone for those after it.
  const auto deadline = std::chrono::steady_clock::now() + in->timeout;

  for (std::string_view backend : {"upstream_search", "ddg_html", "ddg_instant"}) {
    if (ctx.Cancelled()) return meta.failure("cancelled");
    if (std::chrono::steady_clock::now() >= deadline) return meta.failure("timeout");
    searchAttempt attempt;
    if (backend == "upstream_search") {
      if (!upstream_) continue;
      // One window covers the first search, the token refresh and the repeated search together; a
      // refresh does not buy the upstream more time.
      const auto window = std::min(deadline, std::chrono::steady_clock::now() + kUpstreamWindow);
      auto search = [&](std::string token) {
        return runBounded(ctx, window, [&, token = std::move(token)](const base::Context& c) {
          return searchUpstream(c, token, in->query, in->maxResults);
        });
      };
      attempt = search(currentToken());
      // At most one refresh and one repeat. If the refresher gives no token, the attempt stays
      // "auth_denied" and ends the call below.
      if (attempt.code == "auth_denied" && upstream_->Refresher) {
        std::optional<std::string> fresh;
        searchAttempt refresh = runBounded(ctx, window, [&](const base::Context& c) {
          fresh = refreshToken(c);
          return searchAttempt{};
        });
        // The refresh task itself returns an empty code, so a code here comes from runBounded:
        // "cancelled" or "timeout". It replaces the attempt, and the refused first search is still
        // recorded; after a timeout the fallbacks run.
        if (!refresh.code.empty()) {
          meta.push(backend, "error", "auth_denied");
          attempt = std::move(refresh);
        } else if (fresh) {
          meta.push(backend, "error", "auth_denied");
          attempt = search(*fresh);
        }
      }
    } else {
      attempt = runBounded(ctx, deadline, [&](const base::Context& c) {
        return backend == "ddg_html" ? searchDDGHTML(c, in->query, in->maxResults)
                                     : searchDDGInstant(c, in->query, in->maxResults);
      });
    }
    meta.setBackend(backend);
    if (!attempt.code.empty()) {
      meta.push(backend, "error", attempt.code);
      // The last backend's error ends the call as well, whether fatal or not, because nothing is
      // left to try.
      if (webFatalCode(attempt.code) || backend == "ddg_instant") return meta.failure(attempt.code);
      continue;
    }
    meta.push(backend, attempt.results.empty() ? "empty" : "ok", "");
    // An empty answer counts as final only from the last backend; an empty one from the others
    // moves on.
    if (!attempt.results.empty() || backend == "ddg_instant") {
      return meta.success(in->query, std::move(attempt.results), attempt.truncated);
    }
  }
  return meta.failure("upstream_unavailable");  // not reached: ddg_instant always ends the call
}

namespace ddg {

std::string formEncode(std::string_view text) { return formBytesEncode(text, "-._~"); }

namespace {

// A single pass from left to right that does not look again at text it has inserted, so a
// replacement may contain the searched text. from must not be empty, or the position would never
// advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  if (at == 0) return;
  out.append(s, at);
  s = std::move(out);
}

// Replaces every &#NNN; (hex: &#xHHH;) by its character; references outside Unicode vanish.
void replaceReferences(std::string& s, const RE2& re, int base) {
  std::string out;
  re2::StringPiece rest(s);
  re2::StringPiece digits;
  std::size_t done = 0;
  bool any = false;
  while (RE2::PartialMatch(rest, re, &digits)) {
    // The match starts at "&#" just before digits (and "x" for hex).
    const std::size_t start = static_cast<std::size_t>(digits.data() - s.data()) - (base == 16 ? 3 : 2);
    const std::size_t end = static_cast<std::size_t>(digits.data() - s.data()) + digits.size() + 1;
    out.append(s, done, start - done);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    (void)p;
    // Surrogates and numbers too large for 64 bits are dropped along with values above the Unicode
    // range, and the text around them is joined.
    if (ec == std::errc() && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
      base::AppendRune(out, static_cast<char32_t>(v));
    }
    done = end;
    rest = re2::StringPiece(s.data() + end, s.size() - end);
    any = true;
  }
  if (!any) return;
  out.append(s, done);
  s = std::move(out);
}

const RE2& anchorRe() {
  // Captures the href and the inner HTML of a result link. The class attribute must stand before
  // href in the tag, \b keeps a longer class name from matching, and the lazy group stops at the
  // first closing tag.
  static const RE2 re(R"re((?is)<a[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  return re;
}
const RE2& snippetRe() {
  static const RE2 re(R"re((?is)<(?:a|div)[^>]*class="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</(?:a|div)>)re");
  return re;
}

}  // namespace

std::string decodeHTMLEntities(std::string_view text) {
  std::string s(text);
  for (auto [from, to] : {std::pair{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                          {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}}) {
    replaceAll(s, from, to);
  }
  static const RE2 dec(R"re(&#(\d+);)re");
  static const RE2 hex(R"re(&#x([0-9a-fA-F]+);)re");
  replaceReferences(s, dec, 10);
  replaceReferences(s, hex, 16);
  return s;
}

// Tags are removed before entities are decoded, so an escaped "&lt;b&gt;" survives as visible
// text. Each tag becomes a space to keep words apart, as in "a<br>b"; normalizeLine then folds the
// extra blanks.
std::string cleanHTMLText(std::string_view text) {
  static const RE2 tag("<[^>]+>");
  std::string s(text);
  RE2::GlobalReplace(&s, tag, " ");
  return decodeHTMLEntities(s);
}

std::string normalizeLine(std::string_view text) { return base::JoinStrings(base::Fields(text), " "); }

// Turns an href from the result page into the target address, or nullopt if it is blank or does
// not parse. Entities are decoded first, because an "&amp;" between parameters would spoil the
// query. A redirect link on main_host, with path "/l/" and parameter uddg, yields that parameter's
// decoded value, which the caller still has to check.
std::optional<std::string> normalizeDDGResultURL(std::string_view link, std::string_view main_host) {
  std::string l(base::TrimSpace(decodeHTMLEntities(link)));
  if (l.empty()) return std::nullopt;
  // Tested before the single slash, which would match it too: "//host/x" lacks only the scheme,
  // while "/x" lacks the host as well.
  if (l.starts_with("//")) {
    l = "https:" + l;
  } else if (l.starts_with("/")) {
    l = "https://" + std::string(main_host) + l;
  }
  auto u = parseWebURL(l);
  if (!u) return std::nullopt;
  const std::string host = base::ToLower(u->host_address());
  // host is lower-cased but main_host is not, so main_host has to be given in lower case.
  if ((host == main_host || host == "www." + std::string(main_host)) && u->path().starts_with("/l/")) {
    // A query with ';' does not parse as a form; the link then stands as it is.
    if (u->has_query() && u->encoded_query().find(';') == boost::core::string_view::npos) {
      auto params = u->params();
      if (auto it = params.find("uddg"); it != params.end() && (*it).has_value) return std::string((*it).value);
    }
  }
  std::string out = webURLString(*u);
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  return out;
}

// Works in two passes: it finds all result links first, so that each one's snippet search can be
// bounded by the start of the next. The anchors hold views into body, which must outlive them.
std::vector<searchResult> parseDDGHTMLResults(std::string_view body, std::size_t max_results,
                                              std::string_view main_host) {
  struct anchor {
    std::size_t start, end;
    std::string_view href, inner;
  };
  std::vector<anchor> anchors;
  const RE2& re = anchorRe();
  re2::StringPiece groups[3];
  for (std::size_t pos = 0; pos <= body.size();) {
    if (!re.Match(re2::StringPiece(body.data(), body.size()), pos, body.size(), RE2::UNANCHORED, groups, 3)) break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - body.data());
    anchors.push_back({start, start + groups[0].size(), std::string_view(groups[1].data(), groups[1].size()),
                       std::string_view(groups[2].data(), groups[2].size())});
    pos = start + std::max<std::size_t>(1, groups[0].size());
  }
  std::vector<searchResult> out;
  std::set<std::string, std::less<>> taken;
  for (std::size_t i = 0; i < anchors.size() && out.size() < max_results; ++i) {
    const anchor& a = anchors[i];
    auto url = normalizeDDGResultURL(a.href, main_host);
    // Only web addresses reach the model, also when a redirect link wraps something else.
    if (!url || url->empty() || !usableSourceURL(*url) || !taken.insert(*url).second) continue;
    std::string title = normalizeLine(cleanHTMLText(a.inner));
    if (title.empty()) continue;
    // Ends at the next link, so a result without a snippet does not borrow its neighbour's. The
    // last link has no neighbour and looks at up to 2000 bytes, or to the end of the body if that
    // is nearer.
    const std::size_t region_end = i + 1 < anchors.size() ? anchors[i + 1].start : std::min(body.size(), a.end + 2000);
    std::string snippet;
    re2::StringPiece snip;
    if (RE2::PartialMatch(re2::StringPiece(body.data() + a.end, region_end - a.end), snippetRe(), &snip)) {
      snippet = normalizeLine(cleanHTMLText(std::string_view(snip.data(), snip.size())));
    }
    out.push_back({std::move(title), std::move(*url), std::move(snippet)});
  }
  return out;
}

namespace {

// A text member: absent, or a string (null counts as absent); false for any other kind.
bool textMember(const JSONMap& m, std::string_view key, std::optional<std::string>& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNull()) return true;
  if (!it->second.IsString()) return false;
  out = *it->second.AsString();
  return true;
}

struct instantItem {
  std::optional<std::string> url, text;
  // Set for an entry that is a group, even if its list is empty; parseDDGInstant then reads the
  // members and ignores the group's own url and text.
  std::optional<std::vector<instantItem>> topics;
};

// Returns false on a member of the wrong kind, which fails the whole document. A null entry is
// accepted and stays empty, and is later skipped for want of a URL.
bool readItem(const JSONValue& v, instantItem& out, bool with_topics) {
  if (v.IsNull()) return true;
  const JSONMap* m = v.AsMap();
  if (m == nullptr) return false;
  if (!textMember(*m, "FirstURL", out.url) || !textMember(*m, "Text", out.text)) return false;
  if (!with_topics) return true;
  auto it = m->find("Topics");
  if (it == m->end() || it->second.IsNull()) return true;
  const JSONList* l = it->second.AsList();
  if (l == nullptr) return false;
  out.topics.emplace();
  for (const JSONValue& e : *l) {
    // The members are read with with_topics false, so nesting ends after one level and the
    // recursion depth is fixed.
    if (!readItem(e, out.topics->emplace_back(), false)) return false;
  }
  return true;
}

// An absent or null list counts as empty; anything else that is not a list fails.
bool readItems(const JSONMap& m, std::string_view key, std::vector<instantItem>& out, bool with_topics) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNull()) return true;
  const JSONList* l = it->second.AsList();
  if (l == nullptr) return false;
  for (const JSONValue& e : *l) {
    if (!readItem(e, out.emplace_back(), with_topics)) return false;
  }
  return true;
}

}  // namespace

// Collects results in order of preference: the abstract, then Results, then RelatedTopics with
// groups flattened. ok turns true once the shape is valid, so an empty list with ok set means
// nothing was found. A JSON null body counts as valid and empty.
std::vector<searchResult> parseDDGInstant(std::string_view body, std::size_t max_results, bool& ok) {
  ok = false;
  auto value = DecodeJSONValue(body);
  if (!value) return {};
  std::optional<std::string> heading, abstract_url, abstract_text;
  std::vector<instantItem> results, topics;
  if (!value->IsNull()) {
    const JSONMap* m = value->AsMap();
    if (m == nullptr || !textMember(*m, "Heading", heading) || !textMember(*m, "AbstractURL", abstract_url) ||
        !textMember(*m, "AbstractText", abstract_text) || !readItems(*m, "Results", results, false) ||
        !readItems(*m, "RelatedTopics", topics, true)) {
      return {};
    }
  }
  ok = true;
  std::vector<searchResult> out;
  std::set<std::string, std::less<>> taken;
  if (abstract_url && abstract_text) {
    const std::string url(base::TrimSpace(*abstract_url));
    const std::string_view text = base::TrimSpace(*abstract_text);
    if (!url.empty() && !text.empty() && usableSourceURL(url)) {
      // Marks the abstract's URL so that a later entry pointing to the same page is skipped.
      taken.insert(url);
      out.push_back({heading ? std::string(base::TrimSpace(*heading)) : "DuckDuckGo Instant Answer", url,
                     normalizeLine(cleanHTMLText(text))});
    }
  }
  auto item = [&](const instantItem& it) {
    if (out.size() >= max_results || !it.url) return;
    const std::string url(base::TrimSpace(*it.url));
    if (url.empty() || !usableSourceURL(url)) return;
    const std::string text = it.text ? normalizeLine(cleanHTMLText(*it.text)) : "";
    // The text is tested before the URL is recorded, so an entry without text does not block a
    // later one with the same URL.
    if (text.empty() || !taken.insert(url).second) return;
    // The part before the first " - " becomes the title, while the snippet keeps the full text:
    // "Foo - a thing" gives the title "Foo". Without a dash the whole text serves as both.
    const std::size_t dash = text.find(" - ");
    std::string title = dash == std::string::npos ? text : std::string(base::TrimSpace(text.substr(0, dash)));
    out.push_back({std::move(title), url, text});
  };
  for (const instantItem& r : results) item(r);
  for (const instantItem& t : topics) {
    if (out.size() >= max_results) break;
    if (t.topics) {
      for (const instantItem& sub : *t.topics) item(sub);
    } else {
      item(t);
    }
  }
  // Only the abstract is added without a look at max_results, so this cut matters just when
  // max_results is 0.
  if (out.size() > max_results) out.resize(max_results);
  return out;
}

}  // namespace ddg
}  // namespace molvek::tools
