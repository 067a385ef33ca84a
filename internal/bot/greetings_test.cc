/*
 * Checks language resolution against configuration files written to a temporary directory, and the
 * greeting texts together with the handoff summary and truncation they are built from.
 */
#include "internal/bot/greeting.h"

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

TEST(Greetings, LanguageFromConfiguration) {
  struct Row {
    std::string file;  // "" : no file
    std::string want;
  };
  // Blank and malformed settings fall back to "zh-CN" like a missing file, while "yue" and "fr"
  // are valid strings and go through normalisation.
  const Row rows[] = {{"", "zh-CN"}, {"language = \"  \"\n", "zh-CN"}, {"language = [\n", "zh-CN"},
                      {"language = \"yue\"\n", "zh-HK"}, {"language = \"fr\"\n", "en"}};
  for (const auto& row : rows) {
    testutil::TempDir dir;
    if (!row.file.empty()) dir.WriteFile("config.toml", row.file);
    EXPECT_EQ(ResolveLanguage(dir.Path()), row.want) << row.file;
  }
  EXPECT_TRUE(NewContextGreeting("").starts_with("Your previous conversation"));
  EXPECT_TRUE(PrimaryWelcomeGreeting("zh-CN").starts_with("你好！我是你的主助手"));
}

TEST(Greetings, SpecialistFallback) {
  Bot b;
  b.Name = " Ana ";
  b.Description = "tax law";
  // The heading is skipped, both bullet marks and the CR are stripped, and "third" is not read
  // because two lines are already picked.
  EXPECT_EQ(SpecialistFallbackGreeting(&b, "# Plan\n- first step\r\n* second\nthird", "en"),
            "Hi! I'm Ana, reporting in. I've received the handoff context (first step；second) and am ready to pick "
            "up right from here—what should we tackle first?");
  EXPECT_EQ(SpecialistFallbackGreeting(&b, "", "es"),
            "¡Hola! Soy Ana, especializado en tax law. Ya estoy preparado: cuéntame qué tarea abordamos primero.");
  EXPECT_EQ(SpecialistFallbackGreeting(nullptr, "", "en"),
            "Hi! I'm Assistant and I'm ready to help. What would you like to start with?");
  // The limit of 110 includes the ellipsis, which leaves 109 characters of text.
  EXPECT_EQ(summarizeHandoffSnippet(std::string(200, 'x'), 110), std::string(109, 'x') + "…");
  EXPECT_EQ(truncateRunes("héllo", 1), "h");
  EXPECT_EQ(truncateRunes("héllo", 3), "hé…");
  EXPECT_EQ(truncateRunes("héllo", 0), "");
}

}  // namespace
}  // namespace molvek::bot
