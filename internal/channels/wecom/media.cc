/*
 * Turns a media reference into a saved attachment. fetchAndSaveMedia takes inline base64 or
 * downloads from a URL, decrypts the bytes if a key is given, settles the MIME type and hands the
 * result to SaveMediaBytes. The size limit applies to the bytes before decryption, and decryption
 * comes before type detection, because an image signature shows only in the plain bytes. Download
 * also supplies a type and a fallback file name from the response, with dispositionFilename
 * parsing Content-Disposition.
 */
#include "internal/channels/wecom/media.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/vault/seal.h"

namespace molvek::channels::wecom {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// substr clamps to the length of the data, so data shorter than the prefix compares unequal and
// nothing is read past its end.
bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// The signatures here contain no zero byte. A literal passed as a string_view this way would be
// cut at the first one.
bool IsPNG(std::string_view d) { return StartsWith(d, "\x89PNG\r\n\x1a\n"); }
bool IsJPEG(std::string_view d) { return StartsWith(d, "\xff\xd8\xff"); }
bool IsGIF(std::string_view d) { return StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a"); }
// Bytes 4 to 7 hold the RIFF size and are skipped. The length test has to come first, since
// substr(8, 4) throws on data shorter than 8 bytes.
bool IsWebP(std::string_view d) { return d.size() >= 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "WEBP"; }

base::Error Blocked(std::string url, std::string reason) {
  return tools::SSRFBlockedError(std::move(url), "", "", std::move(reason)).ToError();
}

// RFC 2616 token characters.
bool TokenChar(char c) {
  // char may be signed. The cast keeps bytes from 0x80 up large, so they are refused along with
  // DEL and the control characters.
  const auto u = static_cast<unsigned char>(c);
  if (u <= ' ' || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
}

// Returns a view into the caller's text and moves s past it; without a token character in front,
// the result is empty and s stays. The characters *, ' and % count as token characters, so
// filename* and UTF-8''a%20b are each taken whole.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string with backslash escapes; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  // The closing quote is missing; s has not been moved.
  return std::nullopt;
}

// charset'language'percent-encoded, for the charsets a file name comes in.
std::optional<std::string> Decode2231(std::string_view v) {
  // UTF-8'en'a%20b is split at its two quotes: the language between them is ignored and the rest
  // decodes to "a b". Other charsets are refused, as the decoded bytes are passed on without
  // conversion.
  const std::size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string charset = base::ToLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto decoded = base::PathUnescape(v.substr(b + 1));
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Types of the usual document, archive, audio and video files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kTypesByExtension{{
    {".7z", "application/x-7z-compressed"}, {".aac", "audio/aac"}, {".amr", "audio/amr"},
    {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"}, {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"}, {".gz", "application/gzip"}, {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
    {".json", "application/json"}, {".m4a", "audio/mp4"}, {".md", "text/markdown; charset=utf-8"},
    {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"}, {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"}, {".png", "image/png"}, {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"}, {".silk", "audio/silk"}, {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"}, {".txt", "text/plain; charset=utf-8"}, {".wav", "audio/wav"},
    {".webp", "image/webp"}, {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"}, {".zip", "application/zip"},
}};

base::Result<std::string> DecodeInline(std::string_view text) {
  // Accepts a data URL as well as bare base64. Everything up to the first comma is dropped, and
  // the media type named there is not used.
  if (base::ToLower(text.substr(0, 5)) == "data:") {
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  }
  // The padded form is tried first; the second call covers text whose padding was left off.
  if (auto padded = vault::Base64Decode(text, false, true)) return std::move(*padded);
  if (auto raw = vault::Base64Decode(text, false, false)) return std::move(*raw);
  return base::Unexpected(base::Errorf("decode base64 media: %w", base::Error("illegal base64 data")));
}

// The last element of the URL's decoded path, trailing slashes stripped.
std::string LastPathElement(const boost::urls::url_view& u) {
  // path() is already percent-decoded, so an encoded slash separates elements too. "/a/b.pdf/"
  // gives "b.pdf" and "/" gives empty text.
  std::string path = u.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// data is as received, so still encrypted if the media has a key. mime has its parameters removed,
// and filename stays empty when the caller named the file.
struct Downloaded {
  std::string data;
  std::string mime;
  std::string filename;
};

// Needs max_bytes above zero and parsed to be a view of o.URL; fetchAndSaveMedia sees to both. The
// outbound check on the URL comes before a client is chosen or a request made.
base::Result<Downloaded> Download(const base::Context& ctx, const mediaFetchOptions& o,
                                  const boost::urls::url_view& parsed, std::int64_t max_bytes) {
  MOLVEK_RETURN_IF_ERROR(tools::ValidateOutboundURL(o.URL));
  MediaHTTPClient client = o.HTTPClient;
  if (!client) client = tools::NewSSRFSafeHTTPClient({.MaxRedirects = kMediaMaxRedirects});
  const auto timeout = o.Timeout > std::chrono::nanoseconds::zero() ? o.Timeout : defaultMediaTimeout;
  auto [dl_ctx, cancel] = base::WithTimeout(ctx, timeout);
  // Declared before resp, so on return the stream is destroyed first and the context is cancelled
  // after it.
  base::ScopeExit release(cancel);

  base::HttpRequest req("GET", o.URL);
  req.options.max_body_bytes = 0;  // bounded below, by reading at most max_bytes + 1
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> resp, client->Open(dl_ctx, std::move(req)));
  if (resp->status() < 200 || resp->status() > 299) {
    return base::Unexpected(base::Errorf("download media HTTP %d", resp->status()));
  }
  const std::string_view length = base::TrimSpace(resp->headers().Get("Content-Length"));
  // An announced length above the limit ends the download before the body is read. A header that
  // does not parse as a whole number is ignored, and the bounded read below decides.
  std::int64_t announced = 0;
  if (!length.empty()) {
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (ec == std::errc() && end == length.data() + length.size() && announced > max_bytes) {
      return base::Unexpected(
          base::Errorf("remote media exceeds limit: %d > %d bytes", announced, max_bytes));
    }
  }
  Downloaded out;
  // The extra byte tells a body of exactly max_bytes from a longer one. With a limit of 10, ten
  // bytes pass, while eleven are refused without reading further.
  MOLVEK_RETURN_IF_ERROR(resp->ReadAtMost(static_cast<std::size_t>(max_bytes) + 1, out.data));
  if (static_cast<std::int64_t>(out.data.size()) > max_bytes) {
    return base::Unexpected(base::Errorf("remote media exceeds limit: > %d bytes", max_bytes));
  }
  const std::string_view type = resp->headers().Get("Content-Type");
  // Cuts parameters off, so "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // find returns npos and the whole value is kept.
  out.mime = Trimmed(type.substr(0, type.find(';')));
  // The caller's name wins, then Content-Disposition, then the last path element of the requested
  // URL.
  if (o.Filename.empty()) out.filename = dispositionFilename(resp->headers().Get("Content-Disposition"));
  if (o.Filename.empty() && out.filename.empty()) out.filename = LastPathElement(parsed);
  return out;
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid.
// decodeAESKey wraps it with %w to add the detail.
const base::Error& ErrInvalidAESKey() {
  static const base::Error e("wecom: invalid AES key");
  return e;
}
const base::Error& ErrInvalidCiphertext() {
  static const base::Error e("wecom: invalid ciphertext length");
  return e;
}
const base::Error& ErrInvalidPadding() {
  static const base::Error e("wecom: invalid PKCS#7 padding");
  return e;
}

// Returns the raw key bytes, not text. Surrounding white space in key_text is ignored.
base::Result<std::string> decodeAESKey(std::string_view key_text) {
  const std::string_view key = base::TrimSpace(key_text);
  if (key.empty()) return base::Unexpected(base::Errorf("%w: empty key", ErrInvalidAESKey()));
  // A length divisible by 4 selects the padded form. A 32-byte key takes 44 characters with its =
  // sign and 43 without, and 43 % 4 is 3, so both spellings are accepted.
  auto bytes = vault::Base64Decode(key, false, key.size() % 4 == 0);
  if (!bytes) return base::Unexpected(base::Errorf("%w: base64 decode: %v", ErrInvalidAESKey(), "illegal base64 data"));
  // OpenSSL receives the key as a bare pointer and reads 32 bytes for AES-256, so a shorter key
  // must not get through.
  if (bytes->size() != 32) {
    return base::Unexpected(base::Errorf("%w: expected 32 bytes, got %d", ErrInvalidAESKey(), bytes->size()));
  }
  return std::move(*bytes);
}

base::Result<std::string> DecryptMedia(std::string_view data, std::string_view key_text) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string key, decodeAESKey(key_text));
  // CBC handles whole 16-byte blocks. Refusing empty data also keeps plain.back() below valid.
  if (data.empty() || data.size() % 16 != 0) {
    return base::Unexpected(base::Errorf("%w: got %d bytes", ErrInvalidCiphertext(), data.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string plain(data.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0, tail = 0;
  // k serves as both key and IV. CBC takes a 16-byte IV, so the IV is the first half of the key.
  // OpenSSL's own padding handling is turned off, which leaves the padding in plain for the checks
  // below.
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), out, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), out + n, &tail) != 1) {
    return base::Unexpected("wecom: AES decryption failed");
  }
  // The last byte gives the padding length, and that many bytes at the end must all equal it. With
  // 48 bytes ending in 5, offsets 43 to 47 are compared and 43 bytes remain. A wrong key usually
  // shows up here, as the cipher calls succeed with it.
  const std::size_t pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > pkcs7BlockSize || pad > plain.size()) {
    return base::Unexpected(base::Errorf("%w: pad length %d out of range", ErrInvalidPadding(), pad));
  }
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) {
      return base::Unexpected(base::Errorf("%w: inconsistent padding byte at offset %d", ErrInvalidPadding(), i));
    }
  }
  plain.resize(plain.size() - pad);
  return plain;
}

bool HasImageSignature(std::string_view d) { return IsPNG(d) || IsJPEG(d) || IsGIF(d) || IsWebP(d); }

// Data without a known signature is reported as image/jpeg. To learn whether the bytes were
// recognised, ask HasImageSignature.
std::string DetectImageMIME(std::string_view d) {
  if (IsPNG(d)) return "image/png";
  if (IsJPEG(d)) return "image/jpeg";
  if (IsGIF(d)) return "image/gif";
  if (IsWebP(d)) return "image/webp";
  return "image/jpeg";
}

// Collects the parameters after the disposition type, then picks a name: filename* first, else the
// numbered pieces, else the plain filename. Broken syntax gives empty text, even if a filename was
// read before the bad spot. The type itself must be present, but its value is not compared.
std::string dispositionFilename(std::string_view header) {
  std::string_view s = header;
  SkipSpace(s);
  if (ConsumeToken(s).empty()) return {};
  std::optional<std::string> simple, extended;
  std::map<int, std::pair<std::string, bool>> pieces;  // continuation index -> (value, extended)
  std::map<std::string, bool> seen;
  for (;;) {
    SkipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return {};
    s.remove_prefix(1);
    SkipSpace(s);
    // A semicolon at the very end is accepted.
    if (s.empty()) break;
    // Lower-cased before the duplicate check, so Filename and filename count as the same
    // parameter.
    const std::string key = base::ToLower(ConsumeToken(s));
    if (key.empty()) return {};
    SkipSpace(s);
    if (s.empty() || s.front() != '=') return {};
    s.remove_prefix(1);
    SkipSpace(s);
    auto value = ConsumeValue(s);
    if (!value) return {};
    if (!seen.emplace(key, true).second) return {};  // a repeated parameter makes the header invalid
    if (key == "filename") {
      simple = std::move(*value);
    } else if (key == "filename*") {
      extended = std::move(*value);
    } else if (key.starts_with("filename*")) {
      // 9 is the length of "filename*". The rest is the piece number, where a closing * marks a
      // percent-encoded piece: filename*1* gives number 1 and ext true.
      std::string_view idx = std::string_view(key).substr(9);
      const bool ext = idx.ends_with('*');
      if (ext) idx.remove_suffix(1);
      int n = 0;
      auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), n);
      // A number that does not parse whole or has a leading zero, such as 01, drops that piece
      // without failing the header.
      if (ec != std::errc() || end != idx.data() + idx.size() || idx.empty() || (idx.size() > 1 && idx[0] == '0')) {
        continue;
      }
      pieces[n] = {std::move(*value), ext};
    }
  }
  // If filename* cannot be decoded, the plain filename is used and the numbered pieces are not
  // considered.
  if (extended) {
    if (auto dec = Decode2231(*extended)) return Trimmed(*dec);
  } else if (!pieces.empty()) {
    std::string joined;
    bool valid = false;
    // Joins from piece 0 up to the first gap; without a piece 0, valid stays false.
    // filename*0*=UTF-8''a%20 followed by filename*1=b.txt gives "a b.txt".
    for (int i = 0;; ++i) {
      auto it = pieces.find(i);
      if (it == pieces.end()) break;
      valid = true;
      if (!it->second.second) {
        joined += it->second.first;
      } else if (i == 0) {
        // The charset prefix belongs to piece 0. Later encoded pieces carry bare percent escapes,
        // and one bad piece discards the joined name.
        auto dec = Decode2231(it->second.first);
        if (!dec) {
          valid = false;
          break;
        }
        joined += *dec;
      } else {
        auto dec = base::PathUnescape(it->second.first);
        if (!dec) {
          valid = false;
          break;
        }
        joined += *dec;
      }
    }
    if (valid) return Trimmed(joined);
  }
  return simple ? Trimmed(*simple) : std::string();
}

// The dot is searched after the last slash, so dir.v1/file has no extension. a.tar.gz counts as
// .gz, and .txt gives text/plain because the table's charset is cut off. An unknown extension
// gives empty text.
std::string mimeTypeByExtension(std::string_view filename) {
  const std::size_t slash = filename.find_last_of('/');
  const std::string_view base_name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::ToLower(base_name.substr(dot));
  for (const auto& [e, type] : kTypesByExtension) {
    if (e == ext) return Trimmed(type.substr(0, type.find(';')));
  }
  return {};
}

base::Result<MediaAttachment> fetchAndSaveMedia(const base::Context& ctx, mediaFetchOptions o) {
  // o is the function's own copy, so trimming in place does not touch the caller's options. A
  // field of white space alone then counts as empty in the choices below.
  o.Filename = Trimmed(o.Filename);
  o.URL = Trimmed(o.URL);
  o.Base64Data = Trimmed(o.Base64Data);
  const std::int64_t max_bytes = o.MaxBytes > 0 ? o.MaxBytes : MaxInboundAttachmentBytes;

  std::string data, mime, name = o.Filename;
  // Inline data wins when both sources are set: the URL is not fetched, though it is still
  // recorded in the result.
  if (!o.Base64Data.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(data, DecodeInline(o.Base64Data));
    if (static_cast<std::int64_t>(data.size()) > max_bytes) {
      return base::Unexpected(base::Errorf("media exceeds limit: %d > %d bytes", data.size(), max_bytes));
    }
  } else if (!o.URL.empty()) {
    // parsed is a view into o.URL, which must not change while it is in use. Relative references
    // parse as well, but their empty scheme is refused below.
    auto parsed = boost::urls::parse_uri_reference(o.URL);
    if (!parsed) {
      return base::Unexpected(
          base::Errorf("%w: invalid media URL: %v", ErrInvalidInput(), parsed.error().message()));
    }
    const std::string scheme = base::ToLower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return base::Unexpected(Blocked(o.URL, "disallowed media URL scheme"));
    if (parsed->has_userinfo()) return base::Unexpected(Blocked(o.URL, "disallowed media URL credentials"));
    MOLVEK_ASSIGN_OR_RETURN(Downloaded got, Download(ctx, o, *parsed, max_bytes));
    data = std::move(got.data);
    mime = std::move(got.mime);
    if (name.empty()) name = std::move(got.filename);
  } else {
    return base::Unexpected(base::Errorf("%w: missing media download URL", ErrInvalidInput()));
  }

  if (!base::TrimSpace(o.AESKey).empty()) {
    auto plain = DecryptMedia(data, o.AESKey);
    // A failed decryption is not final for an image whose bytes already carry an image signature:
    // they are kept as received. For other kinds, or without a signature, the decryption error is
    // returned.
    if (plain) {
      data = std::move(*plain);
    } else if (!(o.Kind == "image" && HasImageSignature(data))) {
      return base::Unexpected(plain.error());
    }
  }
  // For images the bytes decide, and the server's type is overwritten. Other kinds keep the type
  // from the response; the extension fills in when there is none, as with inline data.
  if (o.Kind == "image") {
    mime = DetectImageMIME(data);
  } else if (mime.empty() && !name.empty()) {
    mime = mimeTypeByExtension(name);
  }
  MOLVEK_ASSIGN_OR_RETURN(MediaAttachment att,
                          SaveMediaBytes(o.MediaDir, "wecom", o.SessionID, o.Kind, name, mime, data));
  att.URL = o.URL;
  return att;
}

}  // namespace molvek::channels::wecom
