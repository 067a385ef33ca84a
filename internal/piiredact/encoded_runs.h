// The standard forms a command prints a file's bytes in, read as written: runs of base64 (also
// wrapped at a fixed width, as `base64` prints them, after any prefix on their first line or
// lines before them) and of hex (`xxd -p`, `od -An -tx1 | tr -d ...`); the dumps of xxd (its own
// layout, -g, -e, -i, -b, -p -c1), hexdump (-C and its default 16-bit words), od (-c, -x, -b,
// -tx1, -tu1, its default octal words) and C's `0x..,` lists; percent escapes (`jq @uri`);
// binary digits (`basenc --base2msbf`); a column of short lines of one width, read as the line it
// was cut from (`base64 -w3`, `fold -w3`); letters spaced by blanks (`sed 's/./& /g'`); and
// UTF-16 or UTF-32 text, as `iconv` writes it. What they hold, also gzip-compressed, in UTF-16
// or UTF-32, or encoded once more, is read by the one secret table and for private key
// material (key_material.h). A run whose bytes hold a secret is a secret whole.
//
//   EncodedSecretRuns("U0VDUkVUPWh1bnRlcjIy\n")  -> one run: the base64 of "SECRET=hunter22"
//
// The work is bounded: past kEncodedMaxBytes of decoded bytes in one call, later runs are not read.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace molvek::piiredact {

inline constexpr std::size_t kEncodedMaxBytes = 4 << 20;

// The runs of text, as [start, end) byte offsets in text order, not overlapping, whose decoded
// bytes hold a secret of the table or are key material.
std::vector<std::pair<std::size_t, std::size_t>> EncodedSecretRuns(std::string_view text);

}  // namespace molvek::piiredact
