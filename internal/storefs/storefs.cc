#include "internal/storefs/storefs.h"

#include "internal/storefs/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::storefs {
namespace {

using base::Errorf;

constexpr std::size_t kCopyChunk = 256 * 1024;

std::string HashPrefix(std::string_view s) { return std::string(s.substr(0, 12)); }

Error ArchiveError(std::string_view text) { return Errorf("%w: %s", ErrInvalidArchive(), text); }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// A zip reader over the file; only the zip format, no outer filters.
Result<ArchivePtr> OpenZip(std::string_view path) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::Unexpected(Errorf("%w: %s", ErrInvalidArchive(), "out of memory"));
  archive_read_support_format_zip(a.get());
  std::string p(path);
  if (archive_read_open_filename(a.get(), p.c_str(), kCopyChunk) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return base::Unexpected(Errorf("%w: %w", ErrInvalidArchive(), Error(why ? why : "cannot open archive")));
  }
  return a;
}

// Next header: 1 for an entry, 0 at the end, an error (an archive fault) otherwise.
Result<int> NextHeader(archive* a, archive_entry** entry) {
  int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return 0;
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return 1;
  const char* why = archive_error_string(a);
  Error cause(why ? why : "cannot read archive");
  return base::Unexpected(Errorf("%w: %w", ErrInvalidArchive(), cause));
}

// Writes one entry's data to target, at most allowed bytes; the count written.
Result<std::int64_t> ExtractZipFile(archive* a, archive_entry* entry, const std::string& target,
                                    std::int64_t allowed) {
  if (allowed < 0) return base::Unexpected(ArchiveError("extracted data is too large"));
  // A recorded size bounds the entry too, so a forged size stops at once, not at 2 GiB.
  std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return base::Unexpected(base::PathError("open", target, errno));
  base::File out(fd, target);
  if (::fchmod(fd, 0644) != 0) return base::Unexpected(base::PathError("chmod", target, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Unexpected(ArchiveError("entry target is not a regular file"));
  }
  std::vector<char> buf(kCopyChunk);
  std::int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      const char* why = archive_error_string(a);
      return base::Unexpected(Error(why ? why : "cannot read archive entry"));
    }
    std::int64_t room = allowed + 1 - written;
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(n, room));
    MOLVEK_RETURN_IF_ERROR(out.WriteAll(std::string_view(buf.data(), take)));
    written += static_cast<std::int64_t>(take);
    if (written > allowed) return base::Unexpected(ArchiveError("extracted data is too large"));
    if (declared >= 0 && written > declared) {
      return base::Unexpected(ArchiveError("entry is larger than its recorded size"));
    }
  }
  MOLVEK_RETURN_IF_ERROR(out.Close());
  return written;
}

Status RenameDefault(std::string_view from, std::string_view to) { return base::Rename(from, to); }

}  // namespace

const Error& ErrInvalidArchive() {
  static const Error err("invalid zip archive");
  return err;
}

std::string NowISO() { return base::FormatISOMillis(std::chrono::system_clock::now()); }

std::string NewUUID() { return base::NewUUIDv4(); }

Status VerifySHA256File(std::string_view path, std::string_view expected) {
  if (base::TrimSpace(expected).empty()) return base::OkStatus();
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathError("open", p, errno));
  base::File in(fd, p);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Unexpected("sha256 unavailable");
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, in.Read(buf));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string got = base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  if (got == expected) return base::OkStatus();
  return base::Unexpected(Errorf("Checksum mismatch: expected %s\u2026, got %s\u2026", HashPrefix(expected),
                                 HashPrefix(got)));
}

bool IsRegularFile(std::string_view path) {
  struct stat st{};
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasImportAgentEntry(std::string_view folder) {
  for (const char* name : {"CLAUDE.md", "AGENTS.md", "AGENT.md"}) {
    if (IsRegularFile(base::Join(folder, name))) return true;
  }
  return false;
}

Result<std::string> ResolveExtractedRoot(std::string_view folder) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(folder));
  std::vector<std::string> dirs;
  for (const auto& e : entries) {
    if (e.IsDir()) dirs.push_back(e.name);
  }
  std::string root(folder);
  if (dirs.size() != 1 || HasImportAgentEntry(root) || IsRegularFile(base::Join(root, "SKILL.md"))) return root;
  auto skills = base::Stat(base::Join(root, "skills"));
  if (skills && skills->IsDir()) return root;
  return base::Join(root, dirs.front());
}

Result<std::string> CleanEntryName(std::string_view name, bool drive_letters) {
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if ((!n.empty() && n.front() == '/') || n.find('\0') != std::string::npos) {
    return base::Unexpected(ArchiveError("path escapes destination"));
  }
  std::string cleaned = base::Clean(n);
  if (cleaned == "." || cleaned.empty()) return std::string();
  if (cleaned == ".." || cleaned.starts_with("../")) return base::Unexpected(ArchiveError("path escapes destination"));
  if (drive_letters) {
    bool drive = cleaned.size() >= 2 && ((cleaned[0] >= 'A' && cleaned[0] <= 'Z') || (cleaned[0] >= 'a' && cleaned[0] <= 'z')) &&
                 cleaned[1] == ':';
    if (drive || cleaned.find(':') != std::string::npos) return base::Unexpected(ArchiveError("path escapes destination"));
  }
  return cleaned;
}

bool PathInside(std::string_view root, std::string_view target) {
  auto rel = base::Rel(base::Clean(root), base::Clean(target));
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

namespace {

// libarchive converts entry names to and from the locale of the calling thread; in the C
// locale a name outside ASCII has no form at all. The extraction reads in C.UTF-8, on this
// thread only, whatever the process's locale is.
class utf8Locale {
 public:
  utf8Locale() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (loc_ != static_cast<locale_t>(0)) old_ = ::uselocale(loc_);
  }
  ~utf8Locale() {
    if (loc_ == static_cast<locale_t>(0)) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  utf8Locale(const utf8Locale&) = delete;
  utf8Locale& operator=(const utf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace

Status ExtractZip(std::string_view archive_path, std::string_view destination) {
  const utf8Locale names;
  std::string dest = base::Clean(destination);
  // The central directory first: the streaming reader below goes by the local headers alone, so
  // a cut archive would unpack in part, and a name holding NUL would reach it cut at the NUL.
  {
    auto names = ZipCentralNames(archive_path);
    if (!names) return base::Unexpected(Errorf("%w: %w", ErrInvalidArchive(), names.error()));
    for (const auto& name : *names) {
      if (name.find('\0') != std::string::npos) return base::Unexpected(ArchiveError("path escapes destination"));
    }
  }
  // First pass over the headers only: the entry count and the recorded sizes are checked before
  // anything is written, so a bomb that admits its size costs no disk.
  {
    MOLVEK_ASSIGN_OR_RETURN(ArchivePtr a, OpenZip(archive_path));
    std::size_t count = 0;
    std::int64_t declared = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      MOLVEK_ASSIGN_OR_RETURN(int more, NextHeader(a.get(), &entry));
      if (more == 0) break;
      if (++count > kMaxZipEntries) return base::Unexpected(ArchiveError("too many entries"));
      if (archive_entry_filetype(entry) != AE_IFDIR && archive_entry_size_is_set(entry)) {
        declared += std::max<std::int64_t>(archive_entry_size(entry), 0);
        if (declared > kMaxExtractedBytes) return base::Unexpected(ArchiveError("extracted data is too large"));
      }
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(ArchivePtr a, OpenZip(archive_path));
  std::int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    MOLVEK_ASSIGN_OR_RETURN(int more, NextHeader(a.get(), &entry));
    if (more == 0) break;
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
      return base::Unexpected(ArchiveError("symlink not allowed"));
    }
    if (archive_entry_hardlink(entry) != nullptr) return base::Unexpected(ArchiveError("link not allowed"));
    // The UTF-8 form first: the plain one converts to the process locale, and in the C locale
    // a name outside ASCII has none. An entry whose name cannot be read refuses the package
    // rather than being left out of it.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr || !base::ValidUTF8(raw)) return base::Unexpected(ArchiveError("entry name is not UTF-8"));
    MOLVEK_ASSIGN_OR_RETURN(std::string name, CleanEntryName(raw));
    if (name.empty()) continue;
    std::string target = base::Join(dest, name);
    if (!PathInside(dest, target)) return base::Unexpected(ArchiveError("path escapes destination"));
    if (type == AE_IFDIR) {
      MOLVEK_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
      continue;
    }
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(base::Dir(target), 0755));
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t n, ExtractZipFile(a.get(), entry, target, kMaxExtractedBytes - total));
    total += n;
    if (total > kMaxExtractedBytes) return base::Unexpected(ArchiveError("extracted data is too large"));
  }
  return base::OkStatus();
}

Status CommitStagedDirectory(std::string_view stage_view, std::string_view dest_view, const CommitOptions& options) {
  std::string stage(stage_view), dest(dest_view);
  auto rename = options.rename ? options.rename : RenameDefault;
  auto step = [&](CommitStep s) {
    if (options.before_step) options.before_step(s);
  };
  auto drop_stage = [&] { (void)base::RemoveAll(stage); };
  std::string backup = base::Join(base::Dir(dest), base::Base(dest) + ".backup-" + NewUUID());
  auto existing = base::Lstat(dest);
  if (!existing && !base::IsNotExist(existing.error())) {
    drop_stage();
    return base::Unexpected(existing.error());
  }
  bool had = existing.has_value();
  if (had) {
    step(CommitStep::kBackup);
    if (auto st = rename(dest, backup); !st) {
      drop_stage();
      return st;
    }
  }
  step(CommitStep::kSwap);
  auto swapped = rename(stage, dest);
  if (swapped) {
    (void)base::SyncDir(base::Dir(dest));
    if (had) {
      step(CommitStep::kRemoveBackup);
      (void)base::RemoveAll(backup);
    }
    return base::OkStatus();
  }
  drop_stage();
  if (!had) return swapped;
  auto now = base::Lstat(dest);
  if (now || !base::IsNotExist(now.error())) {
    return base::Unexpected(
        Errorf("%w; destination exists after failed swap, previous install preserved at %s", swapped.error(), backup));
  }
  step(CommitStep::kRollback);
  if (auto back = rename(backup, dest); !back) {
    return base::Unexpected(Errorf("%w; rollback failed, previous install preserved at %s: %w", swapped.error(), backup,
                                   back.error()));
  }
  return swapped;
}

Status RecoverStagedDirectory(std::string_view dest_view) {
  std::string dest = base::Clean(dest_view);
  std::string parent = base::Dir(dest);
  std::string prefix = base::Base(dest) + ".backup-";
  auto entries = base::ReadDir(parent);
  if (!entries) return base::IsNotExist(entries.error()) ? base::OkStatus() : base::Status(base::Unexpected(entries.error()));
  std::vector<std::string> backups;
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix) && e.name.size() == prefix.size() + 36 && e.IsDir()) backups.push_back(e.name);
  }
  if (backups.empty()) return base::OkStatus();
  auto present = base::Lstat(dest);
  if (!present && !base::IsNotExist(present.error())) return base::Unexpected(present.error());
  if (!present && backups.size() == 1) {
    // A crash between moving the old folder aside and putting the new one in place.
    MOLVEK_RETURN_IF_ERROR(base::Rename(base::Join(parent, backups.front()), dest));
    return base::SyncDir(parent);
  }
  if (present) {
    // The swap happened; only the clean-up of the old folder was lost.
    for (const auto& b : backups) MOLVEK_RETURN_IF_ERROR(base::RemoveAll(base::Join(parent, b)));
  }
  return base::OkStatus();
}

namespace {
constexpr std::string_view kBackupMark = ".backup-";

// Where the backup mark starts in name, npos when name is no backup name.
std::size_t backupMarkAt(std::string_view name) {
  if (name.size() < kBackupMark.size() + 37) return std::string_view::npos;
  const std::size_t at = name.size() - 36 - kBackupMark.size();
  return name.compare(at, kBackupMark.size(), kBackupMark) == 0 ? at : std::string_view::npos;
}
}  // namespace

bool IsBackupName(std::string_view name) { return backupMarkAt(name) != std::string_view::npos; }

Status RecoverStagedDirectories(std::string_view parent) {
  auto entries = base::ReadDir(parent);
  if (!entries) return base::IsNotExist(entries.error()) ? base::OkStatus() : base::Status(base::Unexpected(entries.error()));
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    const std::size_t at = backupMarkAt(e.name);
    if (at == std::string_view::npos) continue;
    std::string name = e.name.substr(0, at);
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  for (const auto& n : names) MOLVEK_RETURN_IF_ERROR(RecoverStagedDirectory(base::Join(parent, n)));
  return base::OkStatus();
}

}  // namespace molvek::storefs
