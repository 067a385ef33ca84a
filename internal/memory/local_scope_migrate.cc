/*
 * Merges the durable memory of several source roots into one target root as a journaled
 * transaction. The journal and the target are read first, so that an interrupted run can be
 * settled; then the sources not yet recorded as done are snapshotted and merged in memory. The
 * merged candidate is written only after a "prepared" journal entry, and only if a second read
 * under the target's lock still matches the revision and fingerprint taken earlier. Entries for
 * "committed" and "completed" follow. The journal holds the target's revision before the write and
 * the one expected after it, which is how a later run tells how far an earlier one got.
 */
#include "internal/memory/local_scope_migrate.h"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"

namespace molvek::memory {

// Empty by default, so each call site tests it first; calling an empty std::function throws.
std::function<void(std::string_view status)> afterScopeMigrationStep = nullptr;

namespace {

// The one object id whose differing contents are merged item by item; a difference under another
// id is a conflict.
constexpr std::string_view kItems = "personal-memory:items:v2";
// The order matters: buildLegacyDoc appends the files in this order to the text it hashes, so
// reordering the list changes revisions.
const char* const kLegacyNames[] = {"user.md", "project.md", "feedback.md", "reference.md"};

// Returns a bare std::unexpected, so one helper serves functions with different Result types.
std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

bool blankText(std::string_view s) { return jsTrim(s).empty(); }

// isCurrent picks the valid half: current when true; files, governance and memorySync when false.
// updatedAt and the identifying fields are filled in both cases.
struct scopeSnapshot {
  std::string scopeID;
  std::string skillsRoot;
  bool isCurrent = false;
  doc current;
  std::map<std::string, std::string> files;
  std::optional<jsObj> governance;
  std::optional<jsObj> memorySync;
  std::string updatedAt;
};

// The target in whichever layout it was found. Read the revision through revision(), because the
// member for the other layout is left default.
struct targetSnapshot {
  bool isCurrent = true;
  doc current;
  legacyDoc legacy;
  const std::string& revision() const { return isCurrent ? current.revision : legacy.revision; }
};

// The parsed journal. readScopeJournal accepts it only when the last three strings are 64
// lowercase hex digits, so code that holds one may compare them without checking again.
struct scopeJournal {
  std::string status;
  std::vector<std::string> sourceScopeIDs;
  std::string sourceFingerprint, targetBeforeRevision, candidateRevision;
};

// Read from a file that must be a plain file: absent, or its text. written_here as for
// assertRegularFile.
base::Result<std::optional<std::string>> readScopeRegularText(const std::string& path, bool written_here = true) {
  auto regular = assertRegularFile(path, written_here);
  if (!regular) {
    // The two path-shape errors become one unsafe-path code; other failures of the check are
    // reported as the host being unavailable.
    const std::string code = codeOf(regular.error());
    if (code == "MEMORY_STORE_SYMLINK" || code == "MEMORY_STORE_INVALID_FILE") {
      return fail("MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
    }
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  if (!*regular) return std::optional<std::string>();
  auto text = readText(path);
  if (!text) {
    // The file can vanish between the check above and this read; that counts as absent, not as an
    // error.
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  return std::optional<std::string>(std::move(*text));
}

// Returns only the files that exist, keyed by name. Texts are normalized here, so later
// comparisons between scopes work on normalized text.
base::Result<std::map<std::string, std::string>> readScopeLegacyFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const char* name : kLegacyNames) {
    MOLVEK_ASSIGN_OR_RETURN(auto text, readScopeRegularText(base::Join(root, ".claude/memory", name), false));
    if (text) out.emplace(name, normalizeMemoryText(*text));
  }
  return out;
}

// Blank files do not count: a map holding only user.md with a newline has no content.
bool filesHaveContent(const std::map<std::string, std::string>& files) {
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return !blankText(f.second); });
}

// Stricter than filesHaveContent about what is empty: one non-empty string is enough, so an items
// object with an empty list still counts as content.
bool docHasContent(const doc& d) {
  return std::any_of(d.objects.begin(), d.objects.end(), [](const objEntry& o) { return !o.content.empty(); });
}

// True only for a governance record whose operation is the string "clear". The merges pair it with
// a no-content test, since a scope that was cleared and then written to again is ordinary content.
bool clearedGovernance(const std::optional<jsObj>& gov) {
  if (!gov) return false;
  const jsValue* op = gov->get("operation");
  return op != nullptr && op->isString() && op->asString() == "clear";
}

// Strictly later by RFC 3339 time; an unreadable text is the zero time.
bool later(std::string_view candidate, std::string_view current) {
  auto t = [](std::string_view s) { return base::ParseRFC3339(s).value_or(base::SysTime{}); };
  return t(candidate) > t(current);
}

// Builds an earlier-layout document from loose parts. The order of the appends is part of the
// result, because the serialized text is what gets hashed.
legacyDoc buildLegacyDoc(const std::map<std::string, std::string>& files, const std::string& updated_at,
                         const std::optional<jsObj>& governance, const std::optional<jsObj>& sync) {
  legacyDoc l;
  l.files = files;
  l.sourceRevision = computeLegacySourceRevision(std::nullopt, files);
  l.updatedAt = updated_at;
  l.governance = governance;
  l.memorySync = sync;
  jsObj scope;
  scope.append("agentId", nullptr);
  jsObj fileObj;
  // Walks the fixed name list, not the map: the map would yield feedback.md first, the list yields
  // user.md first.
  for (const char* name : kLegacyNames) {
    if (auto it = files.find(name); it != files.end()) fileObj.append(name, it->second);
  }
  jsObj o;
  o.append("schemaVersion", 1);
  o.append("scope", jsValue(std::move(scope)));
  o.append("files", jsValue(std::move(fileObj)));
  o.append("sourceRevision", l.sourceRevision);
  o.append("summary", nullptr);
  o.append("updatedAt", updated_at);
  std::string text;
  jsWrite(text, o);
  // Hashed before revision, governance and memorySync are appended, so the revision covers the
  // files, sourceRevision and updatedAt but not those three.
  l.revision = sha256Hex(text);
  o.append("revision", l.revision);
  if (governance) o.append("governance", jsValue(*governance));
  if (sync) o.append("memorySync", jsValue(*sync));
  l.raw = std::move(o);
  return l;
}

// Takes the file lock just for this load. Code that already holds the lock for this root must call
// the store directly, as readScopeTarget does when locked is true.
base::Result<anyDurable> loadDurableAt(const std::string& root) {
  LocalDirStore store{.root = root, .scopeBinding = ""};
  auto lock = fileLock(store.durableFile());
  return store.loadAnyDurable();
}

// Reads the target in its present layout. Pass locked as true only while holding the lock on the
// target's durable file; it skips taking that lock a second time.
base::Result<targetSnapshot> readScopeTarget(const std::string& root, bool locked) {
  LocalDirStore store{.root = root, .scopeBinding = ""};
  MOLVEK_ASSIGN_OR_RETURN(anyDurable any, locked ? store.loadAnyDurable() : loadDurableAt(root));
  targetSnapshot t;
  if (any.legacy) {
    t.isCurrent = false;
    t.legacy = std::move(*any.legacy);
    return t;
  }
  t.current = std::move(*any.current);
  // A current document with objects, governance or sync state wins outright; the Markdown files
  // are looked at only when it has none of these.
  if (docHasContent(t.current) || t.current.governance || t.current.memorySync) return t;
  MOLVEK_ASSIGN_OR_RETURN(auto files, readScopeLegacyFiles(root));
  if (filesHaveContent(files)) {
    t.isCurrent = false;
    t.legacy = buildLegacyDoc(files, nowISO(), std::nullopt, std::nullopt);
  }
  return t;
}

// Stands in for a source with nothing to move. It keeps the scope id, so the scope is still
// journaled as done and is skipped by runs after completion, even if content appears there later.
scopeSnapshot emptySource(const LocalScopeSource& s) {
  return scopeSnapshot{.scopeID = s.scope_id, .skillsRoot = s.root, .updatedAt = nowISO()};
}

// Gives nullopt when the source has nothing to move. The order of preference is the earlier-layout
// document, then a current document that holds something, then the Markdown files.
base::Result<std::optional<scopeSnapshot>> readScopeSource(const LocalScopeSource& src) {
  MOLVEK_ASSIGN_OR_RETURN(anyDurable any, loadDurableAt(src.root));
  scopeSnapshot s{.scopeID = src.scope_id, .skillsRoot = src.root};
  if (any.legacy) {
    // A cleared scope has no text but does have governance, and that record must travel; hence
    // both tests.
    if (!filesHaveContent(any.legacy->files) && !any.legacy->governance) return std::optional<scopeSnapshot>();
    s.files = any.legacy->files;
    s.governance = any.legacy->governance;
    s.memorySync = any.legacy->memorySync;
    s.updatedAt = any.legacy->updatedAt;
    return std::optional<scopeSnapshot>(std::move(s));
  }
  if (docHasContent(*any.current) || any.current->governance || any.current->memorySync) {
    s.isCurrent = true;
    // Copied before the document is moved from on the next line.
    s.updatedAt = any.current->updatedAt;
    s.current = std::move(*any.current);
    return std::optional<scopeSnapshot>(std::move(s));
  }
  MOLVEK_ASSIGN_OR_RETURN(auto files, readScopeLegacyFiles(src.root));
  if (!filesHaveContent(files)) return std::optional<scopeSnapshot>();
  s.files = std::move(files);
  s.updatedAt = nowISO();
  return std::optional<scopeSnapshot>(std::move(s));
}

// Hashes scope id, kind and revision of each snapshot, in the order given. updatedAt is left out:
// empty and Markdown sources get the current time at each read, which would make two reads of
// unchanged files differ.
std::string computeSourcesFingerprint(const std::vector<scopeSnapshot>& sources) {
  jsArray list;
  for (const scopeSnapshot& s : sources) {
    jsObj o;
    o.append("scopeId", s.scopeID);
    o.append("kind", s.isCurrent ? "current" : "legacy");
    o.append("revision", s.isCurrent ? s.current.revision : computeLegacySourceRevision(std::nullopt, s.files));
    list.emplace_back(std::move(o));
  }
  std::string text;
  jsWrite(text, jsValue(std::move(list)));
  return sha256Hex(text);
}

// No journal gives nullopt; a journal that fails a shape check is an error, not a fresh start,
// since ignoring it could hide a half-done run.
base::Result<std::optional<scopeJournal>> readScopeJournal(const std::string& root) {
  MOLVEK_ASSIGN_OR_RETURN(auto text, readScopeRegularText(base::Join(root, std::string(kScopeJournalRel))));
  if (!text) return std::optional<scopeJournal>();
  auto v = jsParse(*text);
  auto corrupt = [] { return fail("MEMORY_SCOPE_MIGRATION_JOURNAL_CORRUPT"); };
  if (!v || !v->isObject()) return corrupt();
  const jsObj& o = v->asObject();
  const jsValue* version = o.get("version");
  if (version == nullptr || !version->isNumber() || version->asNumber() != 1) return corrupt();
  scopeJournal j;
  const auto status = jsStr(*v, "status");
  if (!status || (*status != "prepared" && *status != "committed" && *status != "completed" && *status != "failed")) {
    return corrupt();
  }
  j.status = std::string(*status);
  const jsValue* ids = o.get("sourceScopeIds");
  if (ids == nullptr || !ids->isArray()) return corrupt();
  for (const jsValue& id : ids->asArray()) {
    if (!id.isString()) return corrupt();
    j.sourceScopeIDs.push_back(id.asString());
  }
  for (auto [key, out] : {std::pair{"sourceFingerprint", &j.sourceFingerprint},
                          std::pair{"targetBeforeRevision", &j.targetBeforeRevision},
                          std::pair{"candidateRevision", &j.candidateRevision}}) {
    const auto s = jsStr(*v, key);
    if (!s || !isLowerHex64(*s)) return corrupt();
    *out = std::string(*s);
  }
  return std::optional<scopeJournal>(std::move(j));
}

// Replaces the journal with one new entry. The hook runs only after the write succeeded, so a
// status seen by the hook is already on disk.
base::Status writeScopeJournal(const std::string& root, std::string_view status, std::vector<std::string> ids,
                               std::string_view fingerprint, std::string_view before, std::string_view candidate,
                               std::string_view error_code = "") {
  // The ids are a by-value copy, so sorting them leaves the caller's list, and the source order
  // behind the fingerprint, as they were.
  std::sort(ids.begin(), ids.end());
  jsArray list(ids.begin(), ids.end());
  const std::string now = nowISO();
  jsObj o;
  o.append("version", 1);
  o.append("status", status);
  o.append("sourceScopeIds", jsValue(std::move(list)));
  o.append("sourceFingerprint", fingerprint);
  o.append("targetBeforeRevision", before);
  o.append("candidateRevision", candidate);
  o.append("updatedAt", now);
  if (status == "completed") o.append("completedAt", now);
  if (!error_code.empty()) o.append("errorCode", error_code);
  MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(base::Join(root, std::string(kScopeJournalRel)), jsValue(std::move(o))));
  if (afterScopeMigrationStep) afterScopeMigrationStep(status);
  return {};
}

// One bad item rejects the whole object, so a merge never drops an item silently.
base::Result<std::vector<jsObj>> parseScopeItemsObject(std::string_view content) {
  auto invalid = [] { return fail("MEMORY_SCOPE_MIGRATION_INVALID_ITEMS"); };
  auto v = jsParse(content);
  if (!v || !v->isObject()) return invalid();
  const jsValue* version = v->asObject().get("schema_version");
  const jsValue* items = v->asObject().get("items");
  if (version == nullptr || !version->isNumber() || version->asNumber() != 1 || items == nullptr ||
      !items->isArray()) {
    return invalid();
  }
  std::vector<jsObj> out;
  for (const jsValue& item : items->asArray()) {
    const auto id = jsStr(item, "id");
    if (!item.isObject() || !id || id->empty()) return invalid();
    memoryItem decoded;
    if (!rsDecodeText(jsText(item), decoded) || !validate(decoded)) return invalid();
    // Keeps the original JSON object, not the decoded form, which serves only as a check; the
    // merge therefore writes back what was stored.
    out.push_back(item.asObject());
  }
  return out;
}

// Union by id. Items a, b on the left and b, c on the right give a, b, c if both b objects are
// equal; if they differ, the result is a conflict.
base::Result<std::string> mergeScopeItemsObject(std::string_view left, std::string_view right) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> a, parseScopeItemsObject(left));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> b, parseScopeItemsObject(right));
  std::vector<std::pair<std::string, jsObj>> kept;
  for (std::vector<jsObj>* list : {&a, &b}) {
    for (jsObj& item : *list) {
      // The id is copied into its own string because the item may be moved into kept below.
      const std::string id(*jsStr(jsValue(item), "id"));
      auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == id; });
      if (it == kept.end()) {
        kept.emplace_back(id, std::move(item));
      } else if (!jsEqual(jsValue(it->second), jsValue(item))) {
        return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
      }
    }
  }
  // Sorting by id makes the output independent of which side an item came from.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return localeCmp(x.first, y.first) < 0; });
  jsArray items;
  for (auto& [id, item] : kept) items.emplace_back(std::move(item));
  jsObj root;
  root.append("schema_version", 1);
  root.append("items", jsValue(std::move(items)));
  std::string out;
  jsWrite(out, root);
  return out;
}

// An absent record or a non-string value reads as empty text, so it can still be compared.
std::string changedAt(const std::optional<jsObj>& gov) {
  if (!gov) return "";
  const jsValue* v = gov->get("changedAt");
  return v != nullptr && v->isString() ? v->asString() : "";
}

// Picks the scope with the greatest changedAt; on a tie the stable sort leaves the later one in
// the list last. The list must not be empty, because back() is taken from it.
template <class T>
const T& lastByChangedAt(std::vector<const T*> cleared) {
  std::stable_sort(cleared.begin(), cleared.end(), [](const T* a, const T* b) {
    return localeCmp(changedAt(a->governance), changedAt(b->governance)) < 0;
  });
  return *cleared.back();
}

// Merges current-layout sources into a copy of the target. There are three cases, tested in order:
// the target was cleared, some source was cleared, or neither.
base::Result<doc> mergeCurrentScopeDocs(const doc& target, const std::vector<const scopeSnapshot*>& sources) {
  doc out;
  out.objects = target.objects;
  out.governance = target.governance;
  out.memorySync = target.memorySync;
  std::string updated = target.updatedAt;
  // A cleared target stays cleared: the sources are ignored, so their content cannot bring back
  // what was cleared.
  if (clearedGovernance(target.governance) && !docHasContent(target)) {
    out.objects.clear();
    return out.normalized(updated);
  }
  std::vector<const doc*> cleared;
  for (const scopeSnapshot* s : sources) {
    if (clearedGovernance(s->current.governance) && !docHasContent(s->current)) cleared.push_back(&s->current);
  }
  if (!cleared.empty()) {
    // A clear in a source and live content or governance elsewhere contradict each other, and
    // neither side is chosen.
    if (docHasContent(target) || target.governance) return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
    std::optional<jsObj> sync = target.memorySync;
    for (const scopeSnapshot* s : sources) {
      // Matched by address, which holds because the snapshots stay in place during this call.
      if (std::find(cleared.begin(), cleared.end(), &s->current) != cleared.end()) continue;
      if (docHasContent(s->current) || s->current.governance) return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
      if (s->current.memorySync) {
        if (sync && !jsEqual(jsValue(*sync), jsValue(*s->current.memorySync))) {
          return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
        }
        sync = s->current.memorySync;
      }
    }
    out.objects.clear();
    out.governance = lastByChangedAt(cleared).governance;
    out.memorySync = sync;
    return out.normalized(updated);
  }
  for (const scopeSnapshot* s : sources) {
    // The result carries the latest time among target and sources.
    if (later(s->current.updatedAt, updated)) updated = s->current.updatedAt;
    for (const objEntry& o : s->current.objects) {
      auto held = std::find_if(out.objects.begin(), out.objects.end(), [&](const objEntry& e) { return e.id == o.id; });
      if (held == out.objects.end()) {
        out.objects.push_back(o);
      } else if (held->content != o.content) {
        if (o.id != kItems) return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
        MOLVEK_ASSIGN_OR_RETURN(held->content, mergeScopeItemsObject(held->content, o.content));
      }
    }
    // First one present wins: the target's, then the sources' in the order given.
    if (!out.governance) out.governance = s->current.governance;
    if (!out.memorySync) out.memorySync = s->current.memorySync;
  }
  out.objects = canonicalEntries(out.objects);
  return out.normalized(updated);
}

// The earlier-layout counterpart of mergeCurrentScopeDocs, with the same three cases but whole
// files as the unit: differing text under one name is a conflict, with no merging inside a file.
base::Result<legacyDoc> mergeLegacyScopeSnapshots(const legacyDoc& target, const std::vector<scopeSnapshot>& sources) {
  if (clearedGovernance(target.governance) && !filesHaveContent(target.files)) return target;
  std::map<std::string, std::string> files = target.files;
  std::string updated = target.updatedAt;
  std::optional<jsObj> gov = target.governance, sync = target.memorySync;
  std::vector<const scopeSnapshot*> cleared;
  for (const scopeSnapshot& s : sources) {
    if (!s.isCurrent && clearedGovernance(s.governance) && !filesHaveContent(s.files)) cleared.push_back(&s);
  }
  if (cleared.empty()) {
    for (const scopeSnapshot& s : sources) {
      if (s.isCurrent) return fail("MEMORY_SCOPE_MIGRATION_LEGACY_V2_CONFLICT");
      if (later(s.updatedAt, updated)) updated = s.updatedAt;
      for (const char* name : kLegacyNames) {
        auto it = s.files.find(name);
        if (it == s.files.end()) continue;
        // The same file in two scopes is fine only when the texts are equal. If the target and one
        // source both hold project.md with "x", it is kept once; "x" against "y" fails.
        if (auto held = files.find(name); held != files.end() && held->second != it->second) {
          return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
        }
        files[name] = it->second;
      }
      if (!gov) gov = s.governance;
      if (!sync) sync = s.memorySync;
    }
    return buildLegacyDoc(files, updated, gov, sync);
  }
  if (filesHaveContent(files)) return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
  for (const scopeSnapshot& s : sources) {
    const bool is_cleared = std::find(cleared.begin(), cleared.end(), &s) != cleared.end();
    // With a clear among the sources, the others may be present only if they are empty.
    if (s.isCurrent || (!is_cleared && filesHaveContent(s.files))) return fail("MEMORY_SCOPE_MIGRATION_CONFLICT");
  }
  // The result has no files and carries the most recent clear record.
  return buildLegacyDoc({}, target.updatedAt, lastByChangedAt(cleared).governance, std::nullopt);
}

struct candidate {
  bool isCurrent = true;
  doc current;
  legacyDoc legacy;
  const std::string& revision() const { return isCurrent ? current.revision : legacy.revision; }
};

// Chooses the layout of the result. An earlier-layout target keeps its layout. A current target
// takes current sources, or becomes an earlier-layout document if it is empty and the sources with
// something to move are all of that layout. Other mixtures are conflicts.
base::Result<candidate> mergeInto(const targetSnapshot& target, const std::vector<scopeSnapshot>& loaded) {
  candidate c;
  if (!target.isCurrent) {
    c.isCurrent = false;
    MOLVEK_ASSIGN_OR_RETURN(c.legacy, mergeLegacyScopeSnapshots(target.legacy, loaded));
    return c;
  }
  std::vector<const scopeSnapshot*> current;
  std::vector<scopeSnapshot> legacy;
  for (const scopeSnapshot& s : loaded) {
    if (s.isCurrent) {
      current.push_back(&s);
    } else if (filesHaveContent(s.files) || s.governance) {
      legacy.push_back(s);
    }
  }
  if (legacy.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(c.current, mergeCurrentScopeDocs(target.current, current));
    return c;
  }
  if (!current.empty() || docHasContent(target.current) || target.current.governance) {
    return fail("MEMORY_SCOPE_MIGRATION_LEGACY_V2_CONFLICT");
  }
  c.isCurrent = false;
  MOLVEK_ASSIGN_OR_RETURN(c.legacy, mergeLegacyScopeSnapshots(buildLegacyDoc({}, nowISO(), std::nullopt, std::nullopt),
                                                              legacy));
  return c;
}

// Gives exactly one snapshot per source, in the same order; both fingerprint computations rely on
// that. The first read that fails ends the whole call.
base::Result<std::vector<scopeSnapshot>> readSources(const std::vector<LocalScopeSource>& sources) {
  std::vector<scopeSnapshot> out;
  for (const LocalScopeSource& s : sources) {
    MOLVEK_ASSIGN_OR_RETURN(std::optional<scopeSnapshot> snap, readScopeSource(s));
    out.push_back(snap ? std::move(*snap) : emptySource(s));
  }
  return out;
}

// Under the target's file lock: the target and the sources as merged, then the candidate.
base::Status commitCandidate(const std::string& target_root, const std::vector<LocalScopeSource>& sources,
                             std::string_view before, std::string_view fingerprint, const candidate& c) {
  // The lock must be held from the re-read through the write. Otherwise another holder could
  // change the target after the comparison, and its change would be overwritten.
  LocalDirStore store{.root = target_root, .scopeBinding = ""};
  auto lock = fileLock(store.durableFile());
  MOLVEK_ASSIGN_OR_RETURN(targetSnapshot now, readScopeTarget(target_root, true));
  if (now.revision() != before) return fail("MEMORY_SCOPE_MIGRATION_TARGET_CHANGED");
  // The sources are read again because the candidate was merged from an earlier read; a source
  // changed since then would otherwise be journaled as done without its new content.
  MOLVEK_ASSIGN_OR_RETURN(std::vector<scopeSnapshot> again, readSources(sources));
  if (computeSourcesFingerprint(again) != fingerprint) return fail("MEMORY_SCOPE_MIGRATION_SOURCE_CHANGED");
  return writeJSONAtomically(store.durableFile(), c.isCurrent ? jsValue(c.current.toJS()) : jsValue(c.legacy.raw));
}

// The emptiness test comes first because front() on an empty view is undefined.
bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

base::Status MigratePersonalMemoryScope(std::string_view target_root_in, const std::vector<LocalScopeSource>& sources) {
  const std::string target_root(target_root_in);
  if (!absolute(target_root)) return fail("MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  for (const LocalScopeSource& s : sources) {
    // A blank scope id is refused because the journal identifies finished sources by id alone.
    if (blankText(s.scope_id) || !absolute(s.root)) return fail("MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  }
  MOLVEK_ASSIGN_OR_RETURN(std::optional<scopeJournal> journal, readScopeJournal(target_root));
  MOLVEK_ASSIGN_OR_RETURN(targetSnapshot target, readScopeTarget(target_root, false));
  const std::string r = target.revision();
  // Settles an interrupted run. Say the journal has before A and candidate B. If the target reads
  // B, the write landed and only the journal needs finishing. If it reads A, the write did not
  // land and the run starts over below. If it reads C, "prepared" cannot tell whether B was ever
  // written and fails, while "committed" proves it was, so C is a later change and is recorded as
  // the result.
  if (journal && (journal->status == "committed" || journal->status == "prepared")) {
    if (r == journal->candidateRevision) {
      return writeScopeJournal(target_root, "completed", journal->sourceScopeIDs, journal->sourceFingerprint,
                               journal->targetBeforeRevision, journal->candidateRevision);
    }
    if (r != journal->targetBeforeRevision) {
      if (journal->status == "prepared") return fail("MEMORY_SCOPE_MIGRATION_AMBIGUOUS_COMMIT");
      return writeScopeJournal(target_root, "completed", journal->sourceScopeIDs, journal->sourceFingerprint,
                               journal->targetBeforeRevision, r);
    }
  }
  std::vector<std::string> done;
  // Only a completed journal excuses a source from being read; after any other status all the
  // given sources are taken again.
  if (journal && journal->status == "completed") done = journal->sourceScopeIDs;
  std::vector<LocalScopeSource> pending;
  for (const LocalScopeSource& s : sources) {
    if (std::find(done.begin(), done.end(), s.scope_id) == done.end()) pending.push_back(s);
  }
  MOLVEK_ASSIGN_OR_RETURN(std::vector<scopeSnapshot> loaded, readSources(pending));
  // Happens only when no source is pending, so repeating a finished migration writes nothing.
  if (loaded.empty()) return {};
  const std::string fingerprint = computeSourcesFingerprint(loaded);
  std::vector<std::string> ids;
  for (const scopeSnapshot& s : loaded) ids.push_back(s.scopeID);
  auto merged = mergeInto(target, loaded);
  // No candidate exists yet, so the current revision fills both revision fields; the reader would
  // reject the journal if one were empty. A failure to write this entry is ignored so that the
  // merge error is the one returned.
  if (!merged) {
    (void)writeScopeJournal(target_root, "failed", ids, fingerprint, r, r, codeOf(merged.error()));
    return base::Unexpected(merged.error());
  }
  const std::string c = merged->revision();
  // Scopes finished earlier are carried along, since each entry replaces the journal and would
  // otherwise forget them.
  std::vector<std::string> journal_ids = done;
  journal_ids.insert(journal_ids.end(), ids.begin(), ids.end());
  // Must come before the durable write. A crash after that write then leaves the expected revision
  // on record, and the next run can recognize it.
  MOLVEK_RETURN_IF_ERROR(writeScopeJournal(target_root, "prepared", journal_ids, fingerprint, r, c));
  if (auto st = commitCandidate(target_root, pending, r, fingerprint, *merged); !st) {
    // An error does not prove that the write failed, so the target is read again; if it already
    // has the candidate's revision, the run finishes as a success.
    auto now = readScopeTarget(target_root, false);
    if (now && now->revision() == c) {
      (void)writeScopeJournal(target_root, "committed", journal_ids, fingerprint, r, c);
      return writeScopeJournal(target_root, "completed", journal_ids, fingerprint, r, c);
    }
    (void)writeScopeJournal(target_root, "failed", journal_ids, fingerprint, r, c, codeOf(st.error()));
    return st;
  }
  if (afterScopeMigrationStep) afterScopeMigrationStep("durable");
  MOLVEK_RETURN_IF_ERROR(writeScopeJournal(target_root, "committed", journal_ids, fingerprint, r, c));
  return writeScopeJournal(target_root, "completed", journal_ids, fingerprint, r, c);
}

base::Result<LocalMigrateScopeResult> LocalMigrateScope(Manager& m, const LocalMigrateScopeRequest& req) {
  // The request's default version is 0, so a request that never sets it is refused.
  if (req.schema_version != 1) return fail("MEMORY_SYNC_PROTOCOL_MISMATCH");
  // Migration works on local roots, so a hosted manager is turned away before any path is
  // considered.
  if (m.hosted()) return fail("MEMORY_LOCAL_UNAVAILABLE");
  // Only roots this engine keeps are read or written: the configured store's and the
  // accounts' own; a request cannot point the migration anywhere else.
  auto kept = [&m](std::string_view root) { return absolute(root) && m.rootAllowed(root); };
  if (!kept(req.target_root)) return fail("MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
  // Every source root is checked before the migration starts, so one refused root means nothing is
  // moved.
  std::vector<LocalScopeSource> sources;
  for (const LocalScopeSource& s : req.sources) {
    if (!kept(s.root)) return fail("MEMORY_SCOPE_MIGRATION_UNSAFE_PATH");
    sources.push_back({s.scope_id, base::Clean(s.root)});
  }
  MOLVEK_RETURN_IF_ERROR(MigratePersonalMemoryScope(base::Clean(req.target_root), sources));
  return LocalMigrateScopeResult{.ok = true};
}

}  // namespace molvek::memory
