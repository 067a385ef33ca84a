// WhatsApp costs: a 20 MiB inbound medium through the size-bounded file beside a plain write
// of the same bytes, and a keyed send at a full record table (1024) beside one at an empty
// table. Each pair is timed in the same iteration and the ratio printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/channels/whatsapp/fake_client_test_util.h"
#include "internal/channels/whatsapp/media.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/testutil/fake_clock.h"

namespace {

using namespace molvek;
using namespace molvek::channels::whatsapp;
using Clock = std::chrono::steady_clock;
namespace fake = molvek::channels::whatsapp::testing;

std::string TempFolder() {
  // mkdtemp fills in the X's in place, so it needs the string's own buffer. The path is copied
  // into the result before tmpl is destroyed, and the caller has to remove the folder.
  std::string tmpl = (std::filesystem::temp_directory_path() / "wa-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Shared by the downloader and the baseline so that both issue the same number of writes: 20 MiB
// in 64 KiB pieces is 320.
constexpr std::size_t kChunk = 64 * 1024;

// Serves the medium from memory, so the measured time holds the file handling and no network.
class ChunkedDownloader final : public MediaDownloader {
 public:
  explicit ChunkedDownloader(const std::string& bytes) : bytes_(bytes) {}
  base::Status DownloadToFile(const base::Context&, const MediaMessage&, MediaFile& f) override {
    for (std::size_t off = 0; off < bytes_.size(); off += kChunk) {
      // substr shortens the last piece by itself, and the first refused write ends the download
      // with its status.
      MOLVEK_RETURN_IF_ERROR(f.Write(std::string_view(bytes_).substr(off, kChunk)));
    }
    return {};
  }

 private:
  // Borrowed, not copied: the string must outlive the downloader.
  const std::string& bytes_;
};

// The baseline: the same bytes written in the same chunks to a new file, closed and renamed.
void PlainWrite(const std::string& dir, const std::string& bytes) {
  // The temporary file sits in the target folder, so the rename stays on one filesystem and moves
  // no data.
  std::string tmp = dir + "/plain.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    // A failed write aborts the program, since a baseline that wrote less would distort the ratio.
    if (::write(fd, bytes.data() + off, std::min(kChunk, bytes.size() - off)) < 0) std::abort();
  }
  ::close(fd);
  std::filesystem::rename(tmp, dir + "/plain.bin");
}

void BM_DownloadInboundMedia20MiB(benchmark::State& state) {
  const std::string dir = TempFolder();
  // Exactly kDefaultMaxMediaBytes long, the largest size that limit admits.
  std::string bytes(kDefaultMaxMediaBytes, 'x');
  // Overwrites the first eight bytes with the PNG signature, so the content matches the declared
  // image kind and the length stays the same.
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
  ChunkedDownloader downloader(bytes);
  MediaRef ref;
  ref.Kind = "image";
  ref.MediaKind = "image";
  ref.Message = MediaMessage{};
  double plain_s = 0, limited_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    PlainWrite(dir, bytes);
    auto t1 = Clock::now();
    auto out = DownloadInboundMedia(base::Background(), &downloader, dir, {ref}, 0);
    auto t2 = Clock::now();
    if (out[0].Skipped) state.SkipWithError(out[0].SkipReason.c_str());
    // Both files are removed after t2, outside either measurement, so every iteration creates its
    // files afresh.
    std::filesystem::remove(out[0].Path);
    std::filesystem::remove(dir + "/plain.bin");
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    limited_s += std::chrono::duration<double>(t2 - t1).count();
    // Only the bounded download is reported as iteration time; the plain write shows up in the
    // counters. This relies on UseManualTime in the registration.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["plain_ms"] = plain_s * 1000 / static_cast<double>(state.iterations());
  state.counters["limited_ms"] = limited_s * 1000 / static_cast<double>(state.iterations());
  // Both sums cover the same iterations, so the totals can be divided directly.
  state.counters["ratio"] = limited_s / plain_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DownloadInboundMedia20MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// One pool with a single connected account on fake clients. The pool is declared after the
// factory, so it is destroyed first.
struct ConnectedPool {
  explicit ConnectedPool(testutil::FakeClock& clock) : dir(TempFolder()) {
    // Marks the client as paired, so connecting needs no pairing step.
    factory.prepare = [](fake::FakeClient& c, const Device&) { c.paired = true; };
    PoolOptions o;
    o.SessionRoot = dir;
    o.ClientFactory = factory.Factory();
    // The pool gets a bare pointer, so the clock must outlive it; BM_KeyedSendText declares the
    // clock before both pools.
    o.Clock = &clock;
    o.VersionResolver = fake::OfflineResolver();
    pool = Pool::NewPool(o);
    Config cfg;
    cfg.Enabled = true;
    pool->Connect(base::Background(), "bot", cfg);
    // No server answers here, so the connected event is emitted by hand on the client that Connect
    // caused to be made.
    factory.WaitClient(1)->Emit(ConnectedEvent{});
  }
  ~ConnectedPool() {
    // Closing comes before the folder is deleted, because the pool's session root lies in it.
    pool->Close(base::Background());
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  fake::FakeFactory factory;
  std::shared_ptr<Pool> pool;
};

void BM_KeyedSendText(benchmark::State& state) {
  testutil::FakeClock clock;
  ConnectedPool full(clock), empty(clock);
  std::int64_t n = 0;
  // Each send uses a new key, fill-0 upwards, so every one asks for a record of its own. Nothing
  // here advances the fake clock between sends.
  for (std::size_t i = 0; i < maxIdempotencyEntries; ++i) {
    full.pool->SendText(base::Background(), "bot", "4477@s.whatsapp.net", "hello", "fill-" + std::to_string(n++));
  }
  double full_s = 0, empty_s = 0;
  for (auto _ : state) {
    // The counter carries on from the filling loop, so no key repeats and each timed call is a new
    // send instead of a lookup of an earlier one.
    const std::string key = "k-" + std::to_string(n++);
    auto t0 = Clock::now();
    auto a = full.pool->SendText(base::Background(), "bot", "4477@s.whatsapp.net", "hello", key);
    auto t1 = Clock::now();
    auto b = empty.pool->SendText(base::Background(), "bot", "4477@s.whatsapp.net", "hello", key);
    auto t2 = Clock::now();
    if (!a || !b) state.SkipWithError("send failed");
    // Done after t2, so the reset is charged to neither side.
    empty.pool->ConfigureSessionRoot(empty.dir);  // keeps that table empty
    full_s += std::chrono::duration<double>(t1 - t0).count();
    empty_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Reports the table size after the run, which shows whether the full side really stayed at the
  // limit.
  state.counters["records"] = static_cast<double>(full.pool->idempotencySize());
  state.counters["full_us"] = full_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["empty_us"] = empty_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = full_s / empty_s;
}
// Manual time makes the printed figure the send at the full table; the empty-table cost appears
// only as a counter.
BENCHMARK(BM_KeyedSendText)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
