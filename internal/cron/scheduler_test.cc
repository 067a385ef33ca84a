/*
 * Drives the scheduler with a fake clock and with runs that stay open until the test releases
 * them. Fixture joins a temporary job folder, a store, the clock and a scheduler whose callbacks
 * record into one shared runs object. A test adds jobs, makes a pass by tick or checkAndFire or
 * starts a run by fireManual, then waits for a count in that object before it looks at the store.
 * The claim tests at the end call claimFiring directly and through two schedulers on one folder.
 */
#include "internal/cron/scheduler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cron {
namespace {

using namespace std::chrono_literals;

base::Context bg() { return base::Background(); }

// The wait is the rest of the minute plus one second: 60 s + 1 s at 10:00:00, 59 s + 1 s at
// 10:00:01, and 1 ms + 1 s at 10:00:59.999. With a 30 s offset, 10:00:30 is 10:01:00 on the zone's
// clock, a full minute from its next boundary.
TEST(Scheduler, WaitsUntilJustAfterTheMinute) {
  const base::SysTime t = *base::ParseRFC3339("2026-01-02T10:00:00Z");
  EXPECT_EQ(untilNextMinute(t, 0s), 61000ms);
  EXPECT_EQ(untilNextMinute(t + 1s, 0s), 60000ms);
  EXPECT_EQ(untilNextMinute(t + 59999ms, 0s), 1001ms);
  EXPECT_EQ(untilNextMinute(t + 30s, 30s), 61000ms);  // a zone with a half-minute offset
}

// Runs that end when the test says so, and what they were handed.
struct runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;  // "id trigger"
  int open = 0;                      // runs allowed to end
  int written = 0;                   // outcomes written back
  std::vector<std::string> log;
  bool fail = false;

  FireReport fire(const Job& job, std::string_view trigger) {
    std::unique_lock lock(mu);
    started.push_back(job.ID + " " + std::string(trigger));
    cv.notify_all();
    // Takes one permit per run. Permits given early are kept, so release(100) before the first run
    // lets the next hundred end at once.
    cv.wait(lock, [&] { return open > 0; });
    --open;
    if (fail) return {.Failed = true, .ErrText = "boom", .ErrCode = "x"};
    return {.ProviderID = "prov", .Model = "m"};
  }
  void setFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  void release(int n) {
    std::lock_guard lock(mu);
    open += n;
    cv.notify_all();
  }
  // The predicate runs with mu held: it may read the fields but must not call a method that locks
  // mu again. The 30 s are real time, not the fake clock's, and a timeout ends only this helper,
  // so the test goes on past it.
  template <class Pred>
  void waitFor(Pred pred) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return pred(); }));
  }
};

// The callbacks point into r, so it must outlive the run tasks; the group is handed in from here
// so that they can be waited for after the scheduler is gone.
struct Fixture {
  testutil::TempDir dir;
  testutil::FakeClock clock{*base::ParseRFC3339("2026-01-02T03:04:05Z")};
  Store store{NewLocalDirStorage(dir.Path()), nullptr, &clock};
  runs r;
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>();
  std::unique_ptr<scheduler> s;

  explicit Fixture(std::uint32_t max_errors = 5) {
    s = std::make_unique<scheduler>(
        store, max_errors, [this](const Job& j, std::string_view t) { return r.fire(j, t); },
        [this](const std::string&) {
          std::lock_guard lock(r.mu);
          ++r.written;
          r.cv.notify_all();
        },
        SchedulerOptions{.Clock = &clock,
                         .LocalZone = [](base::SysTime) { return 0s; },
                         .Log =
                             [this](const std::string& line) {
                               std::lock_guard lock(r.mu);
                               r.log.push_back(line);
                               r.cv.notify_all();
                             },
                         .Runs = group});
  }
  // The order matters: the permits let held runs end, the reset stops the tick loop so that no
  // pass adds a run, and the wait then lets the tasks finish with r before it is destroyed.
  // Without the permits a run left open by a failed test would block the wait for good.
  ~Fixture() {
    r.release(100);
    s.reset();
    group->Wait();
  }
  Job add(std::string name, std::string schedule = "* * * * *") {
    return *store.Create(bg(), {.Name = std::move(name), .Prompt = "p", .Schedule = std::move(schedule)});
  }
  // Moves the clock to the scheduler's next tick.
  void tick() {
    // The loop must be asleep before the clock moves, or it would work out its wait from the later
    // time. From 03:04:05 the first wait is 56 s, which lands on 03:05:01.
    auto wait = clock.WaitForSleep([](std::chrono::nanoseconds) { return true; });
    ASSERT_TRUE(wait);
    clock.Advance(*wait);
  }
};

TEST(Scheduler, AtMostThreeRunsAndEachOncePerMinute) {
  Fixture f;
  Job a = f.add("a"), b = f.add("b"), c = f.add("c"), d = f.add("d");
  f.add("off", "* * * * *");
  f.store.Update(bg(), (*f.store.Load(bg()))[4].ID, [](Job& j) { j.Enabled = false; });
  f.add("never", "0 0 31 2 *");
  f.add("broken", "every minute");
  f.s->start();
  f.tick();
  f.r.waitFor([&] { return f.r.started.size() == 3; });
  EXPECT_THAT(f.r.started,
              testing::UnorderedElementsAre(a.ID + " schedule", b.ID + " schedule", c.ID + " schedule"));
  // With all three slots taken, a running job is still told it is running and an unknown id that
  // it was not found; only a stored, idle job gets as far as the limit.
  EXPECT_TRUE(base::Is(f.s->fireManual(bg(), a.ID).error(), ErrAlreadyRunning));
  EXPECT_EQ(f.s->fireManual(bg(), a.ID).error().Message(), "cron job is already running: " + a.ID);
  EXPECT_EQ(f.s->fireManual(bg(), d.ID).error().Message(), "cron scheduler concurrency limit reached");
  EXPECT_EQ(f.s->fireManual(bg(), "nope").error().Message(), "cron job not found: nope");
  // A pass while the three still run starts nothing: the fourth waits for a free slot.
  EXPECT_TRUE(f.s->checkAndFire());
  EXPECT_EQ(f.r.started.size(), 3u);
  f.r.release(3);
  f.r.waitFor([&] { return f.r.written == 3; });
  Job done = **f.store.Get(bg(), a.ID);
  EXPECT_EQ(done.LastRunOK, true);
  EXPECT_EQ(done.LastProviderID, "prov");
  EXPECT_EQ(done.LastRunAt, "2026-01-02T03:05:01+00:00");
  EXPECT_FALSE((**f.store.Get(bg(), d.ID)).LastRunAt);
  // A pass in the minute of the last run fires only the job that has not run in it.
  EXPECT_TRUE(f.s->checkAndFire());
  f.r.waitFor([&] { return f.r.started.size() == 4; });
  EXPECT_EQ(f.r.started[3], d.ID + " schedule");
  f.r.release(1);
  f.r.waitFor([&] { return f.r.written == 4; });
}

// Errors in a row by run: 1 to 3 fail (3), 4 succeeds (0), 5 and 6 fail (2), 7 to 9 fail (5,
// disabled at 9), and 10 fails on the disabled job (6).
TEST(Scheduler, FailuresDisableAtFiveAndSuccessResets) {
  Fixture f;
  Job j = f.add("j");
  f.r.setFail(true);
  f.r.release(100);
  for (int i = 1; i <= 6; ++i) {
    if (i == 4) {
      f.r.setFail(false);  // a success after three failures resets the count
      ASSERT_TRUE(f.s->fireManual(bg(), j.ID));
      f.r.waitFor([&] { return f.r.written == i; });
      EXPECT_EQ((*f.store.Get(bg(), j.ID))->ConsecutiveErrors, 0u);
      f.r.setFail(true);
      continue;
    }
    ASSERT_TRUE(f.s->fireManual(bg(), j.ID));
    f.r.waitFor([&] { return f.r.written == i; });
  }
  // Failures 5 and 6 after the reset: 2 in a row, still enabled.
  Job now = **f.store.Get(bg(), j.ID);
  EXPECT_EQ(now.ConsecutiveErrors, 2u);
  EXPECT_TRUE(now.Enabled);
  for (int i = 7; i <= 9; ++i) {
    ASSERT_TRUE(f.s->fireManual(bg(), j.ID));
    f.r.waitFor([&] { return f.r.written == i; });
    EXPECT_EQ((*f.store.Get(bg(), j.ID))->Enabled, i < 9) << i;
  }
  now = **f.store.Get(bg(), j.ID);
  EXPECT_EQ(now.ConsecutiveErrors, 5u);
  EXPECT_EQ(now.LastRunOK, false);
  EXPECT_EQ(now.LastRunError, "boom");
  EXPECT_EQ(now.LastRunErrorCode, "x");
  // A manual run of a disabled job still runs.
  ASSERT_TRUE(f.s->fireManual(bg(), j.ID));
  f.r.waitFor([&] { return f.r.written == 10; });
  EXPECT_EQ((*f.store.Get(bg(), j.ID))->ConsecutiveErrors, 6u);
}

TEST(Scheduler, LogsFailedPassesAndLostWritebacks) {
  Fixture f;
  Job j = f.add("j");
  ASSERT_TRUE(f.s->fireManual(bg(), j.ID));
  f.r.waitFor([&] { return f.r.started.size() == 1; });
  // The job goes while its run is held, so the write-back finds no id to update and can only be
  // logged.
  ASSERT_TRUE(*f.store.Delete(bg(), j.ID));
  f.r.release(1);
  f.r.waitFor([&] { return f.r.log.size() == 1; });
  EXPECT_EQ(f.r.log[0], "cron writeback failed for " + j.ID + ": cron job not found: " + j.ID);
  // Written before start, so the first tick meets a file that does not parse. The pass must log
  // this and leave the text alone: saving an empty list over it would lose the jobs.
  f.dir.WriteFile("cron-jobs.json", "[{]");
  f.s->start();
  f.tick();
  f.r.waitFor([&] { return f.r.log.size() == 2; });
  EXPECT_EQ(f.r.log[1],
            "[molvek-cron] cron scheduler tick failed: parse cron store: invalid character ']' looking for beginning "
            "of object key string");
  EXPECT_EQ(f.dir.ReadFile("cron-jobs.json"), "[{]");
}

TEST(Scheduler, StopsMidWaitWithoutAPass) {
  Fixture f;
  f.add("j");
  f.s->start();
  // Without this wait the shutdown could come before the loop sleeps, and the stop in mid-wait
  // would go untested.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.s->shutdown();
  f.s.reset();  // joins the tick loop
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  f.clock.Advance(10min);
  EXPECT_TRUE(f.r.started.empty());
}

TEST(Scheduler, ManyJobsDueAtOnce) {
  Fixture f;
  std::vector<Job> jobs;
  for (int i = 0; i < 500; ++i) jobs.push_back(Job{.ID = "j" + std::to_string(i), .Name = "n", .Prompt = "p",
                                                   .Schedule = "* * * * *", .Enabled = true, .CreatedAt = "c",
                                                   .UpdatedAt = "u"});
  f.dir.WriteFile("cron-jobs.json", encodeJobs(jobs));
  // Each pass starts three and stops; the rest wait for a minute with a free slot.
  for (std::size_t minute = 1; minute <= 3; ++minute) {
    f.clock.Advance(1min);
    EXPECT_TRUE(f.s->checkAndFire());
    f.r.waitFor([&] { return f.r.started.size() == 3 * minute; });
    EXPECT_EQ(f.group->Running(), 3u);
    f.r.release(3);
    f.r.waitFor([&] { return f.r.written == static_cast<int>(3 * minute); });
  }
  EXPECT_EQ(f.r.started.size(), 9u);
  // The outcome is counted inside the run task, which may still be finishing, so the group is
  // waited for before it is checked for zero.
  f.group->Wait();
  EXPECT_EQ(f.group->Running(), 0u);
}

}  // namespace
}  // namespace molvek::cron

namespace molvek::cron {
namespace {

TEST(Scheduler, ClaimsEachFiringOncePerMinute) {
  testutil::TempDir dir;
  const std::string file = dir.Join(".cron-claims");
  struct row {
    std::string id;
    std::int64_t minute;
    bool taken;
  };
  // The rows share one file and run in order. Claiming b for minute 10 after minute 11 replaces
  // the minute 11 claims, so a gets minute 11 again in the next row and is refused only in the
  // last.
  for (const row& r : {row{"a", 10, true}, row{"a", 10, false}, row{"b", 10, true}, row{"b", 10, false},
                       row{"a", 11, true}, row{"b", 10, true} /* an earlier minute's claims are dropped */,
                       row{"a", 11, true}, row{"a", 11, false}}) {
    EXPECT_EQ(claimFiring(file, r.id, r.minute), r.taken) << r.id << " " << r.minute;
  }
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted at the claims file, or another user's file there, is never written through:
  // the firing goes ahead unclaimed.
  const std::string victim = dir.WriteFile("victim", "kept\n");
  for (const bool theirs : {false, true}) {
    if (theirs && ::geteuid() != 0) continue;  // giving a file away needs root
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (theirs) {
      dir.WriteFile(".cron-claims", "kept\n");
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    }
    // Two calls in one minute both succeed, which shows that no claim was recorded: a recorded one
    // would make the second false.
    EXPECT_TRUE(claimFiring(file, "a", 12)) << theirs;
    EXPECT_TRUE(claimFiring(file, "a", 12)) << theirs;
    EXPECT_EQ(dir.ReadFile(theirs ? ".cron-claims" : "victim"), "kept\n");
  }
}

// Two schedulers on one job folder (as two processes on one data folder are): every due minute
// each job runs once, in one of them.
TEST(Scheduler, TwoSchedulersOnOneFolderFireOnce) {
  Fixture f;
  std::unique_ptr<scheduler> second;
  auto make = [&](std::unique_ptr<scheduler>& s) {
    s = std::make_unique<scheduler>(
        Store(NewLocalDirStorage(f.dir.Path()), nullptr, &f.clock), 5,
        [&f](const Job& j, std::string_view t) { return f.r.fire(j, t); },
        [&f](const std::string&) {
          std::lock_guard lock(f.r.mu);
          ++f.r.written;
          f.r.cv.notify_all();
        },
        SchedulerOptions{.Clock = &f.clock,
                         .LocalZone = [](base::SysTime) { return 0s; },
                         .Runs = f.group,
                         .ClaimFile = f.dir.Join(".cron-claims")});
  };
  // Replaces the fixture's own scheduler, which has no claim file. Each new one has a Store with
  // its own mutex, so no lock in memory keeps the two apart.
  make(f.s);
  make(second);
  const Job a = f.add("a"), b = f.add("b");
  for (int minute = 1; minute <= 3; ++minute) {
    f.clock.Advance(60s);
    // The runs are held, so no last-run time says the jobs ran: only the claims do.
    EXPECT_TRUE(f.s->checkAndFire());
    EXPECT_TRUE(second->checkAndFire());
    // The first pass takes both claims, so the other three passes of the minute start nothing and
    // the total is 2, 4, then 6.
    f.r.waitFor([&] { return f.r.started.size() == static_cast<std::size_t>(2 * minute); });
    EXPECT_TRUE(second->checkAndFire());
    EXPECT_TRUE(f.s->checkAndFire());
    f.r.release(2);
    f.r.waitFor([&] { return f.r.written == 2 * minute; });
    EXPECT_EQ(f.r.started.size(), static_cast<std::size_t>(2 * minute));
  }
  EXPECT_EQ(std::count(f.r.started.begin(), f.r.started.end(), a.ID + " schedule"), 3);
  EXPECT_EQ(std::count(f.r.started.begin(), f.r.started.end(), b.ID + " schedule"), 3);
  second.reset();
}

}  // namespace
}  // namespace molvek::cron
