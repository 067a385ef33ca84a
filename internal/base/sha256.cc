#include "internal/base/sha256.h"

#include <openssl/sha.h>

namespace molvek::base {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256_CTX ctx;
  // The low-level digest calls are the ones that need no provider; OpenSSL 3 marks them
  // deprecated in favour of the EVP layer, whose set-up is what this avoids.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
#pragma GCC diagnostic pop
  return out;
}

}  // namespace molvek::base
