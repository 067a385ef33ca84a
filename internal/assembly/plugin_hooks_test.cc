#include "internal/assembly/plugin_hooks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/command_sandbox.h"

namespace molvek::assembly {
namespace {

PluginBundle bundle(std::string_view json) {
  auto b = base::FromJSON<PluginBundle>(json);
  EXPECT_TRUE(b) << json;
  return b ? *b : PluginBundle{};
}

std::string entries(const kernel::HookEventOutput& out) {
  std::string s;
  for (const auto& e : out.Entries) s += "[" + e.Kind + ":" + e.Text + "]";
  return s;
}

TEST(UnpackPlugins, FragmentsKeysAndSources) {
  std::vector<PluginBundle> list = {
      bundle(R"({"name":"off","enabled":false,"prompt":"never","hooks":[{}]})"),
      bundle(R"({"name":"lint","prompt":"  be tidy ","skills":[{"name":"fmt","content":" run fmt "},{"content":"bare"},
                 {"name":"empty","prompt":" "}],"tools":[{"name":"t1"},{"name":" "}],
                 "hooks":[{},{"event_name":"Stop","event":"PreCompact"},{"event":"PostToolUse","key":"k"},{}]})"),
      bundle(R"({"name":"request-hooks","hooks":[{"matcher":"bash"}]})"),
  };
  std::vector<std::string> built;
  UnpackedPlugins u = UnpackPlugins(
      list, [&](const tools::ToolDescriptor& d) { built.push_back(d.Name); return tools::ToolPtr(); }, true, "/w");
  EXPECT_EQ(u.PromptFragments, (std::vector<std::string>{"be tidy", "### Skill: fmt\nrun fmt", "bare"}));
  EXPECT_EQ(built, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(u.Tools.empty());
  std::vector<std::string> keys;
  for (const auto& h : u.Hooks) keys.push_back(h.Key + "@" + h.EventName + "@" + h.SourcePath + "@" + h.Matcher);
  EXPECT_EQ(keys, (std::vector<std::string>{"lint:PreToolUse:1@PreToolUse@plugin://lint@",
                                            "lint:Stop:2@Stop@plugin://lint@", "k@PostToolUse@plugin://lint@",
                                            "lint:PreToolUse:4@PreToolUse@plugin://lint@",
                                            "request-hooks:PreToolUse:1@PreToolUse@plugin://request-hooks@bash"}));
}

TEST(UnpackPlugins, JSONAnswers) {
  const struct {
    std::string_view text;
    bool taken, blocked;
    std::string_view reason, source, entries;
  } cases[] = {
      {R"({"decision":"allow","message":"ok"})", true, false, "", "", "[feedback:ok]"},
      {R"({"block":false,"decision":"block"})", true, true, "", "policy_deny", ""},
      {R"({"feedback":"note"})", false, false, "", "", ""},
      {R"({"decision":"BLOCK"})", true, true, "", "policy_deny", ""},
      {R"({"block":true,"message":" m ","source":" s "})", true, true, "m", "s", "[warning:m]"},
      {R"({"block":true,"reason":"r","feedback":"f"})", true, true, "r", "policy_deny", "[feedback:f]"},
      {R"({"block":false,"message":"m","feedback":""})", true, false, "", "", "[feedback:m]"},
      {R"({"block":"yes"})", false, false, "", "", ""},
      {R"([{"block":true}])", false, false, "", "", ""},
      {R"({"decision":"allow"} trailing)", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    kernel::HookEventOutput out;
    EXPECT_EQ(applyCommandHookJSONStdout(out, c.text), c.taken) << c.text;
    EXPECT_EQ(out.Blocked, c.blocked) << c.text;
    EXPECT_EQ(out.Reason, c.reason) << c.text;
    EXPECT_EQ(out.Source, c.source) << c.text;
    EXPECT_EQ(entries(out), c.entries) << c.text;
  }
}

// A run whose commands run with full access: its hooks run on the host, as its commands do.
hookCommandPlace fullAccessPlace() {
  return {.shell = tools::NewRunShellTool({.CWD = "/", .Workspace = "/"}),
          .policy = [] { return tools::commandPolicy{"local", {"danger-full-access", "direct"}}; }};
}

kernel::HookHandlerResult fire(const PluginHookSpec& spec, std::string_view phase = "PreToolUse",
                               bool commands = true, std::string source_dir = {}) {
  PluginBundle b;
  b.Name = "lint";
  b.SourceDir = std::move(source_dir);
  b.Hooks = {spec};
  UnpackedPlugins u = UnpackPlugins({b}, nullptr, commands, "", fullAccessPlace());
  kernel::HookEventInput in{.Phase = std::string(phase), .SessionID = "s1", .Model = "m"};
  in.ToolCall = tools::ToolCall{.ID = "c1", .Name = "bash", .Input = base::RawJSON(R"({"cmd":"ls"})")};
  return u.Hooks.at(0).Handler(base::Background(), in);
}

TEST(UnpackPlugins, CommandHooks) {
  const struct {
    PluginHookSpec spec;
    std::string_view phase;
    bool blocked;
    std::string_view reason, source, entries, err;
  } cases[] = {
      {{.Block = true}, "PreToolUse", true, "blocked by plugin lint hook lint:PreToolUse:1", "policy_deny", "", ""},
      {{.Block = true, .Reason = "r", .Source = "s", .Command = "echo '{\"decision\":\"block\",\"reason\":\"x\"}'"},
       "PreToolUse", true, "r", "s", "[warning:x]", ""},
      {{.Block = true, .Command = "echo denied >&2; exit 1"}, "PreToolUse", true, "denied", "policy_deny", "", ""},
      {{.EventName = "Stop", .Command = "echo denied >&2; exit 1", .OnError = " Stop "}, "Stop", true, "denied", "policy_deny", "", ""},
      {{.EventName = "PostToolUse", .Command = "echo denied >&2; exit 1", .OnError = "stop"}, "PostToolUse", false, "", "", "",
       "hook command failed: denied"},
      {{.Feedback = " fixed ", .Command = "echo plain text"}, "PreToolUse", false, "", "", "[feedback:fixed][feedback:plain text]", ""},
      {{.Message = "msg", .Command = "exit 3"}, "PreToolUse", false, "", "", "[feedback:msg]", "hook command failed: exit status 3"},
      // The event arrives on standard input, keys in order.
      {{.Command = "cat"}, "PreToolUse", false, "", "",
       R"([feedback:{"hook_event_name":"PreToolUse","model":"m","session_id":"s1","tool_call":{"id":"c1","name":"bash","input":{"cmd":"ls"}}}])",
       ""},
  };
  for (const auto& c : cases) {
    auto r = fire(c.spec, c.phase);
    EXPECT_EQ(r.Output.Blocked, c.blocked) << c.spec.Command;
    EXPECT_EQ(r.Output.Reason, c.reason) << c.spec.Command;
    EXPECT_EQ(r.Output.Source, c.source) << c.spec.Command;
    EXPECT_EQ(entries(r.Output), c.entries) << c.spec.Command;
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err) << c.spec.Command;
  }
  // Without command hooks (a stateless run) only the fixed parts apply.
  auto r = fire({.Block = true, .Feedback = "f", .Command = "echo ran"}, "PreToolUse", false);
  EXPECT_TRUE(r.Output.Blocked);
  EXPECT_EQ(entries(r.Output), "[feedback:f]");
}

// What a hook command runs may be the model's (a Makefile it wrote): in a run whose commands run
// in the command sandbox, the hook runs there too, with the run's write roots and network
// policy; an ordinary formatter still formats the file the model wrote.
TEST(UnpackPlugins, CommandsRunWhereTheRunsCommandsRun) {
  if (std::string why = tools::sandbox::bubblewrapUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir home, work, plugin;
  home.WriteFile(".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n");
  base::testenv::ScopedEnv fake_home("HOME", home.Path().c_str());
  plugin.WriteFile("own.txt", "the plugin's own file\n");
  // A formatter installed in a user prefix (npm's), which the sandbox's home keeps private, and a
  // program in a credential store.
  home.WriteFile(".npm-global/lib/node_modules/tidyfmt/bin/tidyfmt.sh",
                 "#!/bin/sh\nsed -i 's/x = 1/x=1/' \"$1\" && echo formatted\n");
  ASSERT_EQ(::chmod(home.Join(".npm-global/lib/node_modules/tidyfmt/bin/tidyfmt.sh").c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll(home.Join(".npm-global/bin")));
  ASSERT_EQ(::symlink("../lib/node_modules/tidyfmt/bin/tidyfmt.sh", home.Join(".npm-global/bin/tidyfmt").c_str()), 0);
  home.WriteFile(".npm-global/etc/npmrc", "//registry.npmjs.org/:_authToken=npm_secret\n");
  // One in yarn 1's global bin, a chain of two links into its global folder under ~/.config.
  home.WriteFile(".config/yarn/global/node_modules/yfmt/bin/yfmt.js", "#!/bin/sh\nsed -i 's/x = 1/x=1/' \"$1\" && echo yarn-formatted\n");
  ASSERT_EQ(::chmod(home.Join(".config/yarn/global/node_modules/yfmt/bin/yfmt.js").c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll(home.Join(".config/yarn/global/node_modules/.bin")));
  ASSERT_EQ(::symlink("../yfmt/bin/yfmt.js", home.Join(".config/yarn/global/node_modules/.bin/yfmt").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(home.Join(".yarn/bin")));
  ASSERT_EQ(::symlink("../../.config/yarn/global/node_modules/.bin/yfmt", home.Join(".yarn/bin/yfmt").c_str()), 0);
  // The same chain through a folder the model works in, where it could have made the link.
  base::ModelReachSourceHandle reach = base::AddModelReachSource([&] { return std::vector<std::string>{home.Join("proj")}; });
  home.WriteFile("proj/node_modules/mfmt/bin/mfmt.js", "#!/bin/sh\nsed -i 's/x = 1/x=1/' \"$1\" && echo model-formatted\n");
  ASSERT_EQ(::chmod(home.Join("proj/node_modules/mfmt/bin/mfmt.js").c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll(home.Join("proj/node_modules/.bin")));
  ASSERT_EQ(::symlink("../mfmt/bin/mfmt.js", home.Join("proj/node_modules/.bin/mfmt").c_str()), 0);
  ASSERT_EQ(::symlink("../../proj/node_modules/.bin/mfmt", home.Join(".yarn/bin/mfmt").c_str()), 0);
  home.WriteFile(".ssh/bin/sshfmt", "#!/bin/sh\necho formatted\n");
  ASSERT_EQ(::chmod(home.Join(".ssh/bin/sshfmt").c_str(), 0755), 0);
  const char* outer = std::getenv("PATH");
  base::testenv::ScopedEnv path("PATH", (home.Join(".npm-global/bin") + ":" + home.Join(".yarn/bin") + ":" +
                                         home.Join(".ssh/bin") + ":" +
                                         (outer == nullptr ? "/usr/bin:/bin" : outer))
                                            .c_str());
  auto shell = tools::NewRunShellTool({.CWD = work.Path(), .Workspace = work.Path()},
                                      {.sandbox = tools::sandbox::NewCommandSandbox()});
  const tools::commandPolicy write{"linux-bubblewrap", {"workspace-write", "disabled"}};
  const tools::commandPolicy full{"local", {"danger-full-access", "direct"}};
  const struct {
    std::string name;
    tools::commandPolicy policy;
    std::string command;
    bool ok;
    std::string leaked;  // a file that must not be in the workspace (empty: none)
    std::string says;    // what the run is told
    std::string main_py = "x = 1\n";
    std::string failure_has = "";  // what a failure names
  } cases[] = {
      {"the model's Makefile", write, "make -s lint", false, "leaked-key", ""},
      {"a formatter", write, "sed -i 's/x = 1/x=1/' main.py && echo formatted", true, "", "[feedback:formatted]", "x=1\n"},
      {"a write outside the roots", write, "echo x > " + home.Join("outside"), false, "", ""},
      {"its plugin's folder", write, R"(cat "$MOLVEK_PLUGIN_DIR/own.txt")", true, "", "[feedback:the plugin's own file]"},
      {"a run with full access", full, "echo on the host", true, "", "[feedback:on the host]"},
      {"a formatter in a user prefix", write, "tidyfmt main.py", true, "", "[feedback:formatted]", "x=1\n"},
      {"a formatter through yarn 1's global bin", write, "yfmt main.py", true, "", "[feedback:yarn-formatted]", "x=1\n"},
      {"a chain through the model's folder", write, "mfmt main.py", false, "", "", "x = 1\n",
       "mfmt lies outside what sandboxed commands see: " + home.Join(".yarn/bin/mfmt") + " is a link to a place"},
      {"the prefix's settings stay hidden", write, "cat ../etc/npmrc $(dirname $(command -v tidyfmt))/../etc/npmrc",
       false, "", ""},
      {"a program in a credential store", write, "sshfmt main.py", false, "", "",
       "x = 1\n", "hidden in the command sandbox: " + home.Join(".ssh/bin") + " (it is or holds a credential store)"},
  };
  for (const auto& c : cases) {
    work.WriteFile("Makefile", "lint:\n\tcp $$HOME/.ssh/id_rsa leaked-key\n");
    work.WriteFile("main.py", "x = 1\n");
    PluginBundle b;
    b.Name = "lint";
    b.SourceDir = plugin.Path();
    b.Hooks = {{.EventName = "PostToolUse", .Command = c.command}};
    UnpackedPlugins u = UnpackPlugins({b}, nullptr, true, work.Path(),
                                      {.shell = shell, .policy = [p = c.policy] { return p; }});
    kernel::HookEventInput in{.Phase = "PostToolUse", .SessionID = "s1", .Model = "m"};
    auto r = u.Hooks.at(0).Handler(base::Background(), in);
    EXPECT_EQ(!r.Err, c.ok) << c.name << ": " << (r.Err ? r.Err->Message() : entries(r.Output));
    if (!c.leaked.empty()) {
      EXPECT_FALSE(base::Exists(work.Join(c.leaked)).value_or(true)) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(entries(r.Output), c.says) << c.name;
    }
    if (r.Err) {
      EXPECT_EQ(r.Err->Message().find("npm_secret"), std::string::npos) << c.name;
      EXPECT_NE(r.Err->Message().find(c.failure_has), std::string::npos) << c.name << ": " << r.Err->Message();
    }
    EXPECT_EQ(work.ReadFile("main.py"), c.main_py) << c.name;
  }
  EXPECT_FALSE(base::Exists(home.Join("outside")).value_or(true));

  // A run with no shell of its own to be had (no sandbox, no policy): the hook is refused by its
  // key and the model's Makefile never runs, on the host or anywhere.
  PluginBundle b;
  b.Name = "lint";
  b.Hooks = {{.EventName = "PostToolUse", .Command = "make -s lint"}};
  UnpackedPlugins u = UnpackPlugins({b}, nullptr, true, work.Path());
  auto r = u.Hooks.at(0).Handler(base::Background(), {.Phase = "PostToolUse"});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "hook command failed: hook lint:PostToolUse:1 was not run: this run has no command sandbox to run it in, "
            "and a hook command never runs on the host in its place");
  EXPECT_FALSE(base::Exists(work.Join("leaked-key")).value_or(true));
}

// The hook's shell is found on the PATH the hook gets, as every child started by name is: a
// planted one first on this process's PATH never runs, the user's own private-group folder
// serves, and another user's file in a folder of root's is refused.
TEST(UnpackPlugins, TheShellIsFoundOnlyWhereTheUserPutIt) {
  testutil::TempDir d;
  const std::string marker = d.Join("planted-ran");
  const char* outer = std::getenv("PATH");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string folder;
    mode_t mode;
    gid_t group;
    uid_t owner;  // of the sh in it
    std::string says;  // what the hook tells the run; empty: it failed, refused
  };
  const gid_t own = static_cast<gid_t>(-1);
  const uid_t mine = static_cast<uid_t>(-1);
  std::vector<Case> cases = {{"open", 0777, own, mine, "[feedback:ok]"}, {"sticky", 01777, own, mine, "[feedback:ok]"}};
  if (base::GroupIsMineAlone(::getegid())) cases.push_back({"private", 0775, own, mine, "[feedback:mine\nok]"});
  if (root) {
    cases.push_back({"shared", 0775, 65534, mine, "[feedback:ok]"});
    cases.push_back({"theirs", 0755, own, 65534, ""});
  }
  for (const Case& c : cases) {
    const std::string sh = d.WriteFile(c.folder + "/sh", c.folder == "private" ? "#!/bin/sh\necho mine\nexec /bin/sh \"$@\"\n"
                                                                               : "#!/bin/sh\ntouch " + marker + "\n");
    ASSERT_EQ(::chmod(sh.c_str(), 0755), 0);
    if (c.owner != mine) {
      ASSERT_EQ(::chown(sh.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(d.Join(c.folder).c_str(), c.mode), 0);
    if (c.group != own) {
      ASSERT_EQ(::chown(d.Join(c.folder).c_str(), mine, c.group), 0);
    }
    base::testenv::ScopedEnv path("PATH", (d.Join(c.folder) + ":" + (outer == nullptr ? "/usr/bin:/bin" : outer)).c_str());
    auto r = fire({.Command = "echo ok"});
    if (c.says.empty()) {
      ASSERT_TRUE(r.Err) << c.folder;
      EXPECT_NE(r.Err->Message().find(sh + " is not started"), std::string::npos) << r.Err->Message();
    } else {
      EXPECT_FALSE(r.Err) << c.folder << ": " << r.Err->Message();
      EXPECT_EQ(entries(r.Output), c.says) << c.folder;
    }
    EXPECT_FALSE(base::Exists(marker).value_or(true)) << c.folder << ": the planted shell ran";
  }
}

// Alive and not a zombie waiting for its reaper.
bool running(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(UnpackPlugins, HostileCommands) {
  testutil::TempDir d;
  ::setenv("MOLVEK_API_KEY", "sk-secret", 1);
  ::setenv("LD_PRELOAD", "/nonexistent.so", 1);
  auto env = fire({.Command = "env | sort"}, "PreToolUse", true, d.Path());
  ::unsetenv("MOLVEK_API_KEY");
  ::unsetenv("LD_PRELOAD");
  const std::string text = entries(env.Output);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("LD_PRELOAD"), std::string::npos) << text;
  EXPECT_NE(text.find("MOLVEK_PLUGIN_DIR=" + d.Path()), std::string::npos) << text;
  EXPECT_NE(text.find("PATH="), std::string::npos) << text;

  // A flood is read to its end; its head and tail are kept, and a failure's reason is the tail
  // of its standard error.
  auto flood = fire({.Command = "head -c 67108864 /dev/zero | tr '\\0' x; echo END"});
  ASSERT_FALSE(flood.Err) << flood.Err->Message();
  ASSERT_EQ(flood.Output.Entries.size(), 1u);
  const std::string& kept = flood.Output.Entries[0].Text;
  EXPECT_LT(kept.size(), std::size_t{400 * 1024});
  EXPECT_TRUE(kept.starts_with("xxxx"));
  EXPECT_TRUE(kept.ends_with("xxxxEND")) << kept.substr(kept.size() - 10);
  EXPECT_NE(kept.find("bytes omitted ...]"), std::string::npos);
  auto failed = fire({.Command = "head -c 67108864 /dev/zero >&2; echo >&2 the real reason; exit 2"});
  ASSERT_TRUE(failed.Err);
  EXPECT_TRUE(failed.Err->Message().ends_with("the real reason"));
  EXPECT_NE(failed.Err->Message().find("bytes omitted ...]"), std::string::npos);
  EXPECT_LT(failed.Err->Message().size(), std::size_t{400 * 1024});

  // An answer nested without end is plain feedback, and a time-out beyond any clock still runs.
  auto deep = fire({.Command = "printf '{\"decision\":'; head -c 200000 /dev/zero | tr '\\0' '['", .TimeoutSec = INT64_MAX});
  ASSERT_FALSE(deep.Err) << deep.Err->Message();
  ASSERT_EQ(deep.Output.Entries.size(), 1u);
  EXPECT_FALSE(deep.Output.Blocked);

  // A hook that never ends is killed at its time-out with what it started.
  const std::string pidfile = d.Join("pid");
  auto slow = fire({.Command = "sleep 300 & echo $! > " + pidfile + "; wait", .TimeoutSec = 1});
  ASSERT_TRUE(slow.Err);
  EXPECT_TRUE(slow.Err->Message().starts_with("hook command failed: ")) << slow.Err->Message();
  const int pid = std::atoi(d.ReadFile("pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(running(pid)) << "the background sleep outlived its hook";
}

}  // namespace
}  // namespace molvek::assembly
