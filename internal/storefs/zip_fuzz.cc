// Bytes as a zip archive to unpack (skill and plugin packages come as such): the reader never
// crashes and writes nothing outside its destination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/storefs/storefs.h"
#include "internal/testutil/fuzz/archive_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static molvek::testutil::fuzz::ArchiveScratch scratch;
  scratch.Run(std::string_view(reinterpret_cast<const char*>(data), size),
              [](const std::string& input, const std::string& dest) { (void)molvek::storefs::ExtractZip(input, dest); });
  return 0;
}
