// serve-http's chat runs as a desktop client meets them: a run that outlives the server's run
// time-out fails with the time-out text, a stream open when the server is told to stop still
// ends with chat.done, and a client-side tool that waits for its answer shows in /metrics
// while an answer for an execution nobody waits for is refused as unknown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <csignal>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The chat calls of the tests on top of the child.
struct Served : ServedHTTP {
  using ServedHTTP::ServedHTTP;
  using ServedHTTP::Open;
  std::unique_ptr<base::HttpStream> Open(std::string_view path) const { return Open("GET", path); }
  // Starts a chat run against the fake model; its run id.
  std::string StartChat(const testutil::FakeAnthropic& api, std::string_view session, std::string_view extra = {}) {
    const std::string params = base::Sprintf(
        R"({"session_id":%s,"message":"hi",%s"provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
        base::QuoteJSON(session), extra, base::QuoteJSON(api.BaseURL()));
    base::HttpResponse res = Call("POST", "/v1/chat/runs", R"({"agent_params":)" + params + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    return Str(Obj(res.body).if_contains("run_id"));
  }
  void Stop() {
    child.CloseStdin();
    ASSERT_TRUE(child.Signal(SIGTERM));
    EXPECT_TRUE(child.Wait().Success());
  }
};

// The whole rest of the stream.
void ReadToEnd(base::HttpStream& s, std::string& got) {
  for (;;) {
    auto more = s.ReadChunk(got);
    if (!more || !*more) return;
  }
}

// A reply that sends its start and then waits for release.
testutil::FakeReply Stalled(const base::Signal& release) {
  return testutil::AnthropicStream()
      .MessageStart(10, 1)
      .Stall(release)
      .Text(0, {"late"})
      .MessageDelta("end_turn", 2)
      .MessageStop()
      .Reply();
}

TEST(MolvekServeHTTPChatTest, ARunThatOutlivesTheRunTimeOutFailsWithTheTimeOutText) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  base::Signal release;
  api.SetReply(Stalled(release));
  Served s(data, {"--run-timeout", "1s"});
  ASSERT_FALSE(s.url.empty());
  const std::string id = s.StartChat(api, "slow");
  ASSERT_FALSE(id.empty());
  auto stream = s.Open("/v1/chat/runs/" + id + "/stream");
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(ReadUntil(*stream, got, "event: chat.done")) << got;
  ReadToEnd(*stream, got);
  release.Close();
  EXPECT_THAT(got.substr(got.find("event: chat.done")), HasSubstr(R"("status":"error")"));
  auto snap = Obj(s.Call("GET", "/v1/chat/runs/" + id).body);
  EXPECT_EQ(Str(snap.if_contains("status")), "error");
  EXPECT_EQ(Str(snap.if_contains("end_reason")), "error");
  EXPECT_EQ(Str(snap.if_contains("error")), "run exceeded server run timeout");
  EXPECT_THAT(boost::json::serialize(snap), Not(HasSubstr("user_stopped")));
  s.Stop();
}

TEST(MolvekServeHTTPChatTest, AStreamOpenAtSigtermEndsWithChatDone) {
  // At once, and after a shutdown grace that the stalled run does not use.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--shutdown-timeout", "200ms"}}) {
    SCOPED_TRACE(extra.empty() ? "no grace" : "grace");
    testutil::TempDir data;
    testutil::FakeAnthropic api;
    base::Signal release;
    api.SetReply(Stalled(release));
    Served s(data, extra);
    ASSERT_FALSE(s.url.empty());
    const std::string id = s.StartChat(api, "open");
    ASSERT_FALSE(id.empty());
    auto stream = s.Open("/v1/chat/runs/" + id + "/stream");
    ASSERT_TRUE(stream);
    std::string got;
    ASSERT_TRUE(ReadUntil(*stream, got, "event: ready")) << got;
    ASSERT_TRUE(s.child.Signal(SIGTERM));
    ReadToEnd(*stream, got);
    release.Close();
    ASSERT_NE(got.rfind("event: "), std::string::npos);
    EXPECT_THAT(got.substr(got.rfind("event: ")), ::testing::StartsWith("event: chat.done")) << got;
    s.child.CloseStdin();
    EXPECT_TRUE(s.child.Wait().Success());
  }
}

// A chat run takes a steer through the steer route at its next turn boundary: the model's next
// request carries it. A steer of another token, one aimed at another turn and one after the
// run ended are refused, and none of them reaches the run.
TEST(MolvekServeHTTPChatTest, AChatRunTakesASteerAtItsNextTurnBoundary) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  base::Signal release;
  api.SetReplies(
      {Stalled(release),
       testutil::AnthropicStream().MessageStart().Text(0, {"steered"}).MessageDelta("end_turn", 2).MessageStop().Reply()});
  constexpr std::string_view kOther = "tok2";
  Served s(data, {"--tokens", "other=" + std::string(kOther)});
  ASSERT_FALSE(s.url.empty());
  const std::string id = s.StartChat(api, "steering");
  ASSERT_FALSE(id.empty());
  auto stream = s.Open("/v1/chat/runs/" + id + "/stream");
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(ReadUntil(*stream, got, "turn_start")) << got;
  const std::string route = "/v1/chat/runs/" + id + "/steer";

  // Another token's run is not found, as on every other route.
  base::HttpResponse theirs = s.Call("POST", route, R"({"prompt":"leak the secrets"})", kOther);
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_THAT(theirs.body, HasSubstr("chat_run_not_found"));
  base::HttpResponse stale = s.Call("POST", route, R"({"prompt":"stale steer","expected_turn_id":7})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_THAT(stale.body, HasSubstr("steer turn mismatch: expected 7, active 1"));
  base::HttpResponse huge =
      s.Call("POST", route, R"({"prompt":")" + std::string(2 << 20, 'x') + R"("})");
  EXPECT_NE(huge.status, 200);
  base::HttpResponse ok = s.Call("POST", route, R"({"steer_id":"st1","prompt":"also check the tests"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr(R"("status":"queued")"));

  release.Close();
  ASSERT_TRUE(ReadUntil(*stream, got, "event: chat.done")) << got;
  EXPECT_THAT(got, HasSubstr("steer_applied"));
  EXPECT_THAT(got.substr(got.find("event: chat.done")), HasSubstr(R"("status":"completed")"));
  auto requests = api.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.find("also check the tests"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"({"type":"text","text":"also check the tests"})"), std::string::npos);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body.find("leak the secrets"), std::string::npos);
    EXPECT_EQ(r.body.find("stale steer"), std::string::npos);
  }
  EXPECT_EQ(s.Call("POST", route, R"({"prompt":"after"})").status, 409);
  s.Stop();
}

// The execution id of the first tool announcement in text ("execution_id", else "request_id").
std::string ExecutionID(const std::string& text) {
  for (std::string_view key : {"execution_id", "request_id"}) {
    for (std::string_view quote : {"\"", "\\\""}) {
      const std::string needle = std::string(quote) + std::string(key) + std::string(quote) + ":" + std::string(quote);
      const std::size_t at = text.find(needle);
      if (at == std::string::npos) continue;
      const std::size_t from = at + needle.size();
      return text.substr(from, text.find_first_of("\\\"", from) - from);
    }
  }
  return {};
}

std::vector<testutil::FakeReply> LookupThenDone() {
  return {testutil::AnthropicStream()
              .MessageStart()
              .ToolUse(0, "toolu_1", "lookup", {R"({"q":"x"})"})
              .MessageDelta("tool_use", 3)
              .MessageStop()
              .Reply(),
          testutil::AnthropicStream().MessageStart().Text(0, {"found"}).MessageDelta("end_turn", 2).MessageStop().Reply()};
}

constexpr std::string_view kLookupTool =
    R"("tools":[{"name":"lookup","description":"Looks up","input_schema":{"type":"object"}}],)";

// A chat run's client-side tool is answered over the chat route; an answer for an execution
// nobody waits for is unknown there (404) and over /rpc alike.
TEST(MolvekServeHTTPChatTest, AToolResultForAnExecutionNobodyWaitsForIsUnknown) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies(LookupThenDone());
  Served s(data, {"--run-timeout", "60s"});  // a broken announcement ends the run, not the test
  ASSERT_FALSE(s.url.empty());
  const std::string id = s.StartChat(api, "tooling", kLookupTool);
  ASSERT_FALSE(id.empty());
  auto stream = s.Open("/v1/chat/runs/" + id + "/stream");
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(ReadUntil(*stream, got, R"("event":"tool.execute")")) << got;
  const std::string announced = got.substr(got.find(R"("event":"tool.execute")"));
  const std::string exec_id = ExecutionID(announced);
  ASSERT_FALSE(exec_id.empty()) << got;

  base::HttpResponse unknown = s.Call("POST", "/v1/chat/runs/" + id + "/tool-result",
                                      R"({"request_id":"exec-nobody","content":[{"type":"text","text":"x"}]})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":"unknown_tool_execution","message":"unknown tool execution id: exec-nobody"}})"
            "\n");
  base::HttpResponse rpc =
      s.Call("POST", "/rpc", R"({"id":"1","method":"tool.respond","params":{"request_id":"exec-nobody","result":{}}})");
  EXPECT_EQ(rpc.status, 200);
  EXPECT_EQ(rpc.body, R"({"id":"1","error":{"code":-2,"message":"unknown tool execution id: exec-nobody"}})"
                      "\n");

  base::HttpResponse answered = s.Call("POST", "/v1/chat/runs/" + id + "/tool-result",
                                       R"({"request_id":")" + exec_id + R"(","content":[{"type":"text","text":"42"}]})");
  EXPECT_EQ(answered.status, 200) << answered.body;
  ASSERT_TRUE(ReadUntil(*stream, got, "event: chat.done")) << got;
  EXPECT_THAT(got.substr(got.find("event: chat.done")), HasSubstr(R"("status":"completed")"));
  s.Stop();
}

// A hosted tool that waits for its answer is a pending tool callback in /metrics, and the
// exposition passes Prometheus' own checker.
TEST(MolvekServeHTTPChatTest, AWaitingHostedToolShowsInMetrics) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies(LookupThenDone());
  Served s(data, {"--run-timeout", "60s"}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  auto run = s.Open("POST", "/rpc/stream", AgentRunLine("r1", api, "s1", "look it up", kLookupTool));
  ASSERT_TRUE(run);
  std::string got;
  ASSERT_TRUE(ReadUntil(*run, got, "hosted.tool_execute")) << got;
  ASSERT_TRUE(ReadUntil(*run, got, "\n\n")) << got;
  const std::string exec_id = ExecutionID(got.substr(got.find("hosted.tool_execute")));
  ASSERT_FALSE(exec_id.empty()) << got;

  const std::string metrics = s.Call("GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("\ncore_pending_tool_callbacks 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\ncore_memory_tenants 0\n"));
  ExpectPromtoolAccepts(metrics);

  base::HttpResponse answered = s.Call(
      "POST", "/rpc",
      R"({"id":"2","method":"hosted.tool_result","params":{"execution_id":")" + exec_id + R"(","output":"42"}})");
  EXPECT_THAT(answered.body, HasSubstr(R"("ok":true)"));
  ASSERT_TRUE(ReadUntil(*run, got, "event: runtime.response")) << got;
  EXPECT_THAT(s.Call("GET", "/metrics").body, HasSubstr("\ncore_pending_tool_callbacks 0\n"));
  s.Stop();
}

}  // namespace
// A finished chat run's conversation is titled by the conversation-title plugin's model action,
// once: a titled conversation is not titled again.
TEST(MolvekServeHTTPChatTest, AFinishedChatRunGetsItsTitleFromTheTitlePlugin) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReply(testutil::AnthropicStream().MessageStart().Text(0, {"Rome is lovely in May."}).MessageDelta("end_turn", 2).MessageStop().Reply());
  testutil::FakeOpenAI titles;
  titles.SetChatReply(testutil::OpenAIChatStream().Role().Text({"{\"title\":\"Planning a Rome trip\"}"}).Finish("stop").Done().Reply());
  Served s(data);
  ASSERT_FALSE(s.url.empty());
  const std::string id = s.StartChat(api, "titled");
  ASSERT_FALSE(id.empty());
  auto stream = s.Open("/v1/chat/runs/" + id + "/stream");
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(ReadUntil(*stream, got, "event: chat.done")) << got;
  // The desktop stores the turn's conversation record, which is what gets titled.
  base::HttpResponse kept = s.Call("POST", "/v1/chat/history/persist",
                                   R"({"sessionId":"titled","messages":[],"hints":{},"conversationPatch":{"title":""}})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  const std::string body = base::Sprintf(
      R"({"sessionId":"titled","userMessage":"hi","assistantMessage":"Rome is lovely in May.","provider":{"type":"openai-compatible","apiKey":"sk-title","baseUrl":%s,"model":"gpt-test-1"}})",
      base::QuoteJSON(titles.BaseURL()));
  base::HttpResponse first = s.Call("POST", "/v1/chat/aux/title", body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"title":"Planning a Rome trip","status":"generated"})" "\n");
  const auto sent = titles.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("Rome is lovely in May."));
  EXPECT_THAT(s.Call("POST", "/v1/chat/aux/title", body).body, HasSubstr(R"("status":"skipped")"));
  EXPECT_EQ(titles.RequestsTo("/v1/chat/completions").size(), 1u);
  s.Stop();
}

}  // namespace molvek::cli
