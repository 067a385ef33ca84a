// Media of WeCom callbacks: the AES-256-CBC decryption of encrypted items, image signatures,
// and the download (or inline decode) that stores one item under the media folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/channels/channels.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::channels::wecom {

inline constexpr std::int64_t MaxInboundAttachmentBytes = 20971520;
inline constexpr std::chrono::seconds defaultMediaTimeout{30};
inline constexpr std::size_t pkcs7BlockSize = 32;
inline constexpr int kMediaMaxRedirects = 5;

const base::Error& ErrInvalidAESKey();      // "wecom: invalid AES key"
const base::Error& ErrInvalidCiphertext();  // "wecom: invalid ciphertext length"
const base::Error& ErrInvalidPadding();     // "wecom: invalid PKCS#7 padding"

// The 32 key bytes of a base64 key (padded when its length is a multiple of 4, else raw).
base::Result<std::string> decodeAESKey(std::string_view key);
// AES-256-CBC with the key's first 16 bytes as IV, then PKCS#7 with a 32-byte block.
base::Result<std::string> DecryptMedia(std::string_view data, std::string_view key);
bool HasImageSignature(std::string_view data);
// PNG, JPEG, GIF or WebP by signature; "image/jpeg" for anything else.
std::string DetectImageMIME(std::string_view data);

// Every download goes through the outbound URL guard and a guarded client; a given client
// is one made with NewSSRFSafeHTTPClient (a test's resolver and dialer live in it).
using MediaHTTPClient = std::shared_ptr<tools::SSRFSafeHTTPClient>;

struct mediaFetchOptions {
  std::string URL;
  std::string Base64Data;  // takes precedence over URL
  std::string AESKey;
  std::string Kind;
  std::string Filename;
  std::string MediaDir;
  std::string SessionID;
  std::int64_t MaxBytes = 0;              // zero or less: MaxInboundAttachmentBytes
  std::chrono::nanoseconds Timeout{0};   // zero or less: defaultMediaTimeout
  MediaHTTPClient HTTPClient;             // none: a new guarded client per download
};

base::Result<MediaAttachment> fetchAndSaveMedia(const base::Context& ctx, mediaFetchOptions opts);

// The "filename" parameter of a Content-Disposition value, RFC 2231 forms decoded; empty
// when the value does not parse or has none.
std::string dispositionFilename(std::string_view header);
// A MIME type for a file name's extension among the common ones; empty when unknown.
std::string mimeTypeByExtension(std::string_view filename);

}  // namespace molvek::channels::wecom
