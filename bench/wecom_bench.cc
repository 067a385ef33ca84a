// WeCom reply splitting: ChunkMarkdown must stay linear in the length of the reply, so the
// 1M-code-point case should take about ten times the 100k one. WeCom media: DecryptMedia of
// a 20 MiB item against `openssl enc -d` decrypting the same bytes from a file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/process.h"
#include "internal/channels/wecom/frame.h"
#include "internal/channels/wecom/media.h"
#include "internal/vault/seal.h"

namespace {

std::string Markdown(std::size_t runes) {
  std::string out;
  out.reserve(runes * 2);
  std::size_t n = 0;
  while (n < runes) {
    for (int i = 0; i < 70 && n < runes; ++i, ++n) out += (i % 5 == 0) ? "中" : "a";
    if (n < runes) {
      out += "\n";
      ++n;
    }
    if (n % 2800 < 71 && n < runes) {
      out += "\n";
      ++n;
    }
  }
  return out;
}

void BM_ChunkMarkdown(benchmark::State& state) {
  const std::string text = Markdown(static_cast<std::size_t>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto out = molvek::channels::wecom::ChunkMarkdown(text, 0);
    chunks = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkMarkdown)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ChunkMarkdownNoBreaks(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(molvek::channels::wecom::ChunkMarkdown(text, 0));
}
BENCHMARK(BM_ChunkMarkdownNoBreaks)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// 20 MiB of plain text, padded to the 32-byte block and encrypted by openssl itself.
struct SealedMedia {
  std::string key;  // 32 bytes
  std::string cipher;
  std::string path;
};

const SealedMedia& Sealed() {
  static const SealedMedia m = [] {
    SealedMedia out;
    for (int i = 0; i < 32; ++i) out.key += static_cast<char>(i * 11 + 5);
    std::string plain(molvek::channels::wecom::MaxInboundAttachmentBytes - 32, 'p');
    plain += std::string(32, '\x20');
    molvek::base::SpawnOptions o;
    o.argv = {"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", molvek::base::HexLower(out.key), "-iv",
              molvek::base::HexLower(out.key.substr(0, 16))};
    auto r = molvek::base::RunCommand(molvek::base::Background(), o, plain.size() + 64, plain);
    if (r && r->status.code == 0) out.cipher = std::move(r->out);
    out.path = "/tmp/molvek-wecom-bench-media.bin";
    (void)molvek::base::WriteFileAtomic(out.path, out.cipher, 0600);
    return out;
  }();
  return m;
}

// Both decryptions of the same bytes in each iteration; "ratio" is ours over openssl's
// (whose time includes starting the program and reading the file).
void BM_DecryptMediaVsOpenSSL(benchmark::State& state) {
  const SealedMedia& m = Sealed();
  if (m.cipher.empty()) {
    state.SkipWithError("openssl enc failed");
    return;
  }
  const std::string key = molvek::vault::Base64Encode(m.key);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto plain = molvek::channels::wecom::DecryptMedia(m.cipher, key);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain);
    molvek::base::SpawnOptions o;
    o.argv = {"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", molvek::base::HexLower(m.key), "-iv",
              molvek::base::HexLower(m.key.substr(0, 16)), "-in", m.path, "-out", "/dev/null"};
    auto r = molvek::base::RunCommand(molvek::base::Background(), o, 4096);
    auto t2 = std::chrono::steady_clock::now();
    if (!plain || !r || r->status.code != 0) {
      state.SkipWithError("decryption failed");
      return;
    }
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["openssl_ms"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.cipher.size()));
}
BENCHMARK(BM_DecryptMediaVsOpenSSL)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
