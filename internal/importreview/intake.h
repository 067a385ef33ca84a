// Import intake: a zip archive unpacked into a new folder, or a package folder copied into a
// fresh temporary snapshot with a manifest of every file's SHA-256, both under fixed limits
// and strict path rules (no links, no irregular files, nothing outside the target).
//
//   MOLVEK_RETURN_IF_ERROR(ExtractZipToTemp(zip, target, std::nullopt));  // failure: target gone
//   auto snap = SnapshotPackage("agent", dir, std::nullopt, std::nullopt);
//   if (ErrorCode(err) == "IMPORT_REVIEW_PATH_ESCAPE") ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::importreview {

struct Limits {
  std::int64_t MaxArchiveBytes = 0;
  std::int64_t MaxEntries = 0;
  std::int64_t MaxFileBytes = 0;
  std::int64_t MaxTotalBytes = 0;
  std::int64_t MaxDepth = 0;
  bool operator==(const Limits&) const = default;
};

inline constexpr Limits DefaultLimits{.MaxArchiveBytes = 33554432,
                                      .MaxEntries = 1000,
                                      .MaxFileBytes = 16777216,
                                      .MaxTotalBytes = 67108864,
                                      .MaxDepth = 20};

// No limits: the defaults; otherwise each field at or below zero takes its default.
Limits normalizeLimits(const std::optional<Limits>& limits);

// The package's error with a machine code; its text is Message, else Code.
struct CodedError : base::ErrorDetail {
  std::string Code;
  std::string Message;
};
// A coded error whose code and message are both code.
base::Error codedErr(std::string_view code);
// A coded error with its own message.
base::Error codedErr(std::string_view code, std::string message);
// The code of the first coded error along err's wrap chain, or "".
std::string ErrorCode(const base::Error& err);

// What one walk has admitted.
struct resourceBudget {
  Limits limits;
  std::int64_t entries = 0;
  std::int64_t totalBytes = 0;
  base::Status reserve(std::string_view relative_path, std::int64_t size);
};

// Lexical: target is parent or lies beneath it (both made absolute and cleaned).
bool isPathInside(std::string_view parent, std::string_view target);
// candidate, its links resolved, lies inside root_real_dir; else IMPORT_REVIEW_PATH_ESCAPE.
base::Status assertResolvedPathInside(std::string_view root_real_dir, std::string_view candidate);

// The archive's bytes, read from one no-follow descriptor within MaxArchiveBytes.
base::Result<std::string> readImportArchive(std::string_view archive_path, const Limits& limits);

// "target_dir must be a new or empty folder": the target exists and is no empty folder, so
// nothing was read or removed.
const base::Error& ErrTargetNotEmpty();

// Unpacks the archive into target_dir, which must be missing or an empty folder (else
// ErrTargetNotEmpty, untouched). On any later failure target_dir is removed.
base::Status ExtractZipToTemp(std::string_view archive_path, std::string_view target_dir,
                              const std::optional<Limits>& limits);
base::Status validateExtractedTree(std::string_view root, const Limits& limits);

struct SnapshotResult {
  std::string SourceDir;
  std::string TempDir;
  std::string Manifest;
};

// Copies the package folder into a new "wembra-<kind>-review-*" folder of the system temporary
// folder; on failure nothing of it remains.
base::Result<SnapshotResult> SnapshotPackage(std::string_view kind, std::string_view source_dir,
                                             const std::optional<Limits>& limits,
                                             std::optional<bool> no_follow);
// Copies source_dir into target_dir (which it creates) and returns the sorted manifest: a line
// "<name>:<sha256 hex>" a file and "<name>/" a folder, a name Go-quoted unless plain. With an
// empty target_dir nothing is copied, the manifest only computed. Every name of the copy is
// made beneath a handle on target_dir. With refuse_hard_links a file with a second name fails
// with IMPORT_REVIEW_SNAPSHOT_CHANGED. Removes nothing on failure.
base::Result<std::string> runSnapshotCopy(std::string_view source_dir, std::string_view target_dir,
                                          const Limits& limits, bool no_follow, bool refuse_hard_links = false);
// The SHA-256 of bytes in lower-case hexadecimal, as a manifest line gives it.
std::string sha256Hex(std::string_view bytes);

// The system temporary folder: TMPDIR when set and not empty, else "/tmp".
std::string systemTempDir();

// Test seam: called after every chunk a snapshot copy has read, with the source path.
void SetSnapshotReadHookForTest(std::function<void(std::string_view path)> hook);

}  // namespace molvek::importreview

template <>
struct molvek::base::JsonFields<molvek::importreview::Limits> {
  using T = molvek::importreview::Limits;
  static constexpr std::string_view kName = "Limits";
  static constexpr auto kFields =
      std::make_tuple(JsonField("maxArchiveBytes", &T::MaxArchiveBytes), JsonField("maxEntries", &T::MaxEntries),
                      JsonField("maxFileBytes", &T::MaxFileBytes), JsonField("maxTotalBytes", &T::MaxTotalBytes),
                      JsonField("maxDepth", &T::MaxDepth));
};

template <>
struct molvek::base::JsonFields<molvek::importreview::SnapshotResult> {
  using T = molvek::importreview::SnapshotResult;
  static constexpr std::string_view kName = "SnapshotResult";
  static constexpr auto kFields = std::make_tuple(JsonField("sourceDir", &T::SourceDir),
                                                  JsonField("tempDir", &T::TempDir), JsonField("manifest", &T::Manifest));
};
