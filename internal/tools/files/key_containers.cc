#include "internal/tools/files/key_containers.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/shared_library.h"
#include "internal/base/strings.h"
#include "internal/tools/files/home_places.h"

namespace molvek::tools {
namespace {

// How deep containers are opened inside each other (base64 of a tar.gz holding a key is three).
constexpr int kDepthMax = 4;
// What one judgement of a file inflates in all, and of one member (a key is a few KiB; a larger
// member, a library or a data file, is judged by its name unread): past it the members left are
// judged by their names.
constexpr std::size_t kInflatedMax = 64 << 20;
constexpr std::size_t kMemberMax = 1 << 20;
constexpr std::size_t kMembersMax = 20000;
// The most of an archive file read: past it the rest of its members are not met.
constexpr std::size_t kArchiveReadMax = std::size_t{256} << 20;
// The most of an archive's uncompressed stream passed through, the members skipped included.
constexpr la_int64_t kTraversedMax = la_int64_t{1} << 30;
// The most a DER file or a decoded base64 run holds to be judged whole; a key is a few KiB.
constexpr std::size_t kDerMax = 1 << 20;
constexpr std::size_t kDecodedMax = 16 << 20;
// The shortest base64 run judged: a key's encoding is far longer.
constexpr std::size_t kRunMin = 24;

// One judgement's share of work, across the containers it opens.
struct containerBudget {
  std::size_t inflated = 0;
  std::size_t members = 0;
};
thread_local int t_depth = 0;
thread_local containerBudget* t_budget = nullptr;

// Enters one level of containers; false past the deepest.
class containerLevel {
 public:
  containerLevel() : ok_(t_depth < kDepthMax) {
    ++t_depth;
    if (t_budget == nullptr) {
      t_budget = &own_;
      owner_ = true;
    }
  }
  ~containerLevel() {
    --t_depth;
    if (owner_) t_budget = nullptr;
  }
  containerLevel(const containerLevel&) = delete;
  containerLevel& operator=(const containerLevel&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
  bool owner_ = false;
  containerBudget own_;
};

// ---- DER

// The length of a DER element starting at b (its header included); 0 when it is not one that
// fits in n bytes.
std::size_t DerLength(const unsigned char* b, std::size_t n) {
  if (n < 2) return 0;
  std::size_t len = b[1];
  std::size_t head = 2;
  if (len & 0x80) {
    const std::size_t count = len & 0x7f;
    if (count == 0 || count > 3 || n < 2 + count) return 0;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | b[2 + i];
    head += count;
  }
  return head + len;
}

// Whether the bytes begin as a private key's DER or a PFX might: a SEQUENCE whose first element
// is a small version (PKCS#1, PKCS#8, SEC1, DSA, PFX) or an algorithm (an encrypted PKCS#8).
bool DerShaped(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n < 8 || b[0] != 0x30) return false;
  const std::size_t head = (b[1] & 0x80) ? 2 + (b[1] & 0x7f) : 2;
  if (head > 5 || head + 3 > n) return false;
  const unsigned char* e = b + head;
  if (e[0] == 0x02 && e[1] == 0x01 && e[2] <= 3) return true;
  if (e[0] != 0x30 || head + 4 > n) return false;
  const std::size_t inner = (e[1] & 0x80) ? 2 + (e[1] & 0x7f) : 2;
  return head + inner < n && e[inner] == 0x06;
}

bool EncryptedKeyAlgorithm(int nid) {
  switch (nid) {
    case NID_pbes2:
    case NID_pbeWithMD5AndDES_CBC:
    case NID_pbeWithSHA1AndDES_CBC:
    case NID_pbe_WithSHA1And128BitRC4:
    case NID_pbe_WithSHA1And40BitRC4:
    case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And128BitRC2_CBC:
    case NID_pbe_WithSHA1And40BitRC2_CBC:
      return true;
    default:
      return false;
  }
}

// Whether the bytes are a private key in DER (PKCS#1 RSA, DSA, SEC1 EC, PKCS#8 plain or
// encrypted) or a PKCS#12 file, as OpenSSL's decoders read them. A PFX counts whatever it holds:
// with an empty password or a weak one its key is a command away.
bool DerHoldsKey(std::string_view bytes) {
  if (!DerShaped(bytes) || bytes.size() > kDerMax) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = std::min(bytes.size(), DerLength(start, bytes.size()));
  if (len < 8) return false;
  const long n = static_cast<long>(len);
  bool found = false;
  if (const unsigned char* p = start; EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, n)) {
    EVP_PKEY_free(key);
    found = true;
  }
  if (!found) {
    const unsigned char* p = start;
    if (X509_SIG* sig = d2i_X509_SIG(nullptr, &p, n)) {
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(sig, &alg, nullptr);
      const ASN1_OBJECT* oid = nullptr;
      if (alg != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
      found = oid != nullptr && EncryptedKeyAlgorithm(OBJ_obj2nid(oid));
      X509_SIG_free(sig);
    }
  }
  if (!found) {
    const unsigned char* p = start;
    if (PKCS12* pfx = d2i_PKCS12(nullptr, &p, n)) {
      PKCS12_free(pfx);
      found = true;
    }
  }
  // A failed decoder leaves its reasons on the thread's queue, where a later caller would read them.
  ERR_clear_error();
  return found;
}

// ---- archives

// libarchive, with the compression libraries under it, is opened with the first archive met.
#define MOLVEK_KEY_ARCHIVE_FUNCTIONS(X)                            \
  X(entry_filetype, archive_entry_filetype)                        \
  X(entry_pathname, archive_entry_pathname)                        \
  X(entry_size, archive_entry_size)                                \
  X(entry_size_is_set, archive_entry_size_is_set)                  \
  X(filter_bytes, archive_filter_bytes)                            \
  X(format, archive_format)                                        \
  X(read_data, archive_read_data)                                  \
  X(read_free, archive_read_free)                                  \
  X(read_new, archive_read_new)                                    \
  X(read_next_header, archive_read_next_header)                    \
  X(read_open2, archive_read_open2)                                \
  X(read_support_filter_bzip2, archive_read_support_filter_bzip2)  \
  X(read_support_filter_gzip, archive_read_support_filter_gzip)    \
  X(read_support_filter_xz, archive_read_support_filter_xz)        \
  X(read_support_format_raw, archive_read_support_format_raw)      \
  X(read_support_format_tar, archive_read_support_format_tar)      \
  X(read_support_format_zip, archive_read_support_format_zip)
MOLVEK_LIBRARY_TABLE(KeyArchiveApi, MOLVEK_KEY_ARCHIVE_FUNCTIONS);

base::LazyLibrary<KeyArchiveApi>& ArchiveLibrary() {
  static base::LazyLibrary<KeyArchiveApi> library(MOLVEK_ARCHIVE_SONAME);
  return library;
}

enum class containerKind { kNone, kDer, kCompressed, kArchive };

containerKind KindOf(std::string_view head) {
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t n = head.size();
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return containerKind::kCompressed;
  if (n >= 4 && std::memcmp(b, "BZh", 3) == 0 && b[3] >= '1' && b[3] <= '9') return containerKind::kCompressed;
  if (n >= 6 && std::memcmp(b, "\xfd" "7zXZ\0", 6) == 0) return containerKind::kCompressed;
  if (n >= 4 && std::memcmp(b, "PK\x03\x04", 4) == 0) return containerKind::kArchive;
  if (n >= 262 && std::memcmp(b + 257, "ustar", 5) == 0) return containerKind::kArchive;
  if (DerShaped(head)) return containerKind::kDer;
  return containerKind::kNone;
}

// Where libarchive reads from: the bytes given, or a file read from its start with pread.
struct archiveSource {
  std::string_view bytes;
  int fd = -1;
  std::size_t at = 0;
  std::size_t limit = 0;
  std::unique_ptr<char[]> buf;
  static constexpr std::size_t kPiece = 256 << 10;
};

la_ssize_t ReadSource(struct archive*, void* data, const void** out) {
  auto* s = static_cast<archiveSource*>(data);
  if (s->fd < 0) {
    const std::size_t n = s->at < s->bytes.size() ? s->bytes.size() - s->at : 0;
    *out = s->bytes.data() + s->at;
    s->at += n;
    return static_cast<la_ssize_t>(n);
  }
  if (s->at >= s->limit) return 0;
  if (!s->buf) s->buf.reset(new char[archiveSource::kPiece]);
  for (;;) {
    const std::size_t want = std::min(archiveSource::kPiece, s->limit - s->at);
    const ssize_t n = ::pread(s->fd, s->buf.get(), want, static_cast<off_t>(s->at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ARCHIVE_FATAL;
    s->at += static_cast<std::size_t>(n);
    *out = s->buf.get();
    return n;
  }
}

la_int64_t SkipSource(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<archiveSource*>(data);
  const std::size_t end = s->fd < 0 ? s->bytes.size() : s->limit;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(request), end > s->at ? end - s->at : 0);
  s->at += n;
  return static_cast<la_int64_t>(n);
}

bool JudgeBytes(std::string_view bytes);

// Whether a member of the archive read from src holds a key: its bytes within the bound, its
// name past it.
bool ArchiveHoldsKey(archiveSource& src, bool compressed) {
  const base::Result<const KeyArchiveApi*> api = ArchiveLibrary().Get();
  if (!api) return false;
  const KeyArchiveApi* la = *api;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(la->read_new(), la->read_free);
  if (!a) return false;
  // Only what the library decodes itself: a filter it would hand to an outside program is left.
  la->read_support_filter_gzip(a.get());
  static const bool bzip2_own = [&] {
    std::unique_ptr<struct archive, int (*)(struct archive*)> probe(la->read_new(), la->read_free);
    return probe && la->read_support_filter_bzip2(probe.get()) == ARCHIVE_OK;
  }();
  static const bool xz_own = [&] {
    std::unique_ptr<struct archive, int (*)(struct archive*)> probe(la->read_new(), la->read_free);
    return probe && la->read_support_filter_xz(probe.get()) == ARCHIVE_OK;
  }();
  if (bzip2_own) la->read_support_filter_bzip2(a.get());
  if (xz_own) la->read_support_filter_xz(a.get());
  la->read_support_format_tar(a.get());
  la->read_support_format_zip(a.get());
  // A compressed file that is no archive (key.pem.gz) is read as the one member it holds.
  if (compressed) la->read_support_format_raw(a.get());
  if (la->read_open2(a.get(), &src, nullptr, ReadSource, SkipSource, nullptr) != ARCHIVE_OK) return false;
  containerBudget& b = *t_budget;
  std::string member;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = la->read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return false;
    if (la->entry_filetype(entry) != AE_IFREG) continue;
    const char* name = la->entry_pathname(entry);
    const bool key_name = name != nullptr && KeyFileName(name);
    const bool sized = la->entry_size_is_set(entry) != 0;
    const la_int64_t size = sized ? la->entry_size(entry) : -1;
    const bool unread = ++b.members > kMembersMax || b.inflated >= kInflatedMax ||
                        (sized && size > static_cast<la_int64_t>(kMemberMax));
    bool whole = false;  // read to its end
    if (!unread) {
      // Read straight into the member's bytes: containers inside containers recurse, and a
      // thread's stack is no place for their buffers.
      constexpr std::size_t kPiece = 64 << 10;
      member.clear();
      for (;;) {
        const std::size_t had = member.size();
        member.resize(had + kPiece);
        const la_ssize_t n = la->read_data(a.get(), member.data() + had, kPiece);
        member.resize(had + static_cast<std::size_t>(std::max<la_ssize_t>(n, 0)));
        // A member that cannot be read (encrypted, damaged) is judged by its name.
        if (n <= 0) {
          whole = n == 0;
          break;
        }
        b.inflated += static_cast<std::size_t>(n);
        if (member.size() >= kMemberMax || b.inflated >= kInflatedMax) break;
      }
      if (JudgeBytes(member)) return true;
    }
    if (whole) continue;
    if (key_name) return true;
    // The rest of a member is passed only when its size says what that costs: a compressed
    // file of a few KiB may inflate to terabytes, which no walk waits for.
    if (la->format(a.get()) == ARCHIVE_FORMAT_RAW || !sized ||
        la->filter_bytes(a.get(), 0) + size > kTraversedMax) {
      return false;
    }
  }
}

// ---- JWK and base64

// A JWK's private members: RSA's and EC's/OKP's "d" and RSA's primes and exponents, a symmetric
// key's "k", as base64url values.
bool HoldsJwkPrivate(std::string_view text) {
  static const RE2* member = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(R"re("(?:d|p|q|dp|dq|qi|k)"\s*:\s*"[A-Za-z0-9_-]{16,})re", o);
  }();
  static constexpr std::string_view kKty = "\"kty\"";
  if (::memmem(text.data(), text.size(), kKty.data(), kKty.size()) == nullptr) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *member);
}

constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<signed char>(i);
    t['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

bool Base64Char(char c) { return kBase64Values[static_cast<unsigned char>(c)] >= 0; }

// The bytes of the base64 run that begins at text[at], at most max of them, read on across the
// line breaks a wrapped run has (written or escaped, the next line indented as YAML's block
// indents it). end: where the run stopped.
std::string DecodeRun(std::string_view text, std::size_t at, std::size_t max, std::size_t& end) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = at;
  while (i < text.size() && out.size() < max) {
    const char c = text[i];
    if (Base64Char(c)) {
      acc = (acc << 6) | static_cast<std::uint32_t>(kBase64Values[static_cast<unsigned char>(c)]);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
      ++i;
      continue;
    }
    // A line break, then the run again.
    std::size_t j = i;
    if (text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') {
      ++j;
    } else if (j + 1 < text.size() && text[j] == '\\' && text[j + 1] == 'n') {
      j += 2;
    } else {
      break;
    }
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || !Base64Char(text[j])) break;
    i = j;
  }
  end = i;
  return out;
}

// Whether the first bytes of a decoded run are of what may hold a key: a PEM's frame, DER, JSON
// or an archive.
bool WorthDecoding(std::string_view head) {
  if (head.starts_with("-----BEGIN")) return true;
  if (!head.empty() && head.front() == '{') return true;
  return KindOf(head) != containerKind::kNone;
}

// Whether c may stand just before a value's base64 run: a line's start, a space, a quote, an
// assignment or a key's colon, a list's comma, an escaped line break.
bool RunBoundary(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case '\'': case '=': case ':': case ',': case '>': case '|':
      return true;
    case 'n':
      return at >= 2 && text[at - 2] == '\\';
    default:
      return false;
  }
}

// The first letters of the runs worth decoding: a PEM ("LS0t"), DER ("MI", "MC"), JSON ("ey",
// "ew"), gzip ("H4sI"), zip ("UEsD"), bzip2 ("Qlpo"), xz ("/Td6").
constexpr std::array<bool, 256> kRunFirst = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'L', 'M', 'e', 'H', 'U', 'Q', '/'}) t[c] = true;
  return t;
}();

bool RunStart(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (rest.front()) {
    case 'L': return rest.starts_with("LS0t");
    case 'M': return rest.size() > 1 && (rest[1] == 'I' || rest[1] == 'C');
    case 'e': return rest.size() > 1 && (rest[1] == 'y' || rest[1] == 'w');
    case 'H': return rest.starts_with("H4sI");
    case 'U': return rest.starts_with("UEsD");
    case 'Q': return rest.starts_with("Qlpo");
    case '/': return rest.starts_with("/Td6");
    default: return false;
  }
}

bool JudgeBytes(std::string_view bytes) {
  const containerLevel here;
  if (!here.ok() || bytes.empty()) return false;
  return HoldsPrivateKey(bytes) || KeyInContainer(bytes);
}

}  // namespace

bool KeyFileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string lower = base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (std::string_view n : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk"}) {
    if (lower == n) return true;
  }
  for (std::string_view ext : {".key", ".p12", ".pfx", ".ppk", ".jwk", ".pem", ".der", ".p8"}) {
    if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
  }
  return false;
}

bool LooksLikeKeyContainer(std::string_view head) { return KindOf(head) != containerKind::kNone; }

bool KeyInContainer(std::string_view bytes) {
  const containerLevel here;
  if (!here.ok()) return false;
  switch (KindOf(bytes)) {
    case containerKind::kDer:
      return DerHoldsKey(bytes);
    case containerKind::kCompressed:
    case containerKind::kArchive: {
      archiveSource src;
      src.bytes = bytes;
      return ArchiveHoldsKey(src, KindOf(bytes) == containerKind::kCompressed);
    }
    case containerKind::kNone:
      return false;
  }
  return false;
}

bool FileKeyInContainer(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  char head[512];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const containerKind kind = KindOf(std::string_view(head, static_cast<std::size_t>(n)));
  if (kind == containerKind::kNone) return false;
  const containerLevel here;
  if (!here.ok()) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (kind == containerKind::kDer) {
    if (size > kDerMax) return false;
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t r = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return DerHoldsKey(bytes);
  }
  archiveSource src;
  src.fd = fd;
  src.limit = std::min(size, kArchiveReadMax);
  return ArchiveHoldsKey(src, kind == containerKind::kCompressed);
}

bool HoldsEncodedKey(std::string_view text) {
  if (HoldsJwkPrivate(text)) return true;
  if (t_depth >= kDepthMax) return false;
  for (std::size_t i = 0; i + kRunMin <= text.size();) {
    if (!kRunFirst[static_cast<unsigned char>(text[i])] || !RunBoundary(text, i) || !RunStart(text, i)) {
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < text.size() && Base64Char(text[run])) ++run;
    if (run - i < kRunMin) {
      i = run + 1;
      continue;
    }
    std::size_t end = i;
    const std::string head = DecodeRun(text, i, 16, end);
    if (!WorthDecoding(head)) {
      i = run;
      continue;
    }
    const std::string bytes = DecodeRun(text, i, kDecodedMax, end);
    if (JudgeBytes(bytes)) return true;
    i = std::max(end, i + 1);
  }
  return false;
}

}  // namespace molvek::tools
