#include "internal/chat/normalize.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;

// The normalised event as JSON, or "none".
std::string Norm(std::string_view event, std::string_view data) {
  std::optional<NormalizedEvent> ev = NormalizeWireEvent(event, data.empty() ? json::value() : J(data));
  if (!ev) return "none";
  auto out = base::ToJSON(*ev);
  EXPECT_TRUE(out.has_value());
  return out ? *out : "";
}

struct Case {
  std::string_view event;
  std::string_view data;
  std::string_view want;
};

// The data arrives as the engine's sink delivers it: numbers as floating point.
TEST(NormalizeWireEvent, EveryWireEventName) {
  const Case cases[] = {
      {"agent_start", "", R"({"type":"agent_start"})"},
      {"turn_start", R"({"turn":3.0})", R"({"type":"turn_start","turn":3})"},
      {"turn_start", "{}", R"({"type":"turn_start","turn":0})"},
      {"turn_start", R"({"turn":2.5})", R"({"type":"turn_start","turn":0})"},
      {"turn_end", R"({"turn":"4"})", R"({"type":"turn_end","turn":0})"},
      {"text_delta", R"("Hi <b>")", R"({"type":"text_delta","text":"Hi <b>"})"},
      {"text_delta", R"({"text":"obj"})", R"({"type":"text_delta","text":"obj"})"},
      {"text_delta", "12", R"({"type":"text_delta"})"},
      {"thinking_delta", R"("hmm")", R"({"type":"thinking_delta","thinking":"hmm"})"},
      {"thinking_delta", R"({"thinking":"deep"})", R"({"type":"thinking_delta","thinking":"deep"})"},
      {"tool_use_start", R"({"tool_id":"t1","name":"read"})", R"({"type":"tool_use_start","id":"t1","name":"read"})"},
      {"tool_use_start", R"({"tool_id":"","id":"t2"})", R"({"type":"tool_use_start","id":"t2"})"},
      {"tool_call_start", R"({"tool_id":"t1","name":"ignored"})", R"({"type":"tool_call_start","id":"t1"})"},
      {"tool_input_delta", R"({"tool_id":"","id":"t3","partialJson":"{\"a\""})",
       R"({"type":"tool_input_delta","id":"t3","partialJson":"{\"a\""})"},
      {"tool_input_delta", R"({"tool_id":"t1","partial_json":"x","partialJson":"y"})",
       R"({"type":"tool_input_delta","id":"t1","partialJson":"x"})"},
      {"tool_start", R"({"id":"t1","name":"read","input":{"z":1.0,"a":[true]}})",
       R"({"type":"tool_start","call":{"id":"t1","name":"read","input":{"a":[true],"z":1}}})"},
      {"tool_start", R"({"id":"t1","name":"read","input":"{\"path\":\"a\"}"})",
       R"({"type":"tool_start","call":{"id":"t1","name":"read","input":{}}})"},
      {"tool_update", R"({"id":"t1","name":"run","result":{"content":[{"type":"text","text":"part"},7]}})",
       R"({"type":"tool_update","call":{"id":"t1","name":"run","input":{}},"result":{"content":[{"text":"part","type":"text"}]}})"},
      {"tool_end", R"({"id":"t1","name":"run","result":{"content":"boom","outcome":{"kind":"error"}}})",
       R"({"type":"tool_end","call":{"id":"t1","name":"run","input":{}},"result":{"content":[{"text":"boom","type":"text"}],"is_error":true}})"},
      {"tool_end", R"({"id":"t1","name":"run","result":{"is_error":true,"outcome":{"kind":"success"},"details":{"b":1.0,"a":2.0}}})",
       R"({"type":"tool_end","call":{"id":"t1","name":"run","input":{}},"result":{"content":[],"details":{"a":2,"b":1}}})"},
      {"tool_end", R"({"id":"t1","name":"run","result":"plain"})",
       R"({"type":"tool_end","call":{"id":"t1","name":"run","input":{}},"result":{"content":[{"text":"plain","type":"text"}]}})"},
      {"tool_end", R"({"id":"t1","name":"run"})",
       R"({"type":"tool_end","call":{"id":"t1","name":"run","input":{}},"result":{"content":[]}})"},
      {"tool_blocked", R"({"id":"t1","name":"bash","input":{},"reason":"nope","source":"policy_deny"})",
       R"({"type":"tool_blocked","call":{"id":"t1","name":"bash","input":{}},"reason":"nope","source":"policy_deny"})"},
      {"tool_blocked", R"({"id":"t1","name":"bash","reason":"nope","source":"somebody"})",
       R"({"type":"tool_blocked","call":{"id":"t1","name":"bash","input":{}},"reason":"nope"})"},
      {"message_complete", R"({"content":"done","extra":1})",
       R"({"type":"message_complete","message":{"content":[{"text":"done","type":"text"}],"role":"assistant","stop_reason":null}})"},
      {"message_complete",
       R"({"message":{"role":"user","content":[{"type":"text","text":"a"},null],"stop_reason":"end_turn","usage":{"usage_schema_version":"orvy.usage/v1","input_tokens":1.0,"output_tokens":2.0}}})",
       R"({"type":"message_complete","message":{"content":[{"text":"a","type":"text"}],"role":"assistant","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"usage_schema_version":"orvy.usage/v1"}}})"},
      {"usage", R"({"usage_schema_version":"orvy.usage/v1","input_tokens":10.0,"output_tokens":5.0})",
       R"({"type":"usage","usage":{"usage_schema_version":"orvy.usage/v1","input_tokens":10,"output_tokens":5,"total_tokens":15}})"},
      {"usage",
       R"({"usage_schema_version":"orvy.usage/v1","input_tokens":10.0,"output_tokens":5.0,"total_tokens":99.0,"reasoning_tokens":3.7,"cache_miss_input_tokens":1.0})",
       R"({"type":"usage","usage":{"usage_schema_version":"orvy.usage/v1","input_tokens":10,"output_tokens":5,"total_tokens":99,"reasoning_tokens":3,"cache_miss_input_tokens":1}})"},
      {"usage", R"({"usage_schema_version":"orvy.usage/v1","input_tokens":10.0})", "none"},
      {"usage", R"({"input_tokens":4.0,"total_tokens":9.0,"cache_read_input_tokens":2.0,"cache_miss_input_tokens":1.0})",
       R"({"type":"usage","usage":{"input_tokens":4,"output_tokens":0,"cache_read_input_tokens":2}})"},
      {"usage", "{}", R"({"type":"usage","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"usage", R"("10")", "none"},
      {"agent_end", R"({"reason":"error","error":"upstream 500"})",
       R"({"type":"agent_end","reason":"error","error":"upstream 500"})"},
      {"compaction", R"({"reason":"Threshold","compacted":12.0,"recent":4.0})",
       R"({"type":"compaction","reason":"Threshold","compactedMessageCount":12,"recentMessageCount":4})"},
      {"compaction", R"({"reason":"ProviderContinuation","compacted":0.0,"recent":0.0})",
       R"({"type":"compaction","reason":"ProviderContinuation","compactedMessageCount":0,"recentMessageCount":0})"},
      {"compaction", R"({"reason":"threshold","compacted":12.0,"recent":4.0})", "none"},
      {"compaction", R"({"reason":"Overflow","compacted":-1.0,"recent":4.0})", "none"},
      {"compaction", R"({"reason":"Overflow","compacted_message_count":12.0,"recent_message_count":4.0})", "none"},
      {"steer_applied", R"({"steer_id":"s1"})", R"({"type":"steer_applied","steerId":"s1"})"},
      {"steer_applied", R"({"steer_id":42.0})", R"({"type":"steer_applied","steerId":"42"})"},
      {"steer_applied", R"({"steer_id":1.5})", R"({"type":"steer_applied","steerId":"1.5"})"},
      {"steer_applied", R"({"steer_id":true})", R"({"type":"steer_applied","steerId":"true"})"},
      {"steer_applied", R"({"steer_id":null})", R"({"type":"steer_applied"})"},
      {"run_outcome",
       R"({"outcome":"odd","end_reason":3.0,"visible_chars":12.9,"budget":{"surface":"chat","tool_call_limits":{"soft":1.0,"hard":2.0}},"secret":"x"})",
       R"({"type":"run_outcome","receipt":{"budget":{"surface":"chat"},"visible_chars":12}})"},
      {"run_outcome",
       R"({"outcome":"completed","end_reason":"completed","error_class":null,"fallback":"empty","empty_final_reply_count":null,"write_receipts":{"attempted":2.0,"succeeded":1.0,"failed":[1]},"verify_receipts":{}})",
       R"({"type":"run_outcome","receipt":{"empty_final_reply_count":null,"end_reason":"completed","error_class":null,"fallback":"empty","outcome":"completed","verify_receipts":{},"write_receipts":{"attempted":2,"succeeded":1}}})"},
      {"run_outcome", R"("x")", R"({"type":"run_outcome"})"},
      {"skill_invocation",
       R"({"client_invocation_id":"c1","invoke_type":"explicit","origin":"market","definition_id":"d","skill_slug":"s","content_digest":"h","skill_name":"Skill","skill_version":"1.0"})",
       R"({"type":"skill_invocation","clientInvocationId":"c1","invokeType":"explicit","origin":"market","definitionId":"d","skillSlug":"s","skillName":"Skill","skillVersion":"1.0","contentDigest":"h"})"},
      {"skill_invocation",
       R"({"client_invocation_id":"c1","invoke_type":"implicit","origin":"local","definition_id":"d","skill_slug":"s","content_digest":"h","installation_id":"i","skill_version":null})",
       R"({"type":"skill_invocation","clientInvocationId":"c1","invokeType":"implicit","origin":"local","definitionId":"d","skillSlug":"s","contentDigest":"h","installationId":"i"})"},
      {"skill_invocation",
       R"({"client_invocation_id":"c1","invoke_type":"implicit","origin":"local","definition_id":"d","skill_slug":"s","content_digest":"h","installation_id":"i","skill_version":"2"})",
       "none"},
      {"skill_invocation",
       R"({"client_invocation_id":"c1","invoke_type":"implicit","origin":"builtin","definition_id":"d","skill_slug":"s","content_digest":"h"})",
       "none"},
      {"skill_invocation",
       R"({"client_invocation_id":"c1","invoke_type":"Explicit","origin":"market","definition_id":"d","skill_slug":"s","content_digest":"h"})",
       "none"},
      {"server_tool_status", R"({"id":"w1","name":"web_search","status":"running","metadata":{"q":"x"}})",
       R"({"type":"server_tool_status","id":"w1","name":"web_search","status":"running","metadata":{"q":"x"}})"},
      {"server_tool_status", R"({"id":"w1","name":"web_search","status":"done","metadata":[1]})",
       R"({"type":"server_tool_status","id":"w1","name":"web_search","status":"done"})"},
      {"server_tool_status", R"({"id":"w1","name":"web_search"})", "none"},
      {"provider_continuation",
       R"({"attempt":1.0,"max_attempts":3.0,"cause":"max_tokens","mode":"","discard_partial":true})",
       R"({"type":"provider_continuation","attempt":1,"maxAttempts":3,"cause":"max_tokens","discardPartial":true})"},
      {"provider_continuation",
       R"({"attempt":-2.0,"max_attempts":3.0,"cause":"max_tokens","compacted":5.0,"recent":-1.0,"context_changed":false,"mode":"continue"})",
       R"({"type":"provider_continuation","compactedMessageCount":5,"attempt":-2,"maxAttempts":3,"cause":"max_tokens","contextChanged":false,"mode":"continue"})"},
      {"provider_continuation", R"({"attempt":1.0,"max_attempts":3.0})", "none"},
      {"provider_continuation", R"({"attempt":1.5,"max_attempts":3.0,"cause":"x"})", "none"},
      {"error", R"({"message":"boom","session_id":"s"})", "none"},
      {"done", "{}", "none"},
      {"prefix_diagnostic", "{}", "none"},
      {"Text_Delta", R"("x")", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Norm(c.event, c.data), c.want) << c.event << " " << c.data;
  }
}

TEST(NormalizeWireEvent, NativeIntegersAndTextAreKeptAsTheyAre) {
  // In-process callers may hand over integers rather than floating-point numbers.
  EXPECT_EQ(Norm("turn_start", R"({"turn":7})"), R"({"type":"turn_start","turn":7})");
  EXPECT_EQ(Norm("text_delta", R"("  ")"), R"({"type":"text_delta","text":"  "})");
}

TEST(AsInt, ReadsWholeNumbersOnly) {
  EXPECT_EQ(asInt(nullptr), std::nullopt);
  const json::value whole(3.0), half(2.5), neg(-4.0), big(1e300), text("12"), u(std::uint64_t{1} << 63);
  EXPECT_EQ(asInt(&whole), 3);
  EXPECT_EQ(asInt(&half), std::nullopt);
  EXPECT_EQ(asInt(&neg), -4);
  EXPECT_EQ(asInt(&big), std::nullopt);
  EXPECT_EQ(asInt(&text), std::nullopt);
  EXPECT_EQ(asInt(&u), std::nullopt);
  EXPECT_EQ(asInt64(&half), 2);
  const json::value neg_half(-2.9);
  EXPECT_EQ(asInt64(&neg_half), -2);
  EXPECT_EQ(asInt64(&big), std::nullopt);
}

TEST(ReplyEnd, LooksTruncated) {
  struct {
    std::string_view text;
    bool truncated;
  } cases[] = {
      {"The answer is", true},
      {"Done.", false},
      {"完成。", false},
      {"code:\n```", false},
      {"| a | b |", false},
      {"Great 👍🏽", false},
      {"Nice ☀️", false},
      {"**Done.**", false},
      {"**Done.**  \n", false},
      {"**Almost**", true},
      {"   \n\t", false},
      {"", false},
      {"See (below)", false},
      {"He said \"hi\"", false},
      {"Steps:", false},
      {"``", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksTruncatedReplyEnd(c.text), c.truncated) << c.text;
  EXPECT_FALSE(endsWithEmoji(""));
  EXPECT_TRUE(endsWithEmoji("🇩🇪"));
  EXPECT_FALSE(isCompleteReplyEnd(""));
}

TEST(ParseContentBlocks, KeepsOnlyObjects) {
  const json::value v = J(R"([{"type":"text","text":"a"}, 3, "s", null, {"type":"image"}])");
  const std::vector<ContentBlock> blocks = parseContentBlocks(&v);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blockType(blocks[1]), "image");
  const json::value n(5);
  EXPECT_TRUE(parseContentBlocks(&n).empty());
}

}  // namespace
}  // namespace molvek::chat
