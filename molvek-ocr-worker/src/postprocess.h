// Blocks, reading order, rows, tables, review hints and the recognition reply: pure
// computation over the pipeline's recognised lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace re2 {
class RE2;
}

namespace molvek_ocr {

struct Point {
  float x = 0;
  float y = 0;
};

// One recognised line as the pipeline hands it over, in the coordinates of the upright image.
struct PipelineLine {
  std::string text;
  std::optional<std::array<Point, 4>> polygon;
  std::int32_t rect_x = 0;
  std::int32_t rect_y = 0;
  std::uint32_t rect_width = 0;
  std::uint32_t rect_height = 0;
  float confidence = 0;
};

struct OcrBlock {
  std::string text;
  std::array<Point, 4> bbox;  // supplied-image coordinates: top-left, top-right, bottom-right, bottom-left
  Point center;
  std::array<Point, 4> layout_polygon;  // upright-image coordinates, never written out
  Point layout_center;
  float confidence = 0;
};

struct TableRow {
  std::vector<OcrBlock> blocks;
  float center_line = 0;
};

struct OcrTable {
  std::string markdown;
  std::size_t row_count = 0;
  std::size_t max_columns = 0;
};

inline constexpr std::string_view kTableNote =
    "Heuristic layout reconstruction from OCR boxes; verify table structure before using as source of truth.";
inline constexpr std::string_view kNoTextDetected = "[No text detected in this image.]";

OcrBlock build_block(PipelineLine line, std::int32_t angle, float width, float height);
std::vector<OcrBlock> build_blocks(std::vector<PipelineLine> lines, std::int32_t angle, std::uint32_t width,
                                   std::uint32_t height);
float layout_text_thickness(const OcrBlock& block);
std::vector<TableRow> cluster_rows(const std::vector<OcrBlock>& blocks);
std::vector<OcrBlock> sort_reading_order(std::vector<OcrBlock> blocks);

std::optional<std::vector<std::string>> assign_row_to_columns(const std::vector<OcrBlock>& row,
                                                              const std::vector<float>& anchors);
std::optional<OcrTable> reconstruct_table(const std::vector<OcrBlock>& blocks);

struct ReviewItem {
  std::string text;
  std::size_t index = 0;
  float confidence = 0;
  bool text_truncated = false;
};

struct Review {
  std::vector<ReviewItem> low_confidence, amount_like, numeric_like, date_like, quantity_like;
  bool needs_review = false;
};

// A pattern compiled once on first use and shared read-only afterwards; one that fails to
// compile matches nothing.
struct PatternCell {
  PatternCell() = default;
  ~PatternCell();
  PatternCell(const PatternCell&) = delete;
  PatternCell& operator=(const PatternCell&) = delete;
  const re2::RE2* compiled = nullptr;
  bool failed = false;
};

bool matches(PatternCell& cell, std::string_view pattern, std::string_view text);
std::vector<std::string_view> numeric_matches(std::string_view text);
ReviewItem review_item(std::size_t index, const OcrBlock& block, std::uint64_t max_text_chars);
Review build_review(const std::vector<OcrBlock>& blocks, std::uint64_t max_text_chars);

Json block_json(const OcrBlock& block);
Json table_json(const OcrTable& table);
Json review_json(const Review& review);

// `engine` holds the fixed facts about the engine that every reply carries.
Json recognition_response(const std::vector<OcrBlock>& blocks, bool include_boxes, bool table,
                          std::uint64_t max_text_chars, std::uint64_t elapsed_ms, std::int32_t angle,
                          const JsonObject& engine);

// Exposed for tests: the pattern text rewritten for the regular-expression engine in use.
std::string TranslatePattern(std::string_view pattern);

}  // namespace molvek_ocr
