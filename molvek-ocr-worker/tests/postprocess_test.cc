// Blocks, rows, reading order, tables and review hints over hand-made pipeline lines.
#include "postprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace molvek_ocr {
namespace {

// A block whose layout center is (x, y) and whose thickness is `t` (a t×t square polygon).
OcrBlock At(float x, float y, std::string text = "x", float t = 5, float confidence = 0.95f) {
  PipelineLine line;
  line.text = std::move(text);
  // Corners run clockwise from the top left, the order OcrBlock uses for its box.
  line.polygon = std::array<Point, 4>{Point{x - t / 2, y - t / 2}, Point{x + t / 2, y - t / 2},
                                      Point{x + t / 2, y + t / 2}, Point{x - t / 2, y + t / 2}};
  line.confidence = confidence;
  // Angle 0 and a very large image keep turning and the upper limits out of the tests that use
  // this helper; they look at layout only.
  return build_block(std::move(line), 0, 10000, 10000);
}

std::vector<std::string> Texts(const std::vector<OcrBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

TEST(Blocks, RectangleFallbackMappingAndClamping) {
  // No polygon is set, so the block must be built from the rectangle: the right edge is 3 + 10 =
  // 13, the bottom 4 + 6 = 10 and the center (8, 7).
  PipelineLine rect;
  rect.rect_x = 3;
  rect.rect_y = 4;
  rect.rect_width = 10;
  rect.rect_height = 6;
  rect.text = "r";
  OcrBlock b = build_block(rect, 0, 100, 50);
  EXPECT_EQ(ToJson(block_json(b)),
            R"({"bbox":[[3.0,4.0],[13.0,4.0],[13.0,10.0],[3.0,10.0]],"center":[8.0,7.0],"confidence":0.0,"text":"r"})");

  // All cases use an image 100 wide and 50 high as supplied. Turning back from 90 degrees gives
  // (99 - y, x), so (10, 20) becomes (79, 10); 180 gives (99 - x, 49 - y) and 270 gives (y, 49 -
  // x). Points outside are pulled to the nearest edge pixel, 120 to 99, and an angle that is no
  // quarter turn, such as 7, leaves the point alone.
  struct Case {
    int angle;
    Point p;
    Point want;
  } cases[] = {
      {90, {10, 20}, {79, 10}}, {180, {10, 20}, {89, 29}}, {270, {10, 20}, {20, 39}},
      {0, {-3, 5}, {0, 5}},     {0, {120, 5}, {99, 5}},    {7, {10, 20}, {10, 20}},
  };
  for (const auto& c : cases) {
    PipelineLine line;
    // With all four corners on one point, each corner and the center must land on the same spot,
    // whatever order the corners are written in.
    line.polygon = std::array<Point, 4>{c.p, c.p, c.p, c.p};
    OcrBlock m = build_block(line, c.angle, 100, 50);
    for (const auto& corner : m.bbox) {
      // Exact comparison is fine, as these small whole numbers have exact float values.
      EXPECT_EQ(corner.x, c.want.x) << c.angle;
      EXPECT_EQ(corner.y, c.want.y) << c.angle;
    }
    EXPECT_EQ(m.center.x, c.want.x);
    EXPECT_EQ(m.center.y, c.want.y);
  }
}

TEST(Blocks, JsonWidensSinglePrecision) {
  PipelineLine line;
  line.polygon = std::array<Point, 4>{Point{0.5f, 1}, Point{100, 1}, Point{100, 20}, Point{0.5f, 20}};
  line.confidence = 0.95f;
  line.text = "a\"b";
  std::string json = ToJson(block_json(build_block(line, 0, 200, 100)));
  // The confidence 0.95f is written as the double nearest to nothing but itself,
  // 0.949999988079071, because it is widened without rounding. Clients see these digits, so
  // rounding here would change the reply.
  EXPECT_EQ(
      json,
      R"({"bbox":[[0.5,1.0],[100.0,1.0],[100.0,20.0],[0.5,20.0]],"center":[50.25,10.5],"confidence":0.949999988079071,"text":"a\"b"})");
}

TEST(Rows, ClusteringFollowsTheLastRowOnly) {
  // With thickness 5 the tolerance is 12. Blocks a and b move their row's center to 5, so c at 20
  // is 15 away and starts a new row, though it is only 10 from b. This keeps a slanting chain of
  // blocks from merging into one row.
  auto rows = cluster_rows({At(0, 0, "a"), At(0, 10, "b"), At(0, 20, "c"), At(0, 30, "d")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Texts(rows[0].blocks), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows[0].center_line, 5);
  EXPECT_EQ(Texts(rows[1].blocks), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(rows[1].center_line, 25);

  // Exactly one tolerance away joins; fitting an earlier row but not the last starts a new one.
  auto edge = cluster_rows({At(0, 0, "a"), At(0, 12, "b")});
  EXPECT_EQ(edge.size(), 1u);
  // Block c pulls the second row's center from 13 to 13.25, which leaves d at 26 just out of reach
  // at 12.75.
  auto earlier = cluster_rows({At(0, 0, "a"), At(0, 13, "b"), At(50, 13.5f, "c"), At(0, 26, "d")});
  ASSERT_EQ(earlier.size(), 3u);
  EXPECT_EQ(cluster_rows({}).size(), 0u);
  EXPECT_TRUE(sort_reading_order({}).empty());
}

TEST(Rows, ToleranceFromTheMedianThickness) {
  // Square polygons of side t have thickness t; the first two blocks probe the tolerance.
  struct Case {
    // The tolerance is 0.7 of the median thickness; for an even count the upper of the two middle
    // values is used. Thin text falls back on 12, as the default blocks of thickness 5 show in the
    // test above.
    std::vector<float> thickness;
    float joining, splitting;
  } cases[] = {
      {{10, 20, 30, 40}, 21, 21.5f},  // the upper middle value 30 gives 21
      {{10, 20, 30}, 14, 14.5f},      // 20 gives 14
  };
  for (const auto& c : cases) {
    for (float gap : {c.joining, c.splitting}) {
      std::vector<OcrBlock> blocks{At(0, 0, "a", c.thickness[0]), At(0, gap, "b", c.thickness[1])};
      // The other blocks sit at 2000 and beyond, so each forms its own row and adds nothing but
      // its thickness to the median.
      for (std::size_t i = 2; i < c.thickness.size(); ++i) blocks.push_back(At(0, 1000.0f * i, "s", c.thickness[i]));
      // Four blocks make three rows when the first two join and four when they don't.
      std::size_t want = c.thickness.size() - (gap == c.joining ? 1 : 0);
      EXPECT_EQ(cluster_rows(blocks).size(), want) << gap;
    }
  }
}

TEST(Rows, LowConfidenceAndDegenerateSamples) {
  // Every block below 0.7: the tolerance still comes from their thickness (40 → 28).
  auto low = cluster_rows({At(0, 0, "a", 40, 0.5f), At(0, 27, "b", 40, 0.5f)});
  // A distance of 27 fits within 28 but not within 12, so two rows here would mean that the faint
  // blocks had been left out of the median.
  EXPECT_EQ(low.size(), 1u);
  // No finite positive thickness: 12.
  auto flat = cluster_rows({At(0, 0, "a", 0), At(0, 12, "b", 0), At(0, 24.5f, "c", 0)});
  // The first two join with a center of 6, and 24.5 is then 18.5 away.
  EXPECT_EQ(flat.size(), 2u);
  // Identical centers keep the pipeline's order.
  EXPECT_EQ(Texts(sort_reading_order({At(5, 5, "first"), At(5, 5, "second")})),
            (std::vector<std::string>{"first", "second"}));
  // Within a row, left to right.
  EXPECT_EQ(Texts(sort_reading_order({At(50, 30, "d"), At(30, 2, "b"), At(10, 0, "a"), At(10, 31, "c")})),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Tables, WhatMakesNoTable) {
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(300, 0)}));                  // one row
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(100, 100), At(100, 200)}));  // one block each
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(200, 0), At(300, 0),         // header narrower
                                  At(100, 100), At(150, 100), At(200, 100), At(300, 100)}));
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(100, 0), At(100, 100), At(300, 100)}));  // equal anchors
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(300, 0), At(100, 100)}));                // only one multi-block row
  // The last column reaches half a column gap past its anchor: with anchors 100 and 300 that is
  // 400, so 401 spoils the table. The next test has a block at exactly 400, which still fits.
  EXPECT_FALSE(reconstruct_table({At(100, 0), At(300, 0), At(100, 100), At(401, 100)}));  // past the limit
  EXPECT_FALSE(reconstruct_table({}));
}

TEST(Tables, ColumnsBoundariesAndCells) {
  // The anchors are the header's centers, 100 and 300, with the boundary at 200. A block exactly
  // on it, "mid", goes to the right column, and "left" at 0 is still within half a gap of the
  // first anchor.
  auto t = reconstruct_table({At(100, 0, "h1"), At(300, 0, "h2"), At(0, 100, "left"), At(200, 100, "mid"),
                              At(310, 200, "text"), At(100, 300, "a|b"), At(150, 300, "c"), At(400, 400, "z")});
  ASSERT_TRUE(t);
  // Blocks that share a cell are joined by a space, a pipe inside a cell is escaped so that it
  // doesn't open a column, and a column without a block stays as an empty cell.
  EXPECT_EQ(t->markdown, "| h1 | h2 |\n| --- | --- |\n| left | mid |\n|  | text |\n| a\\|b c |  |\n|  | z |");
  // Rows holding a single block count as well, and so does the header.
  EXPECT_EQ(t->row_count, 5u);
  EXPECT_EQ(t->max_columns, 2u);
  EXPECT_EQ(
      ToJson(table_json(*t)),
      R"({"markdown":"| h1 | h2 |\n| --- | --- |\n| left | mid |\n|  | text |\n| a\\|b c |  |\n|  | z |","maxColumns":2,"note":"Heuristic layout reconstruction from OCR boxes; verify table structure before using as source of truth.","rowCount":5})");
  EXPECT_EQ(kTableNote.size(), 103u);

  auto three = reconstruct_table({At(100, 0), At(200, 0), At(300, 0), At(100, 100), At(300, 100)});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->markdown, "| x | x | x |\n| --- | --- | --- |\n| x |  | x |");
  EXPECT_EQ(three->row_count, 2u);
}

TEST(Tables, NanCenterCountsAsColumnZero) {
  std::vector<float> anchors{100, 300};
  OcrBlock nan_block = At(0, 0, "n");
  // Set after building, since the layout center is what column assignment reads.
  nan_block.layout_center.x = std::numeric_limits<float>::quiet_NaN();
  auto alone = assign_row_to_columns({nan_block}, anchors);
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)[0], "n");
  // Columns may not go backwards along a row: 300 lies in column 1, and the NaN block after it
  // counts as column 0, so the row is refused.
  EXPECT_FALSE(assign_row_to_columns({At(300, 0), nan_block}, anchors));
  // One anchor makes no table; at least two are needed.
  EXPECT_FALSE(assign_row_to_columns({At(100, 0)}, {100}));
  // More blocks than anchors is refused outright, although 100, 200 and 300 would fall into
  // columns 0, 1 and 1 without going backwards.
  EXPECT_FALSE(assign_row_to_columns({At(100, 0), At(200, 0), At(300, 0)}, anchors));
}

// ---- review hints and the reply ----

JsonObject Facts() { return JsonObject{{"engine", Json("fake")}}; }

// The reference points into the Json passed in, so the tests keep each reply in a named variable;
// a temporary would be gone before its fields are read.
const JsonObject& Obj(const Json& j) { return *j.object(); }

// Writes each item as text@index, separated by commas, so one comparison covers content, position
// and order.
std::string ListTexts(const Json& list) {
  std::string out;
  for (const auto& item : *list.array()) {
    if (!out.empty()) out += ",";
    out += *Obj(item).at("text").string() + "@" + ToJson(Obj(item).at("index"));
  }
  return out;
}

TEST(Review, ItemTruncationAndRounding) {
  struct Case {
    // The limit is kept between 1 and 160 characters: 0 still gives one, and 1000 gives 157 plus
    // the dots. The three dots count towards the limit and are left out when it is 3 or less.
    // Characters are counted, not bytes, so the two-byte letter in the last case is never cut in
    // half.
    std::uint64_t max;
    std::string text;
    std::string want;
    bool truncated;
  } cases[] = {
      {2, "abcdef", "ab", true},
      {4, "abcdef", "a...", true},
      {3, "abcdef", "abc", true},
      {0, "abcdef", "a", true},
      {10, "abcdefghijklmno", "abcdefg...", true},
      {1000, std::string(200, 'q'), std::string(157, 'q') + "...", true},
      {6, "abcdef", "abcdef", false},
      {4, "h\xc3\xa9llo", "h...", true},
  };
  for (const auto& c : cases) {
    OcrBlock b = At(0, 0, c.text, 5, 0.87654f);
    ReviewItem item = review_item(3, b, c.max);
    EXPECT_EQ(item.text, c.want) << c.max;
    EXPECT_EQ(item.text_truncated, c.truncated);
    EXPECT_EQ(item.index, 3u);
    // Confidence is rounded to four decimals, 0.87654 to 0.8765.
    EXPECT_EQ(item.confidence, 0.8765f);
  }
}

TEST(Review, NumericTokens) {
  struct Case {
    std::string text;
    // A number touching a letter is no token, so "A1234" gives none and "12a 7" only the 7. A
    // currency sign in front is left out, but a unit, a percent sign or enclosing brackets belong
    // to the token, and full-width digits count as digits.
    std::vector<std::string_view> want;
  } cases[] = {
      {"Total: 1,234.50", {"1,234.50"}},
      {"A1234", {}},
      {"$12", {"12"}},
      {"12a 7", {"7"}},
      {"共 3 台，折扣 15%", {"3 台", "15%"}},
      {"１２３", {"１２３"}},
      {"(1 234,5) 元", {"(1 234,5) 元"}},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_matches(c.text), c.want) << c.text;
}

TEST(Review, HintLists) {
  struct Case {
    std::string text;
    // Low means strictly below 0.9: 0.9 itself stays out and 0.89 is in. NaN compares false with
    // everything and so lands in no list.
    float confidence;
    std::string lists;  // l a n d q for the five lists the block lands in
  } cases[] = {
      {"Total: 1,234.50", 0.95f, "an"},
      {"A1234", 0.95f, ""},
      {"$12", 0.95f, "an"},
      {"05/03/2024", 0.95f, "nd"},
      {"2024年3月5日", 0.95f, "ndq"},
      {"3 台", 0.95f, "nq"},
      {"15%", 0.95f, "nq"},
      {"Price 1,50", 0.5f, "lan"},
      {"qty 4", 0.95f, "nq"},
      {"March 5, 2024", 0.95f, "nd"},
      {"hello", 0.9f, ""},
      {"hello", 0.89f, "l"},
      {"hello", std::nanf(""), ""},
  };
  for (const auto& c : cases) {
    Review r = build_review({At(0, 0, c.text, 5, c.confidence)}, 100);
    std::string got;
    if (!r.low_confidence.empty()) got += "l";
    if (!r.amount_like.empty()) got += "a";
    if (!r.numeric_like.empty()) got += "n";
    if (!r.date_like.empty()) got += "d";
    if (!r.quantity_like.empty()) got += "q";
    EXPECT_EQ(got, c.lists) << c.text;
    // Only low confidence, amounts and numbers call for a review; the date and quantity lists have
    // no say in it.
    bool needs = got.find_first_of("lan") != std::string::npos;
    EXPECT_EQ(r.needs_review, needs) << c.text;
  }
}

TEST(Reply, EmptyAndLowConfidence) {
  // A table was asked for and none found, so the key is present with null. In the second reply no
  // table was asked for and the key is missing altogether.
  Json empty = recognition_response({}, true, true, 100, 12, 0, Facts());
  EXPECT_EQ(
      ToJson(empty),
      R"({"blocks":[],"elapsedMs":12,"engine":"fake","orientationDegrees":0,"review":{"amountLike":[],"dateLike":[],"lowConfidence":[],"needsReview":false,"numericLike":[],"quantityLike":[]},"table":null,"text":"[No text detected in this image.]","truncated":false})");

  // Neither block gives text: "faint" is below the confidence needed to be joined, and the other
  // holds only spaces. Both still appear among the blocks.
  Json low = recognition_response({At(0, 0, "faint", 5, 0.5f), At(0, 100, "   ", 5, 0.99f)}, true, false, 100, 1, 180,
                                  Facts());
  const JsonObject& o = Obj(low);
  EXPECT_EQ(*o.at("text").string(), "[No text detected in this image.]");
  EXPECT_EQ(o.at("blocks").array()->size(), 2u);
  EXPECT_EQ(ListTexts(Obj(o.at("review")).at("lowConfidence")), "faint@0");
  EXPECT_EQ(o.count("table"), 0u);
  EXPECT_EQ(ToJson(o.at("orientationDegrees")), "180");
}

TEST(Reply, JoinThresholdTruncationAndIndices) {
  auto blocks = sort_reading_order(
      {At(0, 0, " edge ", 5, 0.7f), At(0, 100, "h\xc3\xa9llo w\xc3\xb6rld", 5, 0.9f), At(0, 200, "Total $5", 5, 0.6f)});
  // Without boxes the blocks key stays, as an empty array, while the review lists are still filled
  // from the real blocks.
  Json reply = recognition_response(blocks, false, false, 1000, 0, 0, Facts());
  const JsonObject& o = Obj(reply);
  // A confidence of exactly 0.7 is enough to be joined and 0.6 is not. Spaces around a block's
  // text are kept.
  EXPECT_EQ(*o.at("text").string(), " edge \nh\xc3\xa9llo w\xc3\xb6rld");
  EXPECT_EQ(o.at("blocks").array()->size(), 0u);
  const JsonObject& review = Obj(o.at("review"));
  // Indices count all blocks in reading order, not the joined lines: "Total $5" is number 2
  // although the text leaves it out.
  EXPECT_EQ(ListTexts(review.at("lowConfidence")), " edge @0,Total $5@2");
  EXPECT_EQ(ListTexts(review.at("amountLike")), "Total $5@2");
  EXPECT_EQ(ToJson(review.at("needsReview")), "true");

  auto one = {At(0, 0, "h\xc3\xa9llo w\xc3\xb6rld", 5, 0.99f)};
  Json cut_reply = recognition_response(one, false, false, 5, 0, 0, Facts());
  const JsonObject& cut = Obj(cut_reply);
  // Five characters, six bytes: the limit counts characters. The next reply holds exactly five and
  // must not be marked as truncated.
  EXPECT_EQ(*cut.at("text").string(), "h\xc3\xa9llo");
  EXPECT_EQ(ToJson(cut.at("truncated")), "true");
  auto five = {At(0, 0, "h\xc3\xa9llo", 5, 0.99f)};
  Json whole_reply = recognition_response(five, false, false, 5, 0, 0, Facts());
  const JsonObject& whole = Obj(whole_reply);
  EXPECT_EQ(*whole.at("text").string(), "h\xc3\xa9llo");
  EXPECT_EQ(ToJson(whole.at("truncated")), "false");
}

TEST(Patterns, TranslationKeepsMeaning) {
  // RE2 has no extended mode and its \d knows only ASCII digits, so the x flag is dropped and \d
  // becomes the Unicode digit class, which also covers full-width digits.
  EXPECT_EQ(TranslatePattern(R"((?x)\d+)"), R"(\p{Nd}+)");
  EXPECT_EQ(TranslatePattern(R"((?ix)a\D)"), R"((?i)a\P{Nd})");
  // Inside a character class \s expands to bare members, outside it needs brackets of its own.
  EXPECT_EQ(TranslatePattern(R"([\s,]\s)"), R"([\p{Z}\t\n\x0B\f\r\x{85},][\p{Z}\t\n\x0B\f\r\x{85}])");
  PatternCell broken;
  // A pattern that doesn't compile gives false and marks its cell, rather than throwing.
  EXPECT_FALSE(matches(broken, "(", "("));
  EXPECT_TRUE(broken.failed);
  PatternCell cell;
  EXPECT_TRUE(matches(cell, R"((?i)total)", "TOTAL"));
  const auto* compiled = cell.compiled;
  // The cell keeps its first compiled pattern, so each cell must be used with one pattern only.
  EXPECT_FALSE(matches(cell, R"((?i)total)", "sum"));
  EXPECT_EQ(cell.compiled, compiled) << "compiled once";
}

}  // namespace
}  // namespace molvek_ocr
