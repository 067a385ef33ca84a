// Both expression parsers over arbitrary text: no crash or undefined behaviour, and every
// candidate is a non-empty span of the text whose body is exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/temporal/entities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molvek::temporal;
  if (size == 0) return 0;
  // The first byte picks the reference's hour and offset, so clocks meet every side of it.
  const int hour = data[0] % 24;
  const auto offset = std::chrono::minutes(15 * (static_cast<int>(data[0]) - 128) / 4);
  const Instant ref = Instant::FromCivil(2024, 2, 29, hour, 30, 0, 0, offset).value();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const timeEntity& e : parseTimeEntities(text, ref, TemporalLanguage::ZhHant)) {
    if (e.start >= e.end || e.end > text.size() || text.substr(e.start, e.end - e.start) != e.body) std::abort();
  }
  return 0;
}
