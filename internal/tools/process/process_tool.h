// The run_process and run_shell tools: one executable with an argument list, or one command
// string through a shell, started in a process group of its own with a null standard input,
// both outputs captured, a time limit and the caller's cancellation.
//
//   ToolPtr shell = NewRunShellTool({.CWD = dir, .Workspace = dir});
//   shell->Execute(ctx, {.Input = RawJSON(R"({"command":"ls | wc -l","sandbox_mode":"danger-full-access"})")});
//   // "3\n" with outcome success; a failing child gives "...\n[Exit code: 2]" (process_exit)
//
// A call passes, in order: the parameter and working-directory checks, the command rewrites
// (node/npm/pnpm to bun, pip to uv pip, uv run python to python), target resolution (managed
// Python through ProcessPythonRuntime, the shell and its argument form), the command sandbox
// (CommandSandbox) when the profile asks for one, then execution with bounded capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/base/launch.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

enum class processInvocation { kProcess = 0, kShell = 1 };

// One environment variable; an environment is an ordered list, later pairs winning.
struct envPair {
  std::string key;
  std::string value;
  friend bool operator==(const envPair&, const envPair&) = default;
};

inline constexpr std::string_view kSandboxReadOnly = "read-only";
inline constexpr std::string_view kSandboxWorkspaceContained = "workspace-contained";
inline constexpr std::string_view kSandboxWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kSandboxFullAccess = "danger-full-access";
inline constexpr std::string_view kNetworkDisabled = "disabled";
inline constexpr std::string_view kNetworkProxy = "proxy";
inline constexpr std::string_view kNetworkDirect = "direct";
inline constexpr std::string_view kProfileLocal = "local";
inline constexpr std::string_view kProfileSandbox = "macos-seatbelt";
inline constexpr std::string_view kProfileLinuxSandbox = "linux-bubblewrap";

struct processSandboxPolicy {
  std::string mode;
  std::string network;
  // Under the proxy: the only "host:port"s it takes the command to (empty: every public one).
  std::vector<std::string> destinations = {};
};

struct processContext {
  std::string cwd;        // canonical working directory of the child
  std::string workspace;  // the sandbox workspace
  std::vector<std::string> extraWorkspaceRoots;
  std::vector<std::string> skillFiles;
  std::string runtimeCWD;
  std::vector<envPair> extraEnv;  // the caller's overrides, ordered by key
  std::string principal;          // whose run the call serves (empty on stdio)
  // Further folders the command may read but never write (a hook's own plugin folder).
  std::vector<std::string> readRoots;
  // The target's environment is the child's whole one: nothing of this program's own is added.
  bool wholeEnvironment = false;
  // Files of the command's folders the file tools ask for: the sandbox shows each as an empty file.
  std::vector<std::string> hiddenFiles;
  // The user's npm cache shows read-only beneath the command's own (a server npx fetches runs
  // from what the user fetched before); what the command writes there stays its own.
  bool userPackageCache = false;
  // Puts the one question the sandbox's end step may have after the command (what it did past
  // what the checkpoints keep); empty: nobody can be asked.
  AfterRunAsk askAfterRun;
};

// The sandbox a command runs under: the execution profile and the policy, as the permission
// gate gives them to a call.
struct commandPolicy {
  std::string profile;
  processSandboxPolicy policy;
};

struct runProcessRequest {
  processInvocation kind = processInvocation::kProcess;
  std::string program;
  std::vector<std::string> args;
  double timeout = 0;  // seconds
  std::string profile;
  processSandboxPolicy policy;
  std::string sessionID;
  processContext pc;
};

struct resolvedTarget {
  std::string program;
  std::vector<std::string> args;
  std::vector<envPair> env;
};

struct pythonIntent {
  bool uvPip = false;
  std::vector<std::string> args;
};

// The managed Python runtime as the process tools see it: Python detection in commands, the
// managed interpreter and the environment every non-Python child gets.
class ProcessPythonRuntime {
 public:
  virtual ~ProcessPythonRuntime() = default;
  // The shell command line runs Python in a way that must be refused.
  virtual bool shellCommandHasBlockedPython(std::string_view command) const = 0;
  virtual std::optional<pythonIntent> detectPythonCommandIntent(processInvocation kind, std::string_view program,
                                                                const std::vector<std::string>& args) const = 0;
  // ctx is the call's: a wait for a prepared runtime or a `uv` run ends with it.
  virtual base::Result<resolvedTarget> resolvePythonIntentTarget(const base::Context& ctx, const pythonIntent& intent,
                                                                 const processContext& pc) const = 0;
  virtual std::vector<envPair> resolveShellEnvironment(std::string_view cwd, std::string_view workspace,
                                                       std::string_view runtimeCWD) const = 0;
  // The managed interpreter of one call and its environment with the site-packages path.
  struct ManagedPython {
    std::string command;
    std::vector<envPair> env;
  };
  virtual base::Result<ManagedPython> resolveManagedPython(const base::Context& ctx, const processContext& pc) const = 0;
  // A program beside the executable or on the program's own search path; empty when none.
  virtual std::string resolveBundledProgram(std::string_view name) const = 0;
};

// Until a managed runtime is wired: inline Python in shell commands is refused, no Python
// intent is recognised, Python programs are refused rather than run on a system interpreter,
// children get no added environment, and bundled programs are looked for beside the
// executable, then on PATH.
std::shared_ptr<const ProcessPythonRuntime> NoManagedPythonRuntime();

// What the command sandbox answers for one execution.
struct sandboxedCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<envPair> env;
  std::function<void()> cleanup;  // run once the child has ended; may be empty
  // After cleanup: a note for the tool result on what it undid; may be empty.
  std::function<std::string()> note;
  // env is the whole environment of the started program rather than pairs over this
  // program's own (the sandbox then hands the command its variables itself).
  bool wholeEnvironment = false;
  // The sandbox ends every descendant of the command with it (a PID namespace of its own),
  // so the call needs no reaper of its own.
  bool endsDescendants = false;
  // Handed to program as its descriptors 3, 4, ...: the sandbox's own settings, which no
  // command can reach by a name.
  std::vector<std::shared_ptr<const base::File>> passed;
};

// How spawnAndCapture starts the program.
struct spawnMode {
  bool wholeEnvironment = false;  // as in sandboxedCommand
  bool reapDescendants = true;    // a sub-reaper kills what the command leaves at the call's end
  std::vector<int> passFds;       // the program's descriptors 3, 4, ... (sandboxedCommand::passed)
};

// The operating-system sandbox that runs a command under a policy.
class CommandSandbox {
 public:
  virtual ~CommandSandbox() = default;
  virtual base::Result<sandboxedCommand> wrapOSSandbox(const resolvedTarget& target,
                                                       const processSandboxPolicy& policy,
                                                       const processContext& pc, std::string_view sessionID) = 0;
};

// Refuses every sandboxed execution: nothing runs unconfined in its place.
std::shared_ptr<CommandSandbox> UnavailableCommandSandbox();

struct ProcessToolRuntime {
  std::shared_ptr<const ProcessPythonRuntime> python;  // empty: NoManagedPythonRuntime()
  std::shared_ptr<CommandSandbox> sandbox;             // empty: UnavailableCommandSandbox()
  HiddenFilesFinder hiddenFiles;                       // empty: a command it starts on its own hides none
};

class RunProcessTool : public Tool {
 public:
  RunProcessTool(processInvocation kind, std::string cwd, std::string workspace, std::string runtimeCWD,
                 std::string sessionID, ProcessToolRuntime runtime = {});
  // Before the tool is shared: the list trimmed, cleaned, without blanks and duplicates.
  RunProcessTool& WithExtraWorkspaceRoots(const std::vector<std::string>& roots);
  RunProcessTool& WithSkillFiles(std::vector<std::string> files);

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

  // The checked request of one call's input, or the failure text. Without `gated` the
  // control parameters in the input are ignored: the call runs in the narrowest sandbox mode,
  // in the workspace roots.
  std::expected<runProcessRequest, std::string> buildRequest(std::string_view input, bool gated = true) const;

  // A command the run starts on its own (a hook), wrapped as a call of this tool under the
  // policy would be: by the command sandbox, in this tool's working folder and workspace roots,
  // with readRoots readable and the target's environment its whole one. None when the policy
  // runs commands unconfined (the caller starts the target as it stands).
  base::Result<std::optional<sandboxedCommand>> confineOwnCommand(const resolvedTarget& target,
                                                                  const commandPolicy& policy,
                                                                  std::vector<std::string> readRoots,
                                                                  std::string_view principal) const;

  // The same confinement as a sandbox for base::Launch: a program launched in it runs as
  // confineOwnCommand would wrap it. None when the policy runs commands unconfined (the caller
  // then launches on the host for HostReason::kUnconfinedCommand); an error for a policy the
  // process tools refuse.
  // userPackageCache: see processContext.
  base::Result<std::shared_ptr<const base::Confinement>> OwnCommandSandbox(const commandPolicy& policy,
                                                                           std::vector<std::string> readRoots,
                                                                           std::string_view principal,
                                                                           bool userPackageCache = false) const;

  processInvocation kind() const { return kind_; }
  const std::vector<std::string>& extraWorkspaceRoots() const { return extraWorkspaceRoots_; }
  const std::vector<std::string>& skillFiles() const { return skillFiles_; }

 private:
  processInvocation kind_;
  std::string cwd_;
  std::string workspace_;
  std::vector<std::string> extraWorkspaceRoots_;
  std::vector<std::string> skillFiles_;
  std::string runtimeCWD_;
  std::string sessionID_;
  ProcessToolRuntime runtime_;

  // The context of a command the run starts on its own under the policy; none when the policy
  // runs it unconfined.
  base::Result<std::optional<processContext>> ownCommandContext(const commandPolicy& policy,
                                                                std::vector<std::string> readRoots,
                                                                std::string_view principal) const;
};

std::shared_ptr<RunProcessTool> NewRunProcessTool(const ProcessToolParams& params, ProcessToolRuntime runtime = {});
std::shared_ptr<RunProcessTool> NewRunShellTool(const ProcessToolParams& params, ProcessToolRuntime runtime = {});

// ---- names and working directories

// The path with every symbolic link resolved (realpath); the lstat error when it cannot be.
using base::EvalSymlinks;

std::string normalizeProgramName(std::string_view program);
// A shell of the program table (commandline::IsShell): sh, bash, ..., pwsh, cmd.
bool isShellInterpreter(std::string_view normalized_name);
bool isSupportedShellProgram(std::string_view program);

// `raw` is the member's raw JSON text, empty when absent.
base::Result<std::string> RequestedCommandCWD(std::string_view raw, std::string_view executionCWD);
bool CommandCWDWithinRoots(std::string_view dir, std::string_view workspace, std::string_view raw_trusted_roots,
                           const std::vector<std::string>& extra_roots);
base::Result<std::string> resolveToolCWD(std::string_view raw_cwd, std::string_view executionCWD,
                                         std::string_view workspace, std::string_view raw_trusted_roots,
                                         std::string_view raw_authorized, const std::vector<std::string>& extra_roots);
std::string matchKey(std::string_view path);

// ---- rewrites and target resolution

struct bunRewrite {
  std::string program;
  std::vector<std::string> args;
  std::string note;
  bool rewritten = false;
};
// find_bun is asked only for node, npm and pnpm commands.
bunRewrite rewriteDirectCommandToBun(std::string_view program, const std::vector<std::string>& args,
                                     const std::function<std::string()>& find_bun);
std::pair<std::string, std::vector<std::string>> rewriteDirectPipLikeCommand(std::string program,
                                                                             std::vector<std::string> args);
std::optional<std::vector<std::string>> parseUVRunPythonTokens(const std::vector<std::string>& tokens);
std::pair<std::string, std::vector<std::string>> rewriteDirectUVRunPythonCommand(std::string program,
                                                                                 std::vector<std::string> args);
std::pair<std::string, std::vector<std::string>> rewriteDirectUVPythonScriptCommand(std::string program,
                                                                                    std::vector<std::string> args);
bool uvPythonTargetIsScript(std::string_view word);
// uv's python subcommands that manage Pythons (list, install, ...): no script to run.
bool isUVPythonManagementSubcommand(std::string_view word);
// Whether a program started with its arguments hands Python inline code, through the wrappers,
// runners and shells it starts as the one reader follows them.
bool directCommandUsesInlinePython(std::string_view program, const std::vector<std::string>& args);
std::string inlinePythonRecoveryMessage(std::string_view message, std::string_view cwd);
std::vector<std::string> normalizedRunProcessArgs(std::string_view program, std::vector<std::string> args);
std::vector<envPair> removeEnv(std::vector<envPair> env, const std::vector<std::string>& keys);
// Replaces the value of the first pair with exactly this key, else appends one.
void setEnv(std::vector<envPair>& env, std::string_view key, std::string value);

base::Result<resolvedTarget> resolveProcessTarget(const base::Context& ctx, processInvocation kind,
                                                  std::string_view program,
                                                  const std::vector<std::string>& args, const processContext& pc,
                                                  const ProcessPythonRuntime& python);
// From this process's SHELL and PATH.
base::Result<std::string> resolveAutoShellProgram();
base::Result<std::string> resolveAutoShellProgram(std::string_view shell_var, std::string_view search_path);
base::Result<std::vector<std::string>> rewriteAutoShellArgs(std::string_view shell, const std::vector<std::string>& args);
bool isExplicitPythonPath(std::string_view program);
bool isVenvPythonPath(std::string_view program, std::string_view cwd);
base::Status validatePythonProcessTarget(std::string_view program, std::string_view cwd);

// ---- execution and output

inline constexpr std::size_t kProcessTextMaxLines = 100;
inline constexpr std::size_t kProcessTextMaxBytes = 30000;
inline constexpr std::size_t kProcessCaptureMaxBytes = 262144;

// One output stream as it is kept while the child runs: the first bytes for the details, the
// last bytes for the result text, and counts of everything.
class StreamCapture {
 public:
  static constexpr std::size_t kHeadBytes = kProcessCaptureMaxBytes + 8;
  static constexpr std::size_t kTailBytes = 1 << 16;

  void Write(std::string_view data);
  std::uint64_t Total() const { return total_; }
  std::uint64_t Newlines() const { return newlines_; }
  const std::string& Head() const { return head_; }
  // The last min(n, Total()) bytes; n at most kTailBytes.
  std::string Tail(std::size_t n) const;

 private:
  std::string head_;
  std::string ring_;  // kTailBytes once the head is full
  std::size_t ring_pos_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t newlines_ = 0;
};

std::string decodeProcessOutput(std::string_view bytes);
std::string truncateProcessOutput(std::string_view text);
std::string sandboxNetworkFailureHint(std::string_view output, std::string_view network);
// descendantsKilled: processes outside the child's group that the end of the call killed.
ToolResult finalizeProcessOutput(const StreamCapture& out, const StreamCapture& err, std::optional<int> exit_code,
                                 bool success, std::string_view network, int descendantsKilled = 0);
ToolResult prependNote(ToolResult result, std::string_view note);

// The value of the last PATH pair of env, else this process's PATH.
std::string searchPathOf(const std::vector<envPair>& env);
// The search path is searchPathOf(env).
base::Result<std::string> lookPathIn(std::string_view program, std::string_view cwd, const std::vector<envPair>& env);
std::vector<std::string> childEnviron(const std::vector<envPair>& env);

std::optional<std::string> validateRunProcessSandboxPolicy(std::string_view profile, const processSandboxPolicy& policy);
std::string effectiveNetworkPolicy(std::string_view profile, const processSandboxPolicy& policy);
bool usesOSSandbox(std::string_view profile, const processSandboxPolicy& policy);

ToolResult executeRunProcess(const base::Context& ctx, const runProcessRequest& req, const ProcessToolRuntime& runtime);
// A command sandbox as a sandbox for base::Launch, for one call's policy, context and session:
// the launched program is wrapped by sandbox->wrapOSSandbox (its name as argv[0] gives it, its
// environment as pairs over this program's own, or its whole one when the options set env).
std::shared_ptr<const base::Confinement> LaunchSandbox(std::shared_ptr<CommandSandbox> sandbox,
                                                       processSandboxPolicy policy, processContext pc,
                                                       std::string sessionID);
// The program of a call as the one lookup finds it: a name on the trusted folders of the
// environment's search path, a path as it stands (a relative one beneath cwd); the failure text
// of a call when it is not there or not to be started.
std::expected<base::Program, std::string> findCallProgram(std::string_view program, std::string_view cwd,
                                                          const std::vector<envPair>& env);
// Starts the program where says and captures it. The overload without a place is for a
// program already wrapped by the sandbox, or run unconfined: on the host for
// HostReason::kUnconfinedCommand.
ToolResult spawnAndCapture(const base::Context& ctx, const base::Place& where, std::string_view program,
                           const std::vector<std::string>& args, double timeout, std::string_view cwd,
                           const std::vector<envPair>& env, std::string_view network, spawnMode mode = {});
ToolResult spawnAndCapture(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                           double timeout, std::string_view cwd, const std::vector<envPair>& env,
                           std::string_view network, spawnMode mode = {});

// Variables that change how the dynamic loader, the C library or a shell starts a program
// (LD_*, GCONV_PATH, LOCPATH, MALLOC_*, BASH_ENV, ENV, PS4, SHELLOPTS, IFS and the like).
bool isLoaderEnvKey(std::string_view key);

}  // namespace molvek::tools
