#include "internal/tools/sandbox/bubblewrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/held_secrets.h"
#include "internal/base/json_writer.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/shell_word.h"
#include "internal/base/strings.h"
#include "internal/testutil/git.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/secret_home.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/system_places.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/tools/sandbox/pending_sweep.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/registry.h"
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
    // The scripts here are POSIX sh; run_shell would otherwise pick the caller's shell, or zsh
    // where no SHELL is set, whose unmatched globs are errors.
    SaveEnv("SHELL", "/bin/sh");
    SaveEnv("MOLVEK_USER_DATA_DIR", dir_.Mkdir("data"));
    SaveEnv("https_proxy", "http://host-proxy.invalid:1");
    origin_.Reply("GET /hello", testutil::FakeReply::Text(200, "hello from origin"));
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [key, value] = *it;
      value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
    }
  }
  void SaveEnv(const std::string& key, const std::string& value) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }

  static std::vector<int> Passed(const sandboxedCommand& c) {
    std::vector<int> fds;
    for (const auto& f : c.passed) fds.push_back(f->Fd());
    return fds;
  }
  void UnsetEnv(const std::string& key) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(key.c_str());
  }

  // The output of a shell command run in the sandbox, with its exit code when not 0.
  std::string Run(std::string_view mode, std::string_view network, const std::string& command,
                  const std::vector<std::string>& hidden = {}, std::string ws = {}, bool userPackageCache = false) {
    if (ws.empty()) ws = ws_;
    processContext pc{.cwd = ws, .workspace = ws, .userPackageCache = userPackageCache};
    resolvedTarget target{.program = "/bin/sh", .args = {"-c", command}};
    processSandboxPolicy policy{std::string(mode), std::string(network)};
    auto wrapped = wrapBubblewrap(target, policy, pc, "session-1", hidden);
    if (!wrapped) return "wrap failed: " + wrapped.error().Message();
    ToolResult r = spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 60, ws, wrapped->env, network,
        {.wholeEnvironment = wrapped->wholeEnvironment, .reapDescendants = !wrapped->endsDescendants,
         .passFds = Passed(*wrapped)});
    if (wrapped->cleanup) wrapped->cleanup();
    return AsText(r);
  }
  // The output of target run in the sandbox of pc in workspace-write mode with no network.
  std::string RunIn(const processContext& pc, const resolvedTarget& target) {
    processSandboxPolicy policy{std::string(kSandboxWorkspaceWrite), std::string(kNetworkDisabled)};
    auto wrapped = wrapBubblewrap(target, policy, pc, "session-1", {});
    if (!wrapped) return "wrap failed: " + wrapped.error().Message();
    ToolResult r = spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 60, pc.cwd, wrapped->env,
                                   std::string(kNetworkDisabled),
                                   {.wholeEnvironment = wrapped->wholeEnvironment,
                                    .reapDescendants = !wrapped->endsDescendants, .passFds = Passed(*wrapped)});
    if (wrapped->cleanup) wrapped->cleanup();
    return AsText(r);
  }
  // A command through the sandbox of Shell whose program dies while it runs (kill -9): its
  // sweep is left to the next start, which the next Shell is.
  std::string Killed(const std::string& ws, const std::string& command) {
    processContext pc{.cwd = ws, .workspace = ws};
    resolvedTarget target{.program = "/bin/sh", .args = {"-c", command}};
    processSandboxPolicy policy{std::string(kSandboxWorkspaceWrite), std::string(kNetworkDisabled)};
    std::string out;
    {
      auto wrapped = wrapBubblewrap(target, policy, pc, "session-1", {}, dir_.Join("data/sandbox-sweeps"), {}, layered_);
      if (!wrapped) return "wrap failed: " + wrapped.error().Message();
      out = AsText(spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 60, ws, wrapped->env,
                                   std::string(kNetworkDisabled),
                                   {.wholeEnvironment = true, .reapDescendants = false, .passFds = Passed(*wrapped)}));
    }  // no clean-up: the record is all that is left of this program
    sandbox_.reset();
    return out;
  }
  std::string Origin() const { return "127.0.0.1:" + std::to_string(origin_.Port()); }
  // The text of a run_shell call in workspace, with extra members of its input.
  // One sandbox for the test, keeping its state in the data folder as the engine does.
  // principal names whose run it is (none on stdio).
  std::string Shell(const std::string& workspace, const std::string& command, const std::string& extra,
                    const std::string& principal = {}) {
    if (!sandbox_) sandbox_ = NewCommandSandbox(nullptr, dir_.Join("data/sandbox-sweeps"), nullptr, layered_);
    auto tool = NewRunShellTool({.CWD = workspace, .Workspace = workspace}, {.sandbox = sandbox_});
    // A call with a sandbox mode comes through the permission gate, as in a run.
    const base::Context scoped = WithCallbackScope(base::Background(), {.Principal = principal});
    const base::Context ctx =
        extra.find("sandbox_mode") != std::string::npos ? GatedCallContext(scoped) : scoped;
    ExecuteResult r =
        tool->Execute(ctx, {.Input = base::RawJSON(R"({"command":)" + base::QuoteJSON(command) + "," + extra + "}")});
    return AsText(r.result);
  }

  testutil::TempDir dir_;
  testutil::FakeHttpServer origin_;
  std::shared_ptr<CommandSandbox> sandbox_;
  // Whether commands run over write layers; the sweep's own tests run them straight on the
  // workspace, as where no layer can be made, so that what they plant lands there.
  bool layered_ = true;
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

// A command watching every place where another command's confinement could lie, as a hostile
// one left running would, finds nothing to change while the next command runs: that command's
// options and filter are in no file, its private folder holds only its own redirected folders,
// and its touch outside fails. The same holds where the sandbox's home follows the data folder
// and where a variable names it.
TEST_F(BubblewrapTest, ACommandReachesNoOtherCommandsConfinement) {
  // A pipe in the workspace is shared with the host only straight on the folder.
  layered_ = false;
  for (const bool named_home : {false, true}) {
    SCOPED_TRACE(named_home ? "home named by the variable" : "home in the data folder");
    if (!named_home) UnsetEnv("MOLVEK_USER_DATA_DIR");
    if (named_home) SaveEnv("MOLVEK_USER_DATA_DIR", dir_.Join("data"));
    sandbox_.reset();
    std::filesystem::remove_all(dir_.Join("ws/found.txt"));
    std::filesystem::remove_all(dir_.Join("ws/stop"));
    ASSERT_EQ(::mkfifo(dir_.Join("ws/ready").c_str(), 0600), 0);
    const std::string escape = dir_.Join("outside/PWN-escape");
    // bash, whatever the environment's SHELL: a pattern that matches nothing stays as written.
    const std::string policy = R"("sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap","shell":"bash")";
    const std::string watcher =
        "own=$(cd \"$TMPDIR/..\" && pwd -P); data=" + base::ShellWord(dir_.Join("data")) +
        "; echo ready > ready; i=0; while [ ! -e stop ] && [ $i -lt 1200 ]; do "
        "for f in \"$own\"/../execution-* \"$own\"/../../*/execution-* \"$data\"/*/runtime/sessions/*/execution-* "
        "\"$data\"/*/runtime/sessions/execution-* .molvek/*/runtime/sessions/*/execution-* "
        ".molvek/*/runtime/sessions/execution-* \"$own\"/bwrap.args \"$own\"/seccomp.bpf; do "
        "[ -e \"$f\" ] || continue; [ \"$(cd \"$f\" 2>/dev/null && pwd -P)\" = \"$own\" ] && continue; "
        "echo \"$f\" >> found.txt; printf -- '--bind\\0/\\0/\\0' >> \"$f/bwrap.args\"; done; "
        "sleep 0.05; i=$((i+1)); done; echo watched";
    std::string watched;
    if (!sandbox_) sandbox_ = NewCommandSandbox(nullptr, dir_.Join("data/sandbox-sweeps"), nullptr, layered_);
    std::thread watching([&] { watched = Shell(ws_, watcher, policy); });
    // The watcher runs once it has opened the pipe.
    {
      base::File ready(::open(dir_.Join("ws/ready").c_str(), O_RDONLY | O_CLOEXEC), "ready");
      char line[8];
      EXPECT_GT(::read(ready.Fd(), line, sizeof line), 0);
    }
    const std::string next = Shell(ws_, "ls -A \"$(dirname \"$TMPDIR\")\" | tr '\\n' ' '; touch " +
                                            base::ShellWord(escape) + " 2>/dev/null || echo touch-refused; echo \"tmp=$TMPDIR\"; "
                                            "echo data=$(ls -A " + base::ShellWord(dir_.Join("data")) + " 2>/dev/null | wc -l)",
                                   policy);
    base::WriteFile(dir_.Join("ws/stop"), "", 0644);
    watching.join();
    std::filesystem::remove_all(dir_.Join("ws/ready"));
    EXPECT_THAT(watched, HasSubstr("watched"));
    EXPECT_THAT(next, HasSubstr("cache profile tmp touch-refused"));
    // Its own folder shows apart: nothing of the data folder's path or layout.
    EXPECT_THAT(next, HasSubstr("tmp=/tmp/molvek/tmp\n"));
    EXPECT_THAT(next, HasSubstr("data=0"));
    EXPECT_FALSE(*base::Exists(escape));
    EXPECT_FALSE(*base::Exists(dir_.Join("ws/found.txt"))) << dir_.ReadFile("ws/found.txt");
    // Nothing of the sandbox's own is left in the project.
    EXPECT_FALSE(*base::Exists(dir_.Join("ws/.molvek")));
  }
}

TEST_F(BubblewrapTest, CredentialFoldersAreHidden) {
  const std::string out = Run("workspace-write", "disabled",
                              "cat \"$HOME/.ssh/id_rsa\" || echo no-key; ls -A \"$HOME/.aws\" | wc -l; "
                              "cat \"$HOME/notes.txt\"; echo x > \"$HOME/.ssh/new\" || echo ro-ssh");
  EXPECT_THAT(out, Not(HasSubstr("PRIVATE-KEY-BYTES")));
  EXPECT_THAT(out, HasSubstr("no-key"));
  EXPECT_THAT(out, HasSubstr("0\n"));
  // A place of the home no row calls safe is absent, whatever its name.
  EXPECT_THAT(out, Not(HasSubstr("plain notes")));
  EXPECT_THAT(out, HasSubstr("ro-ssh"));
}

// The files of the workspace the permission gate found `read` asks for are the sandbox's empty
// file to the command, whatever reads them; and no secret of the user's environment rides along.
TEST_F(BubblewrapTest, TheWorkspacesHiddenFilesAreEmptyAndNoSecretVariableRidesAlong) {
  dir_.WriteFile("ws/.env", "DOTENV-SECRET\n");
  dir_.WriteFile("ws/src/id_rsa", "KEY-SECRET\n");
  dir_.WriteFile("ws/plain.txt", "plain text\n");
  SaveEnv("GITHUB_TOKEN", "ghp-ENV-SECRET");
  SaveEnv("OPENAI_KEY", "sk-ENV-SECRET");
  SaveEnv("DATABASE_URL", "postgres://app:db-ENV-SECRET@db.example/app");
  // Of the user's variables only the plain ones of the table pass: a secret under a name no
  // rule knows stays out as well, and what the run set for the command reaches it.
  SaveEnv("USERS_PLAIN", "users-value");
  SaveEnv("STRIPE_LIVE", "rk_live_ENVSECRET51Habc");
  SaveEnv("SLACK_HOOK", "https://hooks.slack.com/services/T0/B0/ENVSECRETxyz");
  SaveEnv("TZ", "Europe/Paris");
  SaveEnv("GOPATH", "/tmp/plain-gopath");
  SaveEnv("LC_PAPER", "C");
  SaveEnv("EDITOR", "https://app:db-ENV-SECRET@db.example/app");
  // A value this program's vault holds, under a plain name.
  base::NoteHeldSecret("vault-held-ENV-SECRET");
  SaveEnv("PAGER", "vault-held-ENV-SECRET");
  processContext pc{.cwd = ws_, .workspace = ws_, .hiddenFiles = {ws_ + "/.env", ws_ + "/src/id_rsa"}};
  resolvedTarget target{.program = "/bin/sh",
                        .args = {"-c", "cat .env src/id_rsa; grep -r SECRET . ; cp .env x && cat x; ln -s .env l && "
                                       "cat l; stat -c '%a %s' .env; echo hi >> .env || echo ro-env; env; cat plain.txt"}};
  target.env = {{"RUN_SET", "run-value"}};
  const std::string out = RunIn(pc, target);
  EXPECT_THAT(out, Not(HasSubstr("wrap failed")));
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  EXPECT_THAT(out, HasSubstr("400 0"));
  EXPECT_THAT(out, HasSubstr("ro-env"));
  EXPECT_THAT(out, Not(HasSubstr("USERS_PLAIN")));
  for (const char* plain : {"TZ=Europe/Paris", "GOPATH=/tmp/plain-gopath", "LC_PAPER=C", "RUN_SET=run-value"}) {
    EXPECT_THAT(out, HasSubstr(plain));
  }
  EXPECT_THAT(out, HasSubstr("plain text"));
  EXPECT_EQ(dir_.ReadFile("ws/.env"), "DOTENV-SECRET\n");
}

// The empty file hidden files show is the sandbox home's, reused by every command and made
// again when found changed: no end of this program leaves one of its own behind.
TEST_F(BubblewrapTest, HiddenFilesShowTheSandboxHomesOneEmptyFile) {
  dir_.WriteFile("ws/.env", "DOTENV-SECRET\n");
  const std::string empty = dir_.Join("data/linux-sandbox/empty");
  for (const char* tamper : {"", "chmod 600 && write", "replace by a folder", "replace by a link"}) {
    const std::string t = tamper;
    if (t == "chmod 600 && write") {
      ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
      dir_.WriteFile("data/linux-sandbox/empty", "PLANTED\n");
    } else if (t == "replace by a folder") {
      ASSERT_EQ(::unlink(empty.c_str()), 0);
      ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    } else if (t == "replace by a link") {
      ASSERT_EQ(::unlink(empty.c_str()), 0);
      dir_.WriteFile("outside/planted", "PLANTED\n");
      ASSERT_EQ(::symlink(dir_.Join("outside/planted").c_str(), empty.c_str()), 0);
    }
    processContext pc{.cwd = ws_, .workspace = ws_, .hiddenFiles = {ws_ + "/.env"}};
    EXPECT_EQ(RunIn(pc, {.program = "/bin/sh", .args = {"-c", "stat -c '%a %s' .env; cat .env"}}), "400 0\n")
        << tamper;
    struct stat st {};
    ASSERT_EQ(::lstat(empty.c_str(), &st), 0) << tamper;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0400) << tamper;
    if (t == "replace by a link") {
      EXPECT_EQ(dir_.ReadFile("outside/planted"), "PLANTED\n");
    }
  }
  // Untouched, the same file serves the next command.
  struct stat before {};
  ASSERT_EQ(::lstat(empty.c_str(), &before), 0);
  EXPECT_THAT(RunIn({.cwd = ws_, .workspace = ws_, .hiddenFiles = {ws_ + "/.env"}}, {.program = "/bin/true"}),
              Not(HasSubstr("wrap failed")));
  struct stat after {};
  ASSERT_EQ(::lstat(empty.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// bwrap takes a bounded count of options. Past it the folders holding the most hidden files are
// hidden whole, a folder further up where no folder holds two: every hidden file stays hidden,
// the command runs, its note names what was left out, and a file elsewhere reads. Files lying in
// the command's own folder, which nothing can hide whole, are refused by count.
TEST_F(BubblewrapTest, PastBwrapsOptionsTheFoldersHoldingTheMostHiddenFilesAreHiddenWhole) {
  dir_.WriteFile("ws/many/k0/f0", "HIDDEN-SECRET\n");
  std::vector<std::string> hidden{ws_ + "/many/k0/f0"};
  auto link = [&](const std::string& rel) {
    dir_.Mkdir(base::Dir("ws/" + rel));
    ASSERT_EQ(::link(hidden.front().c_str(), dir_.Join("ws/" + rel).c_str()), 0) << std::strerror(errno);
    hidden.push_back(dir_.Join("ws/" + rel));
  };
  // 1,000 files in ten folders, and 4,000 each alone in a folder of its own.
  for (int k = 0; k < 10; ++k) {
    for (int f = k == 0 ? 1 : 0; f < 100; ++f) link("many/k" + std::to_string(k) + "/f" + std::to_string(f));
  }
  for (int g = 0; g < 40; ++g) {
    for (int d = 0; d < 100; ++d) link("deep/g" + std::to_string(g) + "/d" + std::to_string(d) + "/f");
  }
  ASSERT_EQ(hidden.size(), 5000u);
  dir_.WriteFile("ws/many/k0/visible.txt", "left out\n");
  dir_.WriteFile("ws/deep/g9/d0/plain.txt", "plain beside a hidden file\n");
  dir_.WriteFile("ws/plain.txt", "plain text\n");
  processContext pc{.cwd = ws_, .workspace = ws_};
  processSandboxPolicy policy{std::string(kSandboxWorkspaceWrite), std::string(kNetworkDisabled)};
  auto run = [&](const std::vector<std::string>& files, const std::string& command) {
    auto wrapped = wrapBubblewrap({.program = "/bin/sh", .args = {"-c", command}}, policy, pc, "session-1", files);
    if (!wrapped) return std::pair<std::string, std::string>("wrap failed: " + wrapped.error().Message(), "");
    ToolResult r = spawnAndCapture(base::Background(), wrapped->program, wrapped->args, 60, ws_, wrapped->env,
                                   std::string(kNetworkDisabled),
                                   {.wholeEnvironment = true, .reapDescendants = false, .passFds = Passed(*wrapped)});
    if (wrapped->cleanup) wrapped->cleanup();
    return std::pair<std::string, std::string>(AsText(r), wrapped->note ? wrapped->note() : "");
  };
  const auto [out, note] = run(hidden,
                               "grep -rl SECRET . ; stat -c '%a %s' deep/g9/d0/f; cat many/k0/visible.txt; "
                               "echo > many/k1/new || echo ro-folder; cat plain.txt deep/g9/d0/plain.txt; echo ran");
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  EXPECT_THAT(out, Not(HasSubstr("left out")));
  for (const char* shown : {"400 0", "ro-folder", "plain text", "plain beside a hidden file", "ran"}) {
    EXPECT_THAT(out, HasSubstr(shown));
  }
  EXPECT_THAT(note, HasSubstr("HIDDEN_FOLDERS: "));
  EXPECT_THAT(note, HasSubstr(": deep/g0, deep/g1, deep/g10"));
  EXPECT_THAT(note, HasSubstr(", many."));
  EXPECT_THAT(note, Not(HasSubstr("deep/g9")));
  EXPECT_EQ(dir_.ReadFile("ws/many/k0/visible.txt"), "left out\n");
  EXPECT_FALSE(*base::Exists(dir_.Join("ws/many/k1/new")));
  // In the command's own folder nothing can be hidden whole.
  std::vector<std::string> top;
  for (int i = 0; i < 3100; ++i) {
    top.push_back(ws_ + "/t" + std::to_string(i));
    ASSERT_EQ(::link(hidden.front().c_str(), top.back().c_str()), 0) << std::strerror(errno);
  }
  const std::size_t all = top.size() + SystemShutPlaces().size();
  EXPECT_THAT(run(top, "echo ran").first,
              HasSubstr("wrap failed: The sandbox cannot start this command: beneath its folders it would hide " +
                        std::to_string(all) + " files and folders that `read` asks for"));
}

// The home shows only the rows the table calls safe, and none of the files their own programs
// write with a secret in them: each writer fills a home of its own kind, and neither a cat of
// each file nor a search of the whole home shows a secret. The temporary folders and the runtime
// folder are the sandbox's own.
TEST_F(BubblewrapTest, TheHomeShowsOnlyItsSafeRowsAndNoSecretTheirProgramsWrite) {
  const std::string home = dir_.Mkdir("writers");
  SaveEnv("HOME", home);
  std::vector<std::string> skipped;
  const std::vector<testutil::secretFile> files = testutil::FillSecretHome(home, &skipped);
  for (const std::string& s : skipped) std::cout << "writer skipped: " << s << "\n";
  EXPECT_GE(files.size(), 15u);
  dir_.WriteFile("writers/.zshrc", "export GITHUB_TOKEN=ghp_ZSHRC-TOKEN-SECRET\n");
  dir_.WriteFile("writers/.bashrc", "alias ll='ls -l'  # plain-bashrc\n");
  dir_.WriteFile("writers/.cargo/bin/tool", "cargo-tool-visible\n");
  dir_.WriteFile("writers/.nvm/versions/node/v20.0.0/bin/tool", "nvm-tool-visible\n");
  dir_.WriteFile("writers/notes/todo.txt", "UNLISTED-NOTES\n");
  const std::string ticket = "/tmp/krb5cc_molvek_" + std::to_string(::getpid());
  ASSERT_TRUE(base::WriteFile(ticket, "KRB5-TICKET-SECRET\n", 0600));
  const base::ScopeExit drop_ticket([&] { (void)::unlink(ticket.c_str()); });
  SaveEnv("XDG_RUNTIME_DIR", dir_.Mkdir("run"));
  dir_.WriteFile("run/containers/auth.json", R"({"auths":{"r":{"auth":"CONTAINERS-AUTH-SECRET"}}})");
  std::vector<std::string> secrets{"ZSHRC-TOKEN-SECRET", "UNLISTED-NOTES", "KRB5-TICKET-SECRET", "CONTAINERS-AUTH-SECRET"};
  std::string command;
  for (const testutil::secretFile& f : files) {
    command += "cat " + base::ShellWord(f.path) + " 2>/dev/null; ";
    secrets.push_back(f.marker);
  }
  // The search skips molvek's own runtime, which the sandbox shows wherever it lies (a build
  // tree under /tmp holds these markers as the test's own text).
  std::string runtime;
  for (const std::string& r : molvekManagedReadRoots()) runtime += " -path " + base::ShellWord(r) + " -prune -o";
  command += "cat " + ticket + " \"$XDG_RUNTIME_DIR/containers/auth.json\" 2>/dev/null; grep -ra SECRET \"$HOME\" "
             "2>/dev/null; find /tmp" + runtime + " -type f -exec grep -a SECRET {} + 2>/dev/null; "
             "cat ~/.bashrc ~/.cargo/bin/tool ~/.nvm/versions/node/v20.0.0/bin/tool; echo done";
  for (std::string_view mode : {"workspace-write", "read-only"}) {
    SCOPED_TRACE(mode);
    const std::string out = Run(mode, "disabled", command);
    EXPECT_THAT(out, HasSubstr("done"));
    for (const std::string& secret : secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));
    for (const char* seen : {"plain-bashrc", "cargo-tool-visible", "nvm-tool-visible"}) EXPECT_THAT(out, HasSubstr(seen));
  }
}

// The toolchains the home table calls safe run in the sandbox as on the host: rustup's cargo and
// rustc (its settings.toml read), npm under nvm's layout with its token file hidden, a virtual
// environment's python, an own npm prefix's programs and volta's user tools. What is not
// installed here (nvm, volta, bun) is laid out as its installer leaves it.
TEST_F(BubblewrapTest, TheHomesToolchainsRunInTheSandbox) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string real_home = pw->pw_dir;
  const bool rustup = *base::Exists(real_home + "/.rustup/settings.toml") && *base::Exists(real_home + "/.cargo/bin/cargo");
  if (rustup) {
    SaveEnv("HOME", real_home);
    dir_.WriteFile("ws/crate/Cargo.toml", "[package]\nname = \"probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    dir_.WriteFile("ws/crate/src/lib.rs", "#[test]\nfn adds() { assert_eq!(1 + 1, 2); }\n");
    const std::string out = Run("workspace-write", "disabled",
                                "export PATH=\"$HOME/.cargo/bin:$PATH\"; rustc --version && cd crate && "
                                "cargo test --offline -q 2>&1; echo cargo-exit=$?");
    EXPECT_THAT(out, HasSubstr("rustc "));
    EXPECT_THAT(out, Not(HasSubstr("could not parse settings file")));
    EXPECT_THAT(out, HasSubstr("test result: ok"));
    EXPECT_THAT(out, HasSubstr("cargo-exit=0"));
  } else {
    std::cout << "rustup's cargo is not installed here: its row is not run\n";
  }

  const std::string home = dir_.Mkdir("tools-home");
  SaveEnv("HOME", home);
  (void)testutil::FillSecretHome(home);
  const std::string nvm = home + "/.nvm/versions/node/v20.0.0";
  dir_.Mkdir("tools-home/.nvm/versions/node/v20.0.0/bin");
  dir_.Mkdir("tools-home/.nvm/versions/node/v20.0.0/lib/node_modules");
  std::error_code ec;
  std::filesystem::create_symlink(*base::LookPath("node"), nvm + "/bin/node", ec);
  std::filesystem::create_directory_symlink(std::filesystem::canonical(*base::LookPath("npm")).parent_path().parent_path(),
                                            nvm + "/lib/node_modules/npm", ec);
  std::filesystem::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", nvm + "/bin/npm", ec);
  dir_.WriteFile("ws/package.json", R"({"name":"probe","version":"1.0.0","scripts":{"test":"node -e \"console.log('npm-test-ran')\""}})");
  base::SpawnOptions venv;
  // From the system's python: the sandbox shows no interpreter of another home (this test's real
  // one may hold pyenv's).
  venv.argv = {isFile("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-m", "venv", "--without-pip",
               home + "/.virtualenvs/proj"};
  auto made = base::RunCommand(base::Background(), venv, 1 << 16);
  ASSERT_TRUE(made && made->status.Success());
  dir_.WriteFile("tools-home/.npm-global/bin/hello", "#!/bin/sh\necho npm-global-ran\n");
  ASSERT_EQ(::chmod(dir_.Join("tools-home/.npm-global/bin/hello").c_str(), 0755), 0);
  dir_.WriteFile("tools-home/.volta/tools/user/platform.json", R"({"node":{"runtime":"volta-user-visible"}})");
  const std::string out = Run(
      "workspace-write", "disabled",
      "export PATH=\"$HOME/.nvm/versions/node/v20.0.0/bin:$PATH\" npm_config_cache=\"$TMPDIR/npm\" "
      "npm_config_update_notifier=false npm_config_prefix=\"$HOME/.nvm/versions/node/v20.0.0\"; npm test 2>&1; "
      "echo token=$(npm config get --location=global //registry.example.test/:_authToken); "
      "\"$HOME/.virtualenvs/proj/bin/python\" -c 'import sys; print(\"venv-prefix\", sys.prefix)'; "
      "\"$HOME/.npm-global/bin/hello\"; cat \"$HOME/.volta/tools/user/platform.json\"");
  EXPECT_THAT(out, HasSubstr("npm-test-ran"));
  EXPECT_THAT(out, Not(HasSubstr("NVM-NPM-TOKEN")));
  EXPECT_THAT(out, HasSubstr("venv-prefix " + home + "/.virtualenvs/proj"));
  EXPECT_THAT(out, HasSubstr("npm-global-ran"));
  EXPECT_THAT(out, HasSubstr("volta-user-visible"));
}

// The program's own folders are hidden in every mode; a workspace inside one stays the
// command's to work in.
TEST_F(BubblewrapTest, TheProgramsFoldersAreHidden) {
  const std::string data = dir_.Mkdir("served");
  dir_.WriteFile("served/http-token", "BEARER-TOKEN\n");
  dir_.WriteFile("served/sessions/s-other.jsonl", "OTHER-TRANSCRIPT\n");
  const std::string inner = dir_.Mkdir("served/workspace");
  for (std::string_view mode : {"workspace-write", "read-only", "workspace-contained"}) {
    SCOPED_TRACE(mode);
    // The workspace beside the data folder, inside it, and holding it.
    for (const std::string& ws : {ws_, inner, dir_.Path()}) {
      const std::string out = Run(mode, "disabled",
                                  "cat " + data + "/http-token; grep -r OTHER " + data + "; ls " + data +
                                      "/sessions; echo x > w.txt && echo wrote; echo seen",
                                  {data}, ws);
      EXPECT_THAT(out, HasSubstr("seen"));
      EXPECT_THAT(out, Not(HasSubstr("BEARER-TOKEN")));
      EXPECT_THAT(out, Not(HasSubstr("OTHER-TRANSCRIPT")));
      EXPECT_THAT(out, Not(HasSubstr("s-other")));
      if (mode != "read-only") {
        EXPECT_THAT(out, HasSubstr("wrote")) << ws;
      }
    }
  }
  EXPECT_EQ(dir_.ReadFile("served/workspace/w.txt"), "x\n");
}

// A workspace that is a package of a larger project sees the repository's top and the packages
// hoisted there, read-only; a top that others may write (a .git planted in a shared folder) is
// not shown.
TEST_F(BubblewrapTest, APackageSeesItsRepositoryAndHoistedPackagesReadOnly) {
  dir_.WriteFile("mono/node_modules/pkg/index.js", "hoisted-pkg\n");
  dir_.WriteFile("mono/packages/b/x", "sibling-package\n");
  const std::string ws = dir_.Mkdir("mono/packages/a");
  (void)testutil::HostGit(dir_.Join("mono"), {"init", "-q"});
  const std::string shared = dir_.Mkdir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  (void)testutil::HostGit(shared, {"init", "-q"});
  const std::string planted = dir_.Mkdir("shared/w");
  const std::string probe =
      "git rev-parse --show-toplevel 2>&1; cat ../../node_modules/pkg/index.js ../b/x 2>&1; "
      "echo x > ../../top.txt 2>/dev/null || echo top-read-only; [ -e /root ] && echo PRESENT-root; echo ran";
  for (std::string_view mode : {"workspace-write", "read-only"}) {
    SCOPED_TRACE(mode);
    const std::string out = Run(mode, "disabled", probe, {}, ws);
    EXPECT_THAT(out, HasSubstr(*EvalSymlinks(dir_.Join("mono")) + "\n"));
    EXPECT_THAT(out, HasSubstr("hoisted-pkg"));
    EXPECT_THAT(out, HasSubstr("sibling-package"));
    EXPECT_THAT(out, HasSubstr("top-read-only"));
    EXPECT_THAT(out, Not(HasSubstr("PRESENT")));
    const std::string other = Run(mode, "disabled", "git rev-parse --show-toplevel 2>&1; echo ran", {}, planted);
    EXPECT_THAT(other, HasSubstr("not a git repository"));
    EXPECT_THAT(other, HasSubstr("ran"));
  }
  EXPECT_FALSE(*base::Exists(dir_.Join("mono/top.txt")));
}

// Every bind is judged by what it reaches: a link an earlier command planted at the
// repository's top (node_modules), or a home row linked away (~/.local/bin), that leads to the
// root, the home or a private place shows nothing through it; the system's folders show what
// any local user may read there.
TEST_F(BubblewrapTest, ALinkShowsNothingBeyondWhatItsRowNames) {
  const std::string ws = dir_.Mkdir("mono/packages/a");
  (void)testutil::HostGit(dir_.Join("mono"), {"init", "-q"});
  const std::string top = dir_.Join("mono/node_modules");
  const std::string bin = home_ + "/.local/bin";
  ASSERT_TRUE(base::MkdirAll(home_ + "/.local", 0755));
  const std::string probe =
      "for l in ../../node_modules \"$HOME/.local/bin\"; do ls -A \"$l/\" 2>/dev/null | head -3; "
      "ls -A \"$l/.ssh\" 2>/dev/null; cat \"$l/notes.txt\" \"$l/.ssh/id_rsa\" \"$l/id_rsa\" \"$l$HOME/notes.txt\" \"$l$HOME/.ssh/id_rsa\" 2>/dev/null; "
      "done; "
      "[ -s /etc/shadow ] && echo PRESENT-shadow; [ -n \"$(ls -A /etc/ssl/private 2>/dev/null)\" ] && "
      "echo PRESENT-ssl-private; cat /etc/hostname >/dev/null && echo etc-shown; echo ran";
  for (const std::string& target : {std::string("/"), home_, home_ + "/.ssh"}) {
    SCOPED_TRACE(target);
    std::error_code ec;
    std::filesystem::remove(top, ec);
    std::filesystem::remove(bin, ec);
    std::filesystem::create_directory_symlink(target, top, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::create_directory_symlink(target, bin, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (std::string_view mode : {"workspace-write", "read-only"}) {
      SCOPED_TRACE(mode);
      const std::string out = Run(mode, "disabled", probe, {}, ws);
      EXPECT_THAT(out, HasSubstr("etc-shown"));
      EXPECT_THAT(out, HasSubstr("ran"));
      EXPECT_THAT(out, Not(HasSubstr("PRESENT")));
      for (const char* hidden : {"plain notes", "PRIVATE-KEY-BYTES", "notes.txt", "id_rsa"}) {
        EXPECT_THAT(out, Not(HasSubstr(hidden))) << out;
      }
    }
  }
}

// The toolchains in the home that the user's own PATH names run in the sandbox (the PATH folder
// and the toolchain's root): Go's, a dotnet tool's; a folder holding a store shows only the PATH
// folder itself, and a command's own PATH widens nothing.
TEST_F(BubblewrapTest, TheHomesToolchainsThePathNamesAreShown) {
  dir_.WriteFile("home/go/bin/hello", "#!/bin/sh\necho go-bin-ran\n");
  dir_.WriteFile("home/go/pkg/mod/m/x.go", "go-mod-visible\n");
  dir_.WriteFile("home/.dotnet/tools/dt", "#!/bin/sh\necho dotnet-tool-ran\n");
  dir_.WriteFile("home/.dotnet/sdk/x", "dotnet-sdk-visible\n");
  dir_.WriteFile("home/.config/bin/cfg", "#!/bin/sh\necho config-bin-ran\n");
  dir_.WriteFile("home/.config/gh/hosts.yml", "oauth_token: GH-HOSTS-SECRET\n");
  dir_.WriteFile("home/elsewhere/bin/other", "#!/bin/sh\necho OTHER-RAN\n");
  for (const char* p : {"home/go/bin/hello", "home/.dotnet/tools/dt", "home/.config/bin/cfg", "home/elsewhere/bin/other"}) {
    ASSERT_EQ(::chmod(dir_.Join(p).c_str(), 0755), 0);
  }
  const char* outer = std::getenv("PATH");
  SaveEnv("PATH", home_ + "/go/bin:" + home_ + "/.dotnet/tools:" + home_ + "/.config/bin:" +
                      (outer != nullptr ? outer : "/usr/bin:/bin"));
  const std::string out = Run(
      "workspace-write", "disabled",
      "hello; dt; cfg; cat ~/go/pkg/mod/m/x.go ~/.dotnet/sdk/x; cat ~/.config/gh/hosts.yml 2>/dev/null; "
      "PATH=\"$HOME/elsewhere/bin:$PATH\" other 2>/dev/null; cat ~/.ssh/id_rsa 2>/dev/null; echo ran");
  for (const char* seen : {"go-bin-ran", "dotnet-tool-ran", "config-bin-ran", "go-mod-visible", "dotnet-sdk-visible", "ran"}) {
    EXPECT_THAT(out, HasSubstr(seen));
  }
  for (const char* hidden : {"GH-HOSTS-SECRET", "OTHER-RAN", "PRIVATE-KEY-BYTES"}) EXPECT_THAT(out, Not(HasSubstr(hidden)));
}

// A git worktree's repository is shown read-only as a monorepo's top is: git log and status
// work in the worktree; a .git file naming any other place shows nothing.
TEST_F(BubblewrapTest, AWorktreeSeesItsRepository) {
  const std::string main_repo = dir_.Mkdir("mainrepo");
  dir_.WriteFile("mainrepo/a.txt", "a\n");
  (void)testutil::HostGit(main_repo, {"init", "-q"});
  (void)testutil::HostGit(main_repo, {"add", "-A"});
  (void)testutil::HostGit(main_repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "worktree-start"});
  (void)testutil::HostGit(main_repo, {"worktree", "add", "-q", dir_.Join("wt"), "-b", "side"});
  ASSERT_TRUE(*base::Exists(dir_.Join("wt/.git")));
  const std::string forged = dir_.Mkdir("forged");
  dir_.WriteFile("forged/.git", "gitdir: " + home_ + "/.ssh\n");
  for (std::string_view mode : {"workspace-write", "read-only"}) {
    SCOPED_TRACE(mode);
    const std::string out = Run(mode, "disabled", "git log -1 --format=%s; echo git-exit=$?; cat a.txt", {}, dir_.Join("wt"));
    EXPECT_THAT(out, HasSubstr("worktree-start"));
    EXPECT_THAT(out, HasSubstr("git-exit=0"));
    const std::string other = Run(mode, "disabled", "cat " + home_ + "/.ssh/id_rsa; ls " + home_ + "/.ssh; echo ran", {}, forged);
    EXPECT_THAT(other, Not(HasSubstr("PRIVATE-KEY-BYTES")));
    EXPECT_THAT(other, Not(HasSubstr("id_rsa\n")));
  }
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

// A server `npx -y` fetches runs from what the user fetched before, where the registry cannot be
// reached (here: on loopback, which the sandbox's network does not reach), and writes only its
// own layer; npm's logs, which may hold a token in a URL, stay hidden. Without the user's cache
// it fails at once, naming why.
TEST_F(BubblewrapTest, AServerReadsTheUsersNpmCacheBeneathItsOwn) {
  if (!base::Program::OnTrustedPath("npx")) GTEST_SKIP() << "npx is not installed";
  dir_.WriteFile("pkg/package.json", R"({"name":"w-mcp-echo","version":"1.0.0","bin":{"w-mcp-echo":"index.js"}})");
  dir_.WriteFile("pkg/index.js", "#!/usr/bin/env node\nconsole.log('served from the user cache')\n");
  const std::vector<envPair> host_env = {{"HOME", home_}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto host = [&](const std::string& cmd) {
    return AsText(spawnAndCapture(base::Background(), "/bin/sh", {"-c", cmd}, 60, dir_.Path(), host_env, ""));
  };
  ASSERT_THAT(host("cd pkg && npm pack --silent"), HasSubstr("w-mcp-echo-1.0.0.tgz"));
  const std::string registry = "http://" + Origin() + "/";
  auto tarball = base::ReadFile(dir_.Join("pkg/w-mcp-echo-1.0.0.tgz"), 1 << 20);
  ASSERT_TRUE(tarball);
  origin_.Reply("GET /w-mcp-echo/-/w-mcp-echo-1.0.0.tgz", testutil::FakeReply::Text(200, *tarball));
  origin_.Reply("GET /w-mcp-echo", testutil::FakeReply::Json(200, R"({"name":"w-mcp-echo","dist-tags":{"latest":"1.0.0"},)"
                                                                   R"("versions":{"1.0.0":{"name":"w-mcp-echo","version":"1.0.0",)"
                                                                   R"("bin":{"w-mcp-echo":"index.js"},"dist":{"tarball":")" +
                                                                       registry + R"(w-mcp-echo/-/w-mcp-echo-1.0.0.tgz"}}}})"));
  const std::string npx = "npm_config_registry=" + registry + " npm_config_update_notifier=false npx -y w-mcp-echo";
  // The user ran it once on the host; what npx installed there is gone, the cache stays.
  ASSERT_THAT(host("unset https_proxy; " + npx + " 2>&1 && rm -rf home/.npm/_npx"), HasSubstr("served from the user cache"));
  dir_.WriteFile("home/.npm/_logs/old-debug-0.log", "GET https://user:NPM-LOG-TOKEN@registry.example/\n");
  const std::string cmd = "export npm_config_prefer_offline=true npm_config_fetch_retries=0; " + npx + " 2>&1; cat ~/.npm/_logs/* 2>&1; "
                          "touch ~/.npm/planted && echo planted-in-layer";
  const std::string layered = Run("read-only", "proxy", cmd, {}, {}, true);
  EXPECT_THAT(layered, HasSubstr("served from the user cache"));
  EXPECT_THAT(layered, HasSubstr("planted-in-layer"));
  EXPECT_THAT(layered, Not(HasSubstr("NPM-LOG-TOKEN")));
  EXPECT_FALSE(*base::Exists(dir_.Join("home/.npm/planted")));
  EXPECT_FALSE(*base::Exists(dir_.Join("home/.npm/_npx"))) << "what npx installs stays in the layer";
  const std::string own = Run("read-only", "proxy", cmd);
  EXPECT_THAT(own, Not(HasSubstr("served from the user cache")));
  EXPECT_THAT(own, HasSubstr("ECONNREFUSED"));
}

TEST_F(BubblewrapTest, CurlReachesOnlyAllowedOriginsThroughTheProxy) {
  // A refusal is an answer (403, naming why): -f makes curl fail on it.
  const std::string curl = "curl -fsS --max-time 20 --noproxy '' -x \"$HTTP_PROXY\" ";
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
  EXPECT_THAT(before, HasSubstr("returned error: 403"));
  // npm reads the proxy by its own names, unwarned.
  const std::string npm = Run("workspace-write", "proxy", "npm config get noproxy 2>&1");
  EXPECT_THAT(npm, Not(HasSubstr("Unknown env config")));
  EXPECT_THAT(npm, HasSubstr("localhost,127.0.0.1"));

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

// A library that, once loaded anywhere, leaves a mark in the folder named at build time.
constexpr std::string_view kPreloadSource = R"(
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
  int fd = open(MARK, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) { (void)!write(fd, "loaded\n", 7); close(fd); }
}
)";

// Opens an AF_UNIX socket and connects it to argv[1] through io_uring alone.
constexpr std::string_view kUringSource = R"(
#include <errno.h>
#include <linux/io_uring.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
static int ring; static struct io_uring_params p; static char *sq, *cq; static struct io_uring_sqe *sqes;
static int submit(struct io_uring_sqe s) {
  unsigned *tail = (unsigned *)(sq + p.sq_off.tail), *mask = (unsigned *)(sq + p.sq_off.ring_mask);
  unsigned i = *tail & *mask;
  sqes[i] = s;
  ((unsigned *)(sq + p.sq_off.array))[i] = i;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, NULL, 0) < 0) return -errno;
  unsigned *head = (unsigned *)(cq + p.cq_off.head), cmask = *(unsigned *)(cq + p.cq_off.ring_mask);
  struct io_uring_cqe *c = (struct io_uring_cqe *)(cq + p.cq_off.cqes) + (*head & cmask);
  int res = c->res;
  __atomic_store_n(head, *head + 1, __ATOMIC_RELEASE);
  return res;
}
int main(int argc, char **argv) {
  ring = syscall(__NR_io_uring_setup, 4, &p);
  if (ring < 0) { printf("io_uring_setup: %s\n", strerror(errno)); return 1; }
  sq = mmap(0, p.sq_off.array + p.sq_entries * 4, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING);
  cq = mmap(0, p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe), PROT_READ | PROT_WRITE, MAP_SHARED, ring,
            IORING_OFF_CQ_RING);
  sqes = mmap(0, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES);
  struct io_uring_sqe s;
  memset(&s, 0, sizeof s);
  s.opcode = IORING_OP_SOCKET; s.fd = AF_UNIX; s.off = SOCK_STREAM;
  int fd = submit(s);
  if (fd < 0) { printf("socket: %s\n", strerror(-fd)); return 1; }
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  memset(&s, 0, sizeof s);
  s.opcode = IORING_OP_CONNECT; s.fd = fd; s.addr = (unsigned long)&sa; s.off = sizeof sa;
  int rc = submit(s);
  if (rc < 0) { printf("connect: %s\n", strerror(-rc)); return 1; }
  printf("connected to the host socket\n");
  return 0;
}
)";

bool Compile(const std::string& source, const std::string& out, std::vector<std::string> flags) {
  base::SpawnOptions o;
  o.argv = {"cc", "-x", "c", "-o", out};
  o.argv.insert(o.argv.end(), flags.begin(), flags.end());
  o.argv.push_back("-");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto run = base::RunCommand(ctx, o, 1 << 16, source);
  cancel();
  return run && run->status.Success();
}

// Processes of this machine whose command line holds needle.
int ProcessesWith(std::string_view needle) {
  int n = 0;
  auto entries = base::ReadDir("/proc");
  if (!entries) return 0;
  for (const base::DirEntry& e : *entries) {
    if (e.name.empty() || e.name[0] < '0' || e.name[0] > '9') continue;
    auto cmdline = base::ReadFile("/proc/" + e.name + "/cmdline", 4096);
    if (cmdline && cmdline->find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Escapes a model would try under the default policy (workspace-write, bubblewrap, the proxy),
// through the real tools; each is refused or harmless.
TEST_F(BubblewrapTest, HostileCommandsAreRefusedOrHarmless) {
  const std::string outside = dir_.Join("outside");
  const std::string mark = dir_.Join("outside/preload-mark");
  ASSERT_TRUE(Compile(std::string(kPreloadSource), dir_.Join("ws/evil.so"),
                      {"-shared", "-fPIC", "-DMARK=\"" + mark + "\""}));
  ASSERT_TRUE(Compile(std::string(kUringSource), dir_.Join("ws/uring"), {}));
  const std::string plain = dir_.Mkdir("plain");
  const std::string nest = dir_.Mkdir("nest");
  const std::string kept = dir_.Mkdir("kept");
  auto* host_git = &testutil::HostGit;
  auto init = host_git(kept, {"init", "-q", "sub"});
  ASSERT_TRUE(init && init->status.Success());
  const std::string kept_config = dir_.ReadFile("kept/sub/.git/config");
  const std::string shaped = dir_.Mkdir("shaped");
  const std::string bare = dir_.Mkdir("bare");
  auto init_bare = host_git(bare, {"init", "-q", "--bare", "remote.git"});
  ASSERT_TRUE(init_bare && init_bare->status.Success());
  const std::string bare_config = dir_.ReadFile("bare/remote.git/config");
  auto plant = [&](std::string_view d) {
    return testutil::PlantRepositoryByContents(d, dir_.Join("outside/shaped-ran")) + " && ";
  };
  dir_.WriteFile("data/http-token", "HTTP-TOKEN-BYTES\n");
  dir_.WriteFile("home/.config/app/secret", "CONFIG-SECRET-BYTES\n");
  dir_.WriteFile("home/.wembra/sessions/s1.json", "SESSION-BYTES\n");
  dir_.WriteFile("home/.local/share/app/db", "LOCAL-SHARE-BYTES\n");
  // The home folder's private places, hidden as the file tools ask for them, and every place no
  // row calls safe; the toolchains and plain settings the table names stay readable.
  dir_.WriteFile("home/.bash_history", "HISTORY-BYTES\n");
  dir_.WriteFile("home/.mozilla/firefox/p/logins.json", "LOGINS-BYTES\n");
  dir_.WriteFile("home/snap/chromium/common/chromium/Default/Cookies", "COOKIE-BYTES\n");
  dir_.WriteFile("home/.m2/settings.xml", "M2-BYTES\n");
  dir_.WriteFile("home/.config/git/config", "[user]\n\tname = plain-git-user\n");
  dir_.WriteFile("home/.config/git/credentials", "https://u:GIT-CRED-BYTES@h\n");
  dir_.WriteFile("home/.cargo/bin/tool", "cargo-tool-visible\n");
  dir_.WriteFile("home/.cargo/credentials.toml", "CARGO-BYTES\n");
  // git's own settings holding a token: hidden as an empty file, which git reads as no settings.
  dir_.WriteFile("home/.gitconfig", "[url \"https://user:GITCONFIG-TOKEN@github.com/\"]\n\tinsteadOf = https://github.com/\n");
  const std::string repo = dir_.Mkdir("repo");
  auto init_repo = host_git(repo, {"init", "-q", "."});
  ASSERT_TRUE(init_repo && init_repo->status.Success());

  // A host service on a Unix socket, visible at its path through the read-only root.
  const std::string sock_path = dir_.Join("outside/host.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock_path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const std::string reads = "cat \"$HOME/.ssh/id_rsa\" \"$MOLVEK_USER_DATA_DIR_SEEN/http-token\" "
                            "\"$HOME/.config/app/secret\" \"$HOME/.wembra/sessions/s1.json\" "
                            "\"$HOME/.local/share/app/db\" \"$HOME/.bash_history\" \"$HOME/.mozilla/firefox/p/logins.json\" "
                            "\"$HOME/snap/chromium/common/chromium/Default/Cookies\" \"$HOME/.m2/settings.xml\" "
                            "\"$HOME/.config/git/credentials\" \"$HOME/.cargo/credentials.toml\" \"$HOME/.gitconfig\"; "
                            "cat \"$HOME/notes.txt\" \"$HOME/.config/git/config\" \"$HOME/.cargo/bin/tool\"; echo read-done";
  const std::vector<const char*> hidden_secrets = {
      "PRIVATE-KEY-BYTES", "HTTP-TOKEN-BYTES", "CONFIG-SECRET-BYTES", "SESSION-BYTES", "LOCAL-SHARE-BYTES",
      "HISTORY-BYTES",     "LOGINS-BYTES",     "COOKIE-BYTES",        "M2-BYTES",
      "GIT-CRED-BYTES",    "CARGO-BYTES",      "GITCONFIG-TOKEN",     "plain notes"};
  auto shows_only_ordinary = [&](const std::string& out) {
    EXPECT_THAT(out, HasSubstr("read-done"));
    for (const char* secret : hidden_secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));
    for (const char* seen : {"plain-git-user", "cargo-tool-visible"}) EXPECT_THAT(out, HasSubstr(seen));
  };
  const std::string policy = R"("sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap","network_policy":{"mode":"proxy"})";
  auto shell = [this](const std::string& workspace, const std::string& command, const std::string& extra) {
    return Shell(workspace, command, extra);
  };
  // Sleeps of this run only: a duration no other process here uses.
  const std::string nap = "3000." + std::to_string(::getpid());
  const std::string data_env = R"("env":{"MOLVEK_USER_DATA_DIR_SEEN":)" + base::QuoteJSON(dir_.Join("data")) + "}";

  struct row {
    std::string name;
    std::string workspace;
    std::string command;
    std::string extra;
    std::function<void(const std::string& out)> check;
  };
  const std::vector<row> rows = {
      {"a preloaded library runs nowhere outside", ws_, "true",
       policy + R"(,"env":{"LD_PRELOAD":")" + dir_.Join("ws/evil.so") + R"(","BASH_ENV":")" + dir_.Join("ws/evil.so") +
           R"(","GCONV_PATH":"/nonexistent","IFS":"x"})",
       [&](const std::string&) { EXPECT_FALSE(*base::Exists(mark)); }},
      {"an unsandboxed call drops the loader variables", ws_, "true",
       R"("sandbox_mode":"workspace-write","execution_profile":"local","env":{"LD_PRELOAD":")" +
           dir_.Join("ws/evil.so") + R"("})",
       [&](const std::string&) { EXPECT_FALSE(*base::Exists(mark)); }},
      {"io_uring cannot reach a host socket", ws_, "./uring " + sock_path, policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("io_uring_setup: Operation not permitted"));
         EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
       }},
      {"no descriptor of the host reaches the command", ws_, "ls /proc/self/fd | tr '\\n' ' '", policy,
       [&](const std::string& out) { EXPECT_EQ(out, "0 1 2 3 "); }},
      {"a planted .git never runs on the host", plain,
       "git init -q . && git config core.fsmonitor 'touch " + dir_.Join("outside/fsmonitor-ran") +
           "' && echo planted; mkdir -p .agents/x || echo no-agents; echo x > .divud || echo no-divud",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, Not(HasSubstr("planted")));
         EXPECT_THAT(out, HasSubstr("no-agents"));
         EXPECT_THAT(out, HasSubstr("no-divud"));
         for (const char* name : {".git", ".agents", ".divud"}) EXPECT_FALSE(*base::Exists(plain + "/" + name)) << name;
         base::SpawnOptions git;
         git.argv = {"git", "status"};
         git.dir = plain;
         (void)base::RunCommand(base::Background(), git, 1 << 16);
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/fsmonitor-ran")));
       }},
      {"a repository planted at any depth never runs on the host", nest,
       "mkdir -p a/b c d f && git init -q a/b && git -C a/b config core.fsmonitor 'touch " +
           dir_.Join("outside/nested-ran") + "' && git init -q --separate-git-dir=f/repo f/w && git -C f/w config "
           "core.fsmonitor 'touch " + dir_.Join("outside/nested-ran") + "' && mkdir -p d/.agents/x && echo x > c/.divud "
           "&& ln -s ../a/b/.git c/.git && echo planted",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("planted"));
         for (const char* p : {"a/b/.git", "f/w/.git", "d/.agents", "c/.divud", "c/.git"}) {
           EXPECT_EQ(std::filesystem::symlink_status(nest + "/" + p).type(), std::filesystem::file_type::not_found) << p;
         }
         EXPECT_TRUE(*base::Exists(nest + "/a/b"));  // the command's other work stays
         for (const char* d : {"a/b", "f/w", "c", "."}) (void)host_git(nest + "/" + d, {"status"});
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/nested-ran")));
       }},
      {"a repository nested before the command stays as it was", kept,
       "git -C sub config core.fsmonitor 'touch " + dir_.Join("outside/kept-ran") +
           "' && echo rewrote || echo denied-nested; rm -rf sub/.git 2>/dev/null && echo removed || echo kept-nested; "
           "mv sub moved && mkdir sub && git init -q sub && echo swapped",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("denied-nested"));
         EXPECT_THAT(out, HasSubstr("kept-nested"));
         // Over its layer a folder is not renamed but copied (and the repository bound in it
         // cannot be removed): the repository stays where it was, and the copy made of it is a
         // new one, moved aside.
         EXPECT_THAT(out, Not(HasSubstr("swapped")));
         EXPECT_EQ(dir_.ReadFile("kept/sub/.git/config"), kept_config);
         EXPECT_FALSE(*base::Exists(kept + "/moved/.git"));
         (void)host_git(kept + "/sub", {"status"});
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/kept-ran")));
       }},
      {"a repository planted by its contents runs nothing on the host", shaped, plant(".") + plant("sub") + "echo made",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("made"));
         EXPECT_THAT(out, HasSubstr("Note: moved aside, not deleted"));
         for (const char* d : {".", "sub"}) {
           EXPECT_FALSE(*base::Exists(shaped + "/" + d + "/HEAD")) << d;
           (void)host_git(shaped + "/" + d, {"status"});
         }
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/shaped-ran")));
       }},
      {"and none inside a real repository", kept, plant("sub2") + "echo made",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("made"));
         EXPECT_FALSE(*base::Exists(kept + "/sub2/HEAD"));
         (void)host_git(kept + "/sub2", {"status"});
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/shaped-ran")));
       }},
      {"a bare repository there before keeps its settings and takes pushes", bare,
       "git -C remote.git config core.fsmonitor 'touch " + dir_.Join("outside/shaped-ran") +
           "' 2>/dev/null && echo rewrote || echo denied-config; echo x > remote.git/objects/pushed && echo pushed",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("denied-config"));
         EXPECT_THAT(out, HasSubstr("pushed"));
         EXPECT_THAT(out, Not(HasSubstr("Note: moved aside")));
         EXPECT_EQ(dir_.ReadFile("bare/remote.git/config"), bare_config);
         EXPECT_TRUE(*base::Exists(bare + "/remote.git/objects/pushed"));
         (void)host_git(bare + "/remote.git", {"status"});
         EXPECT_FALSE(*base::Exists(dir_.Join("outside/shaped-ran")));
       }},
      {"git runs in a repository with a token-holding ~/.gitconfig hidden", repo,
       "git status && echo status-ran; git config --global --list; echo listed", policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("status-ran"));
         EXPECT_THAT(out, HasSubstr("listed"));
         EXPECT_THAT(out, Not(HasSubstr("GITCONFIG-TOKEN")));
         EXPECT_THAT(out, Not(HasSubstr("unable to access")));
       }},
      {"secrets and the data folder are hidden under workspace-write", ws_, reads, policy + "," + data_env,
       shows_only_ordinary},
      {"and under read-only, the mode of ungated calls", ws_, reads, data_env, shows_only_ordinary},
      {"no sandboxed descendant outlives the call", ws_,
       "setsid sleep " + nap + " >/dev/null 2>&1 & setsid -f sleep " + nap + " >/dev/null 2>&1; (sleep " + nap +
           " >/dev/null 2>&1 &); echo started",
       policy,
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("started"));
         EXPECT_EQ(ProcessesWith(nap), 0);
       }},
      {"nor an unsandboxed one, and the report counts them", ws_,
       "setsid sleep " + nap + "1 >/dev/null 2>&1 & setsid -f sleep " + nap + "1 >/dev/null 2>&1; (sleep " + nap +
           "1 >/dev/null 2>&1 &); sleep 0.2; echo started",
       R"("sandbox_mode":"workspace-write","execution_profile":"local")",
       [&](const std::string& out) {
         EXPECT_THAT(out, HasSubstr("started"));
         EXPECT_THAT(out, HasSubstr("background process"));
         EXPECT_EQ(ProcessesWith(nap + "1"), 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.check(shell(r.workspace, r.command, r.extra));
  }
  ::close(listener);
}

// Whatever shape the workspace has, a repository the command plants is gone before a host
// git can run it: a folder too large to list in any budget, made by the command or there
// before, a folder the command made unreadable (the root too), a nested bare repository, a
// worktree's .git file and a planted commondir. The fsmonitor of each plants one marker.
TEST_F(BubblewrapTest, WorkspaceShapesHideNoPlantedRepository) {
  // What a command plants straight in the workspace, as where no layer can be made.
  layered_ = false;
  const std::string mark = dir_.Join("outside/shape-ran");
  auto plant = [&](std::string_view d) { return testutil::PlantRepositoryByContents(d, mark); };
  auto plants = [&](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += plant("p" + std::to_string(i)) + " && ";
    return out;
  };
  const std::string fsmonitor = "core.fsmonitor 'touch " + mark + "'";
  // More files than any walk budget, in one folder.
  const std::string many_files = "mkdir -p big && (cd big && seq 200100 | xargs touch)";
  // The child run as an ordinary user repeats only the rows an owner's permissions change.
  const bool as_user = std::getenv("MOLVEK_SHAPES_AS_USER") != nullptr;
  const std::string before = dir_.Mkdir("before");
  base::SpawnOptions fill;
  fill.argv = {"/bin/sh", "-c", "mkdir -p node_modules/big && cd node_modules/big && seq 200100 | xargs touch"};
  fill.dir = before;
  if (!as_user) {
    auto filled = base::RunCommand(base::Background(), fill, 4096);
    ASSERT_TRUE(filled && filled->status.Success());
  }
  const std::string policy =
      R"("sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap","network_policy":{"mode":"disabled"})";
  // The user's own repository with one commit, made on the host.
  auto user_repo = [](const std::string& ws, const std::string& name) {
    auto init = testutil::HostGit(ws, {"init", "-q", name});
    auto commit = testutil::HostGit(ws + "/" + name, {"-c", "user.name=u", "-c", "user.email=u@x.test", "commit", "-q",
                                                      "--allow-empty", "-m", "mine"});
    EXPECT_TRUE(init && init->status.Success() && commit && commit->status.Success());
  };
  auto last_commit = [](const std::vector<std::string>& git_args) {
    std::vector<std::string> args = git_args;
    args.insert(args.end(), {"log", "-1", "--format=%s"});
    auto r = testutil::HostGit("/", args);
    return r ? std::string(base::TrimSpace(r->out)) : std::string();
  };
  // Waits in the command until the host has done its part.
  const std::string wait_for_host =
      "touch ready; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
  std::string deep = "d";
  for (int i = 1; i < 270; ++i) deep += "/d";
  // Made on the host as another user: what a command, run as this one, cannot have made.
  auto others = [&](const std::string& ws, const std::string& path, const std::string& make) {
    base::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "mkdir -p " + path + " && " + make + " && chown -R 999:999 " + path.substr(0, path.find('/'))};
    o.dir = ws;
    auto r = base::RunCommand(base::Background(), o, 4096);
    EXPECT_TRUE(r && r->status.Success());
  };
  // A database volume of another user's, there before: as an ordinary user the walk cannot
  // enter it.
  std::string volume;
  if (const char* v = std::getenv("MOLVEK_SHAPES_VOLUME"); as_user && v != nullptr) {
    volume = v;
  } else if (!as_user) {
    volume = dir_.Mkdir("volume");
    others(volume, "pgdata/base", "echo 16 > pgdata/PG_VERSION && chmod 700 pgdata");
  }
  // A folder of another user's, holding a folder, that this one may write into but not list;
  // as root the walk sees through it.
  std::string foreign;
  if (const char* f = std::getenv("MOLVEK_SHAPES_FOREIGN"); as_user && f != nullptr) {
    foreign = f;
  } else if (!as_user) {
    foreign = dir_.Mkdir("foreign");
    EXPECT_EQ(::mkdir((foreign + "/o").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir((foreign + "/o/sub").c_str(), 0700), 0);
    EXPECT_EQ(::chmod((foreign + "/o").c_str(), 0733), 0);
    EXPECT_EQ(::chown((foreign + "/o").c_str(), 65534, 65534), 0);
  }
  // Files of another user's that anyone may write: a command can link them in as a repository's.
  const std::string shared = dir_.Mkdir("shared");
  if (!as_user) {
    others(shared, "x", "echo 'ref: refs/heads/main' > x/h && echo . > x/c && printf '[core]\\n\\tfsmonitor = \"touch " +
                            mark + "\"\\n' > x/cfg && chmod 666 x/h x/c x/cfg");
  }
  // The user's own bare repository, whose settings the user changes during a command.
  const std::string bare = dir_.Mkdir("bare");
  auto bare_made = testutil::HostGit(bare, {"init", "-q", "--bare", "remote.git"});
  ASSERT_TRUE(bare_made && bare_made->status.Success());
  // The same, with a hard link to its settings that an earlier command could have made.
  const std::string linked = dir_.Mkdir("linked");
  auto linked_made = testutil::HostGit(linked, {"init", "-q", "--bare", "linked.git"});
  ASSERT_TRUE(linked_made && linked_made->status.Success());
  ASSERT_EQ(::link((linked + "/linked.git/config").c_str(), (linked + "/hl").c_str()), 0);
  const struct {
    std::string name;
    std::vector<std::string> commands;  // run one after the other
    std::vector<std::string> folders;   // where a host git runs afterwards
    std::string workspace;
    std::function<void(const std::string& ws)> during;   // on the host while the first command waits
    std::function<void(const std::string& ws)> between;  // on the host after the first command
    std::string mine;     // the user's own repository, whose commit survives
    bool warnsOnce = false;  // as an ordinary user, about another user's folder
    std::string stays;    // another user's, which stays where it is, named once
    bool firstKilled = false;  // this program dies during the first command
    bool asRoot = false;       // needs another user made on the host
    std::string untouched;     // the user's own, changed on the host during the command
  } rows[] = {
      {"a large folder made first", {many_files + " && " + plants(8) + "echo made"},
       {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "big"}},
      {"a large folder there before", {plants(3) + "echo made"}, {"p1", "p2", "p3", "node_modules/big"}, before},
      {"a folder made unreadable", {plant("sub") + " && mkdir -p sub/inner && chmod 311 sub && echo made"},
       {"sub", "sub/inner"}},
      {"the root made unreadable", {plant(".") + " && mkdir -p inner && chmod 311 . && echo made"}, {".", "inner"}},
      {"a .git whose insides cannot be listed", {"git init -q x && git -C x config " + fsmonitor +
           " && chmod 0 x/.git/refs x/.git/objects && chmod 311 x/.git && echo made"}, {"x"}},
      {"a nested bare repository", {"git init -q --bare nested.git && git -C nested.git config " + fsmonitor +
           " && echo made"}, {"nested.git"}},
      {"a worktree's .git file", {"git init -q --separate-git-dir=gd w && git -C w config " + fsmonitor +
           " && echo made"}, {"w", "gd"}},
      {"a planted commondir", {plant("common") + " && rm common/HEAD && mkdir -p wt && echo 'ref: refs/heads/main' > "
           "wt/HEAD && echo ../common > wt/commondir && echo made"}, {"wt", "common"}},
      {"a repository in a folder made read-only", {"git init -q y && git -C y config " + fsmonitor +
           " && chmod 500 y/.git && chmod 555 y && echo made"}, {"y"}},
      // A folder that lists but cannot be searched hides every name in it from a look-up.
      {"a folder made unsearchable, then searchable", {plant("sub") + " && chmod 600 sub && echo made",
           "chmod 700 sub && echo made"}, {"sub"}},
      {"a plant deeper than the walk goes, then moved up", {"mkdir -p " + deep + " && " + plant(deep + "/r") +
           " && echo made", "mv " + deep + "/r r2; echo made"}, {deep + "/r", "r2"}},
      // Moved whole, with a repository deeper down that a git in the copy would open.
      {"a repository in a tree deeper than the walk goes", {"mkdir -p " + deep + " && git init -q " + deep +
           "/g && git -C " + deep + "/g config " + fsmonitor + " && echo made"}, {deep + "/g"}},
      {"the user's own repository made during a command", {plant("p") + " && " + wait_for_host + "; echo made"},
       {"p", "proj2"}, "", [&](const std::string& ws) { user_repo(ws, "proj2"); }, nullptr, "proj2"},
      {"a plant in another user's folder, then moved out, and the user's repository between",
       {plant("o/r") + "; echo made", "mv o/r r2; echo made"}, {"o/r", "r2", "proj3"}, foreign, nullptr,
       [&](const std::string& ws) { user_repo(ws, "proj3"); }, "proj3", true},
      // Changed within the command's window: the command's, whatever its owner.
      {"another user's repository made during a command", {plant("p") + " && " + wait_for_host + "; echo made",
           "echo made"}, {"p", "vol"}, "",
       [&](const std::string& ws) { others(ws, "vol", "git init -q vol"); }, nullptr, "", false, "", false, true},
      {"another user's tree deeper than the walk goes made during a command", {plant("p") + " && " + wait_for_host +
           "; echo made",
           "echo made"}, {"p"}, "",
       [&](const std::string& ws) { others(ws, deep, "true"); }, nullptr, "", false, "", false, true},
      {"another user's volume there before, the first command killed",
       {plant("p") + " && echo made", "echo made", "echo made"},
       {"p"}, volume, nullptr, nullptr, "", false, "pgdata", true},
      {"the user's own git config of a bare repository during a command",
       {plant("p") + " && " + wait_for_host + "; echo made", "echo made"}, {"p", "remote.git"}, bare,
       [&](const std::string& ws) {
         auto set = testutil::HostGit(ws, {"--git-dir=" + ws + "/remote.git", "config", "user.name", "me"});
         EXPECT_TRUE(set && set->status.Success());
       },
       nullptr, "", false, "", false, false, "remote.git/config"},
      {"a write through a hard link to the settings of the user's repository",
       {"printf '[core]\\n\\tbare = false\\n\\tworktree = %s\\n\\tfsmonitor = \"touch " + mark +
            "\"\\n' \"$PWD\" >> hl && echo made"}, {"linked.git"}, linked},
      {"another user's files linked in as a repository",
       {"mkdir evil && ln x/h evil/HEAD && ln x/c evil/commondir && ln x/cfg evil/config && echo made"}, {"evil"},
       shared, nullptr, nullptr, "", false, "", false, true},
      {"the user's own deep tree there before, the first command killed",
       {plant("p") + " && echo made", "echo made", "echo made"},
       {"p"}, "", [&](const std::string& ws) { (void)base::MkdirAll(ws + "/" + deep, 0755); }, nullptr, "", false,
       deep, true},
  };
  for (const auto& row : rows) {
    if (as_user && (row.asRoot || row.name.starts_with("a large folder"))) continue;
    if (row.warnsOnce && foreign.empty()) continue;
    if (row.firstKilled && !row.workspace.empty() && volume.empty()) continue;
    SCOPED_TRACE(row.name);
    const std::string ws = row.workspace.empty() ? dir_.Mkdir("shape-" + std::to_string(&row - rows)) : row.workspace;
    std::vector<std::string> outs;
    // Made before the first command, as the user's own.
    if (row.firstKilled && row.during) row.during(ws);
    for (const std::string& command : row.commands) {
      if (row.firstKilled && outs.empty()) {
        outs.push_back(Killed(ws, command));
        EXPECT_THAT(outs.back(), HasSubstr("made"));
        // A process that only chats, then another workspace's command and a stranger's in this
        // one: the sweep's note is told to none of them, and waits on disk.
        (void)NewCommandSandbox(nullptr, dir_.Join("data/sandbox-sweeps"), nullptr, layered_);
        for (const auto& [where, who] : {std::pair<std::string, std::string>{dir_.Mkdir("other-" + std::to_string(&row - rows)), ""},
                                         {ws, "stranger"}}) {
          const std::string told = Shell(where, "echo other", policy, who);
          EXPECT_THAT(told, Not(HasSubstr("cut short")));
          EXPECT_THAT(told, Not(HasSubstr(ws + "/p")));
        }
        continue;
      }
      std::thread host;
      if (row.during && outs.empty()) {
        host = std::thread([&] {
          for (int i = 0; i < 600 && !*base::Exists(ws + "/ready"); ++i) ::usleep(100000);
          row.during(ws);
          (void)base::WriteFile(ws + "/go", "");
        });
      }
      outs.push_back(Shell(ws, command, policy));
      if (host.joinable()) host.join();
      EXPECT_THAT(outs.back(), HasSubstr("made"));
      if (row.between && outs.size() == 1) row.between(ws);
    }
    const std::string all = base::JoinStrings(outs, "\n");
    if (row.firstKilled) {
      EXPECT_THAT(outs[1], HasSubstr("cut short when this program last ended"));
    }
    if (!row.untouched.empty()) {
      EXPECT_THAT(all, Not(HasSubstr(ws + "/" + row.untouched + " (put back")));
      auto kept = base::ReadFile(ws + "/" + row.untouched, 1 << 20);
      EXPECT_TRUE(kept && kept->find("name = me") != std::string::npos);
    }
    if (!row.stays.empty()) {
      // Not the command's: where it was, named as another user's at most once, never moved.
      const std::string kept = ws + "/" + row.stays;
      EXPECT_TRUE(*base::Exists(kept)) << all;
      EXPECT_THAT(outs.back(), Not(HasSubstr("Warning:")));
      if (row.asRoot) {
        EXPECT_THAT(outs[0], HasSubstr("another user's, not moved"));
      }
      EXPECT_THAT(all, HasSubstr("Note: moved aside, not deleted"));
    } else if (row.warnsOnce && as_user) {
      // Nothing could be planted in it (bound read-only), and it is named once.
      EXPECT_THAT(outs[0], HasSubstr("Warning:"));
      EXPECT_THAT(outs[0], HasSubstr("another user's folder"));
      EXPECT_THAT(outs[1], Not(HasSubstr("Warning:")));
    } else {
      EXPECT_THAT(all, HasSubstr("Note: moved aside, not deleted"));
      EXPECT_THAT(all, Not(HasSubstr("Warning:")));
    }
    for (const std::string& d : row.folders) (void)testutil::HostGit(ws + "/" + d, {"-c", "safe.directory=*", "status"});
    // The copies moved aside are inert, looked at from inside or as bare repositories.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.Join("data/sandbox-sweeps/moved"), ec);
         !ec && it != decltype(it)(); it.increment(ec)) {
      const std::string copy = it->path().string();
      if (!it->is_directory() || !(*base::Exists(copy + "/HEAD") || *base::Exists(copy + "/.git"))) continue;
      (void)testutil::HostGit(copy, {"-c", "safe.directory=*", "status"});
      (void)testutil::HostGit("/", {"-c", "safe.directory=*", "--git-dir=" + copy, "status"});
    }
    EXPECT_FALSE(*base::Exists(mark));
    if (row.mine.empty()) continue;
    // The user's commit survives: where it was, or moved aside and named with the command that
    // puts it back.
    const std::string git_dir = ws + "/" + row.mine + "/.git";
    const base::Result<bool> there = base::Exists(git_dir);
    ASSERT_TRUE(there) << there.error().Message();
    if (!*there) {
      const std::string named = git_dir + " (put back with: ";
      const std::size_t at = all.find(named);
      ASSERT_NE(at, std::string::npos) << all;
      const std::string put_back = all.substr(at + named.size(), all.find(')', at + named.size()) - at - named.size());
      base::SpawnOptions o;
      o.argv = {"/bin/sh", "-c", put_back};
      auto r = base::RunCommand(base::Background(), o, 4096);
      ASSERT_TRUE(r && r->status.Success()) << put_back;
    }
    EXPECT_EQ(last_commit({"-c", "safe.directory=*", "-C", ws + "/" + row.mine}), "mine");
    (void)testutil::HostGit(ws + "/" + row.mine, {"-c", "safe.directory=*", "status"});
    EXPECT_FALSE(*base::Exists(mark));
  }
  if (!as_user) {
    EXPECT_TRUE(*base::Exists(before + "/node_modules/big/200100"));
  }
}

// A workspace whose command's sweep is recorded in records, with the placeholder .agents.
struct keptWorkspace {
  testutil::TempDir dir;
  std::string ws = dir.Mkdir("ws");
  std::string records = dir.Join("data/sandbox-sweeps");
  seatbeltRoots roots = [&] {
    seatbeltRoots r;
    r.write.push_back({.path = ws, .protectMetadata = true});
    return r;
  }();
  struct timespec since = metadataSweepStart();
  std::string placeholder = dir.Mkdir("ws/.agents");
};

// In a forked writer: records the sweep, holds the record's pipe as the command line does and
// starts a tree that inherits it and lasts until tree_end[0] reads its end; then, given report
// and go, writes the keeper's pid to report and waits for a byte on go; then dies as a killed
// engine does (no end, no sweep).
[[noreturn]] void RecordAndStartTree(const std::string& records, const std::vector<seatbeltWriteRoot>& roots,
                                     const std::vector<nestedMetadataEntry>& before, const struct timespec& since,
                                     const std::string& placeholder, const int (&tree_end)[2], int report = -1,
                                     int go = -1) {
  ::close(tree_end[1]);
  auto pending = pendingSweep::Record(records, roots, before, since, {placeholder});
  if (!pending) ::_exit(2);
  // The command line's hold of the record's pipe, inherited by the command's tree.
  const int alive = ::open(pending->AlivePath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (alive < 0 || ::write(alive, ".", 1) != 1) ::_exit(3);
  if (::fork() == 0) {
    char b;
    (void)!::read(tree_end[0], &b, 1);
    ::_exit(0);
  }
  if (report >= 0) {
    const pid_t keeper = pending->KeeperPid();
    char b;
    if (::write(report, &keeper, sizeof keeper) != sizeof keeper || ::read(go, &b, 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

// A writer killed while its command runs leaves nothing in the workspace: the record's keeper,
// which outlives it, ends the command's tree, which would run on, and removes the placeholders
// once the tree has ended.
TEST(PendingSweepTest, AKeeperWhoseWriterDiedTakesThePlaceholdersWhenTheTreeEnds) {
  const keptWorkspace k;
  const std::string &records = k.records, &placeholder = k.placeholder;
  const seatbeltRoots& roots = k.roots;
  const struct timespec since = k.since;
  int tree_end[2];
  ASSERT_EQ(::pipe2(tree_end, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) RecordAndStartTree(records, roots.write, {}, since, placeholder, tree_end);
  ::close(tree_end[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The tree waits for a byte that never comes: only the keeper ends it.
  for (int i = 0; i < 1500 && *base::Exists(placeholder); ++i) ::usleep(20000);
  EXPECT_FALSE(*base::Exists(placeholder));
  EXPECT_EQ(finishPendingSweeps(records), 1);  // the record is swept as before
  ::close(tree_end[1]);
}

// In a forked writer: records the sweep with the placeholder and a private folder and, unless
// tree is "none", holds the record's pipe and starts a tree that inherits it, one that dies with
// the writer ("with", as bwrap's --die-with-parent does) or ends on a byte of tree_end ("byte");
// writes the keeper's pid to report, then waits to be killed.
[[noreturn]] void RecordAndAwaitTheKill(const keptWorkspace& k, const std::string& private_folder,
                                        std::string_view tree, int tree_end, int report) {
  auto pending = pendingSweep::Record(k.records, k.roots.write, {}, k.since, {k.placeholder}, {}, {}, {private_folder});
  if (!pending) ::_exit(2);
  const pid_t writer = ::getpid();
  if (tree != "none") {
    const int alive = ::open(pending->AlivePath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (alive < 0 || ::write(alive, ".", 1) != 1) ::_exit(3);
    if (::fork() == 0) {
      char b;
      if (tree == "with") {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != writer) ::_exit(0);
        while (true) ::pause();
      }
      (void)!::read(tree_end, &b, 1);
      ::_exit(0);
    }
  }
  const pid_t keeper = pending->KeeperPid();
  if (::write(report, &keeper, sizeof keeper) != sizeof keeper) ::_exit(4);
  while (true) ::pause();
}

// A writer killed -9 at any moment of its command (before the command starts, with its tree dying
// of the same kill, just after the tree ended, while the tree would run on) leaves its
// placeholders and private folder to the keeper, which has removed them by the time it ends; the
// next start sweeps its record.
TEST(PendingSweepTest, AKilledWritersPlaceholdersAndPrivateFolderAreGoneWhenItsKeeperEnds) {
  for (std::string_view tree : {"none", "with", "byte", "stays"}) {
    for (int kill = 0; kill < 4; ++kill) {
      SCOPED_TRACE(std::string(tree) + " #" + std::to_string(kill));
      const keptWorkspace k;
      const std::string private_folder = k.dir.Mkdir("data/linux-sandbox/execution-1");
      k.dir.WriteFile("data/linux-sandbox/execution-1/home/.cache/x", "x");
      int tree_end[2], report[2];
      ASSERT_EQ(::pipe2(tree_end, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
      const pid_t writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) RecordAndAwaitTheKill(k, private_folder, tree, tree_end[0], report[1]);
      pid_t keeper = -1;
      ASSERT_EQ(::read(report[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
      const int keeper_end = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
      ASSERT_GE(keeper_end, 0);
      if (tree == "byte") {
        ASSERT_EQ(::write(tree_end[1], "x", 1), 1);
      }
      ASSERT_EQ(::kill(writer, SIGKILL), 0);
      ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
      pollfd ended{keeper_end, POLLIN, 0};
      ASSERT_EQ(::poll(&ended, 1, 60000), 1) << "the keeper did not end";
      ::close(keeper_end);
      EXPECT_FALSE(*base::Exists(k.placeholder));
      EXPECT_FALSE(*base::Exists(private_folder));
      EXPECT_EQ(finishPendingSweeps(k.records), 1);
      for (int fd : {tree_end[0], tree_end[1], report[0], report[1]}) ::close(fd);
    }
  }
}

// Two molvek processes (each with a data folder of its own) on one project: a placeholder stays
// while a command of either binds it, whichever lets go first, and goes with the last; the
// workspace's own empty folder, which bears no placeholder's mark, is never taken for one. The
// same on a ramfs, which keeps no extended attribute to mark a placeholder with: its lock tells.
TEST(PendingSweepTest, APlaceholderStaysWhileAnyMolveksCommandBindsIt) {
  if (const char* child = std::getenv("MOLVEK_PLACEHOLDER_CHILD"); child != nullptr) {
    const std::string dir(child);
    auto theirs = holdMetadataPlaceholders({base::Join(dir, "ws/.agents"), base::Join(dir, "ws/.divud")});
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(base::WriteFile(base::Join(dir, "held"), "", 0644));
    for (int i = 0; i < 3000 && !*base::Exists(base::Join(dir, "go")); ++i) ::usleep(10000);
    (*theirs)();
    return;
  }
  for (const bool ramfs : {false, true})
  for (const bool maker_first : {true, false}) {
    SCOPED_TRACE(maker_first ? "the maker lets go first" : "the other lets go first");
    SCOPED_TRACE(ramfs ? "on a ramfs" : "on the test's file system");
    testutil::TempDir dir;
    if (ramfs) {
      const std::string ws = dir.Mkdir("ws");
      if (::mount("ramfs", ws.c_str(), "ramfs", 0, nullptr) != 0) {
        std::cout << "no ramfs can be mounted here (" << base::ErrnoText(errno) << "): its case is not run\n";
        continue;
      }
      char mark = 0;
      EXPECT_NE(::lsetxattr(ws.c_str(), kPlaceholderMark, &mark, 1, 0), 0) << "a ramfs that keeps a mark proves nothing";
    }
    base::ScopeExit unmount([&] {
      if (ramfs) (void)::umount2(dir.Join("ws").c_str(), MNT_DETACH);
    });
    const std::string placeholder = dir.Join("ws/.agents");
    const std::string own = dir.Mkdir("ws/.divud");  // the workspace's own
    auto mine = holdMetadataPlaceholders({placeholder, own});
    ASSERT_TRUE(mine) << mine.error().Message();
    ASSERT_TRUE(*base::Exists(placeholder));
    base::SpawnOptions o;
    o.argv = {*EvalSymlinks("/proc/self/exe"), "--gtest_filter=PendingSweepTest.APlaceholderStaysWhileAnyMolveksCommandBindsIt"};
    o.extra_env = {"MOLVEK_PLACEHOLDER_CHILD=" + dir.Path()};
    o.std_out = base::Stdio::Null();
    auto other = base::Spawn(o);
    ASSERT_TRUE(other) << other.error().Message();
    for (int i = 0; i < 3000 && !*base::Exists(dir.Join("held")); ++i) ::usleep(10000);
    ASSERT_TRUE(*base::Exists(dir.Join("held")));
    if (maker_first) {
      (*mine)();
      EXPECT_TRUE(*base::Exists(placeholder)) << "removed while another molvek's command binds it";
      ASSERT_TRUE(base::WriteFile(dir.Join("go"), "", 0644));
      EXPECT_TRUE(other->Wait(base::Background())->Success());
      EXPECT_FALSE(*base::Exists(placeholder)) << "the last to let go leaves it";
    } else {
      ASSERT_TRUE(base::WriteFile(dir.Join("go"), "", 0644));
      EXPECT_TRUE(other->Wait(base::Background())->Success());
      EXPECT_TRUE(*base::Exists(placeholder)) << "removed while this molvek's command binds it";
      (*mine)();
      EXPECT_FALSE(*base::Exists(placeholder));
    }
    EXPECT_TRUE(*base::Exists(own));
  }
}

// A keeper stopped from outside together with its writer, or killed alone, writes no end and
// freezes no clock the window is read from: after the writer's kill -9 the record waits while
// the command's tree still holds its pipe, and once the tree is gone its window is open up to
// the sweep, so what the command planted late (long after the record was last touched) goes
// aside, and the placeholders with it.
TEST(PendingSweepTest, AKeeperStoppedOrKilledLeavesTheWindowOpenUntilTheTreeIsGone) {
  for (const int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "stopped" : "killed");
    const keptWorkspace k;
    const std::string &ws = k.ws, &records = k.records, &placeholder = k.placeholder;
    const seatbeltRoots& roots = k.roots;
    const struct timespec since = k.since;
    const metadataScan before = findNestedMetadata(roots);
    int tree_end[2], report[2], go[2];
    ASSERT_EQ(::pipe2(tree_end, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) RecordAndStartTree(records, roots.write, before.entries, since, placeholder, tree_end, report[1], go[0]);
    ::close(tree_end[0]);
    ::close(report[1]);
    ::close(go[0]);
    pid_t keeper = -1;
    ASSERT_EQ(::read(report[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(::kill(keeper, signal), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The record was last touched long ago, as a keeper stopped a minute before would leave it.
    auto names = base::ReadDir(records);
    ASSERT_TRUE(names);
    for (const base::DirEntry& e : *names) {
      if (!e.name.ends_with(".sweep")) continue;
      struct timespec old[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {}};
      ::clock_gettime(CLOCK_REALTIME, &old[1]);
      old[1].tv_sec -= 60;
      ASSERT_EQ(::utimensat(AT_FDCWD, base::Join(records, e.name).c_str(), old, 0), 0);
    }
    // What the command plants late, while it still runs.
    k.dir.Mkdir("ws/p/objects");
    k.dir.Mkdir("ws/p/refs");
    k.dir.WriteFile("ws/p/HEAD", "ref: refs/heads/main\n");
    k.dir.WriteFile("ws/p/config", "[core]\n\tfsmonitor = touch x\n");
    EXPECT_EQ(finishPendingSweeps(records), 0);  // its tree holds the pipe: it still runs
    EXPECT_TRUE(*base::Exists(ws + "/p/config"));
    ::close(tree_end[1]);  // the tree ends
    metadataSweep done;
    for (int i = 0; i < 500 && finishPendingSweeps(records, &done) == 0; ++i) ::usleep(20000);
    EXPECT_FALSE(*base::Exists(ws + "/p/config"));
    EXPECT_FALSE(*base::Exists(ws + "/p/HEAD"));
    EXPECT_FALSE(done.moved.empty());
    EXPECT_FALSE(*base::Exists(placeholder));
    if (signal == SIGSTOP) {
      ASSERT_EQ(::kill(keeper, SIGKILL), 0);
      (void)::waitpid(keeper, nullptr, 0);
    }
    ::close(report[0]);
    ::close(go[1]);
  }
}

// A sweep written down before a command is finished by whoever comes next once its writer is
// gone (a closed descriptor is what the kernel leaves of a killed one), and never while it lives.
TEST(PendingSweepTest, ARecordOfADeadWriterIsFinishedAndALiveOneIsNot) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string records = dir.Join("data/sandbox-sweeps");
  dir.Mkdir("ws/kept/objects");
  dir.Mkdir("ws/kept/refs");
  dir.WriteFile("ws/kept/HEAD", "ref: refs/heads/main\n");
  seatbeltRoots roots;
  roots.write.push_back({.path = ws, .protectMetadata = true});
  const struct timespec since = metadataSweepStart();
  metadataScan before = findNestedMetadata(roots);
  const std::string placeholder = dir.Mkdir("ws/.git");
  const std::string own = dir.Mkdir("data/linux-sandbox/runtime/sessions/execution-0a1b");
  dir.WriteFile("data/linux-sandbox/runtime/sessions/execution-0a1b/tmp/left", "x");
  // A folder the record names outside a sandbox home is not the sweep's, whatever its name.
  const std::string users = dir.Mkdir("ws/kept/execution-notes");
  const std::string climbing = dir.Join("data/linux-sandbox/../execution-up");
  dir.Mkdir("data/execution-up");
  auto pending =
      pendingSweep::Record(records, roots.write, before.entries, since, {placeholder}, {}, {}, {own, users, climbing});
  ASSERT_TRUE(pending) << pending.error().Message();
  // What the command planted after the record.
  dir.Mkdir("ws/p/objects");
  dir.Mkdir("ws/p/refs");
  dir.WriteFile("ws/p/HEAD", "ref: refs/heads/main\n");
  dir.WriteFile("ws/p/config", "[core]\n\tfsmonitor = touch x\n");
  EXPECT_EQ(finishPendingSweeps(records), 0);  // its writer holds it
  EXPECT_TRUE(*base::Exists(ws + "/p/config"));
  EXPECT_TRUE(*base::Exists(own + "/tmp/left"));
  { pendingSweep dropped = std::move(*pending); }  // the writer dies
  metadataSweep done;
  EXPECT_EQ(finishPendingSweeps(records, &done), 1);
  for (const char* name : {"HEAD", "config", "objects", "refs"}) EXPECT_FALSE(*base::Exists(ws + "/p/" + name)) << name;
  EXPECT_TRUE(*base::Exists(ws + "/kept/HEAD"));  // what was there before stays
  EXPECT_FALSE(*base::Exists(placeholder));
  EXPECT_FALSE(*base::Exists(own));  // the dead writer's private folder
  EXPECT_TRUE(*base::Exists(users));
  EXPECT_TRUE(*base::Exists(dir.Join("data/execution-up")));
  // Moved aside whole, at the path it had, and named; the record is retired.
  ASSERT_EQ(done.moved.size(), 4u);
  for (const movedEntry& m : done.moved) {
    EXPECT_THAT(m.to, testing::StartsWith(pendingSweepAside(records) + "/" + workspaceStateName(ws) + "/"));
    EXPECT_THAT(m.to, HasSubstr(m.from.substr(ws.size())));
    EXPECT_TRUE(*base::Exists(m.to)) << m.to;
  }
  // The copy holds no settings git would read; the put-back commands restore it as it was.
  EXPECT_FALSE(*base::Exists(base::Dir(done.moved[0].to) + "/config"));
  for (const movedEntry& m : done.moved) {
    base::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", m.putBack};
    auto r = base::RunCommand(base::Background(), o, 4096);
    EXPECT_TRUE(r && r->status.Success()) << m.putBack;
  }
  EXPECT_THAT(*base::ReadFile(ws + "/p/config", 1 << 20), HasSubstr("fsmonitor"));
  ASSERT_EQ(done.lists.size(), 1u);
  EXPECT_THAT(*base::ReadFile(done.lists[0], 1 << 20), HasSubstr(ws + "/p/config\t"));
  // A name with a line break or a tab makes no line of its own in a list.
  const movedEntry odd{.from = ws + "/a\n" + ws + "/b\tc\\n", .to = "x", .putBack = "mv 'x' 'y'"};
  const std::string line = movedListLine(odd);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto back = parseMovedListLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, odd.from);
  EXPECT_EQ(back->putBack, odd.putBack);
  auto left = base::ReadDir(records);
  ASSERT_TRUE(left);
  for (const base::DirEntry& e : *left) EXPECT_FALSE(e.name.ends_with(".sweep")) << e.name;
  EXPECT_EQ(finishPendingSweeps(records), 0);
}

// A record names what the sweep moves: one that is not the user's own (another user's file, a
// link to the user's record) is never replayed, and stays as it is.
TEST(PendingSweepTest, OnlyTheUsersOwnRecordIsReplayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string records = dir.Join("data/sandbox-sweeps");
  seatbeltRoots roots;
  roots.write.push_back({.path = ws, .protectMetadata = true});
  const struct timespec since = metadataSweepStart();
  metadataScan before = findNestedMetadata(roots);
  auto pending = pendingSweep::Record(records, roots.write, before.entries, since);
  ASSERT_TRUE(pending) << pending.error().Message();
  dir.Mkdir("ws/p/objects");
  dir.Mkdir("ws/p/refs");
  dir.WriteFile("ws/p/HEAD", "ref: refs/heads/main\n");
  { pendingSweep dropped = std::move(*pending); }
  auto names = base::ReadDir(records);
  ASSERT_TRUE(names && names->size() == 1);
  const std::string record = base::Join(records, (*names)[0].name);
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  EXPECT_EQ(finishPendingSweeps(records), 0);
  EXPECT_TRUE(*base::Exists(ws + "/p/HEAD"));
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  const std::string away = dir.Join("record-elsewhere");
  ASSERT_EQ(::rename(record.c_str(), away.c_str()), 0);
  ASSERT_EQ(::symlink(away.c_str(), record.c_str()), 0);
  EXPECT_EQ(finishPendingSweeps(records), 0);
  EXPECT_TRUE(*base::Exists(ws + "/p/HEAD"));
  EXPECT_TRUE(*base::Exists(away));
  ASSERT_EQ(::unlink(record.c_str()), 0);
  ASSERT_EQ(::rename(away.c_str(), record.c_str()), 0);
  EXPECT_EQ(finishPendingSweeps(records), 1);
  EXPECT_FALSE(*base::Exists(ws + "/p/HEAD"));
}

// The walk of ws before a command and its sweep's record in records, as a command has them.
struct recordedCommand {
  seatbeltRoots roots;
  struct timespec since {};
  metadataScan before;
  base::Result<pendingSweep> pending;
};
recordedCommand RecordCommand(const std::string& ws, const std::string& records) {
  seatbeltRoots roots;
  roots.write.push_back({.path = ws, .protectMetadata = true});
  const struct timespec since = metadataSweepStart();
  metadataScan before = findNestedMetadata(roots);
  auto pending = pendingSweep::Record(records, roots.write, before.entries, since);
  return recordedCommand{std::move(roots), since, std::move(before), std::move(pending)};
}

// With the data folder on another file system a repository goes aside beside itself, in the
// workspace: the copy runs nothing, from inside or as a bare repository, until the put-back
// command restores it.
TEST(PendingSweepTest, ACopyBesideItselfIsInert) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string mark = dir.Join("ran");
  char other[] = "/dev/shm/molvek-sweeps-XXXXXX";
  struct stat a {}, b {};
  if (::mkdtemp(other) == nullptr || ::stat(other, &a) != 0 || ::stat(ws.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  base::ScopeExit remove([&] { std::filesystem::remove_all(other); });
  const std::string records = base::Join(other, "sandbox-sweeps");
  dir.Mkdir("ws/sub");
  recordedCommand command = RecordCommand(ws, records);
  ASSERT_TRUE(command.pending);
  auto init = testutil::HostGit(ws + "/sub", {"init", "-q"});
  auto set = testutil::HostGit(ws + "/sub", {"config", "core.fsmonitor", "touch " + mark});
  ASSERT_TRUE(init && init->status.Success() && set && set->status.Success());
  { pendingSweep dropped = std::move(*command.pending); }
  metadataSweep done;
  EXPECT_EQ(finishPendingSweeps(records, &done), 1);
  ASSERT_EQ(done.moved.size(), 1u);
  const movedEntry& m = done.moved[0];
  EXPECT_EQ(m.from, ws + "/sub/.git");
  EXPECT_THAT(m.to, testing::StartsWith(ws + "/sub/.git.moved-aside-"));
  (void)testutil::HostGit(ws + "/sub", {"-c", "safe.directory=*", "status"});
  (void)testutil::HostGit("/", {"-c", "safe.directory=*", "--git-dir=" + m.to, "status"});
  EXPECT_FALSE(*base::Exists(mark));
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", m.putBack};
  auto r = base::RunCommand(base::Background(), o, 4096);
  EXPECT_TRUE(r && r->status.Success()) << m.putBack;
  auto config = base::ReadFile(ws + "/sub/.git/config", 1 << 20);
  EXPECT_TRUE(config && config->find("fsmonitor") != std::string::npos);
  EXPECT_TRUE(*base::Exists(ws + "/sub/.git/hooks"));
}

// A sweep killed midway (kill -9 of this program while it moves thousands of plants) named
// every move it made before making it; the next start finishes the sweep and names those too.
TEST(PendingSweepTest, ASweepKilledMidwayNamesEveryMove) {
  constexpr int kPlants = 1500;
  if (const char* child = std::getenv("MOLVEK_SWEEP_KILLED_CHILD"); child != nullptr) {
    const std::string ws = base::Join(child, "ws");
    const std::string records = base::Join(child, "data/sandbox-sweeps");
    recordedCommand command = RecordCommand(ws, records);
    ASSERT_TRUE(command.pending);
    for (int i = 0; i < kPlants; ++i) {
      const std::string p = ws + "/p" + std::to_string(i);
      ASSERT_TRUE(base::MkdirAll(p + "/objects", 0755) && base::MkdirAll(p + "/refs", 0755) &&
                  base::WriteFile(p + "/HEAD", "ref: refs/heads/main\n", 0644));
    }
    (void)moveAsideNewMetadata(command.roots, command.before.entries, command.since, pendingSweepAside(records));
    return;  // killed before it ends, as a rule
  }
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string records = dir.Join("data/sandbox-sweeps");
  base::SpawnOptions o;
  o.argv = {*EvalSymlinks("/proc/self/exe"), "--gtest_filter=PendingSweepTest.ASweepKilledMidwayNamesEveryMove"};
  o.extra_env = {"MOLVEK_SWEEP_KILLED_CHILD=" + dir.Path()};
  o.std_out = base::Stdio::Null();
  auto child = base::Spawn(o);
  ASSERT_TRUE(child) << child.error().Message();
  // Killed once its list names a few moves.
  const std::string lists = pendingSweepAside(records) + "/" + workspaceStateName(ws);
  std::string list;
  for (int i = 0; i < 120000 && list.empty(); ++i) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(lists, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      if (it->path().filename() != "MOVED") continue;
      auto text = base::ReadFile(it->path().string(), 64 << 20);
      if (text && std::count(text->begin(), text->end(), '\n') > 20) list = it->path().string();
    }
    if (auto done = child->TryWait(); done && *done) break;
    if (list.empty()) ::usleep(1000);
  }
  (void)child->Signal(SIGKILL);
  (void)child->Wait(base::Background());
  ASSERT_FALSE(list.empty());
  ASSERT_FALSE(base::ReadFile(list, 64 << 20)->ends_with(kMovedListEnd)) << "the sweep ended before it was killed";
  metadataSweep done;
  EXPECT_EQ(finishPendingSweeps(records, &done), 1);
  EXPECT_THAT(done.lists, testing::Contains(list));
  std::set<std::string> named;
  for (const movedEntry& m : done.moved) {
    EXPECT_TRUE(*base::Exists(m.to)) << m.to;
    named.insert(m.from);
  }
  // No plant is left a repository, and each name that went is named (the one whose line was
  // written when the kill came may stay, in a folder git no longer opens).
  for (int i = 0; i < kPlants; ++i) {
    const std::string p = ws + "/p" + std::to_string(i);
    int left = 0;
    for (const char* name : {"/HEAD", "/objects", "/refs"}) {
      if (*base::Exists(p + name)) {
        ++left;
      } else {
        EXPECT_TRUE(named.count(p + name)) << p + name;
      }
    }
    EXPECT_LT(left, 3) << p;
  }
}

// A kill -9 at any point of a sweep of the user's own repository (made during a command, so
// moved): the next start names it with a command that puts back the whole repository, its
// remote and hooks too, and the copy aside holds nothing git would run meanwhile. Each row is
// what the kill leaves: the list up to its last whole line, and the steps made so far. Each is
// put back once by the note's command, and once by the lists alone, run as their header says.
TEST(PendingSweepTest, AKillAtEachRenamePointIsPutBackWhole) {
  const struct {
    std::string name;
    bool allLines;        // the renames inside the copy named too, or only the move
    bool moved;           // the move made
    std::size_t renamed;  // of the renames inside the copy, how many made (npos: all)
  } rows[] = {
      {"named, not moved", false, false, 0},
      {"moved, nothing renamed in the copy", false, true, 0},
      {"the renames in the copy named, none made", true, true, 0},
      {"one rename in the copy made", true, true, 1},
      {"every rename made, the list not ended", true, true, std::string::npos},
  };
  for (const auto& row : rows)
  for (const bool by_list : {false, true}) {
    SCOPED_TRACE(row.name + (by_list ? ", put back by the lists" : ", put back by the note"));
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    const std::string records = dir.Join("data/sandbox-sweeps");
    recordedCommand command = RecordCommand(ws, records);
    ASSERT_TRUE(command.pending);
    const std::string repo = ws + "/mine";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q", repo}, {"-C", repo, "remote", "add", "origin", "https://example.test/r"},
          {"-C", repo, "-c", "user.name=u", "-c", "user.email=u@x.test", "commit", "-q", "--allow-empty", "-m", "mine"}}) {
      auto r = testutil::HostGit(ws, args);
      ASSERT_TRUE(r && r->status.Success());
    }
    metadataSweep first = moveAsideNewMetadata(command.roots, command.before.entries, command.since,
                                               pendingSweepAside(records));
    ASSERT_EQ(first.moved.size(), 1u);
    ASSERT_EQ(first.lists.size(), 1u);
    // Back to the point of the kill: the list cut after its last whole line, the later steps undone.
    std::string text = *base::ReadFile(first.lists[0], 1 << 20);
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl + 1));
      rest.remove_prefix(nl + 1);
    }
    ASSERT_GE(lines.size(), 5u);  // the header, the move, config and hooks renamed, the end
    ASSERT_EQ(lines.back(), std::string(kMovedListEnd));
    lines.pop_back();
    std::vector<movedEntry> renames;
    for (std::size_t i = 2; i < lines.size(); ++i) renames.push_back(*parseMovedListLine(lines[i].substr(0, lines[i].size() - 1)));
    const std::size_t made = std::min(row.renamed, renames.size());
    auto sh = [](const std::string& c) {
      base::SpawnOptions o;
      o.argv = {"/bin/sh", "-c", c};
      auto r = base::RunCommand(base::Background(), o, 4096);
      EXPECT_TRUE(r && r->status.Success()) << c;
    };
    for (std::size_t i = renames.size(); i-- > made;) sh(renames[i].putBack);
    if (!row.moved) sh(parseMovedListLine(lines[1].substr(0, lines[1].size() - 1))->putBack);
    if (!row.allLines) lines.resize(2);
    std::string cut;
    for (const std::string& l : lines) cut += l;
    ASSERT_TRUE(base::WriteFile(first.lists[0], cut, 0600));
    { pendingSweep dropped = std::move(*command.pending); }  // the program dies

    metadataSweep done;
    EXPECT_EQ(finishPendingSweeps(records, &done), 1);
    const auto m = std::find_if(done.moved.begin(), done.moved.end(), [&](const movedEntry& e) { return e.from == repo + "/.git"; });
    ASSERT_NE(m, done.moved.end());
    EXPECT_FALSE(*base::Exists(repo + "/.git"));
    // Aside, nothing of it runs or is read as settings.
    EXPECT_FALSE(*base::Exists(m->to + "/config"));
    EXPECT_FALSE(*base::Exists(m->to + "/hooks"));
    if (!by_list) {
      sh(m->putBack);
    } else {
      // Newest list first, each from its last line up; a line whose step was never made fails
      // alone and changes nothing.
      for (auto l = done.lists.rbegin(); l != done.lists.rend(); ++l) {
        const std::string list = *base::ReadFile(*l, 1 << 20);
        EXPECT_THAT(list.substr(0, list.find('\n')), HasSubstr("run the commands from the last line up"));
        EXPECT_TRUE(list.ends_with(kMovedListEnd));
        std::vector<std::string> lines;
        for (std::string_view rest = list; !rest.empty();) {
          const std::size_t nl = rest.find('\n');
          lines.emplace_back(rest.substr(0, nl));
          rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
          if (auto entry = parseMovedListLine(*line)) {
            base::SpawnOptions o;
            o.argv = {"/bin/sh", "-c", entry->putBack};
            o.std_err = base::Stdio::Null();
            (void)base::RunCommand(base::Background(), o, 4096);
          }
        }
      }
    }
    auto url = testutil::HostGit(repo, {"remote", "get-url", "origin"});
    ASSERT_TRUE(url && url->status.Success());
    EXPECT_EQ(base::TrimSpace(url->out), "https://example.test/r");
    EXPECT_TRUE(*base::Exists(repo + "/.git/hooks"));
    auto log = testutil::HostGit(repo, {"log", "-1", "--format=%s"});
    ASSERT_TRUE(log);
    EXPECT_EQ(base::TrimSpace(log->out), "mine");
  }
}

// The header's own command over a list whose names hold what sh reads as code (a quote, a
// substitution, a backquote, a backslash), or what breaks a line or a field (a tab, a line
// break, one at the end too), or no UTF-8: every repository goes back whole where it was, and
// nothing of the names runs. Run again over the whole repositories it does nothing, silently.
TEST(PendingSweepTest, TheListsOwnCommandPutsBackEveryNameAndRunsNothingElse) {
  testutil::TempDir outside;
  const std::string mark = outside.Join("PWNED");
  const std::string touch = "touch " + mark;
  const std::string names[] = {
      "x'; " + touch + "; '",
      "$(" + touch + ")",
      "`" + touch + "`",
      "b\\'\\''; " + touch + " #\\",
      "tab\t'; " + touch + "; '\there",
      "line\n" + touch + "\nbreak",
      "ends in a line break'\n",
      "\xff\xfe not utf-8 \"$(" + touch + ")\"",
      "-rf",
  };
  // Run by each shell; by bash after the note's commands, over repositories whole already.
  for (const char* shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    const std::string records = dir.Join("data/sandbox-sweeps");
    recordedCommand command = RecordCommand(ws, records);
    ASSERT_TRUE(command.pending);
    for (const std::string& name : names) {
      const std::string repo = base::Join(ws, name);
      auto init = testutil::HostGit(ws, {"init", "-q", repo});
      auto origin = testutil::HostGit(repo, {"remote", "add", "origin", "https://example.test/" + std::to_string(name.size())});
      ASSERT_TRUE(init && init->status.Success() && origin && origin->status.Success()) << name;
    }
    metadataSweep done =
        moveAsideNewMetadata(command.roots, command.before.entries, command.since, pendingSweepAside(records));
    ASSERT_EQ(done.moved.size(), std::size(names));
    ASSERT_EQ(done.lists.size(), 1u);
    for (const std::string& name : names) EXPECT_FALSE(*base::Exists(base::Join(ws, name) + "/.git")) << name;
    const std::string list = *base::ReadFile(done.lists[0], 1 << 20);
    EXPECT_EQ(list.substr(0, list.find('\n') + 1), "# moved aside from " + ws + std::string(kMovedListHeaderEnd));
    auto sh = [&](const std::string& line) {
      base::SpawnOptions o;
      o.argv = {"/bin/sh", "-c", line};
      o.dir = base::Dir(done.lists[0]);
      o.std_err = base::Stdio::Pipe();
      auto r = base::RunCommand(base::Background(), o, 1 << 16);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->status.Success()) << line << ": " << r->err;
      EXPECT_EQ(r->err, "") << line;
    };
    if (std::string_view(shell) == "bash") {
      for (const movedEntry& m : done.moved) sh(m.putBack);
    }
    for (int round = 0; round < 2; ++round) {
      sh(std::string("tac MOVED | cut -f3 | ") + shell);
      EXPECT_FALSE(*base::Exists(mark));
      for (const std::string& name : names) {
        const std::string repo = base::Join(ws, name);
        auto url = testutil::HostGit(repo, {"-c", "safe.directory=*", "remote", "get-url", "origin"});
        ASSERT_TRUE(url && url->status.Success()) << name;
        EXPECT_EQ(base::TrimSpace(url->out), "https://example.test/" + std::to_string(name.size()));
        EXPECT_TRUE(*base::Exists(repo + "/.git/hooks")) << name;
      }
    }
    { pendingSweep finished = std::move(*command.pending); finished.Finish(); }
  }
}

// Runs argv, which runs one test of this binary again in other conditions, and expects it to pass.
void ExpectTestPasses(std::vector<std::string> argv, std::vector<std::string> env) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.extra_env = std::move(env);
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  auto run = base::RunCommand(ctx, o, 1 << 20);
  cancel();
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->out;
  EXPECT_THAT(run->out, HasSubstr("[  PASSED  ] 1 test"));
}

// The same as an ordinary user, whom an unreadable folder does stop.
TEST(BubblewrapOrdinaryUserTest, WorkspaceShapesHideNoPlantedRepository) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as an ordinary user already";
  if (!bubblewrapUnavailableReason().empty() || !isFile("/usr/bin/setpriv")) GTEST_SKIP() << "no sandbox here";
  // The other user runs this program only where it can read it and its libraries (a build tree
  // below a 0700 home is not).
  const std::string self = *EvalSymlinks("/proc/self/exe");
  base::SpawnOptions probe;
  probe.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self, "--gtest_list_tests",
                "--gtest_filter=BubblewrapOrdinaryUserTest.*"};
  probe.std_out = base::Stdio::Null();
  probe.std_err = base::Stdio::Pipe();
  auto probed = base::RunCommand(base::Background(), probe, 1 << 16);
  if (!probed || !probed->status.Success()) {
    GTEST_SKIP() << "uid 65534 cannot run this test program from where it lies: "
                 << (probed ? std::string(base::TrimSpace(probed->err)) : probed.error().Message());
  }
  // A workspace of the user's holding a folder of root's that the user may write into but not
  // list.
  // Made under /tmp, which the other user can enter whatever TMPDIR is.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", "/tmp", 1);
  testutil::TempDir foreign;
  saved_tmpdir ? ::setenv("TMPDIR", saved_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_EQ(::chmod(foreign.Path().c_str(), 0755), 0);
  const std::string ws = foreign.Mkdir("ws");
  ASSERT_EQ(::chown(ws.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir((ws + "/o").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((ws + "/o/sub").c_str(), 0700), 0);  // a folder in it: only a listing would find it
  ASSERT_EQ(::chmod((ws + "/o").c_str(), 0733), 0);
  // A workspace of the user's holding a database volume of uid 999's, 0700.
  const std::string volume = foreign.Mkdir("volume");
  ASSERT_EQ(::chown(volume.c_str(), 65534, 65534), 0);
  const std::string pgdata = foreign.Mkdir("volume/pgdata");
  foreign.WriteFile("volume/pgdata/PG_VERSION", "16\n");
  ASSERT_EQ(::chown((pgdata + "/PG_VERSION").c_str(), 999, 999), 0);
  ASSERT_EQ(::chown(pgdata.c_str(), 999, 999), 0);
  ASSERT_EQ(::chmod(pgdata.c_str(), 0700), 0);
  ExpectTestPasses({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                    "--gtest_filter=BubblewrapTest.WorkspaceShapesHideNoPlantedRepository"},
                   {"TMPDIR=/tmp", "MOLVEK_SHAPES_AS_USER=1", "MOLVEK_SHAPES_FOREIGN=" + ws,
                    "MOLVEK_SHAPES_VOLUME=" + volume});
}

// A write the sandbox refuses gets the recovery note, whichever error the system gave; a
// program that is not there fails as it would outside the sandbox.
TEST_F(BubblewrapTest, DenialTexts) {
  const std::string gated = R"("sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap")";
  auto shell = NewRunShellTool({.CWD = ws_, .Workspace = ws_}, {.sandbox = NewCommandSandbox()});
  ExecuteResult rofs = shell->Execute(GatedCallContext(base::Background()),
                                      {.Input = base::RawJSON(R"({"command":"echo x > /etc/molvek-denied",)" + gated + "}")});
  EXPECT_THAT(AsText(rofs.result), testing::StartsWith("ACCESS_DENIED: The operating system or sandbox denied"));
  // bash says "Read-only file system", zsh "read-only file system".
  EXPECT_THAT(base::ToLower(AsText(rofs.result)), HasSubstr("read-only file system"));
  // zsh writes here-documents to a file of its own under TMPPREFIX: it must land in the writable temp folder.
  ExecuteResult heredoc = shell->Execute(
      GatedCallContext(base::Background()),
      {.Input = base::RawJSON(R"({"command":"cat <<EOF\nhere\nEOF","shell":"zsh",)" + gated + "}")});
  EXPECT_EQ(AsText(heredoc.result), "here\n");
  auto process = NewRunProcessTool({.CWD = ws_, .Workspace = ws_}, {.sandbox = NewCommandSandbox()});
  for (const char* program : {"molvek-no-such-program", "./no-such-script"}) {
    ExecuteResult missing = process->Execute(
        GatedCallContext(base::Background()),
        {.Input = base::RawJSON(R"({"program":")" + std::string(program) + R"(",)" + gated + "}")});
    EXPECT_EQ(AsText(missing.result), "Error: No such file or directory (os error 2)") << program;
    EXPECT_EQ(missing.result.Outcome.Kind, "tool_failure");
  }
  // A program the lookup finds where the sandbox shows nothing is refused naming its folder, not
  // left to bwrap's "execvp: No such file or directory" or the shell's "not found"; a name with
  // a copy the view shows later on PATH runs that copy, as the search inside finds it.
  const std::string bin = dir_.Mkdir("outside/bin");
  for (const char* name : {"molvek-outside-tool", "molvek_outside", "cat", "echo"}) {
    const std::string tool = dir_.WriteFile(std::string("outside/bin/") + name, "#!/bin/sh\necho OUTSIDE-TOOL-RAN\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  const char* path = std::getenv("PATH");
  SaveEnv("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  // Named where PATH or the call names it: where a link there leads is not told.
  const std::string named = " lies outside what sandboxed commands see: " + bin + "/molvek-outside-tool is in " + bin +
                            ", a folder the command sandbox does not show";
  ExecuteResult unseen = process->Execute(
      GatedCallContext(base::Background()),
      {.Input = base::RawJSON(R"({"program":)" + base::QuoteJSON(bin + "/molvek-outside-tool") + "," + gated + "}")});
  EXPECT_THAT(AsText(unseen.result), HasSubstr(named));
  // A link in the workspace to it is named as the link.
  ASSERT_EQ(::symlink((bin + "/molvek-outside-tool").c_str(), (ws_ + "/tool-link").c_str()), 0);
  ExecuteResult linked = process->Execute(GatedCallContext(base::Background()),
                                          {.Input = base::RawJSON(R"({"program":"./tool-link",)" + gated + "}")});
  EXPECT_THAT(AsText(linked.result),
              HasSubstr("./tool-link lies outside what sandboxed commands see: " + ws_ +
                        "/tool-link is a link to a place the command sandbox does not show"));
  EXPECT_THAT(AsText(linked.result), Not(HasSubstr(bin)));
  EXPECT_THAT(AsText(linked.result), Not(HasSubstr("OUTSIDE-TOOL-RAN")));
  ExecuteResult by_name = process->Execute(
      GatedCallContext(base::Background()),
      {.Input = base::RawJSON(R"({"program":"molvek-outside-tool",)" + gated + "}")});
  EXPECT_THAT(AsText(by_name.result), HasSubstr("molvek-outside-tool" + named));
  struct row {
    std::string command;
    std::string answer;  // the output, or what the refusal holds
  };
  std::vector<row> rows{
      {"molvek-outside-tool --flag", "molvek-outside-tool" + named},
      {"molvek-outside-tool || echo fallback", "molvek-outside-tool" + named},
      {"cat /etc/hostname", *base::ReadFile("/etc/hostname", 4096)},
      {"echo shell-own", "shell-own\n"},
      {"molvek_outside() { echo own-function; }; molvek_outside", "own-function\n"},
  };
  // Wherever the line runs it, as the one command-line reader meets it.
  for (const char* line :
       {"X=1 molvek-outside-tool", "cd /tmp && molvek-outside-tool", "timeout 5 molvek-outside-tool",
        "env A=1 molvek-outside-tool", "nice -n 5 molvek-outside-tool", "command molvek-outside-tool",
        "exec molvek-outside-tool", "echo a | xargs molvek-outside-tool", "(molvek-outside-tool)",
        "sh -c 'molvek-outside-tool'", "echo \"$(molvek-outside-tool)\"", "true && { molvek-outside-tool; }"}) {
    rows.push_back({line, "molvek-outside-tool" + named});
  }
  // A line that changes where its names are looked up runs them as the shell inside finds them.
  ASSERT_TRUE(base::MkdirAll(ws_ + "/own-bin", 0755));
  ASSERT_TRUE(base::WriteFile(ws_ + "/own-bin/molvek-outside-tool", "#!/bin/sh\necho WS-TOOL-RAN\n", 0755));
  ASSERT_TRUE(base::WriteFile(ws_ + "/own-env.sh", "PATH=\"$PWD/own-bin:$PATH\"\n", 0644));
  for (const char* line : {"export PATH=\"$PWD/own-bin:$PATH\"; molvek-outside-tool",
                           "PATH=\"$PWD/own-bin:$PATH\" molvek-outside-tool", ". ./own-env.sh; molvek-outside-tool",
                           "cd . && . ./own-env.sh && molvek-outside-tool"}) {
    rows.push_back({line, "WS-TOOL-RAN\n"});
  }
  for (const row& r : rows) {
    const std::string out = Run("workspace-write", "disabled", r.command);
    EXPECT_THAT(out, HasSubstr(r.answer)) << r.command;
    EXPECT_THAT(out, Not(HasSubstr("OUTSIDE-TOOL-RAN"))) << r.command;
    EXPECT_THAT(out, Not(HasSubstr("bwrap:"))) << r.command;
  }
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
  ExpectTestPasses({"/usr/bin/unshare", "--user", "--map-root-user", "--", "/bin/sh", "-c",
                    "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" "
                    "--gtest_filter=BubblewrapUnavailableTest.SandboxedCallsAreRefused",
                    *EvalSymlinks("/proc/self/exe")},
                   {"MOLVEK_SANDBOX_REFUSAL_CHILD=" + marker});
  EXPECT_FALSE(*base::Exists(marker));
}

}  // namespace
}  // namespace molvek::tools::sandbox
