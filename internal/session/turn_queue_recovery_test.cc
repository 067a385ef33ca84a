/*
 * Tests the recovery of turn queues after a restart, for one session and for a whole folder, and
 * the prompt preview that the scan reports. Most cases seed queue files from a short text of the
 * form mode|items|steer, run the recovery and compare the answer, the stored queue or the raw file
 * text. Comparing raw text shows whether a file was written at all, which matters because
 * RecoverAfterRestart writes in every case and the scan only after setting something back. Seeded
 * prompts read "prompt" plus the entry's id, so a preview tells which entry it came from.
 */
#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/session/turn_queue.h"
#include "internal/session/turn_queue_test_util.h"

namespace molvek::session {
namespace {

using testing::kSeedTime;
using testing::TurnQueueTest;

// Comparing the JSON text checks all the fields at once, and also that an empty preview is left
// out.
std::string Reports(const std::vector<RecoverableQueueSummary>& reports) {
  auto text = base::ToJSON(reports);
  return text ? *text : "<error>";
}

TEST_F(TurnQueueTest, RecoverAfterRestartSetsRunningTurnsBackAndAlwaysWrites) {
  // The reasons x and z must vanish with the running status, while the failed item b keeps y.
  Seed("paused|a:running(x),b:failed(y),c:running|s:running(z)");
  // Moving the clock makes Now() differ from the seed time, so UpdatedAt shows which entries were
  // touched.
  clock_.Advance(std::chrono::seconds(1));
  auto snap = store_.RecoverAfterRestart(Dir(), "s1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(Describe(*snap), "paused|a:waiting,b:failed(y),c:waiting|s:pending");
  EXPECT_EQ(snap->Items[0].UpdatedAt, Now());
  EXPECT_EQ(snap->Items[1].UpdatedAt, kSeedTime);
  EXPECT_EQ(snap->Steer->UpdatedAt, Now());

  // No file was seeded for this session, so the file text checked below can only come from the
  // recovery's own write.
  auto fresh = store_.RecoverAfterRestart(Dir(), "new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Describe(*fresh), "running||");
  EXPECT_EQ(FileText("new"), "{\n  \"version\": 1,\n  \"mode\": \"running\",\n  \"items\": [],\n  \"steer\": null\n}");
}

TEST_F(TurnQueueTest, ScanRecoversAndReportsQueuesWithWorkLeft) {
  Seed("running|a:running|", "only-running");
  Seed("paused|a:running|", "paused");
  Seed("running|a:failed,b:failed|", "all-failed");
  Seed("running|a:failed|s:pending", "steer-only");
  Seed("running|a:waiting|s:pending", "steer-and-items");
  Seed("running|a:waiting,b:waiting|s:applied", "items-only");
  Seed("running||s:running", "running-steer");
  // Text that is not JSON must not stop the scan; the queue then reads as empty and so has no
  // place in the reports.
  WriteQueueFile("garbage", "broken");
  const std::string paused_before = FileText("paused");
  const std::string failed_before = FileText("all-failed");
  const std::string items_before = FileText("items-only");

  auto first = store_.ScanRecoverableQueues(Dir());
  ASSERT_TRUE(first) << first.error().Message();
  // Five of the eight queues are reported: the paused one, the one with only failed items and the
  // broken one are missing. An applied steer does not count as pending, and a running steer
  // appears both as pending and as 1 recovered.
  EXPECT_EQ(Reports(*first),
            R"([{"session_id":"items-only","mode":"running","waiting_count":2,"has_pending_steer":false,)"
            R"("recovered_running":0,"next_prompt_preview":"prompt a"},)"
            R"({"session_id":"only-running","mode":"running","waiting_count":1,"has_pending_steer":false,)"
            R"("recovered_running":1,"next_prompt_preview":"prompt a"},)"
            R"({"session_id":"running-steer","mode":"running","waiting_count":0,"has_pending_steer":true,)"
            R"("recovered_running":1,"next_prompt_preview":"prompt s"},)"
            R"({"session_id":"steer-and-items","mode":"running","waiting_count":1,"has_pending_steer":true,)"
            R"("recovered_running":0,"next_prompt_preview":"prompt s"},)"
            R"({"session_id":"steer-only","mode":"running","waiting_count":0,"has_pending_steer":true,)"
            R"("recovered_running":0,"next_prompt_preview":"prompt s"}])");
  EXPECT_EQ(Stored("only-running"), "running|a:waiting|");
  EXPECT_NE(FileText("paused"), paused_before) << "a paused queue is set back too";
  EXPECT_EQ(Stored("paused"), "paused|a:waiting|");
  EXPECT_EQ(FileText("all-failed"), failed_before);
  EXPECT_EQ(FileText("items-only"), items_before) << "nothing to set back, nothing written";
  EXPECT_EQ(Stored("broken"), "running||");

  // A second scan finds nothing running and reports the same queues.
  const std::string only_running = FileText("only-running");
  auto second = store_.ScanRecoverableQueues(Dir());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), first->size());
  for (std::size_t i = 0; i < second->size(); ++i) {
    EXPECT_EQ((*second)[i].SessionID, (*first)[i].SessionID);
    // The first scan stored the entries as waiting or pending, so the second has none left to
    // count.
    EXPECT_EQ((*second)[i].RecoveredRunning, 0);
  }
  EXPECT_EQ(FileText("only-running"), only_running);
}

TEST_F(TurnQueueTest, ScanPreviewsTheFirstWaitingPromptWithText) {
  TurnQueueSnapshot snap;
  // Neither status nor mode is set here; the normal form applied by Replace makes the items
  // waiting and the mode running, without which nothing would be reported.
  for (const char* prompt : {"", "  \t\n first\n\n  words \t ", "later"}) {
    TurnQueueItem item;
    item.ID = std::string("i") + std::to_string(snap.Items.size());
    item.Prompt = prompt;
    snap.Items.push_back(item);
  }
  ASSERT_TRUE(store_.Replace(Dir(), "s1", snap));
  auto reports = store_.ScanRecoverableQueues(Dir());
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].WaitingCount, 3);
  // The first item has no text and is passed over, though it is among the 3 counted; the white
  // space of the second is collapsed and trimmed.
  EXPECT_EQ((*reports)[0].NextPromptPreview, "first words");

  // Waiting items whose prompts are all empty give no preview.
  snap.Items.resize(1);
  ASSERT_TRUE(store_.Replace(Dir(), "s1", snap));
  reports = store_.ScanRecoverableQueues(Dir());
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(
      Reports(*reports),
      R"([{"session_id":"s1","mode":"running","waiting_count":1,"has_pending_steer":false,"recovered_running":0}])");
}

TEST(TurnQueuePreview, CollapsesWhiteSpaceAndCutsAtCharacters) {
  // This character takes two bytes in UTF-8, so a cut that counted bytes would keep 60 of them
  // instead of 120.
  const std::string e_acute = "\xc3\xa9";
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += e_acute;
  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += e_acute;
  struct Case {
    std::string prompt;
    std::string preview;
  };
  // White space includes the ideographic and the no-break space. Exactly 120 characters pass
  // unchanged and 121 lose the last one. An invalid byte counts as one character: it stays as it
  // is when nothing is cut, but becomes U+FFFD, the bytes ef bf bd, when the text is shortened.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n ", ""},
      {"\u3000two\u00a0 \n words\t", "two words"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x')},
      {two_hundred, first_120},
      {std::string(119, 'x') + "\xff", std::string(119, 'x') + "\xff"},
      {std::string(119, 'x') + "\xff" + "yz", std::string(119, 'x') + "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(PreviewQueuePrompt(c.prompt, kTurnQueuePreviewRunes), c.preview);
  }
}

TEST_F(TurnQueueTest, ScanSkipsWhatIsNoQueueFile) {
  Seed("running|a:waiting|", "real");
  Seed("running|a:waiting|", ".hidden");
  Seed("running|a:waiting|", "");  // ".queue.json"
  // The content would make a usable queue, so only the file name can keep it out; the next file
  // has the ending in the middle of its name, and the folder has the right ending but is no file.
  dir_.WriteFile("notes.json", R"({"items":[{"id":"a"}]})");
  dir_.WriteFile("real.queue.json.corrupt-1", R"({"items":[{"id":"a"}]})");
  dir_.Mkdir("folder.queue.json");
  auto reports = store_.ScanRecoverableQueues(Dir());
  ASSERT_TRUE(reports) << reports.error().Message();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].SessionID, "real");
}

TEST_F(TurnQueueTest, ScanSortsBySessionIDAndAnswersEmptyForNoFolder) {
  // In file name order "a-b.queue.json" comes before "a.queue.json".
  for (const char* id : {"a-b", "a", "B", "a_"}) Seed("running|x:waiting|", id);
  // The blanks and the line break around the folder have to be trimmed before it is read.
  auto reports = store_.ScanRecoverableQueues("  " + Dir() + "\n");
  ASSERT_TRUE(reports);
  std::vector<std::string> ids;
  for (const auto& r : *reports) ids.push_back(r.SessionID);
  // Ids compare byte by byte: "B" comes before the small letters, "a" before the longer ids it
  // begins, and "-" before "_".
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "a-b", "a_"}));

  for (const std::string& dir : {dir_.Join("missing"), std::string(" \t"), std::string()}) {
    auto none = store_.ScanRecoverableQueues(dir);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
    // No reports must be written as an empty array, not as null.
    EXPECT_EQ(*base::ToJSON(*none), "[]");
  }
  // A path that exists but is no folder is an error, unlike a missing one.
  auto not_a_folder = store_.ScanRecoverableQueues(dir_.WriteFile("plain", "x"));
  EXPECT_FALSE(not_a_folder);
}

}  // namespace
}  // namespace molvek::session
