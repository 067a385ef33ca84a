/*
 * Exercises the hook file code from single documents up to whole directories. The decoding tests
 * pass text through parseDocument and then decodeHooksFile, and compare exact error texts or
 * decoded fields. The hash and validation test calls those functions directly with event indices,
 * which are positions in the event table. The discovery tests write real files into a temporary
 * directory, call discoverHooks and check the hooks, warnings and errors it returns. Each test
 * builds its own input, so the tests share no state and can run in any order.
 */
#include "internal/hooks/hooks_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::hooks {
namespace {

// Merges the two stages into one string: a parse error ends early, otherwise the decoding error is
// returned, and an empty string means both stages passed.
std::string decodeError(std::string_view text) {
  auto doc = parseDocument(text);
  if (!doc) return doc.error().Message();
  auto r = decodeHooksFile(*doc);
  return r ? "" : r.error().Message();
}

// The texts are compared in full, so rewording a decoder message fails here. Event names match by
// exact case: "pretooluse" is an unknown key, and its value 5 is ignored. A handler tag may also
// be a variant index: type 0 selects command, so the row fails later, on the missing command
// field.
TEST(HooksFile, DecodeErrors) {
  struct {
    std::string_view text, want;
  } rows[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"hooks":{}, "other": 1})", ""},
      {R"({"hooks":{"pretooluse":5}})", ""},
      {"{} }", "trailing characters"},
      {"{} x", "trailing characters"},
      {"123abc", "trailing characters"},
      {"1", "invalid type: integer `1`, expected struct HooksFile"},
      {R"({"hooks":null})", "invalid type: null, expected struct HookEventsToml"},
      {R"({"hooks":{"Stop":{}}})", "invalid type: map, expected a sequence"},
      {R"({"hooks":{"Stop":[5]}})", "invalid type: integer `5`, expected struct MatcherGroup"},
      {R"({"hooks":{"Stop":[{"matcher":1}]}})", "invalid type: integer `1`, expected a string"},
      {R"({"hooks":{"Stop":[{"hooks":[null]}]}})", "invalid type: null, expected internally tagged enum HookHandlerConfig"},
      {R"({"hooks":{"Stop":[{"hooks":[{}]}]}})", "missing field `type`"},
      {R"({"hooks":{"Stop":[{"hooks":[[]]}]}})", "invalid length 0, expected internally tagged enum HookHandlerConfig"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"Command"}]}]}})",
       "unknown variant `Command`, expected one of `command`, `prompt`, `agent`"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":3}]}]}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":true}]}]}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":0}]}]}})", "missing field `command`"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":-1}]}]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":1.5}]}]}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","async":null}]}]}})",
       "invalid type: null, expected a boolean"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","onError":"halt"}]}]}})",
       "unknown variant `halt`, expected `stop` or `continue`"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","onError":{"a":null,"b":null}}]}]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","x":1}]}]}})", ""},
      {R"({"hooks":{"Stop":[{"hooks":[["prompt",1]]}]}})", "invalid length 1, expected fewer elements in array"},
      // Keys are visited in byte order: PermissionRequest before Stop.
      {R"({"hooks":{"Stop":5,"PermissionRequest":6}})", "invalid type: integer `6`, expected a sequence"},
  };
  for (auto& r : rows) EXPECT_EQ(decodeError(r.text), r.want) << r.text;
  // These two inputs only have to fail; their wording is left open here. HostileFiles pins the
  // texts for an empty file and for deeper nesting.
  EXPECT_NE(decodeError(std::string(5000, '[')), "");
  EXPECT_NE(decodeError(""), "");
}

// When both spellings of a field are present, the one visited later wins, even if it is null:
// timeout 10 followed by timeout_sec null leaves no timeout, and "w2" replaces "w1". In the array
// form the position selects the field. Counting from 0, the tag is at 0, the command at 1, the
// timeout 5 at 5, async at 6 and the status text at 7.
TEST(HooksFile, AliasesAndArrayForm) {
  auto doc = parseDocument(
      R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"a","timeout":10,"timeout_sec":null,
          "commandWindows":"w1","command_windows":"w2"}, ["command","b",null,null,null,5,true,"s",null,null]]}]}})");
  ASSERT_TRUE(doc.has_value());
  auto r = decodeHooksFile(*doc);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // All nine events come back although the document names one, so callers can index by table
  // position; entry 0 is PreToolUse.
  ASSERT_EQ(r->size(), 9u);
  const auto& hooks = (*r)[0].groups.at(0).hooks;
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_FALSE(hooks[0].timeoutSec.has_value());
  EXPECT_EQ(hooks[0].commandWindows, "w2");
  EXPECT_EQ(hooks[1].command, "b");
  EXPECT_EQ(hooks[1].timeoutSec, 5u);
  EXPECT_TRUE(hooks[1].async);
  EXPECT_EQ(hooks[1].statusMessage, "s");
}

TEST(HooksFile, HashAndValidation) {
  handlerConfig h{.kind = "command", .command = "true", .timeoutSec = 30, .onError = "continue"};
  // The hash covers this exact compact JSON: fixed field order, absent values written as null, and
  // the timeout under the key "timeout". Changing any of that changes the hashes, and hooks
  // trusted earlier would then show as "modified".
  EXPECT_EQ(computeHookHash({5}, std::nullopt, h),
            sha256Hex(R"({"event_name":"Stop","matcher":null,"handler":{"type":"command","command":"true",)"
                      R"("commandWindows":null,"timeout":30,"async":false,"statusMessage":null,"onError":"continue"}})"));
  // An ignored onError does not change the hash.
  handlerConfig plain = h;
  plain.onError.reset();
  EXPECT_EQ(computeHookHash({0}, "x", h), computeHookHash({0}, "x", plain));
  // On Stop, index 5, onError takes effect and therefore has to be part of the hash.
  EXPECT_NE(computeHookHash({5}, std::nullopt, h), computeHookHash({5}, std::nullopt, plain));
  EXPECT_EQ(computeHookHash({0}, std::nullopt, {.kind = "prompt"}).size(), 64u);

  // Stop refuses even an empty matcher, because what counts is that the optional is set; nullopt
  // passes. An onError on an event that does not use it gives only a warning, while "stop" on the
  // post-compact and run-end events is an error and "continue" on run-end passes.
  struct {
    int event;
    std::optional<std::string> matcher, on_error;
    std::string warning, error;
  } rows[] = {
      {5, "", std::nullopt, "", "Stop hooks do not accept a matcher"},
      {5, std::nullopt, "stop", "", ""},
      {6, "m", "stop", "", ""},
      {8, std::nullopt, "stop", "", "onError \"stop\" is not allowed on run-end hooks; they only observe"},
      {7, std::nullopt, "stop", "", "onError \"stop\" is not allowed on post-compact hooks; they only observe"},
      {8, std::nullopt, "continue", "", ""},
      {0, std::nullopt, "continue", "onError only applies to Stop, PreCompact, PostCompact and RunEnd hooks; ignored", ""},
      {4, "x", std::nullopt, "", ""},
  };
  for (auto& r : rows) {
    validation v = validateHandler({r.event}, r.matcher, {.kind = "command", .onError = r.on_error});
    EXPECT_EQ(v.warning, r.warning);
    EXPECT_EQ(v.error, r.error);
  }
}

TEST(HooksFile, DiscoveryOfUserAndProjectFiles) {
  testutil::TempDir dir;
  std::string cfg = dir.Join("conf/config.toml");
  std::string user = dir.Join("conf/hooks.json");
  std::string project = dir.Join("work/.wembra/hooks.json");
  // The events are deliberately out of table order, since discovery has to return PreToolUse
  // before RunEnd. The Stop group carries a matcher, so its handler ends up in Errors and not in
  // Hooks.
  dir.WriteFile("conf/hooks.json", R"({"hooks":{
    "Stop":[{"matcher":"","hooks":[{"type":"command","command":"bad"}]}],
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a","onError":"stop"},{"type":"prompt"}]}],
    "RunEnd":[{"hooks":[{"type":"command","command":"c"}]}]}})");
  dir.WriteFile("work/.wembra/hooks.json", R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"p"}]}]}})");
  // Trust the RunEnd hook with its current hash and the first PreToolUse hook with a stale one.
  handlerConfig c{.kind = "command", .command = "c"};
  // State entries are found by hook key, which is the file path, event key, group index and
  // handler index joined by colons. The path goes into a quoted TOML key unescaped. The RunEnd
  // hash is computed without a matcher because its group has none; setting one here would give a
  // different hash.
  dir.WriteFile("conf/config.toml", "[hooks.state.\"" + user + ":run-end:0:0\"]\nenabled = false\ntrusted_hash = \"" +
                                        computeHookHash({8}, std::nullopt, c) + "\"\n[hooks.state.\"" + user +
                                        ":pre-tool-use:0:0\"]\ntrusted_hash = \"\"\n");
  listResult r = discoverHooks(cfg, dir.Join("work"));
  EXPECT_EQ(r.UserHooksPath, user);
  EXPECT_EQ(r.ProjectHooksPath, project);
  // This has to be an ASSERT, as the loop below indexes four entries.
  ASSERT_EQ(r.Hooks.size(), 4u);
  // Trust and enablement are independent: the RunEnd hook is trusted yet disabled. A recorded hash
  // that differs gives "modified", and no record at all gives "untrusted" for a command hook. The
  // prompt hook has no record either but reports "trusted", because it does not require trust.
  struct {
    std::string key, type, trust;
    bool enabled;
  } want[] = {{user + ":pre-tool-use:0:0", "command", "modified", true},
              {user + ":pre-tool-use:0:1", "prompt", "trusted", true},
              {user + ":run-end:0:0", "command", "trusted", false},
              {project + ":session-start:0:0", "command", "untrusted", true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.Hooks[i].Key, want[i].key);
    EXPECT_EQ(r.Hooks[i].HandlerType, want[i].type);
    EXPECT_EQ(r.Hooks[i].TrustStatus, want[i].trust) << i;
    EXPECT_EQ(r.Hooks[i].Enabled, want[i].enabled) << i;
    // Numbering runs on across both files and counts only listed hooks: the rejected Stop handler
    // leaves no gap, so RunEnd gets 2 and the project hook 3.
    EXPECT_EQ(r.Hooks[i].DisplayOrder, static_cast<std::int64_t>(i));
  }
  // The ignored onError is still shown in the listing; only the warning tells that it has no
  // effect.
  EXPECT_EQ(r.Hooks[0].OnError, "stop");
  EXPECT_FALSE(r.Hooks[1].Command.has_value());
  EXPECT_FALSE(r.Hooks[1].RequiresTrust);
  EXPECT_EQ(r.Hooks[3].Source, "project");
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "onError only applies to Stop, PreCompact, PostCompact and RunEnd hooks; ignored (" + user +
                                ":pre-tool-use:0:0)",
                            "unsupported hook handler type in " + user + " at pre-tool-use:0:1"}));
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"Stop hooks do not accept a matcher (" + user + ":stop:0:0)"}));

  // Optional fields without a value are left out of the JSON, while false values such as async are
  // written. The matcher comes from the group, so a prompt handler has it too.
  base::Result<std::string> text = base::ToJSON(r.Hooks[1]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"key":")" + user +
                       R"(:pre-tool-use:0:1","event_name":"PreToolUse","handler_type":"prompt","matcher":"Bash",)"
                       R"("async":false,"source_path":")" +
                       user + R"(","source":"user","display_order":1,"enabled":true,"current_hash":")" +
                       r.Hooks[1].CurrentHash + R"(","trust_status":"trusted","requires_trust":false})");
}

// Files that are no plain, small documents are reported or skipped, never read unbounded.
TEST(HooksFile, HostileFiles) {
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  std::string user = dir.Join("hooks.json");
  // A FIFO, a folder and a dangling link count as no hook file at all, hence no error. The huge
  // text is 12 + 1048576 + 1 bytes, 13 over the limit, and its trailing comma makes it invalid
  // JSON, so the size error also shows that the limit applies before parsing.
  struct {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> errors;
    std::size_t hooks;
  } rows[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(user.c_str(), 0600), 0); }, {}, 0},
      {"folder", [&] { dir.Mkdir("hooks.json"); }, {}, 0},
      {"dangling link", [&] { ASSERT_EQ(symlink("/nonexistent/x", user.c_str()), 0); }, {}, 0},
      {"empty", [&] { dir.WriteFile("hooks.json", ""); }, {"failed to parse hooks config " + user + ": EOF"}, 0},
      {"huge",
       [&] { dir.WriteFile("hooks.json", "{\"hooks\":{}," + std::string(kMaxHookDocumentBytes, ' ') + "}"); },
       {"failed to read hooks config " + user + ": size limit exceeded"},
       0},
      {"deep", [&] { dir.WriteFile("hooks.json", std::string(100000, '[')); },
       {"failed to parse hooks config " + user + ": invalid character '[' exceeded max depth"}, 0},
      {"link to a regular file outside",
       [&] {
         dir.WriteFile("elsewhere/h.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})");
         ASSERT_EQ(symlink(dir.Join("elsewhere/h.json").c_str(), user.c_str()), 0);
       },
       {},
       1},
  };
  for (auto& r : rows) {
    // Clears the path for the next row, since mkfifo and symlink fail on an existing name.
    // Failures are ignored because the first row has nothing to delete. Removing a link leaves its
    // target alone.
    std::remove(user.c_str());
    rmdir(user.c_str());
    r.make();
    // config.toml is never written in this test, so a missing configuration must add no error of
    // its own.
    listResult got = discoverHooks(cfg, std::nullopt);
    EXPECT_EQ(got.Errors, r.errors) << r.name;
    EXPECT_EQ(got.Hooks.size(), r.hooks) << r.name;
  }
}

}  // namespace
}  // namespace molvek::hooks

namespace molvek::hooks {
namespace {

// A broken configuration must not hide the hooks: they are still listed with default state, next
// to one error.
TEST(HooksFile, UnreadableConfigurationLeavesHooksUntrustedAndEnabled) {
  testutil::TempDir dir;
  std::string cfg = dir.WriteFile("config.toml", "[[[ not toml");
  dir.WriteFile("hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})");
  listResult r = discoverHooks(cfg, std::nullopt);
  ASSERT_EQ(r.Hooks.size(), 1u);
  EXPECT_EQ(r.Hooks[0].TrustStatus, "untrusted");
  EXPECT_TRUE(r.Hooks[0].Enabled);
  ASSERT_EQ(r.Errors.size(), 1u);
  // Only the prefix is compared, because the rest is the detail of the load failure.
  EXPECT_TRUE(r.Errors[0].starts_with("failed to load plugin state: ")) << r.Errors[0];
  EXPECT_EQ(dir.ReadFile("config.toml"), "[[[ not toml");
  std::string text = ListHooks(cfg, std::nullopt);
  EXPECT_TRUE(text.starts_with(R"({"hooks":[{"key":")")) << text;
  // Empty lists have to appear as [] and not be dropped or written as null.
  EXPECT_NE(text.find(R"("warnings":[],"errors":["failed to load plugin state: )"), std::string::npos) << text;
}

}  // namespace
}  // namespace molvek::hooks
