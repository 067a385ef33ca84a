/*
 * Sends whole request lines through ParseRequest, Handle and MarshalLine, and compares the
 * resulting line, so the id, the decoding of params, the error codes and the JSON escaping are
 * checked together. Short answers are compared in full; long rendered prompts are checked by their
 * start and by a fragment. missingParams is tested directly on raw text, because it decides before
 * any decoding.
 */
#include "internal/prompt/methods.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace molvek::prompt {
namespace {

// A failed step is recorded as a test failure and yields "", so the remaining checks of the test
// still run.
std::string call(std::string_view line) {
  auto req = protocol::ParseRequest(line);
  EXPECT_TRUE(req) << line;
  if (!req) return "";
  auto out = protocol::MarshalLine(Handle(base::Background(), *req));
  EXPECT_TRUE(out);
  return out ? *out : "";
}

TEST(PromptMethods, RenderAndEscaping) {
  EXPECT_EQ(call(R"({"id":"1","method":"prompt.render","params":{"base_prompt":"only"}})"),
            R"({"id":"1","result":{"system_prompt":"only"}})");
  EXPECT_EQ(call(R"({"id":"2","method":"prompt.render","params":{"base_prompt":"a\"b\\c\nd<&>\u2028é\u0001"}})"),
            "{\"id\":\"2\",\"result\":{\"system_prompt\":\"a\\\"b\\\\c\\nd<&>\u2028é\\u0001\"}}");
  // A null id comes back as null, and the snippet "y" follows "x" with no separator.
  EXPECT_EQ(call(R"({"id":null,"method":"prompt.render","params":{"base_prompt":"x","prefix_snippets":["y"]}})"),
            R"({"id":null,"result":{"system_prompt":"xy"}})");
}

TEST(PromptMethods, RenderPreset) {
  const std::string out =
      call(R"({"id":"p","method":"prompt.render-preset","params":{"preset":"web","facts":{"tools":[]}}})");
  EXPECT_TRUE(out.starts_with(R"({"id":"p","result":{"system_prompt":"你是 Calvenor)")) << out;
  // The answer is still encoded, so the line break is looked for as the two characters \n.
  EXPECT_NE(out.find(R"(本次可用能力：\n本次没有提供任何工具。)"), std::string::npos);
}

TEST(PromptMethods, RenderDesktopSlot) {
  // The result is the codec writer's text of the rendered value: a string, or the map of
  // final_reply_copy with its keys in byte order.
  EXPECT_EQ(call(R"({"id":"s","method":"prompt.render-desktop-slot","params":["runtime_wrapper",{"text":" x\t"}]})"),
            R"({"id":"s","result":"<runtime-context>\nx\n</runtime-context>"})");
  const std::string copy =
      call(R"({"id":"c","method":"prompt.render-desktop-slot","params":{"slot":"final_reply_copy","facts":{"language":"es"}}})");
  EXPECT_TRUE(copy.starts_with(R"({"id":"c","result":{"blockedExplicit":"Has rechazado esta acción.","blockedPolicy":)"))
      << copy;
  EXPECT_NE(copy.find(R"("subAgentReasonCancelled":"cancelada",)"), std::string::npos);
  // The line breaks inside this raw string fall between JSON tokens and count as white space.
  const std::string temporal = call(
      R"({"id":"t","method":"prompt.render-desktop-slot","params":{"slot":"temporal","facts":{"resolution":{
          "matched":true,"language":"En","normalized_query_text":"q","reference_date":"d","reference_time":"t",
          "reference_weekday":"w","timezone":"z","target_time_is_authoritative":false}}}})");
  EXPECT_TRUE(temporal.starts_with(R"({"id":"t","result":"## Temporal Context\n\nThe following temporal snapshot)"))
      << temporal;
}

// An absent or null params is "missing params" for the two render methods, while the desktop slot
// decodes it as null and reports a type error. The params "  " is a JSON string whose raw text
// includes its quotes, so it is not missing but has the wrong type.
TEST(PromptMethods, Errors) {
  // Every answer carries only the id and the error; the message is JSON-escaped in the line.
  const struct {
    std::string_view line;
    int code;
    std::string_view message;
  } cases[] = {
      {R"({"id":"1","method":"prompt.render"})", -2, "missing params"},
      {R"({"id":"1","method":"prompt.render","params":null})", -2, "missing params"},
      {R"({"id":"1","method":"prompt.render","params":"  "})", -2,
       R"(invalid prompt.render params: invalid type: string \"  \", expected struct PromptRenderParams)"},
      {R"({"id":"1","method":"prompt.render","params":{"skills":[]}})", -2,
       "invalid prompt.render params: missing field `base_prompt`"},
      {R"({"id":"1","method":"prompt.render-preset"})", -2, "missing params"},
      {R"({"id":"1","method":"prompt.render-preset","params":{"preset":"cli","facts":{}}})", -2,
       "invalid prompt.render-preset params: unknown variant `cli`, expected `desktop` or `web`"},
      {R"({"id":"1","method":"prompt.render-desktop-slot"})", -2,
       "invalid desktop slot: invalid type: null, expected adjacently tagged enum DesktopPromptSlot"},
      {R"({"id":"1","method":"prompt.render-desktop-slot","params":{"slot":"ocr"}})", -2,
       "invalid desktop slot: missing field `facts`"},
      {R"({"id":"1","method":"prompt.render-desktop-slot","params":["ocr"]})", -2,
       "invalid desktop slot: invalid length 1, expected adjacently tagged enum DesktopPromptSlot"},
      {R"({"id":"1","method":"prompt.render-desktop-slot","params":{"slot":"chat","facts":{"userVisibleRequest":1}}})",
       -2, "invalid desktop slot: invalid type: integer `1`, expected a string"},
      {R"({"id":"1","method":"prompt.other","params":{}})", -1, "unknown prompt method: prompt.other"},
  };
  for (const auto& c : cases) {
    // The template fixes the id at "1", so each case has to use that id.
    EXPECT_EQ(call(c.line), base::Sprintf(R"({"id":"1","error":{"code":%d,"message":"%s"}})", c.code, c.message))
        << c.line;
  }
  EXPECT_EQ(call(R"({"id":null,"method":"prompt.render-preset","params": null })"),
            R"({"id":null,"error":{"code":-2,"message":"missing params"}})");
}

TEST(PromptMethods, MissingParams) {
  for (std::string_view raw : {"", " ", "\n\t", "null", " null "}) EXPECT_TRUE(missingParams(raw)) << raw;
  // "nul" is not the full literal, and "\"\"" is two quote characters rather than empty text.
  for (std::string_view raw : {"{}", "0", "\"\"", "nul"}) EXPECT_FALSE(missingParams(raw)) << raw;
}

}  // namespace
}  // namespace molvek::prompt
