/*
 * Tests the summary format, the checkpoint hash and the stored checkpoint's life cycle. The first
 * two tests call the free functions on values in memory; the third runs a Store over a temporary
 * folder. That last test is one sequence on session "s", in which each step builds on the log and
 * side file left by the steps before, so its order matters.
 */
#include "internal/session/compaction.h"

#include <gtest/gtest.h>

#include "internal/session/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;

// The smallest kind of valid summary: every section has a one-letter body.
constexpr std::string_view kSummary =
    "## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc\n";

// The four accepted cases cover plain text, CRLF, indented headings with a sub-heading in the
// body, and the Chinese names. The rejected ones each break one rule: order, blank body, mixed
// languages, letter case, missing space after "##", a last heading without a body, and a blank
// summary.
TEST(SessionCompactionSummaryTest, Sections) {
  struct Case {
    std::string summary;
    bool valid;
  } cases[] = {
      {std::string(kSummary), true},
      {"## Goal\r\ng\r\n## Progress\r\np\r\n## Key decisions\r\nk\r\n## Next steps\r\nn\r\n## Key context\r\nc", true},
      {"  ## Goal\ng\n### sub\nmore\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n   ## Key context  \nc", true},
      {"## 目标\na\n## 进展\nb\n## 关键决策\nc\n## 下一步\nd\n## 关键上下文\ne", true},
      {"## Progress\np\n## Goal\ng\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc", false},
      {"## Goal\n \n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc", false},
      {"## Goal\ng\n## 进展\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc", false},
      {"## goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc", false},
      {"##Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc", false},
      {"## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidCompactionSummary(c.summary), c.valid) << c.summary;
}

// The padded id " a " shows that ids are trimmed before hashing, and the third record has no id,
// so covering two records works and covering three fails.
TEST(SessionCompactionCheckpointTest, HashAndErrors) {
  std::vector<StoredSessionRecord> recs = {{.record_id = " a ", .ts = "t1"}, {.record_id = "b", .ts = "t2"},
                                           {.ts = "t3"}};
  auto cp = CheckpointForRecords(recs, 2);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->covered_through_record_id, "b");
  // sha256("a\0t1\0b\0t2\0")
  EXPECT_EQ(cp->covered_record_ids_hash, "e66c9f989f5e58e454a885a5d87d075ce3234bfc371bba89803ae512fa4654ff");
  EXPECT_EQ(CheckpointForRecords(recs, 0).error().Message(),
            "Invalid compaction checkpoint: covered_message_count must be positive");
  EXPECT_EQ(CheckpointForRecords(recs, 4).error().Message(),
            "Invalid compaction checkpoint: covered_message_count 4 exceeds history length 3");
  EXPECT_EQ(CheckpointForRecords(recs, 3).error().Message(),
            "Invalid compaction checkpoint: covered history contains a record without record_id");
  // A blank id counts as missing, but it matters just when it is covered: n = 1 still succeeds and
  // n = 2 no longer does.
  recs[1].record_id = "  ";
  EXPECT_EQ(CheckpointForRecords(recs, 1)->covered_through_record_id, "a");
  EXPECT_FALSE(CheckpointForRecords(recs, 2).has_value());
}

TEST(SessionCompactionStoreTest, SaveLoadAndGoOutOfForce) {
  testutil::TempDir dir;
  DeleteWorkerTracker tracker;
  Store store(std::make_shared<LocalDirStorage>(dir.Path()), dir.Join("images"), nullptr, &tracker);
  const auto ctx = Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Append(ctx, "s", R"({"content":"x","role":"user"})"));
  EXPECT_EQ(store.CompactionCheckpoint(ctx, "s", 4).error().Message(),
            "Invalid compaction checkpoint: covered_message_count 4 exceeds history length 3");
  auto cp = *store.CompactionCheckpoint(ctx, "s", 3);
  // UpdatedAt holds a marker text so that the file can be searched for it after saving.
  CompactionData data{.SchemaVersion = 2,
                      .CompactionID = "c1",
                      .Summary = std::string(kSummary),
                      .CoveredMessageCount = 3,
                      .CoveredThroughRecordID = cp.covered_through_record_id,
                      .CoveredRecordIDsHash = cp.covered_record_ids_hash,
                      .UpdatedAt = "caller's"};
  ASSERT_TRUE(store.SaveCompaction(ctx, "s", data));
  const std::string file = dir.ReadFile("s.compaction.json");
  EXPECT_TRUE(file.starts_with("{\n  \"schema_version\": 2,\n  \"compaction_id\": \"c1\",\n")) << file;
  EXPECT_EQ(file.find("caller's"), std::string::npos);
  EXPECT_EQ(file.back(), '}');
  auto loaded = store.LoadCompaction(ctx, "s");
  ASSERT_TRUE(loaded && *loaded);
  // 24 characters is the length of a timestamp like 2000-01-01T00:00:00.000Z.
  EXPECT_EQ((*loaded)->UpdatedAt->size(), 24u);

  // A fourth record lies beyond the covered three, so neither the hash nor the last covered id
  // changes and the checkpoint still loads.
  ASSERT_TRUE(store.Append(ctx, "s", R"({"content":"y","role":"user"})"));
  EXPECT_TRUE(*store.LoadCompaction(ctx, "s"));

  auto bad = data;
  bad.SchemaVersion = 1;
  EXPECT_EQ(store.SaveCompaction(ctx, "s", bad).error().Message(),
            "Invalid compaction checkpoint: unsupported schema version");
  // A count of 0 is turned down inside CompactionMatches, hence the mismatch message and not the
  // "must be positive" one from CheckpointForRecords.
  bad = data;
  bad.CoveredMessageCount = 0;
  EXPECT_EQ(store.SaveCompaction(ctx, "s", bad).error().Message(),
            "Invalid compaction checkpoint: history checkpoint does not match session JSONL");
  // The recomputed id is trimmed and compared exactly, so a leading space is enough to refuse the
  // data.
  bad = data;
  bad.CoveredThroughRecordID = " " + bad.CoveredThroughRecordID;
  EXPECT_FALSE(store.SaveCompaction(ctx, "s", bad));
  bad = data;
  bad.Summary = "## Goal\nonly";
  EXPECT_EQ(store.SaveCompaction(ctx, "s", bad).error().Message(),
            "Invalid compaction checkpoint: summary is incomplete");

  // Changing a covered record's ts takes the checkpoint out of force; the file stays.
  ASSERT_TRUE(store.ModifyRecords(ctx, "s", [](std::vector<StoredSessionRecord>& r) -> base::Result<bool> {
    r[0].ts = "2000-01-01T00:00:00.000Z";
    return true;
  }));
  EXPECT_FALSE(*store.LoadCompaction(ctx, "s"));
  EXPECT_FALSE(dir.ReadFile("s.compaction.json").empty());
  // Broken JSON reads as no checkpoint, not as an error.
  dir.WriteFile("s.compaction.json", "{broken");
  EXPECT_FALSE(*store.LoadCompaction(ctx, "s"));

  // Saving a blank summary removes the file, even the broken one written above. Clearing again
  // with no file there must succeed as well.
  auto blank = data;
  blank.Summary = "  ";
  ASSERT_TRUE(store.SaveCompaction(ctx, "s", blank));
  EXPECT_FALSE(*base::Exists(dir.Join("s.compaction.json")));
  ASSERT_TRUE(store.ClearCompaction(ctx, "s"));

  // Once deletion is pending, loading reports an error instead of an absent checkpoint, although
  // no side file is left.
  ASSERT_TRUE(store.DeleteIntent(ctx, {.SessionIDs = {"s"}}));
  EXPECT_EQ(store.LoadCompaction(ctx, "s").error().Message(), "Session 's' is pending deletion");
}

}  // namespace
}  // namespace molvek::session
