// Parses arbitrary bytes; whatever parses must write out (compact and indented) as valid JSON
// that parses back to one tree. Every other entry point must take arbitrary text too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json_reader.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/number.h"
#include "internal/legacycodec/value.h"
#include "internal/legacycodec/write.h"

namespace lc = molvek::legacycodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)lc::ParseObject(in);
  (void)lc::LegacyDebugStr(in);
  (void)lc::NumberString(in.substr(0, 400));
  auto v = lc::Parse(in);
  if (!v) return 0;
  const std::string compact = lc::ToString(*v);
  const std::string pretty = lc::ToStringPretty(*v);
  if (!molvek::base::ValidJSON(compact) || !molvek::base::ValidJSON(pretty)) std::abort();
  auto a = lc::Parse(compact);
  auto b = lc::Parse(pretty);
  if (!a || !b || !(*a == *b)) std::abort();
  (void)lc::Unexpected(*v);
  std::string s;
  bool flag = false;
  std::uint64_t u = 0;
  (void)lc::DecodeStruct(*v, "struct Fuzz", true,
                         {lc::Required("a", lc::String(s)), lc::Option("b", lc::Bool(flag)),
                          lc::Option("c", lc::Uint(u, "u32", lc::kU32Max))});
  (void)lc::DecodeVariant(*v, {"a", "b"});
  return 0;
}
