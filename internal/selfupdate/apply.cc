// Installing a release: signature and digest checked while the archive streams to disk, the
// one executable extracted, a smoke test of it, the backup, one rename; and the rollback.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/shared_library.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/selfupdate/client.h"
#include "internal/selfupdate/manager.h"
#include "release_keys.h"

namespace molvek::selfupdate {
namespace {

// 262144 bytes, used as the read size for downloads, copies and extraction and as the block size
// given to libarchive.
constexpr std::size_t kCopyChunk = 256 << 10;
constexpr std::size_t kMaxKeyFileBytes = 64 << 10;
constexpr std::size_t kMaxSmokeOutput = 64 << 10;
constexpr const char* kBinaryName = "molvek";
// There is one backup name per folder, so each apply replaces the backup of the one before.
constexpr const char* kBackupName = "molvek.prev";
// The dot after "update" keeps this name from matching the ".molvek-update-" prefix in
// isTemporary, so a sweep does not delete the lock file.
constexpr const char* kLockName = ".molvek-update.lock";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Every P-256 public key in the PEM texts; others are skipped.
std::vector<Pkey> parseKeys(const std::vector<std::string>& pems) {
  std::vector<Pkey> out;
  for (const std::string& pem : pems) {
    // The BIO reads straight from pem without copying it, so the text must stay alive until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) continue;
    // One text may hold several keys. The loop ends when no further key can be read from it.
    while (EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)) {
      // Ownership is taken before the checks, so a key that is not kept is freed at the end of its
      // iteration.
      Pkey key(k);
      char group[64] = {};
      std::size_t len = 0;
      // prime256v1 is OpenSSL's name for the P-256 curve.
      if (EVP_PKEY_is_a(k, "EC") &&
          EVP_PKEY_get_utf8_string_param(k, "group", group, sizeof(group), &len) == 1 &&
          std::string_view(group, len) == "prime256v1") {
        out.push_back(std::move(key));
      }
    }
    BIO_free(bio);
  }
  return out;
}

// One matching key is enough, so releases signed with any configured key are accepted; an empty
// list verifies nothing. The digest must be the 32 raw bytes of a SHA-256, and sig a DER-encoded
// ECDSA signature.
bool verifyDigest(const std::vector<Pkey>& keys, const unsigned char* digest, std::string_view sig) {
  for (const Pkey& k : keys) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
    if (ctx == nullptr) continue;
    // The signature is checked against the digest as given, with no second hashing.
    // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for an error, so
    // only 1 counts.
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) return true;
  }
  return false;
}

// A new file in dir named prefix + random + suffix, opened for writing.
base::Result<base::File> createTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode) {
  // mkostemps fills in the six X characters in place and must be told how many characters follow
  // them: for the suffix ".tmp" that is 4. Afterwards tmpl holds the real name.
  std::string tmpl = base::Join(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", tmpl, errno));
  base::File f(fd, tmpl);
  // mkostemps creates the file as 0600; fchmod then sets the requested mode exactly, without the
  // umask taking part.
  if (::fchmod(fd, mode) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmpl.c_str());
    return base::Unexpected(base::PathError("chmod", tmpl, err));
  }
  return f;
}

void removeQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Opens a file to read without blocking on a FIFO swapped in after a check, and refuses
// anything but a regular file (links followed).
base::Result<base::File> openRegular(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_NONBLOCK));
  // The check is made on the open descriptor, so it describes the very file that will be read,
  // even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(f.Fd(), &st) != 0) return base::Unexpected(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(base::Sprintf("%s is not a regular file", path));
  if (const int fl = ::fcntl(f.Fd(), F_GETFL); fl >= 0) (void)::fcntl(f.Fd(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

}  // namespace

// Creates and removes a real file instead of reading mode bits, so a read-only mount or an access
// list is taken into account as well.
bool isDirWritable(const std::string& dir) {
  if (dir.empty()) return false;
  auto probe = createTemp(dir, ".molvek-writecheck-", "", 0600);
  if (!probe) return false;
  const std::string path = probe->Path();
  (void)probe->Close();
  removeQuietly(path);
  return true;
}

namespace {

// These patterns must stay in step with the names passed to createTemp and built in Apply and
// Rollback; a temporary under a new name would otherwise never be swept. Folders are left alone
// even when their name matches.
bool isTemporary(const base::DirEntry& e) {
  const std::string_view n = e.name;
  const bool ours = (n.starts_with(".molvek-download-") && n.ends_with(".tar.gz.tmp")) ||
                    (n.starts_with(".molvek-update-") && n.ends_with(".tmp")) ||
                    (n.starts_with(".molvek-rollback-") && n.ends_with(".tmp")) ||
                    (n.starts_with(".molvek-copy-") && n.ends_with(".tmp")) || n.starts_with(".molvek-writecheck-");
  return ours && !e.IsDir();
}

// Temporary files of applies and rollbacks that a killed process left in dir; true when there
// were any.
bool sweepTemporaries(const std::string& dir, bool remove = true) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  bool found = false;
  for (const auto& e : *entries) {
    if (!isTemporary(e)) continue;
    found = true;
    if (remove) removeQuietly(base::Join(dir, e.name));
  }
  return found;
}

// The cross-process half of the operation lock: a flock on D's lock file. A folder where the
// file cannot be made cannot be written either, so no lock is needed there.
struct folderLock {
  // Closing the file releases the flock, so the lock lasts as long as this struct. A file that is
  // not open means that no lock is held.
  base::File file;
};

base::Result<folderLock> lockFolder(const std::string& dir) {
  const std::string path = base::Join(dir, kLockName);
  // O_NOFOLLOW makes a symbolic link at this name fail to open. The file is never deleted after
  // use: a process could then lock a new file while another still held the old one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EROFS || err == EPERM) return folderLock{};
    // A link or something else planted at the name must not switch the lock off.
    return base::Unexpected(base::PathError("open", path, err));
  }
  base::File f(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Error(base::Sprintf("lock file %s is not a regular file", path)));
  }
  // Does not wait: a lock held elsewhere is reported at once as an update in progress. The flock
  // belongs to this one open, so a second open in the same process conflicts with it too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Unexpected(ErrUpdateInProgress());
    return base::Unexpected(base::PathError("flock", path, errno));
  }
  return folderLock{std::move(f)};
}

// Adds the suffix to the path and not to the end of the text, so a query survives: /r/a.tar.gz?x=1
// becomes /r/a.tar.gz.sig?x=1. Text that does not parse as a URI simply gets the suffix appended.
std::string appendSigSuffix(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return url + ".sig";
  boost::urls::url v(*u);
  v.set_encoded_path(std::string(v.encoded_path()) + ".sig");
  return std::string(v.buffer());
}

// The started release sees just these variables, not the full environment of the running process.
// Those that are unset are left out rather than passed as empty.
std::vector<std::string> smokeEnv() {
  std::vector<std::string> env;
  for (const char* k : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"}) {
    if (const char* v = std::getenv(k); v != nullptr) env.push_back(std::string(k) + "=" + v);
  }
  return env;
}

// Runs path --version; the trimmed combined output.
base::Result<std::string> runVersion(const base::Context& ctx, const std::string& path) {
  // The run ends after five seconds or when the caller's context ends, whichever comes first, so a
  // release that hangs cannot hold up the apply.
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::SpawnOptions o;
  o.argv = {path, "--version"};
  o.env = smokeEnv();
  o.std_err = base::Stdio::SameAsStdout();
  o.reap_descendants = true;
  // The new release of molvek itself, asked its version before it replaces this one.
  auto program = base::Program::Named(o);
  // A program that cannot be resolved becomes a failed run result, so both failures share the
  // error path below.
  auto run = program ? base::LaunchAndWait(tctx, *program, base::Place::Host(base::HostReason::kOwnProgram), o,
                                           kMaxSmokeOutput)
                     : base::Result<base::RunResult>(base::Unexpected(program.error()));
  cancel();
  if (!run) return base::Unexpected(base::Errorf("execute %s --version: %w (output=%q)", path, run.error(), ""));
  const std::string out(base::TrimSpace(run->out));
  // A program that started but ended badly is an error even if it printed a version; its output
  // goes into the message.
  if (auto st = run->status.ToStatus(); !st) {
    return base::Unexpected(base::Errorf("execute %s --version: %w (output=%q)", path, st.error(), out));
  }
  return out;
}

}  // namespace

// The file named in the environment adds its keys to the built-in ones and does not replace them.
// A file that cannot be opened or read is passed over silently, and if no key remains,
// downloadAndVerifyArchive refuses to download.
std::vector<std::string> DefaultReleaseKeys() {
  std::vector<std::string> keys;
  if (!base::TrimSpace(kBuiltinReleaseKeys).empty()) keys.emplace_back(kBuiltinReleaseKeys);
  if (const char* f = std::getenv("MOLVEK_AUTO_UPDATE_PUBLIC_KEY_FILE"); f != nullptr && *f != '\0') {
    if (auto file = openRegular(std::string(base::TrimSpace(f)))) {
      if (auto text = file->ReadAll(kMaxKeyFileBytes)) keys.push_back(std::move(*text));
    }
  }
  return keys;
}

// Searches from the last word backwards, so with "molvek 1.4.2" the word 1.4.2 is tried first.
// Gives an empty string when no word parses as a version.
std::string extractVersionFromOutput(std::string_view output) {
  const auto tokens = base::Fields(base::TrimSpace(output));
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (auto v = ParseVersion(*it)) return v->Canonical();
  }
  return "";
}

// Returns the cleaned relative path, or an error for a name that is empty, absolute or climbs out
// of its folder. Backslashes count as separators, so "a\..\b" is refused just like "a/../b", even
// though the latter would clean to a path inside.
base::Result<std::string> validateTarEntryPath(std::string_view raw) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return base::Unexpected("unsafe");
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // A colon in second place marks a Windows drive, as in "C:x", which has no leading slash.
  if (name.front() == '/' || (name.size() > 1 && name[1] == ':')) return base::Unexpected("unsafe");
  std::size_t start = 0;
  // Checks whole components, so a name such as "a..b" passes. With start equal to the length, as
  // after a trailing slash, the last component is empty and the loop then ends.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (std::string_view(name).substr(start, slash - start) == "..") return base::Unexpected("unsafe");
    start = slash + 1;
  }
  const std::string cleaned = base::Clean(name);
  if (cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) return base::Unexpected("unsafe");
  return cleaned;
}

namespace {

// libarchive, with the compression and XML libraries under it, is opened with the first
// release installed: nothing else of a running molvek needs it.
#define MOLVEK_ARCHIVE_FUNCTIONS(X) \
  X(entry_filetype, archive_entry_filetype) \
  X(entry_hardlink, archive_entry_hardlink) \
  X(entry_pathname, archive_entry_pathname) \
  X(entry_symlink, archive_entry_symlink) \
  X(error_string, archive_error_string) \
  X(read_data, archive_read_data) \
  X(read_free, archive_read_free) \
  X(read_new, archive_read_new) \
  X(read_next_header, archive_read_next_header) \
  X(read_open_fd, archive_read_open_fd) \
  X(read_support_filter_gzip, archive_read_support_filter_gzip) \
  X(read_support_format_tar, archive_read_support_format_tar)
// Each pair gives the member used in the code and the library symbol behind it: la->read_new calls
// archive_read_new. A libarchive function used below must be in the list.
MOLVEK_LIBRARY_TABLE(ArchiveApi, MOLVEK_ARCHIVE_FUNCTIONS);

// The static is built on the first call and shared by all later ones; C++ guarantees a single
// initialization even with several threads.
base::LazyLibrary<ArchiveApi>& ArchiveLibrary() {
  static base::LazyLibrary<ArchiveApi> library(MOLVEK_ARCHIVE_SONAME);
  return library;
}

}  // namespace

// Walks the archive to its end even after the binary has been written, so a second binary or a
// refused path later on still fails the whole extraction. On failure dest is removed, but only if
// this call created it.
base::Status extractBinaryFromTarGz(const std::string& archive_path, const std::string& dest) {
  auto file = openRegular(archive_path);
  if (!file) return base::Unexpected(base::Errorf("open archive: %w", file.error()));
  unsigned char magic[2] = {};
  // libarchive also accepts an uncompressed tar, so the two gzip bytes are checked here. pread
  // leaves the file position at zero, where libarchive starts reading.
  if (::pread(file->Fd(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return base::Unexpected(base::Errorf("open gzip stream: %w", base::Error("gzip: invalid header")));
  }
  MOLVEK_ASSIGN_OR_RETURN(const ArchiveApi* la, ArchiveLibrary().Get());
  // Declared after file, so the reader is freed before the descriptor it reads from is closed.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(la->read_new(), la->read_free);
  la->read_support_filter_gzip(a.get());
  la->read_support_format_tar(a.get());
  if (la->read_open_fd(a.get(), file->Fd(), kCopyChunk) != ARCHIVE_OK) {
    // A stream cut inside the gzip header fails without a text.
    const char* why = la->error_string(a.get());
    return base::Unexpected(base::Errorf("open gzip stream: %w", base::Error(why != nullptr ? why : "unknown error")));
  }
  bool found = false;
  bool dest_created = false;
  auto fail = [&](base::Error e) -> base::Status {
    if (dest_created) removeQuietly(dest);
    return base::Unexpected(std::move(e));
  };
  std::vector<char> buf(kCopyChunk);
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = la->read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes grow more negative with severity, so a mere warning is tolerated and the
    // entry is still used.
    if (r < ARCHIVE_WARN) {
      const char* why = la->error_string(a.get());
      return fail(base::Errorf("read tar entry: %w", base::Error(why != nullptr ? why : "unknown error")));
    }
    const char* pn = la->entry_pathname(entry);
    const std::string stored = pn != nullptr ? pn : "";
    auto path = validateTarEntryPath(stored);
    // One refused name rejects the archive as a whole; the entry is not just skipped.
    if (!path) return fail(base::Errorf("unsafe tar entry path %q", stored));
    const char* hard = la->entry_hardlink(entry);
    const bool is_symlink = la->entry_filetype(entry) == AE_IFLNK;
    if (hard != nullptr || is_symlink) {
      // Links are never extracted, so the binary cannot be delivered as one. Their targets must
      // still pass the path check, or the archive is rejected.
      const char* target = hard != nullptr ? hard : la->entry_symlink(entry);
      const std::string t = target != nullptr ? target : "";
      if (!validateTarEntryPath(t)) return fail(base::Errorf("unsafe tar link target %q -> %q", stored, t));
      continue;
    }
    // Only the last component has to match, so "molvek-1.2/molvek" is taken. The stored folders
    // are not recreated, because the content goes to dest.
    if (la->entry_filetype(entry) != AE_IFREG || base::Base(*path) != kBinaryName) continue;
    if (found) return fail(base::Errorf("archive contains multiple %q binaries", kBinaryName));
    found = true;
    // O_EXCL demands a new file: whatever already stands at dest makes this fail and, as
    // dest_created is still false, is left in place.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) {
      return fail(base::Errorf("create extracted binary %s: %w", dest, base::PathError("open", dest, errno)));
    }
    dest_created = true;
    base::File out(fd, dest);
    std::int64_t total = 0;
    while (true) {
      const la_ssize_t n = la->read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        const char* why = la->error_string(a.get());
        return fail(base::Errorf("extract binary: %w", base::Error(why != nullptr ? why : "unknown error")));
      }
      if (n == 0) break;
      total += n;
      // Counts unpacked bytes, so a small archive that expands enormously is stopped. The check
      // precedes the write, so no more than the limit reaches the disk.
      if (total > kMaxArchiveBytes) return fail(base::Error("extracted binary exceeds maximum size"));
      if (auto st = out.WriteAll(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
        return fail(base::Errorf("extract binary: %w", st.error()));
      }
    }
    if (total == 0) return fail(base::Error("extracted binary is empty"));
    // The mode given to open is cut by the umask: with 077 the file would be 0700. This sets 0755
    // regardless.
    if (::fchmod(out.Fd(), 0755) != 0) {
      return fail(base::Errorf("chmod extracted binary: %w", base::PathError("chmod", dest, errno)));
    }
    // The content has to be on disk before Apply renames the file, or a crash could leave the
    // program's name on an incomplete file.
    if (auto st = out.Sync(); !st) return fail(base::Errorf("sync extracted binary: %w", st.error()));
    if (auto st = out.Close(); !st) return fail(base::Errorf("close extracted binary: %w", st.error()));
  }
  if (!found) return base::Unexpected(base::Errorf("archive does not contain %q binary", kBinaryName));
  return base::OkStatus();
}

base::Status atomicCopyFile(const std::string& source, const std::string& dest, unsigned mode) {
  MOLVEK_ASSIGN_OR_RETURN(base::File in, openRegular(source));
  // The temporary is made in dest's own folder, because rename works only within one file system.
  // It stays 0600 until the content is complete.
  MOLVEK_ASSIGN_OR_RETURN(base::File out, createTemp(base::Dir(dest), ".molvek-copy-", ".tmp", 0600));
  const std::string tmp = out.Path();
  auto fail = [&](base::Error e) -> base::Status {
    removeQuietly(tmp);
    return base::Unexpected(std::move(e));
  };
  std::vector<char> buf(kCopyChunk);
  while (true) {
    auto n = in.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = out.WriteAll(std::string_view(buf.data(), *n)); !st) return fail(st.error());
  }
  if (::fchmod(out.Fd(), static_cast<mode_t>(mode)) != 0) return fail(base::PathError("chmod", tmp, errno));
  if (auto st = out.Sync(); !st) return fail(st.error());
  if (auto st = out.Close(); !st) return fail(st.error());
  // Until this point dest is untouched, and afterwards it is the finished copy, so a reader never
  // meets a partial file. A failed folder sync is ignored, since the new file is already in place.
  if (auto st = base::Rename(tmp, dest); !st) return fail(st.error());
  (void)base::SyncDir(base::Dir(dest));
  return base::OkStatus();
}

// A configured path wins over the one recorded for the running program. Links are resolved, so an
// update replaces the real file rather than a link to it, and the temporaries, lock and backup go
// in the real file's folder.
base::Result<std::string> Manager::resolveBinaryPath() const {
  std::string p = binary_path_.empty() ? self_path_ : binary_path_;
  if (p.empty()) {
    // Read once, at construction, where it could: after a rename over the running program
    // the link names "... (deleted)".
    auto self = base::RealPath("/proc/self/exe");
    if (!self) return base::Unexpected(self.error());
    p = *self;
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(p));
  return base::RealPath(abs);
}

void Manager::sweepLeftovers() const {
  auto exe = resolveBinaryPath();
  if (!exe) return;
  const std::string dir = base::Dir(*exe);
  // The lock is taken (and its file made) only when there is something to sweep.
  if (!sweepTemporaries(dir, /*remove=*/false)) return;
  auto held = lockFolder(dir);
  // Removes only with the lock truly held, because another process may be using its temporaries
  // right now. If the lock is busy or could not be made, the leftovers stay for a later sweep.
  if (held && held->file.IsOpen()) sweepTemporaries(dir);
}

base::Result<std::string> Manager::fetchSignature(const base::Context& ctx, const Manifest& m) {
  const std::string url = m.signature_url.empty() ? appendSigSuffix(m.url) : m.signature_url;
  auto fail = [&](const base::Error& e) { return base::Unexpected(base::Errorf("fetch signature %s: %w", RedactURLCredentials(url), e)); };
  if (auto st = base::ParseRequestURL(url); !st) return fail(st.error());
  auto resp = download_client_->Get(ctx, url, {});
  if (!resp) return fail(resp.error());
  const int status = (*resp)->stream->status();
  // Wraps a distinct error, so callers can tell a signature that does not exist from other
  // failures.
  if (status == 404) return fail(base::Errorf("HTTP 404: %w", errHTTPNotFound()));
  if (status < 200 || status > 299) return fail(base::Error(base::Sprintf("HTTP %d", status)));
  std::string sig;
  // Asks for one byte more than allowed; receiving it is how an oversized signature is told from
  // one of exactly the limit.
  if (auto st = (*resp)->stream->ReadAtMost(kMaxSignatureBytes + 1, sig); !st) return fail(st.error());
  if (sig.size() > kMaxSignatureBytes) {
    return fail(base::Error(base::Sprintf("signature exceeds %d bytes", kMaxSignatureBytes)));
  }
  return sig;
}

base::Result<std::string> Manager::downloadAndVerifyArchive(const base::Context& ctx, const Manifest& m,
                                                            const std::string& dir) {
  // Keys and signature are obtained before the archive, so a missing one costs no large download.
  const std::vector<Pkey> keys = parseKeys(release_keys_);
  if (keys.empty()) return base::Unexpected("no release signing key configured");
  MOLVEK_ASSIGN_OR_RETURN(const std::string sig, fetchSignature(ctx, m));
  if (auto st = base::ParseRequestURL(m.url); !st) {
    return base::Unexpected(base::Errorf("build download request: %w", st.error()));
  }
  auto resp = download_client_->Get(ctx, m.url, {}, /*identity_encoding=*/true);
  if (!resp) return base::Unexpected(base::Errorf("download archive %s: %w", RedactURLCredentials(m.url), resp.error()));
  const int status = (*resp)->stream->status();
  if (status < 200 || status > 299) return base::Unexpected(base::Errorf("download archive %s: HTTP %d", RedactURLCredentials(m.url), status));
  // Created only after a good status, so the returns above have nothing to clean up. From here on,
  // failures go through fail, which removes the file.
  auto tmp = createTemp(dir, ".molvek-download-", ".tar.gz.tmp", 0600);
  if (!tmp) return base::Unexpected(base::Errorf("create temp archive in %s: %w", dir, tmp.error()));
  const std::string path = tmp->Path();
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    removeQuietly(path);
    return base::Unexpected(std::move(e));
  };
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(base::Error("write archive: sha256 unavailable"));
  }
  std::vector<char> buf(kCopyChunk);
  std::int64_t total = 0;
  while (true) {
    auto n = (*resp)->stream->Read(buf);
    if (!n) return fail(base::Errorf("write archive: %w", n.error()));
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > kMaxArchiveBytes) {
      return fail(base::Error(base::Sprintf("archive exceeds maximum allowed size (%d bytes)", kMaxArchiveBytes)));
    }
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (auto st = tmp->WriteAll(std::string_view(buf.data(), *n)); !st) {
      return fail(base::Errorf("write archive: %w", st.error()));
    }
  }
  resp->reset();
  if (auto st = tmp->Close(); !st) return fail(base::Errorf("close temp archive: %w", st.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got = base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
  // The manifest may write its digest in either letter case. A match only ties the archive to the
  // manifest; the signature check below ties it to a release key, and both must pass.
  if (!base::EqualFold(got, m.sha256)) {
    return fail(base::Error(base::Sprintf("sha256 mismatch: expected %s, got %s", m.sha256, got)));
  }
  if (!verifyDigest(keys, digest, sig)) {
    return fail(base::Error(base::Sprintf("signature verification failed for %s", RedactURLCredentials(m.url))));
  }
  // The caller now owns the file and has to delete it.
  return path;
}

base::Status Manager::runSmokeTest(const base::Context& ctx, const std::string& path, const std::string& expected) {
  // An installed hook replaces the real run entirely, including the version comparison.
  if (smoke_test_) return smoke_test_(ctx, path, expected);
  MOLVEK_ASSIGN_OR_RETURN(const std::string out, runVersion(ctx, path));
  if (expected.empty()) return base::OkStatus();
  auto want = ParseVersion(expected);
  if (!want) return base::Unexpected(base::Errorf("invalid expected version %q: %w", expected, want.error()));
  // Both sides are in canonical form, so differences in spelling do not matter. Output without any
  // version gives an empty string and fails here.
  if (extractVersionFromOutput(out) != want->Canonical()) {
    return base::Unexpected(
        base::Sprintf("unexpected --version output %q: expected version %q", out, want->Canonical()));
  }
  return base::OkStatus();
}

// Returns the version that the backup reports, or its whole output if no version can be found in
// it. With a hook there is no output, so the previous version from the recorded state is used, or
// an empty string without one.
base::Result<std::string> Manager::runSmokeTestAnyVersion(const base::Context& ctx, const std::string& path) {
  if (smoke_test_) {
    MOLVEK_RETURN_IF_ERROR(smoke_test_(ctx, path, ""));
    std::shared_lock lock(state_mu_);
    return state_ ? state_->previous_version : std::string();
  }
  MOLVEK_ASSIGN_OR_RETURN(const std::string out, runVersion(ctx, path));
  std::string v = extractVersionFromOutput(out);
  return v.empty() ? out : v;
}

// Called after the binary has been replaced, so a failed disk write is only logged and the state
// in memory still changes. The disk write happens before the lock is taken, so readers do not wait
// for it.
void Manager::saveState(const UpdateState& state) {
  if (auto st = saveStateToDisk(data_dir_, state); !st) {
    logf(base::Sprintf("[quenlo] self-update state write warning: %v", st.error()));
  }
  std::unique_lock lock(state_mu_);
  state_ = state;
}

// Everything that can fail on account of the release happens beside the installed binary; the
// single rename near the end is the switch. An early return therefore leaves the current program
// in place.
base::Result<ApplyResult> Manager::Apply(const base::Context& ctx, const ApplyOptions& options) {
  // Covers threads of this process, while lockFolder covers other processes. A second caller gets
  // an error at once and does not queue.
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return base::Unexpected(ErrUpdateInProgress());
  const std::string feed =
      base::TrimSpace(options.feed_url).empty() ? config_.FeedURL : std::string(base::TrimSpace(options.feed_url));
  const std::string channel =
      base::TrimSpace(options.channel).empty() ? config_.Channel : std::string(base::TrimSpace(options.channel));
  MOLVEK_ASSIGN_OR_RETURN(manifestFetchOutcome outcome, fetchManifest(ctx, feed, channel, "", ""));
  if (!outcome.manifest) return base::Unexpected("received HTTP 304 without cached manifest");
  const Manifest m = *outcome.manifest;
  auto target = ParseVersion(m.version);
  if (!target) return base::Unexpected(base::Errorf("invalid target version %q: %w", m.version, target.error()));
  const std::string v = target->Canonical();
  auto newer = IsNewer(m.version, current_version_);
  if (!newer) {
    return base::Unexpected(
        base::Errorf("compare versions (remote=%s current=%s): %w", m.version, current_version_, newer.error()));
  }
  // With force set, the same or an older version is installed as well.
  if (!*newer && !options.force) {
    return ApplyResult{.applied = false, .already_up_to_date = true, .restarting = false,
                       .previous_version = current_version_, .target_version = m.version, .manifest = shownManifest(m)};
  }
  auto exe = resolveBinaryPath();
  if (!exe) return base::Unexpected(base::Errorf("resolve binary path: %w", exe.error()));
  const std::string dir = base::Dir(*exe);
  // Must precede lockFolder, which returns an empty lock for a folder where it may not create its
  // file.
  if (!isDirWritable(dir)) return base::Unexpected(base::Sprintf("binary directory %s is not writable", dir));
  MOLVEK_ASSIGN_OR_RETURN(folderLock held, lockFolder(dir));
  // With the lock held, temporaries found here belong to no running apply or rollback.
  sweepTemporaries(dir);

  logging::Default().Info("selfupdate.apply.started", "component", "selfupdate", "current_version", current_version_,
                          "target_version", v, "channel", channel, "binary_path", *exe);
  auto archive = downloadAndVerifyArchive(ctx, m, dir);
  if (!archive) {
    const base::Error err = redactedFeedError(archive.error(), feed);
    logging::Default().Error("selfupdate.apply.failed", "component", "selfupdate", "stage", "download_verify",
                             "target_version", v, "error", err.Message());
    return base::Unexpected(err);
  }
  // Deletes the archive on every return from here on, including the successful one.
  base::ScopeExit archive_guard([path = *archive] { removeQuietly(path); });

  const std::string staged = base::Join(dir, base::Sprintf(".molvek-update-%s.tmp", v));
  // The name depends only on the version, so a leftover of an earlier attempt would collide with
  // it, and the exclusive create in the extraction would fail.
  removeQuietly(staged);
  if (auto st = extractBinaryFromTarGz(*archive, staged); !st) {
    removeQuietly(staged);
    return base::Unexpected(st.error());
  }
  base::ScopeExit staged_guard([&staged] { removeQuietly(staged); });
  // Runs before the backup is written, so a release that does not start leaves the existing
  // molvek.prev as it was.
  if (auto st = runSmokeTest(ctx, staged, v); !st) {
    logging::Default().Error("selfupdate.apply.failed", "component", "selfupdate", "stage", "smoke_test",
                             "target_version", v, "error", st.error().Message());
    return base::Unexpected(base::Errorf("smoke test failed: %w", st.error()));
  }
  const std::string backup = base::Join(dir, kBackupName);
  // A copy and not a rename, so the program's path never goes missing between the two steps.
  if (auto st = atomicCopyFile(*exe, backup, 0755); !st) {
    return base::Unexpected(base::Errorf("backup current binary to %s: %w", backup, st.error()));
  }
  // Works while the program is running: the process keeps its old file, and only new starts see
  // the new one.
  if (auto st = base::Rename(staged, *exe); !st) {
    return base::Unexpected(base::Errorf("atomic replace %s: %w", *exe, st.error()));
  }
  staged_guard.Dismiss();
  (void)base::SyncDir(dir);

  // Recorded before the restart is triggered, so the restarted program can find it.
  saveState(UpdateState{.previous_version = current_version_, .target_version = v, .applied_at = nowRFC3339(),
                        .status = "applied", .binary_path = *exe, .backup_path = backup});
  const bool restarting = !options.no_restart && restart_ && triggerRestartAsync(*exe);
  logging::Default().Info("selfupdate.apply.completed", "component", "selfupdate", "previous_version",
                          current_version_, "target_version", v, "binary_path", *exe, "restarting", restarting);
  return ApplyResult{.applied = true, .already_up_to_date = false, .restarting = restarting,
                     .previous_version = current_version_, .target_version = v, .binary_path = *exe,
                     .backup_path = backup, .manifest = shownManifest(m)};
}

// Puts the backup back through the same steps as an apply: lock, trial run, staged copy, rename.
// The backup is copied, not moved, so it remains available afterwards.
base::Result<RollbackResult> Manager::Rollback(const base::Context& ctx) {
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return base::Unexpected(ErrUpdateInProgress());
  auto exe = resolveBinaryPath();
  if (!exe) return base::Unexpected(base::Errorf("resolve binary path: %w", exe.error()));
  const std::string dir = base::Dir(*exe);
  const std::string backup = base::Join(dir, kBackupName);
  MOLVEK_ASSIGN_OR_RETURN(folderLock held, lockFolder(dir));
  sweepTemporaries(dir);
  auto info = base::Stat(backup);
  if (!info) {
    if (base::IsNotExist(info.error())) return base::Unexpected(ErrNoBackupAvailable());
    return base::Unexpected(base::Errorf("stat backup %s: %w", backup, info.error()));
  }
  if (!info->IsRegular()) return base::Unexpected(base::Sprintf("backup %s is not a regular file", backup));
  // The backup must prove that it runs before it replaces the current binary; this also yields the
  // version to report.
  auto restored = runSmokeTestAnyVersion(ctx, backup);
  if (!restored) return base::Unexpected(base::Errorf("rollback backup smoke test failed: %w", restored.error()));
  // The prefix and ending match isTemporary, so a copy left by a killed process is swept later.
  const std::string staged = base::Join(
      dir, base::Sprintf(".molvek-rollback-%d.tmp", base::UnixNano(std::chrono::system_clock::now())));
  if (auto st = atomicCopyFile(backup, staged, 0755); !st) {
    removeQuietly(staged);
    return base::Unexpected(base::Errorf("stage rollback binary: %w", st.error()));
  }
  if (auto st = base::Rename(staged, *exe); !st) {
    removeQuietly(staged);
    return base::Unexpected(base::Errorf("atomic rollback replace %s: %w", *exe, st.error()));
  }
  (void)base::SyncDir(dir);
  // Here previous_version is the version being left, while the backup path holds the one restored.
  saveState(UpdateState{.previous_version = current_version_, .target_version = *restored,
                        .applied_at = nowRFC3339(), .status = "rolled_back", .binary_path = *exe,
                        .backup_path = backup});
  // Without a restart hook the restored binary is in place but the current process goes on running
  // the old code.
  const bool restarting = restart_ && triggerRestartAsync(*exe);
  logging::Default().Info("selfupdate.rollback.completed", "component", "selfupdate", "previous_version",
                          current_version_, "restored_version", *restored, "binary_path", *exe, "restarting",
                          restarting);
  return RollbackResult{.rolled_back = true, .restarting = restarting, .previous_version = current_version_,
                        .restored_version = *restored, .binary_path = *exe, .backup_path = backup};
}

}  // namespace molvek::selfupdate
