/*
 * Checks the locks with real files and real flock calls, while time and output are replaced by
 * test doubles. Contention comes from a second open of the same file inside this process, or from
 * a child process where the holder has to die. A step clock makes the retry loop run without
 * waiting and lets a test act in the middle of a sleep. Counts of open descriptors before and
 * after a failure show that no file leaks.
 */
#include "internal/lockfile/lockfile.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/logging/writer.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::lockfile {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Sets or unsets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change,
  // because the pointer from getenv may not outlive a setenv or unsetenv.
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undone newest first, so a variable set twice ends with the value it had before the first
    // Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Time moves only by the sleeps of the code under test, each of which is counted.
class StepClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::time_point(now_); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(now_);
  }
  // Time moves before the callback runs, so the callback and the next lock attempt both see the
  // sleep as over. The true result is fixed: this clock has no interrupted sleep and ignores the
  // context.
  bool Sleep(const base::Context&, std::chrono::nanoseconds d) const override {
    ++sleeps;
    slept.push_back(d);
    now_ += d;
    if (on_sleep) on_sleep(sleeps);
    return true;
  }
  // Mutable because the Clock methods are const, yet the test needs the record they leave.
  mutable int sleeps = 0;
  mutable std::vector<std::chrono::nanoseconds> slept;
  // Called with the number of sleeps so far, counting from 1; may stay empty.
  std::function<void(int)> on_sleep;

 private:
  mutable std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// Keeps each Write call as its own element, so a test can tell one write of a whole line from
// several partial ones.
class CaptureWriter final : public logging::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    writes.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> writes;
};

// Counts the entries Linux lists for this process. Listing the folder may itself need a
// descriptor, so only the comparison of two counts means something, not the number alone.
int OpenDescriptors() {
  auto entries = base::ReadDir("/proc/self/fd");
  return entries ? static_cast<int>(entries->size()) : -1;
}

TEST(DefaultLockPathTest, Layers) {
  struct Case {
    std::optional<std::string> lock_file, home, tmpdir;
    std::string want;
  } cases[] = {
      {" /x/my lock ", "/home/u", "/t", " /x/my lock "},
      {"", "/home/u", "/t", "/home/u/.wembra/molvek.lock"},
      {std::nullopt, "", "/var/tmp/", "/var/tmp/.wembra/molvek.lock"},
      {std::nullopt, std::nullopt, "", "/tmp/.wembra/molvek.lock"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/.wembra/molvek.lock"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the old environment is back before the next case starts.
    EnvGuard env;
    env.Set("MOLVEK_LOCK_FILE", c.lock_file);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    // The first case keeps its outer spaces, since the variable is used unchanged. An empty
    // variable counts as unset at each layer, which is how an empty HOME leads to TMPDIR.
    EXPECT_EQ(DefaultLockPath(), c.want);
  }
}

TEST(AcquireTest, SecondAcquireConflictsAndLeavesNothingOpen) {
  TempDir dir;
  const std::string path = dir.Join("state/molvek.lock");
  auto first = Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message;
  EXPECT_EQ(first->Path(), path);
  auto info = base::Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Perm(), 0600u);

  // Counted while the first handle is open, so an equal count later means the failed attempt
  // closed its own file.
  const int fds = OpenDescriptors();
  auto second = Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().ExitCode, 41);
  EXPECT_EQ(second.error().Kind, "lock_conflict");
  EXPECT_EQ(second.error().Error(), "another molvek stdio instance is already running");
  ASSERT_EQ(second.error().Details.size(), 1u);
  EXPECT_EQ(second.error().Details.at("lock_path"), boost::json::value(path));
  EXPECT_EQ(OpenDescriptors(), fds);

  ASSERT_TRUE(first->Release());
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(first->Release()) << "a second release is a no-op";
  // A default-made handle has no open file and takes the same early return as a released one.
  EXPECT_TRUE(Handle().Release());
  auto third = Acquire(path);
  EXPECT_TRUE(third.has_value());
}

TEST(AcquireTest, AnEmptyPathMeansTheDefault) {
  TempDir dir;
  EnvGuard env;
  env.Set("MOLVEK_LOCK_FILE", dir.Join("made/here.lock"));
  auto got = Acquire("");
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Path(), dir.Join("made/here.lock"));
  EXPECT_TRUE(base::Exists(dir.Join("made/here.lock")).value());
}

TEST(AcquireTest, UncreatableFolderIsCreateFailed) {
  TempDir dir;
  const std::string blocker = dir.WriteFile("file", "x");
  // The parent of the lock would lie beneath a plain file, so neither the folder nor the lock can
  // be made. Acquire ignores the folder's failure, which is why the message below speaks of the
  // open.
  const std::string path = blocker + "/sub/molvek.lock";
  const int fds = OpenDescriptors();
  auto got = Acquire(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().ExitCode, 42);
  EXPECT_EQ(got.error().Kind, "lock_file_create_failed");
  EXPECT_EQ(got.error().Message, "cannot create lock file " + path + ": open " + path + ": not a directory");
  EXPECT_EQ(got.error().Details.at("lock_path"), boost::json::value(path));
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(AcquireTest, LockOfAKilledProcessIsTakenAtOnce) {
  TempDir dir;
  const std::string path = dir.WriteFile("molvek.lock", "pid 4242\n");
  base::SpawnOptions o;
  // With --close the flock tool does not pass the locked descriptor on to the command, so the
  // tool's own process holds the lock. The shell then becomes cat, which waits on the open input
  // pipe and keeps the tool running.
  o.argv = {"flock", "--exclusive", "--close", path, "sh", "-c", "echo locked; exec cat"};
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  char buf[16];
  // Reading the word is the signal that the lock is held; trying Acquire earlier would race with
  // the child's start.
  auto n = child->Stdout()->Read(base::Background(), buf);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(std::string(buf, *n), "locked\n");
  EXPECT_EQ(Acquire(path).error().Kind, "lock_conflict");

  ASSERT_TRUE(child->KillGroup());
  // Waiting for the end matters because the system drops the lock only as the dying process's
  // files are closed.
  ASSERT_TRUE(child->Wait(base::Background()).has_value());
  auto got = Acquire(path);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // The old content survives because taking the lock neither truncates nor writes the file.
  EXPECT_EQ(dir.ReadFile("molvek.lock"), "pid 4242\n");
}

TEST(AcquireWithTimeoutTest, RetriesUntilTheDeadlineAndWrapsTheLockError) {
  TempDir dir;
  const std::string path = dir.Join("a/.config.toml.lock");
  // A zero timeout still makes one attempt, which is enough for a free lock. The handle stays held
  // through all the cases below.
  auto holder = AcquireWithTimeout(path, 0s, 0s);
  ASSERT_TRUE(holder.has_value());

  struct Case {
    std::chrono::nanoseconds timeout, retry;
    int want_sleeps;
    std::chrono::nanoseconds want_delay;
  } cases[] = {
      {0s, 5ms, 0, 0ns},
      {-1s, 5ms, 0, 0ns},
      {50ms, 10ms, 5, 10ms},
      {25ms, 0s, 3, 10ms},  // the default delay; the third sleep ends past the deadline
      {25ms, -3ms, 3, 10ms},
  };
  for (const Case& c : cases) {
    StepClock clock;
    const int fds = OpenDescriptors();
    auto got = AcquireWithTimeout(path, c.timeout, c.retry, clock);
    ASSERT_FALSE(got.has_value());
    // With 50 ms and a 10 ms delay the attempts fall at 0, 10, 20, 30, 40 and 50 ms; the last
    // finds the deadline reached, which leaves five sleeps between six attempts.
    EXPECT_EQ(clock.sleeps, c.want_sleeps) << c.timeout.count();
    for (auto d : clock.slept) EXPECT_EQ(d, c.want_delay);
    EXPECT_EQ(got.error().Message(), "configuration is busy: " + path + " (resource temporarily unavailable)");
    // The errno is still found through the wrapping message, so callers can tell a busy lock from
    // other failures.
    EXPECT_EQ(base::ErrnoOf(got.error()), EWOULDBLOCK);
    EXPECT_EQ(OpenDescriptors(), fds);
  }

  // Released by the holder during the wait: the next attempt takes it.
  StepClock clock;
  clock.on_sleep = [&](int n) {
    // The release happens inside the second sleep, so the third attempt gets the lock and no third
    // sleep follows.
    if (n == 2) (void)holder->Release();
  };
  auto got = AcquireWithTimeout(path, 5s, 10ms, clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(clock.sleeps, 2);
}

TEST(AcquireWithTimeoutTest, OpenAndPathErrors) {
  auto empty = AcquireWithTimeout("", 1s, 10ms);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "lock path must not be empty");

  TempDir dir;
  const std::string blocker = dir.WriteFile("file", "x");
  auto got = AcquireWithTimeout(blocker + "/sub/x.lock", 1s, 10ms);
  ASSERT_FALSE(got.has_value());
  // Unlike Acquire, this function returns the folder's failure at once, so the text names mkdir
  // and the blocking file rather than the open of the lock.
  EXPECT_EQ(got.error().Message(), "mkdir " + blocker + ": not a directory");
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOTDIR);
}

TEST(TryLockExclusiveTest, ConflictsWithAnotherOpenOfTheFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("run.lock", "");
  auto a = base::File::Open(path, O_RDWR);
  auto b = base::File::Open(path, O_RDWR);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(TryLockExclusive(*a));
  Status held = TryLockExclusive(*b);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(base::ErrnoOf(held.error()), EWOULDBLOCK);
  // No explicit unlock here: closing the only descriptor of that open file is enough to free the
  // lock for the other.
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(TryLockExclusive(*b));
  // A file that was never opened has no valid descriptor, so flock itself reports the error.
  EXPECT_EQ(base::ErrnoOf(TryLockExclusive(base::File()).error()), EBADF);
}

TEST(StartupErrorTest, StderrLine) {
  struct Case {
    StartupError err;
    std::string want;
  } cases[] = {
      {{.ExitCode = 41,
        .Kind = "lock_conflict",
        .Message = "another molvek stdio instance is already running",
        .Details = {{"lock_path", boost::json::value("/home/u/.wembra/molvek.lock")}}},
       R"(MOLVEK_STARTUP_ERROR {"kind":"lock_conflict","message":"another molvek stdio instance is already running","details":{"lock_path":"/home/u/.wembra/molvek.lock"}})"},
      {{.Kind = "k<b>", .Message = "a & b"},
       R"(MOLVEK_STARTUP_ERROR {"kind":"k\u003cb\u003e","message":"a \u0026 b"})"},
      {{.Kind = "k",
        .Message = "m",
        .Details = {{"zeta", boost::json::value(1)},
                    {"Alpha", *base::ParseJSON(R"({"y":true,"b":[null,"<"]})")},
                    {"alpha", boost::json::value(2.5)}}},
       R"(MOLVEK_STARTUP_ERROR {"kind":"k","message":"m","details":{"Alpha":{"b":[null,"\u003c"],"y":true},"alpha":2.5,"zeta":1}})"},
      // A value JSON cannot hold: the line falls back to kind and message.
      {{.Kind = "lock_conflict",
        .Message = "say \"hi\"\n",
        .Details = {{"n", boost::json::value(std::numeric_limits<double>::quiet_NaN())}}},
       R"(MOLVEK_STARTUP_ERROR {"kind":"lock_conflict","message":"say \"hi\"\n"})"},
  };
  // The exit code never appears in the line. Keys sort by bytes, so Alpha comes before alpha and
  // alpha before zeta, and the nested object turns from y, b into b, y.
  for (const Case& c : cases) EXPECT_EQ(c.err.FormatStderrLine(), c.want);
}

TEST(StartupErrorTest, EmitWritesOneLineOrNothing) {
  CaptureWriter w;
  const StartupError err{.ExitCode = 42, .Kind = "lock_file_create_failed", .Message = "m"};
  EmitStartupError(&w, nullptr);
  EmitStartupError(nullptr, &err);
  EXPECT_TRUE(w.writes.empty());
  EmitStartupError(&w, &err);
  // Exactly one write, line feed included, so the report is not handed to the writer in pieces.
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], err.FormatStderrLine() + "\n");
  EXPECT_EQ(err.AsError().Message(), "m");
}

}  // namespace
}  // namespace molvek::lockfile
