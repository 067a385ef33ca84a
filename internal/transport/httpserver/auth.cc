/*
 * Decides whether a request may use the server, from its bearer token, its Origin and its Host,
 * and obtains the tokens that this rests on. Token entries come from a list or an owner-only file
 * and go into a set that keeps digests in place of secrets. A request's Authorization value is
 * reduced to its token, digested and compared with the set, and an accepted value can be
 * remembered in a memo the caller holds. The origin and host checks share no state with the tokens
 * and accept loopback names with a valid port or none.
 */
#include "internal/transport/httpserver/auth.h"

// The digest of a token is the library's plain SHA-256 routine, which its 3.x series marks as
// deprecated: the one-shot call fetches the digest through the provider machinery, and setting
// that up (configuration file, default provider) costs an idle server 2 MiB.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::transport::httpserver {
namespace {

// Token files are a few lines; anything much larger is not one.
constexpr std::size_t kMaxTokenFileBytes = std::size_t{1} << 20;

// Digests give secrets of different lengths one fixed size, so match can compare 32 bytes whatever
// was presented.
std::array<std::uint8_t, 32> digestOf(std::string_view s) {
  std::array<std::uint8_t, 32> d{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, s.data(), s.size());
  SHA256_Final(d.data(), &c);
  return d;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The port after "host:" as Go's strconv.Atoi reads it: an optional sign, then digits.
bool validPort(std::string_view text) {
  // from_chars takes "-" but not "+", so the plus is removed here and negative numbers fall to the
  // range check. "+8080" passes; "80x" fails because parsing stops before the end, and "65536" is
  // out of range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  long long port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Permission bits as ls shows them in octal ("0644").
std::string modeText(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

base::Result<std::vector<TokenEntry>> ParseTokenList(std::string_view text) {
  std::vector<TokenEntry> out;
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  // The bound is inclusive so that text without a final separator still yields its last piece;
  // start then becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\n\r,;", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    // Pieces are cut before this test, so a "#" comment runs only to the next separator, which may
    // be a comma or semicolon within the line.
    if (piece.empty() || piece.front() == '#') continue;
    const std::size_t eq = piece.find('=');
    // Only the first "=" divides, so "ci=ab==" gives the secret "ab==". Without any "=" the name
    // stays empty and the error quotes "", since the piece may itself be a secret.
    const std::string_view name = base::TrimSpace(piece.substr(0, eq == std::string_view::npos ? 0 : eq));
    const std::string_view secret =
        eq == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(eq + 1));
    if (eq == std::string_view::npos || name.empty() || secret.empty()) {
      return base::Unexpected(base::Sprintf("invalid token entry (want name=secret): entry named %q", name));
    }
    if (seen.contains(name)) return base::Unexpected(base::Sprintf("duplicate token name %q", name));
    seen.emplace(name);
    out.push_back({std::string(name), std::string(secret)});
  }
  return out;
}

base::Result<std::vector<TokenEntry>> LoadTokenFile(std::string_view path) {
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging. The type and mode checks
  // then use the open descriptor, so they hold for the very file that is read.
  auto f = base::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return base::Unexpected(base::Errorf("read token file: %w", f.error()));
  auto info = f->Stat();
  if (!info) return base::Unexpected(base::Errorf("read token file: %w", info.error()));
  if (!info->IsRegular()) return base::Unexpected(base::Sprintf("read token file %s: not a regular file", path));
  // Secrets that other users can read, or change, are no secrets.
  if ((info->Perm() & 077) != 0) {
    return base::Unexpected(base::Sprintf("token file %s is open to other users (mode %s): make it owner-only "
                                          "with chmod 600",
                                          path, modeText(info->Perm())));
  }
  auto data = f->ReadAll(kMaxTokenFileBytes);
  if (!data) return base::Unexpected(base::Errorf("read token file: %w", data.error()));
  return ParseTokenList(*data);
}

tokenSet::tokenSet(const std::vector<TokenEntry>& entries) {
  static std::atomic<std::uint64_t> sets{0};
  // Ids start at 1 and differ for each set built here, which lets a memo be tied to the set that
  // accepted it.
  id_ = ++sets;
  for (const auto& e : entries) {
    const std::string_view secret = base::TrimSpace(e.Secret);
    // An empty secret must not be stored: its digest would match an empty token. names_ and
    // digests_ grow together, so one index serves both.
    if (secret.empty()) continue;
    names_.push_back(e.Name);
    digests_.push_back(digestOf(secret));
  }
}

// Every digest is compared in full, with no early exit, so the time taken does not tell which
// entry matched or how many bytes agreed. If two names share a secret, the later one is returned.
std::optional<std::string> tokenSet::match(std::string_view token) const {
  const auto presented = digestOf(token);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    // volatile keeps the compiler from cutting the loop short once a difference is known.
    volatile std::uint8_t diff = 0;
    for (std::size_t k = 0; k < presented.size(); ++k) diff = diff | (presented[k] ^ digests_[i][k]);
    if (diff == 0) found = i;
  }
  if (!found) return std::nullopt;
  return names_[*found];
}

namespace {

// A memo: the set's id, the length of the accepted value, the value, the name it matched.
constexpr std::size_t kMemoHead = sizeof(std::uint64_t) + sizeof(std::uint32_t);

// A plain memset before clear could be optimised away, and clear alone leaves the bytes in the
// buffer.
void forgetMemo(std::string& memo) {
  OPENSSL_cleanse(memo.data(), memo.size());
  memo.clear();
}

}  // namespace

// The memo spares a repeated header the digest and the scan. For "Bearer abc", 10 bytes, it holds
// the id (8), the length (4), the header and then the name from offset 22. It contains the token
// in plain form, so the caller must guard it like one.
std::optional<std::string> tokenSet::matchAuthorization(std::string_view header, std::string* memo) const {
  if (memo != nullptr && memo->size() >= kMemoHead) {
    std::uint64_t id = 0;
    std::uint32_t len = 0;
    std::memcpy(&id, memo->data(), sizeof id);
    std::memcpy(&len, memo->data() + sizeof id, sizeof len);
    // The length is of a value this connection sent itself; the bytes are compared in full.
    if (id == id_ && len == header.size() && memo->size() >= kMemoHead + len &&
        CRYPTO_memcmp(memo->data() + kMemoHead, header.data(), header.size()) == 0) {
      return memo->substr(kMemoHead + len);
    }
  }
  std::optional<std::string> name;
  if (const auto token = extractBearerToken(header)) name = match(*token);
  if (memo != nullptr) {
    // The old memo goes whatever the outcome, so a refused header leaves nothing remembered.
    forgetMemo(*memo);
    if (name && header.size() <= UINT32_MAX) {
      const auto len = static_cast<std::uint32_t>(header.size());
      memo->append(reinterpret_cast<const char*>(&id_), sizeof id_);
      memo->append(reinterpret_cast<const char*>(&len), sizeof len);
      memo->append(header).append(*name);
    }
  }
  return name;
}

std::optional<std::string_view> extractBearerToken(std::string_view header) {
  header = base::TrimSpace(header);
  // Trimming has already turned a bare "Bearer " into six characters, which the length test
  // refuses. The token returned is a view into header and lives no longer than it.
  if (header.size() < 7 || !startsWithFold(header, "Bearer ")) return std::nullopt;
  const std::string_view token = base::TrimSpace(header.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

bool isAllowedOrigin(std::string_view origin) {
  const std::string o = base::ToLower(origin);
  if (o.starts_with("app://") || o.starts_with("file://")) return true;
  for (std::string_view b : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"}) {
    if (o == b) return true;
    if (o.size() > b.size() && o.starts_with(b) && o[b.size()] == ':') {
      return validPort(std::string_view(o).substr(b.size() + 1));
    }
  }
  return false;
}

bool isAllowedHost(std::string_view host, const std::vector<std::string>& extra) {
  host = base::TrimSpace(host);
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return false;
    // For "[::1]:8080" close is 4, which leaves "::1". An IPv6 address needs its brackets, as the
    // branch below takes whatever follows the last colon for a port.
    name = name.substr(1, close - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (name == "127.0.0.1") return true;  // what nearly every request names
  const std::string lower = base::ToLower(name);
  if (lower == "localhost" || lower == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  for (const auto& e : extra) {
    // The port and brackets are already gone from name, so entries in extra have to be bare host
    // names.
    if (!e.empty() && base::EqualFold(e, name)) return true;
  }
  return false;
}

// A missing, unreadable, empty or shared token file is not an error here: each case falls through
// to a new token, which replaces the file.
base::Result<KeptToken> GenerateTokenFile(std::string_view dir) {
  const std::string path = base::Join(dir, kGeneratedTokenFile);
  // Servers sharing a data directory share the token: keep one that only the owner can read.
  if (auto f = base::OpenOwnFile(path, O_RDONLY)) {
    struct stat st{};
    if (::fstat(f->Fd(), &st) == 0 && (st.st_mode & 077) == 0) {
      if (auto data = base::ReadRegularFile(*f, path, kMaxTokenFileBytes)) {
        // Trimming takes off the newline written after the token below.
        const std::string_view kept = base::TrimSpace(*data);
        if (!kept.empty()) return KeptToken{.Token = std::string(kept), .Path = path, .Generated = false};
      }
    }
  }
  // 32 random bytes become a token of 64 hexadecimal digits.
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Unexpected(bytes.error());
  std::string token = base::HexLower(*bytes);
  // Written beneath the held data folder: a link or another user's file there is refused.
  if (auto w = base::WriteOwnFileAtomic(path, token + "\n", {.create_dirs = true}); !w) return base::Unexpected(w.error());
  return KeptToken{.Token = std::move(token), .Path = path, .Generated = true};
}

}  // namespace molvek::transport::httpserver
