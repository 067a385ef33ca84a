/*
 * Renders a scope's stored memory items as one editable text, merges an edited text back into
 * items, and reports or advances the scope's synchronisation and governance clean-up. A load drops
 * expired items and joins the remaining statements with blank lines; a save matches paragraphs to
 * old items, serializes the result and hands it to SyncWrite. The source revision from a load must
 * come back with the next save or restore, which ends in a conflict if the stored one has moved
 * on. The active scope can change between steps, so the write paths check it again before they
 * act.
 */
#include "internal/memory/governance/native_ops.h"

#include <algorithm>
#include <chrono>

#include "internal/memory/context_item.h"
#include "internal/memory/context_knowledge.h"
#include "internal/memory/governance/controlled_change.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_cloud.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {

namespace {

// The returned value converts to the error side of a base::Result or base::Status, so a caller can
// return it whatever its own value type.
std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Wall-clock milliseconds since the Unix epoch, as a double so that they compare directly with the
// numbers read from items.
double nowMS() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Leaves out the line feed on purpose: the separator scans use it to skip within one line without
// running into the next.
bool blank(char c) { return c == ' ' || c == '\t'; }
// \s of the text patterns: tab, line feed, form feed, carriage return, space.
bool reSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// The characters whose presence beside an anchor makes the paragraph checks worth running.
bool anySpace(char c) { return reSpace(c) || c == '\v'; }

// Where a separator "\n[ \t]*\n+" starting at i ends, or npos.
std::size_t separatorEnd(std::string_view s, std::size_t i) {
  // In "a\n \nb" a start at 1 returns 4, the index of "b". In "a\nb" the scan meets "b" before a
  // second line feed and gives npos.
  if (i >= s.size() || s[i] != '\n') return std::string_view::npos;
  std::size_t j = i + 1;
  while (j < s.size() && blank(s[j])) ++j;
  if (j >= s.size() || s[j] != '\n') return std::string_view::npos;
  while (j < s.size() && s[j] == '\n') ++j;
  // Blanks after the last line feed are not consumed; they stay at the head of the next block,
  // where splitDocumentBlocks trims them.
  return j;
}

// The text before an anchor ends in a blank line: "\n[ \t]*\n[ \t]*$".
bool endsInBlankLine(std::string_view s) {
  // Scans backwards for two line feeds with only blanks after and between them: "a\n \n  " passes,
  // "a\n" does not.
  std::size_t n = s.size();
  while (n > 0 && blank(s[n - 1])) --n;
  if (n == 0 || s[n - 1] != '\n') return false;
  --n;
  while (n > 0 && blank(s[n - 1])) --n;
  return n > 0 && s[n - 1] == '\n';
}

// The text after an anchor begins with a blank line: "^\n[ \t]*\n".
bool beginsWithBlankLine(std::string_view s) {
  // A single line feed is only a line break inside a paragraph, so "\nmore" fails while
  // "\n\t\nmore" passes.
  if (s.empty() || s[0] != '\n') return false;
  std::size_t i = 1;
  while (i < s.size() && blank(s[i])) ++i;
  return i < s.size() && s[i] == '\n';
}

// Lines are compared whole, so a marker that is indented or followed by other text does not count,
// while a lone line of exactly seven equals signs is enough.
bool hasConflictMarker(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line has no line feed. Ending it at text.size() makes start one past the size,
    // which stops the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line == "<<<<<<< Your draft" || line == "=======" || line == ">>>>>>> Latest saved version") return true;
    start = end + 1;
  }
  return false;
}

// Gives "" for a missing or non-string statement as well as a blank one; rendering and anchoring
// both skip such an item.
std::string itemStatement(const jsObj& item) {
  const jsValue* v = item.get("statement");
  if (v == nullptr || !v->isString()) return "";
  return std::string(jsTrim(v->asString()));
}

// Decides how the text of one gap is cut up. Normally each paragraph is a block, but when a single
// item is assigned and its old statement already spanned paragraphs, the whole gap stays one
// block. So "A\n\nB" edited to "A\n\nC" updates that item, instead of shrinking it to "A" and
// creating a second item for "C".
std::vector<std::string> gapBlocks(std::string_view gap, const std::vector<const jsObj*>& assigned) {
  const std::string_view text = jsTrim(gap);
  if (text.empty()) return {};
  std::vector<std::string> blocks = splitDocumentBlocks(text);
  if (assigned.size() != 1) return blocks;
  const jsValue* st = assigned.front()->get("statement");
  const bool multi = st != nullptr && st->isString() && st->asString().find("\n\n") != std::string::npos;
  if (!multi && blocks.size() > 1) return blocks;
  return {std::string(text)};
}

// Marks the bytes [start, end) of the edited text where the visible item at oldIndex still stands
// unchanged.
struct docAnchor {
  std::size_t oldIndex;
  std::size_t start;
  std::size_t end;
};

// Finds the items whose statements survive in the edited text as whole paragraphs. The result is
// ordered by position in the text, not by old index, and its ranges do not overlap;
// mergeDocumentItems relies on both when it cuts the text between them.
std::vector<docAnchor> stableDocumentAnchors(const std::vector<const jsObj*>& visible, std::string_view text) {
  std::vector<docAnchor> candidates;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const std::string statement = itemStatement(*visible[i]);
    if (statement.empty()) continue;
    // Only the first occurrence is considered. An item that gets no anchor can still be matched
    // through the gaps.
    const std::size_t at = text.find(statement);
    if (at == std::string_view::npos) continue;
    const std::size_t end = at + statement.size();
    // Without the checks on both sides, the statement "Likes tea" would anchor inside "Likes tea
    // with milk" and split that paragraph.
    if (at > 0 && !(anySpace(text[at - 1]) && endsInBlankLine(text.substr(0, at)))) continue;
    if (end < text.size() && !(anySpace(text[end]) && beginsWithBlankLine(text.substr(end)))) continue;
    candidates.push_back({i, at, end});
  }
  // Equal ranges come from items with the same statement. The stable sort keeps them in item
  // order, so the earlier item gets the anchor.
  std::stable_sort(candidates.begin(), candidates.end(), [](const docAnchor& a, const docAnchor& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<docAnchor> anchors;
  std::size_t cursor = 0;
  bool first = true;
  for (const docAnchor& c : candidates) {
    // Drops a candidate that begins inside an anchor already taken, such as a second item with the
    // same statement.
    if (first || c.start >= cursor) {
      anchors.push_back(c);
      cursor = c.end;
      first = false;
    }
  }
  return anchors;
}

// The pointer refers into the given vector and is valid only as long as that vector is unchanged.
// Null means the scope has no items object.
const SyncObject* firstItemsObject(const std::vector<SyncObject>& objects) {
  for (const SyncObject& o : objects) {
    if (o.ObjectID == kItemsObjectID) return &o;
  }
  return nullptr;
}

// Write errors and empty outcomes of a document write, as the editor sees them.
base::Status documentWriteOutcome(const base::Result<std::optional<SyncCommitResult>>& written) {
  if (!written) {
    const std::string code = codeOf(written.error());
    // These three codes all mean that another writer got ahead, so the editor sees one conflict
    // code; other errors pass through unchanged.
    if (code == "MEMORY_STALE_REFERENCE" || code == "MEMORY_SYNC_FENCED" || code == "MEMORY_SYNC_LEASE_LOST") {
      return fail("MEMORY_DOCUMENT_CONFLICT");
    }
    return base::Unexpected(written.error());
  }
  // A write can also succeed as a call and still commit nothing; that must not be reported as
  // saved.
  if (!written->has_value() || (*written)->Outcome == "fenced" || (*written)->Outcome == "lease_lost") {
    return fail("MEMORY_DOCUMENT_CONFLICT");
  }
  return {};
}

struct loadedScope {
  std::string scope;
  std::shared_ptr<const LocalDirStore> store;
  SyncLocalState state;
};

// Resolves and re-checks the scope, migrates an earlier layout once and loads the state.
base::Result<loadedScope> loadForWrite(Manager& m, std::string_view binding) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  // Checked after the load, so a switch of scope during the migration or the read is caught before
  // the state is used.
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  return loadedScope{std::move(scope), std::move(store), std::move(state)};
}

// Reads the document back after a write, so the caller receives the new source revision to base
// its next edit on. Passing a non-blank scope skips the migration in LoadRenderedDocument, which
// both callers have already run.
base::Result<DocumentSaveResult> reloaded(Manager& m, std::string_view scope, bool restored) {
  MOLVEK_ASSIGN_OR_RETURN(DocumentLoadResult load, LoadRenderedDocument(m, scope, false));
  return DocumentSaveResult{.scope_id = load.scope_id,
                            .text = load.text,
                            .revision = load.revision,
                            .source_revision = load.source_revision,
                            .can_restore_previous = load.can_restore_previous,
                            .restored = restored};
}

// Common write settings of save and restore. The base revision is passed on as the expected one,
// because it can still change after the caller's own comparison.
base::Result<std::optional<SyncCommitResult>> writeDocument(Manager& m, const base::Context& ctx,
                                                            const std::string& scope, const std::string& base,
                                                            const buildStep& build) {
  return SyncWrite(m, ctx, scope,
                   {.AllowPaused = false,
                    .ExpectedSourceRevision = base,
                    .GovernanceTicket = std::nullopt,
                    .PreservePreviousVersion = true},
                   build);
}

}  // namespace

// The merge searches for statements in this normalised form, so anchor offsets refer to it and not
// to the text the caller passed.
std::string normalizeDocumentText(std::string_view text) {
  return std::string(jsTrim(normalizeMemoryText(text)));
}

// Cuts the normalised text at blank lines and returns the trimmed, non-empty pieces in order;
// blank input gives no blocks.
std::vector<std::string> splitDocumentBlocks(std::string_view text) {
  const std::string norm = normalizeDocumentText(text);
  std::vector<std::string> out;
  const std::string_view s = norm;
  std::size_t start = 0;
  auto push = [&](std::string_view piece) {
    piece = jsTrim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t end = separatorEnd(s, i);
    if (end == std::string_view::npos) continue;
    push(s.substr(start, i - start));
    start = end;
    // The loop's own increment then lands on end, the first character after the separator.
    i = end - 1;
  }
  if (start < s.size()) push(s.substr(start));
  return out;
}

// Only items of kind "state" can expire, and they do so at the very millisecond of stale_after_ms.
// A null or missing value never expires.
bool isExpiredJSItem(const jsObj& item, double now_ms) {
  const jsValue* kind = item.get("kind");
  if (kind == nullptr || !kind->isString() || kind->asString() != "state") return false;
  const jsValue* stale = item.get("stale_after_ms");
  return stale != nullptr && stale->isNumber() && stale->asNumber() <= now_ms;
}

base::Result<std::string> renderItemsFromContent(const std::string* content, double now_ms) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> items, parseRawItemsObject(content));
  std::string out;
  for (const jsObj& item : items) {
    if (isExpiredJSItem(item, now_ms)) continue;
    const std::string statement = itemStatement(item);
    if (statement.empty()) continue;
    // The blank line between statements is what lets splitDocumentBlocks and the anchor checks
    // tell the items apart again on save.
    if (!out.empty()) out += "\n\n";
    out += statement;
  }
  return out;
}

// Builds the item for a paragraph that no old item could take. Its kind is "preference", so
// isExpiredJSItem never hides it.
jsObj newManualMemoryItem(std::string_view statement, double now_ms) {
  const std::string text(jsTrim(statement));
  std::string collapsed;
  collapsed.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Runs of whitespace become one space for the key only, so "Likes  tea" and "Likes\ntea" share
    // a semantic key while the stored text keeps its own line breaks.
    if (reSpace(text[i])) {
      while (i < text.size() && reSpace(text[i])) ++i;
      collapsed += ' ';
    } else {
      collapsed += text[i++];
    }
  }
  jsObj applicability;
  applicability.append("project_keys", jsValue(jsArray{}));
  jsObj provenance;
  provenance.append("source", "owner_user");
  provenance.append("task_ids", jsValue(jsArray{}));
  provenance.append("conversation_refs", jsValue(jsArray{}));
  jsObj item;
  item.append("id", newUUID());
  item.append("lineage_id", newUUID());
  // The key is derived from the text, unlike the two fresh ids above: the same statement entered
  // twice gives two ids but one semantic_key. It keeps the first 24 hex digits of the hash, that
  // is 96 bits.
  item.append("semantic_key", "manual:" + sha256Hex(jsTrim(collapsed)).substr(0, 24));
  item.append("kind", "preference");
  item.append("value", text);
  item.append("statement", text);
  item.append("applicability", jsValue(std::move(applicability)));
  item.append("confidence", 1);
  item.append("observed_at_ms", now_ms);
  item.append("updated_at_ms", now_ms);
  item.append("stale_after_ms", nullptr);
  item.append("provenance", jsValue(std::move(provenance)));
  return item;
}

// Works in three passes: unchanged paragraphs become anchors, the text between anchors is matched
// to the old items that stood there, and the output is then built in text order. An old visible
// item that ends up with neither an anchor nor a block is left out, which is how deleting a
// paragraph removes its item.
base::Result<std::vector<jsObj>> mergeDocumentItems(const std::vector<jsObj>& old_items, std::string_view edited,
                                                    double now_ms) {
  const std::string text = normalizeDocumentText(edited);
  std::vector<const jsObj*> visible;
  std::vector<const jsObj*> expired;
  for (const jsObj& item : old_items) (isExpiredJSItem(item, now_ms) ? expired : visible).push_back(&item);
  // An empty text clears everything, expired items included; SaveDocument asks for confirmation
  // before it gets this far.
  if (text.empty()) return std::vector<jsObj>{};

  const std::vector<docAnchor> anchors = stableDocumentAnchors(visible, text);
  constexpr std::ptrdiff_t kNone = -1;
  // A stretch of text before, between or after anchors, with the old indexes of the anchors on
  // either side. The view points into the local text, which must outlive the gaps.
  struct docGap {
    std::string_view text;
    std::ptrdiff_t previousOldIndex;
    std::ptrdiff_t nextOldIndex;
    std::vector<std::size_t> assigned;
  };
  std::vector<docGap> gaps;
  std::size_t from = 0;
  std::ptrdiff_t previous = kNone;
  const std::string_view all = text;
  for (const docAnchor& a : anchors) {
    gaps.push_back({all.substr(from, a.start - from), previous, static_cast<std::ptrdiff_t>(a.oldIndex), {}});
    from = a.end;
    previous = static_cast<std::ptrdiff_t>(a.oldIndex);
  }
  // The stretch after the last anchor, so there is always one gap more than there are anchors.
  // With no anchors it holds the whole text.
  gaps.push_back({all.substr(from), previous, kNone, {}});

  std::vector<bool> available(visible.size(), true);
  for (const docAnchor& a : anchors) available[a.oldIndex] = false;
  std::vector<std::size_t> deferred;
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    docGap& gap = gaps[g];
    // A gap with no text claims nothing. For items A, B, C and the text "A\n\nC", the middle gap
    // is blank, so B stays unassigned and disappears.
    if (jsTrim(gap.text).empty()) continue;
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const auto idx = static_cast<std::ptrdiff_t>(i);
      // A gap may take only unused items whose old index lies strictly between those of its two
      // anchors; kNone leaves that side open.
      if (!available[i] || (gap.previousOldIndex != kNone && idx <= gap.previousOldIndex) ||
          (gap.nextOldIndex != kNone && idx >= gap.nextOldIndex)) {
        continue;
      }
      gap.assigned.push_back(i);
    }
    // No old item stood here, for instance because paragraphs were reordered. For items A, B, C
    // and the text "C\n\nX\n\nA", the gap with X would need an index above 2 and below 0.
    if (gap.assigned.empty()) {
      deferred.push_back(g);
    } else {
      for (std::size_t i : gap.assigned) available[i] = false;
    }
  }
  // Deferred gaps choose only after every other gap has claimed its items, so they cannot take one
  // that a neighbouring edit matches by position. In the example above, X then takes over B.
  for (std::size_t g : deferred) {
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (available[i]) left.push_back(i);
    }
    if (left.empty()) break;
    // Takes one leftover item per paragraph at most: two paragraphs with one item left give k = 1,
    // and the second paragraph becomes a manual item.
    const std::size_t k = std::min(std::max<std::size_t>(splitDocumentBlocks(gaps[g].text).size(), 1), left.size());
    for (std::size_t j = 0; j < k; ++j) {
      gaps[g].assigned.push_back(left[j]);
      available[left[j]] = false;
    }
  }

  std::vector<jsObj> out;
  for (const docGap& gap : gaps) {
    std::vector<const jsObj*> assigned;
    for (std::size_t i : gap.assigned) assigned.push_back(visible[i]);
    const std::vector<std::string> blocks = gapBlocks(gap.text, assigned);
    // Items and blocks are paired in order. Surplus items are dropped, surplus blocks become new
    // manual items below.
    const std::size_t kept = std::min(assigned.size(), blocks.size());
    for (std::size_t j = 0; j < kept; ++j) {
      // Starting from a copy keeps the item's id, lineage_id, provenance and other members; only
      // the text and the update time change.
      jsObj item = *assigned[j];
      setMember(item, "value", jsValue(blocks[j]));
      setMember(item, "statement", jsValue(blocks[j]));
      setMember(item, "updated_at_ms", jsValue(now_ms));
      out.push_back(std::move(item));
    }
    for (std::size_t j = kept; j < blocks.size(); ++j) out.push_back(newManualMemoryItem(blocks[j], now_ms));
    // The anchor that closes this gap follows with its item untouched, so unchanged paragraphs
    // keep their updated_at_ms.
    if (gap.nextOldIndex != kNone) out.push_back(*visible[static_cast<std::size_t>(gap.nextOldIndex)]);
    // Exactly kDocumentMaxItems is still accepted. The expired items appended below are not part
    // of this count.
    if (out.size() > kDocumentMaxItems) return fail("MEMORY_DOCUMENT_TOO_LARGE");
  }
  // Expired items were not in the text the user edited, so their absence from it must not delete
  // them.
  for (const jsObj* item : expired) out.push_back(*item);
  return out;
}

base::Result<std::optional<std::string>> serializeItemsObject(const std::vector<jsObj>& items) {
  if (items.empty()) return std::optional<std::string>();
  jsArray list(items.begin(), items.end());
  jsObj root;
  root.append("schema_version", 1);
  root.append("items", jsValue(std::move(list)));
  std::string content;
  jsWrite(content, root);
  // Measures the whole JSON, not just the statements, so a text that passed the length check in
  // SaveDocument can still be refused here.
  if (utf16Len(content) > kDocumentMaxUTF16) return fail("MEMORY_DOCUMENT_TOO_LARGE");
  return std::optional<std::string>(std::move(content));
}

// Leaves the other objects as they are and swaps in the new content for object_id; without content
// the object is simply removed.
std::vector<SyncObject> replaceSyncObject(const std::vector<SyncObject>& objects, std::string_view object_id,
                                          const std::optional<std::string>& content) {
  std::vector<SyncObject> out;
  out.reserve(objects.size() + 1);
  for (const SyncObject& o : objects) {
    if (o.ObjectID != object_id) out.push_back(o);
  }
  if (content) out.push_back({std::string(object_id), *content});
  return canonicalSyncObjects(out);
}

// Goes straight to the store without loading the state, since the document it deals with is the
// one that cannot be read.
base::Result<std::string> MoveCorruptDocumentAside(Manager& m, std::string_view binding) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  return store->MoveCorruptDocumentAside();
}

base::Result<DocumentLoadResult> LoadRenderedDocument(Manager& m, std::string_view binding, bool include_previous) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  // Only a call without an explicit binding migrates here.
  if (jsTrim(binding).empty()) MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(LocalReadResult read, store->ReadDocument(true));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  const SyncObject* items = firstItemsObject(state.Objects);
  // items points into state.Objects, so state has to stay alive until the rendering is done. Null
  // stands for a scope with no items object.
  MOLVEK_ASSIGN_OR_RETURN(std::string text, renderItemsFromContent(items ? &items->Content : nullptr, nowMS()));
  DocumentLoadResult out{.scope_id = scope,
                         .text = std::move(text),
                         .revision = state.LocalRevision,
                         .source_revision = state.SourceRevision,
                         .can_restore_previous = read.can_restore_previous,
                         .document = std::move(read.document),
                         .previous = {}};
  if (include_previous) out.previous = std::move(read.previous);
  return out;
}

base::Result<DocumentSaveResult> SaveDocument(Manager& m, const base::Context& ctx, const SaveDocumentRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(loadedScope loaded, loadForWrite(m, req.ScopeBinding));
  const std::string text = normalizeDocumentText(req.Text);
  if (utf16Len(text) > kDocumentMaxUTF16) return fail("MEMORY_DOCUMENT_TOO_LARGE");
  if (hasConflictMarker(text)) return fail("MEMORY_DOCUMENT_UNRESOLVED_CONFLICT");
  const SyncObject* items = firstItemsObject(loaded.state.Objects);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> current, parseRawItemsObject(items ? &items->Content : nullptr));
  // Counts expired items too: a scope that renders as an empty text still needs AllowEmpty when it
  // holds any, because saving would remove them.
  if (text.empty() && !current.empty() && !req.AllowEmpty) {
    return fail("MEMORY_DOCUMENT_EMPTY_CONFIRMATION_REQUIRED");
  }
  // Refuses an outdated edit before a write is started; SyncWrite receives the same base revision
  // for changes that happen later.
  if (req.BaseSourceRevision != loaded.state.SourceRevision) return fail("MEMORY_DOCUMENT_CONFLICT");
  const std::string& scope = loaded.scope;
  auto build = [&](const SyncSnapshot& snap) -> base::Result<std::optional<SyncWritePlan>> {
    // A sign-in change can move the active scope while the write waits for its turn.
    MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
    // Merges against the snapshot handed to the write, not against the items parsed above, which
    // served only for the checks.
    const SyncObject* obj = firstItemsObject(snap.Objects);
    MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> old, parseRawItemsObject(obj ? &obj->Content : nullptr));
    MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> merged, mergeDocumentItems(old, text, nowMS()));
    MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> content, serializeItemsObject(merged));
    return std::optional<SyncWritePlan>(SyncWritePlan{
        .Kind = "replace", .Objects = replaceSyncObject(snap.Objects, kItemsObjectID, content), .Control = {}});
  };
  MOLVEK_RETURN_IF_ERROR(documentWriteOutcome(writeDocument(m, ctx, scope, req.BaseSourceRevision, build)));
  return reloaded(m, scope, false);
}

base::Result<DocumentSaveResult> RestorePreviousDocument(Manager& m, const base::Context& ctx,
                                                         const RestoreDocumentRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, req.ScopeBinding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  MOLVEK_ASSIGN_OR_RETURN(LocalReadResult read, store->ReadDocument(true));
  // Both conditions are needed: the store must offer a restore, and there must be content to
  // restore from.
  if (!read.can_restore_previous || read.previous.view().empty()) return fail("MEMORY_PREVIOUS_VERSION_MISSING");
  if (req.BaseSourceRevision != state.SourceRevision) return fail("MEMORY_DOCUMENT_CONFLICT");
  auto previous = jsParse(read.previous.view());
  if (!previous) return fail("MEMORY_PREVIOUS_VERSION_CORRUPT");
  // Stays unset when the previous version parses but holds no items text. The restore then removes
  // the items object, returning the scope to having none.
  std::optional<std::string> content;
  if (previous->isObject()) {
    const jsValue* objects = previous->asObject().get("objects");
    if (objects != nullptr && objects->isObject()) {
      const jsValue* items = objects->asObject().get(kItemsObjectID);
      if (items != nullptr && items->isString()) content = items->asString();
    }
  }
  // Puts the old items text back verbatim, without a merge, while the other objects come from the
  // current snapshot.
  auto build = [&](const SyncSnapshot& snap) -> base::Result<std::optional<SyncWritePlan>> {
    MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
    return std::optional<SyncWritePlan>(SyncWritePlan{
        .Kind = "replace", .Objects = replaceSyncObject(snap.Objects, kItemsObjectID, content), .Control = {}});
  };
  MOLVEK_RETURN_IF_ERROR(documentWriteOutcome(writeDocument(m, ctx, scope, req.BaseSourceRevision, build)));
  return reloaded(m, scope, true);
}

bool isMemoryPrefEnabled(Manager& m, std::string_view scope) {
  if (std::shared_ptr<CloudSyncClient> cloud = Manager::CloudSync(&m)) return cloud->switchedOn(scope);
  std::function<bool(std::string_view)> local = m.localSwitch();
  // With neither a cloud client nor a local switch set, memory counts as switched on.
  return !local || local(scope);
}

base::Result<ScopedMemorySyncStatus> LoadSyncStatus(Manager& m, std::string_view binding) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  // A write that waits for another holder's lease says so rather than "synced".
  const SyncStatus status =
      syncStatus(state, isMemoryPrefEnabled(m, scope), m.leaseWaiters().waiting(scope) ? "waiting" : "");
  std::shared_ptr<CloudSyncClient> cloud = Manager::CloudSync(&m);
  ScopedMemorySyncStatus out{.scope_id = scope,
                             .authenticated = cloud && cloud->isAuthenticated(),
                             .state = status.State,
                             .pending = status.Pending,
                             .local_revision = status.LocalRevision,
                             .remote_revision = std::nullopt,
                             .error = status.Error,
                             .cleanup_operation_id = {}};
  // This is the id that RetryControlledCleanup expects; it stays empty when nothing is pending.
  if (state.Governance && state.Governance->CleanupPending) out.cleanup_operation_id = state.Governance->ControlID;
  return out;
}

base::Result<ScopedMemorySyncStatus> SynchronizeNow(Manager& m, const base::Context& ctx, std::string_view binding) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  std::shared_ptr<CloudSyncClient> cloud = Manager::CloudSync(&m);
  // Without a signed-in client there is nothing to exchange, so the call falls back to the local
  // status instead of failing.
  if (!cloud || !cloud->isAuthenticated()) return LoadSyncStatus(m, scope);
  MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(SyncStatus synced, SynchronizeScope(m, ctx, scope));
  // Loaded after the synchronisation, which may have changed the governance marker.
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  if (state.Governance && state.Governance->CleanupPending) {
    // Whether the clean-up is still owed shows in the status below.
    (void)RetryControlledCleanup(m, ctx, scope, state.Governance->ControlID);
  }
  MOLVEK_ASSIGN_OR_RETURN(ScopedMemorySyncStatus out, LoadSyncStatus(m, scope));
  // The synchronisation's own "waiting" replaces the state just loaded, except that a clean-up
  // still pending takes precedence.
  if (synced.State == "waiting" && out.state != "cleanup_pending") out.state = "waiting";
  return out;
}

base::Result<MemoryOperationReceipt> RetryControlledCleanup(Manager& m, const base::Context& ctx,
                                                            std::string_view binding, std::string_view operation_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, binding));
  if (!validUUID(operation_id)) return fail("MEMORY_INVALID_CONTROL");
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, store->LoadLocal());
  // The marker holds one operation. If it is gone or names another one, the caller's id is
  // outdated and must not finish somebody else's clean-up.
  if (!state.Governance || state.Governance->ControlID != operation_id) return fail("MEMORY_OPERATION_SUPERSEDED");
  // Comes before the clean-up: if invalidating fails, the function returns without having called
  // completeGovernanceCleanup.
  MOLVEK_RETURN_IF_ERROR(m.govFor("")->invalidateScope(scope));
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  LocalGovernanceCleanupRequest cleanup{.schema_version = 1,
                                        .scope_binding = scope,
                                        .operation_id = std::string(operation_id),
                                        .operation = state.Governance->Control,
                                        .removed_facts = {},
                                        .suppress_semantic_keys = {}};
  MOLVEK_ASSIGN_OR_RETURN(LocalGovernanceCleanupResult cleaned, completeGovernanceCleanup(m, ctx, *store, cleanup));
  // A clean-up that did not finish is not an error; the status "cleanup_pending" tells the caller
  // to try again with the same operation_id.
  return MemoryOperationReceipt{.scope_id = scope,
                                .operation_id = std::string(operation_id),
                                .operation = cleaned.operation,
                                .status = cleaned.cleaned ? "committed" : "cleanup_pending",
                                .source_revision = cleaned.source_revision,
                                .changed_ranges = 0,
                                .context_reset = true};
}

namespace {

// Adds the synchronisation status to a finished operation. The result of the synchronisation is
// ignored, so being offline does not turn a change already made into an error, but a failure to
// load the status is returned.
base::Result<MemoryControlResult> completed(Manager& m, const base::Context& ctx, MemoryOperationReceipt receipt) {
  (void)SynchronizeNow(m, ctx, receipt.scope_id);
  MOLVEK_ASSIGN_OR_RETURN(ScopedMemorySyncStatus status, LoadSyncStatus(m, receipt.scope_id));
  return MemoryControlResult{.status = "completed", .receipt = std::move(receipt), .synchronization = std::move(status)};
}

}  // namespace

base::Result<MemoryControlResult> ApplyGovernanceHTTP(Manager& m, const base::Context& ctx,
                                                      const ControlledChangeRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(controlledChangeResult out, ApplyControlledChange(m, ctx, req, nullptr));
  // A missing receipt is treated like a cancellation, which also guards the dereference below. No
  // synchronisation is started in that case.
  if (out.cancelled || !out.receipt) return MemoryControlResult{.status = "cancelled", .receipt = {}, .synchronization = {}};
  return completed(m, ctx, std::move(*out.receipt));
}

base::Result<MemoryControlResult> RetryGovernanceCleanupHTTP(Manager& m, const base::Context& ctx,
                                                             std::string_view scope, std::string_view operation_id) {
  MOLVEK_ASSIGN_OR_RETURN(MemoryOperationReceipt receipt, RetryControlledCleanup(m, ctx, scope, operation_id));
  // The receipt may still say "cleanup_pending" while the outer status is "completed";
  // SynchronizeNow then gives the clean-up one more try.
  return completed(m, ctx, std::move(receipt));
}

}  // namespace molvek::memory
