// The locks of a sessions folder's files. SessionFileLocks: the locks of one kind of side
// file: in-process mutexes, one per folder text and sanitised session id, made on first use and
// dropped once nobody holds or waits for them (two texts naming one folder give two mutexes),
// each followed by the folder's advisory lock that other processes take too. SessionLogLock:
// the process-wide lock of one session log, dropped with its last handle. OpenLockedSessionFile:
// the advisory file lock that writers of a log share with other processes.
//
//   MOLVEK_ASSIGN_OR_RETURN(SideFileLock held, locks_.Hold(folder, session_id));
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

class FolderLock;
class SessionFileLocks;

// One entry's mutex of SessionFileLocks; the entry goes when its last user unlocks it.
class SessionFileLock {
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

// A side file of one session held against every other writer: the in-process mutex of its
// store, then the sessions folder's advisory lock, which this process takes once for all its
// holders and other processes take too. Side files are replaced by renames, so the lock is the
// folder's, which stays; no file is made for it. Released when destroyed.
class SideFileLock {
 public:
  SideFileLock() = default;
  SideFileLock(SideFileLock&&) noexcept = default;
  SideFileLock& operator=(SideFileLock&&) noexcept = default;
  ~SideFileLock();

 private:
  friend class SessionFileLocks;
  std::unique_lock<SessionFileLock> mu_;
  std::shared_ptr<FolderLock> folder_;  // none when the folder does not exist yet
};

class SessionFileLocks {
 public:
  // The mutex of the folder (exactly as given) and the session, then the folder's lock; the
  // map's own lock is held only while it is looked up. Fails when the folder cannot be opened
  // or locked.
  base::Result<SideFileLock> Hold(std::string_view folder, std::string_view session_id);
  // Entries held or awaited now.
  std::size_t Size();

 private:
  friend class SessionFileLock;
  // The entry of the folder and the session, counted as used until its unlock.
  SessionFileLock& For(std::string_view folder, std::string_view session_id);

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<SessionFileLock>> locks_;
};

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
