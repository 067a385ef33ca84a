// Advisory whole-file locks with flock semantics: a lock belongs to the open file, so two
// opens of one path exclude each other even inside one process, and the system drops it when
// the file is closed or the process ends. Lock files are created when missing and otherwise
// left alone (never written, truncated or removed), so one left by a dead process blocks
// nobody.
//
//   auto held = lockfile::Acquire("");                     // the single-instance lock
//   if (!held) {
//     lockfile::EmitStartupError(logging::ProcessStderr().get(), &held.error());
//     return held.error().ExitCode;                        // 41 or 42
//   }
//   MOLVEK_ASSIGN_OR_RETURN(auto h, lockfile::AcquireWithTimeout(sidecar, 5s, 10ms));
//   ...
//   (void)h.Release();
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::logging {
class Writer;
}

namespace molvek::lockfile {

using base::Result;
using base::Status;

// A held lock; Release (or destruction) drops it.
class Handle {
 public:
  Handle() = default;
  Handle(std::string path, base::File file) : path_(std::move(path)), file_(std::move(file)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  // The lock file path as passed (or as DefaultLockPath made it).
  const std::string& Path() const { return path_; }
  bool Held() const { return file_.IsOpen(); }
  // Drops the lock and closes the file; only the close's error is reported. Releasing a
  // released handle does nothing.
  Status Release();

 private:
  std::string path_;
  base::File file_;
};

// A start-up failure that a front end reports with EmitStartupError and exits on.
struct StartupError {
  int ExitCode = 0;  // not serialised
  std::string Kind;
  std::string Message;
  // Written with keys in byte order; left out when empty.
  std::map<std::string, boost::json::value> Details;

  const std::string& Error() const { return Message; }
  // The error as a value, with Message as its text.
  base::Error AsError() const { return base::Error(Message); }
  // "MOLVEK_STARTUP_ERROR {...}", without a line end.
  std::string FormatStderrLine() const;
};

inline constexpr int kExitLockConflict = 41;
inline constexpr int kExitLockFileCreateFailed = 42;

// $MOLVEK_LOCK_FILE when set and non-empty (unchanged); else <home>/.wembra/molvek.lock, the
// home folder replaced by $TMPDIR, then /tmp, when it is unknown.
std::string DefaultLockPath();

// One non-blocking attempt on the lock of `path` ("" means DefaultLockPath()). Failures are
// kind lock_file_create_failed (exit code 42) when the file cannot be opened, else
// lock_conflict (41); no file stays open after a failure.
std::expected<Handle, StartupError> Acquire(std::string_view path);

// Retries the lock every retry_delay (10 ms when not positive) until timeout has passed on
// `clock`; at least one attempt is made. Fails with "lock path must not be empty", the
// system's error when the folder or file cannot be made, or "configuration is busy: <path>
// (<lock error>)" wrapping the last lock error.
Result<Handle> AcquireWithTimeout(std::string_view path, std::chrono::nanoseconds timeout,
                                  std::chrono::nanoseconds retry_delay, const base::Clock& clock = base::SystemClock());

// One non-blocking exclusive lock attempt on an open file; the system's error on failure
// (EWOULDBLOCK while another open file holds it). Closing the file unlocks it.
Status TryLockExclusive(const base::File& file);

// Writes the report line and a line feed in one write; nothing when either is null.
void EmitStartupError(logging::Writer* w, const StartupError* err);

}  // namespace molvek::lockfile
