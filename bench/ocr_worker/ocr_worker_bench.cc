// Milliseconds per page for the whole recognition (decode, orientation, detection, line
// classification, recognition, layout and reply) against Debian's tesseract on the same pages,
// each on one thread and on all cores; what detecting small text at a larger scale costs; the
// recognition net cap's effect on time and memory; and the worker program's peak memory on all
// cores. Pages are rendered with ImageMagick. Run by hand:
//   build/bench/bench/ocr_worker/ocr_worker_bench [runs]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFonts = "/usr/share/fonts/truetype/";

struct Page {
  std::string name, font, lang;
  int pointsize, width;
  std::vector<std::string> lines;
};

const std::vector<std::string> kText = {
    "Meeting notes for the spring release",       "Total: 1,234.50 USD due 2025-03-14",
    "Ship 3 units to Room B-12 by Friday",        "The quick brown fox jumps over the lazy dog",
    "Please review the attached invoice before noon", "Order #40721 was delivered on March 9",
    "Battery level: 87% (charging)",              "Call support at 555-0142 for help",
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
    args.insert(args.end(), {"-annotate", "+40+" + std::to_string(y), line});
    y += page.pointsize * 2;
  }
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

std::size_t Recognize(const std::string& path) {
  auto r = molvek_ocr::recognize_image(path, 1000000, true, false);
  return r.ok ? r.value.object()->at("blocks").array()->size() : 0;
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/ocr-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool have_tesseract = access("/usr/bin/tesseract", X_OK) == 0;

  std::vector<Page> pages = {
      {"receipt", "dejavu/DejaVuSans.ttf", "eng", 22, 700, {kText[1], kText[6], kText[7]}},
      {"document", "dejavu/DejaVuSerif.ttf", "eng", 24, 1000, kText},
      {"screenshot", "dejavu/DejaVuSans.ttf", "eng", 10, 1800, {}},
      {"chinese", "wqy/wqy-zenhei.ttc", "chi_sim", 28, 900,
       {"会议时间：2024年3月5日上午10点", "总计金额：￥1,280.00元", "请携带身份证和检测报告"}},
  };
  for (int k = 0; k < 8; ++k) pages[2].lines.push_back(kText[k] + "   " + kText[(k + 3) % 8] + "   " + kText[(k + 5) % 8]);
  std::vector<std::string> paths;
  for (const auto& p : pages) paths.push_back(Render(dir, p));

  auto load_start = Clock::now();
  if (auto check = molvek_ocr::with_engine(); !check.ok) {
    std::printf("engine failed to load: %s\n", check.error.c_str());
    return 1;
  }
  std::printf("engine load: %.0f ms; %d cores\n",
              std::chrono::duration<double, std::milli>(Clock::now() - load_start).count(), cores);
  std::printf("tesseract: --psm 1 (orientation detection), a process per page (start and model load included)\n\n");
  std::printf("%-11s %5s %9s %9s %9s %9s %9s %9s\n", "page", "lines", "molvek 1", "tess 1", "ratio", "molvek N",
              "tess N", "ratio");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::size_t found = 0;
    auto ours = [&] { found = Recognize(paths[i]); };
    auto theirs = [&] { Run({"/usr/bin/tesseract", paths[i], "stdout", "--psm", "1", "-l", pages[i].lang}); };
    cv::setNumThreads(1);
    ours();  // warm-up: first use of each input shape
    double our1 = MinMillis(runs, ours);
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    double their1 = have_tesseract ? MinMillis(runs, theirs) : 0;
    cv::setNumThreads(cores);
    ours();
    double ourN = MinMillis(runs, ours);
    ::unsetenv("OMP_THREAD_LIMIT");
    double theirN = have_tesseract ? MinMillis(runs, theirs) : 0;
    std::printf("%-11s %5zu %9.0f %9.0f %8.2fx %9.0f %9.0f %8.2fx\n", pages[i].name.c_str(), found, our1, their1,
                their1 > 0 ? our1 / their1 : 0, ourN, theirN, theirN > 0 ? ourN / theirN : 0);
  }

  // Small text: the screenshot detected once at 960 px against detected again nearer its own scale.
  {
    auto plain = WorkerSettings();
    plain.det_min_text_height = 0;
    cv::setNumThreads(cores);
    InstallEngine(plain);
    std::size_t lines_plain = 0;
    Recognize(paths[2]);
    double t_plain = MinMillis(runs, [&] { lines_plain = Recognize(paths[2]); });
    InstallEngine(WorkerSettings());
    std::size_t lines_scaled = 0;
    Recognize(paths[2]);
    double t_scaled = MinMillis(runs, [&] { lines_scaled = Recognize(paths[2]); });
    std::printf("\nsmall text (screenshot, all cores): 960 px only %.0f ms (%zu lines), rescaled %.0f ms (%zu lines): "
                "+%.0f ms\n",
                t_plain, lines_plain, t_scaled, lines_scaled, t_scaled - t_plain);
  }

  // The recognition net cap on the document page, all cores: time and this process's peak.
  std::printf("\nnet cap (document, all cores):\n%5s %9s %10s\n", "nets", "ms", "peak MiB");
  for (int cap : {1, 2, 4, 6, 8, cores}) {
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
  std::filesystem::remove_all(dir);
  return 0;
}
