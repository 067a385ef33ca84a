// The external-agent manager: listing 200 invocation records of 20 events each against
// encoding that list to JSON once (the ratio is the "list/encode" counter), and a run's
// publications against a subscriber whose queue is full and never read, against none
// (the "full/none" counter: near 1 when publishing never waits).
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/base/json_record.h"
#include "internal/engine/events.h"
#include "internal/extagent/manager.h"

namespace {

using namespace molvek;

std::shared_ptr<extagent::Manager> ReadyManager(
    std::function<base::Status(std::string_view, const base::RawJSON&)> publish) {
  extagent::Drivers d;
  d.detectDivud = [](const base::Context&, const extagent::ExternalAgentSettings&) {
    return extagent::cachedAgentStatus{
        .Installed = true, .SignedIn = true, .ResolvedExecutable = "/bin/sh", .CheckedAt = "2026-01-02T03:04:05Z"};
  };
  d.runDivud = [](const base::Context&, const std::string&, const extagent::ExternalAgentSettings&,
                  const extagent::RunRequest&, const extagent::divudRunHooks& h) {
    for (int i = 0; i < 25; ++i) h.onEvent("tool", "ran a command that printed a short line of output", true);
    return extagent::executorOutcome{.Output = "done", .Summary = "done"};
  };
  auto m = extagent::NewManager({.PublishEvent = std::move(publish), .drivers = d});
  (void)m->PatchSettings("divud", {.Enabled = true, .TosAcknowledged = true});
  (void)m->Detect(base::Background(), "divud");
  return m;
}

void BM_ListInvocations(benchmark::State& state) {
  auto m = ReadyManager(nullptr);
  for (int i = 0; i < 200; ++i) (void)m->Run(base::Background(), {.Agent = "divud", .Prompt = "task"});
  std::chrono::nanoseconds list{0}, encode{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto all = m->ListInvocations("", "");
    auto t1 = std::chrono::steady_clock::now();
    auto json = base::ToJSON(all, base::JsonWriteOptions{.escape_html = true});
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(json);
    list += t1 - t0;
    encode += t2 - t1;
  }
  state.counters["list/encode"] = static_cast<double>(list.count()) / static_cast<double>(encode.count());
}
BENCHMARK(BM_ListInvocations)->Unit(benchmark::kMicrosecond);

void BM_RunPublishing(benchmark::State& state) {
  engine::EventBus full_bus, empty_bus;
  auto stuck = full_bus.Subscribe(1);  // never read
  full_bus.Publish("{}");
  auto full = ReadyManager([&](std::string_view, const base::RawJSON& data) {
    full_bus.Publish(data.str());
    return base::OkStatus();
  });
  auto none = ReadyManager([&](std::string_view, const base::RawJSON& data) {
    empty_bus.Publish(data.str());
    return base::OkStatus();
  });
  std::chrono::nanoseconds with_full{0}, with_none{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)full->Run(base::Background(), {.Agent = "divud", .Prompt = "task"});
    auto t1 = std::chrono::steady_clock::now();
    (void)none->Run(base::Background(), {.Agent = "divud", .Prompt = "task"});
    auto t2 = std::chrono::steady_clock::now();
    with_full += t1 - t0;
    with_none += t2 - t1;
  }
  state.counters["full/none"] = static_cast<double>(with_full.count()) / static_cast<double>(with_none.count());
}
BENCHMARK(BM_RunPublishing)->Unit(benchmark::kMicrosecond);

}  // namespace
