/*
 * Checks downloaded archives, unpacks them and swaps the unpacked folder into place. ExtractZip
 * vets the whole list of entries before it writes the first byte. CommitStagedDirectory moves the
 * old folder to a backup name beside it, renames the staged one in, and moves the backup back if
 * that fails. The Recover functions find such backups by name after a crash and finish or undo the
 * swap. The backup name, the mark followed by 36 characters, is thus shared by the commit and
 * recovery code and must change in both together.
 */
#include "internal/storefs/storefs.h"

#include "internal/storefs/zip_reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::storefs {
namespace {

using base::Errorf;

constexpr std::size_t kCopyChunk = 256 * 1024;

// substr takes what is there, so a digest shorter than 12 characters is shown whole.
std::string HashPrefix(std::string_view s) { return std::string(s.substr(0, 12)); }

Error ArchiveError(std::string_view text) { return Errorf("%w: %s", ErrInvalidArchive(), text); }

// Writes one entry's data to target, at most allowed bytes; the count written.
Result<std::int64_t> ExtractZipFile(const ZipReader& zip, const ZipEntry& entry, const std::string& target,
                                    std::int64_t allowed) {
  // O_NOFOLLOW refuses a link at the target itself, and O_NONBLOCK keeps a FIFO there from hanging
  // the open.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return base::Unexpected(base::PathError("open", target, errno));
  base::File out(fd, target);
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(fd, 0644) != 0) return base::Unexpected(base::PathError("chmod", target, errno));
  struct stat st{};
  // Asks the open descriptor rather than the path, so the answer is about the very file being
  // written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Unexpected(ArchiveError("entry target is not a regular file"));
  }
  std::int64_t written = 0;
  // The disk's own failure is the sink's; every other failure of the read is the archive's.
  std::optional<Error> sink_failed;
  auto read = zip.ReadTo(entry, static_cast<std::size_t>(allowed), [&](std::string_view chunk) -> Status {
    if (auto st = out.WriteAll(chunk); !st) {
      sink_failed = st.error();
      return st;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return base::OkStatus();
  });
  if (!read) {
    // Checked first, because an error raised by the sink may come back through read and would
    // otherwise be blamed on the archive.
    if (sink_failed) return base::Unexpected(*sink_failed);
    if (base::Is(read.error(), base::ErrSizeLimit())) return base::Unexpected(ArchiveError("extracted data is too large"));
    // The recorded size bounds the entry too, so a forged size stops at once, not at 2 GiB.
    if (base::Is(read.error(), ErrLargerThanDeclared())) {
      return base::Unexpected(ArchiveError("entry is larger than its recorded size"));
    }
    return base::Unexpected(Errorf("%w: %w", ErrInvalidArchive(), read.error()));
  }
  // Some file systems report a failed write only on close, so its result counts before the entry
  // is taken as written.
  MOLVEK_RETURN_IF_ERROR(out.Close());
  return written;
}

// Beneath the folders as the stores reach them: no link on the way, only this user's folders.
Status RenameDefault(std::string_view from, std::string_view to) { return base::RenameOwnFile(from, to); }

// The path is cleaned before it is split, so that Dir and Base name the parent and the folder
// itself.
Status RemoveTree(std::string_view path_in) {
  const std::string path = base::Clean(path_in);
  return base::RemoveOwnTree(base::Dir(path), base::Base(path));
}

}  // namespace

const Error& ErrInvalidArchive() {
  static const Error err("invalid zip archive");
  return err;
}

const Error& ErrZipReaderUnavailable() {
  static const Error err("the zip reader is not available");
  return err;
}

// An unavailable reader says nothing about the archive, so that error passes through unchanged;
// others are marked as an invalid archive with the cause kept.
Error OpenedZipError(const Error& e) {
  if (base::Is(e, ErrZipReaderUnavailable())) return e;
  return Errorf("%w: %w", ErrInvalidArchive(), e);
}

std::string NowISO() { return base::FormatISOMillis(std::chrono::system_clock::now()); }

std::string NewUUID() { return base::NewUUIDv4(); }

// A blank expected digest skips the check. Otherwise it must be lower-case hex without spaces,
// since it is compared as text with the computed one.
Status VerifySHA256File(std::string_view path, std::string_view expected) {
  if (base::TrimSpace(expected).empty()) return base::OkStatus();
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathError("open", p, errno));
  base::File in(fd, p);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Unexpected("sha256 unavailable");
  // The file is read in pieces, so memory use does not grow with its size.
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
  // In the data folder looked at beneath it; a refused folder on the way holds no file of ours.
  if (base::WithinHeldDataFolder(path)) {
    auto info = base::LstatOwnEntry(path);
    return info && info->IsRegular();
  }
  struct stat st{};
  // lstat does not follow a link at the end of the path, so a link to a regular file is not one.
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasImportAgentEntry(std::string_view folder) {
  for (const char* name : {"CLAUDE.md", "AGENTS.md", "AGENT.md"}) {
    if (IsRegularFile(base::Join(folder, name))) return true;
  }
  return false;
}

// Finds the real top of an unpacked archive. If the folder holds just one subfolder, deploy, and
// no entry file, the result is folder/deploy; with SKILL.md beside it the folder itself is
// returned. Only subfolders are counted, so a loose README does not prevent the step down.
Result<std::string> ResolveExtractedRoot(std::string_view folder) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(folder));
  std::vector<std::string> dirs;
  for (const auto& e : entries) {
    if (e.IsDir()) dirs.push_back(e.name);
  }
  std::string root(folder);
  if (dirs.size() != 1 || HasImportAgentEntry(root) || IsRegularFile(base::Join(root, "SKILL.md"))) return root;
  // A lone folder named skills is content rather than a wrapper, so the root stays where it is.
  auto skills = base::Stat(base::Join(root, "skills"));
  if (skills && skills->IsDir()) return root;
  return base::Join(root, dirs.front());
}

const Error& ErrEntryEscapes() {
  static const Error err = Errorf("%w: path escapes destination", ErrInvalidArchive());
  return err;
}

const Error& ErrEntryNameNotUTF8() {
  static const Error err = Errorf("%w: entry name is not UTF-8", ErrInvalidArchive());
  return err;
}

// Returns the cleaned relative name, or "" for an entry that stands for the destination itself,
// such as "./", which ExtractZip skips.
Result<std::string> CleanEntryName(std::string_view name, bool drive_letters) {
  const auto escapes = [] { return base::Unexpected(ErrEntryEscapes()); };
  // A backslash is a separator to one reader and a letter to another, and a ".." that climbs
  // back in names one file to a reader that cleans and another to one that walks: such a name
  // is refused, so that every road reads the archive alike.
  if (name.starts_with('/') || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return escapes();
  }
  // The added slashes let one search find ".." at the start, middle or end of the name, while
  // "a..b" still passes.
  if (("/" + std::string(name) + "/").find("/../") != std::string::npos) return escapes();
  if (!base::ValidUTF8(name)) return base::Unexpected(ErrEntryNameNotUTF8());
  std::string cleaned = base::Clean(name);
  if (cleaned == "." || cleaned.empty()) return std::string();
  // A drive letter, or a stream of a file, to a Windows reader.
  if (drive_letters && cleaned.find(':') != std::string::npos) return escapes();
  return cleaned;
}

bool PathInside(std::string_view root, std::string_view target) {
  auto rel = base::Rel(base::Clean(root), base::Clean(target));
  if (!rel) return false;
  // Only ".." as a whole component means outside, so a file called "..data" directly under root is
  // inside.
  return !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

// PATH_MAX counts the closing NUL, so a path of exactly that length is already too long: with
// 4096, 4095 bytes is the most. Components are measured one by one against NAME_MAX, in bytes.
bool PathTooLong(std::string_view path) {
  if (path.size() >= PATH_MAX) return true;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end - at > NAME_MAX) return true;
    at = end + 1;
  }
  return false;
}

bool EntryClaims::claimOne(std::string_view path, bool is_dir) {
  auto it = claimed_.find(path);
  if (it == claimed_.end()) {
    claimed_.emplace(std::string(path), is_dir);
    return true;
  }
  // A path may be claimed again only if it was a folder before and is one now; two files, or a
  // file and a folder, clash.
  return is_dir && it->second;
}

// For "a/b/c" this claims "a" and "a/b" as folders and then the entry itself, so a file "a"
// clashes with "a/b" in whichever order they come. A refusal leaves earlier claims in place.
bool EntryClaims::Claim(std::string_view cleaned, bool is_dir) {
  for (std::size_t slash = cleaned.find('/'); slash != std::string_view::npos; slash = cleaned.find('/', slash + 1)) {
    if (!claimOne(cleaned.substr(0, slash), true)) return false;
  }
  return claimOne(cleaned, is_dir);
}

// Works in two passes, checking and then writing. A failure in the second returns at once and
// leaves the files already written in the destination.
Status ExtractZip(std::string_view archive_path, std::string_view destination) {
  const std::string dest = base::Clean(destination);
  // One reader for the checks and the data, by the central directory checked whole at open: a
  // cut archive, a name holding NUL and entries sharing bytes fail here.
  auto zip = ZipReader::OpenFile(archive_path);
  if (!zip) return base::Unexpected(OpenedZipError(zip.error()));
  struct planned {
    // Points at the reader's own entry, so zip must stay alive while the plan is used.
    const ZipEntry* entry;
    std::string target;
    bool dir;
  };
  std::vector<planned> plan;
  plan.reserve(zip->Entries().size());
  EntryClaims claims;
  std::uint64_t declared = 0;
  // Every name and recorded size first, so a refused archive costs no disk.
  for (const auto& e : zip->Entries()) {
    const std::uint32_t type = e.TypeBits();
    // A link could redirect a later entry out of the destination, whatever that entry's own name
    // looks like.
    if (type == S_IFLNK) return base::Unexpected(ArchiveError("symlink not allowed"));
    // A name the package cannot be read back under refuses the package rather than leaving
    // the entry out of it.
    MOLVEK_ASSIGN_OR_RETURN(std::string name, CleanEntryName(e.Name));
    if (name.empty()) continue;
    std::string target = base::Join(dest, name);
    if (!PathInside(dest, target)) return base::Unexpected(ArchiveError("path escapes destination"));
    if (PathTooLong(target)) return base::Unexpected(ArchiveError("entry name is too long"));
    const bool dir = e.IsDir() || type == S_IFDIR;
    if (!claims.Claim(name, dir)) return base::Unexpected(ArchiveError("two entries name one path"));
    if (!dir) {
      // Subtracting avoids overflow: declared never passes the limit, but adding a huge recorded
      // size to it could wrap round. With 10 bytes left, a size of 10 passes and 11 is refused.
      if (e.Size > static_cast<std::uint64_t>(kMaxExtractedBytes) - declared) {
        return base::Unexpected(ArchiveError("extracted data is too large"));
      }
      declared += e.Size;
    }
    plan.push_back({&e, std::move(target), dir});
  }
  std::int64_t total = 0;
  for (const auto& p : plan) {
    if (p.dir) {
      MOLVEK_RETURN_IF_ERROR(base::MkdirAll(p.target, 0755));
      continue;
    }
    // An archive need not list its folders, so a file's parents are made here.
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(base::Dir(p.target), 0755));
    // Recorded sizes are only claims, so the bytes really written are held to what is left of the
    // same limit.
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t n, ExtractZipFile(*zip, *p.entry, p.target, kMaxExtractedBytes - total));
    total += n;
  }
  return base::OkStatus();
}

// Takes over the stage folder: it becomes dest on success, and on failure its removal is
// attempted, so callers must not reuse it.
Status CommitStagedDirectory(std::string_view stage_view, std::string_view dest_view, const CommitOptions& options) {
  std::string stage(stage_view), dest(dest_view);
  auto rename = options.rename ? options.rename : RenameDefault;
  auto step = [&](CommitStep s) {
    if (options.before_step) options.before_step(s);
  };
  auto drop_stage = [&] { (void)RemoveTree(stage); };
  // A new UUID keeps the name apart from leftover backups, and placing it beside dest is what lets
  // recovery find it.
  std::string backup = base::Join(base::Dir(dest), base::Base(dest) + ".backup-" + NewUUID());
  auto existing = base::LstatOwnEntry(dest);
  // Any error but "not found" leaves it unknown whether an install is there, so nothing is moved.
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
  // Once the old folder has been moved aside, dest is missing until this rename succeeds; a crash
  // in that gap is what RecoverStagedDirectory repairs.
  auto swapped = rename(stage, dest);
  if (swapped) {
    (void)base::SyncOwnDir(base::Dir(dest));
    // The new folder is in place, so a backup that cannot be removed does not fail the commit; a
    // later recovery removes it.
    if (had) {
      step(CommitStep::kRemoveBackup);
      (void)RemoveTree(backup);
    }
    return base::OkStatus();
  }
  drop_stage();
  if (!had) return swapped;
  auto now = base::LstatOwnEntry(dest);
  // Something is at dest, or that cannot be ruled out, so the backup is not moved onto it and the
  // error tells where it is kept.
  if (now || !base::IsNotExist(now.error())) {
    return base::Unexpected(
        Errorf("%w; destination exists after failed swap, previous install preserved at %s", swapped.error(), backup));
  }
  step(CommitStep::kRollback);
  if (auto back = rename(backup, dest); !back) {
    return base::Unexpected(Errorf("%w; rollback failed, previous install preserved at %s: %w", swapped.error(), backup,
                                   back.error()));
  }
  // The old install is back, but the swap's error is still returned because the new one was not
  // installed.
  return swapped;
}

// Must not run while a commit on the same dest is under way, since it would take that commit's
// live backup for a crash leftover.
Status RecoverStagedDirectory(std::string_view dest_view) {
  std::string dest = base::Clean(dest_view);
  std::string parent = base::Dir(dest);
  std::string prefix = base::Base(dest) + ".backup-";
  auto entries = base::ReadOwnDir(parent);
  if (!entries) return base::IsNotExist(entries.error()) ? base::OkStatus() : base::Status(base::Unexpected(entries.error()));
  std::vector<std::string> backups;
  for (const auto& e : *entries) {
    // The exact length, 36 being that of a UUID's text, keeps a folder like "deploy.backup-old"
    // from being taken for a backup.
    if (e.name.starts_with(prefix) && e.name.size() == prefix.size() + 36 && e.IsDir()) backups.push_back(e.name);
  }
  if (backups.empty()) return base::OkStatus();
  auto present = base::LstatOwnEntry(dest);
  if (!present && !base::IsNotExist(present.error())) return base::Unexpected(present.error());
  // With dest missing and several backups there is no telling which to restore, so none is touched
  // and the call still succeeds.
  if (!present && backups.size() == 1) {
    // A crash between moving the old folder aside and putting the new one in place.
    MOLVEK_RETURN_IF_ERROR(base::RenameOwnFile(base::Join(parent, backups.front()), dest));
    return base::SyncOwnDir(parent);
  }
  if (present) {
    // The swap happened; only the clean-up of the old folder was lost.
    for (const auto& b : backups) MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(parent, b));
  }
  return base::OkStatus();
}

namespace {
constexpr std::string_view kBackupMark = ".backup-";

// Where the backup mark starts in name, npos when name is no backup name.
std::size_t backupMarkAt(std::string_view name) {
  // The 37 is the 36-character id plus at least one character for the install's own name.
  if (name.size() < kBackupMark.size() + 37) return std::string_view::npos;
  // For "deploy.backup-" and its 36 characters, 50 in all, this gives 50 - 36 - 8 = 6, the length
  // of "deploy". Counting from the end keeps an earlier mark within the name from misleading it.
  const std::size_t at = name.size() - 36 - kBackupMark.size();
  return name.compare(at, kBackupMark.size(), kBackupMark) == 0 ? at : std::string_view::npos;
}
}  // namespace

bool IsBackupName(std::string_view name) { return backupMarkAt(name) != std::string_view::npos; }

Status RecoverStagedDirectories(std::string_view parent) {
  auto entries = base::ReadOwnDir(parent);
  if (!entries) return base::IsNotExist(entries.error()) ? base::OkStatus() : base::Status(base::Unexpected(entries.error()));
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    const std::size_t at = backupMarkAt(e.name);
    if (at == std::string_view::npos) continue;
    std::string name = e.name.substr(0, at);
    // Drops only repeats that follow one another; a later repeat merely runs the recovery again,
    // with nothing left for it to change.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  // The first failure ends the loop, so the names after it are not tried in this call.
  for (const auto& n : names) MOLVEK_RETURN_IF_ERROR(RecoverStagedDirectory(base::Join(parent, n)));
  return base::OkStatus();
}

}  // namespace molvek::storefs
