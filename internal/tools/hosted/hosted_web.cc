// The documents of the hosted gateway tools: web failure documents, the hosted fetch policy,
// the fixed member order of search results and the knowledge answers.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cmath>

#include "internal/base/strings.h"
#include "internal/tools/hosted/hosted_tools.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/web/web_search.h"

namespace molvek::tools {
namespace {

// The raw value of a member whose name matches without regard to letter case.
std::optional<std::string> memberFolded(std::string_view raw_object, std::string_view key) {
  // Input that JSONObject cannot split into members gives nullopt, the same answer as an object
  // without the key, so callers treat both as a missing member.
  auto members = JSONObject(raw_object);
  if (!members) return std::nullopt;
  for (const auto& [k, v] : *members) {
    // The first match in iteration order wins; values under names that differ only in case, such
    // as url and URL, are not combined.
    if (base::EqualFold(k, key)) return v;
  }
  return std::nullopt;
}

// A missing member becomes an explicit null, so a document of fixed shape still carries it. pick,
// in contrast, leaves a missing member out.
ojValue copyOrNull(const ojValue& obj, std::string_view key) {
  const ojValue* v = obj.get(key);
  return v != nullptr ? v->clone() : ojNullV();
}

// A new object with copies of those of the keys that src has, in the keys' order.
ojValue pick(const ojValue& src, std::initializer_list<std::string_view> keys) {
  ojValue out = ojObjV({});
  for (std::string_view k : keys) {
    if (const ojValue* v = src.get(k)) out.fields.push_back({std::string(k), v->clone()});
  }
  return out;
}

}  // namespace

// Measures the input after decoding it and writing it again through LegacyJSON, so the length
// follows the value and not the spelling that was sent. Text that does not decode counts as its
// raw bytes.
std::size_t hostedInputLen(std::string_view input) {
  auto value = DecodeJSONValue(input);
  if (!value) return input.size();
  return LegacyJSON(*value).size();
}

// Builds the failure document in the member order that hostedOrderSearch gives a result with a
// code. An empty backend is written as null. Status and retryable are both derived from code, so a
// caller cannot pass values that disagree with it.
std::string hostedWebFailure(std::string_view kind_word, std::string_view execution_id, std::string_view backend,
                             std::string_view code) {
  return ojObjV({{"version", ojIntV(1)},
                 {"kind", ojStrV(std::string(kind_word))},
                 {"executionId", ojStrV(std::string(execution_id))},
                 {"backend", backend.empty() ? ojNullV() : ojStrV(std::string(backend))},
                 {"attempts", ojArrV({})},
                 {"warnings", ojArrV({})},
                 {"status", ojStrV(webRejectedCode(code) ? "rejected" : "error")},
                 {"code", ojStrV(std::string(code))},
                 {"retryable", ojBoolV(webRetryableCode(code))}})
      .json();
}

// True means refused. The decision rests on the text alone, with no name lookup: an explicit port
// must be the default of its scheme, and an IPv6 literal is refused with or without a port. Input
// without a string url, or with one that does not parse, gives false.
bool hostedFetchURLDenied(std::string_view input) {
  std::optional<std::string> raw = memberFolded(input, "url");
  std::optional<std::string> text = raw ? RawString(*raw) : std::nullopt;
  if (!text) return false;
  std::string_view t = *text;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  // Tabs and line breaks are dropped inside the text too, as browsers do, so the policy judges the
  // joined form: a port written as 80, tab, 80 is read as 8080.
  std::string cleaned;
  for (char c : t) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  auto u = boost::urls::parse_uri_reference(cleaned);
  if (!u) return false;
  if (u->has_authority() && !u->port().empty()) {
    const std::string scheme = base::ToLower(u->scheme());
    // want stays empty for a scheme not listed here, so an explicit port on it is refused. The
    // ports are compared as text: https with 443 goes on to the host check, while http with 443 or
    // with 080 is refused.
    std::string_view want;
    if (scheme == "http" || scheme == "ws") want = "80";
    if (scheme == "https" || scheme == "wss") want = "443";
    if (scheme == "ftp") want = "21";
    if (want.empty() || u->port() != want) return true;
  }
  const auto host_type = u->host_type();
  if (host_type == boost::urls::host_type::ipv6 || host_type == boost::urls::host_type::ipvfuture) return true;
  return u->encoded_host().find(':') != std::string_view::npos;
}

// Rebuilds a search document from a fixed list of members, so the order is stable and unlisted
// members are dropped. Text that is not a JSON object comes back unchanged.
std::string hostedOrderSearch(std::string_view text) {
  auto parsed = parseOrdered(text);
  if (!parsed || !parsed->isObj()) return std::string(text);
  const ojValue& top = *parsed;
  const ojValue* backend = top.get("backend");
  const bool ddg = backend != nullptr && backend->isStr() && backend->str.starts_with("ddg_");
  std::vector<ojValue> attempts;
  // A missing or non-array attempts leaves the list empty, so the output has an array here in
  // either case; the other top-level members are copied as they are or become null.
  if (const ojValue* a = top.get("attempts"); a != nullptr && a->kind == ojKind::array) {
    for (const ojValue& e : a->arr) attempts.push_back(pick(e, {"backend", "outcome", "reason"}));
  }
  ojValue out = ojObjV({{"version", copyOrNull(top, "version")},
                        {"kind", copyOrNull(top, "kind")},
                        {"executionId", copyOrNull(top, "executionId")},
                        {"backend", copyOrNull(top, "backend")},
                        {"attempts", ojArrV(std::move(attempts))},
                        {"warnings", copyOrNull(top, "warnings")}});
  // The presence of code, not the value of status, selects the failure form, which ends without
  // query or results.
  if (top.get("code") != nullptr) {
    for (std::string_view k : {"status", "code", "retryable"}) out.fields.push_back({std::string(k), copyOrNull(top, k)});
    return out.json();
  }
  std::vector<ojValue> results;
  if (const ojValue* r = top.get("results"); r != nullptr && r->kind == ojKind::array) {
    for (const ojValue& e : r->arr) {
      ojValue item = e.clone();
      // Only an explicit null from a ddg_ backend turns into an empty string. A missing snippet
      // stays missing because pick skips it, and a null from another backend stays null.
      if (const ojValue* snippet = item.get("snippet"); ddg && snippet != nullptr && snippet->isNull()) {
        item.set("snippet", ojStrV(""));
      }
      results.push_back(pick(item, {"title", "url", "snippet"}));
    }
  }
  out.fields.push_back({"query", copyOrNull(top, "query")});
  out.fields.push_back({"results", ojArrV(std::move(results))});
  for (std::string_view k : {"answer", "truncated", "status"}) out.fields.push_back({std::string(k), copyOrNull(top, k)});
  return out.json();
}

// Both ok and empty count as success, so a search without hits is not a tool failure. A missing,
// non-string or unreadable status is one.
std::string hostedWebKind(std::string_view text) {
  std::optional<std::string> raw = memberFolded(text, "status");
  std::optional<std::string> status = raw ? RawString(*raw) : std::nullopt;
  return status && (*status == "ok" || *status == "empty") ? std::string(kOutcomeSuccess)
                                                           : std::string(kOutcomeToolFailure);
}

bool hostedIsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      // The version digit: a version 4 identifier passes, a version 7 one does not.
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      // The variant digit, limited to the four values of the standard layout in either letter
      // case.
      if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
    } else if (!hex(c)) {
      return false;
    }
  }
  return true;
}

// Accepts by value, not by spelling: 3.0 and 1e3 pass as 3 and 1000, while 2.5 gives nullopt. The
// bound is 2^53 - 1, past which neighbouring integers can share one double.
std::optional<double> hostedJSInteger(std::string_view number_text) {
  std::optional<double> d = ParseNumberText(number_text);
  if (!d || std::fabs(*d) > 9007199254740991.0 || std::trunc(*d) != *d) return std::nullopt;
  return d;
}

// Checks the shape of the knowledge answer before it is used; one bad item rejects the whole
// answer. Each item needs a citation object, whereas items may be an empty array.
bool hostedIsSearchData(const ojValue& data) {
  const ojValue* outcome = data.get("outcome");
  if (outcome == nullptr || !outcome->isStr() ||
      (outcome->str != "hits" && outcome->str != "no_hits" && outcome->str != "no_authorized_spaces")) {
    return false;
  }
  const ojValue* items = data.get("items");
  if (items == nullptr || items->kind != ojKind::array) return false;
  auto nullOrString = [](const ojValue* v) { return v == nullptr || v->isNull() || v->isStr(); };
  for (const ojValue& item : items->arr) {
    const ojValue* citation = item.get("citation");
    if (!item.isObj() || citation == nullptr || !citation->isObj()) return false;
    // content may be absent, but unlike the citation's documentId it may not be null.
    if (const ojValue* c = item.get("content"); c != nullptr && !c->isStr()) return false;
    if (!nullOrString(citation->get("documentId"))) return false;
    if (const ojValue* sm = citation->get("sourceMetadata"); sm != nullptr && !sm->isNull()) {
      if (!sm->isObj() || !nullOrString(sm->get("documentRef"))) return false;
    }
  }
  return true;
}

ojValue hostedSearchResult(std::string_view query, std::string_view outcome, bool retryable, bool terminal,
                           int attempt, const ojValue* data) {
  // Starting from a copy keeps extra members of data, and the set calls below then override the
  // fixed ones, so data cannot supply its own kind, outcome or attempt count.
  ojValue out = data != nullptr ? data->clone() : ojObjV({});
  const ojValue* items = data != nullptr ? data->get("items") : nullptr;
  // An absent or non-array items becomes an empty array, so readers can iterate without a check.
  ojValue item_list = items != nullptr && items->kind == ojKind::array ? items->clone() : ojArrV({});
  out.set("kind", ojStrV("trusted_enterprise_knowledge_search_result"));
  out.set("query", ojStrV(std::string(query)));
  out.set("outcome", ojStrV(std::string(outcome)));
  out.set("retryable", ojBoolV(retryable));
  out.set("terminal", ojBoolV(terminal));
  out.set("attempt", ojIntV(attempt));
  out.set("maxAttempts", ojIntV(kHostedMaxSearches));
  out.set("items", std::move(item_list));
  return out;
}

}  // namespace molvek::tools
