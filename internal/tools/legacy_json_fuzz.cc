// Decoding arbitrary bytes as a legacy JSON value: whatever decodes must encode, read back to
// the same text (the legacy number forms are fixed points), and survive schema checks with
// itself as the schema.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/schema_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = molvek::tools::DecodeJSONValue(input);
  if (!value) return 0;
  const std::string once = molvek::tools::LegacyJSON(*value);
  if (once.empty()) std::abort();
  auto again = molvek::tools::DecodeJSONValue(once);
  if (!again || molvek::tools::LegacyJSON(*again) != once) std::abort();
  if (molvek::tools::LegacyJSONPretty(*value).empty()) std::abort();
  if (const auto* schema = value->AsMap()) {
    (void)molvek::tools::SchemaObjectValid(*schema, *value, *schema);
  }
  return 0;
}
