// A small mutation driver for fuzz targets written against the libFuzzer entry point
// (LLVMFuzzerTestOneInput), so the targets build with the project's compiler and run, bounded,
// under the sanitizers in CI. The same targets link against libFuzzer or AFL++ by hand.
//
//   <target> [-runs=N] [-max_len=N] [-seed=N] [corpus files or folders...]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Supplied by the fuzz target linked with this driver. It runs in the same process, so an abort in
// it ends the whole run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Applies one to four random edits to its own copy of a seed, leaving the corpus as it was. All
// choices come from rng, so the same seed and the same corpus in the same order give the same
// inputs.
std::string Mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, std::size_t max_len) {
  static constexpr std::string_view kTokens[] = {
      "\"", "\\", "{", "}", "[", "]", ",", ":", "=", "'", "\n", "\r\n", "\t", " ", "0", "-1", "1e309",
      "null", "true", "false", "\\u", "\\ud800", "\xff", "\xc3", "\xe2\x80\xa8", "[[", "]]", "#", "..."};
  const int ops = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < ops; ++k) {
    // pos may equal the size, which lets an insert append. Cases that need an existing byte take
    // pos % size: with 5 bytes, pos 5 becomes index 0.
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng() % 256));
        break;
      case 2:
        // Erases 1 to 8 bytes but never past the end: at index 7 of 10, between 1 and 3. The index
        // is below the size, so the modulus is at least 1.
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % std::min<std::size_t>(8, s.size() - pos % s.size()));
        break;
      case 3: {
        const auto& t = kTokens[rng() % std::size(kTokens)];
        s.insert(pos, t);
        break;
      }
      case 4:
        if (!corpus.empty()) {
          const std::string& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            const std::size_t a = rng() % other.size();
            // Splices in a random slice of another seed; the length stops at that seed's end.
            s.insert(pos, other, a, 1 + rng() % (other.size() - a));
          }
        }
        break;
      case 5:
        if (!s.empty()) {
          const std::size_t a = pos % s.size();
          const std::size_t n = 1 + rng() % std::min<std::size_t>(32, s.size() - a);
          // Repeats a run of up to 32 bytes in place: "abcd" with a = 1 and n = 2 becomes
          // "abcbcd".
          s.insert(a, s.substr(a, n));
        }
        break;
    }
  }
  // Cut only after the last edit, so the string may pass max_len in between.
  if (s.size() > max_len) s.resize(max_len);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  std::size_t max_len = 4096;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    // The offsets skip the flag's own text, 6 characters for -runs= and 9 for -max_len=. A value
    // that is no number reads as 0, so -runs=x only replays the corpus.
    if (a.starts_with("-runs=")) runs = std::strtol(argv[i] + 6, nullptr, 10);
    else if (a.starts_with("-max_len=")) max_len = std::strtoul(argv[i] + 9, nullptr, 10);
    else if (a.starts_with("-seed=")) seed = std::strtoull(argv[i] + 6, nullptr, 10);
    else if (a.starts_with("-")) continue;  // libFuzzer flags this driver does not know
    else {
      std::error_code ec;
      std::vector<std::filesystem::path> files;
      if (std::filesystem::is_directory(a, ec)) {
        // Lists one level of the folder, without descending.
        for (const auto& e : std::filesystem::directory_iterator(a, ec)) files.push_back(e.path());
      } else {
        files.emplace_back(a);
      }
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  // Seeds run first, unchanged and at full length, whatever max_len says.
  for (const auto& c : corpus) Run(c);
  // An empty seed keeps the modulus below from being zero and gives Mutate something to grow.
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    std::string input = Mutate(corpus[rng() % corpus.size()], corpus, rng, max_len);
    Run(input);
    // Keep some mutants as new seeds so inputs grow in structure, bounded in number.
    if (corpus.size() < 512 && rng() % 64 == 0) corpus.push_back(std::move(input));
  }
  // The seed count includes the mutants kept along the way.
  std::printf("fuzz: %ld runs over %zu seeds, no crash\n", runs, corpus.size());
  return 0;
}
