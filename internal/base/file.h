// Files: errors in Go's os.PathError form, bounded reads, atomic replacement, durable
// appends, folders, and an RAII descriptor.
//
//   auto data = ReadFile(path, 1 << 20);
//   if (!data && IsNotExist(data.error())) ...          // "open /x/y: no such file or directory"
//   MOLVEK_RETURN_IF_ERROR(WriteFileAtomic(path, text, 0644, {.keep_mode = true}));
//   MOLVEK_RETURN_IF_ERROR(AppendFile(log, line, {.sync = true}));
//
// Every descriptor opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace molvek::base {

// The errno behind an error, with the operation and path(s) it came from.
class ErrnoDetail : public ErrorDetail {
 public:
  ErrnoDetail(int err, std::string op, std::string path) : errno_(err), op_(std::move(op)), path_(std::move(path)) {}
  int Errno() const { return errno_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  int errno_;
  std::string op_;
  std::string path_;
};

// Go's text for an errno: the C library's description with its first letter lowered when the
// second is lower case ("no such file or directory"); "errno N" when unknown.
std::string ErrnoText(int err);
// "<op> <path>: <text>" (os.PathError).
Error PathError(std::string_view op, std::string_view path, int err);
// The absolute path with every symbolic link resolved; PathError "realpath" when a part of it
// does not exist or cannot be read.
Result<std::string> RealPath(std::string_view path);
// "<op> <old> <new>: <text>" (os.LinkError, as rename reports).
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err);
// "<op>: <text>" (os.SyscallError).
Error SyscallError(std::string_view op, int err);
// Just the errno's text (a bare syscall.Errno).
Error ErrnoError(int err);

// The first errno found along err's wrap chain, 0 when none.
int ErrnoOf(const Error& err);
bool IsNotExist(const Error& err);    // ENOENT
bool IsExist(const Error& err);       // EEXIST, ENOTEMPTY
bool IsPermission(const Error& err);  // EACCES, EPERM

// Cause of the errors of bounded reads past their limit: "size limit exceeded".
const Error& ErrSizeLimit();

struct FileInfo {
  std::string name{};  // the last element of the path
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  SysTime mod_time{};
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  std::uint32_t Perm() const { return mode & 07777; }
};

// An owned file descriptor. Moving transfers it; destruction closes it (errors of that close
// are lost: call Close to see them).
class File {
 public:
  File() = default;
  // Adopts fd; path is used in error texts.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with O_CLOEXEC added; errors "open <path>: ...".
  static Result<File> Open(std::string_view path, int flags, mode_t mode = 0666);
  static Result<File> OpenRead(std::string_view path);
  // Write-only, created or truncated (os.Create with a mode).
  static Result<File> Create(std::string_view path, mode_t mode = 0666);

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes all of data, across short writes and interruptions.
  Status WriteAll(std::string_view data);
  // One read: the count, 0 at end of file.
  Result<std::size_t> Read(std::span<char> buf);
  // The rest of the file; past max_bytes an error whose cause is ErrSizeLimit().
  Result<std::string> ReadAll(std::size_t max_bytes);
  Status Sync();
  Result<FileInfo> Stat() const;
  Status Close();
  // Gives up ownership and returns the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// The whole file, at most max_bytes of it: a larger file fails with
// "read <path>: file is larger than <max> bytes" (cause ErrSizeLimit()).
Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes);
// os.WriteFile: created or truncated, then written (not atomic; see WriteFileAtomic).
Status WriteFile(std::string_view path, std::string_view data, mode_t mode = 0644);

// Steps of WriteFileAtomic, in order, as its fault hook sees them.
enum class AtomicWriteStep { kCreateTemp, kChmod, kWrite, kSync, kClose, kBeforeRename, kRename, kSyncDir };

struct WriteFileOptions {
  // Synchronise the folder after the rename so the new name is durable.
  bool sync_dir = true;
  // Give the new file the permission bits of the file it replaces (mode when there is none).
  bool keep_mode = false;
  // Create missing parent folders first, with dir_mode.
  bool create_dirs = false;
  mode_t dir_mode = 0755;
  // Names the temporary file for a target; it must be in the target's folder. Default:
  // "<path>.tmp.<pid>.<16 hex digits>". It is called again for a new name while the name it
  // gave exists already, until it repeats itself.
  std::function<std::string(std::string_view path)> temp_path = nullptr;
  // Runs once the temporary file is complete, just before the rename; an error abandons the
  // write (for writes that must not replace a file that changed meanwhile).
  std::function<Status()> before_rename = nullptr;
  // Test seam: called after each step succeeded; an error fails the write as if that step had.
  std::function<Status(AtomicWriteStep)> fault = nullptr;
};

// The one atomic writer, beneath a folder held open (dir_fd, an O_PATH handle will do; dir_path
// names it in errors): a temporary file drawn from temp_name is created exclusively without
// following a link, given chmod, written, synchronised, closed and renamed over name (or linked
// as name, which never replaces a file another writer published first); then the folder is
// synchronised. A failure before the name is published removes the temporary file. step runs
// after each step that succeeded, in the order of AtomicWriteStep (kChmod only when chmod is
// set or the mode is kept); an error it returns fails the write as if that step had.
struct AtomicWriteAt {
  mode_t mode = 0600;           // the temporary file's mode as created (the umask applies)
  std::optional<mode_t> chmod;  // the mode given exactly once it is created
  bool keeps_mode = false;      // a kChmod step even when there was no mode to keep
  bool replace = true;
  bool sync_dir = true;
  std::string_view create_verb = "open";  // how an error names the temporary file's creation
  // The next temporary name to try while the one drawn exists; a namer that repeats itself has
  // nothing else to offer.
  std::function<std::string()> temp_name;
  // Runs once the temporary file is complete, just before it is published; an error abandons
  // the write and is returned.
  std::function<Status()> before_rename = nullptr;
  std::function<Status(AtomicWriteStep)> step = nullptr;
};
Status WriteAtomicAt(int dir_fd, std::string_view dir_path, std::string_view name, std::string_view data,
                     const AtomicWriteAt& write);
// As above with the temporary file's content written by `fill`, piece by piece, so that a large
// file is never held whole; an error of fill abandons the write (kWrite's place) and is returned.
Status WriteAtomicAt(int dir_fd, std::string_view dir_path, std::string_view name,
                     const std::function<Status(File&)>& fill, const AtomicWriteAt& write);

// Replaces path with data atomically: a temporary file in the same folder is created
// exclusively with mode, written, synchronised, closed and renamed over path; then the folder
// is synchronised. Any failure before the rename removes the temporary file and leaves the old
// file as it was; a failure of the folder's synchronisation is returned after the new file is
// in place.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0644,
                       const WriteFileOptions& options = {});

struct AppendOptions {
  // Synchronise the file after the write (a durable append).
  bool sync = false;
  // Also synchronise the folder, so a newly created file's name is durable.
  bool sync_dir = false;
  bool create_dirs = false;
  mode_t mode = 0644;      // for a new file
  mode_t dir_mode = 0755;  // for new folders
};
// Opens path for appending (O_APPEND, created when missing) and writes all of data.
Status AppendFile(std::string_view path, std::string_view data, const AppendOptions& options = {});

// os.MkdirTemp in the system's temporary folder ($TMPDIR, else /tmp): a new folder named
// prefix and a random tail that only this user may enter (0700). Returns its path.
Result<std::string> MkdirTemp(std::string_view prefix);
// os.MkdirAll: path and its missing parents; nothing when path is a folder already.
Status MkdirAll(std::string_view path, mode_t mode = 0755);
// os.Mkdir.
Status Mkdir(std::string_view path, mode_t mode = 0755);
// os.RemoveAll: path and everything below it, symbolic links not followed; a missing path is
// success.
Status RemoveAll(std::string_view path);
// RemoveAll of name inside the folder dirfd (an O_PATH descriptor will do); full is its path
// for error texts. No symbolic link at or below name is followed.
Status RemoveAllAt(int dirfd, const std::string& name, const std::string& full);
// os.Remove: a file or an empty folder.
Status Remove(std::string_view path);
// os.Rename: "rename <old> <new>: ..." on failure.
Status Rename(std::string_view old_path, std::string_view new_path);
// Opens the folder and synchronises it (the folder's entries become durable).
Status SyncDir(std::string_view path);

// stat(2) (follows symbolic links) and lstat(2); errors "stat <path>: ..." / "lstat <path>: ...".
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// True when the path exists, false when it does not (ENOENT); other failures are errors.
Result<bool> Exists(std::string_view path);

struct DirEntry {
  std::string name{};
  std::uint32_t type = 0;  // the S_IFMT bits of the entry (not following symbolic links)
  bool IsDir() const;
};
// os.ReadDir: the folder's entries sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace molvek::base
