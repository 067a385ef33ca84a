// The one way a program is started: which program (found by the one lookup of the program rule,
// never a bare name) and where it runs (in a run's sandbox, or on the host for a reason the code
// names). A call that says neither does not compile: Program has no public constructor and Place
// no default one.
//
//   MOLVEK_ASSIGN_OR_RETURN(Program rg, Program::Find("rg", TrustedSearchPath(path)));
//   SpawnOptions o;
//   o.argv = {"rg", "--json", pattern};
//   MOLVEK_ASSIGN_OR_RETURN(Launched l, Launch(rg, Place::Host(HostReason::kOwnProgram), std::move(o)));
//
//   // What runs in or over what the model can write runs in the run's sandbox:
//   Launch(sh, Place::Sandbox(run_sandbox), std::move(o));   // run_sandbox: a Confinement
//
// A sandbox is a Confinement: it is handed the program and the options as the program would run
// outside, and answers what to start in their place (the confining program with its arguments and
// the whole environment), with an end step to run once the program has ended. Code above base
// makes one from the command sandbox (tools::RunProcessTool::OwnCommandSandbox).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/model_reach.h"
#include "internal/base/process.h"

namespace molvek::base {

// A program file that passed the program rule (FindTrustedProgram): only Find makes one.
class Program {
 public:
  // A name without "/" is found on search_path (pass a TrustedSearchPath, and hand the child the
  // same PATH); a path is taken as it stands (a relative one beneath dir). What is found passes
  // CheckTrustedProgram. Errors: FindTrustedProgram's.
  static Result<Program> Find(std::string_view name, std::string_view search_path, std::string_view dir = {});
  // Find on this process's PATH with only the folders no other user could have put a program in.
  static Result<Program> OnTrustedPath(std::string_view name);
  // Find of what the options name (program, else argv[0]) on the PATH of their environment when
  // they set one, else on OnTrustedPath's; a relative path beneath their dir.
  static Result<Program> Named(const SpawnOptions& options);
  const std::string& Path() const { return path_; }

 private:
  explicit Program(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The lookup of a program named without a folder by what sees only some of the host (a
// sandbox's view), as exec's own search there goes: folder by folder of search_path, a copy
// shown is false for passed over, as the search inside passes over a folder it does not see.
// shown is given the copy's path as found and with its links resolved: inside, both the path
// and where it leads must be there. A sandboxed start names the program as the call named it, and
// the sandbox answers from this lookup over the PATH it hands the program, so what the host's
// lookup (Program::Find) finds installed and what runs inside are the same or the difference
// is told by name.
struct ShownLookup {
  std::string found;   // the first copy shown; "" when none is
  // The first copy passed over, as found on search_path (links not followed, so the answer
  // names no place beyond the folder PATH names); "" when none was.
  std::string unseen;
};
ShownLookup LookPathShown(std::string_view name, std::string_view search_path,
                          const std::function<bool(const std::string& path, const std::string& real)>& shown);

// The value of the last PATH entry of a "KEY=value" environment; "" when it has none.
std::string_view SearchPathOf(const std::vector<std::string>& env);

// Whether an environment name is one of this program's own settings (the MOLVEK_ and QUENLO_
// families), which carry its secrets (the vault key, the HTTP tokens, the provider key): a child
// is never handed them from this program's environment, only as its own settings set for it.
bool IsHostSetting(std::string_view name);

// This process's environment without its own settings, with PATH the one Program::OnTrustedPath
// finds on, so that what a program's `#!` line or the program itself looks up on PATH is found
// there too: for a program of this program's own that works in the user's environment.
std::vector<std::string> EnvironmentWithoutHostSettings();

// Why a program runs on the host, outside any run's sandbox. Each use is listed with its call
// sites in SECURITY.md's census, and a test holds the two together.
enum class HostReason {
  // molvek itself, its companion programs and the tools it drives for its own work (ripgrep, the
  // browser driver, the Python runtime's interpreter probe and uv, the sandbox's own helpers).
  kOwnProgram,
  // An MCP stdio server the user configured, started outside the run's write roots.
  kConfiguredServer,
  // The user's own agent and its probes: it acts under the approvals the user gives it.
  kUsersAgent,
  // A command of a run whose policy runs it unconfined: the local profile, or full access.
  kUnconfinedCommand,
  // A manager of the system that molvek asks on the user's behalf (systemctl, the key tool).
  kSystemService,
};

// The name of the reason as the census writes it ("kOwnProgram").
std::string_view HostReasonName(HostReason why);

// What of a host start the model could have written, and the root of the reach it lies in.
struct ReachFinding {
  std::string what;  // "its program /w/.venv/bin/srv", "its argument /w/srvpkg", "its PYTHONPATH /w"
  std::string root;
  bool is_program = false;  // what lies there is the program file itself
  // "<what> lies in <root>, which the model can write"
  std::string Text() const;
};

// How much of a start names code. A program of this program's own reads the folders and files
// its arguments name as data (ripgrep over the workspace); a start the user configured names
// code anywhere on its line, in its folder and in its environment.
enum class StartNames { kProgramAndImports, kAll };

// The first part of a start that lies in reach: its program as found and the interpreter its
// "#!" line names, the import roots of the venv either lies in (its `.pth` files and editable
// installs naming a folder); with kAll also every word of an argument that names a path (a
// folder, an option's value in either spelling, a path inside a shell line), the module of a
// `-m` resolvable from its start folder, its start folder, and every value of the environment
// it is given that names a path (PYTHONPATH, PYTHONUSERBASE, NODE_PATH, ...; PATH aside, which
// the lookup judges). Relative names are taken against the start folder.
std::optional<ReachFinding> StartInModelReach(const Program& program, const SpawnOptions& options,
                                              const ModelReach& reach, StartNames names);

// What a sandbox starts in place of a program.
struct Confined {
  std::string program;            // absolute path of the confining program
  std::vector<std::string> argv;  // its whole argument vector
  std::vector<std::string> env;   // its whole environment
  std::function<void()> cleanup;  // once the process has ended; may be empty
  std::function<std::string()> note;  // after cleanup: what it undid, for the caller; may be empty
  // The sandbox ends every descendant with the program (a PID namespace of its own), so the
  // launch needs no reaper of its own; the program is started tied to this process
  // (SpawnOptions::dies_with_parent), as the sandbox ties what it starts.
  bool ends_descendants = false;
  // What the confining program reads its own settings from, as its descriptors 3, 4, ... in
  // this order: open here and in it alone, never a name another program could reach.
  std::vector<std::shared_ptr<const File>> pass_files;
};

class Confinement {
 public:
  virtual ~Confinement() = default;
  // program and options as they would run on the host: options.argv[0] is the name the program
  // sees; an unset options.env means this process's environment with options.extra_env over it,
  // a set one the whole environment.
  virtual Result<Confined> Confine(const Program& program, const SpawnOptions& options) const = 0;
};

// Where a program runs.
class Place {
 public:
  // On the host in a mount namespace of its own in which every folder of the model's reach is
  // absent (an empty read-only folder in its place), so that whatever its words, scripts,
  // imports or environment name, nothing the model wrote is there to run with the host's power.
  // kUnconfinedCommand sees the reach: the user's policy runs the model's commands so.
  static Place Host(HostReason why) { return Place(why, nullptr); }
  // On the host, the reach shown: a program whose work is the model's files and that is itself
  // judged outside them (ripgrep reads them as data; the user's own coding agent works in them).
  static Place HostSeeingReach(HostReason why) {
    Place p(why, nullptr);
    p.sees_reach_ = true;
    return p;
  }
  // A folder this start must not see beside the durable reach (the caller's, which the model
  // works in). Only for a start on the host.
  Place Hiding(std::string folder) && {
    if (!folder.empty()) hidden_.push_back(std::move(folder));
    return std::move(*this);
  }
  // A null sandbox is refused at launch, never run on the host in its place.
  static Place Sandbox(std::shared_ptr<const Confinement> sandbox) {
    return Place(HostReason::kOwnProgram, std::move(sandbox), true);
  }
  bool InSandbox() const { return in_sandbox_; }
  HostReason Reason() const { return reason_; }
  const std::shared_ptr<const Confinement>& SandboxOf() const { return sandbox_; }
  bool SeesReach() const { return sees_reach_ || reason_ == HostReason::kUnconfinedCommand; }
  const std::vector<std::string>& AlsoHidden() const { return hidden_; }

 private:
  Place(HostReason why, std::shared_ptr<const Confinement> sandbox, bool in_sandbox = false)
      : reason_(why), sandbox_(std::move(sandbox)), in_sandbox_(in_sandbox) {}
  HostReason reason_;
  std::shared_ptr<const Confinement> sandbox_;
  bool in_sandbox_ = false;
  bool sees_reach_ = false;
  std::vector<std::string> hidden_;
};

struct Launched {
  Process process;
  // From the sandbox: run once the process has ended, then note() tells what it undid.
  std::function<void()> cleanup;
  std::function<std::string()> note;
  // On the host without the reach (Place::Host): every name it was started without.
  std::vector<std::string> hidden;

  // Runs cleanup and answers the note, once: later calls do nothing and answer "".
  std::string Finish();
};

// The folders a start on the host does not see: the reach's and also's that are folders now,
// each by the path it has now (its links resolved), none beneath another. A folder holding the
// system itself ("/") cannot be hidden and is answered as it is, for the launch to refuse.
std::vector<std::string> FoldersHiddenFromHost(const ModelReach& reach, const std::vector<std::string>& also = {});

// The folders with every other name this namespace's mounts give each (a bind mount of one
// elsewhere, a mount of a folder within one), read from /proc/self/mountinfo and matched by
// device and the mount's root, each name kept only where it leads to that very folder (device
// and inode). Errors: the table cannot be read, or a second name cannot be looked at; the
// error names it.
Result<std::vector<std::string>> NamesOnEveryMount(const std::vector<std::string>& folders);

// Whether a folder entered the reach (under any of its names) since a host start was started
// without hidden (Launched::hidden): a long-lived helper started then would see it, and is started
// again before its next use. True too when the reach's names cannot be read now.
bool HostViewOutdated(const std::vector<std::string>& hidden);

// Starts program where says: options.program is set to the found file (argv[0] stays the name
// the program sees, the file's path when argv is empty). In a sandbox, what the confinement
// answers is started instead. On the host, for every reason but kUnconfinedCommand, a start
// StartInModelReach finds in the reach is refused by what it found (kAll for a configured
// server, which names its whole line), and one that does not see the reach (Place::Host) runs
// under bubblewrap with FoldersHiddenFromHost absent; one whose start folder lies in them is
// refused by name. Errors: Spawn's, or the sandbox's refusal.
Result<Launched> Launch(const Program& program, const Place& where, SpawnOptions options);

// Launch, then RunCommand's collection: streams left at Inherit go to pipes (stdin fed with
// input), up to max_output bytes of each output kept; the sandbox's end step runs before the
// answer. When ctx ends first the group is killed and ctx's error is returned.
Result<RunResult> LaunchAndWait(const Context& ctx, const Program& program, const Place& where, SpawnOptions options,
                                std::size_t max_output, std::string_view input = {});

}  // namespace molvek::base
