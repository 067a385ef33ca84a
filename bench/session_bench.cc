// Session log costs: the latency of one append as the number of delete tombstones grows
// (every append first asks the deletion controller), and the time, MB/s and peak memory of
// loading a 100,000-record session against two baselines on the same file: reading it in
// 64 KiB pieces as `cat` does, and a bare line-by-line JSON parse (Boost.JSON) of it; and the
// append and load of tool inputs of every shape the argument cap admits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parser.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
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

// Tool inputs of the shapes the 4 MiB argument cap admits (pairs, small objects, one-number
// arrays, empty objects, unsorted keys) at 1, 4,097 and 16,385 elements and at the cap: the
// time, MB/s and peak memory of appending one turn that carries the input (validation and
// sorted copy included) and of loading it again, each beside a bare Boost.JSON parse of the
// same input in the same run, with the ratio (x_parse).
constexpr std::size_t kCap = std::size_t{4} << 20;
constexpr const char* kShapeNames[] = {"pairs", "objects", "one_number_arrays", "empty_objects", "unsorted_keys"};

// The tool input of a shape with count elements (0: as many as the cap admits).
std::string Input(int shape, std::size_t count) {
  const auto more = [&](const std::string& s, std::size_t i, std::size_t step) {
    return count == 0 ? s.size() + step + 16 < kCap : i < count;
  };
  std::string out;
  if (shape == 4) {
    std::vector<std::string> members;
    for (std::size_t i = 0, size = 0; count == 0 ? size + 16 < kCap : i < count; ++i) {
      members.push_back(molvek::base::Sprintf("\"k%07d\":%d", i, i % 10));
      size += members.back().size() + 1;
    }
    out = "{";
    for (auto it = members.rbegin(); it != members.rend(); ++it) out += (out.size() > 1 ? "," : "") + *it;
    return out + "}";
  }
  const std::string element = shape == 0 ? "[1,2]" : shape == 1 ? R"({"a":1})" : shape == 2 ? "[0]" : "{}";
  out = R"({"pad":[)" + element;
  for (std::size_t i = 1; more(out, i, element.size() + 1); ++i) out += "," + element;
  return out + R"(],"path":"x"})";
}

std::string Message(const std::string& input) {
  return R"({"content":[{"id":"t","input":)" + input +
         R"(,"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":"tool_use"})";
}

// A bare parse of the input into a Boost.JSON tree: the baseline of both.
bool BaselineParse(const std::string& input) {
  boost::json::parser parser;
  boost::system::error_code ec;
  parser.write(input, ec);
  if (ec) return false;
  benchmark::DoNotOptimize(parser.release());
  return true;
}

// Runs fn once per iteration and reports MB/s of the input, the peak memory it added, and its
// time against as many bare parses of the input, timed after it in the same run.
template <class Fn>
void Measure(benchmark::State& state, const std::string& input, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  double peak_kb = 0;
  Clock::duration ours{};
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKB("VmRSS:");
    const auto start = Clock::now();
    if (!fn()) {
      state.SkipWithError("refused");
      return;
    }
    ours += Clock::now() - start;
    peak_kb = std::max(peak_kb, static_cast<double>(StatusKB("VmHWM:") - before));
  }
  const auto start = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) (void)BaselineParse(input);
  const auto baseline = Clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
  state.counters["input_KiB"] = static_cast<double>(input.size()) / 1024;
  state.counters["peak_extra_MiB"] = peak_kb / 1024;
  state.counters["peak_per_input"] = peak_kb * 1024 / static_cast<double>(input.size());
  state.counters["x_parse"] = static_cast<double>(ours.count()) / static_cast<double>(std::max<Clock::rep>(1, baseline.count()));
}

void BM_AppendShape(benchmark::State& state) {
  const std::string input = Input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::string message = Message(input);
  ScratchDir dir;
  session::Store store(std::make_shared<session::LocalDirStorage>(dir.Path()), dir.Path() + "/images", nullptr,
                       nullptr);
  int n = 0;
  Measure(state, input, [&] {
    auto norm = session::ValidateAndNormalizeMessage(message, true);
    if (!norm) return false;
    return store.AppendAll(Background(), "s" + std::to_string(n++), {*norm}, "", false).has_value();
  });
  state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_LoadShape(benchmark::State& state) {
  const std::string input = Input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  ScratchDir dir;
  session::Store store(std::make_shared<session::LocalDirStorage>(dir.Path()), dir.Path() + "/images", nullptr,
                       nullptr);
  auto norm = session::ValidateAndNormalizeMessage(Message(input), true);
  if (!norm || !store.AppendAll(Background(), "s", {*norm}, "", false)) {
    state.SkipWithError("append refused");
    return;
  }
  Measure(state, input, [&] {
    auto messages = store.Load(Background(), "s", 0);
    benchmark::DoNotOptimize(messages);
    return messages && messages->size() == 1;
  });
  state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_BaselineParseShape(benchmark::State& state) {
  const std::string input = Input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  Measure(state, input, [&] { return BaselineParse(input); });
  state.SetLabel(kShapeNames[state.range(0)]);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 5; ++shape) {
    for (std::int64_t count : {1, 4097, 16385, 0}) b->Args({shape, count});
  }
  b->ArgNames({"shape", "count"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_AppendShape)->Apply(Shapes);
BENCHMARK(BM_LoadShape)->Apply(Shapes);
BENCHMARK(BM_BaselineParseShape)->Apply(Shapes);

}  // namespace
