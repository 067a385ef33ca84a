#include "internal/chat/ocr_parse.h"

#include <gtest/gtest.h>

#include "internal/base/json_record.h"

namespace molvek::chat {
namespace {

std::string Encode(std::string_view raw) { return base::ToJSON(ParseOcrOutput(raw)).value(); }

TEST(ParseOcrOutputTest, PlainTextAndNonObjects) {
  const struct {
    std::string_view raw, want;
  } cases[] = {
      {"  first line\n\n  second\n ", R"({"text":"first line\n\n  second","recognizedLineCount":2})"},
      {"", R"({"text":"","recognizedLineCount":0})"},
      {"[1,2]", R"({"text":"[1,2]","recognizedLineCount":1})"},
      {"42", R"({"text":"42","recognizedLineCount":1})"},
      {"null", R"({"text":"null","recognizedLineCount":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.raw), c.want) << c.raw;
}

TEST(ParseOcrOutputTest, ObjectFacts) {
  EXPECT_EQ(Encode(R"({"text":" a\n \nb ","elapsedMs":12.9,"truncated":false,"engine":" x ","runtime":"  ",)"
                   R"("modelType":"mobile","mnnVersion":3})"),
            R"({"text":"a\n \nb","recognizedLineCount":2,"elapsedMs":12,"truncated":false,"engine":" x ",)"
            R"("modelType":"mobile"})");
  // No text: the JSON itself is the text, and the facts are still read.
  const std::string raw = R"( {"ocrVersion":"v4","elapsedMs":"5","truncated":"no"} )";
  ParsedOcrOutput p = ParseOcrOutput(raw);
  EXPECT_EQ(p.Text, R"({"ocrVersion":"v4","elapsedMs":"5","truncated":"no"})");
  EXPECT_EQ(p.OcrVersion, "v4");
  EXPECT_FALSE(p.ElapsedMs.has_value());
  EXPECT_FALSE(p.Truncated.has_value());
  // 0 and negative elapsed times are given, so written.
  EXPECT_EQ(Encode(R"({"text":"t","elapsedMs":0})"), R"({"text":"t","recognizedLineCount":1,"elapsedMs":0})");
  EXPECT_EQ(ParseOcrOutput(R"({"text":"t","elapsedMs":-3})").ElapsedMs, -3);
}

}  // namespace
}  // namespace molvek::chat
