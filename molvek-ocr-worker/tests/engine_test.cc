// The real engine on images rendered with ImageMagick and Debian's fonts.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib.h"
#include "test_support.h"

namespace molvek_ocr {
namespace {

using testing::CharacterErrorRate;
using testing::Convert;
using testing::TempDir;

// Fonts are named by absolute path rather than by family, so the pages can only be drawn where
// these files are installed. The table and JPEG tests draw with kSans too.
const std::string kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const std::string kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Width and height describe the canvas before any turn; Render adds the rotation afterwards, so
// one Page serves all four angles.
struct Page {
  std::string font;
  int pointsize;
  int width, height;
  std::vector<std::string> lines;
};

// The order of the lines matters beyond this page: ReviewHintsOnRealText expects the amount and
// date at index 1 and the count at index 2. Moving or inserting a line means changing those
// indices as well.
const Page kEnglish{kSerif,
                    28,
                    1000,
                    330,
                    {"Meeting notes for the spring release", "Total: 1,234.50 USD due 2025-03-14",
                     "Ship 3 units to Room B-12 by Friday", "The quick brown fox jumps over the lazy dog"}};
// Lines no wider than the page vote's window, which it reads whole both ways.
const Page kLabels{kSans, 28, 700, 330, {"Apples 36", "Pears 12", "Plums 75", "Total 123"}};
const Page kChinese{
    kZenHei, 30, 960, 260, {"会议时间：2024年3月5日上午10点", "总计金额：￥1,280.00元", "请携带身份证和检测报告"}};

// Renders the page's lines top to bottom, turned clockwise by `rotate` degrees.
std::string Render(const TempDir& dir, const std::string& name, const Page& page, int rotate) {
  // The extension in the name chooses the file format ImageMagick writes.
  std::string path = dir.File(name);
  // ImageMagick works through its arguments in order: the canvas must exist, and font, size and
  // fill must be set, before the first -annotate draws with them.
  std::vector<std::string> args{"-size",
                                std::to_string(page.width) + "x" + std::to_string(page.height),
                                "xc:white",
                                "-font",
                                page.font,
                                "-pointsize",
                                std::to_string(page.pointsize),
                                "-fill",
                                "black"};
  // The offset of -annotate is the text's baseline, not its top, so one point size is added to the
  // margin of 30. At 28 points the four baselines of kEnglish are 58, 124, 190 and 256 on a page
  // 330 high.
  int y = 30 + page.pointsize;
  for (const auto& line : page.lines) {
    args.insert(args.end(), {"-annotate", "+30+" + std::to_string(y), line});
    y += page.pointsize * 2 + 10;
  }
  // The turn comes after all text is drawn, so it moves the whole canvas: 1000 by 330 becomes 330
  // by 1000 at 90 or 270 degrees.
  if (rotate != 0) args.insert(args.end(), {"-rotate", std::to_string(rotate)});
  args.push_back(path);
  Convert(args);
  return path;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Only the ASCII space and newline go. Working byte by byte is fine for Chinese, since no byte of
// a multi-byte UTF-8 character equals either of them.
std::string WithoutSpaces(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

// A failure is recorded here but the result is still returned, because ASSERT macros cannot be
// used in a function that returns a value. Callers must look at r.ok before they touch r.value.
JsonOrError Recognize(const std::string& path, bool boxes = false, bool table = false) {
  auto r = recognize_image(path, 100000, boxes, table);
  EXPECT_TRUE(r.ok) << r.error;
  return r;
}

// A failed result reads as the empty string, so it can be passed to Report without a check.
std::string Text(const JsonOrError& r) { return r.ok ? *r.value.object()->at("text").string() : ""; }

void Report(const std::string& what, const std::string& want, const std::string& got) {
  double cer = CharacterErrorRate(want, got);
  double cer_nosp = CharacterErrorRate(WithoutSpaces(want), WithoutSpaces(got));
  std::printf("[ CER      ] %s: %.1f%% (%.1f%% ignoring white space)\n", what.c_str(), cer * 100, cer_nosp * 100);
  ::testing::Test::RecordProperty(what + "_cer_percent", std::to_string(cer * 100));
  // Two limits apply: letters may be wrong in at most 5%, while the rate that also counts spaces
  // and line breaks may reach 8%, since spacing is harder to recover. Both are EXPECTs, so the
  // remaining angles still run.
  EXPECT_LE(cer_nosp, 0.05) << what << " read as:\n" << got;
  EXPECT_LE(cer, 0.08) << what << " read as:\n" << got;
}

TEST(Engine, ReadsEnglishAtEveryQuarterTurn) {
  TempDir dir;
  for (int rotate : {0, 90, 180, 270}) {
    // The angle is part of the file name because all four renderings share one directory.
    std::string path = Render(dir, "en" + std::to_string(rotate) + ".png", kEnglish, rotate);
    auto r = Recognize(path, /*boxes=*/true);
    // Recognize has already recorded the failure; going on would read a value that isn't there.
    if (!r.ok) continue;
    const JsonObject& o = *r.value.object();
    EXPECT_EQ(ToJson(o.at("orientationDegrees")), std::to_string(rotate));
    Report("english rotated " + std::to_string(rotate), Joined(kEnglish.lines), Text(r));
    // Boxes come back in the coordinates of the image as supplied.
    float max_x = static_cast<float>(rotate % 180 == 0 ? kEnglish.width : kEnglish.height) - 1;
    // Coordinates end at the last pixel, hence the minus one: upright, x reaches 999 and y 329; at
    // 90 or 270 degrees x reaches 329 and y 999.
    float max_y = static_cast<float>(rotate % 180 == 0 ? kEnglish.height : kEnglish.width) - 1;
    const JsonArray& blocks = *o.at("blocks").array();
    // Each rendered line must come back as exactly one block, so a line split in two or a pair
    // merged fails even when the text is right.
    EXPECT_EQ(blocks.size(), kEnglish.lines.size());
    for (const auto& b : blocks) {
      for (const auto& corner : *b.object()->at("bbox").array()) {
        // std::get throws if a coordinate is held as another type, so this also requires that
        // whole numbers such as 30 are stored as doubles.
        double x = std::get<double>(corner.array()->at(0).value()), y = std::get<double>(corner.array()->at(1).value());
        EXPECT_GE(x, 0);
        EXPECT_LE(x, max_x);
        EXPECT_GE(y, 0);
        EXPECT_LE(y, max_y);
      }
    }
  }
}

TEST(Engine, ReadsShortLinesAtEveryQuarterTurn) {
  TempDir dir;
  for (int rotate : {0, 90, 180, 270}) {
    auto r = Recognize(Render(dir, "labels" + std::to_string(rotate) + ".png", kLabels, rotate));
    if (!r.ok) continue;
    EXPECT_EQ(ToJson(r.value.object()->at("orientationDegrees")), std::to_string(rotate));
    Report("short lines rotated " + std::to_string(rotate), Joined(kLabels.lines), Text(r));
  }
}

TEST(Engine, ReadsChineseAtEveryQuarterTurn) {
  TempDir dir;
  for (int rotate : {0, 90, 180, 270}) {
    auto r = Recognize(Render(dir, "zh" + std::to_string(rotate) + ".png", kChinese, rotate));
    if (!r.ok) continue;
    EXPECT_EQ(ToJson(r.value.object()->at("orientationDegrees")), std::to_string(rotate));
    Report("chinese rotated " + std::to_string(rotate), Joined(kChinese.lines), Text(r));
  }
}

TEST(Engine, ReviewHintsOnRealText) {
  TempDir dir;
  auto r = Recognize(Render(dir, "en.png", kEnglish, 0));
  ASSERT_TRUE(r.ok);
  const JsonObject& review = *r.value.object()->at("review").object();
  // Indices are run together without a separator, so items 1 and 2 give "12". That is unambiguous
  // only while a page has at most ten blocks.
  auto indices = [&](const char* key) {
    std::string out;
    for (const auto& item : *review.at(key).array()) out += ToJson(item.object()->at("index"));
    return out;
  };
  EXPECT_EQ(indices("amountLike"), "1");
  EXPECT_EQ(indices("dateLike"), "1");
  EXPECT_EQ(indices("numericLike"), "12");
  EXPECT_EQ(indices("quantityLike"), "");
  // Amounts and numbers ask for a review by themselves, however confident the reading.
  EXPECT_EQ(ToJson(review.at("needsReview")), "true");
}

TEST(Engine, RebuildsASmallTable) {
  TempDir dir;
  std::string path = dir.File("table.png");
  // Three columns start at x 40, 340 and 640 on baselines 60, 130 and 200. The wide gaps make each
  // cell a line of its own, which the table code then has to put back into rows.
  Convert({"-size",     "900x260",   "xc:white",  "-font",     kSans,       "-pointsize", "28",        "-fill",
           "black",     "-annotate", "+40+60",    "Item",      "-annotate", "+340+60",    "Qty",       "-annotate",
           "+640+60",   "Price",     "-annotate", "+40+130",   "Apple",     "-annotate",  "+340+130",  "3",
           "-annotate", "+640+130",  "1.50",      "-annotate", "+40+200",   "Pear",       "-annotate", "+340+200",
           "12",        "-annotate", "+640+200",  "0.75",      path});
  auto r = Recognize(path, false, /*table=*/true);
  ASSERT_TRUE(r.ok);
  const JsonObject& table = *r.value.object()->at("table").object();
  EXPECT_EQ(*table.at("markdown").string(),
            "| Item | Qty | Price |\n| --- | --- | --- |\n| Apple | 3 | 1.50 |\n| Pear | 12 | 0.75 |");
  // The header counts as a row, the dashed separator does not.
  EXPECT_EQ(ToJson(table.at("rowCount")), "3");
  EXPECT_EQ(ToJson(table.at("maxColumns")), "3");
  // Asking for a table leaves the plain text alone: still one cell per line, row by row from left
  // to right.
  EXPECT_EQ(Text(r), "Item\nQty\nPrice\nApple\n3\n1.50\nPear\n12\n0.75");
}

TEST(Engine, BlankAndJpegImages) {
  TempDir dir;
  std::string blank = dir.File("blank.png");
  Convert({"-size", "300x120", "xc:white", blank});
  // A page without text is a success with a fixed sentence as its text, not an error; Recognize
  // checks the success.
  auto r = Recognize(blank);
  EXPECT_EQ(Text(r), "[No text detected in this image.]");

  std::string jpeg = dir.File("noisy.jpg");
  // The fixed seed gives the noise the same pattern on each run. The -attenuate setting has to
  // stand before +noise to take effect, and the blur then softens noise and letters together.
  Convert({"-seed",      "3",   "-size",  "700x120",  "xc:lightyellow", "-font",  kSans,
           "-pointsize", "32",  "-fill",  "navy",     "-annotate",      "+20+70", "Invoice 2041 paid in full",
           "-attenuate", "0.4", "+noise", "Gaussian", "-blur",          "0x0.6",  "-quality",
           "60",         jpeg});
  auto j = Recognize(jpeg);
  Report("noisy jpeg", "Invoice 2041 paid in full", Text(j));
}

}  // namespace
}  // namespace molvek_ocr
