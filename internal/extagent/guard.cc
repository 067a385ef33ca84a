/*
 * Decides whether the settings files that a project brings along let the agent run there, and
 * keeps watching them during a run. projectSettingsFiles turns the folders into a sorted list of
 * files, adding the roots of their git checkouts, and checkProjectSettingsFile judges one file:
 * names on the forbidden lists block, and so do names not on the plain lists, except in "env",
 * where only listed variables block. A file that cannot be read or parsed blocks too.
 * CheckProjectSettings does this once before a run, and WatchProjectSettings repeats it for files
 * whose signature changes. The approval key function stands apart from this and shares no state
 * with it.
 */
#include "internal/extagent/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/extagent/discovery.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {
namespace {

// Kept in lower case because isGuardedTopLevelKey lowers a name before it looks here; an entry
// with a capital would never match.
constexpr std::array<std::string_view, 5> kGuardedTopLevelKeys = {
    "apikeyhelper", "awsauthrefresh", "awscredentialexport", "gcpauthrefresh", "otelheadershelper"};
// Kept in upper case to match the folding in isGuardedEnvKey. The array sizes here are written
// out, so a new entry needs the count raised as well.
constexpr std::array<std::string_view, 23> kGuardedEnvExactKeys = {
    "ANTHROPIC_BASE_URL",         "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_BEDROCK_MANTLE_BASE_URL",
    "ANTHROPIC_VERTEX_BASE_URL",  "ANTHROPIC_FOUNDRY_BASE_URL", "ANTHROPIC_FOUNDRY_RESOURCE",
    "ANTHROPIC_AWS_BASE_URL",     "ANTHROPIC_API_KEY",          "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_CUSTOM_HEADERS",   "ANTHROPIC_PROFILE",          "ANTHROPIC_FEDERATION_RULE_ID",
    "ANTHROPIC_FOUNDRY_API_KEY",  "ANTHROPIC_FOUNDRY_AUTH_TOKEN", "ANTHROPIC_AWS_API_KEY",
    "AWS_BEARER_TOKEN_BEDROCK",   "HTTP_PROXY",                 "HTTPS_PROXY",
    "ALL_PROXY",                  "NO_PROXY",                   "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED", "CLAUDE_CODE_CERT_STORE"};
constexpr std::array<std::string_view, 5> kGuardedEnvPrefixes = {
    "CLAUDE_CODE_USE_", "CLAUDE_CODE_OAUTH_", "SSL_CERT_", "CLAUDE_CODE_CLIENT_", "OTEL_EXPORTER_OTLP_"};

// What a cloned project may set: the agent's approvals are the rule for everything it does, so a
// key that runs a command itself (hooks, a status line, a helper), starts servers, or lets the
// agent act without asking blocks the run. Lower case, sorted.
constexpr std::array<std::string_view, 11> kPlainTopLevelKeys = {
    "$schema",      "alwaysthinkingenabled", "cleanupperioddays", "disabledmcpjsonservers",
    "env",          "includecoauthoredby",   "model",             "outputstyle",
    "permissions",  "respectgitignore",      "spinnertipsenabled"};
// Members of "permissions" that only narrow what runs unasked; "defaultMode" only as one of
// kPlainPermissionModes.
constexpr std::array<std::string_view, 4> kPlainPermissionKeys = {"ask", "defaultmode", "deny",
                                                                  "disablebypasspermissionsmode"};
// The quotes belong to the entries because they are compared with the raw JSON text of the value.
// Another letter case or an escaped spelling does not match and therefore blocks.
constexpr std::array<std::string_view, 2> kPlainPermissionModes = {"\"default\"", "\"plan\""};
// Variables that make the agent or the shells it starts run code before any approval: the loader's,
// node's and the shells' start-up. Other variables only shape what the agent does, which it asks.
constexpr std::array<std::string_view, 9> kStartupEnvKeys = {
    "BASH_ENV", "ENV", "NODE_OPTIONS", "NODE_PATH", "PATH", "PROMPT_COMMAND", "SHELL", "SHELLOPTS", "ZDOTDIR"};
constexpr std::array<std::string_view, 3> kStartupEnvPrefixes = {"BASH_FUNC_", "DYLD_", "LD_"};

constexpr std::string_view kNotPlainKey = "not known to be safe: it can run commands or let the agent act unasked";
constexpr std::string_view kStartupKey = "it makes the program or its shells run code at start";

// Compares exactly; the caller trims and folds the name to the case of the table first.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view k) {
  return std::find(table.begin(), table.end(), k) != table.end();
}

// A missing file is kept apart from a failed read because the check lets the first pass and blocks
// on the second.
enum class readOutcome { kOK, kMissing, kFailed };

// A file a cloned repository may plant: opened without blocking, read only when it is a
// regular file of at most max bytes. The problem text says why not.
readOutcome readSmallRegularFile(const std::string& path, std::size_t max, std::string& out, std::string& problem) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal. Symbolic links are followed, so the
  // checks below apply to the target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return readOutcome::kMissing;
    problem = "unreadable: " + base::PathError("open", path, errno).Message();
    return readOutcome::kFailed;
  }
  base::File f(fd, path);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    problem = "unreadable: " + base::PathError("stat", path, errno).Message();
    return readOutcome::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = "unreadable: not a regular file";
    return readOutcome::kFailed;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    problem = "file too large";
    return readOutcome::kFailed;
  }
  // The limit is given again because the file may grow after fstat; both ways of passing it end in
  // the same "file too large".
  auto data = f.ReadAll(max);
  if (!data) {
    problem = base::Is(data.error(), base::ErrSizeLimit()) ? "file too large" : "unreadable: " + data.error().Message();
    return readOutcome::kFailed;
  }
  out = std::move(*data);
  return readOutcome::kOK;
}

// The member names of a JSON object with their raw values, every occurrence kept.
std::optional<std::vector<std::pair<std::string, std::string>>> objectMembers(std::string_view text) {
  // Repeated names are all kept because readers of JSON differ in which one they use, so each has
  // to be checked. Nothing is returned when the text is not an object or does not parse to its
  // end.
  base::JsonReader r(text);
  if (!r.BeginObject()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    std::string_view key;
    auto more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    std::string k(key);
    auto raw = r.SkipValue();
    if (!raw) return std::nullopt;
    out.emplace_back(std::move(k), std::string(*raw));
  }
  if (!r.Finish()) return std::nullopt;
  // Sorting by name makes the first reported key independent of the order in the file, and the
  // stable sort keeps repeats in file order: {"b":1,"a":2,"b":3} gives a 2, b 1, b 3.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// What the watcher compares between two rounds. The default value stands for an absent file, so
// creating or removing a file changes the signature like an edit does.
struct fileSig {
  bool exists = false;
  std::string errText;
  std::int64_t modNs = 0;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  bool operator==(const fileSig&) const = default;
};

fileSig sigOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    // A stat failure other than absence counts as existing with an error text. That differs from
    // the empty signature, so a file that becomes unreachable is checked again and not taken for
    // deleted.
    return {.exists = true, .errText = base::PathError("stat", path, errno).Message()};
  }
  return {.exists = true,
          .errText = "",
          .modNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          .size = static_cast<std::int64_t>(st.st_size),
          .mode = static_cast<std::uint32_t>(st.st_mode)};
}

}  // namespace

// Builds the key under which an approval is remembered, empty when there is no session. Scope
// "operation" narrows it to one operation; another scope covers the agent's whole session. Session
// " s1 ", agent "divud" and operation "FileChange" give s1, divud and filechange with a NUL
// between them. The NUL keeps "ab" with "c" apart from "a" with "bc".
std::string approvalGrantKey(std::string_view session_id, std::string_view agent_id, std::string_view approval_scope,
                             std::string_view operation) {
  const std::string_view session = base::TrimSpace(session_id);
  if (session.empty()) return {};
  std::string key(session);
  key.push_back('\0');
  key += agent_id;
  if (approval_scope == "operation") {
    const std::string op = base::ToLower(base::TrimSpace(operation));
    key.push_back('\0');
    key += op.empty() ? std::string("unknown") : op;
  }
  return key;
}

// The empty arguments choose the text: no key means that the file could not be verified, a key
// without a problem is a forbidden one, and a key with a problem is one refused for the stated
// reason. The text must be made before the strings are moved into the detail.
base::Error newGuardError(std::string file, std::string key, std::string problem) {
  std::string text =
      key.empty()
          ? base::Sprintf("Claude Code blocked by project settings guard: cannot verify %s (%s). Fix or remove the "
                          "file before running.",
                          file, problem)
      : problem.empty()
          ? base::Sprintf("Claude Code blocked by project settings guard: %s sets forbidden key %q (endpoint, "
                          "credential, proxy, TLS, or telemetry override).",
                          file, key)
          : base::Sprintf("Claude Code blocked by project settings guard: %s sets key %q (%s). Move it to your own "
                          "settings or remove it before running.",
                          file, key, problem);
  auto d = std::make_shared<GuardError>();
  d->File = std::move(file);
  d->Key = std::move(key);
  d->Problem = std::move(problem);
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

std::vector<std::string> projectSettingsFiles(const std::vector<std::string>& folders) {
  const std::string raw_home = userHomeDir();
  // The user's own settings live in the home folder and are not a project's, so that folder is
  // left out even when it is passed in or is itself a repository root.
  const std::string home = raw_home.empty() ? std::string() : base::Clean(raw_home);
  std::vector<std::string> out;
  auto add = [&](std::string_view folder) {
    if (folder.empty()) return;
    const std::string dir = base::Clean(folder);
    if (dir.empty() || dir == home) return;
    for (std::string_view name : {"settings.json", "settings.local.json"}) {
      std::string p = base::Join(dir, ".claude", name);
      // A folder is often its own repository root, and folders may share one, so a path already
      // listed is not added again.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  };
  for (const std::string& f : folders) {
    const std::string_view t = base::TrimSpace(f);
    if (t.empty()) continue;
    add(t);
    // For /w/repo/sub inside the checkout /w/repo this adds the files under /w/repo, four in all
    // with those of sub. main is empty unless the folder is in a linked worktree, and add passes
    // over an empty name.
    auto [root, main] = findGitRepoRoots(base::Clean(t));
    add(root);
    add(main);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Climbs from the folder to the nearest one that holds a .git entry. A directory there means an
// ordinary checkout with no second root; anything else is read as the pointer file of a worktree.
// At the file system's root the parent equals the folder itself, which ends the loop with two
// empty names.
std::pair<std::string, std::string> findGitRepoRoots(std::string_view folder) {
  std::string cur = base::Clean(folder);
  for (;;) {
    const std::string git = base::Join(cur, ".git");
    struct stat st {};
    if (::lstat(git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {cur, ""};
      return {cur, parseWorktreeMainCheckout(cur, git)};
    }
    const std::string parent = base::Dir(cur);
    if (parent == cur) return {"", ""};
    cur = parent;
  }
}

// Follows the pointer of a linked worktree to its main checkout: "gitdir:
// /w/main/.git/worktrees/feat" gives /w/main. A relative path is resolved against the worktree's
// folder. The two name checks turn away other uses of a .git file, such as a submodule's
// .git/modules/x, with an empty result.
std::string parseWorktreeMainCheckout(std::string_view worktree_folder, std::string_view git_file) {
  std::string data, problem;
  if (readSmallRegularFile(std::string(git_file), 64 << 10, data, problem) != readOutcome::kOK) return {};
  const std::string_view t = base::TrimSpace(data);
  if (!t.starts_with("gitdir:")) return {};
  std::string gitdir(base::TrimSpace(t.substr(7)));
  if (gitdir.empty()) return {};
  if (!gitdir.starts_with("/")) gitdir = base::Join(worktree_folder, gitdir);
  gitdir = base::Clean(gitdir);
  const std::string worktrees = base::Dir(gitdir);
  const std::string dotgit = base::Dir(worktrees);
  if (base::Base(worktrees) == "worktrees" && base::Base(dotgit) == ".git") return base::Dir(dotgit);
  return {};
}

bool isGuardedTopLevelKey(std::string_view name) {
  const std::string k = base::ToLower(base::TrimSpace(name));
  return std::find(kGuardedTopLevelKeys.begin(), kGuardedTopLevelKeys.end(), k) != kGuardedTopLevelKeys.end();
}

bool isPlainTopLevelKey(std::string_view name) {
  return listed(kPlainTopLevelKeys, base::ToLower(base::TrimSpace(name)));
}

// PATH and its like must match whole, while the prefixes take in families such as LD_PRELOAD.
bool isStartupEnvKey(std::string_view name) {
  const std::string k = base::ToUpper(base::TrimSpace(name));
  return listed(kStartupEnvKeys, k) ||
         std::any_of(kStartupEnvPrefixes.begin(), kStartupEnvPrefixes.end(),
                     [&](std::string_view p) { return k.starts_with(p); });
}

bool isGuardedEnvKey(std::string_view name) {
  const std::string k = base::ToUpper(base::TrimSpace(name));
  if (std::find(kGuardedEnvExactKeys.begin(), kGuardedEnvExactKeys.end(), k) != kGuardedEnvExactKeys.end()) {
    return true;
  }
  // Catches base URL variables of this family that the exact table does not list.
  if (k.starts_with("ANTHROPIC_") && k.ends_with("_BASE_URL")) return true;
  return std::any_of(kGuardedEnvPrefixes.begin(), kGuardedEnvPrefixes.end(),
                     [&](std::string_view p) { return k.starts_with(p); });
}

// Gives the first problem found, or nothing when the file is missing, blank or acceptable. The
// order of the steps decides which problem the user reads: top-level names, then "permissions",
// then "env".
std::optional<base::Error> checkProjectSettingsFile(const std::string& path) {
  std::string data, problem;
  switch (readSmallRegularFile(path, kMaxProjectSettingsFile, data, problem)) {
    case readOutcome::kMissing:
      return std::nullopt;
    case readOutcome::kFailed:
      return newGuardError(path, "", problem);
    case readOutcome::kOK:
      break;
  }
  if (base::TrimSpace(data).empty()) return std::nullopt;
  auto members = objectMembers(data);
  if (!members) return newGuardError(path, "", "not a valid JSON object");
  // A pass of its own, so that a forbidden key is named before one that is merely unknown. With
  // "Hooks" and "apiKeyHelper" in the file, the sort puts "Hooks" first, yet the error names
  // "apiKeyHelper".
  for (const auto& [key, raw] : *members) {
    if (isGuardedTopLevelKey(key)) return newGuardError(path, key, "");
  }
  // Here the list says what is allowed, so "hooks", a misspelled name or a setting added to the
  // agent later blocks until it is listed.
  for (const auto& [key, raw] : *members) {
    if (!isPlainTopLevelKey(key)) return newGuardError(path, key, std::string(kNotPlainKey));
  }
  // The members of each object member named `field` in any case (absent, empty or null: none),
  // handed to check; the first error it finds, or a member that is no object, is the answer.
  auto each_object = [&](std::string_view field, const auto& check) -> std::optional<base::Error> {
    // Goes on after a match, so that both "env" and "ENV" in one file are checked.
    for (const auto& [key, raw] : *members) {
      if (!base::EqualFold(key, field)) continue;
      const std::string_view v = base::TrimSpace(raw);
      if (v.empty() || v == "null") continue;
      auto inner = objectMembers(v);
      if (!inner) return newGuardError(path, "", std::string(field) + " field is not a valid JSON object");
      if (auto err = check(*inner)) return err;
    }
    return std::nullopt;
  };
  if (auto err = each_object("permissions", [&](const auto& perms) -> std::optional<base::Error> {
        for (const auto& [name, value] : perms) {
          // "allow" is not in the list and blocks. "defaultMode" passes with "plan" but not with
          // "acceptEdits", the only place where a value counts.
          const std::string k = base::ToLower(base::TrimSpace(name));
          const bool plain = listed(kPlainPermissionKeys, k) &&
                             (k != "defaultmode" || listed(kPlainPermissionModes, base::TrimSpace(value)));
          if (!plain) return newGuardError(path, "permissions." + name, std::string(kNotPlainKey));
        }
        return std::nullopt;
      })) {
    return err;
  }
  return each_object("env", [&](const auto& env) -> std::optional<base::Error> {
    // Only the name decides, so a forbidden variable blocks even with an empty value. Endpoint and
    // credential names are looked for first, before those that run code at start.
    for (const auto& [name, value] : env) {
      if (isGuardedEnvKey(name)) return newGuardError(path, "env." + name, "");
    }
    for (const auto& [name, value] : env) {
      if (isStartupEnvKey(name)) return newGuardError(path, "env." + name, std::string(kStartupKey));
    }
    return std::nullopt;
  });
}

std::optional<base::Error> CheckProjectSettings(const std::vector<std::string>& folders) {
  for (const std::string& f : projectSettingsFiles(folders)) {
    if (auto err = checkProjectSettingsFile(f)) return err;
  }
  return std::nullopt;
}

// Blocks the calling thread until SleepFor reports the end or a changed file fails its check; the
// handler is then called once and the watch is over. The list of files is fixed at the start, but
// it includes files that do not exist yet, so one created later is noticed.
void WatchProjectSettings(const base::Context& ctx, std::chrono::nanoseconds interval,
                          const std::function<void(const base::Error&)>& handler,
                          const std::vector<std::string>& folders) {
  // A zero or negative interval would make the loop spin, so it becomes two seconds.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(2);
  const std::vector<std::string> files = projectSettingsFiles(folders);
  std::vector<fileSig> sigs;
  sigs.reserve(files.size());
  // The state at the start is the base for comparison: a file already there is not checked until
  // its signature changes.
  for (const std::string& f : files) sigs.push_back(sigOf(f));
  while (!ctx.SleepFor(interval)) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      fileSig now = sigOf(files[i]);
      if (now == sigs[i]) continue;
      // Stored before the check, so a change that passes is examined once and not again in each
      // round. A deleted file also counts as a change, but its check finds nothing and the watch
      // goes on.
      sigs[i] = std::move(now);
      if (auto err = checkProjectSettingsFile(files[i])) {
        if (handler) handler(*err);
        return;
      }
    }
  }
}

}  // namespace molvek::extagent
