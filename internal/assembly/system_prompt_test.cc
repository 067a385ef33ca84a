/*
 * Tests how the caller's system prompt and the named preset combine into the final text. Expected
 * values are built from the preset renderer's own output, so the cases check choice and joining,
 * not the preset's wording. The last test runs the full assembly to confirm that the combined
 * prompt reaches the run's parameters.
 */
#include "internal/assembly/system_prompt.h"

#include <gtest/gtest.h>

#include "internal/assembly/assemble.h"
#include "internal/prompt/preset.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

// Smallest desktop fixture used here; its "BASE" text gives the tests a recognizable start of the
// rendered prompt.
constexpr std::string_view kDesktop =
    R"({"preset":"desktop","facts":{"language":"en","workspace":"/w","capability_profile":[false,false,false],
        "artifacts_enabled":false,"generative_ui_enabled":false,"base_prompt":"BASE"}})";
constexpr std::string_view kWeb = R"({"preset":"web","facts":{"tools":[{"name":"web_search"}]}})";

// Renders a fixture directly, bypassing the function under test. A fixture that does not decode
// records a failure and yields "" instead of dereferencing an error.
std::string rendered(std::string_view preset) {
  auto p = prompt::DecodeAgentRunPrompt(preset);
  EXPECT_TRUE(p);
  return p ? prompt::RenderPreset(*p) : "";
}

TEST(ParseSystemPrompt, Forms) {
  const struct {
    std::string_view raw, want;
  } cases[] = {
      {"", ""},
      {" null ", ""},
      {R"("be brief")", "be brief"},
      {R"({"replace":"R","prefix":"P","append":"A"})", "R"},
      {R"({"prefix":"P","append":"A"})", "P\n\nA"},
      {R"({"append":"A"})", "A"},
      {R"({"prefix":"P","other":1})", "P"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto got = parseSystemPrompt(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  // Valid JSON of the wrong kind: a number, an array and a boolean are refused with one shared
  // message.
  for (std::string_view raw : {"1", "[]", "true"}) {
    auto got = parseSystemPrompt(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Message(), "invalid system_prompt format");
  }
  // A slot of the wrong type is an error, whereas the unknown key `other` in the table above is
  // ignored.
  EXPECT_FALSE(parseSystemPrompt(R"({"prefix":1})"));
}

TEST(AssembleSystemPrompt, PresetsAndSlots) {
  const std::string desktop = rendered(kDesktop);
  const std::string web = rendered(kWeb);
  // Stops early if the desktop fixture did not render, since the expected strings below are built
  // from it.
  ASSERT_TRUE(desktop.starts_with("BASE"));
  const struct {
    std::string_view name, system_prompt, prompt;
    bool desktop_allowed;
    std::string want;
  } cases[] = {
      {"a string beats the desktop preset", R"("mine")", kDesktop, true, "mine"},
      {"a blank string does not", R"("  ")", kDesktop, true, desktop},
      {"prefix around the desktop preset", R"({"prefix":"P"})", kDesktop, true, "P\n\n" + desktop},
      {"append after it", R"({"append":"A"})", kDesktop, true, desktop + "\n\nA"},
      {"replace wins", R"({"replace":"R","prefix":"P"})", kDesktop, true, "R"},
      {"replace wins over web", R"({"replace":"R"})", kWeb, true, "R"},
      {"a string is not used with web", R"("mine")", kWeb, true, web},
      {"web slots", R"({"prefix":"P","append":"A"})", kWeb, false, "P\n\n" + web + "\n\nA"},
      {"hosted runs keep the plain prompt", R"("mine")", kDesktop, false, "mine"},
      {"hosted desktop without text", "", kDesktop, false, ""},
      {"a string prompt", R"("x")", R"("hello")", true, "x"},
      {"a numeric preset", R"("x")", R"({"preset":1,"facts":{}})", true, "x"},
      {"another preset", R"("x")", R"({"preset":"cli","facts":{}})", true, "x"},
      {"hosted runs do not read the desktop facts", R"("x")", R"({"preset":"desktop","facts":{"tools":[]}})", false, "x"},
  };
  // The same string "mine" gives three outcomes in this table: it beats an allowed desktop preset,
  // is dropped for a web preset, and is kept when desktop is not allowed.
  for (const auto& c : cases) {
    auto got = assembleSystemPrompt(c.system_prompt, c.prompt, c.desktop_allowed);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AssembleSystemPrompt, Errors) {
  // The web preset takes `tools` and rejects the desktop fact `language`, so facts meant for the
  // other preset surface as an error.
  auto got = assembleSystemPrompt("", R"({"preset":"web","facts":{"language":"en"}})", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid prompt: unknown field `language`, expected `tools`");
  // A desktop preset that does not decode is refused as a web one is, slots or text or not.
  for (const char* system_prompt : {"", R"({"prefix":"P"})", R"("mine")", R"({"replace":"R"})"}) {
    // Even "mine" and `replace`, which would win over a rendered preset, do not hide the error,
    // because decoding comes before the precedence rules.
    got = assembleSystemPrompt(system_prompt, R"({"preset":"desktop","facts":{"tools":[]}})", true);
    ASSERT_FALSE(got) << system_prompt;
    EXPECT_TRUE(got.error().Message().starts_with("invalid prompt: unknown field `tools`")) << got.error().Message();
  }
  // The preset is valid here, so the failure comes from the number 7 given as system prompt.
  got = assembleSystemPrompt("7", std::string(kDesktop), true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid system_prompt format");
}

TEST(AssembleSystemPrompt, RunsUseTheRenderedPreset) {
  // Temporary directories serve as data directory and workspace, so the assembly does not depend
  // on the machine's own.
  testutil::TempDir data, work;
  AssembleOptions o;
  o.DataDir = data.Path();
  o.DefaultWorkspace = work.Path();
  // The web preset is spliced in as a JSON object, not as a quoted string; a string would be read
  // as a prompt without a preset.
  auto run = AssembleRun(base::Background(),
                         base::RawJSON(R"({"model":"m","message":"hi","system_prompt":{"prefix":"P"},"prompt":)" +
                                       std::string(kWeb) + "}"),
                         std::move(o));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Params.SystemPrompt, "P\n\n" + rendered(kWeb));
}

}  // namespace
}  // namespace molvek::assembly
