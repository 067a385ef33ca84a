// Advisory whole-file locks (flock(2)): owned by the open file, so two opens of one file
// conflict even within a process, a child never inherits one (descriptors are close-on-exec),
// and closing the file releases its lock.
//
//   MOLVEK_ASSIGN_OR_RETURN(FileLock lock, FileLock::Open(dir + "/molvek.lock"));
//   if (auto st = lock.TryLock(); !st) {
//     if (Is(st.error(), ErrLockHeld())) ...           // another instance runs
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::base {

// Cause of lock attempts that failed because a conflicting lock is held by another open file
// (of this or another process): "held elsewhere".
const Error& ErrLockHeld();

enum class LockMode { kExclusive, kShared };

class FileLock {
 public:
  FileLock() = default;
  // Opens the lock file, creating it with mode when missing; takes no lock yet. An unreadable
  // or uncreatable file gives the open error ("open <path>: permission denied").
  static Result<FileLock> Open(std::string_view path, mode_t mode = 0644);
  // The lock of a file opened already (a store's file opened beneath its folder).
  static FileLock Of(File f) { return FileLock(std::move(f)); }

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the file releases the lock.
  ~FileLock() = default;

  // One attempt without waiting: "lock <path>: held elsewhere" (cause ErrLockHeld()) when a
  // conflicting lock is held, another error for anything else. Taking the other mode while
  // holding one converts the lock; that is not atomic (flock may release first).
  Status TryLock(LockMode mode = LockMode::kExclusive);
  // Retries TryLock with a short back-off until it succeeds, `timeout` passes on `clock`
  // ("lock <path>: timed out after 5s: held elsewhere", cause ErrLockHeld()) or ctx ends
  // ("lock <path>: context canceled", wrapping ctx's error).
  Status Lock(const Context& ctx, std::chrono::nanoseconds timeout, LockMode mode = LockMode::kExclusive,
              const Clock& clock = SystemClock());
  Status Unlock();

  bool Held() const { return held_; }
  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& Path() const { return file_.Path(); }
  int Fd() const { return file_.Fd(); }

 private:
  explicit FileLock(File f) : file_(std::move(f)) {}
  File file_;
  bool held_ = false;
};

}  // namespace molvek::base
