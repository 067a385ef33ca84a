// Session log costs: the latency of one append as the number of delete tombstones grows
// (every append first asks the deletion controller), and the time, MB/s and peak memory of
// loading a 100,000-record session against two baselines on the same file: reading it in
// 64 KiB pieces as `cat` does, and a bare line-by-line JSON parse (Boost.JSON) of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parser.hpp>
#include <fstream>
#include <memory>
#include <string>

#include "bench/proc_status.h"
#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/session/delete.h"
#include "internal/session/records.h"
#include "internal/session/store.h"

namespace {

using molvek::base::Background;
namespace session = molvek::session;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~ScratchDir() { (void)molvek::base::RemoveAll(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kMessage =
    R"({"content":[{"text":"Please look at the build log and tell me why the linker fails.","type":"text"}],"role":"user"})";

// Tombstones that stay in force: clean-up failed for sessions other than the one appended to.
void WriteTombstones(const std::string& root, int n) {
  for (int i = 0; i < n; ++i) {
    session::SessionDeleteTombstone t{.schema_version = 1,
                                      .tombstone_id = molvek::base::NewUUIDv4(),
                                      .session_ids = {"gone-" + std::to_string(i)},
                                      .state = "cleanup_failed",
                                      .requested_at = 1700000000000 + static_cast<std::uint64_t>(i),
                                      .retry_count = 3,
                                      .last_error = "IO error: busy"};
    auto text = session::MarshalPrettyJSONNoEscape(t);
    (void)molvek::base::WriteFileAtomic(molvek::base::Join(root, ".delete-tombstones", t.tombstone_id + ".json"),
                                        *text, 0644, {.sync_dir = false, .create_dirs = true});
  }
}

void BM_AppendWithTombstones(benchmark::State& state) {
  ScratchDir dir;
  WriteTombstones(dir.Path(), static_cast<int>(state.range(0)));
  session::Store store(std::make_shared<session::LocalDirStorage>(dir.Path()), dir.Path() + "/images", nullptr,
                       nullptr);
  for (auto _ : state) {
    auto id = store.Append(Background(), "live", kMessage);
    if (!id) state.SkipWithError(id.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendWithTombstones)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

using molvek::bench::StatusKB;

// One 100,000-record log, written once for every load benchmark.
struct BigLog {
  BigLog() : store(std::make_shared<session::LocalDirStorage>(dir.Path()), dir.Path() + "/images", nullptr, nullptr) {
    const std::vector<std::string> batch(1000, std::string(kMessage));
    for (int i = 0; i < 100; ++i) (void)store.AppendAll(Background(), "big", batch, "", false);
    path = dir.Path() + "/big.jsonl";
    size = static_cast<double>(molvek::base::Stat(path)->size);
  }
  ScratchDir dir;
  session::Store store;
  std::string path;
  double size = 0;
};

BigLog& Log() {
  static BigLog log;
  return log;
}

// Runs one load per iteration and reports MB/s and the peak memory it added.
template <class Fn>
void MeasureLoad(benchmark::State& state, Fn&& load) {
  BigLog& log = Log();
  double peak_kb = 0;
  for (auto _ : state) {
    // Reset the high-water mark so that it shows this load alone.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKB("VmRSS:");
    if (!load(log)) state.SkipWithError("load failed");
    peak_kb = std::max(peak_kb, static_cast<double>(StatusKB("VmHWM:") - before));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.size) * state.iterations());
  state.counters["log_MiB"] = log.size / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_kb / 1024;
  state.counters["peak_per_log"] = peak_kb * 1024 / log.size;
}

void BM_Load100kRecords(benchmark::State& state) {
  MeasureLoad(state, [](BigLog& log) {
    auto messages = log.store.Load(Background(), "big", 0);
    benchmark::DoNotOptimize(messages);
    return messages && messages->size() == 100000;
  });
}
BENCHMARK(BM_Load100kRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineCat(benchmark::State& state) {
  MeasureLoad(state, [](BigLog& log) {
    const int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buf(std::size_t{64} << 10, '\0');
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
    return static_cast<double>(total) == log.size;
  });
}
BENCHMARK(BM_BaselineCat)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineParseLines(benchmark::State& state) {
  MeasureLoad(state, [](BigLog& log) {
    auto text = molvek::base::ReadFile(log.path, std::size_t{1} << 30);
    if (!text) return false;
    boost::json::parser parser;
    std::size_t lines = 0, start = 0;
    while (start < text->size()) {
      std::size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      parser.reset();
      boost::system::error_code ec;
      parser.write(std::string_view(*text).substr(start, nl - start), ec);
      if (ec) return false;
      benchmark::DoNotOptimize(parser.release());
      ++lines;
      start = nl + 1;
    }
    return lines == 100000;
  });
}
BENCHMARK(BM_BaselineParseLines)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
