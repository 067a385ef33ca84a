// Process logger records per second, without and with the rotating file; and the message
// codec that every model call and stored turn goes through.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/logging/logger.h"
#include "internal/provider/messages.h"

namespace {

using molvek::logging::Logger;
using molvek::logging::Options;

// A fresh folder for one benchmark, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~ScratchDir() { (void)molvek::base::RemoveAll(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<Logger> NewLogger(const std::string& file, const std::string& level = "info") {
  Options o;
  o.Level = level;
  o.File = file;
  o.Stderr = molvek::logging::DiscardWriter();  // standard error's copy costs formatting, not a terminal
  o.MaxSizeBytes = 10 << 20;
  o.MaxBackups = 2;
  return *molvek::logging::New(o);
}

void LogOne(const molvek::logging::StructuredLogger& log, std::int64_t i) {
  log.Info("channel.run.finished", "run_id", "run-0123456789abcdef", "turn", i, "duration", std::chrono::milliseconds(1234),
           "ok", true, "detail", "reply sent to chat oc_42 with 3 attachments");
}

void BM_LogDropped(benchmark::State& state) {
  auto logger = NewLogger("off", "warn");
  auto log = logger->With("component", "channel");
  std::int64_t i = 0;
  for (auto _ : state) LogOne(log, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDropped);

// Loggers shared by the threads of one benchmark are made once (thread-safe statics).
void BM_LogNoFile(benchmark::State& state) {
  static const std::shared_ptr<Logger> logger = NewLogger("off");
  auto log = logger->With("component", "channel");
  std::int64_t i = 0;
  for (auto _ : state) LogOne(log, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogNoFile)->Threads(1)->Threads(4)->UseRealTime();

// The file rotates at 10 MiB with two backups, so the run's disk use stays bounded.
void BM_LogWithFile(benchmark::State& state) {
  static const ScratchDir dir;
  static const std::shared_ptr<Logger> logger = NewLogger(molvek::base::Join(dir.Path(), "logs", "molvek.log"));
  auto log = logger->With("component", "channel");
  std::int64_t i = 0;
  for (auto _ : state) LogOne(log, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWithFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogRedactedRecord(benchmark::State& state) {
  auto logger = NewLogger("off");
  auto log = logger->With("component", "llm");
  for (auto _ : state) {
    log.Warn("llm.request.failed", "api_key", "sk-abcdefghijklmnop", "error",
             "401 Unauthorized: header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRedactedRecord);

void BM_MessageRoundTrip(benchmark::State& state) {
  using namespace molvek::provider;
  Message m;
  m.Role = "assistant";
  ContentBlock text;
  text.Type = "text";
  text.Text = std::string(static_cast<std::size_t>(state.range(0)), 'a');
  ContentBlock tool;
  tool.Type = "tool_use";
  tool.ID = "toolu_01";
  tool.Name = "read_file";
  tool.Input = molvek::base::RawJSON(R"({"path":"src/main.cc","offset":0,"limit":2000})");
  m.AssistantContent = {text, tool};
  m.StopReason = "tool_use";
  TokenUsage usage;
  usage.InputTokens = 1200;
  usage.OutputTokens = 80;
  m.Usage = NormalizeUsage(usage);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = molvek::base::ToJSON(m);
    Message back;
    auto st = UnmarshalJSON(*json, back);
    benchmark::DoNotOptimize(st);
    bytes += json->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MessageRoundTrip)->Arg(64)->Arg(64 << 10);

}  // namespace
