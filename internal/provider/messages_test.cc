/*
 * Checks the JSON form of provider messages, usage, settings and tool schemas, and the stream
 * events, against exact strings and values. Small helpers build blocks, usage and an image source,
 * and ToJSONOrDie gives the text to compare, so key order, spacing and left-out keys all count.
 * Writing is tested first, by block type and then by role, followed by parsing, round trips and
 * rejected input. The last tests cover the standalone reply, token totals, settings and a streamer
 * made from a function.
 */
#include "internal/provider/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"

namespace molvek::provider {
namespace {

// A value that fails to encode marks the test as failed with its error message and yields an empty
// string; the test itself runs on.
std::string ToJSONOrDie(const auto& v) {
  auto out = base::ToJSON(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? *out : "";
}

ContentBlock Block(std::string type) {
  ContentBlock b;
  b.Type = std::move(type);
  return b;
}

// Leaving out total leaves TotalTokens unset, which the tests tell apart from a total of 0. The
// reasoning and cache counters keep their defaults.
TokenUsage Usage(std::string version, std::uint32_t in, std::uint32_t out,
                 std::optional<std::uint32_t> total = std::nullopt) {
  TokenUsage u;
  u.UsageSchemaVersion = std::move(version);
  u.InputTokens = in;
  u.OutputTokens = out;
  u.TotalTokens = total;
  return u;
}

// The order is type, media type, inline data, ref. With no ref set, the expected JSON has a data
// key and no ref key.
ImageSource PNG() { return ImageSource{"base64", "image/png", "AAAA", ""}; }

// Each case pairs a block with the exact text it must encode to. Some cases fill fields foreign to
// the block's type to show that they are not written.
TEST(ContentBlockJSON, WritesOnlyTheKeysOfItsType) {
  struct Case {
    std::string name;
    ContentBlock block;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty text keeps text", Block("text"), R"({"type":"text","text":""})"});
  {
    // One block is edited from case to case. Each push_back stores a copy, so later edits leave
    // the earlier cases alone.
    ContentBlock b = Block("text");
    b.Text = "hi <b>&";
    b.ID = "ignored";
    // The blanks around the brackets are deliberate input: the list must count as empty despite
    // them, or the text block would gain a citations key.
    b.Citations = RawJSON(" [] ");
    cases.push_back({"citations [] left out, no HTML escaping", b, R"({"type":"text","text":"hi <b>&"})"});
    b.Citations = RawJSON("null");
    cases.push_back({"citations null left out", b, R"({"type":"text","text":"hi <b>&"})"});
    // Raw JSON is compacted when written: the blanks inside the brackets and after the colon are
    // gone from the expected text.
    b.Citations = RawJSON(R"([ {"url": "u"} ])");
    cases.push_back({"real citations kept", b, R"({"type":"text","text":"hi <b>&","citations":[{"url":"u"}]})"});
  }
  // An image block keeps its source key even with no source set; the value is then null.
  cases.push_back({"image without source", Block("image"), R"({"type":"image","source":null})"});
  {
    ContentBlock b = Block("image");
    b.Source = PNG();
    cases.push_back({"image", b, R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"});
  }
  cases.push_back({"thinking", Block("thinking"), R"({"type":"thinking","thinking":""})"});
  {
    ContentBlock b = Block("tool_use");
    b.ID = "t1";
    b.Name = "read";
    // Whitespace alone counts as no input. A tool call must still carry an object, so {} is
    // written.
    b.Input = RawJSON(" \n ");
    cases.push_back({"tool_use blank input is {}", b, R"({"type":"tool_use","id":"t1","name":"read","input":{}})"});
    b.Input = RawJSON(R"({ "path" : "a" })");
    cases.push_back({"tool_use input compacted", b, R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}})"});
  }
  {
    ContentBlock b = Block("malformed_tool_use");
    // This text is not valid JSON, so it is written as a quoted string under arguments instead of
    // as raw input. The unset ID and name still appear, as empty strings.
    b.Arguments = "{oops";
    cases.push_back({"malformed_tool_use", b, R"({"type":"malformed_tool_use","id":"","name":"","arguments":"{oops"})"});
  }
  {
    ContentBlock b = Block("redacted_thinking");
    b.Data = RawJSON(R"("opaque==")");
    cases.push_back({"redacted_thinking string", b, R"({"type":"redacted_thinking","data":"opaque=="})"});
    // For redacted_thinking the data has to be a JSON string. An object, like no data at all,
    // comes out as "" instead of being passed through.
    b.Data = RawJSON(R"({"x":1})");
    cases.push_back({"redacted_thinking non-string", b, R"({"type":"redacted_thinking","data":""})"});
    b.Data = RawJSON();
    cases.push_back({"redacted_thinking empty", b, R"({"type":"redacted_thinking","data":""})"});
  }
  {
    ContentBlock b = Block("provider_state");
    b.Provider = "openai";
    cases.push_back({"provider_state no data", b, R"({"type":"provider_state","provider":"openai","data":null})"});
    // Unlike redacted_thinking, provider_state passes an object through, compacted; with no data
    // it writes null.
    b.Data = RawJSON(R"({"id": "resp_1"})");
    cases.push_back({"provider_state data", b, R"({"type":"provider_state","provider":"openai","data":{"id":"resp_1"}})"});
  }
  {
    // A type without rules of its own takes the general form, where unset fields leave no key
    // behind.
    ContentBlock b = Block("custom");
    cases.push_back({"general form, type only", b, R"({"type":"custom"})"});
    b.Text = "t";
    // In the general form a list that was set but is empty is still written as [], whereas a text
    // block drops it.
    b.Citations = RawJSON("[]");
    b.Source = PNG();
    b.ID = "i";
    b.Name = "n";
    b.Input = RawJSON("{}");
    b.Arguments = "a";
    b.Thinking = "th";
    b.Data = RawJSON("1");
    b.Provider = "p";
    // The count of eleven includes type. The expected text also fixes the order of the keys.
    cases.push_back({"general form, all eleven", b,
                     R"({"type":"custom","text":"t","citations":[],"source":{"type":"base64","media_type":"image/png","data":"AAAA"},)"
                     R"("id":"i","name":"n","input":{},"arguments":"a","thinking":"th","data":1,"provider":"p"})"});
  }
  for (const auto& c : cases) EXPECT_EQ(ToJSONOrDie(c.block), c.want) << c.name;
}

TEST(UserContentBlockJSON, WritesOnlyTheKeysOfItsType) {
  struct Case {
    std::string name;
    UserContentBlock block;
    std::string want;
  };
  std::vector<Case> cases;
  UserContentBlock text;
  text.Type = "text";
  // A tool use ID has no place in a text block, so the expected JSON must not show it.
  text.ToolUseID = "ignored";
  cases.push_back({"text", text, R"({"type":"text","text":""})"});
  UserContentBlock image;
  image.Type = "image";
  cases.push_back({"image without source", image, R"({"type":"image","source":null})"});
  // Here the data is empty and the ref is set, the reverse of PNG(), so the JSON has ref and no
  // data key.
  image.Source = ImageSource{"base64", "image/jpeg", "", "images/a.jpg"};
  cases.push_back({"image by ref", image, R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","ref":"images/a.jpg"}})"});
  UserContentBlock result;
  result.Type = "tool_result";
  // The content key appears even when nothing was set, while is_error is written only once it is
  // true.
  result.ToolUseID = "t1";
  cases.push_back({"tool_result always has content", result, R"({"type":"tool_result","tool_use_id":"t1","content":""})"});
  result.IsError = true;
  // IsBlocks decides the form of the content: a plain string when false, an array of blocks when
  // true.
  result.Content.IsBlocks = true;
  result.Content.Blocks = {ToolResultBlock{"text", "boom", std::nullopt}, ToolResultBlock{"image", "", PNG()}};
  cases.push_back({"tool_result error with blocks", result,
                   R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"boom"},)"
                   R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}],"is_error":true})"});
  // The general form of a user block also keeps content when it is empty; text, tool_use_id and
  // is_error appear only after they are set below.
  UserContentBlock other;
  other.Type = "document";
  cases.push_back({"general form", other, R"({"type":"document","content":""})"});
  other.Text = "x";
  other.ToolUseID = "t";
  other.IsError = true;
  cases.push_back({"general form filled", other, R"({"type":"document","text":"x","tool_use_id":"t","content":"","is_error":true})"});
  for (const auto& c : cases) EXPECT_EQ(ToJSONOrDie(c.block), c.want) << c.name;
}

TEST(MessageJSON, SerialisesByRole) {
  // The input holds the character U+2028 itself. The expected text is a raw string, so it holds
  // the six characters of the escape: the encoder must escape this line separator.
  Message user = NewUserTextMessage("hello\u2028");
  user.SteerInjected = true;
  user.StopReason = "end_turn";  // not part of a user message
  EXPECT_EQ(ToJSONOrDie(user), R"({"role":"user","content":"hello\u2028"})");

  Message blocks;
  blocks.Role = "user";
  // The flag alone selects the array form, so a message with no blocks gives [] and not an empty
  // string.
  blocks.UserContent.IsBlocks = true;
  EXPECT_EQ(ToJSONOrDie(blocks), R"({"role":"user","content":[]})");

  Message assistant;
  assistant.Role = "assistant";
  // An assistant message writes stop_reason as null when unset, but leaves out usage altogether.
  EXPECT_EQ(ToJSONOrDie(assistant), R"({"role":"assistant","content":[],"stop_reason":null})");

  assistant.AssistantContent.push_back(Block("text"));
  assistant.StopReason = std::string(kStopToolUse);
  TokenUsage usage;
  usage.InputTokens = 10;
  usage.OutputTokens = 0;
  // A counter set to 0 is written, because being set is what counts. The total, which stays unset,
  // gets no key.
  usage.CacheReadInputTokens = 0;
  assistant.Usage = usage;
  EXPECT_EQ(ToJSONOrDie(assistant),
            R"({"role":"assistant","content":[{"type":"text","text":""}],"stop_reason":"tool_use",)"
            R"("usage":{"input_tokens":10,"output_tokens":0,"cache_read_input_tokens":0}})");
}

// Writing and parsing must refuse the same roles with the same message. The role is quoted with
// %q, so a quote inside it is escaped in the message.
TEST(MessageJSON, RefusesOtherRoles) {
  for (const std::string role : {"system", "tool", "", "a\"b"}) {
    Message m;
    m.Role = role;
    auto out = base::ToJSON(m);
    ASSERT_FALSE(out.has_value()) << role;
    EXPECT_EQ(out.error().Message(), "unsupported message role " + base::Sprintf("%q", role));
    // The role is pasted into JSON text by hand, so the one containing a quote needs a backslash
    // here; otherwise the input would fail as bad syntax before its role was looked at.
    auto parsed = ParseMessage(R"({"role":")" + (role == "a\"b" ? std::string("a\\\"b") : role) + R"(","content":"x"})");
    ASSERT_FALSE(parsed.has_value()) << role;
    EXPECT_EQ(parsed.error().Message(), "unsupported message role " + base::Sprintf("%q", role));
  }
  EXPECT_EQ(UnsupportedRoleError("system").Message(), R"(unsupported message role "system")");
}

TEST(MessageJSON, Parses) {
  // Stop reason and usage belong to assistant messages. In a user message they are accepted and
  // dropped without an error.
  auto user = ParseMessage(R"({"role":"user","content":"hi","stop_reason":"end_turn","usage":{"input_tokens":1}})");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->UserContent.Text, "hi");
  EXPECT_FALSE(user->UserContent.IsBlocks);
  EXPECT_FALSE(user->StopReason.has_value());
  EXPECT_FALSE(user->Usage.has_value());

  // A null content parses to the default UserContent, but a content key that is missing altogether
  // is an error, as the next input shows.
  auto null_content = ParseMessage(R"({"role":"user","content":null})");
  ASSERT_TRUE(null_content.has_value());
  EXPECT_EQ(null_content->UserContent, UserContent{});

  auto missing = ParseMessage(R"({"role":"user"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "unexpected end of JSON input");

  // Plain string content of an assistant message becomes a single text block, so later code can
  // work on blocks alone.
  auto text = ParseMessage(R"({"role":"assistant","content":"plain","stop_reason":"end_turn"})");
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->AssistantContent.size(), 1u);
  EXPECT_EQ(text->AssistantContent[0].Type, "text");
  EXPECT_EQ(text->AssistantContent[0].Text, "plain");
  EXPECT_EQ(text->StopReason, std::optional<StopReason>("end_turn"));

  auto none = ParseMessage(R"({"role":"assistant","content":null,"stop_reason":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->AssistantContent.empty());
  EXPECT_FALSE(none->StopReason.has_value());

  auto blocks = ParseMessage(
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"a":1}},)"
      R"({"type":"redacted_thinking","data":"x"}],"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})");
  ASSERT_TRUE(blocks.has_value()) << blocks.error().Message();
  ASSERT_EQ(blocks->AssistantContent.size(), 2u);
  // Input and data stay raw JSON text. The string data therefore keeps its quotes: it is "x" with
  // three characters, not x.
  EXPECT_EQ(blocks->AssistantContent[0].Input, R"({"a":1})");
  EXPECT_EQ(blocks->AssistantContent[1].Data, R"("x")");
  ASSERT_TRUE(blocks->Usage.has_value());
  EXPECT_EQ(blocks->Usage->TotalTokens, std::optional<std::uint32_t>(7));

  // The decoder's errors come through unchanged.
  auto bad = ParseMessage(R"({"role":"assistant","content":{}})");
  ASSERT_FALSE(bad.has_value());
  // Only this part of the decoder's message is compared, not its full wording.
  EXPECT_NE(bad.error().Message().find("expected an array, got an object"), std::string::npos) << bad.error().Message();
  auto syntax = ParseMessage(R"({"role":)");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().Message(), "unexpected end of JSON input");
}

// Writes a message, parses it back and compares it with a copy from which the fields foreign to
// its role, and SteerInjected, were removed.
TEST(MessageJSON, RoundTripKeepsAllButSteerInjected) {
  Message user;
  user.Role = "user";
  user.SteerInjected = true;
  user.UserContent.IsBlocks = true;
  UserContentBlock tr;
  tr.Type = "tool_result";
  tr.ToolUseID = "t1";
  tr.Content.Text = "done";
  tr.IsError = true;
  UserContentBlock img;
  img.Type = "image";
  img.Source = PNG();
  user.UserContent.Blocks = {tr, img};
  // Assistant content and usage on a user message are set here so that the comparison shows they
  // do not survive the trip.
  user.AssistantContent.push_back(Block("text"));
  user.Usage = TokenUsage{};

  Message want = user;
  want.SteerInjected = false;
  want.AssistantContent.clear();
  want.Usage.reset();
  Message back;
  ASSERT_TRUE(UnmarshalJSON(ToJSONOrDie(user), back));
  EXPECT_EQ(back, want);

  Message assistant;
  assistant.Role = "assistant";
  ContentBlock tu = Block("tool_use");
  tu.ID = "t";
  tu.Name = "n";
  tu.Input = RawJSON(R"({"a":[1,2]})");
  ContentBlock th = Block("thinking");
  th.Thinking = "hmm";
  assistant.AssistantContent = {tu, th};
  assistant.StopReason = "max_tokens";
  // NormalizeUsage fills in the schema version and the total 3 (1 + 2), so these optional parts of
  // the usage make the round trip too.
  assistant.Usage = NormalizeUsage(Usage("", 1, 2));
  assistant.UserContent.Text = "dropped";
  want = assistant;
  want.UserContent = {};
  // The target still holds the user message from above. Equality with want therefore also shows
  // that parsing replaces its old blocks and does not merge into them.
  ASSERT_TRUE(UnmarshalJSON(ToJSONOrDie(assistant), back));
  EXPECT_EQ(back, want);
}

// The result must be built apart from the target and put in place only on success. The inputs fail
// at different points: the role, the content type, text after the object, and no text at all.
TEST(MessageJSON, FailedParseLeavesTargetUnchanged) {
  Message m = NewUserTextMessage("keep");
  for (const std::string bad : {R"({"role":"system","content":"x"})", R"({"role":"user","content":5})",
                                R"({"role":"user","content":"x"} trailing)", ""}) {
    EXPECT_FALSE(UnmarshalJSON(bad, m)) << bad;
    EXPECT_EQ(m, NewUserTextMessage("keep")) << bad;
  }
}

TEST(ContentParse, StringOrArray) {
  struct Case {
    std::string in;
    bool ok;
    bool blocks;
    // Holds the expected text when the input is accepted as a string, and the expected error
    // message when it is refused. It is not compared for accepted arrays.
    std::string text_or_err;
  };
  // Empty input and null both mean empty text, and blanks around a value are ignored. The error
  // for " 42 " quotes the trimmed value.
  const std::vector<Case> user_cases = {
      {"", true, false, ""},
      {" null ", true, false, ""},
      {" \"a\\nb\" ", true, false, "a\nb"},
      {"[]", true, true, ""},
      {R"([{"type":"text","text":"x"}])", true, true, ""},
      {" 42 ", false, false, "invalid user content: 42"},
      {R"({"type":"text"})", false, false, R"(invalid user content: {"type":"text"})"},
      {"\"unterminated", false, false, "unexpected end of JSON input"},
  };
  for (const auto& c : user_cases) {
    auto r = ParseUserContent(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.text_or_err) << c.in;
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(r->IsBlocks, c.blocks) << c.in;
    if (!c.blocks) {
      EXPECT_EQ(r->Text, c.text_or_err) << c.in;
    }
  }
  // Tool result content follows the same string-or-array rule but names itself in the error.
  auto tr = ParseToolResultContent("true");
  ASSERT_FALSE(tr.has_value());
  EXPECT_EQ(tr.error().Message(), "invalid tool_result content: true");

  // A tool result inside a user block is parsed by the same rules.
  auto m = ParseMessage(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":7}]})");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "invalid tool_result content: 7");
  auto ok = ParseMessage(R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"a"}]}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->UserContent.Blocks.size(), 1u);
  EXPECT_TRUE(ok->UserContent.Blocks[0].Content.IsBlocks);
  EXPECT_EQ(ok->UserContent.Blocks[0].Content.AsText(), "a");
}

TEST(Helpers, AsTextAndText) {
  ToolResultContent c;
  c.IsBlocks = true;
  c.Blocks = {ToolResultBlock{"text", "one", std::nullopt}, ToolResultBlock{"image", "", PNG()},
              ToolResultBlock{"text", "two", std::nullopt}};
  // Tool result text joins its text blocks with a newline and skips the image, so no blank line
  // appears between one and two.
  EXPECT_EQ(c.AsText(), "one\ntwo");
  EXPECT_EQ((ToolResultContent{false, "plain", {}}).AsText(), "plain");

  AssistantMessage a;
  ContentBlock t1 = Block("text");
  t1.Text = "Hello, ";
  ContentBlock th = Block("thinking");
  th.Thinking = "ignored";
  ContentBlock t2 = Block("text");
  t2.Text = "world";
  a.Content = {t1, th, t2};
  // Reply text is joined with no separator, because the blocks are pieces of one text; the
  // thinking block between them is skipped.
  EXPECT_EQ(a.Text(), "Hello, world");

  Message m = NewUserTextMessage("x");
  EXPECT_EQ(m.Role, "user");
  EXPECT_FALSE(m.UserContent.IsBlocks);
  EXPECT_EQ(m.UserContent.Text, "x");
}

TEST(AssistantMessageJSON, StandaloneForm) {
  AssistantMessage a;
  // On its own, an assistant reply without content writes null, while a Message with the assistant
  // role writes [].
  EXPECT_EQ(ToJSONOrDie(a), R"({"content":null,"stop_reason":null})");
  a.Content.push_back(Block("text"));
  a.StopReason = "end_turn";
  a.Usage = Usage("orvy.usage/v1", 1, 2, 3);
  EXPECT_EQ(ToJSONOrDie(a),
            R"({"content":[{"type":"text","text":""}],"stop_reason":"end_turn",)"
            R"("usage":{"usage_schema_version":"orvy.usage/v1","input_tokens":1,"output_tokens":2,"total_tokens":3}})");
  auto back = base::FromJSON<AssistantMessage>(ToJSONOrDie(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

// Covers which counters are written and in what order, how missing totals are filled in, and the
// limits of the 32-bit range.
TEST(TokenUsage, KeyOrderAndNormalisation) {
  TokenUsage u;
  EXPECT_EQ(ToJSONOrDie(u), R"({"input_tokens":0,"output_tokens":0})");
  // The counters run from 1 to 7 so that two swapped keys would show in the output.
  u = TokenUsage{"v", 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(ToJSONOrDie(u),
            R"({"usage_schema_version":"v","input_tokens":1,"output_tokens":2,"total_tokens":3,"reasoning_tokens":4,)"
            R"("cache_creation_input_tokens":5,"cache_read_input_tokens":6,"cache_miss_input_tokens":7})");

  // An empty schema version gets the default, and a missing total becomes 10 + 25 = 35.
  TokenUsage n = NormalizeUsage(Usage("", 10, 25));
  EXPECT_EQ(n.UsageSchemaVersion, "orvy.usage/v1");
  EXPECT_EQ(n.TotalTokens, std::optional<std::uint32_t>(35));
  // A version and total already present are kept. The total of 0 counts as present and is not
  // replaced by 1 + 2.
  EXPECT_EQ(NormalizeUsage(Usage("x", 1, 2, 0)), Usage("x", 1, 2, 0));
  // The sum wraps at 32 bits: 4294967295 + 2 gives 1.
  EXPECT_EQ(NormalizeUsage(Usage("", 0xFFFFFFFFu, 2)).TotalTokens, std::optional<std::uint32_t>(1));

  // 4294967296 is one above the largest 32-bit value, so parsing fails instead of wrapping.
  auto too_big = base::FromJSON<TokenUsage>(R"({"input_tokens":4294967296})");
  EXPECT_FALSE(too_big.has_value());
}

TEST(ConfigJSON, KeyOrderAndLeftOutMembers) {
  Config c;
  EXPECT_EQ(ToJSONOrDie(c), R"({"model":""})");
  c.BaseURL = "https://example.test/v1";
  c.Authorization = "Bearer x";
  c.APIKey = "k";
  c.Model = "m";
  c.APIProtocol = "auto";
  c.RequestID = "s1";
  // Given as X-B, X-A but expected as X-A, X-B: headers are written sorted by name, which keeps
  // the output stable.
  c.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  c.MaxTokens = 1024;
  // A temperature of 0 is a real setting and must be written; an unset one leaves no key, as the
  // empty Config above shows.
  c.Temperature = 0.0;
  // Hosted and Headless are not part of the JSON form, so Hosted is false again after the round
  // trip.
  c.Hosted = true;
  c.Headless = true;
  EXPECT_EQ(ToJSONOrDie(c),
            R"({"base_url":"https://example.test/v1","authorization":"Bearer x","api_key":"k","model":"m",)"
            R"("api_protocol":"auto","request_id":"s1","headers":{"X-A":"1","X-B":"2"},"max_tokens":1024,"temperature":0})");
  auto back = base::FromJSON<Config>(ToJSONOrDie(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Headers, c.Headers);
  EXPECT_EQ(back->Temperature, std::optional<double>(0.0));
  EXPECT_FALSE(back->Hosted);
}

// The description is left unset and must still appear, as an empty string.
TEST(ToolSchemaJSON, AllKeysAlwaysWritten) {
  ToolSchema s;
  s.Name = "read";
  s.InputSchema = RawJSON(R"({"type":"object"})");
  EXPECT_EQ(ToJSONOrDie(s), R"({"name":"read","description":"","input_schema":{"type":"object"}})");
}

TEST(Stream, EventsFillOnlyTheirFieldsAndStreamerFuncRelays) {
  // The full aggregates show that each event leaves the fields of the other kinds empty.
  EXPECT_EQ(TextDeltaEvent("a"), (StreamEvent{"text_delta", "a", "", "", "", "", std::nullopt}));
  EXPECT_EQ(ThinkingDeltaEvent("t"), (StreamEvent{"thinking_delta", "", "t", "", "", "", std::nullopt}));
  EXPECT_EQ(ToolCallStartEvent("id"), (StreamEvent{"tool_call_start", "", "", "id", "", "", std::nullopt}));
  EXPECT_EQ(ToolUseStartEvent("id", "n"), (StreamEvent{"tool_use_start", "", "", "id", "n", "", std::nullopt}));
  EXPECT_EQ(ToolInputDeltaEvent("id", "{"), (StreamEvent{"tool_input_delta", "", "", "id", "", "{", std::nullopt}));

  AssistantMessage reply;
  reply.Content.push_back(Block("text"));
  reply.Content[0].Text = "hi";
  // The lambda captures reply by reference, so reply must outlive fn. It sends the system prompt
  // back as a text delta, which shows that the request reaches the wrapped function.
  StreamerFunc fn([&](const base::Context&, const StreamRequest& req,
                      const StreamEventFunc& on_event) -> base::Result<AssistantMessage> {
    on_event(TextDeltaEvent(req.SystemPrompt));
    on_event(MessageCompleteEvent(reply));
    return reply;
  });
  // Calling through the Streamer interface shows that the wrapper can stand in for any other
  // streamer.
  Streamer& s = fn;
  StreamRequest req;
  req.SystemPrompt = "hi";
  std::vector<StreamEvent> seen;
  auto out = s.Stream(base::Background(), req, [&](const StreamEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Text(), "hi");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Text, "hi");
  EXPECT_EQ(seen[1].Kind, kEventMessageComplete);
  EXPECT_EQ(seen[1].Message, std::optional<AssistantMessage>(reply));
}

}  // namespace
}  // namespace molvek::provider
