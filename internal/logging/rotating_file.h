// The size-rotated log file behind the logger.
//
//   auto w = NewRotatingFileWriter({.Path = "logs/molvek.log", .MaxBytes = 10 << 20, .MaxBackups = 5});
//   (*w)->Write(line);   // never fails: failures go to the fallback or one notice
//
// Before a write would make the file larger than the limit, the file becomes backup ".1",
// ".1" becomes ".2" and so on up to MaxBackups, and a new file starts. A line longer than
// the limit is written whole into an empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/logging/writer.h"

namespace molvek::logging {

inline constexpr std::int64_t kDefaultMaxBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultMaxBackups = 5;

struct RotatingFileOptions {
  std::string Path;        // trimmed; must not be empty
  int MaxSizeMB = 0;       // used when MaxBytes is not positive
  std::int64_t MaxBytes = 0;  // wins when positive; neither positive means 10 MiB
  int MaxBackups = 0;      // negative means 5; 0 keeps none
  mode_t DirPerm = 0;      // of a created folder; 0 means 0755
  mode_t FilePerm = 0;     // of the log file; 0 means 0644
  std::shared_ptr<Writer> Fallback;      // takes the lines the file cannot take
  bool FallbackStderr = false;           // without Fallback: standard error takes them
  std::shared_ptr<Writer> NoticeWriter;  // without a fallback: one notice per failure period
};

class RotatingFileWriter final : public Writer {
 public:
  // Appends data as one piece and always reports all of it written.
  base::Result<std::size_t> Write(std::string_view data) override;
  // Closes the open file (a later Write opens it again); the error of closing it.
  base::Status Close();

  const std::string& path() const { return path_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  int max_backups() const { return max_backups_; }

 private:
  friend base::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(RotatingFileOptions options);
  RotatingFileWriter() = default;

  base::Status OpenLocked();
  base::Status RotateLocked();
  void FailLocked(std::string_view data, const base::Error& err);
  std::string BackupName(int n) const;

  std::mutex mu_;
  std::string path_;
  std::int64_t max_bytes_ = kDefaultMaxBytes;
  int max_backups_ = kDefaultMaxBackups;
  mode_t dir_perm_ = 0755;
  mode_t file_perm_ = 0644;
  std::shared_ptr<Writer> fallback_;
  std::shared_ptr<Writer> notice_writer_;
  bool noticed_err_ = false;
  base::File file_;
  std::int64_t size_ = 0;
};

// Fails only with "rotating file path is empty"; opens nothing.
base::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(RotatingFileOptions options);

}  // namespace molvek::logging
