// Workspace paths, confined directory handles, the workspace mutation handle and atomic file
// writes: what the file tools share.
//
//   std::string p = ResolvePath(" ~/notes//a/../b.txt ", "/w");        // "/home/u/notes/b.txt"
//   auto m = OpenWorkspaceMutation("/w", "/w/src/a.txt");              // pinned to /w
//   MOLVEK_RETURN_IF_ERROR(WriteFileAtomic("/w/src/a.txt", text, m->get()));
//
// Confined handles (base::ConfinedDir) take names relative to their directory and refuse every
// name that would leave it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::tools {

// The model's path made absolute against cwd: trimmed, "~" expanded, lexically cleaned. Never
// consults the file system and checks no containment.
std::string ResolvePath(std::string_view raw, std::string_view cwd);
// The older rule of grep and media preview: absolute paths as they stand, an empty path gives
// cwd, else cwd and the path joined with one "/"; no trimming, expansion or cleaning.
std::string LegacyResolvePath(std::string_view path, std::string_view cwd);

// The confined handles and the regular-file read live in base; the file tools use them here.
using base::ConfinedDir;
using base::ForceNoOpenat2ForTest;
using base::ReadRegularFile;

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

// Takes the checkpoint copy of full_path when the workspace has a session: through the
// mutation's root when the call carries one. A failed copy is ignored.
//
//   SaveBackup(backups, workspace, "/w/a.txt", call.Mutation.get());   // never fails the write
void SaveBackup(const BackupResolver& backups, std::string_view workspace, std::string_view full_path,
                const WorkspaceMutation* mutation);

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
