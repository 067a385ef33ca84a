// Tool search over a pool of 1,000 deferred tools: the work of one tool_search call, for
// English queries that hit in the first pass, queries that fall back to fewer keywords and
// Chinese queries that go through the two-character pieces.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/base/json_canonical.h"
#include "internal/base/json_writer.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool_search.h"

namespace {

using molvek::tools::DeferredToolEntry;
using molvek::tools::ToolCall;
using molvek::tools::ToolSearchTool;

// Times tool_search calls, the construction of the search tool and LegacyNumberLiteral. Pool
// generates entries that are the same on every run, and each captured query runs against a tool
// built from 1,000 of them before the loop. One query is captured twice, with the legacy wire off
// and on, so the two timings can be compared directly.
std::vector<DeferredToolEntry> Pool(std::size_t n) {
  const char* const verbs[] = {"send", "list", "create", "delete", "search", "update", "read", "sync"};
  const char* const things[] = {"email", "calendar event", "reminder", "document", "ticket", "invoice", "note"};
  const char* const zh[] = {"邮件", "日程", "提醒", "文档", "工单", "发票", "笔记"};
  std::vector<DeferredToolEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The verb changes with every entry and the thing with every eighth, so all 56 pairs appear
    // before any repeats. Entry 57 gets "list" and "email", and the name mcp__server1__list_57.
    const std::string verb = verbs[i % 8];
    const std::string thing = things[(i / 8) % 7];
    DeferredToolEntry e;
    // Pairs do repeat in a pool of 1,000, so the index at the end is what keeps names unique.
    e.Name = "mcp__server" + std::to_string(i / 50) + "__" + verb + "_" + std::to_string(i);
    e.Description = "Use this tool to " + verb + " a " + thing + " in the connected account. Returns the " +
                    thing + " details as JSON.";
    // The Chinese words use the same index as the English thing, so both name the same subject. A
    // reminder entry also carries "设置提醒", which appears as a whole in the Chinese query below.
    e.Tags = {verb, thing, zh[(i / 8) % 7], std::string("设置") + zh[(i / 8) % 7], "server" + std::to_string(i / 50)};
    e.InputSchema = molvek::base::CanonicalJSON(
        R"({"type":"object","properties":{"id":{"type":"string","description":"The id."},"limit":{"type":"integer","minimum":1}},"required":["id"]})");
    out.push_back(std::move(e));
  }
  return out;
}

void BM_ToolSearch(benchmark::State& state, std::string query, bool legacy) {
  auto tool = ToolSearchTool(Pool(1000)).WithLegacyWire(legacy);
  // QuoteJSON turns the query into a JSON string literal, so that any query text yields valid
  // input.
  const ToolCall call{.ID = "c", .Name = "tool_search",
                      .Input = molvek::base::RawJSON("{\"query\":" + molvek::base::QuoteJSON(query) + "}")};
  const molvek::base::Context ctx = molvek::base::Background();
  for (auto _ : state) {
    auto r = tool->Execute(ctx, call);
    benchmark::DoNotOptimize(r);
  }
}
// In the pool of 1,000, 18 entries combine "send" with "email": index 0 and every 56th after it,
// up to 952.
BENCHMARK_CAPTURE(BM_ToolSearch, english_hit, std::string("send email"), false);
BENCHMARK_CAPTURE(BM_ToolSearch, english_hit_legacy_wire, std::string("send email"), true);
BENCHMARK_CAPTURE(BM_ToolSearch, english_stopword_fallback, std::string("please send an invoice to me"), false);
// Neither "teleport" nor "cat" occurs in the pool, while "the" is in every description.
BENCHMARK_CAPTURE(BM_ToolSearch, english_miss, std::string("teleport the cat"), false);
BENCHMARK_CAPTURE(BM_ToolSearch, chinese_bigrams, std::string("帮我设置提醒事项"), false);

void BM_BuildSearchTool(benchmark::State& state) {
  // Being const, the pool cannot be moved from, so each construction starts from the same entries.
  const std::vector<DeferredToolEntry> pool = Pool(1000);
  for (auto _ : state) {
    ToolSearchTool tool(pool);
    benchmark::DoNotOptimize(tool);
  }
}
BENCHMARK(BM_BuildSearchTool);

void BM_LegacyNumberLiteral(benchmark::State& state) {
  // One iteration covers all five forms: a plain integer, a trailing zero, an exponent, a small
  // fraction, and an integer too large for 64 bits.
  const char* const texts[] = {"10", "1.50", "1E5", "0.000001", "123456789012345678901234567890"};
  for (auto _ : state) {
    for (const char* t : texts) benchmark::DoNotOptimize(molvek::tools::LegacyNumberLiteral(t));
  }
}
BENCHMARK(BM_LegacyNumberLiteral);

}  // namespace
