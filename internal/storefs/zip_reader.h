// Reads the entries of a zip archive, from a file or from memory, without unpacking it: each
// entry's stored name, the host system of the version-made-by field, the external attributes,
// the declared sizes and its data, CRC-checked and read only up to a caller's cap.
//
//   auto zip = ZipReader::OpenFile(path);                 // or OpenMemory(bytes)
//   for (const auto& e : zip->Entries()) ...              // e.MadeByOS, e.UnixMode(), e.Size
//   auto data = zip->Read(e, 1 << 20);                    // past the cap: ErrSizeLimit
//   zip->ReadTo(e, cap, [&](std::string_view chunk) { return out.WriteAll(chunk); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::storefs {

inline constexpr std::uint8_t kZipOpsysUnix = 3;

struct ZipEntry {
  std::uint64_t Index = 0;
  std::string Name;  // as stored, not cleaned
  std::uint8_t MadeByOS = 0;
  std::uint32_t ExternalAttributes = 0;
  std::uint64_t Size = 0;            // declared uncompressed size
  std::uint64_t CompressedSize = 0;  // declared compressed size
  std::uint32_t CRC = 0;
  std::uint16_t Method = 0;
  bool Encrypted = false;
  bool IsDir() const { return Name.ends_with('/'); }
  // The Unix mode in the upper half of the external attributes, 0 when not made on Unix.
  std::uint32_t UnixMode() const { return MadeByOS == kZipOpsysUnix ? ExternalAttributes >> 16 : 0; }
  bool IsSymlink() const { return (UnixMode() & 0170000) == 0120000; }
  // The file type bits (S_IFMT) by the system that made the entry: the Unix mode's of Unix and
  // macOS, S_IFDIR for the folder bit of MS-DOS, NTFS and VFAT, 0 when the maker gives none.
  std::uint32_t TypeBits() const;
};

// The cause a read's failure wraps when the entry inflates to more than its declared size.
const base::Error& ErrLargerThanDeclared();

class ZipReader {
 public:
  // Failures wrap nothing: callers mark them with ErrInvalidArchive as their contract says.
  // Opening checks the whole central directory: its stored names (a NUL in one kept) must be
  // libzip's, and no two entries' local headers and data may share a byte of the archive.
  static base::Result<ZipReader> OpenFile(std::string_view path);
  static base::Result<ZipReader> OpenMemory(std::string data);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& Entries() const;
  // The entry's data: at most max_bytes (more fails with a cause of base::ErrSizeLimit()),
  // and data whose CRC or length differs from the entry's header fails (libzip itself would
  // inflate past a forged size; more than declared has the cause ErrLargerThanDeclared()).
  base::Result<std::string> Read(const ZipEntry& entry, std::size_t max_bytes) const;
  // The same data handed to sink chunk by chunk as it is inflated, each chunk checked against
  // the cap and the declared size before sink sees it; a sink failure ends the read with it.
  // The CRC and a short length are known only at the end: a failure then follows chunks that
  // sink has already taken.
  base::Status ReadTo(const ZipEntry& entry, std::size_t max_bytes,
                      const std::function<base::Status(std::string_view chunk)>& sink) const;

 public:
  struct Impl;  // the libzip handle, defined in the .cc

 private:
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvek::storefs
