// Text detection, line orientation and recognition on OpenCV's DNN module over the
// embedded PP-OCR models. OpenCV headers stay out of this header.
#pragma once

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

struct PipelineSettings {
  int det_limit_side = 960;
  float det_threshold = 0.3f;
  float det_box_threshold = 0.6f;
  // Above the usual 1.5: at 1.5 the box cuts into a line's first and last glyphs on rendered
  // text ("Total" read as "lotal").
  float det_unclip_ratio = 1.8f;
  float cls_threshold = 0.9f;
  // Lines whose confidence is below this are dropped; the worker keeps every line.
  float min_confidence = 0.5f;
};

// A detected text box in the coordinates of the image it was found in: top-left, top-right,
// bottom-right, bottom-left.
struct TextBox {
  std::array<Point, 4> points;
};

struct Orientation {
  int angle = 0;  // degrees by which the text is turned clockwise: 0, 90, 180 or 270
  float confidence = 0;
  // The boxes found while classifying, reusable when the image is not turned.
  std::vector<TextBox> boxes;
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
  // `boxes`, when given, are the image's detections and detection is skipped.
  virtual std::vector<PipelineLine> Recognize(const cv::Mat& image, const std::vector<TextBox>* boxes) const = 0;
  virtual const PipelineSettings& settings() const = 0;
};

// Page orientation from the line models: text boxes taller than wide mark a quarter turn, and
// the line classifier's votes, weighted by line length, pick the direction.
class OrientationClassifier {
 public:
  static std::unique_ptr<OrientationClassifier> Create(std::span<const unsigned char> classifier,
                                                       const OcrPipeline& detector);
  virtual ~OrientationClassifier() = default;
  virtual Orientation Classify(const cv::Mat& image) const = 0;
};

}  // namespace molvek_ocr
