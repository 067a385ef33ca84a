// The decoders that read within a bound, against the paths they replaced, on ordinary
// messages: typed records decoded within the text's default bound (vector room and map
// nodes charged) against the same decoding with nothing to stop it, and the browser host's
// compact form written as the text is read against the tree it built and wrote out before.
// BM_*Ratio report the counter "ratio": the bounded decoder's time over the earlier path's.
// BM_PeakPastTheLimit reports "peak_mib", the most memory the host's compact form takes of an
// answer past its limit whose members are out of key order (measured, never written out), and
// "input_mib", the answer's own size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/writer.h"

namespace bench_types {

struct Block {
  std::string type;
  std::string text;
  std::int64_t index = 0;
};
struct Turn {
  std::string id;
  std::string role;
  std::vector<Block> content;
  std::map<std::string, std::string> metadata;
  std::vector<std::int64_t> tokens;
};

}  // namespace bench_types

template <>
struct molvek::base::JsonFields<bench_types::Block> {
  static constexpr std::string_view kName = "Block";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &bench_types::Block::type),
                                                  JsonField("text", &bench_types::Block::text),
                                                  JsonField("index", &bench_types::Block::index));
};

template <>
struct molvek::base::JsonFields<bench_types::Turn> {
  static constexpr std::string_view kName = "Turn";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &bench_types::Turn::id), JsonField("role", &bench_types::Turn::role),
      JsonField("content", &bench_types::Turn::content), JsonField("metadata", &bench_types::Turn::metadata),
      JsonField("tokens", &bench_types::Turn::tokens));
};

namespace {

using bench_types::Turn;

// A short turn, a tool result of many text blocks, and a turn of many small members.
const std::vector<std::pair<std::string, std::string>>& Turns() {
  static const std::vector<std::pair<std::string, std::string>> m = [] {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("short", R"({"id":"msg-1","role":"user","content":[{"type":"text","text":"What is in this folder?",)"
                              R"("index":0}],"metadata":{"client":"cli"},"tokens":[12]})");
    std::string blocks;
    for (int i = 0; i < 60; ++i) {
      blocks += (i ? "," : "") + std::string(R"({"type":"text","text":"line )") + std::to_string(i) +
                R"( of the tool's output, with a path /home/user/project/src/file.cc","index":)" + std::to_string(i) + "}";
    }
    out.emplace_back("tool_result", R"({"id":"msg-2","role":"tool","content":[)" + blocks + R"(],"metadata":{},"tokens":[])");
    std::string meta, tokens;
    for (int i = 0; i < 100; ++i) {
      meta += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
      tokens += (i ? "," : "") + std::to_string(i * 13);
    }
    out.emplace_back("many_members", R"({"id":"msg-3","role":"assistant","content":[],"metadata":{)" + meta +
                                         R"(},"tokens":[)" + tokens + "]}");
    return out;
  }();
  return m;
}

// What the browser extension answers: a page's text, an element listing, a short reply.
const std::vector<std::pair<std::string, std::string>>& Answers() {
  static const std::vector<std::pair<std::string, std::string>> m = [] {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("reply", R"({"id":17,"jsonrpc":"2.0","result":{"ok":true,"tabId":412,"url":"https://example.com/"}})");
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Paragraph " + std::to_string(i) + " of the page, as the reader sees it.\\n";
    out.emplace_back("page_text", R"({"id":18,"jsonrpc":"2.0","result":{"title":"Docs","text":")" + text + R"("}})");
    std::string elements;
    for (int i = 0; i < 200; ++i) {
      elements += (i ? "," : "") + std::string(R"({"ref":"e)") + std::to_string(i) + R"(","role":"link","name":"Item )" +
                  std::to_string(i) + R"(","box":[)" + std::to_string(i * 3) + ",20,120,18]}";
    }
    out.emplace_back("snapshot", R"({"id":19,"jsonrpc":"2.0","result":{"elements":[)" + elements + "]}}");
    return out;
  }();
  return m;
}

void DecodeBounded(const std::string& text) {
  Turn t;
  benchmark::DoNotOptimize(molvek::base::FromJSON(text, t));
  benchmark::DoNotOptimize(t);
}
// Nothing stops it: what decoding with a bound of 0 did before 0 meant the default bound.
void DecodeUnbounded(const std::string& text) {
  Turn t;
  benchmark::DoNotOptimize(molvek::base::FromJSON(text, t, SIZE_MAX));
  benchmark::DoNotOptimize(t);
}

void WriteAsRead(const std::string& text) {
  molvek::legacyjson::Compact out;
  benchmark::DoNotOptimize(molvek::legacyjson::Reencode(text, std::size_t{16} << 20, &out, true));
  benchmark::DoNotOptimize(out);
}
// The host's earlier path: the whole value built, then written out.
void ParseThenMarshal(const std::string& text) {
  molvek::legacyjson::Value v;
  benchmark::DoNotOptimize(molvek::legacyjson::ParseReplacingLoneSurrogates(text, &v));
  std::string out = molvek::legacyjson::Marshal(v);
  benchmark::DoNotOptimize(out);
}

using Corpus = const std::vector<std::pair<std::string, std::string>>& (*)();

template <Corpus Texts, void (*Decode)(const std::string&)>
void BM_Decode(benchmark::State& state) {
  const auto& [name, text] = Texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) Decode(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name);
}
BENCHMARK(BM_Decode<Turns, DecodeBounded>)->DenseRange(0, 2);
BENCHMARK(BM_Decode<Turns, DecodeUnbounded>)->DenseRange(0, 2);
BENCHMARK(BM_Decode<Answers, WriteAsRead>)->DenseRange(0, 2);
BENCHMARK(BM_Decode<Answers, ParseThenMarshal>)->DenseRange(0, 2);

// Both in alternating rounds, so that a noisy neighbour weighs on both alike.
template <Corpus Texts, void (*New)(const std::string&), void (*Earlier)(const std::string&)>
void BM_Ratio(benchmark::State& state) {
  const auto& [name, text] = Texts()[static_cast<std::size_t>(state.range(0))];
  using clock = std::chrono::steady_clock;
  clock::duration now{}, before{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < 100; ++i) New(text);
    const auto t1 = clock::now();
    for (int i = 0; i < 100; ++i) Earlier(text);
    const auto t2 = clock::now();
    now += t1 - t0;
    before += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(now.count()) / static_cast<double>(before.count());
  state.SetLabel(name);
}
BENCHMARK(BM_Ratio<Turns, DecodeBounded, DecodeUnbounded>)->DenseRange(0, 2);
BENCHMARK(BM_Ratio<Answers, WriteAsRead, ParseThenMarshal>)->DenseRange(0, 2);

// An answer of 17 MB, past the host's 16 MiB limit, its members out of key order: a page's
// elements, each a small object.
const std::string& LongUnorderedAnswer() {
  static const std::string text = [] {
    std::string elements;
    for (int i = 0; elements.size() < 17'000'000; ++i) {
      elements += (i ? "," : "") + std::string(R"({"role":"link","ref":"e)") + std::to_string(i) + R"(","name":"Item )" +
                  std::to_string(i) + R"(","box":[)" + std::to_string(i) + ",20,120,18]}";
    }
    return R"({"result":{"title":"Docs","elements":[)" + elements + R"(]},"jsonrpc":"2.0","id":21})";
  }();
  return text;
}

// The largest resident size of a child that runs fn, less that of one that does nothing; the
// allocator set as molvek's main sets it, so that freed buffers of a MiB and more leave.
long PeakKiB(void (*fn)(const std::string&), const std::string& text) {
  auto child_max_rss = [&](bool run) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      mallopt(M_MMAP_THRESHOLD, 1 << 20);
      if (run) fn(text);
      ::_exit(0);
    }
    int status = 0;
    rusage use{};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return 0L;
    return use.ru_maxrss;
  };
  return child_max_rss(true) - child_max_rss(false);
}

void BM_PeakPastTheLimit(benchmark::State& state) {
  const std::string& text = LongUnorderedAnswer();
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, PeakKiB(WriteAsRead, text));
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024.0;
  state.counters["input_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PeakPastTheLimit)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
