// Personal-data redaction throughput on a large conversation (bytes of text per second, both
// modes), the request redaction of a whole model call, and the restorer's cost per streamed
// delta.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/piiredact/redactor.h"
#include "internal/piiredact/restore.h"
#include "internal/provider/pii_redaction.h"

namespace {

using molvek::piiredact::ModePlaceholder;
using molvek::piiredact::ModePseudonymize;
using molvek::piiredact::New;

// About 1 MiB of chat: mostly prose and code, with an e-mail, a phone number, an address or a
// key every few hundred bytes, as a long working session has.
std::vector<std::string> Conversation() {
  static const std::vector<std::string> msgs = [] {
    const char* kFindings[] = {"alice.smith@example.com", "+86 13812345678", "10.20.30.40",
                               "sk-proj_abcdefghijklmnopqrstu", "4111111111111111", "11010519491231002X"};
    const std::string prose =
        "The build failed in the linker step because the static libraries were listed in the wrong "
        "order; moving libfoo after libbar fixed it. for (int i = 0; i < n; ++i) sum += v[i] * 2; ";
    std::vector<std::string> out;
    std::size_t total = 0;
    for (int i = 0; total < (1u << 20); ++i) {
      std::string m;
      for (int j = 0; j < 8; ++j) m += prose;
      m += " contact ";
      m += kFindings[i % 6];
      m += " and user";
      m += std::to_string(i % 97);
      m += "@corp.example.org. ";
      total += m.size();
      out.push_back(std::move(m));
    }
    return out;
  }();
  return msgs;
}

void BM_RedactConversation(benchmark::State& state) {
  const std::vector<std::string> msgs = Conversation();
  std::size_t bytes = 0;
  for (const std::string& m : msgs) bytes += m.size();
  const auto mode = state.range(0) == 0 ? ModePlaceholder : ModePseudonymize;
  for (auto _ : state) {
    auto r = New(mode);
    for (const std::string& m : msgs) benchmark::DoNotOptimize(r.RedactText(m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(mode == ModePlaceholder ? "placeholder" : "pseudonymize");
}
BENCHMARK(BM_RedactConversation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Text without any finding: the cost every clean request pays.
void BM_RedactCleanText(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "Nothing to see here, only words and numbers like 42 and 3.14. ";
  for (auto _ : state) {
    auto r = New(ModePseudonymize);
    benchmark::DoNotOptimize(r.RedactText(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactCleanText)->Unit(benchmark::kMillisecond);

void BM_RedactRequest(benchmark::State& state) {
  using namespace molvek::provider;
  StreamRequest req;
  auto cfg = std::make_shared<molvek::piiredact::Config>();
  cfg->Enabled = true;
  cfg->Mode = ModePseudonymize;
  req.Config.PII = cfg;
  std::size_t bytes = 0;
  for (const std::string& m : Conversation()) {
    req.Messages.push_back(NewUserTextMessage(m));
    bytes += m.size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(redactRequest(cfg.get(), req));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactRequest)->Unit(benchmark::kMillisecond);

// One streamed delta of about 24 bytes through the restorer, a third of them ending inside a
// placeholder, with 200 placeholders issued.
void BM_RestorerPush(benchmark::State& state) {
  auto r = New(ModePseudonymize);
  for (int i = 0; i < 200; ++i) r.RedactText("user" + std::to_string(i) + "@example.com");
  const std::vector<std::string> deltas = {"Sending the report to ", "[email_17] and [ema", "il_3] now, then ",
                                           "we wait for [email_1", "99] to reply. Done.", " Nothing else here."};
  auto tr = molvek::piiredact::newTextRestorer(r);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tr.push(deltas[i]));
    i = (i + 1) % deltas.size();
  }
  benchmark::DoNotOptimize(tr.flush());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestorerPush);

}  // namespace
