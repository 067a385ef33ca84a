/*
 * Keeps a memory document as a JSON file below a root folder and hands it to callers as runtime
 * sync structures. A load checks the file's type and owner, parses the JSON, validates the members
 * and compares the stored digests with computed ones. StoreLocal goes the other way: it compares
 * the caller's expected revision with the loaded document, builds a new document and replaces the
 * file atomically. It takes the in-process mutex of fileLock first and the lock file second.
 * Failures travel as MEMORY_ codes, and corruptDocumentCode picks those on which
 * MoveCorruptDocumentAside renames the file.
 */
#include "internal/memory/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/logging/logger.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Far above any valid document (its objects and sync state are capped well below 4 MiB).
constexpr std::size_t kMaxFileBytes = 16u << 20;

}  // namespace

// ---- File primitives -------------------------------------------------------------------

std::unique_lock<std::mutex> fileLock(const std::string& path) {
  // Guards only the table. It is released before the path's own mutex is locked, so waiting for
  // one path does not hold up callers of another.
  static std::mutex table_mu;
  // Allocated once and never freed, so a lock taken while the process exits still finds it. No
  // entry is erased, which keeps the mutex pointers valid. The key is the path's exact text: two
  // spellings of one file would get two mutexes.
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::mutex* m;
  {
    std::lock_guard<std::mutex> g(table_mu);
    auto& slot = (*table)[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // std::mutex does not nest, so a thread that already holds this path's lock must not ask for it
  // again.
  return std::unique_lock<std::mutex>(*m);
}

std::string newUUID() { return base::NewUUIDv4(); }

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// False means that nothing is there, which loadCurrent takes as an empty store; an error means
// that the entry must not be used or could not be examined. written_here is passed on inverted, so
// a file that the store writes itself gets no leave to be group-writable.
base::Result<bool> assertRegularFile(const std::string& path, bool written_here) {
  auto entry = lstatStoreOwner(path);
  if (!entry) {
    if (base::ErrnoOf(entry.error()) != 0) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
    // Its folder, beneath the held data folder, is a link or another user's.
    logging::Default().Warn("memory store entry refused", "reason", entry.error().Message());
    return fail("MEMORY_STORE_INVALID_FILE");
  }
  if (!*entry) return false;
  const struct stat& st = **entry;
  // The link itself is seen here, because lstatStoreOwner does not follow it, and it gets a code
  // of its own.
  if (S_ISLNK(st.st_mode)) return fail("MEMORY_STORE_SYMLINK");
  if (!S_ISREG(st.st_mode)) return fail("MEMORY_STORE_INVALID_FILE");
  // A file another user could have written is never read as ours, nor one in a folder where
  // another user could swap it (beneath the held data folder its folder was judged as opened).
  const std::string dir = base::Dir(path);
  struct stat dir_st {};
  if (foreignEntry(path, st, !written_here) ||
      (!base::WithinHeldDataFolder(path) && ::stat(dir.c_str(), &dir_st) == 0 &&
       foreignEntry(dir, dir_st, !written_here))) {
    return fail("MEMORY_STORE_INVALID_FILE");
  }
  return true;
}

bool foreignEntry(const std::string& path, const struct stat& st, bool allow_group_write) {
  auto own = base::CheckOwnStat(path, st, allow_group_write);
  if (own) return false;
  logging::Default().Warn("memory store entry refused", "reason", own.error().Message());
  return true;
}

base::Status makeStoreFolder(const std::string& path) { return base::MakeStoreDirs(path, 0700); }

base::Result<std::vector<base::DirEntry>> readStoreFolder(const std::string& path) { return base::ReadStoreDir(path); }

base::Status removeStoreFile(const std::string& path) { return base::RemoveStoreFile(path); }

base::Status renameStoreFile(const std::string& from, const std::string& to) { return base::RenameStoreFile(from, to); }

base::Status makeOneStoreFolder(const std::string& path) {
  if (base::WithinHeldDataFolder(path)) return makeStoreFolder(path);
  if (auto made = base::Mkdir(path, 0700); !made && !base::IsExist(made.error())) return made;
  return {};
}

// An empty optional means that the entry or a part of its path does not exist; an error means that
// the question could not be answered. Neither branch follows a link in the last position, so the
// caller sees the link's own mode.
base::Result<std::optional<struct stat>> lstatStoreOwner(const std::string& path) {
  struct stat st {};
  int rc = 0;
  if (base::WithinHeldDataFolder(path)) {
    auto folder = base::OpenOwnDir(base::Dir(path));
    if (!folder) {
      if (base::IsNotExist(folder.error()) || base::ErrnoOf(folder.error()) == ENOTDIR) return std::nullopt;
      return base::Unexpected(folder.error());
    }
    // Looking the name up relative to the opened folder ties the answer to that folder, even if
    // the path leads elsewhere by now.
    rc = ::fstatat(folder->Fd(), base::Base(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  } else {
    rc = ::lstat(path.c_str(), &st);
  }
  if (rc == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return base::Unexpected(base::PathError("lstat", path, errno));
}

base::Result<base::FileInfo> lstatStoreEntry(const std::string& path) { return base::LstatStoreEntry(path); }

base::Status syncStoreFolder(const std::string& path) { return base::SyncStoreDir(path); }

// Text that it returns is valid UTF-8. Each run of undecodable bytes becomes one U+FFFD: the bytes
// 61 FF FE 62 come out as a, U+FFFD, b. A file above kMaxFileBytes is an error, which loadCurrent
// reports as a corrupt document.
base::Result<std::string> readText(const std::string& path) {
  // No link is followed and a pipe or device never blocks the open; only a regular file of
  // this user is read, beneath the data folder when it lies there.
  MOLVEK_ASSIGN_OR_RETURN(std::string raw, base::ReadOwnFile(path, kMaxFileBytes));
  if (base::ValidUTF8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  std::string_view s = raw;
  bool in_bad_run = false;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    // A U+FFFD that really stands in the file takes three bytes, so the width tells it from a
    // decoding error and it is copied as it is.
    const bool bad = r.rune == base::kRuneError && r.width == 1;
    if (bad) {
      if (!in_bad_run) out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data(), r.width);
    }
    in_bad_run = bad;
    s.remove_prefix(r.width);
  }
  return out;
}

namespace {

// A write that failed for want of room says so; other failures are the host's.
std::string_view writeFailure(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT ? "MEMORY_STORE_DISK_FULL" : "MEMORY_SYNC_HOST_UNAVAILABLE";
}

// Written beneath its folder through no link, over nothing but this user's own file.
base::Status writeOwn(const std::string& path, std::string_view text, bool durable,
                      std::function<base::Status()> before_rename = nullptr) {
  // The name is target, pid, UUID and tmp, joined by dots, as in durable.json.4711.(uuid).tmp.
  // sweepTemporaries reads the pid out of this form, so the two must change together.
  auto temp_name = [](std::string_view name, std::string_view) {
    return std::string(name) + "." + std::to_string(::getpid()) + "." + newUUID() + ".tmp";
  };
  // before_rename runs when the text is in the temporary file and the target is still untouched;
  // an error from it stops the rename.
  return base::WriteOwnFileAtomic(
      path, text, {.sync_dir = durable, .temp_name = temp_name, .before_rename = std::move(before_rename)});
}

std::string jsonFileText(const jsValue& value) {
  std::string text = jsText(value);
  text += '\n';
  return text;
}

// "/a/b" gives "/a", "/a" gives "/" and a name without a slash gives ".".
std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The checks and folder creation of a JSON write, before its text is written.
base::Status prepareJSONTarget(const std::string& path) {
  if (auto made = makeStoreFolder(parentDir(path)); !made) return fail(writeFailure(made.error()));
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  (void)exists;
  return {};
}

}  // namespace

// Returns the raw error rather than a code, because callers need its errno for writeFailure.
base::Status writeAtomically(const std::string& path, std::string_view text, bool durable) {
  return writeOwn(path, text, durable);
}

base::Status writeJSONAtomically(const std::string& path, const jsValue& value) {
  MOLVEK_RETURN_IF_ERROR(prepareJSONTarget(path));
  if (auto written = writeAtomically(path, jsonFileText(value), true); !written) return fail(writeFailure(written.error()));
  return {};
}

// ---- The document ----------------------------------------------------------------------

namespace {

// The order is part of the legacy digest: computeLegacySourceRevision lists the files in this
// order, so a reordering would make stored legacy documents fail their check.
const char* const kLegacyFiles[] = {"user.md", "project.md", "feedback.md", "reference.md"};

jsValue agentJS(const std::optional<std::string>& agent) { return agent ? jsValue(*agent) : jsValue(nullptr); }

jsObj scopeJS(const std::optional<std::string>& agent) {
  jsObj scope;
  scope.append("agentId", agentJS(agent));
  return scope;
}

bool isHex64(const jsValue* v) { return v != nullptr && v->isString() && isLowerHex64(v->asString()); }

}  // namespace

namespace {

// The entries in code-unit order of their ids, stable, without copying them.
std::vector<const objEntry*> sortedRefs(const std::vector<objEntry>& entries) {
  std::vector<const objEntry*> out;
  out.reserve(entries.size());
  // The pointers refer into entries, so the caller must keep that vector alive and unchanged while
  // it uses them.
  for (const objEntry& e : entries) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const objEntry* a, const objEntry* b) { return jsCmp(a->id, b->id) < 0; });
  return out;
}

// No agent and an empty agent id are written differently, so they lead to different digests.
void writeAgent(std::string& out, const std::optional<std::string>& agent) {
  if (agent) {
    writeJSString(out, *agent);
  } else {
    out += "null";
  }
}

}  // namespace

std::vector<objEntry> sortedEntries(const std::vector<objEntry>& entries) {
  std::vector<objEntry> out;
  out.reserve(entries.size());
  for (const objEntry* e : sortedRefs(entries)) out.push_back(*e);
  return out;
}

jsObj objectsJS(const std::vector<objEntry>& entries) {
  std::vector<jsPair> pairs;
  pairs.reserve(entries.size());
  for (const objEntry& e : entries) pairs.push_back({e.id, e.content});
  return newObj(std::move(pairs));
}

// Passes the entries through a jsObj and reads them back, so the result has the keys and the order
// that newObj settles on, as in the object that toJS writes.
std::vector<objEntry> canonicalEntries(const std::vector<objEntry>& entries) {
  const jsObj o = objectsJS(entries);
  std::vector<objEntry> out;
  out.reserve(o.size());
  for (std::size_t i = 0; i < o.size(); ++i) out.push_back({o.keys[i], o.vals[i].asString()});
  return out;
}

// The digests' texts are written directly (the compact form of the objects they stand for)
// so that the contents are not copied into a value tree first.
std::string computeSourceRevision(const std::optional<std::string>& agent_id, const std::vector<objEntry>& objects) {
  // The order of the entries does not matter, because sortedRefs fixes it, and each content enters
  // as its own hash. The text must keep this form byte for byte, or stored documents would fail
  // with MEMORY_STORE_SOURCE_REVISION_MISMATCH.
  std::string text = "{\"agentId\":";
  writeAgent(text, agent_id);
  text += ",\"objects\":[";
  bool first = true;
  for (const objEntry* e : sortedRefs(objects)) {
    text += first ? "{\"objectId\":" : ",{\"objectId\":";
    first = false;
    writeJSString(text, e->id);
    text += ",\"revision\":\"";
    text += sha256Hex(e->content);
    text += "\"}";
  }
  text += "]}";
  return sha256Hex(text);
}

std::string computeLegacySourceRevision(const std::optional<std::string>& agent_id,
                                        const std::map<std::string, std::string>& files) {
  jsArray list;
  // All four files are listed even when absent; an absent file and one whose text is empty both
  // give a null revision and zero counts. A text of a, newline, b gives lineCount 2 and chars 3.
  for (const char* name : kLegacyFiles) {
    auto it = files.find(name);
    const std::string text = normalizeMemoryText(it == files.end() ? "" : it->second);
    jsObj o;
    o.append("path", name);
    o.append("revision", text.empty() ? jsValue(nullptr) : jsValue(sha256Hex(text)));
    o.append("lineCount", text.empty() ? 0.0 : static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1));
    o.append("chars", static_cast<double>(utf16Len(text)));
    list.emplace_back(std::move(o));
  }
  jsObj top;
  top.append("agentId", agentJS(agent_id));
  top.append("files", std::move(list));
  return sha256Hex(jsText(top));
}

// Covers the summary, governance and sync members as well as the objects, but not updatedAt or
// layout, so a new date or member order keeps the revision. sourceRevision is part of the text and
// must be set first. A missing summary is written as null, while missing governance and memorySync
// are left out altogether.
std::string doc::computeRevision() const {
  std::string text;
  // Only a reservation: 32 bytes an object allow for its member names and punctuation, and escapes
  // may still make the string grow.
  std::size_t size = 256;
  for (const objEntry& e : objects) size += e.id.size() + e.content.size() + 32;
  text.reserve(size);
  text += "{\"schemaVersion\":2,\"scope\":{\"agentId\":";
  writeAgent(text, agentID);
  text += "},\"objects\":[";
  bool first = true;
  for (const objEntry* e : sortedRefs(objects)) {
    text += first ? "{\"objectId\":" : ",{\"objectId\":";
    first = false;
    writeJSString(text, e->id);
    text += ",\"content\":";
    writeJSString(text, e->content);
    text += '}';
  }
  text += "],\"sourceRevision\":";
  writeJSString(text, sourceRevision);
  text += ",\"summary\":";
  if (summary) {
    jsWrite(text, *summary);
  } else {
    text += "null";
  }
  if (governance) {
    text += ",\"governance\":";
    jsWrite(text, *governance);
  }
  if (memorySync) {
    text += ",\"memorySync\":";
    jsWrite(text, *memorySync);
  }
  text += '}';
  return sha256Hex(text);
}

// layout picks one of two member orders. Layout 1 writes sourceRevision before summary and
// revision at the very end; the other order starts with summary and has revision before updatedAt.
// The digest does not depend on the choice, since computeRevision writes its own fixed order.
jsObj doc::toJS() const {
  jsObj o;
  o.append("schemaVersion", 2);
  o.append("scope", scopeJS(agentID));
  o.append("objects", objectsJS(objects));
  const jsValue summary_js = summary ? jsValue(*summary) : jsValue(nullptr);
  if (layout == 1) {
    o.append("sourceRevision", sourceRevision);
    o.append("summary", summary_js);
  } else {
    o.append("summary", summary_js);
    o.append("sourceRevision", sourceRevision);
    o.append("revision", revision);
  }
  o.append("updatedAt", updatedAt);
  if (governance) o.append("governance", *governance);
  if (memorySync) o.append("memorySync", *memorySync);
  if (layout == 1) o.append("revision", revision);
  return o;
}

// The copy has no agent id and no summary, whatever this document held. sourceRevision is computed
// from the objects first, because computeRevision hashes it.
doc doc::normalized(std::string updated_at) const {
  doc d;
  d.objects = objects;
  d.governance = governance;
  d.memorySync = memorySync;
  d.sourceRevision = computeSourceRevision(std::nullopt, d.objects);
  d.updatedAt = std::move(updated_at);
  d.layout = 1;
  d.revision = d.computeRevision();
  return d;
}

// The revision does not depend on the time, so two loads of a missing file give the same one and a
// caller can pass it to StoreLocal as the expected revision.
doc emptyDoc() {
  doc d;
  d.sourceRevision = computeSourceRevision(std::nullopt, {});
  d.updatedAt = nowISO();
  d.layout = 1;
  d.revision = d.computeRevision();
  return d;
}

namespace {

// A missing agentId is an error, while null is valid and gives an empty optional, the only value
// that loadCurrent accepts.
base::Result<std::optional<std::string>> parseScope(const jsObj& o) {
  const jsValue* scope = o.get("scope");
  if (scope == nullptr || !scope->isObject()) return fail("MEMORY_STORE_SCOPE");
  const jsValue* agent = scope->asObject().get("agentId");
  if (agent == nullptr || !(agent->isNull() || agent->isString())) return fail("MEMORY_STORE_SCOPE");
  if (agent->isNull()) return std::optional<std::string>();
  return std::optional<std::string>(agent->asString());
}

// The members that both schema versions share. summary is empty when the file holds null;
// governance and memorySync are empty when the file lacks them.
struct commonMembers {
  std::optional<jsObj> summary;
  std::string sourceRevision;
  std::string revision;
  std::string updatedAt;
  std::optional<jsObj> governance;
  std::optional<jsObj> memorySync;
};

base::Result<commonMembers> parseCommon(const jsObj& o) {
  commonMembers c;
  const jsValue* summary = o.get("summary");
  if (summary == nullptr) return fail("MEMORY_STORE_SUMMARY");
  if (!summary->isNull()) {
    if (!summary->isObject()) return fail("MEMORY_STORE_SUMMARY");
    const jsObj& s = summary->asObject();
    const jsValue* content = s.get("content");
    const jsValue* src = s.get("sourceRevision");
    const jsValue* rev = s.get("revision");
    if (content == nullptr || !content->isString() || !isHex64(src) || !isHex64(rev) ||
        utf16Len(content->asString()) > 2400 || rev->asString() != sha256Hex(content->asString())) {
      return fail("MEMORY_STORE_SUMMARY");
    }
    // Rebuilding keeps these three members in this order and drops others, so the document's
    // digest is later computed over this form and not over the summary as the file held it.
    jsObj rebuilt;
    rebuilt.append("content", *content);
    rebuilt.append("sourceRevision", *src);
    rebuilt.append("revision", *rev);
    c.summary = std::move(rebuilt);
  }
  const jsValue* src = o.get("sourceRevision");
  if (!isHex64(src)) return fail("MEMORY_STORE_SOURCE_REVISION");
  c.sourceRevision = src->asString();
  const jsValue* rev = o.get("revision");
  if (!isHex64(rev)) return fail("MEMORY_STORE_REVISION");
  c.revision = rev->asString();
  const jsValue* updated = o.get("updatedAt");
  if (updated == nullptr || !updated->isString() || updated->asString().empty()) return fail("MEMORY_STORE_UPDATED_AT");
  c.updatedAt = updated->asString();
  // The member may be absent, but a null reaches parseGovernance and is refused there, as it is
  // not an object.
  if (const jsValue* g = o.get("governance")) {
    MOLVEK_ASSIGN_OR_RETURN(c.governance, parseGovernance(*g));
  }
  if (const jsValue* m = o.get("memorySync")) {
    MOLVEK_ASSIGN_OR_RETURN(c.memorySync, parseMemorySyncState(*m));
  }
  return c;
}

base::Result<parsedDocument> parseLegacy(const jsObj& o) {
  legacyDoc l;
  MOLVEK_ASSIGN_OR_RETURN(l.agentID, parseScope(o));
  const jsValue* files = o.get("files");
  if (files == nullptr || !files->isObject()) return fail("MEMORY_STORE_FILES");
  const jsObj& f = files->asObject();
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Any subset of the four known names is allowed, even none; an unknown name or a value that is
    // not text refuses the document.
    const bool known = std::any_of(std::begin(kLegacyFiles), std::end(kLegacyFiles),
                                   [&](const char* n) { return f.keys[i] == n; });
    if (!known || !f.vals[i].isString()) return fail("MEMORY_STORE_FILE_ENTRY");
    l.files[f.keys[i]] = f.vals[i].asString();
  }
  MOLVEK_ASSIGN_OR_RETURN(commonMembers c, parseCommon(o));
  if (computeLegacySourceRevision(l.agentID, l.files) != c.sourceRevision) {
    return fail("MEMORY_STORE_SOURCE_REVISION_MISMATCH");
  }
  l.summary = std::move(c.summary);
  l.sourceRevision = std::move(c.sourceRevision);
  l.revision = std::move(c.revision);
  l.updatedAt = std::move(c.updatedAt);
  l.governance = std::move(c.governance);
  l.memorySync = std::move(c.memorySync);
  l.raw = o;
  parsedDocument p;
  p.legacy = std::move(l);
  return p;
}

}  // namespace

// Version 1 goes to parseLegacy and only version 2 is read here. Both digests are checked with the
// stored summary still in place, because the stored revision covers it; only then is the summary
// dropped.
base::Result<parsedDocument> parseDocumentDetailed(const jsValue& value) {
  if (!value.isObject()) return fail("MEMORY_STORE_CORRUPT");
  const jsObj& o = value.asObject();
  const jsValue* version = o.get("schemaVersion");
  if (version != nullptr && version->isNumber() && version->asNumber() == 1) return parseLegacy(o);
  if (version == nullptr || !version->isNumber() || version->asNumber() != 2) return fail("MEMORY_STORE_SCHEMA_VERSION");
  doc d;
  MOLVEK_ASSIGN_OR_RETURN(d.agentID, parseScope(o));
  const jsValue* objects = o.get("objects");
  if (objects == nullptr || !objects->isObject() || objects->asObject().size() > 32) return fail("MEMORY_STORE_OBJECTS");
  const jsObj& objs = objects->asObject();
  std::size_t total = 0;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    if (!objs.vals[i].isString() || objs.keys[i].empty() || utf16Len(objs.keys[i]) > 128) {
      return fail("MEMORY_STORE_OBJECT_ENTRY");
    }
    // The sum is checked as it grows, so an oversized document stops before further copies. Two
    // objects of 32000 units just fit; one more unit is refused.
    total += utf16Len(objs.vals[i].asString());
    if (total > 64000) return fail("MEMORY_STORE_OBJECT_ENTRY");
    d.objects.push_back({objs.keys[i], objs.vals[i].asString()});
  }
  MOLVEK_ASSIGN_OR_RETURN(commonMembers c, parseCommon(o));
  d.summary = std::move(c.summary);
  d.sourceRevision = std::move(c.sourceRevision);
  d.revision = std::move(c.revision);
  d.updatedAt = std::move(c.updatedAt);
  d.governance = std::move(c.governance);
  d.memorySync = std::move(c.memorySync);
  if (computeSourceRevision(d.agentID, d.objects) != d.sourceRevision) return fail("MEMORY_STORE_SOURCE_REVISION_MISMATCH");
  if (d.computeRevision() != d.revision) return fail("MEMORY_STORE_REVISION_MISMATCH");
  parsedDocument p;
  // Without its summary the document has a new revision that no longer matches the file. leftover
  // tells the store to write the document back, after which a read finds a null summary and this
  // same revision.
  if (d.summary) {
    d.summary.reset();
    d.revision = d.computeRevision();
    p.leftover = true;
  }
  // A document that was read is written back in the order with summary first; normalized and
  // emptyDoc choose layout 1.
  d.layout = 0;
  p.current = std::move(d);
  return p;
}

base::Result<parsedDocumentSummary> parseDocument(const jsValue& value) {
  MOLVEK_ASSIGN_OR_RETURN(parsedDocument p, parseDocumentDetailed(value));
  parsedDocumentSummary out;
  if (p.legacy) {
    out.legacy = true;
    out.legacyAgentID = p.legacy->agentID;
    return out;
  }
  out.document = std::move(*p.current);
  out.leftover = p.leftover;
  return out;
}

// ---- Stored governance and synchronisation members ------------------------------------

namespace {

bool isKind(const jsValue* v) {
  return v != nullptr && v->isString() &&
         (v->asString() == "replace" || v->asString() == "reset" || v->asString() == "governance");
}

bool isUUIDText(const jsValue* v) { return v != nullptr && v->isString() && uuidShaped(v->asString()); }

bool isControl(const jsValue* v) {
  return v != nullptr && v->isString() && (v->asString() == "correct" || v->asString() == "forget");
}

constexpr double kMaxSafeInteger = 9007199254740991.0;

}  // namespace

// Returns the whole object and not a rebuilt one: members that are not checked here, such as
// removedFacts, stay in the document and its digest, and rebuildGovernance can carry that one on.
base::Result<jsObj> parseGovernance(const jsValue& value) {
  if (!value.isObject()) return fail("MEMORY_GOVERNANCE_INVALID");
  const jsObj& o = value.asObject();
  const jsValue* epoch = o.get("epoch");
  const bool epoch_ok = epoch != nullptr && epoch->isString() && epoch->asString().size() == 36 &&
                        std::all_of(epoch->asString().begin(), epoch->asString().end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                        });
  const jsValue* op = o.get("operation");
  const bool op_ok = op != nullptr && op->isString() &&
                     (op->asString() == "correct" || op->asString() == "forget" || op->asString() == "clear");
  const jsValue* changed = o.get("changedAt");
  const jsValue* cleanup = o.get("cleanupPending");
  if (!epoch_ok || !op_ok || changed == nullptr || !changed->isString() || !dateParseOK(changed->asString()) ||
      cleanup == nullptr || !cleanup->isBool()) {
    return fail("MEMORY_GOVERNANCE_INVALID");
  }
  return o;
}

// Applies the object limits of parseDocumentDetailed to a pending operation and also refuses a NUL
// in a content. Exactly 32 objects and 64000 units in total still pass.
bool validStoredSyncObjects(const jsValue* value) {
  if (value == nullptr || !value->isObject()) return false;
  const jsObj& o = value->asObject();
  if (o.size() > 32) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (!o.vals[i].isString() || o.keys[i].empty() || utf16Len(o.keys[i]) > 128) return false;
    const std::string& content = o.vals[i].asString();
    if (content.find('\0') != std::string::npos) return false;
    total += utf16Len(content);
  }
  return total <= 64000;
}

base::Status parsePending(const jsValue& value) {
  if (!value.isObject()) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsObj& p = value.asObject();
  const jsValue* kind = p.get("kind");
  if (!isUUIDText(p.get("id")) || !isKind(kind) || !validStoredSyncObjects(p.get("objects"))) {
    return fail("MEMORY_SYNC_STATE_INVALID");
  }
  const std::string& k = kind->asString();
  // A reset must carry an empty objects member; leaving the member out has already been refused
  // above.
  if (k == "reset" && p.get("objects")->asObject().size() > 0) return fail("MEMORY_SYNC_STATE_INVALID");
  // A governance operation needs correct or forget as its control, and for the other kinds the key
  // must not be there.
  if (k == "governance" ? !isControl(p.get("control")) : p.has("control")) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsValue* request = p.get("request");
  if (request == nullptr || !request->isObject()) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsValue* gen = request->asObject().get("generation");
  // Accepts whole numbers from 0 to 2^53 - 1. 1.5 fails the last comparison, and so does a NaN,
  // which slips past the first two but is not equal to itself.
  if (gen == nullptr || !gen->isNumber() || gen->asNumber() < 0 || gen->asNumber() > kMaxSafeInteger ||
      std::trunc(gen->asNumber()) != gen->asNumber()) {
    return fail("MEMORY_SYNC_STATE_INVALID");
  }
  const jsValue* token = request->asObject().get("leaseToken");
  // The token needs something other than blanks and may have at most 512 UTF-16 units; blanks
  // around it are counted and kept.
  if (token == nullptr || !token->isString() || jsTrim(token->asString()).empty() || utf16Len(token->asString()) > 512) {
    return fail("MEMORY_SYNC_STATE_INVALID");
  }
  return {};
}

// Unlike parseGovernance this returns a rebuilt object with a fixed member order, which drops
// unknown members. The document's digest is computed over the rebuilt form.
base::Result<jsObj> parseMemorySyncState(const jsValue& value) {
  if (!value.isObject()) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsObj& o = value.asObject();
  const jsValue* version = o.get("version");
  if (version == nullptr || !version->isNumber() || version->asNumber() != 1) return fail("MEMORY_SYNC_STATE_INVALID");
  // pending and lastError must be present, with null for none, while retryRequired is left out
  // when there is none.
  const jsValue* pending = o.get("pending");
  if (pending == nullptr || !(pending->isNull() || pending->isObject())) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsValue* last = o.get("lastError");
  if (last == nullptr || !(last->isNull() || last->isString())) return fail("MEMORY_SYNC_STATE_INVALID");
  const jsValue* retry = o.get("retryRequired");
  if (retry != nullptr && (!retry->isObject() || !isUUIDText(retry->asObject().get("id")) ||
                           !isKind(retry->asObject().get("kind")))) {
    return fail("MEMORY_SYNC_STATE_INVALID");
  }
  // These two keys refuse the whole state instead of being dropped like other unknown ones.
  if (o.has("outbox") || o.has("conflict")) return fail("MEMORY_SYNC_STATE_INVALID");
  if (!pending->isNull()) MOLVEK_RETURN_IF_ERROR(parsePending(*pending));
  if (utf16Len(jsText(value)) > 512000) return fail("MEMORY_SYNC_STATE_TOO_LARGE");
  jsObj out;
  out.append("version", 1);
  out.append("pending", *pending);
  out.append("lastError", *last);
  if (retry != nullptr) out.append("retryRequired", *retry);
  return out;
}

// The same limits as on reading: 32 objects, 128 units an id and 64000 units in total. An empty id
// is not caught here but in runtimeToObjects.
base::Status assertObjectBudget(const std::vector<SyncObject>& objects) {
  if (objects.size() > 32) return fail("MEMORY_SYNC_INVALID_OBJECT");
  std::size_t total = 0;
  for (const SyncObject& o : objects) {
    if (utf16Len(o.ObjectID) > 128) return fail("MEMORY_SYNC_INVALID_OBJECT");
    total += utf16Len(o.Content);
  }
  if (total > 64000) return fail("MEMORY_SYNC_INVALID_OBJECT");
  return {};
}

// The result is in localeCmp order, which is not the order of the digests; those sort for
// themselves through sortedRefs.
base::Result<std::vector<SyncObject>> objectsToRuntime(const std::vector<objEntry>& entries) {
  std::vector<SyncObject> out;
  out.reserve(entries.size());
  for (const objEntry& e : entries) out.push_back({e.id, e.content});
  std::stable_sort(out.begin(), out.end(),
                   [](const SyncObject& a, const SyncObject& b) { return localeCmp(a.ObjectID, b.ObjectID) < 0; });
  MOLVEK_RETURN_IF_ERROR(assertObjectBudget(out));
  return out;
}

base::Result<std::vector<SyncObject>> jsObjectsToRuntime(const jsValue* value) {
  if (value == nullptr || !value->isObject()) return std::vector<SyncObject>{};
  const jsObj& o = value->asObject();
  std::vector<objEntry> entries;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (!o.vals[i].isString()) return fail("MEMORY_SYNC_INVALID_OBJECT");
    entries.push_back({o.keys[i], o.vals[i].asString()});
  }
  return objectsToRuntime(entries);
}

base::Result<std::vector<objEntry>> runtimeToObjects(const std::vector<SyncObject>& objects) {
  std::vector<objEntry> entries;
  entries.reserve(objects.size());
  std::unordered_set<std::string_view> seen;
  for (const SyncObject& o : objects) {
    if (o.ObjectID.empty() || o.Content.find('\0') != std::string::npos || !seen.insert(o.ObjectID).second) {
      return fail("MEMORY_SYNC_INVALID_OBJECT");
    }
    entries.push_back({o.ObjectID, normalizeMemoryText(o.Content)});
  }
  MOLVEK_RETURN_IF_ERROR(assertObjectBudget(objects));
  return canonicalEntries(entries);
}

// Without a member the state is schema version 1 with nothing pending. The types are checked again
// here, so a wrong member leads to a code and not to a wrong access.
base::Result<SyncDurableState> toRuntimeSync(const jsObj* member) {
  SyncDurableState s;
  s.SchemaVersion = 1;
  if (member == nullptr) return s;
  const jsValue* pending = member->get("pending");
  if (pending != nullptr && !pending->falsy()) {
    if (!pending->isObject()) return fail("MEMORY_SYNC_STATE_INVALID");
    const jsObj& p = pending->asObject();
    const jsValue* request = p.get("request");
    const jsObj* req = request != nullptr && request->isObject() ? &request->asObject() : nullptr;
    const jsValue* gen = req ? req->get("generation") : nullptr;
    const jsValue* token = req ? req->get("leaseToken") : nullptr;
    const jsValue* id = p.get("id");
    const jsValue* kind = p.get("kind");
    const jsValue* control = p.get("control");
    if (gen == nullptr || !gen->isNumber() || token == nullptr || !token->isString() || id == nullptr ||
        !id->isString() || !isKind(kind) || (control != nullptr && !control->isNull() && !isControl(control))) {
      return fail("MEMORY_SYNC_STATE_INVALID");
    }
    SyncPendingOperation op;
    op.OpID = id->asString();
    op.LeaseToken = token->asString();
    const double g = gen->asNumber();
    // Values at or below zero give 0 and values from 2^64 up are capped, because converting a
    // double outside the target's range is undefined in C++. The literal itself rounds to 2^64 as
    // a double, so whatever is below it fits.
    op.Generation = g <= 0 || std::isnan(g) ? 0 : g >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(g);
    op.Kind = kind->asString();
    MOLVEK_ASSIGN_OR_RETURN(op.Objects, jsObjectsToRuntime(p.get("objects")));
    if (control != nullptr && !control->isNull()) op.Control = control->asString();
    s.Pending = std::move(op);
  }
  const jsValue* retry = member->get("retryRequired");
  if (retry != nullptr && !retry->falsy()) {
    const jsValue* id = retry->isObject() ? retry->asObject().get("id") : nullptr;
    const jsValue* kind = retry->isObject() ? retry->asObject().get("kind") : nullptr;
    if (id == nullptr || !id->isString() || !isKind(kind)) return fail("MEMORY_SYNC_STATE_INVALID");
    s.RetryRequired = SyncRetryRequired{id->asString(), kind->asString()};
  }
  const jsValue* last = member->get("lastError");
  if (last != nullptr && last->isString()) s.LastError = last->asString();
  return s;
}

base::Result<jsObj> toStoredSync(const SyncDurableState& s) {
  jsValue pending;
  if (s.Pending) {
    const SyncPendingOperation& p = *s.Pending;
    // A generation past 2^53 - 1 would be stored as a number that no read accepts.
    if (static_cast<double>(p.Generation) > kMaxSafeInteger) return fail("MEMORY_SYNC_STATE_INVALID");
    MOLVEK_ASSIGN_OR_RETURN(std::vector<objEntry> entries, runtimeToObjects(p.Objects));
    jsObj o;
    o.append("id", p.OpID);
    o.append("kind", p.Kind);
    o.append("objects", objectsJS(entries));
    // Left out rather than written as null, because parsePending wants the key to be absent for
    // kinds other than governance.
    if (p.Control) o.append("control", *p.Control);
    jsObj request;
    request.append("generation", static_cast<double>(p.Generation));
    request.append("leaseToken", p.LeaseToken);
    o.append("request", std::move(request));
    pending = std::move(o);
  }
  jsObj out;
  out.append("version", 1);
  out.append("pending", std::move(pending));
  out.append("lastError", s.LastError ? jsValue(*s.LastError) : jsValue(nullptr));
  if (s.RetryRequired) {
    jsObj r;
    r.append("id", s.RetryRequired->OpID);
    r.append("kind", s.RetryRequired->Kind);
    out.append("retryRequired", std::move(r));
  }
  return out;
}

// Turns a loaded document into the caller's view. LocalRevision is what the caller hands back to
// StoreLocal as expected_revision. The marker's ControlID comes from epoch, and a cleanupPending
// that is missing or not a boolean counts as false.
base::Result<SyncLocalState> toRuntimeLocal(const doc& d) {
  SyncLocalState s;
  if (d.governance) {
    const jsValue* op = d.governance->get("operation");
    if (op == nullptr || !op->isString() ||
        (op->asString() != "correct" && op->asString() != "forget" && op->asString() != "clear")) {
      return fail("MEMORY_GOVERNANCE_INVALID");
    }
    SyncGovernanceMarker m;
    m.Control = op->asString();
    if (const jsValue* e = d.governance->get("epoch"); e != nullptr && e->isString()) m.ControlID = e->asString();
    const jsValue* c = d.governance->get("cleanupPending");
    m.CleanupPending = c != nullptr && c->isBool() && c->asBool();
    s.Governance = std::move(m);
  }
  MOLVEK_ASSIGN_OR_RETURN(s.Objects, objectsToRuntime(d.objects));
  MOLVEK_ASSIGN_OR_RETURN(s.Sync, toRuntimeSync(d.memorySync ? &*d.memorySync : nullptr));
  s.LocalRevision = d.revision;
  s.SourceRevision = d.sourceRevision;
  return s;
}

// Two markers are the same when epoch and operation agree, so a different cleanupPending alone
// leaves changed false. Without a next marker the result is empty, and changed is true only if the
// previous one had an epoch or an operation.
std::optional<jsObj> rebuildGovernance(const std::optional<jsObj>& previous,
                                       const std::optional<SyncGovernanceMarker>& next, bool* changed) {
  const jsValue* prev_epoch = previous ? previous->get("epoch") : nullptr;
  const jsValue* prev_op = previous ? previous->get("operation") : nullptr;
  const bool prev_epoch_text = prev_epoch != nullptr && prev_epoch->isString();
  const bool prev_op_text = prev_op != nullptr && prev_op->isString();
  if (!next) {
    *changed = prev_epoch_text || prev_op_text;
    return std::nullopt;
  }
  const bool same = prev_epoch_text && prev_op_text && prev_epoch->asString() == next->ControlID &&
                    prev_op->asString() == next->Control;
  *changed = !same;
  jsObj g;
  g.append("epoch", next->ControlID);
  g.append("operation", next->Control);
  const jsValue* prev_changed = previous ? previous->get("changedAt") : nullptr;
  // The same marker keeps its date; a fresh one here would alter the revision on each store and
  // cause a write although nothing had changed.
  g.append("changedAt", same && prev_changed != nullptr ? *prev_changed : jsValue(nowISO()));
  g.append("cleanupPending", next->CleanupPending);
  // next does not supply removedFacts, so it is carried over from the previous marker, even when
  // the marker changed.
  if (previous) {
    if (const jsValue* removed = previous->get("removedFacts")) g.append("removedFacts", *removed);
  }
  return g;
}

// ---- The local directory store ---------------------------------------------------------

std::string LocalDirStore::durableFile() const { return root + "/.molvek/memory/durable/global/durable.json"; }
std::string LocalDirStore::previousFile() const { return root + "/.molvek/memory/durable/global/previous-version.json"; }
std::string LocalDirStore::lockFile() const { return root + "/.molvek/memory/durable/global/durable.lock"; }

// Takes no lock itself: callers hold fileLock, and the lock file too when they mean to write. A
// missing file gives an empty document and no error, also when it vanishes between the check and
// the read.
base::Result<loadedDocument> LocalDirStore::loadCurrent() const {
  const std::string path = durableFile();
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  if (!exists) return loadedDocument{emptyDoc(), false};
  auto text = readText(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return loadedDocument{emptyDoc(), false};
    // A file too large to be a document is not one.
    if (base::Is(text.error(), base::ErrSizeLimit())) return fail("MEMORY_STORE_CORRUPT");
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  auto value = jsParse(*text);
  if (!value) return fail("MEMORY_STORE_CORRUPT");
  MOLVEK_ASSIGN_OR_RETURN(parsedDocumentSummary p, parseDocument(*value));
  // A legacy document with an agent id belongs to another scope, and one without must be migrated
  // first; neither is converted here.
  if (p.legacy) return fail(p.legacyAgentID ? "MEMORY_STORE_SCOPE_MISMATCH" : "MEMORY_STORE_MIGRATION_REQUIRED");
  if (p.document.agentID) return fail("MEMORY_STORE_SCOPE_MISMATCH");
  return loadedDocument{std::move(p.document), p.leftover};
}

namespace {

// The longest wait for another holder before a call fails with MEMORY_SYNC_HOST_UNAVAILABLE.
constexpr auto kLockTimeout = std::chrono::seconds(30);

}  // namespace

// The lock needs a file of its own: durable.json is replaced by rename, and a lock on it would
// stay with the old file. Making the lock's folder also makes that of durable.json, as both lie in
// the same one. The caller keeps the returned object while it works.
base::Result<base::FileLock> LocalDirStore::lockAcrossProcesses() const {
  const std::string path = lockFile();
  if (!makeStoreFolder(parentDir(path))) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  (void)exists;
  auto lock = base::OpenOwnLock(path, 0600);
  if (!lock || !lock->Lock(base::Background(), kLockTimeout)) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  return std::move(*lock);
}

namespace {

// Removes the temporary files that a process which died mid-write left beside the store's
// files. Only names of our own form whose process is gone are touched.
void sweepTemporaries(const LocalDirStore& store) {
  const std::string dir = parentDir(store.durableFile());
  auto entries = readStoreFolder(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".tmp")) continue;
    // For durable.json.4711.(uuid).tmp, rest begins with 4711 and its first dot ends the pid. A
    // name with neither prefix leaves rest empty and is skipped, and so is one whose pid part
    // holds anything but digits.
    std::string_view rest;
    for (std::string_view base_name : {"durable.json.", "previous-version.json."}) {
      if (e.name.starts_with(base_name)) rest = std::string_view(e.name).substr(base_name.size());
    }
    const std::size_t dot = rest.find('.');
    if (rest.empty() || dot == 0 || dot == std::string_view::npos) continue;
    long pid = 0;
    for (char c : rest.substr(0, dot)) {
      if (c < '0' || c > '9' || pid > 1 << 28) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 is not delivered and only tests whether the process exists. ESRCH alone means that
    // it is gone; EPERM, a live process of another user, keeps the file. A pid that is in use
    // again also keeps it until a later sweep.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)removeStoreFile(dir + "/" + e.name);
  }
}

}  // namespace

// The caller must hold fileLock for the durable file. The usual case does without the lock file,
// since a rename replaces the document in one step and a reader sees either the old or the new
// one.
base::Result<doc> LocalDirStore::readStoreLocked() const {
  MOLVEK_ASSIGN_OR_RETURN(loadedDocument loaded, loadCurrent());
  if (!loaded.leftover) return std::move(loaded.document);
  // Another process may replace the file meanwhile: load again under the advisory lock so
  // the rewrite never puts back an older document.
  MOLVEK_ASSIGN_OR_RETURN(base::FileLock lock, lockAcrossProcesses());
  MOLVEK_ASSIGN_OR_RETURN(loaded, loadCurrent());
  if (loaded.leftover) {
    MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(durableFile(), loaded.document.toJS()));
    MOLVEK_ASSIGN_OR_RETURN(loaded, loadCurrent());
  }
  return std::move(loaded.document);
}

base::Result<doc> LocalDirStore::readStore() const {
  auto guard = fileLock(durableFile());
  return readStoreLocked();
}

base::Result<SyncLocalState> LocalDirStore::LoadLocal() const {
  MOLVEK_ASSIGN_OR_RETURN(doc d, readStore());
  return toRuntimeLocal(d);
}

// Replaces the document only if its revision is still expected_revision; a caller that loaded an
// older one gets MEMORY_SYNC_LOCAL_CHANGED and has to load again. next supplies the complete
// objects, marker and sync state, not a difference.
base::Result<storeResult> LocalDirStore::StoreLocal(std::string_view expected_revision, const SyncLocalUpdate& next,
                                                    bool preserve_previous) const {
  bool governance_changed = false;
  {
    auto guard = fileLock(durableFile());
    MOLVEK_ASSIGN_OR_RETURN(base::FileLock lock, lockAcrossProcesses());
    sweepTemporaries(*this);
    MOLVEK_ASSIGN_OR_RETURN(loadedDocument loaded, loadCurrent());
    const doc& current = loaded.document;
    if (current.revision != expected_revision) return fail("MEMORY_SYNC_LOCAL_CHANGED");
    MOLVEK_ASSIGN_OR_RETURN(std::vector<objEntry> entries, runtimeToObjects(next.Objects));
    std::optional<jsObj> governance = rebuildGovernance(current.governance, next.Governance, &governance_changed);
    MOLVEK_ASSIGN_OR_RETURN(jsObj memory_sync, toStoredSync(next.Sync));
    doc candidate = current;
    candidate.objects = std::move(entries);
    candidate.governance = std::move(governance);
    candidate.memorySync = std::move(memory_sync);
    candidate.summary.reset();
    // The old date is kept when the digest shows no change. candidate still has the old
    // sourceRevision here, which cannot hide a change, as the objects are in the hashed text too.
    const std::string updated_at = candidate.computeRevision() == current.revision ? current.updatedAt : nowISO();
    const doc committed = candidate.normalized(updated_at);
    MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(durableFile()));
    const bool revision_changed = committed.revision != current.revision;
    // An unchanged revision means no write, except to rewrite a document that had a summary or to
    // create the file when there is none.
    if (revision_changed || loaded.leftover || !exists) {
      MOLVEK_RETURN_IF_ERROR(prepareJSONTarget(durableFile()));
      const std::string durable_text = jsonFileText(committed.toJS());
      auto store_durable = [&]() -> base::Status {
        if (auto written = writeAtomically(durableFile(), durable_text, true); !written) {
          return fail(writeFailure(written.error()));
        }
        return {};
      };
      if (preserve_previous && revision_changed) {
        // The previous version is staged first and renamed into place only once durable.json
        // holds the new document, so a failure on either side leaves both files as they were.
        MOLVEK_RETURN_IF_ERROR(prepareJSONTarget(previousFile()));
        // Tells two failures apart: before durable.json was replaced there is nothing to undo,
        // afterwards the old document must go back.
        bool durable_stored = false;
        auto staged = writeOwn(previousFile(), jsonFileText(current.toJS()), false, [&]() -> base::Status {
          MOLVEK_RETURN_IF_ERROR(store_durable());
          durable_stored = true;
          // Called, if set, while durable.json is already new and previous-version.json is not yet
          // replaced.
          if (afterDurableStored) afterDurableStored();
          return {};
        });
        if (!staged) {
          if (durable_stored) {
            // Put the replaced document back so that the pair stays as it was.
            if (exists) {
              (void)writeAtomically(durableFile(), jsonFileText(current.toJS()), true);
            } else {
              (void)removeStoreFile(durableFile());
            }
          }
          // An error from store_durable already carries a code and passes through; one from the
          // write itself is mapped by its errno.
          const std::string code = codeOf(staged.error());
          return fail(code.empty() ? writeFailure(staged.error()) : code);
        }
        // Only the rename can fail once durable.json is stored, so the folder is made durable
        // here, where its failure no longer decides the pair.
        (void)syncStoreFolder(parentDir(previousFile()));
      } else {
        MOLVEK_RETURN_IF_ERROR(store_durable());
      }
    }
  }
  // This must come after the block has released its locks: LoadLocal takes the same mutex through
  // readStore and would block itself inside. The state is read back from disk, so it may already
  // hold another writer's change.
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState state, LoadLocal());
  return storeResult{std::move(state), governance_changed};
}

// True for codes that say the document itself cannot be used. The exceptions are cases in which
// the file may be sound: another scope, a migration still to do, no configured store and a full
// disk. Counting those as corrupt would move a good document aside.
bool corruptDocumentCode(std::string_view code) {
  return (code.starts_with("MEMORY_STORE_") && code != "MEMORY_STORE_SCOPE_MISMATCH" &&
          code != "MEMORY_STORE_MIGRATION_REQUIRED" && code != "MEMORY_STORE_NOT_CONFIGURED" &&
          code != "MEMORY_STORE_DISK_FULL") ||
         code == "MEMORY_SYNC_STATE_INVALID" || code == "MEMORY_SYNC_STATE_TOO_LARGE" ||
         code == "MEMORY_SYNC_INVALID_OBJECT";
}

// Loads again under both locks, since the document may have been replaced after the caller saw its
// error. If it now loads, or the file is gone, the answer is MEMORY_SYNC_LOCAL_CHANGED and nothing
// moves. Returns the new file name without its folder.
base::Result<std::string> LocalDirStore::MoveCorruptDocumentAside() const {
  auto guard = fileLock(durableFile());
  MOLVEK_ASSIGN_OR_RETURN(base::FileLock lock, lockAcrossProcesses());
  auto loaded = loadCurrent();
  if (loaded) return fail("MEMORY_SYNC_LOCAL_CHANGED");
  if (!corruptDocumentCode(codeOf(loaded.error()))) return base::Unexpected(loaded.error());
  // The time in milliseconds and eight characters of a fresh UUID keep one copy from replacing
  // another. The name does not end in .tmp, so sweepTemporaries leaves it alone.
  const std::string name = "durable.json.corrupt-" + std::to_string(base::UnixMilli(std::chrono::system_clock::now())) +
                           "-" + newUUID().substr(0, 8);
  const std::string target = parentDir(durableFile()) + "/" + name;
  if (auto moved = renameStoreFile(durableFile(), target); !moved) return fail(writeFailure(moved.error()));
  (void)syncStoreFolder(parentDir(durableFile()));
  return name;
}

}  // namespace molvek::memory
