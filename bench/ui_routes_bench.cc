// The sidebar's route listing over a large sessions folder: every meta file read, the logs
// listed, workspaces resolved and channel chats folded. The baseline is the meta store's own
// listing of the same folder, measured in the same run (the ratio is against it); the log
// listing's own time is reported beside it, so what the routes add on top of reading the two
// kinds of files shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/session/manager.h"
#include "internal/session/ui_routes.h"
#include "internal/testutil/temp_dir.h"

namespace {

using molvek::base::Background;
namespace session = molvek::session;

// n sessions: every other one has a log; one in five is a channel chat, two chats per
// channel reference; every one names the same (canonical) workspace.
void WriteSessions(const std::string& dir, const std::string& workspace, int n) {
  (void)molvek::base::MkdirAll(dir);
  const std::string record =
      R"({"record_id":"r","ts":"2025-01-01T00:00:00.000Z","message":{"content":"a prompt","role":"user"}})"
      "\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = "s" + std::to_string(i);
    std::string conv = R"({"title":"Conversation )" + std::to_string(i) + R"(","lastMessage":"the last reply",)" +
                       R"("updatedAt":)" + std::to_string(1700000000000 + i) + R"(,"workspace":")" + workspace + "\"";
    if (i % 5 == 0) conv += R"(,"channel":"feishu","channelRef":"chat-)" + std::to_string(i / 10) + "\"";
    conv += "}";
    (void)molvek::base::WriteFile(session::MetaFilePath(dir, id),
                                  R"({"conversation":)" + conv + R"(,"messages":{}})");
    if (i % 2 == 0) (void)molvek::base::WriteFile(molvek::base::Join(dir, id + ".jsonl"), record);
  }
}

void BM_ListSessionRoutes(benchmark::State& state) {
  molvek::testutil::TempDir data;
  unsetenv("MOLVEK_IMAGES_DIR");
  auto mgr = session::NewManager({.DataDir = data.Path()});
  const std::string dir = mgr->ResolveSessionsDir("");
  const std::string workspace = molvek::base::Join(data.Path(), "ws");
  (void)molvek::base::MkdirAll(workspace);
  char resolved[PATH_MAX];
  WriteSessions(dir, ::realpath(workspace.c_str(), resolved) != nullptr ? resolved : workspace,
                static_cast<int>(state.range(0)));

  using Clock = std::chrono::steady_clock;
  auto baseline = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto listed = mgr->MetaStore()->List(dir, "");
    baseline = std::min(baseline, Clock::now() - t0);
    if (!listed || listed->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("meta listing failed");
      return;
    }
  }

  // What listing the logs costs by itself (each log's first line is read for its time).
  auto logs = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    session::Store store = mgr->StoreForSessionsDir("");
    const auto t0 = Clock::now();
    auto items = store.List(Background());
    logs = std::min(logs, Clock::now() - t0);
    benchmark::DoNotOptimize(items);
  }

  std::size_t routes = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = session::ListSessionRoutes(*mgr, Background(), "", "", "all");
    if (!result) {
      state.SkipWithError(result.error().Message().c_str());
      break;
    }
    spent += Clock::now() - t0;
    routes = result->Ordinary.size() + result->Channel.size();
    benchmark::DoNotOptimize(routes);
  }
  // Four in five ordinary conversations, and one route per channel reference.
  const std::size_t want = static_cast<std::size_t>(state.range(0)) * 4 / 5 + static_cast<std::size_t>(state.range(0)) / 10;
  if (routes != want) state.SkipWithError("unexpected route count");
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["meta_list_ms"] = std::chrono::duration<double, std::milli>(baseline).count();
  state.counters["log_list_ms"] = std::chrono::duration<double, std::milli>(logs).count();
  if (state.iterations() > 0) {
    state.counters["ratio_to_meta_list"] =
        std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations()) /
        std::chrono::duration<double>(baseline).count();
  }
}
BENCHMARK(BM_ListSessionRoutes)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
