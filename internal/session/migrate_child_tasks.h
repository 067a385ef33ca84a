// The child tasks of the earlier layout ("background tasks") converted once into the current
// forms: their task lists become the history file child-task-history.json of the legacy home
// folder, their outcome messages in session logs become child-task outcome texts, and the
// conversation channel background_task of meta files becomes sub_agent. Every file rewritten,
// and every task list read, is first copied once to "<file>.pre-child-history.bak".
//
//   auto report = MigrateLegacyChildTaskHistory(LegacyChildTaskHomeDir(), {sessions_dir}, {});
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/session/cron_history.h"

namespace molvek::session {

class MetaStore;

struct LegacyChildTaskMigrationOptions {
  // The meta store of the sessions folders: a meta rewrite holds its lock of the file from the
  // read to the replacement. Without it a meta write made meanwhile is only detected, and that
  // file is left for the next run.
  MetaStore* Meta = nullptr;
  // Test seam: runs just before a session log or meta file is replaced.
  std::function<void(const std::string& path)> BeforeReplace = nullptr;
};

struct SkippedFile {
  std::string File;
  std::string Reason;
};

struct LegacyChildTaskMigrationReport {
  std::int64_t HistoryEntries = 0;
  std::int64_t HistorySkipped = 0;
  std::string HistoryError;
  std::int64_t SessionFilesRewritten = 0;
  std::int64_t MessagesRewritten = 0;
  std::int64_t MetaFilesRewritten = 0;
  std::vector<SkippedFile> FilesSkipped;
};

struct childOutcomePayload {
  std::string SessionID;
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Result;
  std::string Error;
};

// MOLVEK_HOME when set, else .molvek in the user's home folder.
std::string LegacyChildTaskHomeDir();

// Never fails; every failure is in the report. A blank home folder is the legacy home folder.
// A session log is rewritten under the locks its appenders take (the session store's lock of
// the log in this process, keyed by the folder text as given, and the log's file lock), so no
// append is lost; a file replaced meanwhile by a writer outside those locks is skipped with
// "file changed during migration".
LegacyChildTaskMigrationReport MigrateLegacyChildTaskHistory(std::string_view home_dir,
                                                             const std::vector<std::string>& sessions_dirs,
                                                             const std::vector<std::string>& extra_legacy_dirs,
                                                             const LegacyChildTaskMigrationOptions& options = {});

// The entries of a history file in file order; none when it is missing or unreadable.
std::vector<ChildTaskHistoryEntry> ReadChildTaskHistory(std::string_view path);

std::optional<ChildTaskHistoryEntry> ToChildTaskHistoryEntry(const boost::json::value& task);
// The child-task outcome text of a legacy outcome message, or nullopt.
std::optional<std::string> RewriteLegacyOutcomeText(std::string_view text);
// A rewritten copy of a session record whose user message holds a legacy outcome.
std::optional<boost::json::object> RewriteLegacyOutcomeRecord(const boost::json::object& record);
// The log's new text and the number of lines rewritten.
std::pair<std::string, std::int64_t> RewriteLegacySessionJsonl(std::string_view text);

// Unix milliseconds of the legacy date shapes (ISO 8601 with or without zone, a bare date,
// RFC 1123 with a zone name or a numeric offset).
std::optional<std::int64_t> parseLegacyDateString(std::string_view text);
// Unix milliseconds of the first of keys that holds a number (truncated toward zero) or a
// date text parseLegacyDateString reads.
std::optional<std::int64_t> legacyTimeMs(const boost::json::object& o, std::initializer_list<std::string_view> keys);
// The text's first JSON value when it is an object and no second complete value follows;
// numbers are read as floats.
std::optional<boost::json::object> parseJSONObject(std::string_view text);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::SkippedFile> {
  using T = molvek::session::SkippedFile;
  static constexpr std::string_view kName = "SkippedFile";
  static constexpr auto kFields = std::make_tuple(JsonField("file", &T::File), JsonField("reason", &T::Reason));
};

template <>
struct molvek::base::JsonFields<molvek::session::LegacyChildTaskMigrationReport> {
  using T = molvek::session::LegacyChildTaskMigrationReport;
  static constexpr std::string_view kName = "LegacyChildTaskMigrationReport";
  static constexpr auto kFields = std::make_tuple(
      JsonField("historyEntries", &T::HistoryEntries), JsonField("historySkipped", &T::HistorySkipped),
      JsonField("historyError", &T::HistoryError, kOmitEmpty),
      JsonField("sessionFilesRewritten", &T::SessionFilesRewritten),
      JsonField("messagesRewritten", &T::MessagesRewritten), JsonField("metaFilesRewritten", &T::MetaFilesRewritten),
      JsonField("filesSkipped", &T::FilesSkipped));
};

template <>
struct molvek::base::JsonFields<molvek::session::childOutcomePayload> {
  using T = molvek::session::childOutcomePayload;
  static constexpr std::string_view kName = "childOutcomePayload";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("id", &T::ID), JsonField("name", &T::Name),
      JsonField("status", &T::Status), JsonField("result", &T::Result), JsonField("error", &T::Error, kOmitEmpty));
};
