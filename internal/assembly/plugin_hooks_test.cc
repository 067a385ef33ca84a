#include "internal/assembly/plugin_hooks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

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

kernel::HookHandlerResult fire(const PluginHookSpec& spec, std::string_view phase = "PreToolUse",
                               bool commands = true, std::string source_dir = {}) {
  PluginBundle b;
  b.Name = "lint";
  b.SourceDir = std::move(source_dir);
  b.Hooks = {spec};
  UnpackedPlugins u = UnpackPlugins({b}, nullptr, commands, "");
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
