// SHA-256 of a text, computed without starting OpenSSL's providers.
//
//   const base::Sha256Digest d = base::Sha256("text");
//
// The digest functions of OpenSSL's EVP layer set the library up on first use (its settings
// file, its providers and their algorithm tables), which leaves over 1.5 MiB of its code
// resident in a process that only wanted a digest: the redaction of every model request keys
// what it found by one. This one runs the block function alone.
#pragma once

#include <array>
#include <string_view>

namespace molvek::base {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

}  // namespace molvek::base
