// Text detection, line orientation and recognition on OpenCV's DNN module over the
// embedded PP-OCR models. OpenCV headers stay out of this header.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "postprocess.h"

namespace cv {
class Mat;
}

namespace molvek_ocr {

// Wall time spent in each stage of recognition, summed over all calls since the last reset;
// the benchmark prints it. Reading lines for the page vote is kept apart from reading the page.
enum class Stage { kDecode, kDetect, kClassify, kVoteRead, kRead, kTurn, kLayout, kCount };
inline constexpr std::array<const char*, static_cast<std::size_t>(Stage::kCount)> kStageNames = {
    "decode", "detect", "classify", "vote read", "read", "turn", "layout"};
std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Stage::kCount)>& stage_nanos();

// Adds the time from its construction to its end to one stage.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    stage_nanos()[static_cast<std::size_t>(stage_)].fetch_add(ns.count(), std::memory_order_relaxed);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

struct PipelineSettings {
  // Pages are detected with the longer side shrunk to this first: large enough for ordinary
  // print, and what detection costs grows with its square.
  int det_limit_side = 640;
  // A shrunk page where nothing is found is detected again at this side.
  int det_retry_side = 960;
  // When the text found at det_limit_side is thinner than this in the detector's input, the
  // page is detected again at a scale that brings it to about this height, up to the image's
  // own size and det_max_side: small text on a wide page otherwise breaks apart.
  float det_min_text_height = 8.0f;
  int det_max_side = 2560;
  // A page whose long side is this many times its short side, and longer than det_max_side, is
  // detected at the scale its short side sets, as no shrinking of the whole page to one side
  // leaves its text high enough (det_max_side squared bounds the detector's input there).
  int det_long_aspect = 3;
  float det_threshold = 0.3f;
  float det_box_threshold = 0.6f;
  // Above the usual 1.5: at 1.5 the box cuts into a line's first and last glyphs on rendered
  // text ("Total" read as "lotal").
  float det_unclip_ratio = 1.8f;
  // A line the classifier gives more than this probability of being turned is read both ways,
  // and the reading with the higher confidence is kept.
  float cls_threshold = 0.9f;
  // The page vote reads both ways every line above this probability.
  float vote_threshold = 0.5f;
  // Recognition nets for lines read in parallel, each with buffers of its own (some 50 to 100 MB
  // on long lines); the cap is where ocr_worker_bench showed more nets cost memory for little time.
  int rec_nets = 4;
  // Lines whose confidence is below this are dropped; the worker keeps every line.
  float min_confidence = 0.5f;
};

// A detected text box in the coordinates of the image it was found in: top-left, top-right,
// bottom-right, bottom-left.
struct TextBox {
  std::array<Point, 4> points;
};

// One reading of a line crop.
struct LineReading {
  std::string text;
  float confidence = 0;
  bool done = false;
};

// What classifying learnt about a box: its readings as cropped and turned 180 degrees.
struct LineHint {
  LineReading as_is, turned;
  float flip_probability = -1;  // below 0: not classified
  // What reading a window of the line both ways found: 1 it reads better as cropped, -1 turned,
  // 0 not read so.
  int verdict = 0;
};

// Boxes of an image with what is known of them already; `hints` is empty or one per box.
struct KnownLines {
  std::vector<TextBox> boxes;
  std::vector<LineHint> hints;
};

// The same lines in the image turned 180 degrees (`width` and `height` of the unturned image):
// each box maps onto the turned image and its two readings trade places.
KnownLines TurnedHalf(KnownLines lines, int width, int height);
// The same lines in the image turned a quarter, clockwise or not: the boxes, tall before, map
// onto the turned image, and what was learnt of their strips carries over.
KnownLines TurnedQuarter(KnownLines lines, int width, int height, bool clockwise);

struct Orientation {
  int angle = 0;  // degrees by which the text is turned clockwise: 0, 90, 180 or 270
  float confidence = 0;
  // The lines found while classifying, reusable once the image is turned upright.
  KnownLines lines;
};

class OcrPipeline {
 public:
  // Throws std::runtime_error with the importer's text when a model does not load.
  static std::unique_ptr<OcrPipeline> Create(std::span<const unsigned char> detection,
                                             std::span<const unsigned char> recognition,
                                             std::span<const unsigned char> line_orientation,
                                             std::span<const unsigned char> charset, PipelineSettings settings);
  virtual ~OcrPipeline() = default;
  virtual std::vector<TextBox> Detect(const cv::Mat& image) const = 0;
  // `known`, when given, holds the image's detections (detection is skipped) and what is known
  // of them already.
  virtual std::vector<PipelineLine> Recognize(const cv::Mat& image, const KnownLines* known) const = 0;
  virtual const PipelineSettings& settings() const = 0;
};

// Page orientation from the line models: text boxes taller than wide mark a quarter turn. The
// line classifier only nominates lines that may be turned: a window of each is read both ways,
// and the page's direction is the length-weighted share of those lines whose turned reading is
// the more confident one; reading stops once the lines left cannot change it. A page where no
// line is nominated is upright.
class OrientationClassifier {
 public:
  static std::unique_ptr<OrientationClassifier> Create(std::span<const unsigned char> classifier,
                                                       const OcrPipeline& detector);
  virtual ~OrientationClassifier() = default;
  virtual Orientation Classify(const cv::Mat& image) const = 0;
};

}  // namespace molvek_ocr
