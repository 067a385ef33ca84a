/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL and converts bytes to and
 * from Base64. Seal makes one string of nonce, ciphertext and tag, and OpenSealed cuts that string
 * at the same fixed offsets, so the two must change together. Both need the same key and
 * associated data, and a mismatch in either shows up only as a failed tag check. The functions
 * share no mutable state.
 */
#include "internal/vault/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/vault/vault.h"

namespace molvek::vault {

// Uses OPENSSL_cleanse because a plain memset before the memory is freed may be optimised away.
// Declare the Wipe after the string it refers to, so that it runs while the string still exists.
Wipe::~Wipe() {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

namespace {

// Frees the context on every early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A character's position is its six-bit value. The two alphabets differ only at positions 62 and
// 63.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: 'A' gives 0, '9' gives 61, and bytes outside it, '=' included, give -1. The
// cast keeps bytes above 0x7f from becoming negative indexes.
std::array<int, 256> DecodeTable(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

}  // namespace

base::Result<std::string> Seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (key.size() != kKeySize) return base::Unexpected("vault: seal: key must be 32 bytes");
  // Each seal needs a new nonce: in GCM, two messages under the same key and nonce expose each
  // other and allow forged tags.
  MOLVEK_ASSIGN_OR_RETURN(std::string nonce, base::RandomBytes(kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Unexpected("vault: seal: cipher context unavailable");
  std::string out = nonce;
  // Room for all three parts, so 5 bytes of plaintext make 12 + 5 + 16 = 33. The resize must come
  // before dst is taken, since it may move the buffer.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  int total = 0;
  // The order matters: cipher, nonce length, then key and nonce, then associated data, then
  // plaintext. Associated data goes in with a null output, and the len it sets is overwritten by
  // the plaintext call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Unexpected("vault: seal: encryption failed");
  }
  total = len;
  // GCM has no padding, so this adds no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) return base::Unexpected("vault: seal: encryption failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + total) != 1) {
    return base::Unexpected("vault: seal: encryption failed");
  }
  out.resize(kNonceSize + static_cast<std::size_t>(total) + kTagSize);
  return out;
}

base::Result<std::string> OpenSealed(std::string_view key, std::string_view sealed, std::string_view aad) {
  // The shortest valid seal is 28 bytes, a nonce and a tag around an empty plaintext. The check
  // also keeps the subtractions below from wrapping.
  if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize) return base::Unexpected(ErrDecryptFailed());
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A mutable copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Unexpected(ErrDecryptFailed());
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return base::Unexpected(ErrDecryptFailed());
  }
  int fin = 0;
  // This is where the tag is compared. Until it succeeds the bytes in out are unverified and must
  // not be returned.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) return base::Unexpected(ErrDecryptFailed());
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Wrapping with %w keeps base::Is working against the sentinel.
base::Error Built(const base::Error& sentinel, std::string_view detail) {
  return base::Errorf("%w: %s", sentinel, detail).WithCode(sentinel.Code());
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 32 bytes give 34 / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // The missing bytes count as zero bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += rest == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, bool url_safe, bool padded) {
  static const std::array<int, 256> kStdTable = DecodeTable(kStd);
  static const std::array<int, 256> kURLTable = DecodeTable(kURL);
  const auto& table = url_safe ? kURLTable : kStdTable;
  std::string chars;
  chars.reserve(text.size());
  // Line breaks are dropped before any length check, so wrapped text counts the same as unwrapped.
  for (char c : text) {
    if (c != '\r' && c != '\n') chars += c;
  }
  std::size_t data_len = chars.size();
  if (padded) {
    if (chars.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Stops after two, so a third '=' stays in the data and is refused by the table lookup.
    while (pad < 2 && data_len > 0 && chars[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
    if (pad > 0 && data_len % 4 + pad != 4) return std::nullopt;
  } else if (data_len % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  // Collects six bits per character and emits a byte once eight are there. For 43 characters that
  // is 258 bits: 32 bytes, with the last 2 bits ignored. Old bits shifted out at the top of acc
  // have already been emitted.
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = table[static_cast<unsigned char>(chars[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (!padded && data_len % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace molvek::vault
