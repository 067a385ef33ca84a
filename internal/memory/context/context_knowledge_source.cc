// The coordinator's side of the two knowledge sources: requests through the backend, source
// descriptions, searches under the run's knowledge search state, knowledge items as records,
// and the citation metadata frame evidence carries.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cmath>

#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"
#include "internal/memory/context/context_coordinator.h"

namespace molvek::memory {

namespace {

// A longer title is cut to this length and the item is kept, whereas an item with more than
// kMaxDerivedFrom sources is refused.
constexpr std::size_t kMaxTitleChars = 500;
constexpr std::size_t kMaxDerivedFrom = 128;
// Compared with >, so three empty searches of a kind may run (the count passes at 0, 1 and 2) and
// the fourth attempt is refused before it reaches the backend.
constexpr int kMaxEmptySearches = 2;

// The result points into v, so callers must keep v alive while they use it. That is why the
// answers below are first moved into a named jsValue.
const jsValue* member(const jsValue& v, std::string_view key) { return v.isObject() ? v.asObject().get(key) : nullptr; }

// A member of the wrong type gives null just as a missing one does, so one null test in the caller
// covers both.
const std::string* stringMember(const jsValue& v, std::string_view key) {
  const jsValue* m = member(v, key);
  return m != nullptr && m->isString() ? &m->asString() : nullptr;
}

// The trimmed text of the first key when it is present and not null, else of the second.
jsValue citationText(const jsValue& citation, std::string_view first, std::string_view second) {
  if (!citation.isObject()) return jsValue();
  const jsValue* v = member(citation, first);
  // The second key is a fallback for an absent or null first key only. With pageId set to a blank
  // string and page_id set to "p1" the result is null, not "p1".
  if (v == nullptr || v->isNull()) v = member(citation, second);
  if (v == nullptr || !v->isString()) return jsValue();
  std::string t = caTrim(v->asString());
  return t.empty() ? jsValue() : jsValue(std::move(t));
}

}  // namespace

// Common path of the describe and search calls. With enterprise_ off, the shared kinds stop here
// before any request is built. A backend error keeps its own message, while an answer that does
// not parse or is not an object becomes invalid_source_response, so callers can rely on getting an
// object.
caResult<jsObj> ContextCoordinator::knowledgeLocked(const base::Context& ctx, std::string_view kind,
                                                    std::string_view operation, jsObj params) {
  if (kind != "personal_memory" && !enterprise_) return caFail("source_disabled");
  jsObj request;
  request.append("scope_binding", scopeBinding_);
  request.append("source", kind);
  request.append("operation", operation);
  request.append("params", std::move(params));
  auto text = backend_->KnowledgeRequest(ctx, jsValue(std::move(request)));
  if (!text) return caFail(text.error().Message());
  auto value = jsParse(*text);
  if (!value || !value->isObject()) return caFail("invalid_source_response");
  return std::move(value->asObject());
}

caResult<caSource> ContextCoordinator::describeKnowledgeLocked(const base::Context& ctx, std::string_view kind) {
  auto answer = knowledgeLocked(ctx, kind, "sources", jsObj{});
  if (!answer) return std::unexpected(answer.error());
  const jsValue v(std::move(*answer));
  // Points into v, which has to outlive the comparisons below. A missing or non-string outcome
  // counts as not available.
  const std::string* outcome = stringMember(v, "outcome");
  caSource src{.sourceKind = std::string(kind),
               .title = kind == "knowledge_document" ? "Organization Documents" : "Team Wiki",
               .available = outcome != nullptr && *outcome == "available"};
  // One reason stands for every outcome other than "available", a missing one included. A failed
  // request never gets here, since it returned as an error above.
  if (!src.available) src.reason = "no_authorized_spaces";
  if (const jsValue* spaces = member(v, "spaces"); spaces != nullptr && spaces->isArray()) src.spaces = spaces->asArray();
  // Set even when the answer had no spaces array, so src.spaces may be empty while hasSpaces is
  // true.
  src.hasSpaces = true;
  return src;
}

caResult<ContextCoordinator::knowledgeHits> ContextCoordinator::searchKnowledgeLocked(const base::Context& ctx,
                                                                                      std::string_view kind,
                                                                                      std::string_view query,
                                                                                      std::int64_t limit) {
  // Counts and refusals are kept per kind, and the first search of a kind creates its entry. Using
  // up the budget of one kind therefore leaves the other searchable.
  caKnowledgeSearch& searches = state_.knowledgeSearches[std::string(kind)];
  if (searches.forbidden) return caFail("forbidden");
  if (searches.empty > kMaxEmptySearches) return caFail("search_budget_exhausted");
  jsObj params;
  params.append("q", query);
  params.append("limit", static_cast<double>(limit));
  auto answer = knowledgeLocked(ctx, kind, "search", std::move(params));
  if (!answer) return std::unexpected(answer.error());
  const jsValue v(std::move(*answer));
  const jsValue* items = member(v, "items");
  // Checked before the outcome is looked at, so even a no_authorized_spaces answer must carry an
  // items array to be taken as a refusal.
  if (items == nullptr || !items->isArray()) return caFail("invalid_source_response");
  const std::string* outcome = stringMember(v, "outcome");
  if (outcome != nullptr && *outcome == "no_authorized_spaces") {
    // Remembered for the kind, so the check at the top answers later searches without another
    // backend request.
    searches.forbidden = true;
    return caFail("forbidden");
  }
  knowledgeHits out;
  for (const jsValue& item : items->asArray()) {
    auto r = caKnowledgeRecord(item, kind);
    // One malformed item fails the whole search: the records gathered so far are discarded and the
    // empty count does not move.
    if (!r) return std::unexpected(r.error());
    out.records.push_back(std::move(*r));
  }
  const bool unavailable = outcome != nullptr && *outcome == "unavailable";
  // An unavailable source says nothing about the query, so it does not use up the budget. A search
  // with hits leaves the count where it was and does not reset it.
  if (out.records.empty() && !unavailable) ++searches.empty;
  // Records decide first: an answer with outcome "unavailable" that still carries two items is
  // reported as "hits", and its failures are listed beside them.
  out.outcome = !out.records.empty() ? "hits" : unavailable ? "unavailable" : "no_hits";
  if (const jsValue* failures = member(v, "failures"); failures != nullptr && failures->isArray()) {
    for (const jsValue& f : failures->asArray()) {
      if (const std::string* code = stringMember(f, "code")) out.failures.push_back(*code);
    }
  }
  return out;
}

// Turns one item of a search answer into a record, or refuses it whole. Apart from the title,
// which is shortened, nothing is repaired: a missing member, an unlisted freshness or policy, or
// an oversized content gives invalid_source_response.
caResult<caRecord> caKnowledgeRecord(const jsValue& v, std::string_view kind) {
  auto bad = [] { return caFail("invalid_source_response"); };
  const std::string* source = stringMember(v, "source_kind");
  const std::string* id = stringMember(v, "object_id");
  const std::string* version = stringMember(v, "version");
  const std::string* title = stringMember(v, "title");
  const std::string* content = stringMember(v, "content");
  const std::string* freshness = stringMember(v, "freshness");
  const std::string* policy = stringMember(v, "use_policy");
  const jsValue* locator = member(v, "locator");
  const jsValue* derived = member(v, "derived_from");
  // The item must name the kind that was asked for, so an answer cannot bring in records of
  // another source. Content length is measured in UTF-16 units, not bytes.
  if (!source || *source != kind || !id || !version || !title || !content || utf16Len(*content) > kMaxReadChars) {
    return bad();
  }
  if (!freshness || (*freshness != "current" && *freshness != "stale" && *freshness != "unknown")) return bad();
  if (!policy || (*policy != "evidence" && *policy != "navigation_only")) return bad();
  // The array is mandatory but may be empty; 128 entries pass and 129 do not.
  if (!derived || !derived->isArray() || derived->asArray().size() > kMaxDerivedFrom) return bad();
  if (!locator || !locator->isObject()) return bad();
  caRecord r{.sourceKind = *source,
             .objectID = *id,
             .title = caPrefix16(*title, kMaxTitleChars),
             .version = *version,
             .freshness = *freshness,
             .usePolicy = *policy,
             .derivedFrom = derived->asArray(),
             .capabilities = std::vector<std::string>{"read"}};
  bool hasOffset = false;
  const jsObj& lo = locator->asObject();
  for (std::size_t i = 0; i < lo.size(); ++i) {
    const jsValue& m = lo.vals[i];
    if (m.isNumber()) {
      // Only a numeric offset counts. A locator whose offset is the string "0" is stored by the
      // string branch but leaves hasOffset false, so the record is refused after the loop.
      hasOffset = hasOffset || lo.keys[i] == "offset";
      r.locator.entries.push_back({.key = lo.keys[i], .str = {}, .num = m.asNumber(), .isNum = true});
    } else if (m.isString()) {
      r.locator.entries.push_back({.key = lo.keys[i], .str = m.asString(), .num = 0, .isNum = false});
    } else {
      // Locator entries hold either a string or a number, so a boolean, null or nested value has
      // no form to be kept in.
      return bad();
    }
  }
  if (!hasOffset) return bad();
  r.content = *content;
  // Three cases stay distinct: an absent member leaves nextOffset unset, null is recorded without
  // a next locator, and a number sets both. The next locator starts from an empty one, so it does
  // not take over the other entries of r.locator.
  if (const jsValue* next = member(v, "next_offset")) {
    if (!next->isNull() && !next->isNumber()) return bad();
    if (next->isNumber()) r.nextLocator = caWithOffset(caLoc{}, next->asNumber());
    r.nextOffset = {.v = *next, .ok = true};
  }
  // Kept as received, whatever its type. caCitationMetadata picks out and checks the members when
  // evidence is written.
  if (const jsValue* citation = member(v, "citation")) r.citation = {.v = *citation, .ok = true};
  return r;
}

// Any kind other than the two shared ones yields its type and nothing else. For the shared kinds
// the keys are always present, with null where the citation is missing or its value is unusable.
jsObj caCitationMetadata(const caRecord& r) {
  const jsValue citation = r.citation.ok ? r.citation.v : jsValue();
  jsObj o;
  if (r.sourceKind != "compiled_wiki" && r.sourceKind != "knowledge_document") {
    o.append("type", "personal_memory");
    return o;
  }
  jsValue view = citationText(citation, "stable_view_url", "viewUrl");
  // A URL the sanitizer refuses becomes null, and the evidence keeps its other citation fields.
  if (view.isString()) {
    auto clean = caSanitizeStableViewURL(view.asString());
    view = clean ? jsValue(*clean) : jsValue();
  }
  const jsValue space = citationText(citation, "spaceId", "space_id");
  o.append("type", r.sourceKind);
  if (r.sourceKind == "compiled_wiki") {
    o.append("stable_view_url", view);
    o.append("page_id", citationText(citation, "pageId", "page_id"));
  } else {
    o.append("source_system", citationText(citation, "sourceSystem", "source_system"));
    o.append("stable_view_url", view);
    const jsValue* page = member(citation, "page");
    // Accepts positive whole numbers: 3 passes, while 0, 2.5 and the string "3" become null. The
    // finite test is needed because infinity equals its own floor.
    const bool whole = page != nullptr && page->isNumber() && std::isfinite(page->asNumber()) &&
                       page->asNumber() == std::floor(page->asNumber()) && page->asNumber() > 0;
    o.append("page", whole ? *page : jsValue());
  }
  o.append("space_id", space);
  return o;
}

// Either rebuilds the whole URL or gives nothing. A questionable part is not stripped, since the
// link left over might point elsewhere. Text that is not an absolute URI fails at the parse.
std::optional<std::string> caSanitizeStableViewURL(std::string_view raw) {
  const std::string text = caTrim(raw);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  if (base::ToLower(std::string(u.scheme())) != "https") return std::nullopt;
  // Any explicit port is refused, the default one included; the rebuilt authority below relies on
  // this.
  if (u.has_userinfo() || u.has_port() || u.encoded_host().empty()) return std::nullopt;
  const std::string host = base::ToLower(std::string(u.encoded_host()));
  // For an IPv6 literal encoded_host keeps the square brackets and encoded_host_address drops
  // them.
  const std::string address = base::ToLower(std::string(u.encoded_host_address()));
  if (host == "localhost" || host == "127.0.0.1" || address == "::1" || host == "[::1]" || host.ends_with(".localhost")) {
    return std::nullopt;
  }
  const std::string query = base::ToLower(std::string(u.encoded_query()));
  // Searched as substrings of the lowercased raw query, so "token=" also catches a name such as
  // refresh_token, and "bearer" matches inside a value too.
  for (std::string_view secret : {"token=", "access_token=", "signature=", "sig=", "bearer"}) {
    if (query.find(secret) != std::string::npos) return std::nullopt;
  }
  // A member named as a secret holds one whatever its spelling (`api_key`, `key`, `password`).
  for (const auto& param : u.params()) {
    if (base::SecretLikeName(param.key)) return std::nullopt;
  }
  // No user information and no port, so the authority is the host alone.
  std::string out = "https://" + host;
  // An empty path becomes "/". Path, query and fragment keep their case and escapes; only scheme
  // and host are lowercased.
  out += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

}  // namespace molvek::memory
