// Skill store figures, each against a baseline measured in the same run:
//   extraction of a 200 MB package by ExtractZip against `bsdtar -x` (MB/s and peak memory);
//   HashBuiltinSkillDir over the unpacked files against `sha256sum` over the same files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/file.h"
#include "internal/skills/builtin.h"
#include "internal/storefs/storefs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compares zip extraction with bsdtar and folder hashing with sha256sum, all on one generated
// package. BigPackage makes it once in a temporary folder by running a Python script, and both
// benchmarks take their paths from it. The hash benchmark deletes that whole folder when done, the
// package included, so extraction has to run before it, as the registration order has it. python3,
// bsdtar and sha256sum must be installed, since a failing command aborts the program.
struct Package {
  std::string root, zip;
  double mb = 0;
};

// 200 files of 1 MiB under skills/big/scripts: half random bytes, half repetitive text.
const Package& BigPackage() {
  // The lambda runs once, when the static is first initialized; later calls return the same
  // package.
  static Package p = [] {
    Package out;
    char tmpl[] = "/tmp/molvek-skillstore-bench-XXXXXX";
    out.root = ::mkdtemp(tmpl);
    out.zip = out.root + "/pkg.zip";
    const std::string script = out.root + "/make.py";
    (void)molvek::base::WriteFile(script,
                                  "import os, sys, zipfile\n"
                                  "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
                                  "for i in range(200):\n"
                                  "    d = os.urandom(1 << 20) if i % 2 else (b'x' * 63 + b'\\n') * 16384\n"
                                  "    z.writestr('big/scripts/f%03d.py' % i, d)\n"
                                  "z.writestr('big/SKILL.md', '---\\nname: big\\n---\\n')\n"
                                  "z.close()\n");
    // Single quotes keep each path one word in the shell. The paths come from the fixed template
    // above and hold no quote themselves.
    std::string cmd = "python3 '" + script + "' '" + out.zip + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Unpacked size in MiB: 200 files of 1 MiB, with the few bytes of SKILL.md left out. The rates
    // thus count bytes written, not zip bytes read.
    out.mb = 200.0;
    return out;
  }();
  return p;
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed.
long MaxRssKiB(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_maxrss;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_ExtractZipVsBsdtar(benchmark::State& state) {
  const Package& p = BigPackage();
  for (auto _ : state) {
    std::string ours = p.root + "/ours", theirs = p.root + "/theirs";
    (void)molvek::base::RemoveAll(ours);
    (void)molvek::base::RemoveAll(theirs);
    (void)molvek::base::MkdirAll(ours);
    (void)molvek::base::MkdirAll(theirs);
    // Taken right before extraction, so the difference shows only how far extraction pushed the
    // peak above the earlier one; it is 0 if it stayed below.
    long before = MaxRssKiB(RUSAGE_SELF);
    auto t0 = Clock::now();
    if (!molvek::storefs::ExtractZip(p.zip, ours)) std::abort();
    auto t1 = Clock::now();
    long after = MaxRssKiB(RUSAGE_SELF);
    // Runs through the shell, so the time of bsdtar includes starting both processes.
    std::string cmd = "bsdtar -x -f '" + p.zip + "' -C '" + theirs + "'";
    auto t2 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::abort();
    auto t3 = Clock::now();
    // 200 MiB in half a second gives 400. A ratio above 1 means ExtractZip was faster.
    double ours_mbps = p.mb / Seconds(t0, t1), theirs_mbps = p.mb / Seconds(t2, t3);
    state.counters["extract_MBps"] = ours_mbps;
    state.counters["bsdtar_MBps"] = theirs_mbps;
    state.counters["ratio"] = ours_mbps / theirs_mbps;
    state.counters["extract_peak_growth_MiB"] = static_cast<double>(after - before) / 1024.0;
    state.counters["bsdtar_peak_MiB"] = static_cast<double>(MaxRssKiB(RUSAGE_CHILDREN)) / 1024.0;
  }
}
// Each pass overwrites the counters, so a single pass is all they can describe.
BENCHMARK(BM_ExtractZipVsBsdtar)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HashVsSha256sum(benchmark::State& state) {
  const Package& p = BigPackage();
  std::string dir = p.root + "/hashed";
  (void)molvek::base::RemoveAll(dir);
  (void)molvek::base::MkdirAll(dir);
  // Unpacked before the timed loop into a folder of its own, so the hash doesn't depend on what
  // the other benchmark left behind.
  if (!molvek::storefs::ExtractZip(p.zip, dir)) std::abort();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto h = molvek::skills::HashBuiltinSkillDir(dir + "/big");
    auto t1 = Clock::now();
    if (!h) std::abort();
    // The glob stands outside the quotes so that the shell expands it. It matches the 200 scripts
    // but not SKILL.md, whose few bytes hardly count.
    std::string cmd = "sha256sum '" + dir + "'/big/scripts/*.py > /dev/null";
    auto t2 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::abort();
    auto t3 = Clock::now();
    double ours = p.mb / Seconds(t0, t1), theirs = p.mb / Seconds(t2, t3);
    state.counters["hash_MBps"] = ours;
    state.counters["sha256sum_MBps"] = theirs;
    state.counters["ratio"] = ours / theirs;
  }
  (void)molvek::base::RemoveAll(p.root);
}
BENCHMARK(BM_HashVsSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
