// Any text, written on in compact form as it is read, gives what the tree gives: Marshal of
// Parse's value, or Parse's error at the same place; within a limit the same form, past it its
// exact size and no text. The first byte picks lone-surrogate replacement and the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/writer.h"

namespace lj = molvek::legacyjson;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool lone = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  lj::Value v;
  const lj::ErrorPtr want = lone ? lj::ParseReplacingLoneSurrogates(text, &v) : lj::Parse(text, &v);
  lj::Compact got;
  const lj::ErrorPtr err = lj::Reencode(text, 0, &got, lone);
  if (static_cast<bool>(want) != static_cast<bool>(err)) std::abort();
  if (want) {
    if (want->Text() != err->Text() || !got.text.empty()) std::abort();
    return 0;
  }
  const std::string form = lj::Marshal(v);
  if (got.text != form || got.size != form.size() || got.over) std::abort();
  const std::size_t limit = 1 + (data[0] >> 1) * form.size() / 96;
  lj::Compact cut;
  if (lj::Reencode(text, limit, &cut, lone)) std::abort();
  if (cut.size != form.size() || cut.over != (form.size() > limit)) std::abort();
  if (cut.over ? !cut.text.empty() : cut.text != form) std::abort();
  return 0;
}
