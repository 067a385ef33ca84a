#include "internal/assembly/recovery_checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

ActiveRunMeta meta(std::string dir, std::string id, std::string parent = "") {
  return ActiveRunMeta{.RunID = std::move(id),
                       .SessionID = "s-" + id,
                       .ParentRunID = std::move(parent),
                       .Kind = "chat",
                       .SessionsDir = std::move(dir),
                       .ProcessEpoch = "epoch-1",
                       .StepCheckpoint = true};
}

TEST(RecoveryCheckpointTest, FinalStatusPerEndReason) {
  struct Case {
    RunEnd end;
    std::string want;        // the final status
    std::string want_pause;  // the stored pause reason
  };
  const Case cases[] = {
      {{.EndReason = "completed"}, "completed", ""},
      {{.EndReason = "max_turns"}, "completed", ""},
      {{.EndReason = "aborted"}, "dismissed", ""},
      {{.EndReason = "error", .ErrorMessage = "boom"}, "failed", ""},
      {{.EndReason = "drained_for_restart", .DrainReason = "quit"}, "pending_resume", "user_restart"},
      {{.EndReason = "drained_for_restart"}, "pending_resume", "user_restart"},
      {{.EndReason = "drained_for_restart", .WaitingApproval = true, .DrainReason = "self_update"}, "waiting_approval",
       "self_update"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    auto store = recovery::NewStore();
    const ActiveRunMeta m = meta(dir.Path(), "run-1");
    recordRunStart(*store, m);
    EXPECT_EQ(settleRecoveryStatus(store.get(), m, c.end), c.want) << c.end.EndReason;
    auto rec = store->Get(dir.Path(), "run-1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, c.want) << c.end.EndReason;
    EXPECT_EQ(rec->pause_reason, c.want_pause) << c.end.EndReason;
    // Without a store the status is the same and nothing is written.
    EXPECT_EQ(settleRecoveryStatus(nullptr, m, c.end), c.want);
  }
}

TEST(RecoveryCheckpointTest, DrainedParentWaitsForItsChildWhichReleasesIt) {
  testutil::TempDir dir;
  auto store = recovery::NewStore();
  const ActiveRunMeta parent = meta(dir.Path(), "parent");
  const ActiveRunMeta child = meta(dir.Path(), "child", "parent");
  recordRunStart(*store, parent);
  recordRunStart(*store, child);
  EXPECT_EQ(settleRecoveryStatus(store.get(), parent, {.EndReason = "drained_for_restart"}), "waiting_children");
  EXPECT_THAT(store->Get(dir.Path(), "parent")->pending_child_run_ids, ::testing::ElementsAre("child"));

  EXPECT_EQ(settleRecoveryStatus(store.get(), child, {.EndReason = "completed", .LastAssistantText = "the answer"}),
            "completed");
  auto p = store->Get(dir.Path(), "parent");
  EXPECT_EQ(p->status, "pending_resume");
  ASSERT_EQ(p->child_results.size(), 1u);
  EXPECT_EQ(p->child_results[0].result_summary, "the answer");
  EXPECT_EQ(store->Get(dir.Path(), "child")->result_summary, "the answer");
}

// Wall time from a fake clock; the store's write retries do not wait.
class InstantClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return fake.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return fake.SteadyNow(); }
  bool Sleep(const base::Context&, std::chrono::nanoseconds) const override { return true; }
  testutil::FakeClock fake;
};

// A store whose writes fail as on a full disk while full is set.
std::shared_ptr<recovery::Store> fullDiskStore(InstantClock& clock, const bool& full) {
  return recovery::NewStore({.Clock = &clock, .Rename = [&full](const std::string& from, const std::string& to) {
                               if (full) return base::Status(base::Unexpected("rename: no space left on device"));
                               return base::Rename(from, to);
                             }});
}

// A run's end that meets a full disk is not lost: the store writes it with the folder's next
// write, and a restart's sweep settles a run whose session already shows its final reply.
TEST(RecoveryCheckpointTest, AnEndThatMeetsAFullDiskIsWrittenLater) {
  struct Case {
    RunEnd end;
    std::string parent;  // a child run of this parent
    std::string want;
  };
  const Case cases[] = {
      {{.EndReason = "completed"}, "", "completed"},
      {{.EndReason = "error", .ErrorMessage = "boom"}, "", "failed"},
      {{.EndReason = "aborted"}, "", "dismissed"},
      {{.EndReason = "completed", .LastAssistantText = "the answer"}, "parent", "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.EndReason + " " + c.parent);
    testutil::TempDir dir;
    InstantClock clock;
    bool full = false;
    auto store = fullDiskStore(clock, full);
    if (!c.parent.empty()) recordRunStart(*store, meta(dir.Path(), c.parent));
    const ActiveRunMeta m = meta(dir.Path(), "run-1", c.parent);
    recordRunStart(*store, m);
    full = true;
    EXPECT_EQ(settleRecoveryStatus(store.get(), m, c.end), c.want);
    EXPECT_EQ(store->Get(dir.Path(), "run-1")->status, "running");
    full = false;
    recordRunStart(*store, meta(dir.Path(), "run-2"));
    EXPECT_EQ(store->Get(dir.Path(), "run-1")->status, c.want);
    if (!c.parent.empty()) {
      EXPECT_EQ(store->Get(dir.Path(), c.parent)->child_results.size(), 1u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(recovery::FilePath(dir.Path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The disk stays full until the process dies: the next process settles each run as it
  // ended, a failed one too, though its session shows nothing of it; a run that never ended
  // is offered again. No slot is left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE("died full: " + c.end.EndReason + " " + c.parent);
    testutil::TempDir dir;
    InstantClock clock;
    bool full = false;
    {
      auto store = fullDiskStore(clock, full);
      if (!c.parent.empty()) recordRunStart(*store, meta(dir.Path(), c.parent));
      const ActiveRunMeta m = meta(dir.Path(), "run-1", c.parent);
      recordRunStart(*store, m);
      recordRunStart(*store, meta(dir.Path(), "cut"));
      full = true;
      EXPECT_EQ(settleRecoveryStatus(store.get(), m, c.end), c.want);
    }
    auto later = recovery::NewStore();
    auto listed = later->SweepAndListResumable(dir.Path(), "epoch-2", [](const recovery::RunCheckpoint&) { return ""; });
    ASSERT_TRUE(listed);
    EXPECT_EQ(later->Get(dir.Path(), "run-1")->status, c.want);
    EXPECT_EQ(later->Get(dir.Path(), "cut")->status, "pending_resume");
    EXPECT_TRUE(base::ReadDir(dir.Path() + "/.resumable-runs.ends")->empty());
  }

  // The process died before any write went through: the next process's sweep asks what the
  // session shows, and a run that finished there is not offered again.
  testutil::TempDir dir;
  auto store = recovery::NewStore();
  for (std::string id : {"finished", "cut"}) {
    ActiveRunMeta m = meta(dir.Path(), id);
    recordRunStart(*store, m);
  }
  auto later = recovery::NewStore();
  auto listed = later->SweepAndListResumable(dir.Path(), "epoch-2", [](const recovery::RunCheckpoint& r) {
    return r.run_id == "finished" ? std::string("completed") : std::string();
  });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].run_id, "cut");
  EXPECT_EQ(later->Get(dir.Path(), "finished")->status, "completed");
  EXPECT_EQ(later->Get(dir.Path(), "cut")->status, "pending_resume");
}

}  // namespace
}  // namespace molvek::assembly
