// Decoding an image file for recognition: the header judged first, then the pixels decoded into
// 8-bit BGR at the largest scale, in eighths, whose copies fit the decoded-size bound.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek_ocr {

inline constexpr std::uint64_t kMaxPagesCounted = 10000;

// What the file's header says the image is, and what decoding it takes.
struct ImageShape {
  std::uint64_t width = 0, height = 0, channels = 0, sample_bytes = 1;
  // What the decoder holds beside the image it fills, whatever the scale: a progressive or
  // multi-scan JPEG's coefficients, a TIFF's scanline or the strip or tile a band is read from,
  // a grey interlaced PNG's passes, a lossless WebP's page, or the whole image for the decoders
  // that cannot write rows into a reduced copy.
  std::uint64_t decoder_buffer = 0;
  // The decoder writes the page's rows into the reduced copy (JPEG, PNG, TIFF, WebP); BMP is
  // decoded whole first.
  bool by_rows = false;
  // The JPEG decoder keeps every coefficient of the image (progressive or multi-scan).
  bool coefficients = false;
  // The pages the file holds (a TIFF may hold several, counted up to kMaxPagesCounted); only the
  // first is decoded.
  std::uint64_t pages = 1;
  // Bytes the decoder holds beside the reduced copy for each of its pixels (an interlaced colour
  // PNG's passes summed at the reduced scale, a WebP with transparency decoded to BGRA first).
  std::uint64_t reduced_extra = 0;
  // A TIFF read a scanline at a time (a row codec, pixels the worker converts itself); the
  // others go through libtiff's RGBA reader in bands.
  bool tiff_scanlines = false;
  // What decoder_buffer is, as a refusal names it.
  std::string held;

  // The most memory the page's pixels take at once when read at eighths/8 of its size: the
  // decoder's buffer and its output, then the BGR image and the upright copy made beside it
  // (a pixel of the reduced page becomes six bytes).
  std::uint64_t BytesAt(int eighths) const;
  std::uint64_t Bytes() const { return BytesAt(8); }
};

// The side of a page read at eighths/8 of `side`, as the JPEG decoder rounds it.
inline int ScaledSide(std::uint64_t side, int eighths) {
  return static_cast<int>((side * static_cast<std::uint64_t>(eighths) + 7) / 8);
}

// Nothing when the header cannot be read; a text naming the fault in `fault` when the header
// is readable but refused (a TIFF naming a size tag twice).
std::optional<ImageShape> HeaderShape(const std::vector<unsigned char>& data, std::string_view ext,
                                      std::string* fault);

// Decodes `data` as the format `ext` names into `out`, BGR at `eighths`/8 of its size; the
// decoder's own reading of the header must agree with `shape`. False on failure, with the
// decoder's text in `error` when it gave one.
bool DecodeScaled(const std::vector<unsigned char>& data, std::string_view ext, const ImageShape& shape, int eighths,
                  cv::Mat& out, std::string& error);

}  // namespace molvek_ocr
