// Import intake: a snapshot of a 60 MiB package (copy and SHA-256 in one pass) against `cp -r`
// followed by `sha256sum` of the same files, and ExtractZipToTemp against `unzip` of the same
// archive (20 MiB stored, within the archive limit). Each benchmark reports `ratio`: its time over the baseline's, measured in the same
// run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/importreview/intake.h"

namespace {

using namespace molvek;
using bench::TempFolder;
using bench::Mean;

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// 60 MiB of random bytes in 15 files of 4 MiB, across three folders, and an archive of one.
struct Package {
  std::string dir = TempFolder();
  std::string src = dir + "/pkg";
  std::string zip = dir + "/pkg.zip";
  Package() {
    for (int i = 0; i < 15; ++i) {
      const std::string path = base::Sprintf("%s/d%d/f%02d.bin", src, i % 3, i);
      (void)base::MkdirAll(base::Dir(path));
      (void)base::WriteFile(path, *base::RandomBytes(4 << 20));
    }
    Run("cd '" + dir + "' && zip -q -r -0 pkg.zip pkg/d0");
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~Package() { (void)base::RemoveAll(dir); }
  void Snapshot() const {
    auto s = importreview::SnapshotPackage("agent", src, std::nullopt, std::nullopt);
    if (!s) std::abort();
    (void)base::RemoveAll(s->TempDir);
  }
  void CopyAndHash() const {
    Run("cp -r '" + src + "' '" + dir + "/cp' && cd '" + dir + "/cp' && find . -type f -print0 | sort -z | "
        "xargs -0 sha256sum > /dev/null && rm -rf '" + dir + "/cp'");
  }
  void Extract() const {
    if (!importreview::ExtractZipToTemp(zip, dir + "/x", std::nullopt)) std::abort();
    (void)base::RemoveAll(dir + "/x");
  }
  void Unzip() const { Run("unzip -q '" + zip + "' -d '" + dir + "/u' && rm -rf '" + dir + "/u'"); }
};

void BM_SnapshotPackage60MiB(benchmark::State& state) {
  Package p;
  for (auto _ : state) p.Snapshot();
  state.counters["ratio"] = Mean(3, [&] { p.Snapshot(); }) / Mean(3, [&] { p.CopyAndHash(); });
}
BENCHMARK(BM_SnapshotPackage60MiB)->Unit(benchmark::kMillisecond);

void BM_ExtractZipToTemp20MiB(benchmark::State& state) {
  Package p;
  for (auto _ : state) p.Extract();
  state.counters["ratio"] = Mean(3, [&] { p.Extract(); }) / Mean(3, [&] { p.Unzip(); });
}
BENCHMARK(BM_ExtractZipToTemp20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
