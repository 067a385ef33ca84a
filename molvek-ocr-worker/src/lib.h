// The worker process: the line protocol, the engine cache, image path checks and recognition.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "pipeline.h"

namespace molvek_ocr {

// The models and the character list compiled into the program.
std::span<const unsigned char> DETECTION_MODEL_BYTES();
std::span<const unsigned char> RECOGNITION_MODEL_BYTES();
std::span<const unsigned char> ORIENTATION_MODEL_BYTES();
std::span<const unsigned char> CHARSET_BYTES();
std::uint64_t EmbeddedModelBytes();

inline constexpr char kReplyMarker[] = "__MOLVEK_OCR_JSON__";
inline constexpr std::uint64_t kMaxImageBytes = 26214400;
// The most an image's pixels may take at once, counted from its header: the decoder's image and
// buffers and the copies made before recognition (ImageShape::Bytes in lib.cc). With the fixed
// cost of the models, the detection tiles and the recognition nets beside them, and the line
// crops that grow with the page, the largest accepted page of every format peaks under 600 MB
// (ocr_worker_bench largest).
inline constexpr std::uint64_t kMaxDecodedBytes = 117440512;

// The most memory decoding the image in `data` (a file of the format the lower-cased extension
// `ext` names) takes at once by its header, the copies made before recognition included; what
// kMaxDecodedBytes bounds. Nothing when the header cannot be read.
std::optional<std::uint64_t> decoded_image_bytes(const std::vector<unsigned char>& data, std::string_view ext);

struct NativeOcrEngine {
  std::unique_ptr<OcrPipeline> pipeline;
  std::unique_ptr<OrientationClassifier> orientation;
};

// Builds an engine; tests replace it to count or fail loads.
using EngineFactory = std::shared_ptr<const NativeOcrEngine> (*)(std::string* error_stage, std::string* error);

struct EngineCache {
  std::mutex mu;
  std::shared_ptr<const NativeOcrEngine> engine;
  EngineFactory factory = nullptr;
};

EngineCache& engine_cache();
// Returns the cached engine or loads it under the cache's lock; a failure is not cached.
std::shared_ptr<const NativeOcrEngine> acquire_engine(std::string& error);

std::string mnn_version();
JsonObject engine_description();

struct JsonOrError {
  bool ok = false;
  Json value;
  std::string error;
};

JsonOrError with_engine();
// The page handed over open (fd; -1: none) is judged and read on its descriptor, path only
// naming it and its kind; else path is opened.
std::optional<std::string> validate_image_path(const std::string& path, int fd = -1);
bool ocr_accepts_image_extension(std::string_view extension);
std::string unsupported_ocr_error(std::string_view path, std::string_view extension);
JsonOrError recognize_image(const std::string& path, std::uint64_t max_text_chars, bool include_boxes, bool table,
                            int fd = -1);

// The turn applied for a classified orientation: the clockwise rotation and the applied angle.
struct AppliedTurn {
  int rotate_clockwise = 0;
  std::int32_t applied = 0;
};
AppliedTurn upright_turn(int angle, float confidence);

// Carries out one request; the reply object as written.
Json handle_worker_request(const OcrWorkerRequest& request);
// The reply line for one input line, marker and line feed included.
std::string reply_line_for(std::string_view line);

// Serves the protocol until the input ends; an input or output failure gives its message.
std::optional<std::string> run_worker_stdio(int in_fd, int out_fd);

// The command line; returns the process's exit status.
int worker_main(int argc, char** argv);

}  // namespace molvek_ocr
