/*
 * Checks media decryption, key decoding, type and name detection, and whole fetches against
 * independent counterparts: ciphertexts come from the openssl program and a node library, and
 * downloads from a node fake. The pure functions run through tables in which an empty expected
 * message means success. The fetch tests share a fixture that starts the fake, points a guarded
 * client at its port and stores files in a temporary folder. A test sets its routes on the fake
 * before it requests them.
 */
#include "internal/channels/wecom/media.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/base/ids.h"
#include "internal/base/process.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/seal.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;
using testing::WeComFake;
using namespace std::string_literals;

// 32 key bytes and their 43-character base64 form (WeCom's EncodingAESKey).
const std::string kKey = [] {
  std::string k;
  for (int i = 0; i < 32; ++i) k += static_cast<char>(i * 7 + 3);
  return k;
}();
// 32 bytes encode to 44 characters, the last a single '='; cutting at 43 leaves the unpadded form,
// which decodeAESKey reads as raw since 43 is not a multiple of 4.
std::string Key43() {
  std::string b = vault::Base64Encode(kKey);
  return b.substr(0, 43);
}

// 8 signature bytes and 11 more make 19, which is not a multiple of 16, so this image can't pass
// for AES-CBC ciphertext.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

// Encrypts with the Debian openssl program, without padding of its own.
std::string OpenSSLEncrypt(std::string_view plain) {
  // The IV is the first 16 key bytes, as DecryptMedia expects. With -nopad, plain must already be
  // a multiple of 16 bytes, and the caller supplies the padding, valid or not.
  base::SpawnOptions o;
  o.argv = {"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", base::HexLower(kKey), "-iv",
            base::HexLower(kKey.substr(0, 16))};
  auto r = base::RunCommand(base::Background(), o, 1 << 20, plain);
  EXPECT_TRUE(r.has_value() && r->status.code == 0) << (r ? r->err : r.error().Message());
  return r ? r->out : std::string();
}

// DecryptMedia removes just the cipher and the padding, so the library's framing stays: 16 random
// bytes, a 4-byte big-endian length, the message and the id. Here 16 + 4 + 24 + 12 = 56 bytes,
// padded with 8 to 64.
TEST(MediaTest, DecryptMediaOpensTheOfficialLibrarysCiphertext) {
  const std::string random = "0123456789abcdef";
  const std::string message = "{\"msg\":\"多字节 text\"}";
  const std::string id = "wwcorp-bot-1";
  base::SpawnOptions o;
  o.argv = {"node", "-e",
            "const c=require('@wecom/crypto');const [k,m,i,r]=process.argv.slice(1);"
            "process.stdout.write(c.encrypt(k,m,i,Buffer.from(r)))",
            Key43(), message, id, random};
  // With -e, node resolves require from the working directory, so the package is looked up from
  // the source root.
  o.dir = MOLVEK_SOURCE_DIR;
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  ASSERT_TRUE(r.has_value() && r->status.code == 0) << "node @wecom/crypto: " << (r ? r->err : r.error().Message());
  auto cipher = vault::Base64Decode(r->out, false, true);
  ASSERT_TRUE(cipher.has_value());
  auto plain = DecryptMedia(*cipher, Key43());
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // size() counts UTF-8 bytes, so the three Chinese characters take 9 of the 24. A message of 256
  // bytes or more would need the higher length bytes too.
  const std::string len{'\0', '\0', '\0', static_cast<char>(message.size())};
  EXPECT_EQ(*plain, random + len + message + id);
}

// The last byte gives the pad length, which must be 1 to 32 and no longer than the data: 17 passes
// on 48 bytes but fails on 16. The 48 bytes also show that a multiple of 16 is enough. With a last
// byte of 4 the padding covers offsets 28 to 31, and the 0x05 sits at 29.
TEST(MediaTest, DecryptMediaChecksThePaddingOfOpenSSLFixtures) {
  struct Case {
    std::string plain;  // already padded (or not) as the case needs
    const char* want;   // empty: success
    std::string kept;
  } cases[] = {
      {std::string(32, 'A') + std::string(32, '\x20'), "", std::string(32, 'A')},
      {std::string(31, 'B') + std::string(17, '\x11'), "", std::string(31, 'B')},
      {std::string(31, 'C') + "\x21", "wecom: invalid PKCS#7 padding: pad length 33 out of range", ""},
      {std::string(31, 'D') + std::string("\0", 1), "wecom: invalid PKCS#7 padding: pad length 0 out of range", ""},
      {std::string(28, 'E') + "\x04\x05\x04\x04", "wecom: invalid PKCS#7 padding: inconsistent padding byte at offset 29",
       ""},
      {std::string(15, 'F') + "\x11", "wecom: invalid PKCS#7 padding: pad length 17 out of range", ""},
      {std::string(15, 'G') + "\x20", "wecom: invalid PKCS#7 padding: pad length 32 out of range", ""},
  };
  for (const Case& c : cases) {
    auto plain = DecryptMedia(OpenSSLEncrypt(c.plain), Key43());
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(plain.has_value()) << plain.error().Message();
      EXPECT_EQ(*plain, c.kept);
    } else {
      ASSERT_FALSE(plain.has_value()) << c.want;
      EXPECT_EQ(plain.error().Message(), c.want);
      EXPECT_TRUE(base::Is(plain.error(), ErrInvalidPadding()));
    }
  }
  // Empty input is refused too, although 0 is a multiple of the 16-byte AES block.
  for (std::size_t n : {0u, 15u, 33u}) {
    auto bad = DecryptMedia(std::string(n, 'x'), Key43());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(base::Is(bad.error(), ErrInvalidCiphertext()));
    EXPECT_EQ(bad.error().Message(), "wecom: invalid ciphertext length: got " + std::to_string(n) + " bytes");
  }
}

// Blanks around the key are dropped before its length picks padded or raw base64. Keys of 16 and
// 24 bytes decode well and fail on size alone. Key43 plus "==" has 45 characters, so it is read as
// raw, where '=' is illegal.
TEST(MediaTest, KeysMustDecodeToExactly32Bytes) {
  struct Case {
    std::string key;
    const char* want;  // empty: accepted
  } cases[] = {
      {Key43(), ""},
      {"  " + vault::Base64Encode(kKey) + " ", ""},
      {"", "wecom: invalid AES key: empty key"},
      {"   ", "wecom: invalid AES key: empty key"},
      {vault::Base64Encode(kKey.substr(0, 16)), "wecom: invalid AES key: expected 32 bytes, got 16"},
      {vault::Base64Encode(kKey.substr(0, 24)), "wecom: invalid AES key: expected 32 bytes, got 24"},
      {Key43().substr(0, 42) + "!", "wecom: invalid AES key: base64 decode: illegal base64 data"},
      {Key43() + "==", "wecom: invalid AES key: base64 decode: illegal base64 data"},
  };
  for (const Case& c : cases) {
    auto k = decodeAESKey(c.key);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(k.has_value()) << c.key << k.error().Message();
      EXPECT_EQ(*k, kKey);
    } else {
      ASSERT_FALSE(k.has_value()) << c.key;
      EXPECT_EQ(k.error().Message(), c.want);
      EXPECT_TRUE(base::Is(k.error(), ErrInvalidAESKey()));
    }
  }
}

// The s suffix keeps the NUL bytes of the RIFF size field, where a plain literal would end. WebP
// needs 12 bytes, so the 11-byte case fails. Unknown data still yields image/jpeg, so that MIME
// type alone does not show that the data is an image.
TEST(MediaTest, ImageSignatures) {
  struct Case {
    std::string data;
    bool image;
    const char* mime;
  } cases[] = {
      {kPNG, true, "image/png"},
      {"\xff\xd8\xff\xe0rest", true, "image/jpeg"},
      {"GIF87a..", true, "image/gif"},
      {"GIF89a..", true, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, true, "image/webp"},
      {"RIFF\x10\0\0\0WEBP"s, true, "image/webp"},
      {"RIFF\x10\0\0\0WEB"s, false, "image/jpeg"},
      {"\x89PNG\r\n", false, "image/jpeg"},
      {"", false, "image/jpeg"},
      {"%PDF-1.7", false, "image/jpeg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasImageSignature(c.data), c.image) << c.data;
    EXPECT_EQ(DetectImageMIME(c.data), c.mime) << c.data;
  }
}

// An extended filename* wins over a plain one, and its charset is matched without case; with
// gb2312 the plain one is used instead. Numbered pieces are joined into one name. A repeated
// parameter or a missing disposition type makes the result empty.
TEST(MediaTest, DispositionFilenames) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"attachment; filename=\"report 1.pdf\"", "report 1.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
      {"attachment; filename=\"fallback.pdf\"; filename*=utf-8'zh'%E6%96%87.doc", "文.doc"},
      {"attachment; filename*0*=UTF-8''%E6%96%87; filename*1=\"-part.txt\"", "文-part.txt"},
      {"attachment; filename=\"a\\\"b.txt\"", "a\"b.txt"},
      {"attachment; filename*=gb2312''%C4%E3; filename=x.txt", "x.txt"},
      {"attachment; filename=a.txt; filename=b.txt", ""},
      {"attachment; filename=\"unterminated", ""},
      {"attachment; name=x", ""},
      {"", ""},
      {"; filename=x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dispositionFilename(c.header), c.want) << c.header;
  // The extension is matched without case and taken from the last path part, so the dots in dir.v2
  // and dir.pdf do not count.
  EXPECT_EQ(mimeTypeByExtension("dir.v2/Report.PDF"), "application/pdf");
  EXPECT_EQ(mimeTypeByExtension("notes.txt"), "text/plain");
  EXPECT_EQ(mimeTypeByExtension("a.unknownext"), "");
  EXPECT_EQ(mimeTypeByExtension("dir.pdf/noext"), "");
}

class MediaFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = WeComFake::Start();
    // A fatal failure here makes gtest skip the test body, so a null fake_ is not dereferenced
    // there or on the next line.
    ASSERT_NE(fake_, nullptr) << "node wecom fake did not start (scripts/setup installs ws)";
    client_ = testing::GuardedClientTo(fake_->Port());
  }
  // A media URL on a public-looking name; the test client's dialer lands it on the fake.
  std::string URL(std::string_view path) { return "http://media.example.com:" + std::to_string(fake_->Port()) + std::string(path); }
  // Overwrites the folder and session whatever the caller set, but keeps a client the caller gave,
  // which the private-target test relies on.
  base::Result<MediaAttachment> Fetch(mediaFetchOptions o) {
    o.MediaDir = dir_.Path();
    o.SessionID = "bot-1-u1";
    if (!o.HTTPClient) o.HTTPClient = client_;
    return fetchAndSaveMedia(base::Background(), std::move(o));
  }
  // Path must start with the temporary folder; the extra 1 skips the slash after it.
  std::string Read(const MediaAttachment& a) {
    return dir_.ReadFile(std::string_view(a.Path).substr(dir_.Path().size() + 1));
  }

  testutil::TempDir dir_;
  std::unique_ptr<WeComFake> fake_;
  std::shared_ptr<tools::SSRFSafeHTTPClient> client_;
};

TEST_F(MediaFetchTest, InlineDataDecryptionAndNames) {
  // A data URL decodes after its first comma, and inline data wins over a URL.
  auto a = Fetch({.URL = URL("/never"),
                  .Base64Data = "data:image/png;base64," + vault::Base64Encode(kPNG),
                  .Kind = "image"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(Read(*a), kPNG);
  EXPECT_EQ(a->MimeType, "image/png");
  EXPECT_EQ(a->URL, URL("/never"));
  EXPECT_EQ(a->Path.find(dir_.Path() + "/wecom/bot-1-u1/"), 0u) << a->Path;
  // A zero wait looks just at what the fake has already reported; no media event means the URL was
  // not requested.
  EXPECT_FALSE(fake_->Peer().WaitFor([](const json::object& o) { return o.contains("event") && o.at("event") == "media"; },
                                      std::chrono::seconds(0)));

  // Unpadded base64 with line breaks; encrypted with the item's key.
  std::string sealed = OpenSSLEncrypt("hello file" + std::string(22, '\x16'));
  // 10 bytes of text plus 22 bytes of value 22 (0x16) fill one 32-byte block. Its base64 ends in
  // one '=', which the loop strips.
  std::string b64 = vault::Base64Encode(sealed);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // Position 10 lies inside a group of four characters, so line breaks have to be skipped
  // anywhere, not just between groups.
  b64.insert(10, "\r\n");
  a = Fetch({.Base64Data = b64, .AESKey = Key43(), .Kind = "file", .Filename = " notes.txt "});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(Read(*a), "hello file");
  EXPECT_EQ(a->Name, "notes.txt");
  EXPECT_EQ(a->MimeType, "text/plain");
  EXPECT_EQ(a->URL, "");

  // An image sent in the clear despite its key is kept; another kind is refused.
  a = Fetch({.Base64Data = vault::Base64Encode(kPNG), .AESKey = Key43(), .Kind = "image"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(Read(*a), kPNG);
  // The 19 bytes fail the ciphertext length check, and for a file the image signature does not
  // rescue them.
  a = Fetch({.Base64Data = vault::Base64Encode(kPNG), .AESKey = Key43(), .Kind = "file"});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrInvalidCiphertext()));

  // The limit counts decoded bytes: 12345 takes 8 characters in base64 but is reported as 5 > 4.
  struct Bad {
    mediaFetchOptions o;
    const char* want;
  } bad[] = {
      {{.Base64Data = "not base64 !"}, "decode base64 media: illegal base64 data"},
      {{.Base64Data = vault::Base64Encode("12345"), .MaxBytes = 4}, "media exceeds limit: 5 > 4 bytes"},
      {{.Kind = "file"}, "invalid channel input: missing media download URL"},
  };
  for (Bad& b : bad) {
    auto r = Fetch(std::move(b.o));
    ASSERT_FALSE(r.has_value()) << b.want;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

TEST_F(MediaFetchTest, DownloadsWithLimitsAndNames) {
  const std::string big(MaxInboundAttachmentBytes, 'z');
  // A body of exactly the limit must pass, while the next route announces one byte more, which
  // pins the bound as inclusive.
  fake_->Do({{"op", "media"}, {"path", "/exact"}, {"size", MaxInboundAttachmentBytes}, {"fill", "z"}});
  fake_->Do({{"op", "media"}, {"path", "/over"}, {"announce", MaxInboundAttachmentBytes + 1}});
  fake_->Do({{"op", "media"}, {"path", "/img/photo.bin"}, {"b64", vault::Base64Encode(kPNG)},
             {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}});
  fake_->Do({{"op", "media"}, {"path", "/files/x"}, {"b64", vault::Base64Encode("%PDF-1.7")},
             {"headers", {{"Content-Disposition", "attachment; filename*=UTF-8''annual%20report.pdf"}}}});
  fake_->Do({{"op", "media"}, {"path", "/files/by-path.csv/"}, {"b64", vault::Base64Encode("a,b")}});
  fake_->Do({{"op", "media"}, {"path", "/gone"}, {"status", 404}});

  auto a = Fetch({.URL = URL("/exact"), .Kind = "file"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Size, MaxInboundAttachmentBytes);
  EXPECT_EQ(a->Name, "exact");

  a = Fetch({.URL = URL("/over"), .Kind = "file"});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "remote media exceeds limit: 20971521 > 20971520 bytes");
  EXPECT_TRUE(fake_->WaitEvent("media-closed"));  // refused with the body still unsent

  a = Fetch({.URL = URL("/img/photo.bin"), .Kind = "image"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->MimeType, "image/png");  // the bytes, not the server's word
  EXPECT_EQ(a->Name, "photo.bin");

  a = Fetch({.URL = URL("/files/x"), .Kind = "file"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // The header's name beats the path's x, and the space decoded from %20 becomes an underscore.
  EXPECT_EQ(a->Name, "annual_report.pdf");
  EXPECT_EQ(a->MimeType, "application/pdf");
  a = Fetch({.URL = URL("/files/x"), .Kind = "file", .Filename = "given.pdf"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Name, "given.pdf");
  // The trailing slash is ignored, so the last non-empty path part becomes the name and its
  // extension gives text/csv.
  a = Fetch({.URL = URL("/files/by-path.csv/"), .Kind = "file"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Name, "by-path.csv");
  EXPECT_EQ(a->MimeType, "text/csv");

  a = Fetch({.URL = URL("/gone"), .Kind = "file"});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "download media HTTP 404");
}

TEST_F(MediaFetchTest, PrivateTargetsAreRefusedWhateverTheClient) {
  const std::string port = std::to_string(fake_->Port());
  struct Case {
    std::string url;
    std::shared_ptr<tools::SSRFSafeHTTPClient> client;  // none: the test's public-looking client
    const char* reason;
  } cases[] = {
      {"ftp://media.example.com/x", nullptr, "disallowed media URL scheme"},
      {"https://user:pw@media.example.com/x", nullptr, "disallowed media URL credentials"},
      {"http://127.0.0.1:" + port + "/exact", nullptr, "private or restricted IP"},
      {"http://localhost:" + port + "/exact", nullptr, "local or internal hostname"},
      {"http://[::1]:" + port + "/exact", nullptr, "private or restricted IP"},
      {"http://media.example.com:" + port + "/exact", testing::GuardedClientTo(fake_->Port(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}),
       "DNS resolved to private or restricted IP"},
      {"http://media.example.com:" + port + "/exact", testing::GuardedClientTo(fake_->Port(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}),
       "DNS resolved to private or restricted IP"},
  };
  // The first two cases fail on the URL's form and the next three on the host as written, although
  // the test's dialer would have led to the fake. The last two use a public-looking name and fail
  // on the address it resolves to, an IPv4 address mapped into 16 bytes.
  for (Case& c : cases) {
    auto a = Fetch({.URL = c.url, .Kind = "file", .HTTPClient = c.client});
    ASSERT_FALSE(a.has_value()) << c.url;
    const auto* blocked = base::As<tools::SSRFBlockedError>(a.error());
    ASSERT_NE(blocked, nullptr) << c.url << ": " << a.error().Message();
    EXPECT_EQ(blocked->Reason, c.reason) << c.url;
  }
  auto a = Fetch({.URL = "ftp://media.example.com/x", .Kind = "file"});
  EXPECT_EQ(a.error().Message(), "SSRF blocked (disallowed media URL scheme): \"ftp://media.example.com/x\"");
  // A URL that does not parse counts as invalid input, not as a blocked target.
  a = Fetch({.URL = "http://[bad", .Kind = "file"});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrInvalidInput()));
  EXPECT_TRUE(a.error().Message().starts_with("invalid channel input: invalid media URL: ")) << a.error().Message();
}

}  // namespace
}  // namespace molvek::channels::wecom
