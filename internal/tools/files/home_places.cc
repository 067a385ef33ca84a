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
#include <set>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/base/secret_forms.h"
#include "internal/base/strings.h"
#include "internal/tools/files/key_containers.h"
#include "internal/tools/files/verdict_index.h"

namespace molvek::tools {
namespace {

struct placeRow {
  std::string_view place;  // relative to the home folder
  homePlace kind;
};

// Decide by what is known safe: beneath the home folder a hidden entry is private unless a row
// here names it ordinary, and the command sandbox shows of the home only the ordinary rows (and
// the run's own folders). Ordinary rows are the folders of toolchains, their packages, sources
// and virtual environments (which commands run and a model reads to learn an API), and the plain
// settings of git, the shells and the editors, which are still judged by what they hold. Each
// is proved against the files its own program writes there; a file a program writes with a
// secret in it inside an ordinary folder has a row of its own. Private rows name the places a
// hidden name does not cover. A "*" stands for one name (a version, an application).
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
    // npm's global settings, which `npm config set --location=global` fills with registry
    // tokens, lie in the prefix of the node that runs it: nvm's and volta's versions, and a
    // prefix of the user's own.
    {".nvm/versions/node/*/etc/npmrc", homePlace::kCredentialStore},
    {".volta/tools/image/node/*/etc/npmrc", homePlace::kCredentialStore},
    {".npm-global/etc/npmrc", homePlace::kCredentialStore},
    // Browser profiles and application data under names that are not hidden: every snap
    // application keeps its settings and profiles below its own name.
    {"snap", homePlace::kPrivate},
    {"Library/Application Support", homePlace::kPrivate},
    {"Library/Cookies", homePlace::kPrivate},
    {"Library/Safari", homePlace::kPrivate},
    {"Library/Containers/com.apple.Safari", homePlace::kPrivate},
    {"Library/Group Containers/group.com.apple.Safari", homePlace::kPrivate},
    // Toolchains, their packages, sources and virtual environments.
    {".local/bin", homePlace::kOrdinary},
    {".local/lib", homePlace::kOrdinary},
    {".local/share/uv/python", homePlace::kOrdinary},
    {".local/share/uv/tools", homePlace::kOrdinary},
    {".local/share/pipx/venvs", homePlace::kOrdinary},
    {".local/pipx/venvs", homePlace::kOrdinary},
    {".local/share/virtualenvs", homePlace::kOrdinary},
    {".virtualenvs", homePlace::kOrdinary},
    {".cache/pypoetry/virtualenvs", homePlace::kOrdinary},
    {".cargo/bin", homePlace::kOrdinary},
    {".cargo/env", homePlace::kOrdinary},
    {".cargo/registry/src", homePlace::kOrdinary},
    {".cargo/registry/index", homePlace::kOrdinary},
    {".cargo/registry/cache", homePlace::kOrdinary},
    {".cargo/git/checkouts", homePlace::kOrdinary},
    {".cargo/git/db", homePlace::kOrdinary},
    {".rustup/settings.toml", homePlace::kOrdinary},
    {".rustup/toolchains", homePlace::kOrdinary},
    {".nvm/nvm.sh", homePlace::kOrdinary},
    {".nvm/versions", homePlace::kOrdinary},
    {".npm-global", homePlace::kOrdinary},
    {".pyenv/versions", homePlace::kOrdinary},
    {".pyenv/shims", homePlace::kOrdinary},
    // A shim runs its manager's own programs, which read the version chosen: without them every
    // shim fails ("pyenv: black: command not found").
    {".pyenv/version", homePlace::kOrdinary},
    {".pyenv/libexec", homePlace::kOrdinary},
    {".rbenv/versions", homePlace::kOrdinary},
    {".rbenv/shims", homePlace::kOrdinary},
    {".rbenv/version", homePlace::kOrdinary},
    {".rbenv/libexec", homePlace::kOrdinary},
    {".asdf/installs", homePlace::kOrdinary},
    {".asdf/shims", homePlace::kOrdinary},
    {".asdf/lib", homePlace::kOrdinary},
    {".tool-versions", homePlace::kOrdinary},
    {".volta/bin", homePlace::kOrdinary},
    {".volta/tools/image", homePlace::kOrdinary},
    {".volta/tools/user", homePlace::kOrdinary},
    {".bun/bin", homePlace::kOrdinary},
    {".bun/install/cache", homePlace::kOrdinary},
    {".deno/bin", homePlace::kOrdinary},
    {".sdkman/candidates", homePlace::kOrdinary},
    {".m2/repository", homePlace::kOrdinary},
    // Go's module sources and build cache at their default places, for a system go as for one
    // in the home (a build reads them; a read-only build cache is only not written). The clones
    // of its version control cache keep the remote's URL, a token in it, and are private.
    {"go/pkg/mod", homePlace::kOrdinary},
    {"go/pkg/mod/cache/vcs", homePlace::kPrivate},
    {".cache/go-build", homePlace::kOrdinary},
    {".gradle/caches", homePlace::kOrdinary},
    {".gradle/wrapper/dists", homePlace::kOrdinary},
    {".nix-profile", homePlace::kOrdinary},
    // Package stores of NuGet, RubyGems (gem install --user-install) and the editor's extensions.
    {".nuget/packages", homePlace::kOrdinary},
    {".gem/ruby/*/gems", homePlace::kOrdinary},
    {".local/share/gem/ruby/*/gems", homePlace::kOrdinary},
    {".vscode/extensions", homePlace::kOrdinary},
    // Plain settings of git, the shells and the editors: read and shown while they hold
    // nothing of a credential's shape.
    {".gitconfig", homePlace::kOrdinary},
    {".config/git/config", homePlace::kOrdinary},
    {".config/git/ignore", homePlace::kOrdinary},
    {".profile", homePlace::kOrdinary},
    {".bashrc", homePlace::kOrdinary},
    {".bash_profile", homePlace::kOrdinary},
    {".bash_logout", homePlace::kOrdinary},
    {".zshrc", homePlace::kOrdinary},
    {".zshenv", homePlace::kOrdinary},
    {".zprofile", homePlace::kOrdinary},
    {".inputrc", homePlace::kOrdinary},
    {".editorconfig", homePlace::kOrdinary},
    {".vimrc", homePlace::kOrdinary},
    {".nanorc", homePlace::kOrdinary},
    {".config/nvim/init.vim", homePlace::kOrdinary},
    {".config/nvim/init.lua", homePlace::kOrdinary},
};

// The most of a file read for a credential's shape, the piece read at once and how much of one
// piece is read again with the next (a shape is far shorter).
constexpr std::size_t kShapeScanMax = 32 << 20;
constexpr std::size_t kShapePiece = 1 << 20;
constexpr std::size_t kShapeOverlap = 16 << 10;
// The most of a file read for a credential that counts wherever it lies: a large file's key is
// returned by a search or a read as readily as a small one's, so it is read through, and only a
// file past this asks.
constexpr std::size_t kHeldScanMax = std::size_t{1} << 30;
// A file up to this size is read onto the reader's stack in one piece.
constexpr std::size_t kSmallScan = 64 << 10;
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

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t end = rest.find('/');
    if (end != 0) out.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

bool SegmentMatches(std::string_view name, std::string_view row, bool fold) {
  return row == "*" || (fold ? base::EqualFold(name, row) : name == row);
}

// Whether rel is place or lies below it, a "*" of the place standing for any one name; letter
// case folded where fold is set (a volume that folds case reaches the same folder under any case).
bool AtOrBelow(std::string_view rel, std::string_view place, bool fold) {
  const std::vector<std::string_view> r = Segments(rel);
  const std::vector<std::string_view> p = Segments(place);
  if (r.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!SegmentMatches(r[i], p[i], fold)) return false;
  }
  return true;
}

// Whether some row of the kinds wanted lies strictly below rel.
bool RowBelow(std::string_view rel, bool ordinary) {
  const std::vector<std::string_view> r = Segments(rel);
  for (const placeRow& row : kHomePlaces) {
    if ((row.kind == homePlace::kOrdinary) != ordinary) continue;
    const std::vector<std::string_view> p = Segments(row.place);
    if (p.size() <= r.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < r.size() && prefix; ++i) prefix = SegmentMatches(r[i], p[i], !ordinary);
    if (prefix) return true;
  }
  return false;
}

// The shapes of a credential in a file's text that the one secret table (base::FindSecrets, which
// HasCredentialShape also asks) does not decide alike: git's and kubectl's settings, a URL's user
// part alone, an AWS key id or secret's name without its pair. Each with the real writer or the
// user's own line that proves it. A shape marked held is a credential wherever the file lies, the run's own
// folders included: only the credential's owner writes one.
// The shapes of a private key, shared by the table below and by the key material a command's
// sandbox hides (KeyMaterial): its frame line; its body kept without the frame lines (as a CI
// variable holds it), known by the fixed start of its encoding where a line, a quoted value or an
// escaped line break begins: PKCS#1 RSA and DSA, PKCS#8 (RSA, EC, Ed25519/X25519/Ed448,
// encrypted), SEC1 EC, OpenSSH; PuTTY's key file; a kubeconfig's embedded key.
constexpr std::string_view kKeyFrameShape = R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)";
constexpr std::string_view kKeyBodyShape =
    R"((?-i:(?:(?m:^)|[\s"'=:,>|]|\\n)(?:MII[A-Za-z0-9+/]{3}IBA(?:AK[BC]|DAN)|MI[GH][A-Za-z0-9+/]AgE[AB](?:MB|B[A-Z])|MHcCAQEEI|M[A-Za-z0-9+/]{2}CAQAwBQYDK2V|MI[A-Za-z0-9+/]{2,6}(?:BgkqhkiG9w0BBQ0w|GCSqGSIb3DQEFDTB))|b3BlbnNzaC1rZXktdjEA))";
constexpr std::string_view kPuttyKeyShape = R"((?-i:PuTTY-User-Key-File-[0-9]+:|(?m:^)Private-Lines:[ \t]*[0-9]))";
constexpr std::string_view kEmbeddedKeyShape = R"(\bclient-key-data:[ \t]*\S)";

struct credentialShape {
  std::string_view pattern;  // RE2, letter case folded unless the pattern says otherwise
  std::string_view proof;
  bool held = false;
};
constexpr credentialShape kCredentialShapes[] = {
    {kKeyFrameShape, "ssh-keygen, openssl genpkey, gpg --export-secret-keys -a", true},
    {kEmbeddedKeyShape, "kubectl config set-credentials --client-key --embed-certs", true},
    {kKeyBodyShape, "openssl genpkey / rsa -traditional / ecparam -genkey, ssh-keygen, the body pasted into a CI variable",
     true},
    {kPuttyKeyShape, "puttygen -O private (a .ppk file)", true},
    {R"((?s)\busers:.*\buser:.*\btoken:[ \t]*['"]?[^\s'"$]{4,})", "kubectl config set-credentials --token", true},
    {R"(\b(?:https?|ftps?)://[^/\s@]+@)", "pip config set global.index-url https://u:p@host, git remote add"},
    {R"(\bextraheader\s*=)", "git config http.extraHeader"},
    {R"(\bauthorization:\s*(?:bearer|basic|token)\s+\S)", "git config http.extraHeader \"Authorization: ...\""},
    {R"(\bsmtppass\s*=)", "git config --global sendemail.smtpPass"},
    {R"(\bhelper\s*=[^\n]*\bpassword=)", "git config credential.helper '!f() { echo password=...; }; f'"},
    // git's own sections that hold a password or a token: imap.pass, github.token, gitlab.token,
    // hub.oauthtoken (git config --global <section>.<key>).
    {R"((?:^|\n)[ \t]*(?:pass|password|passwd|token|oauthtoken|secret)[ \t]*=[ \t]*\S)",
     "git config --global imap.pass / github.token / gitlab.token"},
    {R"(\b(?:client-certificate-data|client-secret|id-token|refresh-token|token|password|oauth_token):[ \t]*['"]?[^\s'"$]{4,})",
     "gh auth login (hosts.yml), an OIDC kubeconfig"},
    {R"((?-i:\bAKIA[0-9A-Z]{16}\b)|\baws_secret_access_key\b|\bsecret access key\b)",
     "aws configure set aws_secret_access_key, the console's key download"},
};

const RE2& CompiledShapes(bool held_only) {
  auto build = [](bool held) {
    RE2::Options o;
    // Bytes as they are: a binary file or invalid UTF-8 is walked through, not refused.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    std::string alt;
    for (const credentialShape& s : kCredentialShapes) {
      if (held && !s.held) continue;
      if (!alt.empty()) alt += '|';
      alt += "(?:";
      alt += s.pattern;
      alt += ')';
    }
    return new RE2(alt, o);
  };
  static const RE2* all = build(false);
  static const RE2* held = build(true);
  return held_only ? *held : *all;
}

// The words of a variable's name that make it a secret's: OPENAI_API_KEY, GITHUB_TOKEN, GH_PAT,
// NPM_TOKEN, DB_PASS, AWS_SECRET_ACCESS_KEY, OPENAI_KEY.
constexpr std::string_view kSecretNameWords[] = {"TOKEN",  "SECRET", "PASSWORD", "PASSWD",     "PASS",
                                                 "PAT",    "APIKEY", "KEY",      "CREDENTIAL", "CREDENTIALS",
                                                 "PASSPHRASE"};

}  // namespace

bool SecretVariableName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view rest = upper; !rest.empty();) {
    const std::size_t cut = rest.find('_');
    const std::string_view word = rest.substr(0, cut);
    for (std::string_view secret : kSecretNameWords) {
      if (word == secret || (word.size() > secret.size() && word.ends_with(secret) && secret.size() >= 5)) return true;
    }
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
  return false;
}

namespace {

// A value that names no secret: empty, short, a path, an expansion, a word of yes or no.
bool PlainValue(std::string_view v) {
  if (v.size() < 6) return true;
  if (v.front() == '/' || v.front() == '~' || v.front() == '$' || v.front() == '.' || v.front() == '`') return true;
  const std::string lower = base::ToLower(v);
  return lower == "true" || lower == "false" || lower == "yes" || lower == "no" || lower == "none" ||
         lower == "changeme" || lower == "example";
}

// An assignment of the shell wherever it stands on its line (after "&&", "export A=1", "declare
// -x", "local", a prefix of a command), its name judged by the words of a secret's name and its
// value by what a secret's value looks like.
bool AssignsSecret(std::string_view text) {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(R"re((?:^|[\s;&|(`{])([A-Za-z_][A-Za-z0-9_]*)=(?:'([^'\n]*)'|"([^"\n]*)"|([^\s;&|)`'"]*)))re", o);
  }();
  re2::StringPiece in(text.data(), text.size());
  std::string name, single, dbl, bare;
  while (RE2::FindAndConsume(&in, *re, &name, &single, &dbl, &bare)) {
    const std::string_view value = !single.empty() ? single : !dbl.empty() ? dbl : bare;
    if (PlainValue(value)) continue;
    if (SecretVariableName(name)) return true;
  }
  return false;
}

// The names in a folder; none when it cannot be listed.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Whether the link at path, standing for a private folder of the home that holds ordinary rows
// (~/.cargo, ~/.rustup moved to another disk), is followed to show those rows: only when neither
// the link nor what it leads to lies where the model writes, so no link it made is followed.
// Whether a link on the way from home to path (path included) is one the model could have made:
// the folder it lies in, or where it leads, is one the model writes.
bool ModelsLink(const base::ModelReach& reach, const std::string& home, std::string path) {
  for (; path.size() > home.size() && path.starts_with(home); path = base::Dir(path)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        (reach.Holds(base::Dir(path)) || reach.Holds(path))) {
      return true;
    }
  }
  return false;
}

bool FollowedLink(const std::string& path, std::string_view rel) {
  struct stat st {};
  if (!RowBelow(rel, true) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string home = path.substr(0, path.size() - rel.size() - 1);
  return !ModelsLink(base::ModelReach::Now(), home, path);
}

void Walk(const std::string& home, const std::string& rel_dir, int depth, std::vector<std::string>& out) {
  const std::string dir_path = rel_dir.empty() ? home : base::Join(home, rel_dir);
  const std::vector<std::string> names = EntryNames(dir_path);
  for (const std::string& name : names) {
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    const std::string path = base::Join(home, rel);
    const homePlace kind = HomePlaceOf(rel);
    struct stat st {};
    const bool lstated = ::lstat(path.c_str(), &st) == 0;
    const bool real_dir = lstated && (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && FollowedLink(path, rel)));
    if (kind == homePlace::kOrdinary || kind == homePlace::kUnlisted) {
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

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool AtOrBelowPath(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The existing places beneath home that a row names (each "*" any name there), relative to home.
std::vector<std::string> ExpandRow(const std::string& home, std::string_view place) {
  std::vector<std::string> out{""};
  for (std::string_view seg : Segments(place)) {
    std::vector<std::string> next;
    for (const std::string& rel : out) {
      const std::string dir = rel.empty() ? home : base::Join(home, rel);
      auto add = [&](std::string_view name) {
        const std::string sub = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
        struct stat st {};
        if (::lstat(base::Join(home, sub).c_str(), &st) == 0) next.push_back(sub);
      };
      if (seg != "*") {
        add(seg);
        continue;
      }
      for (const std::string& n : EntryNames(dir)) add(n);
    }
    out = std::move(next);
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// Whether the file (st, below node_modules/<package>/ as segs name it) is also named at the same
// place in bun's install cache, in a folder of that package's (<name>@<version>...), as bun
// links a package's files into a project. The cache is bun's own: the sandbox shows it
// read-only, so no command can name a file there.
bool BunCacheLink(const std::vector<std::string_view>& segs, const struct stat& st) {
  constexpr std::size_t kCacheEntriesMax = 1 << 16;
  std::size_t at = segs.size();
  for (std::size_t i = 0; i + 2 < segs.size(); ++i) {
    if (segs[i] == "node_modules" && !segs[i + 1].starts_with('.')) at = i;
  }
  if (at == segs.size()) return false;
  std::size_t name_end = at + 2;
  if (segs[at + 1].starts_with('@')) ++name_end;
  if (name_end >= segs.size()) return false;
  std::string cache;
  if (const char* c = std::getenv("BUN_INSTALL_CACHE_DIR"); c != nullptr && *c == '/') {
    cache = c;
  } else if (const char* b = std::getenv("BUN_INSTALL"); b != nullptr && *b == '/') {
    cache = base::Join(b, "install", "cache");
  } else if (auto home = base::HomeDir(); home && home->starts_with('/')) {
    cache = base::Join(*home, ".bun", "install", "cache");
  } else {
    return false;
  }
  if (name_end == at + 3) cache = base::Join(cache, segs[at + 1]);
  const std::string prefix = std::string(segs[name_end - 1]) + "@";
  std::string rest;
  for (std::size_t i = name_end; i < segs.size(); ++i) rest += (rest.empty() ? "" : "/") + std::string(segs[i]);
  const std::vector<std::string> entries = EntryNames(cache);
  for (std::size_t i = 0; i < entries.size() && i < kCacheEntriesMax; ++i) {
    if (!entries[i].starts_with(prefix)) continue;
    struct stat other {};
    if (::lstat(base::Join(cache, entries[i], rest).c_str(), &other) == 0 && S_ISREG(other.st_mode) &&
        other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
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
  struct stat st {};
  if (at == segs.size()) return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && BunCacheLink(segs, st);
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
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return homePlace::kUnlisted;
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
  return rel.starts_with('.') ? homePlace::kPrivate : homePlace::kUnlisted;
}

bool IsHomeRowPlace(std::string_view rel_in) {
  const std::string rel = Trimmed(rel_in);
  return std::any_of(std::begin(kHomePlaces), std::end(kHomePlaces), [&](const placeRow& row) {
    return row.kind == homePlace::kOrdinary && row.place == rel;
  });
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
    // A row of many places is found by the walk where it exists.
    if (row.kind != homePlace::kOrdinary && !Segments(row.place).empty() &&
        row.place.find('*') == std::string_view::npos) {
      out.push_back(row.place);
    }
  }
  return out;
}

std::vector<homePlaceAlias> HomePlaceAliases(const std::string& home) {
  std::vector<homePlaceAlias> out;
  if (home.empty() || !home.starts_with('/')) return out;
  std::set<std::string, std::less<>> seen;
  // Every link on the way to a row's place, and every entry of the home itself that is a link.
  auto visit = [&](std::string_view rel) {
    std::string at = home;
    std::string sub;
    for (std::string_view seg : Segments(rel)) {
      at = base::Join(at, seg);
      sub = sub.empty() ? std::string(seg) : sub + "/" + std::string(seg);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return;
      if (!S_ISLNK(st.st_mode)) continue;
      const std::string target = RealPath(at);
      if (!target.empty() && seen.insert(sub).second) out.push_back({target, sub});
    }
  };
  for (const placeRow& row : kHomePlaces) {
    for (const std::string& rel : ExpandRow(home, row.place)) visit(rel);
  }
  for (const std::string& name : EntryNames(home)) visit(name);
  // The deepest link decides for what lies below it.
  std::sort(out.begin(), out.end(),
            [](const homePlaceAlias& a, const homePlaceAlias& b) { return a.target.size() > b.target.size(); });
  return out;
}

std::vector<std::string> HiddenAliasTargets(const std::string& home) {
  std::vector<std::string> out;
  std::vector<std::string> private_entries;
  for (const homePlaceAlias& a : HomePlaceAliases(home)) {
    const homePlace kind = HomePlaceOf(a.rel);
    if (kind != homePlace::kPrivate && kind != homePlace::kCredentialStore) continue;
    const std::string link = base::Join(home, a.rel);
    if (kind == homePlace::kPrivate && FollowedLink(link, a.rel)) {
      // The private places inside it, where they lie.
      if (private_entries.empty()) private_entries = PrivateHomeEntries(home);
      for (const std::string& p : private_entries) {
        if (p.size() > link.size() && AtOrBelowPath(p, link)) out.push_back(a.target + p.substr(link.size()));
      }
      continue;
    }
    out.push_back(a.target);
  }
  return out;
}

std::optional<homePlace> HomePlaceThroughAlias(const std::vector<homePlaceAlias>& aliases, std::string_view real,
                                               std::string* target) {
  for (const homePlaceAlias& a : aliases) {
    if (!AtOrBelowPath(real, a.target)) continue;
    if (target != nullptr) *target = a.target;
    std::string rel = a.rel;
    if (real.size() > a.target.size()) rel += std::string(real.substr(a.target == "/" ? 0 : a.target.size()));
    return HomePlaceOf(rel);
  }
  return std::nullopt;
}

namespace {

// The row of the table that decides rel, when one does (not the rule for hidden names).
const placeRow* DecidingRow(std::string_view rel) {
  const placeRow* best = nullptr;
  for (const placeRow& row : kHomePlaces) {
    if (!AtOrBelow(rel, row.place, row.kind != homePlace::kOrdinary)) continue;
    if (best == nullptr || row.place.size() > best->place.size()) best = &row;
  }
  return best;
}

// Whether a folder holds other projects: a folder in it is a repository (holds .git). Its first
// entries are looked at; past them it counts as holding some.
bool HoldsProjects(const std::string& dir) {
  constexpr std::size_t kEntriesLooked = 4096;
  const std::vector<std::string> names = EntryNames(dir);
  if (names.size() > kEntriesLooked) return true;
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat(base::Join(dir, name, ".git").c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<homePathFolder> HomePathFolders(const std::string& home) {
  std::vector<homePathFolder> out;
  const char* path = std::getenv("PATH");
  if (path == nullptr || home.empty() || !home.starts_with('/')) return out;
  const std::string clean_home = base::Clean(home);
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t cut = rest.find(':');
    std::string dir = base::Clean(rest.substr(0, cut));
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    if (!dir.starts_with(clean_home + "/")) continue;
    std::string rel = dir.substr(clean_home.size() + 1);
    out.push_back({std::move(dir), std::move(rel)});
  }
  return out;
}

std::vector<std::string> PathToolchainRows(const std::string& home) {
  std::vector<std::string> out;
  const std::string clean_home = base::Clean(home);
  auto add = [&](const std::string& rel) {
    if (rel.empty() || rel == "." || rel.starts_with("..")) return;
    if (const placeRow* row = DecidingRow(rel); row != nullptr && row->kind != homePlace::kOrdinary) return;
    if (RowBelow(rel, false)) return;  // a private row or a store lies inside
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
  };
  for (const auto& [dir, rel] : HomePathFolders(home)) {
    add(rel);
    // The toolchain's own root, which its programs folder lies in (~/go/bin, ~/.ghcup/bin,
    // ~/miniconda3/condabin, ~/.dotnet/tools, ~/development/flutter/bin), and no folder above it:
    // a folder that holds other projects is never one (~/development, ~/work).
    const std::string base_name = base::Base(rel);
    if ((base_name == "bin" || base_name == "shims" || base_name == "condabin" || base_name == "tools") &&
        rel.find('/') != std::string::npos && !HoldsProjects(base::Join(clean_home, base::Dir(rel)))) {
      add(base::Dir(rel));
    }
  }
  return out;
}

bool OnPathToolchain(const std::string& home, std::string_view rel) {
  const std::string r = Trimmed(rel);
  for (const std::string& row : PathToolchainRows(home)) {
    if (AtOrBelow(r, row, false)) return true;
  }
  return false;
}

homeView SandboxHomeView(const std::string& home) {
  homeView view;
  if (home.empty() || !home.starts_with('/')) return view;
  const std::string real_home = RealPath(home);
  const std::vector<homePlaceAlias> aliases = HomePlaceAliases(home);
  // A row reached through a link is shown only when the model could not have made the link.
  const base::ModelReach reach = base::ModelReach::Now();
  // Whether a real path is shown as a place of the home: no private place, no store, whatever
  // name it is reached by.
  auto shown_place = [&](const std::string& real) {
    if (!real_home.empty() && AtOrBelowPath(real, real_home)) {
      const homePlace kind = HomePlaceOf(real.size() == real_home.size() ? "" : real.substr(real_home.size() + 1));
      if (kind == homePlace::kPrivate || kind == homePlace::kCredentialStore) return false;
    }
    const std::optional<homePlace> through = HomePlaceThroughAlias(aliases, real);
    return !through || *through == homePlace::kOrdinary || *through == homePlace::kUnlisted;
  };
  for (const placeRow& row : kHomePlaces) {
    if (row.kind != homePlace::kOrdinary) continue;
    const std::string path = base::Join(home, row.place);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string real = RealPath(path);
    if (real.empty()) continue;
    // The row's own place, reached without a link, is the row's whatever the walk of its
    // real path says; through a link its target must be a place the table shows.
    const bool direct = !real_home.empty() && real == base::Join(real_home, row.place);
    if (!direct && (!shown_place(real) || ModelsLink(reach, base::Clean(home), path))) continue;
    if (S_ISREG(st.st_mode)) {
      const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      const bool shaped = fd < 0 || FileHasCredentialShape(fd);
      if (fd >= 0) ::close(fd);
      if (shaped) continue;
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    view.shown.push_back({real, path});
    if (!S_ISDIR(st.st_mode)) continue;
    // What the table makes private below the row, where it exists.
    for (const placeRow& below : kHomePlaces) {
      if (below.kind == homePlace::kOrdinary || !AtOrBelow(below.place, row.place, false) ||
          Segments(below.place).size() <= Segments(row.place).size()) {
        continue;
      }
      for (const std::string& rel : ExpandRow(home, below.place)) view.hidden.push_back(base::Join(home, rel));
    }
  }
  // The toolchains the user's PATH names, where no row already shows them: read-only, what a
  // link of them leads to judged as a row's.
  for (const std::string& rel : PathToolchainRows(home)) {
    const std::string path = base::Join(home, rel);
    if (std::any_of(view.shown.begin(), view.shown.end(), [&](const homeBind& b) { return AtOrBelowPath(path, b.path); })) {
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string real = RealPath(path);
    if (real.empty() ||
        (real != base::Join(real_home, rel) && (!shown_place(real) || ModelsLink(reach, base::Clean(home), path)))) {
      continue;
    }
    view.shown.push_back({real, path});
  }
  return view;
}

bool HasCredentialShape(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CompiledShapes(false)) || AssignsSecret(text) ||
         base::HoldsSecret(text);
}

namespace {

// Words one of which every match of a shape that is held wherever it lies (and so of KeyMaterial)
// holds, letter case folded where a shape folds it: a key's frame, a kubeconfig's key and users,
// the fixed pieces of each key body's start, PuTTY's lines. The shapes run only over a text that
// holds one, which few do: the shapes' own matcher read files at a fifth of this pass's speed.
struct gateWord {
  std::string_view word;
  bool folded;  // given in lower case
};
constexpr gateWord kHeldGates[] = {
    {"private key", true},          {"client-key-data:", true},     {"users:", true},
    {"IBAAK", false},               {"IBADAN", false},              {"AgEA", false},
    {"AgEB", false},                {"BgkqhkiG9w0BBQ0w", false},    {"GCSqGSIb3DQEFDTB", false},
    {"MHcCAQEEI", false},           {"CAQAwBQYDK2V", false},        {"b3BlbnNzaC1rZXktdjEA", false},
    {"PuTTY-User-Key-File-", false}, {"Private-Lines:", false},
};

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the text holds a word of kHeldGates as it stands or with its zero bytes left out.
bool MayHoldHeldShape(std::string_view text) {
  // For each byte, the gates that may start there.
  static const std::array<std::uint16_t, 256> starts = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::size_t g = 0; g < std::size(kHeldGates); ++g) {
      const char c = kHeldGates[g].word.front();
      t[static_cast<unsigned char>(c)] |= static_cast<std::uint16_t>(1u << g);
      if (kHeldGates[g].folded && c >= 'a' && c <= 'z') {
        t[static_cast<unsigned char>(c - 'a' + 'A')] |= static_cast<std::uint16_t>(1u << g);
      }
    }
    return t;
  }();
  static_assert(std::size(kHeldGates) <= 16);
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end; ++p) {
    std::uint16_t may = starts[static_cast<unsigned char>(*p)];
    for (; may != 0; may &= static_cast<std::uint16_t>(may - 1)) {
      const gateWord& g = kHeldGates[__builtin_ctz(may)];
      const char* at = p + 1;
      std::size_t i = 1;
      for (; i < g.word.size(); ++i, ++at) {
        while (at < end && *at == '\0') ++at;
        if (at == end || (g.folded ? FoldAscii(*at) : *at) != g.word[i]) break;
      }
      if (i == g.word.size()) return true;
    }
  }
  return false;
}

// Whether re, a held shape's or KeyMaterial, matches the text as it stands or as a reader that
// decodes UTF-16 (and UTF-32), with a byte order mark or without, reads it (ripgrep, iconv, an
// editor): its zero bytes left out.
bool MatchesDecoded(std::string_view text, const RE2& re) {
  if (!MayHoldHeldShape(text)) return false;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) return true;
  if (std::memchr(text.data(), 0, text.size()) == nullptr) return false;
  std::string narrow(text.size(), '\0');
  std::size_t n = 0;
  for (const char c : text) {
    narrow[n] = c;
    n += c != '\0' ? 1 : 0;
  }
  narrow.resize(n);
  return RE2::PartialMatch(narrow, re);
}

// A private key's own text, as a program that reads keys finds one: the frame line followed by
// the key's body (an encrypted key's headers between, the line breaks written or escaped), the
// body alone, PuTTY's file, a kubeconfig's embedded key. Not the frame alone, which a program's
// source holds to look for one (jose's key import).
const RE2& KeyMaterial() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    const std::string frame_and_body = std::string(kKeyFrameShape) +
                                       R"((?:\s|\\[rn])+(?:[A-Za-z-]+:[^\n\\]*(?:\s|\\[rn])+)*[A-Za-z0-9+/=]{16,})";
    return new RE2("(?:" + frame_and_body + ")|" + std::string(kKeyBodyShape) + "|" + std::string(kPuttyKeyShape) +
                       "|" + std::string(kEmbeddedKeyShape),
                   o);
  }();
  return *re;
}

}  // namespace

// A key kept in another form than its text (a JWK, base64 of a key or of an archive holding one)
// is a key as its PEM is.
bool HoldsCredential(std::string_view text) {
  return MatchesDecoded(text, CompiledShapes(true)) || HoldsEncodedKey(text);
}

bool HoldsPrivateKey(std::string_view text) { return MatchesDecoded(text, KeyMaterial()) || HoldsEncodedKey(text); }

namespace {

// The calling thread's piece buffer, made once and kept for the thread's life: a buffer of a MiB
// is at the allocator's mapping threshold, and one mapped, faulted in and unmapped for each
// file cost the judges of a listing most of their time (and, side by side, the address space's
// lock).
char* ThreadPieceBuffer() {
  thread_local const std::unique_ptr<char[]> buf(new char[kShapePiece]);
  return buf.get();
}

// Whether the open regular file's bytes, read from its start in pieces without moving its offset,
// satisfy found, or are a container holding a key (FileKeyInContainer). A file past max bytes
// (model weights, a database, a log) is judged by its first piece alone: nothing in its name or
// its start says it holds one. One that cannot be read counts as satisfying it: nothing vouches
// for what was not read. known: the descriptor's status when the caller read it. seen: shown a
// file found clean when it came in one piece.
bool ScanFile(int fd, bool (*found)(std::string_view), std::size_t max, const struct stat* known = nullptr,
              const WholeFileSeen* seen = nullptr) {
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstat(fd, &st) != 0) {
    return true;
  }
  if (!S_ISREG(st.st_mode)) return true;
  const bool cut = static_cast<std::size_t>(st.st_size) > max;
  // Most files a listing judges are small: their bytes fit on the stack, read in one call.
  char small[kSmallScan];
  const bool fits = static_cast<std::size_t>(st.st_size) < kSmallScan;
  char* const buf = fits ? small : ThreadPieceBuffer();
  const std::size_t piece = fits ? kSmallScan : kShapePiece;
  // A descriptor opened only to name the file (O_PATH) is read through a second open of it.
  int read_fd = fd;
  int reopened = -1;
  std::size_t kept = 0;  // bytes of the last piece carried over at the front of buf
  std::size_t total = 0;
  bool container = false;  // its first bytes are a DER's, a PFX's or an archive's
  for (off_t at = 0;;) {
    ssize_t n = ::pread(read_fd, buf + kept, piece - kept, at);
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
    if (at == 0) container = LooksLikeKeyContainer(std::string_view(buf, have));
    if (found(std::string_view(buf, have))) {
      if (reopened >= 0) ::close(reopened);
      return true;
    }
    total += static_cast<std::size_t>(n);
    // What the status counted came: the end is not asked for again (a file grown since reads on).
    const bool whole = at == 0 && total == static_cast<std::size_t>(st.st_size);
    if (n == 0 || cut || total > max || whole) {
      // A file that grew past the bound while it was read is not vouched for.
      bool held = !cut && total > max;
      if (!held && container) held = FileKeyInContainer(read_fd, st);
      if (reopened >= 0) ::close(reopened);
      if (!held && seen != nullptr && whole) (*seen)(st, std::string_view(buf, have));
      return held;
    }
    at += n;
    kept = std::min(kShapeOverlap, have);
    std::memmove(buf, buf + have - kept, kept);
  }
}

// What a file's content was found to be, by its identity and the times the kernel sets on every
// change (ctime cannot be set by a program): a command's walk of its folders reads each file once
// until it changes. Bounded: emptied when it fills.
struct scannedKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  friend bool operator==(const scannedKey&, const scannedKey&) = default;
};
// Enough for a tree of a million files, whose walk would otherwise read again what a shard
// emptied had held.
constexpr std::size_t kScannedMax = 1 << 20;
// The records the index file holds before it is replaced by the verdicts held now.
constexpr std::size_t kIndexRecordsMax = 2 * kScannedMax;

scannedKey KeyOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The files read so far and what they held, in shards, each with its lock and its share of the
// bound: the judges of a listing look up every file side by side, and one lock made them wait on
// each other's (futex calls about a sixth of their time on seven cores). Each shard is an
// open-addressed table of small slots over its entries, placed by the file's device and inode
// alone: the files of a folder, made together, have neighbouring inodes, so a walk's lookups of
// one folder read a few cache lines of one shard where a hash of the whole key missed twice a
// file. A file holds one entry, its latest status: a status it had before cannot come back.
class scannedFiles {
 public:
  std::optional<bool> Find(const scannedKey& key) {
    const placed p = PlaceOf(key);
    shard& s = shards_[p.shard];
    std::lock_guard lock(s.mu);
    const std::uint32_t* slot = s.SlotOf(key, p);
    if (slot == nullptr || *slot == 0) return std::nullopt;
    const entry& e = s.entries[(*slot & 0xffff) - 1];
    if (!(e.key == key)) return std::nullopt;
    return e.held;
  }
  // fresh: a verdict this process found, written to the index file at its next save.
  void Keep(const scannedKey& key, bool held, bool fresh = true) {
    const placed p = PlaceOf(key);
    shard& s = shards_[p.shard];
    std::lock_guard lock(s.mu);
    if (s.entries.size() >= kPerShard) s.Clear();
    if (s.Insert(key, p, held) && fresh && keeping_.load(std::memory_order_relaxed) && s.fresh.size() < kPerShard) {
      s.fresh.push_back({key, held});
    }
  }
  // A hint: the file's slot, and the entry it points to, are brought into the cache.
  void Prefetch(const scannedKey& key) {
    const placed p = PlaceOf(key);
    shard& s = shards_[p.shard];
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock() || s.slots.empty()) return;
    const std::uint32_t slot = s.slots[p.home & (s.slots.size() - 1)];
    if (slot != 0 && (slot >> 16) == p.tag) __builtin_prefetch(&s.entries[(slot & 0xffff) - 1]);
  }
  // From now on the verdicts found are kept for TakeFresh.
  void KeepFresh() { keeping_.store(true, std::memory_order_relaxed); }
  // The verdicts found since the last call (all: every verdict held).
  std::vector<std::pair<scannedKey, bool>> Take(bool all) {
    std::vector<std::pair<scannedKey, bool>> out;
    for (shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (all) {
        for (const entry& e : s.entries) out.emplace_back(e.key, e.held);
      } else {
        for (const entry& e : s.fresh) out.emplace_back(e.key, e.held);
      }
      s.fresh.clear();
    }
    return out;
  }

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kPerShard = kScannedMax / kShards;
  static_assert(kPerShard < 0xffff, "an entry's index must fit a slot's low half");
  // Neighbouring inodes share a run of this many slots (a cache line of them).
  static constexpr std::uint64_t kRun = 16;
  struct entry {
    scannedKey key;
    bool held;
  };
  static std::uint64_t Mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  // Where a file's entry lives: its shard and the first slot it may take, by its run of
  // neighbouring inodes; and a tag of its own identity, which only an entry of the same file, or
  // one in 65,536 of the others, carries.
  struct placed {
    std::size_t shard;
    std::uint64_t home;
    std::uint32_t tag;
  };
  static placed PlaceOf(const scannedKey& key) {
    const auto dev = static_cast<std::uint64_t>(key.dev);
    const auto ino = static_cast<std::uint64_t>(key.ino);
    const std::uint64_t run = Mix(dev * 0x9e3779b97f4a7c15ULL ^ (ino / kRun));
    const std::uint64_t own = Mix((dev + 0x632be59bd9b4e019ULL) * 0xd6e8feb86659fd93ULL ^ ino);
    return {static_cast<std::size_t>(run >> 58), (run & ~(kRun - 1)) | (ino % kRun),
            static_cast<std::uint32_t>(own >> 48)};
  }
  struct alignas(64) shard {
    std::mutex mu;
    // 0 when empty, else the tag in the high half and the entry's index + 1 in the low; a power
    // of two in size, at most half full.
    std::vector<std::uint32_t> slots;
    std::vector<entry> entries;
    std::vector<entry> fresh;  // found since the index file was last written

    // The slot of the file's entry (whatever status it was kept for), or the empty one it would
    // take; nullptr before the first entry.
    std::uint32_t* SlotOf(const scannedKey& key, const placed& p) {
      if (slots.empty()) return nullptr;
      const std::size_t mask = slots.size() - 1;
      for (std::size_t i = p.home & mask;; i = (i + 1) & mask) {
        std::uint32_t& slot = slots[i];
        if (slot == 0) return &slot;
        if ((slot >> 16) != p.tag) continue;
        const scannedKey& kept = entries[(slot & 0xffff) - 1].key;
        if (kept.ino == key.ino && kept.dev == key.dev) return &slot;
      }
    }
    // False when the key was held already. A file kept for another status takes the new one.
    bool Insert(const scannedKey& key, const placed& p, bool held) {
      if (2 * (entries.size() + 1) > slots.size()) Grow();
      std::uint32_t* slot = SlotOf(key, p);
      if (*slot != 0) {
        entry& e = entries[(*slot & 0xffff) - 1];
        if (e.key == key) return false;  // the first answer kept stays, as a map's emplace leaves it
        e = {key, held};
        return true;
      }
      entries.push_back({key, held});
      *slot = (p.tag << 16) | static_cast<std::uint32_t>(entries.size());
      return true;
    }
    void Grow() {
      slots.assign(std::max<std::size_t>(64, 2 * slots.size()), 0);
      const std::size_t mask = slots.size() - 1;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const placed p = PlaceOf(entries[e].key);
        std::size_t i = p.home & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = (p.tag << 16) | static_cast<std::uint32_t>(e + 1);
      }
    }
    void Clear() {
      entries.clear();
      std::fill(slots.begin(), slots.end(), 0);
    }
  };

  std::array<shard, kShards> shards_;
  std::atomic<bool> keeping_{false};
};

scannedFiles& Scanned() {
  // Never destroyed: freeing its quarter million entries one by one at exit only costs time.
  static scannedFiles& scanned = *new scannedFiles;
  return scanned;
}

}  // namespace

bool FileHasCredentialShape(int fd) { return ScanFile(fd, HasCredentialShape, kShapeScanMax); }

bool TimesSettled(const struct stat& st, std::int64_t start_ns, std::int64_t coarse_step_ns) {
  const std::int64_t ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const std::int64_t step = st.st_ctim.tv_nsec % 1000000 == 0 ? 2'000'000'000 : 2 * coarse_step_ns;
  return ctime_ns < start_ns - step;
}

std::int64_t WallClockNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t CoarseClockStepNs() {
  static const std::int64_t step = [] {
    struct timespec t {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &t) != 0) return std::int64_t{1'000'000'000};
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }();
  return step;
}

std::optional<bool> RememberedCredential(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  return Scanned().Find(KeyOf(st));
}

void PrefetchRememberedCredential(dev_t dev, ino_t ino) { Scanned().Prefetch({dev, ino, 0, 0, 0}); }

bool FileHoldsCredential(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && FileHoldsCredential(fd, st);
}

namespace {

bool HoldsCredentialSeen(int fd, const struct stat& st, const WholeFileSeen* seen) {
  if (!S_ISREG(st.st_mode)) return false;
  const scannedKey key = KeyOf(st);
  if (auto held = Scanned().Find(key)) return *held;
  // Read through to its end: a key past a first part would be returned by a search of the file's
  // lines; only a file past the larger bound is judged by its first bytes.
  const std::int64_t start = WallClockNs();
  const bool held = ScanFile(fd, HoldsCredential, kHeldScanMax, &st, seen);
  // A file found clean is remembered only while its status would show a write made after the
  // read began; one found holding a credential is refused again at worst.
  if (held || TimesSettled(st, start, CoarseClockStepNs())) Scanned().Keep(key, held);
  return held;
}

}  // namespace

bool FileHoldsCredential(int fd, const struct stat& st, const WholeFileSeen* seen) {
  return HoldsCredentialSeen(fd, st, seen);
}

bool FileHoldsCredential(int fd, const WholeFileSeen& seen) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && HoldsCredentialSeen(fd, st, &seen);
}

bool FileHoldsPrivateKey(int fd, const struct stat& st) {
  // Most files hold no credential, and that verdict is kept: only those that do are read again.
  return HoldsCredentialSeen(fd, st, nullptr) && ScanFile(fd, HoldsPrivateKey, kHeldScanMax, &st);
}

namespace {

// The index file the verdicts are kept in, and how many records it holds.
struct verdictFile {
  std::mutex mu;
  std::string path;
  std::size_t records = 0;
};
verdictFile& VerdictFile() {
  static verdictFile& f = *new verdictFile;
  return f;
}

verdictRecord RecordOf(const scannedKey& k, bool held) {
  return {static_cast<std::uint64_t>(k.dev), static_cast<std::uint64_t>(k.ino), k.size, k.mtime_ns, k.ctime_ns, held};
}

}  // namespace

void KeepCredentialVerdictsIn(const std::string& path) {
  verdictFile& f = VerdictFile();
  std::lock_guard lock(f.mu);
  if (f.path == path) return;
  f.path = path;
  for (const verdictRecord& r : ReadVerdictIndex(path, kScannedMax, &f.records)) {
    Scanned().Keep({static_cast<dev_t>(r.dev), static_cast<ino_t>(r.ino), r.size, r.mtime_ns, r.ctime_ns}, r.held,
                   false);
  }
  Scanned().KeepFresh();
}

std::string KeptCredentialVerdictsPath() {
  verdictFile& f = VerdictFile();
  std::lock_guard lock(f.mu);
  return f.path;
}

void SaveCredentialVerdicts() {
  verdictFile& f = VerdictFile();
  std::lock_guard lock(f.mu);
  if (f.path.empty()) return;
  const std::vector<std::pair<scannedKey, bool>> fresh = Scanned().Take(false);
  if (fresh.empty()) return;
  std::vector<verdictRecord> records;
  // Past its bound the file is replaced by what is held now: the stale records of files
  // changed since go with it.
  const bool replace = f.records + fresh.size() > kIndexRecordsMax;
  for (const auto& [key, held] : replace ? Scanned().Take(true) : fresh) records.push_back(RecordOf(key, held));
  // The index only spares reading: a failed write costs the next process a read, nothing more.
  const base::Status written = replace ? ReplaceVerdictIndex(f.path, records) : AppendVerdictIndex(f.path, records);
  if (written) f.records = replace ? records.size() : f.records + records.size();
}

}  // namespace molvek::tools
