// Working snapshots: the summary of a session's compacted history with the checkpoint it
// covers, one file per session, written again only when its content changes.
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "internal/base/utf8.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

// Both the writer and the parser test counts against this bound, so a count the writer accepts is
// not refused for its size on reading.
constexpr double kMaxSafeInteger = 9007199254740991.0;

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// A missing key arrives as a null pointer and fails here like a wrong type, so callers can pass
// `get` straight in.
bool hex64Value(const jsValue* v) { return v && v->isString() && isLowerHex64(v->asString()); }
bool filledString(const jsValue* v) { return v && v->isString() && !jsTrim(v->asString()).empty(); }
bool reasonValue(const jsValue* v) {
  return v && v->isString() && (v->asString() == "threshold" || v->asString() == "overflow");
}

// Splits a code point above U+FFFF into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
// 0xD83D and 0xDE00.
void appendUnits(std::u16string& out, char32_t r) {
  if (r < 0x10000) {
    out.push_back(static_cast<char16_t>(r));
  } else {
    r -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
  }
}

// Back to UTF-8; a surrogate half without its partner becomes U+FFFD.
std::string fromUnits(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The length test comes before the look at the next unit, so a high half that ends the text
    // falls through to U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      base::AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half was consumed with its partner; without this step it would also come out as a
      // U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      base::AppendRune(out, 0xFFFD);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace

// Lengths are in UTF-16 units, not bytes. A longer text keeps its head and tail around a
// three-unit marker: with a limit of 2400 the budget is 2397, so 1199 units from the front and
// 1198 from the end. A half pair left by a cut turns into U+FFFD, also one unit, so the result
// stays within the limit.
std::string truncateWorkingSummary(std::string_view text, std::size_t limit) {
  if (utf16Len(text) <= limit) return std::string(text);
  std::u16string units;
  units.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    appendUnits(units, r.rune);
    rest.remove_prefix(r.width);
  }
  static constexpr std::u16string_view kMarker = u"\n\u2026\n";
  // With a limit of 3 or less the marker would leave no room for text, so a plain prefix is
  // returned instead.
  if (kMarker.size() < limit) {
    const std::size_t budget = limit - kMarker.size();
    const std::size_t head = (budget + 1) / 2;
    const std::size_t tail = budget / 2;
    std::u16string cut = units.substr(0, head);
    cut += kMarker;
    // The text is longer than the limit here, and the tail shorter than it, so the subtraction
    // cannot wrap.
    cut += units.substr(units.size() - tail);
    return fromUnits(cut);
  }
  return fromUnits(std::u16string_view(units).substr(0, limit));
}

// Hashes ten named keys in a fixed order, so neither the key order of the input nor extra keys
// matter. `updatedAt` is left out, which lets a repeated write match the stored file; `summary`
// counts only through `summaryRevision`. A missing key hashes like null, so the parser has to test
// for presence itself.
std::string computeWorkingSnapshotRevision(const jsObj& snapshot) {
  jsObj basis;
  for (std::string_view key :
       {"schemaVersion", "kind", "sessionId", "compactionId", "sourceMemoryRevision", "reason", "coveredMessageCount",
        "coveredThroughRecordId", "coveredRecordIdsHash", "summaryRevision"}) {
    const jsValue* v = snapshot.get(key);
    basis.append(std::string(key), v ? *v : jsValue(nullptr));
  }
  return sha256Hex(jsText(jsValue(std::move(basis))));
}

// The checks run from the outside in: JSON, version, fields, revision, session. Each later one
// relies on the earlier, and the first to fail names the error.
base::Result<std::pair<jsObj, std::string>> parseWorkingSnapshot(std::string_view text, std::string_view session_id) {
  std::optional<jsValue> value = jsParse(text);
  if (!value) return fail("MEMORY_WORKING_CORRUPT");
  // An array or a scalar gives a null pointer here and ends as a schema version error.
  const jsObj* o = std::get_if<jsObj>(&value->v);
  const jsValue* version = o ? o->get("schemaVersion") : nullptr;
  if (!version || !version->isNumber() || version->asNumber() != 2) return fail("MEMORY_WORKING_SCHEMA_VERSION");
  const jsValue* kind = o->get("kind");
  const jsValue* source = o->get("sourceMemoryRevision");
  const jsValue* count = o->get("coveredMessageCount");
  const jsValue* summary = o->get("summary");
  const jsValue* summary_revision = o->get("summaryRevision");
  const jsValue* updated = o->get("updatedAt");
  // `sourceMemoryRevision` may be null but must be present. Rehashing the summary matters because
  // the revision covers only its hash: an edited summary would otherwise pass.
  const bool fields =
      kind && kind->isString() && kind->asString() == "memory-working" && filledString(o->get("sessionId")) &&
      filledString(o->get("compactionId")) && source && (source->isNull() || hex64Value(source)) &&
      reasonValue(o->get("reason")) && count && count->isNumber() && count->asNumber() >= 0 &&
      count->asNumber() <= kMaxSafeInteger && std::floor(count->asNumber()) == count->asNumber() &&
      filledString(o->get("coveredThroughRecordId")) && hex64Value(o->get("coveredRecordIdsHash")) && summary &&
      summary->isString() && utf16Len(summary->asString()) <= kWorkingSummaryUTF16 && summary_revision &&
      summary_revision->isString() && summary_revision->asString() == sha256Hex(summary->asString()) &&
      hex64Value(o->get("revision")) && updated && updated->isString();
  if (!fields) return fail("MEMORY_WORKING_FIELDS");
  const std::string revision = o->get("revision")->asString();
  if (computeWorkingSnapshotRevision(*o) != revision) return fail("MEMORY_WORKING_REVISION_MISMATCH");
  if (o->get("sessionId")->asString() != session_id) return fail("MEMORY_WORKING_SESSION_MISMATCH");
  return std::pair<jsObj, std::string>(std::move(value->asObject()), revision);
}

// The id is hashed, so separators or dots in it, as in "sess/../1", cannot lead the path out of
// the working folder.
std::string LocalDirStore::workingFile(std::string_view session_id) const {
  return root + "/" + std::string(kWorkingDir) + "/" + sha256Hex(session_id) + ".json";
}

// Every request check comes before the locks and the disk. The returned text is the snapshot now
// stored, either the existing one or the new one.
base::Result<std::string> LocalDirStore::WriteWorkingSnapshot(const LocalWriteWorkingSnapshotRequest& req) const {
  // Trimming serves only this test; the ids are stored as they were given.
  if (jsTrim(req.session_id).empty() || jsTrim(req.compaction_id).empty()) return fail("MEMORY_WORKING_INVALID_ID");
  if (req.source_memory_revision && !isLowerHex64(*req.source_memory_revision)) {
    return fail("MEMORY_WORKING_INVALID_SOURCE_REVISION");
  }
  if (req.reason != "threshold" && req.reason != "overflow") return fail("MEMORY_WORKING_FIELDS");
  // A count past 2^53 - 1 would not read back as the same number.
  if (req.covered_message_count < 0 || static_cast<double>(req.covered_message_count) > kMaxSafeInteger) {
    return fail("MEMORY_WORKING_INVALID_COVERAGE");
  }
  if (jsTrim(req.covered_through_record_id).empty() || !isLowerHex64(req.covered_record_ids_hash)) {
    return fail("MEMORY_WORKING_INVALID_CHECKPOINT");
  }
  // Trimmed before it is cut, so surrounding blanks use up none of the limit.
  const std::string summary = truncateWorkingSummary(jsTrim(req.summary), kWorkingSummaryUTF16);
  if (summary.empty()) return fail("MEMORY_WORKING_EMPTY_SUMMARY");

  jsObj snap;
  snap.append("schemaVersion", 2);
  snap.append("kind", "memory-working");
  snap.append("sessionId", req.session_id);
  snap.append("compactionId", req.compaction_id);
  snap.append("sourceMemoryRevision",
              req.source_memory_revision ? jsValue(*req.source_memory_revision) : jsValue(nullptr));
  snap.append("reason", req.reason);
  snap.append("coveredMessageCount", static_cast<double>(req.covered_message_count));
  snap.append("coveredThroughRecordId", req.covered_through_record_id);
  snap.append("coveredRecordIdsHash", req.covered_record_ids_hash);
  snap.append("summary", summary);
  // Taken from the trimmed and cut summary, the text the parser will rehash.
  snap.append("summaryRevision", sha256Hex(summary));
  snap.append("updatedAt", nowISO());
  const std::string revision = computeWorkingSnapshotRevision(snap);
  snap.append("revision", revision);

  // Shared, so writers of different sessions can proceed together while a holder of the exclusive
  // side keeps them out. It is taken before the file's lock.
  std::shared_lock folder(dirRWLock(root + "/" + std::string(kWorkingDir)));
  const std::string path = workingFile(req.session_id);
  // Held until the return, so comparing the stored revision and replacing the file are one step
  // for this path.
  auto guard = fileLock(path);
  // A linked folder on the way would carry the write outside the root.
  MOLVEK_ASSIGN_OR_RETURN(std::string owned, assertOwnedDirectory(root, kWorkingDir));
  (void)owned;
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  if (exists) {
    // A stored file that cannot be read or parsed does not fail the write; it falls through and is
    // replaced.
    if (auto text = readText(path)) {
      if (auto stored = parseWorkingSnapshot(*text, req.session_id); stored && stored->second == revision) {
        // Hands back the stored object with its earlier `updatedAt`, not the one just built.
        return jsText(jsValue(std::move(stored->first)));
      }
    }
  }
  jsValue value(std::move(snap));
  MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(path, value));
  return jsText(value);
}

}  // namespace molvek::memory
