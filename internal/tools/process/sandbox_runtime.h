// The private runtime folders of sandboxed commands: one folder per execution below a
// per-session folder of the sandbox home, into which the child's temporary files, caches and
// (in workspace-contained mode) home are redirected.
//
//   std::string home = sandboxHome(runtime_cwd, cwd, "macos-sandbox");
//   auto dir = sandboxRuntimeDir(home, session_id, "macOS");     // .../execution-<32 hex>
//   env = *redirectSandboxEnvironment(env, dir->path, "workspace-write", "macOS");
//   ... run the child ...
//   dir->remove();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::tools {

// Not created.
std::string sandboxHome(std::string_view runtimeCWD, std::string_view cwd, std::string_view name);

struct sandboxRuntimeDirectory {
  std::string path;
  std::function<void()> remove;  // removes the folder with everything in it
};
base::Result<sandboxRuntimeDirectory> sandboxRuntimeDir(std::string_view home, std::string_view sessionID,
                                                        std::string_view label);
base::Result<std::vector<envPair>> redirectSandboxEnvironment(std::vector<envPair> env, std::string_view dir,
                                                              std::string_view mode, std::string_view label);
// Absolute, with symbolic links resolved as far as the path exists.
std::string sandboxAbsolutePath(std::string_view path, std::string_view cwd);

std::string uvRunProjectDir(std::string_view cwd, std::string_view program, const std::vector<std::string>& args);
bool isSkillProjectDir(std::string_view dir);
bool isUVRunWithSkillProject(std::string_view cwd, std::string_view program, const std::vector<std::string>& args);
std::string sha256Hex(std::string_view text);
// The 32 raw bytes.
std::string sha256Digest(std::string_view text);

}  // namespace molvek::tools
