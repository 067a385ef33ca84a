// The terminal QR code: a byte-mode, level-L encoder for versions 1 to 15 and a renderer that
// packs two module rows into one line of half-block characters.
//
//   auto [drawing, ok] = renderTerminalQR("https://example.com/x");
//   if (ok) writeTo(err, "\n" + drawing);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::cli {

struct qrVersionSpec {
  int version;
  int totalCode;
  int ecPerBlock;
  int g1Blocks, g1Data;
  int g2Blocks, g2Data;
  std::vector<int> align;

  int DataCodewords() const { return g1Blocks * g1Data + g2Blocks * g2Data; }
  // Payload bytes that fit: the count field takes 8 bits up to version 9, 16 bits beyond.
  int ByteCapacity() const { return (DataCodewords() * 8 - (version <= 9 ? 12 : 20)) / 8; }
};

// Level L of versions 1 to 15, in version order.
const std::vector<qrVersionSpec>& qrVersionsL();

struct qrMatrix {
  int size = 0;
  // Byte flags rather than packed bits: the eight mask trials read every module many times.
  std::vector<std::vector<std::uint8_t>> modules;
  std::vector<std::vector<std::uint8_t>> function;

  explicit qrMatrix(int size);
  void set(int r, int c, bool dark);  // also marks the module as function
  void drawFinder(int r, int c);
  void drawAlignment(int r, int c);
  void drawFunctionPatterns(const qrVersionSpec& spec);
  void placeCodewords(std::span<const std::uint8_t> codewords);
  void applyMask(int mask);
  void drawFormatInfo(int mask);
  int penaltyScore() const;
};

bool qrMaskBit(int mask, int r, int c);
std::vector<std::uint8_t> qrRSGeneratorPoly(int degree);
std::vector<std::uint8_t> qrRSComputeEC(std::span<const std::uint8_t> data, int count);
// The first of the lowest scores: a later mask wins only with a strictly lower score.
int qrPickMask(std::span<const int> scores);

// Rows of module flags (true is dark).
base::Result<std::vector<std::vector<bool>>> encodeQRMatrix(std::string_view text);
// The drawing with a two-module quiet zone; an empty text and false when it cannot be encoded.
std::pair<std::string, bool> renderTerminalQR(std::string_view text);

}  // namespace molvek::cli
