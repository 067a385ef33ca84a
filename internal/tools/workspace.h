// Workspace paths, confined directory handles, the workspace mutation handle and atomic file
// writes: what the file tools share.
//
//   std::string p = ResolvePath(" ~/notes//a/../b.txt ", "/w");        // "/home/u/notes/b.txt"
//   auto m = OpenWorkspaceMutation("/w", "/w/src/a.txt");              // pinned to /w
//   MOLVEK_RETURN_IF_ERROR(WriteFileAtomic("/w/src/a.txt", text, m->get()));
//
// A confined handle takes names relative to its directory and refuses every name that would
// leave it, through ".." or a symbolic link (absolute links always). On Linux it resolves with
// openat2 and RESOLVE_BENEATH; on kernels without openat2 it walks the name one component at a
// time with O_NOFOLLOW and so follows no symbolic link at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::tools {

// The model's path made absolute against cwd: trimmed, "~" expanded, lexically cleaned. Never
// consults the file system and checks no containment.
std::string ResolvePath(std::string_view raw, std::string_view cwd);
// The older rule of grep and media preview: absolute paths as they stand, an empty path gives
// cwd, else cwd and the path joined with one "/"; no trimming, expansion or cleaning.
std::string LegacyResolvePath(std::string_view path, std::string_view cwd);

// The rest of an open file when it is a regular file, at most max_bytes of it (a directory is
// let through for its read to fail as reading one does). Any other kind, a pipe, a device or a
// socket, is refused with "<name> is not a regular file" before a byte is read: a pipe would
// block and a device such as /dev/zero never ends. Open it with O_NONBLOCK, so that the open of
// a pipe without a writer cannot block either.
base::Result<std::string> ReadRegularFile(base::File& file, std::string_view name, std::size_t max_bytes);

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
  static base::Result<ConfinedDir> Open(std::string_view path);

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // open(2) of name beneath the directory; O_CLOEXEC is added.
  base::Result<base::File> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  base::Result<ConfinedDir> OpenDir(std::string_view name) const;
  // Follows links (confined) / examines the entry itself.
  base::Result<base::FileInfo> Stat(std::string_view name) const;
  base::Result<base::FileInfo> Lstat(std::string_view name) const;
  // The file beneath the directory, refused unless it is a regular file (ReadRegularFile).
  base::Result<std::string> ReadFile(std::string_view name, std::size_t max_bytes) const;
  // name and its missing parents, each with mode.
  base::Status MkdirAll(std::string_view name, mode_t mode) const;
  base::Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Test seam: with true every confined open takes the walk of kernels without openat2; with
// false openat2 is tried again.
void ForceNoOpenat2ForTest(bool force);

// A write pinned inside a workspace: the workspace directory opened through a chain of real
// directories from "/", and the target named relative to it.
class WorkspaceMutation {
 public:
  WorkspaceMutation(ConfinedDir root, std::string name, std::string source)
      : root_(std::move(root)), name_(std::move(name)), source_(std::move(source)) {}

  const ConfinedDir& Root() const { return root_; }
  // The target relative to the workspace; never "." and never leading out of it.
  const std::string& Name() const { return name_; }
  // What the target resolves to through links, relative to the workspace (Name when the
  // target does not exist or is no link).
  const std::string& Source() const { return source_; }
  // The workspace path joined with Name, cleaned.
  std::string Path() const;
  base::Status Close() { return root_.Close(); }

 private:
  ConfinedDir root_;
  std::string name_;
  std::string source_;
};

// Errors: "workspace must be absolute", "workspace directory changed" (a piece of the path is
// a symbolic link or was swapped while it was opened), "target is outside the bound
// workspace", or the system's error of opening a directory.
base::Result<std::shared_ptr<WorkspaceMutation>> OpenWorkspaceMutation(std::string_view workspace,
                                                                       std::string_view target);

// Replaces the file at `path` with content: through the mutation's root when one is given,
// else through a handle on the target's folder. Missing folders are created (0755); a new file
// gets 0644, an existing one keeps its bits masked with 0777. The temporary file is flushed to
// disk before it is renamed over the target, so a crash leaves the old or the new content.
base::Status WriteFileAtomic(std::string_view path, std::string_view content, const WorkspaceMutation* mutation);
// The atomic replacement of name (which may hold folders) beneath root with mode perm.
base::Status WriteRootAtomic(const ConfinedDir& root, std::string_view name, std::string_view content, mode_t perm);

// ".molvek-write-", 26 random base32 characters, ".tmp".
std::string AtomicTempName();

}  // namespace molvek::tools
