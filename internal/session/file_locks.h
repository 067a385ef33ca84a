// The locks of a sessions folder's files. SessionFileLocks: the in-process mutexes of side
// files, one per folder text and sanitised session id, made on first use and dropped once
// nobody holds or waits for them (two texts naming one folder give two mutexes).
// SessionLogLock: the process-wide lock of one session log, dropped with its last handle.
// OpenLockedSessionFile: the advisory file lock that writers of a log share with other
// processes.
//
//   std::lock_guard lock(locks_.For(folder, session_id));
//   auto log = SessionLogLock(storage, session_id);
//   std::unique_lock hold(*log);          // appends take it shared
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::session {

class Storage;

class SessionFileLocks {
 public:
  // One entry's mutex; the entry goes when its last user unlocks it.
  class Lock {
   public:
    void lock() { mu_.lock(); }
    void unlock();

   private:
    friend class SessionFileLocks;
    SessionFileLocks* owner_ = nullptr;
    const std::string* key_ = nullptr;
    std::size_t users_ = 0;  // under the owner's lock: callers of For that have not unlocked yet
    std::mutex mu_;
  };

  // The mutex of the folder (exactly as given) and the session, which the caller locks and
  // unlocks once (std::lock_guard); the map's own lock is held only while it is looked up.
  Lock& For(std::string_view folder, std::string_view session_id);
  // Entries held or awaited now.
  std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Lock>> locks_;
};
using SessionFileLock = SessionFileLocks::Lock;

// The lock of one session log of a backend in this process, keyed by the backend's cache key
// and the sanitised id, created on first use and kept while a handle to it lives: appends hold
// it shared, a rewrite of the log holds it alone from its read to its replacement. The handle
// must outlive every hold of the lock (declare it first).
std::shared_ptr<std::shared_mutex> SessionLogLock(const Storage& storage, std::string_view session_id);
// Session log locks alive now.
std::size_t SessionLogLockCount();

// Opens path with flags and takes its exclusive advisory lock, which every writer of a session
// log takes, in this process or another. A file replaced by a rename while the lock was
// awaited leaves the descriptor on the old file: then the new one is opened and locked. A path
// gone meanwhile keeps the descriptor it has. after_open and after_lock (when set) run after
// each open and lock; their error fails the call.
base::Result<base::File> OpenLockedSessionFile(const std::string& path, int flags, mode_t mode = 0644,
                                               const std::function<base::Status()>& after_open = nullptr,
                                               const std::function<base::Status()>& after_lock = nullptr);

}  // namespace molvek::session
