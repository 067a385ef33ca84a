/*
 * Stores one JSON metadata file per session, made of a conversation object and a map of
 * supplements keyed by message record. A typical update takes the session's lock, loads and
 * normalizes the file, captures the server-only keys, changes the data in memory, puts those keys
 * back and replaces the file atomically. ReadLocked and WriteLocked do the file work and expect
 * the caller to hold that lock. ApplyEdit returns an undo record, which RollbackEdit and
 * ClearEditPresentation compare with the stored state so that changes made in between survive.
 */
#include "internal/session/meta_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/session/json_util.h"
#include "internal/session/storage.h"

namespace molvek::session {

namespace json = boost::json;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Meta files are small; a larger one is refused rather than held whole.
constexpr std::size_t kMaxMetaFileBytes = std::size_t{64} << 20;

// The file as decoded: a supplement of null leaves its record out.
struct MetaFileForm {
  json::object conversation;
  std::map<std::string, std::optional<json::object>> messages;
};

}  // namespace
}  // namespace molvek::session

// A specialization has to be declared in a namespace enclosing its template, so the session
// namespace is closed and reopened around it. It must also come before ParseSessionUIMetaJSON, the
// first code to decode a MetaFileForm.
template <>
struct molvek::base::JsonFields<molvek::session::MetaFileForm> {
  using T = molvek::session::MetaFileForm;
  static constexpr std::string_view kName = "SessionUIMeta";
  static constexpr auto kFields =
      std::make_tuple(JsonField("conversation", &T::conversation), JsonField("messages", &T::messages));
};

namespace molvek::session {
namespace {

// Values read from files hold their numbers as doubles, so a copy of a stored value and the
// stored value compare and write alike.
void NumbersToDouble(json::value& v) {
  // Recurses through objects and arrays, so a nested 429 becomes 429.0 as well. Strings, booleans,
  // nulls and existing doubles stay as they are.
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case json::kind::object:
      for (auto& m : v.get_object()) NumbersToDouble(m.value());
      break;
    case json::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    default:
      break;
  }
}

void NumbersToDouble(json::object& o) {
  for (auto& m : o) NumbersToDouble(m.value());
}

// A deep copy as a JSON round trip gives it.
json::object CloneAnyMap(const json::object& o) {
  json::object out = o;
  NumbersToDouble(out);
  return out;
}

// Returns null for an absent key, while a key stored as JSON null gives a pointer to a null value.
// The undo code depends on telling the two apart. The pointer refers into the object and must not
// be used after members are added or removed.
const json::value* Get(const json::object& o, std::string_view key) {
  auto it = o.find(json::string_view(key.data(), key.size()));
  return it == o.end() ? nullptr : &it->value();
}

// Treats a value of another kind like an absent key, so callers need one null check for both. The
// result points into the object and lets the caller change it in place.
json::object* GetObject(json::object& o, std::string_view key) {
  auto it = o.find(json::string_view(key.data(), key.size()));
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

void Set(json::object& o, std::string_view key, json::value v) {
  o.insert_or_assign(json::string_view(key.data(), key.size()), std::move(v));
}

bool Erase(json::object& o, std::string_view key) { return o.erase(json::string_view(key.data(), key.size())) > 0; }

// The view refers to the stored string, so it lasts only as long as that value is unchanged.
// Absent and non-string values both give the fallback.
std::string_view StringOr(const json::value* v, std::string_view fallback = "") {
  if (v == nullptr || !v->is_string()) return fallback;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// Brings loaded or supplied metadata into the form the rest of the code expects. With a process
// epoch given, an activity still marked "running" under another epoch, or under none, becomes
// "failed"; for example, epoch "p1" stored and "p2" passed. An empty epoch skips that step. The
// change is in memory and reaches the file with the next write.
void NormalizeSessionUIMeta(SessionUIMeta& meta, std::string_view process_epoch) {
  NumbersToDouble(meta.Conversation);
  if (!process_epoch.empty()) {
    if (json::object* activity = GetObject(meta.Conversation, "latestActivity")) {
      if (StringOr(Get(*activity, "status")) == "running" &&
          StringOr(Get(*activity, "processEpoch")) != process_epoch) {
        Set(*activity, "status", "failed");
      }
    }
  }
  // A supplement that is not an object is dropped. Boost.JSON's erase may move the last member
  // into the gap, so the loop has to continue from the returned iterator or it would skip that
  // member.
  for (auto it = meta.Messages.begin(); it != meta.Messages.end();) {
    if (!it->value().is_object()) {
      it = meta.Messages.erase(it);
    } else {
      NumbersToDouble(it->value());
      ++it;
    }
  }
}

// Holds the server-only values found in a file, so they can be put back after a change that must
// not touch them. Message entries exist just for records that had at least one such key.
struct ServerOnlySnapshot {
  json::object conv;
  std::map<std::string, json::object> messages;
  bool empty() const { return conv.empty() && messages.empty(); }
};

// Copies the values, because the metadata they come from is changed or replaced before
// RestoreServerOnlyKeys runs.
ServerOnlySnapshot CaptureServerOnlyKeys(const SessionUIMeta& meta) {
  ServerOnlySnapshot s;
  for (std::string_view k : ServerOnlyConversationKeys) {
    if (const auto* v = Get(meta.Conversation, k)) Set(s.conv, k, *v);
  }
  for (const auto& m : meta.Messages) {
    if (!m.value().is_object()) continue;
    json::object keys;
    for (std::string_view k : ServerOnlyMessageKeys) {
      if (const auto* v = Get(m.value().get_object(), k)) Set(keys, k, *v);
    }
    if (!keys.empty()) s.messages.emplace(std::string(m.key()), std::move(keys));
  }
  return s;
}

// Makes the server-only keys match the snapshot in both directions: captured values overwrite what
// is there, and keys that were not captured are erased. A caller therefore can neither change nor
// introduce one. Records no longer in the metadata are not recreated.
void RestoreServerOnlyKeys(SessionUIMeta& meta, const ServerOnlySnapshot& s) {
  for (std::string_view k : ServerOnlyConversationKeys) {
    if (const auto* v = Get(s.conv, k)) {
      Set(meta.Conversation, k, *v);
    } else {
      Erase(meta.Conversation, k);
    }
  }
  for (auto& m : meta.Messages) {
    if (!m.value().is_object()) continue;
    auto& sup = m.value().get_object();
    auto snap = s.messages.find(std::string(m.key()));
    for (std::string_view k : ServerOnlyMessageKeys) {
      const json::value* v = snap == s.messages.end() ? nullptr : Get(snap->second, k);
      if (v != nullptr) {
        Set(sup, k, *v);
      } else {
        Erase(sup, k);
      }
    }
  }
}

// Absent, null, false, zero and the empty string count as false. Arrays and objects count as true
// even when empty.
bool Truthy(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) return !v->get_string().empty();
  return true;
}

// Decides whether a conversation has any content worth listing. The first group needs a non-blank
// string, the second any truthy value.
bool HasConversationMetaFields(const json::object& c) {
  if (c.empty()) return false;
  for (std::string_view k : {"title", "lastMessage", "agentId", "bot_id", "botId", "workspace"}) {
    const auto* v = Get(c, k);
    if (v != nullptr && v->is_string() && !detail::IsBlank(StringOr(v))) return true;
  }
  for (std::string_view k :
       {"createdAt", "updatedAt", "creatorMode", "runtimeScope", "approvalPolicyOverride", "sandboxPolicyBinding"}) {
    if (Truthy(Get(c, k))) return true;
  }
  // An explicit false counts here too, so this key is tested for presence and not with Truthy.
  const auto* ek = Get(c, "enterpriseKnowledgeEnabled");
  return ek != nullptr && !ek->is_null();
}

// Six random bytes give twelve hex digits. If the random source fails, the clock's nanoseconds
// stand in, so a write is still possible.
std::string RandomHexSuffix(const base::Clock& clock) {
  if (auto b = base::RandomBytes(6)) return base::HexLower(*b);
  return fmt::format("{:x}", base::UnixNano(clock.Now()));
}

bool IsNotExistRead(const base::Error& e) { return base::IsNotExist(e); }

}  // namespace

// ---- shared routines ----

Status WriteFileAtomicWithRetry(std::string_view folder, const std::string& path, std::string_view encoded,
                                const AtomicJSONWriteOptions& options) {
  // A clock from the options drives both the temporary name and the retry delays, which lets a
  // caller control time.
  const base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::SystemClock();
  // Folder, temporary file, rename and flush all beneath the held data folder.
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(folder, /*create=*/true));
  // The temporary file sits beside its target, so the rename stays within one directory. Process
  // id, milliseconds and the random suffix keep concurrent writers from sharing a name.
  const std::string tmp = base::Sprintf("%s.%d.%d.%s.tmp", path, static_cast<std::int64_t>(::getpid()),
                                        base::UnixMilli(clock.Now()), RandomHexSuffix(clock));
  auto f = base::OpenOwnFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Unexpected(f.error());
  Status st = f->WriteAll(encoded);
  // The content is flushed before the rename. Otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (st) st = f->Sync();
  if (!st) {
    (void)f->Close();
    (void)base::RemoveOwnFile(tmp);
    return st;
  }
  // A failed close counts as a failed write, so the old file stays in place and the temporary one
  // is removed.
  if (auto c = f->Close(); !c) {
    (void)base::RemoveOwnFile(tmp);
    return c;
  }
  Status renamed = base::OkStatus();
  // Tries once and then once more per configured delay, so three delays would mean up to four
  // attempts. A sleep that reports false ends the loop early, and the last rename error is
  // returned.
  for (std::size_t attempt = 0;; ++attempt) {
    renamed = options.Rename ? options.Rename(tmp, path) : base::RenameOwnFile(tmp, path);
    if (renamed) break;
    if (attempt >= kMetaRenameRetryDelays.size() || !clock.Sleep(base::Background(), kMetaRenameRetryDelays[attempt])) {
      (void)base::RemoveOwnFile(tmp);
      return renamed;
    }
  }
  // Without this the new name could vanish with a crash after the caller was told it is stored.
  return base::SyncOwnDir(base::Dir(path));
}

// The session id is sanitized before it becomes a file name. Methods that touch a session's file
// go through here, so that they agree on its path.
std::string MetaFilePath(std::string_view folder, std::string_view session_id) {
  return base::Join(folder, SanitizeSessionID(session_id) + ".meta.json");
}

// Finds the first complete object at the start of the text, used to rescue a file with stray data
// behind it. Braces inside strings are ignored: from {"a":"}"}xyz it returns {"a":"}"}. Text that
// starts with something else, or ends before the outer brace closes, gives no result. The view
// points into the input.
std::optional<std::string_view> ExtractLeadingJSONObject(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n')) {
    ++start;
  }
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth 1 means this brace closes the outermost object, and anything behind it is left out.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

// Decodes the file form, leaves out records whose supplement is null, and normalizes the rest.
// ReadLocked uses it for the whole text and again for a rescued leading part.
Result<SessionUIMeta> ParseSessionUIMetaJSON(std::string_view text, std::string_view process_epoch) {
  MOLVEK_ASSIGN_OR_RETURN(MetaFileForm form, base::FromJSON<MetaFileForm>(text));
  SessionUIMeta meta;
  meta.Conversation = std::move(form.conversation);
  for (auto& [id, sup] : form.messages) {
    if (sup) meta.Messages.insert_or_assign(id, std::move(*sup));
  }
  NormalizeSessionUIMeta(meta, process_epoch);
  return meta;
}

// Sorted keys make the output independent of the order in which members were inserted or erased.
Result<std::string> EncodeSessionUIMeta(const SessionUIMeta& meta) {
  return base::ToJSON(meta, base::JsonWriteOptions{.escape_html = true, .pretty = true, .sort_keys = true});
}

// Tells a session deliberately bound to no workspace from one that merely has none recorded. The
// schema version must be 1, as a number or as the string "1", and the workspace must be absent,
// blank or not a string. Since null also qualifies, a binding that was rewritten from "" to null
// is still recognized.
bool IsExplicitEmptyWorkspaceBinding(const json::object* conversation) {
  if (conversation == nullptr) return false;
  const auto* version = Get(*conversation, "workspaceBindingSchemaVersion");
  if (version == nullptr) return false;
  bool one = false;
  if (version->is_number()) {
    one = version->to_number<double>() == 1;
  } else if (version->is_string()) {
    one = StringOr(version) == "1";
  }
  if (!one) return false;
  return detail::IsBlank(StringOr(Get(*conversation, "workspace")));
}

// Picks the workspace in a fixed order: a stored explicit empty binding gives null, then a
// non-blank captured string wins, then the stored value is kept. No result means the key should be
// left out, which differs from a result holding null.
std::optional<json::value> WorkspaceForDurableTurn(const json::value* captured, const json::object& stored) {
  if (IsExplicitEmptyWorkspaceBinding(&stored)) return json::value(nullptr);
  if (captured != nullptr && captured->is_string() && !detail::IsBlank(StringOr(captured))) return *captured;
  if (const auto* w = Get(stored, "workspace")) return *w;
  return std::nullopt;
}

// Merges top-level keys, so a nested object in the patch replaces the stored one whole. A manual
// title outlasts a patch that is not itself marked manual: "Mine" with source manual, patched with
// title "Auto", stays "Mine".
json::object MergeConversationMeta(const json::object& current, const json::object& patch) {
  json::object merged = CloneAnyMap(current);
  for (const auto& m : patch) merged.insert_or_assign(m.key(), m.value());
  if (StringOr(Get(current, "titleSource")) == "manual" && StringOr(Get(patch, "titleSource")) != "manual") {
    if (const auto* t = Get(current, "title")) {
      Set(merged, "title", *t);
    } else {
      // The manual mark without a stored title means the title is absent, so one brought by the
      // patch is removed again.
      Erase(merged, "title");
    }
    Set(merged, "titleSource", "manual");
  }
  return merged;
}

// A session whose cleanup is pending or failed still counts, even when nothing else is left in its
// conversation. List therefore keeps returning it.
bool HasTrackedSessionMeta(const json::object& conversation) {
  if (HasConversationMetaFields(conversation)) return true;
  const auto state = StringOr(Get(conversation, "deletionState"));
  return state == "cleanup_pending" || state == "cleanup_failed";
}

// Compares by JSON meaning: an absent value equals null, and numbers compare as doubles, so a
// client's 5 matches the 5.0 read from the file. It converts copies and leaves both arguments
// unchanged.
bool JSONDeepEqual(const json::value* a, const json::value* b) {
  const bool a_null = a == nullptr || a->is_null();
  const bool b_null = b == nullptr || b->is_null();
  if (a_null || b_null) return a_null && b_null;
  json::value ca = *a, cb = *b;
  NumbersToDouble(ca);
  NumbersToDouble(cb);
  return ca == cb;
}

// ---- store ----

MetaStore::MetaStore(AtomicJSONWriteOptions write_options)
    : write_options_(std::move(write_options)),
      clock_(write_options_.Clock != nullptr ? *write_options_.Clock : base::SystemClock()) {}

std::shared_ptr<MetaStore> NewMetaStore(AtomicJSONWriteOptions write_options) {
  return std::make_shared<MetaStore>(std::move(write_options));
}

// The returned object is the lock. A method has to keep it alive from its read to its write, or
// another update could slip in between and be overwritten.
base::Result<SideFileLock> MetaStore::FileLock(std::string_view folder, std::string_view session_id) {
  return locks_.Hold(folder, session_id);
}

// Requires the session's lock. A missing file reads as empty metadata, so a first update needs no
// special case, while other read errors are passed on. If the text does not parse, the outcome
// depends on repair: an error without it, a salvaged and rewritten file with it.
Result<SessionUIMeta> MetaStore::ReadLocked(std::string_view folder, const std::string& path,
                                            std::string_view process_epoch, bool repair) {
  auto text = base::ReadOwnFile(path, kMaxMetaFileBytes);
  if (!text) {
    if (IsNotExistRead(text.error())) return SessionUIMeta{};
    return Unexpected(text.error());
  }
  auto parsed = ParseSessionUIMetaJSON(*text, process_epoch);
  if (parsed) return parsed;
  if (!repair) return Unexpected(parsed.error());
  // Stays empty when no leading object can be parsed, so a repair then resets the session to empty
  // metadata. The damaged text goes to a sibling file with a .corrupt- suffix before the original
  // is replaced.
  SessionUIMeta salvaged;
  if (auto leading = ExtractLeadingJSONObject(*text)) {
    if (auto m = ParseSessionUIMetaJSON(*leading, process_epoch)) salvaged = std::move(*m);
  }
  (void)base::WriteOwnFileAtomic(base::Sprintf("%s.corrupt-%d", path, base::UnixMilli(clock_.Now())), *text,
                                 {.create_dirs = true});
  MOLVEK_RETURN_IF_ERROR(WriteLocked(folder, path, salvaged));
  return salvaged;
}

// Requires the session's lock. Encoding comes first, so a failure there leaves the stored file as
// it was.
Status MetaStore::WriteLocked(std::string_view folder, const std::string& path, const SessionUIMeta& meta) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeSessionUIMeta(meta));
  return WriteFileAtomicWithRetry(folder, path, text, write_options_);
}

// A "running" status turned to "failed" by the epoch check shows in the result but is not saved.
// With repair on, a damaged file is rewritten even though this is a read.
Result<SessionUIMeta> MetaStore::Read(std::string_view folder, std::string_view session_id,
                                      std::string_view process_epoch, bool repair) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  return ReadLocked(folder, MetaFilePath(folder, session_id), process_epoch, repair);
}

Result<bool> MetaStore::Exists(std::string_view folder, std::string_view session_id) {
  return base::OwnEntryExists(MetaFilePath(folder, session_id));
}

// Swaps in new metadata but carries the server-only keys over from the current file, whatever the
// caller supplied. No metadata means an empty one, which still keeps the captured conversation
// keys. Server-only keys of records absent from the new metadata are lost with them.
Status MetaStore::Replace(std::string_view folder, std::string_view session_id,
                          const std::optional<SessionUIMeta>& meta, std::string_view process_epoch) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta current, ReadLocked(folder, path, process_epoch, true));
  const ServerOnlySnapshot snapshot = CaptureServerOnlyKeys(current);
  SessionUIMeta next = meta.value_or(SessionUIMeta{});
  NormalizeSessionUIMeta(next, process_epoch);
  RestoreServerOnlyKeys(next, snapshot);
  return WriteLocked(folder, path, next);
}

// Merges a patch into the conversation and returns the stored result. The messages are written
// back along with it, since the file is replaced as a whole.
Result<SessionUIMeta> MetaStore::UpdateConversation(std::string_view folder, std::string_view session_id,
                                                    const json::object& patch,
                                                    const UpdateConversationOptions& options) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, options.ProcessEpoch, true));
  const ServerOnlySnapshot snapshot = CaptureServerOnlyKeys(meta);
  json::object next = CloneAnyMap(patch);
  // With this option a session explicitly bound to no workspace keeps that binding, even if the
  // patch names one. Without such a binding, a blank or absent workspace in the patch falls back
  // to the stored one.
  if (options.RetainExplicitEmptyWorkspace) {
    if (auto w = WorkspaceForDurableTurn(Get(next, "workspace"), meta.Conversation)) {
      Set(next, "workspace", std::move(*w));
    } else {
      Erase(next, "workspace");
    }
    // Resets the version to 1, because a different one in the patch would make the empty binding
    // unrecognizable on the next call.
    if (IsExplicitEmptyWorkspaceBinding(&meta.Conversation)) Set(next, "workspaceBindingSchemaVersion", 1);
  }
  json::object merged = MergeConversationMeta(meta.Conversation, next);
  // A new workspace makes the stored aliases obsolete unless the patch brings its own. An absent
  // stored workspace compares as null, so patching null over nothing is no change. The comparison
  // must precede the assignment below, which replaces the old value.
  if (const auto* w = Get(next, "workspace")) {
    const auto* stored = Get(meta.Conversation, "workspace");
    const json::value null_value;
    if (*w != (stored != nullptr ? *stored : null_value) && Get(next, "workspaceAliases") == nullptr) {
      Erase(merged, "workspaceAliases");
    }
  }
  meta.Conversation = std::move(merged);
  // Without this permission, server-only conversation keys in the patch are undone here, after the
  // merge.
  if (!options.AllowServerOnlyKeys) RestoreServerOnlyKeys(meta, snapshot);
  MOLVEK_RETURN_IF_ERROR(WriteLocked(folder, path, meta));
  return meta;
}

Status MetaStore::UpdateMessageSupplements(std::string_view folder, std::string_view session_id,
                                           const std::map<std::string, json::object>& patches, bool create_if_missing,
                                           std::string_view process_epoch) {
  return UpdateSupplements(folder, session_id, patches, create_if_missing, process_epoch, false);
}

Status MetaStore::UpdateMessageSupplementsServer(std::string_view folder, std::string_view session_id,
                                                 const std::map<std::string, json::object>& patches,
                                                 bool create_if_missing, std::string_view process_epoch) {
  return UpdateSupplements(folder, session_id, patches, create_if_missing, process_epoch, true);
}

// Shared by the client and server variants, which differ in whether server-only keys in a patch
// are accepted. Each patch is merged key by key into its record, and a record that does not exist
// yet is created. When the file is missing and must not be created, the call succeeds without
// doing anything.
Status MetaStore::UpdateSupplements(std::string_view folder, std::string_view session_id,
                                    const std::map<std::string, json::object>& patches, bool create_if_missing,
                                    std::string_view process_epoch, bool server) {
  // Returns before taking the lock or creating a file.
  if (patches.empty()) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  auto file_exists = [&]() -> Result<bool> { return base::OwnEntryExists(path); };
  if (!create_if_missing) {
    MOLVEK_ASSIGN_OR_RETURN(bool exists, file_exists());
    if (!exists) return base::OkStatus();
  }
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, process_epoch, true));
  bool changed = false;
  for (const auto& [record_id, patch] : patches) {
    if (detail::IsBlank(record_id)) continue;
    // Points into meta.Messages, so it has to be finished with before Set below, which may move
    // the members.
    const json::object* stored = GetObject(meta.Messages, record_id);
    json::object next = stored != nullptr ? CloneAnyMap(*stored) : json::object();
    for (const auto& m : CloneAnyMap(patch)) next.insert_or_assign(m.key(), m.value());
    // For a client patch the stored server-only values win, and those that were not stored are
    // removed. A client can thus neither forge nor delete them.
    if (!server) {
      for (std::string_view k : ServerOnlyMessageKeys) {
        const json::value* old = stored != nullptr ? Get(*stored, k) : nullptr;
        if (old != nullptr) {
          Set(next, k, *old);
        } else {
          Erase(next, k);
        }
      }
    }
    // Only true is ever stored, so a patch with false works as a way to remove the key.
    if (const auto* steer = Get(next, "midTurnSteer"); steer != nullptr && !(steer->is_bool() && steer->get_bool())) {
      Erase(next, "midTurnSteer");
    }
    Set(meta.Messages, record_id, std::move(next));
    changed = true;
  }
  if (!changed) return base::OkStatus();
  // Looks again just before writing, so that a file that vanished since the first check is not
  // brought back.
  if (!create_if_missing) {
    MOLVEK_ASSIGN_OR_RETURN(bool exists, file_exists());
    if (!exists) return base::OkStatus();
  }
  return WriteLocked(folder, path, meta);
}

// Keeps the supplements of the listed records and drops the others, server-only keys included. An
// empty list therefore removes all of them. The conversation is left alone.
Status MetaStore::PruneMessageSupplements(std::string_view folder, std::string_view session_id,
                                          const std::vector<std::string>& valid_record_ids,
                                          std::string_view process_epoch) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, process_epoch, true));
  std::set<std::string_view> valid;
  for (const auto& id : valid_record_ids) {
    if (!id.empty()) valid.insert(id);
  }
  // The loop continues from the iterator erase returns, since the last member may have moved into
  // the freed place.
  for (auto it = meta.Messages.begin(); it != meta.Messages.end();) {
    if (valid.contains(std::string_view(it->key().data(), it->key().size()))) {
      ++it;
    } else {
      it = meta.Messages.erase(it);
    }
  }
  return WriteLocked(folder, path, meta);
}

// Drops the server-only keys of the given records and leaves their other keys. Unknown ids are
// skipped, and the file is written only if something was removed.
Status MetaStore::ClearServerOnlyMessageKeys(std::string_view folder, std::string_view session_id,
                                             const std::vector<std::string>& record_ids) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  // The empty epoch keeps this write from turning a running activity into a failed one.
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, "", true));
  bool removed = false;
  for (const auto& id : record_ids) {
    json::object* sup = GetObject(meta.Messages, id);
    if (sup == nullptr) continue;
    // The |= evaluates Erase for each key. A short-circuiting || would stop after the first one
    // removed.
    for (std::string_view k : ServerOnlyMessageKeys) removed |= Erase(*sup, k);
  }
  if (!removed) return base::OkStatus();
  return WriteLocked(folder, path, meta);
}

namespace {
// Deleting a missing file succeeds, which makes Delete repeatable. The check looks at the entry
// itself, and a directory is refused with an error.
Status DeleteFile(const std::string& path) {
  auto info = base::LstatOwnEntry(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return base::OkStatus();
    return Unexpected(info.error());
  }
  if (info->IsDir()) return Unexpected(Errorf("remove %s: is a directory", path));
  return base::RemoveOwnFile(path);
}
}  // namespace

Status MetaStore::Delete(std::string_view folder, std::string_view session_id) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  return DeleteFile(MetaFilePath(folder, session_id));
}

// Reduces the file to its server-only keys, or deletes it when there are none. Records without
// such a key disappear.
Status MetaStore::DeleteKeepingServerOnlyKeys(std::string_view folder, std::string_view session_id) {
  {
    MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
    const std::string path = MetaFilePath(folder, session_id);
    ServerOnlySnapshot snapshot;
    // Repair is off, so a damaged file is not rewritten first. If it cannot be read the snapshot
    // stays empty and the file is deleted.
    if (auto meta = ReadLocked(folder, path, "", false)) snapshot = CaptureServerOnlyKeys(*meta);
    if (!snapshot.empty()) {
      SessionUIMeta kept;
      kept.Conversation = std::move(snapshot.conv);
      for (auto& [id, keys] : snapshot.messages) kept.Messages.insert_or_assign(id, std::move(keys));
      return WriteLocked(folder, path, kept);
    }
  }
  // Delete takes the lock itself, which is why the block above ends and releases it first.
  return Delete(folder, session_id);
}

// Returns the sessions in the folder that have tracked metadata; a missing folder gives an empty
// list. Each file is read under its own lock, so the list is not a single snapshot of the whole
// folder.
Result<std::vector<SessionMetaEntry>> MetaStore::List(std::string_view folder, std::string_view process_epoch) {
  std::vector<SessionMetaEntry> out;
  auto entries = base::ReadOwnDir(folder);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return out;
    return Unexpected(entries.error());
  }
  constexpr std::string_view kSuffix = ".meta.json";
  for (const auto& e : *entries) {
    // Matching the end of the name also leaves out the temporary and .corrupt- files, which have
    // further text behind .meta.json.
    if (e.IsDir() || !e.name.ends_with(kSuffix)) continue;
    std::string id = e.name.substr(0, e.name.size() - kSuffix.size());
    auto meta = Read(folder, id, process_epoch, true);
    // A session that cannot be read is skipped, so one bad file does not fail the whole listing.
    if (!meta || !HasTrackedSessionMeta(meta->Conversation)) continue;
    out.push_back(SessionMetaEntry{.SessionID = std::move(id), .Meta = std::move(*meta)});
  }
  return out;
}

// ---- edit records ----

namespace {
constexpr std::string_view kRollbackRequired = "rollback payload is required";
// The keys ClearEditPresentation may remove. midTurnSteer is not among them and so outlives the
// clearing.
constexpr std::array<std::string_view, 4> kPresentationKeys = {"displayText", "promptText", "fileBlocks",
                                                               "displayBlocks"};

// Entries that are not strings are skipped, and a value that is not an array gives an empty list.
std::vector<std::string> StringsOf(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(StringOr(&e));
  }
  return out;
}
}  // namespace

// Applies an edit to one record and to the conversation in a single write, and returns what is
// needed to undo it. The old values are collected before anything is changed. If the write fails,
// the caller gets the error and no undo record.
Result<EditMetaRollback> MetaStore::ApplyEdit(std::string_view folder, std::string_view session_id,
                                              std::string_view record_id, const json::object& supplement,
                                              const json::object& conversation_patch, std::string_view process_epoch) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, process_epoch, true));
  const ServerOnlySnapshot snapshot = CaptureServerOnlyKeys(meta);

  EditMetaRollback rb;
  rb.RecordID = std::string(record_id);
  // An absent key is listed as missing, while a stored null is kept as a previous value. The
  // rollback can then erase the first and restore the second.
  for (const auto& m : conversation_patch) {
    if (const auto* v = Get(meta.Conversation, m.key())) {
      rb.PreviousConversationValues.insert_or_assign(m.key(), *v);
    } else {
      rb.MissingConversationKeys.emplace_back(m.key());
    }
  }
  // Sorted so that the undo record does not depend on the order of keys in the patch.
  std::sort(rb.MissingConversationKeys.begin(), rb.MissingConversationKeys.end());
  if (const auto* aliases = Get(meta.Conversation, "workspaceAliases")) {
    // Noted even if the patch leaves the workspace alone; RollbackEdit decides whether the aliases
    // are needed.
    rb.HadWorkspaceAliases = true;
    rb.PreviousWorkspaceAliases = StringsOf(aliases);
  }

  const json::object* stored = GetObject(meta.Messages, record_id);
  rb.HadPreviousSupplement = stored != nullptr;
  if (stored != nullptr) rb.PreviousSupplement = CloneAnyMap(*stored);
  json::object applied = stored != nullptr ? CloneAnyMap(*stored) : json::object();
  for (const auto& m : CloneAnyMap(supplement)) applied.insert_or_assign(m.key(), m.value());
  // Done after the merge, so a quotaFailure is dropped whether it was stored or came with the
  // supplement. The previous supplement still holds it, and a rollback brings it back.
  Erase(applied, "quotaFailure");
  if (const auto* steer = Get(applied, "midTurnSteer"); steer != nullptr && !(steer->is_bool() && steer->get_bool())) {
    Erase(applied, "midTurnSteer");
  }

  json::object patch = CloneAnyMap(conversation_patch);
  const bool explicit_empty = IsExplicitEmptyWorkspaceBinding(&meta.Conversation);
  // An explicit empty binding is enforced even if the patch has no workspace. With workspace ""
  // and version 1 stored, a patch of just a title also writes workspace null and version 1.
  if (Get(patch, "workspace") != nullptr || explicit_empty) {
    if (auto w = WorkspaceForDurableTurn(Get(patch, "workspace"), meta.Conversation)) {
      Set(patch, "workspace", std::move(*w));
    } else {
      Erase(patch, "workspace");
    }
    if (explicit_empty) Set(patch, "workspaceBindingSchemaVersion", 1);
  }
  const json::value null_value;
  const json::value* stored_workspace = Get(meta.Conversation, "workspace");
  // The old workspace is copied before the merged conversation replaces it, with null standing for
  // an absent one.
  const json::value noted = stored_workspace != nullptr ? *stored_workspace : null_value;
  json::object merged = MergeConversationMeta(meta.Conversation, patch);
  if (const auto* w = Get(patch, "workspace");
      w != nullptr && *w != noted && Get(patch, "workspaceAliases") == nullptr) {
    Erase(merged, "workspaceAliases");
  }
  meta.Conversation = std::move(merged);

  // Protects the conversation and the other records. The edited record is then replaced by a
  // version without server-only keys, so it loses them on purpose of the two lines that follow.
  RestoreServerOnlyKeys(meta, snapshot);
  for (std::string_view k : ServerOnlyMessageKeys) Erase(applied, k);
  Set(meta.Messages, record_id, applied);
  MOLVEK_RETURN_IF_ERROR(WriteLocked(folder, path, meta));
  // Holds exactly what was written, after all removals. RollbackEdit compares against it, so any
  // later change to applied that is not stored would stop rollbacks from matching.
  rb.AppliedSupplement = std::move(applied);
  return rb;
}

// Undoes an edit where the stored state still shows it. The caller must pass the same conversation
// patch it gave to ApplyEdit, because the undo record holds the old values but not the new ones.
Status MetaStore::RollbackEdit(std::string_view folder, std::string_view session_id, const EditMetaRollback* rollback,
                               const json::object& conversation_patch, std::string_view process_epoch) {
  if (rollback == nullptr) return Unexpected(base::Error(std::string(kRollbackRequired)));
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, process_epoch, true));
  const ServerOnlySnapshot snapshot = CaptureServerOnlyKeys(meta);

  const json::value applied(rollback->AppliedSupplement);
  // The supplement is compared whole. If a single key has changed since the edit, the record is
  // left as it is; otherwise it returns to its previous form, or is erased if there was none.
  if (const auto* current = Get(meta.Messages, rollback->RecordID);
      current != nullptr && current->is_object() && JSONDeepEqual(current, &applied)) {
    if (rollback->HadPreviousSupplement && rollback->PreviousSupplement) {
      Set(meta.Messages, rollback->RecordID, CloneAnyMap(*rollback->PreviousSupplement));
    } else {
      Erase(meta.Messages, rollback->RecordID);
    }
  }

  const std::set<std::string_view> missing(rollback->MissingConversationKeys.begin(),
                                           rollback->MissingConversationKeys.end());
  for (const auto& m : conversation_patch) {
    const std::string_view key(m.key().data(), m.key().size());
    // Each conversation key is judged alone. With title "A" edited to "B" and since set to "C",
    // the stored "C" differs from the patch's "B" and stays. A manual title that the edit could
    // not replace is skipped the same way.
    if (!JSONDeepEqual(Get(meta.Conversation, key), &m.value())) continue;
    if (missing.contains(key)) {
      Erase(meta.Conversation, key);
    } else if (const auto* prev = Get(rollback->PreviousConversationValues, key)) {
      Set(meta.Conversation, key, *prev);
    } else {
      // Reached when the undo record knows nothing about the key, neither as missing nor with an
      // old value.
      Set(meta.Conversation, key, nullptr);
    }
  }

  // The patch loop cannot restore aliases that the edit dropped as a side effect of a new
  // workspace. They return only if the patch named a workspace but no aliases, none are stored
  // now, and there were some before.
  if (Get(conversation_patch, "workspace") != nullptr && Get(conversation_patch, "workspaceAliases") == nullptr &&
      Get(meta.Conversation, "workspaceAliases") == nullptr && rollback->HadWorkspaceAliases) {
    json::array aliases;
    for (const auto& a : rollback->PreviousWorkspaceAliases) aliases.emplace_back(a);
    Set(meta.Conversation, "workspaceAliases", std::move(aliases));
  }

  // Uses the server-only keys as they are now, not as they were before the edit. A turnOrigin
  // inside the previous supplement is therefore stripped again, and server changes made since the
  // edit are kept.
  RestoreServerOnlyKeys(meta, snapshot);
  return WriteLocked(folder, path, meta);
}

// Removes the display-related keys that an edit added, once they are no longer wanted, and keeps
// the rest of the record. A missing record, or one with nothing to remove, is a success without a
// write.
Status MetaStore::ClearEditPresentation(std::string_view folder, std::string_view session_id,
                                        const EditMetaRollback* rollback, std::string_view process_epoch) {
  if (rollback == nullptr) return Unexpected(base::Error(std::string(kRollbackRequired)));
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, FileLock(folder, session_id));
  const std::string path = MetaFilePath(folder, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SessionUIMeta meta, ReadLocked(folder, path, process_epoch, true));
  const json::object* current = GetObject(meta.Messages, rollback->RecordID);
  if (current == nullptr) return base::OkStatus();
  json::object copy = CloneAnyMap(*current);
  bool removed = false;
  for (std::string_view k : kPresentationKeys) {
    const json::value* v = Get(copy, k);
    // A key goes only while it still has the value from the edit: "b" applied and "client" stored
    // means it stays. A stored null also goes when the edit had no such key, because the
    // comparison treats absent as null.
    if (v != nullptr && JSONDeepEqual(v, Get(rollback->AppliedSupplement, k))) removed |= Erase(copy, k);
  }
  if (!removed) return base::OkStatus();
  // An emptied record is erased, so no bare {} is left behind under its id.
  if (copy.empty()) {
    Erase(meta.Messages, rollback->RecordID);
  } else {
    Set(meta.Messages, rollback->RecordID, std::move(copy));
  }
  return WriteLocked(folder, path, meta);
}

}  // namespace molvek::session
