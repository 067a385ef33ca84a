// The terminal QR code: versions by payload length, the field and Reed-Solomon pieces, the
// function patterns, the mask choice, the drawing's shape, and decoding by two independent
// readers (zbarimg, and jsQR through a PNG made by pngjs).
#include "cmd/molvek/cli_qr.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

int versionOf(const std::vector<std::vector<bool>>& rows) { return (static_cast<int>(rows.size()) - 17) / 4; }

std::string payloadOf(std::size_t n) {
  std::string s = "https://example.com/?q=";
  for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
  return s.substr(0, n);
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", static_cast<int>(c));
  return out;
}

TEST(QRTest, VersionTableCapacities) {
  const int want[] = {17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367, 425, 458, 520};
  const auto& specs = qrVersionsL();
  ASSERT_EQ(specs.size(), 15u);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const qrVersionSpec& s = specs[i];
    EXPECT_EQ(s.version, static_cast<int>(i) + 1);
    EXPECT_EQ(s.ByteCapacity(), want[i]) << "version " << s.version;
    EXPECT_EQ(s.DataCodewords() + (s.g1Blocks + s.g2Blocks) * s.ecPerBlock, s.totalCode) << "version " << s.version;
  }
}

TEST(QRTest, VersionByLength) {
  const std::pair<std::size_t, int> cases[] = {{1, 1},   {17, 1},   {18, 2},   {230, 9},
                                               {231, 10}, {271, 10}, {272, 11}, {520, 15}};
  for (auto [n, version] : cases) {
    auto rows = encodeQRMatrix(payloadOf(n));
    ASSERT_TRUE(rows) << n << ": " << rows.error().Message();
    EXPECT_EQ(versionOf(*rows), version) << n << " bytes";
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(4 * version + 17));
  }
  auto over = encodeQRMatrix(payloadOf(521));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "QR payload length 521 exceeds max capacity 520");
  auto empty = encodeQRMatrix("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty QR payload");
  EXPECT_EQ(renderTerminalQR(""), std::make_pair(std::string(), false));
  EXPECT_EQ(renderTerminalQR(payloadOf(521)), std::make_pair(std::string(), false));
}

TEST(QRTest, ReedSolomon) {
  // The degree-7 generator in exponent form is 0, 87, 229, 146, 149, 238, 102, 21.
  const std::vector<std::uint8_t> want = {1, 127, 122, 154, 164, 11, 68, 117};
  EXPECT_EQ(qrRSGeneratorPoly(7), want);
  // Appending the remainder gives a codeword divisible by the generator: its own remainder is 0.
  std::vector<std::uint8_t> data = {0x40, 0xd2, 0x75, 0x47, 0x76, 0x17, 0x32, 0x06, 0x27, 0x26,
                                    0x96, 0xc6, 0xc6, 0x96, 0x70, 0xec, 0x11, 0xec, 0x11};
  const std::vector<std::uint8_t> ec = qrRSComputeEC(data, 7);
  ASSERT_EQ(ec.size(), 7u);
  data.insert(data.end(), ec.begin(), ec.end());
  EXPECT_EQ(qrRSComputeEC(data, 7), std::vector<std::uint8_t>(7, 0));
}

TEST(QRTest, VersionInformationFromSeven) {
  // The version block of version 7 is 000111 110010 010100 (ISO/IEC 18004 table).
  auto v7 = encodeQRMatrix(payloadOf(140));
  ASSERT_TRUE(v7);
  ASSERT_EQ(versionOf(*v7), 7);
  const int size = static_cast<int>(v7->size());
  int bits = 0, mirrored = 0;
  for (int i = 0; i < 18; ++i) {
    bits |= (*v7)[i / 3][size - 11 + i % 3] ? 1 << i : 0;
    mirrored |= (*v7)[size - 11 + i % 3][i / 3] ? 1 << i : 0;
  }
  EXPECT_EQ(bits, 0x07C94);
  EXPECT_EQ(mirrored, 0x07C94);
  // Version 6 has no version block: those areas hold data and are not function modules.
  qrMatrix m6(41);
  m6.drawFunctionPatterns(qrVersionsL()[5]);
  qrMatrix m7(45);
  m7.drawFunctionPatterns(qrVersionsL()[6]);
  EXPECT_FALSE(m6.function[0][41 - 11]);
  EXPECT_TRUE(m7.function[0][45 - 11]);
  EXPECT_TRUE(m7.function[45 - 11][0]);
}

TEST(QRTest, MaskTieGoesToLowerNumber) {
  struct Case {
    std::vector<int> scores;
    int want;
  };
  const Case cases[] = {{{5, 5, 5, 5, 5, 5, 5, 5}, 0},
                        {{9, 4, 7, 4, 8, 8, 8, 4}, 1},
                        {{9, 9, 9, 9, 9, 9, 9, 3}, 7},
                        {{9, 9, 2, 9, 9, 2, 9, 9}, 2}};
  for (const Case& c : cases) EXPECT_EQ(qrPickMask(c.scores), c.want);
  // Applying a mask twice restores the matrix; function modules stay.
  auto rows = encodeQRMatrix("mask");
  ASSERT_TRUE(rows);
  qrMatrix m(21);
  m.drawFunctionPatterns(qrVersionsL()[0]);
  const auto before = m.modules;
  for (int mask = 0; mask < 8; ++mask) {
    m.applyMask(mask);
    m.applyMask(mask);
    EXPECT_EQ(m.modules, before) << mask;
  }
}

TEST(QRTest, PenaltyRules) {
  // A light 21 by 21 matrix: 21 rows and 21 columns of one run of 21 (19 each), 400 blocks of
  // 2 by 2 (3 each) and no dark module (balance 10 * 10).
  qrMatrix m(21);
  EXPECT_EQ(m.penaltyScore(), 42 * 19 + 400 * 3 + 100);
  // A checkerboard: no runs, no blocks, balanced to within one module.
  for (int r = 0; r < 21; ++r)
    for (int c = 0; c < 21; ++c) m.modules[r][c] = (r + c) % 2 == 0 ? 1 : 0;
  EXPECT_EQ(m.penaltyScore(), 0);
}

TEST(QRTest, DrawingShape) {
  auto [drawing, ok] = renderTerminalQR("hello");
  ASSERT_TRUE(ok);
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = drawing.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(drawing.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 13u);
  std::string full;
  for (int i = 0; i < 25; ++i) full += "\u2588";
  EXPECT_EQ(lines.front(), full);
  // The last line's upper half is the quiet zone's last row and its lower half lies outside.
  EXPECT_EQ(lines.back(), full);
  for (const auto& line : lines) {
    std::size_t chars = 0;
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(chars, 25u);
  }
  EXPECT_EQ(drawing.find('\x1b'), std::string::npos);
}

struct decoded {
  std::string zbar, jsqr;
};

decoded decodeDrawing(const testutil::TempDir& dir, const std::string& drawing) {
  const std::string txt = dir.Path() + "/qr.txt", png = dir.Path() + "/qr.png";
  EXPECT_TRUE(base::WriteFile(txt, drawing));
  decoded d;
  auto run = [](std::vector<std::string> argv, std::string& into) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = base::RunCommand(base::Background(), o, 1 << 20);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->status.Success()) << o.argv[0] << ": " << r->err;
    into = r->out;
  };
  run({"node", std::string(MOLVEK_SOURCE_DIR) + "/cmd/molvek/testdata/qr_raster.cjs", txt, png}, d.jsqr);
  run({"zbarimg", "-q", "--raw", "-Sbinary", png}, d.zbar);
  return d;
}

TEST(QRTest, ReadersDecodeThePayload) {
  testutil::TempDir dir;
  std::vector<std::string> payloads;
  for (std::size_t n : {17, 18, 106, 134, 154, 230, 231, 271, 272, 520}) payloads.push_back(payloadOf(n));
  payloads.push_back("https://accounts.feishu.cn/oauth/v1/app/registration?user_code=ABCD-1234&from=molvek&tp=molvek");
  // Multi-byte text counts with all its bytes: 3 bytes a character here, 510 in all.
  std::string cjk;
  for (int i = 0; i < 170; ++i) cjk += "\xE9\xA3\x9E";
  payloads.push_back(cjk);
  payloads.push_back("飞书 Lark ✓ émoji 🚀 " + payloadOf(40));
  std::string binary;
  for (int i = 1; i < 256; ++i) binary += static_cast<char>(i);
  payloads.push_back(binary);
  for (const std::string& p : payloads) {
    auto [drawing, ok] = renderTerminalQR(p);
    ASSERT_TRUE(ok) << p.size();
    const decoded d = decodeDrawing(dir, drawing);
    EXPECT_EQ(d.jsqr, hex(p)) << p.size() << " bytes (jsQR)";
    EXPECT_EQ(hex(d.zbar), hex(p)) << p.size() << " bytes (zbarimg)";
  }
}

}  // namespace
}  // namespace molvek::cli
