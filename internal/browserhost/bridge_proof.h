// How the host and the bridge show each other that they hold the bridge's token without sending
// it: each side answers the client's WebSocket key with an HMAC keyed by the token, bound to the
// port the host dialled and to the nonce of the listener that wrote the host configuration (the
// "nonce" parameter of its bridgeUrl). A proof is good for one listener only, and that listener
// takes each key once, so a server on a freed port learns nothing it could replay or relay, not
// even after the bridge listens on that port again.
//
//   request:  X-Molvek-Host-Proof:   BridgeProof(token, "host", key, port, nonce)
//   101:      X-Molvek-Bridge-Proof: BridgeProof(token, "bridge", key, port, nonce)
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace molvek::browserhost {

inline constexpr std::string_view kHostProofHeader = "X-Molvek-Host-Proof";
inline constexpr std::string_view kBridgeProofHeader = "X-Molvek-Bridge-Proof";
// The query parameter of the configured bridgeUrl that carries the listener's nonce.
inline constexpr std::string_view kNonceParam = "nonce";

// Unpadded URL-safe base64 of HMAC-SHA256(token, role ":" key ":" port ":" nonce).
inline std::string BridgeProof(std::string_view token, std::string_view role, std::string_view key, int port,
                               std::string_view nonce) {
  const std::string msg =
      std::string(role) + ":" + std::string(key) + ":" + std::to_string(port) + ":" + std::string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), mac, &mac_len) == nullptr) {
    return {};
  }
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Equal in time that does not depend on where they differ; an empty proof never matches.
inline bool ProofMatches(std::string_view given, std::string_view want) {
  return !given.empty() && !want.empty() && given.size() == want.size() &&
         CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
}

}  // namespace molvek::browserhost
