// The managed Python runtime of the process tools: prepared runtimes per host directory
// (generations, abandon, wait), the interpreter of one tool call, the environment of other
// children, and the targets that Python and pip intents run as.
//
//   auto rt = pythonruntime::New();
//   auto snap = rt->StartPythonRuntimePrewarm(cwd, workspace, "", "");   // status "preparing"
//   tools::ProcessToolRuntime tools_rt{.python = rt};                    // run_process uses it
//
// Prepare tasks run on the runtime's own tasks; destroying it cancels their `uv` runs and
// waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/pythonruntime/environment.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::pythonruntime {

using tools::processContext;
using tools::resolvedTarget;

// Values of prewarmEntry::status; a fresh entry starts idle. They go out unchanged as the "status"
// text of a JSON snapshot, so a changed spelling reaches the callers of the protocol.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusPreparing = "preparing";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusAbandoned = "abandoned";

inline constexpr std::string_view kReasonForcedManaged = "forced-managed";
inline constexpr std::string_view kReasonAutoExisting = "auto-existing-runtime";
inline constexpr std::string_view kReasonAutoNoBinding = "auto-no-workspace-binding";

// Stands alone when the context names no environment; otherwise ": " and the refused interpreter
// follow, as in "...system Python: /usr/bin/python3".
inline constexpr std::string_view kOutsideControlledVenv =
    "resolved Python interpreter is outside the controlled venv; execution was blocked to avoid using a system "
    "Python";

inline constexpr std::size_t kCompletedKept = 8;

// A copy of one entry's state at one moment: a prepare that ends later does not change it, so
// callers ask for the status again.
struct PythonRuntimeSnapshot {
  std::string RuntimeHostDir;
  std::uint64_t Generation = 0;
  std::string Status;
  bool HasWorkspaceBinding = false;
  // Set once a prepare is ready; a failed one leaves it unset and fills LastError.
  std::optional<std::string> Command;
  std::optional<std::string> Reason;
  std::optional<std::string> LastError;
};

// Outcome of one finished prepare: ctx on success, otherwise err with the message that later tool
// calls report word for word.
struct pythonResult {
  std::optional<pythonContext> ctx;
  std::string err;
};

struct RuntimeOptions {
  // The program folder; unset: InferBinDir().
  std::optional<std::string> binDir;
  // Bounds a uv run; one that passes it fails with "context deadline exceeded".
  std::chrono::nanoseconds uvTimeLimit = kDefaultUVTimeLimit;
  // How long a tool call waits for a running prepare before it gives up with an error.
  std::chrono::nanoseconds prewarmWaitLimit = kDefaultUVTimeLimit;
};

// Puts "--python <target>" behind the pip subcommand: {"pip","install","x"} with "/v" gives
// {"pip","install","--python","/v","x"}. Arguments that already choose an interpreter, or don't
// begin with "pip", come back unchanged.
std::vector<std::string> bindUVPipArgsToPython(const std::vector<std::string>& args, std::string_view target);
std::vector<envPair> addVenvSitePackages(std::vector<envPair> env, std::string_view venv);
std::string existingRuntimeVenv(const processContext& pc);
// Accepts a context only if its environment is the host's own: for "/h" that is "/h/.venv", so
// "/o/.venv/bin/python" is refused although it sits in an environment.
base::Status validateControlledPython(std::string_view host, const pythonContext& ctx);

// Prepares and tool calls meet here through the host directory: a tool call first looks for the
// outcome of a prepare of that directory and creates the environment itself only if there is none.
class Runtime final : public tools::ProcessPythonRuntime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Cancels running prepare tasks and waits for them; prepares started later fail.
  void Close();

  // Returns without waiting for the prepare. While one is running, or when the environment is
  // ready and current, the existing generation is returned; otherwise a new one starts.
  base::Result<PythonRuntimeSnapshot> StartPythonRuntimePrewarm(std::string_view cwd, std::string_view workspace,
                                                                std::string_view runtimeCWD, std::string_view scope);
  std::optional<PythonRuntimeSnapshot> PythonRuntimeStatus(std::string_view cwd, std::string_view workspace,
                                                           std::string_view runtimeCWD, std::string_view scope);
  // Raises the generation, so that a running task is superseded, and wakes its waiters with no
  // result. A directory never prepared gets an entry too, at generation 1.
  void AbandonPythonRuntimePrewarm(std::string_view cwd, std::string_view workspace, std::string_view runtimeCWD,
                                   std::string_view scope);

  // The current task's result for host (none without an entry or a result); an error when ctx
  // ends or the wait limit passes first.
  base::Result<std::optional<pythonResult>> waitForPrewarm(const base::Context& ctx, std::string_view host) const;
  // A failed prepare makes this fail with the same message rather than try again. Concurrent calls
  // for one directory create the environment once.
  base::Result<pythonContext> resolvePythonExecutionContext(const base::Context& ctx, std::string_view cwd,
                                                            std::string_view workspace,
                                                            std::string_view runtimeCWD) const;
  std::pair<resolvedTarget, bool> resolveExistingManagedPython(const std::vector<std::string>& args,
                                                               const processContext& pc) const;

  // ProcessPythonRuntime
  bool shellCommandHasBlockedPython(std::string_view command) const override;
  std::optional<tools::pythonIntent> detectPythonCommandIntent(tools::processInvocation kind, std::string_view program,
                                                               const std::vector<std::string>& args) const override;
  // A script may run on a .venv found on disk; pip may not, and fails when there is no host
  // directory to manage.
  base::Result<resolvedTarget> resolvePythonIntentTarget(const base::Context& ctx, const tools::pythonIntent& intent,
                                                         const processContext& pc) const override;
  std::vector<envPair> resolveShellEnvironment(std::string_view cwd, std::string_view workspace,
                                               std::string_view runtimeCWD) const override;
  base::Result<ManagedPython> resolveManagedPython(const base::Context& ctx, const processContext& pc) const override;
  std::string resolveBundledProgram(std::string_view name) const override;

  const std::string& binDir() const { return binDir_; }

 private:
  // Shared by pointer, so a task or waiter can keep using its entry without holding the registry's
  // lock.
  struct prewarmEntry {
    std::mutex mu;
    std::condition_variable cond;
    // Start and abandon count it up: started at 1, then abandoned, gives 2.
    std::uint64_t generation = 0;
    std::string status{kStatusIdle};
    bool hasWorkspaceBinding = false;
    // Belongs to the current generation; empty while preparing and after an abandon.
    std::optional<pythonResult> result;
    std::map<std::uint64_t, pythonResult> completed;
  };
  struct ensureLock {
    std::mutex mu;
    std::condition_variable cond;
    bool held = false;
  };
  // Holds its own strings, because the string_view arguments of the starting call may be gone
  // while the task runs.
  struct prepareTask {
    std::string host;
    hostKind kind = hostKind::kNone;
    std::string workspace;  // canonical; never removed
    std::uint64_t generation = 0;
    runtimeInfo python;
    bool binding = false;
  };

  std::shared_ptr<prewarmEntry> prewarmEntryFor(std::string_view host, bool create) const;
  std::shared_ptr<ensureLock> ensureLockFor(std::string_view host) const;
  void runPrepare(const std::shared_ptr<prewarmEntry>& entry, const prepareTask& task);
  // Call with e.mu held: the entry is const here, so this function can't take the lock itself.
  static PythonRuntimeSnapshot snapshotLocked(std::string_view host, const prewarmEntry& e);

  std::string binDir_;
  RuntimeOptions options_;
  // Mutable, as const calls such as waitForPrewarm need the registry too.
  mutable std::mutex prewarmMu_;
  mutable std::map<std::string, std::shared_ptr<prewarmEntry>, std::less<>> prewarmRegistry_;
  mutable std::mutex ensureMu_;
  mutable std::map<std::string, std::shared_ptr<ensureLock>, std::less<>> pythonEnsureMu_;
  base::Context tasksCtx_;
  base::CancelFunc cancelTasks_;
  // Keep this member last: members are destroyed in reverse order, so the ones the tasks use
  // outlive it.
  base::TaskGroup tasks_;
};

std::shared_ptr<Runtime> New(RuntimeOptions options = {});

}  // namespace molvek::pythonruntime

template <>
struct molvek::base::JsonFields<molvek::pythonruntime::PythonRuntimeSnapshot> {
  using T = molvek::pythonruntime::PythonRuntimeSnapshot;
  static constexpr std::string_view kName = "pythonruntime.PythonRuntimeSnapshot";
  // The order here is the order in the reply, which a test compares as whole text; unset optionals
  // appear as null.
  static constexpr auto kFields = std::make_tuple(
      JsonField("runtime_host_dir", &T::RuntimeHostDir), JsonField("generation", &T::Generation),
      JsonField("status", &T::Status), JsonField("has_workspace_binding", &T::HasWorkspaceBinding),
      JsonField("command", &T::Command), JsonField("reason", &T::Reason), JsonField("last_error", &T::LastError));
};
