/*
 * Answers OCR request lines with reply lines, one at a time and in order. run_worker_stdio cuts
 * its input into lines, reply_line_for parses each and writes the reply, and handle_worker_request
 * runs the slow steps on a single pool thread while it waits. Recognition decodes the page, finds
 * its orientation, turns it, reads the lines and maps them back to the size the file holds. The
 * engine is loaded on first need and shared through a cache guarded by a mutex. Failures travel as
 * text in JsonOrError and fail one request; bad UTF-8 or a failed read or write ends the loop.
 */
#include "lib.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "decode.h"
#include "internal/tools/media/ocr_engine.h"
#include "internal/tools/media/ocr_page_channel.h"

extern "C" {
// Each pair marks the first byte of a block linked into the program and the position just past its
// last byte. The accessors below take the size as the difference of the two, so both symbols of a
// pair must delimit the same block.
extern const unsigned char molvek_ocr_det_model[];
extern const unsigned char molvek_ocr_det_model_end[];
extern const unsigned char molvek_ocr_rec_model[];
extern const unsigned char molvek_ocr_rec_model_end[];
extern const unsigned char molvek_ocr_cls_model[];
extern const unsigned char molvek_ocr_cls_model_end[];
extern const unsigned char molvek_ocr_charset[];
extern const unsigned char molvek_ocr_charset_end[];
}

namespace molvek_ocr {

std::span<const unsigned char> DETECTION_MODEL_BYTES() {
  return {molvek_ocr_det_model, static_cast<std::size_t>(molvek_ocr_det_model_end - molvek_ocr_det_model)};
}
std::span<const unsigned char> RECOGNITION_MODEL_BYTES() {
  return {molvek_ocr_rec_model, static_cast<std::size_t>(molvek_ocr_rec_model_end - molvek_ocr_rec_model)};
}
std::span<const unsigned char> ORIENTATION_MODEL_BYTES() {
  return {molvek_ocr_cls_model, static_cast<std::size_t>(molvek_ocr_cls_model_end - molvek_ocr_cls_model)};
}
std::span<const unsigned char> CHARSET_BYTES() {
  return {molvek_ocr_charset, static_cast<std::size_t>(molvek_ocr_charset_end - molvek_ocr_charset)};
}
// The character set is counted too, so the modelBytes figure in replies is the sum of all four
// blocks, not of the three models alone.
std::uint64_t EmbeddedModelBytes() {
  return DETECTION_MODEL_BYTES().size() + RECOGNITION_MODEL_BYTES().size() + ORIENTATION_MODEL_BYTES().size() +
         CHARSET_BYTES().size();
}

namespace {


// Takes the error number as an argument, so callers must hand over errno before another call can
// overwrite it. ENOENT, for example, ends in "(os error 2)".
std::string IoErrorText(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The default engine: the embedded models on OpenCV. The line classifier serves both the
// per-line flip and, with the detector, the page orientation.
std::shared_ptr<const NativeOcrEngine> LoadEmbeddedEngine(std::string* stage, std::string* error) {
  auto engine = std::make_shared<NativeOcrEngine>();
  PipelineSettings settings;
  settings.min_confidence = 0.0f;
  try {
    engine->pipeline = OcrPipeline::Create(DETECTION_MODEL_BYTES(), RECOGNITION_MODEL_BYTES(),
                                           ORIENTATION_MODEL_BYTES(), CHARSET_BYTES(), settings);
  } catch (const std::exception& e) {
    *stage = "pipeline";
    *error = e.what();
    return nullptr;
  }
  // The classifier is created from the pipeline made above, so the two steps cannot change places.
  // The stage name set on failure is compared in acquire_engine to choose the message; renaming it
  // here alone would give the wrong message.
  try {
    engine->orientation = OrientationClassifier::Create(ORIENTATION_MODEL_BYTES(), *engine->pipeline);
  } catch (const std::exception& e) {
    *stage = "orientation";
    *error = e.what();
    return nullptr;
  }
  return engine;
}

}  // namespace

// The static is set up once, even with several threads calling. The cache is allocated and not
// freed here, so no destructor takes it away at exit while another thread may still use it.
// Loading goes through the factory pointer, so a different factory can be put in before the first
// acquire_engine.
EngineCache& engine_cache() {
  static EngineCache* cache = [] {
    auto* c = new EngineCache;
    c->factory = &LoadEmbeddedEngine;
    return c;
  }();
  return *cache;
}

// The lock is held during the whole load, so threads arriving together wait and share one engine
// instead of loading it twice. A failure is not stored: the next call runs the factory again. The
// error text is written only when null is returned.
std::shared_ptr<const NativeOcrEngine> acquire_engine(std::string& error) {
  EngineCache& cache = engine_cache();
  std::lock_guard lock(cache.mu);
  if (cache.engine) return cache.engine;
  std::string stage, text;
  auto engine = cache.factory(&stage, &text);
  if (!engine) {
    error = stage == "orientation" ? "failed to initialize OCR orientation model: " + text
                                   : "failed to initialize native OCR engine: " + text;
    return nullptr;
  }
  cache.engine = engine;
  return engine;
}

std::string mnn_version() { return std::string(molvek::ocr_engine::kInferenceVersion); }

JsonObject engine_description() {
  using namespace molvek::ocr_engine;
  auto text = [](std::string_view v) { return Json(std::string(v)); };
  return JsonObject{
      {"engine", text(kName)},
      {"mnnVersion", Json(mnn_version())},
      {"modelBytes", Json(EmbeddedModelBytes())},
      {"modelType", text(kModelType)},
      {"modelsPath", Json("embedded://" + std::string(kName) + "-" + std::string(kPipelineVersion) + "/ppocrv4-mobile")},
      {"ocrRsVersion", text(kPipelineVersion)},
      {"ocrVersion", text(kOcrVersion)},
      {"runtime", text(kRuntime)},
  };
}

// Loads the engine as a side effect, so a check request spares the next recognition the loading
// time. The returned pointer is dropped at once; the cache keeps the engine alive.
JsonOrError with_engine() {
  JsonOrError r;
  std::string error;
  if (!acquire_engine(error)) {
    r.error = std::move(error);
    return r;
  }
  JsonObject description = engine_description();
  description["ok"] = Json(true);
  description["loaded"] = Json(true);
  r.ok = true;
  r.value = std::move(description);
  return r;
}

// Compares exactly, so the extension must come in lower case and without its dot, as
// LowerExtension gives it: "jpg" passes, "JPG" and ".jpg" do not.
bool ocr_accepts_image_extension(std::string_view ext) {
  for (std::string_view ok : {"jpg", "jpeg", "png", "bmp", "webp", "tif", "tiff"})
    if (ext == ok) return true;
  return false;
}

// Chooses the advice by extension and does not check whether the extension is in fact supported,
// so call it only after ocr_accepts_image_extension has refused. "pdf" gets the conversion advice,
// "md" is sent to read, and an extension in none of the lists gets the general message at the end.
std::string unsupported_ocr_error(std::string_view path_view, std::string_view ext) {
  std::string path(path_view), e(ext);
  auto in = [&](std::initializer_list<std::string_view> list) {
    for (auto item : list)
      if (ext == item) return true;
    return false;
  };
  if (ext.empty())
    return "ocr supports jpg, jpeg, png, bmp, webp, tif, and tiff. " + path +
           " has no image extension. Use read for text, preview_media to show images, or convert Office/PDF files.";
  if (in({"gif", "svg", "ico"}))
    return "ocr cannot decode ." + e + " (" + path +
           "). Use preview_media to show it, or convert to png/jpg and run ocr again.";
  if (in({"doc", "xls", "ppt", "pdf", "odt", "ods", "odp", "docx", "xlsx", "pptx"}))
    return "ocr cannot read Office/PDF files. " + path +
           " is not a supported image. Convert it to png/jpg or use a script.";
  if (in({"c",   "h",   "md",  "rs",   "ts",   "js",   "py",   "go",   "kt",   "sh",
          "txt", "csv", "log", "htm",  "xml",  "yml",  "tsx",  "jsx",  "cpp",  "hpp",
          "css", "zsh", "sql", "json", "html", "yaml", "toml", "java", "scss", "bash"}))
    return "ocr only reads image files. " + path + " looks like text. Use read instead.";
  return "ocr does not support ." + e + " (" + path +
         "). Use read for text, preview_media to show images, or convert to png/jpg before ocr.";
}

namespace {

// Looks only at the last path component, so a dot in a directory name does not count: "/a.b/page"
// gives "". A leading dot marks a hidden file, not an extension, so "/a/.png" gives "" too, while
// "/a/Scan.JPG" gives "jpg". Only ASCII letters are lowered, whatever the locale.
std::string LowerExtension(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

// Returns nothing when the page is acceptable, otherwise the message for the reply. With a
// descriptor the open file is examined and the path serves only for the extension and the
// messages; with -1 the path itself is looked up. DecodeImage repeats the type and size checks on
// what it opens, since the file can change in between.
std::optional<std::string> validate_image_path(const std::string& path, int fd) {
  struct stat st;
  if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0) {
    return "Error: file not found: " + path + " (" + IoErrorText(errno) + ")";
  }
  if (!S_ISREG(st.st_mode)) return "Error: not a file: " + path;
  // The limit in the message is written out as a literal, so a change of kMaxImageBytes needs a
  // change of this text as well.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
    return "Error: image is too large for OCR (" + std::to_string(st.st_size) + " bytes, max 26214400)";
  std::string ext = LowerExtension(path);
  if (ocr_accepts_image_extension(ext)) return std::nullopt;
  return unsupported_ocr_error(path, ext);
}

// Maps the classifier's angle to the turn that sets the page upright. For quarter turns the two
// numbers add up to 360: 90 gives {270, 90} and 270 gives {90, 270}. Any other angle leaves the
// page as it is.
AppliedTurn upright_turn(int angle, float confidence) {
  // Written as a negated comparison so that a NaN confidence also means no turn; a plain "less
  // than 0.3" would let NaN through to the switch.
  if (!(confidence >= 0.3f)) return {};
  switch (angle) {
    case 90:
      return {270, 90};
    case 180:
      return {180, 180};
    case 270:
      return {90, 270};
    default:
      return {};
  }
}

namespace {

// Checks only the leading bytes, to catch a file whose content does not match its extension. An
// extension not listed here gives false.
bool HasSignature(const std::vector<unsigned char>& data, std::string_view ext) {
  auto starts = [&](std::initializer_list<unsigned char> sig, std::size_t offset = 0) {
    // Keeps the comparison inside the data: a 10-byte file cannot hold the 4 bytes wanted at
    // offset 8, so it fails here instead of being read past its end.
    if (data.size() < offset + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  if (ext == "jpg" || ext == "jpeg") return starts({0xFF, 0xD8, 0xFF});
  if (ext == "png") return starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  if (ext == "bmp") return starts({'B', 'M'});
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are skipped and the WEBP
  // tag is looked for at offset 8.
  if (ext == "webp") return starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8);
  // TIFF comes in two byte orders, and the number 42 after the order mark is stored accordingly:
  // 2A 00 after II, 00 2A after MM.
  if (ext == "tif" || ext == "tiff") return starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A});
  return false;
}

// Whatever is not one of the four formats above is called Tiff, so the name is right only for
// extensions in the accepted list.
const char* FormatName(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "Jpeg";
  if (ext == "png") return "Png";
  if (ext == "bmp") return "Bmp";
  if (ext == "webp") return "WebP";
  return "Tiff";
}

}  // namespace

// Unlike DecodeImage, this does not check the signature first and asks for no fault text, so a
// header that cannot be read simply gives no value.
std::optional<std::uint64_t> decoded_image_bytes(const std::vector<unsigned char>& data, std::string_view ext) {
  std::optional<ImageShape> shape = HeaderShape(data, ext, nullptr);
  if (!shape) return std::nullopt;
  return shape->Bytes();
}

namespace {

// The first line of a decoder's message, without the source location OpenCV puts before it.
std::string OneLine(std::string_view text) {
  // Without a line break the search gives npos and the whole text is kept. Trailing spaces and
  // full stops are then removed, so "bad marker. " becomes "bad marker"; if nothing remains, a
  // general phrase stands in so that the message never ends in an empty reason.
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  return text.empty() ? "the data is damaged or not supported" : std::string(text);
}

// A page as decoded for recognition: BGR at eighths/8 of the size the file holds.
struct DecodedPage {
  cv::Mat image;
  // The size the file holds, with the sides as the decoded image has them, not the size of the
  // image in memory. A 4000x3000 page read at 4 eighths keeps 4000 and 3000 here while its image
  // is about 2000x1500.
  std::uint64_t width = 0, height = 0;
  int eighths = 8;
  std::uint64_t pages = 1;
};

// The scales a page is read at, in eighths of its size: below a quarter, print of ordinary size
// (some 30 px high at 300 dpi) falls under the 8 px or so the detector and the recogniser need.
constexpr int kMinEighths = 2;

// Reads the file and decodes it as the format its extension names, into 8-bit BGR at the largest
// scale whose copies fit kMaxDecodedBytes; transparent parts are laid over white, as a page would
// show them.
bool DecodeImage(const std::string& path, int given, DecodedPage& page, std::string& error) {
  // Opened once without blocking, checked and read on the descriptor: a file swapped for a
  // pipe or a device after the path checks must not stall or flood the worker. A page handed
  // over open is read from its own descriptor, from its start.
  int fd = given >= 0 ? ::dup(given) : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = IoErrorText(errno);
    return false;
  }
  // The descriptor here is the function's own in both cases, either a duplicate or newly opened,
  // so closing it on every return leaves the caller's descriptor open.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    error = "the file is larger than the decoder accepts";
    return false;
  }
  std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    // A read may return less than asked for, hence the loop. The explicit offset makes it start at
    // byte 0 wherever the descriptor stands, and leaves alone the file position that a duplicate
    // shares with the caller's descriptor.
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "failed to read the file: " + IoErrorText(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank after its size was taken, the loop stopped early; the zero bytes left at
  // the end must not pass for file content.
  data.resize(got);
  std::string ext = LowerExtension(path);
  if (!HasSignature(data, ext)) {
    // A BigTIFF is a TIFF all the same, of a layout this reader does not take.
    const bool big = (ext == "tif" || ext == "tiff") && data.size() >= 4 &&
                     (std::memcmp(data.data(), "II\x2B\x00", 4) == 0 || std::memcmp(data.data(), "MM\x00\x2B", 4) == 0);
    error = big ? "Format error decoding Tiff: the file is a BigTIFF, which this reader does not take; save it as a "
                  "classic TIFF"
                : std::string("The image format could not be determined as ") + FormatName(ext);
    return false;
  }
  // The header says how many pixels there are, so a small file that claims a huge image is
  // refused, or read smaller, before anything is allocated. The decoders are held to the same
  // reading of the header.
  std::string fault;
  std::optional<ImageShape> shape = HeaderShape(data, ext, &fault);
  if (!shape) {
    error = std::string("Format error decoding ") + FormatName(ext) + ": " +
            (fault.empty() ? "the header is damaged or truncated" : fault);
    return false;
  }
  // A page without pixels must stop here, since recognize_image later divides by the sides of the
  // decoded image.
  if (shape->width == 0 || shape->height == 0) {
    error = std::string("Format error decoding ") + FormatName(ext) + ": the image has no pixels";
    return false;
  }
  // Starts at full size and gives up one eighth at a time. If 8 and 7 eighths pass the bound and 6
  // fits, a side of 4000 is read as 3000. The loop also ends at kMinEighths without a fit, which
  // is why the size is tested again below.
  int eighths = 8;
  while (eighths > kMinEighths && shape->BytesAt(eighths) > kMaxDecodedBytes) --eighths;
  if (shape->BytesAt(eighths) > kMaxDecodedBytes) {
    // Where what the decoder holds whatever the scale passes the bound alone, no scale helps.
    const std::string why = shape->decoder_buffer > kMaxDecodedBytes && !shape->held.empty()
                                ? " bytes decoded at any scale: " + shape->held + " takes " +
                                      std::to_string(shape->decoder_buffer) + " bytes alone"
                                : " bytes decoded even at 1/4 scale";
    error = "image is too large for OCR (" + std::to_string(shape->width) + "x" + std::to_string(shape->height) +
            " pixels, " + std::to_string(shape->BytesAt(eighths)) + why + ", max " + std::to_string(kMaxDecodedBytes) +
            ")";
    return false;
  }
  std::string decoder_error;
  if (!DecodeScaled(data, ext, *shape, eighths, page.image, decoder_error)) {
    error = std::string("Format error decoding ") + FormatName(ext) + ": " + OneLine(decoder_error);
    return false;
  }
  // A page whose file stores its columns as rows comes out with its sides swapped.
  const bool swapped = page.image.cols != ScaledSide(shape->width, eighths) && shape->width != shape->height;
  // A file stated as 4000x3000 whose full-size image has 3000 columns is recorded as 3000 wide and
  // 4000 high. For a square page the swap makes no difference, so it is not looked for.
  page.width = swapped ? shape->height : shape->width;
  page.height = swapped ? shape->width : shape->height;
  page.eighths = eighths;
  page.pages = shape->pages;
  return true;
}

// Lines found on a page read smaller, in the coordinates of the upright page at the size the
// file holds.
void ToFullSize(std::vector<PipelineLine>& lines, float sx, float sy) {
  if (sx == 1 && sy == 1) return;
  for (PipelineLine& line : lines) {
    if (line.polygon)
      for (Point& p : *line.polygon) p = {p.x * sx, p.y * sy};
    // Position and size are rounded separately, so a far edge can differ by a pixel from the
    // scaled edge. At a factor of 4/3, x 10 and width 10 both become 13, giving an edge at 26,
    // while 20 scaled directly rounds to 27.
    line.rect_x = static_cast<std::int32_t>(std::lround(static_cast<float>(line.rect_x) * sx));
    line.rect_y = static_cast<std::int32_t>(std::lround(static_cast<float>(line.rect_y) * sy));
    line.rect_width = static_cast<std::uint32_t>(std::lround(static_cast<float>(line.rect_width) * sx));
    line.rect_height = static_cast<std::uint32_t>(std::lround(static_cast<float>(line.rect_height) * sy));
  }
}

}  // namespace

// Each stage that can fail returns early with its own message; ok is set only at the very end, so
// an early return always counts as a failure. The descriptor stays the caller's to close.
JsonOrError recognize_image(const std::string& path, std::uint64_t max_text_chars, bool include_boxes, bool table,
                            int fd) {
  JsonOrError r;
  auto start = std::chrono::steady_clock::now();
  DecodedPage page;
  std::string error;
  bool decoded;
  {
    // The braces end this timer with the decoding, so loading the engine is not charged to it.
    StageTimer timer(Stage::kDecode);
    decoded = DecodeImage(path, fd, page, error);
  }
  if (!decoded) {
    r.error = "failed to decode OCR image " + path + ": " + error;
    return r;
  }
  cv::Mat& image = page.image;
  // Asked for only after decoding, so a damaged file is refused without loading the models. The
  // shared pointer held here keeps the engine alive for the whole call.
  auto engine = acquire_engine(error);
  if (!engine) {
    r.error = std::move(error);
    return r;
  }
  Orientation orientation;
  try {
    orientation = engine->orientation->Classify(image);
  } catch (const std::exception& e) {
    r.error = std::string("OCR orientation classification failed: ") + e.what();
    return r;
  }
  AppliedTurn turn = upright_turn(orientation.angle, orientation.confidence);
  // Copies only the matrix header; both share the same pixels until a turn writes into a buffer of
  // its own.
  cv::Mat upright = image;
  std::optional<StageTimer> turn_timer;
  // The timer is started only for a real turn, so pages already upright record no turning stage.
  if (turn.rotate_clockwise != 0) turn_timer.emplace(Stage::kTurn);
  if (turn.rotate_clockwise == 90)
    cv::rotate(image, upright, cv::ROTATE_90_CLOCKWISE);
  else if (turn.rotate_clockwise == 180)
    cv::rotate(image, upright, cv::ROTATE_180);
  else if (turn.rotate_clockwise == 270)
    cv::rotate(image, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
  turn_timer.reset();
  // Taken before the release below, which sets the image's sides to zero; mapping the known lines
  // needs the size the page had before the turn.
  const int decoded_cols = image.cols, decoded_rows = image.rows;
  // Equal pointers mean both headers still use one buffer. Otherwise the unturned pixels are let
  // go now, so that recognition does not run with two full copies in memory.
  if (upright.data != image.data) image.release();  // the turned copy is all that is read now
  std::vector<PipelineLine> lines;
  try {
    // The page keeps the lines found while classifying and what the vote learnt of them,
    // mapped onto the turned image.
    KnownLines known;
    // The lines are moved out, so orientation.lines must not be read after this. The last branch
    // can take both quarter turns together because upright_turn gives no other value.
    if (turn.rotate_clockwise == 0)
      known = std::move(orientation.lines);
    else if (turn.rotate_clockwise == 180)
      known = TurnedHalf(std::move(orientation.lines), decoded_cols, decoded_rows);
    else
      known = TurnedQuarter(std::move(orientation.lines), decoded_cols, decoded_rows, turn.rotate_clockwise == 90);
    lines = engine->pipeline->Recognize(upright, &known);
  } catch (const std::exception& e) {
    r.error = std::string("native OCR recognition failed: ") + e.what();
    return r;
  }
  StageTimer layout_timer(Stage::kLayout);
  // A page read smaller answers in the coordinates of the page the file holds.
  const bool quarter = turn.rotate_clockwise == 90 || turn.rotate_clockwise == 270;
  // A quarter turn swaps the sides. A 4000x3000 page turned this way is 3000 wide when upright;
  // read at 4 eighths its image has 1500 columns, so x values are multiplied by 3000/1500 = 2.
  const auto upright_cols = static_cast<float>(quarter ? page.height : page.width),
             upright_rows = static_cast<float>(quarter ? page.width : page.height);
  ToFullSize(lines, upright_cols / static_cast<float>(upright.cols), upright_rows / static_cast<float>(upright.rows));
  auto blocks = sort_reading_order(build_blocks(std::move(lines), turn.applied, static_cast<std::uint32_t>(page.width),
                                                static_cast<std::uint32_t>(page.height)));
  // Counted from before decoding, so the first recognition may also include the time taken to load
  // the models.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.value = recognition_response(blocks, include_boxes, table, max_text_chars,
                                 static_cast<std::uint64_t>(elapsed.count()), turn.applied, engine_description());
  // A file of several pages answers for its first; the answer says so, and which were not read.
  if (page.pages > 1) {
    // Two pages give "page 2 of 2" and five give "pages 2 to 5 of 5". From kMaxPagesCounted on the
    // total is only a lower bound, so the text says "or more".
    const std::string total = std::to_string(page.pages);
    const std::string which = page.pages == 2                   ? "page 2 of 2"
                              : page.pages >= kMaxPagesCounted ? "pages 2 on (the file holds " + total + " or more)"
                                                               : "pages 2 to " + total + " of " + total;
    // Json hands out its object only as const, so the reply is copied, extended and put back. This
    // relies on recognition_response having returned an object.
    JsonObject reply = *r.value.object();
    reply["pagesNotRead"] = Json(which +
                                 " not read: only the first page of a multi-page image is read; save each page as an "
                                 "image of its own to read it");
    r.value = std::move(reply);
  }
  r.ok = true;
  return r;
}

namespace {

// The pool for blocking work: one long-lived thread, so the inference library's per-thread
// state is made once. Requests come one at a time, so one thread is enough.
class BlockingPool {
 public:
  BlockingPool() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~BlockingPool() {
    thread_.request_stop();
    cv_.notify_all();
  }

  std::future<JsonOrError> Submit(std::function<JsonOrError()> fn) {
    // The future must be taken before the task is moved into the queue; afterwards the local task
    // is empty.
    std::packaged_task<JsonOrError()> task(std::move(fn));
    auto future = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return future;
  }

 private:
  void Loop(std::stop_token st) {
    while (true) {
      std::packaged_task<JsonOrError()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return st.stop_requested() || !tasks_.empty(); });
        // Reached with an empty queue only after a stop request, so tasks already queued are still
        // run before the thread ends.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so Submit is not held up by a long recognition. An exception is
      // stored in the future by the packaged task and does not end the thread.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<JsonOrError()>> tasks_;
  // Declared last on purpose: members are built in order, so the mutex, the condition and the
  // queue exist before the thread uses them, and on destruction the thread is joined before they
  // go.
  std::jthread thread_;
};

// The pool and its thread come into being at the first request, not at program start.
BlockingPool& Pool() {
  static BlockingPool pool;
  return pool;
}

// Runs `fn` on the pool and waits; an exception escaping it fails only this request, with
// `on_failure` turning its description into the reply's message.
JsonOrError RunBlocking(std::function<JsonOrError()> fn, const std::function<std::string(std::string)>& on_failure) {
  // The caller waits for the result, so the functions passed in may capture its locals by
  // reference. It must not be called from within a pool task: the only thread would wait for
  // itself.
  auto future = Pool().Submit(std::move(fn));
  JsonOrError r;
  try {
    return future.get();
  } catch (const std::exception& e) {
    r.error = on_failure(e.what());
  } catch (...) {
    r.error = on_failure("the task ended with an unknown exception");
  }
  return r;
}

// The returned function owns its copy of the prefix, so it does not depend on the argument's
// lifetime.
auto Prefixed(std::string prefix) {
  return [prefix = std::move(prefix)](std::string what) { return prefix + what; };
}

Json Failure(std::uint64_t id, std::string error) {
  return JsonObject{{"error", Json(std::move(error))}, {"id", Json(id)}};
}

// The page request id was handed, from the page channel: pages of requests before it (whose
// request never came, or failed first) are closed on the way. -1 with why when it is not there.
int received_page(std::uint64_t id, std::string& why) {
  for (;;) {
    // Looking for id 7 with pages 5, 6 and 7 queued closes the first two and returns the third,
    // leaving what follows unread. The call does not wait, so a page must be in the channel before
    // its request is handled. A page with a higher tag met on the way is closed as well.
    std::uint64_t tag = 0;
    molvek::ocr_pages::FdMessage m(&tag, sizeof tag);
    const ssize_t n = ::recvmsg(molvek::ocr_pages::kPageChannelFd, &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errno == EAGAIN ? std::string("none was handed over") : IoErrorText(errno);
      return -1;
    }
    const int fd = m.Carried();
    // From here the descriptor belongs to the caller, who has to close it.
    if (n == static_cast<ssize_t>(sizeof tag) && tag == id && fd >= 0) return fd;
    if (fd >= 0) ::close(fd);
    // Tested after closing whatever the message carried. Without this return, a channel closed by
    // the peer would give zero again and again and the loop would not end.
    if (n == 0) {
      why = "the page channel is closed";
      return -1;
    }
  }
}

}  // namespace

Json handle_worker_request(const OcrWorkerRequest& req) {
  JsonOrError outcome;
  switch (req.action) {
    case OcrAction::kCheck:
      outcome = RunBlocking([] { return with_engine(); }, Prefixed("OCR worker check task failed: "));
      break;
    case OcrAction::kRecognize: {
      if (!req.has_path) return Failure(req.id, "OCR worker recognize request is missing path");
      std::string handed;
      const int fd = req.descriptor ? received_page(req.id, handed) : -1;
      if (req.descriptor && fd < 0) return Failure(req.id, "OCR worker did not receive the page: " + handed);
      // Closes the handed page on every way out of this case, the failed check included. It
      // outlives both pool runs because RunBlocking waits for them.
      struct FdCloser {
        int fd;
        ~FdCloser() {
          if (fd >= 0) ::close(fd);
        }
      } closer{fd};
      JsonOrError checked = RunBlocking(
          [&req, fd] {
            JsonOrError v;
            if (auto msg = validate_image_path(req.path, fd))
              v.error = *msg;
            else
              v.ok = true;
            return v;
          },
          [&req](std::string what) { return "Error: file not found: " + req.path + " (" + what + ")"; });
      if (!checked.ok) return Failure(req.id, checked.error);
      // A limit of 0, which is also the field's default, is raised to 1; other values pass
      // unchanged.
      std::uint64_t max_chars = req.max_text_chars == 0 ? 1 : req.max_text_chars;
      outcome =
          RunBlocking([&req, max_chars, fd] { return recognize_image(req.path, max_chars, req.include_boxes, req.table, fd); },
                      Prefixed("OCR worker recognition task failed: "));
      break;
    }
    // These two actions are known to the request type but not served here, so they get an error
    // reply under their own id.
    case OcrAction::kStatus:
    case OcrAction::kInstall:
      return Failure(req.id, std::string("unsupported OCR worker action: ") + OcrActionName(req.action));
  }
  if (!outcome.ok) return Failure(req.id, std::move(outcome.error));
  return JsonObject{{"id", Json(req.id)}, {"result", std::move(outcome.value)}};
}

// Gives exactly one reply for a line, even one that cannot be parsed; such a reply carries id 0
// because no id could be read from the request.
std::string reply_line_for(std::string_view line) {
  RequestOrError parsed = ParseOcrWorkerRequest(line);
  Json reply =
      parsed.ok ? handle_worker_request(parsed.request) : Failure(0, "invalid OCR worker request: " + parsed.error);
  std::string out = kReplyMarker;
  WriteJson(reply, out);
  out.push_back('\n');
  return out;
}

namespace {

// Checks that `s` is valid UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    // Bytes 80 to BF cannot start a character, C0 and C1 could only start overlong forms, and F5
    // upwards would pass U+10FFFF, so all of them fall through to false. The branches keep only
    // the payload bits of the lead byte.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    // A character cut off at the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot show: E0 80 80 decodes to 0, an overlong form, and
    // ED A0 80 to 0xD800, a surrogate. Two-byte forms need no length test, as a lead of C2 or more
    // already gives at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A pipe may accept only part of the data, so the rest is offered again until none is left. The
// error number is set only when false is returned.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Returns nothing when the input ends normally and a message when the loop has to stop. Malformed
// JSON is only answered with an error reply, but invalid UTF-8 ends the loop. An empty line is not
// skipped; it is parsed like the others and answered with an error.
std::optional<std::string> run_worker_stdio(int in_fd, int out_fd) {
  std::string pending;
  char buf[8192];
  bool eof = false;
  std::size_t scan_from = 0;
  while (true) {
    std::size_t nl = pending.find('\n', scan_from);
    if (nl == std::string::npos && !eof) {
      // Remembers how much has been searched: with 3 bytes and no newline, the next search starts
      // at 3. This keeps a long line arriving in many pieces from being scanned from its start
      // each time.
      scan_from = pending.size();
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return "failed to read OCR worker input: " + IoErrorText(errno);
      }
      if (n == 0)
        eof = true;
      else
        pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line;
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      // One read can bring several lines; the rest stays in pending and is used up before the next
      // read.
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      // At the end of input, text without a closing newline still counts as a request. It is
      // answered first, and the next pass finds pending empty and returns.
      if (pending.empty()) return std::nullopt;
      line = std::move(pending);
      pending.clear();
    }
    // Pending now begins with a new line, so the old search position no longer applies.
    scan_from = 0;
    if (!ValidUtf8(line)) return std::string("failed to read OCR worker input: stream did not contain valid UTF-8");
    std::string reply = reply_line_for(line);
    int err = 0;
    if (!WriteAll(out_fd, reply, err)) return "failed to write OCR worker response: " + IoErrorText(err);
  }
}

// Exits with 0 at the end of input, 1 when the loop fails and 2 on wrong arguments. It accepts no
// argument or the single word "ocr-worker". Messages go to descriptor 2, because descriptor 1
// carries only replies.
int worker_main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "ocr-worker")) {
    std::string args;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) args += ' ';
      args += argv[i];
    }
    std::string msg = "molvek-ocr-worker: unexpected arguments: " + args + "\nusage: molvek-ocr-worker [ocr-worker]\n";
    int err = 0;
    WriteAll(2, msg, err);
    return 2;
  }
  // A closed output pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto failure = run_worker_stdio(0, 1);
  if (failure) {
    std::string msg = "OCR worker failed: " + *failure + "\n";
    int err = 0;
    WriteAll(2, msg, err);
    return 1;
  }
  return 0;
}

}  // namespace molvek_ocr
