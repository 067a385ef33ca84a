// The image decoders on any bytes: the first byte picks the format, the rest is the file. Each
// input is judged by its header as the worker judges it, and decoded at the scale the bound
// allows; nothing may read past the data or hold more than the bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"
#include "lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const kFormats[] = {"png", "jpg", "tiff", "bmp", "webp"};
  const char pick = static_cast<char>(data[0]);
  std::string ext = pick == 'p' ? "png" : pick == 'j' ? "jpg" : pick == 't' ? "tiff" : pick == 'b' ? "bmp"
                    : pick == 'w' ? "webp" : kFormats[data[0] % 5];
  std::vector<unsigned char> file(data + 1, data + size);
  std::string fault;
  std::optional<molvek_ocr::ImageShape> shape = molvek_ocr::HeaderShape(file, ext, &fault);
  if (!shape || shape->width == 0 || shape->height == 0) return 0;
  int eighths = 8;
  while (eighths > 2 && shape->BytesAt(eighths) > molvek_ocr::kMaxDecodedBytes) --eighths;
  if (shape->BytesAt(eighths) > molvek_ocr::kMaxDecodedBytes) return 0;
  cv::Mat out;
  std::string error;
  (void)molvek_ocr::DecodeScaled(file, ext, *shape, eighths, out, error);
  return 0;
}
