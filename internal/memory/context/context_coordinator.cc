/*
 * Carries out one run's list, search and read of context against personal memory and, when
 * enabled, knowledge sources. Search registers each record it returns as a candidate under a run
 * ref and shows the model a matching model ref; Read accepts either one, fetches the body again at
 * its source and marks it as read. Both leave events in the shared state_, which the manifest
 * write stores. The public operations hold mu_ throughout and check the scope before they touch a
 * source and again before they use what came back, so a scope switch in between ends in an error.
 */
#include "internal/memory/context/context_coordinator.h"

#include <algorithm>
#include <cmath>

#include "internal/memory/store.h"

namespace molvek::memory {

namespace {

// Counted in UTF-16 units on the query as given, before trimming.
constexpr std::size_t kMaxQueryChars = 500;
constexpr std::size_t kMaxCursors = 200;
// Bound handed to the check of each standing record, one at a time, not a total over all of them.
constexpr std::size_t kStandingChars = 12000;

// Checks only length and alphabet: 36 characters of lower-case hex or hyphen. The id becomes part
// of the manifest's path, so a slash, a dot or an upper-case letter must not get through.
bool isRunID(std::string_view id) {
  if (id.size() != 36) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::unexpected<ContextError> storageError(const base::Error& err) { return std::unexpected(caStorageError(err)); }

std::string resultText(jsObj o) { return jsText(jsValue(std::move(o))); }

// Puts kind and operation in first, so they lead the answer's text; callers append their own
// fields after them.
jsObj resultHead(std::string_view operation) {
  jsObj o;
  o.append("kind", "context_result");
  o.append("operation", operation);
  return o;
}

// Has to pass before a caller casts the double to an integer, since NaN, infinity and fractions
// are refused here. With the range 1 to 12, 6.0 passes while 6.5 and 13 fail.
bool wholeIn(double v, double lo, double hi) { return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi; }

}  // namespace

// Members are initialised in the order the class declares them, and this list relies on it:
// backend_ takes over the pointer first, then provider_ and memoryScope_ use the member, because
// the parameter is empty after the move. The backend must not be null, and the clock is kept by
// reference, so it must outlive the coordinator. memoryScope_ fixes the backend's scope at this
// moment as the one all later scope checks compare with.
ContextCoordinator::ContextCoordinator(const ContextOptions& opts, std::shared_ptr<ContextBackend> backend,
                                       ContextClock& clock)
    : runID_(clock.UUID()),
      scopeBinding_(opts.ScopeBinding),
      sessionID_(opts.SessionID),
      sessionHash_(sha256Hex(opts.SessionID)),
      allowMemoryControl_(opts.AllowMemoryControl),
      hasUntracked_(opts.HasUntrackedHistory),
      legacyScopes_(opts.LegacyScopeBindings),
      enterprise_(opts.EnterpriseKnowledge),
      backend_(std::move(backend)),
      clock_(clock),
      provider_(backend_, clock, caNormalizeProjectKeys(opts.CurrentProjectKeys)),
      memoryScope_(backend_->CurrentScope()) {}

// The empty-binding check sits here and not in the constructor, so code that constructs a
// coordinator directly has to ensure a binding itself.
caResult<std::unique_ptr<ContextCoordinator>> NewContextCoordinator(const ContextOptions& opts,
                                                                    std::shared_ptr<ContextBackend> backend,
                                                                    ContextClock& clock) {
  if (opts.ScopeBinding.empty()) return caFailMessage("scope_unavailable");
  return std::make_unique<ContextCoordinator>(opts, std::move(backend), clock);
}

void ContextCoordinator::TrackHostedHistory() {
  std::lock_guard lock(mu_);
  trackHostedHistory_ = true;
}

// A null context skips only the cancellation test; the scope comparison still runs. Callers repeat
// this after slow source calls, since the backend's scope may have moved while they waited.
caStatus ContextCoordinator::assertScopeLocked(const base::Context* ctx) {
  if (ctx != nullptr && ctx->Err()) return caFail("cancelled");
  if (backend_->CurrentScope() != memoryScope_) return caFail("scope_changed");
  return {};
}

// Writes the complete event list to the same path each time, so a later manifest contains the
// earlier events still held in state_ as well as the new ones.
caStatus ContextCoordinator::writeManifestLocked() {
  if (!isRunID(runID_)) return caFail("invalid_run_id");
  jsArray events(state_.events.begin(), state_.events.end());
  jsObj manifest;
  manifest.append("schema_version", 1);
  manifest.append("scope_binding", scopeBinding_);
  manifest.append("session_id_hash", sessionHash_);
  manifest.append("run_id", runID_);
  manifest.append("events", jsValue(std::move(events)));
  // Checked right before the write, so that a manifest of this run does not land in another
  // scope's storage. The null context means a cancelled request does not stop the write.
  if (auto st = assertScopeLocked(nullptr); !st) return st;
  if (auto st = backend_->WriteContext("runs/" + runID_ + ".json", resultText(std::move(manifest))); !st) {
    return storageError(st.error());
  }
  return {};
}

// Has three outcomes: an error, an empty optional when no lineage is stored for the session, and a
// lineage. Callers must keep the first two apart, because a damaged file is not the same as a new
// session.
caResult<std::optional<caLineage>> ContextCoordinator::readLineageLocked() {
  auto text = backend_->ReadContext("sessions/" + sessionHash_ + ".json");
  if (!text) return storageError(text.error());
  if (!*text) return std::optional<caLineage>();
  // The size is tested before parsing, so an oversized file costs no parse.
  if ((*text)->size() > kContextFileMaxBytes) return caFail("invalid_context_storage");
  auto value = jsParse(**text);
  if (!value) return caFailMessage("lineage JSON");
  const jsObj* o = value->isObject() ? &value->asObject() : nullptr;
  const jsValue* scope = o ? o->get("scope_binding") : nullptr;
  const jsValue* deps = o ? o->get("dependencies") : nullptr;
  const jsValue* redact = o ? o->get("redact_history") : nullptr;
  if (!scope || !scope->isString() || !deps || !deps->isArray() || !redact || !redact->isBool()) {
    return caFail("invalid_context_storage");
  }
  // Has to come before the comparison with scopeBinding_ below, which would reject an earlier
  // binding as invalid storage.
  if (std::find(legacyScopes_.begin(), legacyScopes_.end(), scope->asString()) != legacyScopes_.end()) {
    // A lineage of an earlier binding of this session: its history is shown redacted and
    // nothing it rested on carries over.
    return std::optional<caLineage>(caLineage{.scopeBinding = scopeBinding_,
                                              .redactHistory = true,
                                              .dependencies = {},
                                              .routingRevs = {},
                                              .hasRoutingRevs = true});
  }
  if (scope->asString() != scopeBinding_ || deps->asArray().size() > kMaxLineageDependencies) {
    return caFail("invalid_context_storage");
  }
  caLineage lineage{.scopeBinding = scope->asString(), .redactHistory = redact->asBool()};
  // Three stored forms are accepted: no field at all, which leaves hasRoutingRevs unset here; an
  // object of source kind to lower-case hex digest; and an empty array, which counts as present
  // with no revisions. One bad entry rejects the whole lineage.
  if (const jsValue* revs = o->get("routing_revisions")) {
    if (revs->isObject()) {
      const jsObj& r = revs->asObject();
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (!caIsSourceKind(r.keys[i]) || !r.vals[i].isString() || !isLowerHex64(r.vals[i].asString())) {
          return caFail("invalid_context_storage");
        }
        lineage.routingRevs.emplace_back(r.keys[i], r.vals[i].asString());
      }
    } else if (!revs->isArray() || !revs->asArray().empty()) {
      return caFail("invalid_context_storage");
    }
    lineage.hasRoutingRevs = true;
  }
  for (const jsValue& d : deps->asArray()) {
    // Gives the field as an owned string, or nothing when the dependency is not an object or jsStr
    // finds no string there; the fallbacks below then fill the key.
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      if (auto s = d.isObject() ? jsStr(d, key) : std::nullopt) return std::string(*s);
      return std::nullopt;
    };
    // The key is kind, id and version joined by NUL, so neighbouring parts cannot run together:
    // "ab" with "c" differs from "a" with "bc". A dependency with none of the three fields gets
    // "undefined", "undefined" and "unknown".
    std::string key = str("source_kind").value_or("undefined");
    key += '\0';
    key += str("object_id").value_or("undefined");
    key += '\0';
    key += str("version").value_or("unknown");
    lineage.dependencies.push_back({std::move(key), d, caRecordFromDependency(d)});
  }
  return std::optional<caLineage>(std::move(lineage));
}

// Takes effect once per run. A failed read returns before initialized is set, so the next call
// tries again. hasDerivedHistory counts only when no lineage is stored; otherwise the stored
// redaction flag stands.
caStatus ContextCoordinator::initializeLocked(bool hasDerivedHistory) {
  if (state_.initialized) return {};
  auto lineage = readLineageLocked();
  if (!lineage) return std::unexpected(lineage.error());
  state_.lineage = *lineage ? std::move(**lineage)
                            : caLineage{.scopeBinding = scopeBinding_,
                                        .redactHistory = hasDerivedHistory || hasUntracked_,
                                        .dependencies = {},
                                        .routingRevs = {},
                                        .hasRoutingRevs = false};
  state_.initialized = true;
  return {};
}

// Never fails as a whole: a source that cannot be described is recorded as a failure and still
// listed, with available false and the reason. Memory comes first, then the knowledge kinds when
// enterprise knowledge is on.
std::vector<caSource> ContextCoordinator::describeLocked(const base::Context& ctx) {
  std::vector<caSource> out;
  if (auto memory = provider_.describe(ctx)) {
    out.push_back(std::move(*memory));
  } else {
    const std::string reason = caReason(memory.error());
    state_.failure("personal_memory", reason);
    out.push_back({.sourceKind = "personal_memory", .title = "personal_memory", .available = false, .reason = reason});
  }
  if (!enterprise_) return out;
  for (const char* kind : {"knowledge_document", "compiled_wiki"}) {
    if (auto src = describeKnowledgeLocked(ctx, kind)) {
      out.push_back(std::move(*src));
    } else {
      const std::string reason = caReason(src.error());
      state_.failure(kind, reason);
      out.push_back({.sourceKind = kind, .title = kind, .available = false, .reason = reason});
    }
  }
  return out;
}

caStatus ContextCoordinator::primeStandingLocked(const base::Context& ctx) {
  auto records = provider_.standing(ctx);
  // Standing items are optional for the run, so a failed fetch is noted and reported as success. A
  // fetched record that breaks the record rules, by contrast, ends the call with an error.
  if (!records) {
    state_.failure("personal_memory", caReason(records.error()));
    return {};
  }
  for (const caRecord& r : *records) {
    if (auto bad = caAssertSourceRecord(r, "personal_memory", std::nullopt, kStandingChars)) {
      return std::unexpected(*bad);
    }
    if (r.usePolicy != "evidence" || caBlank(r.content)) continue;
    const std::string id = r.dependencyKey();
    // A record the model has read under a ref of its own is left alone. Refs in standingRefs are
    // excluded from that test because this method selects its own items as read too; without the
    // exclusion a second call would take them for the model's reads and skip refreshing them.
    const bool readByModel = std::any_of(state_.selected.begin(), state_.selected.end(), [&](const caSelected& s) {
      return s.read && s.record.dependencyKey() == id && !state_.standingRefs.contains(s.ref);
    });
    if (readByModel) continue;
    std::string ref;
    // Reuses the ref of a candidate with the same kind, id and version, so an item that a search
    // already found keeps one ref. Only an unseen item or another version is registered anew.
    for (const caCandidate& c : state_.candidates) {
      if (c.record.sourceKind == r.sourceKind && c.record.objectID == r.objectID && c.record.version == r.version) {
        ref = c.ref;
        break;
      }
    }
    if (ref.empty()) {
      auto made = state_.register_(r, clock_);
      if (!made) return std::unexpected(made.error());
      ref = std::move(*made);
    }
    if (caCandidate* c = state_.candidate(ref)) {
      c->record = r;
    } else {
      state_.candidates.push_back({ref, r});
    }
    state_.standingRefs.insert(ref);
    state_.selectRecord(ref, r, true);
  }
  return {};
}

caResult<std::string> ContextCoordinator::List(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  const std::vector<caSource> sources = describeLocked(ctx);
  // Describing the sources may have taken a while; a list gathered across a scope switch is
  // dropped here.
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  jsObj out = resultHead("list");
  jsArray list;
  for (const caSource& s : sources) list.emplace_back(s.publicJS());
  out.append("sources", std::move(list));
  return resultText(std::move(out));
}

// Asks the sources one after another, merges their hits by rank and registers what is returned. A
// source that fails becomes an "unavailable" entry instead of failing the search, whereas a bad
// argument, a scope change or a failed manifest write fails it all.
caResult<std::string> ContextCoordinator::Search(const base::Context& ctx, std::string_view query,
                                                 const std::optional<std::vector<std::string>>& requested,
                                                 double limitF, const caSearchOptions& opts) {
  std::lock_guard lock(mu_);
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  const std::string trimmed = caTrim(query);
  if (trimmed.empty() || utf16Len(query) > kMaxQueryChars || !wholeIn(limitF, 1, 12)) return caFail("invalid_query");
  const auto limit = static_cast<std::int64_t>(limitF);

  std::vector<std::string> kinds;
  if (!requested) {
    // Without enterprise knowledge only the first entry of caSourceKinds is searched. That entry
    // must stay "personal_memory", or the default search would end in "source_disabled".
    kinds.assign(std::begin(caSourceKinds), enterprise_ ? std::end(caSourceKinds) : std::begin(caSourceKinds) + 1);
  } else {
    // Repeats are dropped with the first position kept, and that order later decides which source
    // goes first within a rank. An empty list is an error, unlike an absent one, which means the
    // defaults.
    for (const std::string& k : *requested) {
      if (!caIsSourceKind(k)) return caFail("invalid_source");
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
    if (kinds.empty()) return caFail("invalid_source");
  }
  std::vector<std::string> keys;
  for (const std::string& k : opts.projectKeys) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  const bool badKey = std::any_of(keys.begin(), keys.end(),
                                  [](const std::string& k) { return caBlank(k) || utf16Len(k) > 256; });
  // The last test ties the two options together: project keys require crossProject, and
  // crossProject requires at least one key. With no keys and crossProject false the search is a
  // plain one. Repeats are already gone, so 17 keys with one repeated still fit the limit of 16.
  if (keys.size() > 16 || badKey || keys.empty() == opts.crossProject) return caFail("invalid_project_scope");
  jsObj searchOpts;
  if (!keys.empty()) searchOpts.append("projectKeys", caStringsJS(keys));
  if (opts.crossProject) searchOpts.append("crossProject", true);
  jsObj hashed;
  // Events carry this digest in place of the query text. It covers the untrimmed query and the
  // project options, while the sources receive the trimmed text.
  hashed.append("query", query);
  hashed.append("search", searchOpts);
  const std::string queryHash = caDigest(jsValue(std::move(hashed)));
  // Each source is asked for at most 6, so a limit of 12 needs two sources or more to be filled.
  const std::int64_t perSource = std::min<std::int64_t>(limit, 6);

  struct sourceResult {
    std::string source;
    std::vector<caRecord> items;
    std::string outcome;
    std::vector<std::string> failures;
    bool hasFail = false;
  };
  std::vector<sourceResult> results;
  for (const std::string& kind : kinds) {
    sourceResult res{.source = kind};
    // One source's search as a unit, so that each early return leaves only this source and the
    // loop below can turn it into an "unavailable" result.
    auto one = [&]() -> caStatus {
      // Counted per kind over the run's state and raised before the source is called, so failed
      // searches use up the budget too. Eight attempts go through; the ninth is refused.
      int& attempts = state_.searchAttempts[kind];
      if (attempts >= 8) return caFail("source_search_budget_exhausted");
      ++attempts;
      if (kind != "personal_memory" && !enterprise_) return caFail("source_disabled");
      if (kind == "personal_memory") {
        auto found = provider_.search(ctx, trimmed, perSource,
                                      caSearchOptions{.projectKeys = keys, .crossProject = opts.crossProject});
        if (!found) return std::unexpected(found.error());
        res.items = std::move(found->first);
        res.outcome = std::move(found->second);
      } else {
        auto found = searchKnowledgeLocked(ctx, kind, trimmed, perSource);
        if (!found) return std::unexpected(found.error());
        res.items = std::move(found->records);
        res.outcome = std::move(found->outcome);
        res.failures = std::move(found->failures);
        res.hasFail = true;
      }
      // One record that breaks the rules discards all of this source's hits, because the failure
      // branch replaces the whole result.
      for (const caRecord& r : res.items) {
        if (auto bad = caAssertSourceRecord(r, kind, std::nullopt, kMaxReadChars)) return std::unexpected(*bad);
      }
      jsObj event;
      event.append("operation", "search");
      event.append("source", kind);
      event.append("query_hash", queryHash);
      event.append("reason", res.outcome);
      state_.appendEvent(std::move(event));
      for (const std::string& code : res.failures) state_.failure(kind, code);
      return {};
    };
    if (auto st = one(); !st) {
      const std::string reason = caReason(st.error());
      state_.failure(kind, reason);
      res = sourceResult{.source = kind, .items = {}, .outcome = "unavailable", .failures = {reason}, .hasFail = true};
    }
    results.push_back(std::move(res));
  }
  // Comes before any ref is registered or excerpt selected, so hits gathered across a scope switch
  // do not enter the run's state as candidates.
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());

  jsArray items;
  const auto total = static_cast<std::size_t>(limit);
  // Takes the best hit of each source, then the second of each, until the limit is reached. With
  // limit 4 and sources holding 3, 1 and 0 items, the order is A1, B1, A2, A3. A source that has
  // run out is skipped, so it does not hold back the others.
  for (std::size_t rank = 0; rank < total && items.size() < total; ++rank) {
    for (const sourceResult& res : results) {
      if (items.size() >= total) break;
      if (rank >= res.items.size()) continue;
      const caRecord& record = res.items[rank];
      auto ref = state_.register_(record, clock_);
      if (!ref) return std::unexpected(ref.error());
      // The full record is registered, and only this copy is downgraded to navigation. Selecting
      // it with false marks it as not read. A hit with blank content is not selected but still
      // appears in the answer.
      caRecord excerpt = record;
      excerpt.usePolicy = "navigation_only";
      if (excerpt.sourceKind == "personal_memory") excerpt.content = caNavigationContent(record);
      if (!caBlank(excerpt.content)) state_.selectRecord(*ref, excerpt, false);
      auto model = state_.runToModel.find(*ref);
      if (model == state_.runToModel.end()) return caFail("reference_not_in_run");
      items.emplace_back(caPublicRecord(model->second, excerpt));
    }
  }
  if (auto st = writeManifestLocked(); !st) return std::unexpected(st.error());

  const bool anyUnavailable = std::any_of(results.begin(), results.end(),
                                          [](const sourceResult& r) { return r.outcome == "unavailable"; });
  // Any hit makes the outcome "hits", even when another source failed; the per-source entries show
  // that failure. "no_hits" therefore means that no source was unavailable.
  const std::string outcome = !items.empty() ? "hits" : anyUnavailable ? "unavailable" : "no_hits";
  jsObj out = resultHead("search");
  out.append("items", std::move(items));
  out.append("outcome", outcome);
  jsArray sources;
  for (const sourceResult& r : results) {
    jsObj s;
    s.append("source", r.source);
    s.append("outcome", r.outcome);
    // A successful memory search has no failures field at all, while a knowledge search has one
    // even when it is empty.
    if (r.hasFail) {
      jsArray failures;
      for (const std::string& code : r.failures) {
        jsObj f;
        f.append("code", code);
        failures.emplace_back(std::move(f));
      }
      s.append("failures", std::move(failures));
    }
    sources.emplace_back(std::move(s));
  }
  out.append("sources", std::move(sources));
  if (opts.crossProject) {
    out.append("application_scope",
               "Explicit project keys were used only as a relevance filter; they are not an access-control grant "
               "and not a current instruction.");
  }
  out.append("message",
             "Candidate excerpts are supplied in the current context frame as navigation only. Read a reference "
             "before relying on it.");
  return resultText(std::move(out));
}

// Memory reads go to the provider with the whole locator. Knowledge reads use only the first
// numeric "offset" entry, or 0 without one.
caResult<caRecord> ContextCoordinator::readSourceLocked(const base::Context& ctx, const caRecord& record,
                                                        const caLoc& locator, std::int64_t maxChars) {
  if (record.sourceKind == "personal_memory") return provider_.read(ctx, record, locator, maxChars);
  double offset = 0;
  for (const caLocKV& e : locator.entries) {
    if (e.key == "offset" && e.isNum) {
      offset = e.num;
      break;
    }
  }
  jsObj params;
  params.append("object_id", record.objectID);
  params.append("version", record.version ? jsValue(*record.version) : jsValue());
  params.append("offset", offset);
  params.append("max_chars", static_cast<double>(maxChars));
  auto answer = knowledgeLocked(ctx, record.sourceKind, "read", std::move(params));
  if (!answer) return std::unexpected(answer.error());
  auto fresh = caKnowledgeRecord(jsValue(std::move(*answer)), record.sourceKind);
  if (!fresh) return fresh;
  // A record pinned to a version must come back in that version; an unpinned one accepts whatever
  // the source holds now.
  if (record.version && fresh->version != record.version) return caFail("version_changed");
  return fresh;
}

// Resolves the reference to a candidate, reads it at its source, checks the answer against the
// candidate and only then selects it as read. A reference this run did not register is refused, so
// the model cannot read an object by an id of its own making.
caResult<std::string> ContextCoordinator::Read(const base::Context& ctx, std::string_view reference,
                                               const std::optional<std::string>& cursor, double maxChars) {
  std::lock_guard lock(mu_);
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  const caCursor* through = nullptr;
  std::string ref;
  // A cursor works only together with the reference it was issued for, given as run ref or model
  // ref. An empty cursor string counts as none.
  if (cursor && !cursor->empty()) {
    auto it = state_.cursors.find(*cursor);
    if (it == state_.cursors.end()) return caFail("invalid_cursor");
    auto model = state_.runToModel.find(it->second.ref);
    const bool matches = reference == it->second.ref ||
                         (model != state_.runToModel.end() && reference == model->second);
    if (!matches) return caFail("invalid_cursor");
    through = &it->second;
    ref = it->second.ref;
  } else if (state_.candidate(reference)) {
    ref = std::string(reference);
  } else if (auto it = state_.modelToRun.find(reference); it != state_.modelToRun.end() && state_.candidate(it->second)) {
    ref = it->second;
  } else {
    return caFail("reference_not_in_run");
  }
  const caCandidate* cand = state_.candidate(ref);
  if (cand == nullptr) return caFail("reference_not_in_run");
  if (!wholeIn(maxChars, 256, 12000)) return caFail("invalid_range");
  if (cand->record.sourceKind != "personal_memory" && !enterprise_) return caFail("source_disabled");
  // Copied because cand points into state_, where the registration and candidate updates further
  // down can move or overwrite the record it points to.
  const caRecord candidateRecord = cand->record;
  const caLoc locator = through ? through->locator : candidateRecord.locator;
  const auto max = static_cast<std::int64_t>(maxChars);
  auto record = readSourceLocked(ctx, candidateRecord, locator, max);
  if (!record) return std::unexpected(record.error());
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  if (auto bad = caAssertSourceRecord(*record, candidateRecord.sourceKind, candidateRecord.objectID,
                                      static_cast<std::size_t>(max))) {
    return std::unexpected(*bad);
  }
  if (candidateRecord.version && !candidateRecord.version->empty() && record->version != candidateRecord.version) {
    return caFail("version_changed");
  }
  // A continued part, or a record whose version became known only now, is registered for itself.
  // Under the old ref, the second part of a long document would overwrite the first part's
  // candidate record.
  if (through || candidateRecord.version != record->version) {
    auto again = state_.register_(*record, clock_);
    if (!again) return std::unexpected(again.error());
    ref = std::move(*again);
  }
  state_.selectRecord(ref, *record, true);
  if (caCandidate* c = state_.candidate(ref)) {
    c->record = *record;
  } else {
    state_.candidates.push_back({ref, *record});
  }
  std::optional<std::string> next;
  if (!record->nextLocator.empty()) {
    // Only a record with more to read needs a cursor, so once 200 are held a record that ends here
    // can still be read.
    if (state_.cursors.size() >= kMaxCursors) return caFail("cursor_budget_exhausted");
    next = clock_.UUID();
    // Bound to the ref of the part just read. After part two, the next call must pass part two's
    // reference with this cursor; part one's is refused if its ref differs.
    state_.cursors[*next] = caCursor{ref, record->nextLocator};
  }
  jsObj event;
  event.append("operation", "read");
  event.append("source", record->sourceKind);
  event.append("ref", ref);
  if (record->version) event.append("version", *record->version);
  event.append("chars", static_cast<double>(utf16Len(record->content)));
  state_.appendEvent(std::move(event));
  auto model = state_.runToModel.find(ref);
  if (model == state_.runToModel.end()) return caFail("reference_not_in_run");
  jsObj out = resultHead("read");
  out.append("items", jsArray{jsValue(caPublicRecord(model->second, *record))});
  if (next) out.append("next_cursor", *next);
  out.append("message",
             "The bounded body is supplied once in the runtime context frame, not duplicated in conversation history.");
  return resultText(std::move(out));
}

// Looks for a run ref first, then a model ref. The record is returned as a copy, so it stays valid
// after the lock is released.
caResult<caRecord> ContextCoordinator::resolveReference(std::string_view reference) {
  std::lock_guard lock(mu_);
  if (auto st = assertScopeLocked(nullptr); !st) return std::unexpected(st.error());
  if (const caCandidate* c = state_.candidate(reference)) return c->record;
  if (auto it = state_.modelToRun.find(reference); it != state_.modelToRun.end()) {
    if (const caCandidate* c = state_.candidate(it->second)) return c->record;
  }
  return caFail("reference_not_in_run");
}

}  // namespace molvek::memory
