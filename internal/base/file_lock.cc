/*
 * Takes flock(2) locks on an open file, either in one non-blocking attempt or by polling. The
 * waiting form repeats the single attempt between sleeps on the given clock, so a context or a
 * time-out can end it, which a blocking flock would not allow. The held flag changes only after
 * flock has succeeded.
 */
#include "internal/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace molvek::base {

const Error& ErrLockHeld() {
  static const Error e("held elsewhere");
  return e;
}

Result<FileLock> FileLock::Open(std::string_view path, mode_t mode) {
  auto f = File::Open(path, O_RDWR | O_CREAT, mode);
  // flock needs no write access: an existing read-only lock file still serves.
  if (!f && (ErrnoOf(f.error()) == EACCES || ErrnoOf(f.error()) == EROFS)) {
    // If this open fails too, the first error is the one reported.
    if (auto ro = File::Open(path, O_RDONLY)) f = std::move(ro);
  }
  if (!f) return Unexpected(f.error());
  return FileLock(std::move(*f));
}

// The flag moves along with the file, and the source stops reporting a lock it gave away.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    file_ = std::move(o.file_);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

Status FileLock::TryLock(LockMode mode) {
  if (!file_.IsOpen()) return Unexpected(PathError("lock", file_.Path(), EBADF));
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(file_.Fd(), op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Unexpected(Errorf("lock %s: %w", file_.Path(), ErrLockHeld()));
    return Unexpected(PathError("lock", file_.Path(), errno));
  }
  held_ = true;
  return OkStatus();
}

// The first attempt comes before the cancel and deadline checks, so even a zero time-out tries
// once. Sleeps grow 1, 2, 4, 8, 16, 32, then stay at 50 ms.
Status FileLock::Lock(const Context& ctx, std::chrono::nanoseconds timeout, LockMode mode, const Clock& clock) {
  using namespace std::chrono_literals;
  // A longer time-out would overflow the deadline; it is forever anyway.
  const auto deadline =
      clock.SteadyNow() + std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  std::chrono::nanoseconds backoff = 1ms;
  while (true) {
    Status st = TryLock(mode);
    if (st || !Is(st.error(), ErrLockHeld())) return st;
    if (ctx.Cancelled()) return Unexpected(Errorf("lock %s: %w", file_.Path(), *ctx.Err()));
    const auto now = clock.SteadyNow();
    if (now >= deadline) {
      return Unexpected(
          Errorf("lock %s: timed out after %s: %w", file_.Path(), FormatDuration(timeout), ErrLockHeld()));
    }
    // Capped at the time left: with 20 ms to go, a 50 ms back-off sleeps 20 and one last attempt
    // follows.
    if (!clock.Sleep(ctx, std::min<std::chrono::nanoseconds>(backoff, deadline - now))) {
      return Unexpected(Errorf("lock %s: %w", file_.Path(), *ctx.Err()));
    }
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 50ms);
  }
}

Status FileLock::Unlock() {
  if (!file_.IsOpen()) return Unexpected(PathError("unlock", file_.Path(), EBADF));
  while (::flock(file_.Fd(), LOCK_UN) != 0) {
    if (errno != EINTR) return Unexpected(PathError("unlock", file_.Path(), errno));
  }
  held_ = false;
  return OkStatus();
}

}  // namespace molvek::base
