// The hashes that name checkpoint folders and saved copies. They must stay bit for bit what
// earlier releases wrote, or the folders of a workspace would no longer be found.
//
//   workspaceHash("/Users/a/proj")             "c2b74cead5f07f8f"   (always 16 digits)
//   pathHash("/Users/a/proj/README.md")        "781ed3e1ebe11083"   (any letter case)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace molvek::backup {

// SipHash-1-3 with both key words zero.
std::uint64_t siphash13(std::string_view data);

// The kept components of a slash-separated path run together, then the 8 little-endian bytes
// of a length checksum: repeated slashes and "." components after a slash do not change it.
std::string legacyPathBytes(std::string_view path);

// 16 lower-case hexadecimal digits, leading zeros kept.
std::string hex16(std::uint64_t v);
// Lower-case hexadecimal digits without leading zeros ("0" for zero).
std::string hex(std::uint64_t v);

// The folder name of a workspace: hex16 of siphash13 over legacyPathBytes.
std::string workspaceHash(std::string_view path);
// The saved-copy name of a file: hex of siphash13 over the lower-cased path and a 0xFF byte.
std::string pathHash(std::string_view path);

}  // namespace molvek::backup
