/*
 * Tests the built program from outside, as a process started through the shell, and judges it by
 * its output, its exit status and the folders it leaves. One test is a table of commands; the
 * others kill a run midway or hold its lock, then run the same command again and expect complete
 * data. Shell returns output and status as one string, which nearly all checks compare or search.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using namespace std::chrono_literals;

// Both output streams are joined and the exit status is added in angle brackets, so a wrong word
// gives "unknown migrate subcommand: bogus", a line feed and "<2>". A command ended by a signal
// gives "<-1>". For a pipeline the status is that of its last command.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(("exec 2>&1; " + cmd).c_str(), "r");
  // An empty string carries no status mark, so it equals none of the expected texts.
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  return out + "<" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ">";
}

// Single quotes keep the shell from touching the double quotes and dollar signs inside. The text
// itself must not contain a single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }
// The variable turns off leak checking in a build with AddressSanitizer and does nothing in
// others. Passing it through env lets the text follow a pipe or exec.
const std::string kBin = std::string("env ASAN_OPTIONS=detect_leaks=0 ") + MOLVEK_BINARY;

bool Exists(const std::string& p) {
  // Looks at the entry itself, so a link counts as present even when its target is gone.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(MigrateCommand, LinesAndStatuses) {
  testutil::TempDir tmp;
  // The array is left open, so this file cannot be parsed. It is what leads the run step to status
  // 3.
  ASSERT_TRUE(base::WriteFile(tmp.Join("config.toml"), "language = ["));
  const std::string cfg = R"({"fromVersion":2,"configDir":")" + tmp.Path() + R"("})";
  ASSERT_TRUE(base::WriteFile(tmp.Join("bad-config.json"), cfg));
  struct Case {
    std::string args;
    std::string input;
    std::string want;
  };
  // The same request on the same broken configuration ends differently by step: run reports the
  // parse failure, while force-unify-gorvane answers that nothing changed, with status 0. The rows
  // also show that one dash works like two, that request keys ignore case ("ACTION"), and that
  // action values do not.
  const std::vector<Case> cases = {
      {"", "",
       "usage: molvek migrate <run|force-unify-gorvane|user-data-dir|child-task-history|child-task-history-read> "
       "[--input-file <path>]\n<2>"},
      {"bogus", "{}", "unknown migrate subcommand: bogus\n<2>"},
      {"run", "", "invalid json: unexpected end of JSON input\n<2>"},
      {"run", R"({"fromVersion":"x"})",
       "invalid json: field fromVersion: expected an integer, got a string\n<2>"},
      {"user-data-dir", R"({"action":"Recover-Wembra"})", "invalid user-data-dir action: Recover-Wembra\n<2>"},
      {"run --input-file " + Q(tmp.Join("bad-config.json")), "", "MIGRATION_CONFIG_PARSE_FAILED\n<3>"},
      {"force-unify-gorvane -input-file=" + Q(tmp.Join("bad-config.json")), "",
       "{\"changed\":false,\"fallbackModelUsed\":false}\n<0>"},
      {"run --input-file " + Q(tmp.Join("missing.json")), "",
       "read input: open " + tmp.Join("missing.json") + ": no such file or directory\n<1>"},
      {"run --nope", "", "flag provided but not defined: -nope\nUsage: molvek migrate run [options]\n\nOptions:\n"
                         "  --input-file string\n    \tpath to JSON input payload (or read stdin if omitted)\n<2>"},
      {"run -h", "", "Usage: molvek migrate run [options]\n\nOptions:\n"
                     "  --input-file string\n    \tpath to JSON input payload (or read stdin if omitted)\n<0>"},
      {"--help", "",
       "usage: molvek migrate <run|force-unify-gorvane|user-data-dir|child-task-history|child-task-history-read> "
       "[--input-file <path>]\n<0>"},
      {"user-data-dir", R"({"ACTION":"recover-wembra","appDataPath":")" + tmp.Path() + R"(","userDataDir":"u"})",
       "{\"migrated\":false,\"skipped\":true,\"reason\":\"old-dir-not-found\",\"snapshot\":{\"active\":false,\"phase\":"
       "\"idle\",\"updatedAt\":\"<TIME>\"}}\n<0>"},
      {"child-task-history-read", R"({"historyFile":")" + tmp.Join("none.json") + R"("})", "[]\n<0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The input always comes through a pipe, so a row with empty input meets the end of the stream
    // at once and does not wait on a terminal.
    std::string got = Shell("printf %s " + Q(c.input) + " | " + kBin + " migrate " + c.args);
    // The time differs on each run. The key with its quotes and colon is 13 characters, and a time
    // such as 2025-03-01T09:15:02.500Z is 24, so exactly the value is replaced.
    if (auto at = got.find("\"updatedAt\":\""); at != std::string::npos) got.replace(at + 13, 24, "<TIME>");
    EXPECT_EQ(got, c.want);
  }
  // With no match, grep -c prints 0 and exits with 1, so this text is the successful outcome.
  EXPECT_EQ(Shell(kBin + " --help | grep -c migrate"), "0\n<1>") << "not in the general usage text";
}

// Waits until path exists while the child runs; false (the child killed) when it ends first.
bool WaitFor(const std::string& path, pid_t pid) {
  while (!Exists(path)) {
    int st = 0;
    // WNOHANG keeps the poll from blocking. When the child's id comes back, it has ended and been
    // reaped, so the caller must not signal or wait for that id again.
    if (::waitpid(pid, &st, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An old folder big enough that a copy is still running when it is killed.
void MakeBigOld(const std::string& dir) {
  // 40 folders of 50 files with 40000 bytes each make 2000 files and 80 million bytes.
  ASSERT_EQ(Shell("mkdir -p " + Q(dir) + "/IndexedDB/file__0.indexeddb.leveldb && cd " + Q(dir) +
                  " && for d in $(seq 1 40); do mkdir -p d$d; for f in $(seq 1 50); do head -c 40000 /dev/urandom > "
                  "d$d/f$f; done; done && echo v > auth.vault"),
            "<0>");
}

TEST(MigrateCommand, KilledCopyRecoversAfterTheStampAges) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app"), old_dir = app + "/Wembra", user = app + "/Molvek";
  MakeBigOld(old_dir);
  // A reference copy taken before any run. Both the old folder after the kill and the recovered
  // target are compared with it.
  ASSERT_EQ(Shell("cp -a " + Q(old_dir) + " " + Q(tmp.Join("pristine"))), "<0>");
  const std::string req = R"({"action":"wembra-to-molvek","appDataPath":")" + app + R"(","userDataDir":")" + user + R"("})";
  ASSERT_TRUE(base::WriteFile(tmp.Join("req.json"), req));
  const std::string cmd = kBin + " migrate user-data-dir --input-file " + Q(tmp.Join("req.json"));
  // A copy killed once files arrive in the target.
  const pid_t pid = ::fork();
  // The exec in the command replaces the shell, so the child's id belongs to the program itself
  // and the signal does not stop at a shell in between. _exit leaves without running the test
  // process's exit handlers.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The first numbered folder in the target shows that copying has begun, while most of the files
  // are still to come.
  ASSERT_TRUE(WaitFor(user + "/d1", pid));
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the copy ended before it was killed";
  EXPECT_EQ(Shell("diff -r " + Q(tmp.Join("pristine")) + " " + Q(old_dir)), "<0>") << "the old folder is whole";
  // A killed process cannot remove its lock file, so the file and the stamp in it stay behind for
  // the next run to judge.
  const std::string lock = app + "/Wembra-migrating.lock";
  ASSERT_TRUE(Exists(lock));
  // Within 30 minutes of the dead run's stamp: skipped.
  EXPECT_NE(Shell(cmd).find("\"reason\":\"migration-in-progress\""), std::string::npos);
  // Aged: recovered, with one backup of the partial target.
  ASSERT_TRUE(base::WriteFile(lock, std::to_string(base::UnixMilli(base::SysTime::clock::now()) - 31 * 60 * 1000)));
  // The stamp was set back by 31 * 60 * 1000 = 1860000 ms, just past the 1800000 ms of the 30
  // minute limit.
  const std::string out = Shell(cmd);
  EXPECT_NE(out.find("\"migrated\":true,\"skipped\":false,\"mode\":\"recover-existing-target\""), std::string::npos)
      << out;
  // The target must equal the reference in full, so nothing of the cut-off copy may remain in it.
  EXPECT_EQ(Shell("diff -r " + Q(tmp.Join("pristine")) + " " + Q(user)), "<0>");
  EXPECT_EQ(Shell("ls " + Q(app) + " | grep -c backup-before-migration"), "1\n<0>");
  // The old folder and the lock go away only with the completed run; after the kill both were
  // still there.
  EXPECT_FALSE(Exists(old_dir));
  EXPECT_FALSE(Exists(lock));
}

TEST(MigrateCommand, ASecondProcessSkipsWhileTheFirstHoldsTheLock) {
  testutil::TempDir tmp;
  const std::string app = tmp.Join("app"), user = app + "/Molvek", lock = app + "/Wembra-migrating.lock";
  MakeBigOld(app + "/Wembra");
  const std::string req = R"({"action":"wembra-to-molvek","appDataPath":")" + app + R"(","userDataDir":")" + user + R"("})";
  ASSERT_TRUE(base::WriteFile(tmp.Join("req.json"), req));
  const std::string cmd = kBin + " migrate user-data-dir --input-file " + Q(tmp.Join("req.json"));
  // The first run is this test, holding the lock as a run does: a copy of its own would be
  // over before it could be paused on a fast disk. Its stamp aged, but the lock is held:
  // skipped all the same.
  ASSERT_TRUE(base::WriteFile(lock, "1000"));
  // O_CLOEXEC matters here: without it the program started by Shell would inherit this descriptor,
  // and with it the very lock that is meant to keep it out.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string out = Shell(cmd);
  EXPECT_NE(out.find("\"reason\":\"migration-in-progress\""), std::string::npos) << out;
  // The skipped run must have left the old folder in place.
  EXPECT_TRUE(Exists(app + "/Wembra/auth.vault"));
  ::close(held);
  // Once the holder is gone the aged stamp is taken over and the run completes.
  EXPECT_EQ(Shell(cmd + " >/dev/null"), "<0>");
  // Closing the descriptor released the lock, so this run could move the data to the new folder.
  EXPECT_FALSE(Exists(app + "/Wembra"));
  EXPECT_TRUE(Exists(user + "/auth.vault"));
}

TEST(MigrateCommand, KilledAgentStepsLeaveEveryAgentWhole) {
  testutil::TempDir tmp;
  const std::string agents = tmp.Join("agents"), user = tmp.Join("user");
  // Builds agents a1 to a30, each with a text file, random data and a settings file, and one job
  // for each of them. The last expansion cuts the trailing comma, so the list is valid JSON.
  ASSERT_EQ(Shell("mkdir -p " + Q(user) + " && cd " + Q(tmp.Path()) +
                  " && jobs='[' && for a in $(seq 1 30); do mkdir -p agents/a$a/sub; echo \"# a$a\" > agents/a$a/CLAUDE.md;"
                  " head -c 20000 /dev/urandom > agents/a$a/sub/blob; echo \"{\\\"color\\\":\\\"c$a\\\"}\" > "
                  "agents/a$a/molvek-agent.json; jobs=\"$jobs{\\\"id\\\":\\\"j$a\\\",\\\"agentId\\\":\\\"a$a\\\"},\"; done;"
                  " echo \"${jobs%,}]\" > user/cron-jobs.json"),
            "<0>");
  const std::string req = R"({"fromVersion":8,"agentsDir":")" + agents + R"(","userDataDir":")" + user + R"("})";
  ASSERT_TRUE(base::WriteFile(tmp.Join("req.json"), req));
  const std::string cmd = kBin + " migrate run --input-file " + Q(tmp.Join("req.json"));
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The delays run from 150 to 450 ms in steps of 60, so the kills fall at different points of
    // the work. A run that is already over is fine too: its id stays reserved until the waitpid.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 60 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked after every kill: a job file caught half written would not parse and would give a
    // non-zero status.
    EXPECT_EQ(Shell("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + Q(user + "/cron-jobs.json")), "<0>");
  }
  // A run left alone has to finish from whatever state the six killed ones left. Only its status
  // is checked, because the report depends on how far they got.
  const std::string out = Shell(cmd);
  EXPECT_TRUE(out.ends_with("<0>")) << out;
  // Every agent is in exactly one whole folder named by its id, and its job names that id.
  EXPECT_EQ(Shell("cd " + Q(agents) + " && ls -A | wc -l"), "30\n<0>");
  // A folder that fails a check prints "bad" and its name, so the bare status mark means that all
  // passed. The closing quote in the patterns keeps a1 from matching a10.
  EXPECT_EQ(Shell("cd " + Q(agents) +
                  " && for d in *; do test -s $d/sub/blob && test -f $d/CLAUDE.md && grep -q \"\\\"id\\\": \\\"$d\\\"\" "
                  "$d/molvek-agent.json && grep -q \"\\\"agentId\\\": \\\"$d\\\"\" ../user/cron-jobs.json || echo bad $d;"
                  " done"),
            "<0>");
}

}  // namespace
}  // namespace molvek::cli
