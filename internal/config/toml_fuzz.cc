// Any input gives a tree or ErrTOMLParse, never a crash. A decoded record can be saved, the
// saved text reads back, and from then on reading and saving change nothing (the first save
// may normalise: trimmed values, env_vars all in one form).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/toml.h"
#include "internal/config/toml_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molvek::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parseTOMLDocument(text);
  if (!tree && !molvek::base::Is(tree.error(), ErrTOMLParse())) __builtin_trap();
  auto cfg = DecodeAppConfigTOML(text);
  if (!cfg) {
    if (!molvek::base::Is(cfg.error(), ErrTOMLParse())) __builtin_trap();
    return 0;
  }
  // What was read can always be written back: a null has no TOML form, so none can come
  // from a document, and the nesting limit of the writer is the reader's.
  auto written = EncodeAppConfigTOML(*cfg);
  if (!written) __builtin_trap();
  auto again = DecodeAppConfigTOML(*written);
  if (!again) __builtin_trap();
  auto rewritten = EncodeAppConfigTOML(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  auto third = DecodeAppConfigTOML(*rewritten);
  if (!third || !(*third == *again)) __builtin_trap();
  return 0;
}
