/*
 * Pins down the exact bytes and error texts that the session record functions produce. Messages go
 * as raw JSON text through ValidateAndNormalizeMessage, and the result is compared whole with an
 * expected string, so key order, number spelling, escapes and error wording are all part of what
 * is checked. The string literal test compares detail::IsWriterStringLiteral with a decode and
 * re-encode round trip of the same literal. The remaining tests build records, identifiers and
 * time texts directly and compare their output or shape. The tests share no state, so they can run
 * in any order or alone.
 */
#include "internal/session/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/session/json_util.h"

namespace molvek::session {
namespace {

// One row of the table below. It is an aggregate filled in by position, so a field inserted
// anywhere but at the end shifts the values of the rows that follow this order.
struct NormCase {
  // Becomes the last part of the test's name, as in Messages/SessionNormalizeTest.Table/HtmlKept.
  // GoogleTest accepts only letters, digits and underscores here and stops on a duplicate.
  std::string name;
  std::string in;
  // Matters where an image source occurs. A base64 source with data "AA==" and ref "r1" is written
  // with type "ref" and no data when this is true; when false, both data and ref stay. A blank ref
  // (" ") does not count as one, so such an image keeps its data even when this is true, which
  // avoids storing an image that nothing could find again.
  bool dehydrate;
  // Key order differs by place. Messages, blocks, image sources and tool inputs come out sorted,
  // but usage has a fixed order of its own (usage_schema_version, input_tokens, output_tokens,
  // total_tokens and so on), and citations keep the order they were read in: [ {"b":1, "a":2} ]
  // loses its blanks and nothing else. Numbers keep their spelling, so 1.50 inside a tool input
  // stays 1.50.
  std::string want;  // the normalised text, or the error text when err
  // Defaults to false, so rows that expect a normalised text leave it out, and an error row ends
  // with true.
  bool err = false;
};

// Carries the row and needs no set-up. The plain TESTs further down that use the same suite name
// do not run on this class and have no GetParam; they are reported without the Messages/ prefix.
class SessionNormalizeTest : public ::testing::TestWithParam<NormCase> {};

// Runs once for each row. A row checks either the value or the error, since a Result holds one or
// the other.
TEST_P(SessionNormalizeTest, Table) {
  const auto& c = GetParam();
  auto got = ValidateAndNormalizeMessage(c.in, c.dehydrate);
  // The ASSERT lines must come before the result is opened: they leave the test on the wrong
  // outcome, so error() is not read from a success nor the value from a failure. The streamed text
  // is evaluated only when the assertion fails, which is exactly when that side of the result
  // exists.
  if (c.err) {
    ASSERT_FALSE(got.has_value()) << *got;
    // The whole message is compared, including the part that names the place. An input_tokens of
    // -1 must give "invalid usage: field input_tokens: expected an integer from 0 to 4294967295,
    // got -1", while broken JSON deep inside a block is reported against the message, as "expected
    // Message object: ...", and not against the block.
    EXPECT_EQ(got.error().Message(), c.want);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // A byte comparison, not a comparison of parsed JSON, so a stray blank or another spelling of
    // an escape fails. Null and absent are told apart here too: an input_tokens of null is written
    // as 0 while a missing one is an error, and a total_tokens of null is simply left out.
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SessionNormalizeTest,
    ::testing::Values(
        NormCase{"UnknownKeysDropped", R"({"role":"user","content":"hi","id":"x"})", true,
                 R"({"content":"hi","role":"user"})"},
        NormCase{"HtmlKept", R"({"role":"user","content":"<a&b>\u2028"})", true,
                 R"({"content":"<a&b>\u2028","role":"user"})"},
        NormCase{"AssistantDefaults", R"({"role":"assistant","content":[]})", true,
                 R"({"content":[],"role":"assistant","stop_reason":null})"},
        NormCase{"AssistantNullContent", R"({"role":"assistant","content":null})", true,
                 "assistant content must be an array", true},
        NormCase{"AssistantObjectContent", R"({"role":"assistant","content":{}})", true,
                 "invalid assistant content: expected an array, got an object",
                 true},
        NormCase{"SystemRole", R"({"role":"system","content":"x"})", true, R"(unknown message role "system")", true},
        NormCase{"Empty", "  ", true, "expected Message object", true},
        NormCase{"Null", "null", true, "expected Message object", true},
        NormCase{"NotObject", "[1]", true,
                 "expected Message object: expected an object, got an array",
                 true},
        NormCase{"RoleMissing", R"({"content":"x"})", true, R"(missing string field "role")", true},
        NormCase{"RoleNumber", R"({"role":1})", true,
                 R"(field "role" must be a string: expected a string, got a number)", true},
        NormCase{"ContentMissing", R"({"role":"user"})", true, "missing field `content`", true},
        NormCase{"UserContentNumber", R"({"role":"user","content":5})", true,
                 "user content must be string or block array", true},
        NormCase{"UserBlockNotObject", R"({"role":"user","content":[1]})", true,
                 "user content block must be an object", true},
        NormCase{"UserBlockUnknown", R"({"role":"user","content":[{"type":"video"}]})", true,
                 R"(unknown user content block type "video")", true},
        NormCase{"ThinkingSignatureDropped",
                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}],"stop_reason":"end_turn"})",
                 true, R"({"content":[{"thinking":"t","type":"thinking"}],"role":"assistant","stop_reason":"end_turn"})"},
        NormCase{"UnknownStopReason", R"({"role":"assistant","content":[],"stop_reason":"done"})", true,
                 R"(unknown stop_reason "done")", true},
        NormCase{"StopReasonNumber", R"({"role":"assistant","content":[],"stop_reason":3})", true,
                 "invalid stop_reason: expected a string, got a number", true},
        NormCase{"ToolResultFlags",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x","is_error":false},{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"y"}],"is_error":true}]})",
                 true,
                 R"({"content":[{"content":"x","tool_use_id":"a","type":"tool_result"},{"content":[{"text":"y","type":"text"}],"is_error":true,"tool_use_id":"b","type":"tool_result"}],"role":"user"})"},
        NormCase{"ToolResultBadFlag",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x","is_error":"yes"}]})",
                 true, "invalid tool_result.is_error: expected a boolean, got a string", true},
        NormCase{"ToolResultMissingContent", R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]})",
                 true, "tool_result block missing content", true},
        NormCase{"ToolResultContentNumber",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":1}]})", true,
                 "tool_result content must be string or array", true},
        NormCase{"ToolResultUnknownBlock",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"doc"}]}]})",
                 true, R"(unknown tool_result block type "doc")", true},
        NormCase{"ToolResultImageNoSource",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"image"}]}]})",
                 true, "tool_result image block missing source", true},
        NormCase{"FileRefRenamed",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":"r1"}}]})",
                 false,
                 R"({"content":[{"source":{"media_type":"image/png","ref":"r1","type":"ref"},"type":"image"}],"role":"user"})"},
        NormCase{"DehydrateInline",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA==","ref":"r1"}}]})",
                 true,
                 R"({"content":[{"source":{"media_type":"image/png","ref":"r1","type":"ref"},"type":"image"}],"role":"user"})"},
        NormCase{"DehydrateBlankRefStaysInline",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA==","ref":" "}}]})",
                 true,
                 R"({"content":[{"source":{"data":"AA==","media_type":"image/png","ref":" ","type":"base64"},"type":"image"}],"role":"user"})"},
        NormCase{"NoDehydrateKeepsBoth",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA==","ref":"r"}}]})",
                 false,
                 R"({"content":[{"source":{"data":"AA==","media_type":"image/png","ref":"r","type":"base64"},"type":"image"}],"role":"user"})"},
        NormCase{"MediaTypeBeforeType",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"image/bmp"}}]})",
                 true, R"(unsupported image media_type "image/bmp")", true},
        NormCase{"UnknownSourceType",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"image/png"}}]})",
                 true, R"(unknown image source type "url")", true},
        NormCase{"SourceNotObject", R"({"role":"user","content":[{"type":"image","source":"x"}]})", true,
                 "image source must be an object", true},
        NormCase{"BadRef",
                 R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"","ref":1}}]})",
                 true, "invalid image source.ref: expected a string, got a number", true},
        NormCase{"ImageNoSource", R"({"role":"user","content":[{"type":"image"}]})", true,
                 "image block missing source", true},
        NormCase{"ToolUseNested",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"b":1.50,"a":[{"type":"image","source":{"type":"base64","data":"Zg==","ref":"r9","media_type":"image/bmp"}}]}}]})",
                 true,
                 R"({"content":[{"id":"t","input":{"a":[{"source":{"media_type":"image/bmp","ref":"r9","type":"ref"},"type":"image"}],"b":1.50},"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"ToolUseNestedFileRefRead",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"z":[{"source":{"type":"file_ref","ref":"r","media_type":"image/png","type":"file\u005fref"},"type":"image"}],"b":"\u00e9\u2028","b":"\u00e9\u2029", "a" : [ ] }}]})",
                 false,
                 R"({"content":[{"id":"t","input":{"a":[],"b":"é\u2029","z":[{"source":{"media_type":"image/png","ref":"r","type":"ref"},"type":"image"}]},"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"ToolUseNoInput", R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n"}]})", true,
                 R"({"content":[{"id":"t","input":null,"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"ProviderAndRedacted",
                 R"({"role":"assistant","content":[{"type":"provider_state","provider":"p","data":{"z":1,"a":"x"}},{"type":"redacted_thinking"},{"type":"malformed_tool_use","id":"i","name":"n","arguments":"{"}]})",
                 true,
                 R"({"content":[{"data":{"a":"x","z":1},"provider":"p","type":"provider_state"},{"data":"","type":"redacted_thinking"},{"arguments":"{","id":"i","name":"n","type":"malformed_tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"RedactedBad", R"({"role":"assistant","content":[{"type":"redacted_thinking","data":1}]})", true,
                 "invalid redacted_thinking.data: expected a string, got a number", true},
        NormCase{"AssistantUnknownBlock", R"({"role":"assistant","content":[{"type":"audio"}]})", true,
                 R"(unknown assistant content block type "audio")", true},
        NormCase{"AssistantBlockNotObject", R"({"role":"assistant","content":["x"]})", true,
                 "assistant content block must be an object", true},
        NormCase{"Citations",
                 R"({"role":"assistant","content":[{"type":"text","text":"t","citations":[ {"b":1, "a":2} ]},{"type":"text","text":"u","citations":[]}]})",
                 true,
                 R"({"content":[{"citations":[{"b":1,"a":2}],"text":"t","type":"text"},{"text":"u","type":"text"}],"role":"assistant","stop_reason":null})"},
        NormCase{"CitationsNotArray", R"({"role":"assistant","content":[{"type":"text","text":"t","citations":{}}]})",
                 true,
                 "invalid text citations: expected an array, got an object", true},
        NormCase{"UsageNullInput",
                 R"({"role":"assistant","content":[],"usage":{"output_tokens":2,"input_tokens":null,"extra":1,"total_tokens":3}})",
                 true,
                 R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":2,"total_tokens":3}})"},
        NormCase{"UsageMissingOutput", R"({"role":"assistant","content":[],"usage":{"input_tokens":1}})", true,
                 "usage missing output_tokens", true},
        NormCase{"UsageMissingInput", R"({"role":"assistant","content":[],"usage":{}})", true,
                 "usage missing input_tokens", true},
        NormCase{"UsageNegative", R"({"role":"assistant","content":[],"usage":{"input_tokens":-1,"output_tokens":0}})",
                 true,
                 "invalid usage: field input_tokens: expected an integer from 0 to 4294967295, got -1",
                 true},
        NormCase{"UsageFraction",
                 R"({"role":"assistant","content":[],"usage":{"input_tokens":1.5,"output_tokens":0}})", true,
                 "invalid usage: field input_tokens: expected an integer, got 1.5",
                 true},
        NormCase{"UsageNotObject", R"({"role":"assistant","content":[],"usage":[1]})", true,
                 "invalid usage: expected an object, got an array",
                 true},
        NormCase{"EscapedAndRepeatedKeys",
                 R"({"r\u006fle":"assistant","role":"user","content":[{"type":"text","t\u0065xt":"a\nb\u00e9"}]})",
                 true, R"({"content":[{"text":"a\nbé","type":"text"}],"role":"user"})"},
        NormCase{"ImageSourceInToolResult",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image",)"
                 R"("source":{"type":"file_ref","media_type":"image/png","ref":"r","data":"x"}}]}]})",
                 false,
                 R"({"content":[{"content":[{"source":{"media_type":"image/png","ref":"r","type":"ref"},)"
                 R"("type":"image"}],"tool_use_id":"t","type":"tool_result"}],"role":"user"})"},
        NormCase{"DeepToolInputSorted",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n",)"
                 R"("input":{"z":{"b":{"c":{"d":[{"f":1.50,"e":[[]]}]}}},"a":null}}]})",
                 true,
                 R"({"content":[{"id":"t","input":{"a":null,"z":{"b":{"c":{"d":[{"e":[[]],"f":1.50}]}}}},"name":"n",)"
                 R"("type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        // Forms written as they stand and their near neighbours, which are rewritten.
        NormCase{"UsageWhole",
                 R"({"role":"assistant","content":[],"usage":{"usage_schema_version":"v1","input_tokens":1,"output_tokens":2,"total_tokens":3,"reasoning_tokens":0,"cache_creation_input_tokens":4,"cache_read_input_tokens":5,"cache_miss_input_tokens":4294967295}})",
                 true,
                 R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"usage_schema_version":"v1","input_tokens":1,"output_tokens":2,"total_tokens":3,"reasoning_tokens":0,"cache_creation_input_tokens":4,"cache_read_input_tokens":5,"cache_miss_input_tokens":4294967295}})"},
        NormCase{"UsageReordered",
                 R"({"role":"assistant","content":[],"usage":{"output_tokens":2,"usage_schema_version":"","cache_read_input_tokens":5,"input_tokens":1}})",
                 true,
                 R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":5}})"},
        NormCase{"UsageRepeatedAndCased",
                 R"({"role":"assistant","content":[],"usage":{"input_tokens":1,"Input_Tokens":7,"output_tokens":2,"output_tokens":3}})",
                 true, R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"input_tokens":7,"output_tokens":3}})"},
        NormCase{"UsageEscapedVersion",
                 R"({"role":"assistant","content":[],"usage":{"usage_schema_version":"v\u0031","input_tokens":1,"output_tokens":2}})",
                 true,
                 R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"usage_schema_version":"v1","input_tokens":1,"output_tokens":2}})"},
        NormCase{"UsageTooLarge",
                 R"({"role":"assistant","content":[],"usage":{"input_tokens":4294967296,"output_tokens":2}})", true,
                 "invalid usage: field input_tokens: expected an integer from 0 to 4294967295, got 4294967296",
                 true},
        NormCase{"UsageExponent", R"({"role":"assistant","content":[],"usage":{"input_tokens":1e2,"output_tokens":2}})",
                 true,
                 "invalid usage: field input_tokens: expected an integer, got 1e2",
                 true},
        NormCase{"UsageNullOptional",
                 R"({"role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":null}})",
                 true, R"({"content":[],"role":"assistant","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":2}})"},
        NormCase{"ToolInputAsItStands",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"":0,"a":[true,null,-1.5e3,{"b":"x y","c":{}}],"b":"s"}}]})",
                 true,
                 R"({"content":[{"id":"t","input":{"":0,"a":[true,null,-1.5e3,{"b":"x y","c":{}}],"b":"s"},"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"ToolInputRewritten",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"a":1, "b":{"d":1,"c":2},"e":"\u0041\/","f":"é\u2028","g":{"h":1,"h":2},"i":{"type":"image","source":{"type":"file_ref","ref":"r"}}}}]})",
                 false,
                 "{\"content\":[{\"id\":\"t\",\"input\":{\"a\":1,\"b\":{\"c\":2,\"d\":1},\"e\":\"A/\",\"f\":\"\xC3\xA9\\u2028\",\"g\":{\"h\":2},"
                 "\"i\":{\"source\":{\"ref\":\"r\",\"type\":\"ref\"},\"type\":\"image\"}},\"name\":\"n\",\"type\":\"tool_use\"}],\"role\":\"assistant\","
                 "\"stop_reason\":null}"},
        NormCase{"TextsAsTheyStandOrEscaped",
                 "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"plain <&> text\"},{\"type\":\"text\",\"text\":\"caf\xC3\xA9 \xE2\x80\xA8 \xFF\"},{\"type\":\"thinking\",\"thinking\":\"a\\tb\"}]}",
                 true,
                 "{\"content\":[{\"text\":\"plain <&> text\",\"type\":\"text\"},{\"text\":\"caf\xC3\xA9 \\u2028 \xEF\xBF\xBD\",\"type\":\"text\"},"
                 "{\"thinking\":\"a\\tb\",\"type\":\"thinking\"}],\"role\":\"assistant\",\"stop_reason\":null}"},
        // Valid UTF-8 without escapes stands as it is but for the line and paragraph separators,
        // wherever they fall in the text (first, last, beside other runes, alone).
        NormCase{"TextsOfValidUTF8WithSeparators",
                 "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"\xE2\x80\xA8\xE6\x97\xA5\xE6\x97\xA5 \xE2\x80\x94 \xE2\x80\xA9\"},"
                 "{\"type\":\"text\",\"text\":\"\xE2\x80\xA9\"},{\"type\":\"text\",\"text\":\"\xCE\xBA\xE2\x80\xA7\xE2\x80\xAA e\"}]}",
                 true,
                 "{\"content\":[{\"text\":\"\\u2028\xE6\x97\xA5\xE6\x97\xA5 \xE2\x80\x94 \\u2029\",\"type\":\"text\"},{\"text\":\"\\u2029\",\"type\":\"text\"},"
                 "{\"text\":\"\xCE\xBA\xE2\x80\xA7\xE2\x80\xAA e\",\"type\":\"text\"}],\"role\":\"assistant\",\"stop_reason\":null}"},
        NormCase{"UserTextOfValidUTF8AsItStands",
                 "{\"role\":\"user\",\"content\":\"caf\xC3\xA9 \xD0\xB4\xD0\xB0 \xF0\x9F\x98\x80 \xE2\x80\x9Cq\xE2\x80\x9D\"}", true,
                 "{\"content\":\"caf\xC3\xA9 \xD0\xB4\xD0\xB0 \xF0\x9F\x98\x80 \xE2\x80\x9Cq\xE2\x80\x9D\",\"role\":\"user\"}"},
        NormCase{"ToolInputRunsOfScalarsRewritten",
                 R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","\u0069nput":{"b":[1, "\u0041", null,[true , 2],{"z":1,"y":[]}, 3,"x"],"a":[ ]}}]})",
                 true,
                 R"({"content":[{"id":"t","input":{"a":[],"b":[1,"A",null,[true,2],{"y":[],"z":1},3,"x"]},"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})"},
        NormCase{"SyntaxErrorDeepInside", R"({"role":"user","content":[{"type":"text","text":"x"}])", true,
                 "expected Message object: unexpected end of JSON input", true},
        NormCase{"BadEscapeDeepInside", R"({"role":"user","content":[{"type":"text","text":"\x"}]})", true,
                 "expected Message object: invalid character 'x' in string escape code", true},
        // Strings keep the escapes the writer makes and lose the others.
        NormCase{"StringEscapesAsTheWriterWrites",
                 R"({"role":"user","content":[{"type":"text","text":"a\n\"\\\t\u001f\u2028 \u00e9\/\u0041\u001F\u000a\ud83d\ude00"},)"
                 R"({"type":"tool_result","tool_use_id":"\u0074","content":"x\u0008)" "\xe2\x80\xa9\xff" R"("}]})",
                 true,
                 R"({"content":[{"text":"a\n\"\\\t\u001f\u2028 )" "\xc3\xa9" R"(/A\u001f\n)" "\xf0\x9f\x98\x80"
                 R"(","type":"text"},{"content":"x\b\u2029)" "\xef\xbf\xbd" R"(","tool_use_id":"t","type":"tool_result"}],"role":"user"})"}),
    [](const auto& info) { return info.param.name; });

// Tool inputs of the densest forms, however the member is spelled: runs of scalars and many
// small containers alike are kept.
TEST(SessionNormalizeTest, ToolInputWithinItsBound) {
  const auto message = [](std::string_view key, std::string_view input) {
    return R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n",")" + std::string(key) + "\":" +
           std::string(input) + "}]}";
  };
  // An object with its keys out of order ("path" before "pad"), so the normaliser cannot copy it
  // as it stands and has to handle the large array while reordering. Each ",0" adds two bytes,
  // which makes about 15.7 million numbers in 30 MiB: a cost in memory per number, however small,
  // is multiplied by that.
  std::string numbers = R"({"path":"x","pad":[0)";
  while (numbers.size() < (std::size_t{30} << 20)) numbers += ",0";
  // Closes the array and the object. The substr calls below rely on exactly one closing brace at
  // the very end.
  numbers += "]}";
  // The same idea with containers in place of scalars: "b" stands before "a", and each ",[0]" adds
  // four bytes, so 4 MiB hold about a million arrays. This text is smaller than the other one, yet
  // each element is a container with a member of its own.
  std::string nested = R"({"b":0,"a":[[0])";
  while (nested.size() < (std::size_t{4} << 20)) nested += ",[0]";
  nested += "]}";
  // The expected form is cut from the input instead of being built a second time. The prefix
  // {"path":"x","pad": is 18 characters long, so the array starts at offset 18; a length of size -
  // 19 leaves out those 18 and the final brace. "pad" sorts before "path" because d comes before
  // t.
  const std::string sorted = R"({"pad":)" + numbers.substr(18, numbers.size() - 19) + R"(,"path":"x"})";
  struct Case {
    std::string name, in, want;
    bool err;
  };
  // Here want is only the value of the input member; the loop wraps it in the rest of the message.
  // The nested text has an 11-character prefix, {"b":0,"a":, so offset 11 and a length of size -
  // 12 again give the bare array. The escaped-key row expects the same output as the first, since
  // the key is written back as plain "input".
  const Case cases[] = {
      {"30 MiB of small numbers", message("input", numbers), sorted, false},
      {"the same under an escaped key", message("\\u0069nput", numbers), sorted, false},
      {"4 MiB of one-number arrays", message("input", nested), R"({"a":)" + nested.substr(11, nested.size() - 12) + R"(,"b":0})",
       false},
  };
  for (const Case& c : cases) {
    // All rows run inside one test, so the trace is what tells which of them a failure belongs to.
    SCOPED_TRACE(c.name);
    auto got = ValidateAndNormalizeMessage(c.in, true);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The block's keys come out as id, input, name, type, which places the large value in the
    // middle of the expected text, and stop_reason is added as null because the message has none.
    const std::string want = R"({"content":[{"id":"t","input":)" + c.want +
                             R"(,"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":null})";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // these run to 30 MiB.
    EXPECT_TRUE(*got == want);
  }
}

// A literal is copied as it stands exactly when the writer would write its decoded text back
// as the same bytes.
TEST(SessionNormalizeTest, WriterStringLiterals) {
  // Each entry is a complete JSON literal with its quotes. The list mixes forms the writer
  // produces, escapes it would spell differently, and ill-formed text such as a lone surrogate or
  // the byte \xff, which the reader must still decode.
  std::vector<std::string> literals = {
      R"("")", R"("plain")", R"("a\nb\"c\\d\te\bf\fg\r")", R"("\/")", R"("\u0041")", R"("\u00e9")",
      R"("\u001f")", R"("\u001F")", R"("\u0008")", R"("\u000a")", R"("\u007f")", R"("\u2028\u2029")",
      R"("\u202A")", R"("\ud83d\ude00")", R"("\ud83d")", "\"\xc3\xa9\"", "\"\xe2\x80\xa8\"", "\"\xe2\x80\xa9\"",
      "\"\xe2\x82\xac\"", "\"\xff\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\x7f\"",
      // Escapes and other characters past the first sixteen bytes.
      R"("0123456789abcdef0123456789\n\u0001")", R"("0123456789abcdef0123456789\/")",
      "\"0123456789abcdef0123456789\xe2\x80\xa8\"", "\"0123456789abcdef\xf0\x9f\x98\x80 0123456789\"",
  };
  for (int c = 0; c < 0x100; ++c) {
    literals.push_back(fmt::format(R"("\u00{:02x}")", c));
    literals.push_back(fmt::format(R"("\u00{:02X}")", c));
  }
  for (const std::string& lit : literals) {
    base::JsonReader r(lit);
    // The decoded text is the input of the round trip, so a literal that cannot be read ends the
    // test here instead of being opened without a value.
    auto decoded = r.ReadString();
    ASSERT_TRUE(decoded) << lit;
    // Checks both directions. A literal wrongly accepted would be copied with bytes the writer
    // would not produce; one wrongly refused would be needlessly rewritten. For "\/" the decoded
    // text is a single slash, QuoteJSON writes it without the backslash, the two differ, and so
    // the answer must be false.
    EXPECT_EQ(detail::IsWriterStringLiteral(lit), base::QuoteJSON(*decoded) == lit) << lit;
  }
  // Fixed answers that do not depend on QuoteJSON. The loop above only shows that the two
  // functions agree, and would still pass if both changed in the same way.
  EXPECT_TRUE(detail::IsWriterStringLiteral(R"("a\nb\"c\\d\te\bf\fg\r")"));
  EXPECT_TRUE(detail::IsWriterStringLiteral(R"("\u001f\u2028")"));
  // The deciding characters stand after 26 ordinary ones, so a check that looked only at the start
  // of the literal would give the wrong answer for these two.
  EXPECT_FALSE(detail::IsWriterStringLiteral(R"("0123456789abcdef0123456789\/")"));
  EXPECT_FALSE(detail::IsWriterStringLiteral("\"0123456789abcdef0123456789\xe2\x80\xa8\""));
}

// A record's members follow the order of its JsonFields table and are not sorted, unlike the keys
// inside a normalised message. The message is embedded as JSON, not as a quoted string.
TEST(StoredRecordTest, LineIsByteExact) {
  // The delivery is not set, and being empty it must vanish from the line altogether instead of
  // appearing as null or "".
  StoredSessionRecord rec{.record_id = "2b1f6c0e-8d3a-4f5b-9c7e-0a1b2c3d4e5f",
                          .ts = "2025-06-01T08:30:00.125Z",
                          .message = RawJSON(R"({"content":"hi","role":"user"})")};
  EXPECT_EQ(*MarshalJSONNoEscape(rec),
            R"({"record_id":"2b1f6c0e-8d3a-4f5b-9c7e-0a1b2c3d4e5f","ts":"2025-06-01T08:30:00.125Z","message":{"content":"hi","role":"user"}})");
  // MarshalArbitraryCompact sorts the keys, so {"reply":"r","id":"d1"} is stored with id first.
  // Resetting record_id in the same record then shows the opposite combination: delivery present,
  // and no record_id member at all.
  rec.delivery = RawJSON(*MarshalArbitraryCompact(R"({"reply":"r","id":"d1"})"));
  rec.record_id.reset();
  EXPECT_EQ(*MarshalJSONNoEscape(rec),
            R"({"delivery":{"id":"d1","reply":"r"},"ts":"2025-06-01T08:30:00.125Z","message":{"content":"hi","role":"user"}})");
}

// The compact message is laid out anew at its depth in the record, so its members are indented by
// four blanks, while an empty array or object stays on one line as [] or {}. The ts "t" also shows
// that the writer does not check the time text.
TEST(StoredRecordTest, PrettyWriter) {
  StoredSessionRecord rec{.ts = "t", .message = RawJSON(R"({"a":[],"b":{}})")};
  EXPECT_EQ(*MarshalPrettyJSONNoEscape(rec), "{\n  \"ts\": \"t\",\n  \"message\": {\n    \"a\": [],\n    \"b\": {}\n  }\n}");
}

// Repeated because the digits are random: a generator that forgot to set the variant would still
// hit one of 8, 9, a, b in about one of four tries, but hardly fifty times in a row.
TEST(SessionIdentifiersTest, UUIDv4Shape) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewUUIDv4();
    // 32 hex digits and four hyphens. This has to be an ASSERT, as the lines below index into the
    // text.
    ASSERT_EQ(id.size(), 36u);
    // The first two groups and their hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 is
    // the version digit. The variant digit is at 14 + 4 + 1 = 19, and must be in lower case.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(SessionTimesTest, Formats) {
  using namespace std::chrono;
  // A whole second, so any fraction in the texts below comes from the duration added to it.
  const base::SysTime t = base::FromUnixMilli(1748766600000);  // 2025-06-01T08:30:00Z
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-06-01T08:30:00+00:00");
  // The fraction grows in groups of three to the shortest that loses nothing: 500 ms needs three
  // digits, 125001 microseconds need six, and 7 ns need all nine with leading zeros.
  EXPECT_EQ(FormatRFC3339UTC(t + milliseconds(500)), "2025-06-01T08:30:00.500+00:00");
  EXPECT_EQ(FormatRFC3339UTC(t + microseconds(125001)), "2025-06-01T08:30:00.125001+00:00");
  EXPECT_EQ(FormatRFC3339UTC(t + nanoseconds(7)), "2025-06-01T08:30:00.000000007+00:00");
  // Finer digits are cut off, not rounded: 125.999 ms gives .125, where rounding would give .126.
  EXPECT_EQ(base::FormatISOMillis(t + microseconds(125999)), "2025-06-01T08:30:00.125Z");
  // The current time cannot be compared with a fixed text, so only the length is checked: 10 for
  // the date, 1 for T, 8 for the time, 4 for the fraction and 1 for Z make 24.
  EXPECT_EQ(NowISO().size(), 24u);
}

}  // namespace
}  // namespace molvek::session
