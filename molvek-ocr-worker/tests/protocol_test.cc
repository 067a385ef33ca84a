// The worker process and its line protocol, through the real program and pipes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <webp/decode.h>
#include <zlib.h>

#include "json.h"
#include "lib.h"
#include "reply_text.h"
#include "test_support.h"

namespace molvek_ocr {
namespace {

using testing::RequestLine;
using testing::RunProcess;

const std::string kExe = OCR_WORKER_EXE;
const std::string kMarker = "__MOLVEK_OCR_JSON__";

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST(WorkerCommandLine, NoArgumentOrOcrWorkerServes) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"ocr-worker"}}) {
    auto r = RunProcess(kExe, args, RequestLine(7, "status", "null", false, 10, false) + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kMarker + R"({"error":"unsupported OCR worker action: status","id":7})"
                               "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(WorkerCommandLine, WrongArgumentsExitTwoWithoutReading) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"ocr-worker", "ocr-worker"}, "ocr-worker ocr-worker"}, {{"--help"}, "--help"}, {{"a", "b", "c"}, "a b c"}};
  for (const auto& c : cases) {
    auto r = RunProcess(kExe, c.args, RequestLine(1, "status", "null", false, 1, false) + "\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "molvek-ocr-worker: unexpected arguments: " + c.shown + "\nusage: molvek-ocr-worker [ocr-worker]\n");
  }
}

TEST(WorkerProtocol, EveryLineGetsOneReplyInOrder) {
  std::string input = "\n";  // empty line
  input += R"({"id":3,"action":"check","includeBoxes":false,"maxTextChars":5})"
           "\n";  // no table
  input += RequestLine(5, "status", "null", false, 0, false) + "\n";
  input += RequestLine(6, "install", "null", false, 0, false) + "\r\n";
  input += RequestLine(8, "recognize", "null", true, 10, true) + "\n";
  input +=
      R"({"id":18446744073709551615,"action":"status","path":null,"includeBoxes":true,"maxTextChars":1,"table":false,"extra":{"x":[1,2.5,null]}})";
  auto r = RunProcess(kExe, {"ocr-worker"}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(","id":0})"));
  EXPECT_TRUE(lines[1].starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << lines[1];
  EXPECT_NE(lines[1].find("table"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(R"(","id":0})"));
  EXPECT_EQ(lines[2], kMarker + R"({"error":"unsupported OCR worker action: status","id":5})");
  EXPECT_EQ(lines[3], kMarker + R"({"error":"unsupported OCR worker action: install","id":6})");
  EXPECT_EQ(lines[4], kMarker + R"({"error":"OCR worker recognize request is missing path","id":8})");
  EXPECT_EQ(lines[5], kMarker + R"({"error":"unsupported OCR worker action: status","id":18446744073709551615})");
}

TEST(WorkerProtocol, InvalidUtf8EndsWithStatusOne) {
  std::string input = RequestLine(1, "status", "null", false, 1, false) + "\n" + "{\"id\":2,\xff\xfe}\n" +
                      RequestLine(3, "status", "null", false, 1, false) + "\n";
  auto r = RunProcess(kExe, {}, input);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(r.err, "OCR worker failed: failed to read OCR worker input: stream did not contain valid UTF-8\n");
}

TEST(WorkerProtocol, ClosedOutputEndsWithStatusOne) {
  auto r = RunProcess(kExe, {}, RequestLine(1, "status", "null", false, 1, false) + "\n", /*close_stdout=*/true);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("OCR worker failed: failed to write OCR worker response: Broken pipe (os error 32)"))
      << r.err;
}

TEST(WorkerProtocol, CheckAnswersTheEngineDescription) {
  auto r = RunProcess(kExe, {}, RequestLine(1, "check", "null", false, 1, false) + "\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string want =
      kMarker + R"({"id":1,"result":{"engine":"paddle-ocr-opencv","loaded":true,"mnnVersion":")" + mnn_version() +
      R"(","modelBytes":)" + std::to_string(EmbeddedModelBytes()) +
      R"(,"modelType":"mobile","modelsPath":"embedded://paddle-ocr-opencv-2.4.0/ppocrv4-mobile","ocrRsVersion":"2.4.0","ocrVersion":"PP-OCRv4","ok":true,"runtime":"opencv-dnn-cpu"}})"
      "\n";
  EXPECT_EQ(r.out, want);
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Large pages through the worker: each reply is a reading or a refusal, and the worker goes on to
// the next request. Before the detector ran in tiles the dashed pages ended the worker with a
// segmentation fault inside the inference library. A 600 dpi A4 scan, a 24 MP photo and a colour
// progressive JPEG were once refused by a bound that only fitted smaller pages: past it, a page
// is read at a reduced scale, every drawn line found. Long pages once gave no text at all, their
// print shrunk to two pixels. A multi-page TIFF answered for its first page without a word
// about the others.
TEST(WorkerProtocol, LargePagesAreReadOrRefused) {
  testing::TempDir dir;
  // A form's fill-in lines: rows of short dashes, two pixels thick.
  auto dashes = [&](int side) {
    cv::Mat page(side, side, CV_8UC1, cv::Scalar(255));
    for (int y = 40; y < side - 20; y += 40)
      for (int x = 20; x + 12 < side - 20; x += 20) cv::line(page, {x, y}, {x + 12, y}, cv::Scalar(0), 2);
    std::string path = dir.File("dashes" + std::to_string(side) + ".png");
    EXPECT_TRUE(cv::imwrite(path, page));
    return path;
  };
  const std::vector<std::string> kWords = {
      "Invoice 1042 was paid on 2025-03-14", "Ship 3 units to Room B-12 by Friday", "Total due 1,234.50 USD",
      "Please sign and return both copies",  "Order 40721 left the depot at 9:15", "Call support at 555-0142",
  };
  struct Line {
    int x, y;
    std::string text;
  };
  // Known text drawn with ImageMagick: `lines` at `pointsize` on a canvas, then `options`.
  auto draw = [&](const std::string& name, const std::string& size, const std::string& canvas, int pointsize,
                  const std::vector<Line>& lines, const std::vector<std::string>& options) {
    std::vector<std::string> args{"-size", size, canvas, "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "-pointsize", std::to_string(pointsize), "-fill", "navy"};
    for (const Line& l : lines)
      args.insert(args.end(), {"-annotate", "+" + std::to_string(l.x) + "+" + std::to_string(l.y), l.text});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.File(name));
    testing::Convert(args);
    return dir.File(name);
  };
  // Ordinary print at 600 dpi (10 pt is some 80 px), a line every 1000 px down an A4 page.
  std::vector<Line> a4;
  for (int i = 0; i < 6; ++i) a4.push_back({300, 700 + 1000 * i, kWords[static_cast<std::size_t>(i)]});
  std::vector<Line> a4_300;
  for (const Line& l : a4) a4_300.push_back({l.x / 2, l.y / 2, l.text});
  std::vector<Line> photo, progressive, tall, wide;
  for (int i = 0; i < 3; ++i) photo.push_back({400, 800 + 1200 * i, kWords[static_cast<std::size_t>(i)]});
  for (int i = 0; i < 4; ++i) progressive.push_back({200, 500 + 800 * i, kWords[static_cast<std::size_t>(i + 2)]});
  // A receipt's items down a page 16000 px long, and columns along one as wide.
  for (int i = 0; i < 12; ++i) tall.push_back({60, 600 + 1300 * i, "Item " + std::to_string(i + 1) + " costs 4.99"});
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r)
      wide.push_back({200 + 4000 * c, 250 + 350 * r, "Column " + std::to_string(c + 1) + " row " + std::to_string(r + 1)});
  std::vector<Line> first{{40, 100, "First page of the fax"}}, second{{40, 100, "Second page of the fax"}};
  std::string multi = dir.File("multi.tiff");
  testing::Convert({draw("p1.png", "800x300", "xc:white", 40, first, {}), draw("p2.png", "800x300", "xc:white", 40, second, {}),
                    dir.File("p2.png"), multi});
  // A header that claims a page even a quarter of whose size passes the bound.
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (8 * k));
    return out;
  };
  std::string huge = dir.File("huge.bmp");
  dir.Write("huge.bmp", "BM" + le(54, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(40000, 4) + le(40000, 4) + le(1, 2) +
                            le(24, 2) + std::string(24, '\0'));
  const std::string refused = "image is too large for OCR";
  // The decoders' tiny hostile seeds (a format letter, then the file): a tiled TIFF claiming
  // 45632x808 pixels with the data of one tile, and a PNG naming a 704 MB text chunk.
  auto seed = [&](const std::string& name, const std::string& as) {
    std::ifstream in(std::string(OCR_DECODE_CORPUS) + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dir.Write(as, bytes.substr(1));
    return dir.File(as);
  };
  struct Case {
    std::string path;
    std::vector<Line> drawn;  // the text to find; none for the dashed pages
    std::string answer;       // a part of the reply
  };
  std::vector<Case> cases = {
      {dashes(2500), {}, "\"result\":{"},
      {dashes(3000), {}, "\"result\":{"},
      {dashes(4000), {}, "\"result\":{"},
      {draw("a4.jpg", "4960x7016", "xc:white", 80, a4, {"-quality", "90"}), a4, "\"result\":{"},
      {draw("a4.png", "4960x7016", "xc:white", 80, a4, {"-colorspace", "Gray"}), a4, "\"result\":{"},
      // An interlaced page is put together from its passes, kept grey.
      {draw("a4i.png", "4960x7016", "xc:white", 80, a4, {"-colorspace", "Gray", "-interlace", "PNG"}), a4,
       "\"result\":{"},
      {draw("a4.tiff", "4960x7016", "xc:white", 80, a4, {"-colorspace", "Gray", "-compress", "lzw"}), a4,
       "\"result\":{"},
      // Bilevel scanner pages in one Group 4 strip, and any page in one strip, are read a
      // scanline at a time; a tiled page and a JPEG-compressed one go through libtiff's reader
      // in bands.
      {draw("a4g4.tiff", "4960x7016", "xc:white", 80, a4, {"-monochrome", "-compress", "Group4"}), a4, "\"result\":{"},
      {draw("a4strip.tiff", "4960x7016", "xc:white", 80, a4,
            {"-type", "TrueColor", "-compress", "lzw", "-define", "tiff:rows-per-strip=7016"}),
       a4, "\"result\":{"},
      {draw("a4tiles.tiff", "4960x7016", "xc:white", 80, a4,
            {"-colorspace", "Gray", "-compress", "zip", "-define", "tiff:tile-geometry=512x512"}),
       a4, "\"result\":{"},
      {draw("a4jpeg.tiff", "4960x7016", "xc:white", 80, a4, {"-type", "TrueColor", "-compress", "jpeg"}), a4,
       "\"result\":{"},
      // Layouts the reader takes in one strip, each strip decoded once: the reader's own loop
      // decoded a strip again up to every band. The JPEG page's strip alone is most of the bound,
      // so it is read at a quarter; the LZW page keeps its colours in planes apart, and the
      // deflated CMYK one is at 300 dpi, as its four samples a pixel in one strip pass the bound
      // at 600.
      {draw("a4jpeg1.tiff", "4960x7016", "xc:white", 80, a4,
            {"-type", "TrueColor", "-compress", "jpeg", "-define", "tiff:rows-per-strip=7016"}),
       a4, "\"result\":{"},
      {draw("a4planes1.tiff", "4960x7016", "xc:white", 80, a4,
            {"-type", "TrueColor", "-depth", "8", "-compress", "lzw", "-interlace", "plane", "-define",
             "tiff:rows-per-strip=7016"}),
       a4, "\"result\":{"},
      {draw("a4cmyk1.tiff", "2480x3508", "xc:white", 40, a4_300,
            {"-colorspace", "CMYK", "-depth", "8", "-compress", "zip", "-define", "tiff:rows-per-strip=3508"}),
       a4_300, "\"result\":{"},
      // A colour interlaced page's passes are summed at the scale it is read at.
      {draw("a4ci.png", "4960x7016", "xc:white", 80, a4, {"-type", "TrueColor", "-interlace", "PNG"}), a4,
       "\"result\":{"},
      {draw("a4.webp", "4960x7016", "xc:white", 80, a4, {"-quality", "80"}), a4, "\"result\":{"},
      {draw("photo.jpg", "6000x4000", "gradient:wheat-lightblue", 110, photo, {"-quality", "88"}), photo,
       "\"result\":{"},
      {draw("progressive.jpg", "3612x3612", "xc:white", 60, progressive,
            {"-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality", "90"}),
       progressive, "\"result\":{"},
      {draw("tall.png", "1200x16000", "xc:white", 56, tall, {}), tall, "\"result\":{"},
      {draw("wide.png", "16000x1200", "xc:white", 56, wide, {}), wide, "\"result\":{"},
      {multi, first,
       R"("pagesNotRead":"pages 2 to 3 of 3 not read: only the first page of a multi-page image is read; save each )"
       R"(page as an image of its own to read it")"},
      {huge, {}, refused + " (40000x40000 pixels, 5700000000 bytes decoded at any scale: the whole page its decoder "
                           "fills before reducing it takes 4800000000 bytes alone, max 117440512)"},
      {seed("tiff-45632x808-tiles.seed", "claims.tiff"), {},
       "Format error decoding Tiff: the page needs 145452 tiles, the header places 1"},
      {seed("png-huge-chunk.seed", "chunk.png"), {},
       "Format error decoding Png: the tEXt chunk names 738197504 bytes, past the end of the file"},
      // A progressive JPEG's coefficients are kept for the whole page whatever the scale.
      {draw("prog48.jpg", "8000x6000", "xc:white", 100, photo,
            {"-type", "TrueColor", "-sampling-factor", "2x2", "-interlace", "JPEG", "-quality", "90"}),
       {}, refused + " (8000x6000 pixels, 153000000 bytes decoded at any scale: a progressive JPEG's coefficient "
                     "buffer for the whole page takes 144000000 bytes alone, max 117440512)"},
  };
  // A page stored turned or mirrored, under each Orientation its header can name, reads upright,
  // a scanline at a time (LZW) and through libtiff's reader in bands (JPEG in two strips, LZW with
  // its colours in planes apart): the file holds the upright page put through the inverse of what
  // the tag says. Vertical flips were once read as flipped bands of 64 rows.
  const std::pair<std::string, std::vector<std::string>> kStored[] = {
      {"TopLeft", {}},       {"TopRight", {"-flop"}},         {"BottomRight", {"-rotate", "180"}},
      {"BottomLeft", {"-flip"}}, {"LeftTop", {"-transpose"}}, {"RightTop", {"-rotate", "270"}},
      {"RightBottom", {"-transverse"}}, {"LeftBottom", {"-rotate", "90"}}};
  const std::pair<std::string, std::vector<std::string>> kLayouts[] = {
      {"lzw", {"-compress", "lzw"}}, {"jpeg", {"-compress", "jpeg"}}, {"planes", {"-compress", "lzw", "-interlace", "plane"}}};
  for (const auto& [layout, stored_as] : kLayouts) {
    for (const auto& [orient, turn] : kStored) {
      const std::vector<Line> page{{40, 90, "Orientation " + orient + " reads upright"}, {40, 230, kWords[0]}};
      std::vector<std::string> options = turn;
      options.insert(options.end(), {"-orient", orient, "-type", "TrueColor"});
      options.insert(options.end(), stored_as.begin(), stored_as.end());
      cases.push_back(
          {draw("orient" + orient + layout + ".tiff", "1100x320", "xc:white", 44, page, options), page, "\"result\":{"});
    }
  }
  // A JPEG names the same eight in its Exif block, as a camera writes it (big-endian, one entry);
  // a PNG in its eXIf chunk and a WebP in its EXIF chunk (little-endian), as phones write them;
  // a PNG also after its pixels, as ImageMagick writes it, and there with the mirrors that no
  // turn of the page reads (2, 5 and 7), bare or after JPEG's "Exif\0\0" as some writers put it.
  const std::set<std::size_t> kMirrors = {1, 4, 6};
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  for (const std::string kind : {"jpg", "png", "webp", "png-after", "png-prefixed"}) {
    const bool after = kind == "png-after" || kind == "png-prefixed";
    const std::string ext = after ? "png" : kind;
    for (std::size_t k = 0; k < std::size(kStored); ++k) {
      if (after ? !kMirrors.contains(k) : ext != "jpg" && k % 2 == 0) continue;  // the mirrors and the quarter turns
      const auto& [orient, turn] = kStored[k];
      const std::vector<Line> page{{40, 90, "Exif " + orient + " reads upright"}, {40, 230, kWords[1]}};
      std::vector<std::string> options = turn;
      options.insert(options.end(), {"-quality", "92"});
      const std::string name = "exif" + orient + (after ? "-" + kind : "") + "." + ext;
      const std::string path = draw(name, "1100x320", "xc:white", 44, page, options);
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const char v = static_cast<char>(k + 1);
      const std::string tiff = ext == "jpg"
          ? std::string{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, v, 0, 0, 0, 0, 0, 0}
          : std::string{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, v, 0, 0, 0, 0, 0, 0, 0};
      if (ext == "jpg") {
        const std::string exif = std::string("Exif\0\0", 6) + tiff;
        bytes.insert(2, std::string{'\xFF', '\xE1', 0, static_cast<char>(exif.size() + 2)} + exif);
      } else if (ext == "png") {
        const std::string exif = (kind == "png-prefixed" ? std::string("Exif\0\0", 6) : "") + tiff;
        const std::string chunk = "eXIf" + exif;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
        // Past the header, or just before IEND (its last 12 bytes).
        bytes.insert(kind == "png" ? 33 : bytes.size() - 12,
                     be32(static_cast<std::uint32_t>(exif.size())) + chunk + be32(static_cast<std::uint32_t>(crc)));
      } else {
        // The simple file made extended: a VP8X header that says it has Exif, the pixels' chunk,
        // then the EXIF chunk.
        int w = 0, h = 0;
        ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h));
        std::string body = "WEBPVP8X" + le(10, 4) + le(0x08, 4) + le(static_cast<std::uint32_t>(w - 1), 3) +
                           le(static_cast<std::uint32_t>(h - 1), 3) + bytes.substr(12) + "EXIF" +
                           le(static_cast<std::uint32_t>(tiff.size()), 4) + tiff;
        bytes = "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
      }
      dir.Write(name, bytes);
      cases.push_back({path, page, "\"result\":{"});
    }
  }
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    input += RequestLine(i + 1, "recognize", "\"" + cases[i].path + "\"", false, 100000, false) + "\n";
  auto r = RunProcess(kExe, {}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = std::to_string(i + 1);
    EXPECT_TRUE(lines[i].starts_with(kMarker + "{\"id\":" + id + ",") || lines[i].ends_with(",\"id\":" + id + "}"))
        << lines[i];
    EXPECT_NE(lines[i].find(c.answer), std::string::npos) << c.path << ": " << lines[i].substr(0, 400);
    if (c.drawn.empty()) continue;
    // Every drawn line is read, within a character or two, and nothing else.
    std::vector<std::string> read = TextLines(testing::ReplyText(lines[i]));
    EXPECT_EQ(read.size(), c.drawn.size()) << c.path << ": " << testing::ReplyText(lines[i]);
    for (const Line& want : c.drawn) {
      double best = 1;
      for (const std::string& got : read) best = std::min(best, testing::CharacterErrorRate(want.text, got));
      EXPECT_LE(best, 0.1) << c.path << ": " << want.text << " in " << testing::ReplyText(lines[i]);
    }
  }
}

// A PNG naming a huge chunk that carries no pixels is refused, or the chunk skipped, before
// anything is allocated for it: the worker's peak resident memory stays within the cap on one
// chunk of a worker that refused a file as large by its header alone. This libpng once warned at
// its cap, then allocated and cleared the whole length: 772 MB for the corpus seed, 2.1 GB for a
// text chunk of 0x7ffffff0 bytes, and as much as the file for a chunk inside it.
TEST(WorkerProtocol, HugePngChunksAreRefusedWithinTheBound) {
  testing::TempDir dir;
  std::ifstream in(std::string(OCR_DECODE_CORPUS) + "/png-huge-chunk.seed", std::ios::binary);
  const std::string seed = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).substr(1);
  // The signature and a 1x1 header, whose check value libpng holds it to.
  const std::string head = seed.substr(0, 33);
  auto chunk = [](std::uint32_t length, const std::string& type, const std::string& data) {
    std::string out;
    for (int k = 3; k >= 0; --k) out += static_cast<char>(length >> (8 * k));
    return out + type + data;
  };
  const std::string in_file(20u << 20, 'x');
  const std::uint64_t kChunkCap = 8u << 20;  // the most the worker lets libpng keep for one chunk
  struct Case {
    std::string name, bytes, answer;
  } cases[] = {
      {"seed", seed, "the tEXt chunk names 738197504 bytes, past the end of the file"},
      {"profile", head + chunk(0x23000000, "iCCP", "icc\0\0" + std::string(50, 'x')),
       "the iCCP chunk names 587202560 bytes, past the end of the file"},
      {"text", head + chunk(0x7ffffff0, "tEXt", "Comment\0" + std::string(40, 'x')),
       "the tEXt chunk names 2147483632 bytes, past the end of the file"},
      {"ztext", head + chunk(0x7ffffff0, "zTXt", "Comment\0\0" + std::string(40, 'x')),
       "the zTXt chunk names 2147483632 bytes, past the end of the file"},
      {"itext", head + chunk(0x7ffffff0, "iTXt", "Comment\0\0\0\0\0" + std::string(40, 'x')),
       "the iTXt chunk names 2147483632 bytes, past the end of the file"},
      {"private", head + chunk(0x7ffffff0, "prVt", std::string(40, 'x')),
       "the prVt chunk names 2147483632 bytes, past the end of the file"},
      // Past the cap but inside the file: skipped in small reads, never kept.
      {"in-file", head + chunk(static_cast<std::uint32_t>(in_file.size()), "tEXt", in_file) + "crc!",
       "Format error decoding Png"},
  };
  auto run = [&](const std::string& name) {
    return RunProcess(kExe, {}, RequestLine(1, "recognize", "\"" + dir.File(name) + "\"", false, 10, false) + "\n",
                      false, 1);
  };
  for (const Case& c : cases) {
    // A file of the same size refused by its header, with no pixels: libpng never starts.
    dir.Write("idle.png", head.substr(0, 20) + std::string(c.bytes.size() - 20, '\0'));
    auto idle = run("idle.png");
    ASSERT_TRUE(idle.out.find("the image has no pixels") != std::string::npos ||
                idle.out.find("past the end of the file") != std::string::npos)
        << idle.out;
    dir.Write(c.name + ".png", c.bytes);
    auto r = run(c.name + ".png");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << c.name << ": " << r.out;
    ASSERT_GT(idle.peak_resident_bytes, 0u);
    EXPECT_LT(r.peak_resident_bytes, idle.peak_resident_bytes + kChunkCap)
        << c.name << ": " << r.peak_resident_bytes << " bytes at the peak, " << idle.peak_resident_bytes << " idle";
  }
}

// ---- the request reader, in process ----

TEST(RequestReader, RejectsEverythingButTheExactShape) {
  const char* bad[] = {
      "",
      "   ",
      "[]",
      "null",
      R"({"id":-1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1.0,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1e3,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":18446744073709551616,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":null,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":"1","table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":-0,"table":false})",
      R"({"id":1,"action":"Check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","path":5,"includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false,"descriptor":1})",
      R"({"id":1,"id":2,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false} x)",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false}{})",
      R"({"ID":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false)",
      R"({"id":01,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
  };
  for (const char* line : bad) {
    auto parsed = ParseOcrWorkerRequest(line);
    EXPECT_FALSE(parsed.ok) << line;
    EXPECT_FALSE(parsed.error.empty()) << line;
    std::string reply = reply_line_for(line);
    EXPECT_TRUE(reply.starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << reply;
    EXPECT_TRUE(reply.ends_with(",\"id\":0}\n")) << reply;
  }
}

TEST(RequestReader, ReadsFieldsAndNamesTheFault) {
  auto p = ParseOcrWorkerRequest(
      " {\"table\":true,\"maxTextChars\":0,\"path\":\"/a/\\u00e9.png\",\"includeBoxes\":true,\"action\":\"recognize\","
      "\"id\":18446744073709551615,\"other\":{\"nested\":[true,{}]}} ");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.request.id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.request.action, OcrAction::kRecognize);
  EXPECT_TRUE(p.request.has_path);
  EXPECT_EQ(p.request.path, "/a/\xc3\xa9.png");
  EXPECT_TRUE(p.request.include_boxes);
  EXPECT_TRUE(p.request.table);
  EXPECT_EQ(p.request.max_text_chars, 0u);
  EXPECT_FALSE(p.request.descriptor);
  // A page handed over open: the path only names it, and without the page the request fails.
  const std::string handed = R"({"id":7,"action":"recognize","path":"/a/b.png","includeBoxes":false,)"
                             R"("maxTextChars":1,"table":false,"descriptor":true})";
  auto d = ParseOcrWorkerRequest(handed);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.request.descriptor);
  EXPECT_TRUE(reply_line_for(handed).starts_with(kMarker + R"({"error":"OCR worker did not receive the page: )"));

  auto dup = ParseOcrWorkerRequest(R"({"id":1,"table":true,"table":false})");
  EXPECT_NE(dup.error.find("duplicate field `table`"), std::string::npos) << dup.error;
  auto missing = ParseOcrWorkerRequest(R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1})");
  EXPECT_NE(missing.error.find("missing field `table`"), std::string::npos) << missing.error;
}

// ---- the JSON writer ----

TEST(JsonWriter, FloatsStringsAndKeyOrder) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(0.95f), "0.949999988079071"},
      {Json(0.8765f), "0.8765000104904175"},
      {Json(100.0f), "100.0"},
      {Json(0.0f), "0.0"},
      {Json(-2.5), "-2.5"},
      {Json(std::nanf("")), "null"},
      {Json(std::numeric_limits<float>::infinity()), "null"},
      {Json(1e300), "1e+300"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(std::string("a\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9\xe2\x80\xa8")),
       "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\xe2\x80\xa8\""},
      {Json(JsonObject{{"b", Json(1)}, {"a", Json(JsonArray{Json(true), Json(nullptr)})}, {"B", Json("x")}}),
       R"({"B":"x","a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.value), c.want);
}

}  // namespace
}  // namespace molvek_ocr
