/*
 * Runs the chat driver against a fake server and compares replies, events, request bodies and
 * error texts exactly. ChatRequest makes a minimal request, Chat performs the call and records its
 * events, and the tests vary the request or the scripted stream around these two. The later tests
 * cover failures: limits, cut streams, bad statuses, a key quoted back by the peer and
 * cancellation. Because whole values are compared, a change to the order of keys, events or
 * blocks, or to the wording of an error, shows up here.
 */
#include "internal/provider/openai_chat.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/provider/driver.h"
#include "internal/provider/retry.h"
#include "internal/provider/request_error.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::provider {
namespace {

using testutil::FakeOpenAI;
using testutil::FakeReply;
using testutil::OpenAIChatStream;

// The least a call needs, with one user message; each test overrides only what it is about.
StreamRequest ChatRequest(const FakeOpenAI& api) {
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "gpt-test-1";
  req.Config.APIKey = "sk-test";
  req.Messages.push_back(NewUserTextMessage("hi"));
  return req;
}

// Events are kept beside the reply, also when the call fails, so that tests can see what had been
// relayed by then.
struct CallResult {
  base::Result<AssistantMessage> reply;
  std::vector<StreamEvent> events;
};

// Calls the chat function directly and not through driver->Stream, so that what is checked is this
// driver's own result.
CallResult Chat(const StreamRequest& req, const base::Context& ctx = base::Background()) {
  auto driver = NewDriver();
  // The placeholder error is overwritten by the call; it only gives the result something to hold
  // while the callback already refers to run.
  CallResult run{base::Unexpected("not run"), {}};
  run.reply = streamOpenAICompletions(*driver, ctx, req.Config.BaseURL, req,
                                      [&](const StreamEvent& e) { run.events.push_back(e); });
  return run;
}

// Other fields keep their defaults, which matters because blocks are compared as a whole.
ContentBlock Block(std::string type) {
  ContentBlock b;
  b.Type = std::move(type);
  return b;
}

ContentBlock ToolUse(std::string id, std::string name, std::string input) {
  ContentBlock b = Block("tool_use");
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Input = base::RawJSON(std::move(input));
  return b;
}

// Text and reasoning alternate, and call 1 streams before call 0, so that order of arrival and
// order in the reply differ. The events must follow the first and the message the second.
TEST(OpenAIChatDriverTest, StreamsReasoningTextAndToolCallsIntoEventsAndTheReply) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream()
                       .Role()
                       .Text({"Hel"})
                       .Reasoning({"Let me ", "think."})
                       .Text({"lo", ""})
                       .ToolCall(1, "call_b", "get_time", {"{}"})
                       .ToolCall(0, "call_a", "get_weather", {"{\"city\": ", "\"Paris\"}"})
                       .Finish("tool_calls")
                       .Usage(12, 7, 3, 2)
                       .Done()
                       .Reply());
  CallResult run = Chat(ChatRequest(api));
  ASSERT_TRUE(run.reply) << run.reply.error().Message();

  AssistantMessage want;
  ContentBlock thinking = Block("thinking");
  thinking.Thinking = "Let me think.";
  ContentBlock text = Block("text");
  text.Text = "Hello";
  // call_a has index 0 and comes first although it streamed last. Its two argument fragments are
  // joined and lose the space after the colon.
  want.Content = {thinking, text, ToolUse("call_a", "get_weather", R"({"city":"Paris"})"),
                  ToolUse("call_b", "get_time", "{}")};
  want.StopReason = "tool_use";
  // The total is 12 + 7 = 19. The 3 cached and 2 reasoning tokens are reported beside it and do
  // not add to it.
  want.Usage = TokenUsage{.UsageSchemaVersion = "orvy.usage/v1",
                          .InputTokens = 12,
                          .OutputTokens = 7,
                          .TotalTokens = 19,
                          .ReasoningTokens = 2,
                          .CacheReadInputTokens = 3};
  EXPECT_EQ(*run.reply, want);
  // Unlike the reply, the input deltas keep the peer's fragments as sent, space included. Neither
  // the role chunk nor the empty text piece gives an event.
  const std::vector<StreamEvent> events = {
      TextDeltaEvent("Hel"),
      ThinkingDeltaEvent("Let me "),
      ThinkingDeltaEvent("think."),
      TextDeltaEvent("lo"),
      ToolCallStartEvent("call_b"),
      ToolUseStartEvent("call_b", "get_time"),
      ToolInputDeltaEvent("call_b", "{}"),
      ToolCallStartEvent("call_a"),
      ToolUseStartEvent("call_a", "get_weather"),
      ToolInputDeltaEvent("call_a", "{\"city\": "),
      ToolInputDeltaEvent("call_a", "\"Paris\"}"),
      MessageCompleteEvent(want),
  };
  EXPECT_EQ(run.events, events);
}

// One conversation holds the different kinds of block and is compared as a single string, so key
// order and left-out keys are pinned as well as values.
TEST(OpenAIChatDriverTest, RequestBodyAndHeadersAreExact) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream().Role().Text({"ok"}).Finish("stop").Done().Reply());
  StreamRequest req = ChatRequest(api);
  // The outer spaces must survive into the system message.
  req.SystemPrompt = " Be brief. ";
  req.Config.Temperature = 0.5;
  req.Config.MaxTokens = 100;
  req.Config.Authorization = "tok-1";  // wins over the API key
  req.ToolChoiceNone = true;
  // Three fates of a tool: the first is sent, the one with a space in its name is dropped, and the
  // one with an empty schema gets an object schema without properties.
  req.Tools = {
      {"get_weather", "Weather", base::RawJSON(R"({"type":"object","properties":{"city":{"type":"string"}}})")},
      {"bad name", "dropped", base::RawJSON("{}")},
      {"get_time", "", base::RawJSON("")},
  };
  // Text, thinking and calls are interleaved. The expected message holds one joined text, one
  // joined reasoning and the calls in their order.
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock t1 = Block("text");
  t1.Text = "Let me ";
  ContentBlock t2 = Block("text");
  t2.Text = "check.";
  ContentBlock th1 = Block("thinking");
  th1.Thinking = "a";
  ContentBlock th2 = Block("thinking");
  th2.Thinking = "b";
  ContentBlock bad = Block("malformed_tool_use");
  bad.ID = "call_2";
  bad.Name = "get_time";
  // Cut in the middle of an object. This request is neither hosted nor headless, so the broken
  // text is sent unchanged.
  bad.Arguments = R"({"tz":)";
  // The last block has a type the chat form does not carry, and it leaves no trace in the body.
  assistant.AssistantContent = {t1, th1, ToolUse("call_1", "get_weather", R"({ "city" : "Paris" })"), t2, th2, bad,
                                Block("provider_state")};
  req.Messages.push_back(assistant);

  Message results;
  results.Role = "user";
  results.UserContent.IsBlocks = true;
  UserContentBlock r1{.Type = "tool_result", .ToolUseID = "call_1"};
  // The image between the two texts is dropped, which leaves "Sunny\n20C" as the result's content.
  r1.Content.IsBlocks = true;
  r1.Content.Blocks = {{"text", "Sunny", std::nullopt},
                       {"image", "", ImageSource{"base64", "image/png", "AAAA", ""}},
                       {"text", "20C", std::nullopt}};
  // The error flag has no counterpart in the expected tool message; only the text is sent.
  UserContentBlock r2{.Type = "tool_result", .ToolUseID = "call_2", .IsError = true};
  r2.Content.Text = "bad args";
  UserContentBlock t{.Type = "text", .Text = "and"};
  // An empty text still counts as a part: after "and" it adds a line feed, giving "and\n".
  UserContentBlock t_empty{.Type = "text"};
  UserContentBlock img{.Type = "image", .Source = ImageSource{"base64", "image/png", "iVBOR", ""}};
  // Has a path but no data, so it is not accepted as an image and adds no part.
  UserContentBlock by_ref{.Type = "image", .Source = ImageSource{"base64", "image/png", "", "img/2.png"}};
  // The two results split the message: a user message with "and", two tool messages, then a user
  // message with the remaining texts.
  results.UserContent.Blocks = {t, r1, r2, t, t_empty, by_ref};
  req.Messages.push_back(results);
  // One accepted image is enough for the array form, and the text beside it is then a part of its
  // own.
  Message with_image;
  with_image.Role = "user";
  with_image.UserContent.IsBlocks = true;
  with_image.UserContent.Blocks = {img, t};
  req.Messages.push_back(with_image);
  // Calls without text: the content key is missing altogether, not empty.
  Message only_tools;
  only_tools.Role = "assistant";
  only_tools.AssistantContent = {ToolUse("call_3", "get_time", "{}")};
  req.Messages.push_back(only_tools);
  // Nothing of this message can be sent, yet it stays in the conversation with empty content.
  Message nothing;
  nothing.Role = "assistant";
  nothing.AssistantContent = {Block("redacted_thinking")};
  req.Messages.push_back(nothing);
  // The only block is dropped, so no message is made at all; the expected body goes straight from
  // the empty assistant message to the empty user one.
  Message only_ref;
  only_ref.Role = "user";
  only_ref.UserContent.IsBlocks = true;
  only_ref.UserContent.Blocks = {by_ref};
  req.Messages.push_back(only_ref);
  // A plain string message is sent even when empty, unlike the block message above it.
  req.Messages.push_back(NewUserTextMessage(""));

  CallResult run = Chat(req);
  ASSERT_TRUE(run.reply) << run.reply.error().Message();
  auto reqs = api.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // The schema of get_weather comes out with properties before type, the reverse of how it was
  // given. The filled-in schema of get_time has type first.
  const std::string want =
      R"({"model":"gpt-test-1","messages":[{"role":"system","content":" Be brief. "},)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"Let me check.","reasoning_content":"ab","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"get_time","arguments":"{\"tz\":"}}]},)"
      R"({"role":"user","content":"and"},)"
      R"({"role":"tool","content":"Sunny\n20C","tool_call_id":"call_1"},)"
      R"({"role":"tool","content":"bad args","tool_call_id":"call_2"},)"
      R"({"role":"user","content":"and\n"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}},{"type":"text","text":"and"}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_3","type":"function","function":{"name":"get_time","arguments":"{}"}}]},)"
      R"({"role":"assistant","content":""},)"
      R"({"role":"user","content":""}],)"
      R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather","parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}},)"
      R"({"type":"function","function":{"name":"get_time","description":"","parameters":{"type":"object","properties":{}}}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":100,"temperature":0.5,"tool_choice":"none"})";
  EXPECT_EQ(reqs[0].body, want);
  const base::HttpHeaders& h = reqs[0].headers;
  EXPECT_EQ(h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Get("Accept"), "text/event-stream");
  // With both credentials set, the authorization token is the one sent as bearer, and the key must
  // not turn up in its own header either.
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(h.Has("X-Api-Key"));
}

// Builds the messages without a call, once for each value of the flag. The blank system prompt
// must give no system message.
TEST(OpenAIChatDriverTest, HostedSendsEmptyContentAndReplacesBrokenArguments) {
  Message m;
  m.Role = "assistant";
  ContentBlock bad = Block("malformed_tool_use");
  bad.ID = "c";
  bad.Name = "n";
  bad.Arguments = "[1";
  // A copy, so both calls have the same id and name and differ only in arguments; both must appear
  // in the output.
  ContentBlock arr = bad;
  arr.Arguments = "[1]";  // valid JSON though no object: kept
  m.AssistantContent = {bad, arr};
  auto body = [&](bool hosted) {
    return *base::ToJSON(buildOpenAIChatMessages("  ", {m}, hosted));
  };
  // Not hosted: no content key, and the broken "[1" is passed on as it is.
  EXPECT_EQ(body(false),
            R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"[1"}},)"
            R"({"id":"c","type":"function","function":{"name":"n","arguments":"[1]"}}]}])");
  // Hosted: content is present though empty, and only the arguments that do not parse become "{}".
  EXPECT_EQ(body(true),
            R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"{}"}},)"
            R"({"id":"c","type":"function","function":{"name":"n","arguments":"[1]"}}]}])");
}

// Each case scripts a whole stream and gives the message and events it must lead to. The cases
// turn on what a chunk leaves out or leaves empty.
TEST(OpenAIChatDriverTest, ChunkRules) {
  struct Case {
    std::string name;
    OpenAIChatStream stream;
    AssistantMessage want;
    std::vector<StreamEvent> events;  // before message_complete
  };
  // The id is made up from slot 0, and the input is joined from the pieces {"a" and :1} of two
  // chunks.
  AssistantMessage slot0;
  slot0.Content = {ToolUse("call_0", "f", R"({"a":1})")};
  slot0.StopReason = "tool_use";
  // The peer's reason is kept although the message has no call to go with it.
  AssistantMessage no_call;
  no_call.StopReason = "tool_use";
  AssistantMessage thinking_only;
  ContentBlock th = Block("thinking");
  th.Thinking = "r";
  thinking_only.Content = {th};
  thinking_only.StopReason = "max_tokens";
  // No reason was understood or given, so end_turn is filled in.
  AssistantMessage empty;
  empty.StopReason = "end_turn";
  AssistantMessage usage_only = empty;
  // Total is 5 + 1 = 6; without detail counts, the reasoning and cache fields stay absent.
  usage_only.Usage = TokenUsage{.UsageSchemaVersion = "orvy.usage/v1", .InputTokens = 5, .OutputTokens = 1, .TotalTokens = 6};
  AssistantMessage filtered;
  ContentBlock tx = Block("text");
  tx.Text = "no";
  filtered.Content = {tx};
  filtered.StopReason = "content_filter";

  std::vector<Case> cases;
  // The first fragment has neither id nor name, so call_0 is made up at once and its input is
  // relayed before the tool use starts. The id "late" comes after that and must not replace it.
  cases.push_back({"fragments without index or id share slot 0",
                   OpenAIChatStream()
                       .Delta(R"({"tool_calls":[{"function":{"arguments":"{\"a\""}}]})")
                       .Delta(R"({"tool_calls":[{"id":"late","function":{"name":"f","arguments":":1}"}}]})")
                       .Done(),
                   slot0,
                   {ToolCallStartEvent("call_0"), ToolInputDeltaEvent("call_0", "{\"a\""),
                    ToolUseStartEvent("call_0", "f"), ToolInputDeltaEvent("call_0", ":1}")}});
  cases.push_back({"tool_calls finish without a call", OpenAIChatStream().Finish("tool_calls").Done(), no_call, {}});
  // The empty reasoning_content hides the text "hidden" beside it, so only "r" arrives. The finish
  // reason alone completes the stream, and "length" becomes max_tokens.
  cases.push_back({"reasoning key and empty reasoning_content",
                   OpenAIChatStream()
                       .Delta(R"({"reasoning_content":"","reasoning":"hidden"})")
                       .Reasoning({"r"}, true)
                       .Finish("length"),  // no [DONE]: the end of the body ends the stream
                   thinking_only,
                   {ThinkingDeltaEvent("r")}});
  // The end marker alone completes this stream; no finish reason was sent.
  cases.push_back({"usage chunk with empty choices", OpenAIChatStream().Usage(5, 1).Done(), usage_only, {}});
  cases.push_back({"content filter", OpenAIChatStream().Text({"no"}).Finish("content_filter").Done(), filtered,
                   {TextDeltaEvent("no")}});
  // An unknown reason still ends the stream, and the error chunk after it is passed over because
  // its message is empty.
  cases.push_back({"unknown finish reason and an empty error",
                   OpenAIChatStream().Finish("weird").Raw(R"({"error":{"message":""}})").Done(), empty, {}});
  // A new server for each case keeps their scripted replies apart.
  for (Case& c : cases) {
    FakeOpenAI api;
    api.SetChatReply(c.stream.Reply());
    CallResult run = Chat(ChatRequest(api));
    ASSERT_TRUE(run.reply) << c.name << ": " << run.reply.error().Message();
    EXPECT_EQ(*run.reply, c.want) << c.name;
    // Appended here for all cases: the complete event comes last and carries the very message that
    // is returned.
    c.events.push_back(MessageCompleteEvent(c.want));
    EXPECT_EQ(run.events, c.events) << c.name;
  }
}

// Each case gives a reply that must fail, whether the request is headless, and the exact error
// text. Headless cases expect other wording for the same kind of trouble, so the two forms are
// listed separately.
TEST(OpenAIChatDriverTest, Failures) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool headless;
    std::string want;
  };
  // The densest chunk under the event limit: empty choices, each a record of its own once read.
  std::string dense = R"({"choices":[{})";
  // Each round adds three bytes, so 31 MiB / 3 gives 10,835,285 empty choices in one chunk.
  for (std::size_t i = 1; i < (std::size_t{31} << 20) / 3; ++i) dense += ",{}";
  dense += "]}";
  // The bound is computed with the same function the driver uses, so this text follows if the
  // bound changes.
  const std::string dense_refused = "parse openai SSE chunk: json: document too large to parse: it needs more than " +
                                    std::to_string(base::MessageParseBound(dense.size())) + " bytes of memory";
  // A cut names the stream's URL ({url} here), its status and its content type.
  const auto cut_of = [](std::string_view type) {
    // The marker {url} is left in on purpose: the server's address is known only once a case runs,
    // and the loop below puts it in.
    return base::Sprintf("openai_completions stream of {url}/chat/completions (status 200, content type %q) ended before its final event: "
                         "unexpected EOF",
                         type);
  };
  const std::string cut = cut_of("text/event-stream; charset=utf-8");
  // A reply as a whole: text, and countless empty calls, past the reply's limit.
  const std::string reply_limit =
      "model reply: text, thinking and tool arguments larger than the reply limit of 33554432 bytes";
  OpenAIChatStream calls;
  // The inner loop moves i on by 4096 calls for each chunk. With a limit of 33554432 bytes, the
  // outer condition is i <= 131072, which makes 33 chunks and 135,168 calls, each with nothing but
  // its index.
  for (std::size_t i = 0; i <= kMaxReplyBytes / 256;) {
    std::string c = R"({"choices":[{"delta":{"tool_calls":[)";
    // A list that still ends in its opening bracket has no element yet and takes no comma.
    for (std::size_t end = i + 4096; i < end; ++i) c += (c.back() == '[' ? "" : ",") + (R"({"index":)" + std::to_string(i) + "}");
    calls.Raw(c + "]}}]}");
  }
  // A call's name and id are kept with the reply: long ids count on its limit, and a name
  // longer than any tool's ends the call.
  OpenAIChatStream long_ids;
  // Each id is 4 MiB and one digit long. Eight of them come to 33,554,440 bytes, already above the
  // limit of 33,554,432, though no single id is near it.
  for (int i = 0; i < 9; ++i) long_ids.ToolCall(i, std::string(std::size_t{4} << 20, 'i') + std::to_string(i), "read_file", {});
  const std::string ids_limit = "model reply: tool call ids and names larger than the reply limit of 33554432 bytes";
  // A peer's error text is kept to a few KiB, cut where a character begins.
  const std::string long_error = "é" + std::string(std::size_t{30} << 20, 'e');
  // The first character takes two bytes in UTF-8, so the whole is 31,457,280 + 2 bytes and the
  // kept part is 2 + 4094 = 4096.
  const std::string long_error_cut =
      "provider stream error: é" + std::string(4094, 'e') + "... (cut at 4096 of its 31457282 bytes)";
  // The limit cases go just past their bounds: a name of 65 bytes against 64, and 33 texts of 1
  // MiB against 32 MiB. The cut cases have no finish reason or end marker, and an empty or plain
  // JSON body with status 200 counts as cut as well.
  const std::vector<Case> cases = {
      {"tool call ids past the reply's limit together", long_ids.Reply(), false, ids_limit},
      {"an error of the event's size", OpenAIChatStream().Error(long_error).Reply(), false, long_error_cut},
      {"a tool name longer than the providers allow",
       OpenAIChatStream().ToolCall(0, "call_1", std::string(65, 'n'), {}).Reply(), false,
       "tool call: name of 65 bytes longer than the tool name limit of 64 bytes"},
      {"text past the reply's limit",
       OpenAIChatStream().Text(std::vector<std::string>(33, std::string(std::size_t{1} << 20, 'a'))).Reply(), false,
       reply_limit},
      {"empty calls past the reply's limit", calls.Reply(), false, reply_limit},
      {"dense chunk", OpenAIChatStream().Raw(dense).Reply(), false, dense_refused},
      {"tool arguments past their limit",
       OpenAIChatStream()
           .ToolCall(0, "call_1", "read_file",
                     {testutil::DenseToolArguments(kMaxToolArgumentBytes - 3), testutil::DenseToolArguments(20)})
           .Reply(),
       false, R"(tool call "read_file": arguments larger than the tool argument limit of 4194304 bytes)"},
      {"error chunk", OpenAIChatStream().Text({"a"}).Error("overloaded").Reply(), false,
       "provider stream error: overloaded"},
      {"bad chunk", OpenAIChatStream().Raw("{nope").Reply(), false,
       "parse openai SSE chunk: invalid character 'n' looking for beginning of object key string"},
      {"status", testutil::OpenAIErrorReply(400, "invalid_request_error", "bad model"), false,
       R"(provider HTTP 400: {"error":{"message":"bad model","type":"invalid_request_error","param":null,"code":null}})"},
      {"status headless", testutil::OpenAIRateLimited("", "1500"), true,
       R"(HTTP request failed: HTTP 429 retry-after-ms=1500: {"error":{"message":"Rate limit reached for requests","type":"requests","param":null,"code":"rate_limit_exceeded"}})"},
      {"broken stream headless", OpenAIChatStream().Text({"a"}).Abort().Reply(), true,
       "Stream error: request or response body error"},
      // Neither a finish reason nor [DONE]: the reply was cut, however cleanly the body ended.
      {"two deltas, then a clean close", OpenAIChatStream().Text({"Hel", "lo"}).Reply(), false, cut},
      {"a cut tool call", OpenAIChatStream().Delta(R"({"tool_calls":[{"function":{"name":"f"}}]})").Reply(), false,
       cut},
      {"an empty 200", FakeReply::Json(200, ""), false, cut_of("application/json")},
      {"plain JSON body", FakeReply::Json(200, R"({"id":"x","choices":[]})"), false, cut_of("application/json")},
      {"hung up mid-stream", OpenAIChatStream().Text({"a"}).Abort().Reply(), false,
       R"(reading the openai_completions stream of {url}/chat/completions (status 200, content type "text/event-stream; charset=utf-8"): unexpected EOF)"},
      {"cut headless", OpenAIChatStream().Text({"a"}).Reply(), true, "Stream error: request or response body error"},
  };
  for (const Case& c : cases) {
    FakeOpenAI api;
    api.SetChatReply(c.reply);
    StreamRequest req = ChatRequest(api);
    req.Config.Headless = c.headless;
    CallResult run = Chat(req);
    ASSERT_FALSE(run.reply) << c.name;
    std::string want = c.want;
    // Five is the length of the marker being replaced. Most expected texts do not have it and are
    // compared as they are.
    if (const std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, api.BaseURL());
    EXPECT_EQ(run.reply.error().Message(), want) << c.name;
    // Picks out the cut and broken streams by the end of their text; these must be open to another
    // try. The headless ones end differently and are not checked for it here.
    if (c.want.ends_with("unexpected EOF")) {
      EXPECT_TRUE(IsRetryable(run.reply.error())) << c.name;
    }
    // Deltas may have gone out before the failure, but nothing may tell the listener that the
    // message is complete.
    for (const StreamEvent& e : run.events) EXPECT_NE(e.Kind, kEventMessageComplete) << c.name;
  }
}

// A provider that refuses the key and quotes it back, in a status's body or in a 200 stream's
// error event: the run's error shows the key in none of the forms a server writes it in.
TEST(OpenAIChatDriverTest, ARefusedKeyIsMaskedInTheError) {
  const std::string key = "sk-proj-Zq81/tailPART9x";
  const std::string b64 = "c2stcHJvai1acTgxL3RhaWxQQVJUOXg=";
  const std::string hex = "736b2d70726f6a2d5a7138312f7461696c504152543978";
  // Quotes the key whole and in altered forms: percent-escaped more than once, broken by line
  // feeds, as hex pairs with colons, and as its tail alone.
  const std::string quoted = "Incorrect API key provided: " + key + " (" + b64 + ", " + hex + ", " +
                             "sk-proj-Zq81%25252FtailPART9x, " +
                             "sk-proj-Zq81/tail\nPART9x, 73:6b:2d:70:72:6f:6a:2d:5a:71:38:31:2f:74:61:69:6c:50:41:52:54:39:78, "
                             "c2stcHJvai1acTgx\nL3RhaWxQQVJUOXg=, "
                             "ending tailPART9x)";
  // The same text arrives by two paths, as the body of a 401 and as an error event after some
  // text, and both must be masked.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream error event" : "status");
    FakeOpenAI api;
    api.SetChatReply(stream ? OpenAIChatStream().Text({"a"}).Error(quoted).Reply()
                            : testutil::OpenAIErrorReply(401, "invalid_request_error", quoted));
    StreamRequest req = ChatRequest(api);
    req.Config.APIKey = key;
    auto driver = NewDriver();
    // Goes through driver->Stream, unlike the other tests' calls, and passes no event function
    // since only the error matters.
    auto reply = driver->Stream(base::Background(), req, nullptr);
    ASSERT_FALSE(reply);
    const std::string text = reply.error().Message();
    // Nor a part of it: a form masked first (the tail after its "/") leaves no head behind.
    for (const std::string& form : {key, std::string("tailPART9x"), b64, hex, std::string("PART9x"),
                                    std::string("6c:50:41"), std::string("Zq81"), std::string("acTgx")}) {
      EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
    }
    // The start of the message must still be readable, so an error that was blanked out completely
    // would not pass.
    EXPECT_NE(text.find(stream ? "provider stream error: Incorrect API key" : "provider HTTP "), std::string::npos)
        << text;
  }
}

// The fake sends one text piece and then holds the stream open, so the call can return only
// because its context was cancelled.
TEST(OpenAIChatDriverTest, CancellingEndsAStalledStream) {
  FakeOpenAI api;
  base::Signal release;
  api.SetChatReply(OpenAIChatStream().Role().Text({"a"}).Stall(release).Reply());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  StreamRequest req = ChatRequest(api);
  auto driver = NewDriver();
  // Cancelling from the event callback makes sure the call is in the middle of the stream at that
  // moment, with no need for timing.
  auto reply = streamOpenAICompletions(*driver, ctx, req.Config.BaseURL, req, [&](const StreamEvent& e) {
    if (e.Kind == kEventTextDelta) cancel();
  });
  // Closed only after the call has returned; done earlier, the stream could end by itself and hide
  // a cancel that does not work.
  release.Close();
  ASSERT_FALSE(reply);
  // Looks for the cancellation as the cause of the error and leaves its wording free.
  EXPECT_TRUE(base::Is(reply.error(), base::ErrCanceled())) << reply.error().Message();
}

}  // namespace
}  // namespace molvek::provider
