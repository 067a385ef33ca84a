#include "internal/hooks/action_runner.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/hooks/action_provider.h"
#include "internal/hooks/aux_parsers.h"
#include "internal/hooks/declarative_extract.h"
#include "internal/legacycodec/value.h"
#include "internal/protocol/envelope.h"
#include "internal/testutil/fake_openai.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::hooks {
namespace {

namespace lc = legacycodec;

std::string Line(const protocol::Response& r) {
  base::Result<std::string> line = protocol::MarshalLine(r);
  return line ? *line : line.error().Message();
}

std::string RunAction(std::string params, RunActionOptions opts = {}, const base::Context& ctx = base::Background()) {
  protocol::Request req{.ID = "1", .Method = "plugins.run-action", .Params = base::RawJSON(std::move(params))};
  return Line(RunActionWithOptions(ctx, req, nullptr, opts));
}

std::string Ok(std::string_view result) { return base::Sprintf(R"({"id":"1","result":%s})", result); }
std::string Err(int code, std::string_view msg) {
  return base::Sprintf(R"({"id":"1","error":{"code":%d,"message":%s}})", code, base::QuoteJSON(msg));
}

constexpr std::string_view kTitleAction =
    R"({"prompt":"Title for: {{text}}","inputs":{"text":{"max_chars":200}},"output":{"json_field":"title","strip_markdown":true,"max_chars":20},"fallback":{"input":"text","max_chars":12}})";

std::string Provider(const testutil::FakeOpenAI& api) {
  return base::Sprintf(R"({"model":"gpt-test-1","api_key":"sk-secret-123","base_url":%s})",
                       base::QuoteJSON(api.BaseURL()));
}

TEST(ActionRunnerTest, AnswersEachShapeOfRequest) {
  testutil::FakeOpenAI api;
  api.SetChatReply(testutil::OpenAIChatStream().Role().Text({"```json\n{\"title\":", " \"Trip **plans**\"}\n```"})
                       .Finish("stop").Done().Reply());
  const std::string inline_call = base::Sprintf(R"({"action":%s,"inputs":{"text":"  plan   my trip to Rome  "},"provider":%s})",
                                                kTitleAction, Provider(api));
  EXPECT_EQ(RunAction(inline_call),
            Ok(R"({"current_hash":null,"enabled":true,"error":null,"parsed_json":null,"raw":"```json\n{\"title\": \"Trip **plans**\"}\n```","used_fallback":false,"value":"Trip **plans**"})"));
  const std::vector<testutil::CapturedRequest> sent = api.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("content":"Title for:   plan   my trip to Rome  ")"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("max_tokens":1024)"), std::string::npos) << sent[0].body;

  // A model answer that is not the expected shape falls back to the input.
  api.SetChatReply(testutil::OpenAIChatStream().Role().Text({"I cannot do that."}).Finish("stop").Done().Reply());
  EXPECT_EQ(RunAction(inline_call),
            Ok(R"({"current_hash":null,"enabled":true,"error":null,"parsed_json":null,"raw":"I cannot do that.","used_fallback":false,"value":"I cannot do that."})"));
  api.SetChatReply(testutil::OpenAIErrorReply(500, "server_error", "boom"));
  const std::string failed = RunAction(inline_call);
  EXPECT_NE(failed.find(R"("raw":null,"used_fallback":true,"value":"plan my trip")"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("sk-secret-123"), std::string::npos) << failed;

  const std::string only = base::Sprintf(R"({"action":%s,"inputs":{"text":"  plan   my trip to Rome"},"fallback_only":true})",
                                         kTitleAction);
  EXPECT_EQ(RunAction(only), Ok(R"({"current_hash":null,"enabled":true,"error":null,"raw":null,"used_fallback":true,"value":"plan my trip"})"));
  // An embedded built-in action in stateless mode, its hash reported.
  const std::string embedded = RunAction(
      R"({"source":"builtin","name":"conversation-title","action":"generate-title","inputs":{"user_message":"  hello   there  "},"fallback_only":true})",
      {.Stateless = true});
  EXPECT_NE(embedded.find(R"("enabled":true,"error":null,"raw":null,"used_fallback":true,"value":"hello there"})"),
            std::string::npos)
      << embedded;
  EXPECT_EQ(embedded.find(R"("current_hash":null)"), std::string::npos) << embedded;

  const std::string skip = R"({"action":{"prompt":"{{a}}","inputs":{"a":{}},"preconditions":{"skip_if_empty":["a"],"skip_value":"none","skip_parsed_json":{"n":1.50}}}})";
  EXPECT_EQ(RunAction(skip), Ok(R"({"current_hash":null,"enabled":true,"error":null,"parsed_json":"{\"n\":1.5}","raw":null,"skipped":true,"used_fallback":false,"value":"none"})"));
  EXPECT_EQ(RunAction(R"({"plugin":{"enabled":false},"action":"x"})"), Ok(R"({"enabled":false})"));
  // Fewer than three user requests: the recap parser skips the call.
  const std::string recap = RunAction(
      R"({"source":"builtin","name":"session-recap","action":"generate-recap","inputs":{"messages_json":"[]"}})",
      {.Stateless = true});
  EXPECT_NE(recap.find(R"("error":null,"parsed_json":"{\"text\":\"\",\"next\":\"\"}","raw":null,"skipped":true,"used_fallback":false,"value":""})"),
            std::string::npos)
      << recap;
}

TEST(ActionRunnerTest, TimesOutAndCancels) {
  testutil::FakeOpenAI api;
  base::Signal release;
  api.SetChatReplies({testutil::OpenAIChatStream().Role().Stall(release).Reply(),
                      testutil::OpenAIChatStream().Role().Stall(release).Reply()});
  const std::string call = base::Sprintf(
      R"({"action":{"prompt":"hi","timeout_ms":50,"output":{"default":"dflt"}},"provider":%s})", Provider(api));
  EXPECT_EQ(RunAction(call), Ok(R"({"current_hash":null,"enabled":true,"error":"auxiliary model request timed out","parsed_json":null,"raw":null,"used_fallback":true,"value":"dflt"})"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(RunAction(call, {}, ctx), Err(-3, "request cancelled"));
  release.Close();
}

TEST(ActionRunnerTest, RefusesBadRequests) {
  testutil::TempDir dir;
  const std::string missing = dir.Join("absent.toml");
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const std::string nine = [] {
    std::string a = "{";
    for (int i = 0; i < 9; ++i) a += base::Sprintf(R"(%s"a%d":{"prompt":"x"})", i ? "," : "", i);
    return a + "}";
  }();
  struct Row {
    std::string params;
    bool stateless;
    std::string want;
  } rows[] = {
      {R"({"inputs":{"b":1,"a":2}})", false,
       Err(-2, "params.inputs must be an object of strings: invalid type: integer `2`, expected a string")},
      {R"({"config_path":""})", true,
       Err(-2, "stateless mode does not support config_path; provide inline provider credentials")},
      {R"({"name":"x"})", true,
       Err(-2, "stateless mode requires an inline params.action object, inline params.plugin manifest, or embedded "
               "builtin plugin (source=\"builtin\" + name + action); disk plugin lookup is disabled")},
      {R"({"action":{"prompt":"x"},"plugin":{}})", false,
       Err(-2, "params.plugin cannot be combined with an inline params.action object")},
      {R"({"plugin":{"actions":)" + nine + R"(},"action":"a1"})", false, Err(-2, "at most 8 model actions are supported")},
      {R"({"action":{"prompt":"x","max_token":5}})", false, ""},
      {R"({"action":{"prompt":"x","preconditions":{"skip_if":["a"]}}})", false,
       Err(-2, "invalid inline action: unknown field `skip_if`, expected one of `required_inputs`, `skip_if_empty`, "
               "`skip_if_all_empty`, `min_chars`, `skip_value`, `skip_parsed_json`")},
      {R"({"action":{"prompt":"{{topic}}"}})", false, Err(-2, "unsupported action prompt placeholder")},
      // Keys match their declared names without regard to case, at every level.
      {R"({"action":{"Prompt":"x","MAX_TOKENS":16385}})", false,
       Err(-2, "invalid auxiliary-model action constraints: max_tokens must be in 1..16384")},
      {R"({"action":{"PROMPT":"{{a}}","Inputs":{"a":{"Required":true}}},"inputs":{"a":"  "}})", false,
       Err(-2, "missing required input: a")},
      {R"({"action":{"prompt":"x","Output":{"Extract":{"JSON_Field":"a","REGEX":"b"}}}})", false,
       Err(-2, "output.extract specifies multiple extractors (json_field, regex); set output.extract.type or use one extractor")},
      {R"({"action":{"prompt":"x","preconditions":{"Min_Chars":{" ":1}}}})", false,
       Err(-2, "invalid preconditions.min_chars key")},
      {R"({"action":{"prompt":"x","max_tokens":16385}})", false,
       Err(-2, "invalid auxiliary-model action constraints: max_tokens must be in 1..16384")},
      {R"({"action":{"prompt":"x","inputs":{"Name":{}}}})", false, Err(-2, "invalid auxiliary-model action inputs")},
      {R"({"action":{"prompt":"{{a}}","inputs":{"a":{"required":true}}},"inputs":{"a":"  "}})", false,
       Err(-2, "missing required input: a")},
      {R"({"action":{"prompt":"x","output":{"extract":{"json_field":"a","regex":"b"}}}})", false,
       Err(-2, "output.extract specifies multiple extractors (json_field, regex); set output.extract.type or use one extractor")},
      {R"({"source":"builtin","name":"conversation-title","action":"generate-title"})", true,
       Err(-2, "stateless mode requires inline provider configuration (params.provider or params.api_key + params.provider_type + params.model)")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":"k","provider_type":"openai"}})", false,
       Err(-2, "unsupported provider_type: openai; only openai-compatible is supported")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":" "}})", false,
       Err(-2, "params.provider requires api_key or authorization")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":"k","temperature":2.5}})", false,
       Err(-2, "params.provider.temperature must be between 0 and 2")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":"k","base_url":"http://u:hunter2@127.0.0.1:1/v1"}})",
       false, Err(-2, "invalid base_url: expected an http or https URL without credentials, query or fragment")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":"k","base_url":"file:///etc/passwd"}})", false,
       Err(-2, "invalid base_url: expected an http or https URL without credentials, query or fragment")},
      {R"({"action":{"prompt":"x"},"provider":{"model":"m","api_key":"k","base_url":"http://127.0.0.1:1/v1?key=s"}})",
       false, Err(-2, "invalid base_url: expected an http or https URL without credentials, query or fragment")},
      {R"({"action":{"prompt":"x"},"config_path":)" + base::QuoteJSON(missing) + "}", false,
       Err(-2, "failed to load config: " + missing + " is not an existing regular file")},
      {R"({"action":{"prompt":"x"},"config_path":)" + base::QuoteJSON(dir.Join("fifo")) + "}", false,
       Err(-2, "failed to load config: " + dir.Join("fifo") + " is not an existing regular file")},
  };
  for (const Row& r : rows) {
    const std::string got = RunAction(r.params, {.Stateless = r.stateless});
    if (r.want.empty()) {
      EXPECT_NE(got.find("invalid inline action: unknown field `max_token`"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, r.want) << r.params;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ActionRunnerTest, ResolvesProviderSettings) {
  testutil::TempDir dir;
  const std::string cfg = dir.WriteFile("config.toml", R"(
[[providers]]
id = "old"
type = "openai"
api_key = "k0"
base_url = "http://127.0.0.1:9/v1"
models = [{ name = "m0" }]

[[providers]]
id = "main"
type = "openai-compatible"
api_key = "k1"
base_url = "http://127.0.0.1:9/v1"
models = [{ name = "off", enabled = false }, { name = "m1", capabilities = ["responses_api"] }]
)");
  auto resolve = [&](std::string extra) -> std::string {
    std::optional<lc::Object> p = lc::ParseObject(base::Sprintf(R"({"config_path":%s%s})", base::QuoteJSON(cfg), extra));
    base::Result<provider::Config> c = ResolveAgentProvider(*p);
    if (!c) return c.error().Message();
    return c->Model + " " + c->APIProtocol + " " + c->APIKey;
  };
  EXPECT_EQ(resolve(R"(,"provider_id":"main")"), "m1 openai_responses k1");
  EXPECT_EQ(resolve(R"(,"provider_id":"main","inference":{"api_protocol":"chat_completions"})"),
            "m1 openai_completions k1");
  EXPECT_EQ(resolve(R"(,"provider_id":"old","model":"m0")"),
            "provider type openai has been retired; migrate config to gorvane");
  EXPECT_EQ(resolve(R"(,"provider_id":"none")"), "provider not found in config: none");
  EXPECT_EQ(resolve(R"(,"api_key":"","provider_type":"openai-compatible","model":"x")"), "x openai_completions ");
  EXPECT_EQ(resolve(R"(,"api_key":"k","model":"x")"), "inline mode requires params.provider_type");
}

TEST(ActionRunnerTest, ExtractsDeclaratively) {
  struct Row {
    std::string extract, answer, value, parsed;
    bool found;
  } rows[] = {
      {R"({"type":"json"})", "Sure: {\"b\":\"<x>\",\"a\":1.50} done", R"({"a":1.50,"b":"\u003cx\u003e"})",
       R"({"a":1.50,"b":"\u003cx\u003e"})", true},
      {R"({"json_field":"v"})", R"({"v":null})", "", "-", false},
      {R"({"json_field":"v"})", R"({"v":1.50})", "1.50", "1.50", true},
      {R"({"json_field":"v"})", R"(oops {"v": "a\"b", broken})", "a\"b", "-", true},
      {R"({"json_path":"$.items[1].t"})", R"({"items":[{"t":"x"}]})", "", "-", false},
      {R"({"json_path":"$.items[1].t","allow_raw_fallback":true})", R"({"items":[{"t":"x"}]})",
       R"({"items":[{"t":"x"}]})", "-", true},
      {R"x({"regex":"(?P<a>\\d+)-(?P<b>\\w+)"})x", "id 12-ab", "12", R"({"a":"12","b":"ab"})", true},
      {R"x({"regex":"(?P<a>\\d+)","regex_group_name":"zz"})x", "7", "", R"({"a":"7"})", false},
      {R"({"line_kv":{"keys":["Title","Summary"]}})", "**Title**: X\nsummary - Y", "X", R"({"title":"X","summary":""})",
       true},
      {R"({"line_kv":{"fields":[{"key":"Summary","none_values":["N/A"]}]}})", "Summary\uFF1A n/a.", "", R"({"summary":""})",
       false},
      {R"({"as_json":true})", "say \"hi\"", "say \"hi\"", R"("say \"hi\"")", true},
      {R"({"max_chars":5})", "abcd efghij", "abcd", "-", true},
      {R"({"strip_prefix":"Title"})", "TITLE - Hello", "Hello", "-", true},
  };
  for (const Row& r : rows) {
    modelAction a;
    a.Output.MaxChars = 4096;
    a.Output.Extract = *lc::Parse(r.extract);
    extractResult x = runDeclarativeExtract(a, r.answer);
    EXPECT_EQ(x.value, r.value) << r.extract << " " << r.answer;
    EXPECT_EQ(x.parsed.value_or("-"), r.parsed) << r.extract << " " << r.answer;
    EXPECT_EQ(x.found, r.found) << r.extract << " " << r.answer;
  }
  struct Bad {
    std::string extract, want;
  } bad[] = {
      {R"({"type":"xml"})", R"(unsupported output.extract.type "xml")"},
      {R"({"max_chars":65537})", "output.extract.max_chars must be <= 65536"},
      {R"x({"regex":"(a)","regex_group":2})x", "output.extract.regex_group 2 out of range [0..1]"},
      {R"({"type":"line_kv"})", "output.extract.line_kv is required when type is line_kv"},
      {R"({"json_path":"a..b"})", R"(invalid output.extract.json_path: invalid dot placement in "a..b")"},
  };
  for (const Bad& b : bad) {
    base::Result<declarativeExtract> e = decodeExtract(*lc::Parse(b.extract));
    ASSERT_TRUE(e) << b.extract;
    base::Status st = e->validate();
    EXPECT_EQ(st ? "ok" : st.error().Message(), b.want);
  }
}

TEST(ActionRunnerTest, ParsesBuiltinOutputs) {
  EXPECT_EQ(parseOutput("session-recap", "**RECAP**: \"Fixed the parser\"\nNEXT: None."),
            R"({"text":"Fixed the parser","next":""})");
  EXPECT_EQ(parseOutput("session-recap", "  just   prose  "), R"({"text":"just prose","next":""})");
  std::string items = R"(Here: ```{"items":[)";
  for (int i = 0; i < 8; ++i) items += base::Sprintf(R"({"label":"L%d","prompt":" P "},)", i);
  items += R"({"label":""}]}```)";
  EXPECT_EQ(parseOutput("expert-suggestions", items),
            R"([{"label":"L0","prompt":"P"},{"label":"L1","prompt":"P"},{"label":"L2","prompt":"P"},)"
            R"({"label":"L3","prompt":"P"},{"label":"L4","prompt":"P"},{"label":"L5","prompt":"P"}])");
  const std::string msgs =
      R"([{"role":"user","content":"one"},{"role":"assistant","content":[{"type":"text","text":"a1"}]},)"
      R"({"role":"user","content":"two"},{"role":"user","content":[{"type":"text","text":"<user-visible-request> three </user-visible-request> ctx"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{"q":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"found"}]}])";
  base::Result<preparedInputs> p = prepareInputs("session-recap", {{"messages_json", msgs}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->skip);
  EXPECT_EQ(p->inputs.at("transcript"),
            "Transcript (data):\nOpening request: one\nEarlier request: two\n\nLatest turn:\nuser: three\n"
            "[tool grep {\"q\":1}]\n[result grep: found]");
  EXPECT_EQ(prepareInputs("session-recap", {{"messages_json", "[null]"}}).error().Message(),
            "auxiliary action processor: Exception generated by QuickJS");
}

}  // namespace
}  // namespace molvek::hooks
