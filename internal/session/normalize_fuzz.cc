// The message validator on arbitrary input: it must never crash, and what it accepts must be
// accepted again unchanged (the normalised form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/session/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool dehydrate : {true, false}) {
    auto once = molvek::session::ValidateAndNormalizeMessage(in, dehydrate);
    if (!once) continue;
    auto twice = molvek::session::ValidateAndNormalizeMessage(*once, dehydrate);
    if (!twice || *twice != *once) std::abort();
  }
  return 0;
}
