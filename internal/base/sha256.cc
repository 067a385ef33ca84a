// The low-level digest calls are the ones that need no provider; OpenSSL 3 marks them deprecated
// in favour of the EVP layer, whose set-up is what this avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/base/sha256.h"

#include <openssl/sha.h>

namespace molvek::base {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace molvek::base
