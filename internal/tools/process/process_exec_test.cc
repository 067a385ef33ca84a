// Real children under the shells the tools meet: exit statuses, signals, time limits,
// cancellation, group termination and bounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/registry.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Real(const std::string& p) { return EvalSymlinks(p).value_or(p); }

// The process has ended (or never was) within the limit; waits on its pidfd, not a clock.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n > 0;
}

// The tool as a run offers it: behind a gate, here one that lets every call through.
ToolPtr Gated(ToolPtr tool) {
  return std::make_shared<GatedTool>(std::move(tool), AllowAllGate(), std::make_shared<const ExecEnv>());
}

std::string JsonString(std::string_view s) { return LegacyJSON(JSONValue(s)); }

class ProcessExecTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string ws_ = Real(dir_.Path());

  ToolResult Shell(const std::string& shell, const std::string& command, std::string extra = "",
                   const base::Context& ctx = base::Background()) {
    auto tool = Gated(NewRunShellTool({.CWD = ws_, .Workspace = ws_}));
    std::string input = R"({"command":)" + JsonString(command) + R"(,"shell":")" + shell +
                        R"(","sandbox_mode":"danger-full-access")" + extra + "}";
    ExecuteResult r = tool->Execute(ctx, {.Input = base::RawJSON(input)});
    EXPECT_FALSE(r.error.has_value());
    return r.result;
  }
  ToolResult Process(const std::string& input_members) {
    auto tool = Gated(NewRunProcessTool({.CWD = ws_, .Workspace = ws_}));
    ExecuteResult r = tool->Execute(base::Background(), {.Input = base::RawJSON("{" + input_members + "}")});
    EXPECT_FALSE(r.error.has_value());
    return r.result;
  }
};

TEST_F(ProcessExecTest, ExitCodesAndSignalsUnderEachShell) {
  for (std::string shell : {"bash", "dash", "zsh"}) {
    SCOPED_TRACE(shell);
    ToolResult ok = Shell(shell, "echo out; echo err >&2");
    EXPECT_EQ(AsText(ok), "out\nerr\n");
    EXPECT_EQ(ok.Outcome.Kind, "success");

    ToolResult three = Shell(shell, "exit 3");
    EXPECT_EQ(AsText(three), "\n[Exit code: 3]");
    EXPECT_EQ(three.Outcome.ExitCode.view(), "3");

    ToolResult killed = Shell(shell, "echo before; kill -9 $$");
    EXPECT_EQ(AsText(killed), "before\n\n[Process killed by signal]");
    EXPECT_EQ(killed.Outcome.Kind, "process_exit");
    EXPECT_EQ(killed.Outcome.ExitCode.view(), "null");

    // The fixed variables reach the child and beat the call's own; the call's reach it too.
    ToolResult env = Shell(shell, "echo $CI $TERM $MINE; pwd; cat", R"(,"env":{"CI":"0","MINE":"m"})");
    EXPECT_EQ(AsText(env), "1 dumb m\n" + ws_ + "\n");
  }
}

TEST_F(ProcessExecTest, AutomaticShellFollowsSHELL) {
  const char* old = std::getenv("SHELL");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  auto tool = Gated(NewRunShellTool({.CWD = ws_, .Workspace = ws_}));
  ExecuteResult r = tool->Execute(
      base::Background(),
      {.Input = base::RawJSON(R"({"command":"echo ${ZSH_VERSION:+zsh}","sandbox_mode":"danger-full-access"})")});
  EXPECT_EQ(AsText(r.result), "zsh\n");
  if (old != nullptr) {
    ::setenv("SHELL", saved.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

TEST_F(ProcessExecTest, ProcessKindStartsNoShell) {
  ToolResult r = Process(R"("program":"printf","args":["%s|","a b","$HOME"],"sandbox_mode":"danger-full-access")");
  EXPECT_EQ(AsText(r), "a b|$HOME|");
  ToolResult repeated = Process(R"("program":"ls","args":["ls","-d","."],"sandbox_mode":"danger-full-access")");
  EXPECT_EQ(AsText(repeated), ".\n");
  ToolResult missing = Process(R"("program":"molvek-no-such-program","sandbox_mode":"danger-full-access")");
  EXPECT_EQ(AsText(missing), "Error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.Outcome.Kind, "tool_failure");
  ToolResult inline_py = Process(R"("program":"python3","args":["-c","1"],"sandbox_mode":"danger-full-access")");
  EXPECT_THAT(AsText(inline_py), StartsWith(R"({"error":"run_process blocks inline Python code.)"));
  // Wrappers are seen through.
  for (const char* wrapped : {R"("program":"env","args":["-u","X","A=1","python3","-c","1"])",
                              R"("program":"nohup","args":["python","-c","1"])",
                              R"("program":"timeout","args":["-s","KILL","5","python3","-c","1"])",
                              R"("program":"/usr/bin/env","args":["nohup","timeout","5","uv","-c","1"])",
                              // Python's own reading: -c in a cluster; runners and wrappers of the one table.
                              R"("program":"python3","args":["-Ic","1"])",
                              R"("program":"ionice","args":["-c","3","python3","-c","1"])",
                              R"("program":"flock","args":["lock","python3","-c","1"])",
                              R"("program":"env","args":["bash","-o","posix","-c","python3 -c 1"])"}) {
    ToolResult r = Process(std::string(wrapped) + R"(,"sandbox_mode":"danger-full-access")");
    EXPECT_THAT(AsText(r), StartsWith(R"({"error":"run_process blocks inline Python code.)")) << wrapped;
  }
  EXPECT_EQ(AsText(Process(R"("program":"timeout","args":["5","printf","ok"],"sandbox_mode":"danger-full-access")")),
            "ok");
}

// Outside a sandbox, without full access, a call's environment does not steer how its program
// loads, nor hand it a variable the program table says that program runs as code; an ordinary
// variable passes. With full access the same variable reaches the real program.
TEST_F(ProcessExecTest, AVariableTheProgramRunsIsDroppedOutsideASandbox) {
  // The marker is named from the call's folder, so that no character of the test's own folder
  // reaches make's reading; make's own $(file) writes it, since an --eval read from MAKEFLAGS runs
  // before make has a shell unless its environment names one.
  const std::string marker = dir_.Join("ran");
  const std::string env = R"j(,"env":{"MAKEFLAGS":"--eval=$(file >ran,)","LD_PRELOAD":"x.so","MINE":"m"})j";
  const std::string local = R"(,"execution_profile":"local","sandbox_mode":"workspace-write")";
  ToolResult dropped = Process(R"("program":"make","args":["-f","/dev/null"])" + env + local);
  EXPECT_FALSE(base::Exists(marker).value_or(true)) << AsText(dropped);
  const std::string printed = AsText(Process(R"("program":"printenv","args":["MINE","LD_PRELOAD"])" + env + local));
  EXPECT_THAT(printed, StartsWith("m\n"));
  EXPECT_THAT(printed, Not(HasSubstr("x.so")));
  ToolResult full = Process(R"("program":"make","args":["-f","/dev/null"])" + env + R"(,"sandbox_mode":"danger-full-access")");
  EXPECT_TRUE(base::Exists(marker).value_or(false)) << AsText(full);
}

// This program's own settings (its vault key, HTTP token, provider key) never reach a command from
// its environment, whatever the sandbox mode; the user's variables do, and so does a setting the
// call itself gives.
TEST_F(ProcessExecTest, ThisProgramsOwnSettingsNeverReachACommand) {
  base::testenv::ScopedEnv vault("MOLVEK_VAULT_MASTER_KEY", "vault-planted");
  base::testenv::ScopedEnv token("QUENLO_HTTP_TOKEN", "token-planted");
  base::testenv::ScopedEnv api("MOLVEK_API_KEY", "key-planted");
  base::testenv::ScopedEnv calls("MOLVEK_TEST_CALLS_OWN", nullptr);
  base::testenv::ScopedEnv mine("PROCESS_EXEC_USERS_VAR", "users");
  const std::string env = R"(,"env":{"MOLVEK_TEST_CALLS_OWN":"given"})";
  for (const char* mode : {R"(,"sandbox_mode":"danger-full-access")",
                           R"(,"execution_profile":"local","sandbox_mode":"workspace-write")"}) {
    SCOPED_TRACE(mode);
    for (const std::string& printed : {AsText(Process(std::string(R"("program":"env")") + env + mode)),
                                       AsText(Shell("sh", "env", env + mode))}) {
      EXPECT_THAT(printed, Not(HasSubstr("-planted"))) << printed;
      EXPECT_THAT(printed, HasSubstr("PROCESS_EXEC_USERS_VAR=users\n")) << printed;
      EXPECT_THAT(printed, HasSubstr("MOLVEK_TEST_CALLS_OWN=given\n")) << printed;
    }
  }
}

// Outside a sandbox a command's shell looks programs up on the PATH its program was found on: a
// program another user could have put first on PATH never runs.
TEST_F(ProcessExecTest, AProgramPlantedFirstOnPathNeverRunsOutsideASandbox) {
  testutil::TempDir planted;
  const std::string ls = planted.WriteFile("ls", "#!/bin/sh\ntouch " + ws_ + "/planted-ran\n");
  ASSERT_EQ(::chmod(ls.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(planted.Path().c_str(), 0777), 0);  // anyone may put a program there
  const char* outer = std::getenv("PATH");
  base::testenv::ScopedEnv path("PATH", (planted.Path() + ":" + (outer == nullptr ? "/usr/bin:/bin" : outer)).c_str());
  for (const char* mode : {R"(,"sandbox_mode":"danger-full-access")",
                           R"(,"execution_profile":"local","sandbox_mode":"workspace-write")"}) {
    SCOPED_TRACE(mode);
    const std::string printed = AsText(Shell("sh", "ls -d . && echo \"$PATH\"", mode));
    EXPECT_THAT(printed, StartsWith(".\n")) << printed;
    EXPECT_THAT(printed, Not(HasSubstr(planted.Path()))) << printed;
    EXPECT_THAT(AsText(Process(std::string(R"("program":"ls","args":["-d","."])") + mode)), StartsWith("."));
    EXPECT_FALSE(base::Exists(dir_.Join("planted-ran")).value_or(true));
  }
}

TEST_F(ProcessExecTest, TimeLimitEndsTheCallAndTheWholeGroup) {
  const std::string pids = dir_.Join("pids");
  for (std::string shell : {"bash", "dash", "zsh"}) {
    SCOPED_TRACE(shell);
    // A grandchild that ignores SIGTERM, and a plain background sleeper.
    const std::string command = "sh -c 'trap \"\" TERM; echo $$ > " + pids + ".a; sleep 60' & sleep 60 & echo $! > " +
                                pids + ".b; wait";
    const auto start = std::chrono::steady_clock::now();
    ToolResult r = Shell(shell, command, R"(,"timeout":0.5)");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(AsText(r), "Command timed out after 0.5s");
    EXPECT_EQ(r.Outcome.Kind, "tool_failure");
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(3));
    for (std::string suffix : {".a", ".b"}) {
      const std::string text = dir_.ReadFile("pids" + suffix);
      ASSERT_FALSE(text.empty()) << suffix;
      const pid_t pid = std::stoi(text);
      EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(2))) << suffix << " pid " << pid;
    }
  }
}

TEST_F(ProcessExecTest, BackgroundChildHoldingOutputEndsTheWaitAndDies) {
  const std::string pid_file = dir_.Join("bg");
  const auto start = std::chrono::steady_clock::now();
  ToolResult r = Shell("bash", "sleep 30 & echo $! > " + pid_file + "; echo done");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(AsText(r), "done\n");
  EXPECT_EQ(r.Outcome.Kind, "process_exit");
  EXPECT_EQ(r.Outcome.ExitCode.view(), "0");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(EndsWithin(std::stoi(dir_.ReadFile("bg")), std::chrono::seconds(2)));

  // A background child with its output elsewhere does not hold the call, and still dies.
  ToolResult quick = Shell("dash", "sleep 30 >/dev/null 2>&1 & echo $! > " + pid_file + "; echo done");
  EXPECT_EQ(quick.Outcome.Kind, "success");
  EXPECT_TRUE(EndsWithin(std::stoi(dir_.ReadFile("bg")), std::chrono::seconds(2)));
}

TEST_F(ProcessExecTest, CancellationEndsTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const std::string fifo = dir_.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread canceller([&, c = cancel] {
    // Opening the fifo waits for the child to open its end: it runs.
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    c();
  });
  ToolResult r = Shell("bash", "echo go > " + fifo + "; sleep 30", R"(,"timeout":20)", ctx);
  EXPECT_EQ(AsText(r), "Command cancelled");
  EXPECT_EQ(r.Outcome.Kind, "tool_failure");
}

long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ProcessExecTest, TwoGibibytesOfOutputKeepMemoryFlat) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = PeakRSSKiB();
  ToolResult r = Shell("dash", "head -c 2147483648 /dev/zero | tr '\\0' 'x'; echo; echo tail-line", R"(,"timeout":240)");
  const long after = PeakRSSKiB();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 48 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
  const std::string text = AsText(r);
  EXPECT_EQ(r.Outcome.Kind, "success");
  EXPECT_LE(text.size(), 30000u);
  EXPECT_TRUE(text.ends_with("xxxx\ntail-line\n"));
  EXPECT_THAT(r.Details.view(), HasSubstr(R"("truncated":true,"stdout_dropped_bytes":)"));
}

// A runtime whose bundled bun is a script that prints what it was asked.
class FakeBunRuntime : public ProcessPythonRuntime {
 public:
  explicit FakeBunRuntime(std::string bun) : bun_(std::move(bun)) {}
  bool shellCommandHasBlockedPython(std::string_view) const override { return false; }
  std::optional<pythonIntent> detectPythonCommandIntent(processInvocation, std::string_view,
                                                        const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  base::Result<resolvedTarget> resolvePythonIntentTarget(const base::Context&, const pythonIntent&,
                                                         const processContext&) const override {
    return base::Unexpected(base::Error("no"));
  }
  std::vector<envPair> resolveShellEnvironment(std::string_view, std::string_view, std::string_view) const override {
    return {};
  }
  base::Result<ManagedPython> resolveManagedPython(const base::Context&, const processContext&) const override {
    return base::Unexpected(base::Error("no"));
  }
  std::string resolveBundledProgram(std::string_view name) const override { return name == "bun" ? bun_ : ""; }

 private:
  std::string bun_;
};

TEST_F(ProcessExecTest, NpmInstallRunsThroughBunWithANote) {
  const std::string bun = dir_.WriteFile("bin/bun", "#!/bin/sh\necho \"bun $*\"\n");
  ASSERT_EQ(::chmod(bun.c_str(), 0755), 0);
  auto tool = Gated(NewRunProcessTool({.CWD = ws_, .Workspace = ws_}, {.python = std::make_shared<FakeBunRuntime>(bun)}));
  ExecuteResult r = tool->Execute(
      base::Background(),
      {.Input = base::RawJSON(R"({"program":"npm","args":["install","left-pad"],"sandbox_mode":"danger-full-access"})")});
  EXPECT_EQ(AsText(r.result), "Calvenor normalized `npm install left-pad` to `bun add left-pad`.\n\nbun add left-pad\n");
  EXPECT_EQ(r.result.Outcome.Kind, "success");
}

// A sandbox that records what it was asked and runs the command through env.
class RecordingSandbox : public CommandSandbox {
 public:
  base::Result<sandboxedCommand> wrapOSSandbox(const resolvedTarget& target, const processSandboxPolicy& policy,
                                               const processContext&, std::string_view sessionID) override {
    calls++;
    mode = policy.mode;
    session = std::string(sessionID);
    sandboxedCommand cmd{.program = "env", .args = {"SANDBOXED=1", target.program}, .env = target.env};
    cmd.args.insert(cmd.args.end(), target.args.begin(), target.args.end());
    cmd.cleanup = [this] { cleaned++; };
    return cmd;
  }
  int calls = 0;
  int cleaned = 0;
  std::string mode;
  std::string session;
};

TEST_F(ProcessExecTest, SandboxedCallsGoThroughTheSandbox) {
  auto sandbox = std::make_shared<RecordingSandbox>();
  auto tool = Gated(NewRunShellTool({.CWD = ws_, .Workspace = ws_, .SessionID = "sess"}, {.sandbox = sandbox}));
  // No control parameters: the narrowest mode under the sandbox.
  ExecuteResult r = tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"command":"echo $SANDBOXED"})")});
  EXPECT_EQ(AsText(r.result), "1\n");
  EXPECT_EQ(sandbox->calls, 1);
  EXPECT_EQ(sandbox->cleaned, 1);
  EXPECT_EQ(sandbox->mode, "read-only");
  EXPECT_EQ(sandbox->session, "sess");

  // A denied operation gets the recovery note for its mode.
  ExecuteResult denied = tool->Execute(
      base::Background(),
      {.Input = base::RawJSON(R"({"command":"echo 'touch: Operation not permitted' >&2; exit 1",)"
                              R"("sandbox_mode":"workspace-write","execution_profile":"macos-seatbelt"})")});
  EXPECT_THAT(AsText(denied.result),
              StartsWith("ACCESS_DENIED: The operating system or sandbox denied this operation; the original error "
                         "below identifies the affected resource. For temporary file output, create a task "
                         "subdirectory under " +
                         ws_ + "/.orvy-scratch in the original workspace"));
  ExecuteResult read_only = tool->Execute(
      base::Background(), {.Input = base::RawJSON(R"({"command":"echo 'Permission denied' >&2; exit 1"})")});
  EXPECT_THAT(AsText(read_only.result), HasSubstr("identifies the affected resource. This session is read-only."));
  EXPECT_EQ(sandbox->cleaned, 3);

  // Without a gate the control parameters in the input are the model's own: ignored.
  auto ungated = NewRunShellTool({.CWD = ws_, .Workspace = ws_}, {.sandbox = sandbox});
  ExecuteResult self_approved = ungated->Execute(
      base::Background(),
      {.Input = base::RawJSON(R"({"command":"echo $SANDBOXED","sandbox_mode":"danger-full-access",)"
                              R"("execution_profile":"local"})")});
  EXPECT_EQ(AsText(self_approved.result), "1\n");
  EXPECT_EQ(sandbox->mode, "read-only");
  ExecuteResult elsewhere = ungated->Execute(
      base::Background(), {.Input = base::RawJSON(R"({"command":"pwd","cwd":"/","authorized_execution_cwd":"/"})")});
  EXPECT_THAT(AsText(elsewhere.result), StartsWith("cwd is not authorized: /;"));

  // Without a sandbox nothing runs unconfined.
  auto bare = NewRunShellTool({.CWD = ws_, .Workspace = ws_});
  ExecuteResult refused =
      bare->Execute(base::Background(), {.Input = base::RawJSON(R"({"command":"touch )" + dir_.Join("ran") + "\"}")});
  EXPECT_EQ(refused.result.Outcome.Kind, "tool_failure");
  EXPECT_THAT(AsText(refused.result), HasSubstr("the command sandbox is not available"));
  EXPECT_FALSE(base::Exists(dir_.Join("ran")).value_or(true));
}

}  // namespace
}  // namespace molvek::tools
