/*
 * Keeps a session's anchors as JSON lines in one log and its redaction state as one JSON object in
 * a second file. load, append, retain and scrubBeforeEpoch take the file lock on the log's path
 * and then work through loadUnlocked and rewriteUnlocked, which expect the lock to be held.
 * Reading the log is all or nothing: a bad line makes the whole log count as empty, except for an
 * unterminated last line that does not parse. append adds to the end of the file, while retain,
 * scrubBeforeEpoch and the repair of a torn tail replace or remove it as a whole.
 */
#include "internal/memory/context/context_frame_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/store.h"

namespace molvek::memory {
namespace {

constexpr mode_t kFileMode = 0600;

// The temporary name of a replacement: "<name>.<pid>-<uuid>.tmp".
std::string tempName(std::string_view name, std::string_view) {
  // The process id and a fresh UUID keep two writers of one file, in the same process or in two,
  // from sharing a temporary name.
  return std::string(name) + "." + std::to_string(::getpid()) + "-" + newUUID() + ".tmp";
}

// Whole-file writes of both the log and the redaction file go through here, which gives them the
// same mode and creates their folder.
base::Status replaceFile(const std::string& path, std::string_view data) {
  return base::WriteOwnFileAtomic(path, data, {.mode = kFileMode, .create_dirs = true, .temp_name = tempName});
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A boost::json value can hold a non-negative integer as int64 or as uint64, so both kinds are
// tried: 5 passes either way, while -1 and a double such as 1.0 give nothing.
std::optional<std::uint64_t> readU64(const boost::json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}
// The mirror case: a uint64 passes only up to INT64_MAX, since a larger one would turn negative in
// the cast.
std::optional<std::int64_t> readI64(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

// Member readers: an absent or null member leaves the field; one of another kind fails.
struct fieldReader {
  // Held by reference, so the parsed object must outlive the reader; both callers keep it in a
  // local.
  const boost::json::object& o;
  // Drops to false at a bad member and is not set back, so a caller can read a run of members and
  // test once at the end.
  bool ok = true;
  const boost::json::value* at(std::string_view key) const {
    const auto* v = o.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Writes out only when the number can be read and does not exceed max. T is deduced from both
  // out and max, so the two need exactly the same type.
  template <class T, class Read>
  void num(std::string_view key, T& out, Read read, T max) {
    if (const auto* v = at(key)) {
      auto n = read(*v);
      if (n && *n <= max) {
        out = static_cast<T>(*n);
      } else {
        ok = false;
      }
    }
  }
  void u64(std::string_view key, std::uint64_t& out) { num(key, out, readU64, UINT64_MAX); }
  void u32(std::string_view key, std::uint32_t& out) {
    // Goes through 64 bits so that 4294967296 is refused by the bound instead of wrapping to 0 in
    // the cast. Starting from out keeps the field's value when the member is absent.
    std::uint64_t n = out;
    num(key, n, readU64, std::uint64_t{UINT32_MAX});
    out = static_cast<std::uint32_t>(n);
  }
  void i64(std::string_view key, std::int64_t& out) {
    if (const auto* v = at(key)) {
      auto n = readI64(*v);
      n ? void(out = *n) : void(ok = false);
    }
  }
  void str(std::string_view key, std::string& out) {
    if (const auto* v = at(key)) v->is_string() ? void(out = std::string(v->as_string())) : void(ok = false);
  }
  void flag(std::string_view key, bool& out) {
    if (const auto* v = at(key)) v->is_bool() ? void(out = v->as_bool()) : void(ok = false);
  }
};

std::optional<boost::json::object> parseObject(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// The raw log: its bytes, or a mark that it is there but too large to read.
struct rawLog {
  std::string data;
  bool tooLarge = false;
};
// Lets append tell what the file holds from what loadUnlocked accepts. A missing or unreadable
// file gives empty data, just like an empty one; an oversized regular file is only marked, not
// read.
rawLog readRaw(const std::string& path) {
  auto info = lstatStoreEntry(path);
  if (info && info->IsRegular() && static_cast<std::uint64_t>(info->size) > kMaxFrameLogBytes) return {{}, true};
  auto data = base::ReadOwnFile(path, kMaxFrameLogBytes);
  if (!data) return {};
  return {std::move(*data), false};
}

}  // namespace

// The identifier becomes part of a path, so '/' and '.' are refused: "../x" would otherwise name a
// file outside the folder. The explicit ranges do not depend on the locale and refuse the bytes of
// non-ASCII letters.
bool usableSessionFileID(std::string_view id, std::size_t max) {
  if (id.empty() || id.size() > max) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const std::string& emptyContentHash() {
  static const std::string hash = sha256Bytes("");
  return hash;
}

// Text and hash must change together: validAnchor recomputes the hash, and one anchor failing
// there empties the whole log on the next load. Coordinate, epoch and sequence stay, so the anchor
// keeps its place.
void redactAnchor(contextAnchor& a) {
  a.rendered.clear();
  a.content_hash = emptyContentHash();
  a.redacted = true;
}

// Members without a value are left out, not written as null, and decodeAnchor restores them from
// the struct's defaults. JSON escapes line breaks inside rendered, which keeps an anchor on one
// line.
std::string encodeAnchor(const contextAnchor& a) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("schema_version");
  w.Uint(a.schema_version);
  w.Key("scope_hash");
  w.String(a.scope_hash);
  w.Key("coordinate");
  w.BeginObject();
  w.Key("coordinate");
  w.String(a.coordinate.coordinate);
  if (a.coordinate.absolute_index) {
    w.Key("absolute_index");
    w.Int(*a.coordinate.absolute_index);
  }
  if (!a.coordinate.record_id.empty()) {
    w.Key("record_id");
    w.String(a.coordinate.record_id);
  }
  w.EndObject();
  w.Key("epoch");
  w.Uint(a.epoch);
  w.Key("sequence");
  w.Uint(a.sequence);
  w.Key("rendered");
  w.String(a.rendered);
  w.Key("content_hash");
  w.String(a.content_hash);
  if (a.redacted) {
    w.Key("redacted");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

// Checks only that members have the right kind and range; version, scope and hash are left to
// validAnchor.
std::optional<contextAnchor> decodeAnchor(std::string_view line) {
  auto o = parseObject(line);
  if (!o) return std::nullopt;
  contextAnchor a;
  // Overrides the struct's default of 2, so that a line without a version fails in validAnchor
  // instead of passing as current.
  a.schema_version = 0;
  fieldReader r{*o};
  r.u32("schema_version", a.schema_version);
  r.str("scope_hash", a.scope_hash);
  if (const auto* c = r.at("coordinate")) {
    if (!c->is_object()) return std::nullopt;
    fieldReader cr{c->as_object()};
    cr.str("coordinate", a.coordinate.coordinate);
    // Set only when a non-null member is there, so index 0 stays distinct from no index. A member
    // of the wrong kind leaves n at 0, but then ok is false and the anchor is dropped below.
    if (cr.at("absolute_index") != nullptr) {
      std::int64_t n = 0;
      cr.i64("absolute_index", n);
      a.coordinate.absolute_index = n;
    }
    cr.str("record_id", a.coordinate.record_id);
    if (!cr.ok) return std::nullopt;
  }
  r.u64("epoch", a.epoch);
  r.u64("sequence", a.sequence);
  r.str("rendered", a.rendered);
  r.str("content_hash", a.content_hash);
  r.flag("redacted", a.redacted);
  if (!r.ok) return std::nullopt;
  return a;
}

std::optional<frameStore> openFrameStore(std::string_view sessionsDir, std::string_view sessionID,
                                         std::string_view scopeBinding) {
  // Wider than the 80 of redactionPath: an identifier of 81 characters gets an anchor log but no
  // redaction file.
  if (!usableSessionFileID(sessionID, 160)) return std::nullopt;
  return frameStore(base::Join(sessionsDir, "context-frames", std::string(sessionID) + ".jsonl"),
                    sha256Bytes(scopeBinding));
}

std::string redactionPath(std::string_view sessionsDir, std::string_view sessionID) {
  // loadRedactionFile and writeRedactionFile accept the empty path and do nothing with it, so
  // callers need no check of their own.
  if (!usableSessionFileID(sessionID, 80)) return {};
  return base::Join(sessionsDir, "context-redaction", std::string(sessionID) + ".json");
}

bool frameStore::validAnchor(const contextAnchor& a) const {
  if (a.schema_version != 2 || a.scope_hash != scopeHash_) return false;
  if (a.rendered.size() > kMaxRenderedFrameBytes) return false;
  // Empty text goes only with the redacted mark: without it the text must begin with the opening
  // tag, which an empty one does not.
  if (a.redacted) {
    if (!a.rendered.empty()) return false;
  } else if (!a.rendered.starts_with("<context-frame>")) {
    return false;
  }
  return a.content_hash == sha256Bytes(a.rendered);
}

std::vector<contextAnchor> frameStore::loadUnlocked() const {
  auto info = lstatStoreEntry(path_);
  if (!info || !info->IsRegular() || static_cast<std::uint64_t>(info->size) > kMaxFrameLogBytes) return {};
  auto data = base::ReadOwnFile(path_, kMaxFrameLogBytes);
  if (!data) return {};
  std::string_view text = *data;
  const bool endsWithNewline = text.ends_with('\n');
  // Without this a finished log would split into one extra, empty line. "a\nb\n" and "a\nb" both
  // give two lines; endsWithNewline keeps the difference for the torn-tail test.
  if (endsWithNewline) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<contextAnchor> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isBlank(lines[i])) continue;
    auto a = decodeAnchor(lines[i]);
    if (!a) {
      // A torn final append: the anchors before it stand.
      if (i + 1 == lines.size() && !endsWithNewline) break;
      // A finished line that does not parse, even the last one, discards the anchors already
      // collected.
      return {};
    }
    // Sequences must rise but may have gaps, because retain removes anchors without renumbering:
    // 0, 3, 4 passes, 0, 0 does not.
    if (!validAnchor(*a) || (!out.empty() && a->sequence <= out.back().sequence)) return {};
    out.push_back(std::move(*a));
  }
  return out;
}

base::Status frameStore::rewriteUnlocked(const std::vector<contextAnchor>& anchors) const {
  // No anchors means no file, so an unusable log that loaded as empty is removed here too.
  if (anchors.empty()) {
    return removeStoreFile(path_);
  }
  std::string data;
  for (const contextAnchor& a : anchors) {
    data += encodeAnchor(a);
    data += '\n';
  }
  return replaceFile(path_, data);
}

std::vector<contextAnchor> frameStore::load() const {
  auto guard = fileLock(path_);
  return loadUnlocked();
}

std::pair<std::optional<contextAnchor>, base::Status> frameStore::append(const anchorCoordinate& coordinate,
                                                                         std::uint64_t epoch,
                                                                         std::string_view rendered) const {
  // Held to the end, since the new sequence is derived from the anchors loaded next.
  auto guard = fileLock(path_);
  std::vector<contextAnchor> anchors = loadUnlocked();
  rawLog raw = readRaw(path_);
  // Writing after an unterminated line would join the new anchor to it and spoil both. The rewrite
  // drops a fragment, or gives a line that still parses its line break; raw is then read again for
  // the next test.
  if (!raw.data.empty() && !raw.data.ends_with('\n')) {
    if (auto st = rewriteUnlocked(anchors); !st) return {std::nullopt, st};
    raw = readRaw(path_);
  }
  // loadUnlocked returns nothing for missing, blank and unusable logs alike; raw tells them apart.
  // A blank file is simply appended to.
  if (anchors.empty() && (raw.tooLarge || !isBlank(raw.data))) {
    // A log that cannot be used, also one of another scope binding, gives way to a new one.
    if (auto st = removeStoreFile(path_); !st) return {std::nullopt, st};
    raw = {};
  }
  if (anchors.size() >= kMaxFrameAnchors) {
    return {std::nullopt, base::Unexpected(base::Error("context frame history anchor limit exceeded"))};
  }
  if (rendered.size() > kMaxRenderedFrameBytes) {
    return {std::nullopt, base::Unexpected(base::Error("rendered context frame exceeds sidecar limit"))};
  }
  if (auto info = lstatStoreEntry(path_); info && static_cast<std::uint64_t>(info->size) >= kMaxFrameLogBytes) {
    return {std::nullopt, base::Unexpected(base::Error("context frame history file limit exceeded"))};
  }
  contextAnchor a;
  a.scope_hash = scopeHash_;
  a.coordinate = coordinate;
  a.epoch = epoch;
  // Continues from the last anchor and not from the count: if retain left 0 and 5, the next is 6,
  // which keeps the order loadUnlocked demands.
  a.sequence = anchors.empty() ? 0 : anchors.back().sequence + 1;
  a.rendered = std::string(rendered);
  a.content_hash = sha256Bytes(a.rendered);

  const std::string dir(base::Dir(path_));
  if (auto st = makeStoreFolder(dir); !st) return {a, st};
  // Must be asked before the open, as O_CREAT makes the entry exist.
  const auto seen = lstatStoreOwner(path_);
  const bool created = seen && !*seen;
  // No link planted on the way or at the log's name is followed, nor another user's log used.
  auto f = base::OpenOwnFile(path_, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!f) return {a, base::Unexpected(f.error())};
  // The line break goes last, so an interrupted write leaves an unterminated tail, which
  // loadUnlocked can drop.
  base::Status st = f->WriteAll(encodeAnchor(a) + "\n");
  if (st) st = f->Sync();
  // Closed even after a failed write or sync; its error counts only when there is no earlier one.
  base::Status closed = f->Close();
  if (st && !closed) st = closed;
  // On POSIX, syncing a file does not cover its name in the folder, so a new log needs the folder
  // synced as well.
  if (st && created) st = syncStoreFolder(dir);
  return {a, st};
}

// keep runs with the lock held. The file is rewritten even when keep accepts each anchor.
base::Status frameStore::retain(const std::function<bool(const contextAnchor&)>& keep) const {
  auto guard = fileLock(path_);
  std::vector<contextAnchor> kept;
  for (contextAnchor& a : loadUnlocked()) {
    if (keep(a)) kept.push_back(std::move(a));
  }
  return rewriteUnlocked(kept);
}

base::Status frameStore::scrubBeforeEpoch(std::uint64_t epoch) const {
  auto guard = fileLock(path_);
  std::vector<contextAnchor> anchors = loadUnlocked();
  bool changed = false;
  for (contextAnchor& a : anchors) {
    // The bound is exclusive: with epoch 1, anchors of epoch 0 lose their text and those of epoch
    // 1 keep it.
    if (a.epoch < epoch && !a.redacted) {
      redactAnchor(a);
      changed = true;
    }
  }
  // An empty list goes on to the rewrite although nothing changed: the log may be unusable yet
  // still hold old text, and is then removed.
  if (!changed && !anchors.empty()) return base::OkStatus();
  return rewriteUnlocked(anchors);
}

std::optional<persistedRedaction> loadRedactionFile(const std::string& path, std::string_view scopeBinding) {
  if (path.empty()) return std::nullopt;
  auto info = lstatStoreEntry(path);
  if (!info || !info->IsRegular() || static_cast<std::uint64_t>(info->size) > kMaxRedactionFileBytes) {
    return std::nullopt;
  }
  auto data = base::ReadOwnFile(path, kMaxRedactionFileBytes);
  if (!data) return std::nullopt;
  auto o = parseObject(*data);
  if (!o) return std::nullopt;
  persistedRedaction rec;
  rec.schema_version = 0;
  fieldReader r{*o};
  r.u32("schema_version", rec.schema_version);
  r.i64("redacted_through_absolute", rec.redacted_through_absolute);
  r.flag("redact_summary", rec.redact_summary);
  r.u64("epoch", rec.epoch);
  const boost::json::value* basis = r.at("basis");
  if (!r.ok || rec.schema_version != 2 || basis == nullptr) return std::nullopt;
  // decodeFrame takes text, so the parsed basis is serialised again. The binding inside the basis
  // is what ties the record to its scope.
  auto frame = decodeFrame(boost::json::serialize(*basis));
  if (!frame || frame->ScopeBinding != scopeBinding) return std::nullopt;
  rec.basis = std::move(*frame);
  return rec;
}

void saveRedactionFile(const std::string& path, const persistedRedaction& record) {
  if (auto text = encodeRedaction(record)) (void)writeRedactionFile(path, *text);
}

bool writeRedactionFile(const std::string& path, std::string_view text) {
  return !path.empty() && replaceFile(path, text).has_value();
}

std::optional<std::string> encodeRedaction(const persistedRedaction& record) {
  auto basis = marshalNoEscape(record.basis);
  if (!basis) return std::nullopt;
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("schema_version");
  w.Uint(record.schema_version);
  w.Key("redacted_through_absolute");
  w.Int(record.redacted_through_absolute);
  w.Key("redact_summary");
  w.Bool(record.redact_summary);
  w.Key("epoch");
  w.Uint(record.epoch);
  w.Key("basis");
  // Already JSON, so it goes in as it stands; written as a string it would come back as a quoted
  // text, not as the object decodeFrame reads.
  w.Raw(*basis);
  w.EndObject();
  if (!w.status()) return std::nullopt;
  return out;
}

}  // namespace molvek::memory
