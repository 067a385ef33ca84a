// A generated key for an unpacked test extension. Chromium derives the extension's id from its
// manifest's key: the first 16 bytes of the SHA-256 of the public key, each hex digit written as
// a to p. So a test knows the id its native-messaging manifest must allow.
#pragma once

#include <openssl/sha.h>

#include <optional>
#include <string>

#include "internal/base/file.h"
#include "internal/base/process.h"

namespace molvek::browserhost::testing {

struct TestExtensionKey {
  std::string id;
  std::string publicKeyBase64;  // the manifest's "key"
};

// Writes key.pem, pub.der and pub.b64 into dir.
inline std::optional<TestExtensionKey> MakeTestExtensionKey(const std::string& dir) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c",
            "cd '" + dir + "' && openssl genrsa -out key.pem 2048 2>/dev/null && "
            "openssl rsa -in key.pem -pubout -outform DER -out pub.der 2>/dev/null && "
            "openssl base64 -A -in pub.der -out pub.b64"};
  auto run = base::RunCommand(base::Background(), o, 1 << 16);
  if (!run || run->status.code != 0) return std::nullopt;
  auto der = base::ReadFile(dir + "/pub.der", 1 << 16);
  auto b64 = base::ReadFile(dir + "/pub.b64", 1 << 16);
  if (!der || !b64) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest);
  TestExtensionKey key{.publicKeyBase64 = std::move(*b64)};
  for (int i = 0; i < 16; ++i) {
    key.id += static_cast<char>('a' + (digest[i] >> 4));
    key.id += static_cast<char>('a' + (digest[i] & 15));
  }
  return key;
}

}  // namespace molvek::browserhost::testing
