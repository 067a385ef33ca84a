// File-system steps of installing a downloaded package: digest check, safe zip extraction,
// package root lookup, and the staged swap of a prepared folder into its final place.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::storefs {

using base::Error;
using base::Result;
using base::Status;

// "invalid zip archive": every failure about an archive's content wraps it.
const Error& ErrInvalidArchive();
// "the zip reader is not available": this host could not load the library that reads archives,
// which says nothing of the archive; its load error is wrapped.
const Error& ErrZipReaderUnavailable();
// An archive that did not open, as its caller answers it: the archive's fault wrapped as
// invalid, this host's (the reader unavailable) as it is.
Error OpenedZipError(const Error& e);

inline constexpr std::size_t kMaxZipEntries = 100000;
inline constexpr std::int64_t kMaxExtractedBytes = 2147483648LL;

// Current UTC time as 2006-01-02T15:04:05.000Z.
std::string NowISO();
// A lower-case version-4 UUID.
std::string NewUUID();

// Succeeds when expected (trimmed) is empty or equals the file's lower-case hex SHA-256.
Status VerifySHA256File(std::string_view path, std::string_view expected);

// Whether path names a regular file, not following a final symbolic link.
bool IsRegularFile(std::string_view path);

// Whether folder holds CLAUDE.md, AGENTS.md or AGENT.md as a regular file.
bool HasImportAgentEntry(std::string_view folder);

// The package root inside an unpacked archive: its single sub-folder, unless the folder itself
// holds a package entry or does not hold exactly one sub-folder.
Result<std::string> ResolveExtractedRoot(std::string_view folder);

// Unpacks a zip archive into destination (which should be a fresh folder): no links, no name
// leaving the destination or too long for the system, no two entries of one path, no entries
// sharing archive bytes, at most kMaxZipEntries entries and kMaxExtractedBytes declared and
// written, and no entry's data past its declared size. Every name and size is checked before
// anything is written. Files get 0644 and folders 0755. On failure what was written stays.
Status ExtractZip(std::string_view archive, std::string_view destination);

// The one verdict on an entry's name, for every road that reads an archive: the name as a clean
// relative path, empty for the folder the archive unpacks into (an entry to skip). A name that
// readers resolve apart is refused, wrapping ErrInvalidArchive: an absolute one, one holding NUL
// or a backslash, one with a ".." anywhere (also one that climbs back in, "pkg/../pkg/a.md"),
// "path escapes destination" (ErrEntryEscapes); one not in UTF-8 (a CP437 name), "entry name is
// not UTF-8" (ErrEntryNameNotUTF8); with drive_letters, a ':' anywhere.
Result<std::string> CleanEntryName(std::string_view name, bool drive_letters = false);
const Error& ErrEntryEscapes();
const Error& ErrEntryNameNotUTF8();

// Whether target lies inside root (root itself included), lexically.
bool PathInside(std::string_view root, std::string_view target);

// Whether the system cannot take path: PATH_MAX bytes or more in all, or a component of more
// than NAME_MAX bytes.
bool PathTooLong(std::string_view path);

// The cleaned paths an unpacking has given out, each a file or a folder: a second entry of one
// path, or a file where a folder is (a parent of an earlier entry's path included), would write
// over what the first showed. A folder may come again.
class EntryClaims {
 public:
  // Claims cleaned and its parents as folders; false when one of them is taken otherwise.
  bool Claim(std::string_view cleaned, bool is_dir);

 private:
  bool claimOne(std::string_view path, bool is_dir);
  std::map<std::string, bool, std::less<>> claimed_;
};

// Steps of CommitStagedDirectory as its fault hook sees them, before each is taken.
enum class CommitStep { kBackup, kSwap, kRemoveBackup, kRollback };

struct CommitOptions {
  // Test seams: the rename used for each step, and a hook called before each step.
  std::function<Status(std::string_view from, std::string_view to)> rename = nullptr;
  std::function<void(CommitStep)> before_step = nullptr;
};

// Replaces destination by stage: the old destination moves to "<dest>.backup-<uuid>" beside it,
// the stage takes its place, then the backup goes. A failed swap restores the old destination.
// The stage is gone afterwards in every case.
Status CommitStagedDirectory(std::string_view stage, std::string_view destination,
                             const CommitOptions& options = {});

// Puts back what a commit interrupted by a crash left beside destination: when destination is
// missing and one backup of it exists, the backup returns; backups beside a present destination
// are removed. Call before reading destination after a start.
Status RecoverStagedDirectory(std::string_view destination);
// Whether name is "<dest>.backup-<36 characters>", the name a commit moves the old folder to.
bool IsBackupName(std::string_view name);
// RecoverStagedDirectory for every folder of parent that has a backup beside it.
Status RecoverStagedDirectories(std::string_view parent);

}  // namespace molvek::storefs
