// History transitions of the run's own governed changes, and whether host-kept history may
// move from the frame it was built on to a refreshed one.
#include <map>

#include "internal/memory/context/context_coordinator.h"

namespace molvek::memory {

namespace {

// The tests run in this order so that front() is reached with exactly one record present. A true
// result therefore lets the caller use Evidence->front() without checking again.
bool knowledgeEvidenceBlock(const ContextBlock& b) {
  if (b.Kind != "evidence" || !b.Evidence || b.Evidence->size() != 1) return false;
  const std::string& kind = b.Evidence->front().SourceKind;
  return kind == "knowledge_document" || kind == "compiled_wiki";
}

}  // namespace

// Stores a pair of basis revisions, from the frame before a governed change to a freshly prepared
// one, for AcceptsHistoryTransition to follow later. Any failure returns before the append and
// records nothing.
caStatus ContextCoordinator::recordHistoryTransition(const base::Context& ctx, const ContextFrame& before,
                                                     const jsObj& receipt) {
  auto first = backend_->LoadLocal(ctx);
  if (!first) return caFailMessage(first.error().Message());
  // Only the change this run committed may explain the move: the marker names it.
  const jsValue* op = receipt.get("operationId");
  const bool ours = op != nullptr && op->isString() && !op->asString().empty() && first->Governance &&
                    first->Governance->ControlID == op->asString();
  if (!ours) return caFailMessage("CONTEXT_SOURCE_CHANGED");
  auto after = Prepare(ctx, false);
  if (!after) return caFailMessage(after.error().message);
  auto second = backend_->LoadLocal(ctx);
  if (!second) return caFailMessage(second.error().Message());
  // The two loads bracket Prepare. An equal SourceRevision shows that the sources did not move in
  // between, so the new frame can be tied to this change alone.
  if (second->SourceRevision != first->SourceRevision) return caFailMessage("CONTEXT_SOURCE_CHANGED");
  auto from = HistoryBasisRevision(before);
  auto to = HistoryBasisRevision(*after);
  if (!from || !to) return caFailMessage("CONTEXT_SOURCE_CHANGED");
  // Locked just for the append, so mu_ is not held here during the loads and Prepare.
  std::lock_guard lock(mu_);
  state_.historyTransitions.emplace_back(std::move(*from), std::move(*to));
  return {};
}

// Follows the pairs once, in recorded order. With A to B and B to C stored, A leads to C; asking
// for A to B then fails, because the walk does not stop at B. Equal revisions pass when no pair
// leads away.
bool ContextCoordinator::AcceptsHistoryTransition(std::string_view previous, std::string_view current) {
  std::lock_guard lock(mu_);
  std::string_view at = previous;
  for (const auto& [from, to] : state_.historyTransitions) {
    if (from == at) at = to;
  }
  return at == current;
}

bool ContextCoordinator::AcceptsHistoryFrame(const ContextFrame& previous, const ContextFrame& current) {
  if (previous.ScopeBinding != current.ScopeBinding || previous.RunID != current.RunID) return false;
  auto from = HistoryBasisRevision(previous);
  auto to = HistoryBasisRevision(current);
  // A match here accepts the frame before RedactHistory and the blocks are compared.
  if (from && to && AcceptsHistoryTransition(*from, *to)) return true;
  if (previous.RedactHistory != current.RedactHistory) return false;
  std::map<std::string_view, const ContextBlock*, std::less<>> index;
  if (previous.Blocks) {
    for (const ContextBlock& b : *previous.Blocks) index[b.ID] = &b;
  }
  // Beyond recorded transitions only knowledge may move: added, or the same record read
  // further; nothing may disappear.
  if (current.Blocks) {
    for (const ContextBlock& b : *current.Blocks) {
      const ContextBlock* old = nullptr;
      if (auto it = index.find(b.ID); it != index.end()) {
        old = it->second;
        // Matched blocks leave the index, so whatever remains at the end has disappeared from the
        // current frame and causes the refusal.
        index.erase(it);
      }
      if (old != nullptr && blockEqual(*old, b)) continue;
      if (!knowledgeEvidenceBlock(b)) return false;
      if (old == nullptr) continue;
      if (!knowledgeEvidenceBlock(*old)) return false;
      ContextEvidence was = old->Evidence->front();
      const ContextEvidence& now = b.Evidence->front();
      // Works on a copy and lifts just this one step. A record at v1 going from navigation_only to
      // evidence passes; if it also moved to v2, evidenceEqual refuses it.
      if (was.UsePolicy == "navigation_only" && now.UsePolicy == "evidence") was.UsePolicy = "evidence";
      if (!evidenceEqual(was, now)) return false;
    }
  }
  return index.empty();
}

}  // namespace molvek::memory
