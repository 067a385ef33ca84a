#include "cmd/molvek/cli_qr.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"

namespace molvek::cli {
namespace {

struct qrGFTables {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
  qrGFTables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x >= 256) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};
const qrGFTables kGF;

std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGF.exp[kGF.log[a] + kGF.log[b]];
}

struct qrBitBuf {
  std::vector<bool> bits;
  void append(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  }
};

}  // namespace

const std::vector<qrVersionSpec>& qrVersionsL() {
  static const std::vector<qrVersionSpec> specs = {
      {1, 26, 7, 1, 19, 0, 0, {}},
      {2, 44, 10, 1, 34, 0, 0, {6, 18}},
      {3, 70, 15, 1, 55, 0, 0, {6, 22}},
      {4, 100, 20, 1, 80, 0, 0, {6, 26}},
      {5, 134, 26, 1, 108, 0, 0, {6, 30}},
      {6, 172, 18, 2, 68, 0, 0, {6, 34}},
      {7, 196, 20, 2, 78, 0, 0, {6, 22, 38}},
      {8, 242, 24, 2, 97, 0, 0, {6, 24, 42}},
      {9, 292, 30, 2, 116, 0, 0, {6, 26, 46}},
      {10, 346, 18, 2, 68, 2, 69, {6, 28, 50}},
      {11, 404, 20, 4, 81, 0, 0, {6, 30, 54}},
      {12, 466, 24, 2, 92, 2, 93, {6, 32, 58}},
      {13, 532, 26, 4, 107, 0, 0, {6, 34, 62}},
      {14, 581, 30, 3, 115, 1, 116, {6, 26, 46, 66}},
      {15, 655, 22, 5, 87, 1, 88, {6, 26, 48, 70}},
  };
  return specs;
}

std::vector<std::uint8_t> qrRSGeneratorPoly(int degree) {
  std::vector<std::uint8_t> poly = {1};
  for (int i = 0; i < degree; ++i) {
    // poly * (x + 2^i), coefficients from the highest power down.
    std::vector<std::uint8_t> next(poly.size() + 1, 0);
    const std::uint8_t root = kGF.exp[i];
    for (std::size_t j = 0; j < poly.size(); ++j) {
      next[j] ^= poly[j];
      next[j + 1] ^= gfMul(poly[j], root);
    }
    poly = std::move(next);
  }
  return poly;
}

std::vector<std::uint8_t> qrRSComputeEC(std::span<const std::uint8_t> data, int count) {
  const std::vector<std::uint8_t> gen = qrRSGeneratorPoly(count);
  std::vector<std::uint8_t> rem(static_cast<std::size_t>(count), 0);
  for (std::uint8_t b : data) {
    const std::uint8_t factor = b ^ rem[0];
    std::rotate(rem.begin(), rem.begin() + 1, rem.end());
    rem.back() = 0;
    if (factor == 0) continue;
    for (int j = 0; j < count; ++j) rem[j] ^= gfMul(gen[j + 1], factor);
  }
  return rem;
}

int qrPickMask(std::span<const int> scores) {
  int best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] < scores[best]) best = static_cast<int>(i);
  }
  return best;
}

bool qrMaskBit(int mask, int r, int c) {
  switch (mask) {
    case 0: return (r + c) % 2 == 0;
    case 1: return r % 2 == 0;
    case 2: return c % 3 == 0;
    case 3: return (r + c) % 3 == 0;
    case 4: return (r / 2 + c / 3) % 2 == 0;
    case 5: return (r * c) % 2 + (r * c) % 3 == 0;
    case 6: return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
    case 7: return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
    default: return false;
  }
}

qrMatrix::qrMatrix(int n)
    : size(n), modules(n, std::vector<std::uint8_t>(n, 0)), function(n, std::vector<std::uint8_t>(n, 0)) {}

void qrMatrix::set(int r, int c, bool dark) {
  modules[r][c] = dark ? 1 : 0;
  function[r][c] = 1;
}

void qrMatrix::drawFinder(int r, int c) {
  for (int dr = -1; dr <= 7; ++dr) {
    for (int dc = -1; dc <= 7; ++dc) {
      const int rr = r + dr, cc = c + dc;
      if (rr < 0 || rr >= size || cc < 0 || cc >= size) continue;
      bool dark = false;
      if (dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6) {
        const bool ring = dr == 0 || dr == 6 || dc == 0 || dc == 6;
        const bool centre = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
        dark = ring || centre;
      }
      set(rr, cc, dark);
    }
  }
}

void qrMatrix::drawAlignment(int r, int c) {
  for (int dr = -2; dr <= 2; ++dr) {
    for (int dc = -2; dc <= 2; ++dc) set(r + dr, c + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
  }
}

void qrMatrix::drawFunctionPatterns(const qrVersionSpec& spec) {
  drawFinder(0, 0);
  drawFinder(0, size - 7);
  drawFinder(size - 7, 0);
  for (int i = 8; i <= size - 9; ++i) {
    set(6, i, i % 2 == 0);
    set(i, 6, i % 2 == 0);
  }
  for (int r : spec.align) {
    for (int c : spec.align) {
      if ((r == 6 && c == 6) || (r == 6 && c == size - 7) || (r == size - 7 && c == 6)) continue;
      drawAlignment(r, c);
    }
  }
  for (int i = 0; i <= 8; ++i) {
    if (i == 6) continue;
    set(8, i, false);
    set(i, 8, false);
  }
  for (int i = 0; i < 8; ++i) set(8, size - 1 - i, false);
  for (int i = 0; i < 7; ++i) set(size - 1 - i, 8, false);
  set(4 * spec.version + 9, 8, true);
  if (spec.version >= 7) {
    int rem = spec.version;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const int bits = (spec.version << 12) | rem;
    for (int i = 0; i < 18; ++i) {
      const bool dark = ((bits >> i) & 1) != 0;
      set(i / 3, size - 11 + i % 3, dark);
      set(size - 11 + i % 3, i / 3, dark);
    }
  }
}

void qrMatrix::placeCodewords(std::span<const std::uint8_t> codewords) {
  const std::size_t total_bits = codewords.size() * 8;
  std::size_t next = 0;
  bool upward = true;
  for (int right = size - 1; right > 0; right -= 2) {
    if (right == 6) right = 5;
    for (int step = 0; step < size; ++step) {
      const int r = upward ? size - 1 - step : step;
      for (int j = 0; j < 2; ++j) {
        const int c = right - j;
        if (function[r][c]) continue;
        if (next < total_bits) {
          modules[r][c] = (codewords[next / 8] >> (7 - next % 8)) & 1;
          ++next;
        }
      }
    }
    upward = !upward;
  }
}

void qrMatrix::applyMask(int mask) {
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      if (!function[r][c] && qrMaskBit(mask, r, c)) modules[r][c] ^= 1;
    }
  }
}

void qrMatrix::drawFormatInfo(int mask) {
  const int data = (1 << 3) | mask;  // level L is 01
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  const int bits = ((data << 10) | rem) ^ 0x5412;
  auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) set(i, 8, bit(i));
  set(7, 8, bit(6));
  set(8, 8, bit(7));
  set(8, 7, bit(8));
  for (int i = 9; i < 15; ++i) set(8, 14 - i, bit(i));
  for (int i = 0; i < 8; ++i) set(8, size - 1 - i, bit(i));
  for (int i = 8; i < 15; ++i) set(size - 15 + i, 8, bit(i));
}

int qrMatrix::penaltyScore() const {
  int score = 0;
  auto runs = [&](auto at) {
    for (int a = 0; a < size; ++a) {
      int run = 1;
      for (int b = 1; b <= size; ++b) {
        if (b < size && at(a, b) == at(a, b - 1)) {
          ++run;
          continue;
        }
        if (run >= 5) score += run - 2;
        run = 1;
      }
    }
  };
  runs([&](int r, int c) { return modules[r][c]; });
  runs([&](int c, int r) { return modules[r][c]; });
  for (int r = 0; r + 1 < size; ++r) {
    for (int c = 0; c + 1 < size; ++c) {
      const std::uint8_t v = modules[r][c];
      if (modules[r][c + 1] == v && modules[r + 1][c] == v && modules[r + 1][c + 1] == v) score += 3;
    }
  }
  long dark = 0;
  for (const auto& row : modules) dark += std::count(row.begin(), row.end(), std::uint8_t{1});
  const long total = static_cast<long>(size) * size;
  score += 10 * static_cast<int>(std::labs(20 * dark - 10 * total) / total);
  return score;
}

base::Result<std::vector<std::vector<bool>>> encodeQRMatrix(std::string_view text) {
  if (text.empty()) return base::Unexpected("empty QR payload");
  const auto& specs = qrVersionsL();
  const auto it = std::find_if(specs.begin(), specs.end(), [&](const qrVersionSpec& s) {
    return static_cast<std::size_t>(s.ByteCapacity()) >= text.size();
  });
  if (it == specs.end()) {
    return base::Unexpected(base::Errorf("QR payload length %d exceeds max capacity %d", static_cast<int>(text.size()),
                                         specs.back().ByteCapacity()));
  }
  const qrVersionSpec& spec = *it;
  const std::size_t capacity_bits = static_cast<std::size_t>(spec.DataCodewords()) * 8;

  qrBitBuf buf;
  buf.append(0b0100, 4);
  buf.append(static_cast<std::uint32_t>(text.size()), spec.version <= 9 ? 8 : 16);
  for (unsigned char b : text) buf.append(b, 8);
  buf.append(0, static_cast<int>(std::min<std::size_t>(4, capacity_bits - buf.bits.size())));
  buf.append(0, static_cast<int>((8 - buf.bits.size() % 8) % 8));
  for (std::uint8_t pad = 0xEC; buf.bits.size() < capacity_bits; pad ^= 0xEC ^ 0x11) buf.append(pad, 8);

  std::vector<std::uint8_t> data(capacity_bits / 8, 0);
  for (std::size_t i = 0; i < buf.bits.size(); ++i) {
    if (buf.bits[i]) data[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }

  std::vector<std::span<const std::uint8_t>> blocks;
  std::size_t offset = 0;
  for (int g = 0; g < 2; ++g) {
    const int count = g == 0 ? spec.g1Blocks : spec.g2Blocks;
    const int len = g == 0 ? spec.g1Data : spec.g2Data;
    for (int b = 0; b < count; ++b, offset += len) blocks.emplace_back(data.data() + offset, len);
  }
  std::vector<std::vector<std::uint8_t>> ec;
  ec.reserve(blocks.size());
  for (const auto& block : blocks) ec.push_back(qrRSComputeEC(block, spec.ecPerBlock));

  std::vector<std::uint8_t> codewords;
  codewords.reserve(static_cast<std::size_t>(spec.totalCode));
  const std::size_t longest = static_cast<std::size_t>(std::max(spec.g1Data, spec.g2Data));
  for (std::size_t i = 0; i < longest; ++i) {
    for (const auto& block : blocks) {
      if (i < block.size()) codewords.push_back(block[i]);
    }
  }
  for (int i = 0; i < spec.ecPerBlock; ++i) {
    for (const auto& block : ec) codewords.push_back(block[i]);
  }

  qrMatrix m(4 * spec.version + 17);
  m.drawFunctionPatterns(spec);
  m.placeCodewords(codewords);
  std::array<int, 8> scores{};
  for (int mask = 0; mask < 8; ++mask) {
    m.applyMask(mask);
    m.drawFormatInfo(mask);
    scores[mask] = m.penaltyScore();
    m.applyMask(mask);
  }
  const int best = qrPickMask(scores);
  m.applyMask(best);
  m.drawFormatInfo(best);
  std::vector<std::vector<bool>> rows;
  rows.reserve(m.modules.size());
  for (const auto& row : m.modules) rows.emplace_back(row.begin(), row.end());
  return rows;
}

std::pair<std::string, bool> renderTerminalQR(std::string_view text) {
  auto rows = encodeQRMatrix(text);
  if (!rows || rows->empty()) return {"", false};
  constexpr int kQuiet = 2;
  const int size = static_cast<int>(rows->size());
  const int drawn = size + 2 * kQuiet;
  auto dark = [&](int r, int c) {
    r -= kQuiet;
    c -= kQuiet;
    return r >= 0 && r < size && c >= 0 && c < size && (*rows)[r][c];
  };
  std::string out;
  out.reserve(static_cast<std::size_t>((drawn + 1) / 2) * (static_cast<std::size_t>(drawn) * 3 + 1));
  for (int r = 0; r < drawn; r += 2) {
    for (int c = 0; c < drawn; ++c) {
      const bool upper = dark(r, c), lower = dark(r + 1, c);
      if (!upper && !lower) {
        out += "\u2588";
      } else if (!upper) {
        out += "\u2580";
      } else if (!lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return {std::move(out), true};
}

}  // namespace molvek::cli
