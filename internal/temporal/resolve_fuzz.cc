// The resolver over arbitrary text and every language: no crash or undefined behaviour, the
// record is consistent (a target only when matched, a scope only when matched) and encodes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/temporal/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molvek::temporal;
  if (size == 0) return 0;
  // The first byte picks the reference's hour, offset and language.
  const int hour = data[0] % 24;
  const auto offset = std::chrono::hours(static_cast<int>(data[0] % 27) - 12);
  constexpr TemporalLanguage kLanguages[] = {TemporalLanguage::Unknown, TemporalLanguage::En, TemporalLanguage::ZhHans,
                                             TemporalLanguage::ZhHant};
  const Instant ref = Instant::FromCivil(2024, 12, 31, hour, 30, 0, 0, offset).value();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const TemporalResolution r = ResolveTemporal(text, ref, "Etc/Test", {.LocaleHint = kLanguages[(data[0] >> 5) % 4]});
  const bool unsupported = r.Scope == TemporalScope::Unsupported;
  if (r.Matched == unsupported || r.Matched != r.Kind.has_value() || r.Matched != r.TargetDate.has_value() ||
      r.Matched != r.MatchedExpression.has_value() || r.TargetTime.has_value() != r.TargetTimeIsAuthoritative ||
      r.CalendarComputeMetadata.has_value() != (r.Scope == TemporalScope::CalendarCompute)) {
    std::abort();
  }
  if (!molvek::base::ToJSON(r)) std::abort();
  return 0;
}
