// The strict record codec over a 10 MB document: records of text and flags (as in the job
// file and memory records) and number-heavy arrays (embeddings, timestamps).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "internal/legacycodec/number.h"
#include "internal/legacycodec/value.h"
#include "internal/legacycodec/write.h"

namespace {

namespace lc = molvek::legacycodec;

// The size is tested before each record, so target is a lower bound: the text passes it by at most
// one record and the closing bracket. A target of 0 or 1 gives "[]". The fixed seed keeps the
// numbers the same from run to run of one build.
std::string Document(std::size_t target) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::string out = "[";
  for (int i = 0; out.size() < target; ++i) {
    if (i > 0) out += ",";
    // In a raw string the backslashes stay in the text, so the parser meets real JSON escapes here
    // and has to decode them.
    out += R"({"id":"job-)" + std::to_string(i) + R"(","name":"nightly report \u00e9 \"quoted\"\n",)";
    out += R"("enabled":true,"schedule":{"kind":"cron","expr":"0 3 * * *","tz":"Europe/Berlin"},)";
    out += R"("runs":)" + std::to_string(rng() % 100000) + R"(,"created_at_ms":)" + std::to_string(1700000000000 + rng() % 1000000000);
    out += R"(,"embedding":[)";
    for (int k = 0; k < 64; ++k) {
      if (k > 0) out += ",";
      out += lc::FormatFloat(unit(rng));
    }
    out += R"(],"counts":[)";
    for (int k = 0; k < 32; ++k) {
      if (k > 0) out += ",";
      out += std::to_string(rng() % 1000000);
    }
    out += "]}";
  }
  out += "]";
  return out;
}

// Built on the first call and then shared. The benchmarks call it before their timed loops, so
// that building is not counted.
const std::string& Doc() {
  static const std::string doc = Document(10 << 20);
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    auto v = lc::Parse(doc);
    // A failed parse could stop early and pass for a fast one, so it ends the program.
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  const lc::Any v = *lc::Parse(Doc());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = lc::ToString(v);
    // Counts the bytes written, as the output need not be as long as the document it was parsed
    // from.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
  const lc::Any v = *lc::Parse(Doc());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = lc::ToStringPretty(v);
    // The rate is over the indented text, so compare times, not bytes per second, with
    // BM_WriteCompact.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_NumberString(benchmark::State& state) {
  // A mix of forms: a long fraction, a negative, an integer, an exponent, and 2^64, which is one
  // more than an unsigned 64-bit integer can hold.
  const char* literals[] = {"0.123456789012345", "-0.5", "1234567", "1.5e-7", "18446744073709551616"};
  std::string out;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Clearing keeps the buffer in practice, so later rounds measure the formatting and not the
    // string's growth.
    out.clear();
    for (const char* lit : literals) lc::AppendNumberString(out, lit);
    benchmark::DoNotOptimize(out);
    // Must equal the number of literals above, since an item is one literal.
    n += 5;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_NumberString);

}  // namespace
