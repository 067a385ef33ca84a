#include "internal/session/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/session/storage.h"

namespace molvek::session {

std::mutex& SessionFileLocks::For(std::string_view folder, std::string_view session_id) {
  std::string key(folder);
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::shared_ptr<std::shared_mutex> SessionLogLock(const Storage& storage, std::string_view session_id) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<std::shared_mutex>> locks;
  std::string key = storage.CacheKey();
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

base::Result<base::File> OpenLockedSessionFile(const std::string& path, int flags, mode_t mode,
                                               const std::function<base::Status()>& after_open,
                                               const std::function<base::Status()>& after_lock) {
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(base::File f, base::File::Open(path, flags, mode));
    if (after_open) MOLVEK_RETURN_IF_ERROR(after_open());
    while (::flock(f.Fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Unexpected(base::PathError("flock", path, errno));
    }
    if (after_lock) MOLVEK_RETURN_IF_ERROR(after_lock());
    struct stat held {};
    struct stat named {};
    if (::fstat(f.Fd(), &held) != 0) return base::Unexpected(base::PathError("stat", path, errno));
    if (::stat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) return f;
      return base::Unexpected(base::PathError("stat", path, errno));
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return f;
  }
}

}  // namespace molvek::session
