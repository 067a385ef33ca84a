// The local file tools: read, write, edit, ls and glob.
//
//   std::vector<ToolPtr> tools = NewLocalFileToolsWithBackup(ws, ws, backups);
//   ExecuteResult r = tools[0]->Execute(ctx, {.Name = "read", .Input = RawJSON(R"({"file_path":"a.txt"})")});
//
// Each answers one text block: a success, or a tool failure with the texts the model reads.
// write and edit go through the call's workspace mutation handle when it carries one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/files/workspace.h"
#include "internal/tools/workspace_backup.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// The folders a run's file tools (read, write, edit, ls, glob, grep) are held beneath: each file
// or folder is opened through a descriptor of the root that holds it, and no link that leaves
// the root is followed, however the path changes after a check looked at it. Without roots in
// the context paths open as given.
base::Context WithConfinedFileRoots(const base::Context& ctx, std::vector<std::string> roots);
const std::vector<std::string>* ConfinedFileRootsFrom(const base::Context& ctx);
// path (absolute) opened with flags beneath the root of roots that holds it; a path in none of
// them fails with "<path> is outside the bound workspace".
base::Result<base::File> OpenBeneathRoots(const std::vector<std::string>& roots, const std::string& path, int flags);
// The file a run's tool reads, opened without blocking (a FIFO cannot hold the open); beneath
// its root when the run has roots, as OpenBeneathRoots opens it.
base::Result<base::File> OpenToRead(const base::Context& ctx, const std::string& path);
// Whether an open file is a regular file with more than one name: a hard link made beside a
// file outside the roots reads that file, and no walk beneath the roots can tell.
bool IsSharedRegularFile(const base::File& file);

// The judge of what a run's file tools (read, grep, ls, glob) opened, set by the permission gate:
// a check by path sees what the path named when it looked, the open may meet another file.
// Admit: given the real path of an open file or folder (and its descriptor, with its status when
// the caller read it already, else null), nullopt to read it, else the result the call ends with
// (after asking the user, where asking can settle it).
// Guarded: whether a folder a walk meets is one the call may not read unasked; the walk passes
// it over, as the search program passes hidden folders over.
struct OpenedJudge {
  std::function<std::optional<ToolResult>(const base::Context& ctx, const std::string& real, int fd,
                                          const struct stat* known)>
      Admit;
  std::function<bool(const std::string& real)> Guarded;
};
base::Context WithOpenedJudge(const base::Context& ctx, std::shared_ptr<const OpenedJudge> judge);
const OpenedJudge* OpenedJudgeFrom(const base::Context& ctx);
// The judge's word on an open file or folder, read from its descriptor; nullopt without a judge.
// A descriptor whose path cannot be read is refused: nothing can say what it is.
std::optional<ToolResult> JudgeOpened(const base::Context& ctx, const base::File& file);
// As JudgeOpened, for a file opened beneath a held folder through no link, whose real path is
// therefore the folder's real path with its clean name joined (real): the kernel is not asked for
// it again, nor for the file's status when known holds it. The judge may be called from several
// threads at once.
std::optional<ToolResult> JudgeOpenedAt(const base::Context& ctx, const std::string& real, const base::File& file,
                                        const struct stat* known = nullptr);

class ReadTool : public Tool {
 public:
  explicit ReadTool(std::string cwd) : cwd_(std::move(cwd)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
};

class WriteTool : public Tool {
 public:
  WriteTool(std::string cwd, std::string workspace, BackupResolver backups)
      : cwd_(std::move(cwd)), workspace_(std::move(workspace)), backups_(std::move(backups)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
  std::string workspace_;
  BackupResolver backups_;
};

class EditTool : public Tool {
 public:
  EditTool(std::string cwd, std::string workspace, BackupResolver backups)
      : cwd_(std::move(cwd)), workspace_(std::move(workspace)), backups_(std::move(backups)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
  std::string workspace_;
  BackupResolver backups_;
};

class LsTool : public Tool {
 public:
  explicit LsTool(std::string cwd) : cwd_(std::move(cwd)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
};

class GlobTool : public Tool {
 public:
  explicit GlobTool(std::string cwd) : cwd_(std::move(cwd)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
};

// read, write, edit, ls, glob, in that order; `backups` may be empty.
std::vector<ToolPtr> NewLocalFileToolsWithBackup(const std::string& cwd, const std::string& workspace,
                                                 const BackupResolver& backups);

// The read tool's slice of a file's bytes (resolved path for the texts).
ToolResult FormatReadSlice(std::string_view data, std::string_view path, std::int64_t offset, std::int64_t limit);

// The first `head` and the last `tail` code points of a line with " …[line clipped]… " between.
std::string ClipLongLine(std::string_view line, std::size_t head, std::size_t tail);

// Positions at which needle occurs, overlaps included; 0 for an empty needle.
std::size_t CountOverlapping(std::string_view text, std::string_view needle);

// Whether the path's segments match the pattern's ("**" spans whole segments); the error
// "syntax error in pattern" for a malformed segment that the match reaches.
base::Result<bool> MatchGlobSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path);

}  // namespace molvek::tools
