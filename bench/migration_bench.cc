// The migration's copies and its session import, each beside a baseline measured in the same
// run: CopyDirRecursive of 20,000 small files and of one 2 GiB file against `cp -a` of the same
// folder, and a backfill of 1,000 legacy sessions of 20 messages against AppendAll of the same
// records. Compare the pairs' times (the ratio), not the absolute figures.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/migration/backfill.h"
#include "internal/migration/user_data.h"
#include "internal/session/manager.h"
#include "internal/session/records.h"
#include "internal/session/store.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;

// Runs each migration operation and its baseline as separate benchmarks over equal input. The two
// copy benchmarks share one source tree per fixture type, built by Get on first use, and delete
// the destination off the clock after each pass. The two session benchmarks each keep one data dir
// for all their passes, so a round number in the session IDs keeps the passes apart.
struct SmallFiles {
  testutil::TempDir dir;
  std::string src = dir.Join("src");
  SmallFiles() {
    for (int d = 0; d < 100; ++d) {
      (void)base::MkdirAll(base::Sprintf("%s/d%d", src, d));
      // 100 folders of 200 files give the 20,000 files, 512 bytes each.
      for (int f = 0; f < 200; ++f) (void)base::WriteFile(base::Sprintf("%s/d%d/f%d", src, d, f), std::string(512, 'x'));
    }
  }
};

struct BigFile {
  testutil::TempDir dir;
  std::string src = dir.Join("src");
  BigFile() {
    (void)base::MkdirAll(src);
    const int fd = ::open((src + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    std::string chunk(1 << 20, 'y');
    // 2048 writes of a 1 MiB chunk make 2 GiB of real data rather than a sparse file, so a copy
    // has bytes to move.
    for (int i = 0; i < 2048; ++i) (void)!::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  }
};

template <class Fixture>
Fixture& Get() {
  // Built on the first call for each Fixture type, which the benchmarks make before their timed
  // loop, and kept until the process exits.
  static Fixture f;
  return f;
}

template <class Fixture>
void BM_CopyDirRecursive(benchmark::State& state) {
  auto& f = Get<Fixture>();
  for (auto _ : state) {
    const std::string dest = f.dir.Join("dest");
    if (!migration::CopyDirRecursive(f.src, dest)) state.SkipWithError("copy failed");
    // The destination has to be gone before the next pass, but its removal is not part of the
    // copy.
    state.PauseTiming();
    (void)base::RemoveAll(dest);
    state.ResumeTiming();
  }
}

template <class Fixture>
void BM_CpA(benchmark::State& state) {
  auto& f = Get<Fixture>();
  for (auto _ : state) {
    const std::string dest = f.dir.Join("dest");
    // The time includes starting a shell and cp. If dest were left over from an earlier pass, cp
    // would create dest/src inside it instead of dest itself.
    if (std::system(("cp -a '" + f.src + "' '" + dest + "'").c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    (void)base::RemoveAll(dest);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CopyDirRecursive<SmallFiles>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpA<SmallFiles>)->Unit(benchmark::kMillisecond);
// A fixed count of three passes bounds the run, as each one copies 2 GiB.
BENCHMARK(BM_CopyDirRecursive<BigFile>)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CpA<BigFile>)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kSessions = 1000;
constexpr int kMessages = 20;

migration::SessionBackfillRequest LegacyRequest(int round) {
  migration::SessionBackfillRequest req;
  for (int s = 0; s < kSessions; ++s) {
    migration::LegacySessionImportSource src;
    // Round 1 gives "r1-s0" to "r1-s999", none of which round 0 has put in the same data dir.
    src.SessionID = base::Sprintf("r%d-s%d", round, s);
    src.Title = "legacy";
    for (int m = 0; m < kMessages; ++m) {
      migration::LegacyImportedMessage msg;
      msg.Role = m % 2 == 0 ? "user" : "assistant";
      // Content is raw JSON, so the user's text carries its own quotes while the assistant's is an
      // array of blocks.
      msg.Content = base::RawJSON(m % 2 == 0 ? std::string(R"("a question from the desktop")")
                                             : std::string(R"([{"type":"text","text":"an answer"}])"));
      src.Messages.push_back(std::move(msg));
    }
    req.LegacySessions.push_back(std::move(src));
  }
  return req;
}

void BM_LegacyBackfill(benchmark::State& state) {
  testutil::TempDir dir;
  session::Manager mgr({.DataDir = dir.Path()});
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = LegacyRequest(round++);
    state.ResumeTiming();
    auto res = migration::RunSessionBackfill(base::Background(), mgr, req);
    // A partial import counts as a failure too, since its shorter time would not compare with the
    // baseline.
    if (!res || res->LegacyImports.ImportedSessions != kSessions) state.SkipWithError("backfill failed");
  }
}

void BM_AppendAllSameRecords(benchmark::State& state) {
  testutil::TempDir dir;
  session::Manager mgr({.DataDir = dir.Path()});
  session::Store store = mgr.StoreForSessionsDir("");
  std::vector<std::string> msgs;
  for (int m = 0; m < kMessages; ++m) {
    // Holds the same roles and texts as LegacyRequest, already in record form; change both
    // together or the pair no longer compares.
    msgs.push_back(m % 2 == 0 ? R"({"content":"a question from the desktop","role":"user"})"
                              : R"({"content":[{"text":"an answer","type":"text"}],"role":"assistant","stop_reason":null})");
  }
  int round = 0;
  for (auto _ : state) {
    for (int s = 0; s < kSessions; ++s) {
      // One call per session, 20 records each, so a pass appends 20,000 records.
      if (!store.AppendAll(base::Background(), base::Sprintf("r%d-s%d", round, s), msgs, "", false)) {
        state.SkipWithError("append failed");
      }
    }
    ++round;
  }
}

// Equal fixed counts let both data dirs grow alike, to 2,000 sessions after two passes.
BENCHMARK(BM_LegacyBackfill)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AppendAllSameRecords)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
