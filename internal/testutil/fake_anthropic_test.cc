/*
 * Runs the fake Anthropic server against two readers: the official SDK in a Node child process,
 * and the plain HTTP client. A test scripts a reply, installs it in the fake, sends a request and
 * checks what came out at the far end. The SDK tests go through RunSDK, which hands the server's
 * address to the script and parses the JSON it prints, with the keys "message", "events" and
 * "error" read here. The plain tests look at status, headers, exact body bytes and the timing of a
 * stalled stream.
 */
#include "internal/testutil/fake_anthropic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/http_client.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"

namespace molvek::testutil {
namespace {

namespace json = boost::json;

// What the official SDK makes of the fake's answer, run by Node as a child process.
json::object RunSDK(FakeAnthropic& api) {
  base::SpawnOptions o;
  // The SDK adds /v1 itself.
  o.argv = {"node", std::string(MOLVEK_TESTDATA_DIR) + "/anthropic_sdk_stream.mjs", api.server().BaseURL()};
  auto run = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(run) << (run ? "" : run.error().Message());
  // ASSERT macros need a void function, so failures are recorded with EXPECT and the function
  // leaves by hand. An empty object tells the caller that there is nothing to look at.
  if (!run) return {};
  EXPECT_TRUE(run->status.Success()) << run->err;
  auto doc = base::ParseJSON(run->out);
  EXPECT_TRUE(doc) << run->out;
  return doc ? doc->as_object() : json::object{};
}

class FakeAnthropicSDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so machines without Node report a
    // skip and not a failure.
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(FakeAnthropicSDKTest, OfficialSDKReadsEveryBlockKind) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream()
                   .MessageStart(12, 1)
                   .Thinking(0, {"Let me ", "think."}, "c2lnbmF0dXJl")
                   .RedactedThinking(1, "b3BhcXVl")
                   .Ping()
                   .Text(2, {"Hello", ", world"})
                   .ToolUse(3, "toolu_01", "get_weather", {"{\"city\": ", "\"Paris\"}"})
                   .MessageDelta("tool_use", 42)
                   .MessageStop()
                   .Reply());
  json::object out = RunSDK(api);
  // Must come before the lookups: operator[] on a boost::json object inserts null for a missing
  // key, so on an empty answer the error check below would pass.
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out["error"].is_null()) << json::serialize(out["error"]);
  const json::object& msg = out["message"].as_object();
  EXPECT_EQ(msg.at("id").as_string(), "msg_fake_1");
  EXPECT_EQ(msg.at("stop_reason").as_string(), "tool_use");
  EXPECT_EQ(msg.at("usage").at("input_tokens").to_number<int>(), 12);
  EXPECT_EQ(msg.at("usage").at("output_tokens").to_number<int>(), 42);
  const json::array& content = msg.at("content").as_array();
  // Thinking, redacted thinking, text and tool use make four blocks; the ping sent between blocks
  // 1 and 2 must not add one.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0].at("type").as_string(), "thinking");
  EXPECT_EQ(content[0].at("thinking").as_string(), "Let me think.");
  EXPECT_EQ(content[0].at("signature").as_string(), "c2lnbmF0dXJl");
  EXPECT_EQ(content[1].at("type").as_string(), "redacted_thinking");
  EXPECT_EQ(content[1].at("data").as_string(), "b3BhcXVl");
  EXPECT_EQ(content[2].at("text").as_string(), "Hello, world");
  EXPECT_EQ(content[3].at("type").as_string(), "tool_use");
  EXPECT_EQ(content[3].at("name").as_string(), "get_weather");
  // Neither argument piece is valid JSON alone. The city can be read only if the SDK joined
  // {"city": and "Paris"} before parsing.
  EXPECT_EQ(content[3].at("input").at("city").as_string(), "Paris");

  const json::array& events = out["events"].as_array();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().as_string(), "message_start");
  EXPECT_EQ(events.back().as_string(), "message_stop");

  // The request the SDK sent reached the fake as an Anthropic Messages call.
  auto reqs = api.server().Requests();
  // Exactly one request also shows that the SDK did not retry.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_FALSE(reqs[0].headers.Get("anthropic-version").empty());
}

TEST_F(FakeAnthropicSDKTest, OfficialSDKRaisesErrorEventsAndStatuses) {
  struct Case {
    const char* name;
    FakeReply reply;
    int status;  // 0: an error raised from the stream
    const char* message_part;
  };
  std::vector<Case> cases;
  cases.push_back({"mid-stream error", AnthropicStream().MessageStart().Text(0, {"par"}).Error("overloaded_error", "Overloaded").Reply(), 0, "Overloaded"});
  cases.push_back({"429", AnthropicRateLimited("7", "7000"), 429, "rate limit"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps replies and captured requests apart.
    FakeAnthropic api;
    // The move empties the case's reply, which is why the loop takes its cases by non-const
    // reference.
    api.SetReply(std::move(c.reply));
    json::object out = RunSDK(api);
    ASSERT_TRUE(out["error"].is_object()) << json::serialize(out);
    const json::object& err = out["error"].as_object();
    if (c.status != 0) {
      EXPECT_EQ(err.at("status").to_number<int>(), c.status);
    }
    EXPECT_NE(std::string(err.at("message").as_string()).find(c.message_part), std::string::npos)
        << json::serialize(err);
  }
}

TEST(FakeAnthropicTest, WireIsTheBodySentAndRetryHeadersAreSet) {
  FakeAnthropic api;
  AnthropicStream stream;
  stream.MessageStart().Ping().Text(0, {"a\nb"}).MessageDelta("end_turn", 3).MessageStop();
  // The same request is sent twice below: the first gets the 429, the second the stream. The
  // client must hand the 429 back as a response, since a retry of its own would use up the stream.
  api.SetReplies({AnthropicRateLimited("2", "1500"), stream.Reply()});
  base::HttpRequest req("POST", api.BaseURL() + "/messages", "{}");
  auto first = base::SharedHttpClient().Do(base::Background(), req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->headers.Get("retry-after"), "2");
  EXPECT_EQ(first->headers.Get("retry-after-ms"), "1500");
  auto second = base::SharedHttpClient().Do(base::Background(), req);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, 200);
  // The stream stays in a named variable so that its Wire text can be compared after Reply was
  // taken from it.
  EXPECT_EQ(second->body, stream.Wire());
  EXPECT_NE(second->body.find("event: ping\ndata: {\"type\": \"ping\"}\n\n"), std::string::npos);
}

TEST(FakeAnthropicTest, StalledStreamHoldsUntilReleased) {
  FakeAnthropic api;
  base::Signal release;
  // The stream gets the signal now and the test closes its own handle later, so both must refer to
  // one state.
  api.SetReply(AnthropicStream().MessageStart().Stall(release).MessageStop().Reply());
  base::HttpRequest req("POST", api.BaseURL() + "/messages", "{}");
  auto stream = base::SharedHttpClient().Open(base::Background(), req);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string got;
  // The newline ties the match to the "event: message_start" line; inside the JSON data the name
  // is followed by a quote.
  while (got.find("message_start\n") == std::string::npos) {
    auto more = (*stream)->ReadChunk(got);
    ASSERT_TRUE(more && *more);
  }
  // The stall sits between the two events, so the last one cannot have arrived before the signal
  // is closed.
  EXPECT_EQ(got.find("message_stop"), std::string::npos);
  release.Close();
  ASSERT_TRUE((*stream)->ReadAtMost(1 << 20, got));
  EXPECT_NE(got.find("message_stop"), std::string::npos);
}

}  // namespace
}  // namespace molvek::testutil
