// Bytes as a release archive (gzip-compressed tar): the reader never crashes and writes
// nothing but its one destination file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/selfupdate/manager.h"
#include "internal/testutil/fuzz/archive_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static molvek::testutil::fuzz::ArchiveScratch scratch;
  scratch.Run(std::string_view(reinterpret_cast<const char*>(data), size),
              [](const std::string& input, const std::string& dest) {
                (void)molvek::selfupdate::extractBinaryFromTarGz(input, dest);
              });
  return 0;
}
