// The hook and plugin methods through a real molvek stdio child; the configuration file they
// change is read back with Python's tomllib.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::cli {
namespace {

// Sends one request and reads lines until its own reply comes, dropping events and replies to
// other ids on the way. The id is cut from the reply so a test can compare it with fixed text:
// {"id":"h1","result":1} comes back as {"result":1}. The params must already be JSON, since they
// go in unquoted. If the output ends first, the result is "<eof>", which no expected reply equals.
std::string Call(Child& c, std::string_view method, std::string_view params) {
  // The counter is shared by the tests of this process, so an id depends on what ran before;
  // expected replies therefore must not name it.
  static int n = 0;
  const std::string id = "h" + std::to_string(++n);
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    // The closing quote and comma belong to the prefix: without them h1 would also match the reply
    // to h10. The id has to be the first field of the reply.
    const std::string prefix = R"({"id":")" + id + R"(",)";
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
  }
  return "<eof>";
}

// Reads one top-level table with a parser independent of the child's and prints it as JSON with
// sorted keys, so the order in the file does not matter. A missing table prints null. Python's
// stderr is appended, so a file that does not parse shows its traceback in the failed comparison.
// The newline at the end comes from print, and the expected strings carry it too.
std::string Tomllib(const std::string& path, std::string_view table) {
  base::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')).get(sys.argv[2]), "
            "sort_keys=True))",
            path, std::string(table)};
  auto run = base::RunCommand(base::Background(), o, 1 << 16);
  return run ? run->out + run->err : "";
}

// The steps build on each other: trust and enabled state are written to the configuration file by
// one call and seen by the next hooks.list, so their order must stay.
TEST(HooksStdio, ListTrustAndEnableThroughTheConfigurationFile) {
  testutil::TempDir data;
  data.WriteFile("hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})");
  // The string in timeout_sec makes this file fail to parse. The listing must report that under
  // errors and still show the hook of the user's file.
  data.WriteFile("project/.wembra/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout_sec":"slow"}]}]}})");
  // A named configuration file must exist: only the default one is made from the template.
  const std::string cfg = data.WriteFile("config.toml", "");
  // A hook's key holds the full path of its file, which lies in a temporary folder, so the key is
  // built here and not written out.
  const std::string key = data.Join("hooks.json") + ":stop:0:0";
  const std::string hash = "754b0a583d9e4385bc2d57f313acfa76e94ef833e7323b3d4f414c42ba973f86";
  Child c({"--data-dir", data.Path(), "stdio"});
  // The rest is either empty or starts with a comma, because it follows the config_path field
  // directly.
  auto params = [&](std::string rest) { return R"({"config_path":)" + base::QuoteJSON(cfg) + rest + "}"; };
  // Builds the whole expected reply, so field order counts as well. The enabled argument goes in
  // as a bare JSON literal, trust as a quoted string.
  auto listed = [&](std::string_view enabled, std::string_view trust) {
    return R"({"result":{"hooks":[{"key":)" + base::QuoteJSON(key) +
           R"(,"event_name":"Stop","handler_type":"command","command":"echo done","async":false,"source_path":)" +
           base::QuoteJSON(data.Join("hooks.json")) + R"(,"source":"user","display_order":0,"enabled":)" +
           std::string(enabled) + R"(,"current_hash":")" + hash + R"(","trust_status":")" + std::string(trust) +
           R"(","requires_trust":true}],"warnings":[],"errors":[)" +
           base::QuoteJSON("failed to parse hooks config " + data.Join("project/.wembra/hooks.json") +
                           ": invalid type: string \"slow\", expected u64") +
           R"(],"user_hooks_path":)" + base::QuoteJSON(data.Join("hooks.json")) + R"(,"project_hooks_path":)" +
           base::QuoteJSON(data.Join("project/.wembra/hooks.json")) + "}}";
  };
  const std::string list_params = params(R"(,"cwd":)" + base::QuoteJSON(data.Join("project")));
  // With an empty configuration file a hook starts out enabled but untrusted.
  EXPECT_EQ(Call(c, "hooks.list", list_params), listed("true", "untrusted"));
  EXPECT_EQ(Call(c, "hooks.trust", params(R"(,"key":)" + base::QuoteJSON(key) + R"(,"current_hash":")" + hash + "\"")),
            R"({"result":{"key":)" + base::QuoteJSON(key) + R"(,"ok":true,"trusted_hash":")" + hash + R"("}})");
  // Disabling must leave the trust entry alone: the next listing shows "false" together with
  // "trusted", and the file holds both values under the one key.
  EXPECT_EQ(Call(c, "hooks.set-enabled", params(R"(,"key":)" + base::QuoteJSON(key) + R"(,"enabled":false)")),
            R"({"result":{"enabled":false,"key":)" + base::QuoteJSON(key) + R"(,"ok":true}})");
  EXPECT_EQ(Call(c, "hooks.list", list_params), listed("false", "trusted"));
  // The spaces after colons and commas are those of Python's json.dumps; the child's own replies
  // have none.
  EXPECT_EQ(Tomllib(cfg, "hooks"), R"({"state": {)" + base::QuoteJSON(key) + R"(: {"enabled": false, "trusted_hash": ")" +
                                       hash + R"("}}})" + "\n");
  // A changed command no longer matches the trusted hash.
  data.WriteFile("hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo other"}]}]}})");
  EXPECT_NE(Call(c, "hooks.list", params("")).find(R"("trust_status":"modified")"), std::string::npos);

  // Plugin state goes through the same file.
  EXPECT_EQ(Call(c, "plugins.set-setting", params(R"(,"name":"notification","source":"builtin","setting":"sound","value":false)")),
            R"({"result":{"name":"notification","ok":true,"setting":"sound","value":false}})");
  // A refused change must leave no trace: the table read next holds the notification setting and
  // no entry for permission-advice.
  EXPECT_EQ(Call(c, "plugins.set-enabled", params(R"(,"name":"permission-advice","source":"builtin","enabled":false)")),
            R"({"error":{"code":-2,"message":"always-on builtin plugin cannot be disabled"}})");
  EXPECT_EQ(Tomllib(cfg, "plugins"), R"({"state": {"builtin:notification": {"settings": {"sound": false}}}})" "\n");
  // A file outside the data folders is neither read nor written.
  testutil::TempDir elsewhere;
  // This folder is not the child's data folder, so the call must fail and the file must keep its
  // single comment line.
  const std::string outside = elsewhere.WriteFile("config.toml", "# mine\n");
  EXPECT_EQ(Call(c, "hooks.set-enabled", R"({"config_path":)" + base::QuoteJSON(outside) + R"(,"key":"k","enabled":true})"),
            R"({"error":{"code":-2,"message":"config_path is outside the known data folders: )" + outside + R"("}})");
  EXPECT_EQ(elsewhere.ReadFile("config.toml"), "# mine\n");
}

}  // namespace
// The model action runner answers each shape of request the same way through the process.
TEST(HooksStdio, RunsModelActions) {
  testutil::TempDir data;
  testutil::FakeOpenAI api;
  // Holds the two stalled replies open until Close, so the timeout and the cancel below cannot be
  // overtaken by a model answer.
  base::Signal release;
  // The replies are used in order by the title call, the timeout call and the cancelled call. The
  // calls in between must not reach the model, or they would use up a reply meant for a later one.
  api.SetChatReplies({testutil::OpenAIChatStream().Role().Text({"{\"title\": \"Rome **trip**\"}"}).Finish("stop").Done().Reply(),
                      testutil::OpenAIChatStream().Role().Stall(release).Reply(),
                      testutil::OpenAIChatStream().Role().Stall(release).Reply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  const std::string provider = base::Sprintf(R"({"model":"gpt-test-1","api_key":"sk-stdio-secret","base_url":%s})",
                                             base::QuoteJSON(api.BaseURL()));
  const std::string title =
      R"({"prompt":"Title for: {{text}}","inputs":{"text":{}},"output":{"json_field":"title","max_chars":20},"fallback":{"input":"text","max_chars":12}})";
  // The action is inserted unquoted, so it must be a JSON object here, and the rest must start
  // with a comma or be empty.
  auto call = [&](std::string_view action, std::string_view rest) {
    return base::Sprintf(R"({"action":%s,"inputs":{"text":"  plan   my trip to Rome"}%s})", action, rest);
  };
  EXPECT_EQ(Call(c, "plugins.run-action", call(title, ",\"provider\":" + provider)),
            R"({"result":{"current_hash":null,"enabled":true,"error":null,"parsed_json":null,"raw":"{\"title\": \"Rome **trip**\"}","used_fallback":false,"value":"Rome **trip**"}})");
  // The fallback first tidies the spaces, giving "plan my trip to Rome", and then cuts at 12
  // characters: 4 + 1 + 2 + 1 + 4 is exactly "plan my trip".
  EXPECT_EQ(Call(c, "plugins.run-action", call(title, R"(,"fallback_only":true)")),
            R"({"result":{"current_hash":null,"enabled":true,"error":null,"raw":null,"used_fallback":true,"value":"plan my trip"}})");
  // A disabled plugin is answered before its action matters: "x" raises no error and the reply has
  // no other field.
  EXPECT_EQ(Call(c, "plugins.run-action", R"({"plugin":{"enabled":false},"action":"x"})"), R"({"result":{"enabled":false}})");
  // The input is declared but not supplied, which counts as empty. A skip is neither an error nor
  // a fallback, and its value is the empty string.
  EXPECT_EQ(Call(c, "plugins.run-action", R"({"action":{"prompt":"{{a}}","inputs":{"a":{}},"preconditions":{"skip_if_empty":["a"]}}})"),
            R"({"result":{"current_hash":null,"enabled":true,"error":null,"parsed_json":null,"raw":null,"skipped":true,"used_fallback":false,"value":""}})");
  // The title parser skips the model when there is nothing to title.
  const std::string builtin = Call(c, "plugins.run-action",
                                   R"({"source":"builtin","name":"conversation-title","action":"generate-title","inputs":{"user_message":"  hi  "},"fallback_only":true})");
  EXPECT_NE(builtin.find(R"("used_fallback":true,"value":"hi")"), std::string::npos) << builtin;
  // The stream stalls past the 50 ms limit. The reply is still a result: it carries the error text
  // beside the default value.
  EXPECT_EQ(Call(c, "plugins.run-action",
                 call(R"({"prompt":"hi","timeout_ms":50,"output":{"default":"dflt"}})", ",\"provider\":" + provider)),
            R"({"result":{"current_hash":null,"enabled":true,"error":"auxiliary model request timed out","parsed_json":null,"raw":null,"used_fallback":true,"value":"dflt"}})");

  // A cancelled run answers at once, while the model still stalls.
  c.Send(R"({"id":"slow","method":"plugins.run-action","params":{"action":{"prompt":"hi"},"provider":)" + provider + "}}");
  // Waiting for the third request makes sure the cancel meets a run that is already talking to the
  // model. The count also shows that the fallback, disabled and skipped calls sent nothing.
  EXPECT_EQ(api.server().WaitForRequests(3).size(), 3u);
  c.Send(R"({"id":"stop","method":"request.cancel","params":{"target_id":"slow"}})");
  // The two replies may come in either order; sorting puts "slow" before "stop".
  std::vector<std::string> lines{c.Next(), c.Next()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], R"({"id":"slow","error":{"code":-3,"message":"request cancelled"}})");
  EXPECT_EQ(lines[1], R"({"id":"stop","result":"cancelled"})");
  // Released after both replies were read, so neither can have depended on the stream ending.
  release.Close();
  c.CloseStdin();
  EXPECT_EQ(c.Stderr().find("sk-stdio-secret"), std::string::npos);
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace molvek::cli
