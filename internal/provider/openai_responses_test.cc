/*
 * Runs the Responses wire driver against a local fake server and checks both what it returns and
 * what it posts. A test scripts the fake's event stream, builds a small request with
 * ResponsesRequest and sends it through Call, which gathers the reply together with the events
 * handed to the callback. Success is judged by comparing the whole reply, the whole event list or
 * the whole request body, so a changed order or an extra key fails. EventRules and Failures are
 * tables that start a new fake for each case; their wanted values are written by hand, not
 * computed by the driver.
 */
#include "internal/provider/openai_responses.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/provider/driver.h"
#include "internal/provider/retry.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::provider {
namespace {

using testutil::FakeOpenAI;
using testutil::FakeReply;
using testutil::OpenAIResponsesStream;

// The smallest request the tests start from: one user text and no system prompt, tools or limits,
// so a test sees in the body just what it adds. The base URL is the fake's own, so api has to
// outlive the call made with the request.
StreamRequest ResponsesRequest(const FakeOpenAI& api) {
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "gpt-test-1";
  req.Config.APIKey = "sk-test";
  req.Messages.push_back(NewUserTextMessage("hi"));
  return req;
}

// The two outputs of one call side by side: what it returned, and the events in the order the
// callback got them. Events are kept for a failed call too, which Failures relies on.
struct CallResult {
  base::Result<AssistantMessage> reply;
  std::vector<StreamEvent> events;
};

// Calls the driver function directly, passing the base URL as its own argument beside req. The
// "not run" error is a placeholder that the call's result overwrites; the callback writes into run
// by reference while the call is still going.
CallResult Call(const StreamRequest& req) {
  auto driver = NewDriver();
  CallResult run{base::Unexpected("not run"), {}};
  run.reply = streamOpenAIResponses(*driver, base::Background(), req.Config.BaseURL, req,
                                    [&](const StreamEvent& e) { run.events.push_back(e); });
  return run;
}

ContentBlock Block(std::string type) {
  ContentBlock b;
  b.Type = std::move(type);
  return b;
}

// The input string goes into the block as written, so a wanted reply has to spell it in the
// compact form, as {"city":"Paris"}.
ContentBlock ToolUse(std::string id, std::string name, std::string input) {
  ContentBlock b = Block("tool_use");
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Input = base::RawJSON(std::move(input));
  return b;
}

TEST(OpenAIResponsesDriverTest, StreamsReasoningTextAndToolCallsIntoEventsAndTheReply) {
  FakeOpenAI api;
  // Text and arguments are split over several deltas to show that the reply joins them. call_b
  // streams no arguments at all: its reply input becomes "{}", and no input delta is expected for
  // it.
  api.SetResponsesReply(OpenAIResponsesStream()
                            .Created()
                            .Reasoning(0, {"Let me ", "think."})
                            .Text(1, {"Hello", ", world"})
                            .FunctionCall(2, "call_a", "get_weather", {"{\"city\": ", "\"Paris\"}"})
                            .FunctionCall(3, "call_b", "get_time", {})
                            .Completed(12, 7, 3, 2)
                            .Reply());
  CallResult run = Call(ResponsesRequest(api));
  ASSERT_TRUE(run.reply) << run.reply.error().Message();

  AssistantMessage want;
  ContentBlock thinking = Block("thinking");
  thinking.Thinking = "Let me think.";
  ContentBlock text = Block("text");
  text.Text = "Hello, world";
  want.Content = {thinking, text, ToolUse("call_a", "get_weather", R"({"city":"Paris"})"),
                  ToolUse("call_b", "get_time", "{}")};
  want.StopReason = "tool_use";
  // Completed(12, 7, 3, 2) shows up here as input, output, cache read and reasoning tokens. The
  // total is 12 + 7 = 19: the cached 3 and the reasoning 2 are not added again.
  want.Usage = TokenUsage{.UsageSchemaVersion = "orvy.usage/v1",
                          .InputTokens = 12,
                          .OutputTokens = 7,
                          .TotalTokens = 19,
                          .ReasoningTokens = 2,
                          .CacheReadInputTokens = 3};
  EXPECT_EQ(*run.reply, want);
  // A call is announced first by its id and then by its name, before any of its input. The input
  // deltas carry the fragments as sent, with the space after the colon that the finished reply no
  // longer has. The closing event holds the same message that is returned.
  const std::vector<StreamEvent> events = {
      ThinkingDeltaEvent("Let me "),
      ThinkingDeltaEvent("think."),
      TextDeltaEvent("Hello"),
      TextDeltaEvent(", world"),
      ToolCallStartEvent("call_a"),
      ToolUseStartEvent("call_a", "get_weather"),
      ToolInputDeltaEvent("call_a", "{\"city\": "),
      ToolInputDeltaEvent("call_a", "\"Paris\"}"),
      ToolCallStartEvent("call_b"),
      ToolUseStartEvent("call_b", "get_time"),
      MessageCompleteEvent(want),
  };
  EXPECT_EQ(run.events, events);
}

TEST(OpenAIResponsesDriverTest, RequestBodyAndHeadersAreExact) {
  FakeOpenAI api;
  api.SetResponsesReply(OpenAIResponsesStream().Created().Text(0, {"ok"}).Completed(1, 1).Reply());
  StreamRequest req = ResponsesRequest(api);
  req.SystemPrompt = " \n";  // sent as it is
  req.Config.Temperature = 0.25;
  req.Config.MaxTokens = 64;
  // This wins over the APIKey that ResponsesRequest set: the header checked below is "Bearer
  // tok-1" and not one made from the key.
  req.Config.Authorization = "Bearer tok-1";
  req.Config.RequestID = "proxy:sess-1";
  // Turns into "tool_choice":"none" while the tools list is still sent.
  req.ToolChoiceNone = true;
  // The second tool has a space in its name and is missing from the wanted body; the first one
  // goes out alone.
  req.Tools = {{"get_weather", "Weather", base::RawJSON(R"({"type":"object"})")}, {"bad name", "", base::RawJSON("{}")}};
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock t1 = Block("text");
  t1.Text = "Checking.";
  ContentBlock th = Block("thinking");
  th.Thinking = "never sent";
  // A call whose arguments never became valid JSON still goes out as a function_call, its broken
  // text kept as a string. That keeps call_2 in the input, so the result r2 below has a call to
  // answer.
  ContentBlock bad = Block("malformed_tool_use");
  bad.ID = "call_2";
  bad.Name = "get_time";
  bad.Arguments = R"({"tz":)";
  // An empty text is still sent: the part's text is an optional that is set, so the key is written
  // as "text":"".
  ContentBlock t2 = Block("text");
  t2.Text = "";
  // Item order follows block order. The thinking block is dropped, t1 becomes a message, the two
  // calls become items of their own, and t2 after them opens a second assistant message.
  assistant.AssistantContent = {th, t1, ToolUse("call_1", "get_weather", R"({ "b":1, "a":2 })"), bad, t2};
  req.Messages.push_back(assistant);
  Message results;
  results.Role = "user";
  results.UserContent.IsBlocks = true;
  // IsError leaves no trace on the wire: the item carries the call id and the output "Sunny",
  // nothing more.
  UserContentBlock r1{.Type = "tool_result", .ToolUseID = "call_1", .IsError = true};
  r1.Content.Text = "Sunny";
  UserContentBlock r2{.Type = "tool_result", .ToolUseID = "call_2"};  // empty output: no key
  UserContentBlock t{.Type = "text", .Text = "look"};
  UserContentBlock img{.Type = "image", .Source = ImageSource{"base64", "image/jpeg", "/9j/", ""}};
  // This image has no place in the wanted body.
  UserContentBlock gif_bad{.Type = "image", .Source = ImageSource{"url", "image/gif", "x", ""}};
  // Tool results split the user message: the text before them is one item, each result is its own,
  // and what follows starts a new message. The left-out gif_bad does not split anything, so img
  // and the last text share one message.
  results.UserContent.Blocks = {t, r1, r2, img, gif_bad, t};
  req.Messages.push_back(results);
  // With thinking as its sole content this message yields no input item, not even an empty one.
  Message only_thinking;
  only_thinking.Role = "assistant";
  only_thinking.AssistantContent = {th};
  req.Messages.push_back(only_thinking);
  req.Messages.push_back(NewUserTextMessage(""));

  CallResult run = Call(req);
  ASSERT_TRUE(run.reply) << run.reply.error().Message();
  auto reqs = api.RequestsTo("/v1/responses");
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as a string, so key order counts: it is the order of the JsonField entries in the
  // header. Call arguments come out compact with sorted keys, so { "b":1, "a":2 } is sent as
  // {"a":2,"b":1}.
  const std::string want =
      R"({"model":"gpt-test-1","instructions":" \n","input":[)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"a\":2,\"b\":1}"},)"
      R"({"type":"function_call","call_id":"call_2","name":"get_time","arguments":"{\"tz\":"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"}]},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"Sunny"},)"
      R"({"type":"function_call_output","call_id":"call_2"},)"
      R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/jpeg;base64,/9j/"},{"type":"input_text","text":"look"}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":""}]}],)"
      R"("tools":[{"type":"function","name":"get_weather","description":"Weather","parameters":{"type":"object"}}],)"
      R"("stream":true,"max_output_tokens":64,"temperature":0.25,"tool_choice":"none"})";
  EXPECT_EQ(reqs[0].body, want);
  const base::HttpHeaders& h = reqs[0].headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok-1");
  // The session header takes its value from Config.RequestID.
  EXPECT_EQ(h.Get("X-Molvek-Session-Id"), "proxy:sess-1");
  EXPECT_EQ(h.Get("Accept"), "text/event-stream");
}

TEST(OpenAIResponsesDriverTest, EmptySystemPromptAndDefaultsLeaveKeysOut) {
  FakeOpenAI api;
  api.SetResponsesReply(OpenAIResponsesStream().Created().Completed(1, 1).Reply());
  StreamRequest req = ResponsesRequest(api);
  // The driver must neither append "/responses" a second time nor trip over the trailing slash;
  // the lookup under "/v1/responses" below finds the request only if both hold.
  req.Config.BaseURL = api.BaseURL() + "/responses/";  // names the endpoint itself
  ASSERT_TRUE(Call(req).reply);
  auto reqs = api.RequestsTo("/v1/responses");
  ASSERT_EQ(reqs.size(), 1u);
  // Unset values are left out by kOmitEmpty, among them a max_output_tokens of 0. "stream" and
  // "input" lack that flag and are written regardless.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-test-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],"stream":true})");
}

TEST(OpenAIResponsesDriverTest, EventRules) {
  struct Case {
    std::string name;
    OpenAIResponsesStream stream;
    AssistantMessage want;
    std::vector<StreamEvent> events;  // before message_complete
  };
  auto msg = [](std::vector<ContentBlock> blocks, std::string stop) {
    AssistantMessage m;
    m.Content = std::move(blocks);
    m.StopReason = std::move(stop);
    return m;
  };
  ContentBlock cut = Block("text");
  cut.Text = "cut";
  std::vector<Case> cases;
  // Without a call_id the item's own id names the call. Arguments already present in the added
  // item are passed on as one delta.
  cases.push_back({"call id from the item id",
                   OpenAIResponsesStream().Event(
                       "", R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_9","type":"function_call","name":"f","arguments":"{\"a\":1}"}})").Event("", R"({"type":"response.completed","response":{"status":"completed"}})"),
                   msg({ToolUse("fc_9", "f", R"({"a":1})")}, "tool_use"),
                   {ToolCallStartEvent("fc_9"), ToolUseStartEvent("fc_9", "f"), ToolInputDeltaEvent("fc_9", "{\"a\":1}")}});
  // With no id anywhere the call is named "call_0", although its output_index is 4. The "{}" that
  // was streamed stays, and the different arguments of the done event are ignored. The name comes
  // last, so the tool use start follows the input delta.
  cases.push_back({"argument events without ids number the slot",
                   OpenAIResponsesStream()
                       .Event("", R"({"type":"response.function_call_arguments.delta","output_index":4,"delta":"{}"})")
                       .Event("", R"({"type":"response.function_call_arguments.done","output_index":4,"name":"g","arguments":"{\"x\":1}"})")
                       .Event("", R"({"type":"response.completed","response":{"status":"completed"}})"),
                   msg({ToolUse("call_0", "g", "{}")}, "tool_use"),
                   {ToolCallStartEvent("call_0"), ToolInputDeltaEvent("call_0", "{}"), ToolUseStartEvent("call_0", "g")}});
  // With no deltas before it, the done event supplies the arguments and they are sent as one
  // delta. The finished item then says {"k":3}, but the first full value, {"k":2}, is kept.
  cases.push_back({"arguments only in the done event",
                   OpenAIResponsesStream()
                       .Event("", R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"f"}})")
                       .Event("", R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1","arguments":"{\"k\":2}"})")
                       .Event("", R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"f","arguments":"{\"k\":3}"}})")
                       .Event("", R"({"type":"response.completed","response":{"status":"completed"}})"),
                   msg({ToolUse("c1", "f", R"({"k":2})")}, "tool_use"),
                   {ToolCallStartEvent("c1"), ToolUseStartEvent("c1", "f"), ToolInputDeltaEvent("c1", "{\"k\":2}")}});
  // Here the arguments reach the reply but no input delta is sent, so a consumer must take the
  // input from the complete message. The data has no type member; the SSE event name supplies it.
  cases.push_back({"arguments only in the finished item",
                   OpenAIResponsesStream().Event(
                       "response.output_item.done",
                       R"({"output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"f","arguments":"{\"k\":3}"}})")
                       .Event("", R"({"type":"response.completed","response":{"status":"completed"}})"),
                   msg({ToolUse("c1", "f", R"({"k":3})")}, "tool_use"),
                   {ToolCallStartEvent("c1"), ToolUseStartEvent("c1", "f")}});
  // An incomplete response gives "max_tokens" even though the reply holds a tool call, which would
  // otherwise give "tool_use".
  cases.push_back({"incomplete with a tool call",
                   OpenAIResponsesStream().Created().Text(0, {"cut"}).FunctionCall(1, "c", "f", {"{}"}).Incomplete(),
                   msg({cut, ToolUse("c", "f", "{}")}, "max_tokens"),
                   {TextDeltaEvent("cut"), ToolCallStartEvent("c"), ToolUseStartEvent("c", "f"),
                    ToolInputDeltaEvent("c", "{}")}});
  // Reading ends at the terminal event, so the text scripted after it appears in neither the reply
  // nor the events.
  cases.push_back({"terminal without response stops reading",
                   OpenAIResponsesStream().Event("", R"({"type":"response.done"})").Text(0, {"never"}),
                   msg({}, "end_turn"),
                   {}});
  // A failed response is an error if it brings a message, as in Failures below. Without one the
  // text so far is returned as a normal end of turn.
  cases.push_back({"failed without a message ends like completed",
                   OpenAIResponsesStream().Text(0, {"cut"}).Event("", R"({"type":"response.failed","response":{"status":"failed"}})"),
                   msg({cut}, "end_turn"),
                   {TextDeltaEvent("cut")}});
  for (Case& c : cases) {
    FakeOpenAI api;
    api.SetResponsesReply(c.stream.Reply());
    CallResult run = Call(ResponsesRequest(api));
    ASSERT_TRUE(run.reply) << c.name << ": " << run.reply.error().Message();
    EXPECT_EQ(*run.reply, c.want) << c.name;
    // Added here because each case ends with this event and it repeats the wanted message; this is
    // why the loop takes its cases by non-const reference.
    c.events.push_back(MessageCompleteEvent(c.want));
    EXPECT_EQ(run.events, c.events) << c.name;
  }
}

TEST(OpenAIResponsesDriverTest, Failures) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;
  };
  // A cut names the stream's URL ({url} here), its status and its content type.
  const auto cut_of = [](std::string_view type) {
    // {url} stays in the text because the fake's address is known only once it runs; the loop
    // below fills it in.
    return base::Sprintf("openai_responses stream of {url}/responses (status 200, content type %q) ended before its final event: "
                         "unexpected EOF",
                         type);
  };
  const std::string cut = cut_of("text/event-stream; charset=utf-8");
  // A call's name and ids are kept with the reply: long ids count on its limit, and a name
  // longer than any tool's ends the call.
  const std::string reply_limit =
      "model reply: text, thinking and tool arguments larger than the reply limit of 33554432 bytes";
  // 4 MiB each: with the digit added below, eight such ids come to 8 * 4194305 = 33554440 bytes,
  // already over the limit of 33554432. The digit also keeps the nine calls distinct.
  const std::string long_id(std::size_t{4} << 20, 'i');
  OpenAIResponsesStream long_call_ids = OpenAIResponsesStream().Created();
  OpenAIResponsesStream long_item_ids = OpenAIResponsesStream().Created();
  for (int i = 0; i < 9; ++i) {
    long_call_ids.FunctionCall(i, long_id + std::to_string(i), "read_file", {});
    // The long id moves to the last argument, the item id, and the call id stays short, so this
    // stream shows that item ids count on the limit as well.
    long_item_ids.FunctionCall(i, "call_" + std::to_string(i), "read_file", {}, long_id + std::to_string(i));
  }
  const std::string ids_limit = "model reply: tool call ids and names larger than the reply limit of 33554432 bytes";
  // A peer's error text is kept to a few KiB, cut where a character begins: 4095 bytes would
  // split the last "é".
  const std::string long_error = std::string(4095, 'e') + "é" + std::string(std::size_t{30} << 20, 'e');
  // The size named is that of the full text: 4095 + 2 for the "é" + 31457280 = 31461377 bytes. A
  // plain ASCII text is cut at 4096, as the long error body case shows.
  const std::string long_error_cut =
      "provider stream error: " + std::string(4095, 'e') + "... (cut at 4095 of its 31461377 bytes)";
  // The limit cases sit just past the edge: a name of 65 bytes against 64, and arguments one byte
  // over kMaxToolArgumentBytes. The cut cases share one rule: only a terminal event completes a
  // reply, so neither a clean close nor [DONE] is enough.
  const std::vector<Case> cases = {
      {"tool call ids past the reply's limit together", long_call_ids.Reply(), ids_limit},
      {"item ids past the reply's limit together", long_item_ids.Reply(), ids_limit},
      {"an error of the event's size", OpenAIResponsesStream().Created().Error("server_error", long_error).Reply(),
       long_error_cut},
      {"a failed response's error of the event's size",
       OpenAIResponsesStream().Created().Failed("server_error", long_error).Reply(), long_error_cut},
      {"a tool name longer than the providers allow",
       OpenAIResponsesStream().Created().FunctionCall(0, "call_1", std::string(65, 'n'), {}).Reply(),
       "tool call: name of 65 bytes longer than the tool name limit of 64 bytes"},
      {"error event", OpenAIResponsesStream().Created().Error("server_error", "boom").Reply(),
       "provider stream error: boom"},
      {"error event without message", OpenAIResponsesStream().Event("error", R"({"code":"x"})").Reply(),
       "provider stream error: unknown responses stream error"},
      {"other event with an error", OpenAIResponsesStream().Event("", R"({"type":"x","error":{"message":"bad"}})").Reply(),
       "provider stream error: bad"},
      {"failed response", OpenAIResponsesStream().Created().Failed("server_error", "it broke").Reply(),
       "provider stream error: it broke"},
      {"bad event", OpenAIResponsesStream().Event("", R"({"type":"response.output_text.delta","delta":5})").Reply(),
       "parse openai_responses SSE event: field delta: expected a string, got a number"},
      {"unsupported", FakeReply::Text(404, ""), "provider HTTP 404: 404 Not Found"},
      {"a long error body", FakeReply::Text(400, std::string(10000, 'x')),
       "provider HTTP 400: " + std::string(4096, 'x') + "... (cut at 4096 of its 10000 bytes)"},
      // No terminal event and no [DONE]: the reply was cut, however cleanly the body ended.
      {"two deltas, then a clean close", OpenAIResponsesStream().Created().Text(0, {"Hel", "lo"}).Reply(), cut},
      {"a cut tool call", OpenAIResponsesStream().FunctionCall(0, "c", "f", {"{"}).Reply(), cut},
      {"an empty 200", FakeReply::Json(200, ""), cut_of("application/json")},
      {"no terminal event, then [DONE]", OpenAIResponsesStream().Text(0, {"cut"}).Done().Text(1, {"x"}).Reply(), cut},
      {"tool arguments past their limit",
       OpenAIResponsesStream()
           .Created()
           .FunctionCall(0, "call_1", "read_file", {testutil::DenseToolArguments(kMaxToolArgumentBytes + 1)})
           .Reply(),
       R"(tool call "read_file": arguments larger than the tool argument limit of 4194304 bytes)"},
  };
  for (const Case& c : cases) {
    FakeOpenAI api;
    api.SetResponsesReply(c.reply);
    CallResult run = Call(ResponsesRequest(api));
    ASSERT_FALSE(run.reply) << c.name;
    std::string want = c.want;
    // Five is the length of "{url}". Cases without the mark keep their text unchanged.
    if (const std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, api.BaseURL());
    EXPECT_EQ(run.reply.error().Message(), want) << c.name;
    // A cut stream must be reported as retryable; for the other failures this test makes no claim
    // either way.
    if (c.want.ends_with("unexpected EOF")) {
      EXPECT_TRUE(IsRetryable(run.reply.error())) << c.name;
    }
    // Deltas may have been delivered before the failure, as with "Hel" and "lo", but a completion
    // event must not follow them: a consumer would take the partial reply for a finished one.
    for (const StreamEvent& e : run.events) EXPECT_NE(e.Kind, kEventMessageComplete) << c.name;
  }
}

}  // namespace
}  // namespace molvek::provider
