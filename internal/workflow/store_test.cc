/*
 * Opens journals in temporary folders and checks them from two sides: through the store's own
 * operations, and by reading the database file directly with Sqlite3. Call turns an operation's
 * answer into JSON text, or into "error: " plus the message, so most expectations are plain string
 * comparisons. Two things are shared by the whole process and tie the tests together: the cache of
 * open connections, whose count the tests read, and the SQLite version override, which must be
 * reset after use. A handle left open by one test would therefore show up in another test's count.
 */
#include "internal/workflow/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testutil/temp_dir.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::Call;
using testing::J;
using testing::Sqlite3;

TEST(WorkflowStoreTest, NewFileIsVersionOneWithSevenTables) {
  testutil::TempDir dir;
  // Opened to read, a folder without a journal answers none and gets none.
  {
    auto held = base::ConfinedDir::Open(dir.Mkdir("state"));
    ASSERT_TRUE(held.has_value());
    // A missing journal is a success that holds a null pointer, not an error, so a caller that
    // passes create=false has to test both before using the store.
    auto none = openStore(*held, false);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_EQ(*none, nullptr);
    EXPECT_NE(::access(dir.Join("state/workflow.sqlite").c_str(), F_OK), 0);
  }
  // A journal others may read (made by hand, or by an earlier release) is made owner-only.
  dir.Mkdir("loose");
  // Setting user_version makes SQLite write the file, which the chmod below needs. The file has
  // version 1 but no tables, which is enough here because only its mode is checked.
  Sqlite3(dir.Join("loose/workflow.sqlite"), "PRAGMA user_version=1;");
  ASSERT_EQ(::chmod(dir.Join("loose/workflow.sqlite").c_str(), 0644), 0);
  {
    auto loose = openStore(dir.Join("loose"));
    ASSERT_TRUE(loose.has_value()) << loose.error().Message();
    struct stat lb {};
    ASSERT_EQ(::stat(dir.Join("loose/workflow.sqlite").c_str(), &lb), 0);
    EXPECT_EQ(lb.st_mode & 0777, 0600u);
  }
  // The folder "nested" does not exist yet: this form of openStore makes the folder as well as the
  // journal.
  auto st = openStore(dir.Join("state/nested"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string db = dir.Join("state/nested/workflow.sqlite");
  EXPECT_EQ((*st)->path(), db);
  struct stat sb {};
  ASSERT_EQ(::stat(db.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version;"), "1\n");
  // Ordering by rowid lists the tables in the order they were created, so this pins the schema's
  // order as well as its names.
  EXPECT_EQ(Sqlite3(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'workflow_%' ORDER BY rowid;"),
            "workflow_run\nworkflow_actor\nworkflow_node\nworkflow_event\nworkflow_effect\nworkflow_permission\n"
            "workflow_outbox\n");
  EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view');"), "0\n");
  // WAL mode is recorded in the database file and would be seen by a new connection, so "delete"
  // here shows that the store did not switch the file to WAL.
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode;"), "delete\n");
  const std::string schema = Sqlite3(db, ".schema workflow_outbox");
  EXPECT_NE(schema.find("UNIQUE(run_id, terminal_sequence)"), std::string::npos) << schema;
  (*st)->close();
  // Reopening a version-1 file runs no schema statement and keeps the data.
  auto again = openStore(dir.Join("state/nested"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Call(**again, "list", "{}"), "[]");
}

TEST(WorkflowStoreTest, RefusedFiles) {
  testutil::TempDir dir;
  dir.Mkdir("v2");
  Sqlite3(dir.Join("v2/workflow.sqlite"), "PRAGMA user_version=2;");
  auto v2 = openStore(dir.Join("v2"));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Message(), "WORKFLOW_STORAGE_VERSION: unsupported schema 2");
  // A refused open must not stay in the connection cache. The count is compared with zero, so this
  // also relies on earlier tests in the process having released their handles.
  EXPECT_EQ(openStoreCountForTest(), 0u);

  // The major number decides first and the minor only on a tie: 4.0 passes although 0 is below 35,
  // and 2.99.0 fails although 99 is above it. Text without a number, or without a minor part as in
  // "3", is refused.
  struct Case {
    const char* version;
    bool ok;
  } versions[] = {{"3.34.1", false}, {"3.35.0", true}, {"4.0", true}, {"2.99.0", false}, {"x", false}, {"3", false}};
  for (const auto& c : versions) {
    // The override holds for the whole process, so it is cleared straight after the open;
    // otherwise the later cases in this test would be judged by the fake version.
    setSQLiteVersionForTest(c.version);
    auto st = openStore(dir.Join(std::string("v-") + c.version));
    setSQLiteVersionForTest(std::nullopt);
    EXPECT_EQ(st.has_value(), c.ok) << c.version;
    if (!c.ok) { EXPECT_EQ(st.error().Message(), "WORKFLOW_STORAGE_UNAVAILABLE: SQLite 3.35+ required"); }
  }

  // A state directory that cannot be made.
  dir.WriteFile("file", "x");
  auto bad = openStore(dir.Join("file/sub"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Not a directory (os error 20)");

  // A database file that is a link to another file.
  dir.WriteFile("target", "");
  dir.Mkdir("linked");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("linked/workflow.sqlite").c_str()), 0);
  auto linked = openStore(dir.Join("linked"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "WORKFLOW_STORAGE_UNAVAILABLE: unable to open database file");
  // SQLite takes an empty file for a new database, so following the link would have put the schema
  // into the target. That it is still empty shows nothing was written through the link.
  EXPECT_EQ(dir.ReadFile("target"), "");
  // A side file that is a link: refused before SQLite opens anything, its target untouched.
  for (const char* side : {"workflow.sqlite-wal", "workflow.sqlite-shm", "workflow.sqlite-journal"}) {
    // Each folder holds only the side link and no main database, so the refusal can come only from
    // the side name.
    const std::string folder = dir.Mkdir(std::string("side") + side);
    ASSERT_EQ(::symlink(dir.Join("target").c_str(), (folder + "/" + side).c_str()), 0);
    auto refused = openStore(folder);
    ASSERT_FALSE(refused.has_value()) << side;
    EXPECT_EQ(refused.error().Message(), "WORKFLOW_STORAGE_UNAVAILABLE: unable to open database file") << side;
    EXPECT_EQ(dir.ReadFile("target"), "") << side;
  }

  // A file whose quick check finds a damaged page: the first problem is shown.
  dir.Mkdir("damaged");
  const std::string damaged = dir.Join("damaged/workflow.sqlite");
  // Two thousand rows of at least 100 bytes fill over 200,000 bytes, so the table reaches well
  // past the page damaged below. Version 1 keeps the file from being refused for its schema number
  // instead.
  Sqlite3(damaged, "PRAGMA page_size=4096; CREATE TABLE t(a); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                   "SELECT x+1 FROM c WHERE x<2000) INSERT INTO t SELECT printf('%0100d', x) FROM c; PRAGMA user_version=1;");
  {
    FILE* f = std::fopen(damaged.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Pages count from 1, so offset 4096 * 5 + 100 = 20580 is 100 bytes into page 6. Page 1, with
    // the file header and the version, stays intact, and the file still opens as a database.
    std::fseek(f, 4096 * 5 + 100, SEEK_SET);
    const std::string junk(200, '\xff');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto corrupt = openStore(dir.Join("damaged"));
  ASSERT_FALSE(corrupt.has_value());
  // Only the start is compared, because the rest of the message depends on how SQLite laid out the
  // pages.
  EXPECT_TRUE(corrupt.error().Message().starts_with("WORKFLOW_STORAGE_CORRUPT: *** in database main ***\nOn tree page"))
      << corrupt.error().Message();

  // A file that is no database.
  dir.WriteFile("junk/workflow.sqlite", std::string(8192, 'x'));
  // The file lacks the header SQLite expects, so SQLite's own message comes back, without the
  // WORKFLOW_STORAGE_CORRUPT prefix of the damaged case.
  auto junk = openStore(dir.Join("junk"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().Message(), "file is not a database");
}

TEST(WorkflowStoreTest, OneConnectionPerCanonicalPath) {
  testutil::TempDir dir;
  dir.Mkdir("real");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  // The counts below are taken relative to this one, so the test holds whatever else is open.
  const std::size_t before = openStoreCountForTest();
  auto a = openStore(dir.Join("real"));
  auto b = openStore(dir.Join("link"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->path(), (*b)->path());
  EXPECT_EQ(openStoreCountForTest(), before + 1);
  EXPECT_EQ(Call(**a, "prepare", R"({"run_id":"r","config":{},"view":{"status":"draft"}})"), "null");
  (*a)->close();
  (*a)->close();
  // Closing a twice gives up its share only once: b stays usable and sees the run that a prepared.
  // The closed handle answers an error and does not reopen the journal.
  EXPECT_EQ(Call(**a, "view", R"({"run_id":"r"})"), "error: workflow database closed");
  EXPECT_EQ(Call(**b, "view", R"({"run_id":"r"})"), R"({"status":"draft"})");
  (*b)->close();
  EXPECT_EQ(openStoreCountForTest(), before);
  // The last close dropped the cached connection, so this open starts a new one and the view must
  // come from the disk.
  auto c = openStore(dir.Join("link"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Call(**c, "view", R"({"run_id":"r"})"), R"({"status":"draft"})");
  EXPECT_EQ(Call(**c, "nonsense", "{}"), "error: unknown workflow storage operation: nonsense");
}

TEST(WorkflowStoreTest, HostileTextsRoundTrip) {
  testutil::TempDir dir;
  auto st = openStore(dir.Path());
  ASSERT_TRUE(st.has_value());
  // Every text serves as a run id too, so the entries must differ from each other. The one with a
  // NUL is given its length, 8, because a plain literal would end at "nul".
  const std::string hostile[] = {
      "'); DROP TABLE workflow_run; --", "a'b\"c;d", "semi;colon;", "line\nfeed\r\n", "non-ASCII é 子任务 😀",
      "\\x00", "X'00'", "", "CAST(X'41' AS TEXT)", std::string("nul\0byte", 8), "\xFF\xFE invalid",
  };
  for (const std::string& s : hostile) {
    Value view(Object{});
    set(view, "status", "running");
    set(view, "text", s);
    Value data(Object{});
    set(data, "run_id", s);
    set(data, "config", Value(s));
    set(data, "view", view);
    ASSERT_EQ(Call(**st, "start", data), "null") << s;
    Value q(Object{});
    set(q, "run_id", s);
    // The expected text goes through the same toJSON, so for the invalid UTF-8 entry the
    // serialised forms are compared, not the raw bytes.
    EXPECT_EQ(Call(**st, "view", q), toJSON(view)) << s;
    Value eff = q;
    set(eff, "effect_id", s);
    set(eff, "record", view);
    EXPECT_EQ(Call(**st, "effect", eff), "null") << s;
    Value perm = q;
    set(perm, "request_id", s);
    set(perm, "status", "pending");
    set(perm, "record", view);
    EXPECT_EQ(Call(**st, "permission", perm), "true") << s;
    Value commit = q;
    Value ev(Object{});
    set(ev, "type", s);
    set(commit, "ops", Array{J(R"({"method":"appendEvent","args":[null]})")});
    // The null in the template is replaced by the run id and the event is appended, giving args
    // [s, ev]. Setting the values directly avoids having to escape the hostile text inside JSON
    // source.
    commit.object()["ops"].array()[0].object()["args"].array()[0] = Value(s);
    commit.object()["ops"].array()[0].object()["args"].array().push_back(ev);
    // Events are numbered per run from 0, and each text is a new run, so the first event gets
    // sequence 0 in every round.
    ASSERT_NE(Call(**st, "journal_commit", commit).find("\"sequence\":0"), std::string::npos) << s;
    EXPECT_EQ(toJSON(get((*(*st)->call("events", q)).array()[0], "event")), toJSON(ev));
  }
  // One row for each of the eleven texts: none was cut short into another's id, and the table
  // survived the DROP text.
  EXPECT_EQ(Sqlite3((*st)->path(), "SELECT count(*) FROM workflow_run;"), "11\n");
}

TEST(WorkflowStoreTest, SQLTextHelpers) {
  EXPECT_EQ(sqlText("abc"), "CAST(X'616263' AS TEXT)");
  EXPECT_EQ(sqlText(""), "CAST(X'' AS TEXT)");
  // The quote arrives as the digits 27, so no quote character from the input appears in the
  // statement.
  EXPECT_EQ(sqlText("\xFF'"), "CAST(X'ff27' AS TEXT)");
  EXPECT_EQ(viewSQL("r"), "SELECT view_json FROM workflow_run WHERE run_id=CAST(X'72' AS TEXT)");
  EXPECT_EQ(recordSQL("r"), "SELECT record_json FROM workflow_run WHERE run_id=CAST(X'72' AS TEXT)");
  EXPECT_EQ(sqlBool(true) + sqlBool(false) + sqlInt(-12), "10-12");
  // A semicolon inside quotes does not split, and a doubled quote stays inside its literal. Pieces
  // are trimmed and empty ones dropped, so " x ;\n y \n" gives "x" and "y".
  struct Split {
    const char* in;
    std::vector<std::string> out;
  } splits[] = {
      {"SELECT 1; ; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b'; SELECT 'it''s;'", {"SELECT 'a;b'", "SELECT 'it''s;'"}},
      {"  ", {}},
      {"SELECT 1", {"SELECT 1"}},
      {" x ;\n y \n", {"x", "y"}},
  };
  for (const auto& s : splits) EXPECT_EQ(splitStatements(s.in), s.out) << s.in;
  // A leading label and a trailing numeric code are removed, but "keep (x)" stays whole because
  // its brackets hold no number.
  struct Msg {
    const char* in;
    const char* out;
  } msgs[] = {
      {"constraint failed: UNIQUE constraint failed: workflow_run.run_id (1555)", "UNIQUE constraint failed: workflow_run.run_id"},
      {"constraint failed: FOREIGN KEY constraint failed (787)", "FOREIGN KEY constraint failed"},
      {"SQL logic error: no such table: x (1)", "no such table: x"},
      {"sqlite3: boom", "boom"},
      {"sqlite: boom (12)", "boom"},
      {"database is locked", "database is locked"},
      {"keep (x)", "keep (x)"},
  };
  for (const auto& m : msgs) EXPECT_EQ(sqliteMessage(m.in), m.out);
  // The key is present but holds a number, and the answer is still "required": text accepts only
  // strings.
  EXPECT_EQ(text(J(R"({"a":1})"), "a").error().Message(), "a required");
  EXPECT_EQ(*text(J(R"({"a":"x"})"), "a"), "x");
  // This is the largest unsigned 64-bit value, beyond the signed range, and it must print in full
  // without turning negative.
  EXPECT_EQ(toJSON(json64(18446744073709551615ull)), "18446744073709551615");
  const std::string u = newUUID();
  EXPECT_TRUE(validUUID(u));
  // Counting the hyphens, index 14 is the version digit and index 19 the variant digit, which is
  // one of 8, 9, a or b in a version 4 UUID.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

TEST(WorkflowStoreTest, ColumnConversionsAndConstraintMessages) {
  testutil::TempDir dir;
  auto conn = openDatabase(dir.Join("workflow.sqlite"));
  ASSERT_TRUE(conn.has_value());
  // A whole float prints without a fraction, a blob is read as text with its bad byte replaced by
  // U+FFFD, and 9e999 overflows to infinity, which JSON cannot hold, so it becomes null. The
  // columns come out in name order, not in select order.
  auto rows = (*conn)->rows("SELECT 1 AS i, 1.5 AS f, 3.0 AS g, 1e300 AS h, X'41FF' AS b, 'é' AS t, NULL AS n, "
                            "9e999 AS inf, (1=1) AS yes");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(toJSON(Value((*rows)[0])),
            "{\"b\":\"A\xEF\xBF\xBD\",\"f\":1.5,\"g\":3,\"h\":1e300,\"i\":1,\"inf\":null,\"n\":null,\"t\":\"é\",\"yes\":1}");
  auto sets = (*conn)->exec("CREATE TEMP TABLE x(a); INSERT INTO x VALUES(1); SELECT a FROM x WHERE a=2; SELECT a FROM x");
  ASSERT_TRUE(sets.has_value());
  // Four statements give two sets: CREATE and INSERT add none, while a SELECT without matches adds
  // an empty one, so positions follow the SELECTs.
  EXPECT_EQ(sets->size(), 2u);
  EXPECT_TRUE((*sets)[0].empty());
  auto n = (*conn)->changes("UPDATE x SET a=3");
  EXPECT_EQ(*n, 1);
  EXPECT_EQ((*conn)->exec("SELECT * FROM nowhere").error().Message(), "no such table: nowhere");

  auto st = openStore(dir.Path());
  ASSERT_TRUE(st.has_value());
  // No run "ghost" exists. SQLite leaves foreign keys unenforced by default, so this error shows
  // that the store's connection has them turned on.
  EXPECT_EQ(Call(**st, "effect", R"({"run_id":"ghost","effect_id":"e","record":{}})"), "error: FOREIGN KEY constraint failed");
  EXPECT_EQ(Call(**st, "journal_commit", R"({"run_id":"ghost","ops":[{"method":"appendEvent","args":["ghost",{}]}]})"),
            "error: FOREIGN KEY constraint failed");
  EXPECT_EQ(Call(**st, "prepare", R"({"run_id":"r","config":{},"view":{"status":"draft"}})"), "null");
  EXPECT_EQ(Call(**st, "prepare", R"({"run_id":"r","config":{},"view":{"status":"draft"}})"),
            "error: UNIQUE constraint failed: workflow_run.run_id");
  // Request "q" was not recorded before, and the answer is a plain false, not an error, so a
  // caller has to look at the value.
  EXPECT_EQ(Call(**st, "permission", R"({"run_id":"r","request_id":"q","status":"bogus"})"), "false");
}

TEST(WorkflowStoreTest, FailingOperationLeavesNothing) {
  testutil::TempDir dir;
  auto st = openStore(dir.Path());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(Call(**st, "start", R"({"run_id":"r","config":{},"view":{"status":"running","events":0}})"), "null");
  // The first operation appends, the second fails: neither the event nor the view stays.
  EXPECT_EQ(Call(**st, "journal_commit",
                 R"({"run_id":"r","view":{"status":"running","x":1},"ops":[{"method":"appendEvent","args":["r",{"type":"a"}]},{"method":"bogus","args":["r"]}]})"),
            "error: unknown journal run");
  EXPECT_EQ(Call(**st, "events", R"({"run_id":"r"})"), "[]");
  // The x from the failed commit is missing: the view is still the one that start wrote.
  EXPECT_EQ(Call(**st, "view", R"({"run_id":"r"})"), R"({"events":0,"status":"running"})");
  EXPECT_EQ(Sqlite3((*st)->path(), "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace molvek::workflow
