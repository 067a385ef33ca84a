#include "internal/permission/builtin_rules.h"

#include <re2/re2.h>

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/file_confined.h"
#include "internal/commandline/reader.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/task_group.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/path_match.h"
#include "internal/permission/subject.h"
#include "internal/permission/text.h"
#include "internal/permission/vocabulary.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/files/system_places.h"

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
    // git's forms that remove work, as the program table reads git (through its own options):
    // the destructive-command check asks the same reader.
    for (std::string_view subject : {"run_shell", "run_process_direct"}) {
      rules.push_back(rule{{subject}, matcherKind::kRemovesGitWork, {}, nullptr, std::string(kDecisionDeny),
                           "Block destructive file and process commands"});
    }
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
constexpr std::string_view kCredentialListReason = "Listing a folder that holds credentials — confirm first";
constexpr std::string_view kProgramFolderReason = "Reading this program's own data folder is not permitted";
constexpr std::string_view kProgramFolderWriteReason = "Writing this program's own data folder is not permitted";
// Outside the run's folders the model reads unasked only what a sandboxed command sees there:
// the home's ordinary rows and what the system's table shows (tools::SystemShows).
constexpr std::string_view kOutsideViewReason =
    "Reading a place that sandboxed commands do not see — confirm first";
constexpr std::string_view kSecondNameReason =
    "Reading a file that has another name, which may be a credential kept elsewhere — confirm first";

// Anywhere: a folder of one of these names is a copy of a credential store.
constexpr auto kCredentialFolderNames = MakeWordSet(".ssh", ".gnupg", ".aws", ".azure", ".password-store");
// Anywhere: files that are credentials by their name alone.
constexpr auto kCredentialFileNames =
    MakeWordSet(".netrc", ".git-credentials", ".pgpass", ".pypirc", ".vault-token", ".envrc", "rclone.conf",
                ".htpasswd", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk");
// The committed templates of a .env file: they hold names and examples, not the values.
constexpr auto kEnvTemplates = MakeWordSet(".env.example", ".env.sample", ".env.template");
// Files of a repository's git settings, which may name a remote with a token or carry a header.
constexpr auto kGitConfigNames = MakeWordSet("config", "config.worktree");

// A data file named for credentials or secrets (secrets.yaml, config/credentials.json), not a
// source file about them (credentials.ts).
const RE2& SecretDataName() {
  static const std::unique_ptr<RE2> re = CompileTablePattern(
      R"((?i)^(?:credentials?|secrets?)(?:\.(?:json|ya?ml|toml|ini|env|txt|xml|conf|cfg|properties))?$)");
  return *re;
}

// Files that are credentials by their name alone, whatever their folder: the AWS console's key
// downloads, password databases, Kerberos ticket caches.
const RE2& CredentialFileName() {
  static const std::unique_ptr<RE2> re = CompileTablePattern(
      R"((?i)^(?:rootkey\.csv|.+_accesskeys\.csv|credentials\.csv|.+\.kdbx?|.+\.psafe3|krb5cc.*)$)");
  return *re;
}

// SecretDataName and CredentialFileName of a name of ASCII bytes other than a line feed (lower:
// the name in lower case), read off its bytes: the judge of a listing asks it of every file.
bool NamedByTableAscii(std::string_view lower) {
  for (std::string_view word : {"credentials", "credential", "secrets", "secret"}) {
    if (!lower.starts_with(word)) continue;
    std::string_view rest = lower.substr(word.size());
    if (rest.empty()) return true;
    if (!rest.starts_with('.')) continue;
    rest.remove_prefix(1);
    for (std::string_view ext : {"json", "yaml", "yml", "toml", "ini", "env", "txt", "xml", "conf", "cfg", "properties"}) {
      if (rest == ext) return true;
    }
  }
  // What ".+" asks: at least one byte before the ending.
  const auto ends = [&](std::string_view end) { return lower.size() > end.size() && lower.ends_with(end); };
  return lower == "rootkey.csv" || lower == "credentials.csv" || ends("_accesskeys.csv") || ends(".kdb") ||
         ends(".kdbx") || ends(".psafe3") || lower.starts_with("krb5cc");
}

// Whether name is one segment of a clean path, all ASCII.
bool PlainAsciiSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '/'; });
}

// Whether the name's table patterns can be read off its bytes (NamedByTableAscii).
bool PlainAsciiName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\n'; });
}

bool EnvFileName(std::string_view lower) {
  return (lower == ".env" || lower.starts_with(".env.")) && !kEnvTemplates.contains(lower);
}

// The path's segments, as splitPathSegments splits them, one at a time (a listing's judge asks
// this of every file, where a vector of them was made each time).
class pathSegments {
 public:
  explicit pathSegments(std::string_view path) : rest_(path) { Skip(); }
  bool Done() const { return rest_.empty(); }
  // The next segment, and whether it is the last.
  std::string_view Next(bool* last) {
    const std::size_t end = rest_.find_first_of("/\\");
    const std::string_view seg = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    Skip();
    *last = rest_.empty();
    return seg;
  }

 private:
  void Skip() {
    while (!rest_.empty() && (rest_.front() == '/' || rest_.front() == '\\')) rest_.remove_prefix(1);
  }
  std::string_view rest_;
};

bool NamedCredential(std::string_view rel) {
  for (pathSegments segs(rel); !segs.Done();) {
    bool last = false;
    const std::string_view seg = segs.Next(&last);
    const std::string name = ToLower(seg);
    if (kCredentialFolderNames.contains(name)) return true;
    if (!last) continue;
    if (kCredentialFileNames.contains(name) || EnvFileName(name)) return true;
    if (PlainAsciiName(seg) ? NamedByTableAscii(name)
                            : MatchesAnywhere(SecretDataName(), seg) || MatchesAnywhere(CredentialFileName(), seg)) {
      return true;
    }
  }
  return false;
}

// Outside the run's folders: any name that looks like a credential's, a template excepted.
bool NamedCredentialOutside(std::string_view path) {
  const std::size_t cut = path.find_last_of('/');
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (kEnvTemplates.contains(ToLower(last))) return IsCredentialPath(path.substr(0, cut == std::string_view::npos ? 0 : cut));
  return IsCredentialPath(path) || NamedCredential(last);
}

// What is known of the file itself: its type and links, and whether what it holds has a
// credential's shape (read once, when asked).
class fileFacts {
 public:
  // folder_fd and name: where the file is opened when fd is -1 (-1: by path).
  // seen: shown the bytes of a file opened here when they are read whole (held()).
  fileFacts(std::string_view path, int fd, const struct stat* known = nullptr, int folder_fd = -1,
            std::string_view name = {}, const tools::WholeFileSeen* seen = nullptr)
      : path_(path), fd_(fd), folder_fd_(folder_fd), name_(name), seen_(seen), known_(known != nullptr) {
    if (known != nullptr) st_ = *known;
    const bool ok =
        known != nullptr || (fd >= 0 ? ::fstat(fd, &st_) == 0 : ::stat(std::string(path_).c_str(), &st_) == 0);
    regular_ = ok && S_ISREG(st_.st_mode);
    links_ = ok ? st_.st_nlink : 0;
    stated_ = ok && fd >= 0;
  }
  bool regular() const { return regular_; }
  bool secondName() const { return regular_ && links_ > 1; }
  // Whether the file is a pnpm store's file linked into the project below root.
  bool storeLink(std::string_view root) const {
    auto rel = relativeToRoot(root, path_);
    if (!rel) return false;
    if (fd_ >= 0) return tools::PackageStoreLink(root, *rel, fd_);
    const base::File file = openFile();
    return file.Fd() >= 0 && tools::PackageStoreLink(root, *rel, file.Fd());
  }
  bool shaped() {
    if (!regular_) return false;
    if (!shaped_) {
      if (fd_ >= 0) {
        shaped_ = tools::FileHasCredentialShape(fd_);
      } else {
        // Without following a final link; what cannot be opened is not read either.
        const base::File file = openFile();
        shaped_ = file.Fd() >= 0 && tools::FileHasCredentialShape(file.Fd());
      }
    }
    return *shaped_;
  }
  // Whether what it holds is a credential wherever it lies (a private key block, a kubeconfig's
  // key or token).
  bool held() const {
    if (!regular_) return false;
    if (fd_ >= 0) return stated_ ? tools::FileHoldsCredential(fd_, st_, seen_) : tools::FileHoldsCredential(fd_);
    // A status read without following the name's link is the one the file opened below would
    // have: a file read since it last changed is not opened again.
    if (known_) {
      if (const std::optional<bool> remembered = tools::RememberedCredential(st_)) return *remembered;
    }
    const base::File file = openFile();
    if (file.Fd() < 0) return false;
    return seen_ != nullptr ? tools::FileHoldsCredential(file.Fd(), *seen_) : tools::FileHoldsCredential(file.Fd());
  }

 private:
  // The file opened to be read, without following a final link: beneath its folder when that is
  // held (no walk of the whole path), else by path; none when it cannot be opened.
  base::File openFile() const {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (folder_fd_ >= 0) {
      std::string name(name_);
      const int fd = ::openat(folder_fd_, name.c_str(), kFlags);
      return fd >= 0 ? base::File(fd, std::move(name)) : base::File();
    }
    auto file = base::File::Open(path_, kFlags);
    return file ? std::move(*file) : base::File();
  }

  std::string_view path_;  // the caller's, which outlives these facts
  int fd_;
  int folder_fd_;
  std::string_view name_;
  const tools::WholeFileSeen* seen_;
  // The file's status, as the caller knew it or as read here; stated_: read of fd_.
  struct stat st_ {};
  bool known_ = false;
  bool stated_ = false;
  bool regular_ = false;
  nlink_t links_ = 0;
  std::optional<bool> shaped_;
};

// A repository's settings (.git/config, a submodule's, a worktree's, a bare mirror's): judged by
// what they hold, a token in a URL or a header.
bool GitConfigWithToken(std::string_view path, fileFacts& facts) {
  // The last of two segments or more, as splitPathSegments splits them.
  constexpr std::string_view kSeparators = "/\\";
  const std::size_t end = path.find_last_not_of(kSeparators);
  if (end == std::string_view::npos) return false;
  path = path.substr(0, end + 1);
  const std::size_t cut = path.find_last_of(kSeparators);
  if (cut == std::string_view::npos || path.substr(0, cut).find_first_not_of(kSeparators) == std::string_view::npos) {
    return false;
  }
  if (!kGitConfigNames.contains(ToLower(path.substr(cut + 1)))) return false;
  return facts.shaped();
}

// Whether p is absolute and lexically clean (no "//", "/./" or "/../" in it, no "/." or "/.." at
// its end), and with ascii, all ASCII too: one pass over it, since the judge of a listing asks it
// of each file's path for every folder it holds the path against.
bool LexicallyClean(std::string_view p, bool ascii = false) {
  if (!p.starts_with('/')) return false;
  std::size_t seg = 1;  // where the segment being read starts
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size()) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (ascii && c >= 0x80) return false;
      if (c != '/') continue;
    }
    const std::string_view s = p.substr(seg, i - seg);
    // An empty segment only at the end ("/" itself, a trailing slash).
    if ((s.empty() && i < p.size()) || s == "." || s == "..") return false;
    seg = i + 1;
  }
  return true;
}

// The part of path below root, as relativeToRoot answers, read off the bytes when both are clean
// and path lies below root as written. known_clean: both are known to be clean.
base::Result<std::string> BelowRoot(std::string_view root, std::string_view path, bool known_clean = false) {
  const std::size_t cut = root == "/" ? 1 : root.size() + 1;
  if (path.size() > cut && path.starts_with(root) && path[cut - 1] == '/' &&
      (root == "/" || !root.ends_with('/')) && !path.ends_with('/') &&
      (known_clean || (LexicallyClean(root) && LexicallyClean(path)))) {
    return std::string(path.substr(cut));
  }
  return relativeToRoot(root, path);
}

// Of ASCII bytes: the letters folded here, not through the locale's table for each byte (a grep's
// judge asks it of each file's path for each folder it holds the path against).
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A path judged against many folders, whether it is clean and ASCII read once.
struct judgedPath {
  explicit judgedPath(std::string_view p) : path(p), clean_ascii(LexicallyClean(p, true)) {}
  judgedPath(std::string_view p, bool known_clean_ascii) : path(p), clean_ascii(known_clean_ascii) {}
  std::string_view path;
  bool clean_ascii;
};

// A folder without its trailing slash, as Within holds a path against it.
std::string_view WithoutTrailingSlash(std::string_view root) {
  if (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return root;
}

// Whether path is root or lies below it, as isPathInsideRoot answers: for clean ASCII paths the
// bytes decide, and the file system is asked only when their cases differ (a grep judges every
// file it lists with this). root_clean: whether root is clean ASCII, when known.
bool Within(std::string_view root, const judgedPath& judged, std::optional<bool> root_clean = std::nullopt) {
  const std::string_view path = judged.path;
  root = WithoutTrailingSlash(root);
  if (judged.clean_ascii && (root_clean ? *root_clean : LexicallyClean(root, true))) {
    if (root == "/") return true;
    if (path.size() < root.size() || (path.size() > root.size() && path[root.size()] != '/')) return false;
    const std::string_view head = path.substr(0, root.size());
    if (head == root) return true;
    if (!AsciiEqualFold(head, root)) return false;
  }
  return isPathInsideRoot(root, path);
}

bool Within(std::string_view root, std::string_view path) { return Within(root, judgedPath(path)); }

bool InsideAny(const judgedPath& path, const folderList& folders) {
  for (std::size_t i = 0; i < folders.paths.size(); ++i) {
    const std::string& f = folders.paths[i];
    if (path.path == f || Within(f, path, folders.clean[i] != 0)) return true;
  }
  return false;
}

bool InsideAny(std::string_view path, const folderList& folders) { return InsideAny(judgedPath(path), folders); }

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

// The file a content subject reads, or the folder a listing subject lists, as the call names it;
// nullopt when it names none.
std::optional<std::string> contentSource(std::string_view subject, const ToolInput& input,
                                         const std::optional<tools::GrepInput>& grep) {
  if (subject == "read") return str(input, "file_path");
  // A grep's folder and include as the tool reads them, from a cursor too.
  if (grep) return grep->Path && !TrimSpace(*grep->Path).empty() ? *grep->Path : std::string(".");
  if (listingSubjects.contains(subject)) {
    std::optional<std::string> p = str(input, "path");
    return p && !TrimSpace(*p).empty() ? p : std::optional<std::string>(".");
  }
  if (subject == "office_convert") return str(input, "input_path");
  return str(input, "path");
}

// What the judges of a grep's listing found: this program's data anywhere, else the credential
// that comes first in the listing's order.
struct listedFindings {
  std::mutex mu;
  std::atomic<bool> program{false};
  std::optional<std::string> first;
  std::vector<tools::GrepUnmatched> unmatched;  // the files read whole that cannot hold a match, placed as listed
  std::vector<std::string> too_large;           // the files too large to judge, which are not read
};


// Judges the names of a listing while it is made, a piece of it at a time on threads of their
// own, each name by its status read beneath the folder held open.
class listingJudges {
 public:
  // plain, fold: the search's pattern when plain (tools::GrepPlainPattern), for which the files
  // read whole are noted when they cannot hold a match.
  listingJudges(const std::string& root, int held_fd, const placeRule& rule, const std::optional<std::string>& plain,
                bool fold)
      : root_(root), held_fd_(held_fd), rule_(rule), plain_(plain), fold_(fold),
        start_ns_(tools::WallClockNs()), coarse_step_ns_(tools::CoarseClockStepNs()), pieces_(2 * Judges()) {
    for (std::size_t i = 0; i < Judges(); ++i) {
      judging_.Go([this] {
        while (auto p = pieces_.Recv(base::Background())) JudgePiece(*p);
      });
    }
  }
  listingJudges(const listingJudges&) = delete;
  listingJudges& operator=(const listingJudges&) = delete;
  ~listingJudges() { Finish(); }

  // Takes a listed name; false once this program's data was found: a question is not the last
  // word while that may still follow, since a yes would not let the search read it.
  bool Add(std::string_view name) {
    next_.names.append(name);
    next_.names.push_back('\0');
    if (++in_piece_ == kPieceNames) Send();
    return !found_.program.load(std::memory_order_relaxed);
  }

  // Judges what is left and waits for the judges.
  listedFindings& Finish() {
    if (!finished_) {
      finished_ = true;
      Send();
      pieces_.Close();
      judging_.Wait();
    }
    return found_;
  }

 private:
  static constexpr std::size_t kPieceNames = 2048;
  // As many as the cores the process may run on (one core gains nothing from more), at most 8.
  static std::size_t Judges() { return std::clamp<std::size_t>(base::UsableCores(), 1, 8); }

  // Names listed one after another: each ending in a NUL, the first at place first as listed.
  struct piece {
    std::string names;
    std::uint32_t first = 0;
  };

  void Send() {
    if (in_piece_ == 0) return;
    const std::uint32_t next_first = next_.first + static_cast<std::uint32_t>(in_piece_);
    (void)pieces_.Send(base::Background(), std::move(next_));
    next_ = piece{.first = next_first};
    in_piece_ = 0;
  }

  // The folder that holds a name is opened once for the names of it that follow one another (a
  // listing walks a folder at a time), and each name looked at beneath it, as the name's own
  // path beneath the held folder would lead.
  void JudgePiece(const piece& listed) {
    const std::string_view names = listed.names;
    std::uint32_t place = listed.first;
    std::string path = root_;
    if (!path.ends_with('/')) path.push_back('/');
    const std::size_t base_len = path.size();
    std::string_view folder_rel;
    base::File folder;
    folderPlace folder_place;
    // The file being judged, when its read found it whole and unable to hold the pattern; and
    // whether the judge read it whole (else its verdict was kept, or it is no small file).
    std::optional<tools::GrepFileStatus> clean;
    bool read_whole = false;
    std::vector<tools::GrepUnmatched> unmatched;
    const tools::WholeFileSeen seen = [&](const struct stat& read, std::string_view bytes) {
      read_whole = true;
      if (plain_ && tools::TimesSettled(read, start_ns_, coarse_step_ns_) &&
          !tools::GrepBytesMayHold(bytes, *plain_, fold_)) {
        clean = tools::GrepFileStatus::Of(read);
      }
    };
    // Whether the names are opened before their status is read: a file whose verdict is not
    // kept is opened to be read anyway, and its status is then read of what was opened. Set
    // while the files met lately were not kept (a first grep of a tree), so that a grep whose
    // verdicts are kept reads each name's status alone, as it did.
    bool open_first = false;
    for (std::string_view rest = names; !rest.empty() && !found_.program.load(std::memory_order_relaxed); ++place) {
      const std::size_t end = rest.find('\0');
      std::string_view rel = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      while (rel.starts_with("./")) rel.remove_prefix(2);
      path.resize(base_len);
      path.append(rel);
      struct stat st {};
      const std::size_t cut = rel.rfind('/');
      bool known = false;
      int at = held_fd_;
      std::string last;
      if (cut != std::string_view::npos && cut > 0 && cut + 1 < rel.size()) {
        if (folder.Fd() < 0 || rel.substr(0, cut) != folder_rel) {
          folder_rel = rel.substr(0, cut);
          const std::string name(folder_rel);
          const int fd = ::openat(held_fd_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          folder = fd >= 0 ? base::File(fd, name) : base::File();
        }
        last = rel.substr(cut + 1);
        at = folder.Fd();
      } else {
        last = rel.empty() ? std::string_view(".") : rel;
      }
      // What the file holds is read from the folder its status was read in, a name of one
      // segment; any other by its whole path.
      const bool one_segment = at >= 0 && !last.empty() && last.find('/') == std::string::npos;
      base::File opened;
      if (open_first && one_segment) {
        // Without following a final link, as the judge opens it (a link is judged by its status).
        const int fd = ::openat(at, last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
          opened = base::File(fd, std::string());
          if (::fstat(fd, &st) == 0) {
            known = true;
          } else {
            opened = base::File();
          }
        }
      }
      if (!opened.IsOpen()) {
        known = at >= 0 && ::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISREG(st.st_mode) && !tools::RememberedCredential(st)) open_first = true;
      }
      clean.reset();
      read_whole = false;
      const std::optional<contentHazard> h =
          JudgeListed(path, last, at, opened, known ? &st : nullptr, known && one_segment, seen, folder_place);
      // A file opened first whose verdict was kept: the next name's status is read alone.
      if (opened.IsOpen() && !read_whole) open_first = false;
      if (!h) {
        if (clean) unmatched.push_back({place, *clean});
        continue;
      }
      if (h->programFolder) {
        found_.program.store(true);
        return;
      }
      std::lock_guard lock(found_.mu);
      if (h->tooLarge) {
        found_.too_large.emplace_back(rel);
        continue;
      }
      if (!found_.first || tools::GrepListedBefore(rel, *found_.first)) found_.first = std::string(rel);
    }
    if (unmatched.empty()) return;
    std::lock_guard lock(found_.mu);
    found_.unmatched.insert(found_.unmatched.end(), unmatched.begin(), unmatched.end());
  }

  // The place of the folder of the files judged last, found again when the folder changes.
  struct folderPlace {
    bool known = false;
    std::string folder;
    std::optional<placeRule::filesPlace> place;  // when it decides alike for its files
  };

  // The file at path, last in the folder at, judged: opened, or its status known (beneath: read
  // in that folder), or by path.
  std::optional<contentHazard> JudgeListed(const std::string& path, const std::string& last, int at,
                                           const base::File& opened, const struct stat* known, bool beneath,
                                           const tools::WholeFileSeen& seen, folderPlace& cached) const {
    if (!opened.IsOpen() && !beneath) return rule_.judge(path, -1, known);
    const std::string_view dir = std::string_view(path).substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (!cached.known || dir != cached.folder) {
      cached.known = true;
      cached.folder.assign(dir);
      cached.place = rule_.placeOfFiles(cached.folder);
    }
    if (cached.place && PlainAsciiSegment(last)) {
      return rule_.judgeIn(*cached.place, path, last, opened.Fd(), known, at, &seen);
    }
    return opened.IsOpen() ? rule_.judge(path, opened.Fd(), known, &seen)
                           : rule_.judgeBeneath(path, at, last, known, &seen);
  }

  const std::string& root_;
  const int held_fd_;
  const placeRule& rule_;
  const std::optional<std::string>& plain_;
  const bool fold_;
  const std::int64_t start_ns_;  // when the judging began
  const std::int64_t coarse_step_ns_;
  listedFindings found_;
  piece next_;  // the piece being gathered
  std::size_t in_piece_ = 0;
  bool finished_ = false;
  base::Chan<piece> pieces_;
  base::TaskGroup judging_;  // last: its threads read the members above
};

// The listing the search will read, as it is made: given up once past its bound.
bool KeepListed(tools::GrepListing& listing, std::string_view name) {
  if (listing.names.size() + name.size() + 1 > tools::kGrepListingMax) {
    std::string().swap(listing.names);
    return false;
  }
  listing.names.append(name);
  listing.names.push_back('\0');
  return true;
}

// What a grep of the folder would read, as its search program lists it: each file judged, this
// program's data before any credential, a credential the first listed. A list that could not be
// made is a hazard too. The list goes to *listing when it is whole, sorted, for the search to
// read. The files are judged while they are listed (listingJudges).
std::optional<contentHazard> GrepListHazard(const std::string& root, const tools::GrepInput& grep,
                                            const placeRule& rule,
                                            std::shared_ptr<const tools::GrepListing>* listing_out) {
  const std::optional<std::string>& include = grep.Include;
  const contentHazard unlisted{false, "Searching a folder whose files could not be listed — confirm first"};
  const std::optional<std::string> rg = tools::FindBesideOrOnPath(tools::ExecutableDir(), "rg");
  if (!rg) return unlisted;
  // Listed through the folder held open, so that the list is of the folder its device and
  // inode name.
  auto held = base::File::Open(root, O_PATH | O_DIRECTORY);
  if (!held) return unlisted;
  struct stat held_st {};
  if (::fstat(held->Fd(), &held_st) != 0) return unlisted;
  auto listing = std::make_shared<tools::GrepListing>();
  listing->dev = held_st.st_dev;
  listing->ino = held_st.st_ino;
  listing->include = include;
  bool keep = listing_out != nullptr;
  if (keep) {
    listing->plain = tools::GrepPlainPattern(grep);
    listing->fold = grep.IgnoreCase;
  }
  listingJudges judges(root, held->Fd(), rule, listing->plain, listing->fold);
  const std::optional<std::string> failed = tools::ListGrepFiles(
      base::Background(), *rg, base::Sprintf("/proc/%d/fd/%d", static_cast<int>(::getpid()), held->Fd()), include,
      [&](std::string_view name) {
        keep = keep && KeepListed(*listing, name);
        return judges.Add(name);
      });
  // Sorted while the judges finish the names listed last.
  std::vector<std::uint32_t> sorted_at;
  if (keep && !failed) sorted_at = tools::SortGrepListing(listing->names);
  listedFindings& found = judges.Finish();
  if (found.program.load()) return contentHazard{true, std::string(kProgramFolderReason)};
  if (!found.first && !found.too_large.empty() && !(keep && !failed)) {
    // Only a listing handed to the search can leave them out.
    std::sort(found.too_large.begin(), found.too_large.end(), tools::GrepListedBefore);
    return contentHazard{false, base::Sprintf("Searching a folder that holds a file too large to judge for "
                                              "credentials (%s) — confirm first",
                                              found.too_large.front())};
  }
  if (keep && !failed) {
    tools::PlaceGrepNotes(*listing, sorted_at, std::move(found.unmatched), std::move(found.too_large));
    *listing_out = std::move(listing);
  }
  if (found.first) {
    return contentHazard{false,
                         base::Sprintf("Searching a folder that holds credentials (%s) — confirm first", *found.first)};
  }
  if (failed) return unlisted;
  return std::nullopt;
}

}  // namespace

folderList::folderList(std::vector<std::string> folders) : paths(std::move(folders)) {
  clean.reserve(paths.size());
  for (const std::string& f : paths) clean.push_back(LexicallyClean(WithoutTrailingSlash(f), true) ? 1 : 0);
}

placeRule::placeRule(std::vector<std::string> roots, const programFolders& folders, std::string_view working_dir)
    : roots_(std::move(roots)),
      hidden_(BothForms(folders.hidden, working_dir)),
      open_(BothForms(folders.open, working_dir)) {
  if (auto home = base::HomeDir()) {
    homes_ = BothForms({*home}, "/");
    aliases_ = tools::HomePlaceAliases(*home);
    std::vector<std::string> toolchains;
    for (const std::string& rel : tools::PathToolchainRows(*home)) toolchains.push_back(base::Join(*home, rel));
    toolchains_ = BothForms(toolchains, "/");
  }
  // The runtime folder holds sign-ins and sockets of the user's session (a container registry's
  // auth.json, keyrings): a private place, as the sandbox keeps it.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  runtime_ = BothForms({runtime != nullptr && *runtime != '\0' ? std::string(runtime)
                                                                 : "/run/user/" + std::to_string(::geteuid())},
                       "/");
}

bool placeRule::hides(std::string_view path) const { return InsideAny(path, hidden_) && !InsideAny(path, open_); }

bool placeRule::holds(std::string_view path) const { return InsideAny(path, hidden_); }

std::optional<std::string> programFolderWriteHazard(std::string_view subject, const ToolInput& input,
                                                    std::string_view working_dir, const programFolders& folders) {
  std::optional<std::string> raw;
  if (subject == "write" || subject == "edit") raw = str(input, "file_path");
  if (subject == "office_convert") raw = str(input, "output_path");
  if (!raw || TrimSpace(*raw).empty()) return std::nullopt;
  const placeRule rule({}, folders, working_dir);
  for (const std::string& p : {ResolvePath(*raw, working_dir), canonicalPath(*raw, working_dir)}) {
    if (rule.holds(p)) return std::string(kProgramFolderWriteReason);
  }
  return std::nullopt;
}

std::optional<contentHazard> placeRule::judge(std::string_view real, int fd, const struct stat* known,
                                              const tools::WholeFileSeen* seen) const {
  return judgeAt(real, fd, known, -1, {}, seen);
}

std::optional<contentHazard> placeRule::judgeBeneath(std::string_view real, int folder_fd, std::string_view name,
                                                     const struct stat* known,
                                                     const tools::WholeFileSeen* seen) const {
  return judgeAt(real, -1, known, folder_fd, name, seen);
}

std::optional<contentHazard> placeRule::judgePlace(std::string_view real, placeFacts& place_facts) const {
  // Whether the path is clean is read once for all the folders it is held against.
  const judgedPath judged(real);
  place_facts.clean_ascii = judged.clean_ascii;
  if (InsideAny(judged, hidden_) && !InsideAny(judged, open_)) {
    return contentHazard{true, std::string(kProgramFolderReason)};
  }
  // Made only when it answers: most files judged are not credentials.
  const auto credential = [] { return contentHazard{false, std::string(kCredentialReadReason)}; };
  const std::string* root = nullptr;
  for (std::size_t i = 0; i < roots_.paths.size(); ++i) {
    const std::string& r = roots_.paths[i];
    if (!r.empty() && Within(r, judged, roots_.clean[i] != 0)) {
      root = &r;
      place_facts.root_clean_ascii = roots_.clean[i] != 0;
      break;
    }
  }
  place_facts.root = root;
  for (std::size_t i = 0; i < homes_.paths.size(); ++i) {
    const std::string& home = homes_.paths[i];
    if (!Within(home, judged, homes_.clean[i] != 0)) continue;
    auto rel = BelowRoot(home, real);
    if (!rel) continue;
    tools::homePlace place = tools::HomePlaceOf(*rel);
    // A toolchain the user's PATH names is shown as an ordinary row is.
    if ((place == tools::homePlace::kPrivate || place == tools::homePlace::kUnlisted) && !toolchains_.empty() &&
        InsideAny(judged, toolchains_)) {
      place = tools::homePlace::kOrdinary;
    }
    if (place == tools::homePlace::kCredentialStore) return credential();
    if (place == tools::homePlace::kOrdinary) {
      place_facts.ordinary_row = true;
      place_facts.settings_file = place_facts.settings_file || tools::IsHomeRowPlace(*rel);
    }
    // A private place asks unless the run works in a folder inside it: a run of the home folder
    // itself does not make the home's own settings and histories its files.
    if (place == tools::homePlace::kPrivate &&
        (root == nullptr || !isPathInsideRoot(home, *root) || pathIsInsideBoundary(home, *root))) {
      return credential();
    }
  }
  // A private place or a store the home table names, reached through a link (~/.kube kept with
  // the dotfiles): judged as that place wherever the link leads.
  std::string alias_target;
  place_facts.alias_through = tools::HomePlaceThroughAlias(aliases_, real, &alias_target);
  if (const std::optional<tools::homePlace>& through = place_facts.alias_through) {
    if (*through == tools::homePlace::kCredentialStore) return credential();
    if (*through == tools::homePlace::kPrivate && (root == nullptr || !Within(alias_target, *root))) {
      return credential();
    }
  }
  for (std::size_t i = 0; i < runtime_.paths.size(); ++i) {
    const std::string& runtime = runtime_.paths[i];
    if (Within(runtime, judged, runtime_.clean[i] != 0) && (root == nullptr || !Within(runtime, *root))) {
      return credential();
    }
  }
  return std::nullopt;
}

bool placeRule::hidesByName(std::string_view real, int folder_fd, std::string_view name,
                            std::string_view shown) const {
  placeFacts place;
  if (judgePlace(real, place)) return true;
  const std::string top = place.root != nullptr ? *place.root : std::string(shown);
  if (!top.empty() && Within(top, real)) {
    auto rel = BelowRoot(top, real);
    if (rel && NamedCredential(*rel)) return true;
  } else if (NamedCredentialOutside(real)) {
    return true;
  }
  // The home view shows a settings file of its table only while it holds nothing of a
  // credential's shape: the same file met in the run's folders is hidden then too.
  if (!place.settings_file) return false;
  fileFacts facts(real, -1, nullptr, folder_fd, name);
  return facts.shaped();
}

std::optional<placeRule::plainFolder> placeRule::plainFolderOf(std::string_view folder, std::string_view shown) const {
  if (!LexicallyClean(folder)) return std::nullopt;
  // A place decides for folder when folder lies at or below it, or for a file of it when the
  // place is that file.
  auto decides = [&](std::string_view place) { return Within(place, folder) || base::Dir(place) == folder; };
  for (const folderList* list : {&hidden_, &open_, &homes_, &runtime_}) {
    if (std::any_of(list->begin(), list->end(), decides)) return std::nullopt;
  }
  if (std::any_of(aliases_.begin(), aliases_.end(), [&](const tools::homePlaceAlias& a) { return decides(a.target); })) {
    return std::nullopt;
  }
  std::string_view top;
  for (const std::string& root : roots_) {
    if (!root.empty() && Within(root, folder)) {
      top = root;
      break;
    }
  }
  if (top.empty() && !shown.empty() && Within(shown, folder)) top = shown;
  if (top.empty()) return std::nullopt;
  auto rel = BelowRoot(top, folder);
  if (!rel) return std::nullopt;
  plainFolder out;
  out.named = namedFolder(*rel);
  return out;
}

bool placeRule::namedFile(std::string_view name) { return NamedCredential(name); }

bool placeRule::namedFolder(std::string_view rel) {
  for (std::string_view seg : splitPathSegments(rel)) {
    if (kCredentialFolderNames.contains(ToLower(seg))) return true;
  }
  return false;
}

std::optional<contentHazard> placeRule::judgeAt(std::string_view real, int fd, const struct stat* known,
                                                int folder_fd, std::string_view name,
                                                const tools::WholeFileSeen* seen) const {
  placeFacts place;
  if (std::optional<contentHazard> h = judgePlace(real, place)) return h;
  return judgeFile(real, place, std::nullopt, fd, known, folder_fd, name, seen);
}

namespace {

// Whether a folder of clean ASCII lies at or below place (clean ASCII too) with letter case
// folded.
bool HoldsFolded(std::string_view place, std::string_view folder) {
  if (place == "/") return true;
  return folder.size() >= place.size() && (folder.size() == place.size() || folder[place.size()] == '/') &&
         AsciiEqualFold(folder.substr(0, place.size()), place);
}

// Whether place decides alike for every file directly in folder (both clean ASCII) as its bytes
// say: it is no file of folder in any letter case, and it holds folder exactly or not at all,
// with letter case folded. only_apart: it may not hold folder either.
bool DecidesAlike(std::string_view place, bool place_clean, std::string_view folder, bool only_apart = false) {
  place = WithoutTrailingSlash(place);
  if (!place_clean || !LexicallyClean(place, true)) return false;
  const std::size_t cut = place.rfind('/');
  if (place != "/" && AsciiEqualFold(cut == 0 ? std::string_view("/") : place.substr(0, cut), folder)) return false;
  if (!HoldsFolded(place, folder)) return true;
  return !only_apart && (place == "/" || folder.starts_with(place));
}

bool AllDecideAlike(const folderList& list, std::string_view folder, bool only_apart = false) {
  for (std::size_t i = 0; i < list.paths.size(); ++i) {
    if (!DecidesAlike(list.paths[i], list.clean[i] != 0, folder, only_apart)) return false;
  }
  return true;
}

}  // namespace

std::optional<placeRule::filesPlace> placeRule::placeOfFiles(std::string_view folder) const {
  if (!LexicallyClean(folder, true)) return std::nullopt;
  // A home decides by the file's own name (its table's rows), and so does a home link's target.
  if (!AllDecideAlike(hidden_, folder) || !AllDecideAlike(open_, folder) || !AllDecideAlike(roots_, folder) ||
      !AllDecideAlike(homes_, folder, true) || !AllDecideAlike(runtime_, folder) ||
      !AllDecideAlike(toolchains_, folder, true)) {
    return std::nullopt;
  }
  for (const tools::homePlaceAlias& a : aliases_) {
    if (!DecidesAlike(a.target, true, folder, true)) return std::nullopt;
  }
  placeFacts facts;
  filesPlace out;
  out.hazard = judgePlace(folder, facts);
  if (facts.root == nullptr || facts.ordinary_row || facts.alias_through) return std::nullopt;
  out.root = facts.root;
  out.root_clean_ascii = facts.root_clean_ascii;
  if (folder != WithoutTrailingSlash(*facts.root)) {
    auto rel = BelowRoot(*facts.root, folder, facts.root_clean_ascii);
    if (!rel) return std::nullopt;
    out.named = namedFolder(*rel);
  }
  return out;
}

std::optional<contentHazard> placeRule::judgeIn(const filesPlace& folder, std::string_view real, std::string_view name,
                                                int fd, const struct stat* known, int folder_fd,
                                                const tools::WholeFileSeen* seen) const {
  if (folder.hazard) return folder.hazard;
  placeFacts place;
  place.root = folder.root;
  place.root_clean_ascii = folder.root_clean_ascii;
  place.clean_ascii = true;
  return judgeFile(real, place, folder.named, fd, known, fd >= 0 ? -1 : folder_fd, fd >= 0 ? std::string_view() : name,
                   seen, name);
}

std::optional<contentHazard> placeRule::judgeFile(std::string_view real, const placeFacts& place,
                                                  std::optional<bool> folder_named, int fd, const struct stat* known,
                                                  int folder_fd, std::string_view name,
                                                  const tools::WholeFileSeen* seen, std::string_view last) const {
  const auto credential = [] { return contentHazard{false, std::string(kCredentialReadReason)}; };
  const std::string* root = place.root;
  const bool ordinary_row = place.ordinary_row;
  const std::optional<tools::homePlace>& alias_through = place.alias_through;
  const judgedPath judged(real, place.clean_ascii);

  fileFacts facts(real, fd, known, folder_fd, name, seen);
  // A second name of a file may be the name of one anywhere else on its volume: judged as the
  // strictest place it could be, unless it is a package store's file in the run's folders.
  if (facts.secondName() && !(root != nullptr && facts.storeLink(*root))) {
    return contentHazard{false, std::string(kSecondNameReason)};
  }
  if (GitConfigWithToken(real, facts)) return credential();
  // Content that is a credential asks wherever it lies, the run's own folders (the home among
  // them) included: only its owner writes a private key block or a kubeconfig's token.
  if (facts.held()) return credential();
  if (root != nullptr) {
    // Only the part below the root counts: a workspace kept in a folder such as .git does not
    // make every file in it a credential.
    if (folder_named) {
      // Its folder's way from the root read once for the folder's files.
      if (*folder_named || NamedCredential(last)) return credential();
    } else if (auto rel = BelowRoot(*root, real, place.root_clean_ascii && place.clean_ascii);
               rel && NamedCredential(*rel)) {
      return credential();
    }
    // The home table's ordinary rows (git's and the shells' settings among them) are judged by
    // what they hold wherever the run works: a run of the home folder does not make git's
    // sendemail.smtpPass its file.
    if (ordinary_row && facts.shaped()) return credential();
    return std::nullopt;
  }
  if (NamedCredentialOutside(real) || facts.shaped()) return credential();
  // The one view: outside the run's folders only the home's ordinary rows (reached directly or
  // through a link of the home), what the system's table shows and the folders of this
  // program's data the tools may read are read unasked.
  const bool in_home = InsideAny(judged, homes_);
  const bool row_through_link = alias_through && *alias_through == tools::homePlace::kOrdinary;
  const bool shown = InsideAny(judged, open_) ||
                     (in_home ? ordinary_row || row_through_link : row_through_link || tools::SystemShows(real));
  if (!shown) return contentHazard{false, std::string(kOutsideViewReason), true};
  return std::nullopt;
}

namespace {

// A value that reads as a path: one word with a separator, or one that starts at the root or
// the home.
bool PathShaped(std::string_view v) {
  v = TrimSpace(v);
  return !v.empty() && v.find_first_of(" \t\r\n") == std::string_view::npos &&
         (v.starts_with('/') || v.starts_with('~') || v.find('/') != std::string_view::npos);
}

// The path values of a connector tool's input, under any key and at any depth, at most limit.
void PathValues(const boost::json::value& v, std::vector<std::string>& out, std::size_t limit, int depth = 0) {
  if (out.size() >= limit || depth > 16) return;
  if (v.is_string()) {
    const std::string_view s(v.get_string().data(), v.get_string().size());
    if (PathShaped(s)) out.emplace_back(TrimSpace(s));
  } else if (v.is_array()) {
    for (const boost::json::value& e : v.get_array()) PathValues(e, out, limit, depth + 1);
  } else if (v.is_object()) {
    for (const auto& m : v.get_object()) PathValues(m.value(), out, limit, depth + 1);
  }
}

}  // namespace

std::optional<contentHazard> pathValuesHazard(const ToolInput& input, std::string_view working_dir,
                                              const std::vector<std::string>& roots, const programFolders& program) {
  // More paths than this in one call are past what is judged: the call asks.
  constexpr std::size_t kPathValuesMax = 256;
  std::vector<std::string> values;
  for (const auto& m : input) PathValues(m.value(), values, kPathValuesMax + 1);
  if (values.empty()) return std::nullopt;
  if (values.size() > kPathValuesMax) return contentHazard{false, std::string(kOutsideViewReason), true};
  const placeRule rule(roots, program, working_dir);
  for (const std::string& v : values) {
    const std::string expanded = v.starts_with('~') ? expandTilde(v) : v;
    const std::string named = ResolvePath(expanded, working_dir);
    const std::string real = canonicalPath(expanded, working_dir);
    for (const std::string* p : {&named, &real}) {
      if (rule.hides(*p)) return contentHazard{true, std::string(kProgramFolderReason)};
    }
    for (const std::string* p : {&named, &real}) {
      if (std::optional<contentHazard> h = rule.judge(*p)) return h;
    }
  }
  return std::nullopt;
}

std::optional<contentHazard> contentReadHazard(std::string_view subject, const ToolInput& input,
                                               std::string_view working_dir, const std::vector<std::string>& roots,
                                               const programFolders& program, std::string* real_out,
                                               std::shared_ptr<const tools::GrepListing>* listing_out) {
  // A connector's tool reads what its values name, under whatever key.
  if (subject.starts_with(kConnectorToolPrefix)) return pathValuesHazard(input, working_dir, roots, program);
  const bool listing = listingSubjects.contains(subject);
  if (!contentSubjects.contains(subject) && !listing) return std::nullopt;
  std::optional<tools::GrepInput> grep;
  if (subject == "grep") {
    auto parsed = tools::ParseGrepInput(boost::json::serialize(input));
    if (!parsed) return std::nullopt;  // the tool refuses it before it reads anything
    grep = std::move(*parsed);
  }
  const std::optional<std::string> raw = contentSource(subject, input, grep);
  if (!raw || TrimSpace(*raw).empty()) return std::nullopt;
  const placeRule rule(roots, program, working_dir);
  // Both the path as named and where its links lead: a link is no way around either check.
  const std::string named = ResolvePath(*raw, working_dir);
  const std::string real = canonicalPath(*raw, working_dir);
  if (real_out != nullptr) *real_out = real;
  for (const std::string* p : {&named, &real}) {
    if (rule.hides(*p)) return contentHazard{true, std::string(kProgramFolderReason)};
  }
  for (const std::string* p : {&named, &real}) {
    if (std::optional<contentHazard> h = rule.judge(*p)) {
      if (h->outsideView || h->tooLarge) return h;
      return contentHazard{false, std::string(listing ? kCredentialListReason : kCredentialReadReason)};
    }
  }
  if (subject == "grep") {
    if (auto info = base::Stat(real); info && info->IsDir()) return GrepListHazard(real, *grep, rule, listing_out);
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
    case matcherKind::kRemovesGitWork:
      return has_command && commandline::GitRemovesWork(command);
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
