#include "internal/tools/sandbox/command_sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/backup/handlers.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/process/sandbox_runtime.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/pending_sweep.h"
#include "internal/base/held_secrets.h"
#include "internal/tools/sandbox/plain_variables.h"
#include "internal/tools/sandbox/proxy.h"
#include "internal/tools/sandbox/seatbelt.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::tools::sandbox {
namespace {

// The whole environment of nsenter and bwrap: nothing of the call's reaches them.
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
// home: the sandbox home, else the one of the runtime folder.
base::Result<preparedExecution> prepare(const resolvedTarget& target, const processSandboxPolicy& policy,
                                        const processContext& pc, std::string_view sessionID, std::string_view home_name,
                                        std::string_view label, cleanupList& cleanup, std::string home = {}) {
  preparedExecution out;
  if (home.empty()) home = sandboxHome(pc.runtimeCWD, pc.cwd, home_name);
  MOLVEK_ASSIGN_OR_RETURN(sandboxRuntimeDirectory dir, sandboxRuntimeDir(home, sessionID, label));
  out.privateRoot = dir.path;
  cleanup.add(dir.remove);
  auto env = redirectSandboxEnvironment(target.env, dir.path, policy.mode, label);
  if (!env) return base::Unexpected(env.error());
  std::string url;
  if (policy.network == kNetworkProxy) {
    auto proxy = startManagedSandboxHTTPProxy();
    if (!proxy) return base::Unexpected(proxy.error());
    sandboxProxyAuthorization auth = (*proxy)->authorize(policy.destinations);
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
    // A clone the command made goes too: its settings and hooks are the command's to write, so
    // nothing tells it from a plant.
    parts.push_back("Note: moved aside, not deleted, what appeared in the form of a repository during this command, "
                    "whose settings or hooks a git on the host would run outside the sandbox (a repository this "
                    "command cloned as well: what it holds of git's is the command's); if one is yours (made "
                    "meanwhile in another terminal, say) or you want a clone back, check its config and hooks, then "
                    "put it back: " + NamedPaths(named) + where);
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
  platformCommandSandbox(HiddenFoldersFunc hidden, std::string sweepDir, OriginalKeeper keeper, bool layered,
                         LayerMergeTold told)
      : hidden_(std::move(hidden)),
        sweepDir_(std::move(sweepDir)),
        keeper_(std::move(keeper)),
        layered_(layered),
        told_(std::move(told)) {
    // The layers of a process that died are finished or dropped first, so that the sweep
    // sees what was merged; what a command of such a process left planted is moved aside at
    // start; the log says so now, and the next command of that workspace's run tells it.
    if (!sweepDir_.empty()) {
      (void)finishPendingLayers(sweepDir_);
      (void)finishPendingSweeps(sweepDir_);
    }
  }
  base::Result<sandboxedCommand> wrapOSSandbox(const resolvedTarget& target, const processSandboxPolicy& policy,
                                               const processContext& pc, std::string_view sessionID) override {
    const std::vector<std::string> hidden = hidden_ ? hidden_() : std::vector<std::string>{};
    if (isFile(kSandboxExecPath)) return wrapSeatbelt(target, policy, pc, sessionID, hidden);
#if defined(__linux__)
    return wrapBubblewrap(target, policy, pc, sessionID, hidden, sweepDir_, keeper_, layered_, told_);
#else
    return wrapSeatbelt(target, policy, pc, sessionID, hidden);
#endif
  }

 private:
  HiddenFoldersFunc hidden_;
  std::string sweepDir_;
  OriginalKeeper keeper_;
  bool layered_;
  LayerMergeTold told_;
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

std::shared_ptr<CommandSandbox> NewCommandSandbox(HiddenFoldersFunc hidden, std::string sweepDir,
                                                  OriginalKeeper keeper, bool layered, LayerMergeTold told) {
  // Without the engine's checkpoints, the originals go to checkpoints of this process's own.
  if (!keeper) {
    static const std::shared_ptr<backup::Manager>* own = new std::shared_ptr<backup::Manager>(std::make_shared<backup::Manager>());
    keeper = backup::KeepOriginalsIn(*own);
  }
  return std::make_shared<platformCommandSandbox>(std::move(hidden), std::move(sweepDir), std::move(keeper), layered,
                                                  std::move(told));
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

// Whether the program word names, found on the command's own PATH by the one lookup, is
// trusted and no file the model could have written (at or below one of roots, by its real path).
bool FoundOutside(const std::string& word, std::string_view search_path, const std::vector<std::string>& roots) {
  if (word.find('/') != std::string::npos && !word.starts_with('/')) return false;  // the command's folder decides
  auto found = base::FindTrustedProgram(word, search_path);
  auto real = found ? base::RealPath(*found) : base::Result<std::string>(base::Unexpected(found.error()));
  return real && std::none_of(roots.begin(), roots.end(), [&](const std::string& r) {
           return *real == r || (real->starts_with(r) && (r.ends_with('/') || (*real)[r.size()] == '/'));
         });
}

// Whether the command only removes names inside the workspace: the trusted rm, rmdir or unlink,
// or a trusted shell's -c script of such commands alone, each read whole (no assignment,
// redirection, pipe, function, grouping, expansion or substitution the reading leaves as
// written), each operand at or below one of roots. The remover may be named by its bare name,
// by an absolute path, or behind `command`; the script may change its folder with a plain `cd`
// to a folder named literally, and then each operand must lie inside from every folder the
// line may be in by then (a cd that fails leaves the folder as it was).
// env is the command's whole environment, whose PATH is where it looks its programs up; a
// variable the call sets that changes how a program or a shell starts (BASH_ENV, LD_PRELOAD, ...)
// runs more than the command.
bool OnlyRemovesInside(const resolvedTarget& target, const std::vector<std::string>& roots, std::string_view cwd,
                       const std::vector<std::string>& env) {
  if (std::any_of(target.env.begin(), target.env.end(), [](const envPair& p) { return isLoaderEnvKey(p.key); })) {
    return false;
  }
  const std::string_view search_path = base::SearchPathOf(env);
  std::vector<std::string> words{target.program};
  words.insert(words.end(), target.args.begin(), target.args.end());
  std::vector<commandline::simpleCommand> commands;
  const bool shell = commandline::IsShell(commandline::ProgramKey(target.program));
  if (shell) {
    const std::optional<std::string> script = commandline::ShellScript(words, 0);
    if (!script || words.size() != 3) return false;
    if (!FoundOutside(target.program, search_path, roots)) return false;
    commands = commandline::SimpleCommands(*script);
  } else {
    commands.push_back({.words = words});
  }
  auto inside = [&](const std::string& operand, const std::string& from) {
    const std::string at = sandboxAbsolutePath(operand, from);
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return at.size() > r.size() && at.starts_with(r) && (r.ends_with('/') || at[r.size()] == '/');
    });
  };
  auto literal = [](const std::string& w) { return !w.empty() && w.find_first_of("$`(){}<>~;&|\n*?[]") == std::string::npos; };
  std::erase_if(commands, [](const commandline::simpleCommand& c) { return c.words.empty() && c.redirs.empty(); });
  if (commands.empty()) return false;
  // The folders the line may be in at each command.
  std::vector<std::string> folders{std::string(cwd)};
  bool removes = false;
  for (const commandline::simpleCommand& c : commands) {
    if (c.words.empty() || !c.redirs.empty() || c.piped_in || c.defines_function || c.grouping ||
        c.cut_by_substitution) {
      return false;
    }
    std::size_t at = 0;
    // `command` runs the program it names, found as the bare name is (-p: on the default PATH).
    while (shell && at < c.words.size() && c.words[at] == "command") {
      ++at;
      if (at < c.words.size() && (c.words[at] == "-p" || c.words[at] == "--")) ++at;
    }
    if (at >= c.words.size()) return false;
    const std::string& program = c.words[at];
    if (shell && at == 0 && program == "cd") {
      if (c.words.size() != 2 || !literal(c.words[1]) || c.words[1] == "-" || c.words[1].starts_with('-')) return false;
      std::vector<std::string> next = folders;
      for (const std::string& f : folders) next.push_back(sandboxAbsolutePath(c.words[1], f));
      folders = std::move(next);
      if (folders.size() > 64) return false;
      continue;
    }
    // A bare name or an absolute path of the trusted remover: a program the model wrote and
    // named rm (./rm, bin/rm, one in a workspace folder on PATH) is no remover.
    const std::string name = program.starts_with('/') ? base::Base(program) : program;
    if ((program.find('/') != std::string::npos && !program.starts_with('/')) ||
        (name != "rm" && name != "rmdir" && name != "unlink") || !FoundOutside(program, search_path, roots)) {
      return false;
    }
    removes = true;
    bool operands = false;
    for (std::size_t i = at + 1; i < c.words.size(); ++i) {
      const std::string& w = c.words[i];
      if (w.empty() || w.find_first_of("$`(){}<>~;&|\n") != std::string::npos) return false;
      if (w == "--") {
        operands = true;
        continue;
      }
      if (!operands && w.starts_with('-')) continue;
      if (!std::all_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(w, f); })) return false;
    }
  }
  return removes;
}

std::vector<std::string> sandboxChildEnvironment(const processContext& pc, const std::vector<envPair>& env);

// The sandbox's wrap of one command; roomFreed: the kept room was given back for a command
// that only removes, which so needs no room to name moves (it can plant nothing); its pending
// record takes of that room, so that a kill during it is still swept at the next start.
base::Result<sandboxedCommand> WrapBubblewrapOnce(const resolvedTarget& target, const processSandboxPolicy& policy,
                                                  const processContext& pc, std::string_view sessionID,
                                                  const std::vector<std::string>& hidden, std::string_view sweepDir,
                                                  bool roomFreed, const OriginalKeeper& keeper, bool layered,
                                                  const LayerMergeTold& told);

}  // namespace

base::Result<sandboxedCommand> wrapBubblewrap(const resolvedTarget& target, const processSandboxPolicy& policy,
                                              const processContext& pc, std::string_view sessionID,
                                              const std::vector<std::string>& hidden, std::string_view sweepDir,
                                              const OriginalKeeper& keeper, bool layered, const LayerMergeTold& told) {
  KeepRoom(sweepDir);
  auto wrapped = WrapBubblewrapOnce(target, policy, pc, sessionID, hidden, sweepDir, false, keeper, layered, told);
  if (wrapped || !ShortOfRoom(wrapped.error())) return wrapped;
  std::vector<std::string> workspaces;
  appendGivenRoots(workspaces, pc.extraWorkspaceRoots, pc.cwd);
  if (!pc.workspace.empty()) workspaces.push_back(sandboxAbsolutePath(pc.workspace, pc.cwd));
  // What frees the disk runs on it: removing a name needs no room.
  const std::vector<std::string> env = sandboxChildEnvironment(pc, target.env);
  if (OnlyRemovesInside(target, workspaces, pc.cwd, env) && FreeRoom(sweepDir)) {
    auto again = WrapBubblewrapOnce(target, policy, pc, sessionID, hidden, sweepDir, true, keeper, layered, told);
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
// alive: what the command's tree holds open for the record's keeper ("" with no record).
base::Status armMetadataSweep(seatbeltRoots& roots, const processContext& pc, std::string_view sweepDir,
                              const std::string& privateRoot, bool roomFreed, const std::shared_ptr<metadataSweep>& sweep,
                              const std::vector<uncheckedPath>& suspects, cleanupList& cleanup, std::string& alive) {
  const struct timespec since = metadataSweepStart();
  metadataScan scan = findNestedMetadata(roots);
  excludeNestedMetadata(roots, scan);
  auto pending = std::make_shared<std::optional<pendingSweep>>();
  cleanup.add([pending] {
    if (*pending) (*pending)->Finish();
  });
  // The placeholders the command may need are named in its record before any is made: a kill
  // at any moment after leaves none that no record (and no keeper) names.
  const std::vector<std::string> protected_paths = protectedMetadataPaths(roots, pc.cwd);
  std::vector<std::string> placeholders;
  for (const std::string& p : protected_paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) placeholders.push_back(p);
  }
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
  if (!sweepDir.empty()) {
    auto recorded = pendingSweep::Record(sweepDir, roots.write, scan.entries, since, placeholders,
                                         suspectPaths(scan.unchecked), pc.principal, {privateRoot});
    if (!recorded) return base::Unexpected(recorded.error());
    pending->emplace(std::move(*recorded));
    alive = (*pending)->AlivePath();
  }
  auto held = holdMetadataPlaceholders(protected_paths);
  if (!held) return base::Unexpected(held.error());
  cleanup.add(std::move(*held));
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
  // No secret of the user's environment rides along into the sandbox that hides its files: of
  // the user's variables only the plain ones of the table pass, and of those none whose value has
  // a credential's shape, unless the run set it for this command. A value this program's vault
  // holds passes under no name.
  if (!pc.wholeEnvironment) {
    std::erase_if(child_env, [&](const std::string& kv) {
      const std::size_t eq = kv.find('=');
      const std::string_view key = std::string_view(kv).substr(0, eq);
      const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(kv).substr(eq + 1);
      if (base::IsHeldSecret(value)) return true;
      if (std::any_of(env.begin(), env.end(), [&](const envPair& p) { return p.key == key; })) return false;
      return !PlainVariable(key) || HasCredentialShape(value);
    });
  }
  return child_env;
}

// text in an anonymous file, sealed: no name leads to it, and nobody (a process of the same
// user opening it through /proc included) can change, grow or shrink what it holds.
base::Result<std::shared_ptr<const base::File>> SealedFile(const char* name, std::string_view text) {
  auto fail = [name](int e) {
    return base::Unexpected(base::Error(base::Sprintf("Linux command sandbox could not hold its %s: %s", name,
                                                      base::ErrnoText(e))));
  };
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(errno);
  auto f = std::make_shared<base::File>(fd, name);
  if (base::Status st = f->WriteAll(text); !st) return base::Unexpected(st.error());
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(errno);
  }
  return std::shared_ptr<const base::File>(std::move(f));
}

struct bwrapLine {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::shared_ptr<const base::File>> passed;
};

// bwrap's command line: the seccomp filter on descriptor 3 and bwrap's options on 4 (the
// command's environment among them, so out of the process list), each a sealed file no command
// can name, then the command, entered into the bridge's network namespace when it has one. alive,
// when given, is the sweep record's pipe: opened here (read and write, so no wait for a reader)
// and marked started, it is bwrap's descriptor 5, which bwrap holds outside the sandbox until
// the last process of the command's PID namespace has ended and hands to none of them: the
// record's keeper reads the command's end from its closing.
base::Result<bwrapLine> bwrapCommandLine(const resolvedTarget& target, const std::vector<std::string>& options,
                                         const networkBridge* bridge, const std::string& alive) {
  std::string option_file;
  for (const std::string& o : options) {
    option_file += o;
    option_file.push_back('\0');
  }
  bwrapLine out{.program = std::string(kBwrapPath)};
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const base::File> filter, SealedFile("seccomp filter", sandboxSeccompProgram()));
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const base::File> args, SealedFile("options", option_file));
  out.passed = {std::move(filter), std::move(args)};
  out.args = {"--args", "4", "--seccomp", "3"};
  if (!alive.empty()) {
    const int fd = OpenRecordPipe(alive, O_RDWR);
    if (fd < 0) {
      return base::Unexpected(
          base::Error("Linux command sandbox could not hold its sweep record: " + base::ErrnoText(errno)));
    }
    auto held = std::make_shared<base::File>(fd, alive);
    if (base::Status st = held->WriteAll("."); !st) return base::Unexpected(st.error());
    out.passed.push_back(std::move(held));
    out.args.insert(out.args.end(), {"--sync-fd", "5"});
  }
  out.args.push_back("--");
  out.args.push_back(target.program);
  out.args.insert(out.args.end(), target.args.begin(), target.args.end());
  if (bridge != nullptr) {
    std::vector<std::string> entered = bridge->enterArgs();
    entered.push_back(out.program);
    entered.insert(entered.end(), std::make_move_iterator(out.args.begin()), std::make_move_iterator(out.args.end()));
    out.args = std::move(entered);
    out.program = std::string(kNsenterPath);
  }
  return out;
}

// The command's own folder is shown at kPrivateFolderInside rather than at its path in the data
// folder, which would show as a skeleton of the data folder's layout, unless something else the
// command sees lies at or below that place, or holds it (then bwrap would make the mount point in
// it): it leaves the write and read roots, and what of its path the environment holds (TMPDIR,
// the caches, a contained run's HOME) names the inside path. Nothing inside needs the host's path:
// the home's caches are bound from their own sources.
std::optional<homeBind> ShowPrivateFolderApart(seatbeltRoots& roots, const std::string& privateRoot,
                                               std::vector<std::string>& env) {
  const std::string inside(kPrivateFolderInside);
  const std::string resolved = sandboxAbsolutePath(privateRoot, "/");
  auto own = [&](const std::string& p) { return p == privateRoot || p == resolved; };
  auto near = [&](const std::string& p) {
    return p == inside || p == "/" || (inside.starts_with(p) && inside[p.size()] == '/') ||
           (p.starts_with(inside) && p[inside.size()] == '/');
  };
  auto other = [&](const std::string& p) { return !own(p) && near(p); };
  const auto shown_bind = [&](const homeBind& b) { return near(b.path); };
  if (std::any_of(roots.write.begin(), roots.write.end(), [&](const seatbeltWriteRoot& w) { return other(w.path); }) ||
      // A read root's ancestors are listed for the profiles that need them; bwrap makes them.
      std::any_of(roots.read.begin(), roots.read.end(),
                  [&](const seatbeltReadRoot& r) { return r.recursive && other(r.path); }) ||
      std::any_of(roots.homeShown.begin(), roots.homeShown.end(), shown_bind) ||
      std::any_of(roots.homeCaches.begin(), roots.homeCaches.end(), shown_bind)) {
    return std::nullopt;
  }
  std::erase_if(roots.write, [&](const seatbeltWriteRoot& w) { return own(w.path); });
  std::erase_if(roots.read, [&](const seatbeltReadRoot& r) { return own(r.path); });
  for (std::string& kv : env) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view value = std::string_view(kv).substr(eq + 1);
    if (value == privateRoot || (value.starts_with(privateRoot) && value[privateRoot.size()] == '/')) {
      kv = kv.substr(0, eq + 1) + inside + std::string(value.substr(privateRoot.size()));
    }
  }
  return homeBind{.source = resolved, .path = inside};
}

// The roots a command shows over a layer of its own: the workspaces and the other protected
// write roots, never one inside molvek's own folders (own).
std::vector<std::string> LayeredRoots(const seatbeltRoots& roots, const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const seatbeltWriteRoot& w : roots.write) {
    const bool owned = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
      return w.path == o || (w.path.starts_with(o) && w.path[o.size()] == '/');
    });
    if (w.protectMetadata && !owned && isDir(w.path) &&
        std::find(out.begin(), out.end(), w.path) == out.end()) {
      out.push_back(w.path);
    }
  }
  return out;
}

// Where a root runs straight on its folder, the first command over it says why (once per
// root in this program).
std::string FallbackNote(const std::vector<std::pair<std::string, std::string>>& why) {
  static std::mutex mu;
  static std::set<std::string>* told = new std::set<std::string>;
  std::lock_guard lock(mu);
  std::vector<std::string> parts;
  for (const auto& [root, reason] : why) {
    if (told->insert(root).second) {
      parts.push_back("Note: commands run straight on " + root + ", without a write layer of their own (what they "
                      "remove or change is not kept first): " + reason);
    }
  }
  return base::JoinStrings(parts, "\n");
}

// Shows each writable root over a fresh layer of the command's own and arms its merge, undone
// by cleanup before the sweep: what the command did merges once its tree has ended, the
// originals it replaces kept first by keeper. Past what the checkpoints keep, the person behind
// the call (pc's askAfterRun) is asked once; told is shown what merged.
base::Status armWriteLayers(seatbeltRoots& roots, const std::vector<std::string>& hidden, const std::string& home,
                            std::string_view sweepDir, const processContext& pc, std::string_view sessionID,
                            const OriginalKeeper& keeper, const LayerMergeTold& told,
                            const std::shared_ptr<layerMerge>& merged, cleanupList& cleanup, std::string& note) {
  if (sweepDir.empty()) return base::OkStatus();
#ifdef MOLVEK_TEST_HOOKS
  // Test builds only: a test of what a command does straight on its workspace (synchronising
  // with it through pipes and files the host makes there) runs it so in a whole molvek.
  if (const char* v = std::getenv("MOLVEK_TEST_NO_WRITE_LAYERS"); v != nullptr && *v == '1') return base::OkStatus();
#endif
  // A root inside molvek's own folders runs straight on them; one inside a place hidden from
  // the commands (a workspace in ~/.cache) is shown there again and has its layer, the hidden
  // place holding it no longer one the merge keeps out of it.
  std::vector<std::string> mine = hidden;
  mine.push_back(home);
  mine.push_back(base::Dir(std::string(sweepDir)));
  if (const char* data = std::getenv("MOLVEK_USER_DATA_DIR"); data != nullptr && base::IsAbs(data)) {
    mine.push_back(base::Clean(data));
    mine.push_back(canonicalOr(data));
  }
  const std::vector<std::string> layered = LayeredRoots(roots, mine);
  std::vector<std::string> own = mine;
  for (const std::string& d : roots.denyRead) {
    if (std::none_of(layered.begin(), layered.end(), [&](const std::string& r) {
          return r.size() > d.size() && r.starts_with(d) && (d.ends_with('/') || r[d.size()] == '/');
        })) {
      own.push_back(d);
    }
  }
  std::vector<std::pair<std::string, std::string>> why;
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<writeLayers> made, writeLayers::Make(sweepDir, layered, why, pc.principal));
  note = FallbackNote(why);
  for (const writeLayer& l : made->layers()) {
    for (seatbeltWriteRoot& w : roots.write) {
      if (w.path != l.root) continue;
      w.layerUpper = l.upper();
      w.layerWork = l.work();
    }
    // A layer beside its root is no command's to see.
    const std::string beside = base::Dir(base::Dir(l.dir));
    if (std::find(roots.denyRead.begin(), roots.denyRead.end(), beside) == roots.denyRead.end() &&
        base::Dir(beside) != base::Dir(std::string(sweepDir))) {
      roots.denyRead.push_back(beside);
    }
  }
  if (made->layers().empty()) return base::OkStatus();
  layerMergeOptions opts{.keeper = keeper,
                         .ownFolders = own,
                         .holdPastBound = static_cast<bool>(pc.askAfterRun),
                         .session = std::string(sessionID),
                         .conflictsDir = base::Join(std::string(sweepDir), "held")};
#ifdef MOLVEK_TEST_HOOKS
  // Test builds only: a small bound, so that a test's command passes it with a few files.
  if (const char* v = std::getenv("MOLVEK_TEST_LAYER_ORIGINALS_BOUND"); v != nullptr && *v != '\0') {
    opts.maxOriginals = std::strtoull(v, nullptr, 10);
  }
#endif
  auto layers = std::make_shared<std::unique_ptr<writeLayers>>(std::move(made));
  cleanup.add([layers, merged, opts = std::move(opts), ask = pc.askAfterRun, told, principal = pc.principal,
               session = std::string(sessionID)] {
    if (!*layers) return;
    *merged = (*layers)->Merge(opts);
    // Asked once, after the fact, with what the bound held back still unmerged in the layer; the
    // wait is the question's own (bounded as every question is), and other merges go on meanwhile.
    if (opts.holdPastBound && !merged->heldBack.empty() && ask(layerHeldBackQuestion(*merged))) {
      (*layers)->MergeHeldBack(opts, *merged);
    }
    layers->reset();
    if (told && !merged->empty()) {
      boost::json::object data = layerMergeEvent(*merged);
      data["session_id"] = session;
      told(principal, data);
    }
  });
  return base::OkStatus();
}

// Every command's private folder lies in the sandbox's home: in this program's data folder
// (hidden from every command) when there is one; each command sees its own folder alone.
std::string LinuxSandboxHome(const processContext& pc, std::string_view sweepDir) {
  if (const char* data = std::getenv("MOLVEK_USER_DATA_DIR"); (data == nullptr || *data == '\0') && !sweepDir.empty()) {
    return base::Join(base::Dir(sandboxAbsolutePath(sweepDir, pc.cwd)), "linux-sandbox");
  }
  return sandboxHome(pc.runtimeCWD, pc.cwd, "linux-sandbox");
}

base::Result<sandboxedCommand> WrapBubblewrapOnce(const resolvedTarget& target, const processSandboxPolicy& policy,
                                                  const processContext& pc, std::string_view sessionID,
                                                  const std::vector<std::string>& hidden, std::string_view sweepDir,
                                                  bool roomFreed, const OriginalKeeper& keeper, bool layered,
                                                  const LayerMergeTold& told) {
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
  const std::string home = LinuxSandboxHome(pc, sweepDir);
  auto prepared = prepare(target, policy, pc, sessionID, "linux-sandbox", "Linux", cleanup, home);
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
  // The other commands' private folders (and whatever else the home holds) are out of view.
  roots->denyRead.push_back(sandboxAbsolutePath(home, pc.cwd));
  // A sweep left by a process of this data folder that died during its command is finished
  // first; what it did is told to its own workspace's run, with this command's result when
  // this is one.
  auto sweep = std::make_shared<metadataSweep>();
  if (!sweepDir.empty()) {
    (void)finishPendingLayers(sweepDir);
    (void)finishPendingSweeps(sweepDir);
  }
  // What the walks of these workspaces could not check before.
  auto suspects = std::make_shared<const std::vector<uncheckedPath>>(loadSuspects(sweepDir, roots->write));
  std::string alive;
  if (base::Status armed = armMetadataSweep(*roots, pc, sweepDir, prepared->privateRoot, roomFreed, sweep, *suspects,
                                            cleanup, alive);
      !armed) {
    return fail(armed.error());
  }
  // Armed after the sweep, so that it runs first once the command has ended: the sweep sees
  // what merged.
  std::string layerNote;
  auto merged = std::make_shared<layerMerge>();
  if (base::Status armed = armWriteLayers(*roots, hidden, home, layered ? sweepDir : std::string_view(), pc, sessionID,
                                          keeper, told, merged, cleanup, layerNote);
      !armed) {
    return fail(armed.error());
  }
  std::vector<std::string> child_env = sandboxChildEnvironment(pc, prepared->env);
  // A layer is a file system of its own: git in a workspace inside a larger repository finds
  // that repository across it, as it did over the plain folder.
  if (std::any_of(roots->write.begin(), roots->write.end(), [](const seatbeltWriteRoot& w) { return !w.layerUpper.empty(); }) &&
      std::none_of(child_env.begin(), child_env.end(),
                   [](const std::string& kv) { return kv.starts_with("GIT_DISCOVERY_ACROSS_FILESYSTEM="); })) {
    child_env.push_back("GIT_DISCOVERY_ACROSS_FILESYSTEM=1");
  }
  const std::optional<homeBind> apart = ShowPrivateFolderApart(*roots, prepared->privateRoot, child_env);
  std::vector<std::string> hidden_whole;
  auto options = bubblewrapArgs(*roots, policy.mode, pc.cwd, proxied, child_env, readableInHiddenFolders(pc),
                                apart ? &*apart : nullptr, home, &hidden_whole);
  if (!options) return fail(options.error());
  auto line = bwrapCommandLine(target, *options, bridge.get(), alive);
  if (!line) return fail(line.error());
  return sandboxedCommand{.program = std::move(line->program),
                          .args = std::move(line->args),
                          .env = {{"PATH", std::string(kOuterPath)}},
                          .cleanup = cleanup.release(),
                          .note = [sweep, suspects, dir = std::string(sweepDir), write = roots->write,
                                   owner = pc.principal, merged, layerNote,
                                   wholeNote = HiddenWholeFoldersNote(hidden_whole, pc.cwd)] {
                            std::vector<std::string> parts;
                            for (std::string p : {wholeNote, layerNote, layerMergeNote(*merged),
                                                  AfterEarlierSweep(takeSweepNotes(dir, write, owner),
                                                                    sweepNote(*sweep, *suspects))}) {
                              if (!p.empty()) parts.push_back(std::move(p));
                            }
                            return base::JoinStrings(parts, "\n");
                          },
                          .wholeEnvironment = true,
                          .endsDescendants = true,
                          .passed = std::move(line->passed)};
}

}  // namespace

}  // namespace molvek::tools::sandbox
