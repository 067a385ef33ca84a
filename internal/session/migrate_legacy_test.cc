/*
 * Runs the legacy store migration on real temporary folders and compares id maps, counters and
 * file contents with exact expected values. Each test writes legacy files under "old", migrates
 * them to "new" through MigrateLegacyStore, and often runs a second time with or without the id
 * maps the first run returned, since a rerun must not copy anything twice. The last test goes
 * through the manager's method instead and covers parameter errors, the folder check and the JSON
 * of the answer.
 */
#include "internal/session/migrate_legacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/session/manager.h"
#include "internal/session/migrate_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using ::testing::HasSubstr;
using testing::Tree;

// Each test gets its own temporary folder, with legacy and target stores side by side in it.
// Nothing exists in either store until a test writes it.
class LegacyStoreTest : public ::testing::Test {
 protected:
  // Leaves the id maps, the account scope and the migration id at their defaults; tests that need
  // them set them on the returned copy.
  LegacyStoreMigrationInput Input() const {
    return {.LegacySessionsDir = dir_.Join("old/sessions"),
            .LegacyImagesDir = dir_.Join("old/images"),
            .TargetSessionsDir = dir_.Join("new/sessions"),
            .TargetImagesDir = dir_.Join("new/images")};
  }
  // A legacy store with a conflict, images, a link, an image-only session and a tombstone.
  void WriteFixture() {
    // Three details matter in this log: 1.50 must keep its trailing zero, the line of spaces must
    // vanish from the copy, and the ref to "ab" must stay as it is although its id begins with "a"
    // and is itself the start of "abc".
    dir_.WriteFile("old/sessions/a.jsonl",
                   "{\"ts\":\"t\",\"record_id\":\"r1\",\"message\":{\"role\":\"user\",\"n\":1.50,"
                   "\"content\":[{\"type\":\"image\",\"source\":{\"ref\":\"molvek-image://a/x.png\"}}]}}\n"
                   "   \n"
                   "{\"message\":{\"role\":\"assistant\",\"content\":\"molvek-image://ab/x.png\"},\"ts\":\"u\"}\n");
    dir_.WriteFile("old/sessions/a.meta.json", R"({"title":"A","images":["molvek-image://a/x.png"]})");
    // Holds the same ref twice: inside a sentence and as a whole string. Only the second is
    // rewritten when abc gets a new id.
    dir_.WriteFile(
        "old/sessions/abc.jsonl",
        R"({"message":{"role":"user","content":"see molvek-image://abc/y.png"},"x":"molvek-image://abc/y.png"})"
        "\n");
    dir_.WriteFile("old/sessions/abc.compaction.json", "{\"summary\": \"s\"}");
    // The queue file is absent from the expected target tree: it is not carried over.
    dir_.WriteFile("old/sessions/abc.queue.json", "{}");
    dir_.WriteFile("old/images/a/x.png", "PNG-a");
    dir_.WriteFile("old/images/abc/y.png", "PNG-abc");
    // No log has the id "imgonly". The folder name alone makes it a session id in the resulting
    // map, and the file sits one level deeper to show that subfolders are copied.
    dir_.WriteFile("old/images/imgonly/deep/z.png", "PNG-z");
    // The link is missing from the expected tree, so links among the images are neither followed
    // nor recreated.
    ASSERT_EQ(::symlink("/etc/passwd", dir_.Join("old/images/a/link.png").c_str()), 0);
    // The id list mixes a session with a log, a padded id without one, and a number. The copy
    // keeps " ghost " with its spaces, drops the 7 and writes the new id for abc, while the map
    // holds the trimmed "ghost".
    dir_.WriteFile("old/sessions/.delete-tombstones/t1.json",
                   R"({"tombstone_id":"t1","session_ids":["abc"," ghost ",7],"linked_session_id":"a","n":2.0})");
    // This meta file is what makes abc a conflict: the target has no log for abc, yet the id
    // counts as taken.
    dir_.WriteFile("new/sessions/abc.meta.json", R"({"title":"already here"})");
  }

  testutil::TempDir dir_;
};

// The new ids depend on the old id alone, so a repeated run arrives at the same names. Changing
// how they are formed would break that for stores already migrated, hence the fixed strings.
TEST_F(LegacyStoreTest, ConflictIDsAreStable) {
  EXPECT_EQ(buildConflictSessionID("abc"), "abc__legacy_2e2b954d");
  EXPECT_EQ(buildConflictTombstoneID("abc"), "legacy-bb45ae80-abc");
}

TEST_F(LegacyStoreTest, CopiesIntoTargetAndSecondRunWithMapsChangesNothing) {
  WriteFixture();
  const auto legacy_before = Tree(dir_.Join("old"));
  auto res = MigrateLegacyStore(Input());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Completed);
  EXPECT_EQ(res->SessionIDMap,
            (IDMap{{"a", "a"}, {"abc", "abc__legacy_2e2b954d"}, {"ghost", "ghost"}, {"imgonly", "imgonly"}}));
  EXPECT_EQ(res->TombstoneIDMap, (IDMap{{"t1", "t1"}}));
  // Four ids are in the map: a and abc have logs and are migrated, while ghost and imgonly have
  // none and count as skipped.
  EXPECT_EQ(res->Stats.MigratedSessions, 2);
  EXPECT_EQ(res->Stats.SkippedSessions, 2);
  EXPECT_EQ(res->Stats.MigratedImages, 3);
  EXPECT_EQ(res->Stats.MigratedTombstones, 1);
  EXPECT_EQ(res->Stats.Conflicts, 1);

  // The full target tree, so an unexpected extra file fails the test too. JSON that is rewritten
  // comes out with sorted keys: logs as one compact line per record, meta and tombstone files
  // indented. The compaction file keeps its bytes, including the space after the colon.
  const std::map<std::string, std::string> want = {
      {"images", "/"},
      {"images/a", "/"},
      {"images/a/x.png", "PNG-a"},
      {"images/abc__legacy_2e2b954d", "/"},
      {"images/abc__legacy_2e2b954d/y.png", "PNG-abc"},
      {"images/imgonly", "/"},
      {"images/imgonly/deep", "/"},
      {"images/imgonly/deep/z.png", "PNG-z"},
      {"sessions", "/"},
      {"sessions/.delete-tombstones", "/"},
      {"sessions/.delete-tombstones/t1.json",
       "{\n  \"linked_session_id\": \"a\",\n  \"n\": 2.0,\n  \"session_ids\": [\n    \"abc__legacy_2e2b954d\",\n"
       "    \" ghost \"\n  ],\n  \"tombstone_id\": \"t1\"\n}"},
      {"sessions/a.jsonl",
       "{\"message\":{\"content\":[{\"source\":{\"ref\":\"molvek-image://a/x.png\"},\"type\":\"image\"}],\"n\":1.50,"
       "\"role\":\"user\"},\"record_id\":\"r1\",\"ts\":\"t\"}\n"
       "{\"message\":{\"content\":\"molvek-image://ab/x.png\",\"role\":\"assistant\"},\"ts\":\"u\"}\n"},
      {"sessions/a.meta.json", "{\n  \"images\": [\n    \"molvek-image://a/x.png\"\n  ],\n  \"title\": \"A\"\n}"},
      {"sessions/abc.meta.json", R"({"title":"already here"})"},
      {"sessions/abc__legacy_2e2b954d.compaction.json", "{\"summary\": \"s\"}"},
      {"sessions/abc__legacy_2e2b954d.jsonl",
       "{\"message\":{\"content\":\"see molvek-image://abc/y.png\",\"role\":\"user\"},"
       "\"x\":\"molvek-image://abc__legacy_2e2b954d/y.png\"}\n"},
  };
  EXPECT_EQ(Tree(dir_.Join("new")), want);
  EXPECT_EQ(Tree(dir_.Join("old")), legacy_before);

  // Feeding back the maps of the first run is how a client repeats a migration. All four ids are
  // then skipped and the target tree stays the same, byte for byte.
  LegacyStoreMigrationInput again = Input();
  again.SessionIDMap = res->SessionIDMap;
  again.TombstoneIDMap = res->TombstoneIDMap;
  auto second = MigrateLegacyStore(again);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->SessionIDMap, res->SessionIDMap);
  EXPECT_EQ(second->Stats.MigratedSessions, 0);
  EXPECT_EQ(second->Stats.SkippedSessions, 4);
  EXPECT_EQ(second->Stats.MigratedImages, 0);
  EXPECT_EQ(second->Stats.MigratedTombstones, 0);
  // The conflict is still counted, since abc maps to a different id, although nothing is copied
  // for it.
  EXPECT_EQ(second->Stats.Conflicts, 1);
  EXPECT_EQ(Tree(dir_.Join("new")), want);
}

// Neither legacy folder exists here. That is a completed migration with zero counts, not an error,
// and the pair x to y comes back although no such session was found.
TEST_F(LegacyStoreTest, EmptyOrMissingLegacyFoldersCarryTheMapsThrough) {
  LegacyStoreMigrationInput in = Input();
  in.SessionIDMap = {{"x", "y"}};
  in.MigrationID = "m";
  auto res = MigrateLegacyStore(in);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Completed);
  EXPECT_EQ(res->SessionIDMap, in.SessionIDMap);
  EXPECT_EQ(res->MigrationID, "m");
  // Pins the names and the order of the counters in the JSON a client receives.
  EXPECT_EQ(
      base::ToJSON(res->Stats).value(),
      R"({"migrated_sessions":0,"migrated_images":0,"migrated_tombstones":0,"skipped_sessions":0,"conflicts":0})");
}

TEST_F(LegacyStoreTest, TombstonesKeepEqualIDsAndMoveDifferentOnes) {
  // The two "same" files differ in key order and spacing only. They count as equal, so the target
  // file is left as it stands and the id is kept.
  dir_.WriteFile("old/sessions/.delete-tombstones/same.json", R"({"b":1.0,"a":[1,"x"]})");
  dir_.WriteFile("old/sessions/.delete-tombstones/abc.json", R"({"a":1})");
  dir_.WriteFile("old/sessions/.delete-tombstones/fixed.json", R"({"a":2})");
  // A folder whose name ends in .json: it must be passed over, not read as a tombstone.
  dir_.WriteFile("old/sessions/.delete-tombstones/folder.json/inner", "x");
  dir_.WriteFile("new/sessions/.delete-tombstones/same.json", "{\"a\": [1, \"x\"], \"b\": 1.0}");
  dir_.WriteFile("new/sessions/.delete-tombstones/abc.json", R"({"a":2})");
  dir_.WriteFile("new/sessions/.delete-tombstones/fixed.json", R"({"a":3})");
  LegacyStoreMigrationInput in = Input();
  // A choice in the caller's map is taken as given: "fixed" goes to "fixed-2" without a new
  // conflict id, although the target holds a different "fixed".
  in.TombstoneIDMap = {{"fixed", "fixed-2"}};
  auto res = MigrateLegacyStore(in);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->TombstoneIDMap, (IDMap{{"abc", "legacy-bb45ae80-abc"}, {"fixed", "fixed-2"}, {"same", "same"}}));
  // Only abc counts as a conflict. Two files are written, one for abc and one for fixed; the equal
  // one adds nothing to the count.
  EXPECT_EQ(res->Stats.Conflicts, 1);
  EXPECT_EQ(res->Stats.MigratedTombstones, 2);
  EXPECT_EQ(dir_.ReadFile("new/sessions/.delete-tombstones/same.json"), "{\"a\": [1, \"x\"], \"b\": 1.0}");
  EXPECT_EQ(dir_.ReadFile("new/sessions/.delete-tombstones/legacy-bb45ae80-abc.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(dir_.ReadFile("new/sessions/.delete-tombstones/fixed-2.json"), "{\n  \"a\": 2\n}");

  // A caller's map names files: it may not name one elsewhere.
  in.TombstoneIDMap = {{"fixed", "../../escape"}};
  auto bad = MigrateLegacyStore(in);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("Invalid input: invalid tombstone id"));
  EXPECT_FALSE(*base::Exists(dir_.Join("escape.json")));
}

// Sessions are taken in order of name: a is complete before b fails, and c is not reached. The
// first line of b is valid, yet no b.jsonl may remain, because a later run could take a partial
// log for a finished copy.
TEST_F(LegacyStoreTest, BadLogLineStopsWithoutLeavingAPartialCopy) {
  dir_.WriteFile("old/sessions/a.jsonl", "{\"message\":1}\n");
  dir_.WriteFile("old/sessions/b.jsonl", "{\"message\":1}\n{not json\n");
  dir_.WriteFile("old/sessions/c.jsonl", "{\"message\":3}\n");
  auto res = MigrateLegacyStore(Input());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("Deserialize error: "));
  EXPECT_TRUE(*base::Exists(dir_.Join("new/sessions/a.jsonl")));
  EXPECT_FALSE(*base::Exists(dir_.Join("new/sessions/b.jsonl")));
  EXPECT_FALSE(*base::Exists(dir_.Join("new/sessions/c.jsonl")));

  // Once mended, a run with the first run's choices finishes the copy under the same ids.
  dir_.WriteFile("old/sessions/b.jsonl", "{\"message\":2}\n");
  LegacyStoreMigrationInput in = Input();
  // Under this map the existing copy of a is accepted as already done, so only b and c count as
  // migrated and nothing is a conflict.
  in.SessionIDMap = {{"a", "a"}, {"b", "b"}, {"c", "c"}};
  auto again = MigrateLegacyStore(in);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Stats.MigratedSessions, 2);
  EXPECT_EQ(again->Stats.Conflicts, 0);
  EXPECT_EQ(dir_.ReadFile("new/sessions/b.jsonl"), "{\"message\":2}\n");
}

// A run cut short after copying a log, run again without the first run's id map, finds its
// own copy and takes it for the same session; a different log of that id is still a conflict.
TEST_F(LegacyStoreTest, RerunAfterACrashDuplicatesNothing) {
  // The empty line makes the copy differ from its source in bytes, so the second run can recognise
  // its own copy only by comparing records as they would be written, not the raw files.
  dir_.WriteFile("old/sessions/a.jsonl", "{\"message\":{\"n\":1.50}}\n\n{\"message\":2}\n");
  dir_.WriteFile("old/sessions/b.jsonl", "{\"message\":3}\n");
  auto first = MigrateLegacyStore(Input());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Stats.Conflicts, 0);
  // Replaces the migrated copy of b with another log. Without a map the second run has to keep
  // that log and put the legacy one under a conflict id.
  dir_.WriteFile("new/sessions/b.jsonl", "{\"message\":\"someone else's\"}\n");
  auto again = MigrateLegacyStore(Input());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->SessionIDMap.at("a"), "a");
  EXPECT_NE(again->SessionIDMap.at("b"), "b");
  EXPECT_EQ(again->Stats.Conflicts, 1);
  EXPECT_EQ(base::ReadDir(dir_.Join("new/sessions"))->size(), 3u);  // a, b and b's conflict copy
}

// A target of spaces is refused just like an empty one. Each case blanks one folder and leaves the
// others valid, so the message must name the right field.
TEST_F(LegacyStoreTest, BlankTargetsAreRefused) {
  LegacyStoreMigrationInput in = Input();
  in.TargetSessionsDir = "  ";
  EXPECT_EQ(MigrateLegacyStore(in).error().Message(), "Invalid input: missing target_sessions_dir");
  in = Input();
  in.TargetImagesDir = "";
  EXPECT_EQ(MigrateLegacyStore(in).error().Message(), "Invalid input: missing target_images_dir");
}

TEST_F(LegacyStoreTest, MethodChecksItsParamsAndFolders) {
  auto mgr = NewManager({.DataDir = dir_.Path()});
  dir_.WriteFile("sessions/s1.jsonl", "{\"message\":1}\n");
  testutil::TempDir outside;
  // The link sits in the legacy sessions folder as well, so the successful call further down also
  // shows that it is not counted as a session.
  ASSERT_EQ(::symlink(outside.Path().c_str(), dir_.Join("sessions/out").c_str()), 0);
  // An unfinished JSON object that ends in a comma; each case appends its own target fields and
  // the closing brace.
  const std::string base = R"({"legacy_sessions_dir":")" + dir_.Join("sessions") + R"(","legacy_images_dir":")" +
                           dir_.Join("images") + R"(",)";
  struct Case {
    std::string params;
    std::int64_t code;
    std::string message;
  };
  // Code -2 marks a request the method itself turns down, and -3 an error that comes from the
  // store. The blank target gets -3 because it passes the method's folder check and is refused
  // further in.
  const std::vector<Case> cases = {
      {"[1]", -2, "missing params"},
      {base + R"("target_sessions_dir":"x"})", -2, "invalid params: missing required directory fields"},
      {base + R"("target_sessions_dir":"x","target_images_dir":null})", -2,
       "invalid params: missing required directory fields"},
      {base + R"("target_sessions_dir":"  ","target_images_dir":")" + dir_.Join("i2") + R"("})", -3,
       "Invalid input: missing target_sessions_dir"},
      {base + R"("target_sessions_dir":"/","target_images_dir":")" + dir_.Join("i2") + R"("})", -2,
       "invalid params: target_sessions_dir is outside the known data folders: /"},
      // A link inside a known folder leads out of it: judged where it leads.
      {base + R"("target_sessions_dir":")" + dir_.Join("sessions/out/s") + R"(","target_images_dir":")" +
           dir_.Join("i2") + R"("})",
       -2, "invalid params: target_sessions_dir is outside the known data folders: " + dir_.Join("sessions/out/s")},
      {base + R"("target_sessions_dir":")" + dir_.Join("s2") + R"(","target_images_dir":")" + dir_.Join("i2") +
           R"(","session_id_map":{"a":1}})",
       -2, "invalid params: expected a string, got a number"},
  };
  for (const Case& c : cases) {
    auto r = mgr->HandleMigrateLegacyStore(base::Background(), RawJSON(c.params));
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(MethodErrorCode(r.error()), c.code) << c.params;
    EXPECT_EQ(r.error().Message(), c.message) << c.params;
  }
  // Both targets are new folders directly in the data folder and are accepted. A null migration_id
  // reads as absent and is answered as an empty string.
  auto ok = mgr->HandleMigrateLegacyStore(
      base::Background(), RawJSON(base + R"("target_sessions_dir":")" + dir_.Join("s2") + R"(","target_images_dir":")" +
                                  dir_.Join("i2") + R"(","account_scope_id":"acct","migration_id":null})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->view(),
            R"({"account_scope_id":"acct","migration_id":"","completed":true,"session_id_map":{"s1":"s1"},)"
            R"("tombstone_id_map":{},"stats":{"migrated_sessions":1,"migrated_images":0,"migrated_tombstones":0,)"
            R"("skipped_sessions":0,"conflicts":0}})");
  EXPECT_EQ(dir_.ReadFile("s2/s1.jsonl"), "{\"message\":1}\n");
}

}  // namespace
}  // namespace molvek::session
