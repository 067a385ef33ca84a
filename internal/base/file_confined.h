// Files and folders that a caller names: read without blocking and without following a final
// link, opened or removed beneath a root descriptor, and containment on resolved paths.
//
//   auto text = ReadCallerFile(path, 1 << 20);        // a FIFO or a link is refused at once
//   auto root = ConfinedDir::Open("/data/images");
//   MOLVEK_RETURN_IF_ERROR(root->RemoveAll("conv-1")); // no link below root is followed
//   if (!ResolvedWithin(root_path, candidate)) ...   // links resolved on both sides
//
// A confined handle takes names relative to its directory and refuses every name that would
// leave it, through ".." or a symbolic link (absolute links always). On Linux it resolves with
// openat2 and RESOLVE_BENEATH; on kernels without openat2 it walks the name one component at a
// time with O_NOFOLLOW and so follows no symbolic link at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::base {

// Cause of the refusals below: "<name> is not a regular file".
const Error& ErrNotRegularFile();
// Cause of a walk that met a symbolic link or a folder swapped while it was opened.
const Error& ErrPathChanged();

// A file that a request or a run names, opened to read: O_NONBLOCK (a FIFO without a writer
// cannot hold the open), O_NOFOLLOW (a final link is refused), then checked on the descriptor:
// a regular file of at most max_bytes. Anything else fails before a byte is read with
// "<path> is not a regular file" (cause ErrNotRegularFile()) or "read <path>: file is larger
// than <max> bytes" (cause ErrSizeLimit()); a missing file fails with the open's ENOENT error.
Result<File> OpenCallerFile(std::string_view path, std::size_t max_bytes);
// OpenCallerFile, then the whole file from that descriptor.
Result<std::string> ReadCallerFile(std::string_view path, std::size_t max_bytes);

// A folder that a request names, opened O_PATH without following a final link; a link or any
// other kind fails with "<path> is not a directory".
Result<File> OpenCallerDir(std::string_view path);
// The path of what a descriptor has open, every link resolved (as the kernel records it).
Result<std::string> PathOfOpenFile(const File& file);

// The rest of an open file when it is a regular file, at most max_bytes of it (a directory is
// let through for its read to fail as reading one does). Any other kind, a pipe, a device or a
// socket, is refused with "<name> is not a regular file" before a byte is read.
Result<std::string> ReadRegularFile(File& file, std::string_view name, std::size_t max_bytes);

// An open directory through which every operation takes a name beneath it.
class ConfinedDir {
 public:
  ConfinedDir() = default;
  // Adopts fd (an O_PATH or readable directory descriptor); name is the directory's path.
  ConfinedDir(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ConfinedDir(ConfinedDir&& o) noexcept;
  ConfinedDir& operator=(ConfinedDir&& o) noexcept;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;
  ~ConfinedDir();

  // A handle on the directory at path (symbolic links in path followed).
  static Result<ConfinedDir> Open(std::string_view path);
  // A handle on the absolute path walked from "/" one real directory at a time: a piece that
  // is a symbolic link, or a folder swapped in meanwhile, fails with ErrPathChanged().
  static Result<ConfinedDir> OpenNoLinks(std::string_view path);

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // open(2) of name beneath the directory; O_CLOEXEC is added.
  Result<File> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  Result<ConfinedDir> OpenDir(std::string_view name) const;
  // A folder beneath the directory reached through no symbolic link at all.
  Result<ConfinedDir> OpenDirNoLinks(std::string_view name) const;
  // open(2) of name beneath the directory through no symbolic link at all (ELOOP at one).
  Result<File> OpenFileNoLinks(std::string_view name, int flags, mode_t mode = 0) const;
  // Follows links (confined) / examines the entry itself.
  Result<FileInfo> Stat(std::string_view name) const;
  Result<FileInfo> Lstat(std::string_view name) const;
  // The file beneath the directory, refused unless it is a regular file (ReadRegularFile).
  Result<std::string> ReadFile(std::string_view name, std::size_t max_bytes) const;
  // name and its missing parents, each with mode.
  Status MkdirAll(std::string_view name, mode_t mode) const;
  // Removes name and everything below it; no symbolic link is followed on the way to it or
  // inside it (a link there is removed as a link). A missing name is success; ".", ".." and
  // the directory itself are refused.
  Status RemoveAll(std::string_view name) const;
  Status Close();
  // Gives up ownership and returns the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// ConfinedDir::RemoveAll of name beneath the folder root (links in root itself followed, none
// below it); a missing root is success.
Status RemoveAllBeneath(std::string_view root, std::string_view name);

// Removes, directly in dir, the temporary files of atomic writes and copies whose writing
// process is gone: names ending ".tmp.<pid>.<hex or uuid>" or "<pid>.<...>.tmp" (the forms this
// program writes) whose pid is no live process other than this one and that nobody has written
// for kTempFileSweepGrace. Links and folders are left alone; a missing dir is no error. Returns
// how many were removed.
inline constexpr std::chrono::minutes kTempFileSweepGrace{10};
Result<int> SweepDeadTempFiles(std::string_view dir);
// The same sweep directly in a folder already held open (a store's folder reached beneath the
// held data folder): listed and removed through its descriptor, whatever its name leads to now.
Result<int> SweepDeadTempFiles(const ConfinedDir& dir);
// A new folder in dir, as mkdtemp(3) makes one beneath a descriptor: named prefix and six
// random hex digits, mode 0700, never one that was there. Returns its name.
Result<std::string> MakeTempDirIn(const ConfinedDir& dir, std::string_view prefix);

// Test seam: with true every confined open takes the walk of kernels without openat2; with
// false openat2 is tried again.
void ForceNoOpenat2ForTest(bool force);

// target lies in parent or is parent itself, by lexical comparison of the cleaned paths.
bool PathWithin(std::string_view parent, std::string_view target);
// The same on resolved paths: parent and target with every symbolic link resolved (a target
// that does not exist yet is resolved through its deepest existing folder). False when parent
// cannot be resolved.
bool ResolvedWithin(std::string_view parent, std::string_view target);
// Go's filepath.EvalSymlinks: the existing path with every symbolic link resolved; errors
// "lstat <path>: ..." (an empty path or one holding NUL fails too).
Result<std::string> EvalSymlinks(std::string_view path);
// The path with every link resolved through its deepest existing folder, the missing rest
// joined on: what the path will be once created.
Result<std::string> ResolveExistingPrefix(std::string_view path);

}  // namespace molvek::base
