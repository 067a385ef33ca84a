// Arbitrary bytes through the strict reader and through boost::json: both accept or both refuse
// (boost takes the same grammar, and neither allows comments or trailing commas), and what both
// accept is the same document, where boost reads it exactly. Strings of every byte class around the reader's block size are
// what the mutations of the corpus reach most.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json_reader.h"
#include "internal/testutil/fuzz/boost_json_oracle.h"

// The driver keeps no crashing input: say what differed and on which text.
[[noreturn]] static void Die(const std::string& why, const std::string& text) {
  std::fprintf(stderr, "%s: [%s]\n", why.c_str(), text.c_str());
  std::abort();
}

namespace fz = molvek::testutil::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes as one string literal too, so that most inputs exercise string scanning.
  for (const std::string& text : {std::string(in), "\"" + std::string(in) + "\""}) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    opts.allow_invalid_utf8 = true;
    const boost::json::value want = boost::json::parse(text, ec, {}, opts);
    const bool ours = molvek::base::ValidJSON(text);
    if (ec && fz::RefusedOnlyByBoost(text, ec)) continue;
    if (fz::HasLoneSurrogateEscape(text)) continue;
    if (ours != !ec) Die(ours ? "ours only" : "boost only", text);
    if (!ours) continue;
    auto got = molvek::base::ParseJSON(text);
    if (!got) {
      if (fz::HoldsInfinity(want)) continue;  // a number past the doubles, refused as Go does
      Die("parse", text);
    }
    // The bound holds for every shape: a parse needs its peak to the byte and is refused under it,
    // never holding more than its bound.
    molvek::base::JsonParseStats free_stats, at_stats, under_stats;
    if (!molvek::base::ParseJSON(text, SIZE_MAX, &free_stats)) Die("parse without a bound", text);
    if (!molvek::base::ParseJSON(text, free_stats.peak, &at_stats) || at_stats.peak != free_stats.peak) {
      Die("parse at its peak", text);
    }
    if (free_stats.peak > 1 && (molvek::base::ParseJSON(text, free_stats.peak - 1, &under_stats) ||
                                under_stats.peak > free_stats.peak - 1)) {
      Die("parse under its peak", text);
    }
    // The reader turns invalid UTF-8 into U+FFFD where boost keeps the bytes: compare only
    // documents without bytes above 0x7F.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii && !fz::SameDocument(*got, want)) {
      Die("differ: " + boost::json::serialize(*got) + " against " + boost::json::serialize(want), text);
    }
  }
  return 0;
}
