/*
 * Tests the turn queue store against real files: the exact stored form, how foreign or broken text
 * is read, and the editing operations with their limit of 100 items. Tests usually seed or write a
 * session's file, call the store and then compare the answer, the state read back and often the
 * file's bytes, since an operation that changes nothing must not rewrite. The fixture supplies the
 * store, directory and manual clock. Two tests build a second store whose rename fails, to see
 * what remains on disk. The filtering of session references is tested as a plain function.
 */
#include "internal/session/turn_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/session/turn_queue_test_util.h"

namespace molvek::session {
namespace {

using testing::kSeedTime;
using testing::TurnQueueTest;

// The form written for an empty queue: two-space indent, no final newline, an explicit null steer
// and no handledEventKeys key.
constexpr std::string_view kEmptyFile =
    "{\n  \"version\": 1,\n  \"mode\": \"running\",\n  \"items\": [],\n  \"steer\": null\n}";

TurnQueueDraft Draft(std::string prompt, std::vector<TurnQueueSessionReference> refs = {}) {
  TurnQueueDraft d;
  d.Prompt = std::move(prompt);
  d.SessionReferences = std::move(refs);
  return d;
}

// Numbers the prompts from zero, so Drafts(2) gives p0 and p1; zero gives an empty list.
std::vector<TurnQueueDraft> Drafts(std::size_t n) {
  std::vector<TurnQueueDraft> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Draft("p" + std::to_string(i)));
  return out;
}

// A clock whose waits end at once, so a failing rename is not retried.
class NoWaitClock final : public base::Clock {
 public:
  // A fixed time, 5000 ms after the epoch, so nothing here depends on when the test runs.
  std::chrono::system_clock::time_point Now() const override { return base::FromUnixMilli(5000); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const base::Context&, std::chrono::nanoseconds) const override { return false; }
};

// A missing file is a valid empty queue, and reading it leaves the directory empty.
TEST_F(TurnQueueTest, MissingFileReadsAsTheEmptyQueueAndCreatesNothing) {
  auto snap = store_.Read(Dir(), "s1");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(*base::ToJSON(*snap), R"({"version":1,"mode":"running","items":[],"steer":null})");
  EXPECT_FALSE(FileExists());
  EXPECT_TRUE(Names().empty());
}

// Pins the stored bytes, since a change of key order, spacing or escaping would alter existing
// files.
TEST_F(TurnQueueTest, FileFormIsByteExact) {
  TurnQueueSnapshot snap;
  snap.Mode = "paused";
  // The repeated key checks that a client's list is stored as given, without removing duplicates.
  snap.HandledEventKeys = {"k1", "k1"};
  TurnQueueItem item;
  item.ID = "a";
  item.Prompt = "see <b> [@Doc](thread://abc#r1)";
  item.Status = "failed";
  item.FailureReason = "boom";
  item.Files = {RawJSON(R"({"b": 2.50, "a": "x&y"})")};
  // The prompt links abc#r1, so the first reference is stored; "other" is not linked and is
  // dropped.
  item.SessionReferences = {{"abc", "r1", "Doc"}, {"other", "", ""}};
  item.CreatedAt = 5;
  item.UpdatedAt = 6;
  snap.Items.push_back(item);
  TurnSteerItem steer;
  steer.ID = "s";
  steer.Prompt = "go";
  steer.ClientMessageID = "m1";
  steer.Status = "applied";
  steer.CreatedAt = 7;
  steer.UpdatedAt = 8;
  snap.Steer = steer;
  auto written = store_.Replace(Dir(), "s1", snap);
  ASSERT_TRUE(written) << written.error().Message();
  // Fields without a value are left out, as the steer shows: it has no failureReason, files or
  // sessionReferences.
  EXPECT_EQ(FileText(), R"json({
  "version": 1,
  "mode": "paused",
  "handledEventKeys": [
    "k1",
    "k1"
  ],
  "items": [
    {
      "id": "a",
      "kind": "queue",
      "prompt": "see \u003cb\u003e [@Doc](thread://abc#r1)",
      "status": "failed",
      "failureReason": "boom",
      "files": [
        {
          "b": 2.50,
          "a": "x\u0026y"
        }
      ],
      "sessionReferences": [
        {
          "sessionId": "abc",
          "throughRecordId": "r1",
          "title": "Doc"
        }
      ],
      "createdAt": 5,
      "updatedAt": 6
    }
  ],
  "steer": {
    "id": "s",
    "kind": "steer",
    "prompt": "go",
    "clientMessageId": "m1",
    "status": "applied",
    "createdAt": 7,
    "updatedAt": 8
  }
})json");
  auto read = store_.Read(Dir(), "s1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Items[0].Files[0], RawJSON(R"({"b":2.50,"a":"x\u0026y"})")) << "entries keep their form";
  read->Items[0].Files = written->Items[0].Files;
  EXPECT_EQ(*base::ToJSON(*read), *base::ToJSON(*written));
}

// Reading repairs the snapshot in memory alone; the bytes on disk must stay as they were.
TEST_F(TurnQueueTest, ReadBringsAFileIntoNormalFormWithoutWritingIt) {
  // Each oddity has its own outcome. "PAUSED" is no known mode and reads as running, version 7
  // reads as 1, item a's unknown status becomes waiting, and the steer's becomes pending. The item
  // without an id and the null item are dropped, so five entries give three items. Keys match in
  // any case, and a wrong kind is corrected.
  const std::string text =
      R"({"VERSION":7,"mode":"PAUSED","handledEventKeys":["k","k"],"items":[)"
      R"({"id":"a","kind":"steer","status":"bogus","prompt":"x","createdAt":0,"updatedAt":0,"extra":true},)"
      R"({"prompt":"no id"},null,)"
      R"({"ID":"b","status":"running","createdAt":3,"updatedAt":4},)"
      R"({"id":"c","status":"failed","failureReason":"r","files":[1,"two",null],"createdAt":3,"updatedAt":4}],)"
      R"("steer":{"id":"s","kind":"queue","status":"weird","createdAt":9,"updatedAt":9}})";
  WriteQueueFile(text);
  auto snap = store_.Read(Dir(), "s1");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Version, 1);
  EXPECT_EQ(Describe(*snap), "running|a:waiting,b:running,c:failed(r)|s:pending");
  EXPECT_EQ(snap->HandledEventKeys, (std::vector<std::string>{"k", "k"}));
  EXPECT_EQ(snap->Items[0].Kind, "queue");
  // A stored time of 0 counts as missing and becomes the current time; item b keeps its 3.
  EXPECT_EQ(snap->Items[0].CreatedAt, Now());
  EXPECT_EQ(snap->Items[0].UpdatedAt, Now());
  EXPECT_EQ(snap->Items[1].CreatedAt, 3);
  // File entries are raw JSON, so a number, a string and even null survive unchanged.
  EXPECT_EQ(snap->Items[2].Files, (std::vector<RawJSON>{RawJSON("1"), RawJSON("\"two\""), RawJSON("null")}));
  EXPECT_EQ(snap->Steer->Kind, "steer");
  EXPECT_EQ(FileText(), text);

  // Statuses that the normal form keeps, and a steer without id.
  WriteQueueFile(R"({"mode":"paused","items":[],"steer":{"status":"running"}})", "s2");
  // The steer has no id and is dropped, while the known mode "paused" is kept.
  EXPECT_EQ(Stored("s2"), "paused||");
  // All five are known statuses and come back as written, in contrast to "weird" above, which
  // became pending.
  for (const char* status : {"failed", "applied", "expired", "running", "pending"}) {
    WriteQueueFile(base::Sprintf(R"({"steer":{"id":"s","status":"%s"}})", status), "s3");
    EXPECT_EQ(Stored("s3"), base::Sprintf("running||s:%s", status));
  }
  // A bare null decodes as an empty queue. It is not treated as undecodable, so there is no backup
  // and the file stays.
  WriteQueueFile("null", "s4");
  EXPECT_EQ(Stored("s4"), "running||");
  EXPECT_EQ(FileText("s4"), "null");
}

TEST_F(TurnQueueTest, UndecodableFileIsKeptAsABackupAndReset) {
  // Covers a wrong top-level type, text that is not JSON, an empty file, wrong field types, a
  // fractional time and text after a valid object. That last one holds a readable item, which
  // shows why the backup matters.
  const std::vector<std::string> contents = {"[]",
                                             "not json",
                                             "",
                                             R"({"version":"1"})",
                                             R"({"items":[{"id":"a","createdAt":1.5}]})",
                                             R"({"steer":"x"})",
                                             R"({"items":[{"id":"a","prompt":"keep me"}]} trailing)",
                                             R"({"items":{}})"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(contents[i]);
    // A session id for each case keeps the backups apart, as they all carry the same clock time in
    // their names.
    const std::string id = "c" + std::to_string(i);
    WriteQueueFile(contents[i], id);
    auto snap = store_.Read(Dir(), id);
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_EQ(Describe(*snap), "running||");
    EXPECT_EQ(FileText(id), kEmptyFile);
    // The backup holds the original bytes under a name made of the queue file's name and the
    // current time in milliseconds.
    EXPECT_EQ(dir_.ReadFile(base::Sprintf("%s.queue.json.corrupt-%d", id, Now())), contents[i]);
  }
  // Eight cases leave sixteen files: one backup and one reset queue for each.
  EXPECT_EQ(Names().size(), 2 * contents.size()) << "no temporary file is left";

  // Every operation that reads goes through the same reset.
  WriteQueueFile("{broken", "op");
  // The add succeeds on top of the reset queue, so the new item is the only one stored.
  auto added = store_.AddItems(Dir(), "op", {Draft("new")});
  ASSERT_TRUE(added);
  EXPECT_EQ(Stored("op"), "running|" + (*added)[0].ID + ":waiting|");
}

TEST_F(TurnQueueTest, WithoutABackupTheUndecodableFileStays) {
  NoWaitClock clock;
  // This rename refuses each call, so the undecodable file cannot be moved aside.
  TurnQueueStore store({.Clock = &clock, .Rename = [](const std::string&, const std::string&) -> base::Status {
                          return base::Unexpected(base::Error("rename refused"));
                        }});
  // The x after the closing brace is what makes the text undecodable.
  WriteQueueFile(R"q({"items":[{"id":"a","prompt":"queued"}]}x)q");
  auto snap = store.Read(Dir(), "s1");
  // The read fails with the rename's own error. Resetting without a backup would lose the queued
  // prompt.
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "rename refused");
  EXPECT_EQ(FileText(), R"q({"items":[{"id":"a","prompt":"queued"}]}x)q");
  // Neither a backup nor a temporary file was left behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"s1.queue.json"});
}

// The store puts new content in place by renaming a temporary file, so a refused rename leaves the
// old file whole.
TEST_F(TurnQueueTest, FailedWriteKeepsThePreviousFileAndAnswersNothing) {
  NoWaitClock clock;
  TurnQueueStore store({.Clock = &clock, .Rename = [](const std::string&, const std::string&) -> base::Status {
                          return base::Unexpected(base::Error("disk gone"));
                        }});
  Seed("running|a:waiting|");
  const std::string before = FileText();
  auto added = store.AddItems(Dir(), "s1", {Draft("x")});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "disk gone");
  auto updated = store.UpdateItem(Dir(), "s1", "a", TurnQueueUpdate{.Prompt = "y"});
  ASSERT_FALSE(updated);
  // The item had already been marked running in memory; the caller must get the error and not a
  // started turn.
  auto started = store.StartNext(Dir(), "s1");
  ASSERT_FALSE(started);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(Names(), std::vector<std::string>{"s1.queue.json"}) << "temporary files are removed";
}

TEST_F(TurnQueueTest, ReplaceStoresTheFirstHundredItemsAndNoneWritesTheEmptyQueue) {
  TurnQueueSnapshot snap;
  // Builds i0 to i149. The first hundred, i0 to i99, are kept and i100 to i149 are cut without an
  // error, unlike AddItems, which refuses.
  for (int i = 0; i < 150; ++i) {
    TurnQueueItem item;
    item.ID = "i" + std::to_string(i);
    item.Status = i == 0 ? "running" : "waiting";
    snap.Items.push_back(item);
  }
  auto written = store_.Replace(Dir(), "s1", snap);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Items.size(), 100u);
  EXPECT_EQ(written->Items.back().ID, "i99");
  // The items were built without times, and storing them fills in the current one.
  EXPECT_EQ(written->Items[0].CreatedAt, Now());
  EXPECT_EQ(store_.Read(Dir(), "s1")->Items.size(), 100u);

  // No snapshot means an empty queue written to the file, not a deleted file.
  auto cleared = store_.Replace(Dir(), "s1", std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(FileText(), kEmptyFile);
}

TEST_F(TurnQueueTest, AddItemsAnswersReferencesAsGivenAndStoresTheLinkedOnes) {
  // The prompt links "abc" only. The answer repeats both references, while the stored item keeps
  // the first.
  const std::vector<TurnQueueSessionReference> refs = {{"abc", "", "A"}, {"zzz", "", ""}};
  TurnQueueDraft d = Draft("look at [@A](thread://abc)", refs);
  d.AccountScopeKey = "acct";
  d.ClientMessageID = "m1";
  d.Files = {RawJSON(R"({"name":"f"})")};
  d.SelectedSkills = {RawJSON(R"({"name":"s","filePath":"/p"})")};
  auto added = store_.AddItems(Dir(), "s1", {d, Draft("second")});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->size(), 2u);
  const TurnQueueItem& first = (*added)[0];
  EXPECT_EQ(first.SessionReferences, refs);
  EXPECT_EQ(first.Kind, "queue");
  EXPECT_EQ(first.Status, "waiting");
  EXPECT_EQ(first.CreatedAt, Now());
  EXPECT_EQ(first.UpdatedAt, Now());
  // The length that tells store-made ids from the short ones used in seeds.
  EXPECT_EQ(first.ID.size(), 36u);
  EXPECT_NE(first.ID, (*added)[1].ID);
  auto snap = store_.Read(Dir(), "s1");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Items.size(), 2u);
  EXPECT_EQ(snap->Items[0].SessionReferences, (std::vector<TurnQueueSessionReference>{refs[0]}));
  EXPECT_EQ(snap->Items[0].Files, d.Files);
  EXPECT_EQ(snap->Items[0].SelectedSkills, d.SelectedSkills);
  // The account scope key takes part in the draft but must not reach the disk.
  EXPECT_EQ(FileText().find("acct"), std::string::npos);
  EXPECT_EQ(FileText().find("m1"), std::string::npos) << "a queue item keeps no client message id";
}

TEST_F(TurnQueueTest, AddItemsRefusesDraftsThatDoNotFit) {
  // Room for the drafts: up to the limit.
  auto first = store_.AddItems(Dir(), "s1", Drafts(99));
  ASSERT_TRUE(first);
  // Makes the first item running, so the check further down can show that a refused add did not
  // push it out.
  ASSERT_TRUE(store_.StartNext(Dir(), "s1"));
  // 99 items and 1 more make exactly 100, which still fits.
  auto hundredth = store_.AddItems(Dir(), "s1", Drafts(1));
  ASSERT_TRUE(hundredth);
  const std::string full = FileText();

  // Past the limit nothing is added and nothing the queue held is dropped, running or not.
  auto over = store_.AddItems(Dir(), "s1", Drafts(1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTurnQueueFull()));
  EXPECT_EQ(over.error().Message(), "ASSIGNMENT_FEEDBACK_QUEUE_FULL");
  EXPECT_EQ(FileText(), full);
  auto snap = store_.Read(Dir(), "s1");
  EXPECT_EQ(snap->Items.front().Status, "running");

  // Drafts are taken all together or not at all: 150 into an empty queue adds none, and the file
  // is not even created.
  auto many = store_.AddItems(Dir(), "s2", Drafts(150));
  ASSERT_FALSE(many);
  EXPECT_TRUE(base::Is(many.error(), ErrTurnQueueFull()));
  EXPECT_FALSE(FileExists("s2"));

  // No drafts still write the normal form.
  WriteQueueFile(R"({"items":[]})", "s3");
  // An empty list is still a write, which turns the short seeded text into the full form.
  auto none = store_.AddItems(Dir(), "s3", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(FileText("s3"), kEmptyFile);
}

TEST(TurnQueueReferences, KeepsOnlyReferencesThePromptStillLinks) {
  // abc and abc_r1 name the same session but differ in the record they reach through to, so they
  // count as different references.
  const TurnQueueSessionReference abc{"abc", "", "A"}, abc_r1{"abc", "r1", ""}, other{"other", "", ""};
  struct Case {
    std::string prompt;
    std::vector<TurnQueueSessionReference> selected;
    std::vector<TurnQueueSessionReference> kept;
  };
  // A reference is kept if some link names both its session and its record: #r2 matches neither
  // abc nor abc_r1. Both link schemes count. The result follows the order of the selection and
  // keeps duplicates, not the order of the links. A title needs the @ sign and 1 to 160 characters
  // without a line break; 160 passes and 161 does not. An escaped bracket may be part of it.
  const std::vector<Case> cases = {
      {"[@A](thread://abc)", {abc, abc_r1, other}, {abc}},
      {"[@A](calvenor://threads/abc#r1)", {abc, abc_r1}, {abc_r1}},
      {"[@A](thread://abc#r2)", {abc, abc_r1}, {}},
      {"[@A](thread://abc) and [@B](thread://abc#r1)", {abc_r1, abc, abc}, {abc_r1, abc, abc}},
      {"[@a\\]b](thread://abc)", {abc}, {abc}},
      {"[@a\nb](thread://abc)", {abc}, {}},
      {"[@](thread://abc)", {abc}, {}},
      {"[@" + std::string(160, 'x') + "](thread://abc)", {abc}, {abc}},
      {"[@" + std::string(161, 'x') + "](thread://abc)", {abc}, {}},
      {"[A](thread://abc)", {abc}, {}},
      {"[@A](http://abc)", {abc}, {}},
      {"[@A](thread://ab.c)", {abc}, {}},
      {"no links", {abc}, {}},
      {"[@A](thread://abc)", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(RemainingTurnSessionReferences(c.prompt, c.selected), c.kept);
  }
}

TEST_F(TurnQueueTest, EnqueueEventOnceTakesEachKeyOnce) {
  auto first = store_.EnqueueEventOnce(Dir(), "s1", "ev1", "do it");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(first->Items[0].Prompt, "do it");
  EXPECT_EQ(first->HandledEventKeys, std::vector<std::string>{"ev1"});
  const std::string after_first = FileText();

  // The key decides, not the prompt: a known key makes the call a no-op even with different text,
  // and the file is not rewritten.
  auto again = store_.EnqueueEventOnce(Dir(), "s1", "ev1", "another prompt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Items.size(), 1u);
  EXPECT_EQ(FileText(), after_first);

  // No prompt and an empty prompt behave alike: the key is recorded and no item is added.
  // Recording it keeps a later call with that key from adding one.
  for (const std::optional<std::string_view> prompt :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto key_only = store_.EnqueueEventOnce(Dir(), "s1", prompt ? "ev-empty" : "ev-none", prompt);
    ASSERT_TRUE(key_only);
    EXPECT_EQ(key_only->Items.size(), 1u);
  }
  EXPECT_EQ(store_.Read(Dir(), "s1")->HandledEventKeys, (std::vector<std::string>{"ev1", "ev-none", "ev-empty"}));

  ASSERT_TRUE(store_.AddItems(Dir(), "s2", Drafts(99)));
  // Takes the last place, 99 and 1 making 100.
  ASSERT_TRUE(store_.EnqueueEventOnce(Dir(), "s2", "k99", "the hundredth"));
  const std::string full = FileText("s2");
  // A single space is not an empty prompt, so this call needs room for an item and is refused.
  auto refused = store_.EnqueueEventOnce(Dir(), "s2", "k100", " ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTurnQueueFull()));
  // Leaving the key out lets the same event be offered again once there is room.
  EXPECT_EQ(FileText("s2"), full) << "the key is not recorded";
  // The same key now succeeds on the full queue, because without a prompt no item is needed.
  auto key_when_full = store_.EnqueueEventOnce(Dir(), "s2", "k100", std::nullopt);
  ASSERT_TRUE(key_when_full);
  EXPECT_EQ(key_when_full->HandledEventKeys.back(), "k100");
}

TEST_F(TurnQueueTest, UpdateItem) {
  Seed("running|a:waiting,b:running,c:failed(boom)|");
  const std::string before = FileText();
  // A running item and an unknown id both give a successful result with no item, and neither
  // writes.
  EXPECT_FALSE(store_.UpdateItem(Dir(), "s1", "b", TurnQueueUpdate{.Prompt = "x"})->has_value());
  EXPECT_FALSE(store_.UpdateItem(Dir(), "s1", "zz", TurnQueueUpdate{.Prompt = "x"})->has_value());
  EXPECT_EQ(FileText(), before);

  clock_.Advance(std::chrono::seconds(1));
  // Fields that are not set stay as they were, so the prompt survives. The edit itself turns the
  // failed item back to waiting and clears its reason.
  auto failed = store_.UpdateItem(Dir(), "s1", "c", TurnQueueUpdate{.Files = std::vector<RawJSON>{RawJSON("{}")}});
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->Status, "waiting");
  EXPECT_EQ((*failed)->FailureReason, "");
  EXPECT_EQ((*failed)->Prompt, "prompt c");
  EXPECT_EQ((*failed)->Files.size(), 1u);
  EXPECT_EQ((*failed)->UpdatedAt, Now());
  EXPECT_EQ((*failed)->CreatedAt, kSeedTime);
  EXPECT_EQ(Stored(), "running|a:waiting,b:running,c:waiting|");

  // References follow the new prompt; a present empty list clears one.
  TurnQueueUpdate refs;
  refs.Prompt = "see [@A](thread://abc) and [@B](thread://def)";
  // Marks the list as given, so that an update without references can be told from one that sets
  // an empty list.
  refs.HasSessionReferences = true;
  refs.SessionReferences = {{"abc", "", ""}, {"def", "", ""}};
  auto linked = store_.UpdateItem(Dir(), "s1", "a", refs);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->SessionReferences.size(), 2u);
  // Changes the prompt alone. The stored references are checked against the new text, and abc goes
  // because its link is gone.
  auto unlinked = store_.UpdateItem(Dir(), "s1", "a", TurnQueueUpdate{.Prompt = "only [@B](thread://def)"});
  ASSERT_TRUE(unlinked && *unlinked);
  EXPECT_EQ((*unlinked)->SessionReferences, (std::vector<TurnQueueSessionReference>{{"def", "", ""}}));
  auto no_files = store_.UpdateItem(Dir(), "s1", "c", TurnQueueUpdate{.Files = std::vector<RawJSON>{}});
  ASSERT_TRUE(no_files && *no_files);
  EXPECT_TRUE((*no_files)->Files.empty());
  EXPECT_EQ(store_.Read(Dir(), "s1")->Items[0].SessionReferences.size(), 1u);
}

// Waiting and failed items can be removed; a running or unknown one gives false and leaves the
// file unwritten.
TEST_F(TurnQueueTest, RemoveItem) {
  Seed("running|a:waiting,b:running,c:failed,d:waiting|");
  const std::string before = FileText();
  EXPECT_FALSE(*store_.RemoveItem(Dir(), "s1", "b"));
  EXPECT_FALSE(*store_.RemoveItem(Dir(), "s1", "zz"));
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(*store_.RemoveItem(Dir(), "s1", "c"));
  EXPECT_TRUE(*store_.RemoveItem(Dir(), "s1", "a"));
  EXPECT_EQ(Stored(), "running|b:running,d:waiting|");
}

TEST_F(TurnQueueTest, MoveItem) {
  Seed("running|a:waiting,b:running,c:failed,d:waiting|");
  const std::string before = FileText();
  struct Case {
    std::string id, direction;
    bool found;
  };
  // First up, last down, past a running neighbour, the running item itself, an unknown id.
  for (const Case& c : std::vector<Case>{
           {"a", "up", true}, {"d", "down", true}, {"c", "up", true}, {"b", "down", true}, {"zz", "up", false}}) {
    SCOPED_TRACE(c.id + " " + c.direction);
    // A move that cannot take place still answers the item; only the unknown id gives an empty
    // optional.
    auto moved = store_.MoveItem(Dir(), "s1", c.id, c.direction);
    ASSERT_TRUE(moved) << moved.error().Message();
    ASSERT_EQ(moved->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*moved)->ID, c.id);
    }
  }
  // Compared once after all five calls, since none of them may have written.
  EXPECT_EQ(FileText(), before);

  // Item c changes places with d, the next item, and the move up below restores the order.
  auto down = store_.MoveItem(Dir(), "s1", "c", "down");
  ASSERT_TRUE(down && *down);
  EXPECT_EQ((*down)->ID, "c");
  EXPECT_EQ(Stored(), "running|a:waiting,b:running,d:waiting,c:failed|");
  ASSERT_TRUE(store_.MoveItem(Dir(), "s1", "c", "up"));
  EXPECT_EQ(Stored(), "running|a:waiting,b:running,c:failed,d:waiting|");
}

TEST_F(TurnQueueTest, MoveItemRefusesAnUnknownDirectionBeforeReading) {
  dir_.Mkdir("s1.queue.json");  // any read would fail
  // Directions must match exactly, so a capital letter, an empty string and a trailing newline are
  // all refused.
  for (const char* direction : {"Up", "", "left", "down\n"}) {
    auto moved = store_.MoveItem(Dir(), "s1", "a", direction);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(base::Is(moved.error(), ErrTurnQueueInvalidRequest()));
    // %q quotes the direction, so even an empty one or one with a newline can be read in the
    // message.
    EXPECT_EQ(moved.error().Message(), base::Sprintf("AI_INVALID_QUEUE_REQUEST: invalid direction %q", direction));
  }
  EXPECT_EQ(store_.MoveItem(Dir(), "s2", "a", "Up").error().Message(),
            "AI_INVALID_QUEUE_REQUEST: invalid direction \"Up\"");
}

TEST_F(TurnQueueTest, PauseAndResume) {
  Seed("running|a:failed(x),b:waiting|s:pending(old)");
  auto paused = store_.Pause(Dir(), "s1", "user stopped");
  ASSERT_TRUE(paused);
  EXPECT_EQ(Describe(*paused), "paused|a:failed(x),b:waiting|s:pending(user stopped)");
  // No reason keeps the steer's earlier one, while the empty string below clears it.
  ASSERT_TRUE(store_.Pause(Dir(), "s1", std::nullopt));
  EXPECT_EQ(Stored(), "paused|a:failed(x),b:waiting|s:pending(user stopped)");
  ASSERT_TRUE(store_.Pause(Dir(), "s1", ""));
  EXPECT_EQ(Stored(), "paused|a:failed(x),b:waiting|s:pending");

  Seed("running|a:waiting|s:failed(bad)", "s2");
  ASSERT_TRUE(store_.Pause(Dir(), "s2", "why"));
  EXPECT_EQ(Stored("s2"), "paused|a:waiting|s:failed(bad)") << "only a pending steer takes the reason";
  // Pausing a session that has no file creates one, so the pause lasts beyond this call.
  ASSERT_TRUE(store_.Pause(Dir(), "s3", "why"));
  EXPECT_EQ(Stored("s3"), "paused||");

  // Moves the clock off the seed time, so the checks below can show that resuming leaves UpdatedAt
  // alone.
  clock_.Advance(std::chrono::seconds(5));
  Seed("paused|a:failed(x),b:running,c:waiting|s:failed(y)", "s4");
  auto resumed = store_.Resume(Dir(), "s4");
  ASSERT_TRUE(resumed);
  // Failed item a and the failed steer become startable again and lose their reasons; b goes on
  // running.
  EXPECT_EQ(Describe(*resumed), "running|a:waiting,b:running,c:waiting|s:pending");
  EXPECT_EQ(resumed->Items[0].UpdatedAt, kSeedTime);
  EXPECT_EQ(resumed->Steer->UpdatedAt, kSeedTime);
}

// Clearing removes the items and the steer. The handled keys stay, so an event that was already
// taken is not queued a second time.
TEST_F(TurnQueueTest, ClearKeepsModeAndHandledKeys) {
  ASSERT_TRUE(store_.EnqueueEventOnce(Dir(), "s1", "ev", "p"));
  ASSERT_TRUE(store_.SetSteer(Dir(), "s1", Draft("steer")));
  ASSERT_TRUE(store_.Pause(Dir(), "s1", std::nullopt));
  auto cleared = store_.Clear(Dir(), "s1");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(Describe(*cleared), "paused||");
  EXPECT_EQ(cleared->HandledEventKeys, std::vector<std::string>{"ev"});
}

TEST_F(TurnQueueTest, Delete) {
  // Deleting a queue that does not exist counts as success.
  EXPECT_TRUE(store_.Delete(Dir(), "missing"));
  Seed("running|a:waiting|");
  ASSERT_TRUE(store_.Delete(Dir(), "s1"));
  EXPECT_FALSE(FileExists());

  // A directory with content stands where the file should be. Delete must report it and not remove
  // the tree.
  dir_.Mkdir("d.queue.json/inner");
  auto st = store_.Delete(Dir(), "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remove " + FilePath("d") + ": is a directory");
  EXPECT_TRUE(*base::Exists(dir_.Join("d.queue.json/inner")));
}

TEST_F(TurnQueueTest, SessionIDsAreSanitisedInFileNames) {
  // The slash and the space both become underscores, which keeps the file inside the directory. It
  // also means that "a/b c" and "a_b_c" share one queue, as the read below shows.
  ASSERT_TRUE(store_.AddItems(Dir(), "a/b c", {Draft("x")}));
  EXPECT_EQ(Names(), std::vector<std::string>{"a_b_c.queue.json"});
  EXPECT_EQ(store_.Read(Dir(), "a_b_c")->Items.size(), 1u);
}

// Each change reads, alters and rewrites the whole file, so without mutual exclusion threads would
// overwrite each other's items.
TEST_F(TurnQueueTest, ConcurrentChangesOfOneQueueAreAllKept) {
  constexpr int kThreads = 8;
  {
    // A jthread joins when it is destroyed, so closing this block waits for all threads before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this] {
        EXPECT_TRUE(store_.AddItems(Dir(), "s1", Drafts(5)));
        EXPECT_TRUE(store_.EnqueueEventOnce(Dir(), "s1", "shared-key", "once"));
      });
    }
  }
  auto snap = store_.Read(Dir(), "s1");
  ASSERT_TRUE(snap);
  // Eight threads add five items each, 40 in all, and the shared event adds one more: 41, well
  // under the limit of 100, so no add is refused.
  EXPECT_EQ(snap->Items.size(), kThreads * 5u + 1);
  EXPECT_EQ(snap->HandledEventKeys, std::vector<std::string>{"shared-key"});
}

}  // namespace
}  // namespace molvek::session
