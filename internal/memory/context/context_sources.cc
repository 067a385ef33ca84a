/*
 * Serves personal memory items as a context source and keeps the state of what a run has selected
 * from them. Provider calls take a lease on the current authorization generation, load a cached
 * parse of the items, and check the lease again before using them. Search gives out handles
 * without content, read resolves a handle against the current items and returns a slice, and
 * standing returns opening slices directly. caState registers records under run references and
 * evicts selections to stay within budget, logging what it drops. Offsets and text budgets count
 * UTF-16 units, so cuts must not split a surrogate pair.
 */
#include "internal/memory/context/context_sources.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/memory/learning_migrate.h"

namespace molvek::memory {

namespace {

constexpr std::size_t kMaxProjectKeys = 16;
constexpr std::size_t kCatalogResources = 200;
constexpr std::size_t kCatalogChars = 10000;
constexpr std::size_t kRoutingLines = 200;
constexpr std::size_t kRoutingChars = 2900;
constexpr std::size_t kStandingRecords = 8;
// This is 2^53 - 1; beyond it a double can no longer tell neighbouring integers apart, so a larger
// offset would not be exact.
constexpr double kMaxSafeInteger = 9007199254740991.0;

jsArray memoryCapabilities() { return {jsValue("read"), jsValue("govern_update"), jsValue("govern_forget")}; }

// Items of other kinds do not expire, even with staleAfter set. The bound is inclusive: a state
// item with staleAfter 1000 is gone at 1000.
bool expiredAt(const caItem& item, double now) {
  return item.kind == "state" && item.staleAfter && *item.staleAfter <= now;
}

bool lowSurrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Moves a cut that falls between the two units of a pair back one unit.
std::size_t alignCut(const std::vector<std::uint16_t>& units, std::size_t at) {
  // A cut at either end cannot split a pair and is left alone. For the units D834 DD1E, a cut at 1
  // moves to 0.
  if (at > 0 && at < units.size() && lowSurrogate(units[at])) return at - 1;
  return at;
}

// Read offsets count into this text, including the scope line in front of the statement. Both read
// and standing must build it here, or a locator handed out by one would point to the wrong place
// in the other.
std::vector<std::uint16_t> bodyOf(const caItemNav& nav, const caItem& item) {
  return caToUTF16("Application scope: " + nav.applicationScope + "\n\n" + item.statement);
}

bool standingKind(std::string_view kind) {
  return std::any_of(std::begin(caStandingKinds), std::end(caStandingKinds),
                     [&](const char* k) { return kind == k; });
}

std::string identity(const caRecord& r) { return r.dependencyKey(); }

std::size_t contentChars(const std::vector<caSelected>& selected) {
  std::size_t total = 0;
  for (const caSelected& s : selected) total += utf16Len(s.record.content);
  return total;
}

// The first object with the items ID wins and later duplicates are ignored. The pointer leads into
// state, so it must not outlive it; null means there is no items document.
const SyncObject* firstItemsObject(const SyncLocalState& state) {
  for (const SyncObject& o : state.Objects) {
    if (o.ObjectID == kItemsObjectID) return &o;
  }
  return nullptr;
}

}  // namespace

// The has flags separate an absent list from an empty one: describe sets hasResources, so an empty
// catalog still shows as an empty array. The routing text is not part of this object.
jsObj caSource::publicJS() const {
  jsObj o;
  o.append("source_kind", sourceKind);
  o.append("title", title);
  o.append("available", available);
  if (hasSpaces) o.append("spaces", spaces);
  if (reason) o.append("reason", *reason);
  if (revision) o.append("revision", *revision);
  if (hasResources) o.append("resources", resources);
  if (truncated) o.append("truncated", *truncated);
  return o;
}

std::vector<std::string> caNormalizeProjectKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& k : keys) {
    std::string t = caTrim(k);
    // Keys are compared after trimming, and the first occurrence keeps its place. The set takes a
    // copy, so t can still be moved into the result.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
    if (out.size() == kMaxProjectKeys) break;
  }
  return out;
}

// A missing items object is a valid empty memory, but a malformed document or a single bad item
// fails the whole parse, so callers do not work from a partial list.
caResult<std::vector<caItem>> caParseItems(const SyncLocalState& state) {
  std::vector<caItem> out;
  const SyncObject* object = firstItemsObject(state);
  if (object == nullptr) return out;
  auto root = jsParse(object->Content);
  // The pointer leads into root, which therefore has to stay alive through the loop below.
  const jsValue* items = root && root->isObject() ? root->asObject().get("items") : nullptr;
  if (items == nullptr || !items->isArray()) return caFailMessage("MEMORY_ITEMS_CORRUPT");
  out.reserve(items->asArray().size());
  for (const jsValue& v : items->asArray()) {
    auto item = caParseItem(v);
    if (!item) return caFailMessage("MEMORY_ITEMS_CORRUPT");
    out.push_back(std::move(*item));
  }
  return out;
}

long caCompareNavigated(const caItem& a, const caItem& b) {
  // An item without project keys is global wherever it shows; one with keys only shows as a
  // project item, so the class never depends on which keys made it visible.
  const bool ga = a.projectKeys.empty(), gb = b.projectKeys.empty();
  // Items with project keys sort ahead of global ones, and caCompareItems settles the order within
  // a class.
  if (ga != gb) return ga ? 1 : -1;
  return caCompareItems(a, b);
}

// A bare pointer to an item: no content, offset 0, and use limited to navigation. Standing starts
// from this handle and raises it to evidence once it has filled in the content.
caRecord caItemHandle(const caItem& item, const caItemNav& nav) {
  return caRecord{.sourceKind = "personal_memory",
                  .objectID = item.objectID(),
                  .title = std::string(kPersonalMemoryTitle),
                  .version = item.version(),
                  .freshness = "current",
                  .usePolicy = "navigation_only",
                  .derivedFrom = jsArray{},
                  .capabilities = std::vector<std::string>{"read", "govern_update", "govern_forget"},
                  .locator = caMemoryLocator(item, 0),
                  .navigation = caContextNavigation(nav),
                  .content = {},
                  .nextLocator = {},
                  .citation = {},
                  .nextOffset = {}};
}

// Replaces the first offset entry where it stands, so the order of the entries survives, and
// appends one when there is none. An offset stored as text is replaced by the numeric form too.
caLoc caWithOffset(const caLoc& loc, double offset) {
  caLoc out = loc;
  for (caLocKV& e : out.entries) {
    if (e.key == "offset") {
      e = {.key = "offset", .str = {}, .num = offset, .isNum = true};
      return out;
    }
  }
  out.entries.push_back({.key = "offset", .str = {}, .num = offset, .isNum = true});
  return out;
}

std::string caRouting(const std::vector<caItem>& items, const std::vector<std::string>& current) {
  if (items.empty()) return "Personal Memory has no active item navigation. Search misses remain no-hits.";
  std::vector<caPair> navigated;
  for (const caItem& item : items) {
    // Items without a scope for the current keys are dropped here, so they are not counted among
    // the additional items at the end.
    if (auto nav = caApplicationScope(item, current, {})) navigated.push_back({item, std::move(*nav)});
  }
  auto before = [](const caPair& a, const caPair& b) { return caCompareNavigated(a.item, b.item) < 0; };
  // The provider hands its items over in navigation order already.
  if (!std::is_sorted(navigated.begin(), navigated.end(), before)) {
    std::stable_sort(navigated.begin(), navigated.end(), before);
  }
  const std::string header = "Personal Memory item navigation (bounded; topics are transient routing only):";
  std::string out = header;
  std::size_t used = utf16Len(header);
  std::size_t taken = 0;
  for (const caPair& p : navigated) {
    if (taken >= kRoutingLines) break;
    const std::string line =
        "- " + caPrefix16(p.nav.topic, 160) + " [" + p.nav.kind + "] \u2014 " + p.nav.applicationScope;
    const std::size_t n = utf16Len(line);
    // The extra 1 is the newline. With 2850 units used, a line of 49 just fits at 2900 and one of
    // 50 ends the list. Stopping, instead of trying shorter lines further on, keeps the listed
    // items an unbroken prefix of the order.
    if (used + n + 1 > kRoutingChars) break;
    out += "\n" + line;
    used += n + 1;
    ++taken;
  }
  if (taken < navigated.size()) {
    // This closing line is added after the budget has been spent and is not counted in it, so the
    // result can run past kRoutingChars.
    out += "\n[" + std::to_string(navigated.size() - taken) + " additional items: use context_search.]";
  }
  return out;
}

// ---- Provider ----------------------------------------------------------------------------

caResult<std::optional<caLease>> caProvider::lease(const base::Context& ctx) {
  // Read before asking whether memory is enabled: if authorization changes during that call, the
  // lease holds the older number and a later check fails. Disabled memory is an empty optional,
  // not an error, so describe and standing can answer it in their own way.
  const std::uint64_t generation = backend_->AuthorizationGeneration();
  auto enabled = backend_->MemoryEnabled(ctx);
  if (!enabled) return caFailMessage(enabled.error().Message());
  if (!*enabled) return std::optional<caLease>();
  return std::optional<caLease>(caLease{generation});
}

// For callers that cannot go on without memory: turns the empty lease into a memory_disabled
// failure.
caResult<caLease> caProvider::access(const base::Context& ctx) {
  auto l = lease(ctx);
  if (!l) return std::unexpected(l.error());
  if (!*l) return caFail("memory_disabled");
  return **l;
}

// A changed generation fails even if memory is enabled again by now, because the lease belongs to
// the earlier authorization. Cancellation is tested first, and a null ctx skips that test.
caStatus caProvider::check(const caLease& l, const base::Context* ctx) {
  if (ctx != nullptr && ctx->Err()) return caFail("cancelled");
  if (backend_->AuthorizationGeneration() != l.generation) return caFail("memory_disabled");
  return {};
}

caResult<caSnapshot> caProvider::load(const base::Context& ctx) {
  auto state = backend_->LoadLocal(ctx);
  if (!state) return caFailMessage(state.error().Message());
  // Taken from the fresh state on each load and set on the returned snapshot, because cleanup can
  // start or finish while the revision and items text stay the same.
  const bool pending = state->Governance && state->Governance->CleanupPending;
  const SyncObject* object = firstItemsObject(*state);
  const std::string_view content = object ? std::string_view(object->Content) : std::string_view();
  // The revision names the document, but it may come from the desktop host: the items text
  // itself decides whether the sorted copy still holds.
  if (cache_.items && cache_.revision == state->LocalRevision && cacheContent_ == content) {
    caSnapshot s = cache_;
    s.cleanupPending = pending;
    return s;
  }
  auto items = caParseItems(*state);
  if (!items) return std::unexpected(items.error());
  // The sorted copy has to be made before items is moved into the cache below. A parse failure has
  // already returned by now, so it leaves the previous cache entry untouched.
  auto sorted = std::make_shared<std::vector<caItem>>(*items);
  std::stable_sort(sorted->begin(), sorted->end(),
                   [](const caItem& a, const caItem& b) { return caCompareNavigated(a, b) < 0; });
  cacheContent_ = content;
  cache_ = caSnapshot{.revision = state->LocalRevision,
                      .items = std::make_shared<const std::vector<caItem>>(std::move(*items)),
                      .sorted = std::move(sorted),
                      .cleanupPending = pending};
  return cache_;
}

// Expiry and scope are worked out on each call instead of being cached, since time passes while
// the document stays the same. Filtering keeps the sorted order, so callers may simply take the
// first matches. Null explicitKeys means no project beyond the current ones was asked for.
std::vector<caPair> caProvider::visible(const caSnapshot& s, const std::vector<std::string>* explicitKeys) {
  const double now = static_cast<double>(clock_.NowMS());
  static const std::vector<std::string> kNone;
  std::vector<caPair> out;
  for (const caItem& item : *s.sorted) {
    if (expiredAt(item, now)) continue;
    auto nav = caApplicationScope(item, currentProjectKeys_, explicitKeys ? *explicitKeys : kNone);
    if (nav) out.push_back({item, std::move(*nav)});
  }
  return out;
}

caResult<caSource> caProvider::describe(const base::Context& ctx) {
  caSource unavailable{.sourceKind = "personal_memory", .title = std::string(kPersonalMemoryTitle),
                       .available = false, .reason = "memory_disabled"};
  auto l = lease(ctx);
  if (!l) return std::unexpected(l.error());
  if (!*l) return unavailable;
  auto snap = load(ctx);
  if (!snap) return std::unexpected(snap.error());
  // Goes into the revision below, so a change of authorization gives a new revision even when the
  // items are unchanged.
  const std::uint64_t generation = backend_->AuthorizationGeneration();
  if (auto st = check(**l, &ctx); !st) return std::unexpected(st.error());
  if (snap->cleanupPending) {
    unavailable.reason = "memory_cleanup_pending";
    return unavailable;
  }
  const std::vector<caPair> pairs = visible(*snap, nullptr);
  caSource src{.sourceKind = "personal_memory", .title = std::string(kPersonalMemoryTitle), .available = true};
  // Tracks the length of the JSON array: 2 for its brackets, then each resource's text plus 1 for
  // a separator. A first resource of 300 units brings it to 303.
  std::size_t size = 2;
  for (std::size_t i = 0; i < pairs.size() && i < kCatalogResources; ++i) {
    jsObj r;
    r.append("source_kind", "personal_memory");
    r.append("object_id", pairs[i].item.objectID());
    r.append("title", kPersonalMemoryTitle);
    r.append("version", pairs[i].item.version());
    r.append("freshness", "current");
    r.append("capabilities", memoryCapabilities());
    r.append("derived_from", jsArray{});
    const std::size_t n = utf16Len(jsText(jsValue(r))) + 1;
    if (size + n > kCatalogChars) break;
    size += n;
    src.resources.emplace_back(std::move(r));
  }
  src.hasResources = true;
  // Covers both ways the loop can stop early, the resource count and the character budget.
  src.truncated = src.resources.size() < pairs.size();
  std::string joined;
  for (std::size_t i = 0; i < currentProjectKeys_.size(); ++i) {
    // The zero byte keeps key boundaries in the hash: without it the keys "a", "b" and the single
    // key "ab" would give the same revision.
    if (i > 0) joined.push_back('\0');
    joined += currentProjectKeys_[i];
  }
  src.revision = snap->revision + ":" + jsNumber(static_cast<double>(generation)) + ":" + sha256Hex(joined);
  std::vector<caItem> items;
  items.reserve(pairs.size());
  for (const caPair& p : pairs) items.push_back(p.item);
  // Routing is built from the whole visible list, not just the resources that fitted the catalog,
  // so items cut there can still be named here.
  src.routing = caRouting(items, currentProjectKeys_);
  return src;
}

caResult<std::pair<std::vector<caRecord>, std::string>> caProvider::search(const base::Context& ctx,
                                                                           std::string_view query,
                                                                           std::int64_t limit,
                                                                           const caSearchOptions& opts) {
  auto l = access(ctx);
  if (!l) return std::unexpected(l.error());
  auto snap = load(ctx);
  if (!snap) return std::unexpected(snap.error());
  if (snap->cleanupPending) return caFail("memory_cleanup_pending");
  if (auto st = check(*l, &ctx); !st) return std::unexpected(st.error());
  const std::vector<std::string> terms = caSearchTerms(query);
  std::vector<caRecord> records;
  if (terms.empty()) return std::pair{std::move(records), std::string("no_hits")};
  const std::vector<caPair> pairs = visible(*snap, opts.crossProject ? &opts.projectKeys : nullptr);
  // A negative limit becomes 0 and 500 becomes 200. With 0 the loop takes nothing, and the outcome
  // is no_hits whatever the query.
  const std::size_t cap = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 200));
  for (const caPair& p : pairs) {
    if (records.size() >= cap) break;
    if (p.item.matches(terms)) records.push_back(caItemHandle(p.item, p.nav));
  }
  // Matching took time, so the lease is checked once more and the hits are discarded if
  // authorization changed meanwhile.
  if (auto st = check(*l, &ctx); !st) return std::unexpected(st.error());
  std::string outcome = records.empty() ? "no_hits" : "hits";
  return std::pair{std::move(records), std::move(outcome)};
}

caResult<caRecord> caProvider::read(const base::Context& ctx, const caRecord& record, const caLoc& locator,
                                    std::int64_t maxChars) {
  auto l = access(ctx);
  if (!l) return std::unexpected(l.error());
  auto snap = load(ctx);
  if (!snap) return std::unexpected(snap.error());
  if (auto st = check(*l, &ctx); !st) return std::unexpected(st.error());
  if (snap->cleanupPending) return caFail("memory_cleanup_pending");
  const std::string* itemID = nullptr;
  const std::string* lineageID = nullptr;
  const caLocKV* offsetEntry = nullptr;
  // The first entry with the right key and type counts. An offset given as text is passed over,
  // and the read then starts at 0.
  for (const caLocKV& e : locator.entries) {
    if (!itemID && e.key == "item_id" && !e.isNum) itemID = &e.str;
    if (!lineageID && e.key == "lineage_id" && !e.isNum) lineageID = &e.str;
    if (!offsetEntry && e.key == "offset" && e.isNum) offsetEntry = &e;
  }
  std::optional<std::vector<std::string>> explicitKeys;
  // A hit from a cross-project search is visible only with the keys it was found under, so they
  // are taken from the handle; without them the item would be filtered out below.
  if (record.navigation && record.navigation->scopeMode == "explicit_cross_project") {
    explicitKeys = record.navigation->projectKeys.value_or(std::vector<std::string>{});
  }
  const std::vector<caPair> pairs = visible(*snap, explicitKeys ? &*explicitKeys : nullptr);
  const caPair* found = nullptr;
  if (itemID && lineageID) {
    for (const caPair& p : pairs) {
      if (p.item.objectID() == record.objectID && p.item.id == *itemID && p.item.lineageID == *lineageID) {
        found = &p;
        break;
      }
    }
  }
  // Unknown, expired and out-of-scope items get the same answer, as does a locator that lacks one
  // of its two IDs.
  if (found == nullptr) return caFail("invalid_reference");
  const std::string version = found->item.version();
  if (record.version && !record.version->empty() && *record.version != version) return caFail("version_changed");
  const double offset = offsetEntry ? offsetEntry->num : 0;
  // Has to come before the cast to size_t below, because converting a negative, infinite or NaN
  // double to an unsigned integer is undefined.
  if (!std::isfinite(offset) || offset != std::floor(offset) || offset < 0 || offset > kMaxSafeInteger) {
    return caFail("invalid_range");
  }
  const std::vector<std::uint16_t> body = bodyOf(found->nav, found->item);
  // An offset equal to the length is allowed and reads as empty content with no next locator.
  if (offset > static_cast<double>(body.size())) return caFail("invalid_range");
  const std::size_t start = alignCut(body, static_cast<std::size_t>(offset));
  const std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(maxChars, 0, kMaxReadChars));
  // With start 0, a request for 4 units and a pair at units 3 and 4, the end moves from 4 to 3,
  // and the next locator lets the following read begin with the whole pair.
  const std::size_t end = alignCut(body, std::min(body.size(), start + want));
  caRecord out = record;
  out.locator = caWithOffset(locator, static_cast<double>(start));
  // The empty locator marks the end of the text and also clears one that came in with the record.
  out.nextLocator = end < body.size() ? caWithOffset(locator, static_cast<double>(end)) : caLoc{};
  out.title = std::string(kPersonalMemoryTitle);
  out.version = version;
  out.freshness = "current";
  out.usePolicy = "evidence";
  out.navigation = caContextNavigation(found->nav);
  out.content = caFromUTF16(std::vector<std::uint16_t>(body.begin() + static_cast<std::ptrdiff_t>(start),
                                                       body.begin() + static_cast<std::ptrdiff_t>(end)));
  return out;
}

caResult<std::vector<caRecord>> caProvider::standing(const base::Context& ctx) {
  std::vector<caRecord> out;
  auto l = lease(ctx);
  if (!l) return std::unexpected(l.error());
  if (!*l) return out;
  auto snap = load(ctx);
  if (!snap) return std::unexpected(snap.error());
  if (auto st = check(**l, &ctx); !st) return std::unexpected(st.error());
  // Pending cleanup gives an empty list, as disabled memory does above, so neither stops the
  // caller; load errors and cancellation are still passed on.
  if (snap->cleanupPending) return out;
  for (const caPair& p : visible(*snap, nullptr)) {
    if (out.size() >= kStandingRecords) break;
    // Skipped items do not use up the record limit, which counts what is actually returned.
    if (!standingKind(p.item.kind)) continue;
    const std::vector<std::uint16_t> body = bodyOf(p.nav, p.item);
    const std::size_t bound = alignCut(body, std::min(body.size(), kMaxReadChars));
    caRecord r = caItemHandle(p.item, p.nav);
    r.usePolicy = "evidence";
    r.content = caFromUTF16(std::vector<std::uint16_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(bound)));
    // Continues where the content was cut, in the same text that read slices, so the two parts
    // join without gap or overlap.
    if (bound < body.size()) r.nextLocator = caMemoryLocator(p.item, static_cast<std::int64_t>(bound));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Lineage -----------------------------------------------------------------------------

jsObj caLineage::js() const {
  jsObj o;
  o.append("scope_binding", scopeBinding);
  o.append("redact_history", redactHistory);
  jsArray deps;
  deps.reserve(dependencies.size());
  for (const caDependency& d : dependencies) deps.push_back(d.raw);
  o.append("dependencies", std::move(deps));
  // The flag keeps an empty set of revisions distinct from none having been recorded.
  if (hasRoutingRevs) {
    jsObj revs;
    for (const auto& [kind, rev] : routingRevs) revs.append(kind, rev);
    o.append("routing_revisions", std::move(revs));
  }
  return o;
}

// ---- State -------------------------------------------------------------------------------

void caState::appendEvent(jsObj event) {
  if (events.size() >= kMaxEvents) {
    // Drops the oldest event, then overwrites the next oldest with the marker. With a limit of 3,
    // a b c plus d becomes marker c d, and adding e gives marker d e. The limit must be at least
    // 2, or front() would be called on an empty list.
    events.erase(events.begin());
    jsObj marker;
    marker.append("operation", "failure");
    marker.append("reason", "manifest_truncated");
    events.front() = std::move(marker);
  }
  events.push_back(std::move(event));
}

void caState::failure(std::string_view source, std::string_view reason) {
  jsObj e;
  e.append("operation", "failure");
  e.append("source", source);
  e.append("reason", reason);
  appendEvent(std::move(e));
}

void caState::exclude(std::string_view ref, std::string_view reason) {
  jsObj e;
  e.append("operation", "exclude");
  e.append("ref", ref);
  e.append("reason", reason);
  appendEvent(std::move(e));
}

caCandidate* caState::candidate(std::string_view ref) {
  for (caCandidate& c : candidates) {
    if (c.ref == ref) return &c;
  }
  return nullptr;
}

caResult<std::string> caState::register_(const caRecord& record, ContextClock& clock) {
  const std::string model = caStableModelReference(record);
  // A known record keeps its run reference, and this comes before the budget test so that it still
  // resolves when the candidate list is full. The stored record is not refreshed.
  if (auto it = modelToRun.find(model); it != modelToRun.end() && candidate(it->second)) return it->second;
  if (candidates.size() >= kMaxContextCandidates) return caFail("candidate_budget_exhausted");
  std::string ref = "ctx_" + clock.UUID();
  if (caCandidate* c = candidate(ref)) {
    c->record = record;
  } else {
    candidates.push_back({ref, record});
  }
  modelToRun[model] = ref;
  runToModel[ref] = model;
  return ref;
}

void caState::selectRecord(const std::string& ref, const caRecord& record, bool read) {
  auto same = [&](const caSelected& s) { return s.ref == ref; };
  // Content that was read is not replaced by a later unread selection of the same reference.
  if (auto it = std::find_if(selected.begin(), selected.end(), same); it != selected.end() && it->read && !read) {
    return;
  }
  const bool isStanding = standingRefs.contains(ref);
  // Removing the old entry first means a reselected reference moves to the end and counts once in
  // the budget.
  std::erase_if(selected, same);
  const std::string id = identity(record);
  for (auto it = selected.begin(); it != selected.end();) {
    // Two unread selections of the same object version under different references are redundant,
    // so the older one goes. If either was read, both stay.
    if (identity(it->record) == id && !it->read && !read) {
      const std::string gone = it->ref;
      it = selected.erase(it);
      exclude(gone, "same_object_version");
    } else {
      ++it;
    }
  }
  selected.push_back({ref, record, read});
  // Evicts one entry per pass until count and characters both fit; the choices are made afresh
  // each time because erasing shifts the entries.
  while (selected.size() > kMaxSelected || contentChars(selected) > kMaxSelectedChars) {
    const caSelected* loose = nullptr;
    const caSelected* firstStanding = nullptr;
    const caSelected* firstNotStanding = nullptr;
    for (const caSelected& s : selected) {
      if (s.ref == ref) continue;
      const bool st = standingRefs.contains(s.ref);
      if (!loose && !s.read && !st) loose = &s;
      if (!firstStanding && st) firstStanding = &s;
      if (!firstNotStanding && !st) firstNotStanding = &s;
    }
    std::string victim = ref;
    // A standing newcomer displaces the oldest other standing entry or gives way itself. For the
    // rest the order is unread non-standing, standing, then, if the newcomer was read, the oldest
    // non-standing. With standing S, read R and unread U held, U goes first, then S, then R for a
    // read newcomer; an unread one drops out itself.
    if (isStanding) {
      if (firstStanding) victim = firstStanding->ref;
    } else if (loose) {
      victim = loose->ref;
    } else if (firstStanding) {
      victim = firstStanding->ref;
    } else if (read && firstNotStanding) {
      victim = firstNotStanding->ref;
    }
    auto at = std::find_if(selected.begin(), selected.end(), [&](const caSelected& s) { return s.ref == victim; });
    // The newcomer may already have been evicted in an earlier pass; stopping here keeps the loop
    // from running forever.
    if (at == selected.end()) break;
    selected.erase(at);
    exclude(victim, "budget");
  }
}

}  // namespace molvek::memory
