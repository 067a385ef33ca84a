/*
 * Checks lock conflicts between separate opens within one process and against a child process, and
 * the ways a wait can end. Waiting tests run Lock on a second thread with a fake clock: the main
 * thread waits until that thread sleeps, then releases, advances or cancels, so no real time-out
 * has to pass. Failures are checked by cause as well as text, because callers tell a held lock
 * from other errors by its cause.
 */
#include "internal/base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/process.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::TempDir;

TEST(FileLockTest, TwoOpensOfOneFileContend) {
  TempDir dir;
  const std::string path = dir.Join("molvek.lock");
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(Exists(path).value());

  ASSERT_TRUE(a->TryLock());
  EXPECT_TRUE(a->Held());
  Status held = b->TryLock();
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(Is(held.error(), ErrLockHeld()));
  EXPECT_EQ(held.error().Message(), "lock " + path + ": held elsewhere");
  // A shared request conflicts with an exclusive holder as well.
  EXPECT_FALSE(b->TryLock(LockMode::kShared).has_value());

  ASSERT_TRUE(a->Unlock());
  // Two shared locks coexist, while a third open asking for an exclusive one is refused.
  ASSERT_TRUE(a->TryLock(LockMode::kShared));
  ASSERT_TRUE(b->TryLock(LockMode::kShared));
  EXPECT_TRUE(Is(FileLock::Open(path)->TryLock().error(), ErrLockHeld()));
  ASSERT_TRUE(b->Unlock());

  // Closing the file releases the lock.
  *a = FileLock();
  // An exclusive lock is granted only if the shared one held through the replaced object is gone.
  ASSERT_TRUE(b->TryLock());
}

TEST(FileLockTest, OpenErrorsAreNotHeldElsewhere) {
  auto missing = FileLock::Open("/nonexistent-molvek/dir/molvek.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(Is(missing.error(), ErrLockHeld()));
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-molvek/dir/molvek.lock: no such file or directory");
  // With no file open the attempt fails with EBADF, which must not look like contention.
  FileLock unopened;
  EXPECT_FALSE(Is(unopened.TryLock().error(), ErrLockHeld()));
}

TEST(FileLockTest, LockWaitsForReleaseOnTheClock) {
  TempDir dir;
  const std::string path = dir.Join("lock");
  auto holder = FileLock::Open(path);
  auto waiter = FileLock::Open(path);
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_TRUE(holder->TryLock());

  FakeClock clock;
  Status got = Unexpected(Error("not run"));
  std::jthread t([&] { got = waiter->Lock(Background(), 5s, LockMode::kExclusive, clock); });
  // Once the waiter sleeps, its first attempt has already failed, so the unlock below is seen by a
  // retry. One second wakes it from its 1 ms back-off and stays short of the 5 s limit.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(holder->Unlock());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(waiter->Held());
}

TEST(FileLockTest, LockTimesOutAndStopsOnCancel) {
  TempDir dir;
  const std::string path = dir.Join("lock");
  auto holder = FileLock::Open(path);
  auto waiter = FileLock::Open(path);
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_TRUE(holder->TryLock());

  FakeClock clock;
  {
    Status got;
    std::jthread t([&] { got = waiter->Lock(Background(), 5s, LockMode::kExclusive, clock); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Lands exactly on the deadline, which already counts as expired: the woken waiter tries once
    // more, then gives up.
    clock.Advance(5s);
    t.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrLockHeld()));
    EXPECT_EQ(got.error().Message(), "lock " + path + ": timed out after 5s: held elsewhere");
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    Status got;
    // The clock stands still in this block, so only the cancel can end the one-hour wait.
    std::jthread t([&, ctx = ctx] { got = waiter->Lock(ctx, 1h, LockMode::kExclusive, clock); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    cancel();
    t.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrCanceled()));
    EXPECT_EQ(got.error().Message(), "lock " + path + ": context canceled");
  }
  EXPECT_FALSE(waiter->Held());
}

// The other holder is a separate process: flock(1) takes the same kind of lock.
TEST(FileLockTest, ContentionWithAChildProcess) {
  TempDir dir;
  const std::string path = dir.Join("lock");
  auto lock = FileLock::Open(path);
  ASSERT_TRUE(lock.has_value());

  SpawnOptions o;
  // flock(1) runs the shell only after it has the lock, and cat keeps the shell alive until its
  // input closes.
  o.argv = {"flock", "--exclusive", path, "sh", "-c", "echo locked; cat >/dev/null"};
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto child = Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  char buf[16];
  // Reading "locked" proves that the child holds the lock before the attempt below; without it the
  // two would race.
  auto n = child->Stdout()->Read(Background(), buf);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(std::string(buf, *n), "locked\n");
  EXPECT_TRUE(Is(lock->TryLock().error(), ErrLockHeld()));
  // End of input lets cat and the shell exit. Waiting for the child makes sure its lock is gone
  // before the next attempt.
  child->Stdin()->Close();
  EXPECT_TRUE(child->Wait(Background())->Success());
  ASSERT_TRUE(lock->TryLock());

  // Now this process holds it, and the child cannot have it.
  auto probe = RunCommand(Background(), SpawnOptions{.argv = {"flock", "--nonblock", path, "true"}}, 1024);
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  // flock(1) exits with 1 when --nonblock meets a conflicting lock, so the command "true" was not
  // run.
  EXPECT_EQ(probe->status.code, 1);
  ASSERT_TRUE(lock->Unlock());
  probe = RunCommand(Background(), SpawnOptions{.argv = {"flock", "--nonblock", path, "true"}}, 1024);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->status.Success());
}

}  // namespace
}  // namespace molvek::base
