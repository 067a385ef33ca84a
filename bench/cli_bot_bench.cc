// The bot and feishu commands: encoding and drawing the terminal QR code of a 300-byte URL
// against `qrencode -t UTF8` of the same text (a child, as the program would have to run it),
// and `molvek bot list` over 1,000 bots against the start-up of `molvek version`. Each
// benchmark reports `ratio`: its time over the baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "bench/fork_exec.h"
#include "cmd/molvek/cli_qr.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/bot/store.h"

namespace {

using namespace molvek;
using bench::Mean;

std::string URL300() {
  std::string u = "https://accounts.feishu.cn/oauth/v1/app/registration/verify?user_code=ABCD-EFGH&from=molvek&tp=molvek&state=";
  for (int i = 0; u.size() < 300; ++i) u += static_cast<char>('a' + i % 26);
  return u;
}

void BM_RenderTerminalQR(benchmark::State& state) {
  const std::string url = URL300();
  for (auto _ : state) benchmark::DoNotOptimize(cli::renderTerminalQR(url));
  const std::string command = "qrencode -l L -t UTF8 -o /dev/null '" + url + "'";
  const double subject = Mean(20, [&] { (void)cli::renderTerminalQR(url); });
  state.counters["ratio"] = subject / Mean(20, [&] { bench::BareForkExec(command.c_str()); });
}
BENCHMARK(BM_RenderTerminalQR)->Unit(benchmark::kMicrosecond);

struct DataDir {
  std::string dir;
  DataDir() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    dir = d == nullptr ? "/tmp" : d;
    auto store = bot::NewLocalDirStore(dir + "/agents");
    (void)store->EnsurePrimary(base::Background());
    for (int i = 0; i < 999; ++i) {
      (void)store->Create(base::Background(), {.ID = base::Sprintf("bot-%04d", i), .Name = base::Sprintf("Bot %d", i),
                                               .Description = "A specialist that does one thing well."});
    }
  }
  ~DataDir() { (void)base::RemoveAll(dir); }
};

void BM_BotList1000(benchmark::State& state) {
  DataDir data;
  const std::string list = base::Sprintf("HOME=%s %s bot list --data-dir %s >/dev/null", data.dir, MOLVEK_BINARY, data.dir);
  const std::string version = base::Sprintf("HOME=%s %s version >/dev/null", data.dir, MOLVEK_BINARY);
  for (auto _ : state) bench::BareForkExec(list.c_str());
  const double subject = Mean(5, [&] { bench::BareForkExec(list.c_str()); });
  state.counters["ratio"] = subject / Mean(5, [&] { bench::BareForkExec(version.c_str()); });
}
BENCHMARK(BM_BotList1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
