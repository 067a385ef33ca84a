// The streamed restoration gives what restoring the whole reply at once gives, wherever the
// deltas are cut; and the JSON mapping never breaks a JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json_reader.h"
#include "internal/piiredact/redactor.h"
#include "internal/piiredact/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molvek::piiredact;
  if (size == 0) return 0;
  const unsigned step = 1 + data[0] % 13;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Redactor r = New(ModePseudonymize);
  const std::string redacted = r.RedactText(text);
  const std::string whole = r.RestoreText(redacted);
  textRestorer tr = newTextRestorer(r);
  std::string streamed;
  for (std::size_t at = 0; at < redacted.size(); at += step) {
    streamed += tr.push(std::string_view(redacted).substr(at, step));
  }
  streamed += tr.flush();
  if (streamed != whole) std::abort();

  const std::string mapped = mapJSONStrings(text, [&](std::string_view s) { return r.RedactText(s); });
  if (mapped != text && !molvek::base::ValidJSON(mapped)) std::abort();
  return 0;
}
