#include "decode.h"

// libjpeg's header needs the standard types declared first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace molvek_ocr {
namespace {

using u128 = unsigned __int128;

std::uint64_t Clamp64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

std::uint32_t Be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t Be32(const unsigned char* p) { return (Be16(p) << 16) | Be16(p + 2); }
std::uint32_t Le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t Le32(const unsigned char* p) { return (Le16(p + 2) << 16) | Le16(p); }

// Input rows of the page go through a band this many rows high, a multiple of 8, so that each
// full band becomes a whole number of the reduced page's rows.
constexpr int kBandRows = 64;

// The most libpng allocates for one chunk it keeps (text, profiles, unknown chunks): a file
// naming a huge chunk length is refused at it instead of allocating it.
constexpr std::size_t kPngChunkMax = 8u << 20;

// Grey, with or without alpha, by the header's colour type.
bool PngGrey(const std::vector<unsigned char>& d) { return d[25] == 0 || d[25] == 4; }

// An ancillary chunk whose length runs past the end of the file is refused here, before libpng,
// which would allocate (and clear) that length for a text chunk before finding the data missing.
// The critical chunks libpng reads as a stream, or at a size of its own; a page cut short in its
// image data fails as it did.
bool PngChunksInFile(const std::vector<unsigned char>& d, std::string* fault) {
  std::size_t at = 8;
  while (at + 8 <= d.size()) {
    const std::uint64_t length = Be32(&d[at]);
    const unsigned char* type = &d[at + 4];
    const bool ancillary = (type[0] & 0x20) != 0;
    if (length + 12 > d.size() - at) {
      if (!ancillary) return true;
      if (fault != nullptr) {
        const bool named = std::all_of(type, type + 4, [](unsigned char c) { return std::isalpha(c) != 0; });
        *fault = (named ? "the " + std::string(reinterpret_cast<const char*>(type), 4) + " chunk" : std::string("a chunk")) +
                 " names " + std::to_string(length) + " bytes, past the end of the file";
      }
      return false;
    }
    if (std::memcmp(type, "IEND", 4) == 0) break;
    at += 12 + length;
  }
  return true;
}

std::optional<ImageShape> PngShape(const std::vector<unsigned char>& d, std::string* fault) {
  if (d.size() < 29 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  if (!PngChunksInFile(d, fault)) return std::nullopt;
  ImageShape s{Be32(&d[16]), Be32(&d[20]), 4, d[24] == 16 ? 2u : 1u};
  // Grey decodes to one channel and colour to three; alpha and palettes may take four.
  if (d[25] == 0) s.channels = 1;
  if (d[25] == 2) s.channels = 3;
  s.by_rows = true;
  // A row as the decoder unpacks it, and the band rows are gathered in; an interlaced image
  // is put together from its passes in a whole page, of two bytes a pixel when grey (its
  // transparency may add one), four otherwise.
  const u128 row = u128{s.width} * 4 * s.sample_bytes;
  u128 buffer = row + u128{s.width} * 3 * kBandRows + kPngChunkMax;
  if (d[28] != 0 && PngGrey(d)) {
    buffer += u128{s.width} * s.height * 2;
    s.held = "the passes of an interlaced page, put together whole";
  } else if (d[28] != 0) {
    // A colour page's passes are summed at the reduced scale, sixteen bits a channel.
    s.reduced_extra = 6;
  }
  s.decoder_buffer = Clamp64(buffer);
  return s;
}

// A JPEG segment: its marker, where the marker stands and the length that follows it.
struct JpegSegment {
  unsigned char marker;
  std::size_t at, length;
};

// The segment at or after `i`, past fill bytes and the markers that stand alone; nothing at the
// end of the data or where no marker stands.
std::optional<JpegSegment> NextJpegSegment(const std::vector<unsigned char>& d, std::size_t i) {
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return std::nullopt;
    unsigned char marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    return JpegSegment{marker, i, Be16(&d[i + 2])};
  }
  return std::nullopt;
}

// The number of components the first scan at or after `i` carries; 0 when none is found.
std::size_t FirstScanComponents(const std::vector<unsigned char>& d, std::size_t i) {
  for (auto seg = NextJpegSegment(d, i); seg; seg = NextJpegSegment(d, seg->at + 2 + seg->length)) {
    if (seg->marker == 0xD9) return 0;
    if (seg->marker == 0xDA) return seg->at + 4 < d.size() && seg->length >= 3 ? d[seg->at + 4] : 0;
    if (seg->length < 2) return 0;
  }
  return 0;
}

std::optional<ImageShape> JpegShape(const std::vector<unsigned char>& d) {
  for (auto seg = NextJpegSegment(d, 2); seg; seg = NextJpegSegment(d, seg->at + 2 + seg->length)) {
    const unsigned char marker = seg->marker;
    const std::size_t i = seg->at, length = seg->length;
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any frame header
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 10 > d.size() || length < 8) return std::nullopt;
      const std::size_t components = d[i + 9];
      if (components == 0 || length < 8 + 3 * components || i + 10 + 3 * components > d.size()) return std::nullopt;
      ImageShape s{Be16(&d[i + 7]), Be16(&d[i + 5]), std::max<std::uint64_t>(components, 3), 1};
      s.by_rows = true;
      // A progressive image, or one whose first scan leaves components out, is decoded through a
      // buffer of all its coefficients at the image's full size, whatever the output's scale: two
      // bytes for each of a block's 64, per component, in whole units of the largest sampling.
      std::uint64_t h_max = 1, v_max = 1;
      for (std::size_t k = 0; k < components; ++k) {
        h_max = std::max<std::uint64_t>(h_max, d[i + 11 + 3 * k] >> 4);
        v_max = std::max<std::uint64_t>(v_max, d[i + 11 + 3 * k] & 0x0F);
      }
      std::uint64_t coefficients = 0;
      for (std::size_t k = 0; k < components; ++k) {
        const std::uint64_t h = d[i + 11 + 3 * k] >> 4, v = d[i + 11 + 3 * k] & 0x0F;
        coefficients += (s.width + 8 * h_max - 1) / (8 * h_max) * h * ((s.height + 8 * v_max - 1) / (8 * v_max) * v) * 128;
      }
      const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      if (progressive || FirstScanComponents(d, i + 2 + length) != components) {
        s.decoder_buffer = coefficients;
        s.coefficients = true;
        s.held = std::string(progressive ? "a progressive" : "a multi-scan") +
                 " JPEG's coefficient buffer for the whole page";
      }
      // A four-component image comes out of the decoder one row at a time before it is BGR.
      if (components == 4) s.decoder_buffer += s.width * 4;
      return s;
    }
    if (length < 2) return std::nullopt;
  }
  return std::nullopt;
}

// The decoders that fill the whole page before it can be reduced: what they decode into is their
// buffer.
ImageShape WholeShape(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  ImageShape s{width, height, channels, 1};
  s.decoder_buffer = Clamp64(u128{width} * height * channels);
  s.held = "the whole page its decoder fills before reducing it";
  return s;
}

std::optional<ImageShape> BmpShape(const std::vector<unsigned char>& d) {
  if (d.size() < 26) return std::nullopt;
  std::uint32_t header = Le32(&d[14]);
  if (header == 12) return WholeShape(Le16(&d[18]), Le16(&d[20]), 3);
  if (header < 40 || d.size() < 30) return std::nullopt;
  auto height = static_cast<std::int32_t>(Le32(&d[22]));
  std::uint64_t rows = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                  : static_cast<std::uint64_t>(height);
  return WholeShape(Le32(&d[18]), rows, Le16(&d[28]) == 32 ? 4u : 3u);
}

// libwebp reads its own header; a lossy page is decoded a row of blocks at a time straight into
// the reduced copy (its transparency, kept in a plane of its own, whole), a lossless one into a
// whole page of four bytes a pixel first.
std::optional<ImageShape> WebpShape(const std::vector<unsigned char>& d) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(d.data(), d.size(), &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0) return std::nullopt;
  const auto w = static_cast<std::uint64_t>(f.width), h = static_cast<std::uint64_t>(f.height);
  if (f.has_animation) {
    ImageShape s = WholeShape(w, h, 4);
    s.held = "an animated WebP, whose frames are decoded whole";
    return s;
  }
  ImageShape s{w, h, 4, 1};
  s.by_rows = true;
  u128 buffer = u128{w} * 4 * kBandRows;
  if (f.format == 2) {
    buffer += u128{w} * h * 4;
    s.held = "a lossless WebP's whole page, which its decoder keeps";
  } else if (f.has_alpha) {
    buffer += u128{w} * h;
  }
  if (f.has_alpha) s.reduced_extra = 4;
  s.decoder_buffer = Clamp64(buffer);
  return s;
}

// The tags that size a TIFF page, and the names a refusal gives them.
struct SizeTag {
  std::uint32_t tag;
  const char* name;
};
constexpr SizeTag kSizeTags[] = {{256, "ImageWidth"},     {257, "ImageLength"}, {258, "BitsPerSample"},
                                 {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {322, "TileWidth"},
                                 {323, "TileLength"},      {259, "Compression"}, {262, "PhotometricInterpretation"},
                                 {284, "PlanarConfiguration"}, {273, "StripOffsets"}, {279, "StripByteCounts"},
                                 {324, "TileOffsets"},     {325, "TileByteCounts"}};

// The codecs libtiff decodes a row at a time: none, the CCITT ones, LZW, deflate and PackBits.
bool RowCodec(std::uint64_t compression) {
  switch (compression) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 32946: case 32773:
      return true;
    default:
      return false;
  }
}

// The pixels the worker turns into BGR itself, a scanline at a time: grey and bilevel (with or
// without alpha), palette, and RGB (with or without alpha), unsigned, chunky, in any orientation
// (the reduced page is turned upright after).
bool ScanlinePixels(std::uint64_t photometric, std::uint64_t bits, std::uint64_t samples, std::uint64_t format,
                    std::uint64_t planar) {
  if (format != 1 || planar != 1) return false;
  if (photometric == 0 || photometric == 1) return (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16) && samples <= 2;
  if (photometric == 3) return (bits == 1 || bits == 2 || bits == 4 || bits == 8) && samples == 1;
  if (photometric == 2) return (bits == 8 || bits == 16) && (samples == 3 || samples == 4);
  return false;
}

std::optional<ImageShape> TiffShape(const std::vector<unsigned char>& d, std::string* fault) {
  if (d.size() < 8) return std::nullopt;
  bool le = d[0] == 'I';
  auto u16 = [&](std::size_t at) { return le ? Le16(&d[at]) : Be16(&d[at]); };
  auto u32 = [&](std::size_t at) { return le ? Le32(&d[at]) : Be32(&d[at]); };
  auto refuse = [&](std::string why) {
    if (fault != nullptr) *fault = std::move(why);
    return std::nullopt;
  };
  std::size_t ifd = u32(4);
  if (ifd + 2 > d.size()) return std::nullopt;
  std::size_t count = u16(ifd);
  ImageShape s{0, 0, 1, 1};
  s.by_rows = true;
  std::uint64_t bits = 1, compression = 1, photometric = 1, planar = 1, format = 1, fill = 1;
  // The bound must count what the decoder makes: a tag that sizes the image named twice could
  // be read one way here and another way there, so such a header is refused.
  constexpr int kTags = static_cast<int>(std::size(kSizeTags));
  bool seen[kTags] = {};
  // Without a strip height the whole image is one strip.
  std::uint64_t strip_rows = UINT32_MAX, tile_width = 0, tile_length = 0;
  // Where each strip's or tile's data lies: the entries of the offsets and byte counts.
  struct Array {
    std::uint64_t type = 0, n = 0, at = 0;  // at: the entry, whose values may sit in it
  } offsets, byte_counts;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t e = ifd + 2 + 12 * k;
    if (e + 12 > d.size()) return std::nullopt;
    std::uint32_t tag = u16(e), type = u16(e + 2);
    const int slot = static_cast<int>(
        std::find_if(std::begin(kSizeTags), std::end(kSizeTags), [&](const SizeTag& t) { return t.tag == tag; }) -
        std::begin(kSizeTags));
    if (slot < kTags) {
      if (seen[slot]) {
        return refuse(std::string("the header names ") + kSizeTags[slot].name + " (tag " + std::to_string(tag) +
                      ") twice");
      }
      seen[slot] = true;
    }
    // SHORT values sit in the entry's first two bytes, LONG values fill it.
    std::uint64_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 258 && type == 3 && u32(e + 4) > 2) {
      std::size_t at = u32(e + 8);
      value = at + 2 <= d.size() ? u16(at) : 16;
    }
    if (tag == 256) s.width = value;
    if (tag == 257) s.height = value;
    if (tag == 258) bits = value;
    if (tag == 259) compression = value;
    if (tag == 262) photometric = value;
    if (tag == 266) fill = value;
    if (tag == 277) s.channels = value;
    if (tag == 278) strip_rows = value;
    if (tag == 284) planar = value;
    if (tag == 322) tile_width = value;
    if (tag == 323) tile_length = value;
    if (tag == 339) format = value;
    if (tag == 273 || tag == 324) offsets = {type, u32(e + 4), e};
    if (tag == 279 || tag == 325) byte_counts = {type, u32(e + 4), e};
  }
  const std::uint64_t samples = std::max<std::uint64_t>(s.channels, 1);
  s.channels = std::max<std::uint64_t>(samples, 3);
  s.sample_bytes = std::max<std::uint64_t>((bits + 7) / 8, 1);
  const bool tiled = tile_width != 0 || tile_length != 0;
  // Each strip or tile the page needs is in the file: a small file that claims a huge page of
  // many pieces is refused before any is decoded.
  if (s.width != 0 && s.height != 0) {
    const std::uint64_t across = tiled ? (s.width + std::max<std::uint64_t>(tile_width, 1) - 1) / std::max<std::uint64_t>(tile_width, 1) : 1;
    const std::uint64_t rows = tiled ? std::max<std::uint64_t>(tile_length, 1) : std::clamp<std::uint64_t>(strip_rows, 1, s.height);
    const u128 pieces = u128{across} * ((s.height + rows - 1) / rows) * (planar == 2 ? samples : 1);
    const char* piece = tiled ? "tile" : "strip";
    if (offsets.n != pieces || byte_counts.n != pieces) {
      return refuse("the page needs " + std::to_string(static_cast<std::uint64_t>(std::min<u128>(pieces, UINT64_MAX))) + " " +
                    piece + (pieces == 1 ? "" : "s") + ", the header places " +
                    std::to_string(std::min(offsets.n, byte_counts.n)));
    }
    const std::uint64_t width_of = [](std::uint64_t type) -> std::uint64_t { return type == 3 ? 2 : 4; }(offsets.type);
    const std::uint64_t width_bc = byte_counts.type == 3 ? 2 : 4;
    auto value_at = [&](const Array& a, std::uint64_t w, std::uint64_t i) -> std::optional<std::uint64_t> {
      const std::uint64_t at = a.n * w <= 4 ? a.at + 8 + i * w : u32(a.at + 8) + i * w;
      if (at + w > d.size()) return std::nullopt;
      return w == 2 ? u16(at) : u32(at);
    };
    for (std::uint64_t i = 0; i < pieces; ++i) {
      const auto at = value_at(offsets, width_of, i), n = value_at(byte_counts, width_bc, i);
      if (!at || !n) return refuse(std::string("the places of the page's ") + piece + "s lie past the end of the file");
      if (*n == 0 || *at > d.size() || *n > d.size() - *at) {
        return refuse(std::string("the data of ") + piece + " " + std::to_string(i + 1) + " lies past the end of the file");
      }
    }
  }
  const u128 scanline = (u128{s.width} * samples * bits + 7) / 8;
  const u128 band = u128{s.width} * 3 * kBandRows;
  if (!tiled && RowCodec(compression) && ScanlinePixels(photometric, bits, samples, format, planar)) {
    // One scanline as stored, then the band of rows the reduction gathers; bits stored in the
    // reverse order are copied out of the file first.
    s.tiff_scanlines = true;
    s.decoder_buffer = Clamp64(scanline + band + (fill == 2 ? d.size() : 0));
    s.held = "a scanline";
  } else {
    // libtiff's RGBA reader, a band at a time: it decodes the strip (up to the band), or each
    // tile the band crosses, as it is stored, and fills the band four bytes a pixel.
    const std::uint64_t tw = std::max<std::uint64_t>(tile_width, 1), tl = std::max<std::uint64_t>(tile_length, 1);
    const u128 piece = tiled ? u128{tl} * tw * samples * s.sample_bytes : u128{std::min(strip_rows, s.height)} * scanline;
    const u128 across = tiled ? u128{(s.width + tw - 1) / tw * tw} : u128{s.width};
    s.decoder_buffer = Clamp64(piece + across * 4 * kBandRows + band + (fill == 2 ? d.size() : 0));
    s.held = tiled ? "a tile of " + std::to_string(tile_width) + "x" + std::to_string(tile_length) + " pixels as stored"
                   : "a strip of " + std::to_string(std::min(strip_rows, s.height)) + " rows as stored";
  }
  // The pages after the first: each a directory of its own, chained from the one before. The
  // count stops at a chain that comes back on itself, and at kMaxPagesCounted.
  std::unordered_set<std::size_t> seen_at{ifd};
  std::size_t next = ifd + 2 + 12 * count;
  while (next + 4 <= d.size() && s.pages < kMaxPagesCounted) {
    const std::size_t at = u32(next);
    if (at == 0 || at + 2 > d.size() || !seen_at.insert(at).second) break;
    ++s.pages;
    next = at + 2 + 12 * static_cast<std::size_t>(u16(at));
  }
  return s;
}

// Gathers the page's BGR rows, full width, and writes them into the reduced copy: each full band
// of kBandRows rows becomes kBandRows * eighths / 8 rows of it.
class RowReducer {
 public:
  RowReducer(int width, int height, int eighths, cv::Mat& out) : eighths_(eighths), out_(out) {
    out_.create(ScaledSide(static_cast<std::uint64_t>(height), eighths),
                ScaledSide(static_cast<std::uint64_t>(width), eighths), CV_8UC3);
    if (eighths_ < 8) band_.create(kBandRows, width, CV_8UC3);
  }
  // Where the next row of the page goes.
  unsigned char* Row() { return eighths_ == 8 ? out_.ptr(std::min(next_, out_.rows - 1)) : band_.ptr(filled_); }
  void Done() {
    if (eighths_ == 8) {
      ++next_;
    } else if (++filled_ == kBandRows) {
      Flush();
    }
  }
  void Finish() {
    if (eighths_ < 8 && filled_ > 0) Flush();
  }

 private:
  void Flush() {
    int rows = filled_ == kBandRows ? kBandRows * eighths_ / 8 : out_.rows - next_;
    rows = std::min(rows, out_.rows - next_);
    if (rows > 0) {
      cv::Mat dst = out_.rowRange(next_, next_ + rows);
      cv::resize(band_.rowRange(0, filled_), dst, dst.size(), 0, 0, cv::INTER_AREA);
      next_ += rows;
    }
    filled_ = 0;
  }

  int eighths_;
  cv::Mat& out_;
  cv::Mat band_;
  int filled_ = 0, next_ = 0;
};

// Transparent parts laid over white, as a page would show them.
void OverWhite(const unsigned char* bgra, unsigned char* bgr, int width) {
  for (int x = 0; x < width; ++x, bgra += 4, bgr += 3) {
    const int a = bgra[3];
    for (int c = 0; c < 3; ++c) bgr[c] = static_cast<unsigned char>((bgra[c] * a + 255 * (255 - a) + 127) / 255);
  }
}

// ---- JPEG: libjpeg scales the page while it decodes it.

struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JpegExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1); }
// Warnings about damaged data leave the rest of the page readable.
void JpegMessage(j_common_ptr, int) {}

// What one decoding works with; made before the decoder may jump back out of it.
struct JpegJob {
  const std::vector<unsigned char>* data;
  const ImageShape* shape;
  int eighths;
  cv::Mat* out;
  std::vector<unsigned char>* cmyk;
};

// Reads the page into the job's output; the decoder leaves it by JpegExit on a fault.
bool JpegRows(jpeg_decompress_struct* cinfo, const JpegJob& job) {
  const ImageShape& shape = *job.shape;
  cv::Mat& out = *job.out;
  // The coefficient buffer may not grow past what the bound counted for it.
  cinfo->mem->max_memory_to_use =
      static_cast<long>(std::min<std::uint64_t>(shape.decoder_buffer + (32u << 20), LONG_MAX));
  jpeg_mem_src(cinfo, job.data->data(), static_cast<unsigned long>(job.data->size()));
  jpeg_read_header(cinfo, TRUE);
  const bool four = cinfo->num_components == 4;
  // The decoder's own reading of the header is the one that was counted.
  if (cinfo->image_width != shape.width || cinfo->image_height != shape.height ||
      (jpeg_has_multiple_scans(cinfo) && !shape.coefficients))
    return false;
  cinfo->out_color_space = four ? JCS_CMYK : JCS_EXT_BGR;
  cinfo->scale_num = static_cast<unsigned>(job.eighths);
  cinfo->scale_denom = 8;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != static_cast<JDIMENSION>(out.cols) ||
      cinfo->output_height != static_cast<JDIMENSION>(out.rows))
    return false;
  unsigned char* cmyk = job.cmyk->data();
  while (cinfo->output_scanline < cinfo->output_height) {
    unsigned char* dst = out.ptr(static_cast<int>(cinfo->output_scanline));
    JSAMPROW row = four ? cmyk : dst;
    jpeg_read_scanlines(cinfo, &row, 1);
    if (!four) continue;
    for (int x = 0; x < out.cols; ++x) {
      // Four-component JPEGs are stored inverted, as Adobe's programs write them.
      const int c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
      dst[3 * x] = static_cast<unsigned char>(k - ((255 - y) * k >> 8));
      dst[3 * x + 1] = static_cast<unsigned char>(k - ((255 - m) * k >> 8));
      dst[3 * x + 2] = static_cast<unsigned char>(k - ((255 - c) * k >> 8));
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// The jump target is a frame of its own that keeps nothing in its locals.
bool JpegRun(jpeg_decompress_struct* cinfo, JpegFailure* failure, const JpegJob& job) {
  if (setjmp(failure->jump)) return false;
  return JpegRows(cinfo, job);
}

// The Orientation of the Exif block (a TIFF header and its first IFD) at d[tiff, end), in the
// values of the TIFF tag it is; top-left when it names none of the eight.
std::uint16_t ExifOrientation(const std::vector<unsigned char>& d, std::size_t tiff, std::size_t end) {
  end = std::min(end, d.size());
  if (tiff > end || end - tiff < 8) return ORIENTATION_TOPLEFT;
  const bool le = d[tiff] == 'I' && d[tiff + 1] == 'I';
  if (!le && !(d[tiff] == 'M' && d[tiff + 1] == 'M')) return ORIENTATION_TOPLEFT;
  auto u16 = [&](std::size_t at) { return le ? Le16(&d[at]) : Be16(&d[at]); };
  const std::uint32_t first = le ? Le32(&d[tiff + 4]) : Be32(&d[tiff + 4]);
  if (first > end - tiff || end - tiff - first < 2) return ORIENTATION_TOPLEFT;
  const std::size_t ifd = tiff + first;
  const std::size_t entries = std::min<std::size_t>(u16(ifd), (end - ifd - 2) / 12);
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t e = ifd + 2 + 12 * k;
    if (u16(e) != 0x0112 || u16(e + 2) != 3) continue;  // Orientation, a SHORT
    const std::uint32_t v = u16(e + 8);
    return v >= ORIENTATION_TOPLEFT && v <= ORIENTATION_LEFTBOT ? static_cast<std::uint16_t>(v) : ORIENTATION_TOPLEFT;
  }
  return ORIENTATION_TOPLEFT;
}

// The Orientation its Exif block (APP1) gives the page; top-left when it has none.
std::uint16_t JpegOrientation(const std::vector<unsigned char>& d) {
  for (auto seg = NextJpegSegment(d, 2); seg; seg = NextJpegSegment(d, seg->at + 2 + seg->length)) {
    if (seg->marker == 0xDA || seg->marker == 0xD9 || seg->length < 2) break;
    if (seg->marker != 0xE1) continue;
    const std::size_t end = std::min(d.size(), seg->at + 2 + seg->length);
    const std::size_t tiff = seg->at + 10;  // past the marker, the length and "Exif\0\0"
    if (tiff + 8 > end || std::memcmp(&d[seg->at + 4], "Exif\0\0", 6) != 0) continue;
    return ExifOrientation(d, tiff, end);
  }
  return ORIENTATION_TOPLEFT;
}

// The Orientation of a PNG's eXIf chunk, which phones write as JPEGs' Exif (the TIFF header,
// after "Exif\0\0" when a writer put JPEG's prefix in); top-left when it has none. The chunk
// stands before the pixels or after them (ImageMagick writes it there), so every chunk up to IEND
// is looked at, by its length alone.
std::uint16_t PngOrientation(const std::vector<unsigned char>& d) {
  for (std::size_t at = 8; at + 12 <= d.size();) {
    const std::uint64_t length = Be32(&d[at]);
    const std::size_t data = at + 8;
    if (length > d.size() - data) break;
    if (std::memcmp(&d[at + 4], "IEND", 4) == 0) break;
    if (std::memcmp(&d[at + 4], "eXIf", 4) == 0) {
      const bool prefixed = length >= 6 && std::memcmp(&d[data], "Exif\0\0", 6) == 0;
      return ExifOrientation(d, data + (prefixed ? 6 : 0), data + length);
    }
    at = data + length + 4;  // past the chunk's CRC
  }
  return ORIENTATION_TOPLEFT;
}

// The Orientation of an extended WebP's EXIF chunk (the TIFF header, after "Exif\0\0" when a
// writer put JPEG's prefix in); top-left when it has none.
std::uint16_t WebpOrientation(const std::vector<unsigned char>& d) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(&d[8], "WEBP", 4) != 0)
    return ORIENTATION_TOPLEFT;
  for (std::size_t at = 12; at + 8 <= d.size();) {
    const std::uint64_t length = Le32(&d[at + 4]);
    std::size_t data = at + 8;
    if (length > d.size() - data) break;
    if (std::memcmp(&d[at], "EXIF", 4) == 0) {
      if (length >= 6 && std::memcmp(&d[data], "Exif\0\0", 6) == 0) data += 6;
      return ExifOrientation(d, data, at + 8 + length);
    }
    at = data + length + (length & 1);  // chunks are padded to an even size
  }
  return ORIENTATION_TOPLEFT;
}

void MakeUpright(cv::Mat& page, std::uint16_t orientation);

bool DecodeJpeg(const std::vector<unsigned char>& data, const ImageShape& shape, int eighths, cv::Mat& out) {
  out.create(ScaledSide(shape.height, eighths), ScaledSide(shape.width, eighths), CV_8UC3);
  std::vector<unsigned char> cmyk(static_cast<std::size_t>(shape.width) * 4);
  jpeg_decompress_struct cinfo;
  JpegFailure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = JpegExit;
  failure.mgr.emit_message = JpegMessage;
  jpeg_create_decompress(&cinfo);
  const bool ok = JpegRun(&cinfo, &failure, JpegJob{&data, &shape, eighths, &out, &cmyk});
  jpeg_destroy_decompress(&cinfo);
  // A camera stores the page as its sensor saw it and says in Exif how to turn it.
  if (ok) MakeUpright(out, JpegOrientation(data));
  return ok;
}

// ---- PNG: libpng gives the page a row at a time.

struct PngSource {
  const unsigned char* data;
  std::size_t size, at;
};

void PngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->at) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, length);
  src->at += length;
}
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

struct PngJob {
  const ImageShape* shape;
  bool grey_passes;  // an interlaced grey page keeps its passes grey
  RowReducer* reducer;
  std::vector<unsigned char>* row;
  cv::Mat* whole;  // an interlaced grey page's passes come together here
  int eighths;
  cv::Mat* out;  // an interlaced colour page's passes are summed at its size
};

// For each side of the reduced page, how many of the page's pixels fall in each of its pixels.
std::vector<int> CellCounts(int side, int reduced, int eighths) {
  std::vector<int> n(static_cast<std::size_t>(reduced), 0);
  for (int i = 0; i < side; ++i) ++n[static_cast<std::size_t>(i * eighths / 8)];
  return n;
}

// Reads an interlaced colour page pass by pass, each pixel added into its cell of the reduced
// page, which then takes the mean: the passes are never put together at full size.
bool PngPassesReduced(png_structp png, const PngJob& job, int channels) {
  const int width = static_cast<int>(job.shape->width), height = static_cast<int>(job.shape->height);
  cv::Mat& out = *job.out;
  out.create(ScaledSide(job.shape->height, job.eighths), ScaledSide(job.shape->width, job.eighths), CV_8UC3);
  cv::Mat sums(out.rows, out.cols, CV_16UC3, cv::Scalar::all(0));
  std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * 3);
  for (int pass = 0; pass < 7; ++pass) {
    const int cols = static_cast<int>(PNG_PASS_COLS(static_cast<png_uint_32>(width), pass));
    const int rows = static_cast<int>(PNG_PASS_ROWS(static_cast<png_uint_32>(height), pass));
    if (cols == 0 || rows == 0) continue;
    for (int j = 0; j < rows; ++j) {
      png_read_row(png, job.row->data(), nullptr);
      const unsigned char* px = job.row->data();
      if (channels == 4) {
        OverWhite(px, bgr.data(), cols);
        px = bgr.data();
      }
      const int y = static_cast<int>(PNG_ROW_FROM_PASS_ROW(static_cast<png_uint_32>(j), pass));
      auto* cell = sums.ptr<std::uint16_t>(y * job.eighths / 8);
      for (int i = 0; i < cols; ++i) {
        const int x = static_cast<int>(PNG_COL_FROM_PASS_COL(static_cast<png_uint_32>(i), pass));
        std::uint16_t* c = cell + 3 * (x * job.eighths / 8);
        for (int k = 0; k < 3; ++k) c[k] = static_cast<std::uint16_t>(c[k] + px[3 * i + k]);
      }
    }
  }
  const std::vector<int> nx = CellCounts(width, out.cols, job.eighths), ny = CellCounts(height, out.rows, job.eighths);
  for (int ry = 0; ry < out.rows; ++ry) {
    const std::uint16_t* c = sums.ptr<std::uint16_t>(ry);
    unsigned char* dst = out.ptr(ry);
    for (int rx = 0; rx < out.cols; ++rx) {
      const int n = std::max(1, nx[static_cast<std::size_t>(rx)] * ny[static_cast<std::size_t>(ry)]);
      for (int k = 0; k < 3; ++k) dst[3 * rx + k] = static_cast<unsigned char>((c[3 * rx + k] + n / 2) / n);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

bool PngRows(png_structp png, png_infop info, const PngJob& job) {
  const int width = static_cast<int>(job.shape->width), height = static_cast<int>(job.shape->height);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != job.shape->width || png_get_image_height(png, info) != job.shape->height)
    return false;
  // Eight-bit BGR or BGRA, whatever the file holds.
  png_set_expand(png);
  png_set_scale_16(png);
  if (!job.grey_passes) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  const bool summed = job.out != nullptr;
  const int passes = summed ? 1 : png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  if (png_get_rowbytes(png, info) > job.row->size()) return false;
  if (summed) {
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_ADAM7 || channels < 3) return false;
    return PngPassesReduced(png, job, channels);
  }
  if (passes > 1 && (job.whole->empty() || static_cast<std::size_t>(channels) > job.whole->elemSize())) return false;
  if (passes == 1 && channels < 3) return false;
  RowReducer& reducer = *job.reducer;
  auto deliver = [&](const unsigned char* pixels) {
    unsigned char* dst = reducer.Row();
    if (channels == 4) {
      OverWhite(pixels, dst, width);
    } else if (channels == 3) {
      std::memcpy(dst, pixels, static_cast<std::size_t>(width) * 3);
    } else {
      for (int x = 0; x < width; ++x) {
        const int g = pixels[x * channels], a = channels == 2 ? pixels[x * 2 + 1] : 255;
        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = static_cast<unsigned char>((g * a + 255 * (255 - a) + 127) / 255);
      }
    }
    reducer.Done();
  };
  if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass)
      for (int y = 0; y < height; ++y) png_read_row(png, job.whole->ptr(y), nullptr);
    for (int y = 0; y < height; ++y) deliver(job.whole->ptr(y));
  } else {
    for (int y = 0; y < height; ++y) {
      png_read_row(png, job.row->data(), nullptr);
      deliver(job.row->data());
    }
  }
  reducer.Finish();
  png_read_end(png, nullptr);
  return true;
}

bool PngRun(png_structp png, png_infop info, const PngJob& job) {
  if (setjmp(png_jmpbuf(png))) return false;
  return PngRows(png, info, job);
}

bool DecodePng(const std::vector<unsigned char>& data, const ImageShape& shape, int eighths, cv::Mat& out) {
  const int width = static_cast<int>(shape.width), height = static_cast<int>(shape.height);
  const bool interlaced = data[28] != 0, grey_passes = interlaced && PngGrey(data), summed = interlaced && !grey_passes;
  std::optional<RowReducer> reducer;
  if (!summed) reducer.emplace(width, height, eighths, out);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  cv::Mat whole;
  if (grey_passes) whole.create(height, width, CV_8UC2);
  PngSource src{data.data(), data.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (info != nullptr) {
    png_set_read_fn(png, &src, PngRead);
    png_set_chunk_malloc_max(png, kPngChunkMax);
    // Past the cap libpng only warns and allocates the chunk anyway; the chunks that carry no
    // pixels (text, profiles, metadata, unknown ones) are skipped unread, in small reads, instead.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    ok = PngRun(png, info,
                PngJob{&shape, grey_passes, reducer ? &*reducer : nullptr, &row, &whole, eighths, summed ? &out : nullptr});
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (ok) MakeUpright(out, PngOrientation(data));
  return ok;
}

// ---- TIFF: libtiff gives the page a strip, or a row of tiles, at a time.

struct TiffSource {
  const unsigned char* data;
  toff_t size, at;
};

tsize_t TiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t left = s->at < s->size ? s->size - s->at : 0;
  toff_t take = std::min<toff_t>(static_cast<toff_t>(n), left);
  std::memcpy(buf, s->data + s->at, take);
  s->at += take;
  return static_cast<tsize_t>(take);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
  s->at = base + off;
  return s->at;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int TiffMap(thandle_t h, tdata_t* base, toff_t* size) {
  auto* s = static_cast<TiffSource*>(h);
  *base = const_cast<unsigned char*>(s->data);
  *size = s->size;
  return 1;
}
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

// How a scanline's samples become BGR.
struct TiffPixels {
  std::uint16_t photometric = 1, bits = 8, samples = 1;
  int alpha = 0;  // 0 none, 1 associated (colours already multiplied by it), 2 unassociated
  const std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;  // a palette's map
  int map_shift = 8;  // a map of 16-bit entries, or of 8-bit ones as some writers store them
};

// Sample i of a scanline, as eight bits.
inline int TiffSample(const unsigned char* row, std::size_t i, int bits) {
  if (bits == 8) return row[i];
  if (bits == 16) return reinterpret_cast<const std::uint16_t*>(row)[i] >> 8;
  const std::size_t bit = i * static_cast<std::size_t>(bits);
  const int mask = (1 << bits) - 1;
  return ((row[bit >> 3] >> (8 - bits - static_cast<int>(bit & 7))) & mask) * 255 / mask;
}

// The raw index of sample i (a palette's entry).
inline int TiffIndex(const unsigned char* row, std::size_t i, int bits) {
  if (bits == 8) return row[i];
  const std::size_t bit = i * static_cast<std::size_t>(bits);
  return (row[bit >> 3] >> (8 - bits - static_cast<int>(bit & 7))) & ((1 << bits) - 1);
}

void TiffRowToBgr(const unsigned char* row, unsigned char* dst, int width, const TiffPixels& p) {
  const int spp = p.samples;
  for (int x = 0; x < width; ++x, dst += 3) {
    const std::size_t at = static_cast<std::size_t>(x) * static_cast<std::size_t>(spp);
    int c[3];
    if (p.photometric == 3) {
      const int i = TiffIndex(row, at, p.bits);
      c[0] = p.blue[i] >> p.map_shift;
      c[1] = p.green[i] >> p.map_shift;
      c[2] = p.red[i] >> p.map_shift;
    } else if (p.photometric == 2) {
      c[2] = TiffSample(row, at, p.bits);
      c[1] = TiffSample(row, at + 1, p.bits);
      c[0] = TiffSample(row, at + 2, p.bits);
    } else {
      int g = TiffSample(row, at, p.bits);
      if (p.photometric == 0) g = 255 - g;
      c[0] = c[1] = c[2] = g;
    }
    const int a = p.alpha != 0 ? TiffSample(row, at + static_cast<std::size_t>(spp - 1), p.bits) : 255;
    for (int k = 0; k < 3; ++k) {
      const int v = p.alpha == 1 ? std::min(255, c[k] + 255 - a) : (c[k] * a + 255 * (255 - a) + 127) / 255;
      dst[k] = static_cast<unsigned char>(v);
    }
  }
}

// The row codecs' pixels, a scanline at a time; false where libtiff reads the page otherwise
// than the header was counted.
bool TiffScanlines(TIFF* tif, const ImageShape& shape, RowReducer& reducer, std::uint16_t& orientation) {
  std::uint16_t compression = 1, photometric = 1, bits = 1, samples = 1, planar = 1, format = 1;
  orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (TIFFIsTiled(tif) || !RowCodec(compression) || !ScanlinePixels(photometric, bits, samples, format, planar))
    return false;
  const tmsize_t size = TIFFScanlineSize(tif);
  if (size <= 0 || static_cast<std::uint64_t>(size) > shape.decoder_buffer) return false;
  TiffPixels p{photometric, bits, samples};
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if ((samples == 2 || samples == 4) && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0)
    p.alpha = extra[extra_count - 1] == EXTRASAMPLE_ASSOCALPHA ? 1 : extra[extra_count - 1] == EXTRASAMPLE_UNASSALPHA ? 2 : 0;
  if (photometric == 3) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return false;
    p.red = r;
    p.green = g;
    p.blue = b;
    // Some writers store eight-bit entries in the map's sixteen.
    bool wide = false;
    for (int i = 0; i < (1 << bits); ++i) wide = wide || r[i] >= 256 || g[i] >= 256 || b[i] >= 256;
    p.map_shift = wide ? 8 : 0;
  }
  const int width = static_cast<int>(shape.width);
  std::vector<unsigned char> row(static_cast<std::size_t>(size));
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
    TiffRowToBgr(row.data(), reducer.Row(), width, p);
    reducer.Done();
  }
  reducer.Finish();
  return true;
}

// The strips of a page read through libtiff's RGBA reader, each decoded once, whole, as it comes:
// the reader's own strip loop decodes from the start of the strip up to each band it is asked
// for, so a page in one strip was decoded again for every band. A band's rows are converted
// from the strip as the reader would convert them, by its own routine for the layout.
class TiffStripPutter {
 public:
  explicit TiffStripPutter(TIFFRGBAImage& img) : img_(img) {}

  // Sizes the strip buffer; false, naming it, when it is more than `counted`.
  bool Begin(std::uint64_t counted, std::string& error) {
    TIFF* tif = img_.tif;
    rows_per_strip_ = img_.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip_);
    rows_per_strip_ = std::clamp<std::uint32_t>(rows_per_strip_, 1, img_.height);
    scanline_ = TIFFScanlineSize(tif);
    strip_size_ = TIFFStripSize(tif);
    // One plane for chunky pixels; for planes apart, the colour ones (one for grey and palette)
    // and the alpha one, as the reader takes them.
    const bool grey = img_.photometric == PHOTOMETRIC_MINISWHITE || img_.photometric == PHOTOMETRIC_MINISBLACK ||
                      img_.photometric == PHOTOMETRIC_PALETTE;
    colour_planes_ = img_.isContig ? 1 : grey ? 1 : 3;
    planes_ = colour_planes_ + (!img_.isContig && img_.alpha != 0 ? 1 : 0);
    std::uint16_t across = 1, down = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
    if (scanline_ <= 0 || strip_size_ <= 0 || down == 0 || img_.put.any == nullptr) return false;
    const u128 bytes = u128{static_cast<std::uint64_t>(strip_size_)} * planes_;
    if (bytes > counted) {
      error = "a strip of the page decodes to " + std::to_string(static_cast<std::uint64_t>(bytes)) +
              " bytes, more than its header was counted at (" + std::to_string(counted) + ")";
      return false;
    }
    buffer_.assign(static_cast<std::size_t>(bytes), 0);
    return true;
  }

  // Fills `raster`, `rows` rows of the page's width, with the page's rows from `y` on.
  void Put(std::uint32_t y, std::uint32_t rows, std::uint32_t* raster) {
    const std::uint32_t width = img_.width;
    for (std::uint32_t row = y; row < y + rows;) {
      const std::uint32_t in_strip = row % rows_per_strip_;
      const std::uint32_t n = std::min(rows_per_strip_ - in_strip, y + rows - row);
      Load(row / rows_per_strip_);
      const tmsize_t at = static_cast<tmsize_t>(in_strip) * scanline_;
      std::uint32_t* to = raster + static_cast<std::size_t>(row - y) * width;
      if (img_.isContig) {
        img_.put.contig(&img_, to, 0, row - y, width, n, 0, 0, buffer_.data() + at);
      } else {
        unsigned char* plane[4] = {};
        for (int k = 0; k < planes_; ++k) plane[k] = buffer_.data() + static_cast<std::size_t>(k) * strip_size_ + at;
        unsigned char* g = colour_planes_ == 1 ? plane[0] : plane[1];
        unsigned char* b = colour_planes_ == 1 ? plane[0] : plane[2];
        unsigned char* a = planes_ > colour_planes_ ? plane[colour_planes_] : nullptr;
        img_.put.separate(&img_, to, 0, row - y, width, n, 0, 0, plane[0], g, b, a);
      }
      row += n;
    }
  }

 private:
  // Decodes strip `strip` of each plane, unless it is the one held. A strip that fails part way
  // keeps what was decoded, as the reader does when it is not told to stop on errors.
  void Load(std::uint32_t strip) {
    if (strip == held_) return;
    held_ = strip;
    const std::uint32_t row = strip * rows_per_strip_;
    for (int k = 0; k < planes_; ++k) {
      TIFFReadEncodedStrip(img_.tif, TIFFComputeStrip(img_.tif, row, static_cast<std::uint16_t>(k)),
                           buffer_.data() + static_cast<std::size_t>(k) * strip_size_, strip_size_);
    }
  }

  TIFFRGBAImage& img_;
  std::uint32_t rows_per_strip_ = 1, held_ = UINT32_MAX;
  tmsize_t scanline_ = 0, strip_size_ = 0;
  int colour_planes_ = 1, planes_ = 1;
  std::vector<unsigned char> buffer_;
};

// libtiff's RGBA reader, a band of rows at a time, each row as it is stored: asked for the file's
// own orientation it flips nothing, and the page is made upright once it is reduced. A page in
// strips has each strip decoded once; a tiled one is read by the reader, the tiles each band
// crosses. Gives the file's orientation.
std::optional<std::uint16_t> TiffRgbaBands(TIFF* tif, const ImageShape& shape, RowReducer& reducer,
                                           std::string& error) {
  // A layout the reader does not take is refused naming it: a floating-point page by its
  // sample format, which the reader would leave unnamed behind the sample size.
  std::uint16_t format = SAMPLEFORMAT_UINT, bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (format == SAMPLEFORMAT_IEEEFP) {
    error = "can not handle images with " + std::to_string(bits) + "-bit IEEE floating-point samples";
    return std::nullopt;
  }
  char message[1024] = {};
  auto refused = [&] {
    std::string_view why(message);
    if (why.starts_with("Sorry, ")) why.remove_prefix(7);
    error = std::string(why);
    // Where the reader names no cause (16-bit CMYK, say), the layout is named.
    if (why == "can not handle image") {
      error += " with Photometric=" + std::to_string(photometric) + ", Bits/Sample=" + std::to_string(bits) +
               " and Samples/pixel=" + std::to_string(samples);
    }
    return std::nullopt;
  };
  if (!TIFFRGBAImageOK(tif, message)) return refused();
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, message)) return refused();
  struct Ender {
    TIFFRGBAImage* img;
    ~Ender() { TIFFRGBAImageEnd(img); }
  } ender{&img};
  img.req_orientation = img.orientation;
  const std::uint32_t width = img.width, height = img.height;
  std::optional<TiffStripPutter> strips;
  if (!TIFFIsTiled(tif)) {
    strips.emplace(img);
    if (!strips->Begin(shape.decoder_buffer, error)) return std::nullopt;
  }
  const int w = static_cast<int>(width);
  std::vector<std::uint32_t> band(static_cast<std::size_t>(width) * kBandRows);
  for (std::uint32_t y = 0; y < height; y += kBandRows) {
    const std::uint32_t rows = std::min<std::uint32_t>(kBandRows, height - y);
    if (strips) {
      strips->Put(y, rows, band.data());
    } else {
      img.row_offset = static_cast<int>(y);
      img.col_offset = 0;
      if (!TIFFRGBAImageGet(&img, band.data(), width, rows)) return std::nullopt;
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t* src_row = band.data() + static_cast<std::size_t>(r) * width;
      unsigned char* dst = reducer.Row();
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = src_row[x];
        const int a = static_cast<int>(TIFFGetA(p));
        const int rgb[3] = {static_cast<int>(TIFFGetB(p)), static_cast<int>(TIFFGetG(p)), static_cast<int>(TIFFGetR(p))};
        for (int c = 0; c < 3; ++c) dst[3 * x + c] = static_cast<unsigned char>((rgb[c] * a + 255 * (255 - a) + 127) / 255);
      }
      reducer.Done();
    }
  }
  reducer.Finish();
  return img.orientation;
}

// Turns a page stored in `orientation` (where its first row and first column lie) upright. The
// four that swap rows and columns take one more copy of the reduced page, as the upright copy
// made after decoding does.
void MakeUpright(cv::Mat& page, std::uint16_t orientation) {
  cv::Mat turned;
  switch (orientation) {
    case ORIENTATION_TOPRIGHT: cv::flip(page, page, 1); return;
    case ORIENTATION_BOTRIGHT: cv::flip(page, page, -1); return;
    case ORIENTATION_BOTLEFT: cv::flip(page, page, 0); return;
    case ORIENTATION_LEFTTOP: cv::transpose(page, turned); break;
    case ORIENTATION_RIGHTTOP: cv::rotate(page, turned, cv::ROTATE_90_CLOCKWISE); break;
    case ORIENTATION_RIGHTBOT:
      cv::transpose(page, turned);
      cv::flip(turned, turned, -1);
      break;
    case ORIENTATION_LEFTBOT: cv::rotate(page, turned, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: return;
  }
  page.release();
  page = turned;
}

bool DecodeTiff(const std::vector<unsigned char>& data, const ImageShape& shape, int eighths, cv::Mat& out,
                std::string& error) {
  // The library's complaints would go to the worker's error output; its return values say enough.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TiffSource src{data.data(), data.size(), 0};
  TIFF* tif = TIFFClientOpen("page", "r", &src, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap);
  if (tif == nullptr) return false;
  struct Closer {
    TIFF* tif;
    ~Closer() { TIFFClose(tif); }
  } closer{tif};
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  if (width != shape.width || height != shape.height) return false;
  std::optional<std::uint16_t> orientation;
  {
    // The reducer's band goes before the page is turned.
    RowReducer reducer(static_cast<int>(width), static_cast<int>(height), eighths, out);
    if (shape.tiff_scanlines) {
      std::uint16_t stored = ORIENTATION_TOPLEFT;
      if (TiffScanlines(tif, shape, reducer, stored)) orientation = stored;
    } else {
      orientation = TiffRgbaBands(tif, shape, reducer, error);
    }
  }
  if (!orientation) return false;
  MakeUpright(out, *orientation);
  return true;
}

// ---- WebP: libwebp scales the page while it decodes it.

bool DecodeWebp(const std::vector<unsigned char>& data, const ImageShape& shape, int eighths, cv::Mat& out,
                std::string& error) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data.data(), data.size(), &config.input) != VP8_STATUS_OK)
    return false;
  if (static_cast<std::uint64_t>(config.input.width) != shape.width ||
      static_cast<std::uint64_t>(config.input.height) != shape.height)
    return false;
  if (config.input.has_animation) {
    error = "the WebP is animated; save the frame to read as an image of its own";
    return false;
  }
  out.create(ScaledSide(shape.height, eighths), ScaledSide(shape.width, eighths), CV_8UC3);
  if (eighths < 8) {
    config.options.use_scaling = 1;
    config.options.scaled_width = out.cols;
    config.options.scaled_height = out.rows;
  }
  const bool alpha = config.input.has_alpha != 0;
  cv::Mat bgra;
  if (alpha) bgra.create(out.size(), CV_8UC4);
  cv::Mat& target = alpha ? bgra : out;
  config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = target.data;
  config.output.u.RGBA.stride = static_cast<int>(target.step);
  config.output.u.RGBA.size = target.step * static_cast<std::size_t>(target.rows);
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    error = status == VP8_STATUS_NOT_ENOUGH_DATA ? "the data is truncated" : "the data is damaged or not supported";
    return false;
  }
  if (alpha)
    for (int y = 0; y < out.rows; ++y) OverWhite(bgra.ptr(y), out.ptr(y), out.cols);
  MakeUpright(out, WebpOrientation(data));
  return true;
}

// ---- BMP: the whole page first, then reduced.

bool DecodeWhole(const std::vector<unsigned char>& data, int eighths, cv::Mat& out, std::string& error) {
  cv::Mat img;
  try {
    img = cv::imdecode(data, cv::IMREAD_UNCHANGED | cv::IMREAD_ANYDEPTH);
  } catch (const cv::Exception& e) {
    error = e.err;
    return false;
  }
  if (img.empty()) return false;
  if (eighths < 8) {
    cv::Mat reduced;
    cv::resize(img, reduced, cv::Size(ScaledSide(static_cast<std::uint64_t>(img.cols), eighths),
                                      ScaledSide(static_cast<std::uint64_t>(img.rows), eighths)),
               0, 0, cv::INTER_AREA);
    img = reduced;
  }
  if (img.depth() == CV_16U)
    img.convertTo(img, CV_8U, 1.0 / 257.0);
  else if (img.depth() != CV_8U)
    img.convertTo(img, CV_8U, 255.0);
  if (img.channels() == 1) {
    cv::cvtColor(img, out, cv::COLOR_GRAY2BGR);
  } else if (img.channels() == 4) {
    out.create(img.size(), CV_8UC3);
    for (int y = 0; y < img.rows; ++y) OverWhite(img.ptr(y), out.ptr(y), img.cols);
  } else if (img.channels() == 3) {
    out = img;
  } else {
    error = "unsupported channel count";
    return false;
  }
  return true;
}

}  // namespace

std::uint64_t ImageShape::BytesAt(int eighths) const {
  // The sides as ScaledSide rounds them, worked out wide enough for any header's values.
  const auto e = static_cast<std::uint64_t>(eighths);
  const u128 w = (u128{width} * e + 7) / 8, h = (u128{height} * e + 7) / 8;
  const u128 reduced = w * h;
  // While decoding: the decoder's buffer and the BGR copy it fills; a whole decoder's page is
  // reduced, brought to eight bits and made BGR beside its buffer. Then the BGR page and the
  // upright copy made beside it.
  const u128 decoding = by_rows ? u128{decoder_buffer} + reduced * (3 + reduced_extra)
                                : u128{decoder_buffer} + reduced * (channels * sample_bytes + channels + 3);
  return Clamp64(std::max(decoding, reduced * 6));
}

std::optional<ImageShape> HeaderShape(const std::vector<unsigned char>& data, std::string_view ext,
                                      std::string* fault) {
  if (ext == "png") return PngShape(data, fault);
  if (ext == "jpg" || ext == "jpeg") return JpegShape(data);
  if (ext == "bmp") return BmpShape(data);
  if (ext == "webp") return WebpShape(data);
  return TiffShape(data, fault);
}

bool DecodeScaled(const std::vector<unsigned char>& data, std::string_view ext, const ImageShape& shape, int eighths,
                  cv::Mat& out, std::string& error) {
  bool ok;
  try {
    if (ext == "png")
      ok = DecodePng(data, shape, eighths, out);
    else if (ext == "jpg" || ext == "jpeg")
      ok = DecodeJpeg(data, shape, eighths, out);
    else if (ext == "tif" || ext == "tiff")
      ok = DecodeTiff(data, shape, eighths, out, error);
    else if (ext == "webp")
      ok = DecodeWebp(data, shape, eighths, out, error);
    else
      ok = DecodeWhole(data, eighths, out, error);
  } catch (const cv::Exception& e) {
    error = e.err;
    ok = false;
  }
  if (!ok) out.release();
  return ok;
}

}  // namespace molvek_ocr
