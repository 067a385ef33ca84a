#include "internal/session/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/session/storage.h"

namespace molvek::session {

SessionFileLocks::Lock& SessionFileLocks::For(std::string_view folder, std::string_view session_id) {
  std::string key(folder);
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(mu_);
  auto [it, added] = locks_.try_emplace(std::move(key));
  if (added) {
    it->second = std::make_unique<Lock>();
    it->second->owner_ = this;
    it->second->key_ = &it->first;
  }
  ++it->second->users_;
  return *it->second;
}

void SessionFileLocks::Lock::unlock() {
  SessionFileLocks& owner = *owner_;
  mu_.unlock();
  std::lock_guard lock(owner.mu_);
  // The last user takes the entry (and this object) away.
  if (--users_ == 0) owner.locks_.erase(*key_);
}

std::size_t SessionFileLocks::Size() {
  std::lock_guard lock(mu_);
  return locks_.size();
}

namespace {

struct LogLocks {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<std::shared_mutex>> locks;
};

LogLocks& logLocks() {
  static LogLocks* locks = new LogLocks();  // outlives every handle
  return *locks;
}

}  // namespace

std::shared_ptr<std::shared_mutex> SessionLogLock(const Storage& storage, std::string_view session_id) {
  LogLocks& all = logLocks();
  std::string key = storage.CacheKey();
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(all.mu);
  auto& slot = all.locks[key];
  if (auto held = slot.lock()) return held;
  // The last handle removes the entry, unless a new lock took its place meanwhile.
  std::shared_ptr<std::shared_mutex> made(new std::shared_mutex(), [key](std::shared_mutex* m) {
    delete m;
    LogLocks& all = logLocks();
    std::lock_guard lock(all.mu);
    if (auto it = all.locks.find(key); it != all.locks.end() && it->second.expired()) all.locks.erase(it);
  });
  slot = made;
  return made;
}

std::size_t SessionLogLockCount() {
  LogLocks& all = logLocks();
  std::lock_guard lock(all.mu);
  return all.locks.size();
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
