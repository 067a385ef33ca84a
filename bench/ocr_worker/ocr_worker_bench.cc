// Milliseconds per image for the whole recognition (decode, orientation, detection, line
// classification, recognition, layout and reply) at three page sizes, on one thread and on
// all cores, against decoding the same file alone as the baseline. Run by hand:
//   build/bench/bench/ocr_worker/ocr_worker_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kWords[] = {"invoice",  "total", "shipping", "2025-03-14", "quantity", "price", "1,234.50", "customer",
                        "delivery", "Room",  "B-12",     "account",    "balance",  "order", "status"};

struct Size {
  const char* name;
  int width, height, lines;
};

std::string MakePage(const std::string& dir, const Size& size) {
  cv::Mat page(size.height, size.width, CV_8UC3, cv::Scalar(255, 255, 255));
  int line_height = size.height / (size.lines + 1);
  double scale = std::min(1.2, line_height / 40.0);
  for (int i = 0; i < size.lines; ++i) {
    std::string text;
    for (int w = 0; w < 6; ++w) text += std::string(kWords[(i * 7 + w * 3) % 15]) + " ";
    cv::putText(page, text, cv::Point(20, line_height * (i + 1)), cv::FONT_HERSHEY_SIMPLEX, scale,
                cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
  }
  std::string path = dir + "/" + size.name + ".png";
  cv::imwrite(path, page);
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/ocr-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  const Size sizes[] = {{"small", 640, 160, 2}, {"medium", 1280, 720, 8}, {"large", 1920, 1080, 16}};
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  auto load_start = Clock::now();
  if (auto check = molvek_ocr::with_engine(); !check.ok) {
    std::printf("engine failed to load: %s\n", check.error.c_str());
    return 1;
  }
  std::printf("engine load: %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - load_start).count());
  std::printf("%-7s %11s %6s %12s %14s %12s %14s %10s\n", "size", "pixels", "lines", "1 thread ms", "cores ms",
              "decode ms", "1 thread/dec", "speed-up");
  for (const auto& size : sizes) {
    std::string path = MakePage(dir, size);
    std::size_t found = 0;
    auto recognize = [&] {
      auto r = molvek_ocr::recognize_image(path, 100000, true, false);
      found = r.ok ? r.value.object()->at("blocks").array()->size() : 0;
    };
    cv::setNumThreads(1);
    recognize();  // warm-up: first use of each input shape
    double single = MinMillis(runs, recognize);
    cv::setNumThreads(cores);
    recognize();
    double all = MinMillis(runs, recognize);
    double decode = MinMillis(runs, [&] { (void)cv::imread(path, cv::IMREAD_COLOR); });
    std::printf("%-7s %5dx%-5d %6zu %12.0f %8.0f (%2d) %12.2f %14.0f %9.2fx\n", size.name, size.width, size.height,
                found, single, all, cores, decode, single / decode, single / all);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
