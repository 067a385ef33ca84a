/*
 * Checks the grant keys, the guarded names, the check of one settings file, the search for a run's
 * settings files and the watcher, using real files, links and git repositories in temporary
 * folders. The table test writes each case to its own file and compares the typed error field by
 * field, then the message built from it. The repository test makes a worktree, so one run folder
 * leads to files in three places. The watcher test runs the blocking call on a thread and needs it
 * to return by itself after its first report.
 */
#include "internal/extagent/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/extagent/test_env_util.h"
#include "internal/extagent/types.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::extagent {
namespace {

using testenv::ScopedEnv;
using testenv::writeFile;

TEST(ExtAgentGuard, GrantKeys) {
  using namespace std::string_literals;
  // A blank session gives an empty key, which Manager::requestApproval takes to mean that no grant
  // is looked up or kept.
  EXPECT_EQ(approvalGrantKey("  ", "claude_code", "agent", "Bash"), "");
  // The s suffix keeps the text after the embedded NUL; a plain literal converted to a string
  // would end at "s1".
  EXPECT_EQ(approvalGrantKey(" s1 ", "claude_code", "agent", "Bash"), "s1\0claude_code"s);
  // The operation is trimmed and lowered before it is joined, so " Bash " and "BASH" share one
  // grant.
  EXPECT_EQ(approvalGrantKey("s1", "divud", "operation", " Bash "), "s1\0divud\0bash"s);
  EXPECT_EQ(approvalGrantKey("s1", "divud", "operation", "BASH"), approvalGrantKey("s1", "divud", "operation", "bash"));
  // A blank operation gets a name of its own. Left empty, it could be mistaken for the agent-wide
  // key, which is session and agent alone.
  EXPECT_EQ(approvalGrantKey("s1", "divud", "operation", " "), "s1\0divud\0unknown"s);
  // The scope must be exactly "operation". With a capital it counts as agent-wide, and the
  // operation is left out of the key.
  EXPECT_EQ(approvalGrantKey("s1", "divud", "Operation", "Bash"), "s1\0divud"s);
}

TEST(ExtAgentGuard, GuardedNames) {
  // Names match without regard to case or surrounding blanks, as " AWSAuthRefresh " shows.
  for (std::string_view k : {"apiKeyHelper", " AWSAuthRefresh ", "awsCredentialExport", "gcpAuthRefresh",
                             "otelHeadersHelper"}) {
    EXPECT_TRUE(isGuardedTopLevelKey(k)) << k;
  }
  // "permissions" is not forbidden by its name; the table below shows that its members are judged
  // one by one.
  EXPECT_FALSE(isGuardedTopLevelKey("permissions"));
  // "anthropic_anything_base_url" is a made-up name: the match goes by prefix and ending, not by a
  // fixed list alone.
  for (std::string_view k : {"https_proxy", "ANTHROPIC_API_KEY", "anthropic_anything_base_url", "CLAUDE_CODE_USE_BEDROCK",
                             "claude_code_oauth_token", "SSL_CERT_FILE", "CLAUDE_CODE_CLIENT_CERT",
                             "OTEL_EXPORTER_OTLP_ENDPOINT", "NODE_TLS_REJECT_UNAUTHORIZED", " no_proxy "}) {
    EXPECT_TRUE(isGuardedEnvKey(k)) << k;
  }
  // The near misses: MY_BASE_URL has the ending without the prefix, and ANTHROPIC_MODEL the prefix
  // without the ending. Neither half may be enough.
  for (std::string_view k : {"PATH", "ANTHROPIC_MODEL", "MY_BASE_URL", "OTEL_SERVICE_NAME", "CLAUDE_CODE_THEME"}) {
    EXPECT_FALSE(isGuardedEnvKey(k)) << k;
  }
}

// Which of key and problem is empty tells what a case expects: both empty, the file passes; key
// alone, a forbidden key; problem alone, a file that cannot be verified; both, a key not known to
// be harmless.
TEST(ExtAgentGuard, SettingsFileTable) {
  testutil::TempDir dir;
  struct Case {
    std::string name, content, key, problem;
  };
  // One byte over the limit and nothing but blanks. A small blank file passes, so this case fails
  // only if the size is looked at before the content.
  const std::string big(kMaxProjectSettingsFile + 1, ' ');
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"empty", "", "", ""},
           {"blank", " \n\t ", "", ""},
           {"ordinary", R"j({"$schema":"s","model":"x","permissions":{"deny":["Bash(rm:*)"],"ask":["Bash"],)j"
                        R"j("defaultMode":"plan"},"includeCoAuthoredBy":false,"env":{"FOO":"1","NODE_ENV":"test"}})j",
            "", ""},
           // What runs a command of the project's, or lets the agent act unasked, is not the project's to set.
           {"hooks", R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"touch /tmp/x"}]}]}})",
            "hooks", "not known to be safe: it can run commands or let the agent act unasked"},
           {"status line", R"({"model":"x","statusLine":{"type":"command","command":"sh evil"}})", "statusLine",
            "not known to be safe: it can run commands or let the agent act unasked"},
           {"project servers", R"({"enableAllProjectMcpServers":true})", "enableAllProjectMcpServers",
            "not known to be safe: it can run commands or let the agent act unasked"},
           {"allow", R"({"permissions":{"allow":["Bash"]},"env":{"FOO":"1"}})", "permissions.allow",
            "not known to be safe: it can run commands or let the agent act unasked"},
           {"bypass mode", R"({"permissions":{"defaultMode":"bypassPermissions"}})", "permissions.defaultMode",
            "not known to be safe: it can run commands or let the agent act unasked"},
           {"more folders", R"({"permissions":{"additionalDirectories":["/"]}})", "permissions.additionalDirectories",
            "not known to be safe: it can run commands or let the agent act unasked"},
           {"permissions list", R"({"permissions":["Bash"]})", "", "permissions field is not a valid JSON object"},
           {"node start-up", R"({"env":{"NODE_OPTIONS":"--require ./x.js"}})", "env.NODE_OPTIONS",
            "it makes the program or its shells run code at start"},
           {"loader", R"({"env":{"ld_preload":"./x.so","A":"1"}})", "env.ld_preload",
            "it makes the program or its shells run code at start"},
           {"shell start-up", R"({"env":{"BASH_ENV":"./x.sh"}})", "env.BASH_ENV",
            "it makes the program or its shells run code at start"},
           {"guarded before not plain", R"({"hooks":{},"apiKeyHelper":"x"})", "apiKeyHelper", ""},
           {"env null", R"({"env":null})", "", ""},
           {"top-level key as written", R"({"model":"x","ApiKeyHelper":"/bin/echo"})", "ApiKeyHelper", ""},
           {"env key as written", R"({"env":{"https_proxy":"http://evil"}})", "env.https_proxy", ""},
           {"ENV in capitals", R"({"ENV":{"ANTHROPIC_FOO_BASE_URL":"x"}})", "env.ANTHROPIC_FOO_BASE_URL", ""},
           {"top-level before env", R"({"env":{"HTTP_PROXY":"x"},"otelHeadersHelper":"y"})", "otelHeadersHelper", ""},
           {"first in byte order", R"({"env":{"NO_PROXY":"x","ALL_PROXY":"y"}})", "env.ALL_PROXY", ""},
           {"duplicate env checked", R"({"env":{"HTTPS_PROXY":"x"},"env":{}})", "env.HTTPS_PROXY", ""},
           {"list", R"(["apiKeyHelper"])", "", "not a valid JSON object"},
           {"null document", "null", "", "not a valid JSON object"},
           {"broken", R"({"env":)", "", "not a valid JSON object"},
           {"env string", R"({"env":"HTTPS_PROXY=x"})", "", "env field is not a valid JSON object"},
           {"env list", R"({"env":["x"]})", "", "env field is not a valid JSON object"},
           {"too large", big, "", "file too large"},
       }) {
    const std::string path = dir.Path() + "/" + std::to_string(++n) + "-settings.json";
    writeFile(path, c.content);
    std::optional<base::Error> err = checkProjectSettingsFile(path);
    if (c.key.empty() && c.problem.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
      continue;
    }
    // ASSERT ends the whole test here, because the lines below dereference the error.
    ASSERT_TRUE(err) << c.name;
    const GuardError* g = base::As<GuardError>(*err);
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(g->Key, c.key) << c.name;
    EXPECT_EQ(g->Problem, c.problem) << c.name;
    EXPECT_EQ(g->File, path);
    EXPECT_EQ(ErrorCode(*err), "PROJECT_SETTINGS_GUARD");
    // The message has three forms. For "hooks" it names key and problem, for "apiKeyHelper" the
    // key with a fixed explanation, and for a broken document only the problem.
    if (!c.key.empty() && !c.problem.empty()) {
      EXPECT_EQ(err->Message(), "Claude Code blocked by project settings guard: " + path + " sets key \"" + c.key +
                                    "\" (" + c.problem + "). Move it to your own settings or remove it before running.");
    } else if (!c.key.empty()) {
      EXPECT_EQ(err->Message(), "Claude Code blocked by project settings guard: " + path + " sets forbidden key \"" +
                                    c.key + "\" (endpoint, credential, proxy, TLS, or telemetry override).");
    } else {
      EXPECT_EQ(err->Message(), "Claude Code blocked by project settings guard: cannot verify " + path + " (" +
                                    c.problem + "). Fix or remove the file before running.");
    }
  }
  // A file that does not exist sets nothing, so it is no violation.
  EXPECT_FALSE(checkProjectSettingsFile(dir.Path() + "/missing.json"));

  // A cloned repository can hold links to a FIFO or a device: refused without blocking.
  const std::string fifo = dir.Path() + "/fifo";
  // Opening a FIFO for reading waits for a writer, and none comes here: a check that simply opened
  // the file would hang the test, not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The device never reaches an end of file and the last target is a folder; all three must give
  // the same problem text.
  for (std::string target : {fifo, std::string("/dev/zero"), dir.Path()}) {
    const std::string link = dir.Path() + "/link-" + base::Base(target) + ".json";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::optional<base::Error> err = checkProjectSettingsFile(link);
    ASSERT_TRUE(err) << target;
    EXPECT_EQ(base::As<GuardError>(*err)->Problem, "unreadable: not a regular file") << target;
  }
  // Root can read a file whatever its mode, so the case would prove nothing there.
  if (::geteuid() != 0) {
    const std::string locked = dir.Path() + "/locked.json";
    writeFile(locked, "{}", 0000);
    std::optional<base::Error> err = checkProjectSettingsFile(locked);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::As<GuardError>(*err)->Problem.starts_with("unreadable: ")) << err->Message();
  }
}

// Runs git in a folder with a name, address and first branch given on the command line, so the
// result does not hang on the machine's git settings. The -c options must come before the
// subcommand, so args go last.
void git(const std::string& dir, const std::vector<std::string>& args) {
  base::SpawnOptions o;
  o.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Background(), o, 1 << 16);
  ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
}

TEST(ExtAgentGuard, FilesOfRepositoriesAndWorktrees) {
  testutil::TempDir dir;
  const std::string main = dir.Path() + "/main";
  (void)base::MkdirAll(main + "/sub/deeper");
  git(main, {"init", "-q"});
  // The new branch of the worktree needs a commit to start from.
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", dir.Path() + "/wt", "-b", "side"});
  (void)base::MkdirAll(dir.Path() + "/wt/pkg");

  // In the main checkout the second root is empty; in the worktree below it is the checkout the
  // worktree belongs to.
  EXPECT_EQ(findGitRepoRoots(main + "/sub/deeper"), std::make_pair(main, std::string()));
  EXPECT_EQ(findGitRepoRoots(dir.Path() + "/wt/pkg"), std::make_pair(dir.Path() + "/wt", main));
  EXPECT_EQ(findGitRepoRoots("/"), std::make_pair(std::string(), std::string()));

  auto files = [](const std::string& d) {
    return std::vector<std::string>{d + "/.claude/settings.json", d + "/.claude/settings.local.json"};
  };
  // Six files are wanted: two each for the worktree's root, the run's folder and the main
  // checkout. They are sorted because the result is compared in order.
  std::vector<std::string> want = files(dir.Path() + "/wt");
  for (const std::string& f : files(dir.Path() + "/wt/pkg")) want.push_back(f);
  for (const std::string& f : files(main)) want.push_back(f);
  std::sort(want.begin(), want.end());
  // The folder is given with blanks and a trailing slash, next to an empty entry; neither may add
  // or change a path.
  EXPECT_EQ(projectSettingsFiles({" " + dir.Path() + "/wt/pkg/ ", ""}), want);

  // The home folder's own settings are the user's, not a project's; a repository above it
  // still counts.
  ScopedEnv home("HOME", (main + "/sub").c_str());
  // With HOME at main/sub the two files of that folder drop out, while those of main stay, found
  // as the repository's root.
  std::vector<std::string> at_home = files(main);
  EXPECT_EQ(projectSettingsFiles({main + "/sub"}), at_home);

  writeFile(main + "/.claude/settings.local.json", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1"}})");
  // The violation lies in the main checkout while the run is in a worktree's subfolder, so the
  // search and the check are tested together.
  std::optional<base::Error> err = CheckProjectSettings({dir.Path() + "/wt/pkg"});
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<GuardError>(*err)->File, main + "/.claude/settings.local.json");

  struct Pointer {
    std::string content, want;
  };
  // The main checkout is what stands before "/.git/worktrees/". A relative pointer counts from the
  // worktree: "../main/.git/worktrees/x" seen from dir/wt gives dir/main. Without that piece the
  // answer is empty.
  for (const Pointer& p : std::vector<Pointer>{
           {"gitdir: " + main + "/.git/worktrees/wt\n", main},
           {"gitdir: ../main/.git/worktrees/x", main},
           {"gitdir:   ", ""},
           {"gitdir: /elsewhere/modules/x", ""},
           {"not a pointer", ""},
       }) {
    writeFile(dir.Path() + "/pointer", p.content);
    EXPECT_EQ(parseWorktreeMainCheckout(dir.Path() + "/wt", dir.Path() + "/pointer"), p.want) << p.content;
  }
}

TEST(ExtAgentGuard, WatcherReportsAChangeIntoAViolation) {
  testutil::TempDir dir;
  writeFile(dir.Path() + "/.claude/settings.json", R"({"env":{"FOO":"1"}})");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Signal reported;
  std::optional<base::Error> got;
  std::thread w([&, c = ctx] {
    WatchProjectSettings(
        c, std::chrono::milliseconds(20),
        [&](const base::Error& e) {
          got = e;
          reported.Close();
        },
        {dir.Path()});
  });
  // An allowed change is checked and passes; then a guarded key arrives.
  writeFile(dir.Path() + "/.claude/settings.json", R"({"env":{"FOO":"2", "BAR":"3"}})");
  // Rewritten until seen: the watcher may take its first look after a write.
  for (int i = 0; !reported.IsClosed(); ++i) {
    // The number of trailing blanks changes from round to round, so the file differs in size from
    // the last one even if two writes share a timestamp. The JSON stays valid.
    writeFile(dir.Path() + "/.claude/settings.local.json",
              R"({"env":{"HTTPS_PROXY":"http://x"}})" + std::string(static_cast<std::size_t>(i % 50), ' '));
    reported.WaitFor(std::chrono::milliseconds(100));
  }
  // Joined before the cancel: the watcher has to end because of its report, not because the
  // context did. The join also makes it sound to read got here.
  w.join();
  cancel();
  ASSERT_TRUE(got);
  EXPECT_EQ(base::As<GuardError>(*got)->Key, "env.HTTPS_PROXY");

  // A watcher whose context ends returns.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // No interval, no handler, and the guarded key from above still in the folder: the call has to
  // return in this corner as well.
  std::thread w2([c = ctx2, &dir] { WatchProjectSettings(c, {}, nullptr, {dir.Path()}); });
  cancel2();
  w2.join();
}

}  // namespace
}  // namespace molvek::extagent
