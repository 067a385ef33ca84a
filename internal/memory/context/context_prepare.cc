// Frame preparation: the run's catalog, routing and evidence blocks, every selected record
// read again at its source, the session lineage kept in step, and the receipts of the model
// requests that carried the frame.
#include <algorithm>
#include <limits>

#include "internal/memory/context/context_coordinator.h"

namespace molvek::memory {

namespace {

// Dependency checks compare version and freshness only, so a short read is enough.
constexpr std::size_t kDependencyReadChars = 256;
constexpr std::size_t kMaxRoutingChars = 3000;
constexpr std::size_t kMaxFrameTextUnits = 80000;
constexpr std::uint64_t kFrameLifetimeMS = 10000;
// The count is written to the event as a double, which represents every integer up to this limit
// exactly.
constexpr std::int64_t kMaxInputChars = 9007199254740991;  // 2^53 - 1

}  // namespace

// This form goes into the frame and also into the digest that makes its revision, so a change to
// these fields changes revisions. The evidence array has one entry for an evidence block and is
// empty for catalog and routing blocks.
jsObj caFrameBlock::js() const {
  jsObj o;
  o.append("id", id);
  o.append("kind", kind);
  o.append("content", content);
  jsArray list;
  if (evidence) {
    const caRecord& r = evidence->record;
    jsObj e;
    e.append("reference", evidence->reference);
    e.append("model_reference", evidence->modelReference);
    e.append("source_kind", r.sourceKind);
    e.append("object_id", r.objectID);
    // Optional values are written as null rather than left out, so each evidence entry has the
    // same keys.
    e.append("version", r.version ? jsValue(*r.version) : jsValue());
    e.append("freshness", r.freshness);
    e.append("use_policy", r.usePolicy);
    e.append("derived_from", r.derivedFrom ? jsValue(*r.derivedFrom) : jsValue());
    e.append("title", r.title);
    e.append("citation", caCitationMetadata(r));
    list.emplace_back(std::move(e));
  }
  o.append("evidence", std::move(list));
  return o;
}

// Keeps one block per ID at the place of its first appearance. For a (navigation), b, a (read) the
// result is a (read), b: the read version replaces the content without moving the block.
std::vector<caFrameBlock> caDedupeBlocks(std::vector<caFrameBlock> blocks) {
  std::vector<caFrameBlock> out;
  out.reserve(blocks.size());
  std::map<std::string, std::size_t, std::less<>> at;
  for (caFrameBlock& b : blocks) {
    // The map stores an index into out, and the ID is copied before the block is moved away.
    auto [it, fresh] = at.try_emplace(b.id, out.size());
    if (fresh) {
      out.push_back(std::move(b));
    } else if (b.prefersReadEvidence() && !out[it->second].prefersReadEvidence()) {
      out[it->second] = std::move(b);
    }
  }
  return out;
}

caResult<ContextFrame> ContextCoordinator::Prepare(const base::Context& ctx, bool hasDerivedHistory) {
  std::lock_guard lock(mu_);
  return prepareLocked(ctx, hasDerivedHistory);
}

// Expects mu_ to be held, as Prepare does. The scope is asserted again after the source reads and
// on both sides of the lineage write, since it may change meanwhile. The revision a receipt must
// match is published last, but changes to the lineage and the selection are made along the way and
// stay in state_ if a later step fails.
caResult<ContextFrame> ContextCoordinator::prepareLocked(const base::Context& ctx, bool hasDerivedHistory) {
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  if (auto st = initializeLocked(hasDerivedHistory); !st) return std::unexpected(st.error());
  const std::vector<caSource> sources = describeLocked(ctx);

  std::vector<std::pair<std::string, std::string>> routingRevs;
  for (const caSource& s : sources) {
    // A source that is unavailable or has no routing gets no digest, so one that routed last time
    // shows up below as gone.
    if (!s.available || !s.routing || s.routing->empty()) continue;
    jsObj basis;
    basis.append("revision", s.revision ? jsValue(*s.revision) : jsValue());
    basis.append("routing", *s.routing);
    routingRevs.emplace_back(s.sourceKind, caDigest(jsValue(std::move(basis))));
  }
  if (!state_.lineage) state_.lineage = caLineage{.scopeBinding = scopeBinding_};
  caLineage& lineage = *state_.lineage;
  // The first preparation has no earlier digests to compare, so it cannot ask for redaction here.
  if (lineage.hasRoutingRevs) {
    // Routing that changed or went away moves what earlier answers rested on; a source that
    // only now routes moves nothing.
    for (const auto& [kind, digest] : lineage.routingRevs) {
      auto same = [&](const auto& p) { return p.first == kind && p.second == digest; };
      // If last time held one kind with digest d1, then d2 or no entry for that kind sets the
      // flag, while d1 plus a second kind does not. Nothing in this method clears the flag.
      if (std::none_of(routingRevs.begin(), routingRevs.end(), same)) lineage.redactHistory = true;
    }
  }
  lineage.routingRevs = std::move(routingRevs);
  lineage.hasRoutingRevs = true;

  auto enabled = [&](const caRecord& r) {
    return r.sourceKind == "personal_memory" ||
           (enterprise_ && (r.sourceKind == "knowledge_document" || r.sourceKind == "compiled_wiki"));
  };
  // Once redaction is due, further reads could not alter the result, so they are skipped.
  if (!lineage.redactHistory) {
    for (const caDependency& d : lineage.dependencies) {
      // A dependency without a stored record cannot be checked and counts as stale, as does one
      // whose source is now disabled.
      bool fresh = d.record && enabled(*d.record);
      if (fresh) {
        auto answer = readSourceLocked(ctx, *d.record, d.record->locator, kDependencyReadChars);
        fresh = answer &&
                !caAssertSourceRecord(*answer, d.record->sourceKind, d.record->objectID, kDependencyReadChars) &&
                answer->version == d.record->version && answer->freshness == d.record->freshness;
      }
      if (!fresh) {
        lineage.redactHistory = true;
        break;
      }
    }
  }

  if (auto st = primeStandingLocked(ctx); !st) return std::unexpected(st.error());
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());

  std::vector<caFrameBlock> blocks;
  jsArray catalog;
  // Unavailable sources are listed here too; the routing blocks below leave them out.
  for (const caSource& s : sources) catalog.emplace_back(s.publicJS());
  blocks.push_back({.id = "catalog", .kind = "catalog", .content = jsText(jsValue(std::move(catalog))), .evidence = {}});
  for (const caSource& s : sources) {
    if (!s.available || !s.routing || s.routing->empty()) continue;
    blocks.push_back({.id = "routing_" + s.sourceKind,
                      .kind = "routing",
                      .content = caPrefix16(*s.routing, kMaxRoutingChars),
                      .evidence = {}});
  }

  // Evidence is what the source says now, never what it said when the run selected it.
  auto verify = [&](caSelected& entry) -> caResult<caFrameBlock> {
    if (!enabled(entry.record)) return caFail("source_disabled");
    // Asks for about as much as was selected, within bounds: 100 units of content ask for 256, and
    // anything above kMaxReadChars asks for that limit.
    const std::size_t limit = std::clamp<std::size_t>(utf16Len(entry.record.content), 256, kMaxReadChars);
    auto answer = readSourceLocked(ctx, entry.record, entry.record.locator, static_cast<std::int64_t>(limit));
    if (!answer) return std::unexpected(answer.error());
    if (auto bad = caAssertSourceRecord(*answer, entry.record.sourceKind, entry.record.objectID, kMaxReadChars)) {
      return std::unexpected(*bad);
    }
    // A new version is not swapped in silently: the entry is dropped and the history redacted.
    if (answer->version != entry.record.version) return caFail("version_changed");
    // An entry that was selected but not read may only guide the model, whatever policy the source
    // now gives it. This matters to caDedupeBlocks and to manage, which treat read evidence
    // differently.
    if (!entry.read) {
      answer->usePolicy = "navigation_only";
      if (answer->sourceKind == "personal_memory") answer->content = caNavigationContent(*answer);
    }
    auto model = state_.runToModel.find(entry.ref);
    if (model == state_.runToModel.end()) return caFail("reference_not_in_run");
    // Copied, not moved, because answer is still needed. In the block below the initializers run
    // in order, so content is built before answer is moved into the evidence.
    entry.record = *answer;
    return caFrameBlock{.id = model->second,
                        .kind = "evidence",
                        .content = answer->title + "\n" + answer->content,
                        .evidence = caEvidence{entry.ref, model->second, std::move(*answer)}};
  };
  bool dropped = false;
  // The index advances only on success, since an erase brings the next entry to the same position.
  for (std::size_t i = 0; i < state_.selected.size();) {
    auto block = verify(state_.selected[i]);
    if (block) {
      blocks.push_back(std::move(*block));
      ++i;
      continue;
    }
    // A copy, because the erase destroys the entry that holds it.
    const std::string ref = state_.selected[i].ref;
    state_.selected.erase(state_.selected.begin() + static_cast<std::ptrdiff_t>(i));
    state_.exclude(ref, caReason(block.error()));
    dropped = true;
  }

  // Earlier answers may rest on the dropped record. This must come before the digest and the
  // lineage write, which both include the flag.
  if (dropped) lineage.redactHistory = true;
  std::vector<caDependency> deps;
  // Replaces an entry with the same key in place, so the later value wins but keeps its old
  // position.
  auto put = [&](caDependency d) {
    auto same = std::find_if(deps.begin(), deps.end(), [&](const caDependency& e) { return e.key == d.key; });
    if (same != deps.end()) {
      *same = std::move(d);
    } else {
      deps.push_back(std::move(d));
    }
  };
  for (caDependency& d : lineage.dependencies) put(std::move(d));
  // Added after the stored dependencies, so what was just verified overrides what an earlier
  // preparation saved.
  for (const caSelected& s : state_.selected) put({s.record.dependencyKey(), s.record.dependencyJS(), s.record});
  // Keeps the last entries: three over the limit drops the first three. Those can no longer be
  // checked, so the history that may rest on them is redacted.
  if (deps.size() > kMaxLineageDependencies) {
    deps.erase(deps.begin(), deps.end() - static_cast<std::ptrdiff_t>(kMaxLineageDependencies));
    lineage.redactHistory = true;
  }
  lineage.dependencies = std::move(deps);
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());

  blocks = caDedupeBlocks(std::move(blocks));
  jsArray blocksJS;
  blocksJS.reserve(blocks.size());
  for (const caFrameBlock& b : blocks) blocksJS.emplace_back(b.js());
  // Run ID and expiry are left out, so preparing again with the same blocks and flag gives the
  // same revision.
  jsObj digested;
  digested.append("blocks", blocksJS);
  digested.append("redact_history", lineage.redactHistory);
  const std::string revision = caDigest(jsValue(std::move(digested)));
  const std::uint64_t now = clock_.NowMS();
  // Stops at the largest value instead of wrapping to a small one, which would make the frame
  // expired at once.
  const std::uint64_t expires =
      now > std::numeric_limits<std::uint64_t>::max() - kFrameLifetimeMS ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + kFrameLifetimeMS;
  jsObj frame;
  frame.append("schema_version", 1);
  frame.append("scope_binding", scopeBinding_);
  frame.append("run_id", runID_);
  frame.append("blocks", std::move(blocksJS));
  frame.append("redact_history", lineage.redactHistory);
  frame.append("revision", revision);
  frame.append("expires_at_ms", static_cast<double>(expires));
  const std::string text = jsText(jsValue(std::move(frame)));
  // An oversized frame is refused, not shortened, and this happens before the lineage is written.
  if (utf16Len(text) > kMaxFrameTextUnits) return caFail("context_budget_exhausted");

  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  // Written before the frame is handed out, so a caller never holds a frame whose dependencies and
  // redaction flag were not stored.
  if (auto st = backend_->WriteContext("sessions/" + sessionHash_ + ".json", jsText(jsValue(lineage.js()))); !st) {
    return std::unexpected(caStorageError(st.error()));
  }
  if (auto st = assertScopeLocked(&ctx); !st) return std::unexpected(st.error());
  // The returned frame is decoded from the serialized text itself, so it has passed the decoder's
  // checks.
  auto decoded = decodeFrame(text);
  if (!decoded) return caFailMessage("context frame: " + decoded.error().Message());

  state_.lastFrameExpires = expires;
  state_.hasFrameExpires = true;
  std::set<std::string, std::less<>> refs;
  for (const caFrameBlock& b : blocks) {
    // Receipts are matched on the run's reference, not on the model reference that serves as block
    // ID.
    if (b.evidence) refs.insert(b.evidence->reference);
  }
  // Only the newest frame can be receipted; a receipt for an earlier revision with different
  // content fails from here on.
  state_.refsByRevision.clear();
  state_.refsByRevision.emplace(revision, std::move(refs));
  return std::move(*decoded);
}

caStatus ContextCoordinator::RecordRequest(const ContextReceipt& receipt) {
  std::lock_guard lock(mu_);
  if (auto st = assertScopeLocked(nullptr); !st) return st;
  // The size test comes first, so begin() is not dereferenced on an empty map before any frame
  // exists. At the exact expiry time the frame already counts as expired.
  bool valid = receipt.RunID == runID_ && state_.refsByRevision.size() == 1 &&
               state_.refsByRevision.begin()->first == receipt.FrameRevision && state_.hasFrameExpires &&
               clock_.NowMS() < state_.lastFrameExpires && receipt.InputChars >= 0 &&
               receipt.InputChars <= kMaxInputChars;
  if (valid) {
    const auto& cited = state_.refsByRevision.begin()->second;
    std::set<std::string, std::less<>> seen;
    for (const std::string& r : receipt.References) {
      // The receipt must name exactly the frame's references, in any order. For a frame with a and
      // b, the list b, a passes, while a alone, a, a, b and a, c all fail.
      if (!cited.contains(r) || !seen.insert(r).second) valid = false;
    }
    valid = valid && seen.size() == cited.size();
  }
  if (!valid) return caFail("invalid_request_receipt");
  jsArray refs;
  refs.reserve(receipt.References.size());
  for (const std::string& r : receipt.References) refs.emplace_back(r);
  jsObj event;
  event.append("operation", "request_prepared");
  event.append("references", std::move(refs));
  event.append("version", receipt.FrameRevision);
  event.append("chars", static_cast<double>(receipt.InputChars));
  // The event is in state_ before the manifest is written, so a failed write is reported but does
  // not take the event out.
  state_.appendEvent(std::move(event));
  return writeManifestLocked();
}

base::Result<ContextFrame> CoordinatorHost::Prepare(const base::Context& ctx, const ContextPrepareRequest& req) {
  // The null test must come first because the other conditions use the pointer. A request for
  // another run or scope is turned away before any source is read.
  if (Coordinator == nullptr || req.SchemaVersion != 1 || req.RunID != Coordinator->RunID() ||
      req.ScopeBinding != Coordinator->ScopeBinding()) {
    return base::Unexpected(base::Error("CONTEXT_HOST_UNAVAILABLE"));
  }
  auto frame = Coordinator->Prepare(ctx, false);
  // Every cause of failure becomes the same code, so the host cannot tell an oversized frame from
  // a lost scope.
  if (!frame) return base::Unexpected(base::Error("CONTEXT_HOST_UNAVAILABLE"));
  return std::move(*frame);
}

base::Status CoordinatorHost::RecordRequest(const base::Context&, const ContextReceipt& receipt) {
  if (Coordinator == nullptr || !Coordinator->RecordRequest(receipt)) {
    return base::Unexpected(base::Error("CONTEXT_HOST_UNAVAILABLE"));
  }
  return {};
}

}  // namespace molvek::memory
