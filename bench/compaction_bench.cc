// Compaction of a 2 MB conversation with a stub summariser (plain and hosted-history paths),
// the request measure and the history repair over the same conversation. Each case reports
// the peak of heap bytes allocated during one iteration ("peak_heap_MB").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"
#include "internal/kernel/normalize.h"

namespace {

// Heap bytes in use now and their highest value since g_peak was last reset. Both are
// constant-initialised, so allocations made by static initialisers before main are already counted
// correctly.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void noteAlloc(std::size_t n) {
  // fetch_add returns the old value, so n is added again to get the total with this block: 100
  // bytes in use and a request for 50 give 150.
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load();
  // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends once this
  // thread has stored its total or another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// Room in front of each block for its size. Using the strictest fundamental alignment, and not
// sizeof(std::size_t), keeps the pointer handed out as well aligned as malloc's own.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Stores the requested size at the start of the malloc block and returns the address just behind
// the header. The header itself isn't counted.
void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  noteAlloc(n);
  return static_cast<char*>(p) + kHeader;
}

// Takes only pointers from countedAlloc: it steps back over the header to find the size and the
// address malloc returned. The size must be read before the block is freed.
void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(base)));
  std::free(base);
}

}  // namespace

// These replace the global operators for the whole program, so they stand outside the unnamed
// namespace. New and delete must be replaced together, because countedFree expects the header
// countedAlloc writes. Over-aligned allocations and direct malloc calls don't pass through here
// and aren't counted.
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The sized forms ignore the size they are given and rely on the header, so all four deletes
// subtract exactly what was added.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

using molvek::provider::ContentBlock;
using molvek::provider::Message;

// The stub's answer to every summary request, whatever the input, so no model time enters the
// figures.
constexpr std::string_view kSummary =
    "## Goal\nKeep the build green\n## Progress\n- Done: most\n## Key decisions\nnone\n## Next steps\nmore\n"
    "## Key context\nlogs";

// About 2 MB of JSON: turns of a user request, a tool call, a 5 KB tool result and an answer.
std::vector<Message> history2MB() {
  // Each turn adds 4 messages and counts 4,990 bytes of tool output plus a flat 400 for the rest.
  // At 5,390 bytes a turn the 2,097,152-byte limit is passed after 390 turns, which makes 1,560
  // messages.
  std::vector<Message> msgs;
  std::string output;
  for (int i = 0; i < 100; ++i) output += "src/module_" + std::to_string(i) + ".cc:42: warning: unused variable 'x'\n";
  std::size_t bytes = 0;
  for (int turn = 0; bytes < 2 * 1024 * 1024; ++turn) {
    // The same id goes into the tool call and its result, which pairs the two; the turn number
    // keeps it unique.
    const std::string id = "call_" + std::to_string(turn);
    msgs.push_back(molvek::provider::NewUserTextMessage("Please build target " + std::to_string(turn) + " again."));
    msgs.push_back(Message{.Role = "assistant",
                           .AssistantContent = {ContentBlock{.Type = "text", .Text = "Building."},
                                                ContentBlock{.Type = "tool_use", .ID = id, .Name = "shell",
                                                             .Input = molvek::base::RawJSON(R"({"cmd":"make all"})")}},
                           .StopReason = "tool_use"});
    molvek::provider::UserContentBlock result{.Type = "tool_result", .ToolUseID = id};
    result.Content.Text = output;
    msgs.push_back(Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {result}}});
    msgs.push_back(Message{.Role = "assistant",
                           .AssistantContent = {ContentBlock{.Type = "text", .Text = "Built with warnings."}},
                           .StopReason = "end_turn"});
    bytes += output.size() + 400;
  }
  return msgs;
}

// The settings shared by the compaction cases; runCompact then replaces ToolResultMaxChars with
// the limit of its own case.
molvek::compaction::Config settings(bool hosted) {
  return molvek::compaction::Config{
      .HostedHistory = hosted,
      .Enabled = true,
      .ContextWindow = 200000,
      .ReserveTokens = 40000,
      .KeepRecentTokens = 32000,
      .PreserveRecentTurns = molvek::compaction::defaultPreserveTurns,
      .ToolResultMaxChars = molvek::compaction::defaultToolResultMax,
      .ToolResultPreviewChars = molvek::compaction::defaultToolPreviewChars,
      .Summarize = [](const molvek::base::Context&, const molvek::compaction::SummarizationInput&)
          -> molvek::base::Result<std::string> { return std::string(kSummary); }};
}

void reportPeak(benchmark::State& state, std::int64_t peak) {
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

// Runs one compaction case. trim_max is the tool result limit: 1 << 20 is far above the 4,990
// characters of each result here, so none reaches it.
void runCompact(benchmark::State& state, bool hosted, int trim_max) {
  const std::vector<Message> msgs = history2MB();
  molvek::compaction::Config cfg = settings(hosted);
  cfg.ToolResultMaxChars = trim_max;
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The bytes in use before the call include the conversation itself, so subtracting them leaves
    // what Compact adds: 3 MB before and a peak of 8 MB report 5 MB. Without the reset of g_peak,
    // an earlier, higher peak would be reported again.
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto r = molvek::compaction::Compact(molvek::base::Background(), msgs, "You are a build assistant.", cfg,
                                         "threshold", std::nullopt);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["messages"] = static_cast<double>(msgs.size());
  reportPeak(state, peak);
}

void BM_Compact2MB(benchmark::State& state) { runCompact(state, false, molvek::compaction::defaultToolResultMax); }
BENCHMARK(BM_Compact2MB)->Unit(benchmark::kMillisecond);

// Older tool results are under the trim limit, so nothing is rewritten before the cut.
void BM_Compact2MBNoTrim(benchmark::State& state) { runCompact(state, false, 1 << 20); }
BENCHMARK(BM_Compact2MBNoTrim)->Unit(benchmark::kMillisecond);

// A hosted history whose summary request does not fit the window: summarised in fragments.
void BM_Compact2MBHostedFragments(benchmark::State& state) { runCompact(state, true, 1 << 20); }
BENCHMARK(BM_Compact2MBHostedFragments)->Unit(benchmark::kMillisecond);

void BM_RequestBudgetTokens2MB(benchmark::State& state) {
  const std::vector<Message> msgs = history2MB();
  for (auto _ : state) {
    benchmark::DoNotOptimize(molvek::compaction::RequestBudgetTokens("system", std::nullopt, msgs));
  }
  // The throughput rests on the nominal 2 MiB, not on the measured size of the messages.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1024 * 1024);
}
BENCHMARK(BM_RequestBudgetTokens2MB)->Unit(benchmark::kMillisecond);

void BM_NormalizeWithIDs2MB(benchmark::State& state) {
  const std::vector<Message> msgs = history2MB();
  // One id for each message. The 14 characters fit the small-string buffer of the common standard
  // libraries, so copying an id's text takes no heap memory and hardly shows in the peak.
  const std::vector<std::string> ids(msgs.size(), "rec-0123456789");
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto out = molvek::kernel::NormalizeWithIDs(msgs, ids);
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, g_peak.load() - base);
  }
  reportPeak(state, peak);
}
BENCHMARK(BM_NormalizeWithIDs2MB)->Unit(benchmark::kMillisecond);

}  // namespace
