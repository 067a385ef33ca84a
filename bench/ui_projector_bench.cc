// UI projection of a long session: 5,000 records in turns of a user prompt, an assistant call,
// its tool result and the final answer, with live display blocks and feedback in the meta.
// The baseline in the same run decodes the same records' messages only, so the ratio says what
// the projection adds over reading the JSON it has to read anyway.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/session/ui_projector.h"

namespace {

namespace session = molvek::session;

// Measures turning a stored session into the JSON of its display messages, next to the cost of
// merely parsing the same records. SessionOf5000 builds one fixture that both benchmarks share and
// only read. The projection benchmark first times several DecodeAll passes, then in each iteration
// projects the records to entries, folds these into messages and serializes them. Its counters put
// the mean of that whole chain against the mean decoding pass.
struct Fixture {
  std::vector<session::UIProjectInputRecord> records;
  session::SessionUIMeta meta;
};

// All records get the same timestamp, so only their ids and their position in the vector tell
// their order.
session::UIProjectInputRecord Record(std::string id, std::string message) {
  session::UIProjectInputRecord r;
  r.RecordID = std::move(id);
  r.TS = "2025-06-01T08:30:00.125Z";
  r.Message = molvek::base::RawJSON(std::move(message));
  return r;
}

const Fixture& SessionOf5000() {
  // Built on the first call, which both benchmarks make before their loops, so the construction is
  // not timed.
  static const Fixture f = [] {
    Fixture f;
    // The size is checked once per turn and a turn adds four records, so 1,250 turns give exactly
    // 5,000. A target that is not a multiple of four would be overshot to the end of the turn.
    for (int turn = 0; f.records.size() < 5000; ++turn) {
      const std::string t = std::to_string(turn);
      f.records.push_back(Record(
          "u" + t,
          R"({"role":"user","content":"<response-language>en</response-language>\n<user-visible-request>Please look at [the report](/tmp/reports/q)" +
              t + R"(.md) and summarise it</user-visible-request>"})"));
      f.records.push_back(Record(
          "a" + t,
          R"({"role":"assistant","stop_reason":"tool_use","content":[{"type":"thinking","thinking":"Reading the file first."},{"type":"text","text":"Let me read it."},{"type":"tool_use","id":"call-)" +
              t + R"(","name":"read_file","input":{"path":"/tmp/reports/q)" + t + R"(.md","limit":200}}]})"));
      // The tool_use_id has to repeat the id of the call in the assistant record above, "call-7"
      // in turn 7, for the result to belong to that call.
      f.records.push_back(Record(
          "r" + t,
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call-)" + t +
              R"(","content":[{"type":"text","text":"# Quarterly report\nRevenue grew by 12 percent over the quarter, costs were flat."}]}]})"));
      f.records.push_back(Record(
          "f" + t,
          R"({"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"Revenue grew 12% while costs stayed flat. <antArtifact type=\"svg\" title=\"Trend\"><svg width=\"200\"/></antArtifact> See [the chart](/tmp/reports/chart.svg)."}]})"));
      // Metadata is keyed by record id, so the key must match the final answer's "f" id. The other
      // three records of a turn have none.
      f.meta.Messages["f" + t] =
          boost::json::object{{"startedAt", 1000 + turn},
                              {"endedAt", 2000 + turn},
                              {"memoryLearningFeedback", boost::json::object{{"status", "noop"}, {"elapsedMs", 12}}}};
    }
    return f;
  }();
  return f;
}

std::size_t DecodeAll(const Fixture& f) {
  std::size_t objects = 0;
  for (const auto& r : f.records) {
    auto v = molvek::base::ParseJSON(r.Message.view());
    // Adds one for each message that parses to an object and nothing for a failed parse. For this
    // fixture the total is 5,000, and returning it gives the caller a result to keep the work from
    // being optimized away.
    objects += v && v->is_object();
  }
  return objects;
}

void BM_DecodeMessagesBaseline(benchmark::State& state) {
  const Fixture& f = SessionOf5000();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeAll(f));
  state.counters["records"] = static_cast<double>(f.records.size());
}
BENCHMARK(BM_DecodeMessagesBaseline)->Unit(benchmark::kMillisecond);

void BM_ProjectSession5000(benchmark::State& state) {
  const Fixture& f = SessionOf5000();
  session::UIProjectOptions opts{.IncludeFileBlocks = true, .Lang = "en"};
  using Clock = std::chrono::steady_clock;
  Clock::duration baseline{};
  constexpr int kBaselineRuns = 5;
  // Timed here and not taken from the baseline benchmark, so the ratio is available even when that
  // one is filtered out. It runs before the loop and so stays out of the reported time.
  for (int i = 0; i < kBaselineRuns; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(DecodeAll(f));
    baseline += Clock::now() - start;
  }
  Clock::duration projected{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The counters need the elapsed time as a number inside this function, so it is summed by hand
    // beside the library's own timer.
    const auto start = Clock::now();
    auto entries = session::ProjectSessionRecords(f.records, &f.meta, opts);
    // The prompt stays a message of its own, while the assistant call, tool result and final
    // answer become one. That makes 2,500 messages from 5,000 records.
    auto messages = session::DisplayProjectedSessionMessages(entries, session::BlockedToolNotesForLang("en"));
    // Each turn shows as the prompt and one merged answer; anything else means a broken fixture.
    if (messages.size() * 2 != f.records.size()) {
      state.SkipWithError("unexpected message count");
      // SkipWithError only marks the run as failed, so the loop body has to be left explicitly.
      break;
    }
    auto json = molvek::base::ToJSON(messages);
    if (!json) {
      state.SkipWithError(json.error().Message().c_str());
      break;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(bytes);
    // Reached only when an iteration completes, so a failed one adds no time.
    projected += Clock::now() - start;
  }
  const double per_run = std::chrono::duration<double>(projected).count() / static_cast<double>(state.iterations());
  const double per_baseline = std::chrono::duration<double>(baseline).count() / kBaselineRuns;
  state.counters["ms_per_session"] = per_run * 1e3;
  // Projection, folding and serialization all count in the numerator, while the baseline only
  // parses. At 60 ms against 20 ms the ratio is 3; a baseline of zero reports 0 and avoids the
  // division.
  state.counters["ratio_to_decode"] = per_baseline > 0 ? per_run / per_baseline : 0;
  state.counters["records"] = static_cast<double>(f.records.size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectSession5000)->Unit(benchmark::kMillisecond);

}  // namespace
