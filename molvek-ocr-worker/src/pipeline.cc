#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace molvek_ocr {
namespace {

cv::dnn::Net LoadNet(std::span<const unsigned char> bytes, std::string_view what) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (net.empty()) throw std::runtime_error(std::string(what) + " model is empty");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string(what) + " model: " + e.what());
  }
}

// A net is not safe for concurrent forward passes; each sits behind its own lock.
struct GuardedNet {
  mutable std::mutex mu;
  mutable cv::dnn::Net net;
  cv::Mat Forward(const cv::Mat& blob) const {
    std::lock_guard lock(mu);
    net.setInput(blob);
    return net.forward().clone();
  }
};

// Recognition nets for lines read in parallel: a net serves one line at a time; more are
// imported on demand up to the cap, after which a caller waits for a free one.
class NetPool {
 public:
  NetPool() = default;
  void Init(std::span<const unsigned char> bytes, std::string_view what, int cap) {
    bytes_ = bytes;
    what_ = what;
    cap_ = std::max(cap, 1);
    free_.push_back(std::make_unique<cv::dnn::Net>(LoadNet(bytes_, what_)));
    made_ = 1;
  }
  int cap() const { return cap_; }

  class Lease {
   public:
    Lease(const NetPool& pool, std::unique_ptr<cv::dnn::Net> net) : pool_(pool), net_(std::move(net)) {}
    ~Lease() { pool_.Release(std::move(net_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    cv::dnn::Net& net() { return *net_; }

   private:
    const NetPool& pool_;
    std::unique_ptr<cv::dnn::Net> net_;
  };

  Lease Acquire() const {
    std::unique_lock lock(mu_);
    available_.wait(lock, [&] { return !free_.empty() || made_ < cap_; });
    if (!free_.empty()) {
      auto net = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(net));
    }
    ++made_;
    lock.unlock();
    try {
      return Lease(*this, std::make_unique<cv::dnn::Net>(LoadNet(bytes_, what_)));
    } catch (...) {
      std::lock_guard relock(mu_);
      --made_;
      available_.notify_one();
      throw;
    }
  }

 private:
  void Release(std::unique_ptr<cv::dnn::Net> net) const {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(net));
    }
    available_.notify_one();
  }

  std::span<const unsigned char> bytes_;
  std::string_view what_;
  int cap_ = 1;
  mutable std::mutex mu_;
  mutable std::condition_variable available_;
  mutable int made_ = 0;
  mutable std::vector<std::unique_ptr<cv::dnn::Net>> free_;
};

float Distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Orders a rotated rectangle's corners: top-left, top-right, bottom-right, bottom-left.
std::array<Point, 4> OrderedCorners(const cv::RotatedRect& rect) {
  cv::Point2f pts[4];
  rect.points(pts);
  std::sort(pts, pts + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  cv::Point2f tl = pts[0].y <= pts[1].y ? pts[0] : pts[1];
  cv::Point2f bl = pts[0].y <= pts[1].y ? pts[1] : pts[0];
  cv::Point2f tr = pts[2].y <= pts[3].y ? pts[2] : pts[3];
  cv::Point2f br = pts[2].y <= pts[3].y ? pts[3] : pts[2];
  return {Point{tl.x, tl.y}, Point{tr.x, tr.y}, Point{br.x, br.y}, Point{bl.x, bl.y}};
}

// Cuts a box out of the image as an upright strip; a strip much taller than wide is turned a
// quarter counter-clockwise, as a vertical line of text reads that way.
cv::Mat CropBox(const cv::Mat& image, const TextBox& box) {
  const auto& p = box.points;
  int w = static_cast<int>(std::max(Distance(p[0], p[1]), Distance(p[2], p[3])));
  int h = static_cast<int>(std::max(Distance(p[0], p[3]), Distance(p[1], p[2])));
  w = std::max(w, 1);
  h = std::max(h, 1);
  cv::Point2f src[4] = {{p[0].x, p[0].y}, {p[1].x, p[1].y}, {p[2].x, p[2].y}, {p[3].x, p[3].y}};
  cv::Point2f dst[4] = {
      {0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)}, {0, static_cast<float>(h)}};
  cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat crop;
  cv::warpPerspective(image, crop, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (static_cast<float>(crop.rows) >= 1.5f * static_cast<float>(crop.cols))
    cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
  return crop;
}

// The middle of a line strip, six times as wide as high: enough glyphs to tell which way up
// the line reads, at a fraction of reading all of it.
cv::Mat ReadingWindow(const cv::Mat& crop) {
  constexpr int kAspect = 6;
  int w = std::min(crop.cols, crop.rows * kAspect);
  return crop(cv::Rect((crop.cols - w) / 2, 0, w, crop.rows));
}

// Probability of "turned 180 degrees" for each line strip. The classifier's input has one
// size, so strips go through it in batches.
std::vector<float> FlipProbabilities(const GuardedNet& cls, const std::vector<const cv::Mat*>& crops) {
  StageTimer timer(Stage::kClassify);
  constexpr int kH = 48, kW = 192;
  constexpr std::size_t kBatch = 16;
  std::vector<float> out;
  out.reserve(crops.size());
  std::vector<cv::Mat> batch;
  for (std::size_t start = 0; start < crops.size(); start += kBatch) {
    batch.clear();
    for (std::size_t i = start; i < crops.size() && i < start + kBatch; ++i) {
      const cv::Mat& crop = *crops[i];
      float ratio = static_cast<float>(crop.cols) / static_cast<float>(std::max(crop.rows, 1));
      int w = std::clamp(static_cast<int>(std::ceil(kH * ratio)), 1, kW);
      cv::Mat resized;
      cv::resize(crop, resized, cv::Size(w, kH));
      cv::Mat padded = cv::Mat::zeros(kH, kW, CV_32FC3);
      resized.convertTo(padded(cv::Rect(0, 0, w, kH)), CV_32FC3, 1.0 / 127.5, -1.0);
      batch.push_back(padded);
    }
    cv::Mat probs = cls.Forward(cv::dnn::blobFromImages(batch));
    for (std::size_t k = 0; k < batch.size(); ++k) out.push_back(probs.ptr<float>(static_cast<int>(k))[1]);
  }
  return out;
}

// A line crop to read, as is or turned 180 degrees, and where its reading goes.
struct ReadJob {
  const cv::Mat* crop;
  bool turned;
  LineReading* out;
};

// The largest side of the detector's input, and the page around a tile's kept middle. Both are
// multiples of 32, as the net's input sides must be.
constexpr int kDetectTile = 640;
constexpr int kDetectMargin = 64;
// The recognition net's input: strips this high, and at most this wide in one read.
constexpr int kReadHeight = 48;
constexpr int kMaxReadWidth = 2048;

class CvPipeline final : public OcrPipeline {
 public:
  CvPipeline(std::span<const unsigned char> det, std::span<const unsigned char> rec, std::span<const unsigned char> cls,
             std::span<const unsigned char> charset, PipelineSettings settings)
      : settings_(settings) {
    det_.net = LoadNet(det, "detection");
    // With fusion on, OpenCV 4.6 computes a wrong probability map once the input shape changes.
    det_.net.enableFusion(false);
    rec_.Init(rec, "recognition", settings_.rec_nets);
    if (!cls.empty()) {
      cls_.net = LoadNet(cls, "line orientation");
      has_cls_ = true;
    }
    std::string_view text(reinterpret_cast<const char*>(charset.data()), charset.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view entry = text.substr(pos, end - pos);
      if (!entry.empty() && entry.back() == '\r') entry.remove_suffix(1);
      charset_.emplace_back(entry);
      pos = end + 1;
    }
    if (charset_.empty()) throw std::runtime_error("recognition character list is empty");
  }

  const PipelineSettings& settings() const override { return settings_; }

  std::vector<TextBox> Detect(const cv::Mat& image) const override {
    StageTimer timer(Stage::kDetect);
    const int side = std::max(image.rows, image.cols), short_side = std::min(image.rows, image.cols);
    // A long page (a receipt, a long screenshot) shrunk whole to the detector's side leaves its
    // text a pixel or two high, too thin to find. It is detected with its short side at the
    // size an ordinary page's long side gets, run in tiles along the long side, and again nearer
    // its own scale when the text is still thin.
    if (short_side > 0 && side >= settings_.det_long_aspect * short_side && side > settings_.det_max_side) {
      const float area = static_cast<float>(image.rows) * static_cast<float>(image.cols);
      const float most = std::min(1.0f, static_cast<float>(settings_.det_max_side) / std::sqrt(area));
      float ratio = std::min(most, static_cast<float>(settings_.det_limit_side) / static_cast<float>(short_side));
      float text_height = 0;
      std::vector<TextBox> boxes = DetectAt(image, static_cast<int>(std::lround(side * ratio)), &text_height);
      if (text_height > 0 && text_height < settings_.det_min_text_height && ratio < most) {
        const float wanted = std::min(most, ratio * settings_.det_min_text_height / text_height);
        if (wanted > ratio * 5 / 4) boxes = DetectAt(image, static_cast<int>(std::lround(side * wanted)), nullptr);
      }
      return boxes;
    }
    float text_height = 0;
    int scale = settings_.det_limit_side;
    std::vector<TextBox> boxes = DetectAt(image, scale, &text_height);
    // A shrunk page where nothing was found may hold only print too small for that scale.
    if (boxes.empty() && side > scale && settings_.det_retry_side > scale) {
      scale = std::min(side, settings_.det_retry_side);
      boxes = DetectAt(image, scale, &text_height);
    }
    // Text this thin in the detector's input breaks apart or is missed; detect again nearer the
    // image's own scale when the page was shrunk.
    if (side > scale && text_height > 0 && text_height < settings_.det_min_text_height) {
      float wanted = static_cast<float>(scale) * settings_.det_min_text_height / text_height;
      int limit = std::min({side, settings_.det_max_side, static_cast<int>(wanted)});
      if (limit > scale * 5 / 4) boxes = DetectAt(image, limit, nullptr);
    }
    return boxes;
  }

  std::vector<PipelineLine> Recognize(const cv::Mat& image, const KnownLines* known) const override {
    KnownLines detected;
    if (known == nullptr) detected.boxes = Detect(image);
    const KnownLines& given = known != nullptr ? *known : detected;
    const std::vector<TextBox>& boxes = given.boxes;
    std::vector<LineHint> hints(boxes.size());
    for (std::size_t i = 0; i < boxes.size() && i < given.hints.size(); ++i) hints[i] = given.hints[i];
    std::vector<cv::Mat> crops(boxes.size());
    std::vector<ReadJob> jobs;
    std::vector<std::size_t> unclassified;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      crops[i] = CropBox(image, boxes[i]);
      LineHint& h = hints[i];
      if (!h.as_is.done) jobs.push_back({&crops[i], false, &h.as_is});
      // A line whose way up the page vote read needs no classifying.
      if (has_cls_ && !h.turned.done && h.flip_probability < 0 && h.verdict == 0) unclassified.push_back(i);
    }
    std::vector<const cv::Mat*> to_classify;
    for (std::size_t i : unclassified) to_classify.push_back(&crops[i]);
    std::vector<float> flips = FlipProbabilities(cls_, to_classify);
    for (std::size_t k = 0; k < unclassified.size(); ++k) hints[unclassified[k]].flip_probability = flips[k];
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      LineHint& h = hints[i];
      bool suspect = h.verdict < 0 || (h.verdict == 0 && h.flip_probability > settings_.cls_threshold);
      if (has_cls_ && !h.turned.done && suspect) jobs.push_back({&crops[i], true, &h.turned});
    }
    ReadLines(jobs);
    std::vector<PipelineLine> lines;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const TextBox& box = boxes[i];
      LineHint& h = hints[i];
      LineReading& best = h.turned.done && h.turned.confidence > h.as_is.confidence ? h.turned : h.as_is;
      if (best.text.empty() || !(best.confidence >= settings_.min_confidence)) continue;
      PipelineLine line;
      line.text = std::move(best.text);
      line.confidence = best.confidence;
      line.polygon = box.points;
      float min_x = box.points[0].x, max_x = min_x, min_y = box.points[0].y, max_y = min_y;
      for (const auto& p : box.points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
      }
      line.rect_x = static_cast<std::int32_t>(min_x);
      line.rect_y = static_cast<std::int32_t>(min_y);
      line.rect_width = static_cast<std::uint32_t>(max_x - min_x);
      line.rect_height = static_cast<std::uint32_t>(max_y - min_y);
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // Reads every job's crop. Lines are read in parallel, each lane on a net of its own, widest
  // first so that the long ones do not finish last; a net's own layers then run on the lane's
  // thread. A single lane leaves the net its own threads.
  void ReadLines(std::vector<ReadJob>& jobs, Stage stage = Stage::kRead) const {
    if (jobs.empty()) return;
    StageTimer timer(stage);
    std::sort(jobs.begin(), jobs.end(), [](const ReadJob& a, const ReadJob& b) {
      return a.crop->cols * b.crop->rows > b.crop->cols * a.crop->rows;
    });
    const int n = static_cast<int>(jobs.size());
    const int lanes = std::min(n, ReadLanes());
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::mutex failure_mu;
    auto lane = [&] {
      try {
        auto lease = rec_.Acquire();
        for (int i; (i = next.fetch_add(1)) < n;) {
          const ReadJob& job = jobs[i];
          if (job.turned) {
            cv::Mat turned;
            cv::rotate(*job.crop, turned, cv::ROTATE_180);
            *job.out = RecognizeLine(lease.net(), turned);
          } else {
            *job.out = RecognizeLine(lease.net(), *job.crop);
          }
        }
      } catch (...) {
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::current_exception();
        next.store(n);
      }
    };
    if (lanes <= 1) {
      lane();
    } else {
      // Lanes on threads of their own rather than in OpenCV's parallel loop: layers inside a
      // lane may then spread over the cores the other lanes leave idle.
      std::vector<std::jthread> others;
      for (int k = 1; k < lanes; ++k) others.emplace_back(lane);
      lane();
    }
    if (failure) std::rethrow_exception(failure);
  }

  // How many lines ReadLines reads at once.
  int ReadLanes() const { return std::min(rec_.cap(), std::max(cv::getNumThreads(), 1)); }

  const GuardedNet& cls() const { return cls_; }
  bool has_cls() const { return has_cls_; }

 private:
  // Detection with the longer side shrunk to `limit`; `text_height`, when given, receives the
  // median thickness of the found text in the detector's input.
  std::vector<TextBox> DetectAt(const cv::Mat& image, int limit, float* text_height) const {
    const int h = image.rows, w = image.cols;
    std::vector<TextBox> boxes;
    if (h < 1 || w < 1) return boxes;
    float ratio = 1.0f;
    if (std::max(h, w) > limit) ratio = static_cast<float>(limit) / std::max(h, w);
    int rh = std::max(static_cast<int>(std::round(h * ratio / 32.0f)) * 32, 32);
    int rw = std::max(static_cast<int>(std::round(w * ratio / 32.0f)) * 32, 32);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(rw, rh), 0, 0, ratio < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat prob = ProbabilityMap(resized);
    resized.release();
    cv::Mat bitmap = prob > settings_.det_threshold;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const float sx = static_cast<float>(w) / rw, sy = static_cast<float>(h) / rh;
    constexpr std::size_t kMaxCandidates = 1000;
    std::vector<float> thickness;
    for (std::size_t i = 0; i < contours.size() && i < kMaxCandidates; ++i) {
      const auto& contour = contours[i];
      if (contour.size() < 3) continue;
      cv::RotatedRect rect = cv::minAreaRect(contour);
      float thin = std::min(rect.size.width, rect.size.height);
      if (thin < 1) continue;
      if (BoxScore(prob, contour) < settings_.det_box_threshold) continue;
      thickness.push_back(thin);
      if (thin < 3) continue;
      float area = rect.size.width * rect.size.height;
      float perimeter = 2 * (rect.size.width + rect.size.height);
      float d = area * settings_.det_unclip_ratio / perimeter;
      cv::RotatedRect grown(rect.center, cv::Size2f(rect.size.width + 2 * d, rect.size.height + 2 * d), rect.angle);
      if (std::min(grown.size.width, grown.size.height) < 5) continue;
      TextBox box{OrderedCorners(grown)};
      for (auto& p : box.points) {
        p.x = std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(w - 1));
        p.y = std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(h - 1));
      }
      if (Distance(box.points[0], box.points[1]) < 3 || Distance(box.points[0], box.points[3]) < 3) continue;
      boxes.push_back(box);
    }
    if (text_height != nullptr && !thickness.empty()) {
      std::nth_element(thickness.begin(), thickness.begin() + thickness.size() / 2, thickness.end());
      *text_height = thickness[thickness.size() / 2];
    }
    std::sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
      if (a.points[0].y != b.points[0].y) return a.points[0].y < b.points[0].y;
      return a.points[0].x < b.points[0].x;
    });
    return boxes;
  }

  // The detector's text probability for each pixel of `input` (sides multiples of 32). The net
  // never sees more than kDetectTile pixels a side: OpenCV 4.6 crashes inside the net from about
  // 2048 pixels a side on, and what a pass costs grows with its area. A larger input is run in
  // overlapping tiles, each keeping the probabilities of its middle, where the net saw enough of
  // the page around them.
  cv::Mat ProbabilityMap(const cv::Mat& input) const {
    const int rows = input.rows, cols = input.cols;
    cv::Mat prob(rows, cols, CV_32F);
    auto run = [&](cv::Rect tile, cv::Rect keep) {
      cv::Mat f;
      input(tile).convertTo(f, CV_32FC3, 1.0 / 255.0);
      // ImageNet statistics applied to the channels in the decoder's B, G, R order.
      cv::subtract(f, cv::Scalar(0.485, 0.456, 0.406), f);
      cv::divide(f, cv::Scalar(0.229, 0.224, 0.225), f);
      cv::Mat out = det_.Forward(cv::dnn::blobFromImage(f));
      cv::Mat tile_prob(tile.height, tile.width, CV_32F, out.ptr<float>());
      tile_prob(keep - tile.tl()).copyTo(prob(keep));
    };
    if (rows <= kDetectTile && cols <= kDetectTile) {
      run(cv::Rect(0, 0, cols, rows), cv::Rect(0, 0, cols, rows));
      return prob;
    }
    // Each tile keeps its middle `step` pixels, with `kDetectMargin` of the page around them.
    constexpr int step = kDetectTile - 2 * kDetectMargin;
    // The tiles' starts along one side: kept parts that meet end to end, each tile inside the input.
    auto spans = [](int length) {
      std::vector<std::pair<int, int>> out;  // (tile start, tile length) per kept part
      if (length <= kDetectTile) return decltype(out){{0, length}};
      for (int at = 0; at < length; at += step) {
        int start = std::max(at - kDetectMargin, 0), end = std::min(at + step + kDetectMargin, length);
        out.emplace_back(start, end - start);
      }
      return out;
    };
    for (auto [y, h] : spans(rows)) {
      for (auto [x, w] : spans(cols)) {
        cv::Rect tile(x, y, w, h);
        // The kept part: the middle, or up to the input's edge at a border.
        int kx = x == 0 ? 0 : x + kDetectMargin, ky = y == 0 ? 0 : y + kDetectMargin;
        int kx_end = x + w == cols ? cols : x + w - kDetectMargin, ky_end = y + h == rows ? rows : y + h - kDetectMargin;
        run(tile, cv::Rect(kx, ky, kx_end - kx, ky_end - ky));
      }
    }
    return prob;
  }

  // Mean probability inside the contour, as the detector scores a candidate.
  static float BoxScore(const cv::Mat& prob, const std::vector<cv::Point>& contour) {
    cv::Rect r = cv::boundingRect(contour) & cv::Rect(0, 0, prob.cols, prob.rows);
    if (r.empty()) return 0;
    cv::Mat mask = cv::Mat::zeros(r.size(), CV_8U);
    std::vector<std::vector<cv::Point>> shifted(1);
    for (const auto& p : contour) shifted[0].emplace_back(p.x - r.x, p.y - r.y);
    cv::fillPoly(mask, shifted, cv::Scalar(1));
    return static_cast<float>(cv::mean(prob(r), mask)[0]);
  }

  // Width of a strip in the recognition net's input, the crop's aspect kept at kReadHeight.
  static int ReadWidth(const cv::Mat& crop) {
    float ratio = static_cast<float>(crop.cols) / static_cast<float>(std::max(crop.rows, 1));
    return static_cast<int>(std::ceil(kReadHeight * ratio));
  }

  // Reads a line. What the net holds for a strip grows faster than its width (some 45 MB at
  // kMaxReadWidth, 450 MB at six times that), so a longer line is read in pieces, each cut
  // where the line is blankest near an even share of it.
  LineReading RecognizeLine(cv::dnn::Net& net, const cv::Mat& crop) const {
    const int w = ReadWidth(crop);
    if (w <= kMaxReadWidth) return ReadStrip(net, crop, nullptr);
    cv::Mat grey;
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
    cv::Mat column_mean, column_square;
    cv::Mat g;
    grey.convertTo(g, CV_32F);
    cv::reduce(g, column_mean, 0, cv::REDUCE_AVG);
    cv::reduce(g.mul(g), column_square, 0, cv::REDUCE_AVG);
    // A column's spread of grey: least where it crosses no glyph, whatever the colours.
    std::vector<float> spread(static_cast<std::size_t>(crop.cols));
    for (int x = 0; x < crop.cols; ++x) {
      float m = column_mean.at<float>(0, x);
      spread[static_cast<std::size_t>(x)] = std::max(column_square.at<float>(0, x) - m * m, 0.0f);
    }
    // Pieces of at most two thirds of the cap, so that a cut moved by a quarter of a piece keeps
    // each under it.
    const int pieces = (w + kMaxReadWidth * 2 / 3 - 1) / (kMaxReadWidth * 2 / 3);
    const int share = crop.cols / pieces, reach = share / 4;
    // The blank run around column `x`: the columns next to it whose spread is near its own.
    auto run = [&](int x) {
      const float blank = spread[static_cast<std::size_t>(x)] * 2 + 1;
      int left = x, right = x;
      while (left > 0 && spread[static_cast<std::size_t>(left - 1)] <= blank) --left;
      while (right + 1 < crop.cols && spread[static_cast<std::size_t>(right + 1)] <= blank) ++right;
      return std::pair{left, right};
    };
    // Each cut goes to the middle of the widest blank run near its even share: between words
    // rather than between two letters.
    std::vector<int> cuts{0};
    std::vector<bool> word_gap{false};
    for (int k = 1; k < pieces; ++k) {
      const int nominal = k * crop.cols / pieces;
      const int from = std::max(nominal - reach, cuts.back() + 1), to = std::min(nominal + reach, crop.cols - 1);
      int cut = nominal, widest = -1;
      if (from < to) {
        const float least = *std::min_element(spread.begin() + from, spread.begin() + to);
        for (int x = from; x < to; ++x) {
          if (spread[static_cast<std::size_t>(x)] > least * 2 + 1) continue;
          auto [left, right] = run(x);
          if (right - left > widest) {
            widest = right - left;
            cut = std::clamp((left + right) / 2, from, to - 1);
          }
          x = std::max(x, right);
        }
      }
      cuts.push_back(cut);
      // A blank run as wide as a word gap (the strip is about twice the text's height) parts
      // two words.
      word_gap.push_back(widest + 1 >= crop.rows / 8);
    }
    cuts.push_back(crop.cols);
    LineReading reading;
    reading.done = true;
    float weighted = 0;
    std::size_t symbols = 0;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      std::size_t piece_symbols = 0;
      LineReading piece = ReadStrip(net, crop(cv::Rect(cuts[k], 0, cuts[k + 1] - cuts[k], crop.rows)), &piece_symbols);
      if (piece.text.empty()) continue;
      if (!reading.text.empty() && word_gap[k]) reading.text += ' ';
      reading.text += piece.text;
      weighted += piece.confidence * static_cast<float>(piece_symbols);
      symbols += piece_symbols;
    }
    reading.confidence = symbols > 0 ? weighted / static_cast<float>(symbols) : 0.0f;
    return reading;
  }

  // Reads one strip of at most kMaxReadWidth in the net's input; `symbols`, when given, receives
  // the number of symbols its confidence is the mean of.
  LineReading ReadStrip(cv::dnn::Net& net, const cv::Mat& crop, std::size_t* symbols) const {
    constexpr int kH = kReadHeight;
    // The width follows the crop's aspect exactly: stretching to a multiple of 8 or padding
    // costs characters at the line's ends.
    const int w = std::clamp(ReadWidth(crop), 8, kMaxReadWidth);
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(w, kH));
    cv::Mat f;
    resized.convertTo(f, CV_32FC3, 1.0 / 127.5, -1.0);
    net.setInput(cv::dnn::blobFromImage(f));
    // The net ends in each frame's class logits, [1, classes, 1, frames]; one row per frame.
    cv::Mat out = net.forward();
    if (out.dims != 4 || out.size[0] != 1 || out.size[2] != 1)
      throw std::runtime_error("recognition output has an unexpected shape");
    const int classes = out.size[1], steps = out.size[3];
    cv::Mat logits;
    cv::transpose(cv::Mat(classes, steps, CV_32F, out.ptr<float>()), logits);
    const float* data = logits.ptr<float>();
    // A class's probability in a frame, the softmax the net leaves out: only the few the decoding
    // uses are worked out.
    cv::Mat shifted;
    auto probability = [&](int t, int index, float best_logit) {
      cv::subtract(logits.row(t), cv::Scalar(best_logit), shifted);
      cv::exp(shifted, shifted);
      return static_cast<float>(std::exp(data[static_cast<std::size_t>(t) * classes + index] - best_logit) /
                                cv::sum(shifted)[0]);
    };
    struct Kept {
      int index;
      float prob;
      float space_before;  // the highest space probability among the frames since the previous symbol
    };
    const int space_class = classes - 1;
    std::vector<Kept> kept;
    int previous = -1;
    float space_run = 0;
    // The model often drops the space between Latin words, yet the blank frames there still give
    // the space class a clear share (0.03 to 0.5, against under 0.01 inside a word).
    constexpr float kSpaceEvidence = 0.02f;
    for (int t = 0; t < steps; ++t) {
      const float* row = data + static_cast<std::size_t>(t) * classes;
      int best = static_cast<int>(std::max_element(row, row + classes) - row);
      if (best != 0 && best != previous) {
        kept.push_back({best, probability(t, best, row[best]), space_run});
        space_run = 0;
      } else if (best == 0 && std::exp(row[space_class] - row[best]) >= kSpaceEvidence) {
        // A space share is at most its ratio to the best class: below the evidence it needs,
        // the frame cannot count for a space.
        space_run = std::max(space_run, probability(t, space_class, row[best]));
      }
      previous = best;
    }
    auto symbol = [&](int index) -> std::string_view {
      if (index >= 1 && index <= static_cast<int>(charset_.size())) return charset_[index - 1];
      return " ";
    };
    auto ascii_graph = [](std::string_view v) {
      return v.size() == 1 && static_cast<unsigned char>(v[0]) > 0x20 && static_cast<unsigned char>(v[0]) < 0x7F;
    };
    LineReading reading;
    reading.done = true;
    std::string& text = reading.text;
    float sum = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::string_view s = symbol(kept[i].index);
      if (i > 0 && kept[i].space_before >= kSpaceEvidence && ascii_graph(s) && ascii_graph(symbol(kept[i - 1].index)))
        text += ' ';
      text += s;
      sum += kept[i].prob;
    }
    // Trailing and leading blanks carry no text.
    std::size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    if (a == std::string::npos) {
      text.clear();
      return reading;
    }
    text = text.substr(a, b - a + 1);
    reading.confidence = sum / static_cast<float>(kept.size());
    if (symbols != nullptr) *symbols = kept.size();
    return reading;
  }

  PipelineSettings settings_;
  GuardedNet det_, cls_;
  NetPool rec_;
  bool has_cls_ = false;
  std::vector<std::string> charset_;
};

class CvOrientation final : public OrientationClassifier {
 public:
  CvOrientation(std::span<const unsigned char> cls, const OcrPipeline& detector)
      : pipeline_(dynamic_cast<const CvPipeline*>(&detector)) {
    if (pipeline_ == nullptr) throw std::runtime_error("orientation needs the OpenCV pipeline");
    cls_.net = LoadNet(cls, "orientation");
  }

  Orientation Classify(const cv::Mat& image) const override {
    Orientation result;
    KnownLines& lines = result.lines;
    lines.boxes = pipeline_->Detect(image);
    if (lines.boxes.empty()) return result;
    lines.hints.resize(lines.boxes.size());
    // Longest boxes first: they carry the most reliable votes.
    std::vector<std::pair<float, std::size_t>> order;
    for (std::size_t i = 0; i < lines.boxes.size(); ++i) {
      const auto& p = lines.boxes[i].points;
      order.emplace_back(std::max(Distance(p[0], p[1]), Distance(p[0], p[3])), i);
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    constexpr std::size_t kMaxVotes = 24;
    order.resize(std::min(order.size(), kMaxVotes));
    std::vector<cv::Mat> crops(order.size());
    std::vector<const cv::Mat*> to_classify;
    for (std::size_t k = 0; k < order.size(); ++k) {
      crops[k] = CropBox(image, lines.boxes[order[k].second]);
      to_classify.push_back(&crops[k]);
    }
    std::vector<float> flips = FlipProbabilities(cls_, to_classify);
    float tall_weight = 0, wide_weight = 0;
    std::vector<bool> tall(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      lines.hints[order[k].second].flip_probability = flips[k];
      const auto& p = lines.boxes[order[k].second].points;
      float w = std::max(Distance(p[0], p[1]), Distance(p[2], p[3]));
      float h = std::max(Distance(p[0], p[3]), Distance(p[1], p[2]));
      tall[k] = h >= 1.5f * w;
      (tall[k] ? tall_weight : wide_weight) += order[k].first;
    }
    float total = tall_weight + wide_weight;
    if (total <= 0) return result;
    // Only lines of the page's prevailing direction that the classifier nominates vote, each by
    // reading a window of it both ways. They are read longest first, a few at a time, until the
    // ones left could no longer change the outcome.
    const bool page_tall = tall_weight > wide_weight;
    std::vector<std::size_t> voters;
    float remaining = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (tall[k] != page_tall || flips[k] <= pipeline_->settings().vote_threshold) continue;
      voters.push_back(k);
      remaining += order[k].first;
    }
    std::vector<cv::Mat> windows(order.size());
    std::vector<LineReading> as_is(order.size()), turned(order.size());
    const std::size_t step = static_cast<std::size_t>(std::max(pipeline_->ReadLanes() / 2, 1));
    float flipped = 0, kept = 0;
    for (std::size_t at = 0; at < voters.size() && kept < flipped + remaining && flipped <= kept + remaining;
         at += step) {
      std::vector<ReadJob> jobs;
      const std::size_t end = std::min(voters.size(), at + step);
      for (std::size_t v = at; v < end; ++v) {
        std::size_t k = voters[v];
        windows[k] = ReadingWindow(crops[k]);
        jobs.push_back({&windows[k], false, &as_is[k]});
        jobs.push_back({&windows[k], true, &turned[k]});
      }
      pipeline_->ReadLines(jobs, Stage::kVoteRead);
      for (std::size_t v = at; v < end; ++v) {
        std::size_t k = voters[v];
        bool flip = turned[k].confidence > as_is[k].confidence;
        (flip ? flipped : kept) += order[k].first;
        remaining -= order[k].first;
        LineHint& hint = lines.hints[order[k].second];
        hint.verdict = flip ? -1 : 1;
        // A window that is the whole strip has been read both ways already.
        if (windows[k].cols == crops[k].cols) {
          hint.as_is = std::move(as_is[k]);
          hint.turned = std::move(turned[k]);
        }
      }
    }
    // Only lines read both ways vote on the direction; with none, the page reads as it is.
    float checked = flipped + kept;
    float share = checked > 0 ? flipped / checked : 0.0f;
    if (page_tall) {
      // A strip turned a quarter counter-clockwise reads upright when the page was turned a
      // quarter clockwise, and upside down when it was turned the other way.
      result.angle = share > 0.5f ? 270 : 90;
      result.confidence = (tall_weight / total) * std::max(share, 1 - share);
    } else {
      result.angle = share > 0.5f ? 180 : 0;
      result.confidence = (wide_weight / total) * std::max(share, 1 - share);
    }
    return result;
  }

 private:
  const CvPipeline* pipeline_;
  GuardedNet cls_;
};

}  // namespace

std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Stage::kCount)>& stage_nanos() {
  static std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Stage::kCount)> nanos{};
  return nanos;
}

namespace {

// Hints about strips now seen the other way up: the two readings trade places, and the
// classifier's probability, about the other way, is dropped.
void TurnReadings(std::vector<LineHint>& hints) {
  for (LineHint& hint : hints) {
    std::swap(hint.as_is, hint.turned);
    hint.flip_probability = -1;
    hint.verdict = -hint.verdict;
  }
}

}  // namespace

KnownLines TurnedHalf(KnownLines lines, int width, int height) {
  const float max_x = static_cast<float>(width - 1), max_y = static_cast<float>(height - 1);
  for (TextBox& box : lines.boxes) {
    const auto p = box.points;
    // The bottom-right corner becomes the top-left one, and so on around the box.
    for (int i = 0; i < 4; ++i) box.points[i] = {max_x - p[(i + 2) % 4].x, max_y - p[(i + 2) % 4].y};
  }
  TurnReadings(lines.hints);
  return lines;
}

KnownLines TurnedQuarter(KnownLines lines, int width, int height, bool clockwise) {
  for (TextBox& box : lines.boxes) {
    cv::Point2f turned[4];
    for (int i = 0; i < 4; ++i) {
      const Point p = box.points[i];
      turned[i] = clockwise ? cv::Point2f(static_cast<float>(height - 1) - p.y, p.x)
                            : cv::Point2f(p.y, static_cast<float>(width - 1) - p.x);
    }
    // The corners come back in order: the leftmost two give the left side, top first.
    std::sort(turned, turned + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    cv::Point2f tl = turned[0].y <= turned[1].y ? turned[0] : turned[1];
    cv::Point2f bl = turned[0].y <= turned[1].y ? turned[1] : turned[0];
    cv::Point2f tr = turned[2].y <= turned[3].y ? turned[2] : turned[3];
    cv::Point2f br = turned[2].y <= turned[3].y ? turned[3] : turned[2];
    box.points = {Point{tl.x, tl.y}, Point{tr.x, tr.y}, Point{br.x, br.y}, Point{bl.x, bl.y}};
  }
  // A tall strip is read turned a quarter counter-clockwise: the same pixels as the line's crop
  // once the page is turned that way, and those turned half round after a clockwise turn.
  if (clockwise) TurnReadings(lines.hints);
  return lines;
}

std::unique_ptr<OcrPipeline> OcrPipeline::Create(std::span<const unsigned char> detection,
                                                 std::span<const unsigned char> recognition,
                                                 std::span<const unsigned char> line_orientation,
                                                 std::span<const unsigned char> charset, PipelineSettings settings) {
  return std::make_unique<CvPipeline>(detection, recognition, line_orientation, charset, settings);
}

std::unique_ptr<OrientationClassifier> OrientationClassifier::Create(std::span<const unsigned char> classifier,
                                                                     const OcrPipeline& detector) {
  return std::make_unique<CvOrientation>(classifier, detector);
}

}  // namespace molvek_ocr
