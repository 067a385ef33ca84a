/*
 * Builds context records from memory items or stored dependency objects and turns them into the
 * shapes other code reads. An item goes through caApplicationScope and then caContextNavigation,
 * which trims the result to the limits caAssertSourceRecord enforces. dependencyJS and
 * caRecordFromDependency are the two halves of a round trip that keeps identity, policy and
 * locator but drops title, content and navigation. caStableModelReference and dependencyKey both
 * name a record, the first as a digest that includes the locator, the second as plain text without
 * it. The functions share no state.
 */
#include "internal/memory/context_record.h"

#include <algorithm>
#include <unordered_set>

namespace molvek::memory {

namespace {

// isNum alone decides which member counts; the other one is ignored, so a numeric entry may leave
// str empty.
jsValue locValue(const caLocKV& e) { return e.isNum ? jsValue(e.num) : jsValue(e.str); }

// The limit is inclusive and counts UTF-16 units, not bytes: a four-byte UTF-8 character costs two
// units.
bool within(std::string_view s, std::size_t max) { return utf16Len(s) <= max; }

// Keeps the first of equal keys in input order, so a, b, a, c gives a, b, c. The set holds views
// into keys, so keys must stay unchanged during the loop.
std::vector<std::string> firstOccurrences(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

}  // namespace

ContextError contextError(std::string code) {
  // The copy has to come before the move below, which may leave code empty.
  std::string message = code;
  return {.code = std::move(code), .message = std::move(message)};
}

jsObj caLoc::js() const {
  std::vector<jsPair> pairs;
  pairs.reserve(entries.size());
  for (const caLocKV& e : entries) pairs.push_back({e.key, locValue(e)});
  return newObj(std::move(pairs));
}

std::string caRecord::dependencyKey() const {
  std::string key = sourceKind;
  // NUL separators keep neighbouring fields apart: without them "ab" + "c" and "a" + "bc" would
  // give the same key.
  key += '\0';
  key += objectID;
  key += '\0';
  key += version.value_or("unknown");
  return key;
}

// Optional members are left out when unset instead of written as null, so reading the object back
// can tell unset from empty. Append order fixes the order in the stored text.
jsObj caRecord::dependencyJS() const {
  jsObj o;
  o.append("source_kind", sourceKind);
  o.append("object_id", objectID);
  if (version) o.append("version", *version);
  o.append("freshness", freshness);
  o.append("use_policy", usePolicy);
  if (derivedFrom) o.append("derived_from", *derivedFrom);
  if (capabilities) o.append("capabilities", caStringsJS(*capabilities));
  o.append("locator", locator.js());
  // ok marks presence, so a next offset that is itself null is still written.
  if (nextOffset.ok) o.append("next_offset", nextOffset.v);
  return o;
}

// The line range covers the whole item whatever the offset is. The offset is stored as given, not
// checked against the statement's length.
caLoc caMemoryLocator(const caItem& item, std::int64_t offset) {
  caLoc loc;
  loc.entries = {
      {.key = "item_id", .str = item.id, .num = 0, .isNum = false},
      {.key = "lineage_id", .str = item.lineageID, .num = 0, .isNum = false},
      {.key = "line_start", .str = {}, .num = 1, .isNum = true},
      {.key = "line_end", .str = {}, .num = static_cast<double>(item.lineCount()), .isNum = true},
      {.key = "offset", .str = {}, .num = static_cast<double>(offset), .isNum = true},
  };
  return loc;
}

std::string caItemReference(std::string_view objectID, std::int64_t firstLine, std::int64_t lastLine,
                            std::string_view revision) {
  // Encoding the id keeps its own '#', '/' or '@' from being read as part of the reference: "i 1"
  // becomes "i%201". The revision is appended as it is.
  std::string out = "memory://item/" + caEncodeURIComponent(objectID);
  out += "#L" + std::to_string(firstLine) + "-L" + std::to_string(lastLine) + "@";
  out += revision;
  return out;
}

std::optional<caItemNav> caApplicationScope(const caItem& item, const std::vector<std::string>& current,
                                            const std::vector<std::string>& explicitKeys) {
  // Duplicates go first because the size of this list appears in the scope text below.
  const std::vector<std::string> keys = firstOccurrences(item.projectKeys);
  caItemNav nav{.topic = item.semanticKey, .kind = item.kind};
  // An item without project keys applies everywhere, so it is accepted before either list is
  // looked at, even when an explicit filter is given.
  if (keys.empty()) {
    nav.applicationScope = "Global Personal Memory.";
    nav.scopeMode = "global";
    return nav;
  }
  const bool byExplicit = !explicitKeys.empty();
  // A non-empty explicit list replaces the current one; they are not merged. With item key a,
  // current a and explicit b, nothing is returned.
  const std::vector<std::string>& list = byExplicit ? explicitKeys : current;
  const std::unordered_set<std::string_view> wanted(list.begin(), list.end());
  const bool hit = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return wanted.contains(k); });
  // One shared key is enough. An empty list matches nothing, so an item with project keys is then
  // refused.
  if (!hit) return std::nullopt;
  if (byExplicit) {
    // The number counts the item's distinct keys, not the ones on the list: keys a, b, c with
    // filter c give 3.
    nav.applicationScope = "Explicit project relevance filter matched " + std::to_string(keys.size()) +
                           " trusted project key(s); this is not an access-control grant and is not a current "
                           "instruction.";
    nav.scopeMode = "explicit_cross_project";
    nav.projectKeys = keys;
    nav.hasProjectKeys = true;
    return nav;
  }
  nav.applicationScope =
      "Current trusted workspace project association matched; this is retained context, not a current instruction.";
  nav.scopeMode = "current_project";
  // Project keys are not copied here; hasProjectKeys stays false and the navigation made from this
  // carries none.
  return nav;
}

caNavigation caContextNavigation(const caItemNav& nav) {
  // Cut to the 256 units caAssertSourceRecord allows for a topic, so a long semantic key does not
  // get the whole record refused.
  caNavigation out{.topic = caPrefix16(nav.topic, 256),
                   .kind = nav.kind,
                   .applicationScope = nav.applicationScope,
                   .scopeMode = nav.scopeMode,
                   .projectKeys = std::nullopt};
  if (nav.hasProjectKeys) {
    // Keeps the first 16 keys, the most caAssertSourceRecord accepts.
    const std::size_t n = std::min<std::size_t>(nav.projectKeys.size(), 16);
    out.projectKeys = std::vector<std::string>(nav.projectKeys.begin(), nav.projectKeys.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// Checks shape only: any string passes as freshness or policy, since the allowed values are tested
// in caAssertSourceRecord. Title, content and navigation stay empty because the stored object does
// not hold them.
std::optional<caRecord> caRecordFromDependency(const jsValue& v) {
  if (!v.isObject()) return std::nullopt;
  const jsObj& o = v.asObject();
  // A member of the wrong type counts as missing. The pointer refers into v, so the values are
  // copied into the record below.
  auto str = [&](std::string_view key) -> const std::string* {
    const jsValue* x = o.get(key);
    return x != nullptr && x->isString() ? &x->asString() : nullptr;
  };
  const std::string* kind = str("source_kind");
  const std::string* id = str("object_id");
  const std::string* freshness = str("freshness");
  const std::string* policy = str("use_policy");
  if (!kind || !id || !freshness || !policy) return std::nullopt;
  const jsValue* loc = o.get("locator");
  if (loc == nullptr || !loc->isObject()) return std::nullopt;

  caRecord r{.sourceKind = *kind, .objectID = *id, .freshness = *freshness, .usePolicy = *policy};
  const jsObj& lo = loc->asObject();
  for (std::size_t i = 0; i < lo.size(); ++i) {
    const jsValue& m = lo.vals[i];
    // A locator entry can hold only a number or a string, so any other value, null and booleans
    // included, rejects the whole object.
    if (m.isNumber()) {
      r.locator.entries.push_back({.key = lo.keys[i], .str = {}, .num = m.asNumber(), .isNum = true});
    } else if (m.isString()) {
      r.locator.entries.push_back({.key = lo.keys[i], .str = m.asString(), .num = 0, .isNum = false});
    } else {
      return std::nullopt;
    }
  }
  // Capabilities that are present but unreadable reject the record. Dropping them would make
  // caPublicRecord fall back to "read".
  if (const jsValue* caps = o.get("capabilities"); caps != nullptr) {
    caStringList list = caStringArray(caps, true, false);
    if (!list.ok) return std::nullopt;
    r.capabilities = std::move(list.out);
  }
  // From here a wrong type is treated as unset, not as an error: a version of 5 leaves the record
  // without one, and its dependencyKey ends in "unknown".
  if (const std::string* ver = str("version")) r.version = *ver;
  if (const jsValue* d = o.get("derived_from"); d != nullptr && d->isArray()) r.derivedFrom = d->asArray();
  if (const jsValue* n = o.get("next_offset"); n != nullptr) r.nextOffset = {.v = *n, .ok = true};
  return r;
}

// Hashes only source kind, object id, version and locator, so a changed title, content or
// freshness keeps the reference. Changing the member names, their order or the sort below changes
// the references computed for existing records.
std::string caStableModelReference(const caRecord& r) {
  std::vector<caLocKV> entries = r.locator.entries;
  // Stable, so it orders as an insertion sort would, without its quadratic time on a long
  // locator read back from a lineage file.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const caLocKV& a, const caLocKV& b) { return localeCmp(a.key, b.key) < 0; });
  // Pairs in an array keep the sorted order and repeated keys; an object would move array-index
  // keys to the front.
  jsArray loc;
  loc.reserve(entries.size());
  for (const caLocKV& e : entries) loc.emplace_back(jsArray{jsValue(e.key), locValue(e)});
  jsObj o;
  o.append("source_kind", r.sourceKind);
  o.append("object_id", r.objectID);
  // A missing version is hashed as null, so it differs from every version string, including
  // "unknown".
  o.append("version", r.version ? jsValue(*r.version) : jsValue());
  o.append("locator", std::move(loc));
  return "ctxm_" + caDigest(o);
}

jsObj caPublicRecord(std::string_view reference, const caRecord& r) {
  jsObj o;
  o.append("reference", reference);
  o.append("source_kind", r.sourceKind);
  o.append("object_id", r.objectID);
  o.append("title", r.title);
  if (r.version) o.append("version", *r.version);
  o.append("freshness", r.freshness);
  o.append("use_policy", r.usePolicy);
  // Readers always find derived_from and capabilities, even when the record has neither.
  o.append("derived_from", r.derivedFrom.value_or(jsArray{}));
  // Unset means the default "read", while a list that is set but empty stays empty.
  o.append("capabilities", r.capabilities ? caStringsJS(*r.capabilities) : jsArray{jsValue("read")});
  if (r.citation.ok) o.append("citation", r.citation.v);
  // Topic and project keys are not copied into the public navigation; caNavigationContent is where
  // the topic appears.
  if (r.navigation) {
    jsObj nav;
    if (r.navigation->kind) nav.append("kind", *r.navigation->kind);
    if (r.navigation->applicationScope) nav.append("application_scope", *r.navigation->applicationScope);
    if (r.navigation->scopeMode) nav.append("scope_mode", *r.navigation->scopeMode);
    o.append("navigation", std::move(nav));
  }
  return o;
}

std::string caNavigationContent(const caRecord& r) {
  if (!r.navigation) return "";
  jsObj o;
  if (r.navigation->topic) o.append("topic", *r.navigation->topic);
  if (r.navigation->kind) o.append("kind", *r.navigation->kind);
  if (r.navigation->applicationScope) o.append("application_scope", *r.navigation->applicationScope);
  return jsText(o);
}

std::optional<ContextError> caAssertSourceRecord(const caRecord& r, std::string_view expectedKind,
                                                 std::optional<std::string_view> expectedObjectID,
                                                 std::size_t maxChars) {
  // Stops at the first broken rule; the caller turns every failure into the same code.
  auto valid = [&] {
    if (r.sourceKind != expectedKind) return false;
    if (r.objectID.empty() || !within(r.objectID, 1024)) return false;
    if (expectedObjectID && r.objectID != *expectedObjectID) return false;
    if (!within(r.title, 500) || !within(r.content, maxChars)) return false;
    // A version may be absent but not empty.
    if (r.version && (r.version->empty() || !within(*r.version, 1024))) return false;
    if (r.freshness != "current" && r.freshness != "stale" && r.freshness != "unknown") return false;
    if (r.usePolicy != "evidence" && r.usePolicy != "navigation_only") return false;
    // Evidence must be current and versioned. A stale or unversioned record passes only as
    // navigation_only.
    if (r.usePolicy == "evidence" && (!r.version || r.freshness != "current")) return false;
    if (r.derivedFrom && r.derivedFrom->size() > 128) return false;
    // Each navigation field is checked only if set, so partly filled navigation is valid.
    if (const auto& n = r.navigation) {
      if (n->topic && !within(*n->topic, 256)) return false;
      if (n->kind && !within(*n->kind, 64)) return false;
      if (n->scopeMode && std::none_of(std::begin(caScopeModes), std::end(caScopeModes),
                                       [&](const char* m) { return *n->scopeMode == m; })) {
        return false;
      }
      if (n->applicationScope && !within(*n->applicationScope, 600)) return false;
      if (n->projectKeys) {
        // An empty list passes, but an empty key inside a list does not.
        if (n->projectKeys->size() > 16) return false;
        for (const auto& k : *n->projectKeys) {
          if (k.empty() || !within(k, 256)) return false;
        }
      }
    }
    return true;
  };
  if (valid()) return std::nullopt;
  return contextError("invalid_source_response");
}

}  // namespace molvek::memory
