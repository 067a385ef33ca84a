// The managed Python environment of one runtime host directory (a workspace or a session
// scratch folder): its folders, the base interpreter and `uv`, the creation of H/.venv through
// `uv` and the variables Python then runs under.
//
//   auto base = bestPythonRuntime(tools::ExecutableDir());
//   auto py = ensurePythonEnvironment(ctx, host, *base, tools::ExecutableDir(), {});
//   // py->command is host/.venv/bin/python
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::pythonruntime {

using tools::envPair;

inline constexpr std::string_view kNoIsolatedPython =
    "unable to resolve an isolated Python environment; execution was blocked to avoid falling back to a system "
    "Python";
inline constexpr std::string_view kNoBasePython =
    "unable to create an isolated Python environment because no base Python runtime is available";
inline constexpr std::string_view kNoUV =
    "unable to create an isolated Python environment because no uv runtime is available";

inline constexpr std::string_view kScopeWorkspace = "workspace";
inline constexpr std::string_view kScopeSessionScratch = "session-scratch";
inline constexpr std::string_view kScopeAuto = "auto";

// The pyproject.toml of every managed runtime.
inline constexpr std::string_view kRuntimePyproject =
    "[project]\nname = \"molvek-ws-runtime\"\nversion = \"1.0.0\"\nrequires-python = \">3.10\"\ndependencies = []\n";

struct runtimeInfo {
  std::string command;
  std::string version;
};

struct pythonContext {
  std::string command;
  std::vector<envPair> environment;
  std::string venvPath;
  std::string reason;
};

// A hung `uv` is cut off here instead of holding its host directory forever.
inline constexpr std::chrono::minutes kDefaultUVTimeLimit{10};

struct ensureOptions {
  std::chrono::nanoseconds uvTimeLimit = kDefaultUVTimeLimit;
  // When set, receives each folder and file the call made that was not there before, in the
  // order made (a failed call included).
  std::vector<std::string>* created = nullptr;
};

std::string InferBinDir();
std::string wembraUserDir(std::string_view name);
std::string userUVCacheDir();
struct toolDirs {
  std::string toolDir;
  std::string toolBinDir;
};
toolDirs pythonToolDirs();

bool isFile(std::string_view path);
bool isDir(std::string_view path);
std::string canonicalOr(std::string_view path);

std::string normalizeWorkspaceDir(std::string_view workspace);
std::string normalizeSessionScratchDir(std::string_view dir);
std::string workspaceExistingVenv(std::string_view workspace);

// How a host directory was chosen: as the workspace or as a session scratch directory.
enum class hostKind { kNone, kWorkspace, kSessionScratch };
struct hostDir {
  std::string path;
  hostKind kind = hostKind::kNone;
};
hostDir resolveRuntimeHost(std::string_view cwd, std::string_view workspace, std::string_view runtimeCWD,
                           std::string_view scope);
std::string resolveRuntimeHostDir(std::string_view cwd, std::string_view workspace, std::string_view runtimeCWD,
                                  std::string_view scope);

std::string probeVersion(std::string_view program);
std::optional<runtimeInfo> findRuntime(std::string_view binDir, const std::vector<std::string>& names);
std::optional<runtimeInfo> bestPythonRuntime(std::string_view binDir);
std::string readPyvenvVersion(std::string_view venv);
bool venvNeedsRecreate(std::string_view venv, std::string_view expected_version);

std::string joinPathEnv(const std::vector<std::string>& dirs);
std::vector<envPair> buildPythonEnvironment(std::string_view venv, std::string_view binDir, std::string_view cache);
std::vector<envPair> managedPythonEnvironment(std::string_view host, std::string_view venv, std::string_view binDir,
                                              bool usesWorkspace);

base::Status runUV(const base::Context& ctx, std::string_view uv, const std::vector<std::string>& args,
                   std::string_view dir, std::chrono::nanoseconds limit = kDefaultUVTimeLimit);
base::Status ensureRuntimeStateIgnored(std::string_view host);
base::Status writeIfChanged(std::string_view path, std::string_view content);
base::Result<pythonContext> ensurePythonEnvironment(const base::Context& ctx, std::string_view host,
                                                    const runtimeInfo& python, std::string_view binDir,
                                                    const ensureOptions& options = {});
std::string autoManagedReason(std::string_view workspace);

// Sets the first pair of key, else appends one.
using tools::setEnv;
// The value of the last pair of key, else this process's variable.
std::string lastEnvOr(const std::vector<envPair>& env, std::string_view key);

}  // namespace molvek::pythonruntime
