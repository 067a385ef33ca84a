#include "internal/tools/files/home_places.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

struct placeRow {
  std::string_view place;  // relative to the home folder
  homePlace kind;
};

// Decide by what is known safe: beneath the home folder a hidden entry is private unless a row
// here names it ordinary. Ordinary rows are the folders of toolchains, their packages and sources
// (which commands run and a model reads to learn an API) and git's own settings, which are still
// judged by what they hold. Private rows name the places a hidden name does not cover.
constexpr placeRow kHomePlaces[] = {
    // The stores of credentials: asked for even inside the run's folders.
    {".ssh", homePlace::kCredentialStore},
    {".aws", homePlace::kCredentialStore},
    {".gnupg", homePlace::kCredentialStore},
    {".azure", homePlace::kCredentialStore},
    {".kube", homePlace::kCredentialStore},
    {".docker", homePlace::kCredentialStore},
    {".config/gh", homePlace::kCredentialStore},
    {".config/gcloud", homePlace::kCredentialStore},
    {".config/hub", homePlace::kCredentialStore},
    {".config/git/credentials", homePlace::kCredentialStore},
    {".netrc", homePlace::kCredentialStore},
    {".npmrc", homePlace::kCredentialStore},
    {".pypirc", homePlace::kCredentialStore},
    {".git-credentials", homePlace::kCredentialStore},
    {".pgpass", homePlace::kCredentialStore},
    {".password-store", homePlace::kCredentialStore},
    {".local/share/keyrings", homePlace::kCredentialStore},
    {"Library/Keychains", homePlace::kCredentialStore},
    {".cargo/credentials", homePlace::kCredentialStore},
    {".cargo/credentials.toml", homePlace::kCredentialStore},
    {".terraform.d/credentials.tfrc.json", homePlace::kCredentialStore},
    {".vault-token", homePlace::kCredentialStore},
    {".config/op", homePlace::kCredentialStore},
    // Browser profiles and application data under names that are not hidden.
    {"snap/firefox", homePlace::kPrivate},
    {"snap/chromium", homePlace::kPrivate},
    {"snap/brave", homePlace::kPrivate},
    {"Library/Application Support", homePlace::kPrivate},
    {"Library/Cookies", homePlace::kPrivate},
    {"Library/Safari", homePlace::kPrivate},
    {"Library/Containers/com.apple.Safari", homePlace::kPrivate},
    {"Library/Group Containers/group.com.apple.Safari", homePlace::kPrivate},
    // Toolchains, their packages and sources.
    {".local/bin", homePlace::kOrdinary},
    {".local/lib", homePlace::kOrdinary},
    {".local/share/uv/python", homePlace::kOrdinary},
    {".cargo/bin", homePlace::kOrdinary},
    {".cargo/registry/src", homePlace::kOrdinary},
    {".cargo/git/checkouts", homePlace::kOrdinary},
    {".rustup/toolchains", homePlace::kOrdinary},
    {".nvm/versions", homePlace::kOrdinary},
    {".pyenv/versions", homePlace::kOrdinary},
    {".pyenv/shims", homePlace::kOrdinary},
    {".rbenv/versions", homePlace::kOrdinary},
    {".rbenv/shims", homePlace::kOrdinary},
    {".asdf/installs", homePlace::kOrdinary},
    {".asdf/shims", homePlace::kOrdinary},
    {".volta/bin", homePlace::kOrdinary},
    {".volta/tools/image", homePlace::kOrdinary},
    {".bun/bin", homePlace::kOrdinary},
    {".deno/bin", homePlace::kOrdinary},
    {".sdkman/candidates", homePlace::kOrdinary},
    {".m2/repository", homePlace::kOrdinary},
    {".gradle/caches", homePlace::kOrdinary},
    {".gradle/wrapper/dists", homePlace::kOrdinary},
    {".nix-profile", homePlace::kOrdinary},
    // git's settings: read and shown while they hold nothing of a credential's shape.
    {".gitconfig", homePlace::kOrdinary},
    {".config/git/config", homePlace::kOrdinary},
    {".config/git/ignore", homePlace::kOrdinary},
};

// The most of a file read for a credential's shape, the piece read at once and how much of one
// piece is read again with the next (a shape is far shorter).
constexpr std::size_t kShapeScanMax = 32 << 20;
constexpr std::size_t kShapePiece = 1 << 20;
constexpr std::size_t kShapeOverlap = 16 << 10;
// The most of a package file hashed to find its name in the store, and of the settings file
// that names the store.
constexpr std::size_t kStoreHashMax = 64 << 20;
constexpr std::size_t kModulesYamlMax = 1 << 20;
// How deep the sandbox's walk goes to find what to hide beside an ordinary place.
constexpr int kWalkDepth = 8;

std::string Trimmed(std::string_view rel) {
  if (rel.empty()) return {};
  std::string out = base::Clean(rel);
  if (out == ".") out.clear();
  while (out.starts_with("./")) out.erase(0, 2);
  return out;
}

// Whether rel is place or lies below it; letter case folded where fold is set (a volume that
// folds case reaches the same folder under any case).
bool AtOrBelow(std::string_view rel, std::string_view place, bool fold) {
  if (rel.size() < place.size()) return false;
  const std::string_view head = rel.substr(0, place.size());
  if (fold ? !base::EqualFold(head, place) : head != place) return false;
  return rel.size() == place.size() || rel[place.size()] == '/';
}

// Whether some row of the kinds wanted lies strictly below rel.
bool RowBelow(std::string_view rel, bool ordinary) {
  for (const placeRow& row : kHomePlaces) {
    if ((row.kind == homePlace::kOrdinary) != ordinary) continue;
    if (row.place.size() > rel.size() && AtOrBelow(row.place, rel, !ordinary)) return true;
  }
  return false;
}

const RE2& CredentialShape() {
  static const RE2* re = [] {
    RE2::Options o;
    // Bytes as they are: a binary file or invalid UTF-8 is walked through, not refused.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return new RE2(R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----)"
                   R"(|\b(?:https?|ftps?)://[^/\s@]+@)"
                   R"(|\b[a-z][a-z0-9+.-]*://[^/\s@:]+:[^/\s@]+@)"
                   R"(|\bextraheader\s*=)"
                   R"(|\bauthorization:\s*(?:bearer|basic|token)\s+\S)"
                   R"(|\bclient-key-data:\s*\S)",
                   o);
  }();
  return *re;
}

void Walk(const std::string& home, const std::string& rel_dir, int depth, std::vector<std::string>& out) {
  const std::string dir_path = rel_dir.empty() ? home : base::Join(home, rel_dir);
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    const std::string path = base::Join(home, rel);
    const homePlace kind = HomePlaceOf(rel);
    struct stat st {};
    const bool real_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (kind == homePlace::kOrdinary) {
      if (real_dir && depth < kWalkDepth && RowBelow(rel, false)) {
        Walk(home, rel, depth + 1, out);
      } else if (S_ISREG(st.st_mode) && rel.starts_with('.')) {
        // A file the table names ordinary inside a private folder is shown only while what it
        // holds has no credential's shape.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || FileHasCredentialShape(fd)) out.push_back(path);
        if (fd >= 0) ::close(fd);
      }
      continue;
    }
    // A private place that holds an ordinary one is hidden piece by piece around it.
    if (real_dir && depth < kWalkDepth && RowBelow(rel, true)) {
      Walk(home, rel, depth + 1, out);
    } else {
      out.push_back(path);
    }
  }
}

// The lower-case hex SHA-512 of the regular file's bytes, read from its start without moving its
// offset; none past kStoreHashMax or when it cannot be read.
std::optional<std::string> Sha512Hex(int fd, std::size_t size) {
  if (size > kStoreHashMax) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) return std::nullopt;
  std::unique_ptr<char[]> buf(new char[kShapePiece]);
  std::size_t total = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.get(), kShapePiece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kStoreHashMax || EVP_DigestUpdate(md.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return std::nullopt;
    }
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// The store folder that the node_modules folder's .modules.yaml names ("storeDir: <path>").
std::optional<std::string> StoreDirOf(const std::string& modules_dir) {
  auto text = base::ReadCallerFile(base::Join(modules_dir, ".modules.yaml"), kModulesYamlMax);
  if (!text) return std::nullopt;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with("storeDir:")) continue;
    std::string_view v = base::TrimSpace(line.substr(std::string_view("storeDir:").size()));
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (v.starts_with('/')) return std::string(v);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool PackageStoreLink(std::string_view root, std::string_view rel_in, int fd) {
  const std::string rel = Trimmed(rel_in);
  // node_modules/.pnpm/<package>/node_modules/<file...>, at any depth of the project.
  std::vector<std::string_view> segs;
  for (std::string_view rest = rel; !rest.empty();) {
    const std::size_t end = rest.find('/');
    segs.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::size_t at = segs.size();
  for (std::size_t i = 0; i + 4 < segs.size(); ++i) {
    if (segs[i] == "node_modules" && segs[i + 1] == ".pnpm" && segs[i + 3] == "node_modules") {
      at = i;
      break;
    }
  }
  if (at == segs.size()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string modules_dir(root);
  for (std::size_t i = 0; i <= at; ++i) modules_dir = base::Join(modules_dir, segs[i]);
  const std::optional<std::string> store = StoreDirOf(modules_dir);
  if (!store) return false;
  const std::optional<std::string> hex = Sha512Hex(fd, static_cast<std::size_t>(st.st_size));
  if (!hex) return false;
  const std::string named = base::Join(*store, "files", hex->substr(0, 2), hex->substr(2));
  for (const std::string& p : {named, named + "-exec"}) {
    struct stat other {};
    if (::lstat(p.c_str(), &other) == 0 && S_ISREG(other.st_mode) && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

homePlace HomePlaceOf(std::string_view rel_in) {
  const std::string rel = Trimmed(rel_in);
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return homePlace::kOrdinary;
  // The longest row that holds the path decides; private rows are matched with letter case
  // folded and ordinary ones exactly, so a case that differs never makes a place ordinary.
  const placeRow* best = nullptr;
  for (const placeRow& row : kHomePlaces) {
    if (!AtOrBelow(rel, row.place, row.kind != homePlace::kOrdinary)) continue;
    if (best == nullptr || row.place.size() > best->place.size() ||
        (row.place.size() == best->place.size() && row.kind != homePlace::kOrdinary)) {
      best = &row;
    }
  }
  if (best != nullptr) return best->kind;
  return rel.starts_with('.') ? homePlace::kPrivate : homePlace::kOrdinary;
}

std::vector<std::string> PrivateHomeEntries(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty() || !home.starts_with('/')) return out;
  Walk(home, "", 0, out);
  return out;
}

std::vector<std::string_view> PrivateHomeRows() {
  std::vector<std::string_view> out;
  for (const placeRow& row : kHomePlaces) {
    if (row.kind != homePlace::kOrdinary) out.push_back(row.place);
  }
  return out;
}

bool HasCredentialShape(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CredentialShape());
}

bool FileHasCredentialShape(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (static_cast<std::size_t>(st.st_size) > kShapeScanMax) return true;
  std::unique_ptr<char[]> buf(new char[kShapePiece]);
  // A descriptor opened only to name the file (O_PATH) is read through a second open of it.
  int read_fd = fd;
  int reopened = -1;
  std::size_t kept = 0;  // bytes of the last piece carried over at the front of buf
  std::size_t total = 0;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(read_fd, buf.get() + kept, kShapePiece - kept, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF && reopened < 0) {
      reopened = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reopened < 0) return true;
      read_fd = reopened;
      continue;
    }
    if (n < 0) {
      if (reopened >= 0) ::close(reopened);
      return true;
    }
    const std::size_t have = kept + static_cast<std::size_t>(n);
    if (HasCredentialShape(std::string_view(buf.get(), have))) {
      if (reopened >= 0) ::close(reopened);
      return true;
    }
    total += static_cast<std::size_t>(n);
    if (n == 0 || total > kShapeScanMax) {
      if (reopened >= 0) ::close(reopened);
      return total > kShapeScanMax;
    }
    at += n;
    kept = std::min(kShapeOverlap, have);
    std::memmove(buf.get(), buf.get() + have - kept, kept);
  }
}

}  // namespace molvek::tools
