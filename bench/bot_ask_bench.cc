// One bot__ask round trip (the request and reply in the channel log, the asked bot assembled
// and run in its botask- child session, its receipts and checkpoint) against a direct run of
// the same bot's prompt, both answered by the same in-process model. BM_BotAsk reports `ratio`:
// its time over the direct run's, measured in the same process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/timing.h"
#include "internal/assembly/assemble.h"
#include "internal/assembly/assemble_bot_tools.h"
#include "internal/assembly/session_store.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/bot/manager.h"
#include "internal/kernel/run_loop.h"
#include "internal/session/manager.h"

namespace {

using namespace molvek;
using bench::Mean;

struct World {
  std::string dir;
  std::shared_ptr<bot::Manager> mgr;
  std::shared_ptr<session::Manager> sessions;
  assembly::AssembleOptions opts;
  bot::Bot primary;
  int n = 0;
  World() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(base::Join(dir, "sessions"));
    mgr = bot::NewManager(dir);
    sessions = session::NewManager({.DataDir = dir});
    opts.DataDir = dir;
    opts.BotStore = mgr->Store();
    opts.BotChannels = mgr->Channels();
    opts.SessionStore = assembly::NewManagerSessionStore(sessions);
    opts.RecoveryStore = std::make_shared<recovery::Store>();
    opts.Streamer = std::make_shared<provider::StreamerFunc>(
        [](const base::Context&, const provider::StreamRequest&, const provider::StreamEventFunc&) {
          provider::AssistantMessage m;
          m.Content.push_back({.Type = "text", .Text = "the answer"});
          m.StopReason = "end_turn";
          return base::Result<provider::AssistantMessage>(m);
        });
    primary = *mgr->Store()->EnsurePrimary(base::Background());
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A new asked bot each time: a channel holds a bounded thread.
  bot::Bot Target() {
    return *mgr->Store()->Create(base::Background(), {.Name = base::Sprintf("T%d", ++n), .Description = "digs",
                                                      .RoleKind = "specialist"});
  }
  void Ask(const bot::Bot& target) {
    assembly::botRuntimeSetup setup{.caller = {.BotID = primary.ID, .RoleKind = "primary"},
                                    .counter = std::make_shared<bot::DispatchCounter>()};
    assembly::RunRequestWire wire;
    wire.SessionsDir = base::Join(dir, "sessions");
    provider::Config cfg{.Model = "m"};
    for (auto& t : assembly::botRunTools(opts, setup, {.wire = &wire, .provider = &cfg, .session_id = "s"})) {
      if (t->Spec().Name != "bot__ask") continue;
      const std::string input = base::Sprintf(R"({"target":%q,"text":"what is up?"})", target.ID);
      auto r = t->Execute(base::Background(), {.ID = "c", .Name = "bot__ask", .Input = base::RawJSON(input)});
      benchmark::DoNotOptimize(r);
    }
  }
  void Direct(const bot::Bot& target) {
    const std::string params = base::Sprintf(
        R"({"preset":"desktop","session_id":"direct-%d","sessions_dir":%q,"persist_session":false,"provider":{"model":"m"},"system_prompt":%q,"messages":[{"role":"user","content":"what is up?"}],"max_turns":8})",
        ++n, base::Join(dir, "sessions"), target.Description);
    assembly::AssembleOptions o = opts;
    o.ChildRun = true;
    auto run = assembly::AssembleRun(base::Background(), base::RawJSON(params), o);
    if (!run) return;
    auto r = kernel::RunLoop(base::Background(), std::move(run->Params));
    if (run->Release) run->Release();
    benchmark::DoNotOptimize(r);
  }
};

void BM_DirectRun(benchmark::State& state) {
  World w;
  bot::Bot target = w.Target();
  for (auto _ : state) w.Direct(target);
}
BENCHMARK(BM_DirectRun)->Unit(benchmark::kMicrosecond);

void BM_BotAsk(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    bot::Bot target = w.Target();
    state.ResumeTiming();
    w.Ask(target);
  }
  // The ratio over a direct run measured here, so that both see the same machine load.
  bot::Bot target = w.Target();
  const double direct = Mean(50, [&] { w.Direct(target); });
  double asked = 0;
  for (int i = 0; i < 50; ++i) {
    bot::Bot t = w.Target();
    asked += Mean(1, [&] { w.Ask(t); });
  }
  state.counters["ratio"] = (asked / 50) / direct;
}
BENCHMARK(BM_BotAsk)->Unit(benchmark::kMicrosecond);

}  // namespace
