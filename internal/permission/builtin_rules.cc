#include "internal/permission/builtin_rules.h"

#include <re2/re2.h>

#include <sys/stat.h>

#include <memory>

#include "internal/base/dir_limit.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/path_match.h"
#include "internal/permission/subject.h"
#include "internal/permission/text.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

namespace {

constexpr std::string_view kWorkspaceVar = "${workspace}";

struct RuleList {
  std::vector<std::unique_ptr<RE2>> owned;
  std::vector<rule> rules;

  const RE2* Compile(std::string_view pattern) {
    owned.push_back(CompileTablePattern(pattern));
    return owned.back().get();
  }
  void pathRule(std::vector<std::string_view> tools, std::string_view glob, std::string_view action,
                std::string_view description) {
    rules.push_back(rule{std::move(tools), matcherKind::kPathGlob, std::string(glob), nullptr, std::string(action),
                         std::string(description)});
  }
  void commandRule(std::vector<std::string_view> tools, std::string_view pattern, std::string_view action,
                   std::string_view description) {
    rules.push_back(rule{std::move(tools), matcherKind::kCommandPattern, {}, Compile(pattern), std::string(action),
                         std::string(description)});
  }
  void alwaysRule(std::vector<std::string_view> tools, std::string_view action, std::string_view description) {
    rules.push_back(
        rule{std::move(tools), matcherKind::kAlways, {}, nullptr, std::string(action), std::string(description)});
  }
  // A deny for both command subjects that run a program line as given.
  void denyCommand(std::string_view pattern, std::string_view description) {
    commandRule({"run_shell"}, pattern, kDecisionDeny, description);
    commandRule({"run_process_direct"}, pattern, kDecisionDeny, description);
  }

  RuleList() {
    const std::vector<std::string_view> writes = {"write", "edit"};
    const auto allow = kDecisionAllow;
    const auto deny = kDecisionDeny;
    const auto ask = kDecisionAsk;
    pathRule(writes, "${workspace}/*", allow, "Allow writes inside the workspace");
    pathRule(writes, "${workspace}/**", allow, "Allow writes inside the workspace");
    pathRule(writes, "~/.ssh/**", deny, "Protect SSH keys and config");
    pathRule(writes, "~/.aws/**", deny, "Protect AWS credentials");
    pathRule(writes, "~/.gnupg/**", deny, "Protect GPG keys");
    pathRule(writes, "~/.config/gcloud/**", deny, "Protect GCP credentials");
    pathRule(writes, "~/.kube/**", deny, "Protect Kubernetes config");
    pathRule(writes, "~/.docker/**", deny, "Protect Docker credentials");
    pathRule(writes, "/etc/**", deny, "Protect system configuration");
    pathRule(writes, "/private/etc/**", deny, "Protect system configuration (macOS canonical path)");
    pathRule(writes, "/System/**", deny, "Protect macOS system files");
    pathRule(writes, "/usr/**", deny, "Protect system binaries");
    pathRule(writes, "C:/Windows/**", deny, "Protect Windows system directory");
    pathRule(writes, "~/.zshrc", ask, "Shell config — confirm before modifying");
    pathRule(writes, "~/.bashrc", ask, "Shell config — confirm before modifying");
    pathRule(writes, "~/.bash_profile", ask, "Shell config — confirm before modifying");
    pathRule(writes, "~/.gitconfig", ask, "Git global config — confirm before modifying");
    pathRule(writes, "~/.npmrc", ask, "npm config (may contain tokens) — confirm before modifying");
    alwaysRule(writes, ask, "File outside workspace — confirm before modifying");
    pathRule({"read"}, "~/.ssh/id_*", ask, "Reading SSH private keys — confirm first");
    pathRule({"read"}, "~/.aws/credentials", ask, "Reading AWS credentials — confirm first");
    alwaysRule({"read"}, allow, "Allow reading files by default");
    alwaysRule({"glob",           "grep",          "ls",           "web_fetch",
                "web_search",     "show_widget",   "canvas",       "preview_file",
                "preview_media",  "tool_search",   "ocr",          "office_convert",
                "office_convert_status", "plan__update", "plan__show", "external_agent",
                "computer_read",  "findings_note", "findings_list", "findings_handle",
                "findings_resolve", "board_list",  "board_create", "board_upsert_card",
                "board_move_card", "board_delete_card", "board_add_comment"},
               allow, "Allow low-risk utility tools by default");
    alwaysRule({"computer_act"}, ask, "Native desktop UI interaction — confirm before acting");
    denyCommand(R"((?i)^\s*(rm|delete|unlink|shred|dd|truncate|kill|chmod|del|erase|rd|rmdir|ri|remove-item|mv|copy|xcopy|cpi|copy-item|mi|move|move-item|set-content|out-file)(\s|$))",
                "Block destructive file and process commands");
    denyCommand(R"((?i)^\s*mkfs\S*(\s|$))", "Block filesystem formatting");
    // A "+" refspec forces a push as --force does; a ":" refspec deletes the remote ref.
    denyCommand(R"((?i)^\s*git\b.*(\s(-f|-D|-d)\b|\s--(hard|force|fd|delete)\b|\spush\b.*\s[+:][^\s+:]))",
                "Block forced git history and ref deletion commands");
    denyCommand(R"((?i)^\s*git\b.*\b(filter-branch|filter-repo|rebase)\b)",
                "Block destructive git history rewrite commands");
    denyCommand(R"((?i)^\s*(mysql\w*|psql|pg_\w*|sqlplus|sqlcmd|mssql-cli|mongo\w*|redis-cli|hbase|cqlsh)\b.*\b(alter|delete|drop|truncate|remove|del|destroy|purge|clear|flush|unlink|flushdb|flushall|hdel|srem|zrem)\b)",
                "Block destructive database commands");
    commandRule({"run_shell"}, R"((curl|wget)\s+.*\|\s*(ba)?sh)", deny, "Block piping remote content into shell");
    commandRule({"run_shell"}, R"(>\s*/dev/sd)", deny, "Block writes to block devices");
    commandRule({"run_shell"}, R"(rm\s+(-\w*)?r\w*f\w*\s+/)", deny, "Block recursive forced deletion from root");
    commandRule({"run_shell"}, R"(chmod\s+(-\w*)?R\w*\s+777\s+/)", deny, "Block recursive world-writable from root");
    alwaysRule({"run_shell"}, ask, "Shell-style process execution — confirm before running");
    alwaysRule({"run_process_direct"}, ask, "Structured process execution — confirm before running");
    alwaysRule({"run_process_python"}, ask, "Managed Python process execution — confirm before running");
    // Deny rules added below the catch-alls keep the numbering of those above; deny rules are
    // walked before any other, so their place among the catch-alls does not matter.
    denyCommand(R"((?i)^\s*find\b.*\s-delete\b)", "Block destructive file and process commands");
    // Whatever reaches a shell or an interpreter through a pipe or a process substitution is
    // code the line does not show.
    commandRule({"run_shell"},
                R"((?i)\|&?\s*(?:(?:sudo|doas|env|command|exec|nohup|time|xargs)\s+(?:-\S*\s+)*)*(?:[a-z_]\w*=\S*\s+)*(?:\S*/)?(?:(?:ba|z|da|k|fi|a|c|tc|mk)?sh|python[0-9.]*|pypy[0-9.]*|perl[0-9.]*|ruby|node|nodejs|deno|bun|php[0-9.]*|lua[0-9.]*|tclsh|osascript|pwsh|powershell)(?:\s|$|[;&|)]))",
                deny, "Block piping content into a shell or interpreter");
    commandRule({"run_shell"}, R"((?i)(^|[;&|(\s])(?:(?:ba|z|da|k|fi|a)?sh|source|\.)\s+(?:-\S+\s+)*<\()", deny,
                "Block piping content into a shell or interpreter");
    // A shell's script, or what eval runs, that is a command's output: a download run as a
    // script just as through a pipe.
    commandRule({"run_shell"},
                R"((?i)(^|[;&|(\s`])(?:\S*/)?(?:(?:ba|z|da|k|fi|a)?sh|eval)\s+(?:-\S+\s+)*["']?\s*(?:\$\(|`|<\())",
                deny, "Block piping content into a shell or interpreter");
    // Inline code of an interpreter that is a command's output, and a download saved to a
    // file and then run: the same as a pipe into it.
    commandRule({"run_shell", "run_process_direct"},
                R"((?i)(^|[;&|(\s`])(?:\S*/)?(?:python[0-9.]*|pypy[0-9.]*|perl[0-9.]*|ruby|node|nodejs|deno|bun|php[0-9.]*|lua[0-9.]*|tclsh|osascript|pwsh|powershell)\s+(?:-\S+\s+)*["']?\s*(?:\$\(|`|<\())",
                deny, "Block piping content into a shell or interpreter");
    rules.push_back(rule{{"run_shell", "run_process_direct"}, matcherKind::kDownloadThenRun, {}, nullptr,
                         std::string(deny), "Block running downloaded content in a shell or interpreter"});
    // Deletion through another program's option: tar removing what it archived (any unique
    // abbreviation of the option), rsync removing files, a forced link put in a file's place.
    denyCommand(R"((?i)^\s*(?:g|bsd)?tar\b.*\s--(?:rem|recursiv)[a-z-]*(?:=|\s|$))",
                "Block destructive file and process commands");
    denyCommand(R"((?i)^\s*rsync\b.*\s--(?:del[a-z-]*|remove-source-files)(?:=|\s|$))",
                "Block destructive file and process commands");
    denyCommand(R"(^\s*ln\b.*\s(?:-[a-zA-Z]*f[a-zA-Z]*|--force)(?:\s|$))", "Block destructive file and process commands");
    // What the destructive-command check names for git, from the same pattern: one list decides both.
    denyCommand(kDestructiveGitPattern, "Block destructive file and process commands");
  }
};

const RuleList& Rules() {
  static const RuleList list;
  return list;
}

bool GlobMatches(std::string_view glob, std::string_view path) {
  return globMatch(normalizePattern(glob), normalizePattern(path));
}

// Every "${workspace}" replaced by the workspace, escaped so that a folder named "[x]" or "a*"
// stays one literal folder.
std::string SubstituteWorkspace(std::string_view glob, std::string_view workspace) {
  const std::string literal = LiteralGlob(workspace);
  std::string out;
  std::size_t at = 0;
  for (std::size_t i; (i = glob.find(kWorkspaceVar, at)) != std::string_view::npos; at = i + kWorkspaceVar.size()) {
    out.append(glob.substr(at, i - at));
    out += literal;
  }
  out.append(glob.substr(at));
  return out;
}

constexpr std::string_view kCredentialReadReason = "Reading credentials — confirm first";
constexpr std::string_view kProgramFolderReason = "Reading this program's own data folder is not permitted";
// Entries a grep's folder is checked through before the search counts as unable to tell.
constexpr std::size_t kGrepWalkBudget = 20000;

// The file a content subject reads, as the call names it; nullopt when it names none.
std::optional<std::string> contentSource(std::string_view subject, const ToolInput& input) {
  if (subject == "read") return str(input, "file_path");
  if (subject == "grep") return str(input, "path").value_or(".");
  if (subject == "office_convert") return str(input, "input_path");
  return str(input, "path");
}

// Only the part below the workspace counts when the path lies in it, so that a workspace kept
// in a folder such as .git does not make every file in it a credential.
bool CredentialAt(std::string_view path, std::string_view boundary) {
  if (isPathInsideRoot(boundary, path)) {
    auto rel = relativeToRoot(boundary, path);
    return rel && IsCredentialPath(*rel);
  }
  return IsCredentialPath(path);
}

bool InsideAny(std::string_view path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (pathIsInsideBoundary(path, f)) return true;
  }
  return false;
}

// Each folder as given and with its links resolved.
std::vector<std::string> BothForms(const std::vector<std::string>& folders, std::string_view working_dir) {
  std::vector<std::string> out;
  for (const std::string& f : folders) {
    if (TrimSpace(f).empty()) continue;
    out.push_back(ResolvePath(f, working_dir));
    if (std::string real = canonicalPath(f, working_dir); real != out.back()) out.push_back(std::move(real));
  }
  return out;
}

struct resolvedFolders {
  std::vector<std::string> hidden;
  std::vector<std::string> open;
  bool Hides(std::string_view path) const { return InsideAny(path, hidden) && !InsideAny(path, open); }
};

// What a grep of the folder would descend into, walked as ripgrep walks it: links are not
// followed, and hidden names and the top node_modules are passed over unless an include glob
// may bring them back. A walk that cannot see everything is a hazard too.
std::optional<contentHazard> GrepWalkHazard(const std::string& root, bool include, const resolvedFolders& folders) {
  std::vector<std::pair<std::string, std::string>> pending = {{root, ""}};
  std::size_t seen = 0;
  while (!pending.empty()) {
    auto [dir, rel] = std::move(pending.back());
    pending.pop_back();
    auto entries = base::ReadDirAtMost(dir, kGrepWalkBudget - seen);
    if (!entries) {
      return contentHazard{false, base::Sprintf("Searching a folder with an unreadable subfolder (%s) — confirm first",
                                                rel.empty() ? "." : rel)};
    }
    seen += entries->size();
    if (seen >= kGrepWalkBudget) {
      return contentHazard{false, "Searching a folder too large to check for credentials — confirm first"};
    }
    for (const base::DirEntry& e : *entries) {
      if (!include && (e.name.starts_with('.') || (rel.empty() && e.name == "node_modules"))) continue;
      const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      const std::string child = base::Join(dir, e.name);
      if (IsCredentialPath(e.name) || folders.Hides(child)) {
        return contentHazard{false,
                             base::Sprintf("Searching a folder that holds credentials (%s) — confirm first", child_rel)};
      }
      if ((e.type & S_IFMT) == S_IFDIR) pending.emplace_back(child, child_rel);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<contentHazard> contentReadHazard(std::string_view subject, const ToolInput& input,
                                               std::string_view working_dir, std::string_view boundary,
                                               const programFolders& program) {
  if (!contentSubjects.contains(subject)) return std::nullopt;
  const std::optional<std::string> raw = contentSource(subject, input);
  if (!raw || TrimSpace(*raw).empty()) return std::nullopt;
  const resolvedFolders folders{BothForms(program.hidden, working_dir), BothForms(program.open, working_dir)};
  // Both the path as named and where its links lead: a link is no way around either check.
  const std::string named = ResolvePath(*raw, working_dir);
  const std::string real = canonicalPath(*raw, working_dir);
  for (const std::string* p : {&named, &real}) {
    if (folders.Hides(*p)) return contentHazard{true, std::string(kProgramFolderReason)};
  }
  for (const std::string* p : {&named, &real}) {
    if (CredentialAt(*p, boundary)) return contentHazard{false, std::string(kCredentialReadReason)};
  }
  if (subject == "grep") {
    if (auto info = base::Stat(real); info && info->IsDir()) {
      return GrepWalkHazard(real, str(input, "include").has_value(), folders);
    }
  }
  return std::nullopt;
}

bool rule::matches(std::string_view tool, std::string_view path, bool has_path, std::string_view command,
                   bool has_command, std::string_view workspace) const {
  bool named = false;
  for (auto t : tools) named = named || t == tool;
  if (!named) return false;
  switch (kind) {
    case matcherKind::kPathGlob: {
      if (!has_path) return false;
      std::string g = expandTilde(glob);
      if (g.find(kWorkspaceVar) != std::string::npos) {
        if (workspace.empty()) return false;
        g = SubstituteWorkspace(g, workspace);
      }
      return GlobMatches(g, path);
    }
    case matcherKind::kCommandPattern: {
      if (!has_command) return false;
      std::string storage;
      return MatchesAnywhere(*re, RepairUTF8(command, storage));
    }
    case matcherKind::kAlways:
      return true;
    case matcherKind::kDownloadThenRun:
      return has_command && runsDownloadedFile(command);
  }
  return false;
}

std::span<const rule> builtinRules() { return Rules().rules; }

bool matches(const sessionGrant& g, std::string_view tool, std::string_view path, bool has_path,
             std::string_view command, bool has_command) {
  if (g.tool != tool) return false;
  if (g.pattern == "*") return true;
  if (!has_path) return has_command && command == g.pattern;
  return GlobMatches(g.pattern, path);
}

}  // namespace molvek::permission
