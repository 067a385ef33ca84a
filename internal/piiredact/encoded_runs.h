// The standard encodings a command prints a file in, read as written: runs of base64 (also
// wrapped at a fixed width, as `base64` prints them, and a gzip stream inside), of hex (`xxd -p`)
// and the dumps of xxd and hexdump -C (offsets, hex groups and a column of characters), decoded
// and read by the one secret table. A run whose text holds a secret is a secret whole.
//
//   EncodedSecretRuns("U0VDUkVUPWh1bnRlcjIy\n")  -> one run: the base64 of "SECRET=hunter22"
//
// The work is bounded: past kEncodedMaxBytes of decoded text in one call, later runs are not read.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace molvek::piiredact {

inline constexpr std::size_t kEncodedMaxBytes = 4 << 20;

// The runs of text, as [start, end) byte offsets in text order, whose decoded text holds a
// secret of the table.
std::vector<std::pair<std::size_t, std::size_t>> EncodedSecretRuns(std::string_view text);

}  // namespace molvek::piiredact
