/*
 * Runs the driver against a fake agent-browser and checks both the results and the commands and
 * environment the fake recorded. The driver reads its settings from the environment on each call,
 * so a test steers it by changing variables between calls, and FAKE_AB_MODE picks how the fake
 * behaves. Steps within a test build on one another: files removed or variables set early still
 * count further down. The last test needs no program, as it covers plain text functions.
 */
#include "internal/tools/browser/browser_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/growing_reach.h"
#include "internal/tools/browser/browser_test_support.h"

namespace molvek::tools {
namespace {

using std::chrono::milliseconds;

class DriverTest : public FakeAgentBrowserTest {};

TEST_F(DriverTest, ResolvesTheProgramAndItsSkillData) {
  auto p = abResolve();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->binary, bin_);
  EXPECT_EQ(p->skillsDir, dir_.Join("agent-browser/skill-data"));
  EXPECT_EQ(p->socketDir, dir_.Join("sock"));
  EXPECT_TRUE(AgentBrowserAvailable());

  // A variable naming a missing path wins over everything else; an empty one is ignored.
  Set("MOLVEK_AGENT_BROWSER_BIN", dir_.Join("nope"));
  // A non-empty variable is final: abResolveBinary returns the error without trying the
  // executable's folder or PATH.
  EXPECT_EQ(abResolve().error().Message(), "MOLVEK_AGENT_BROWSER_BIN points to a missing path: " + dir_.Join("nope"));
  EXPECT_FALSE(AgentBrowserAvailable());
  Set("MOLVEK_AGENT_BROWSER_BIN", "");
  Set("PATH", dir_.Join("bin"));
  // The folder of the running executable is searched before PATH, so this holds only while no
  // agent-browser lies beside the test program.
  EXPECT_EQ(abResolveBinary().value_or(""), bin_);
  Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(abResolveBinary().error().Message(),
            "agent-browser not found. Set MOLVEK_AGENT_BROWSER_BIN, bundle a sibling agent-browser, or put it on PATH.");
  Set("MOLVEK_AGENT_BROWSER_BIN", bin_);

  // Skill folders: a variable's existing (even empty) folder counts; candidates need core/SKILL.md.
  dir_.Mkdir("empty-skills");
  Set("AGENT_BROWSER_SKILLS_DIR", dir_.Join("empty-skills"));
  EXPECT_EQ(abResolveSkillsDir(bin_).value_or("x"), dir_.Join("empty-skills"));
  // This variable is read first, so its missing path is an error although AGENT_BROWSER_SKILLS_DIR
  // still names an existing folder.
  Set("MOLVEK_AGENT_BROWSER_SKILLS_DIR", dir_.Join("gone"));
  EXPECT_EQ(abResolveSkillsDir(bin_).error().Message(),
            "MOLVEK_AGENT_BROWSER_SKILLS_DIR points to a missing path: " + dir_.Join("gone"));
  Set("MOLVEK_AGENT_BROWSER_SKILLS_DIR", nullptr);
  Set("AGENT_BROWSER_SKILLS_DIR", nullptr);
  ASSERT_TRUE(base::Remove(dir_.Join("agent-browser/skill-data/core/SKILL.md")));
  // Finding nothing is a success with an empty text here, and only abResolve makes it an error.
  // The "x" keeps a real error from passing as that empty text.
  EXPECT_EQ(abResolveSkillsDir(bin_).value_or("x"), "");
  EXPECT_EQ(abResolve().error().Message(),
            "agent-browser skill-data not found. Expected MOLVEK_AGENT_BROWSER_SKILLS_DIR, AGENT_BROWSER_SKILLS_DIR, or "
            "bundled agent-browser/skill-data with core/SKILL.md.");
  ASSERT_TRUE(base::Remove(bin_));  // the folder beside the program takes the program's name
  dir_.WriteFile("bin/agent-browser/skill-data/core/SKILL.md", "");
  // Only the folder part of the path matters, so bin/ab need not exist. The parent folder is tried
  // first, but its SKILL.md was removed above, which leaves the candidate in bin itself.
  EXPECT_EQ(abResolveSkillsDir(dir_.Join("bin/ab")).value_or(""), dir_.Join("bin/agent-browser/skill-data"));
}

TEST_F(DriverTest, SocketFolderIsOwnerOnly) {
  Set("MOLVEK_AGENT_BROWSER_SOCKET_DIR", nullptr);
  // The /tmp name is the last choice, so this relies on XDG_RUNTIME_DIR not holding an absolute
  // path yet.
  EXPECT_EQ(abSocketDir(), base::Sprintf("/tmp/molvek-ab-%d", static_cast<int>(::geteuid())));
  Set("XDG_RUNTIME_DIR", dir_.Join("run"));
  EXPECT_EQ(abSocketDir(), dir_.Join("run/molvek-ab"));

  ASSERT_TRUE(abEnsurePrivateDir(dir_.Join("s1")));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Join("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may enter is closed; a link in its place is refused.
  ASSERT_EQ(::chmod(dir_.Join("s1").c_str(), 0777), 0);
  ASSERT_TRUE(abEnsurePrivateDir(dir_.Join("s1")));
  ASSERT_EQ(::stat(dir_.Join("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::symlink(dir_.Join("s1").c_str(), dir_.Join("s2").c_str()), 0);
  // The check uses lstat, which sees the link itself, so s2 is refused even though s1 behind it
  // would pass.
  EXPECT_FALSE(abEnsurePrivateDir(dir_.Join("s2")));
}

// The value is trimmed, split at white space and compared word by word. "--disable-extensions=x"
// is a different word from the bare switch, so the default is still appended, while a bare switch
// in the middle leaves the value as it is.
TEST_F(DriverTest, ExtraBrowserArguments) {
  struct Row {
    const char* value;
    const char* want;
  } rows[] = {
      {nullptr, "--disable-extensions"},
      {"   ", "--disable-extensions"},
      {"--foo", "--foo --disable-extensions"},
      {" --a --disable-extensions --b ", "--a --disable-extensions --b"},
      {"--disable-extensions=x", "--disable-extensions=x --disable-extensions"},
  };
  for (const Row& r : rows) {
    Set("AGENT_BROWSER_ARGS", r.value);
    EXPECT_EQ(abArgsWithDefault(), r.want) << (r.value ? r.value : "(unset)");
  }
}

TEST_F(DriverTest, RunsOneCommandWithItsEnvironment) {
  auto out = abRun(base::Background(), "", {"snapshot", "-i", "--session", "s", "--json"}, std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->success());
  // Each marked block carries a fresh id, so the text can only be compared with its marking taken
  // off.
  EXPECT_EQ(Unmarked(abOutputResult(*out).Content[0].Text), R"({"success":true,"cmd":"snapshot"})");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Joined(), "snapshot -i --session s --json");
  // No profile: neither profile variable is set by the driver.
  EXPECT_EQ(runs[0].env, (std::vector<std::string>{dir_.Join("agent-browser/skill-data"), dir_.Join("sock"), "unset",
                                                   "unset", "unset"}));
  // A profile from the environment, replaced by the caller's; the executable path passes on.
  Clear();
  Set("AGENT_BROWSER_PROFILE", " Work ");
  Set("MOLVEK_AGENT_BROWSER_EXECUTABLE_PATH", "/usr/bin/chromium");
  ASSERT_TRUE(abRun(base::Background(), "", {"back"}, std::chrono::seconds(10)));
  ASSERT_TRUE(abRun(base::Background(), "Default", {"back"}, std::chrono::seconds(10)));
  runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The recorded values keep one order: skills folder, socket folder, executable, profile, extra
  // arguments.
  EXPECT_EQ(runs[0].env[2], "/usr/bin/chromium");
  // Profiles from the environment are trimmed; one passed by the caller is used as given.
  EXPECT_EQ(runs[0].env[3], "Work");
  EXPECT_EQ(runs[0].env[4], "--disable-extensions");
  EXPECT_EQ(runs[1].env[3], "Default");
}

// A command that ran but failed is still a value from abRun, with its exit code, or with none when
// a signal ended it; abOutputResult then makes it an error result. Only a time-out, a cancellation
// or a failed start makes abRun itself fail. On success stderr is shown only when stdout is blank,
// as in the "warn" row.
TEST_F(DriverTest, OutcomesOfARun) {
  struct Row {
    const char* mode;
    const char* want_text;
    bool failure;
  } rows[] = {
      {"fail", "agent-browser exited with status Some(3): boom\n\nstdout:\npartial", true},
      {"fail-empty", "agent-browser exited with status Some(1): ", true},
      {"killed", "agent-browser exited with status None: ", true},
      {"warn", "just a warning", false},
      {"badutf8", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", false},
      {"big", nullptr, false},
  };
  for (const Row& r : rows) {
    Set("FAKE_AB_MODE", r.mode);
    auto out = abRun(base::Background(), "", {"back"}, std::chrono::seconds(10));
    ASSERT_TRUE(out) << r.mode;
    ToolResult res = abOutputResult(*out);
    ASSERT_EQ(res.Content.size(), 1u);
    if (r.want_text == nullptr) {
      EXPECT_EQ(Unmarked(res.Content[0].Text), std::string(204800, 'a') + "\n\n[truncated: output exceeded 204800 bytes]");
    } else {
      // What agent-browser printed is the page's: marked, the failure's own words before it.
      EXPECT_EQ(Unmarked(res.Content[0].Text), r.want_text) << r.mode;
    }
    EXPECT_EQ(IsError(res), r.failure) << r.mode;
    EXPECT_TRUE(res.Details.empty());
  }

  // The time-out kills the program; a cancelled caller is told so.
  Set("FAKE_AB_MODE", "sleep");
  const std::vector<std::string> open = {"open", "http://127.0.0.1:1/", "--session", "s", "--json"};
  auto timed = abRun(base::Background(), "", open, milliseconds(300));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Message(), "agent-browser open http://127.0.0.1:1/ --session s --json timed out after 300ms");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after cancel, which it uses by reference, so the jthread is joined before cancel goes
  // away.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  // The 20 s limit is far beyond the 200 ms cancellation, so the time-out cannot be what ends this
  // run.
  auto cancelled = abRun(ctx, "", {"back"}, std::chrono::seconds(20));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "agent-browser back was cancelled");

  // A program that cannot start.
  dir_.WriteFile("noexec", "not a program");
  // Resolving only asks whether the path exists, so this file is accepted there and the failure
  // comes when the program is to be started.
  Set("MOLVEK_AGENT_BROWSER_BIN", dir_.Join("noexec"));
  dir_.WriteFile("agent-browser/skill-data/core/SKILL.md", "");
  auto spawn = abRun(base::Background(), "", {"back"}, std::chrono::seconds(5));
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().Message(), "failed to spawn agent-browser: Permission denied (os error 13)");
}

// The program's daemon outlives the command that started it: once a folder entered the model's
// reach after it started, the next command closes it first, and the daemon that command starts
// again does not see the folder. A pid file a dead daemon left closes nothing.
TEST_F(DriverTest, ADaemonStartedBeforeTheReachGrewIsStartedAgain) {
  Set("FAKE_AB_MODE", "daemon");
  dir_.WriteFile("sock/gone.pid", std::to_string(testutil::DeadPid()));
  testutil::TempDir later;
  later.WriteFile("marker", "the model's");
  testutil::GrowingReach reach;
  // Declared after later and reach, so it closes the daemon before either goes away, also when an
  // assertion leaves the test early.
  base::ScopeExit stop(
      [&] { (void)abRun(base::Background(), "", {"close", "--all", "--json"}, std::chrono::seconds(10)); });
  auto open = [&] {
    auto out = abRun(base::Background(), "", {"open", "file://" + later.Join("marker")}, std::chrono::seconds(20));
    return out ? out->stdout_text + out->stderr_text : out.error().Message();
  };
  const std::string before = open();
  EXPECT_NE(before.find(R"("text":"the model's")"), std::string::npos) << before;
  // The first command's view was kept beside the daemon and is not outdated, so no close comes
  // between the two.
  EXPECT_EQ(open(), before);  // the same daemon
  // From here the kept view is outdated, because the daemon was started without this folder being
  // hidden from it.
  reach.Add(later.Path());
  const std::string after = open();
  EXPECT_NE(after.find(R"("text":"unread: ENOENT")"), std::string::npos) << after;
  const std::vector<FakeABRun> runs = Runs();
  // The four are open, open, close, open, which puts the driver's own close at index 2. The
  // closing command of stop has not run yet.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2].Joined(), "close --all --json");
}

TEST(DriverTextTest, TruncationAndJSON) {
  // A text of exactly the limit is returned whole; one byte more brings the cut and the note.
  EXPECT_EQ(abTruncate(std::string(204800, 'a')).size(), 204800u);
  const std::string note = "\n\n[truncated: output exceeded 204800 bytes]";
  EXPECT_EQ(abTruncate(std::string(204801, 'a')), std::string(204800, 'a') + note);
  // A cut inside a character moves back to its first byte.
  std::string split = std::string(204799, 'a') + "\xE4\xB8\xAD" + "b";
  // The three-byte character fills bytes 204799 to 204801. The cut at 204800 hits a continuation
  // byte and steps back to 204799, so the whole character is dropped.
  EXPECT_EQ(abTruncate(split), std::string(204799, 'a') + note);

  EXPECT_EQ(LegacyJSON(abParseJSONOrText("  {\"b\":1,\"a\":[true]}  ")), R"({"a":[true],"b":1})");
  EXPECT_EQ(abParseJSONOrText(" ok "), JSONValue("ok"));
  // JSON followed by other text does not count as JSON, so the whole trimmed text becomes a
  // string.
  EXPECT_EQ(abParseJSONOrText("{} tail"), JSONValue("{} tail"));
}

}  // namespace
}  // namespace molvek::tools
