// The engine cache, the image path checks and the recognition step, over a fake pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "decode.h"
#include "lib.h"
#include "test_support.h"

namespace molvek_ocr {
namespace {

using testing::TempDir;

// Scripted stand-ins for the models: the orientation classifier answers a fixed angle and
// confidence, the pipeline returns fixed lines and notes the size of the image it was given.
struct Script {
  int angle = 0;
  float confidence = 1;
  std::vector<PipelineLine> lines;
  int seen_width = -1, seen_height = -1;
  double seen_mean = -1;
  int loads = 0;
  int failures_left = 0;
  std::string fail_stage = "pipeline";
  bool throw_on_load = false;
  bool classify_throws = false;
  bool recognize_throws = false;
};
Script* script = nullptr;

class FakePipeline final : public OcrPipeline {
 public:
  std::vector<TextBox> Detect(const cv::Mat&) const override { return {}; }
  std::vector<PipelineLine> Recognize(const cv::Mat& image, const KnownLines*) const override {
    script->seen_width = image.cols;
    script->seen_height = image.rows;
    script->seen_mean = cv::mean(image)[0];
    if (script->recognize_throws) throw std::runtime_error("scripted recognition fault");
    return script->lines;
  }
  const PipelineSettings& settings() const override { return settings_; }
  PipelineSettings settings_;
};

class FakeOrientation final : public OrientationClassifier {
 public:
  Orientation Classify(const cv::Mat&) const override {
    if (script->classify_throws) throw std::runtime_error("scripted classifier fault");
    return {script->angle, script->confidence, {}};
  }
};

std::shared_ptr<const NativeOcrEngine> FakeFactory(std::string* stage, std::string* error) {
  ++script->loads;
  if (script->throw_on_load) throw std::runtime_error("scripted exception");
  if (script->failures_left > 0) {
    --script->failures_left;
    *stage = script->fail_stage;
    *error = "scripted failure";
    return nullptr;
  }
  auto engine = std::make_shared<NativeOcrEngine>();
  engine->pipeline = std::make_unique<FakePipeline>();
  engine->orientation = std::make_unique<FakeOrientation>();
  return engine;
}

class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &s_;
    auto& cache = engine_cache();
    std::lock_guard lock(cache.mu);
    saved_factory_ = cache.factory;
    cache.factory = &FakeFactory;
    cache.engine.reset();
  }
  void TearDown() override {
    auto& cache = engine_cache();
    std::lock_guard lock(cache.mu);
    cache.factory = saved_factory_;
    cache.engine.reset();
    script = nullptr;
  }
  std::string Png(const std::string& name, int w, int h) {
    std::string path = dir_.File(name);
    cv::imwrite(path, cv::Mat(h, w, CV_8UC3, cv::Scalar(255, 255, 255)));
    return path;
  }
  Script s_;
  TempDir dir_;
  EngineFactory saved_factory_ = nullptr;
};

TEST_F(Recognition, CheckLoadsOnceAndRetriesAfterAFailure) {
  s_.failures_left = 1;
  auto first = with_engine();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, "failed to initialize native OCR engine: scripted failure");
  auto second = with_engine();
  ASSERT_TRUE(second.ok) << second.error;
  auto third = with_engine();
  EXPECT_TRUE(third.ok);
  EXPECT_EQ(s_.loads, 2);
  const JsonObject* o = second.value.object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->size(), 10u);
  EXPECT_EQ(ToJson(o->at("modelBytes")), std::to_string(EmbeddedModelBytes()));
  EXPECT_EQ(ToJson(o->at("loaded")), "true");

  engine_cache().engine.reset();
  s_.failures_left = 1;
  s_.fail_stage = "orientation";
  EXPECT_EQ(with_engine().error, "failed to initialize OCR orientation model: scripted failure");
}

TEST_F(Recognition, PathChecksAndAdvice) {
  std::string png = Png("a.PNG", 4, 4);
  dir_.Write("doc.png.txt", "x");
  dir_.Write("anim.gif", "GIF89a");
  dir_.Write("report.PDF", "%PDF");
  dir_.Write("noext", "x");
  dir_.Write(".png", "x");
  dir_.Write("bundle.tar", "x");
  std::filesystem::create_directory(dir_.File("folder.png"));
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {png, std::nullopt},
      {dir_.File("doc.png.txt"),
       "ocr only reads image files. " + dir_.File("doc.png.txt") + " looks like text. Use read instead."},
      {dir_.File("anim.gif"), "ocr cannot decode .gif (" + dir_.File("anim.gif") +
                                  "). Use preview_media to show it, or convert to png/jpg and run ocr again."},
      {dir_.File("report.PDF"), "ocr cannot read Office/PDF files. " + dir_.File("report.PDF") +
                                    " is not a supported image. Convert it to png/jpg or use a script."},
      {dir_.File("noext"), "ocr supports jpg, jpeg, png, bmp, webp, tif, and tiff. " + dir_.File("noext") +
                               " has no image extension. Use read for text, preview_media to show images, or "
                               "convert Office/PDF files."},
      {dir_.File(".png"), "ocr supports jpg, jpeg, png, bmp, webp, tif, and tiff. " + dir_.File(".png") +
                              " has no image extension. Use read for text, preview_media to show images, or "
                              "convert Office/PDF files."},
      {dir_.File("bundle.tar"), "ocr does not support .tar (" + dir_.File("bundle.tar") +
                                    "). Use read for text, preview_media to show images, or convert to png/jpg "
                                    "before ocr."},
      {dir_.File("missing.txt"),
       "Error: file not found: " + dir_.File("missing.txt") + " (No such file or directory (os error 2))"},
      {"", "Error: file not found:  (No such file or directory (os error 2))"},
      {dir_.File("folder.png"), "Error: not a file: " + dir_.File("folder.png")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_image_path(c.path), c.want) << c.path;
  EXPECT_FALSE(ocr_accepts_image_extension("gif"));
  EXPECT_TRUE(ocr_accepts_image_extension("tiff"));
}

TEST_F(Recognition, SizeLimitIsInclusive) {
  std::string at = dir_.File("at.png"), over = dir_.File("over.png");
  std::filesystem::resize_file((dir_.Write("at.png", ""), at), kMaxImageBytes);
  std::filesystem::resize_file((dir_.Write("over.png", ""), over), kMaxImageBytes + 1);
  EXPECT_EQ(validate_image_path(at), std::nullopt);
  EXPECT_EQ(validate_image_path(over), "Error: image is too large for OCR (26214401 bytes, max 26214400)");
}

TEST_F(Recognition, DecodingComesFirstAndFollowsTheExtension) {
  std::string png = Png("real.png", 8, 8);
  std::filesystem::copy_file(png, dir_.File("fake.jpg"));
  auto r = recognize_image(dir_.File("fake.jpg"), 100, false, false);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("failed to decode OCR image " + dir_.File("fake.jpg") + ": ")) << r.error;
  EXPECT_EQ(s_.loads, 0) << "an unreadable image never loads the engine";

  std::filesystem::create_symlink(png, dir_.File("link.png"));
  EXPECT_EQ(validate_image_path(dir_.File("link.png")), std::nullopt);
  EXPECT_TRUE(recognize_image(dir_.File("link.png"), 100, false, false).ok);
}

TEST_F(Recognition, OrientationTurnsTheImageAndMapsBoxesBack) {
  std::string path = Png("wide.png", 100, 50);
  PipelineLine line;
  line.text = "Total 12";
  line.polygon = std::array<Point, 4>{Point{10, 20}, Point{30, 20}, Point{30, 30}, Point{10, 30}};
  line.confidence = 0.95f;
  s_.lines = {line};
  struct Case {
    int angle;
    float confidence;
    int applied;
    int width, height;
    std::string bbox;
  } cases[] = {
      {90, 0.29f, 0, 100, 50, "[[10.0,20.0],[30.0,20.0],[30.0,30.0],[10.0,30.0]]"},
      {90, 0.3f, 90, 50, 100, "[[69.0,10.0],[79.0,10.0],[79.0,30.0],[69.0,30.0]]"},
      {180, 0.9f, 180, 100, 50, "[[69.0,19.0],[89.0,19.0],[89.0,29.0],[69.0,29.0]]"},
      {270, 0.9f, 270, 50, 100, "[[20.0,19.0],[30.0,19.0],[30.0,39.0],[20.0,39.0]]"},
      {45, 0.9f, 0, 100, 50, "[[10.0,20.0],[30.0,20.0],[30.0,30.0],[10.0,30.0]]"},
      {180, std::nanf(""), 0, 100, 50, "[[10.0,20.0],[30.0,20.0],[30.0,30.0],[10.0,30.0]]"},
  };
  for (const auto& c : cases) {
    s_.angle = c.angle;
    s_.confidence = c.confidence;
    auto r = recognize_image(path, 100, true, false);
    ASSERT_TRUE(r.ok) << r.error;
    const JsonObject& o = *r.value.object();
    EXPECT_EQ(ToJson(o.at("orientationDegrees")), std::to_string(c.applied)) << c.angle << " " << c.confidence;
    EXPECT_EQ(s_.seen_width, c.width);
    EXPECT_EQ(s_.seen_height, c.height);
    const JsonObject& block = *o.at("blocks").array()->at(0).object();
    EXPECT_EQ(ToJson(block.at("bbox")), c.bbox) << c.angle;
    EXPECT_EQ(o.size(), 14u);
  }
}

TEST_F(Recognition, DecodesEveryAcceptedFormatToColour) {
  struct Case {
    std::string name;
    cv::Mat pixels;
    double mean;  // of the first channel handed to the pipeline
  } cases[] = {
      {"grey.png", cv::Mat(6, 9, CV_8UC1, cv::Scalar(100)), 100},
      {"deep.png", cv::Mat(6, 9, CV_16UC3, cv::Scalar(257 * 40, 0, 0)), 40},
      {"clear.png", cv::Mat(6, 9, CV_8UC4, cv::Scalar(0, 0, 0, 0)), 255},
      {"photo.jpeg", cv::Mat(6, 9, CV_8UC3, cv::Scalar(128, 128, 128)), 128},
      {"scan.bmp", cv::Mat(6, 9, CV_8UC3, cv::Scalar(10, 20, 30)), 10},
      {"web.webp", cv::Mat(6, 9, CV_8UC3, cv::Scalar(200, 200, 200)), 200},
      {"fax.TIF", cv::Mat(6, 9, CV_8UC3, cv::Scalar(50, 60, 70)), 50},
      {"page.tiff", cv::Mat(6, 9, CV_8UC3, cv::Scalar(60, 60, 60)), 60},
  };
  for (const auto& c : cases) {
    // The encoder picks the format by a lower-case extension.
    std::string path = dir_.File(c.name), lower_name = c.name;
    for (char& ch : lower_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string lower = dir_.File(lower_name);
    ASSERT_TRUE(cv::imwrite(lower, c.pixels)) << c.name;
    if (lower != path) std::filesystem::rename(lower, path);
    auto r = recognize_image(path, 10, false, false);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(s_.seen_width, 9) << c.name;
    EXPECT_EQ(s_.seen_height, 6) << c.name;
    EXPECT_NEAR(s_.seen_mean, c.mean, 3) << c.name;
  }
  dir_.Write("cut.png", std::string("\x89PNG\r\n\x1a\n", 8) + "truncated");
  auto cut = recognize_image(dir_.File("cut.png"), 10, false, false);
  EXPECT_TRUE(cut.error.starts_with("failed to decode OCR image " + dir_.File("cut.png") + ": ")) << cut.error;
}

// A box of a page turned half or a quarter round lands where the upright page shows it, corners
// in order. Its two readings trade places after a half turn and after a clockwise quarter turn
// (a tall strip is read turned a quarter counter-clockwise), and the classifier's verdict, about
// the other way up then, is dropped.
TEST(TurnedLines, MapBoxesAndReadings) {
  enum Turn { kHalf, kClockwise, kCounterClockwise };
  struct Case {
    Turn turn;
    int width, height;
    std::array<Point, 4> box;
    std::vector<float> corners;
    bool swapped;
  } cases[] = {
      {kHalf, 100, 50, {Point{10, 20}, Point{30, 20}, Point{30, 30}, Point{10, 30}}, {69, 19, 89, 19, 89, 29, 69, 29}, true},
      {kClockwise, 50, 100, {Point{20, 10}, Point{30, 10}, Point{30, 40}, Point{20, 40}}, {59, 20, 89, 20, 89, 30, 59, 30}, true},
      {kCounterClockwise, 50, 100, {Point{20, 10}, Point{30, 10}, Point{30, 40}, Point{20, 40}},
       {10, 19, 40, 19, 40, 29, 10, 29}, false},
  };
  for (const auto& c : cases) {
    KnownLines lines;
    lines.boxes.push_back(TextBox{c.box});
    lines.hints.resize(1);
    lines.hints[0].as_is = {"text", 0.9f, true};
    lines.hints[0].turned = {"ʇxǝʇ", 0.3f, true};
    lines.hints[0].flip_probability = 0.7f;
    lines.hints[0].verdict = 1;
    KnownLines turned = c.turn == kHalf ? TurnedHalf(lines, c.width, c.height)
                                        : TurnedQuarter(lines, c.width, c.height, c.turn == kClockwise);
    const auto& p = turned.boxes[0].points;
    EXPECT_EQ((std::vector<float>{p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y, p[3].x, p[3].y}), c.corners)
        << c.turn;
    const LineHint& h = turned.hints[0];
    EXPECT_EQ(h.as_is.text, c.swapped ? "ʇxǝʇ" : "text") << c.turn;
    EXPECT_EQ(h.turned.text, c.swapped ? "text" : "ʇxǝʇ") << c.turn;
    EXPECT_EQ(h.verdict, c.swapped ? -1 : 1) << c.turn;
    EXPECT_EQ(h.flip_probability < 0, c.swapped) << c.turn;
  }
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A PNG chunk with its checksum, so that a decoder would accept it.
std::string PngChunk(const std::string& type, const std::string& body) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : type + body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return Be32(static_cast<std::uint32_t>(body.size())) + type + body + Be32(~crc);
}

// Files whose headers claim more pixels than the decoder may allocate even at a quarter of their
// size, damaged files and files that are no image at all: each gets its text at once, before any
// pixel is decoded.
TEST_F(Recognition, BadImagesAreRefusedBeforeDecoding) {
  const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
  // 30000 x 30000 RGB, then a deflate stream of empty stored blocks: a few hundred bytes.
  std::string ihdr = Be32(30000) + Be32(30000) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string idat("\x78\x01\x00\x00\x00\xff\xff", 7);
  dir_.Write("huge.png", png_sig + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) + PngChunk("IEND", ""));
  // Grey and grey with alpha take one and two bytes a pixel in the file's decoder, but become
  // three-byte BGR (and a turned copy beside it) before recognition.
  auto grey = [&](std::uint32_t side, char colour_type) {
    return png_sig + PngChunk("IHDR", Be32(side) + Be32(side) + std::string{'\x08', colour_type, 0, 0, 0}) +
           PngChunk("IDAT", idat) + PngChunk("IEND", "");
  };
  dir_.Write("grey.png", grey(23000, 0));
  dir_.Write("grey-alpha.png", grey(16000, 4));
  dir_.Write("grey-edge.png", grey(4425, 0));
  // A 300 dpi A4 page tiled to the side the bound once let through.
  dir_.Write("tiled-a4.png", grey(9459, 0));
  dir_.Write("huge.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\xEA\x60\xEA\x60\x03", 18) +
                             std::string(9, '\x01') + std::string("\xFF\xD9", 2));
  dir_.Write("huge.bmp", "BM" + Le32(54) + Le32(0) + Le32(54) + Le32(40) + Le32(40000) + Le32(0u - 40000u) + Le16(1) +
                             Le16(24) + std::string(24, '\0'));
  dir_.Write("huge.webp", "RIFF" + Le32(22) + "WEBPVP8X" + Le32(10) + Le32(0x10) + std::string("\xFF\x3F\x00\xFF\x3F\x00", 6) +
                              std::string(8, '\0'));
  // A progressive JPEG keeps every coefficient while it decodes: two bytes for each of a pixel's
  // three samples at 4:4:4, beside the image.
  auto jpeg = [](char frame, std::uint32_t side) {
    return std::string("\xFF\xD8\xFF", 3) + frame + std::string("\x00\x11\x08", 3) + Be16(side) + Be16(side) +
           std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 12);
  };
  dir_.Write("progressive.jpg", jpeg('\xC2', 4000));
  // One strip of the whole page: libtiff's reader decodes it as stored whatever the scale.
  std::string entries = Le16(256) + Le16(4) + Le32(1) + Le32(50000) + Le16(257) + Le16(4) + Le32(1) + Le32(50000) +
                        Le16(273) + Le16(4) + Le32(1) + Le32(0) + Le16(277) + Le16(3) + Le32(1) + Le32(3) +
                        Le16(279) + Le16(4) + Le32(1) + Le32(8);
  dir_.Write("huge.tiff", std::string("II\x2A\x00", 4) + Le32(8) + Le16(5) + entries + Le32(0));
  // Its strips not in the file.
  std::string unplaced = Le16(256) + Le16(4) + Le32(1) + Le32(50000) + Le16(257) + Le16(4) + Le32(1) + Le32(50000);
  dir_.Write("unplaced.tiff", std::string("II\x2A\x00", 4) + Le32(8) + Le16(2) + unplaced + Le32(0));
  // The size named twice: the decoder takes the first pair, a check keeping the last saw 1x1.
  std::string twice = Le16(256) + Le16(4) + Le32(1) + Le32(20000) + Le16(257) + Le16(4) + Le32(1) + Le32(20000) +
                      Le16(256) + Le16(3) + Le32(1) + Le32(1) + Le16(257) + Le16(3) + Le32(1) + Le32(1);
  dir_.Write("twice.tiff", std::string("II\x2A\x00", 4) + Le32(8) + Le16(4) + twice + Le32(0));
  // The strip height named twice: the buffer the decoder reads a strip into follows it.
  std::string strips = Le16(256) + Le16(3) + Le32(1) + Le32(100) + Le16(257) + Le16(3) + Le32(1) + Le32(100) +
                       Le16(278) + Le16(3) + Le32(1) + Le32(1) + Le16(278) + Le16(4) + Le32(1) + Le32(100);
  dir_.Write("twice-strips.tiff", std::string("II\x2A\x00", 4) + Le32(8) + Le16(4) + strips + Le32(0));
  // A real page cut short, and texts that only carry an image's name.
  std::string page = Png("page.png", 400, 300);
  std::string bytes;
  {
    std::ifstream in(page, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  dir_.Write("cut.png", bytes.substr(0, bytes.size() / 2));
  // Layouts the TIFF readers do not take, named for what they are.
  testing::Convert({page, "TIFF64:" + dir_.File("big.tiff")});
  testing::Convert({page, "-define", "quantum:format=floating-point", "-depth", "16", dir_.File("half.tiff")});
  testing::Convert({page, "-define", "quantum:format=floating-point", "-depth", "32", dir_.File("float.tiff")});
  testing::Convert({page, "-colorspace", "CMYK", "-depth", "16", "-compress", "zip", dir_.File("cmyk16.tiff")});
  dir_.Write("note.png", "hello, this is text\n");
  dir_.Write("stub.png", png_sig + "IHDR");
  // A pipe in place of the file checked before: it must not block the worker.
  ASSERT_EQ(::mkfifo(dir_.File("pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"huge.png", "image is too large for OCR (30000x30000 pixels, 337500000 bytes decoded even at 1/4 scale, max 117440512)"},
      {"huge.jpg", "image is too large for OCR (60000x60000 pixels, 1350000000 bytes decoded even at 1/4 scale, max 117440512)"},
      {"huge.bmp", "image is too large for OCR (40000x40000 pixels, 5700000000 bytes decoded at any scale: the whole "
                   "page its decoder fills before reducing it takes 4800000000 bytes alone, max 117440512)"},
      // libwebp reads the header: one without an image is not a page.
      {"huge.webp", "Format error decoding WebP: the header is damaged or truncated"},
      {"huge.tiff", "image is too large for OCR (50000x50000 pixels, 1428650000 bytes decoded at any scale: a strip of "
                    "50000 rows as stored takes 959900000 bytes alone, max 117440512)"},
      {"unplaced.tiff", "Format error decoding Tiff: the page needs 1 strip, the header places 0"},
      {"twice.tiff", "Format error decoding Tiff: the header names ImageWidth (tag 256) twice"},
      {"twice-strips.tiff", "Format error decoding Tiff: the header names RowsPerStrip (tag 278) twice"},
      {"grey.png", "image is too large for OCR (23000x23000 pixels, 198375000 bytes decoded even at 1/4 scale, max 117440512)"},
      // Pages past the bound at their own size are read smaller: these get past the header to
      // the decoder, which finds no pixel data.
      {"grey-alpha.png", "Format error decoding Png: the data is damaged or not supported"},
      {"grey-edge.png", "Format error decoding Png: the data is damaged or not supported"},
      {"tiled-a4.png", "Format error decoding Png: the data is damaged or not supported"},
      {"progressive.jpg", "Format error decoding Jpeg: the data is damaged or not supported"},
      {"cut.png", "Format error decoding Png: the data is damaged or not supported"},
      {"big.tiff", "Format error decoding Tiff: the file is a BigTIFF, which this reader does not take; save it as a "
                   "classic TIFF"},
      {"half.tiff", "Format error decoding Tiff: can not handle images with 16-bit IEEE floating-point samples"},
      {"float.tiff", "Format error decoding Tiff: can not handle images with 32-bit IEEE floating-point samples"},
      {"cmyk16.tiff", "Format error decoding Tiff: can not handle image with Photometric=5, Bits/Sample=16 and "
                      "Samples/pixel=4"},
      {"note.png", "The image format could not be determined as Png"},
      {"stub.png", "Format error decoding Png: the header is damaged or truncated"},
      {"pipe.png", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = recognize_image(dir_.File(c.name), 10, false, false);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, "failed to decode OCR image " + dir_.File(c.name) + ": " + c.error);
  }
  EXPECT_EQ(s_.loads, 0);
}

// The process's resident memory now, or at its peak since the peak was last reset, in bytes.
std::uint64_t ResidentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size())) * 1024;
  return 0;
}

// A page in one strip read through libtiff's RGBA reader holds that strip once, whole, for the
// page: the sampled peak resident memory while it decodes stays within what its header was
// counted at (the strip, the reader's band, the page it fills), with an eighth and 2 MiB more for
// the shadow and the allocator of the sanitizer the tests run under. The reader's own loop took
// the strip again for each band, 55 times on a 300 dpi A4 page.
TEST_F(Recognition, OneStripTiffsAreDecodedWithinTheirCount) {
  const std::string png = dir_.File("a4.png");
  testing::Convert({"-size", "2480x3508", "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                    "-pointsize", "40", "-fill", "navy", "-annotate", "+150+350", "Invoice 1042 was paid", png});
  const std::string png600 = dir_.File("a4-600.png");
  testing::Convert({png, "-resize", "200%", png600});
  struct Case {
    std::string name, from;
    std::vector<std::string> options;
    int eighths;  // the scale the bound lets it be read at
  } cases[] = {
      {"jpeg.tiff", png, {"-type", "TrueColor", "-compress", "jpeg", "-define", "tiff:rows-per-strip=3508"}, 8},
      {"planes.tiff", png,
       {"-type", "TrueColor", "-depth", "8", "-compress", "lzw", "-interlace", "plane", "-define",
        "tiff:rows-per-strip=3508"},
       8},
      {"cmyk.tiff", png, {"-colorspace", "CMYK", "-depth", "8", "-compress", "zip", "-define", "tiff:rows-per-strip=3508"}, 8},
      // Its strip alone is most of the bound.
      {"jpeg600.tiff", png600, {"-type", "TrueColor", "-compress", "jpeg", "-define", "tiff:rows-per-strip=7016"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{c.from};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir_.File(c.name));
    testing::Convert(args);
    std::ifstream in(dir_.File(c.name), std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fault, error;
    const std::optional<ImageShape> shape = HeaderShape(data, "tiff", &fault);
    ASSERT_TRUE(shape) << c.name << ": " << fault;
    EXPECT_FALSE(shape->tiff_scanlines) << c.name;
    EXPECT_TRUE(shape->held.starts_with("a strip of ")) << c.name << ": " << shape->held;
    const std::uint64_t counted = shape->BytesAt(c.eighths);
    ASSERT_LE(counted, kMaxDecodedBytes) << c.name;
    if (c.eighths < 8) {
      EXPECT_GT(shape->BytesAt(c.eighths + 1), kMaxDecodedBytes) << c.name;
    }
    cv::Mat page;
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = ResidentBytes("VmRSS:");
    ASSERT_TRUE(DecodeScaled(data, "tiff", *shape, c.eighths, page, error)) << c.name << ": " << error;
    const std::uint64_t grown = ResidentBytes("VmHWM:") - before;
    EXPECT_LE(grown, counted + counted / 8 + (2u << 20)) << c.name << ": " << grown << " bytes grown, " << counted << " counted";
    // The drawn line is where it was drawn, dark on white.
    EXPECT_LT(cv::mean(page.rowRange(page.rows * 85 / 1000, page.rows / 10))[2], 250) << c.name;
    EXPECT_GT(cv::mean(page.rowRange(page.rows / 2, page.rows))[2], 254) << c.name;
  }
}

// A page of libtiff's own writing, from BGR: in YCbCr JPEG (as scanners and tiffcp store it), or
// deflated CMYK with each ink in a plane of its own.
void WriteTiff(const std::string& path, const cv::Mat& bgr, std::uint32_t rows_per_strip, bool cmyk_planes) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(bgr.cols));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(bgr.rows));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, cmyk_planes ? 4 : 3);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, cmyk_planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  if (cmyk_planes) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  } else {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(bgr.cols) * 3);
  for (int sample = 0; sample < (cmyk_planes ? 4 : 1); ++sample) {
    for (int y = 0; y < bgr.rows; ++y) {
      const unsigned char* from = bgr.ptr(y);
      for (int x = 0; x < bgr.cols; ++x) {
        if (!cmyk_planes) {
          for (int c = 0; c < 3; ++c) row[3 * static_cast<std::size_t>(x) + c] = from[3 * x + 2 - c];
        } else {
          // Cyan, magenta and yellow ink from red, green and blue; black ink along the top.
          row[static_cast<std::size_t>(x)] =
              static_cast<unsigned char>(sample == 3 ? (y < 20 ? 3 * y : 0) : 255 - from[3 * x + 2 - sample]);
        }
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(sample)), 1);
    }
  }
  TIFFClose(tif);
}

// The page as libtiff's reader gives it whole, laid over white, in BGR.
cv::Mat WholeTiffPage(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return {};
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  cv::Mat out;
  if (TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (int y = 0; y < out.rows; ++y) {
      unsigned char* to = out.ptr(y);
      for (int x = 0; x < out.cols; ++x) {
        const std::uint32_t p = raster[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
        const int a = static_cast<int>(TIFFGetA(p));
        const int bgr[3] = {static_cast<int>(TIFFGetB(p)), static_cast<int>(TIFFGetG(p)), static_cast<int>(TIFFGetR(p))};
        for (int c = 0; c < 3; ++c) to[3 * x + c] = static_cast<unsigned char>((bgr[c] * a + 255 * (255 - a) + 127) / 255);
      }
    }
  }
  TIFFClose(tif);
  return out;
}

// Each strip is decoded once and its bands put by the reader's own routine for the layout: the
// page comes out as libtiff's reader gives it whole, to the last bit, in one strip and in strips
// that bands of 64 rows cross.
TEST_F(Recognition, TiffStripsReadAsLibtiffReadsThePageWhole) {
  // Colours that differ along both sides, a quarter of them part transparent.
  cv::Mat bgra(150, 203, CV_8UC4);
  for (int y = 0; y < bgra.rows; ++y)
    for (int x = 0; x < bgra.cols; ++x)
      bgra.at<cv::Vec4b>(y, x) = {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                  static_cast<unsigned char>((x * y) % 251),
                                  static_cast<unsigned char>(x < 50 ? 60 + y : 255)};
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  const std::string opaque = dir_.File("opaque.png"), clear = dir_.File("clear.png");
  ASSERT_TRUE(cv::imwrite(opaque, bgr));
  ASSERT_TRUE(cv::imwrite(clear, bgra));
  struct Case {
    std::string name, from;
    std::vector<std::string> options;  // for ImageMagick; none: written by libtiff
    std::uint32_t rows_per_strip;
  } cases[] = {
      {"jpeg", opaque, {"-type", "TrueColor", "-compress", "jpeg"}, 150},
      {"jpeg", opaque, {"-type", "TrueColor", "-compress", "jpeg"}, 48},
      {"ycbcr", opaque, {}, 150},
      {"ycbcr", opaque, {}, 16},
      {"planes", clear, {"-type", "TrueColorAlpha", "-depth", "8", "-compress", "lzw", "-interlace", "plane"}, 150},
      {"planes", clear, {"-type", "TrueColorAlpha", "-depth", "8", "-compress", "lzw", "-interlace", "plane"}, 40},
      {"planes16", opaque, {"-type", "TrueColor", "-depth", "16", "-compress", "zip", "-interlace", "plane"}, 150},
      {"cmyk", opaque, {"-colorspace", "CMYK", "-depth", "8", "-compress", "zip"}, 150},
      {"cmyk", opaque, {"-colorspace", "CMYK", "-depth", "8", "-compress", "zip"}, 100},
      {"cmyk-planes", opaque, {}, 150},
      {"cmyk-planes", opaque, {}, 50},
  };
  for (const Case& c : cases) {
    const std::string name = c.name + "-" + std::to_string(c.rows_per_strip) + ".tiff", path = dir_.File(name);
    if (c.options.empty()) {
      WriteTiff(path, bgr, c.rows_per_strip, c.name == "cmyk-planes");
    } else {
      std::vector<std::string> args{c.from};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"-define", "tiff:rows-per-strip=" + std::to_string(c.rows_per_strip), path});
      testing::Convert(args);
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fault, error;
    const std::optional<ImageShape> shape = HeaderShape(data, "tiff", &fault);
    ASSERT_TRUE(shape) << name << ": " << fault;
    EXPECT_FALSE(shape->tiff_scanlines) << name;
    cv::Mat page;
    ASSERT_TRUE(DecodeScaled(data, "tiff", *shape, 8, page, error)) << name << ": " << error;
    const cv::Mat whole = WholeTiffPage(path);
    ASSERT_EQ(page.size(), whole.size()) << name;
    EXPECT_EQ(cv::norm(page, whole, cv::NORM_INF), 0) << name;
    // Not a blank page compared with another.
    EXPECT_GT(cv::norm(page, cv::Mat(page.size(), CV_8UC3, cv::Scalar::all(255)), cv::NORM_INF), 100) << name;
  }
}

TEST_F(Recognition, FailuresBecomeTheRequestsError) {
  std::string path = Png("p.png", 10, 10);
  std::string request = testing::RequestLine(9, "recognize", "\"" + path + "\"", false, 10, false);
  s_.classify_throws = true;
  EXPECT_EQ(reply_line_for(request),
            std::string(kReplyMarker) +
                R"({"error":"OCR orientation classification failed: scripted classifier fault","id":9})"
                "\n");
  s_.classify_throws = false;
  s_.recognize_throws = true;
  EXPECT_EQ(reply_line_for(request),
            std::string(kReplyMarker) +
                R"({"error":"native OCR recognition failed: scripted recognition fault","id":9})"
                "\n");
  EXPECT_EQ(s_.loads, 1);

  engine_cache().engine.reset();
  s_.throw_on_load = true;
  EXPECT_EQ(reply_line_for(testing::RequestLine(10, "check", "null", false, 1, false)),
            std::string(kReplyMarker) + R"({"error":"OCR worker check task failed: scripted exception","id":10})"
                                        "\n");
  EXPECT_EQ(reply_line_for(request), std::string(kReplyMarker) +
                                         R"({"error":"OCR worker recognition task failed: scripted exception","id":9})"
                                         "\n");
  s_.throw_on_load = false;
  EXPECT_TRUE(with_engine().ok) << "a failed task leaves the cache to load again";
}

TEST_F(Recognition, MaxTextCharsZeroActsAsOne) {
  std::string path = Png("t.png", 20, 20);
  PipelineLine line;
  line.text = "hello";
  line.confidence = 0.99f;
  s_.lines = {line};
  std::string request = testing::RequestLine(4, "recognize", "\"" + path + "\"", false, 0, true);
  std::string reply = reply_line_for(request);
  std::string one = reply_line_for(testing::RequestLine(4, "recognize", "\"" + path + "\"", false, 1, true));
  auto strip_time = [](std::string s) {
    auto at = s.find("\"elapsedMs\":");
    auto end = s.find(',', at);
    return s.erase(at, end - at);
  };
  EXPECT_EQ(strip_time(reply), strip_time(one));
  EXPECT_NE(reply.find(R"("text":"h","truncated":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("table":null)"), std::string::npos) << reply;
}

}  // namespace
}  // namespace molvek_ocr
