/*
 * Exercises the parser on literal JSON, and the lister on small shell scripts that
 * MOLVEK_AGENT_BROWSER_BIN points it to. Many results are compared in encoded form, which also
 * pins the field order and the omission of an empty error. The last test runs the installed npm
 * program against a made-up home folder and is skipped when that program is absent.
 */
#include "internal/browserbridge/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::browserbridge {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string encoded(const ChromeProfilesResult& r) { return base::ToJSON(r).value(); }

// Returns the path of a runnable script. The chmod matters: a file that WriteFile alone creates
// fails to start, as the "plain" case below shows.
std::string script(const testutil::TempDir& dir, std::string_view name, std::string_view body) {
  const std::string path = dir.WriteFile(name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ChromeProfiles, ParsesTheProgramsOutput) {
  struct Row {
    std::string text, want;
  };
  // In the first row " Default " trims to "Default" and its blank name becomes the directory; the
  // second "Default" is a repeat, so "Again" is lost, and the blank directory is dropped. Absent
  // success and null data are both accepted, while success=false discards the entries sent with
  // it.
  const Row rows[] = {
      {R"({"success":true,"data":[{"directory":" Default ","name":""},{"directory":"Default","name":"Again"},)"
       R"({"directory":"  ","name":"Blank"},{"directory":"Profile 1","name":" Work "}]})",
       R"({"ok":true,"profiles":[{"directory":"Default","name":"Default"},{"directory":"Profile 1","name":"Work"}]})"},
      {R"({"data":[{"directory":"A","name":"a"}]})", R"({"ok":true,"profiles":[{"directory":"A","name":"a"}]})"},
      {R"({"success":true})", R"({"ok":true,"profiles":[]})"},
      {R"({"success":true,"data":null})", R"({"ok":true,"profiles":[]})"},
      {R"({"success":false,"data":[{"directory":"A","name":"a"}]})",
       R"({"ok":false,"profiles":[],"error":"agent-browser profiles returned success=false"})"},
      {"", R"({"ok":false,"profiles":[],"error":"unexpected end of JSON input"})"},
      {"not json", R"j({"ok":false,"profiles":[],"error":"invalid character 'o' in literal null (expecting 'u')"})j"},
      {R"({"success":"yes"})",
       R"({"ok":false,"profiles":[],"error":"field success: expected a boolean, got a string"})"},
      {R"({"data":{"directory":"A"}})",
       R"({"ok":false,"profiles":[],"error":"field data: expected an array, got an object"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(encoded(ParseChromeProfilesJSON(row.text)), row.want);
  }
}

// Every way the program can fail comes back as a result, never as an error or a hang.
TEST(ChromeProfiles, FailuresOfTheProgramAreResults) {
  testutil::TempDir dir;
  // Never created; a row with an empty body uses this path.
  const std::string gone = dir.Join("gone");
  const std::string pid_file = dir.Join("left.pid");
  struct Row {
    std::string name, body, want_error;
  };
  // "failing" prints to both streams and only its standard error is quoted; "failing-quietly"
  // falls back to standard output. "slow" waits out the real five seconds. "flood" exits with 0
  // after 3000000 spaces, so the 1048576 byte limit alone refuses it. "leaves-a-daemon" exits with
  // 9 on wrong arguments, and waits for a non-empty pid file so that the check after the loop has
  // a process to look for.
  const Row rows[] = {
      {"missing", "", std::string(kAgentBrowserUnavailable)},
      {"failing", "echo 'no Chrome here' >&2; echo '{}'; exit 3",
       "agent-browser profiles --json failed: exit status 3: no Chrome here"},
      {"failing-quietly", "echo '{\"success\":false}'; exit 1",
       "agent-browser profiles --json failed: exit status 1: {\"success\":false}"},
      {"unsuccessful", "echo '{\"success\":false,\"data\":[]}'", std::string(kProfilesNotSuccessful)},
      {"slow", "exec sleep 30", "agent-browser profiles --json timed out after 5000ms"},
      {"flood", "head -c 3000000 /dev/zero | tr '\\0' ' '; echo '{}'",
       "agent-browser profiles --json printed more than 1048576 bytes"},
      {"signalled", "kill -9 $$", "agent-browser profiles --json failed: signal: killed"},
      // Arguments arrive as words of their own, and a descendant in a session of its own ends
      // with the call.
      {"leaves-a-daemon",
       "[ \"$1 $2 $#\" = 'profiles --json 2' ] || exit 9\n"
       "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
       "while [ ! -s " + pid_file + " ]; do sleep 0.01; done\n"
       "echo '{\"data\":[{\"directory\":\"Default\",\"name\":\"Me\"}]}'",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bin = row.body.empty() ? gone : script(dir, row.name, row.body);
    ScopedEnv env("MOLVEK_AGENT_BROWSER_BIN", bin.c_str());
    const ChromeProfilesResult r = ListChromeProfiles(base::Background());
    EXPECT_EQ(r.Error, row.want_error);
    // An empty want_error marks the row that must succeed.
    EXPECT_EQ(r.OK, row.want_error.empty());
    if (!row.want_error.empty()) {
      EXPECT_THAT(encoded(r), StartsWith(R"({"ok":false,"profiles":[],"error":)"));
    }
  }
  // A file that cannot be run is found, and fails to start.
  const std::string plain = dir.WriteFile("plain", "{}");
  ScopedEnv env("MOLVEK_AGENT_BROWSER_BIN", plain.c_str());
  EXPECT_EQ(ListChromeProfiles(base::Background()).Error,
            "failed to spawn agent-browser: fork/exec " + plain + ": permission denied");

  // Written by the "leaves-a-daemon" row, so this has to follow the loop.
  auto pid = base::ReadFile(pid_file, 64);
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited process nobody
  // has waited for still exists in this sense, so ESRCH shows the daemon was reaped as well as
  // ended.
  EXPECT_EQ(::kill(std::stoi(std::string(base::TrimSpace(*pid))), 0), -1) << "the daemon outlived the call";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChromeProfiles, NotOnThePathIsMissing) {
  testutil::TempDir dir;
  ScopedEnv bin("MOLVEK_AGENT_BROWSER_BIN", nullptr);
  // PATH holds just an empty directory, so a copy installed on the machine cannot be found.
  ScopedEnv path("PATH", dir.Path().c_str());
  EXPECT_EQ(encoded(ListChromeProfiles(base::Background())),
            R"({"ok":false,"profiles":[],"error":"agent-browser binary is not available"})");
}

TEST(ChromeProfiles, ACancelledCallerEndsTheRun) {
  testutil::TempDir dir;
  ScopedEnv env("MOLVEK_AGENT_BROWSER_BIN", script(dir, "slow", "exec sleep 30").c_str());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the error must name the cancellation, not the timeout, although
  // the derived context is cancelled too.
  cancel();
  EXPECT_EQ(ListChromeProfiles(ctx).Error, "agent-browser profiles --json was cancelled");
}

// The npm program over a Chrome "Local State" of a home folder of the test's own.
TEST(ChromeProfiles, ListsWhatTheNpmProgramFindsInChromesLocalState) {
  const std::string bin = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/.bin/agent-browser";
  struct stat st{};
  if (::stat(bin.c_str(), &st) != 0) GTEST_SKIP() << "npm agent-browser is not installed";
  testutil::TempDir home;
  ScopedEnv env("MOLVEK_AGENT_BROWSER_BIN", bin.c_str());
  // Keeps the program away from the real user's Chrome data.
  ScopedEnv home_env("HOME", home.Path().c_str());
  // No Chrome at all: the program says so and exits 1.
  EXPECT_THAT(ListChromeProfiles(base::Background()).Error,
              HasSubstr("agent-browser profiles --json failed: exit status 1: "));
  // The same home now has two profiles. " Work <&> " comes back trimmed, and the default encoding
  // leaves its < & > unescaped.
  home.WriteFile(".config/google-chrome/Local State",
                 R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 2":{"name":" Work <&> "}}}})");
  EXPECT_EQ(encoded(ListChromeProfiles(base::Background())),
            R"({"ok":true,"profiles":[{"directory":"Default","name":"Person 1"},{"directory":"Profile 2","name":"Work <&>"}]})");
}

}  // namespace
}  // namespace molvek::browserbridge
