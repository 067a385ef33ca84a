// The session UI meta: one side file per session (<id>.meta.json in the sessions folder) with
// conversation-level fields and per-record message supplements. MetaStore owns these files:
// every read-modify-write of one file runs under that file's lock, damaged files are repaired
// from their leading object (the damaged bytes kept as "<path>.corrupt-<ms>"), and the
// server-only keys survive every ordinary write.
//
//   MetaStore metas;
//   auto meta = metas.UpdateConversation(dir, "s1", {{"title", "Trip"}}, {});
//   MOLVEK_RETURN_IF_ERROR(metas.UpdateMessageSupplements(dir, "s1", {{rid, {{"displayText", "hi"}}}},
//                                                         /*create_if_missing=*/true, epoch));
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/file_locks.h"

namespace molvek::session {

// The content of a meta file. After any read both maps exist and every supplement is an
// object; numbers read from a file are doubles.
struct SessionUIMeta {
  boost::json::object Conversation;
  boost::json::object Messages;  // record id -> supplement object
};

struct SessionMetaEntry {
  std::string SessionID;
  SessionUIMeta Meta;
};

struct UpdateConversationOptions {
  bool RetainExplicitEmptyWorkspace = false;
  std::string ProcessEpoch;
  bool AllowServerOnlyKeys = false;
};

// The undo record of an edit's meta change; it also travels to clients as JSON.
struct EditMetaRollback {
  std::string RecordID;
  bool HadPreviousSupplement = false;
  std::optional<boost::json::object> PreviousSupplement;
  boost::json::object AppliedSupplement;
  boost::json::object PreviousConversationValues;
  std::vector<std::string> MissingConversationKeys;
  bool HadWorkspaceAliases = false;
  std::vector<std::string> PreviousWorkspaceAliases;
};

inline constexpr std::array<std::string_view, 6> ServerOnlyConversationKeys = {
    "session_kind", "origin_trust", "bot_channel", "finding_id", "finding_workspace", "finding_source_trust"};
inline constexpr std::array<std::string_view, 1> ServerOnlyMessageKeys = {"turnOrigin"};

// Delays between the attempts of a replacing rename.
inline constexpr std::array<std::chrono::milliseconds, 5> kMetaRenameRetryDelays = {
    std::chrono::milliseconds(16), std::chrono::milliseconds(32), std::chrono::milliseconds(64),
    std::chrono::milliseconds(128), std::chrono::milliseconds(256)};

// How side files of the sessions folder are replaced.
struct AtomicJSONWriteOptions {
  const base::Clock* Clock = nullptr;  // the system clock when null
  // Test seam for the rename (from, to); base::Rename when null.
  std::function<base::Status(const std::string& from, const std::string& to)> Rename;
};

// Writes encoded (already JSON) to path: the folder and its parents are made (0755), a
// temporary file "<path>.<pid>.<ms>.<hex>.tmp" is written (0644) and flushed, then renamed over
// path, up to six attempts with kMetaRenameRetryDelays between them; the folder is flushed
// after the rename. A failure leaves the old file as it was and no temporary file behind.
base::Status WriteFileAtomicWithRetry(std::string_view folder, const std::string& path, std::string_view encoded,
                                      const AtomicJSONWriteOptions& options = {});

// The value as two-space indented JSON with HTML characters escaped and map keys sorted
// (record members keep their order), written by WriteFileAtomicWithRetry.
template <class T>
base::Status WriteJSONAtomicWithRetry(std::string_view folder, const std::string& path, const T& value,
                                      const AtomicJSONWriteOptions& options = {}) {
  auto text = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true, .pretty = true, .sort_keys = true});
  if (!text) return base::Unexpected(text.error());
  return WriteFileAtomicWithRetry(folder, path, *text, options);
}

// The folder joined with the sanitised id and ".meta.json".
std::string MetaFilePath(std::string_view folder, std::string_view session_id);

// The text up to the brace that closes the first object, after leading blanks; nullopt when
// the text does not begin with an object or never closes it.
std::optional<std::string_view> ExtractLeadingJSONObject(std::string_view text);

// A meta file's text decoded and normalised with the process epoch.
base::Result<SessionUIMeta> ParseSessionUIMetaJSON(std::string_view text, std::string_view process_epoch);
// The file form: keys sorted, two-space indentation, HTML characters escaped.
base::Result<std::string> EncodeSessionUIMeta(const SessionUIMeta& meta);

// workspaceBindingSchemaVersion 1 with a workspace that is blank (or not a string).
bool IsExplicitEmptyWorkspaceBinding(const boost::json::object* conversation);
// The workspace a durable turn stores given the captured one; nullopt when the key is to be
// left out.
std::optional<boost::json::value> WorkspaceForDurableTurn(const boost::json::value* captured,
                                                          const boost::json::object& stored);
// current with every key of patch set on it; a manual title survives a patch that does not
// itself declare a manual title.
boost::json::object MergeConversationMeta(const boost::json::object& current, const boost::json::object& patch);
// Whether a conversation has what makes a session show in listings.
bool HasTrackedSessionMeta(const boost::json::object& conversation);

// Absent and null are the same; numbers compare by value.
bool JSONDeepEqual(const boost::json::value* a, const boost::json::value* b);

class MetaStore {
 public:
  explicit MetaStore(AtomicJSONWriteOptions write_options = {});
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // A missing file reads as an empty meta and creates nothing.
  base::Result<SessionUIMeta> Read(std::string_view folder, std::string_view session_id, std::string_view process_epoch,
                                   bool repair);
  base::Result<bool> Exists(std::string_view folder, std::string_view session_id);
  // A client's full replace; the server-only keys stay as stored.
  base::Status Replace(std::string_view folder, std::string_view session_id, const std::optional<SessionUIMeta>& meta,
                       std::string_view process_epoch);
  base::Result<SessionUIMeta> UpdateConversation(std::string_view folder, std::string_view session_id,
                                                 const boost::json::object& patch,
                                                 const UpdateConversationOptions& options);
  // Patches keyed by record id; without create_if_missing a session without meta is left so.
  base::Status UpdateMessageSupplements(std::string_view folder, std::string_view session_id,
                                        const std::map<std::string, boost::json::object>& patches,
                                        bool create_if_missing, std::string_view process_epoch);
  // As UpdateMessageSupplements, and the patches may set server-only message keys.
  base::Status UpdateMessageSupplementsServer(std::string_view folder, std::string_view session_id,
                                              const std::map<std::string, boost::json::object>& patches,
                                              bool create_if_missing, std::string_view process_epoch);
  // Keeps the supplements of the valid record ids only; always writes.
  base::Status PruneMessageSupplements(std::string_view folder, std::string_view session_id,
                                       const std::vector<std::string>& valid_record_ids,
                                       std::string_view process_epoch);
  base::Status ClearServerOnlyMessageKeys(std::string_view folder, std::string_view session_id,
                                          const std::vector<std::string>& record_ids);
  base::Status Delete(std::string_view folder, std::string_view session_id);
  // Reduces the file to its server-only keys, or removes it when it has none.
  base::Status DeleteKeepingServerOnlyKeys(std::string_view folder, std::string_view session_id);
  // The tracked metas of a folder, in name order; unreadable files are skipped.
  base::Result<std::vector<SessionMetaEntry>> List(std::string_view folder, std::string_view process_epoch);

  // The meta side of editing a record: the supplement and conversation patch applied, and
  // the record to undo it with.
  base::Result<EditMetaRollback> ApplyEdit(std::string_view folder, std::string_view session_id,
                                           std::string_view record_id, const boost::json::object& supplement,
                                           const boost::json::object& conversation_patch,
                                           std::string_view process_epoch);
  // Undoes what ApplyEdit changed, where nobody changed it since.
  base::Status RollbackEdit(std::string_view folder, std::string_view session_id, const EditMetaRollback* rollback,
                            const boost::json::object& conversation_patch, std::string_view process_epoch);
  // Removes the presentation keys that are still the ones the edit applied.
  base::Status ClearEditPresentation(std::string_view folder, std::string_view session_id,
                                     const EditMetaRollback* rollback, std::string_view process_epoch);

  // The mutex every writer of the folder's meta file for the session holds; a rewrite made
  // outside the store holds it too, from its read to its replacement.
  SessionFileLock& FileLock(std::string_view folder, std::string_view session_id);

 private:
  base::Result<SessionUIMeta> ReadLocked(std::string_view folder, const std::string& path,
                                         std::string_view process_epoch, bool repair);
  base::Status WriteLocked(std::string_view folder, const std::string& path, const SessionUIMeta& meta);
  base::Status UpdateSupplements(std::string_view folder, std::string_view session_id,
                                 const std::map<std::string, boost::json::object>& patches, bool create_if_missing,
                                 std::string_view process_epoch, bool server);

  AtomicJSONWriteOptions write_options_;
  const base::Clock& clock_;
  SessionFileLocks locks_;
};

std::shared_ptr<MetaStore> NewMetaStore(AtomicJSONWriteOptions write_options = {});

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::SessionUIMeta> {
  using T = molvek::session::SessionUIMeta;
  static constexpr std::string_view kName = "SessionUIMeta";
  static constexpr auto kFields = std::make_tuple(JsonField("conversation", &T::Conversation, kSortKeys),
                                                  JsonField("messages", &T::Messages, kSortKeys));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionMetaEntry> {
  using T = molvek::session::SessionMetaEntry;
  static constexpr std::string_view kName = "SessionMetaEntry";
  static constexpr auto kFields = std::make_tuple(JsonField("sessionId", &T::SessionID), JsonField("meta", &T::Meta));
};

template <>
struct molvek::base::JsonFields<molvek::session::EditMetaRollback> {
  using T = molvek::session::EditMetaRollback;
  static constexpr std::string_view kName = "EditMetaRollback";
  static constexpr auto kFields = std::make_tuple(
      JsonField("recordId", &T::RecordID), JsonField("hadPreviousSupplement", &T::HadPreviousSupplement),
      JsonField("previousSupplement", &T::PreviousSupplement, kOmitEmpty | kSortKeys),
      JsonField("appliedSupplement", &T::AppliedSupplement, kSortKeys),
      JsonField("previousConversationValues", &T::PreviousConversationValues, kSortKeys),
      JsonField("missingConversationKeys", &T::MissingConversationKeys),
      JsonField("hadWorkspaceAliases", &T::HadWorkspaceAliases),
      JsonField("previousWorkspaceAliases", &T::PreviousWorkspaceAliases, kOmitEmpty));
};
