/*
 * Takes exclusive flock locks on files, either in one try at start-up or by retrying until a
 * deadline. Both ways make the parent folder, open the file and then try the lock; on success the
 * open file moves into a Handle, whose lifetime is then the lock's. When the lock cannot be had,
 * the file is closed before the error is returned. The start-up way describes its failure as a
 * StartupError, which can be written as one prefixed JSON line.
 */
#include "internal/lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/logging/writer.h"

namespace molvek::lockfile {

namespace {

constexpr std::string_view kStartupErrorPrefix = "MOLVEK_STARTUP_ERROR";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// flock rather than base::FileLock: callers look for the system's errno in the error.
Status FlockOp(int fd, int op) {
  // A signal can interrupt the call with EINTR, which says nothing about the lock, so it is tried
  // again; other errors, EWOULDBLOCK included, go back to the caller.
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return base::Unexpected(base::ErrnoError(errno));
  }
  return base::OkStatus();
}

// In the held data folder the lock is its own file beneath the held descriptor: a link or
// another user's file planted there is refused rather than created or locked through.
Result<base::File> OpenLockFile(const std::string& path) {
  if (base::WithinHeldDataFolder(path)) return base::OpenOwnFile(path, O_RDWR | O_CREAT, 0600);
  return base::File::Open(path, O_RDWR | O_CREAT, 0600);
}

Status MakeLockFolder(const std::string& path) { return base::MakeStoreDirs(base::Dir(path), 0700); }

}  // namespace

// The explicit unlock matters when a duplicate of the descriptor exists, for example in a forked
// child: closing ours alone would leave the lock held through the other.
Status Handle::Release() {
  if (!file_.IsOpen()) return base::OkStatus();
  (void)FlockOp(file_.Fd(), LOCK_UN);
  return file_.Close();
}

std::string StartupError::FormatStderrLine() const {
  std::string json;
  base::JsonWriter w(json, {.escape_html = true});
  w.BeginObject();
  w.Key("kind");
  w.String(Kind);
  w.Key("message");
  w.String(Message);
  if (!Details.empty()) {
    // The map already orders the top-level keys; this scope makes the writer order objects nested
    // in the values too, until the block ends.
    base::JsonWriter::SortKeysScope sorted(w);
    w.Key("details");
    w.BeginObject();
    for (const auto& [key, value] : Details) {
      w.Key(key);
      w.Value(value);
    }
    w.EndObject();
  }
  w.EndObject();
  // A value such as NaN makes the writer fail; its partial text is dropped and the line keeps only
  // kind and message.
  if (!w.ok()) return base::Sprintf("%s {\"kind\":%q,\"message\":%q}", kStartupErrorPrefix, Kind, Message);
  std::string line(kStartupErrorPrefix);
  line.push_back(' ');
  line.append(json);
  return line;
}

std::string DefaultLockPath() {
  if (std::string env = Getenv("MOLVEK_LOCK_FILE"); !env.empty()) return env;
  std::string base_dir;
  if (auto home = base::HomeDir(); home && !home->empty()) {
    base_dir = *home;
  } else if (std::string tmp = Getenv("TMPDIR"); !tmp.empty()) {
    base_dir = tmp;
  } else {
    base_dir = "/tmp";
  }
  return base::Join(base_dir, ".wembra", "molvek.lock");
}

std::expected<Handle, StartupError> Acquire(std::string_view path_in) {
  const std::string path = path_in.empty() ? DefaultLockPath() : std::string(path_in);
  // A folder that cannot be made shows up as the open's failure below.
  (void)MakeLockFolder(path);
  auto file = OpenLockFile(path);
  if (!file) {
    return std::unexpected(StartupError{
        .ExitCode = kExitLockFileCreateFailed,
        .Kind = "lock_file_create_failed",
        .Message = base::Sprintf("cannot create lock file %s: %v", path, file.error()),
        .Details = {{"lock_path", boost::json::value(path)}},
    });
  }
  if (!TryLockExclusive(*file)) {
    (void)file->Close();
    return std::unexpected(StartupError{
        .ExitCode = kExitLockConflict,
        .Kind = "lock_conflict",
        .Message = "another molvek stdio instance is already running",
        .Details = {{"lock_path", boost::json::value(path)}},
    });
  }
  return Handle(path, std::move(*file));
}

Result<Handle> AcquireWithTimeout(std::string_view path_in, std::chrono::nanoseconds timeout,
                                  std::chrono::nanoseconds retry_delay, const base::Clock& clock) {
  if (path_in.empty()) return base::Unexpected(base::Error("lock path must not be empty"));
  const std::string path(path_in);
  MOLVEK_RETURN_IF_ERROR(MakeLockFolder(path));
  MOLVEK_ASSIGN_OR_RETURN(base::File file, OpenLockFile(path));
  if (retry_delay <= std::chrono::nanoseconds::zero()) retry_delay = std::chrono::milliseconds(10);
  // Past a century the deadline would overflow; it is forever anyway.
  const auto deadline = clock.SteadyNow() + std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(876000));
  while (true) {
    Status st = TryLockExclusive(file);
    if (st) return Handle(path, std::move(file));
    // Checked after the attempt, so a zero or negative timeout still gets one. With a 25 ms
    // timeout and a 10 ms delay, attempts fall at 0, 10, 20 and 30 ms, since the sleep is not
    // shortened to the time left.
    if (!(clock.SteadyNow() < deadline)) {
      (void)file.Close();
      return base::Unexpected(base::Errorf("configuration is busy: %s (%w)", path, st.error()));
    }
    clock.Sleep(base::Background(), retry_delay);
  }
}

Status TryLockExclusive(const base::File& file) { return FlockOp(file.Fd(), LOCK_EX | LOCK_NB); }

void EmitStartupError(logging::Writer* w, const StartupError* err) {
  if (w == nullptr || err == nullptr) return;
  std::string line = err->FormatStderrLine();
  line.push_back('\n');
  (void)w->Write(line);
}

}  // namespace molvek::lockfile
