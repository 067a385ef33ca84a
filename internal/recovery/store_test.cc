/*
 * Drives the run-recovery store through its public methods against a real temporary folder, then
 * checks the result by reading records back or by looking at the files left on disk. The fixture
 * ties one folder, one fake clock and one store together, so time moves when a test advances it
 * and a retry's sleep costs no real time. Tests build up state step by step, so the order of calls
 * inside a test matters: a run is upserted as running before it is marked, swept, claimed or
 * ended. Where a second process matters, the test forks, and the child reports back through its
 * exit code alone.
 */
#include "internal/recovery/store.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::recovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wall time from a fake clock; sleeps return at once and are added up.
class InstantClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return fake.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return fake.SteadyNow(); }
  bool Sleep(const base::Context&, std::chrono::nanoseconds d) const override {
    slept += d;
    return true;
  }
  testutil::FakeClock fake;
  // Mutable because Sleep is const in the interface; the retry test reads the total to check how
  // long a write waited.
  mutable std::chrono::nanoseconds slept{0};
};

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

// A file that cannot be read gives "", and 1 MiB is passed as the read limit.
std::string readText(const std::string& path) {
  auto b = base::ReadFile(path, 1 << 20);
  return b ? *b : "";
}

class StoreTest : public ::testing::Test {
 protected:
  // Runs from here share session "s1" and leave kind, status and the resume limit unset, so
  // whatever a test expects of those comes from the store's own defaults.
  RunCheckpoint rec(std::string id, std::string epoch = "epoch-a") {
    return RunCheckpoint{.run_id = std::move(id), .session_id = "s1", .process_epoch = std::move(epoch)};
  }
  // Gives the stored status, or the error's message in angle brackets. A missing run thus reads
  // "<resumable run not found>", which cannot be mistaken for a status, and one comparison covers
  // both outcomes.
  std::string status(std::string_view id) {
    auto r = store_->Get(dir_.Path(), id);
    return r ? r->status : "<" + r.error().Message() + ">";
  }
  testutil::TempDir dir_;
  InstantClock clock_;
  // Must stay declared after clock_: the store keeps a pointer to the clock, and members are
  // destroyed in reverse order, so the store goes first.
  std::shared_ptr<Store> store_ = NewStore({.Clock = &clock_});
};

// Pins the exact text of the file, so a change to field order, indentation, escaping or omitted
// fields shows up here. The parent fills many optional fields, and its model holds characters that
// JSON writers may escape.
TEST_F(StoreTest, GoldenFile) {
  RunCheckpoint parent = rec("run-parent");
  parent.bot_id = "bot-1";
  parent.agent_id = "agent";
  parent.model = "m<1>&";
  parent.workspace = "/w";
  parent.chain_origin = "feishu";
  parent.caller_bot_id = "bot-0";
  parent.hop = 2;
  parent.chain = {"bot-0", "bot-1"};
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), parent));
  RunCheckpoint child = rec("run-child");
  child.kind = "sub_agent";
  child.parent_run_id = "run-parent";
  child.parent_session_id = "s1";
  child.child_id = "run-child";
  child.child_name = " Helper ";
  child.task_prompt = "  do the thing  ";
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), child));
  ASSERT_TRUE(store_->UpdateProgress(dir_.Path(), "run-parent", 3, "rec-9", 6));
  // Moves time on before the child ends, so that times written at completion differ from those of
  // the upserts.
  clock_.fake.Advance(std::chrono::milliseconds(1500));
  // "ok" is none of the store's status names; the golden file holds what it is recorded as.
  auto done = store_->CompleteChildRun(dir_.Path(), "run-child", "ok", "the result");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ParentReleased);  // the parent still runs

  EXPECT_EQ(readText(FilePath(dir_.Path())), readText(MOLVEK_TESTDATA_DIR "/golden.json"));
  EXPECT_EQ(ReadSubAgentTaskPrompt(dir_.Path(), "s1", "s1", "run-child"), "do the thing");
  // The child's session and id match here but the parent session does not, and that is enough to
  // find nothing.
  EXPECT_EQ(ReadSubAgentTaskPrompt(dir_.Path(), "s1", "other", "run-child"), "");
}

// A run whose end could not be written would be offered again as crashed after a restart:
// without room for its end slot the run is refused and nothing marks it running.
TEST_F(StoreTest, ARunWhoseEndCannotBeRecordedIsNotMarkedRunning) {
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("run-1")));
  // Run-1 is brought to a claimable state while the slots' folder can still be made; the claim
  // below then fails for the slot and not for its status.
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "run-1", kStatusPendingResume, kPauseCrashDetected));
  // The slots' folder cannot be made.
  ASSERT_TRUE(base::RemoveAll(dir_.Path() + "/.resumable-runs.ends"));
  // A plain file in the folder's place blocks its creation even for root, whom permission bits
  // would not stop.
  ASSERT_TRUE(base::WriteFile(dir_.Path() + "/.resumable-runs.ends", "x", 0600));
  auto refused = store_->UpsertRunning(dir_.Path(), rec("run-2"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrEndNotRecordable()));
  EXPECT_EQ(status("run-2"), "<resumable run not found>");
  auto claim = store_->ClaimForResume(dir_.Path(), "run-1", "epoch-b");
  EXPECT_TRUE(base::Is(claim.Err.error(), ErrEndNotRecordable()));
  // The refused claim leaves the record as it was, so the run can still be claimed once there is
  // room.
  EXPECT_EQ(status("run-1"), "pending_resume");

  // A disk with one free page: the slot takes it, the running mark cannot be written, and the
  // slot is given back. Run in a mount namespace of its own, on a small tmpfs.
  if (::geteuid() != 0) GTEST_SKIP() << "no rights to mount a tmpfs";
  const std::string disk = dir_.Path() + "/disk";
  ASSERT_TRUE(base::MkdirAll(disk, 0700));
  // The child must leave through _exit on each path: returning would run the fixture's destructors
  // and the rest of the test program a second time.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The recursive MS_PRIVATE remount comes before the tmpfs mount, so that the mount does not
    // propagate out of the child's namespace. Exit code 77 tells the parent to skip rather than
    // fail.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      ::_exit(77);
    }
    auto store = NewStore({});
    // Run-a is recorded while there is room, so that a good file exists which the failed write
    // below must not damage.
    if (!store->UpsertRunning(disk, rec("run-a"))) ::_exit(10);
    auto fill = base::File::Open(disk + "/fill", O_WRONLY | O_CREAT, 0600);
    if (!fill) ::_exit(11);
    const std::string page(4096, 'x');
    // Writes whole pages until the disk refuses one; the failure is what ends the loop.
    while (fill->WriteAll(page)) {
    }
    // Gives back the last page. After ten full pages the offset is 40960, and the file is cut to
    // 36864, which frees 4096 bytes.
    if (::ftruncate(fill->Fd(), std::max<off_t>(0, ::lseek(fill->Fd(), 0, SEEK_CUR) - 4096)) != 0) ::_exit(12);
    (void)fill->Close();
    auto r = store->UpsertRunning(disk, rec("run-b"));
    if (r) ::_exit(13);
    // Either no record or one that is not running is accepted; a running mark after a refused
    // upsert is the failure.
    auto b = store->Get(disk, "run-b");
    if (b && b->status == kStatusRunning) ::_exit(14);
    if (store->Get(disk, "run-a")->status != kStatusRunning) ::_exit(15);
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "no private mount namespace here";
  // Codes 10 to 15 name the step that failed in the child, and the mismatch prints the code.
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(StoreTest, FolderNamesShareOneFile) {
  EXPECT_EQ(FilePath(" " + dir_.Path() + "/ "), FilePath(dir_.Path()));
  // Written under the odd spelling and read under the plain one: if the two led to different
  // files, the run would not be found.
  ASSERT_TRUE(store_->UpsertRunning(" " + dir_.Path() + "/", rec("run-1")));
  EXPECT_EQ(status("run-1"), "running");
}

TEST_F(StoreTest, ReadingOddFiles) {
  const std::string path = FilePath(dir_.Path());
  // A file of nothing but white space counts as an empty store, not as a corrupt one.
  dir_.WriteFile(kFileName, " \n\t");
  EXPECT_EQ(status("x"), "<resumable run not found>");
  // An old version number and null runs are accepted too; the next write raises the version to 1.
  dir_.WriteFile(kFileName, R"({"version":0,"runs":null})");
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("run-1")));
  EXPECT_THAT(readText(path), HasSubstr("\"version\": 1"));
  EXPECT_THAT(dirEntries(dir_.Path()), ::testing::Not(::testing::Contains(HasSubstr(".corrupt-"))));

  // A corrupt file is moved aside once and the store starts fresh.
  dir_.WriteFile(kFileName, "{");
  EXPECT_EQ(status("run-1"), "<resumable run not found>");
  // The first read has already moved the bad file away, so this one finds no file and has nothing
  // left to copy.
  EXPECT_EQ(status("run-1"), "<resumable run not found>");
  std::vector<std::string> copies;
  for (const auto& n : dirEntries(dir_.Path())) {
    if (n.find(".corrupt-") != std::string::npos) copies.push_back(n);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], base::Sprintf("%s.corrupt-%d", std::string(kFileName), base::UnixMilli(clock_.Now())));
  EXPECT_EQ(readText(dir_.Join(copies[0])), "{");
  // An unlocked reader neither copies nor fails.
  dir_.WriteFile(kFileName, "{");
  EXPECT_EQ(ReadSubAgentTaskPrompt(dir_.Path(), "s", "p", "c"), "");
}

TEST_F(StoreTest, RenameFailuresLoseNothingAcknowledged) {
  int failures = 0;
  // Captures the counter by reference, so setting failures later makes that many of the next
  // renames fail before they work again.
  auto store = NewStore({.Clock = &clock_, .Rename = [&](const std::string& from, const std::string& to) {
                           if (failures > 0) {
                             --failures;
                             return base::Status(base::Unexpected("rename: busy"));
                           }
                           return base::Rename(from, to);
                         }});
  ASSERT_TRUE(store->UpsertRunning(dir_.Path(), rec("run-1")));
  const std::string before = readText(FilePath(dir_.Path()));

  // Five failed renames are absorbed and the sixth try succeeds. The waits add up to 496 ms, which
  // fits a wait doubling from 16 ms: 16 + 32 + 64 + 128 + 256.
  failures = 5;
  ASSERT_TRUE(store->UpdateProgress(dir_.Path(), "run-1", 4, "", 2));
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(496));
  EXPECT_EQ(store->Get(dir_.Path(), "run-1")->last_persisted_turn, 4);

  // One failure more than a write absorbs. The counter is back at zero afterwards, so later calls
  // rename normally.
  failures = 6;
  auto st = store->UpdateProgress(dir_.Path(), "run-1", 9, "", 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rename: busy");
  EXPECT_EQ(store->Get(dir_.Path(), "run-1")->last_persisted_turn, 4);  // the acknowledged value
  // The text in before dates from the upsert, so it differs through the acknowledged turn 4, not
  // through the failed turn 9.
  EXPECT_NE(readText(FilePath(dir_.Path())), before);
  for (const auto& n : dirEntries(dir_.Path())) EXPECT_THAT(n, ::testing::Not(HasSubstr(".tmp")));
}

TEST_F(StoreTest, TwoProcessesKeepEveryUpdate) {
  constexpr int kPerProcess = 40;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      // A store made after the fork shares no mutex with the other process, which leaves the lock
      // on the file as the thing that keeps the two apart.
      auto store = NewStore();
      int bad = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        if (!store->UpsertRunning(dir_.Path(), rec(base::Sprintf("run-%d-%d", p, i)))) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int wst = 0;
    ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
    EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  }
  auto list = store_->SweepAndListResumable(dir_.Path(), "");
  ASSERT_TRUE(list);
  for (int p = 0; p < 2; ++p) {
    // Looks up the 80 runs one by one: an update lost between one process's read and the other's
    // write would show as a run not found. Running records are not pruned, so the count of 20 does
    // not matter here.
    for (int i = 0; i < kPerProcess; ++i) EXPECT_EQ(status(base::Sprintf("run-%d-%d", p, i)), "running");
  }
}

TEST_F(StoreTest, UpsertMergesAndNormalises) {
  RunCheckpoint first = rec("run-1");
  first.task_prompt = std::string(1001, 'x');
  first.resume_attempts = 1;
  first.pending_child_run_ids = {" b", "a", "", "b"};
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), first));
  ASSERT_TRUE(store_->UpdateProgress(dir_.Path(), "run-1", 5, "rec-1", 7));
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "run-1", "pending_resume", "quit"));
  // The second upsert brings just ids and an epoch. What it leaves empty or zero is kept from the
  // stored record, such as turn 5 and one resume attempt, while status, pause reason and epoch
  // start anew.
  auto again = store_->UpsertRunning(dir_.Path(), rec("run-1", "epoch-b"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "running");
  EXPECT_EQ(again->pause_reason, "");
  EXPECT_EQ(again->resume_attempts, 1);
  EXPECT_EQ(again->last_persisted_turn, 5);
  EXPECT_EQ(again->persisted_message_count, 7);
  EXPECT_EQ(again->last_persisted_record_id, "rec-1");
  // The prompt had 1001 characters and is cut to the limit of 1000.
  EXPECT_EQ(again->task_prompt.size(), 1000u);
  EXPECT_THAT(again->pending_child_run_ids, ElementsAre("a", "b"));
  EXPECT_EQ(again->process_epoch, "epoch-b");
  EXPECT_EQ(store_->UpsertRunning(" ", rec("x")).error().Message(), "sessionsDir is required");
  EXPECT_EQ(store_->UpsertRunning(dir_.Path(), rec(" ")).error().Message(), "run_id is required");
  // Completing an unknown run succeeds, while marking one with a status reports it as not found.
  EXPECT_TRUE(store_->MarkCompleted(dir_.Path(), "nobody"));
  EXPECT_TRUE(base::Is(store_->MarkStatus(dir_.Path(), "nobody", "failed", "").error(), ErrRunNotFound()));
}

TEST_F(StoreTest, StatusRules) {
  RunCheckpoint r = rec("run-1");
  // Two attempts already equal the default limit, so the request for pending_resume below is
  // stored as resume_exhausted.
  r.resume_attempts = 2;
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), r));
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "run-1", "pending_resume", "self_update"));
  EXPECT_EQ(status("run-1"), "resume_exhausted");
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("run-2")));
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "run-2", "draining", "quit"));
  // An empty pause reason keeps the earlier one, here "quit" stored as "user_restart".
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "run-2", "waiting_approval", ""));
  EXPECT_EQ(store_->Get(dir_.Path(), "run-2")->pause_reason, "user_restart");
}

TEST_F(StoreTest, SweepAfterCrashAndClaim) {
  RunCheckpoint once = rec("run-once", "epoch-old");
  once.resume_attempts = 1;
  RunCheckpoint twice = rec("run-twice", "epoch-old");
  twice.resume_attempts = 2;
  for (const auto& r : {rec("run-mine", "epoch-now"), once, twice, rec("run-blank", "")}) {
    ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), r));
  }
  // An empty epoch marks nothing as interrupted.
  EXPECT_TRUE(store_->SweepAndListResumable(dir_.Path(), "")->empty());

  // Runs of another epoch are taken as interrupted, and so is the one with a blank epoch. Run-once
  // has one attempt of two left and becomes pending, run-twice has none and is listed as
  // exhausted; run-mine belongs to the asking epoch and is untouched.
  auto list = store_->SweepAndListResumable(dir_.Path(), "epoch-now");
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(r.run_id + ":" + r.status + ":" + r.pause_reason);
  EXPECT_THAT(got, ElementsAre("run-blank:pending_resume:crash_detected", "run-once:pending_resume:crash_detected",
                               "run-twice:resume_exhausted:crash_detected"));
  EXPECT_EQ(status("run-mine"), "running");

  auto claim = store_->ClaimForResume(dir_.Path(), "run-once", "epoch-next");
  ASSERT_TRUE(claim.Err);
  EXPECT_EQ(claim.Record.status, "running");
  // The claim itself counts as an attempt, from 1 to 2, so one more crash would leave this run
  // exhausted.
  EXPECT_EQ(claim.Record.resume_attempts, 2);
  EXPECT_EQ(claim.Record.process_epoch, "epoch-next");
  // The first claim made the run running again, so a second claimer is turned away even with the
  // same epoch.
  auto again = store_->ClaimForResume(dir_.Path(), "run-once", "epoch-next");
  EXPECT_TRUE(base::Is(again.Err.error(), ErrNotResumable()));
  auto exhausted = store_->ClaimForResume(dir_.Path(), "run-twice", "epoch-next");
  EXPECT_TRUE(base::Is(exhausted.Err.error(), ErrResumeExhausted()));
  EXPECT_EQ(exhausted.Record.run_id, "run-twice");
}

TEST_F(StoreTest, CrashedParentWaitsForItsChildThenIsReleasedOnce) {
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("parent", "epoch-old")));
  for (std::string id : {"c1", "c2"}) {
    RunCheckpoint c = rec(id, "epoch-now");
    c.kind = "sub_agent";
    c.parent_run_id = "parent";
    ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), c));
  }
  // Upserting a child adds its id to the parent's pending list; no separate call is needed.
  EXPECT_THAT(store_->Get(dir_.Path(), "parent")->pending_child_run_ids, ElementsAre("c1", "c2"));
  // The children carry the current epoch and still run, so they are not listed, and their crashed
  // parent has to wait instead of becoming resumable.
  auto list = store_->SweepAndListResumable(dir_.Path(), "epoch-now");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "waiting_children");

  // The reported status is trimmed and lower-cased before it is recorded; "interrupted" below is
  // recorded as dismissed.
  auto first = store_->CompleteChildRun(dir_.Path(), "c1", "Completed ", "one");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ParentReleased);
  EXPECT_THAT(first->Parent->pending_child_run_ids, ElementsAre("c2"));
  auto second = store_->CompleteChildRun(dir_.Path(), "c2", "interrupted", "");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ParentReleased);
  EXPECT_EQ(second->Parent->status, "pending_resume");
  ASSERT_EQ(second->Parent->child_results.size(), 2u);
  EXPECT_EQ(second->Parent->child_results[0].status, "completed");
  EXPECT_EQ(second->Parent->child_results[1].status, "dismissed");
  // Ending the child once more releases nothing.
  EXPECT_FALSE(store_->CompleteChildRun(dir_.Path(), "c2", "error", "")->ParentReleased);
  EXPECT_EQ(status("c2"), "failed");
}

TEST_F(StoreTest, ListOrderPutsChildrenFirst) {
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("p", "old")));
  RunCheckpoint c = rec("c", "old");
  // The parent "ghost" has no record; the child is still listed before p, which was added earlier.
  c.parent_run_id = "ghost";
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), c));
  RunCheckpoint x = rec("x", "old");
  x.resume_attempts = 5;
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), x));
  auto list = store_->SweepAndListResumable(dir_.Path(), "new");
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.run_id);
  EXPECT_THAT(ids, ElementsAre("c", "p", "x"));
}

TEST_F(StoreTest, ParentLinksAndDelegatedRuns) {
  // A finished parent is left alone by a new child.
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("done")));
  ASSERT_TRUE(store_->MarkCompleted(dir_.Path(), "done"));
  RunCheckpoint late = rec("late");
  late.parent_run_id = "done";
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), late));
  EXPECT_TRUE(store_->Get(dir_.Path(), "done")->pending_child_run_ids.empty());

  // Children without records are trusted until a sweep finds none of them unfinished.
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("p")));
  ASSERT_TRUE(store_->MarkWaitingChildren(dir_.Path(), "p", "app_update", {"z", "y"}));
  EXPECT_THAT(store_->Get(dir_.Path(), "p")->pending_child_run_ids, ElementsAre("y", "z"));
  // Run p has this same epoch, so the sweep does not treat it as crashed. It is freed because
  // neither y nor z has an unfinished record, and it keeps its own pause reason.
  ASSERT_TRUE(store_->SweepAndListResumable(dir_.Path(), "epoch-a"));
  auto p = store_->Get(dir_.Path(), "p");
  EXPECT_EQ(p->status, "pending_resume");
  EXPECT_EQ(p->pause_reason, "app_update");
  EXPECT_TRUE(p->pending_child_run_ids.empty());

  // A parent at its limit is exhausted, not released, when its last child ends.
  RunCheckpoint spent = rec("spent");
  spent.resume_attempts = 2;
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), spent));
  RunCheckpoint kid = rec("kid");
  kid.parent_run_id = "spent";
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), kid));
  ASSERT_TRUE(store_->MarkWaitingChildren(dir_.Path(), "spent", "", {}));
  // Dismissing a child settles its parent as completing it would.
  auto ended = store_->Dismiss(dir_.Path(), "kid");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "dismissed");
  EXPECT_EQ(status("spent"), "resume_exhausted");

  // The later of two bot asks of one session is the delegated run.
  for (std::string id : {"ask-1", "ask-2"}) {
    // The test does not advance the clock between the two asks, so the later upsert has to win
    // without a newer time.
    RunCheckpoint ask = rec(id);
    ask.session_id = "bot-session";
    ask.kind = "bot_ask";
    ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), ask));
  }
  EXPECT_EQ(store_->FindDelegatedBySession(dir_.Path(), " bot-session ")->run_id, "ask-2");
  // Session "s1" has several runs by now, but none of a delegated kind.
  EXPECT_TRUE(base::Is(store_->FindDelegatedBySession(dir_.Path(), "s1").error(), ErrRunNotFound()));
}

TEST_F(StoreTest, PruningKeepsTwentyFinished) {
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec(base::Sprintf("done-%d", 10 + i))));
    // One second between runs gives the finished ones a clear order of age.
    clock_.fake.Advance(std::chrono::seconds(1));
    // Done-30, the last of the 21, stays running for now, which leaves exactly 20 finished.
    if (i < 20) {
      ASSERT_TRUE(store_->MarkCompleted(dir_.Path(), base::Sprintf("done-%d", 10 + i)));
    }
  }
  ASSERT_TRUE(store_->UpsertRunning(dir_.Path(), rec("open")));
  EXPECT_EQ(status("done-10"), "completed");  // exactly 20: nothing pruned
  // Makes the 21st finished run: the oldest, done-10, is dropped, while the run just marked and
  // the open one stay.
  ASSERT_TRUE(store_->MarkStatus(dir_.Path(), "done-30", "failed", ""));
  EXPECT_EQ(status("done-10"), "<resumable run not found>");
  EXPECT_EQ(status("done-30"), "failed");
  EXPECT_EQ(status("open"), "running");
  // Trimmed first, then cut by code points: the two that remain take three bytes, so a cut by
  // bytes would split the é.
  EXPECT_EQ(truncateRunes(" héllo ", 2), "hé");
  EXPECT_TRUE(dedupeSortedStrings({" ", ""}).empty());
}

}  // namespace
}  // namespace molvek::recovery
