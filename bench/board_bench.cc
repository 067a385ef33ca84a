// The board store: a card move on a 500-card board against node reading, changing, writing and
// flushing the same file; and both listings across 50 scopes (200 boards, 10,000 findings).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/board/list_all.h"
#include "internal/board/store.h"
#include "internal/findings/list_all.h"
#include "internal/findings/store.h"

namespace {

using namespace molvek;

// Makes a new folder per call and leaves its removal to program exit. mkdtemp writes the final
// name over the X's, so the template must be a writable array.
std::string TempRoot() {
  char tmpl[] = "/tmp/molvek-board-bench-XXXXXX";
  std::string d = ::mkdtemp(tmpl);
  // Constructed before the atexit call below, so the handler runs before this list is destroyed.
  // As a static it also needs no capture in the handler.
  static std::vector<std::string> made;
  made.push_back(d);
  // Registered on the first call only; that one handler removes the folders of later calls too.
  if (made.size() == 1) std::atexit([] {
      for (const auto& m : made) (void)base::RemoveAll(m);
    });
  return d;
}

// `passes` 0: the arguments already name them.
double NodeMillis(const std::string& script, const std::string& arg, int passes) {
  // The source folder macro is a string literal, joined to its neighbours at compile time.
  const std::string cmd = "NODE_PATH=" MOLVEK_BENCH_SOURCE_DIR "/node_modules node " MOLVEK_BENCH_SOURCE_DIR
                          "/bench/" + script + " " + arg + (passes > 0 ? " " + std::to_string(passes) : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // The script's output is read as one number of milliseconds, from at most 63 bytes; text that
  // does not start with a number gives 0.
  return std::atof(std::string(buf, n).c_str());
}

// Runs the benchmark loop itself and returns the mean milliseconds of fn, which the caller needs
// for its ratio. A State can be looped over only once, so a benchmark may call this once.
template <class Fn>
double TimeMs(benchmark::State& state, Fn fn) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

void BM_MoveCard500(benchmark::State& state) {
  const std::string dir = TempRoot();
  auto store = board::NewStore(dir);
  const auto ctx = base::Background();
  for (int i = 0; i < 500; ++i) {
    (void)store->CreateCard(ctx, {}, "", {.Title = "Card " + std::to_string(i), .Description = "Some description"});
  }
  int n = 0;
  const double ours = TimeMs(state, [&] {
    // Steps through the cards: n = 0 moves QX-1 to queued, n = 1 moves QX-2 to done, and n = 500
    // would return to QX-1. The 20 iterations thus move 20 different cards.
    auto r = store->MoveCard(ctx, {}, "", "QX-" + std::to_string(1 + n % 500), {.Status = n % 2 ? "done" : "queued"});
    ++n;
    benchmark::DoNotOptimize(r);
  });
  // Started after our loop has finished, on the board file under the same root, so the two never
  // write it at once. The 20 passes equal our iterations.
  const double node = NodeMillis("board_move.js", base::Join(dir, "boards/personal/brd_25e09e250e20.json"), 20);
  state.counters["node_ms"] = node;
  state.counters["ratio_vs_node"] = ours / node;
}
BENCHMARK(BM_MoveCard500)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListAll50Scopes(benchmark::State& state) {
  const std::string dir = TempRoot();
  auto boards = board::NewStore(dir);
  auto finds = findings::NewStore(dir);
  const auto ctx = base::Background();
  for (int s = 0; s < 50; ++s) {
    const std::string bot = "bot-" + std::to_string(s);
    // Four boards for each of 50 bots make the 200 boards.
    for (int b = 0; b < 4; ++b) (void)boards->CreateBoard(ctx, {.Query = {.BotID = bot}, .Title = "Board " + std::to_string(b)});
    // The entries are written as files directly, not through the store, so the folder must follow
    // the layout the listing reads: bot 3 gets findings/bot_bot-3.
    const std::string fdir = base::Join(dir, "findings", "bot_" + bot);
    (void)base::MkdirAll(fdir);
    for (int f = 0; f < 200; ++f) {
      findings::Entry e{.Kind = "idea", .Title = "Finding " + std::to_string(f), .Where = "a.cc", .Status = "open",
                        .UpdatedAt = "2026-01-02T03:04:05Z"};
      (void)base::WriteFile(base::Join(fdir, "2026-01-02-f" + std::to_string(f) + ".md"), findings::MarshalEntry(e));
    }
  }
  const double ours_boards = TimeMs(state, [&] { benchmark::DoNotOptimize(board::ListAll(*boards, ctx, false)); });
  double ours_findings = 0;
  // Timed by hand because TimeMs has already used up the state's loop. Each pass adds a third of
  // its time, so 30, 33 and 36 ms give 33.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(findings::ListAll(*finds, ctx));
    ours_findings += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 3;
  }
  const double node_findings = NodeMillis("findings_list.js", base::Join(dir, "findings") + " 3 tree", 0);
  state.counters["boards_ms"] = ours_boards;
  state.counters["findings_ms"] = ours_findings;
  state.counters["node_findings_ms"] = node_findings;
  state.counters["findings_ratio_vs_node"] = ours_findings / node_findings;
}
BENCHMARK(BM_ListAll50Scopes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
