/*
 * Tests the fake API from the client's side: a test scripts one answer, RunSDK has a Node script
 * call the fake at its base URL, and the assertions read the JSON that the script prints. Three
 * keys of that JSON matter here: error is null when the call went through, final holds the
 * accumulated answer, and events lists event names in order. A failed run comes back as an empty
 * object with the failure already recorded. Without node on the host the fixture skips the tests.
 */
#include "internal/testutil/fake_openai.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/process.h"

namespace molvek::testutil {
namespace {

namespace json = boost::json;

// What the official SDK's stream helpers make of the fake's answer, run by Node.
json::object RunSDK(FakeOpenAI& api, const std::string& mode) {
  base::SpawnOptions o;
  o.argv = {"node", std::string(MOLVEK_TESTDATA_DIR) + "/openai_sdk_stream.mjs", mode, api.BaseURL()};
  // The last argument caps the captured output, here at 1 MiB.
  auto run = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(run) << (run ? "" : run.error().Message());
  // ASSERT macros need a void function, so the failure is recorded with EXPECT and the function
  // returns by hand before run is dereferenced.
  if (!run) return {};
  EXPECT_TRUE(run->status.Success()) << run->err;
  auto doc = base::ParseJSON(run->out);
  EXPECT_TRUE(doc) << run->out;
  return doc ? doc->as_object() : json::object{};
}

class FakeOpenAISDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(FakeOpenAISDKTest, ChatStreamAccumulatesTextToolCallsAndUsage) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream()
                       .Role()
                       .Reasoning({"Let me ", "think."})
                       .Text({"Hello", ", world"})
                       .ToolCall(0, "call_a", "get_weather", {"{\"city\":", "\"Paris\"}"})
                       .ToolCall(1, "call_b", "get_time", {"{}"})
                       .Finish("tool_calls")
                       .Usage(12, 7, 3, 2)
                       .Done()
                       .Reply());
  json::object out = RunSDK(api, "chat");
  // operator[] adds a missing key as null, so an empty object would pass the error check below and
  // only throw at as_object.
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(out["error"].is_null()) << json::serialize(out["error"]);
  const json::object& final = out["final"].as_object();
  const json::object& choice = final.at("choices").as_array().at(0).as_object();
  EXPECT_EQ(choice.at("finish_reason").as_string(), "tool_calls");
  const json::object& msg = choice.at("message").as_object();
  EXPECT_EQ(msg.at("content").as_string(), "Hello, world");
  const json::array& calls = msg.at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("id").as_string(), "call_a");
  // The two scripted fragments, {"city": and "Paris"}, must come back joined into one JSON text.
  EXPECT_EQ(calls[0].at("function").at("arguments").as_string(), R"({"city":"Paris"})");
  EXPECT_EQ(calls[1].at("function").at("name").as_string(), "get_time");
  // 12 + 7 = 19; the 3 and 2 given to Usage do not add to the total.
  EXPECT_EQ(final.at("usage").at("total_tokens").to_number<int>(), 19);
  EXPECT_EQ(out["events"].as_array().back().as_string(), "usage");
  auto reqs = api.RequestsTo("/v1/chat/completions");
  // Exactly one request, so a retry by the client would fail the test.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-test");
}

TEST_F(FakeOpenAISDKTest, ChatErrorAnswerIsAnAPIError) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIErrorReply(400, "invalid_request_error", "bad model", "model_not_found"));
  json::object out = RunSDK(api, "chat");
  // This also catches a failed run, since a missing key reads as null.
  ASSERT_FALSE(out["error"].is_null());
  EXPECT_EQ(out["error"].at("status").to_number<int>(), 400);
  // Searches for a substring, so the client may put other text around the message.
  EXPECT_NE(std::string(out["error"].at("message").as_string()).find("bad model"), std::string::npos);
}

TEST_F(FakeOpenAISDKTest, ResponsesStreamPassesTheSDKsSequenceChecks) {
  FakeOpenAI api;
  api.SetResponsesReply(OpenAIResponsesStream()
                            .Created()
                            .Reasoning(0, {"Thinking ", "hard."})
                            .Text(1, {"Hello", ", world"})
                            .FunctionCall(2, "call_a", "get_weather", {"{\"city\":", "\"Paris\"}"})
                            .Completed(12, 7, 3, 2)
                            .Reply());
  json::object out = RunSDK(api, "responses");
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(out["error"].is_null()) << json::serialize(out["error"]);
  const json::object& final = out["final"].as_object();
  EXPECT_EQ(final.at("status").as_string(), "completed");
  EXPECT_EQ(final.at("output_text").as_string(), "Hello, world");
  const json::array& output = final.at("output").as_array();
  // The scripted indexes 0, 1 and 2 become the positions in output, so the function call is read
  // at output[2].
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].at("type").as_string(), "reasoning");
  EXPECT_EQ(output[2].at("arguments").as_string(), R"({"city":"Paris"})");
  EXPECT_EQ(final.at("usage").at("total_tokens").to_number<int>(), 19);
  const json::array& events = out["events"].as_array();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().as_string(), "response.created");
  EXPECT_EQ(events.back().as_string(), "response.completed");
}

TEST_F(FakeOpenAISDKTest, ResponsesIncompleteAndErrorEvents) {
  FakeOpenAI api;
  api.SetResponsesReply(OpenAIResponsesStream().Created().Text(0, {"cut"}).Incomplete().Reply());
  json::object out = RunSDK(api, "responses");
  ASSERT_TRUE(out["error"].is_null()) << json::serialize(out["error"]);
  // An incomplete answer is a normal end for the client: it shows in the status, with error still
  // null.
  EXPECT_EQ(out["final"].at("status").as_string(), "incomplete");

  // Scripts the same server again; the second run must see this answer and not the first.
  api.SetResponsesReply(OpenAIResponsesStream().Created().Error("server_error", "boom").Reply());
  out = RunSDK(api, "responses");
  ASSERT_FALSE(out["error"].is_null());
  EXPECT_NE(std::string(out["error"].at("message").as_string()).find("boom"), std::string::npos);
}

}  // namespace
}  // namespace molvek::testutil
