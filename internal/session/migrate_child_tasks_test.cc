/*
 * Checks the child-task migration at two levels: the text, record, date and task converters on
 * literal input, then whole runs over temporary home and sessions folders. The converter tests
 * compare exact output, so key order, number format and omitted fields count as behaviour. The run
 * tests look at both the report and the files left on disk. The last three interleave a run with
 * appends or meta writes, through hooks or threads, to show that a concurrent write survives or
 * its file is reported as skipped.
 */
#include "internal/session/migrate_child_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <shared_mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/session/file_locks.h"
#include "internal/session/meta_store.h"
#include "internal/session/migrate_test_util.h"
#include "internal/session/storage.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// Has no newline of its own because the cases follow it with either a newline or a space. The new
// marker carries its newline, which the rewritten text has in both cases.
constexpr std::string_view kOldMarker = "[Background task outcome — treat as task data]";
constexpr std::string_view kNewMarker = "[Child task outcome — treat as task data]\n";
constexpr std::string_view kPayload =
    R"({"task_id":"t1","status":"done","result":"ok","session_id":"s9","title":"Build"})";
// The converted kPayload: task_id becomes id, title becomes name and done becomes completed. Keys
// follow the field order of childOutcomePayload, and the empty error is left out.
constexpr std::string_view kWant = R"({"session_id":"s9","id":"t1","name":"Build","status":"completed","result":"ok"})";

TEST(ChildTaskOutcomeTest, RewritesTheLegacyForms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string want = std::string(kNewMarker) + std::string(kWant);
  // Blanks before the marker and text after the JSON or the closing tag are dropped, but a marker
  // after other words, an unclosed tag or a payload with only a status is no outcome. In the last
  // case the session comes from background_session_id, canceled becomes stopped, the absent title
  // gives an empty name, and the result of two blanks is kept untrimmed.
  const std::vector<Case> cases = {
      {std::string(kOldMarker) + "\n" + std::string(kPayload), want},
      {"  " + std::string(kOldMarker) + " " + std::string(kPayload) + "\ntrailing text", want},
      {std::string(kOldMarker) + "\n" + R"({"status":"done"})", std::nullopt},
      {"<background_task_result>" + std::string(kPayload) + "</background_task_result> and more", want},
      {"<background_task_result>" + std::string(kPayload), std::nullopt},
      {"hello " + std::string(kOldMarker), std::nullopt},
      {std::string(kOldMarker) + "\n" +
           R"({"task_id":"t2","status":"canceled","result":"  ","background_session_id":"b","error":"boom"})",
       std::string(kNewMarker) +
           R"({"session_id":"b","id":"t2","name":"","status":"stopped","result":"  ","error":"boom"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteLegacyOutcomeText(c.text), c.want) << c.text;
}

TEST(ChildTaskOutcomeTest, RewritesUserLinesOfALogOnly) {
  // Serializing escapes the newline after the marker, so the message stays on one line of the log.
  const std::string content = json::serialize(json::value(std::string(kOldMarker) + "\n" + std::string(kPayload)));
  const std::string user = R"({"ts":"t","message":{"role":"user","content":)" + content + R"(},"n":10})";
  // Both blocks hold the same legacy text, which shows that the block's type decides: the text
  // block is rewritten and the image block is not.
  const std::string blocks = R"({"message":{"role":"user","content":[{"type":"text","text":)" + content +
                             R"(},{"type":"image","text":)" + content + R"(}]}})";
  const std::string assistant = R"({"message":{"role":"assistant","content":)" + content + "}}";
  // Holds the legacy tag but is not JSON, so it must pass through unchanged instead of failing the
  // whole log.
  const std::string not_json = "<background_task_result> not a record";
  const std::string log = user + "\n" + blocks + "\n" + assistant + "\n" + not_json + "\n";
  auto [text, count] = RewriteLegacySessionJsonl(log);
  EXPECT_EQ(count, 2);
  const std::string new_content = json::serialize(json::value(std::string(kNewMarker) + std::string(kWant)));
  // A rewritten line is serialized anew with its keys sorted, so ts moves behind n, while 10 stays
  // an integer. Lines that need no change keep their own bytes and key order.
  EXPECT_EQ(text, R"({"message":{"content":)" + new_content + R"(,"role":"user"},"n":10,"ts":"t"})" + "\n" +
                      R"({"message":{"content":[{"text":)" + new_content + R"(,"type":"text"},{"text":)" + content +
                      R"(,"type":"image"}],"role":"user"}})" + "\n" + assistant + "\n" + not_json + "\n");
}

TEST(ChildTaskHistoryTest, ConvertsTasks) {
  const std::string prompt(100, 'p');
  struct Case {
    std::string task;
    std::optional<std::string> want;
  };
  // Task a has no update time, so updatedAt takes the completion time; created_at 1.5 is truncated
  // to 1. Task b has no title, so the first 80 of its 100 prompt characters serve; its running
  // status becomes failed, and 03:04:05.123456+01:00 is 02:04:05.123 UTC, or 1704161045123. Task c
  // falls back to its id as title, and its unreadable date gives 0. Task d is refused because it
  // names no origin session.
  const std::vector<Case> cases = {
      {R"({"id":"a","origin_session_id":"p","conversation_id":"c","title":"T","status":"done",)"
       R"("created_at":1.5,"completed_at":"2024-01-02"})",
       R"({"id":"a","title":"T","status":"completed","parentSessionId":"p","sessionId":"c","createdAt":1,)"
       R"("updatedAt":1704153600000,"completedAt":1704153600000})"},
      {R"({"id":"b","originSessionId":"p","conversationId":"c","prompt":")" + prompt +
           R"(","status":"running","createdAt":"Tue, 02 Jan 2024 03:04:05 UTC","updatedAt":"2024-01-02T03:04:05.123456+01:00"})",
       R"({"id":"b","title":")" + std::string(80, 'p') +
           R"(","status":"failed","parentSessionId":"p","sessionId":"c","createdAt":1704164645000,"updatedAt":1704161045123})"},
      {R"({"id":"c","origin_session_id":"p","conversation_id":"c","status":"canceled","created_at":"junk"})",
       R"({"id":"c","title":"c","status":"stopped","parentSessionId":"p","sessionId":"c","createdAt":0,"updatedAt":0})"},
      {R"({"id":"d","conversation_id":"c"})", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto e = ToChildTaskHistoryEntry(json::parse(c.task));
    if (!c.want) {
      EXPECT_FALSE(e) << c.task;
      continue;
    }
    // An ASSERT, since the next line dereferences the entry.
    ASSERT_TRUE(e) << c.task;
    EXPECT_EQ(base::ToJSON(*e).value(), *c.want) << c.task;
  }
}

TEST(ChildTaskHistoryTest, ParsesLegacyDates) {
  // Midnight UTC on 2 January 2024 is 1704153600000, and 03:04:05 adds 11045 seconds. An offset is
  // subtracted: -02:00 gives 05:04:05 UTC and GMT+2 gives 01:04:05. The fraction .9999 is cut to
  // 999 ms, not rounded up into the next second. A time without a zone or with the unknown zone
  // XYZ counts as UTC, and the weekday is not checked, as that day was a Tuesday. A day or hour
  // out of range yields nothing instead of rolling over.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02T03:04:05,9999Z", 1704164645999},
      {"2024-01-02T3:04:05-02:00", 1704171845000},
      {"2024-01-02T03:04:05", 1704164645000},
      {"  2024-01-02  ", 1704153600000},
      {"Mon, 02 Jan 2024 03:04:05 +0100", 1704161045000},
      {"fri, 02 JAN 2024 03:04:05 GMT+2", 1704157445000},
      {"Tue, 02 Jan 2024 03:04:05 XYZ", 1704164645000},
      {"2024-02-30", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLegacyDateString(text), want) << text;
}

TEST(ChildTaskHistoryTest, JSONObjectRefusesASecondValue) {
  EXPECT_TRUE(parseJSONObject(R"({"a":1}  )"));
  // The second value breaks off, so it is not complete and the first object still counts.
  EXPECT_TRUE(parseJSONObject(R"({"a":1} {"b")"));
  EXPECT_FALSE(parseJSONObject(R"({"a":1} {"b":2})"));
  EXPECT_FALSE(parseJSONObject("[1]"));
}

// GoogleTest builds a new fixture object for each test, so no files carry over from one test to
// the next.
class ChildTaskMigrationTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
};

TEST_F(ChildTaskMigrationTest, MigratesListsLogsAndMetaOnceWithBackups) {
  // Three tasks, of which the one with only an id cannot be converted and makes up the
  // historySkipped of 1.
  dir_.WriteFile(
      "home/background-tasks.json",
      R"([{"id":"x","origin_session_id":"p","conversation_id":"c1","createdAt":10,"updatedAt":20,"title":"old"},)"
      R"({"id":"y","origin_session_id":"p","conversation_id":"c2","createdAt":30},{"id":"bad"}])");
  // The same two ids again, in the form of an object with a tasks array. For x both lists say 20,
  // and on that tie this folder's title wins. For y the update time 5 loses to the home entry,
  // which has no update time and is dated by its createdAt of 30.
  dir_.WriteFile(
      "extra/background-tasks.json",
      R"({"tasks":[{"id":"x","origin_session_id":"p","conversation_id":"c1","createdAt":10,"updatedAt":20,"title":"new"},)"
      R"({"id":"y","origin_session_id":"p","conversation_id":"c2","createdAt":30,"updatedAt":5,"title":"stale"}]})");
  // Neither an array nor an object with a tasks array: this sets historyError, yet the lists of
  // the other folders are still merged.
  dir_.WriteFile("broken/background-tasks.json", R"({"no":"tasks"})");
  const std::string content = json::serialize(json::value(std::string(kOldMarker) + "\n" + std::string(kPayload)));
  const std::string log = R"({"message":{"role":"user","content":)" + content + "}}\n";
  dir_.WriteFile("sessions/s1.jsonl", log);
  dir_.WriteFile("sessions/s2.jsonl", "{\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
  dir_.WriteFile("sessions/c1.meta.json", R"({"conversation":{"channel":"background_task","b":1},"a":true})");
  // The legacy name stands under another key here, so this file must not be rewritten: only
  // conversation.channel counts.
  dir_.WriteFile("sessions/c2.meta.json", R"({"conversation":{"channel":"web","x":"background_task"}})");

  // The blank sessions folder and the missing legacy folder are passed over without an entry in
  // the report.
  auto report = MigrateLegacyChildTaskHistory(dir_.Join("home"), {dir_.Join("sessions"), " "},
                                              {dir_.Join("broken"), dir_.Join("extra"), dir_.Join("missing")});
  EXPECT_EQ(base::ToJSON(report).value(),
            R"({"historyEntries":2,"historySkipped":1,"historyError":"task list must be an array",)"
            R"("sessionFilesRewritten":1,"messagesRewritten":1,"metaFilesRewritten":1,"filesSkipped":[]})");
  auto history = ReadChildTaskHistory(dir_.Join("home/child-task-history.json"));
  ASSERT_EQ(history.size(), 2u);
  // The newer entry comes first: y is dated 30 and x 20. Its title is its id, as the home list
  // gave it none.
  EXPECT_EQ(history[0].ID, "y");
  EXPECT_EQ(history[0].Title, "y");
  EXPECT_EQ(history[1].Title, "new");
  EXPECT_TRUE(dir_.ReadFile("home/child-task-history.json").ends_with("}\n]\n"));
  EXPECT_EQ(dir_.ReadFile("sessions/s1.jsonl.pre-child-history.bak"), log);
  EXPECT_THAT(dir_.ReadFile("sessions/s1.jsonl"), HasSubstr("[Child task outcome"));
  EXPECT_EQ(dir_.ReadFile("sessions/c1.meta.json"),
            "{\n  \"a\": true,\n  \"conversation\": {\n    \"b\": 1,\n    \"channel\": \"sub_agent\"\n  }\n}\n");
  EXPECT_EQ(base::Stat(dir_.Join("sessions/c1.meta.json"))->Perm(), 0600u);
  EXPECT_TRUE(*base::Exists(dir_.Join("home/background-tasks.json.pre-child-history.bak")));

  // A second run must leave the whole tree as it was, backups included, although it still reports
  // the two history entries.
  const auto before = testing::Tree(dir_.Path());
  auto second = MigrateLegacyChildTaskHistory(dir_.Join("home"), {dir_.Join("sessions")}, {dir_.Join("extra")});
  EXPECT_EQ(second.SessionFilesRewritten, 0);
  EXPECT_EQ(second.MetaFilesRewritten, 0);
  EXPECT_EQ(second.HistoryEntries, 2);
  EXPECT_EQ(testing::Tree(dir_.Path()), before);
}

TEST_F(ChildTaskMigrationTest, UnreadableEntriesAreReportedAndHistoryFiltered) {
  // A folder whose name looks like a log cannot be read as one. It is reported and the run goes
  // on.
  dir_.Mkdir("sessions/folder.jsonl");
  auto report = MigrateLegacyChildTaskHistory(dir_.Join("home"), {dir_.Join("sessions")}, {});
  ASSERT_EQ(report.FilesSkipped.size(), 1u);
  EXPECT_EQ(report.FilesSkipped[0].File, dir_.Join("sessions/folder.jsonl"));
  // With no task list found, no empty history file is created.
  EXPECT_FALSE(*base::Exists(dir_.Join("home/child-task-history.json")));

  // Entry b is dropped for lack of a parent session and 5 for not being an object, while the keys
  // of c match in spite of their letter case.
  dir_.WriteFile("h.json", R"([{"id":"a","parentSessionId":"p","sessionId":"s","createdAt":1},)"
                           R"({"id":"b","sessionId":"s"},{"ID":"c","PARENTSESSIONID":"p","sessionid":"s"},5])");
  auto entries = ReadChildTaskHistory(dir_.Join("h.json"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, "a");
  EXPECT_EQ(entries[1].ID, "c");
  EXPECT_TRUE(ReadChildTaskHistory(dir_.Join("none.json")).empty());
}

// A log holding one legacy outcome line.
std::string LegacyLog() {
  const std::string content = json::serialize(json::value(std::string(kOldMarker) + "\n" + std::string(kPayload)));
  return R"({"message":{"role":"user","content":)" + content + "}}\n";
}

// The distinct non-empty lines in sorted order. A last line without a newline is included.
std::set<std::string> Lines(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) out.emplace(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

TEST_F(ChildTaskMigrationTest, AppendWaitingOnTheReplacedLogLandsInTheNewOne) {
  // Another process's append: it opened the log, then the rewrite ran before it got the lock.
  dir_.WriteFile("sessions/s1.jsonl", LegacyLog());
  bool migrated = false;
  LegacyChildTaskMigrationReport report;
  // The hook runs on the appending thread, inside Append. Calling the storage directly leaves the
  // in-process log lock untaken, so the migration started here can take it without waiting on its
  // own thread.
  LocalDirStorage storage(dir_.Join("sessions"), {.append = [&](AppendStep step) -> base::Status {
                                                    if (step == AppendStep::kOpen && !migrated) {
                                                      // Set before the run, so that an append which opens
                                                      // the log again does not start a second migration.
                                                      migrated = true;
                                                      report = MigrateLegacyChildTaskHistory(
                                                          dir_.Join("home"), {dir_.Join("sessions")}, {});
                                                    }
                                                    return {};
                                                  }});
  ASSERT_TRUE(storage.Append(base::Background(), RecordsPath("s1"), "{\"n\":1}\n", true));
  EXPECT_EQ(report.SessionFilesRewritten, 1);
  EXPECT_TRUE(report.FilesSkipped.empty());
  const std::string log = dir_.ReadFile("sessions/s1.jsonl");
  EXPECT_THAT(log, HasSubstr("[Child task outcome"));
  // The appended line must follow the rewritten one in the new file. Written to the handle opened
  // first, it would have gone to the replaced file and been lost.
  EXPECT_TRUE(log.ends_with("}\n{\"n\":1}\n")) << log;
}

TEST_F(ChildTaskMigrationTest, AppendsRacingARewriteAllSurvive) {
  dir_.WriteFile("sessions/s1.jsonl", LegacyLog());
  // The storage and the migration get the same folder text because the in-process lock is keyed by
  // that text; another spelling of the path would give them different locks.
  const std::string sessions = dir_.Join("sessions");
  LocalDirStorage storage(sessions);
  constexpr int kThreads = 4, kLines = 150;
  base::Signal go;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        ASSERT_TRUE(go.Wait(base::Background()));
        for (int i = 0; i < kLines; ++i) {
          const std::string line = base::Sprintf("{\"t\":%d,\"i\":%d}\n", t, i);
          // Half append as the store does in this process, half as another process would.
          auto lock = SessionLogLock(storage, "s1");  // outlives its hold
          std::shared_lock<std::shared_mutex> hold;
          // Shared, so that appending threads do not hold up one another; only an exclusive holder
          // keeps them out.
          if (t % 2 == 0) hold = std::shared_lock(*lock);
          ASSERT_TRUE(storage.Append(base::Background(), RecordsPath("s1"), line, false));
        }
      });
    }
    go.Close();
    auto report = MigrateLegacyChildTaskHistory(dir_.Join("home"), {sessions}, {});
    EXPECT_EQ(report.SessionFilesRewritten, 1);
    // The streamed reason is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(report.FilesSkipped.empty()) << report.FilesSkipped[0].Reason;
  }
  // The inner block has ended, so the writers are joined and the log is complete.
  const std::set<std::string> lines = Lines(dir_.ReadFile("sessions/s1.jsonl"));
  // 4 threads with 150 different lines each, plus the outcome line, make 601. As this is a set, a
  // lost line lowers the count.
  EXPECT_EQ(lines.size(), std::size_t{kThreads * kLines + 1});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(lines.contains(base::Sprintf("{\"t\":%d,\"i\":%d}", t, i)));
  }
  // The outcome line starts with the key message, which sorts before the t of the appended lines.
  EXPECT_THAT(*lines.begin(), HasSubstr("[Child task outcome"));
}

TEST_F(ChildTaskMigrationTest, MetaWritesOfTheGivenStoreWaitAndOthersAreDetected) {
  const std::string sessions = dir_.Join("sessions");
  dir_.WriteFile("sessions/c1.meta.json", R"({"conversation":{"channel":"background_task","n":0}})");
  MetaStore metas;
  constexpr int kPatches = 200;
  base::Signal go;
  {
    std::jthread writer([&] {
      ASSERT_TRUE(go.Wait(base::Background()));
      for (int i = 1; i <= kPatches; ++i) {
        ASSERT_TRUE(metas.UpdateConversation(sessions, "c1", json::object{{"n", i}}, {}));
      }
    });
    go.Close();
    // Passing the writer's own store makes both sides take the same lock. Without it a patch could
    // land between the read and the replacement, and the file would be skipped.
    auto report = MigrateLegacyChildTaskHistory(dir_.Join("home"), {sessions}, {}, {.Meta = &metas});
    EXPECT_EQ(report.MetaFilesRewritten, 1);
    EXPECT_TRUE(report.FilesSkipped.empty()) << report.FilesSkipped[0].Reason;
  }
  auto meta = parseJSONObject(dir_.ReadFile("sessions/c1.meta.json"));
  ASSERT_TRUE(meta);
  const json::object& conv = meta->at("conversation").as_object();
  EXPECT_EQ(conv.at("channel"), "sub_agent");
  // parseJSONObject reads numbers as floats, so n is converted instead of read as an integer. The
  // value 200 shows that the last patch was not overwritten by an older copy.
  EXPECT_EQ(conv.at("n").to_number<double>(), kPatches);

  // A writer outside the locks replaces the file with one of the same size: left for later.
  dir_.WriteFile("sessions/c2.meta.json", R"({"conversation":{"channel":"background_task","n":1}})");
  // Differs from the first text in one digit only, so a comparison of sizes would not notice the
  // change.
  const std::string other = R"({"conversation":{"channel":"background_task","n":2}})";
  auto report = MigrateLegacyChildTaskHistory(
      dir_.Join("home"), {sessions}, {}, {.BeforeReplace = [&](const std::string& path) {
        if (path.ends_with("c2.meta.json")) {
          ASSERT_TRUE(base::WriteFileAtomic(path, other));
        }
      }});
  // c1 already has the new channel and c2 is skipped, which leaves nothing to count.
  EXPECT_EQ(report.MetaFilesRewritten, 0);
  ASSERT_EQ(report.FilesSkipped.size(), 1u);
  EXPECT_EQ(report.FilesSkipped[0].Reason, "file changed during migration");
  EXPECT_EQ(dir_.ReadFile("sessions/c2.meta.json"), other);
}

}  // namespace
}  // namespace molvek::session
