#include "internal/provider/anthropic.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/provider/driver.h"
#include "internal/provider/request_error.h"
#include "internal/provider/retry.h"
#include "internal/testutil/fake_anthropic.h"

namespace molvek::provider {
namespace {

using testutil::AnthropicStream;
using testutil::FakeAnthropic;
using testutil::FakeReply;

StreamRequest BasicRequest(const FakeAnthropic& api) {
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "claude-test-1";
  req.Config.APIKey = "sk-ant-test";
  req.Config.APIProtocol = "anthropic";
  req.Messages.push_back(NewUserTextMessage("hi"));
  return req;
}

struct CallResult {
  base::Result<AssistantMessage> reply;
  std::vector<StreamEvent> events;
};

CallResult StreamOnce(StreamRequest req, const base::Context& ctx = base::Background()) {
  auto driver = NewDriver();
  CallResult run{base::Unexpected("not run"), {}};
  run.reply = driver->Stream(ctx, req, [&](const StreamEvent& e) { run.events.push_back(e); });
  return run;
}

ContentBlock Block(std::string type) {
  ContentBlock b;
  b.Type = std::move(type);
  return b;
}

TEST(AnthropicDriverTest, StreamsEveryBlockKindIntoEventsAndTheReply) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream()
                   .MessageStart(12, 1)
                   .Thinking(0, {"Let me ", "think."})
                   .RedactedThinking(1, "b3BhcXVl")
                   .Ping()
                   .Text(2, {"Hello", "", ", world"})
                   .ToolUse(3, "toolu_01", "get_weather", {"{\"city\": ", "", "\"Paris\"}"})
                   .MessageDelta("tool_use", 42)
                   .MessageStop()
                   .Reply());
  CallResult run = StreamOnce(BasicRequest(api));
  ASSERT_TRUE(run.reply) << run.reply.error().Message();

  AssistantMessage want;
  ContentBlock thinking = Block("thinking");
  thinking.Thinking = "Let me think.";
  ContentBlock text = Block("text");
  text.Text = "Hello, world";
  ContentBlock tool = Block("tool_use");
  tool.ID = "toolu_01";
  tool.Name = "get_weather";
  tool.Input = base::RawJSON(R"({"city":"Paris"})");
  want.Content = {thinking, text, tool};
  want.StopReason = "tool_use";
  want.Usage = TokenUsage{.UsageSchemaVersion = "orvy.usage/v1",
                          .InputTokens = 12,
                          .OutputTokens = 42,
                          .TotalTokens = 54,
                          .CacheCreationInputTokens = 0,
                          .CacheReadInputTokens = 0};
  EXPECT_EQ(*run.reply, want);

  const std::vector<StreamEvent> events = {
      ThinkingDeltaEvent("Let me "),
      ThinkingDeltaEvent("think."),
      TextDeltaEvent("Hello"),
      TextDeltaEvent(", world"),
      ToolCallStartEvent("toolu_01"),
      ToolUseStartEvent("toolu_01", "get_weather"),
      ToolInputDeltaEvent("toolu_01", "{\"city\": "),
      ToolInputDeltaEvent("toolu_01", "\"Paris\"}"),
      MessageCompleteEvent(want),
  };
  EXPECT_EQ(run.events, events);
}

TEST(AnthropicDriverTest, RequestBodyAndHeadersAreExact) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream().MessageStart().Text(0, {"ok"}).MessageStop().Reply());
  StreamRequest req = BasicRequest(api);
  req.SystemPrompt = " Be brief. ";
  req.Config.Temperature = 0.5;
  req.Config.RequestID = "sess-1";
  req.Tools = {
      {"get_weather", "Weather", base::RawJSON(R"({"type":"object","$schema":"x","properties":{"city":{"type":"string"}}})")},
      {"bad name", "dropped", base::RawJSON("{}")},
      {"get_time", "", base::RawJSON("")},
  };
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock t = Block("text");
  t.Text = "Let me check.";
  ContentBlock empty_thinking = Block("thinking");
  ContentBlock use = Block("tool_use");
  use.ID = "toolu_1";
  use.Name = "get_weather";
  use.Input = base::RawJSON(R"({ "city" : "Paris" })");
  ContentBlock bad = Block("malformed_tool_use");
  bad.ID = "toolu_2";
  bad.Name = "get_time";
  bad.Arguments = R"({"tz":)";
  ContentBlock state = Block("provider_state");
  assistant.AssistantContent = {t, empty_thinking, use, bad, state};
  req.Messages.push_back(assistant);

  Message results;
  results.Role = "user";
  results.UserContent.IsBlocks = true;
  UserContentBlock r1{.Type = "tool_result", .ToolUseID = "toolu_1"};
  r1.Content.IsBlocks = true;
  r1.Content.Blocks = {{"text", "Sunny", std::nullopt},
                       {"image", "", ImageSource{"base64", "image/png", "AAAA", ""}},
                       {"text", "20C", std::nullopt}};
  UserContentBlock r2{.Type = "tool_result", .ToolUseID = "toolu_2", .IsError = true};
  r2.Content.Text = "bad args";
  UserContentBlock img{.Type = "image", .Source = ImageSource{"base64", "image/png", "iVBOR", "img/1.png"}};
  UserContentBlock by_ref{.Type = "image", .Source = ImageSource{"base64", "image/png", "", "img/2.png"}};
  UserContentBlock jpeg_wrong_case{.Type = "image", .Source = ImageSource{"base64", "Image/png", "x", ""}};
  results.UserContent.Blocks = {r1, r2, img, by_ref, jpeg_wrong_case};
  req.Messages.push_back(results);

  Message only_ref;
  only_ref.Role = "user";
  only_ref.UserContent.IsBlocks = true;
  only_ref.UserContent.Blocks = {by_ref};
  req.Messages.push_back(only_ref);
  Message only_thinking;
  only_thinking.Role = "assistant";
  only_thinking.AssistantContent = {empty_thinking};
  req.Messages.push_back(only_thinking);
  req.Messages.push_back(NewUserTextMessage(""));

  CallResult run = StreamOnce(req);
  ASSERT_TRUE(run.reply) << run.reply.error().Message();
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  const std::string want =
      R"({"model":"claude-test-1","max_tokens":8192,)"
      R"("system":[{"type":"text","text":" Be brief. ","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Let me check."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"get_time","input":{"_malformed_arguments":"{\"tz\":"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"Sunny\n20C"},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":"bad args","is_error":true},)"
      R"({"source":{"type":"base64","media_type":"image/png","data":"iVBOR"},"type":"image"}]},)"
      R"({"role":"user","content":[{"type":"text"}]}],)"
      R"("tools":[{"name":"get_weather","description":"Weather","input_schema":{"properties":{"city":{"type":"string"}},"type":"object"}},)"
      R"({"name":"get_time","description":"","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}],)"
      R"("stream":true,"temperature":0.5})";
  EXPECT_EQ(reqs[0].body, want);
  const base::HttpHeaders& h = reqs[0].headers;
  EXPECT_EQ(h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Get("Accept"), "text/event-stream");
  EXPECT_EQ(h.Get("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(h.Get("X-Api-Key"), "sk-ant-test");
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_EQ(h.Get("X-Molvek-Session-Id"), "proxy:sess-1");
}

// An address with a query (a gateway's `api-version`) is called on its path, the query kept.
TEST(AnthropicDriverTest, AnAddressWithAQueryKeepsIt) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream().MessageStop().Reply());
  StreamRequest req = BasicRequest(api);
  req.Config.BaseURL = api.BaseURL() + "?api-version=2024-10-21";
  req.Config.APIProtocol = "anthropic";
  ASSERT_TRUE(StreamOnce(req).reply);
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages?api-version=2024-10-21");
}

TEST(AnthropicDriverTest, SmallRequestDefaults) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream().MessageStop().Reply());
  StreamRequest req = BasicRequest(api);
  req.SystemPrompt = " \n\t";
  req.Config.MaxTokens = 100;
  req.Config.BaseURL = api.BaseURL() + "/messages/";  // names the endpoint itself
  req.Config.APIProtocol = "";
  req.Tools = {{"only", "", base::RawJSON(R"({"type":"object"})")}};
  ASSERT_TRUE(StreamOnce(req).reply);
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"claude-test-1","max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
            R"("tools":[{"name":"only","description":"","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],)"
            R"("stream":true})");
}

TEST(AnthropicDriverTest, FrameEdgeCases) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<ContentBlock> content;
    std::string stop;
    bool usage;
  };
  ContentBlock id_from_index = Block("tool_use");
  id_from_index.ID = "toolu_2";
  id_from_index.Name = "t";
  id_from_index.Input = base::RawJSON(R"({"a":1,"b":2})");
  ContentBlock orphan = Block("tool_use");
  orphan.Input = base::RawJSON(R"({"x":true})");
  ContentBlock empty_input = Block("tool_use");
  empty_input.ID = "toolu_9";
  empty_input.Name = "e";
  empty_input.Input = base::RawJSON("{}");
  ContentBlock text = Block("text");
  text.Text = "partial";
  std::vector<Case> cases;
  cases.push_back({"start input used without deltas; pause_turn ignored",
                   AnthropicStream()
                       .Event("content_block_start",
                              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":"t","input":{"b":2,"a":1}}})")
                       .Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})")
                       .MessageStop()
                       .Reply(),
                   {id_from_index},
                   "tool_use",
                   false});
  cases.push_back({"delta for an index never started",
                   AnthropicStream()
                       .Event("content_block_delta",
                              R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{\"x\":true}"}})")
                       .Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})")
                       .MessageStop()
                       .Reply(),
                   {orphan},
                   "max_tokens",
                   false});
  cases.push_back({"empty start input, no deltas",
                   AnthropicStream().ToolUse(0, "toolu_9", "e", {}).MessageStop().Reply(), {empty_input}, "tool_use",
                   false});
  cases.push_back({"type from the event name; [DONE] after message_stop is not read",
                   AnthropicStream()
                       .Event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"partial"}})")
                       .MessageStop()
                       .Event("", "[DONE]")
                       .Event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"never"}})")
                       .Reply(),
                   {text},
                   "end_turn",
                   false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnthropic api;
    api.SetReply(std::move(c.reply));
    CallResult run = StreamOnce(BasicRequest(api));
    ASSERT_TRUE(run.reply) << run.reply.error().Message();
    EXPECT_EQ(run.reply->Content, c.content);
    EXPECT_EQ(run.reply->StopReason, c.stop);
    EXPECT_EQ(run.reply->Usage.has_value(), c.usage);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), MessageCompleteEvent(*run.reply));
  }
}

// Content deltas in the service's own spelling take a shorter road than other spellings of
// the same event: both must give the same events, reply and errors.
TEST(AnthropicDriverTest, ContentDeltasReadTheSameInEverySpelling) {
  struct Case {
    const char* name;
    std::string index, type, key, value;  // value as a JSON literal
  };
  const std::vector<Case> cases = {
      {"plain text", "0", "text_delta", "text", R"("tok ")"},
      {"escapes", "0", "text_delta", "text", R"("a\"b\\c\n\t\u00e9\ud83d\ude00\/")"},
      {"raw UTF-8", "3", "text_delta", "text", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"invalid UTF-8 and a lone surrogate", "0", "text_delta", "text", "\"a\xff\xc3(\\ud800b\""},
      {"empty text", "0", "text_delta", "text", R"("")"},
      {"thinking", "1", "thinking_delta", "thinking", R"("hmm \"so\"")"},
      {"tool input", "2", "input_json_delta", "partial_json", R"("{\"cmd\": \"ls\"}")"},
      {"other delta type", "0", "signature_delta", "signature", R"("sig")"},
      {"long index", "123456789012345678", "text_delta", "text", R"("x")"},
      {"index past int64", "123456789012345678901", "text_delta", "text", R"("x")"},
      {"leading zero", "01", "text_delta", "text", R"("x")"},
      {"negative index", "-1", "text_delta", "text", R"("x")"},
      {"control character", "0", "text_delta", "text", "\"a\x01\""},
      {"delete character", "0", "text_delta", "text", "\"a\x7f b\""},
      {"plain text then a member", "0", "text_delta", "text", R"("tok","x":1)"},
      {"plain tool input", "2", "input_json_delta", "partial_json", R"("[1,2")"},
      {"not a string", "0", "text_delta", "text", "7"},
      {"unterminated", "0", "text_delta", "text", R"("abc)"},
      {"repeated member", "0", "text_delta", "text", R"("x","text":"y")"},
      {"index repeated after the delta", "0", "text_delta", "text", R"("x"},"index":4,"z":{"a":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = R"({"type":"content_block_delta","index":)" + c.index + R"(,"delta":{"type":")" + c.type +
                             R"(",")" + c.key + R"(":)" + c.value + "}}";
    const std::string spaced = R"({"type": "content_block_delta", "index": )" + c.index +
                               R"(, "delta": {"type": ")" + c.type + R"(", ")" + c.key + R"(": )" + c.value + "} }";
    std::vector<CallResult> runs;
    for (const std::string& data : {wire, spaced}) {
      FakeAnthropic api;
      api.SetReply(AnthropicStream()
                       .ToolUse(2, "toolu_2", "bash", {})
                       .Event("content_block_delta", data)
                       .Event("content_block_delta", data)
                       .MessageStop()
                       .Reply());
      runs.push_back(StreamOnce(BasicRequest(api)));
    }
    ASSERT_EQ(runs[0].reply.has_value(), runs[1].reply.has_value());
    if (runs[0].reply) {
      EXPECT_EQ(*runs[0].reply, *runs[1].reply);
    } else {
      EXPECT_EQ(runs[0].reply.error().Message(), runs[1].reply.error().Message());
    }
    EXPECT_EQ(runs[0].events, runs[1].events);
  }
  // The common case reads as it should, not merely as the other road does.
  FakeAnthropic api;
  api.SetReply(AnthropicStream()
                   .Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\n\u00e9"}})")
                   .Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})")
                   .MessageStop()
                   .Reply());
  CallResult run = StreamOnce(BasicRequest(api));
  ASSERT_TRUE(run.reply) << run.reply.error().Message();
  EXPECT_EQ(run.reply->Text(), "a\n\xc3\xa9" "b");
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0], TextDeltaEvent("a\n\xc3\xa9"));
  EXPECT_EQ(run.events[1], TextDeltaEvent("b"));
}

TEST(AnthropicDriverTest, UsageFromStartAndDelta) {
  FakeAnthropic api;
  api.SetReply(AnthropicStream()
                   .Event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})")
                   .Text(0, {"x"})
                   .MessageDelta("end_turn", 25)
                   .MessageStop()
                   .Reply());
  CallResult run = StreamOnce(BasicRequest(api));
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->Usage, (TokenUsage{.UsageSchemaVersion = "orvy.usage/v1",
                                           .InputTokens = 10,
                                           .OutputTokens = 25,
                                           .TotalTokens = 35}));
}

TEST(AnthropicDriverTest, StreamFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
    bool retryable = false;
  };
  // A reply cut before message_stop is no reply, however cleanly the stream closed; the error
  // names the stream's URL ({url} here), its status and its content type.
  const auto cut_of = [](std::string_view type) {
    return base::Sprintf("anthropic_messages stream of {url}/messages (status 200, content type %q) ended before its "
                         "final event: unexpected EOF",
                         type);
  };
  const std::string cut = cut_of("text/event-stream; charset=utf-8");
  std::vector<Case> cases;
  cases.push_back({"two deltas, then a clean close", AnthropicStream().MessageStart().Text(0, {"Hel", "lo"}).Reply(),
                   cut, true});
  cases.push_back({"a tool call, then a clean close", AnthropicStream().ToolUse(0, "toolu_9", "e", {}).Reply(), cut,
                   true});
  cases.push_back({"a stop reason but no message_stop",
                   AnthropicStream()
                       .Text(0, {"partial"})
                       .Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})")
                       .Reply(),
                   cut, true});
  cases.push_back({"an empty 200", FakeReply::Json(200, ""), cut_of("application/json"), true});
  cases.push_back({"a 200 with an HTML page",
                   FakeReply().Header("Content-Type", "text/html; charset=utf-8").Body("<!doctype html><p>Sign in</p>"),
                   cut_of("text/html; charset=utf-8"), true});
  cases.push_back({"hung up mid-stream", AnthropicStream().MessageStart().Text(0, {"Hel"}).Reply().Abort(),
                   "reading the anthropic_messages stream of {url}/messages (status 200, content type "
                   "\"text/event-stream; charset=utf-8\"): unexpected EOF",
                   true});
  cases.push_back({"a cut reply closed with [DONE]",
                   AnthropicStream().MessageStart().Text(0, {"partial"}).Event("", "[DONE]").Reply(), cut, true});
  cases.push_back({"plain JSON body", FakeReply::Json(200, R"({"type":"message","content":[]})"),
                   cut_of("application/json"), true});
  cases.push_back({"error event", AnthropicStream().MessageStart().Text(0, {"par"}).Error("overloaded_error", "Overloaded").Reply(),
                   "provider stream error: Overloaded"});
  cases.push_back({"error event without message",
                   AnthropicStream().Event("error", R"({"type":"error","error":{"type":"x"}})").Reply(),
                   "provider stream error: unknown anthropic stream error"});
  cases.push_back({"unparsable data", AnthropicStream().Event("content_block_delta", "{not json").Reply(),
                   "parse anthropic_messages SSE event: invalid character 'n' looking for beginning of object key string"});
  // The densest arguments a model can write, one byte past their limit: in one delta, spread
  // over many, and as the input the block starts with.
  const std::string over = testutil::DenseToolArguments(kMaxToolArgumentBytes + 1);
  const std::string over_limit = R"(tool call "read_file": arguments larger than the tool argument limit of 4194304 bytes)";
  cases.push_back({"tool arguments past their limit", AnthropicStream().MessageStart().ToolUse(0, "toolu_1", "read_file", {over}).Reply(),
                   over_limit});
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < over.size(); at += std::size_t{1} << 20) pieces.push_back(over.substr(at, std::size_t{1} << 20));
  cases.push_back({"tool arguments past their limit in many deltas",
                   AnthropicStream().MessageStart().ToolUse(0, "toolu_1", "read_file", pieces).Reply(), over_limit});
  cases.push_back({"tool input past the limit at the block's start",
                   AnthropicStream()
                       .MessageStart()
                       .Event("content_block_start",
                              R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":)" +
                                  over + "}}")
                       .MessageStop()
                       .Reply(),
                   over_limit});
  // A reply as a whole: calls each within their limit, and text, past the reply's limit together.
  const std::string reply_limit =
      "model reply: text, thinking and tool arguments larger than the reply limit of 33554432 bytes";
  {
    AnthropicStream many = AnthropicStream().MessageStart();
    const std::string at = testutil::DenseToolArguments(kMaxToolArgumentBytes);
    for (int i = 0; i < 9; ++i) many.ToolUse(i, "toolu_" + std::to_string(i), "read_file", {at});
    cases.push_back({"tool calls past the reply's limit together", many.MessageStop().Reply(), reply_limit});
    const std::vector<std::string> text(33, std::string(std::size_t{1} << 20, 'a'));
    cases.push_back({"text past the reply's limit", AnthropicStream().MessageStart().Text(0, text).MessageStop().Reply(),
                     reply_limit});
    // A call's name and id are kept with the reply: long ids count on its limit, and a name
    // longer than any tool's ends the call.
    AnthropicStream long_ids = AnthropicStream().MessageStart();
    for (int i = 0; i < 9; ++i) long_ids.ToolUse(i, std::string(std::size_t{4} << 20, 'i') + std::to_string(i), "read_file", {});
    cases.push_back({"tool call ids past the reply's limit together", long_ids.MessageStop().Reply(),
                     "model reply: tool call ids and names larger than the reply limit of 33554432 bytes"});
    // A block of a kind this driver does not know: its kind is kept only within the budget.
    AnthropicStream unknown_kinds = AnthropicStream().MessageStart();
    for (int i = 0; i < 3; ++i) {
      unknown_kinds.Event("content_block_start",
                          base::Sprintf(R"({"type":"content_block_start","index":%d,"content_block":{"type":"%s"}})", i,
                                        std::string(std::size_t{30} << 20, 'k')));
    }
    cases.push_back({"blocks of unknown kinds past the reply's limit together", unknown_kinds.MessageStop().Reply(),
                     "model reply: block kinds larger than the reply limit of 33554432 bytes"});
    // A peer's error text is kept to a few KiB.
    cases.push_back({"an error of the event's size",
                     AnthropicStream().MessageStart().Error("overloaded_error", std::string(std::size_t{30} << 20, 'o')).Reply(),
                     "provider stream error: " + std::string(4096, 'o') + "... (cut at 4096 of its 31457280 bytes)"});
    cases.push_back({"a tool name longer than the providers allow",
                     AnthropicStream().MessageStart().ToolUse(0, "toolu_1", std::string(65, 'n'), {}).MessageStop().Reply(),
                     "tool call: name of 65 bytes longer than the tool name limit of 64 bytes"});
    cases.push_back({"a tool name of the event's size",
                     AnthropicStream().MessageStart().ToolUse(0, "toolu_1", std::string(std::size_t{30} << 20, 'n'), {}).MessageStop().Reply(),
                     "tool call: name of 31457280 bytes longer than the tool name limit of 64 bytes"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnthropic api;
    api.SetReply(std::move(c.reply));
    CallResult run = StreamOnce(BasicRequest(api));
    ASSERT_FALSE(run.reply);
    std::string want = c.error;
    if (const std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, api.BaseURL());
    EXPECT_EQ(run.reply.error().Message(), want);
    EXPECT_EQ(IsRetryable(run.reply.error()), c.retryable);
    for (const StreamEvent& e : run.events) EXPECT_NE(e.Kind, kEventMessageComplete);
  }
  // Headless, a cut reads as any broken stream does.
  {
    FakeAnthropic api;
    api.SetReply(AnthropicStream().MessageStart().Text(0, {"Hel", "lo"}).Reply());
    StreamRequest req = BasicRequest(api);
    req.Config.Headless = true;
    CallResult run = StreamOnce(req);
    ASSERT_FALSE(run.reply);
    EXPECT_EQ(run.reply.error().Message(), "Stream error: request or response body error");
    EXPECT_EQ(base::As<RequestError>(run.reply.error())->Kind, ErrorStream);
  }
  {
    // Arguments at their limit are taken whole.
    FakeAnthropic api;
    const std::string at = testutil::DenseToolArguments(kMaxToolArgumentBytes);
    api.SetReply(AnthropicStream().MessageStart().ToolUse(0, "toolu_1", "read_file", {at}).MessageStop().Reply());
    CallResult run = StreamOnce(BasicRequest(api));
    ASSERT_TRUE(run.reply) << run.reply.error().Message();
    ASSERT_EQ(run.reply->Content.size(), 1u);
    EXPECT_EQ(run.reply->Content[0].Type, "tool_use");
    EXPECT_NE(run.reply->Content[0].Input.view().find(R"("pad":[0,0,)"), std::string_view::npos);
  }
  // Deltas sent before the failure stay sent.
  FakeAnthropic api;
  api.SetReply(AnthropicStream().MessageStart().Text(0, {"par"}).Abort().Reply());
  StreamRequest req = BasicRequest(api);
  req.Config.Headless = true;
  CallResult run = StreamOnce(req);
  ASSERT_FALSE(run.reply);
  EXPECT_EQ(run.reply.error().Message(), "Stream error: request or response body error");
  EXPECT_EQ(run.events, (std::vector<StreamEvent>{TextDeltaEvent("par")}));
  EXPECT_TRUE(IsRetryable(run.reply.error()));
}

TEST(AnthropicDriverTest, ErrorStatusesCarryRetryHints) {
  FakeAnthropic api;
  api.SetReplies({testutil::AnthropicRateLimited("", "1500"), testutil::AnthropicRateLimited("", "1500"),
                  testutil::AnthropicOverloaded()});
  const std::string body = R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})";
  CallResult plain = StreamOnce(BasicRequest(api));
  ASSERT_FALSE(plain.reply);
  EXPECT_EQ(plain.reply.error().Message(), "provider HTTP 429: " + body);
  const RequestError* re = base::As<RequestError>(plain.reply.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, 429);
  EXPECT_EQ(re->RetryAfterMS, 1500u);
  EXPECT_EQ(DefaultRetryPolicy().RetryDelay(1, plain.reply.error()), std::chrono::milliseconds(1500));
  EXPECT_TRUE(plain.events.empty());

  StreamRequest headless = BasicRequest(api);
  headless.Config.Headless = true;
  CallResult h = StreamOnce(headless);
  ASSERT_FALSE(h.reply);
  EXPECT_EQ(h.reply.error().Message(), "HTTP request failed: HTTP 429 retry-after-ms=1500: " + body);

  CallResult overloaded = StreamOnce(BasicRequest(api));
  ASSERT_FALSE(overloaded.reply);
  EXPECT_TRUE(IsLocalTransientRetryable(overloaded.reply.error()));
  EXPECT_EQ(base::As<RequestError>(overloaded.reply.error())->Status, 529);
}

TEST(AnthropicDriverTest, TransportFailures) {
  StreamRequest req;
  req.Config.BaseURL = "http://127.0.0.1:1/v1";
  req.Config.Model = "m";
  req.Config.APIProtocol = "anthropic";
  auto driver = NewDriver();
  auto plain = driver->Stream(base::Background(), req, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Message().find("connection refused"), std::string::npos) << plain.error().Message();
  req.Config.Headless = true;
  auto headless = driver->Stream(base::Background(), req, nullptr);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().Message(), "HTTP request failed: error sending request for url (http://127.0.0.1:1/v1/messages)");
  EXPECT_TRUE(IsRetryable(headless.error()));
}

TEST(AnthropicDriverTest, CancellationUnblocksAStalledStream) {
  FakeAnthropic api;
  base::Signal release;
  api.SetReply(AnthropicStream().MessageStart().Text(0, {"first"}).Stall(release).MessageStop().Reply());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Signal first_seen;
  // Cancels while the driver waits for bytes that the stalled server does not send.
  std::jthread canceller([first_seen, c = cancel] {
    first_seen.Wait();
    c();
  });
  auto driver = NewDriver();
  std::vector<StreamEvent> events;
  auto reply = driver->Stream(ctx, BasicRequest(api), [&](const StreamEvent& e) {
    events.push_back(e);
    first_seen.Close();
  });
  release.Close();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::ErrCanceled())) << reply.error().Message();
  EXPECT_FALSE(IsRetryable(reply.error()));
  EXPECT_EQ(events, (std::vector<StreamEvent>{TextDeltaEvent("first")}));
}

}  // namespace
}  // namespace molvek::provider
