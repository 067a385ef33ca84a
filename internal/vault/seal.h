// The cipher layer of the vault: AES-256-GCM seals (nonce, ciphertext, tag) and the Base64
// forms of the envelope and of master keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::vault {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A 12-byte random nonce, then the ciphertext of plaintext under key and aad, then the tag.
base::Result<std::string> Seal(std::string_view key, std::string_view plaintext, std::string_view aad);
// Opens a seal; ErrDecryptFailed() itself when it is too short or does not authenticate.
base::Result<std::string> OpenSealed(std::string_view key, std::string_view sealed, std::string_view aad);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Go's encoding/base64 decoders (line breaks skipped, unused trailing bits ignored): the
// standard or URL-safe alphabet, with padding required or refused. nullopt for corrupt input.
std::optional<std::string> Base64Decode(std::string_view text, bool url_safe, bool padded);

// Wipes a key copy that is going out of scope.
struct Wipe {
  std::string& s;
  ~Wipe();
};

// "<code>: <detail>", wrapping the sentinel and carrying its code.
base::Error Built(const base::Error& sentinel, std::string_view detail);

}  // namespace molvek::vault
