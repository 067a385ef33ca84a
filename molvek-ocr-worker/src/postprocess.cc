/*
 * Turns recognized text lines into blocks, orders them, looks for a table, flags text worth
 * checking and packs the result as JSON. Each block carries two sets of coordinates: the layout
 * ones, as the line was read, drive row and column grouping, while bbox and center are mapped by
 * the page angle and go into the response. The path runs from build_blocks to
 * recognition_response, which calls build_review and reconstruct_table on the same blocks.
 * recognition_response joins text in the order it is given, so sort_reading_order has to run
 * before it if reading order is wanted. The regular expressions are compiled on first use into
 * cells shared by the whole process.
 */
#include "postprocess.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace molvek_ocr {
namespace {

// Orders floats as IEEE 754 totalOrder does: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t TotalOrderKey(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the shift yields 0x7FFFFFFF, so the xor flips every bit but the sign and
  // a larger magnitude gives a smaller integer. For a positive one it yields 0. Thus -0 maps to -1
  // and +0 to 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
// Unlike plain <, this stays a valid ordering when NaN is among the values, which std::sort and
// std::stable_sort require.
bool TotalLess(float a, float b) { return TotalOrderKey(a) < TotalOrderKey(b); }

// Decodes one UTF-8 scalar at `i` (the input is valid UTF-8) and advances `i`.
char32_t NextScalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off at the end of the view is shortened to the bytes present, so nothing past
  // the end is read and `i` stops exactly at s.size().
  if (i + len > s.size()) len = static_cast<int>(s.size() - i);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view TrimUnicodeWhiteSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!IsUnicodeWhiteSpace(NextScalar(s, next))) break;
    start = next;
  }
  // One forward pass finds the end, since UTF-8 is awkward to walk backwards: last_end moves only
  // past scalars that are not white space. For " a b " start is 1 and last_end is 4, giving "a b".
  // Blank input leaves start at s.size() and yields an empty view.
  std::size_t end = start, last_end = start;
  while (end < s.size()) {
    if (!IsUnicodeWhiteSpace(NextScalar(s, end))) last_end = end;
  }
  return s.substr(start, last_end - start);
}

std::size_t CountScalars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; counting all the others counts one lead byte per
  // scalar.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte length of the first `n` scalars.
std::size_t PrefixBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stepping by whole scalars means a cut at the returned offset never splits a character. Text
  // with fewer than `n` scalars gives its full length.
  while (n > 0 && i < s.size()) {
    NextScalar(s, i);
    --n;
  }
  return i;
}

Json PointJson(Point p) { return JsonArray{Json(p.x), Json(p.y)}; }

}  // namespace

// `angle` is how far the text is turned clockwise, and `width` and `height` belong to the image
// the bbox is mapped onto, not to the upright one. An angle other than 90, 180 or 270 leaves the
// points unturned.
OcrBlock build_block(PipelineLine line, std::int32_t angle, float width, float height) {
  OcrBlock b;
  if (line.polygon) {
    b.layout_polygon = *line.polygon;
  } else {
    float x = static_cast<float>(line.rect_x), y = static_cast<float>(line.rect_y);
    float w = static_cast<float>(line.rect_width), h = static_cast<float>(line.rect_height);
    b.layout_polygon = {Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}};
  }
  const auto& p = b.layout_polygon;
  b.layout_center = {(p[0].x + p[1].x + p[2].x + p[3].x) * 0.25f, (p[0].y + p[1].y + p[2].y + p[3].y) * 0.25f};

  // The floor of 0 keeps the upper bound from falling below the lower one in std::clamp below,
  // which would be undefined for a zero-sized image.
  float max_x = std::max(width - 1.0f, 0.0f), max_y = std::max(height - 1.0f, 0.0f);
  std::array<Point, 4> q;
  for (int i = 0; i < 4; ++i) {
    float x = p[i].x, y = p[i].y;
    Point m;
    switch (angle) {
      case 90:
        // With width 100, the upright point (10, 20) lands at (99 - 20, 10) = (79, 10).
        m = {max_x - y, x};
        break;
      case 180:
        m = {max_x - x, max_y - y};
        break;
      case 270:
        m = {y, max_y - x};
        break;
      default:
        m = {x, y};
    }
    m.x = std::clamp(m.x, 0.0f, max_x);
    m.y = std::clamp(m.y, 0.0f, max_y);
    q[i] = m;
  }
  // Turning changes which corner is which, so the corners are named anew: the smallest x + y is
  // top-left, the largest bottom-right, the largest x - y top-right, the smallest bottom-left. In
  // a 100 by 50 image at 90 degrees, the box (10,20) (30,20) (30,25) (10,25) becomes (79,10)
  // (79,30) (74,30) (74,10), and the old bottom-left corner is now top-left. On a tie the lower
  // index wins.
  int tl = 0, br = 0, tr = 0, bl = 0;
  for (int i = 1; i < 4; ++i) {
    if (q[i].x + q[i].y < q[tl].x + q[tl].y) tl = i;
    if (q[i].x + q[i].y > q[br].x + q[br].y) br = i;
    if (q[i].x - q[i].y > q[tr].x - q[tr].y) tr = i;
    if (q[i].x - q[i].y < q[bl].x - q[bl].y) bl = i;
  }
  b.bbox = {q[tl], q[tr], q[br], q[bl]};
  b.center = {(b.bbox[0].x + b.bbox[1].x + b.bbox[2].x + b.bbox[3].x) * 0.25f,
              (b.bbox[0].y + b.bbox[1].y + b.bbox[2].y + b.bbox[3].y) * 0.25f};
  b.text = std::move(line.text);
  b.confidence = line.confidence;
  return b;
}

// Yields one block per line in the same order; the lines are taken by value so that their text can
// be moved.
std::vector<OcrBlock> build_blocks(std::vector<PipelineLine> lines, std::int32_t angle, std::uint32_t width,
                                   std::uint32_t height) {
  std::vector<OcrBlock> blocks;
  blocks.reserve(lines.size());
  for (auto& line : lines)
    blocks.push_back(build_block(std::move(line), angle, static_cast<float>(width), static_cast<float>(height)));
  return blocks;
}

// Height of the text whatever way its polygon lies: the mean of the two shortest sides. Sides of
// 200, 20, 200 and 22 give 21.
float layout_text_thickness(const OcrBlock& block) {
  const auto& p = block.layout_polygon;
  std::array<float, 4> sides;
  for (int i = 0; i < 4; ++i) {
    float dx = p[(i + 1) % 4].x - p[i].x, dy = p[(i + 1) % 4].y - p[i].y;
    sides[i] = std::sqrt(dx * dx + dy * dy);
  }
  std::sort(sides.begin(), sides.end(), TotalLess);
  return (sides[0] + sides[1]) * 0.5f;
}

// Groups blocks into rows in one greedy pass from top to bottom, then orders each row from left to
// right. The input is copied, so the caller's blocks stay as they were.
std::vector<TableRow> cluster_rows(const std::vector<OcrBlock>& blocks) {
  std::vector<TableRow> rows;
  if (blocks.empty()) return rows;
  std::vector<OcrBlock> sorted = blocks;
  std::stable_sort(sorted.begin(), sorted.end(), [](const OcrBlock& a, const OcrBlock& b) {
    // Equality is tested on the keys too, so that the x tie-break agrees with TotalLess even for
    // NaN or zeros of different sign.
    if (TotalOrderKey(a.layout_center.y) != TotalOrderKey(b.layout_center.y))
      return TotalLess(a.layout_center.y, b.layout_center.y);
    return TotalLess(a.layout_center.x, b.layout_center.x);
  });

  std::vector<float> sample;
  auto take_sample = [&](bool confident_only) {
    for (const auto& b : sorted) {
      // Written as a negated >= so that a NaN confidence is left out as well.
      if (confident_only && !(b.confidence >= 0.7f)) continue;
      float t = layout_text_thickness(b);
      if (std::isfinite(t) && t > 0) sample.push_back(t);
    }
  };
  take_sample(true);
  // When no confident block has a usable thickness, all blocks are measured, so a faint page still
  // gets a tolerance fitted to its text.
  if (sample.empty()) take_sample(false);
  float tolerance = 12.0f;
  if (!sample.empty()) {
    std::sort(sample.begin(), sample.end(), TotalLess);
    // The median resists a few oversized headings; with an even count it is the upper of the
    // middle two. A median of 20 gives a tolerance of 14, while 10 would give 7 and is raised to
    // 12.
    tolerance = std::max(0.7f * sample[sample.size() / 2], 12.0f);
  }

  for (auto& b : sorted) {
    float y = b.layout_center.y;
    // Comparing with the last row alone is enough because blocks arrive sorted by y. The row's
    // center line is the running mean: at tolerance 12, centers 100 and 108 give 104, 114 still
    // joins and moves it to about 107.3, and 120 then starts a new row. A NaN center fails the
    // test and gets a row of its own.
    if (!rows.empty() && std::fabs(rows.back().center_line - y) <= tolerance) {
      TableRow& row = rows.back();
      row.blocks.push_back(std::move(b));
      float sum = 0;
      for (const auto& m : row.blocks) sum += m.layout_center.y;
      row.center_line = sum / static_cast<float>(row.blocks.size());
    } else {
      TableRow row;
      row.center_line = y;
      row.blocks.push_back(std::move(b));
      rows.push_back(std::move(row));
    }
  }
  // Blocks joined their row in order of y, so a slightly slanted row is not yet in order of x.
  for (auto& row : rows) {
    std::stable_sort(row.blocks.begin(), row.blocks.end(),
                     [](const OcrBlock& a, const OcrBlock& b) { return a.layout_center.x < b.layout_center.x; });
  }
  return rows;
}

std::vector<OcrBlock> sort_reading_order(std::vector<OcrBlock> blocks) {
  std::vector<TableRow> rows = cluster_rows(blocks);
  blocks.clear();
  std::vector<OcrBlock> ordered;
  for (auto& row : rows)
    for (auto& b : row.blocks) ordered.push_back(std::move(b));
  return ordered;
}

// Fits one row to the column centers in `anchors`, which must be ascending, and returns a cell per
// column, empty where no block fell. nullopt means that the row does not fit the grid.
std::optional<std::vector<std::string>> assign_row_to_columns(const std::vector<OcrBlock>& row,
                                                              const std::vector<float>& anchors) {
  const std::size_t n = anchors.size();
  // Two anchors are the minimum, as the outer limits below are drawn from the first and last gaps.
  if (n < 2 || row.size() > n) return std::nullopt;
  std::vector<float> bounds(n - 1);
  // Columns meet halfway between anchors, and the outer ones reach half a gap further out. Anchors
  // 100, 300 and 500 give bounds 200 and 400 with limits 0 and 600; x = 200 belongs to the second
  // column.
  for (std::size_t i = 0; i + 1 < n; ++i) bounds[i] = (anchors[i] + anchors[i + 1]) * 0.5f;
  float left = anchors[0] - (anchors[1] - anchors[0]) * 0.5f;
  float right = anchors[n - 1] + (anchors[n - 1] - anchors[n - 2]) * 0.5f;
  std::vector<std::string> cells(n);
  std::size_t previous = 0;
  for (const auto& b : row) {
    float x = b.layout_center.x;
    if (left > x || x > right) return std::nullopt;
    std::size_t column = 0;
    while (column < bounds.size() && bounds[column] <= x) ++column;
    // Blocks must run from left to right. Sharing a column is allowed, and their texts are then
    // joined with a space.
    if (column < previous) return std::nullopt;
    previous = column;
    std::string text;
    // A bare pipe would end the Markdown cell early.
    for (char c : b.text) {
      if (c == '|')
        text += "\\|";
      else
        text.push_back(c);
    }
    std::string& cell = cells[column];
    if (cell.empty()) {
      cell = std::move(text);
    } else {
      cell += ' ';
      cell += text;
    }
  }
  return cells;
}

namespace {
std::string MarkdownLine(const std::vector<std::string>& items) {
  std::string line = "| ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += " | ";
    line += items[i];
  }
  line += " |";
  return line;
}
}  // namespace

// The first row serves as header and sets the columns, so it must be as wide as any other row: a
// one-block title above the grid means no table. A single row that does not fit also rejects the
// whole table.
std::optional<OcrTable> reconstruct_table(const std::vector<OcrBlock>& blocks) {
  std::vector<TableRow> rows = cluster_rows(blocks);
  if (rows.size() < 2) return std::nullopt;
  std::size_t n = rows[0].blocks.size(), widest = 0, multi = 0;
  for (const auto& row : rows) {
    widest = std::max(widest, row.blocks.size());
    multi += row.blocks.size() >= 2;
  }
  if (n != widest || n < 2 || multi < 2) return std::nullopt;
  std::vector<float> anchors;
  for (const auto& b : rows[0].blocks) anchors.push_back(b.layout_center.x);
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (std::isnan(anchors[i])) return std::nullopt;
    // Strictly rising anchors are needed, since equal ones would leave a column of no width.
    if (i + 1 < anchors.size() && !(anchors[i] < anchors[i + 1])) return std::nullopt;
  }
  std::vector<std::string> lines;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto cells = assign_row_to_columns(rows[r].blocks, anchors);
    if (!cells) return std::nullopt;
    lines.push_back(MarkdownLine(*cells));
    if (r == 0) lines.push_back(MarkdownLine(std::vector<std::string>(n, "---")));
  }
  OcrTable table;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) table.markdown += '\n';
    table.markdown += lines[i];
  }
  // Counts the header row but not the "---" line under it.
  table.row_count = rows.size();
  table.max_columns = n;
  return table;
}

// ---- review hints ----

std::string TranslatePattern(std::string_view p) {
  // The patterns are written for an engine whose \d, \D and \s are Unicode-aware and which
  // knows the x flag; RE2's classes are ASCII and it has no x flag. The texts hold no white
  // space and no '#', so dropping x changes nothing.
  static constexpr std::string_view kSpaceItems = "\\p{Z}\\t\\n\\x0B\\f\\r\\x{85}";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      // An escape is consumed as a pair, so an escaped bracket or parenthesis never reaches the
      // class and flag handling below.
      ++i;
      if (e == 'd')
        out += "\\p{Nd}";
      else if (e == 'D')
        out += "\\P{Nd}";
      else if (e == 's') {
        // Inside a class the items are added bare, as brackets there would not nest; outside, they
        // need a class of their own.
        if (in_class)
          out += kSpaceItems;
        else
          out += "[" + std::string(kSpaceItems) + "]";
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    if (!in_class && c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      std::size_t j = i + 2;
      std::string flags;
      while (j < p.size() && std::isalpha(static_cast<unsigned char>(p[j]))) flags.push_back(p[j++]);
      // Only a bare flag group is rewritten: "(?ix)" becomes "(?i)" and "(?x)" vanishes. "(?:" has
      // no letters before the colon and is copied through as it stands.
      if (!flags.empty() && j < p.size() && p[j] == ')') {
        std::erase(flags, 'x');
        if (!flags.empty()) out += "(?" + flags + ")";
        i = j;
        continue;
      }
    }
    if (c == '[' && !in_class)
      in_class = true;
    else if (c == ']' && in_class)
      in_class = false;
    out.push_back(c);
  }
  return out;
}

PatternCell::~PatternCell() { delete compiled; }

// Searches for the pattern anywhere in `text`. The pattern is used only when the cell is first
// compiled, so a cell must always be passed with the same one. A pattern that fails to compile is
// remembered as failed and matches nothing from then on.
bool matches(PatternCell& cell, std::string_view pattern, std::string_view text) {
  // One process-wide lock guards first compilation only; a compiled pattern is read-only.
  static std::mutex compile_mu;
  const re2::RE2* re;
  {
    std::lock_guard lock(compile_mu);
    if (cell.compiled == nullptr && !cell.failed) {
      auto* compiled = new re2::RE2(TranslatePattern(pattern), re2::RE2::Quiet);
      if (compiled->ok()) {
        cell.compiled = compiled;
      } else {
        delete compiled;
        cell.failed = true;
      }
    }
    // The pointer is read under the lock, while the matching itself runs outside it, so threads do
    // not wait for each other's searches.
    re = cell.compiled;
  }
  if (re == nullptr) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

namespace {

// The grouped form comes before plain digits because RE2 prefers the earlier alternative here:
// "1,234.56" is taken whole, where the plain form would stop after "1,234".
constexpr std::string_view NUMERIC_TOKEN_RE =
    R"((?x)[+-]?\(?(?:(?:\d{1,3}(?:[\s,.'，．、]\d{3})+(?:[.,，．]\d{1,4})?)|(?:\d+(?:[.,，．]\d{1,4})?)|(?:[.,，．]\d{1,4}))\)?(?:\s*(?:万|萬|亿|億|千|百|%|％|元|角|分|卡|台|套|个|個|件|人|天|月|年|GB|MB|TB|USD|EUR|HKD|CNY|RMB|JPY|GBP))?)";
constexpr std::string_view CURRENCY_RE =
    R"((?i)(?:¥|￥|\$|€|£|港币|港幣|人民币|人民幣|美元|欧元|歐元|日元|元|HKD|CNY|RMB|USD|EUR|JPY|GBP))";
constexpr std::string_view AMOUNT_CONTEXT_RE =
    R"((?i)(?:金额|金額|总价|總價|单价|單價|价格|價格|报价|報價|费用|費用|小计|小計|合计|合計|总计|總計|付款|支付|余额|餘額|balance|amount|total|subtotal|price|fee|cost|payable))";
constexpr std::string_view THOUSANDS_RE = R"(\d[\s,.'，．、]\d{3})";
// Exactly two digits must follow the separator: "3.50" matches, "3.505" does not.
constexpr std::string_view DECIMAL_CENTS_RE = R"([.,，．]\d{2}(?:\D|$))";
constexpr std::string_view DATE_RE =
    R"((?ix)(?:\d{4}[年/-]\d{1,2}[月/-]\d{1,2}日?)|(?:\d{1,2}[/-]\d{1,2}(?:[/-]\d{2,4})?)|(?:\d{1,2}\s+[A-Za-z]{3,9}\s+\d{2,4})|(?:[A-Za-z]{3,9}\s+\d{1,2},?\s+\d{2,4}))";
constexpr std::string_view PERCENT_RE = R"(\d+(?:[.,，．]\d+)?\s*(?:%|％))";
constexpr std::string_view QUANTITY_RE = R"((?i)\d+(?:[.,，．]\d+)?\s*(?:卡|台|套|个|個|件|人|天|月|年|GB|MB|TB))";
constexpr std::string_view QUANTITY_CONTEXT_RE =
    R"((?i)(?:数量|數量|授权|授權|license|节点|節點|折扣|税率|稅率|比例|percent|rate|qty|quantity|count))";

PatternCell numeric_token_cell, currency_cell, amount_context_cell, thousands_cell, decimal_cents_cell, date_cell,
    percent_cell, quantity_cell, quantity_context_cell;

const re2::RE2* NumericTokenRe() {
  static const re2::RE2* re = [] {
    // Compile through the shared cell so the pattern exists once in the process.
    matches(numeric_token_cell, NUMERIC_TOKEN_RE, "");
    return numeric_token_cell.compiled;
  }();
  return re;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The views point into `text`, which must outlive them.
std::vector<std::string_view> numeric_matches(std::string_view text) {
  std::vector<std::string_view> out;
  const re2::RE2* re = NumericTokenRe();
  if (re == nullptr) return out;
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re->Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    std::size_t start = m.data() - text.data(), end = start + m.size();
    // A character before or after the match is ASCII exactly when its byte there is below 0x80.
    bool before_ok = start == 0 || !IsAsciiAlnum(static_cast<unsigned char>(text[start - 1]));
    // A number that touches an ASCII letter or digit is part of a code or word and is dropped:
    // "A123" and "12kg" yield nothing, while "12GB" passes because the unit is inside the match.
    // Chinese characters next to a number do not count against it.
    bool after_ok = end >= text.size() || !IsAsciiAlnum(static_cast<unsigned char>(text[end]));
    if (before_ok && after_ok) out.push_back(TrimUnicodeWhiteSpace(text.substr(start, end - start)));
    // Stepping one byte past an empty match guarantees that the loop advances.
    pos = end > start ? end : end + 1;
  }
  return out;
}

ReviewItem review_item(std::size_t index, const OcrBlock& block, std::uint64_t max_text_chars) {
  // The limit always lies between 1 and 160, and 0 is treated as 1.
  std::uint64_t limit = max_text_chars == 0 ? 1 : std::min<std::uint64_t>(max_text_chars, 160);
  ReviewItem item;
  item.index = index;
  if (CountScalars(block.text) > limit) {
    if (limit > 3) {
      // The dots count towards the limit: at limit 10, a text of 12 scalars keeps 7 and gains
      // "...". At 3 or less there is no room for them, so the text is simply cut.
      item.text = block.text.substr(0, PrefixBytes(block.text, limit - 3)) + "...";
    } else {
      item.text = block.text.substr(0, PrefixBytes(block.text, limit));
    }
    item.text_truncated = true;
  } else {
    item.text = block.text;
  }
  // Rounds to four decimals: 0.87656 becomes 0.8766.
  item.confidence = std::round(block.confidence * 10000.0f) / 10000.0f;
  return item;
}

// A block may land in several lists. Each item's index is its position in `blocks`, so it refers
// to the response's block list only while both come from the same vector.
Review build_review(const std::vector<OcrBlock>& blocks, std::uint64_t max_text_chars) {
  Review r;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const OcrBlock& b = blocks[i];
    const std::string& t = b.text;
    auto item = [&] { return review_item(i, b, max_text_chars); };
    if (b.confidence < 0.9f) r.low_confidence.push_back(item());
    std::vector<std::string_view> n = numeric_matches(t);
    bool amount = false;
    if (!n.empty()) {
      // Currency and context words are sought in the whole text but count only beside a number:
      // "total 12" is an amount, "total" is not. Failing that, the shape of each number decides,
      // as with "1,234" or "3.50".
      amount = matches(currency_cell, CURRENCY_RE, t) || matches(amount_context_cell, AMOUNT_CONTEXT_RE, t);
      for (std::size_t k = 0; !amount && k < n.size(); ++k)
        amount = matches(thousands_cell, THOUSANDS_RE, n[k]) || matches(decimal_cents_cell, DECIMAL_CENTS_RE, n[k]);
    }
    if (amount) r.amount_like.push_back(item());
    bool date = matches(date_cell, DATE_RE, t);
    bool percent = matches(percent_cell, PERCENT_RE, t);
    bool quantity = matches(quantity_cell, QUANTITY_RE, t);
    // The date, percent and quantity patterns have no check on neighbouring characters, so they
    // can match where numeric_matches finds nothing: "A2024-01-02" is listed here through its date
    // alone.
    if (!n.empty() || date || percent || quantity) r.numeric_like.push_back(item());
    if (date) r.date_like.push_back(item());
    if (quantity || percent || (!n.empty() && matches(quantity_context_cell, QUANTITY_CONTEXT_RE, t)))
      r.quantity_like.push_back(item());
  }
  // Dates and quantities need no test of their own, as every block in those lists is also in
  // numeric_like.
  r.needs_review = !r.low_confidence.empty() || !r.amount_like.empty() || !r.numeric_like.empty();
  return r;
}

Json block_json(const OcrBlock& b) {
  JsonArray bbox;
  for (const auto& p : b.bbox) bbox.push_back(PointJson(p));
  return JsonObject{{"bbox", std::move(bbox)},
                    {"center", PointJson(b.center)},
                    {"confidence", Json(b.confidence)},
                    {"text", Json(b.text)}};
}

Json table_json(const OcrTable& t) {
  return JsonObject{{"markdown", Json(t.markdown)},
                    {"maxColumns", Json(static_cast<std::uint64_t>(t.max_columns))},
                    {"note", Json(kTableNote)},
                    {"rowCount", Json(static_cast<std::uint64_t>(t.row_count))}};
}

Json review_json(const Review& r) {
  auto list = [](const std::vector<ReviewItem>& items) {
    JsonArray arr;
    for (const auto& it : items) {
      arr.push_back(JsonObject{{"confidence", Json(it.confidence)},
                               {"index", Json(static_cast<std::uint64_t>(it.index))},
                               {"text", Json(it.text)},
                               {"textTruncated", Json(it.text_truncated)}});
    }
    return Json(std::move(arr));
  };
  return JsonObject{{"amountLike", list(r.amount_like)},       {"dateLike", list(r.date_like)},
                    {"lowConfidence", list(r.low_confidence)}, {"needsReview", Json(r.needs_review)},
                    {"numericLike", list(r.numeric_like)},     {"quantityLike", list(r.quantity_like)}};
}

// The joined text leaves out blank and less confident blocks, but the block list, review and table
// are built from all of them.
Json recognition_response(const std::vector<OcrBlock>& blocks, bool include_boxes, bool table,
                          std::uint64_t max_text_chars, std::uint64_t elapsed_ms, std::int32_t angle,
                          const JsonObject& engine) {
  std::string joined;
  bool first = true;
  for (const auto& b : blocks) {
    if (!(b.confidence >= 0.7f) || TrimUnicodeWhiteSpace(b.text).empty()) continue;
    if (!first) joined += '\n';
    first = false;
    joined += b.text;
  }
  bool truncated = false;
  if (joined.empty()) {
    // The placeholder is not measured against max_text_chars and is never marked as truncated.
    joined = kNoTextDetected;
  } else if (CountScalars(joined) > max_text_chars) {
    joined.resize(PrefixBytes(joined, max_text_chars));
    truncated = true;
  }

  JsonObject result = engine;
  JsonArray block_list;
  if (include_boxes)
    for (const auto& b : blocks) block_list.push_back(block_json(b));
  // The key is present even without boxes, holding an empty list.
  result["blocks"] = std::move(block_list);
  result["elapsedMs"] = Json(elapsed_ms);
  result["orientationDegrees"] = Json(static_cast<std::int64_t>(angle));
  result["review"] = review_json(build_review(blocks, max_text_chars));
  if (table) {
    auto t = reconstruct_table(blocks);
    // null tells a caller that a table was asked for but none was recognized; without the request
    // the key is not set here.
    result["table"] = t ? table_json(*t) : Json(nullptr);
  }
  result["text"] = Json(std::move(joined));
  result["truncated"] = Json(truncated);
  return result;
}

}  // namespace molvek_ocr
