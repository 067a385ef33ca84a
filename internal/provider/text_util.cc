/*
 * Lowers A to Z byte by byte; UTF-8 bytes of other letters stay unchanged.
 */
#include "internal/provider/text_util.h"

namespace molvek::provider {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace molvek::provider
