/*
 * Builds the signature header value: the decimal expiry goes into the signed message and, in
 * clear, before the digest, so a verifier holding the key can rebuild the message from the header
 * and the body.
 */
#include "internal/tools/orvy_sandbox.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace molvek::tools {

std::string orvySign(std::string_view body, std::string_view key, std::uint64_t expiry_ms) {
  const std::string expiry = std::to_string(expiry_ms);
  std::string message;
  message.reserve(expiry.size() + 1 + body.size());
  message += expiry;
  message += '\n';
  message += body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = expiry;
  out += '.';
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: 0x4f gives "4f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace molvek::tools
