// Frame preparation over a host that adds 1 ms to every call: a run with 8 selected records
// and 64 lineage dependencies (each re-read at preparation), against a run with nothing
// selected and no lineage. The ratio is what re-verifying evidence costs a model request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/learning_migrate.h"

namespace {

using namespace molvek;
using namespace molvek::memory;

// Times Prepare on a context coordinator whose backend keeps its data in memory and sleeps before
// most answers. hostWithItems builds the stored document, and readItems selects entries by
// searching for each one and reading the reference it gets back. Coordinators that share a host
// also share its files map, so what one run writes there is available to a later run of the same
// session. The selected case therefore has to finish its earlier rounds before it makes the
// coordinator it measures, while the other case starts from a fresh host.
void hostDelay() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

struct SlowHost final : ContextBackend {
  SyncLocalState state;
  // The transparent comparator lets ReadContext look up a string_view without first building a
  // string.
  std::map<std::string, std::string, std::less<>> files;

  base::Result<jsValue> ApplyManage(const base::Context&, jsObj) override {
    hostDelay();
    return base::Unexpected(base::Error("CONTEXT_HOST_UNAVAILABLE"));
  }
  // The generation and the scope never change and answer without the sleep. The scope equals the
  // ScopeBinding given to each coordinator below.
  std::uint64_t AuthorizationGeneration() override { return 0; }
  std::optional<std::string> CurrentScope() override { return "scope"; }
  base::Result<std::string> KnowledgeRequest(const base::Context&, const jsValue&) override {
    hostDelay();
    return base::Unexpected(base::Error("source_unavailable"));
  }
  base::Result<SyncLocalState> LoadLocal(const base::Context&) override {
    hostDelay();
    return state;
  }
  base::Result<bool> MemoryEnabled(const base::Context&) override {
    hostDelay();
    return true;
  }
  base::Result<std::optional<std::string>> ReadContext(std::string_view key) override {
    hostDelay();
    // A key that was never written is a successful result holding an empty optional, so absence
    // stays distinct from a failed read.
    auto it = files.find(key);
    return it == files.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  base::Status WriteContext(std::string_view key, std::string_view text) override {
    hostDelay();
    files[std::string(key)] = text;
    return {};
  }
};

struct BenchClock final : ContextClock {
  SystemContextClock system;
  std::uint64_t NowMS() override { return system.NowMS(); }
  std::string UUID() override { return system.UUID(); }
};

// Numbering from 1000 keeps every suffix at four digits: 64 items run from k1000 to k1063, so no
// key is a prefix of another.
std::shared_ptr<SlowHost> hostWithItems(int items) {
  auto host = std::make_shared<SlowHost>();
  std::string content = R"({"schema_version":1,"items":[)";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(1000 + i);
    content += (i ? "," : "") + std::string(R"({"id":"i)") + n + R"(","lineage_id":"l)" + n +
               R"(","semantic_key":"k)" + n + R"(","kind":"reference","value":"fact )" + n +
               R"(","statement":"fact )" + n + R"(","confidence":0.9,"observed_at_ms":1,"updated_at_ms":2})";
  }
  // The closing brackets are added here, so zero items would still give a valid empty array.
  // Neither the objects nor the revision change after this, so every load returns the same
  // evidence.
  host->state.Objects = {{std::string(kItemsObjectID), content + "]}"}};
  host->state.LocalRevision = "rev-1";
  return host;
}

// Reads items [from, to) into the run's selection.
bool readItems(ContextCoordinator& c, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto hits = c.Search(base::Background(), "k" + std::to_string(1000 + i), std::nullopt, 1, {});
    if (!hits) return false;
    auto parsed = jsParse(*hits);
    // found points into parsed, which must stay alive until the reference has been passed to Read.
    const jsArray& found = parsed->asObject().get("items")->asArray();
    if (found.empty() || !c.Read(base::Background(), *jsStr(found[0], "reference"), std::nullopt, 6000)) return false;
    // stateLocked needs this lock. It is released at the end of each pass, before the next Search.
    // Clearing the attempts keeps a long series of reads from using up the search allowance of a
    // source.
    auto lock = c.lock();
    c.stateLocked().searchAttempts.clear();
  }
  return true;
}

void BM_PrepareSelected(benchmark::State& state) {
  auto host = hostWithItems(64);
  BenchClock clock;
  // Earlier runs of the session left 64 dependencies in its lineage, eight at a time.
  for (int round = 0; round < 8; ++round) {
    // Each round is a new coordinator with the same session ID over the same host. Round 0 reads
    // items 0 to 7 and round 7 reads items 56 to 63.
    auto earlier = NewContextCoordinator({.ScopeBinding = "scope", .SessionID = "s"}, host, clock);
    if (!readItems(**earlier, round * 8, round * 8 + 8) || !(*earlier)->Prepare(base::Background(), false)) {
      state.SkipWithError("setup");
      return;
    }
  }
  auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope", .SessionID = "s"}, host, clock));
  // Selects the same eight items that the last earlier round read. After SkipWithError the loop
  // below runs no iterations.
  if (!readItems(*c, 56, 64)) state.SkipWithError("setup");
  for (auto _ : state) {
    auto frame = c->Prepare(base::Background(), false);
    // A frame that asks for history redaction would mean a dependency no longer matched, and the
    // loop would be timing a different case.
    if (!frame || frame->RedactHistory) state.SkipWithError("the lineage went stale");
    benchmark::DoNotOptimize(frame);
  }
  // The counters let a reader confirm from the output that the setup gave the intended selection
  // and lineage sizes.
  auto lock = c->lock();
  state.counters["selected"] = static_cast<double>(c->stateLocked().selected.size());
  state.counters["dependencies"] = static_cast<double>(c->stateLocked().lineage->dependencies.size());
}
BENCHMARK(BM_PrepareSelected)->Unit(benchmark::kMillisecond);

void BM_PrepareNothingSelected(benchmark::State& state) {
  // The document is as large as in the selected case, so loading it costs the same and the
  // difference comes from selection and lineage.
  auto host = hostWithItems(64);
  BenchClock clock;
  auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope", .SessionID = "s"}, host, clock));
  for (auto _ : state) {
    auto frame = c->Prepare(base::Background(), false);
    if (!frame) state.SkipWithError(frame.error().message.c_str());
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PrepareNothingSelected)->Unit(benchmark::kMillisecond);

}  // namespace
