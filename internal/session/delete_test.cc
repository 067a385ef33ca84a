/*
 * Runs the delete controller against a real temporary folder and a hand-moved clock, through a
 * storage wrapper that can make chosen removals fail. A typical test commits an intent, then calls
 * ReconcileAll or ListStates on a controller without a tracker, so the cleanup happens inside that
 * call and its result can be read back from the tombstone file. Background workers come in only
 * where a test passes a tracker. State is carried by the folder, not by the controller. Further
 * tests damage or change tombstone files directly and check that Store still refuses the sessions
 * they name.
 */
#include "internal/session/delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "internal/base/file.h"
#include "internal/session/store.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;
using namespace std::chrono_literals;

// A local folder whose removals of chosen files fail while `fail` says so.
class FlakyStorage final : public Storage {
 public:
  explicit FlakyStorage(std::string root) : inner_(std::move(root)) {}
  // Empty means that no removal fails. It is called on whichever thread removes, so the worker
  // test assigns it only while no worker runs and counts with an atomic.
  std::function<bool(const SessionPath&)> fail_remove;

  base::Status Append(const base::Context& c, const SessionPath& p, std::string_view t, bool d) override {
    return inner_.Append(c, p, t, d);
  }
  std::string CacheKey() const override { return inner_.CacheKey(); }
  std::string DisplayPath(const SessionPath& p) const override { return inner_.DisplayPath(p); }
  base::Result<bool> Exists(const base::Context& c, const SessionPath& p) override { return inner_.Exists(c, p); }
  base::Result<std::vector<StoredFile>> List(const base::Context& c, const SessionPath& p) override {
    return inner_.List(c, p);
  }
  base::Result<ReadResult> Read(const base::Context& c, const SessionPath& p) override { return inner_.Read(c, p); }
  base::Status Remove(const base::Context& c, const SessionPath& p) override {
    // Fails before the inner storage is reached, so the file stays on disk as it would after a
    // real refusal. The text comes back in the tombstone's last_error.
    if (fail_remove && fail_remove(p)) return base::Unexpected(base::Error("remove " + p.String() + ": busy"));
    return inner_.Remove(c, p);
  }
  base::Status Write(const base::Context& c, const SessionPath& p, std::string_view t) override {
    return inner_.Write(c, p, t);
  }
  std::optional<DirStamp> Stamp(const base::Context& c, const SessionPath& p) override { return inner_.Stamp(c, p); }

 private:
  LocalDirStorage inner_;
};

class SessionDeleteTest : public ::testing::Test {
 protected:
  // Without a tracker a commit only writes the tombstone, and nothing is cleaned up until the test
  // asks for it.
  DeleteController Controller(DeleteWorkerTracker* tracker = nullptr) {
    return DeleteController(storage_, dir_.Join("images"), tracker, &clock_);
  }
  // Reads the file itself instead of asking the controller, so the checks cover what was
  // persisted. Usable only while the folder holds a single tombstone.
  SessionDeleteTombstone Only() {
    auto listed = storage_->List(Background(), TombstonesDirPath());
    EXPECT_EQ(listed->size(), 1u);
    auto t = base::FromJSON<SessionDeleteTombstone>(dir_.ReadFile(".delete-tombstones/" + (*listed)[0].Name));
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // Milliseconds since the epoch, the unit of requested_at and next_retry_at, so expected times
  // can be written as Now() plus a delay.
  std::uint64_t Now() { return static_cast<std::uint64_t>(base::UnixMilli(clock_.Now())); }
  // The texts of the tombstone files set aside as damaged.
  std::vector<std::string> CorruptCopies() {
    std::vector<std::string> out;
    const auto entries = base::ReadDir(dir_.Join(".delete-tombstones"));
    for (const auto& e : *entries) {
      // A copy keeps the full name of the damaged file in front of the suffix. No order is set
      // here, so a test that expects two copies sorts them first.
      if (e.name.find(".json.corrupt-") != std::string::npos) out.push_back(dir_.ReadFile(".delete-tombstones/" + e.name));
    }
    return out;
  }

  // Must be declared before storage_, which is built from its path; members are initialised in
  // declaration order.
  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  std::shared_ptr<FlakyStorage> storage_ = std::make_shared<FlakyStorage>(dir_.Path());
};

TEST_F(SessionDeleteTest, IntentNormalisesIDsAndWritesTombstone) {
  auto ctrl = Controller();
  // Both ids trim to nothing, so the intent is refused as if no id had been given.
  EXPECT_EQ(ctrl.CommitIntent(Background(), {.SessionIDs = {" ", ""}}).error().Message(),
            "invalid delete intent: missing session_ids");
  // "a" and " a " collapse into one id, and the linked " b" joins the list trimmed, which gives a
  // and b.
  auto st = ctrl.CommitIntent(Background(), {.SessionIDs = {"a", " a ", ""},
                                             .LinkedSessionID = " b",
                                             .ChannelPatch = ChannelPatchSummary{.Channel = "c"},
                                             .ScratchRoot = "/s"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->session_ids, (std::vector<std::string>{"a", "b"}));
  const std::string file = dir_.ReadFile(".delete-tombstones/" + st->tombstone_id + ".json");
  // Comparing the whole text pins the stored format: key order, two-space indent, and absent
  // optionals left out while zero and false are still written. The linked id keeps its leading
  // space here, although the list holds it trimmed.
  EXPECT_EQ(file, "{\n  \"schema_version\": 1,\n  \"tombstone_id\": \"" + st->tombstone_id +
                      "\",\n  \"session_ids\": [\n    \"a\",\n    \"b\"\n  ],\n  \"linked_session_id\": \" b\",\n  "
                      "\"state\": \"pending\",\n  \"requested_at\": " +
                      std::to_string(Now()) +
                      ",\n  \"retry_count\": 0,\n  \"abandon_scratch\": false,\n  \"scratch_root\": \"/s\",\n  "
                      "\"channel_patch\": {\n    \"channel\": \"c\"\n  }\n}");
  // A second intent sharing one session returns the same tombstone unchanged.
  auto again = ctrl.CommitIntent(Background(), {.SessionIDs = {"a", "z"}});
  EXPECT_EQ(again->tombstone_id, st->tombstone_id);
  // "z" is not taken into the existing tombstone; the answer tells the caller which sessions are
  // really covered.
  EXPECT_EQ(again->session_ids, (std::vector<std::string>{"a", "b"}));
  // The status given to callers leaves out schema_version, abandon_scratch and scratch_root, which
  // stay internal to the tombstone file.
  EXPECT_EQ(*base::ToJSON(*again), R"({"tombstone_id":")" + st->tombstone_id +
                                       R"(","session_ids":["a","b"],"linked_session_id":" b","state":"pending","requested_at":)" +
                                       std::to_string(Now()) + R"(,"retry_count":0,"channel_patch":{"channel":"c"}})");
}

TEST_F(SessionDeleteTest, CleanupRemovesFilesThenPurgesAndCollects) {
  // The id "x/y" reaches disk in two spellings: "x_y" for the session's own files and images,
  // "x-y" for its scratch folder. keep.jsonl belongs to another session and must survive.
  for (const char* f : {"x_y.jsonl", "x_y.compaction.json", "context-frames/x_y.jsonl", "x_y.meta.json",
                        "images/x_y/1.png", "scratch/x-y/f", "keep.jsonl"}) {
    dir_.WriteFile(f, "1");
  }
  auto ctrl = Controller();
  ASSERT_TRUE(ctrl.CommitIntent(Background(), {.SessionIDs = {"x/y"}, .AbandonScratch = true,
                                               .ScratchRoot = dir_.Join("scratch")}));
  // A single listing carries the tombstone through both stages, since due work is advanced before
  // the states are read.
  auto states = ctrl.ListStates(Background(), {}, false);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].state, "purged");
  for (const char* gone : {"x_y.jsonl", "x_y.compaction.json", "context-frames/x_y.jsonl", "x_y.meta.json",
                           "images/x_y", "scratch/x-y"}) {
    EXPECT_FALSE(*base::Exists(dir_.Join(gone))) << gone;
  }
  EXPECT_TRUE(*base::Exists(dir_.Join("keep.jsonl")));
  // A purged tombstone is kept for 60000 ms. At 59999 ms it is still listed; one millisecond later
  // the limit is reached exactly and it is collected.
  clock_.Advance(59999ms);
  EXPECT_EQ(ctrl.ListStates(Background(), {"x/y"}, true)->size(), 1u);
  clock_.Advance(1ms);
  EXPECT_TRUE(ctrl.ListStates(Background(), {}, false)->empty());
  // The file is gone too, not merely left out of the listing.
  EXPECT_TRUE(storage_->List(Background(), TombstonesDirPath())->empty());
}

TEST_F(SessionDeleteTest, RetriesThenCleanupFailedThenRestart) {
  dir_.WriteFile("s.jsonl", "1");
  // Only the log resists removal, so the tombstone stays in the primary stage and its own file can
  // still be rewritten.
  storage_->fail_remove = [](const SessionPath& p) { return p.String() == "s.jsonl"; };
  auto ctrl = Controller();
  auto st = *ctrl.CommitIntent(Background(), {.SessionIDs = {"s"}});
  ASSERT_TRUE(ctrl.ReconcileAll(Background()));
  auto t = Only();
  EXPECT_EQ(t.state, "pending");
  EXPECT_EQ(t.retry_count, 1u);
  // The first failure waits the base delay of 5000 ms, and the second doubles it to 10000. The
  // third reaches the limit of three attempts, so the state becomes cleanup_failed and no further
  // retry time is set.
  EXPECT_EQ(*t.next_retry_at, Now() + 5000);
  EXPECT_EQ(*t.last_error, "IO error: remove s.jsonl: busy");
  ASSERT_TRUE(ctrl.ReconcileAll(Background()));  // not due yet
  EXPECT_EQ(Only().retry_count, 1u);
  // Moves exactly to next_retry_at: a retry is due at that millisecond, not after it.
  clock_.Advance(5000ms);
  ASSERT_TRUE(ctrl.ReconcileAll(Background()));
  EXPECT_EQ(Only().retry_count, 2u);
  EXPECT_EQ(*Only().next_retry_at, Now() + 10000);
  clock_.Advance(10000ms);
  ASSERT_TRUE(ctrl.ReconcileAll(Background()));
  t = Only();
  EXPECT_EQ(t.state, "cleanup_failed");
  EXPECT_EQ(t.retry_count, 3u);
  EXPECT_FALSE(t.next_retry_at.has_value());
  // Still hidden, and a new intent restarts it.
  EXPECT_EQ(ctrl.ListStates(Background(), {"s"}, true)->size(), 1u);
  storage_->fail_remove = nullptr;
  auto restarted = ctrl.CommitIntent(Background(), {.SessionIDs = {"s"}});
  EXPECT_EQ(restarted->tombstone_id, st.tombstone_id);
  // The log is still on disk, so the restart begins at the primary stage, under the same tombstone
  // id and with a fresh count.
  EXPECT_EQ(restarted->state, "pending");
  EXPECT_EQ(restarted->retry_count, 0u);
  EXPECT_EQ((*ctrl.ListStates(Background(), {}, false))[0].state, "purged");
}

TEST_F(SessionDeleteTest, FailuresOfBothStagesCountTogether) {
  int primary_failures = 1;
  // The first pass fails on s.jsonl and counts 1. The second gets past it and fails on
  // s.meta.json, counting 2. The third fails there again and reaches 3. Were the count reset
  // between stages, the tombstone would not have given up yet. Neither file needs to exist,
  // because the predicate is asked before the disk is touched.
  storage_->fail_remove = [&](const SessionPath& p) {
    if (p.String() == "s.jsonl" && primary_failures > 0) {
      --primary_failures;
      return true;
    }
    return p.String() == "s.meta.json";
  };
  auto ctrl = Controller();
  ASSERT_TRUE(ctrl.CommitIntent(Background(), {.SessionIDs = {"s"}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ctrl.ReconcileAll(Background()));
    // 60 s is the longest retry delay, so the next attempt is due whatever the current delay is.
    clock_.Advance(60s);
  }
  EXPECT_EQ(Only().state, "cleanup_failed");
  EXPECT_EQ(Only().retry_count, 3u);
  // Restarting without a primary file left resumes at the secondary stage.
  storage_->fail_remove = [](const SessionPath& p) { return p.String() == "s.meta.json"; };
  auto restarted = ctrl.CommitIntent(Background(), {.SessionIDs = {"s"}});
  EXPECT_EQ(restarted->state, "secondary_pending");
  EXPECT_EQ(restarted->retry_count, 0u);
}

TEST_F(SessionDeleteTest, ListingOrderAndDamagedTombstone) {
  auto ctrl = Controller();
  // With every removal failing, neither session can be purged and the damaged file cannot be taken
  // away, so the listing below stays at two entries.
  storage_->fail_remove = [](const SessionPath&) { return true; };
  auto first = *ctrl.CommitIntent(Background(), {.SessionIDs = {"a"}});
  // Gives the two intents different request times, which makes the newest-first order definite.
  clock_.Advance(1ms);
  auto second = *ctrl.CommitIntent(Background(), {.SessionIDs = {"b"}});
  dir_.WriteFile(".delete-tombstones/broken.json", "{not json");
  // Not a tombstone name, so it must be passed over without spoiling the listing.
  dir_.WriteFile(".delete-tombstones/notes.txt", "x");
  auto listed = ctrl.ListStates(Background(), {}, false);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].tombstone_id, second.tombstone_id);
  EXPECT_EQ((*listed)[1].tombstone_id, first.tombstone_id);
  // An empty filter that is switched on matches nothing, whereas the call above, with the filter
  // off, lists everything.
  EXPECT_TRUE(ctrl.ListStates(Background(), {}, true)->empty());

  // The damaged file blocks no other session.
  Store store(storage_, dir_.Join("images"), nullptr, nullptr, &clock_);
  EXPECT_TRUE(store.Append(Background(), "c", R"({"content":"hi","role":"user"})"));
  EXPECT_EQ(store.Append(Background(), "a", "{}").error().Message(), "Session 'a' is pending deletion");
  // It names no session: it is moved aside, its text kept once however often it is met (here
  // its removal fails at first).
  EXPECT_EQ(CorruptCopies(), (std::vector<std::string>{"{not json"}));
  // Lets removals inside the tombstone folder through while session files still fail, so only the
  // damaged file can now disappear.
  storage_->fail_remove = [](const SessionPath& p) { return !p.String().starts_with(".delete-tombstones/"); };
  ASSERT_TRUE(ctrl.ListStates(Background(), {}, false));
  EXPECT_FALSE(*base::Exists(dir_.Join(".delete-tombstones/broken.json")));
  EXPECT_EQ(CorruptCopies(), (std::vector<std::string>{"{not json"}));
}

// A tombstone cut short or of the wrong shape is set aside, and the sessions it may still
// name stay hidden, in cleanup_failed for a client to see, until they are deleted again.
TEST_F(SessionDeleteTest, DamagedTombstoneKeepsItsSessionsHidden) {
  dir_.WriteFile("a.jsonl", R"({"ts":"t","message":{}})" "\n");
  dir_.WriteFile("b.jsonl", R"({"ts":"t","message":{}})" "\n");
  dir_.WriteFile("c.jsonl", R"({"ts":"t","message":{}})" "\n");
  auto ctrl = Controller();
  storage_->fail_remove = [](const SessionPath&) { return true; };
  auto t = *ctrl.CommitIntent(Background(), {.SessionIDs = {"a", "b"}});
  const std::string file = ".delete-tombstones/" + t.tombstone_id + ".json";
  const std::string whole = dir_.ReadFile(file);
  // Keeps the text up to the state key. session_ids is written before it, so both ids survive
  // whole although the JSON is never closed; the next check guards that assumption.
  const std::string cut = whole.substr(0, whole.find("\"state\""));
  ASSERT_NE(cut.find("\"b\""), std::string::npos);
  dir_.WriteFile(file, cut);
  // Well-formed JSON whose state has the wrong type: decoding fails, but the session id can still
  // be read.
  dir_.WriteFile(".delete-tombstones/shape.json", R"({"session_ids":["c"],"state":5})");
  storage_->fail_remove = nullptr;

  Store store(storage_, dir_.Join("images"), nullptr, nullptr, &clock_);
  auto list = store.List(Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(store.Append(Background(), "b", "{}").error().Message(), "Session 'b' is pending deletion");
  auto states = ctrl.ListStates(Background(), {}, false);
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  ASSERT_EQ(states->size(), 2u);
  for (const auto& st : *states) {
    EXPECT_EQ(st.state, "cleanup_failed");
    ASSERT_TRUE(st.last_error.has_value());
    // The error names the set-aside copy, so whoever sees the failed state can find the original
    // text.
    EXPECT_NE(st.last_error->find(".corrupt-"), std::string::npos) << *st.last_error;
  }
  auto copies = CorruptCopies();
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> want{R"({"session_ids":["c"],"state":5})", cut};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(copies, want);

  // The client decides: deleting again finishes the job.
  auto again = ctrl.CommitIntent(Background(), {.SessionIDs = {"a"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tombstone_id, t.tombstone_id);
  EXPECT_EQ(again->session_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(ctrl.ReconcileAll(Background()));
  EXPECT_FALSE(*base::Exists(dir_.Join("a.jsonl")));
  EXPECT_FALSE(*base::Exists(dir_.Join("b.jsonl")));
  // Nobody asked again for "c", and ReconcileAll leaves cleanup_failed alone, so its log must
  // still be there.
  EXPECT_TRUE(*base::Exists(dir_.Join("c.jsonl")));
}

TEST_F(SessionDeleteTest, WorkerRetriesOnItsOwnAndStopsOnClose) {
  dir_.WriteFile("s.jsonl", "1");
  std::atomic<int> failures{1};
  // fetch_sub answers the old value: 1 makes the first removal fail, then 0 and below let the
  // later ones pass. The name is tested first, so other files do not use up the failure.
  storage_->fail_remove = [&](const SessionPath& p) { return p.String() == "s.jsonl" && failures.fetch_sub(1) > 0; };
  {
    DeleteWorkerTracker tracker(clock_);
    auto ctrl = Controller(&tracker);
    ASSERT_TRUE(ctrl.CommitIntent(Background(), {.SessionIDs = {"s"}}));
    // Advancing before the worker sleeps could let it work out its retry time from the moved
    // clock, 5000 ms further on, and it would never wake.
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the worker waits for its retry
    clock_.Advance(5000ms);
    tracker.Close(Background());
    EXPECT_EQ(tracker.Running(), 0u);
  }
  EXPECT_EQ(Only().state, "purged");

  dir_.WriteFile("t.jsonl", "1");
  failures = 1;
  storage_->fail_remove = [&](const SessionPath& p) { return p.String() == "t.jsonl" && failures.fetch_sub(1) > 0; };
  DeleteWorkerTracker tracker(clock_);
  auto ctrl = Controller(&tracker);
  auto st = *ctrl.CommitIntent(Background(), {.SessionIDs = {"t"}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  tracker.Close(Background());  // ends the wait at once
  // The folder now also holds the purged tombstone of "s", so this one is read by its id instead
  // of through Only().
  auto t = base::FromJSON<SessionDeleteTombstone>(dir_.ReadFile(".delete-tombstones/" + st.tombstone_id + ".json"));
  // Close interrupts the wait without losing the retry, which stays recorded in the file.
  EXPECT_EQ(t->state, "pending");
  EXPECT_TRUE(t->next_retry_at.has_value());
  // A commit after close still writes its tombstone; listings advance it once due.
  clock_.Advance(5000ms);
  // The closed tracker starts no worker, so the listing has to do the due work itself.
  auto listed = ctrl.ListStates(Background(), {"t"}, true);
  EXPECT_EQ((*listed)[0].state, "purged");
}

TEST(SessionDeleteHelpersTest, ScratchNamesAndRetryDelays) {
  // The slash becomes "-", while the dot and underscore stay. The two bytes of the accented letter
  // are one character and give one "-", and the invalid last byte gives another.
  EXPECT_EQ(SanitizeScratchSessionID("x/y.z_\xc3\xa9\xff"), "x-y.z_--");
  EXPECT_EQ(NormalizeSessionIDs({}), std::vector<std::string>{});
}

// Another process (or a hand edit) that adds or removes a tombstone file is seen by the very
// next call, although the tombstones are kept between calls.
TEST(TombstoneCacheTest, SeesFilesChangedBehindItsBack) {
  testutil::TempDir dir;
  Store store(std::make_shared<LocalDirStorage>(dir.Path()), dir.Join("images"), nullptr, nullptr);
  // Writes past the store, so nothing tells it of the change; it has to notice from the folder.
  // The cleanup_failed state keeps the session hidden without any cleanup being due.
  auto write = [&](const std::string& id, const std::string& session) {
    SessionDeleteTombstone t{.schema_version = 1, .tombstone_id = id, .session_ids = {session},
                             .state = "cleanup_failed", .requested_at = 1};
    dir.WriteFile(".delete-tombstones/" + id + ".json", *MarshalPrettyJSONNoEscape(t));
  };
  // A folder last changed long ago, so that what is read of it is kept.
  auto age = [&] {
    // The first entry is the access time, the second the modification time. Adding or removing a
    // file later sets the modification time to the present, which sets the folder apart from the
    // aged one.
    const timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 5}, {.tv_sec = 1'000'000'000, .tv_nsec = 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(".delete-tombstones").c_str(), old, 0), 0);
  };
  // Any error counts as hidden, which is why the message is also checked once below.
  auto hidden = [&](const std::string& session) { return !store.EnsureSessionNotDeleted(Background(), session); };

  write("t1", "gone");
  age();
  EXPECT_TRUE(hidden("gone"));
  EXPECT_FALSE(hidden("live"));
  write("t2", "live");
  EXPECT_TRUE(hidden("live"));
  EXPECT_EQ(store.EnsureSessionNotDeleted(Background(), "live").error().Message(), "Session 'live' is pending deletion");
  // Restores the very time the folder had when it held only t1, so an answer kept from then would
  // show up as "live" no longer being hidden.
  age();
  EXPECT_TRUE(hidden("live"));
  ASSERT_TRUE(base::Remove(dir.Join(".delete-tombstones/t2.json")));
  EXPECT_FALSE(hidden("live"));
  EXPECT_TRUE(hidden("gone"));
  age();
  // Reads the aged folder just before the intent, so the store's own write must also replace what
  // was kept.
  EXPECT_FALSE(hidden("other"));
  ASSERT_TRUE(store.DeleteIntent(Background(), {.SessionIDs = {"other"}}));
  EXPECT_TRUE(hidden("other"));
}

}  // namespace
}  // namespace molvek::session
