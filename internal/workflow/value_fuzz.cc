// Arbitrary bytes through parseValue: it accepts exactly what boost::json accepts (the same
// RFC 8259 grammar; boost refuses lone surrogate escapes that this parser turns into U+FFFD,
// and nesting is capped here), and what it accepts writes a canonical text that parses back to
// the same text.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/testutil/fuzz/boost_json_oracle.h"
#include "internal/workflow/value.h"

[[noreturn]] static void Die(const char* why, std::string_view text) {
  std::fprintf(stderr, "%s: [%.*s]\n", why, static_cast<int>(text.size()), text.data());
  std::abort();
}

namespace fz = molvek::testutil::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = molvek::workflow::parseValue(in);
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 500;
  opts.allow_invalid_utf8 = true;
  const boost::json::value doc = boost::json::parse(in, ec, {}, opts);
  bool compare = ec != boost::json::error::too_deep;
  if (ec && fz::RefusedOnlyByBoost(in, ec)) compare = false;
  if (!ec && !v && fz::HoldsInfinity(doc)) compare = false;  // a number past the doubles is the parser's to refuse
  if (compare && v.has_value() != !ec) Die(v ? "accepted what boost refuses" : "refused what boost accepts", in);
  if (v) {
    const std::string text = molvek::workflow::toJSON(*v);
    auto again = molvek::workflow::parseValue(text);
    if (!again) Die("canonical text does not parse", text);
    if (molvek::workflow::toJSON(*again) != text) Die("canonical text is not stable", text);
  }
  return 0;
}
