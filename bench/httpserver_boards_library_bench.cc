// The board and library routes over loopback HTTP.
// BM_LibraryList: GET /v1/library/items over N session transcripts (arg N), cold (a new server,
// so an empty index cache, for each request; arg 0) or warm (arg 1); compare 1,000 warm
// against 1,000 cold and against 10 warm.
// BM_BoardsListAll: GET /v1/boards/all over S scopes of 3 boards with 10 cards each (arg S);
// compare 100 scopes against 1. Counters: ms (mean per request), per_item_us, reply_kb.
//
//   build/test/bench/httpserver_boards_library_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/served_http.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/board/store.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;

using Served = bench::ServedHTTP;

// Milliseconds of one GET; negative when it failed. The reply size into bytes.
double timedGet(const std::string& url, std::size_t& bytes) {
  static base::HttpClient client;
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Do(base::Background(), base::HttpRequest("GET", url, ""));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!res || res->status != 200) return -1;
  bytes = res->body.size();
  return ms;
}

// n transcripts, each a short run that wrote one document and drew one canvas.
void writeTranscripts(const std::string& dir, int n) {
  (void)base::MkdirAll(dir, 0700);
  const std::string talk(800, 'w');
  for (int i = 0; i < n; ++i) {
    const std::string ts = base::Sprintf("2025-03-01T10:%02d:%02d.000Z", (i / 60) % 60, i % 60);
    const std::string file = base::Sprintf("/srv/proj/out/report%d.md", i);
    std::string t;
    auto rec = [&](std::string_view msg) { t += R"({"ts":")" + ts + R"(","message":)" + std::string(msg) + "}\n"; };
    rec(R"({"role":"user","content":"make the report )" + talk + "\"}");
    rec(R"({"role":"assistant","content":[{"type":"tool_use","id":"w1","name":"write","input":{"file_path":")" + file +
        R"(","content":"# Report"}}]})");
    rec(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"w1","content":"Successfully wrote 8 bytes to )" +
        file + "\"}]}");
    rec(R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"canvas","input":{"canvas_id":"cv)" +
        std::to_string(i) + R"(","mode":"spec","title":"Spec"}}]})");
    rec(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]})");
    rec(R"({"role":"assistant","content":[{"type":"text","text":")" + talk + "\"}]}");
    (void)base::WriteFile(base::Sprintf("%s/s%d.jsonl", dir.c_str(), i), t);
  }
}

void BM_LibraryList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  const std::string data = base::Sprintf("/tmp/molvek-library-bench-%d-%d", n, ::getpid());
  auto first = std::make_unique<Served>(data);
  if (!first->srv) return state.SkipWithError("server did not start");
  writeTranscripts(first->eng->SessionManager()->ResolveSessionsDir(""), n);
  const std::string path = "/v1/library/items?limit=200";
  std::size_t bytes = 0;
  if (warm && timedGet(first->base_url + path, bytes) < 0) return state.SkipWithError("GET failed");
  double ms = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      first.reset();
      first = std::make_unique<Served>(data);
      state.ResumeTiming();
    }
    const double one = timedGet(first->base_url + path, bytes);
    if (one < 0) return state.SkipWithError("GET failed");
    ms += one;
  }
  ms /= static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  state.counters["per_item_us"] = ms * 1000 / n;
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
  first.reset();
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_LibraryList)
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_BoardsListAll(benchmark::State& state) {
  const int scopes = static_cast<int>(state.range(0));
  const std::string data = base::Sprintf("/tmp/molvek-boards-bench-%d-%d", scopes, ::getpid());
  {
    Served s(data);
    if (!s.srv) return state.SkipWithError("server did not start");
    board::Store& store = *s.eng->BoardStore();
    const auto ctx = base::Background();
    for (int i = 0; i < scopes; ++i) {
      for (int b = 0; b < 3; ++b) {
        auto made = store.CreateBoard(ctx, {.Query = {.BotID = "bot-" + std::to_string(i)}, .Title = "Board"});
        if (!made) return state.SkipWithError(made.error().Message().c_str());
        for (int c = 0; c < 10; ++c) {
          if (!store.CreateCard(ctx, {}, made->ID, {.Title = "Card " + std::to_string(c)})) {
            return state.SkipWithError("card failed");
          }
        }
      }
    }
    double ms = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
      const double one = timedGet(s.base_url + "/v1/boards/all?ensure_inbox=0", bytes);
      if (one < 0) return state.SkipWithError("GET failed");
      ms += one;
    }
    ms /= static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["per_scope_ms"] = ms / scopes;
    state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
  }
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_BoardsListAll)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
