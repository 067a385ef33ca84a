// The checkpoint seam of the file tools: before write and edit change a file they hand it to
// the workspace's checkpoint session, which keeps a copy of the old content (SaveBackup in
// files/workspace.h).
//
//   BackupResolver backups = [&](std::string_view ws) { return sessions.Lookup(ws); };
//   handler->WithBackup(backups);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::tools {

// Opens the file whose copy is taken, read-only; a "does not exist" error for a new file.
using BackupOpener = std::function<base::Result<base::File>()>;

// Implemented by the checkpoint session. Both operations do nothing by default.
class FileBackup {
 public:
  virtual ~FileBackup() = default;
  // Copies the file at the absolute path before it is changed.
  virtual base::Status SaveBeforeWrite(std::string_view path) {
    (void)path;
    return {};
  }
  // The same for a file reached through opener, recorded under canonical_path.
  virtual base::Status SaveBeforeWriteFrom(std::string_view canonical_path, const BackupOpener& opener) {
    (void)canonical_path;
    (void)opener;
    return {};
  }
};

// The checkpoint session of a workspace, or nullptr when it has none.
using BackupResolver = std::function<std::shared_ptr<FileBackup>(std::string_view workspace)>;

}  // namespace molvek::tools
