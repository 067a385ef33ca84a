#include "internal/permission/command_analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <functional>
#include <memory>

#include "internal/base/path.h"
#include "internal/base/utf8.h"
#include "internal/permission/path_match.h"
#include "internal/base/re2_match.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool AllAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool Matches(const RE2* re, std::string_view text) { return MatchesAnywhere(*re, text); }

}  // namespace

const boost::json::value* firstParamValue(const boost::json::object& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = params.find(k);
    if (it != params.end() && !it->value().is_null()) return &it->value();
  }
  return nullptr;
}

namespace {

constexpr std::string_view kUnparsableLine = "Command line cannot be parsed — confirm before running";

std::string_view ReasonOf(commandline::verdict v) {
  switch (v) {
    case commandline::verdict::kRuns:
      return kRunsUnreadCode;
    case commandline::verdict::kDeletes:
      return kDeletesFiles;
    case commandline::verdict::kNone:
      break;
  }
  return {};
}

// Whether the quoting, grouping and substitutions of a shell line close.
bool ShellLineBalanced(std::string_view command) {
  enum class Quote { kNone, kSingle, kDouble } state = Quote::kNone;
  int parens = 0, braces = 0;
  bool backtick = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && state != Quote::kSingle) {
      ++i;
      continue;
    }
    if (state == Quote::kSingle) {
      if (c == '\'') state = Quote::kNone;
      continue;
    }
    if (c == '`') backtick = !backtick;
    if (state == Quote::kDouble) {
      if (c == '"') state = Quote::kNone;
      continue;
    }
    switch (c) {
      case '\'': state = Quote::kSingle; break;
      case '"': state = Quote::kDouble; break;
      case '(': ++parens; break;
      case ')': if (--parens < 0) return false; break;
      case '{': ++braces; break;
      case '}': if (--braces < 0) return false; break;
      default: break;
    }
  }
  return state == Quote::kNone && parens == 0 && braces == 0 && !backtick;
}

}  // namespace

std::vector<std::string> CommandPrograms(std::string_view command) {
  std::string storage;
  command = RepairUTF8(command, storage);
  std::vector<std::string> out;
  bool too_deep = false;
  commandline::VisitCommands(command, {}, [&](const commandline::commandVisit& v) {
    if (v.computed) {
      out.emplace_back(kUnclearProgram);
      return;
    }
    if (v.program.empty()) return;
    // A shell given its script runs the script's programs, read on their own.
    if (commandline::IsShell(v.program) && commandline::ShellScript(v.command.words, v.at)) return;
    out.emplace_back(v.program);
  }, &too_deep);
  if (too_deep) out.emplace_back(kUnclearProgram);
  return out;
}

CommandSegments commandSegments(std::string_view command, bool shell_line, std::string_view shell,
                                const std::string* cwd, commandline::readScope scope) {
  std::string storage;
  command = RepairUTF8(command, storage);
  CommandSegments out;
  bool too_deep = false;
  std::optional<commandline::nameLookup> names;
  if (cwd != nullptr && scope == commandline::readScope::kEveryRow) names = commandline::NamesIn(*cwd);
  // The assignments the line exports, for the commands after them.
  std::vector<std::string_view> exported;
  const commandline::verdict v = commandline::VisitCommands(command, shell, [&](const commandline::commandVisit& c) {
    if (c.program.empty()) return;
    const std::vector<std::string>& words = c.command.words;
    if (c.program == "export" || c.program == "declare" || c.program == "typeset") {
      for (std::size_t k = c.at + 1; k < words.size(); ++k) {
        if (IsAssignment(words[k])) exported.push_back(words[k]);
      }
    }
    std::string line(c.program);
    for (std::size_t k = c.at + 1; k < words.size(); ++k) {
      line += ' ';
      line += words[k];
    }
    out.segments.push_back(std::move(line));
    // The command as its program reads it too: options from the environment, git's own
    // options before its subcommand, long options abbreviated.
    // The value the line gives the variable the program takes options from, exported before it
    // or assigned in front of it.
    std::string env_options;
    if (std::string_view vars = commandline::OptionsVariables(c.program); !vars.empty()) {
      std::vector<std::string_view> given = exported;
      given.insert(given.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(c.at));
      for (std::string_view a : given) {
        const std::size_t eq = a.find('=');
        if (!IsAssignment(a) || !commandline::InWordList(vars, a.substr(0, eq))) continue;
        if (!env_options.empty()) env_options += ' ';
        env_options.append(a.substr(eq + 1));
      }
    }
    const std::vector<std::string_view> views(words.begin(), words.end());
    std::string normalised = commandline::NormalisedCommand(c.program, views, c.at + 1, env_options);
    if (!normalised.empty()) out.segments.push_back(std::move(normalised));
  }, &too_deep, names ? &*names : nullptr, scope);
  if ((shell_line && !ShellLineBalanced(command)) || too_deep) {
    out.unclear = kUnparsableLine;
  } else {
    out.unclear = std::string(ReasonOf(v));
  }
  return out;
}

std::string_view LineAsks(std::string_view line, std::string_view shell) {
  std::string storage;
  return ReasonOf(commandline::Read(RepairUTF8(line, storage), shell));
}

namespace {

// The file name a URL is saved under by default: its path's last element.
std::string UrlFileName(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {};
  return ToLower(pathBaseCrossPlatform(url.substr(slash)));
}

// The files one curl or wget command writes, as lower-case base names.
void DownloadedNames(std::string_view program, const std::vector<std::string>& words, std::vector<std::string>& out) {
  const bool curl = program == "curl";
  auto add = [&](std::string_view name) {
    std::string base = ToLower(pathBaseCrossPlatform(name));
    if (!base.empty() && base != "-") out.push_back(std::move(base));
  };
  bool remote_name = !curl;  // wget saves under the URL's name unless told otherwise
  std::vector<std::string_view> urls;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view();
    for (std::string_view opt : {"--output=", "--output-document=", "--remote-name"}) {
      if (!w.starts_with(opt)) continue;
      if (opt == "--remote-name") {
        remote_name = true;
      } else {
        add(w.substr(opt.size()));
        remote_name = false;
      }
    }
    if (w == "--output" || w == "--output-document") {
      add(next);
      remote_name = false;
      ++i;
    } else if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      // Short options run together ("-fsSLo f"); the output letter takes the rest or the next word.
      const char letter = curl ? 'o' : 'O';
      const std::size_t at = w.find(letter, 1);
      if (at != std::string_view::npos) {
        add(at + 1 < w.size() ? w.substr(at + 1) : next);
        if (at + 1 == w.size()) ++i;
        remote_name = false;
      } else if (curl && w.find('O', 1) != std::string_view::npos) {
        remote_name = true;
      }
    } else if (!w.starts_with("-")) {
      urls.push_back(w);
    }
  }
  if (remote_name) {
    for (std::string_view u : urls) add(UrlFileName(u));
  }
}

// Programs that copy or link a file to a new name: the last operand.
constexpr auto kCopiers = MakeWordSet("cp", "mv", "ln", "install", "rsync", "link");
// Programs that write files the line does not name.
constexpr auto kExtractors = MakeWordSet("tar", "bsdtar", "unzip", "gunzip", "gzip", "bunzip2", "bzip2", "xz",
                                         "unxz", "7z", "7za", "cpio", "unar", "zstd", "unzstd");

bool Opaque(std::string_view word) {
  // What the shell expands (a variable, a command's output, a pattern) is not the word read here.
  return word.find_first_of("$`*?[") != std::string_view::npos;
}

bool IsStdin(std::string_view word) {
  return word == "-" || word == "/dev/stdin" || word.starts_with("/dev/fd/") || word.starts_with("/proc/self/fd/");
}

// The values of an option that names a file: "-f x", "-fx", "--file x", "--file=x".
std::vector<std::string_view> OptionValues(const std::vector<std::string>& rest, std::string_view short_opt,
                                           std::initializer_list<std::string_view> long_opts) {
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string_view w = rest[k];
    const bool is_long = std::find(long_opts.begin(), long_opts.end(), w) != long_opts.end();
    if ((w == short_opt || is_long) && k + 1 < rest.size()) {
      out.push_back(rest[++k]);
      continue;
    }
    for (std::string_view l : long_opts) {
      if (w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') out.push_back(w.substr(l.size() + 1));
    }
    if (!short_opt.empty() && w.size() > short_opt.size() && w.starts_with(short_opt) && !w.starts_with("--")) {
      out.push_back(w.substr(short_opt.size()));
    }
  }
  return out;
}

// Package managers that install or run a package's own scripts.
constexpr auto kInstallers = MakeWordSet("npm", "pnpm", "yarn", "npx", "pnpx", "pip", "pip3", "pipx", "gem", "uv");

// Whether a line that downloads runs, in one segment, code the analysis cannot tell from
// the download: what a shell or an interpreter reads from its input, inline code, a name the
// shell expands, a file of an archive, the makefile, what find hands to a shell.
bool RunsUnclearAfterDownload(bool fed_input, const std::string& program,
                              const std::vector<std::string>& rest, bool unknown_files,
                              const std::function<bool(std::string_view)>& is_downloaded) {
  if (program == "find") {
    for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
      const std::string& w = rest[k];
      if ((w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") &&
          commandline::RunsFiles(ToLower(pathBaseCrossPlatform(rest[k + 1])))) {
        return true;
      }
    }
    return false;
  }
  if (commandline::ProgramFamily(program) == "make") {
    if (unknown_files) return true;
    const std::vector<std::string_view> files = OptionValues(rest, "-f", {"--file", "--makefile"});
    for (std::string_view file : files) {
      if (Opaque(file) || IsStdin(file) || is_downloaded(file)) return true;
    }
    return files.empty() && (is_downloaded("makefile") || is_downloaded("gnumakefile"));
  }
  // Settings on the command line choose programs (an alias of "!sh f", a pager, an editor).
  if (program == "git") {
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return w.starts_with("-c") || w.starts_with("--config-env") || w.starts_with("--exec-path");
    });
  }
  // Any option of an editor may source a script or run a command ("-S f", "-c", "+cmd", "-es"
  // reading ex commands from its input, "--script").
  if (commandline::ProgramFamily(program) == "vim" || commandline::ProgramFamily(program) == "emacs") {
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return w.starts_with('-') || w.starts_with('+'); });
  }
  if (commandline::ProgramFamily(program) == "awk") {
    if (!OptionValues(rest, "-f", {"--file"}).empty()) return true;
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return w.find("system") != std::string::npos || w.find('|') != std::string::npos ||
             w.find("getline") != std::string::npos;
    });
  }
  if (commandline::ProgramFamily(program) == "sed") {
    if (!OptionValues(rest, "-f", {"--file"}).empty()) return true;
    return std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return commandline::SedScriptMayRun(w); });
  }
  if (kInstallers.contains(program)) {
    if (unknown_files || is_downloaded("package.json") || is_downloaded("pyproject.toml") || is_downloaded("setup.py")) {
      return true;
    }
    return std::any_of(rest.begin(), rest.end(), [&](const std::string& w) {
      return !w.starts_with('-') && (Opaque(w) || is_downloaded(w));
    });
  }
  if (!commandline::RunsFiles(program)) return false;
  if (unknown_files) return true;
  // Its input redirected (a file, a here-string, a here-document) is code it reads.
  if (fed_input) return true;
  bool operand = false;
  for (const std::string& w : rest) {
    if (w == "-c" || w == "-e" || w == "-E" || w == "--eval" || w == "-r" || w == "-p" || w == "-m") return true;
    if (Opaque(w) || IsStdin(w)) return true;
    if (!w.starts_with("-")) operand = true;
  }
  return !operand;  // with no file to run, it runs its input
}

// Whether an assignment sets a variable that chooses a program or code a later command runs
// (a pager, an editor, a preload, the search path).
bool ChoosesProgram(std::string_view assignment) {
  static constexpr auto kKeys =
      MakeWordSet("PATH", "PAGER", "GIT_PAGER", "EDITOR", "VISUAL", "GIT_EDITOR", "GIT_SSH", "GIT_SSH_COMMAND",
                  "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_EXEC_PATH", "LD_PRELOAD", "LD_LIBRARY_PATH",
                  "BASH_ENV", "ENV", "PROMPT_COMMAND", "PYTHONSTARTUP", "PYTHONPATH", "NODE_OPTIONS", "PERL5OPT",
                  "RUBYOPT", "MANPAGER", "LESSOPEN", "BROWSER");
  const std::string_view key = assignment.substr(0, assignment.find('='));
  return kKeys.contains(key) || key.starts_with("GIT_CONFIG");
}

// The files a command's redirections write, as written.
std::vector<std::string_view> WrittenTargets(const commandline::simpleCommand& cmd) {
  std::vector<std::string_view> out;
  for (const commandline::redirection& r : cmd.redirs) {
    if (r.op.find('>') == std::string::npos || r.target.empty()) continue;
    if (r.op.ends_with('&') && (r.target == "-" || AllAsciiDigits(r.target))) continue;
    out.push_back(r.target);
  }
  return out;
}

// What a line downloads and where it may run it, read command by command in the order the
// shell runs them (the substitutions of a command before it).
class downloadRun {
 public:
  bool Runs(std::string_view line);

 private:
  bool Command(const commandline::commandVisit& v);

  std::vector<std::string> downloaded;
  bool fetched = false;        // a download happened earlier in the line
  bool unknown_files = false;  // and an archive was unpacked after it
};

bool downloadRun::Runs(std::string_view line) {
  bool runs = false;
  bool too_deep = false;
  commandline::VisitCommands(line, {}, [&](const commandline::commandVisit& v) {
    if (!runs) runs = Command(v);
  }, &too_deep);
  // Deeper than the reading goes: what runs there cannot be told.
  return runs || (too_deep && fetched);
}

bool downloadRun::Command(const commandline::commandVisit& v) {
  const std::vector<std::string>& words = v.command.words;
  // An assignment before the program picks what a later program runs.
  bool chooses = false;
  for (std::size_t k = 0; k < v.at && k < words.size(); ++k) {
    chooses = chooses || (IsAssignment(words[k]) && ChoosesProgram(words[k]));
  }
  if (chooses && fetched) return true;
  // A program the shell computes may be anything.
  if (v.computed) return fetched;
  if (v.program.empty()) return false;
  const std::string program(v.program);
  // A shell given its script runs the script's commands, each read on its own.
  if (commandline::IsShell(program) && commandline::ShellScript(words, v.at)) return false;
  const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(v.at) + 1, words.end());
  // "export PATH=.:$PATH" and its kin set the same for every later command.
  if (fetched && (program == "export" || program == "declare" || program == "typeset" || program == "readonly") &&
      std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return ChoosesProgram(w); })) {
    return true;
  }
  auto is_downloaded = [&](std::string_view word) {
    const std::string base = ToLower(pathBaseCrossPlatform(word));
    return std::find(downloaded.begin(), downloaded.end(), base) != downloaded.end();
  };
  auto taint = [&](std::string_view word) {
    std::string base = ToLower(pathBaseCrossPlatform(word));
    if (!base.empty() && base != "-") downloaded.push_back(std::move(base));
  };
  if (program == "curl" || program == "wget") {
    fetched = true;
    DownloadedNames(program, rest, downloaded);
    for (std::string_view t : WrittenTargets(v.command)) taint(t);
    return false;
  }
  if (!fetched) return false;
  // One started by its path ("./install.sh", "/tmp/i") may be the download, where a bare name
  // would be looked up on PATH.
  const std::string& word = words[v.at];
  if (word.find('/') != std::string::npos && (is_downloaded(word) || unknown_files)) return true;
  if (commandline::RunsFiles(program)) {
    for (const std::string& w : rest) {
      if (!w.starts_with("-") && is_downloaded(w)) return true;
    }
  }
  bool fed_input = false;
  for (const commandline::redirection& r : v.command.redirs) fed_input = fed_input || r.op.starts_with("<");
  if (RunsUnclearAfterDownload(fed_input, program, rest, unknown_files, is_downloaded)) return true;
  // What this command writes after a download may be the download under another name.
  for (std::string_view t : WrittenTargets(v.command)) taint(t);
  if (program == "tee") {
    for (const std::string& w : rest) {
      if (!w.starts_with("-")) taint(w);
    }
  } else if (kCopiers.contains(program)) {
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      if (!it->starts_with("-")) {
        taint(*it);
        break;
      }
    }
  } else if (program == "dd") {
    for (const std::string& w : rest) {
      if (w.starts_with("of=")) taint(std::string_view(w).substr(3));
    }
  } else if (kExtractors.contains(program)) {
    unknown_files = true;
  }
  return false;
}

}  // namespace

bool runsDownloadedFile(std::string_view command) {
  std::string storage;
  return downloadRun().Runs(RepairUTF8(command, storage));
}

namespace {

CdResult cdOfWords(const std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < words.size() && (IsAssignment(words[i]) || Matches(patterns().reCdKeyword, words[i]))) ++i;
  if (i == words.size()) return {};
  const std::string verb = ToLower(words[i]);
  if (verb != "cd" && verb != "pushd" && verb != "popd") return {};
  if (verb == "popd") return {"", "unknown"};
  std::vector<std::string_view> args;
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    if (words[k] != "-P" && words[k] != "-L" && words[k] != "--") args.push_back(words[k]);
  }
  if (args.size() == 1 && args[0] != "-" && !args[0].starts_with("-") && !Matches(patterns().reCdTargetUnsafe, args[0])) {
    return {std::string(args[0]), "path"};
  }
  return {"", "unknown"};
}

}  // namespace

CdResult segmentCd(std::string_view segment) {
  for (const commandline::simpleCommand& cmd : commandline::SimpleCommands(segment)) {
    if (!cmd.words.empty()) return cdOfWords(cmd.words);
  }
  return {};
}

std::string resolveAbsFrom(std::string_view base, std::string_view target) {
  if (base::IsAbs(target)) return base::Clean(target);
  return base::Join(base, target);
}

namespace {

// One step of a command's redirections, in order: a directory change to `text`, or a write to
// `text` (quoting removed, not yet resolved).
struct RedirectStep {
  bool cd = false;
  std::string text;
};
struct RedirectSteps {
  std::vector<RedirectStep> steps;  // empty whenever reason is set
  std::string reason;
};

// What redirectWrites follows, before any path is resolved: the reasons do not depend on
// where the directory changes lead. Each command the reader meets, in order: a directory change
// inside a subshell, a group or a nested line, or beside one, leaves the directory unknown.
RedirectSteps redirectSteps(std::string_view command) {
  std::string storage;
  command = RepairUTF8(command, storage);
  const Patterns& p = patterns();
  RedirectSteps out;
  bool nested = false;
  bool changes_dir = false;
  commandline::VisitCommands(command, {}, [&](const commandline::commandVisit& v) {
    if (v.again || !out.reason.empty()) return;
    const std::vector<std::string>& words = v.command.words;
    nested = nested || v.depth > 0 || v.command.grouping ||
             std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "{" || w == "}"; });
    const CdResult cd = cdOfWords(words);
    if (!cd.kind.empty()) {
      changes_dir = true;
      if (cd.kind == "unknown" || v.depth > 0) {
        out.reason = std::string(kReasonUnknownCWD);
        return;
      }
      out.steps.push_back({true, cd.target});
      return;
    }
    for (std::string_view t : WrittenTargets(v.command)) {
      if (Matches(p.reTargetExpansion, t)) {
        out.reason = std::string(kReasonUnknownWriteTarget);
        return;
      }
      out.steps.push_back({false, std::string(t)});
    }
  });
  if (out.reason.empty() && nested && changes_dir) out.reason = std::string(kReasonUnknownCWD);
  if (!out.reason.empty()) out.steps.clear();
  return out;
}

// The elements of a path as the lexical clean of a join sees them: "." and empty ones
// dropped, ".." kept for the caller to apply.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}


// The write targets of one command checked against the workspace as checkWorkspacePath does,
// with the current directory kept as a stack of path elements. Each element carries what the
// check needs of the path ending there (containment in each possible boundary, credential
// names counted from the top, the deepest ancestor that resolves), so a target costs the
// length of what it adds, not the depth of the directory it lies in. Whatever the stack cannot
// decide on its own (a path outside every boundary by its letters, a resolved ancestor outside
// the real root) is answered by checkWorkspacePath itself.
class WriteTargetWalk {
 public:
  WriteTargetWalk(std::string_view start, std::string_view root, std::string_view real_root,
                  const SymlinkResolver& resolver)
      : root_(root), real_root_(real_root), resolver_(resolver) {
    bounds_[0] = std::string(root);
    bounds_[1] = std::string(real_root);
    if (real_root.starts_with("/private")) bounds_[2] = std::string(real_root.substr(std::string_view("/private").size()));
    Level top;
    top.len = 1;
    for (int b = 0; b < kBounds; ++b) {
      top.prefix[b] = bounds_[b].starts_with("/");
      top.under[b] = bounds_[b] == "/";
    }
    if (auto real = resolver_(std::string("/"))) {
      top.resolves = true;
      top.anchor = MakeAnchor(*real, 0);
    }
    path_ = "/";
    levels_.push_back(std::move(top));
    Cd(start);
  }

  // The current directory becomes resolveAbsFrom of it and target.
  void Cd(std::string_view target) {
    if (base::IsAbs(target)) Truncate(1);
    for (std::string_view e : PathElements(target)) {
      if (e == "..") {
        if (levels_.size() > 1) Truncate(levels_.size() - 1);
        continue;
      }
      Level child = Child(levels_.back(), [this] { return path_; }, e);
      if (levels_.size() > 1) path_ += '/';
      path_.append(e);
      levels_.push_back(std::move(child));
    }
  }

  // checkWorkspacePath's reason for the write target resolveAbsFrom(cwd, target); empty for
  // a harmless device or a place that passes.
  std::string Check(std::string_view target) {
    std::vector<std::string_view> elems = PathElements(target);
    std::size_t base_level = base::IsAbs(target) ? 0 : levels_.size() - 1;
    std::size_t i = 0;
    // A clean relative path has its ".." elements in front; any later one cancels the element
    // before it, so clean the list first.
    std::vector<std::string_view> rest;
    for (; i < elems.size(); ++i) {
      if (elems[i] == "..") {
        if (!rest.empty()) {
          rest.pop_back();
        } else if (base_level > 0) {
          --base_level;
        }
      } else {
        rest.push_back(elems[i]);
      }
    }
    Derived d = Derive(base_level, rest);
    if (d.level.dev == DevKind::kStdDevice) return {};
    // The check trims the target's trailing white space before cleaning it again.
    if (!rest.empty()) {
      std::string_view last = rest.back();
      std::size_t keep = last.size();
      while (keep > 0) {
        const auto r = base::DecodeLastRune(last.substr(0, keep));
        if (r.width == 0 || !IsUnicodeSpace(r.rune)) break;
        keep -= r.width;
      }
      if (keep != last.size()) {
        last = last.substr(0, keep);
        rest.pop_back();
        if (last == "..") {
          if (!rest.empty()) {
            rest.pop_back();
          } else if (base_level > 0) {
            --base_level;
          }
        } else if (!last.empty() && last != ".") {
          rest.push_back(last);
        }
        d = Derive(base_level, rest);
      }
    }
    return Reason(d);
  }

 private:
  static constexpr int kBounds = 3;  // the root, the real root, the real root without /private
  enum class DevKind : unsigned char { kNone, kDev, kDevFd, kStdDevice };

  // The deepest resolvable ancestor of a path (or the path itself), resolved.
  struct Anchor {
    std::string real;
    bool inside = false;     // isPathInsideRoot(real root, real)
    bool cred = false;       // its part below the real root names credentials
    std::uint32_t creds = 0; // credential elements counted down to it
  };
  struct Level {
    std::size_t len = 0;    // length of the path
    std::size_t depth = 0;  // elements below "/"
    std::uint32_t creds = 0;
    bool nul = false;
    bool var_or_tmp = false;  // the first element is "var" or "tmp"
    DevKind dev = DevKind::kNone;
    std::array<bool, kBounds> prefix{};  // the path is the boundary or one of its ancestors
    std::array<bool, kBounds> under{};   // the path is the boundary or lies below it
    std::array<std::uint32_t, kBounds> creds_at{};
    bool resolves = false;
    std::shared_ptr<const Anchor> anchor;
  };
  struct Derived {
    Level level;
    std::size_t base_level = 0;
    std::string tail;  // the elements added to the base level, each after a "/"
  };

  std::shared_ptr<const Anchor> MakeAnchor(const std::string& resolved, std::uint32_t creds) const {
    auto a = std::make_shared<Anchor>();
    a->real = base::Clean(resolved);
    a->inside = isPathInsideRoot(real_root_, a->real);
    if (a->inside) {
      auto rel = relativeToRoot(real_root_, a->real);
      a->cred = rel && IsCredentialPath(*rel);
    }
    a->creds = creds;
    return a;
  }

  template <class PathFn>
  Level Child(const Level& parent, const PathFn& parent_path, std::string_view name) const {
    Level l;
    const std::size_t at = parent.depth == 0 ? parent.len : parent.len + 1;
    l.len = at + name.size();
    l.depth = parent.depth + 1;
    l.creds = parent.creds + (IsCredentialPath(name) ? 1 : 0);
    l.nul = parent.nul || name.find('\0') != std::string_view::npos;
    l.var_or_tmp = parent.depth == 0 ? (name == "var" || name == "tmp") : parent.var_or_tmp;
    if (parent.depth == 0) {
      l.dev = name == "dev" ? DevKind::kDev : DevKind::kNone;
    } else if (parent.dev == DevKind::kDev) {
      if (name == "null" || name == "stdout" || name == "stderr" || name == "stdin") l.dev = DevKind::kStdDevice;
      if (name == "fd") l.dev = DevKind::kDevFd;
    } else if (parent.dev == DevKind::kDevFd && AllAsciiDigits(name)) {
      l.dev = DevKind::kStdDevice;
    }
    for (int b = 0; b < kBounds; ++b) {
      const std::string& bound = bounds_[b];
      l.prefix[b] = parent.prefix[b] && bound.size() >= l.len && bound.compare(at, name.size(), name) == 0 &&
                    (bound.size() == l.len || bound[l.len] == '/');
      l.under[b] = parent.under[b] || (l.prefix[b] && bound.size() == l.len);
      l.creds_at[b] = parent.under[b] ? parent.creds_at[b] : l.creds;
    }
    if (parent.resolves) {
      std::string path = parent_path();
      if (parent.depth > 0) path += '/';
      path.append(name);
      if (auto real = resolver_(path)) {
        l.resolves = true;
        l.anchor = MakeAnchor(*real, l.creds);
        return l;
      }
    }
    l.anchor = parent.anchor;
    return l;
  }

  Derived Derive(std::size_t base_level, const std::vector<std::string_view>& rest) const {
    Derived d;
    d.base_level = base_level;
    d.level = levels_[base_level];
    for (std::string_view e : rest) {
      Level next = Child(d.level, [&] { return FullPath(d); }, e);
      d.tail += '/';
      d.tail.append(e);
      d.level = std::move(next);
    }
    return d;
  }

  std::string FullPath(const Derived& d) const {
    if (d.base_level == 0) return d.tail.empty() ? std::string("/") : d.tail;
    std::string out = path_.substr(0, levels_[d.base_level].len);
    out += d.tail;
    return out;
  }

  std::string Reason(const Derived& d) const {
    const Level& l = d.level;
    if (l.nul) return std::string(kReasonMissingPath);
    int b = 0;
    if (!l.under[0]) {
      b = (l.depth >= 2 && l.var_or_tmp && real_root_.starts_with("/private")) ? 2 : 1;
    }
    const Anchor* a = l.anchor.get();
    if (!l.under[b] || (a != nullptr && !a->inside)) {
      return checkWorkspacePath(FullPath(d), root_, real_root_, resolver_).reason;
    }
    if (l.creds > l.creds_at[b]) return std::string(kReasonCredential);
    if (a == nullptr) return std::string(kReasonOutsideWorkspace);
    if (a->cred || l.creds > a->creds) return std::string(kReasonCredential);
    return {};
  }

  void Truncate(std::size_t n) {
    levels_.resize(n);
    path_.resize(levels_.back().len);
  }

  std::string_view root_;
  std::string_view real_root_;
  const SymlinkResolver& resolver_;
  std::array<std::string, kBounds> bounds_;
  std::string path_;  // the current directory; levels_[k].len long for the k-th ancestor
  std::vector<Level> levels_;
};

}  // namespace

RedirectWrites redirectWrites(std::string_view command, std::string_view start_dir) {
  RedirectSteps steps = redirectSteps(command);
  if (!steps.reason.empty()) return {{}, std::move(steps.reason)};
  RedirectWrites out;
  std::string cwd(start_dir);
  for (const RedirectStep& step : steps.steps) {
    if (step.cd) {
      cwd = resolveAbsFrom(cwd, step.text);
      continue;
    }
    std::string abs = resolveAbsFrom(cwd, step.text);
    if (!Matches(patterns().reStdDevTarget, abs)) out.targets.push_back(std::move(abs));
  }
  return out;
}

std::string redirectWriteRisk(std::string_view command, std::string_view start_dir, std::string_view root,
                              std::string_view real_root, const SymlinkResolver& resolver) {
  RedirectSteps steps = redirectSteps(command);
  if (!steps.reason.empty()) return std::move(steps.reason);
  if (steps.steps.empty()) return {};
  WriteTargetWalk walk(start_dir, root, real_root, resolver);
  for (const RedirectStep& step : steps.steps) {
    if (step.cd) {
      walk.Cd(step.text);
      continue;
    }
    std::string reason = walk.Check(step.text);
    if (alwaysConfirmReasons.contains(reason)) return reason;
  }
  return {};
}

std::optional<std::string> resolveRealWithFn(const std::string& target, const SymlinkResolver& resolver) {
  std::string cur = target;
  std::vector<std::string> missing;
  for (;;) {
    if (auto real = resolver(cur)) {
      std::string out = std::move(*real);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        out += '/';
        out += *it;
      }
      return base::Clean(out);
    }
    std::string parent = base::Dir(cur);
    if (parent == cur) return std::nullopt;
    missing.push_back(base::Base(cur));
    cur = std::move(parent);
  }
}

WorkspacePathCheck checkWorkspacePath(const boost::json::value* value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver) {
  if (value == nullptr || !value->is_string()) return {"", std::string(kReasonMissingPath)};
  const auto& s = value->get_string();
  return checkWorkspacePath(std::string_view(s.data(), s.size()), root, real_root, resolver);
}

WorkspacePathCheck checkWorkspacePath(std::string_view value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver) {
  if (TrimSpace(value).empty() || value.find('\0') != std::string_view::npos) {
    return {"", std::string(kReasonMissingPath)};
  }
  const std::string target = ResolvePath(value, root);
  std::string boundary;
  if (isPathInsideRoot(root, target)) {
    boundary = std::string(root);
  } else if ((target.starts_with("/var/") || target.starts_with("/tmp/")) && real_root.starts_with("/private")) {
    boundary = std::string(real_root.substr(std::string_view("/private").size()));
  } else {
    boundary = std::string(real_root);
  }
  if (isPathInsideRoot(boundary, target)) {
    auto rel = relativeToRoot(boundary, target);
    if (rel && IsCredentialPath(*rel)) return {"", std::string(kReasonCredential)};
    auto real = resolveRealWithFn(target, resolver);
    if (real && isPathInsideRoot(real_root, *real)) {
      auto real_rel = relativeToRoot(real_root, *real);
      if (!real_rel || !IsCredentialPath(*real_rel)) return {std::move(*real), ""};
      return {"", std::string(kReasonCredential)};
    }
  }
  return {"", std::string(kReasonOutsideWorkspace)};
}

PermissionRisk classifyLowRiskCommand(const boost::json::object& params, std::string_view root,
                                      std::string_view real_root, const SymlinkResolver& resolver,
                                      const OperandJudge& judge) {
  const Patterns& p = patterns();
  const boost::json::value* cmd = firstParamValue(params, {"command", "cmd"});
  if (cmd == nullptr || !cmd->is_string()) return PermissionRisk::High(kReasonUnparseable);
  const std::string_view command(cmd->get_string().data(), cmd->get_string().size());
  if (TrimSpace(command).empty() || Matches(p.reShellSyntax, command)) return PermissionRisk::High(kReasonUnparseable);

  // The line's words as the reader splits them: with no quoting, separator or redirection left
  // (the syntax check above), one simple command.
  std::vector<commandline::simpleCommand> commands = commandline::SimpleCommands(command);
  std::erase_if(commands, [](const commandline::simpleCommand& c) { return c.words.empty() && c.redirs.empty(); });
  if (commands.size() != 1 || !commands.front().redirs.empty()) return PermissionRisk::High(kReasonUnparseable);
  const std::vector<std::string>& tokens = commands.front().words;
  const lowRiskCommandSpec* spec = LookupLowRiskCommand(tokens[0]);
  if (spec == nullptr) return PermissionRisk::High(kReasonNotAllowlisted);

  auto read_reason = [](std::string reason) {
    return reason == kReasonOutsideWorkspace ? std::string(kReasonOutsideWorkspaceRead) : reason;
  };
  WorkspacePathCheck dir;
  if (const boost::json::value* v = firstParamValue(params, {"cwd", "workdir"})) {
    dir = checkWorkspacePath(v, root, real_root, resolver);
  } else {
    dir = checkWorkspacePath(root, root, real_root, resolver);
  }
  if (!dir.reason.empty()) return PermissionRisk::High(read_reason(dir.reason));
  const std::string& real_dir = dir.real_path;

  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view tok = tokens[i];
    if (tok.starts_with("--")) return PermissionRisk::High(kReasonUnparseable);
    if (tok.size() > 1 && tok.front() == '-') {
      std::string_view letters = tok.substr(1);
      if (spec->digitFlag && Matches(p.reDigitsOnly, letters)) continue;
      re2::StringPiece group;
      const bool attached =
          RE2::FullMatch(re2::StringPiece(letters.data(), letters.size()), *p.reAttachedFlag, &group);
      if (attached) letters = std::string_view(group.data(), group.size());
      for (char c : letters) {
        if (spec->flags.find(c) == std::string_view::npos) return PermissionRisk::High(kReasonNotAllowlisted);
      }
      if (spec->numeric.find(letters.back()) != std::string_view::npos) {
        if (attached) {
          if (letters.size() != 1) return PermissionRisk::High(kReasonUnparseable);
        } else {
          if (i + 1 >= tokens.size() || !Matches(p.rePositiveInt, tokens[i + 1])) {
            return PermissionRisk::High(kReasonUnparseable);
          }
          ++i;
        }
      } else if (attached) {
        return PermissionRisk::High(kReasonUnparseable);
      }
      continue;
    }
    if (std::string r = judgeLowRiskOperand(resolveAbsFrom(real_dir, tok), root, judge); !r.empty()) {
      return PermissionRisk::High(std::move(r));
    }
    WorkspacePathCheck operand = checkWorkspacePath(resolveAbsFrom(real_dir, tok), root, real_root, resolver);
    if (!operand.reason.empty()) return PermissionRisk::High(read_reason(operand.reason));
  }

  std::string scope = real_dir;
  for (const std::string& t : tokens) {
    scope += '\0';
    scope.append(t);
  }
  return PermissionRisk::Low(kKindCommand, std::move(scope));
}

}  // namespace molvek::permission

