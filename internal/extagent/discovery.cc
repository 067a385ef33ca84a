/*
 * Finds the installed copies of a command-line agent, asks them for their versions and reports
 * which one would be started. Control runs from detectedProgramStatus through resolve to discover,
 * which gathers candidates from the merged search folders and the spec's globs and probes their
 * versions in parallel; bestInstall then picks one unless a path is configured. The search list
 * joins the login shell's PATH, this process's PATH and the well-known folders. Two process-wide
 * caches, each behind its own mutex, keep the shell's PATH and the probed versions; failures are
 * remembered for a limited time too, so a broken shell or program is not started again on every
 * call.
 */
#include "internal/extagent/discovery.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

extern char** environ;

namespace molvek::extagent {
namespace {

// A probe's output beyond this is not a PATH or a version anyone prints.
constexpr std::size_t kMaxProbeOutput = 1 << 20;

programSpec makeProgram(std::string_view agent_id, const std::vector<std::string>& globs) {
  const agentMeta m = metaFor(agent_id);
  return {.agentID = std::string(m.ID), .cliName = std::string(m.CLIName), .label = std::string(m.Label),
          .globs = globs};
}

// An empty val means no PATH is known yet, whether the shell was never asked or the last probe
// failed; tried tells the two apart and times the next attempt. Both fields are read and written
// under mu.
struct loginPathCache {
  std::mutex mu;
  std::string val;
  std::optional<std::chrono::steady_clock::time_point> tried;
};
loginPathCache& loginPath() {
  static loginPathCache c;
  return c;
}

// Identifies one state of a program file. An update that changes its modification time or size
// gives a new key, so the old version string is no longer found for it. The defaulted comparison
// is what lets it serve as a map key.
struct versionKey {
  std::string path;
  std::int64_t mod = 0;
  std::int64_t size = 0;
  auto operator<=>(const versionKey&) const = default;
};
// An empty version records a failed probe, and at is when that probe finished; the age matters
// just for failures.
struct versionEntry {
  std::string version;
  std::chrono::steady_clock::time_point at;
};
struct versionCache {
  std::mutex mu;
  std::map<versionKey, versionEntry> entries;
};
versionCache& versions() {
  static versionCache c;
  return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first match of \d+\.\d+\.\d+ in the text, empty when none.
std::string firstSemver(std::string_view text) {
  const std::size_t n = text.size();
  auto digits = [&](std::size_t from) {
    std::size_t j = from;
    while (j < n && isDigit(text[j])) ++j;
    return j;
  };
  // Tries each start position in turn. For "node 18.2, tool 1.0.42-beta" the start at "18.2" fails
  // because a comma follows the second number instead of a dot; the search goes on and returns
  // "1.0.42", leaving the suffix out.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t a = digits(i);
    if (a == i || a >= n || text[a] != '.') continue;
    const std::size_t b = digits(a + 1);
    if (b == a + 1 || b >= n || text[b] != '.') continue;
    const std::size_t c = digits(b + 1);
    if (c == b + 1) continue;
    return std::string(text.substr(i, c - i));
  }
  return {};
}

}  // namespace

// Built once, on first use, and shared by reference afterwards. The patterns stay unexpanded here:
// candidatePaths replaces the leading "~/" and lets glob fill in the "*" for the installed node
// versions.
const programSpec& claudeProgram() {
  static const programSpec p = makeProgram(kAgentClaudeCode, {
                                                                 "~/.local/bin/claude",
                                                                 "~/.claude/local/claude",
                                                                 "~/.claude/local/node_modules/.bin/claude",
                                                                 "~/.nvm/versions/node/*/bin/claude",
                                                                 "~/.local/share/fnm/node-versions/*/installation/bin/claude",
                                                                 "~/Library/Application Support/fnm/node-versions/*/installation/bin/claude",
                                                                 "~/.volta/bin/claude",
                                                                 "~/.bun/bin/claude",
                                                                 "~/Library/pnpm/claude",
                                                                 "~/.local/share/pnpm/claude",
                                                                 "~/.npm-global/bin/claude",
                                                             });
  return p;
}

const programSpec& divudProgram() {
  static const programSpec p = makeProgram(kAgentDivud, {
                                                            "/Applications/ChatGPT.app/Contents/Resources/divud-cli/bin/divud",
                                                            "~/Applications/ChatGPT.app/Contents/Resources/divud-cli/bin/divud",
                                                            "~/.local/bin/divud",
                                                            "~/.nvm/versions/node/*/bin/divud",
                                                            "~/.local/share/fnm/node-versions/*/installation/bin/divud",
                                                            "~/Library/Application Support/fnm/node-versions/*/installation/bin/divud",
                                                            "~/.volta/bin/divud",
                                                            "~/.bun/bin/divud",
                                                            "~/Library/pnpm/divud",
                                                            "~/.local/share/pnpm/divud",
                                                            "~/.npm-global/bin/divud",
                                                        });
  return p;
}

std::string userHomeDir() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? std::string() : std::string(h);
}

// With HOME unset or empty, the two absolute folders are all that is returned, so no entry is ever
// built on an empty home.
std::vector<std::string> wellKnownDirs() {
  std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  const std::string home = userHomeDir();
  if (!home.empty()) {
    for (std::string_view rel : {".local/bin", ".claude/local", ".bun/bin", ".volta/bin", "Library/pnpm",
                                 ".local/share/pnpm", ".npm-global/bin"}) {
      dirs.push_back(base::Join(home, rel));
    }
  }
  return dirs;
}

// Joins colon-separated lists into one, keeping the first occurrence of each folder, so earlier
// lists take precedence. {"/a:/b", "bin:/b:/c"} gives "/a:/b:/c". Folders are compared as text:
// "/a" and "/a/" count as two. The views in seen and out point into the caller's strings, which is
// fine because the joined result is built before returning.
std::string mergePathLists(const std::vector<std::string>& lists) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> out;
  std::size_t length = 0;
  for (const std::string& list : lists) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Without a colon, dir has already taken the whole remainder, and emptying rest ends the
      // loop.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // A relative entry names a folder below wherever the program happens to run.
      if (dir.empty() || dir.front() != '/' || seen.contains(dir)) continue;
      // One environment entry must stay below the kernel's limit for a single argument
      // (128 KiB), or no program could be started with it: later folders are left out.
      if (length + dir.size() + 1 > kMaxMergedPath) return base::JoinStrings(out, ":");
      seen.insert(dir);
      out.push_back(dir);
      length += dir.size() + 1;
    }
  }
  return base::JoinStrings(out, ":");
}

std::string trustedSearchPath(std::string_view list) {
  return base::TrustedSearchPath(list, [](const std::string& folder, const std::string& why) {
    logging::Default().Warn("extagent.path.folder_dropped", "component", "extagent", "folder", folder, "reason", why);
  });
}

namespace {

// Login shell's folders first, then this process's PATH, then the well-known folders, none
// judged yet.
std::string searchFolders() {
  const char* p = std::getenv("PATH");
  return mergePathLists(
      {cachedLoginShellPATH(), p == nullptr ? std::string() : std::string(p), base::JoinStrings(wellKnownDirs(), ":")});
}

}  // namespace

std::string EffectivePATH() {
  // A trusted program may still look up what it runs (env python3, node) on this list.
  return trustedSearchPath(searchFolders());
}

// The mutex stays held while the shell runs, so callers arriving together wait for one probe
// instead of each starting a shell. A non-empty answer is kept until resetLoginShellPATHCache; an
// empty one is asked for again once kLoginPathRetryTTL has passed.
std::string cachedLoginShellPATH() {
  loginPathCache& c = loginPath();
  std::lock_guard lock(c.mu);
  if (!c.val.empty()) return c.val;
  const auto now = std::chrono::steady_clock::now();
  if (!c.tried || now - *c.tried >= kLoginPathRetryTTL) {
    // Noted before the probe, so the retry interval counts from its start and a failed attempt is
    // held back as well.
    c.tried = now;
    const char* shell = std::getenv("SHELL");
    c.val = probeLoginShellPATH(base::Background(), shell == nullptr ? "" : shell);
  }
  return c.val;
}

void resetLoginShellPATHCache() {
  loginPathCache& c = loginPath();
  std::lock_guard lock(c.mu);
  // Both fields must go: with tried left in place, the next call could return the empty value
  // until the retry interval ran out.
  c.val.clear();
  c.tried.reset();
}

namespace {

// This process's environment without its own settings, which carry its secrets (vault key,
// HTTP tokens, API key): an outside program, or the user's rc files a login shell runs, has
// no use for them.
std::vector<std::string> environWithoutHostSettings(bool keep_path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without "=" is taken as a name in full, since substr accepts npos as its length.
    const std::string_view name = entry.substr(0, entry.find('='));
    // The name is compared without regard to case, so a "Path" entry is handled here too. With
    // keep_path the entry is rewritten to its filtered folders; without it the entry is dropped,
    // because EnvFor adds its own. The std::min below covers an entry with no "=", where
    // name.size() + 1 would lie past the end and make substr throw.
    if (base::EqualFold(name, "PATH")) {
      if (!keep_path) continue;
      // Only absolute folders no one else could have put a program in: the probe must not run
      // a program from where it was started, or one another user planted.
      env.push_back(std::string(name) + "=" +
                    trustedSearchPath(mergePathLists({std::string(entry.substr(std::min(entry.size(), name.size() + 1)))})));
      continue;
    }
    if (base::IsHostSetting(name)) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace

// Asks the shell for its PATH by running kLoginPathCommand in it and cutting the answer out from
// between two markers. Whatever goes wrong, from a shell that is not found to output without
// markers, comes back as an empty string, which cachedLoginShellPATH treats as a failure to retry
// later.
std::string probeLoginShellPATH(const base::Context& ctx, std::string_view shell) {
  const std::string program = shell.empty() ? std::string("/bin/zsh") : std::string(shell);
  std::vector<std::string> env = environWithoutHostSettings(/*keep_path=*/true);
  std::string_view path;
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) path = std::string_view(kv).substr(5);
  }
  // Like any program found or configured: never one another user could have put or changed,
  // nor what its first line runs on the PATH it gets.
  auto found = base::Program::Find(program, path);
  if (!found) return {};
  // Every return from here on has to call cancel first.
  auto [tctx, cancel] = base::WithTimeout(ctx, kShellPathTimeout);
  base::SpawnOptions o;
  // An interactive login shell reads the user's startup files, where PATH is often set. Those
  // files may print text of their own, which is why the answer is searched for between markers.
  o.argv = {program, "-ilc", std::string(kLoginPathCommand)};
  o.env = std::move(env);
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Null();
  // Under a reaper like every agent process: what the shell starts ends with it, even when
  // this process is killed.
  o.reap_descendants = true;
  o.own_pid_namespace = true;
  // The user's own login shell, asked where the user's agents are.
  auto launched = base::Launch(*found, base::Place::Host(base::HostReason::kUsersAgent), std::move(o));
  if (!launched) {
    cancel();
    return {};
  }
  base::Process* p = &launched->process;
  // Output still held open by what the shell left behind is read for a short while after
  // the shell has ended (or was killed at the time limit), then given up.
  auto [rctx, stop_read] = base::WithCancel(base::Background());
  base::Signal read_done;
  bool failed = false;
  // Waits for the shell while this thread reads its output, so neither a full pipe nor a silent
  // shell can block both. At the time limit it kills the process group, sweeps the descendants and
  // waits again with no limit to collect the exit status. It then allows the reader
  // kShellProbeWaitDelay more before cancelling rctx, which covers a background process that still
  // holds the pipe open.
  std::thread waiter([&, proc = &*p] {
    auto st = proc->Wait(tctx);
    if (!st) {
      (void)proc->KillGroup();
      // Bounded even with a reaper someone stopped: the sweep ends it, and the child with it.
      (void)proc->SweepDescendants();
      st = proc->Wait(base::Background());
    }
    failed = !st || !st->Success();
    read_done.WaitFor(kShellProbeWaitDelay);
    stop_read();
  });
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p->Stdout()->Read(rctx, buf);
    if (!n || *n == 0) break;
    // Output past the cap is still read but thrown away; if reading stopped, a talkative shell
    // would block on a full pipe and run into the time limit.
    if (out.size() < kMaxProbeOutput) out.append(buf, std::min(*n, kMaxProbeOutput - out.size()));
  }
  // Closing read_done tells the waiter that nothing more will be read. The join has to come before
  // failed is looked at, since the waiter writes it, and before the locals it holds by reference
  // go away.
  read_done.Close();
  waiter.join();
  cancel();
  // A shell that failed or was killed after printing still counts: its output goes through the
  // marker search like any other.
  if (failed && out.empty()) return {};
  // With a one-character marker M, "hello M/a:/bM" gives first = 6 and last = 12, so from = 7 and
  // the 5 characters "/a:/b" are returned. A single marker makes first equal last and yields
  // nothing; from > last would mean that two matches overlap.
  const std::size_t first = out.find(kLoginPathMarker);
  const std::size_t last = out.rfind(kLoginPathMarker);
  if (first == std::string::npos || first >= last) return {};
  const std::size_t from = first + kLoginPathMarker.size();
  if (from > last) return {};
  return std::string(base::TrimSpace(std::string_view(out).substr(from, last - from)));
}

// Builds the environment for starting the given program: this process's variables without its own
// settings, and one PATH entry made from EffectivePATH. The inherited PATH is left out first, so
// the appended one has no rival.
std::vector<std::string> EnvFor(std::string_view program_path) {
  std::string path = EffectivePATH();
  const std::string dir = base::Dir(program_path);
  if (!dir.empty() && dir != "." && isExecutableFile(base::Join(dir, "node"))) {
    path = trustedSearchPath(mergePathLists({dir, path}));
  }
  std::vector<std::string> env = environWithoutHostSettings(/*keep_path=*/false);
  env.push_back("PATH=" + path);
  return env;
}

bool trustedProgramPath(const std::string& path) { return base::TrustedProgramPath(path); }

bool trustedProgramFile(const std::string& found, const std::string& real) {
  // The name found lives in a folder no one else can write, like the program itself.
  struct stat d;
  const std::string dir = base::Dir(found);
  // The folder must belong to the effective user or to root; a failed stat counts as a refusal.
  // This matters because whoever can write to the folder can replace the file, whatever the file's
  // own permissions say.
  const bool users = ::stat(dir.c_str(), &d) == 0 && (d.st_uid == ::geteuid() || d.st_uid == 0);
  if (!users || base::OthersMayWrite(d, dir)) {
    return false;
  }
  // When the name is a symlink, both the name and its target have to pass. If they are equal, the
  // second check would repeat the first.
  return trustedProgramPath(found) && (real == found || trustedProgramPath(real));
}

// Returns paths in order of preference: the search folders first, then the globs in the order the
// spec lists them. Copies are told apart by their resolved path, so a link and its target appear
// once, under whichever name was met first. The refused list may be null when the caller does not
// want the rejected names.
std::vector<std::string> candidatePaths(const programSpec& spec, std::vector<std::string>* refused) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& x) {
    auto real = base::RealPath(x);
    // RealPath fails for a missing file or a dangling link, the usual case for a folder without
    // this program, and such names are skipped without being reported.
    if (!real || seen.contains(*real) || !isExecutableFile(*real)) return;
    if (!trustedProgramFile(x, *real)) {
      if (refused != nullptr) refused->push_back(x);
      return;
    }
    // Just accepted files are marked as seen, so a refusal under one name does not hide the same
    // file under another name that passes.
    seen.insert(*real);
    out.push_back(x);
  };
  // A relative entry names a folder below wherever the search happens to run: never taken. A
  // copy in a folder another user could have put it in is refused, and named as such.
  const std::vector<std::string> trusted = base::SplitList(EffectivePATH());
  // Walks the unfiltered list and compares it with the filtered one. Going through EffectivePATH
  // alone would leave out the dropped folders, and a copy in one of them could not be named as
  // refused.
  for (const std::string& dir : base::SplitList(searchFolders())) {
    if (!base::IsAbs(dir)) continue;
    const std::string candidate = base::Join(dir, spec.cliName);
    if (std::find(trusted.begin(), trusted.end(), dir) != trusted.end()) {
      add(candidate);
    } else if (refused != nullptr && isExecutableFile(candidate)) {
      refused->push_back(candidate);
    }
  }
  const std::string home = userHomeDir();
  for (const std::string& pattern : spec.globs) {
    std::string full;
    if (pattern.starts_with("~/")) {
      // Without a home folder a "~/" pattern has nothing to stand on; the absolute patterns are
      // still tried.
      if (home.empty()) continue;
      full = base::Join(home, pattern.substr(2));
    } else {
      full = pattern;
    }
    glob_t g{};
    std::vector<std::string> matches;
    if (::glob(full.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    // Reverse text order puts v22 before v20 and is the same on each run, which GLOB_NOSORT does
    // not promise. It matters when two copies report equal versions, since bestInstall keeps the
    // earlier one.
    std::sort(matches.begin(), matches.end(), std::greater<>());
    for (const std::string& m : matches) add(m);
  }
  return out;
}

// Candidates come back in the order of candidatePaths, and one whose probe fails stays in the list
// with an empty Version.
std::vector<DetectedInstall> discover(const base::Context& ctx, const programSpec& spec,
                                      std::vector<std::string>* refused) {
  std::vector<DetectedInstall> found;
  for (std::string& c : candidatePaths(spec, refused)) {
    std::string source = classifySource(c);
    found.push_back({.Path = std::move(c), .Version = "", .Source = std::move(source)});
  }
  {
    // The jthreads join when this block ends, so all versions are filled in before found is
    // returned. Each thread writes to its own element through a reference; found must not grow
    // while they run, or the elements could move.
    std::vector<std::jthread> probes;
    probes.reserve(found.size());
    for (DetectedInstall& d : found) {
      probes.emplace_back([&ctx, &spec, &d] { d.Version = probeVersion(ctx, spec, d.Path); });
    }
  }
  return found;
}

// Runs the program with --version and returns the first x.y.z in its output, or an empty string if
// it cannot be run or prints none. A file that is gone or fails checkTrusted is turned away before
// the cache is consulted, so a remembered version does not outlive a change of permissions.
std::string probeVersion(const base::Context& ctx, const programSpec&, std::string_view program_path) {
  struct stat st {};
  const std::string path(program_path);
  if (::stat(path.c_str(), &st) != 0 || checkTrusted(path)) return {};
  // The time is kept in nanoseconds: 5 s and 7 ns become 5000000007. Two writes within the same
  // second can thus still give different keys.
  const versionKey key{.path = path,
                       .mod = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       .size = static_cast<std::int64_t>(st.st_size)};
  versionCache& cache = versions();
  {
    // The lock covers the lookup but not the probe, so the threads started by discover do not wait
    // for one another. Two callers with the same key may both run the program; the later result
    // overwrites the earlier.
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      // A known version is valid for as long as the key matches. A failure is repeated to callers
      // until kFailedVersionProbeTTL has passed, then the program is tried again.
      if (!it->second.version.empty()) return it->second.version;
      if (std::chrono::steady_clock::now() - it->second.at < kFailedVersionProbeTTL) return {};
    }
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, kVersionProbeTimeout);
  base::SpawnOptions o;
  o.argv = {path, "--version"};
  o.env = EnvFor(path);
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  // Both streams share one pipe, so a version printed to standard error is found as well.
  o.std_err = base::Stdio::SameAsStdout();
  o.reap_descendants = true;
  o.own_pid_namespace = true;
  std::string version;
  if (auto program = base::Program::Find(path, base::SearchPathOf(*o.env))) {
    if (auto r = base::LaunchAndWait(tctx, *program, base::Place::Host(base::HostReason::kUsersAgent), o,
                                     kMaxProbeOutput);
        r && r->status.Success()) {
      version = firstSemver(r->out);
    }
  }
  cancel();
  std::lock_guard lock(cache.mu);
  // Stored even when empty, which is what starts the waiting time for a failed probe.
  cache.entries[key] = {.version = version, .at = std::chrono::steady_clock::now()};
  return version;
}

// A blank setting or the bare command name asks for automatic choice: with cliName "tool", both ""
// and " tool " qualify, while "/opt/tool" does not.
bool isAuto(const programSpec& spec, std::string_view configured) {
  const std::string_view t = base::TrimSpace(configured);
  return t.empty() || t == spec.cliName;
}

// The search runs even when a path is configured, so Installs and Refused are filled either way
// and the caller can list the alternatives.
resolvedProgram resolve(const base::Context& ctx, const programSpec& spec, std::string_view configured) {
  resolvedProgram r;
  r.Installs = discover(ctx, spec, &r.Refused);
  if (isAuto(spec, configured)) {
    if (auto best = bestInstall(r.Installs)) {
      r.Executable = best->Path;
      r.Version = best->Version;
    }
    return r;
  }
  const std::string path(base::TrimSpace(configured));
  // A configured path that is not executable leaves Executable empty; there is no fallback to a
  // detected copy, so the user's choice is not silently replaced.
  if (isExecutableFile(path)) {
    r.Executable = path;
    r.Version = probeVersion(ctx, spec, path);
  }
  return r;
}

cachedAgentStatus detectedProgramStatus(const base::Context& ctx, const programSpec& spec,
                                        const ExternalAgentSettings& settings) {
  cachedAgentStatus st;
  st.CheckedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  resolvedProgram found = resolve(ctx, spec, settings.Executable);
  st.ResolvedExecutable = std::move(found.Executable);
  st.Version = std::move(found.Version);
  st.DetectedInstalls = std::move(found.Installs);
  st.Installed = !st.ResolvedExecutable.empty();
  // A copy found only where another user could have put it is refused, and the status names
  // it: it is there, but not started.
  if (!st.Installed && isAuto(spec, settings.Executable) && !found.Refused.empty()) {
    if (auto err = checkTrusted(found.Refused.front())) st.Error = err->Message();
  }
  // A configured program another user could have changed is not probed any further, and the
  // status says why.
  if (st.Installed) {
    if (auto err = checkTrusted(st.ResolvedExecutable)) {
      // ResolvedExecutable keeps its value, so the status still shows which program the error is
      // about.
      st.Installed = false;
      st.Error = err->Message();
    }
  }
  return st;
}

std::string tempDirForProbes() {
  const char* t = std::getenv("TMPDIR");
  return t == nullptr || *t == '\0' ? std::string("/tmp") : std::string(t);
}

// Known versions beat unknown ones, and ties keep the earlier entry. For "", "1.0.9", "1.0.10" the
// second replaces the first because that one has no version, then the third wins by number. The
// result is a copy, so it does not depend on the list staying alive.
std::optional<DetectedInstall> bestInstall(const std::vector<DetectedInstall>& installs) {
  if (installs.empty()) return std::nullopt;
  const DetectedInstall* best = &installs[0];
  for (std::size_t i = 1; i < installs.size(); ++i) {
    const DetectedInstall& e = installs[i];
    if (newerVersion(e.Version, best->Version) || (best->Version.empty() && !e.Version.empty())) best = &e;
  }
  return *best;
}

std::optional<std::array<std::int64_t, 3>> parseSemver(std::string_view text) {
  const std::string m = firstSemver(text);
  if (m.empty()) return std::nullopt;
  std::array<std::int64_t, 3> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = m.find('.', pos);
    const std::string part = m.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    std::int64_t v = 0;
    for (char c : part) {
      // Tests before multiplying, because signed overflow is undefined: v * 10 + digit fits
      // exactly when v is at most (INT64_MAX - digit) / 10. A number too large makes the whole
      // text count as having no version.
      if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    out[i] = v;
    // On the last part dot is npos and the sum wraps to 0, but pos is not read again.
    pos = dot + 1;
  }
  return out;
}

// Compares the three numbers from left to right, so 1.10.0 is newer than 1.9.9 although it sorts
// lower as text. If either side has no version the answer is false in both directions, which is
// why bestInstall tests for an empty version separately.
bool newerVersion(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a);
  auto pb = parseSemver(b);
  if (!pa || !pb) return false;
  return *pa > *pb;
}

// Derives a label for where a copy came from, and the first match wins. The specific folders must
// come before the general home rule: a path below ~/.claude/local/node_modules/.bin is labelled
// "~/.claude/local", not by its full folder.
std::string classifySource(std::string_view path) {
  auto has = [&](std::string_view s) { return path.find(s) != std::string_view::npos; };
  if (has("ChatGPT.app/")) return "chatgpt_app";
  if (has("/.nvm/")) return "nvm";
  if (has("/fnm/")) return "fnm";
  if (has("/.volta/")) return "volta";
  if (has("/.bun/")) return "bun";
  if (has("/pnpm/")) return "pnpm";
  if (has("/.npm-global/")) return "npm";
  if (path.starts_with("/opt/homebrew/") || has("/Cellar/") || has("/linuxbrew/")) return "homebrew";
  if (has("/.claude/local/")) return "~/.claude/local";
  const std::string home = userHomeDir();
  if (!home.empty()) {
    if (path.starts_with(home + "/.local/bin/")) return "~/.local/bin";
    // The added slash keeps a home of /home/u from matching /home/user. With that home,
    // /home/u/tools/bin/x is labelled "~/tools/bin".
    if (path.starts_with(home + "/")) {
      const std::string dir = base::Dir(path);
      // A program directly in the home folder needs its own case, since home.size() + 1 would lie
      // past the end of dir and substr would throw.
      if (dir == home) return "~/";
      return "~/" + std::string(std::string_view(dir).substr(home.size() + 1));
    }
  }
  return "path";
}

}  // namespace molvek::extagent
