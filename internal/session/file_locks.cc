#include "internal/session/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>

#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/session/storage.h"

namespace molvek::session {

SessionFileLock& SessionFileLocks::For(std::string_view folder, std::string_view session_id) {
  std::string key(folder);
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(mu_);
  auto [it, added] = locks_.try_emplace(std::move(key));
  if (added) {
    it->second = std::make_unique<SessionFileLock>();
    it->second->owner_ = this;
    it->second->key_ = &it->first;
  }
  ++it->second->users_;
  return *it->second;
}

void SessionFileLock::unlock() {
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

// The advisory lock of one sessions folder (flock on the folder itself), held by this process
// while any of its side-file holders needs it: the first takes it, the last gives it back.
// Holders within the process are kept apart by their own mutexes; one process's holders never
// wait for each other here, so a holder that takes a second side file cannot deadlock on it.
class FolderLock {
 public:
  static base::Result<std::shared_ptr<FolderLock>> Enter(const std::string& folder) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::weak_ptr<FolderLock>> open;
    const std::string key = base::Clean(folder);
    std::shared_ptr<FolderLock> lock;
    {
      std::lock_guard guard(mu);
      lock = open[key].lock();
      if (!lock) {
        lock = std::shared_ptr<FolderLock>(new FolderLock(key));
        open[key] = lock;
      }
    }
    MOLVEK_RETURN_IF_ERROR(lock->Acquire());
    return lock;
  }
  void Release() {
    std::lock_guard guard(mu_);
    if (--holders_ == 0) {
      while (::flock(dir_.Fd(), LOCK_UN) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  explicit FolderLock(std::string path) : path_(std::move(path)) {}
  base::Status Acquire() {
    // Held while another process has the lock, so this process's next holders wait behind
    // the first rather than each asking the kernel.
    std::lock_guard guard(mu_);
    if (holders_ > 0) {
      ++holders_;
      return base::OkStatus();
    }
    if (!dir_.IsOpen()) {
      // The folder beneath the held data folder, opened readable for flock (a handle of
      // OpenOwnDir alone cannot be locked).
      MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir held, base::OpenOwnDir(path_));
      MOLVEK_ASSIGN_OR_RETURN(dir_, held.OpenFile(".", O_RDONLY | O_DIRECTORY));
    }
    while (::flock(dir_.Fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Unexpected(base::PathError("flock", path_, errno));
    }
    holders_ = 1;
    return base::OkStatus();
  }

  std::string path_;
  std::mutex mu_;
  base::File dir_;
  int holders_ = 0;
};

SideFileLock::~SideFileLock() {
  if (folder_) folder_->Release();
}

base::Result<SideFileLock> SessionFileLocks::Hold(std::string_view folder, std::string_view session_id) {
  SideFileLock held;
  held.mu_ = std::unique_lock(For(folder, session_id));
  auto lock = FolderLock::Enter(std::string(folder));
  if (!lock && base::IsNotExist(lock.error())) {
    // Made here rather than by the first write, so that two processes writing a folder's
    // first side files take turns too.
    // Beneath the held data folder: a folder put in its place gets no store folder.
    MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(folder, /*create=*/true));
    lock = FolderLock::Enter(std::string(folder));
  }
  if (!lock) return base::Unexpected(lock.error());
  held.folder_ = std::move(*lock);
  return held;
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
    MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, flags, mode));
    if (after_open) MOLVEK_RETURN_IF_ERROR(after_open());
    while (::flock(f.Fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Unexpected(base::PathError("flock", path, errno));
    }
    if (after_lock) MOLVEK_RETURN_IF_ERROR(after_lock());
    // Looked up as it was opened (beneath the held data folder, through no link): a writer
    // that waited for the lock reopens a file replaced meanwhile, and a folder renamed away
    // since the start is not taken for such a replacement.
    auto named = base::OpenOwnFile(path, O_RDONLY | O_NONBLOCK);
    if (!named) {
      if (base::IsNotExist(named.error())) return f;
      return base::Unexpected(named.error());
    }
    struct stat held {};
    struct stat now {};
    if (::fstat(f.Fd(), &held) != 0 || ::fstat(named->Fd(), &now) != 0) {
      return base::Unexpected(base::PathError("stat", path, errno));
    }
    if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return f;
  }
}

}  // namespace molvek::session
