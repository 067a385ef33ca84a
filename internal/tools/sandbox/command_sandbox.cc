#include "internal/tools/sandbox/command_sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/process/sandbox_runtime.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/pending_sweep.h"
#include "internal/tools/sandbox/proxy.h"
#include "internal/tools/sandbox/seatbelt.h"

namespace molvek::tools::sandbox {
namespace {

// Opens the system call filter on descriptor 3 and the options on descriptor 4 for bwrap,
// which takes them only that way; the options (with the command's environment) so stay out of
// the process list.
constexpr std::string_view kBwrapShim =
    "exec 3<\"$0\" 4<\"$1\" || exit 126; shift; exec /usr/bin/bwrap --args 4 --seccomp 3 \"$@\"";
// The whole environment of nsenter, the shim and bwrap: nothing of the call's reaches them.
constexpr std::string_view kOuterPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Undone from the last entry to the first, once.
class cleanupList {
 public:
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void run() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
    fns_.clear();
  }
  std::function<void()> release() {
    return [fns = std::move(fns_)]() mutable {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
      fns.clear();
    };
  }

 private:
  std::vector<std::function<void()>> fns_;
};

struct preparedExecution {
  std::string privateRoot;
  std::vector<envPair> env;
  std::shared_ptr<sandboxHTTPProxy> proxy;
  int proxyPort = 0;
};

// The private root, the redirected environment and, under the proxy policy, a credential.
base::Result<preparedExecution> prepare(const resolvedTarget& target, const processSandboxPolicy& policy,
                                        const processContext& pc, std::string_view sessionID, std::string_view home_name,
                                        std::string_view label, cleanupList& cleanup) {
  preparedExecution out;
  const std::string home = sandboxHome(pc.runtimeCWD, pc.cwd, home_name);
  MOLVEK_ASSIGN_OR_RETURN(sandboxRuntimeDirectory dir, sandboxRuntimeDir(home, sessionID, label));
  out.privateRoot = dir.path;
  cleanup.add(dir.remove);
  auto env = redirectSandboxEnvironment(target.env, dir.path, policy.mode, label);
  if (!env) return base::Unexpected(env.error());
  std::string url;
  if (policy.network == kNetworkProxy) {
    auto proxy = startManagedSandboxHTTPProxy();
    if (!proxy) return base::Unexpected(proxy.error());
    sandboxProxyAuthorization auth = (*proxy)->authorize();
    cleanup.add(auth.release);
    url = auth.proxyURL;
    out.proxy = *proxy;
    out.proxyPort = (*proxy)->port();
  }
  out.env = applySandboxNetworkEnv(std::move(*env), policy.network, url);
  return out;
}

// Names the first few of paths.
std::string NamedPaths(const std::vector<std::string>& paths) {
  constexpr std::size_t kNamed = 10;
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) out += (i > 0 ? ", " : "") + paths[i];
  if (paths.size() > kNamed) out += base::Sprintf(" and %d more", static_cast<int>(paths.size() - kNamed));
  return out;
}

// What the sweep after a command did, and what it could not make sure of; toldBefore are the
// suspects of the workspace named already.
std::string sweepNote(const metadataSweep& sweep, const std::vector<uncheckedPath>& toldBefore = {}) {
  std::vector<std::string> parts;
  if (!sweep.moved.empty()) {
    std::vector<std::string> named;
    for (const movedEntry& m : sweep.moved) {
      named.push_back(m.from + " (put back with: " + m.putBack + ")");
    }
    std::string where = sweep.lists.empty() ? std::string() : "; every one is listed in " + NamedPaths(sweep.lists);
    parts.push_back("Note: moved aside, not deleted, what appeared in the form of a repository during this command, "
                    "whose settings or hooks a git on the host would run outside the sandbox; if one is yours (made "
                    "meanwhile in another terminal, say), put it back: " + NamedPaths(named) + where);
  }
  if (!sweep.restored.empty()) {
    parts.push_back("Note: gave the owner back read access to folders that could not be listed, so that they could "
                    "be checked for repository settings: " + NamedPaths(sweep.restored));
  }
  // What could not be checked is named once per workspace: it stays suspect, bound read-only
  // during every later command (which so cannot plant in it), and what comes out of it counts
  // as new.
  std::vector<std::string> unchecked;
  for (const uncheckedPath& u : sweep.unchecked) {
    const bool told = std::any_of(toldBefore.begin(), toldBefore.end(),
                                  [&](const uncheckedPath& b) { return b.path == u.path; });
    if (!told) unchecked.push_back(u.path + ": " + u.why);
  }
  if (!unchecked.empty()) {
    parts.push_back("Warning: this command's result is not trusted: these could not be checked for repository "
                    "settings a git on the host would run, so do not run git in them: " + NamedPaths(unchecked));
  }
  return base::JoinStrings(parts, "\n");
}

// own, after what the sweep of a command cut short when this program last ended did.
std::string AfterEarlierSweep(const metadataSweep& earlier, std::string own) {
  if (earlier.moved.empty() && earlier.unchecked.empty() && earlier.restored.empty()) return own;
  std::string told = "Note: a command cut short when this program last ended has been swept.\n" + sweepNote(earlier);
  return own.empty() ? told : told + "\n" + own;
}

class platformCommandSandbox final : public CommandSandbox {
 public:
  platformCommandSandbox(HiddenFoldersFunc hidden, std::string sweepDir)
      : hidden_(std::move(hidden)), sweepDir_(std::move(sweepDir)) {
    // What a command of a process that died left planted is moved aside at start; the log
    // says so now, and the next command of that workspace's run tells it.
    if (!sweepDir_.empty()) (void)finishPendingSweeps(sweepDir_);
  }
  base::Result<sandboxedCommand> wrapOSSandbox(const resolvedTarget& target, const processSandboxPolicy& policy,
                                               const processContext& pc, std::string_view sessionID) override {
    const std::vector<std::string> hidden = hidden_ ? hidden_() : std::vector<std::string>{};
    if (isFile(kSandboxExecPath)) return wrapSeatbelt(target, policy, pc, sessionID, hidden);
#if defined(__linux__)
    return wrapBubblewrap(target, policy, pc, sessionID, hidden, sweepDir_);
#else
    return wrapSeatbelt(target, policy, pc, sessionID, hidden);
#endif
  }

 private:
  HiddenFoldersFunc hidden_;
  std::string sweepDir_;
};

// The program's own folders join the hidden ones; a folder the call works in stays visible
// (the sandbox binds it again inside).
void hideProgramFolders(seatbeltRoots& roots, const std::vector<std::string>& hidden, std::string_view cwd) {
  for (const std::string& h : hidden) {
    const std::string_view t = base::TrimSpace(h);
    if (!t.empty() && t.starts_with('/')) roots.denyRead.push_back(sandboxAbsolutePath(t, cwd));
  }
}

}  // namespace

std::string ActiveSandboxProfile() {
  if (isFile(kSandboxExecPath)) return std::string(kProfileSandbox);
#if defined(__linux__)
  if (bubblewrapUnavailableReason().empty()) return std::string(kProfileLinuxSandbox);
#endif
  return {};
}

bool CommandRunsConfined(std::string_view executionProfile, std::string_view sandboxMode) {
  const bool sandboxed_profile = executionProfile == kProfileSandbox || executionProfile == kProfileLinuxSandbox;
  const bool sandboxed_mode = sandboxMode == kSandboxReadOnly || sandboxMode == kSandboxWorkspaceContained ||
                              sandboxMode == kSandboxWorkspaceWrite;
  return sandboxed_profile && sandboxed_mode && !ActiveSandboxProfile().empty();
}

std::shared_ptr<CommandSandbox> NewCommandSandbox(HiddenFoldersFunc hidden, std::string sweepDir) {
  return std::make_shared<platformCommandSandbox>(std::move(hidden), std::move(sweepDir));
}

base::Result<sandboxedCommand> wrapSeatbelt(const resolvedTarget& target, const processSandboxPolicy& policy,
                                            const processContext& pc, std::string_view sessionID,
                                            const std::vector<std::string>& hidden) {
  if (!isFile(kSandboxExecPath)) {
    return base::Unexpected(base::Error("macOS command sandbox is unavailable: /usr/bin/sandbox-exec not found"));
  }
  cleanupList cleanup;
  auto prepared = prepare(target, policy, pc, sessionID, "macos-sandbox", "macOS", cleanup);
  if (!prepared) {
    cleanup.run();
    return base::Unexpected(prepared.error());
  }
  auto roots = buildSeatbeltRoots(target.program, target.args, policy, pc, prepared->env, prepared->privateRoot,
                                  macosPlatform());
  if (!roots) {
    cleanup.run();
    return base::Unexpected(roots.error());
  }
  hideProgramFolders(*roots, hidden, pc.cwd);
  const std::string profile = macosSeatbeltPolicy(*roots, policy.mode, policy.network, prepared->proxyPort);
  return sandboxedCommand{.program = std::string(kSandboxExecPath),
                          .args = seatbeltArgs(*roots, policy.mode, profile, target.program, target.args),
                          .env = std::move(prepared->env),
                          .cleanup = cleanup.release()};
}

namespace {

// Room kept on the data folder's disk while there is some, for what a command that removes
// files needs to start (its private folder and the sandbox's options) once the disk is full.
constexpr std::string_view kRoomName = "room";
constexpr off_t kRoomBytes = 256 << 10;

void KeepRoom(std::string_view sweepDir) {
  if (sweepDir.empty() || !base::OpenOwnDir(sweepDir, /*create=*/true, 0700)) return;
  auto f = base::OpenOwnFile(base::Join(sweepDir, kRoomName), O_RDWR | O_CREAT, 0600);
  struct stat st {};
  if (!f || ::fstat(f->Fd(), &st) != 0 || st.st_blocks * 512 >= kRoomBytes) return;
  if (::posix_fallocate(f->Fd(), 0, kRoomBytes) != 0) (void)::ftruncate(f->Fd(), 0);
}

// Gives the kept room back to the disk; whether it held any.
bool FreeRoom(std::string_view sweepDir) {
  if (sweepDir.empty()) return false;
  auto f = base::OpenOwnFile(base::Join(sweepDir, kRoomName), O_RDWR);
  struct stat st {};
  return f && ::fstat(f->Fd(), &st) == 0 && st.st_blocks > 0 && ::ftruncate(f->Fd(), 0) == 0;
}

bool ShortOfRoom(const base::Error& e) { return base::ToLower(e.Message()).find("no space left on device") != std::string::npos; }

// Each root a caller gave, trimmed, made absolute against cwd; blank ones left out.
void appendGivenRoots(std::vector<std::string>& out, const std::vector<std::string>& roots, std::string_view cwd) {
  for (const std::string& r : roots) {
    if (!base::TrimSpace(r).empty()) out.push_back(sandboxAbsolutePath(base::TrimSpace(r), cwd));
  }
}

// Whether the command only removes names inside the workspace: it is rm, rmdir or unlink, or a
// shell's -c script of such commands alone, each read whole (no redirection, pipe, expansion or
// substitution the reading leaves as written), each operand at or below one of roots.
bool OnlyRemovesInside(const resolvedTarget& target, const std::vector<std::string>& roots, std::string_view cwd) {
  std::vector<std::string> words{target.program};
  words.insert(words.end(), target.args.begin(), target.args.end());
  std::vector<commandline::simpleCommand> commands;
  if (commandline::IsShell(commandline::ProgramKey(target.program))) {
    const std::optional<std::string> script = commandline::ShellScript(words, 0);
    if (!script || words.size() != 3) return false;
    commands = commandline::SimpleCommands(*script);
  } else {
    commands.push_back({.words = words});
  }
  auto inside = [&](const std::string& operand) {
    const std::string at = sandboxAbsolutePath(operand, cwd);
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return at.size() > r.size() && at.starts_with(r) && (r.ends_with('/') || at[r.size()] == '/');
    });
  };
  std::erase_if(commands, [](const commandline::simpleCommand& c) { return c.words.empty() && c.redirs.empty(); });
  if (commands.empty()) return false;
  for (const commandline::simpleCommand& c : commands) {
    if (c.words.empty() || !c.redirs.empty() || c.piped_in) return false;
    const std::string key = commandline::ProgramKey(c.words[0]);
    if (key != "rm" && key != "rmdir" && key != "unlink") return false;
    bool operands = false;
    for (std::size_t i = 1; i < c.words.size(); ++i) {
      const std::string& w = c.words[i];
      if (w.empty() || w.find_first_of("$`(){}<>~;&|\n") != std::string::npos) return false;
      if (w == "--") {
        operands = true;
        continue;
      }
      if (!operands && w.starts_with('-')) continue;
      if (!inside(w)) return false;
    }
  }
  return true;
}

// The sandbox's wrap of one command; roomFreed: the kept room was given back for a command
// that only removes, which so needs neither the room to name moves nor a pending record (it
// can plant nothing).
base::Result<sandboxedCommand> WrapBubblewrapOnce(const resolvedTarget& target, const processSandboxPolicy& policy,
                                                  const processContext& pc, std::string_view sessionID,
                                                  const std::vector<std::string>& hidden, std::string_view sweepDir,
                                                  bool roomFreed);

}  // namespace

base::Result<sandboxedCommand> wrapBubblewrap(const resolvedTarget& target, const processSandboxPolicy& policy,
                                              const processContext& pc, std::string_view sessionID,
                                              const std::vector<std::string>& hidden, std::string_view sweepDir) {
  KeepRoom(sweepDir);
  auto wrapped = WrapBubblewrapOnce(target, policy, pc, sessionID, hidden, sweepDir, false);
  if (wrapped || !ShortOfRoom(wrapped.error())) return wrapped;
  std::vector<std::string> workspaces;
  appendGivenRoots(workspaces, pc.extraWorkspaceRoots, pc.cwd);
  if (!pc.workspace.empty()) workspaces.push_back(sandboxAbsolutePath(pc.workspace, pc.cwd));
  // What frees the disk runs on it: removing a name needs no room.
  if (OnlyRemovesInside(target, workspaces, pc.cwd) && FreeRoom(sweepDir)) {
    auto again = WrapBubblewrapOnce(target, policy, pc, sessionID, hidden, sweepDir, true);
    if (again) {
      again->cleanup = [undo = std::move(again->cleanup), dir = std::string(sweepDir)] {
        if (undo) undo();
        KeepRoom(dir);
      };
      return again;
    }
    wrapped = std::move(again);
  }
  const std::string data = sweepDir.empty() ? std::string("the data folder") : "the data folder " + base::Dir(std::string(sweepDir));
  return base::Unexpected(base::Error(wrapped.error().Message() + "; free space on the disk of " + data +
                                      " (a command that only removes files inside the workspace with rm, rmdir or "
                                      "unlink still runs)"));
}

namespace {

// Repositories nested in the workspaces are protected as the roots' own, and so are folders
// git opens as repositories by what they hold: what exists is bound read-only, and what appears
// while the command runs is moved aside once it has ended, before a host git could run its
// hooks or settings. What the walk cannot see into is bound read-only as a whole.
void excludeNestedMetadata(seatbeltRoots& roots, const metadataScan& scan) {
  for (const nestedMetadataEntry& e : scan.entries) {
    // A link is not bound (bwrap would follow it); replacing it counts as new.
    if (!boundReadOnly(e)) continue;
    for (seatbeltWriteRoot& w : roots.write) {
      if (w.path == e.root) w.excluded.push_back(base::Join(e.root, e.rel));
    }
  }
  for (const uncheckedPath& u : scan.unchecked) {
    for (seatbeltWriteRoot& w : roots.write) {
      if (w.protectMetadata && u.path.starts_with(w.path + "/")) w.excluded.push_back(u.path);
    }
  }
}

// Holds the nested metadata's placeholders and arms the sweep that moves aside what the command
// made of it, each undone by cleanup in reverse: the sweep, then the placeholders, and last the
// record of both.
base::Status armMetadataSweep(seatbeltRoots& roots, const processContext& pc, std::string_view sweepDir,
                              bool roomFreed, const std::shared_ptr<metadataSweep>& sweep,
                              const std::vector<uncheckedPath>& suspects, cleanupList& cleanup) {
  const struct timespec since = metadataSweepStart();
  metadataScan scan = findNestedMetadata(roots);
  excludeNestedMetadata(roots, scan);
  auto pending = std::make_shared<std::optional<pendingSweep>>();
  cleanup.add([pending] {
    if (*pending) (*pending)->Finish();
  });
  std::vector<std::string> placeholders;
  auto held = holdMetadataPlaceholders(protectedMetadataPaths(roots, pc.cwd), &placeholders);
  if (!held) return base::Unexpected(held.error());
  cleanup.add(std::move(*held));
  // The lists that will name what the sweep moves hold their room before the command starts:
  // a command that fills the disk cannot keep a move from being named first.
  std::shared_ptr<sweepLists> reserved;
  if (!roomFreed) {
    auto lists = sweepLists::Reserve(pendingSweepAside(sweepDir), roots.write, scan.inert);
    if (!lists) return base::Unexpected(lists.error());
    reserved = std::move(*lists);
  }
  // What the sweep needs is on disk before the command starts, so that it is finished even
  // if this program dies meanwhile.
  if (!sweepDir.empty() && !roomFreed) {
    auto recorded = pendingSweep::Record(sweepDir, roots.write, scan.entries, since, placeholders,
                                         suspectPaths(scan.unchecked), pc.principal);
    if (!recorded) return base::Unexpected(recorded.error());
    pending->emplace(std::move(*recorded));
  }
  sweep->restored = std::move(scan.restored);
  // What was suspect before, or could not be seen before this command, is not known now.
  std::vector<std::string> not_known = suspectPaths(suspects);
  for (const uncheckedPath& u : scan.unchecked) not_known.push_back(u.path);
  cleanup.add([write = roots.write, nested = std::move(scan.entries), since, sweep, not_known = std::move(not_known),
               dir = std::string(sweepDir), pending, reserved]() mutable {
    // The command's tree is gone: what changes from now on is not its work.
    if (*pending) (*pending)->Ended();
    seatbeltRoots after;
    after.write = write;
    appendSweep(*sweep, moveAsideNewMetadata(after, nested, since, pendingSweepAside(dir), not_known, reserved.get()));
    reserved.reset();  // the lists end
    saveSuspects(dir, write, sweep->unchecked);
  });
  return base::OkStatus();
}

// What stays readable inside a hidden folder: the call's own folders and the managed runtime.
std::vector<std::string> readableInHiddenFolders(const processContext& pc) {
  std::vector<std::string> out;
  for (const std::string& r : {pc.workspace, pc.cwd, pc.runtimeCWD}) {
    if (!r.empty()) out.push_back(sandboxAbsolutePath(r, pc.cwd));
  }
  appendGivenRoots(out, pc.extraWorkspaceRoots, pc.cwd);
  appendGivenRoots(out, pc.readRoots, pc.cwd);
  for (const std::string& r : molvekManagedReadRoots()) out.push_back(sandboxAbsolutePath(r, pc.cwd));
  return out;
}

// The child's environment. Proxy settings of this program's own environment reach it only as
// set here.
std::vector<std::string> sandboxChildEnvironment(const processContext& pc, const std::vector<envPair>& env) {
  std::vector<std::string> child_env;
  if (pc.wholeEnvironment) {
    for (const envPair& p : env) child_env.push_back(p.key + "=" + p.value);
  } else {
    child_env = childEnviron(env);
  }
  std::erase_if(child_env, [&](const std::string& kv) {
    const std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    return isSandboxNetworkEnvKey(key) &&
           std::none_of(env.begin(), env.end(), [&](const envPair& p) { return p.key == key; });
  });
  // No secret of the user's environment rides along into the sandbox that hides its files: a
  // variable named for one (GITHUB_TOKEN, OPENAI_KEY) or whose value has a credential's shape (a
  // database URL with its password), unless the run set it for this command.
  if (!pc.wholeEnvironment) {
    std::erase_if(child_env, [&](const std::string& kv) {
      const std::size_t eq = kv.find('=');
      const std::string_view key = std::string_view(kv).substr(0, eq);
      if (std::any_of(env.begin(), env.end(), [&](const envPair& p) { return p.key == key; })) return false;
      return SecretVariableName(key) ||
             (eq != std::string::npos && HasCredentialShape(std::string_view(kv).substr(eq + 1)));
    });
  }
  return child_env;
}

// The shim's command line: the seccomp filter and bwrap's options written to the private
// folder, then the command, entered into the bridge's network namespace when it has one.
base::Result<std::pair<std::string, std::vector<std::string>>> bwrapCommandLine(
    const resolvedTarget& target, const std::vector<std::string>& options, const std::string& privateRoot,
    const networkBridge* bridge) {
  std::string option_file;
  for (const std::string& o : options) {
    option_file += o;
    option_file.push_back('\0');
  }
  const std::string filter = base::Join(privateRoot, "seccomp.bpf");
  const std::string option_path = base::Join(privateRoot, "bwrap.args");
  if (base::Status st = base::WriteFile(filter, sandboxSeccompProgram(), 0600); !st) return base::Unexpected(st.error());
  if (base::Status st = base::WriteFile(option_path, option_file, 0600); !st) return base::Unexpected(st.error());

  std::vector<std::string> args{"-c", std::string(kBwrapShim), filter, option_path, "--", target.program};
  args.insert(args.end(), target.args.begin(), target.args.end());
  std::string program = "/bin/sh";
  if (bridge != nullptr) {
    std::vector<std::string> entered = bridge->enterArgs();
    entered.push_back(program);
    entered.insert(entered.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    args = std::move(entered);
    program = std::string(kNsenterPath);
  }
  return std::pair{std::move(program), std::move(args)};
}

base::Result<sandboxedCommand> WrapBubblewrapOnce(const resolvedTarget& target, const processSandboxPolicy& policy,
                                                  const processContext& pc, std::string_view sessionID,
                                                  const std::vector<std::string>& hidden, std::string_view sweepDir,
                                                  bool roomFreed) {
  if (std::string why = bubblewrapUnavailableReason(); !why.empty()) return base::Unexpected(base::Error(why));
  const bool proxied = policy.network == kNetworkProxy;
  if (proxied && !isFile(kNsenterPath)) {
    return base::Unexpected(
        base::Error("Linux command sandbox is unavailable: " + std::string(kNsenterPath) + " not found"));
  }
  cleanupList cleanup;
  auto fail = [&](const base::Error& e) {
    cleanup.run();
    return base::Unexpected(e);
  };
  auto prepared = prepare(target, policy, pc, sessionID, "linux-sandbox", "Linux", cleanup);
  if (!prepared) return fail(prepared.error());
  std::shared_ptr<networkBridge> bridge;
  if (proxied) {
    auto started = networkBridge::Start(*prepared->proxy);
    if (!started) return fail(started.error());
    bridge = std::move(*started);
    cleanup.add([bridge]() mutable { bridge.reset(); });
  }
  auto roots = buildSeatbeltRoots(target.program, target.args, policy, pc, prepared->env, prepared->privateRoot,
                                  linuxPlatform());
  if (!roots) return fail(roots.error());
  if (const char* data = std::getenv("MOLVEK_USER_DATA_DIR"); data != nullptr && *data != '\0' &&
                                                              policy.mode != kSandboxWorkspaceContained) {
    roots->denyRead.push_back(sandboxAbsolutePath(data, pc.cwd));
  }
  hideProgramFolders(*roots, hidden, pc.cwd);
  // A sweep left by a process of this data folder that died during its command is finished
  // first; what it did is told to its own workspace's run, with this command's result when
  // this is one.
  auto sweep = std::make_shared<metadataSweep>();
  if (!sweepDir.empty()) (void)finishPendingSweeps(sweepDir);
  // What the walks of these workspaces could not check before.
  auto suspects = std::make_shared<const std::vector<uncheckedPath>>(loadSuspects(sweepDir, roots->write));
  if (base::Status armed = armMetadataSweep(*roots, pc, sweepDir, roomFreed, sweep, *suspects, cleanup); !armed) {
    return fail(armed.error());
  }
  auto options = bubblewrapArgs(*roots, policy.mode, pc.cwd, proxied, sandboxChildEnvironment(pc, prepared->env),
                                readableInHiddenFolders(pc));
  if (!options) return fail(options.error());
  auto line = bwrapCommandLine(target, *options, prepared->privateRoot, bridge.get());
  if (!line) return fail(line.error());
  return sandboxedCommand{.program = std::move(line->first),
                          .args = std::move(line->second),
                          .env = {{"PATH", std::string(kOuterPath)}},
                          .cleanup = cleanup.release(),
                          .note = [sweep, suspects, dir = std::string(sweepDir), write = roots->write,
                                   owner = pc.principal] {
                            return AfterEarlierSweep(takeSweepNotes(dir, write, owner), sweepNote(*sweep, *suspects));
                          },
                          .wholeEnvironment = true,
                          .endsDescendants = true};
}

}  // namespace

}  // namespace molvek::tools::sandbox
