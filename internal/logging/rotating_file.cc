#include "internal/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::logging {
namespace {

// strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > std::uint64_t{1} << 63) return false;
    out = static_cast<std::int64_t>(0 - v);
  } else {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

// Adds the bits of want that the file or folder lacks; failures change nothing.
void WidenPerm(int fd, mode_t have, mode_t want) {
  if ((have & want) != want) (void)::fchmod(fd, (have & 07777) | want);
}

}  // namespace

base::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(RotatingFileOptions options) {
  const std::string_view path = base::TrimSpace(options.Path);
  if (path.empty()) return base::Unexpected("rotating file path is empty");
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter());
  w->path_ = std::string(path);
  if (options.MaxBytes > 0) {
    w->max_bytes_ = options.MaxBytes;
  } else if (options.MaxSizeMB > 0) {
    w->max_bytes_ = std::int64_t{options.MaxSizeMB} * 1024 * 1024;
  }
  w->max_backups_ = options.MaxBackups < 0 ? kDefaultMaxBackups : options.MaxBackups;
  if (options.DirPerm != 0) w->dir_perm_ = options.DirPerm;
  if (options.FilePerm != 0) w->file_perm_ = options.FilePerm;
  w->fallback_ = std::move(options.Fallback);
  if (!w->fallback_ && options.FallbackStderr) w->fallback_ = ProcessStderr();
  w->notice_writer_ = std::move(options.NoticeWriter);
  return w;
}

std::string RotatingFileWriter::BackupName(int n) const { return base::Sprintf("%s.%d", path_, n); }

namespace {

// Rotation's steps beneath the held data folder when the log lies in it, so that a folder put in
// its place gets no file renamed or removed; by path elsewhere. A missing file is no error.
base::Status removeLog(const std::string& path) { return base::RemoveStoreFile(path); }

base::Status renameLog(const std::string& from, const std::string& to) {
  auto st = base::RenameStoreFile(from, to);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::OkStatus();
}

}  // namespace

base::Status RotatingFileWriter::OpenLocked() {
  const std::string dir = base::Dir(path_);
  if (base::WithinHeldDataFolder(dir)) {
    MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true, dir_perm_));
  } else if (!dir.empty() && dir != ".") {
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(dir, dir_perm_));
    if (auto info = base::Stat(dir); info && (info->Perm() & dir_perm_) != dir_perm_) {
      (void)::chmod(dir.c_str(), info->Perm() | dir_perm_);
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path_, O_WRONLY | O_APPEND | O_CREAT, file_perm_));
  auto info = f.Stat();
  if (!info) {
    (void)f.Close();
    return base::Unexpected(info.error());
  }
  WidenPerm(f.Fd(), info->Perm(), file_perm_);
  file_ = std::move(f);
  size_ = info->size;
  return base::OkStatus();
}

base::Status RotatingFileWriter::RotateLocked() {
  (void)file_.Close();
  file_ = base::File();
  size_ = 0;
  if (max_backups_ > 0) {
    (void)removeLog(BackupName(max_backups_));
    for (int i = max_backups_ - 1; i >= 1; --i) MOLVEK_RETURN_IF_ERROR(renameLog(BackupName(i), BackupName(i + 1)));
    MOLVEK_RETURN_IF_ERROR(renameLog(path_, BackupName(1)));
  } else {
    MOLVEK_RETURN_IF_ERROR(removeLog(path_));
  }
  // Backups beyond the count are left over from a larger count: they go now.
  const std::string dir = base::Dir(path_);
  const std::string prefix = base::Base(path_) + ".";
  if (auto entries = base::ReadStoreDir(dir)) {
    for (const auto& e : *entries) {
      if (e.IsDir() || !std::string_view(e.name).starts_with(prefix)) continue;
      std::int64_t n = 0;
      if (ParseDecimal(std::string_view(e.name).substr(prefix.size()), n) && n > max_backups_) {
        (void)removeLog(base::Join(dir, e.name));
      }
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path_, O_WRONLY | O_CREAT | O_TRUNC, file_perm_));
  if (auto info = f.Stat()) WidenPerm(f.Fd(), info->Perm(), file_perm_);
  file_ = std::move(f);
  size_ = 0;
  return base::OkStatus();
}

void RotatingFileWriter::FailLocked(std::string_view data, const base::Error& err) {
  if (fallback_) {
    (void)fallback_->Write(data);
    return;
  }
  if (notice_writer_ && !noticed_err_) {
    noticed_err_ = true;
    (void)notice_writer_->Write(base::Sprintf("[quenlo] log file write degraded (%s): %v\n", path_, err));
  }
}

base::Result<std::size_t> RotatingFileWriter::Write(std::string_view data) {
  if (data.empty()) return std::size_t{0};
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) {
    if (auto st = OpenLocked(); !st) {
      FailLocked(data, st.error());
      return data.size();
    }
  }
  const auto n = static_cast<std::int64_t>(data.size());
  if (size_ > 0 && size_ + n > max_bytes_) {
    if (auto st = RotateLocked(); !st) {
      FailLocked(data, st.error());
      return data.size();
    }
  }
  if (auto st = file_.WriteAll(data); !st) {
    (void)file_.Close();
    file_ = base::File();
    size_ = 0;
    FailLocked(data, st.error());
    return data.size();
  }
  size_ += n;
  noticed_err_ = false;
  return data.size();
}

base::Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return base::OkStatus();
  auto st = file_.Close();
  file_ = base::File();
  size_ = 0;
  return st;
}

}  // namespace molvek::logging
