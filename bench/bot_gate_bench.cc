// The bot's check at the approval per tool call: a pinned bot with two roots judging a shell command, a
// file read and a tool outside the workspace set, against the request's own gate alone (a deny
// list). Each benchmark reports `ratio`: its time over the base gate's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/timing.h"
#include "internal/assembly/approval_gate.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/assembly/call_chain.h"
#include "internal/base/format.h"
#include "internal/kernel/run_loop.h"

namespace {

using namespace molvek;
using bench::Mean;

struct Gates {
  std::string dir;
  kernel::RunParams base;  // the request's gate alone
  kernel::RunParams gate;  // with the bot's check at the approval
  Gates() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/w/src");
    std::filesystem::create_directories(dir + "/w2");
    auto wire = assembly::DecodeRunRequestWire(R"({"deny_tools":["danger"],"approval_policy":{"deny":["x"]}})");
    base.Gates = {{.Row = kernel::CheckID::kRequestPolicy, .Check = assembly::approvalCheck(assembly::buildApprovalGate(*wire))}};
    gate.Gates = base.Gates;
    auto setup = std::make_shared<assembly::botRuntimeSetup>();
    setup->resolvedBot = bot::Bot{.ID = "b", .WorkspaceBinding = {.Mode = "pinned", .Path = dir + "/w", .ExtraPaths = {dir + "/w2"}}};
    setup->caller = {.BotID = "b", .OwnerInitiated = true, .OriginKind = "owner", .ChainOrigin = "owner"};
    gate.Gates.push_back({.Row = kernel::CheckID::kBot, .Check = assembly::botApprovalCheck(setup, {"read", "run_shell", "web_search"})});
  }
  ~Gates() { std::filesystem::remove_all(dir); }
};

struct callCase {
  tools::ToolSpec spec;
  tools::ToolCall call;
};

callCase Case(int which, const std::string& dir) {
  switch (which) {
    case 0:
      return {{.Name = "run_shell"},
              {.Input = base::RawJSON(base::Sprintf(R"({"command":"grep -rn TODO %s/w/src | sort | head -n 20 > %s/w2/out.txt","cwd":"%s/w"})", dir, dir, dir))}};
    case 1:
      return {{.Name = "read"}, {.Input = base::RawJSON(base::Sprintf(R"({"file_path":"%s/w/src/main.c"})", dir))}};
    default:
      return {{.Name = "web_search"}, {.Input = base::RawJSON(R"({"query":"weather"})")}};
  }
}

void BM_BotGate(benchmark::State& state) {
  Gates g;
  const callCase c = Case(static_cast<int>(state.range(0)), g.dir);
  const auto ctx = base::Background();
  auto decide = [&](const kernel::RunParams& p) { return kernel::DecideApproval(p, ctx, c.spec, c.call); };
  for (auto _ : state) benchmark::DoNotOptimize(decide(g.gate));
  const double subject = Mean(2000, [&] { (void)decide(g.gate); });
  state.counters["ratio"] = subject / Mean(2000, [&] { (void)decide(g.base); });
}
// 0: a shell command (pinned, two roots), 1: a file read, 2: a tool outside the workspace set.
BENCHMARK(BM_BotGate)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
