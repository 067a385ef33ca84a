// Milliseconds per page for the whole recognition against Debian's tesseract on the same pages
// (upright, turned and small print), each on one thread and on all cores, with the character
// error rate and the angle read, and the time per stage (decode, detection, line
// classification, the page vote's reads, reading, turning, layout and reply); what detecting
// small text at a larger scale costs; the recognition net cap's effect on time and memory; and
// the worker program's peak memory on all cores, and on the largest page of each format the size
// checks accept. Pages are rendered with ImageMagick. Run by hand:
//   build/bench/bench/ocr_worker/ocr_worker_bench [runs] [pages|largest|scans|strips]
// where "pages" leaves out the small-text and net-cap sections, "largest" runs only the peak
// memory of the largest accepted page of each format, and "scans" only the pages people scan and
// photograph (600 dpi A4 in each format, a 24 MP photo, colour progressive JPEGs, long pages, a
// multi-page TIFF), against the worker program OCR_BASELINE_WORKER names when it is set, and
// "strips" only the TIFF pages libtiff's RGBA reader takes, in one strip and in many, against
// that worker too.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../molvek-ocr-worker/tests/reply_text.h"
#include "decode.h"
#include "lib.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFonts = "/usr/share/fonts/truetype/";

struct Page {
  std::string name, font, lang;
  int pointsize, width;
  std::vector<std::string> lines;
  int rotate = 0;  // degrees clockwise
  // Columns: each line's cells are drawn at these x offsets, tab-separated in `lines`.
  std::vector<int> columns;
};

const std::vector<std::string> kText = {
    "Meeting notes for the spring release",       "Total: 1,234.50 USD due 2025-03-14",
    "Ship 3 units to Room B-12 by Friday",        "The quick brown fox jumps over the lazy dog",
    "Please review the attached invoice before noon", "Order #40721 was delivered on March 9",
    "Battery level: 87% (charging)",              "Call support at 555-0142 for help",
};

const std::vector<std::string> kParagraph = {
    "The committee met on Tuesday to review the budget for the coming year and agreed",
    "that the library will stay open until nine on weekdays, starting in the first week",
    "of April. Members asked for a report on the heating costs of the old building, which",
    "rose by 18 percent last winter, and for a plan to replace the windows on the north",
    "side before October. The next meeting is set for May 14 at 7:30 in the main hall.",
    "Questions about the agenda may be sent to the secretary at least three days ahead.",
};

int Run(const std::vector<std::string>& args, const char* out_path = "/dev/null", const char* in_path = "/dev/null",
        long* max_rss_kb = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path, O_RDONLY), out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (max_rss_kb != nullptr) *max_rss_kb = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Render(const std::string& dir, const Page& page) {
  std::string path = dir + "/" + page.name + ".png";
  int height = 40 + page.pointsize * 2 * static_cast<int>(page.lines.size()) + 20;
  std::vector<std::string> args{"/usr/bin/convert", "-size", std::to_string(page.width) + "x" + std::to_string(height),
                                "xc:white", "-font", kFonts + page.font, "-pointsize", std::to_string(page.pointsize),
                                "-fill", "black"};
  int y = 30 + page.pointsize;
  for (const auto& line : page.lines) {
    if (page.columns.empty()) {
      args.insert(args.end(), {"-annotate", "+40+" + std::to_string(y), line});
    } else {
      std::size_t from = 0;
      for (int x : page.columns) {
        std::size_t tab = line.find('\t', from);
        std::string cell = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
        args.insert(args.end(), {"-annotate", "+" + std::to_string(x) + "+" + std::to_string(y), cell});
        from = tab == std::string::npos ? line.size() : tab + 1;
      }
    }
    y += page.pointsize * 2;
  }
  if (page.rotate != 0) args.insert(args.end(), {"-rotate", std::to_string(page.rotate)});
  args.push_back(path);
  Run(args);
  return path;
}

template <typename F>
double MinMillis(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Puts an engine with these settings into the worker's cache.
bool InstallEngine(const molvek_ocr::PipelineSettings& settings) {
  using namespace molvek_ocr;
  auto engine = std::make_shared<NativeOcrEngine>();
  engine->pipeline = OcrPipeline::Create(DETECTION_MODEL_BYTES(), RECOGNITION_MODEL_BYTES(), ORIENTATION_MODEL_BYTES(),
                                         CHARSET_BYTES(), settings);
  engine->orientation = OrientationClassifier::Create(ORIENTATION_MODEL_BYTES(), *engine->pipeline);
  auto& cache = engine_cache();
  std::lock_guard lock(cache.mu);
  cache.engine = engine;
  return true;
}

molvek_ocr::PipelineSettings WorkerSettings() {
  molvek_ocr::PipelineSettings s;
  s.min_confidence = 0;
  return s;
}

struct Reading {
  std::size_t lines = 0;
  std::string text;
  int angle = -1;
};

Reading Recognize(const std::string& path) {
  Reading out;
  auto r = molvek_ocr::recognize_image(path, 1000000, true, false);
  if (!r.ok) return out;
  const auto& o = *r.value.object();
  out.lines = o.at("blocks").array()->size();
  out.text = *o.at("text").string();
  out.angle = std::atoi(ToJson(o.at("orientationDegrees")).c_str());
  return out;
}

// Unicode scalars of UTF-8 text, white space left out: the engines differ mostly in how they
// lay out spaces and line breaks, which the score does not count.
std::vector<char32_t> Letters(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp != ' ' && cp != '\n' && cp != '\t' && cp != '\r' && cp != '\f') out.push_back(cp);
  }
  return out;
}

// Edit distance over the letters divided by the wanted text's length.
double ErrorRate(const std::string& want_text, const std::string& got_text) {
  auto want = Letters(want_text), got = Letters(got_text);
  std::vector<std::size_t> row(got.size() + 1);
  for (std::size_t j = 0; j <= got.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= want.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (want[i - 1] == got[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return want.empty() ? 0 : static_cast<double>(row[got.size()]) / static_cast<double>(want.size());
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    std::string cells = l;
    std::replace(cells.begin(), cells.end(), '\t', ' ');
    out += (out.empty() ? "" : "\n") + cells;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using StageMillis = std::array<double, static_cast<std::size_t>(molvek_ocr::Stage::kCount)>;

StageMillis TakeStages() {
  StageMillis out{};
  auto& nanos = molvek_ocr::stage_nanos();
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(nanos[k].exchange(0)) / 1e6;
  return out;
}

// The process's peak resident memory since the last reset, in MiB.
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest page of each accepted format the worker takes, every part of it text: a 300 dpi A4
// page of paragraphs and a form's fill-in lines, tiled over a square as large as the decoded-size
// check and the file-size limit let through. Each is read by the worker program in a process of
// its own, one at a time, and its peak resident memory is what the bound must keep under 600 MB.
void LargestPages(const std::string& dir) {
  std::string a4 = dir + "/a4.png";
  std::vector<std::string> args{"/usr/bin/convert", "-size", "2480x3508", "xc:white", "-font",
                                kFonts + "dejavu/DejaVuSerif.ttf", "-pointsize", "44", "-fill", "black"};
  int y = 200;
  for (int block = 0; block < 5; ++block) {
    for (const auto& line : kParagraph) {
      args.insert(args.end(), {"-annotate", "+150+" + std::to_string(y), line});
      y += 80;
    }
    for (const char* label : {"Name:", "Address:", "Signature:"}) {
      args.insert(args.end(), {"-annotate", "+150+" + std::to_string(y), std::string(label) + " " + std::string(90, '_')});
      y += 80;
    }
    y += 60;
  }
  args.push_back(a4);
  Run(args);
  cv::Mat tile = cv::imread(a4, cv::IMREAD_GRAYSCALE);
  if (tile.empty()) {
    std::printf("largest pages: the A4 page did not render\n");
    return;
  }
  struct Format {
    const char* name;
    const char* ext;
    bool colour;
    std::vector<int> params;
    bool progressive = false;  // written by ImageMagick as a progressive 4:4:4 JPEG
  };
  const std::vector<Format> formats = {
      {"png grey", "png", false, {cv::IMWRITE_PNG_COMPRESSION, 9}},
      {"jpeg 4:2:0", "jpg", true, {cv::IMWRITE_JPEG_QUALITY, 90}},
      {"jpeg progressive 4:4:4", "jpg", true, {}, true},
      {"bmp grey", "bmp", false, {}},
      {"webp", "webp", true, {cv::IMWRITE_WEBP_QUALITY, 90}},
      {"tiff grey", "tiff", false, {}},
  };
  auto file_bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  };
  // Writes the page at `side` and gives what the check counts for it, or 0 when it is unreadable.
  auto write = [&](const Format& f, int side, const std::string& path, std::size_t& size) -> std::uint64_t {
    cv::Mat page;
    cv::repeat(tile, side / tile.rows + 1, side / tile.cols + 1, page);
    page = page(cv::Rect(0, 0, side, side));
    if (f.colour) cv::cvtColor(page, page, cv::COLOR_GRAY2BGR);
    if (f.progressive) {
      std::string png = dir + "/largest-source.png";
      cv::imwrite(png, page);
      page.release();
      Run({"/usr/bin/convert", png, "-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality",
           "90", path});
    } else {
      cv::imwrite(path, page, f.params);
    }
    auto data = file_bytes(path);
    size = data.size();
    return molvek_ocr::decoded_image_bytes(data, f.ext).value_or(0);
  };
  std::printf("\nlargest accepted pages (text throughout), the worker program on all cores, one process each:\n"
              "%-24s %6s %9s %10s %9s %9s %5s %s\n", "format", "side", "file KB", "counted MB", "peak MB", "ms",
              "exit", "reply");
  for (const auto& f : formats) {
    std::string path = dir + "/largest." + f.ext;
    std::size_t size = 0;
    // The side from what a small page costs a pixel, then shrunk until both limits let it through.
    int side = 512;
    std::uint64_t counted = write(f, side, path, size);
    if (counted == 0) {
      std::printf("%-24s unreadable header\n", f.name);
      continue;
    }
    side = static_cast<int>(std::sqrt(static_cast<double>(molvek_ocr::kMaxDecodedBytes) / counted) * side) / 8 * 8;
    for (int attempt = 0; attempt < 12; ++attempt) {
      counted = write(f, side, path, size);
      if (counted > 0 && counted <= molvek_ocr::kMaxDecodedBytes && size <= molvek_ocr::kMaxImageBytes) break;
      double shrink = size > molvek_ocr::kMaxImageBytes
                          ? std::sqrt(static_cast<double>(molvek_ocr::kMaxImageBytes) / static_cast<double>(size)) * 0.99
                          : 0.99;
      side = static_cast<int>(side * shrink) / 8 * 8;
    }
    std::string requests = dir + "/largest.jsonl", reply = dir + "/largest-reply.txt";
    std::ofstream(requests) << "{\"id\":1,\"action\":\"recognize\",\"path\":\"" << path
                            << "\",\"includeBoxes\":false,\"maxTextChars\":100000,\"table\":false}\n";
    long rss = 0;
    auto start = Clock::now();
    int status = Run({OCR_WORKER_EXE, "ocr-worker"}, reply.c_str(), requests.c_str(), &rss);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string answer = ReadFile(reply);
    std::string shown = answer.find("\"result\"") != std::string::npos ? "read" : answer.substr(0, 160);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    std::printf("%-24s %6d %9zu %10.0f %9.0f %9.0f %5d %s\n", f.name, side, size / 1000,
                static_cast<double>(counted) / 1e6, static_cast<double>(rss) * 1024 / 1e6, ms, status, shown.c_str());
    std::filesystem::remove(path);
  }
}

// How many of the drawn lines the worker's reply reads, each within a tenth of its letters.
std::size_t LinesFound(const std::vector<std::string>& drawn, const std::string& answer) {
  std::vector<std::string> read;
  const std::string text = molvek_ocr::testing::ReplyText(answer);
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = std::min(text.find('\n', from), text.size());
    read.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  std::size_t found = 0;
  for (const std::string& want : drawn) {
    double best = 1;
    for (const std::string& got : read) best = std::min(best, ErrorRate(want, got));
    if (best <= 0.1) ++found;
  }
  return found;
}

// Writes a request file asking the worker to read `page`, and gives its path.
std::string RequestFile(const std::string& requests, const std::string& page) {
  std::ofstream(requests) << "{\"id\":1,\"action\":\"recognize\",\"path\":\"" << page
                          << "\",\"includeBoxes\":false,\"maxTextChars\":1000000,\"table\":false}\n";
  return requests;
}

// Pages people scan and photograph at their largest ordinary sizes, text throughout, each read by
// this build's worker and by another (OCR_BASELINE_WORKER, the previous release's program) in a
// process of its own: the lines drawn and found, the peak resident memory and the time.
void ScanPages(const std::string& dir) {
  struct Scan {
    std::string name, file, size, canvas;
    int pointsize, spacing, columns;
    std::vector<std::string> options;
  };
  const std::string sans = kFonts + "dejavu/DejaVuSans.ttf";
  const std::vector<Scan> scans = {
      {"A4 600 dpi jpeg", "a4.jpg", "4960x7016", "xc:white", 80, 150, 1, {"-quality", "90"}},
      {"A4 600 dpi png grey", "a4.png", "4960x7016", "xc:white", 80, 150, 1, {"-colorspace", "Gray"}},
      {"A4 600 dpi png interlaced", "a4i.png", "4960x7016", "xc:white", 80, 150, 1,
       {"-colorspace", "Gray", "-interlace", "PNG"}},
      {"A4 600 dpi tiff grey", "a4.tiff", "4960x7016", "xc:white", 80, 150, 1, {"-colorspace", "Gray", "-compress", "lzw"}},
      {"A4 600 dpi tiff group 4", "a4g4.tiff", "4960x7016", "xc:white", 80, 150, 1, {"-monochrome", "-compress", "Group4"}},
      {"A4 600 dpi tiff 1 strip", "a4strip.tiff", "4960x7016", "xc:white", 80, 150, 1,
       {"-type", "TrueColor", "-compress", "lzw", "-define", "tiff:rows-per-strip=7016"}},
      {"A4 600 dpi png colour il", "a4ci.png", "4960x7016", "xc:white", 80, 150, 1, {"-type", "TrueColor", "-interlace", "PNG"}},
      {"A4 600 dpi webp", "a4.webp", "4960x7016", "xc:white", 80, 150, 1, {"-quality", "80"}},
      {"A4 600 dpi progressive", "a4p.jpg", "4960x7016", "xc:white", 80, 150, 1,
       {"-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality", "90"}},
      {"photo 6000x4000", "photo.jpg", "6000x4000", "gradient:wheat-lightblue", 100, 170, 1, {"-quality", "88"}},
      {"progressive 3612", "prog.jpg", "3612x3612", "xc:white", 60, 110, 1,
       {"-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality", "90"}},
      {"progressive 4352", "prog4352.jpg", "4352x4352", "xc:white", 60, 110, 1,
       {"-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality", "90"}},
      {"progressive 48 MP 4:2:0", "prog48.jpg", "8000x6000", "xc:white", 100, 170, 1,
       {"-type", "TrueColor", "-sampling-factor", "2x2", "-interlace", "JPEG", "-quality", "90"}},
      {"long 1200x16000", "tall.png", "1200x16000", "xc:white", 56, 175, 1, {}},
      {"long 16000x1200", "wide.png", "16000x1200", "xc:white", 56, 88, 6, {}},
      {"tiff 3 pages 2480x3508", "multi.tiff", "2480x3508", "xc:white", 44, 80, 1, {"-compress", "lzw"}},
  };
  const char* baseline = std::getenv("OCR_BASELINE_WORKER");
  std::printf("\npages scanned and photographed, text throughout, the worker program on all cores, one process "
              "each (baseline: %s):\n%-24s %-9s %7s %9s %9s %s\n",
              baseline != nullptr ? baseline : "none; set OCR_BASELINE_WORKER", "page", "worker", "lines", "peak MB",
              "ms", "reply");
  for (const Scan& scan : scans) {
    const int width = std::atoi(scan.size.c_str()), height = std::atoi(scan.size.c_str() + scan.size.find('x') + 1);
    std::vector<std::string> args{"/usr/bin/convert", "-size", scan.size, scan.canvas, "-font", sans,
                                  "-pointsize", std::to_string(scan.pointsize), "-fill", "black"};
    std::vector<std::string> drawn;
    const int column_width = width / scan.columns;
    for (int c = 0; c < scan.columns; ++c) {
      for (int y = scan.spacing; y + scan.pointsize / 2 < height; y += scan.spacing) {
        std::string line = kParagraph[drawn.size() % kParagraph.size()];
        // Each column holds what fits in it.
        const std::size_t fits = static_cast<std::size_t>(column_width * 17 / 10 / scan.pointsize);
        if (line.size() > fits) line = line.substr(0, line.rfind(' ', fits));
        drawn.push_back(line);
        args.insert(args.end(), {"-annotate", "+" + std::to_string(c * column_width + 100) + "+" + std::to_string(y), line});
      }
    }
    args.insert(args.end(), scan.options.begin(), scan.options.end());
    const std::string path = dir + "/" + scan.file;
    if (scan.file == "multi.tiff") {
      // The same page three times: the first is read, the others named.
      std::string one = dir + "/multi-page.png";
      args.push_back(one);
      Run(args);
      Run({"/usr/bin/convert", one, one, one, "-compress", "lzw", path});
    } else {
      args.push_back(path);
      Run(args);
    }
    const std::string requests = RequestFile(dir + "/scan.jsonl", path), reply = dir + "/scan-reply.txt";
    for (const char* worker : {OCR_WORKER_EXE, baseline}) {
      if (worker == nullptr) continue;
      long rss = 0;
      auto start = Clock::now();
      Run({worker, "ocr-worker"}, reply.c_str(), requests.c_str(), &rss);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::string answer = ReadFile(reply);
      const std::size_t found = LinesFound(drawn, answer);
      std::string shown = answer.find("\"result\"") == std::string::npos ? answer.substr(19, 150)
                          : answer.find("pagesNotRead") != std::string::npos ? "read, pages named as not read"
                                                                             : "read";
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      std::printf("%-24s %-9s %3zu/%-3zu %9.0f %9.0f %s\n", scan.name.c_str(), worker == baseline ? "baseline" : "this",
                  found, drawn.size(), static_cast<double>(rss) * 1024 / 1e6, ms, shown.c_str());
    }
    std::filesystem::remove(path);
  }
}

// TIFF pages libtiff's RGBA reader takes (JPEG, LZW with its colours in planes apart, deflated
// CMYK), A4 at 300 dpi, each in one strip and in strips of 16 rows: the decoding alone in this
// process (the least of `runs`), then the whole reading by this build's worker and by another
// (OCR_BASELINE_WORKER), each in a process of its own, with its peak resident memory. The
// reader's own strip loop decoded a one-strip page again up to every band of 64 rows.
void StripPages(const std::string& dir, int runs) {
  const std::string png = dir + "/strips.png";
  std::vector<std::string> args{"/usr/bin/convert", "-size", "2480x3508", "xc:white", "-font",
                                kFonts + "dejavu/DejaVuSans.ttf", "-pointsize", "44", "-fill", "black"};
  std::vector<std::string> drawn;
  for (int y = 200; y < 3400; y += 150) {
    drawn.push_back(kParagraph[drawn.size() % kParagraph.size()]);
    args.insert(args.end(), {"-annotate", "+150+" + std::to_string(y), drawn.back()});
  }
  args.push_back(png);
  Run(args);
  struct Layout {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Layout> layouts = {
      {"jpeg", {"-type", "TrueColor", "-compress", "jpeg", "-quality", "90"}},
      {"lzw planes", {"-type", "TrueColor", "-depth", "8", "-compress", "lzw", "-interlace", "plane"}},
      {"deflate cmyk", {"-colorspace", "CMYK", "-depth", "8", "-compress", "zip"}},
  };
  const char* baseline = std::getenv("OCR_BASELINE_WORKER");
  std::printf("\nTIFF strips through libtiff's RGBA reader, A4 300 dpi, text throughout (baseline: %s):\n"
              "%-14s %-7s %9s %9s %-9s %7s %9s %9s\n",
              baseline != nullptr ? baseline : "none; set OCR_BASELINE_WORKER", "layout", "strips", "file KB",
              "decode ms", "worker", "lines", "peak MB", "ms");
  for (const Layout& layout : layouts) {
    for (const int rows : {3508, 16}) {
      const std::string path = dir + "/strips-" + std::to_string(rows) + ".tiff";
      std::vector<std::string> convert{"/usr/bin/convert", png};
      convert.insert(convert.end(), layout.options.begin(), layout.options.end());
      convert.insert(convert.end(), {"-define", "tiff:rows-per-strip=" + std::to_string(rows), path});
      Run(convert);
      std::ifstream in(path, std::ios::binary);
      const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string fault, error;
      const auto shape = molvek_ocr::HeaderShape(data, "tiff", &fault);
      if (!shape) {
        std::printf("%-14s %-7s unreadable header: %s\n", layout.name.c_str(), rows == 16 ? "16 rows" : "one",
                    fault.c_str());
        continue;
      }
      int eighths = 8;
      while (eighths > 2 && shape->BytesAt(eighths) > molvek_ocr::kMaxDecodedBytes) --eighths;
      cv::Mat page;
      const double decode = MinMillis(runs, [&] { molvek_ocr::DecodeScaled(data, "tiff", *shape, eighths, page, error); });
      const std::string requests = RequestFile(dir + "/strips.jsonl", path), reply = dir + "/strips-reply.txt";
      for (const char* worker : {OCR_WORKER_EXE, baseline}) {
        if (worker == nullptr) continue;
        long rss = 0;
        const double ms = MinMillis(runs, [&] { Run({worker, "ocr-worker"}, reply.c_str(), requests.c_str(), &rss); });
        const std::size_t found = LinesFound(drawn, ReadFile(reply));
        std::printf("%-14s %-7s %9zu %9.0f %-9s %3zu/%-3zu %9.0f %9.0f\n", layout.name.c_str(),
                    rows == 16 ? "16 rows" : "one", data.size() / 1000, decode, worker == baseline ? "baseline" : "this",
                    found, drawn.size(), static_cast<double>(rss) * 1024 / 1e6, ms);
      }
      std::filesystem::remove(path);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  // OCR_BENCH_DIR keeps the pages and the worker's request file there, to compare what two
  // builds read on the same pages.
  const char* keep = std::getenv("OCR_BENCH_DIR");
  char tmpl[] = "/tmp/ocr-bench-XXXXXX";
  if (keep == nullptr && mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = keep != nullptr ? keep : tmpl;
  std::filesystem::create_directories(dir);
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool have_tesseract = access("/usr/bin/tesseract", X_OK) == 0;
  if (argc > 2 && std::string(argv[2]) == "scans") {
    ScanPages(dir);
    if (keep == nullptr) std::filesystem::remove_all(dir);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "strips") {
    StripPages(dir, runs);
    if (keep == nullptr) std::filesystem::remove_all(dir);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "largest") {
    LargestPages(dir);
    if (keep == nullptr) std::filesystem::remove_all(dir);
    return 0;
  }

  const std::string sans = "dejavu/DejaVuSans.ttf", serif = "dejavu/DejaVuSerif.ttf", zen = "wqy/wqy-zenhei.ttc";
  const std::vector<std::string> chinese = {"会议时间：2024年3月5日上午10点", "总计金额：￥1,280.00元",
                                            "请携带身份证和检测报告"};
  std::vector<Page> pages = {
      {"receipt", sans, "eng", 22, 700, {kText[1], kText[6], kText[7]}},
      {"document", serif, "eng", 24, 1000, kText},
      {"paragraph", sans, "eng", 20, 1100, kParagraph},
      {"screenshot", sans, "eng", 10, 1800, {}},
      {"table", sans, "eng", 24, 900, {"Item\tQty\tPrice", "Apple\t3\t1.50", "Pear\t12\t0.75", "Plum\t7\t2.10"}},
      {"chinese", zen, "chi_sim", 28, 900, chinese},
  };
  for (int k = 0; k < 8; ++k) pages[3].lines.push_back(kText[k] + "   " + kText[(k + 3) % 8] + "   " + kText[(k + 5) % 8]);
  pages[4].columns = {40, 340, 640};
  for (int rotate : {90, 180, 270}) {
    Page turned = pages[1];
    turned.name = "document_" + std::to_string(rotate);
    turned.rotate = rotate;
    pages.push_back(turned);
  }
  Page chinese_turned = pages[5];
  chinese_turned.name = "chinese_270";
  chinese_turned.rotate = 270;
  pages.push_back(chinese_turned);
  std::vector<std::string> paths;
  for (const auto& p : pages) paths.push_back(Render(dir, p));

  auto load_start = Clock::now();
  if (auto check = molvek_ocr::with_engine(); !check.ok) {
    std::printf("engine failed to load: %s\n", check.error.c_str());
    return 1;
  }
  std::printf("engine load: %.0f ms; %d cores; load average at start: %s", 
              std::chrono::duration<double, std::milli>(Clock::now() - load_start).count(), cores,
              ReadFile("/proc/loadavg").c_str());
  std::printf("tesseract: --psm 3, a process per page (start and model load included); runs interleaved with "
              "ours, minimum of %d\n", runs);
  std::printf("error: character error rate without white space against the rendered text\n\n");
  std::printf("%-12s %5s %4s %7s %7s %9s %7s %7s %9s %7s %7s\n", "page", "lines", "deg", "ours 1", "tess 1",
              "ratio", "ours N", "tess N", "ratio", "error", "tess err");
  std::vector<StageMillis> stages1, stagesN;
  double err_en = 0, err_zh = 0;
  int n_en = 0, n_zh = 0, turned_wrongly = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Reading got;
    auto ours = [&] { got = Recognize(paths[i]); };
    std::string tess_out = dir + "/tess.txt";
    auto theirs = [&] {
      Run({"/usr/bin/tesseract", paths[i], "stdout", "--psm", "3", "-l", pages[i].lang}, tess_out.c_str());
    };
    // One thread, then all cores; each run of ours is followed by one of tesseract's, so that
    // both see the same load.
    auto measure = [&](int threads, double& our_best, double& their_best, StageMillis& stages) {
      cv::setNumThreads(threads);
      if (threads == 1)
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
      else
        ::unsetenv("OMP_THREAD_LIMIT");
      ours();  // warm-up: first use of each input shape
      TakeStages();
      our_best = their_best = 1e300;
      for (int r = 0; r < runs; ++r) {
        our_best = std::min(our_best, MinMillis(1, ours));
        if (have_tesseract) their_best = std::min(their_best, MinMillis(1, theirs));
      }
      stages = TakeStages();
      for (double& v : stages) v /= runs;
      if (!have_tesseract) their_best = 0;
    };
    double our1, their1, ourN, theirN;
    StageMillis s1, sN;
    measure(1, our1, their1, s1);
    measure(cores, ourN, theirN, sN);
    stages1.push_back(s1);
    stagesN.push_back(sN);
    std::string want = Joined(pages[i].lines);
    double err = ErrorRate(want, got.text);
    double their_err = have_tesseract ? ErrorRate(want, ReadFile(tess_out)) : 0;
    (pages[i].lang == "eng" ? err_en : err_zh) += err;
    ++(pages[i].lang == "eng" ? n_en : n_zh);
    if (got.angle != pages[i].rotate) ++turned_wrongly;
    std::printf("%-12s %5zu %4d %7.0f %7.0f %8.2fx %7.0f %7.0f %8.2fx %6.2f%% %7.1f%%\n", pages[i].name.c_str(),
                got.lines, got.angle, our1, their1, their1 > 0 ? our1 / their1 : 0, ourN, theirN,
                theirN > 0 ? ourN / theirN : 0, err * 100, their_err * 100);
  }
  std::printf("\nmean error: English %.2f%% (%d pages), Chinese %.2f%% (%d pages); pages read at a wrong angle: %d\n",
              err_en / n_en * 100, n_en, err_zh / n_zh * 100, n_zh, turned_wrongly);
  auto print_stages = [&](const char* title, const std::vector<StageMillis>& all) {
    std::printf("\nstages, ms per page, %s:\n%-12s", title, "page");
    for (const char* name : molvek_ocr::kStageNames) std::printf(" %9s", name);
    std::printf("\n");
    for (std::size_t i = 0; i < pages.size(); ++i) {
      std::printf("%-12s", pages[i].name.c_str());
      for (double v : all[i]) std::printf(" %9.0f", v);
      std::printf("\n");
    }
  };
  print_stages("one thread", stages1);
  print_stages("all cores", stagesN);
  std::printf("load average at the end: %s", ReadFile("/proc/loadavg").c_str());

  bool pages_only = argc > 2 && std::string(argv[2]) == "pages";
  // Small text: the screenshot detected once (at 960 px, as nothing shows at 640) against
  // detected again nearer its own scale.
  if (!pages_only) {
    auto plain = WorkerSettings();
    plain.det_min_text_height = 0;
    cv::setNumThreads(cores);
    InstallEngine(plain);
    std::size_t lines_plain = 0;
    Recognize(paths[3]);
    double t_plain = MinMillis(runs, [&] { lines_plain = Recognize(paths[3]).lines; });
    InstallEngine(WorkerSettings());
    std::size_t lines_scaled = 0;
    Recognize(paths[3]);
    double t_scaled = MinMillis(runs, [&] { lines_scaled = Recognize(paths[3]).lines; });
    std::printf("\nsmall text (screenshot, all cores): not rescaled %.0f ms (%zu lines), rescaled %.0f ms (%zu lines): "
                "+%.0f ms\n",
                t_plain, lines_plain, t_scaled, lines_scaled, t_scaled - t_plain);
  }

  // The recognition net cap on the document page, all cores: time and this process's peak.
  if (!pages_only) std::printf("\nnet cap (document, all cores):\n%5s %9s %10s\n", "nets", "ms", "peak MiB");
  for (int cap : {1, 2, 4, 6, 8, cores}) {
    if (pages_only) break;
    auto s = WorkerSettings();
    s.rec_nets = cap;
    {
      auto& cache = molvek_ocr::engine_cache();
      std::lock_guard lock(cache.mu);
      cache.engine.reset();
    }
    malloc_trim(0);  // what the previous engine freed leaves the process first
    ResetPeak();
    InstallEngine(s);
    Recognize(paths[1]);
    double t = MinMillis(runs, [&] { Recognize(paths[1]); });
    std::printf("%5d %9.0f %10.0f\n", cap, t, PeakMiB());
  }

  // The worker program itself, all cores, every page once: its peak resident memory.
  {
    std::string requests = dir + "/requests.jsonl";
    std::ofstream out(requests);
    for (std::size_t i = 0; i < paths.size(); ++i)
      out << "{\"id\":" << i + 1 << ",\"action\":\"recognize\",\"path\":\"" << paths[i]
          << "\",\"includeBoxes\":false,\"maxTextChars\":100000,\"table\":false}\n";
    out.close();
    long rss = 0;
    auto start = Clock::now();
    int status = Run({OCR_WORKER_EXE, "ocr-worker"}, "/dev/null", requests.c_str(), &rss);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("\nworker program, all cores, %zu pages in one process: %.0f ms, peak %.0f MiB (exit %d)\n",
                paths.size(), ms, static_cast<double>(rss) / 1024.0, status);
  }
  LargestPages(dir);
  ScanPages(dir);
  StripPages(dir, runs);
  if (keep == nullptr) std::filesystem::remove_all(dir);
  return 0;
}
