// config.toml: reading the document, decoding it into the record, writing it back, and the
// record's JSON form; the work of every configuration load and save.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/config/app_config.h"
#include "internal/config/toml.h"
#include "internal/config/toml_file.h"

namespace {

using namespace molvek::config;

// A configuration of the given size: n providers with 8 models each and n MCP servers.
AppConfig Record(int n) {
  // The record grows linearly with n: n = 100 gives 100 providers, 800 models and 100 servers,
  // while the other settings stay the same size.
  AppConfig c;
  c.Language = "en";
  // The line break can't stand as it is in a basic TOML string, so the writer and the reader must
  // handle it.
  c.SystemPrompt = "You are a careful assistant.\nAnswer briefly.";
  for (int i = 0; i < n; ++i) {
    ProviderConfig p{"provider-" + std::to_string(i), ProviderType::kOpenAICompatible, "sk-" + std::string(40, 'k'),
                     "https://llm" + std::to_string(i) + ".example/v1", {}};
    for (int m = 0; m < 8; ++m) {
      // The flag alternates between models, so both of its values occur in the document.
      p.Models.push_back(ModelConfig{"model-" + std::to_string(m), "Model " + std::to_string(m), m % 2 == 0,
                                     200000, 8192, {"vision", "tools"}});
    }
    c.Providers.push_back(std::move(p));
    McpServerConfig s;
    s.Command = "npx";
    s.Args = {"-y", "@example/server-" + std::to_string(i)};
    s.Env = StringMap{{"HOME", "/home/u"}, {"TOKEN", "t"}};
    s.StartupTimeoutSec = 30;
    s.Tools["read"] = McpServerToolConfig{"auto"};
    // The index makes each key unique; a repeated name would overwrite an entry and leave fewer
    // than n servers.
    c.McpServers["server-" + std::to_string(i)] = std::move(s);
  }
  // Names a provider and a model that exist for every n from 1 up.
  c.Defaults = DefaultSettings{"provider-0", "model-0"};
  c.Channels = ChannelsConfig{{}, {}, RawJSON(R"({"app_id":"cli","limits":{"per_minute":60},"ratio":0.5})"), {}, {}};
  return c;
}

void BM_ParseTOMLDocument(benchmark::State& state) {
  // The text is made before the loop, so encoding isn't part of the parse time.
  const std::string text = *EncodeAppConfigTOML(Record(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto tree = parseTOMLDocument(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTOMLDocument)->Arg(1)->Arg(10)->Arg(100);

// Starts from the text and not from a parsed tree, so its time includes reading the document. The
// input equals that of BM_ParseTOMLDocument for the same argument, which makes the two comparable.
void BM_DecodeAppConfigTOML(benchmark::State& state) {
  const std::string text = *EncodeAppConfigTOML(Record(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto cfg = DecodeAppConfigTOML(text);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAppConfigTOML)->Arg(1)->Arg(10)->Arg(100);

void BM_EncodeAppConfigTOML(benchmark::State& state) {
  const AppConfig c = Record(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = EncodeAppConfigTOML(c);
    // The input here is a record, so throughput is measured by the size of the output. The record
    // doesn't change, so the size from the last iteration holds for all of them.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeAppConfigTOML)->Arg(1)->Arg(10)->Arg(100);

void BM_AppConfigJSONRoundTrip(benchmark::State& state) {
  const std::string json = *Record(static_cast<int>(state.range(0))).MarshalJSON();
  for (auto _ : state) {
    auto c = AppConfig::UnmarshalJSON(json);
    auto back = c->MarshalJSON();
    benchmark::DoNotOptimize(back);
  }
  // Each iteration reads the JSON and writes it again, but its bytes are counted once: the figure
  // is the throughput of whole round trips.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_AppConfigJSONRoundTrip)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
