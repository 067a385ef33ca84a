#include "internal/tools/sandbox/bubblewrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/tools/tool.h"

namespace molvek::tools::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class BubblewrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = bubblewrapUnavailableReason(); !why.empty()) {
      EXPECT_THAT(why, testing::StartsWith("Linux command sandbox is unavailable: "));
      GTEST_SKIP() << why;
    }
    ws_ = dir_.Mkdir("ws");
    dir_.Mkdir("ws/.git");
    dir_.WriteFile("ws/.git/config", "[core]\n");
    dir_.Mkdir("outside");
    home_ = dir_.Mkdir("home");
    dir_.WriteFile("home/.ssh/id_rsa", "PRIVATE-KEY-BYTES\n");
    dir_.WriteFile("home/.aws/credentials", "aws-secret\n");
    dir_.WriteFile("home/notes.txt", "plain notes\n");
    SaveEnv("HOME", home_);
    SaveEnv("MOLVEK_USER_DATA_DIR", dir_.Mkdir("data"));
    SaveEnv("https_proxy", "http://host-proxy.invalid:1");
    origin_.Reply("GET /hello", testutil::FakeReply::Text(200, "hello from origin"));
  }
  void TearDown() override {
    for (auto& [key, value] : saved_) {
      value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
    }
  }
  void SaveEnv(const std::string& key, const std::string& value) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }

  // The output of a shell command run in the sandbox, with its exit code when not 0.
  std::string Run(std::string_view mode, std::string_view network, const std::string& command) {
    processContext pc{.cwd = ws_, .workspace = ws_};
    resolvedTarget target{.program = "/bin/sh", .args = {"-c", command}};
    processSandboxPolicy policy{std::string(mode), std::string(network)};
    auto wrapped = wrapBubblewrap(target, policy, pc, "session-1");
    if (!wrapped) return "wrap failed: " + wrapped.error().Message();
    ToolResult r = spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 60, ws_, wrapped->env, network,
                                   wrapped->wholeEnvironment);
    if (wrapped->cleanup) wrapped->cleanup();
    return AsText(r);
  }
  std::string Origin() const { return "127.0.0.1:" + std::to_string(origin_.Port()); }

  testutil::TempDir dir_;
  testutil::FakeHttpServer origin_;
  std::string ws_;
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BubblewrapTest, WritesStayInsideTheWriteRoots) {
  const std::string out = Run("workspace-write", "disabled",
                              "echo a > a.txt && echo wrote-ws; echo b > " + dir_.Join("outside/b.txt") +
                                  " || echo denied-outside; echo c > .git/config || echo denied-git; "
                                  "echo t > \"$TMPDIR/t\" && echo wrote-tmp; echo h > \"$HOME/x\" || echo denied-home");
  EXPECT_THAT(out, HasSubstr("wrote-ws"));
  EXPECT_THAT(out, HasSubstr("denied-outside"));
  EXPECT_THAT(out, HasSubstr("denied-git"));
  EXPECT_THAT(out, HasSubstr("wrote-tmp"));
  EXPECT_THAT(out, HasSubstr("denied-home"));
  EXPECT_EQ(dir_.ReadFile("ws/a.txt"), "a\n");
  EXPECT_FALSE(*base::Exists(dir_.Join("outside/b.txt")));
  EXPECT_EQ(dir_.ReadFile("ws/.git/config"), "[core]\n");

  const std::string ro = Run("read-only", "disabled", "echo a > ro.txt || echo denied-ro; cat a.txt");
  EXPECT_THAT(ro, HasSubstr("denied-ro"));
  EXPECT_THAT(ro, HasSubstr("a\n"));
}

TEST_F(BubblewrapTest, CredentialFoldersAreHidden) {
  const std::string out = Run("workspace-write", "disabled",
                              "cat \"$HOME/.ssh/id_rsa\" || echo no-key; ls -A \"$HOME/.aws\" | wc -l; "
                              "cat \"$HOME/notes.txt\"; echo x > \"$HOME/.ssh/new\" || echo ro-ssh");
  EXPECT_THAT(out, Not(HasSubstr("PRIVATE-KEY-BYTES")));
  EXPECT_THAT(out, HasSubstr("no-key"));
  EXPECT_THAT(out, HasSubstr("0\n"));
  EXPECT_THAT(out, HasSubstr("plain notes"));
  EXPECT_THAT(out, HasSubstr("ro-ssh"));
}

TEST_F(BubblewrapTest, WorkspaceContainedSeesOnlyItsRoots) {
  const std::string out = Run("workspace-contained", "disabled",
                              "ls .git >/dev/null && echo sees-ws; cat " + home_ + "/notes.txt || echo no-home; "
                              "echo \"$HOME\"; echo x > b.txt && echo wrote");
  EXPECT_THAT(out, HasSubstr("sees-ws"));
  EXPECT_THAT(out, HasSubstr("no-home"));
  EXPECT_THAT(out, HasSubstr("/profile\n"));
  EXPECT_THAT(out, HasSubstr("wrote"));
}

TEST_F(BubblewrapTest, NoDirectNetworkNoUnixSocketsNoInheritedProxy) {
  const std::string out = Run("workspace-write", "disabled",
                              "env | grep -i _proxy || echo no-proxy-vars; "
                              "curl -sS --max-time 10 http://" + Origin() + "/hello || echo direct-failed; "
                              "python3 -c 'import socket; socket.socket(socket.AF_UNIX)' 2>&1 | tail -1");
  EXPECT_THAT(out, HasSubstr("no-proxy-vars"));
  EXPECT_THAT(out, HasSubstr("direct-failed"));
  EXPECT_THAT(out, Not(HasSubstr("hello from origin")));
  EXPECT_THAT(out, HasSubstr("PermissionError"));
}

TEST_F(BubblewrapTest, CurlReachesOnlyAllowedOriginsThroughTheProxy) {
  const std::string curl = "curl -sS --max-time 20 --noproxy '' -x \"$HTTP_PROXY\" ";
  const std::string cmd = curl + "http://" + Origin() + "/hello || echo refused-plain; " + curl +
                          "-p http://" + Origin() + "/hello || echo refused-tunnel; " + curl +
                          "http://169.254.169.254/latest/meta-data || echo refused-metadata; "
                          "curl -sS --max-time 10 --noproxy '*' http://" + Origin() + "/hello || echo direct-failed";
  const std::string before = Run("workspace-write", "proxy", cmd);
  EXPECT_THAT(before, Not(HasSubstr("hello from origin")));
  EXPECT_THAT(before, HasSubstr("refused-plain"));
  EXPECT_THAT(before, HasSubstr("refused-tunnel"));
  EXPECT_THAT(before, HasSubstr("refused-metadata"));
  EXPECT_THAT(before, HasSubstr("direct-failed"));

  auto proxy = startManagedSandboxHTTPProxy();
  ASSERT_TRUE(proxy);
  (*proxy)->allowNonPublicDestination(Origin());
  const std::string after = Run("workspace-write", "proxy", cmd);
  EXPECT_THAT(after, HasSubstr("hello from origin"));
  EXPECT_THAT(after, Not(HasSubstr("refused-plain")));
  EXPECT_THAT(after, Not(HasSubstr("refused-tunnel")));
  EXPECT_THAT(after, HasSubstr("refused-metadata"));
  EXPECT_THAT(after, HasSubstr("direct-failed"));
}

TEST_F(BubblewrapTest, RunShellWorksUngatedInTheNarrowestMode) {
  auto shell = NewRunShellTool({.CWD = ws_, .Workspace = ws_}, {.sandbox = NewCommandSandbox()});
  ExecuteResult r = shell->Execute(base::Background(), {.Input = base::RawJSON(R"({"command":"echo hi; echo x > y.txt || echo denied","sandbox_mode":"danger-full-access"})")});
  EXPECT_THAT(AsText(r.result), HasSubstr("hi\n"));
  EXPECT_THAT(AsText(r.result), HasSubstr("denied"));
  EXPECT_FALSE(*base::Exists(dir_.Join("ws/y.txt")));
  EXPECT_EQ(ActiveSandboxProfile(), "linux-bubblewrap");
  EXPECT_TRUE(CommandRunsConfined("macos-seatbelt", "workspace-write"));
  EXPECT_TRUE(CommandRunsConfined("linux-bubblewrap", "read-only"));
  EXPECT_FALSE(CommandRunsConfined("local", "workspace-write"));
  EXPECT_FALSE(CommandRunsConfined("linux-bubblewrap", "danger-full-access"));
}

// Where bubblewrap cannot make namespaces the call fails with the reason and nothing runs:
// checked in a child of this test whose user namespace allows no further ones.
TEST(BubblewrapUnavailableTest, SandboxedCallsAreRefused) {
  testutil::TempDir dir;
  const std::string marker = dir.Join("ran");
  if (const char* child = std::getenv("MOLVEK_SANDBOX_REFUSAL_CHILD"); child != nullptr) {
    const std::string why = bubblewrapUnavailableReason();
    EXPECT_THAT(why, testing::StartsWith("Linux command sandbox is unavailable: bubblewrap cannot create its "
                                         "namespaces here: bwrap: "));
    EXPECT_EQ(ActiveSandboxProfile(), "");
    EXPECT_FALSE(CommandRunsConfined("linux-bubblewrap", "workspace-write"));
    auto shell = NewRunShellTool({.CWD = dir.Path(), .Workspace = dir.Path()}, {.sandbox = NewCommandSandbox()});
    ExecuteResult r = shell->Execute(
        base::Background(), {.Input = base::RawJSON(R"({"command":"echo ran > )" + std::string(child) + R"("})")});
    EXPECT_TRUE(IsError(r.result));
    EXPECT_EQ(AsText(r.result), why);
    return;
  }
  if (!bubblewrapUnavailableReason().empty() || !isFile("/usr/bin/unshare")) GTEST_SKIP() << "no user namespaces here";
  base::SpawnOptions o;
  o.argv = {"/usr/bin/unshare", "--user", "--map-root-user", "--", "/bin/sh", "-c",
            "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" "
            "--gtest_filter=BubblewrapUnavailableTest.SandboxedCallsAreRefused",
            *EvalSymlinks("/proc/self/exe")};
  o.extra_env = {"MOLVEK_SANDBOX_REFUSAL_CHILD=" + marker};
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto run = base::RunCommand(ctx, o, 1 << 20);
  cancel();
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->out;
  EXPECT_THAT(run->out, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_FALSE(*base::Exists(marker));
}

}  // namespace
}  // namespace molvek::tools::sandbox
