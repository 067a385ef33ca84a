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

constexpr int kMaxShellDepth = 4;

bool IsOperatorChar(char c) {
  switch (c) {
    case '\n': case '&': case '(': case ')': case ';': case '<': case '>': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool Matches(const RE2* re, std::string_view text) { return MatchesAnywhere(*re, text); }

}  // namespace

const boost::json::value* firstParamValue(const boost::json::object& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = params.find(k);
    if (it != params.end() && !it->value().is_null()) return &it->value();
  }
  return nullptr;
}

std::string MaskQuotedOperators(std::string_view command) {
  enum class Quote { kNone, kSingle, kDouble } state = Quote::kNone;
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && state != Quote::kSingle && i + 1 < command.size()) {
      out += c;
      const char next = command[++i];
      out += IsOperatorChar(next) ? '_' : next;
      continue;
    }
    if (state == Quote::kNone) {
      if (c == '\'') state = Quote::kSingle;
      if (c == '"') state = Quote::kDouble;
      out += c;
      continue;
    }
    if ((state == Quote::kSingle && c == '\'') || (state == Quote::kDouble && c == '"')) {
      state = Quote::kNone;
      out += c;
    } else {
      out += IsOperatorChar(c) ? '_' : c;
    }
  }
  return out;
}

std::vector<std::string> CommandPrograms(std::string_view command) {
  std::string storage;
  return commandProgramsDepth(RepairUTF8(command, storage), 0);
}

std::vector<std::string> commandProgramsDepth(std::string_view command, int depth) {
  if (depth > kMaxShellDepth) return {std::string(kUnclearProgram)};
  std::string storage;
  command = RepairUTF8(command, storage);
  std::vector<std::string> out;
  for (std::string_view segment : base::RegexSplit(*patterns().reSegmentSplit, command)) {
    const std::vector<std::string_view> words = Fields(segment);
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string_view w = words[i];
      if (IsAssignment(w)) {
        ++i;
        continue;
      }
      std::string key = ToLower(pathBaseCrossPlatform(w));
      if (commandline::IsShell(key)) {
        std::size_t c = i + 1;
        while (c < words.size() && words[c] != "-c") ++c;
        if (c == words.size()) {
          out.push_back(std::move(key));
        } else if (c + 1 < words.size()) {
          std::vector<std::string_view> rest(words.begin() + static_cast<std::ptrdiff_t>(c + 1), words.end());
          for (auto& p : commandProgramsDepth(JoinStrings(rest, " "), depth + 1)) out.push_back(std::move(p));
        }
        break;
      }
      if (const wrapperSpec* spec = LookupCommandWrapper(key)) {
        const std::size_t next = SkipWrapperOptions(words, i + 1, *spec);
        if (next > words.size() || (next == words.size() && next > i + 1)) out.emplace_back(kUnclearProgram);
        i = next;
        continue;
      }
      out.push_back(std::move(key));
      break;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kUnparsableLine = "Command line cannot be parsed — confirm before running";
constexpr std::string_view kUnclearProgramReason = kRunsUnreadCode;

// A program word the shell itself computes: a substitution, an expansion or a brace list
// ("{rm,-rf,x}") where a command name stands, after separators, assignments and the common
// wrappers.
constexpr std::string_view kComputedProgram =
    R"((?:^|[;&|({\n\r]|\$\(|`|\b(?:then|do|else|elif|if|while|until|exec|command|builtin|eval|sudo|doas|env|nohup|time|xargs|!)\s)\s*(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*(?:["']*(?:\$|`)|\{[^\s}]))";

const RE2& ComputedProgramPattern() {
  static const std::unique_ptr<RE2> re = CompileTablePattern(kComputedProgram);
  return *re;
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

constexpr int kRunnerCandidates = 2;

bool FindRunsCommand(std::string_view w) { return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir"; }

// The value a line gives the variable var ("TAR_OPTIONS=--remove-files tar ..." or an export
// before the command), quoting removed; "" when it gives none.
std::string assignedValue(std::string_view command, std::string_view var) {
  std::string value;
  for (std::size_t at = command.find(var); at != std::string_view::npos; at = command.find(var, at + 1)) {
    const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(command[at - 1])) || command[at - 1] == '_');
    if (!starts || at + var.size() >= command.size() || command[at + var.size()] != '=') continue;
    std::size_t end = at + var.size() + 1;
    const char quote = end < command.size() && (command[end] == '\'' || command[end] == '"') ? command[end] : 0;
    if (quote != 0) {
      const std::size_t close = command.find(quote, end + 1);
      end = close == std::string_view::npos ? command.size() : close + 1;
    } else {
      while (end < command.size() && !std::isspace(static_cast<unsigned char>(command[end])) && command[end] != ';' &&
             command[end] != '&' && command[end] != '|') {
        ++end;
      }
    }
    if (!value.empty()) value += ' ';
    value += StripShellQuoting(command.substr(at + var.size() + 1, end - at - var.size() - 1));
  }
  return value;
}

// Whether a segment is the argument list of a call written in another language ("count(*)" of
// an SQL text, "f(x)"): a "(" right after a name opens no subshell in any shell, so what
// follows it names no program.
bool CallArgument(std::string_view text, std::string_view segment) {
  const std::size_t at = static_cast<std::size_t>(segment.data() - text.data());
  if (at < 2 || text[at - 1] != '(') return false;
  const char before = text[at - 2];
  return std::isalnum(static_cast<unsigned char>(before)) || before == '_';
}

// unquoted: quoting was removed from the text, so its splits are the shell's own and a program
// word with an expansion is one the shell computes; in the text as written a quoted text is
// split off as a segment, and its expansion characters are only literal words.
void collectSegments(std::string_view command, int depth, bool unquoted, CommandSegments& out) {
  if (depth > kMaxShellDepth) {
    out.unclear = kUnparsableLine;
    return;
  }
  auto nested = [&](const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::vector<std::string_view> rest(words.begin() + static_cast<std::ptrdiff_t>(from),
                                       words.begin() + static_cast<std::ptrdiff_t>(to));
    collectSegments(JoinStrings(rest, " "), depth + 1, unquoted, out);
  };
  for (std::string_view segment : base::RegexSplit(*patterns().reSegmentSplit, command)) {
    const std::vector<std::string_view> words = Fields(segment);
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string_view w = words[i];
      if (IsAssignment(w) || IsShellPrefixWord(w)) {
        ++i;
        continue;
      }
      std::string key = ToLower(pathBaseCrossPlatform(StripShellQuoting(w)));
      // "!rm" in a git alias or history expansion runs rm.
      while (key.size() > 1 && key.front() == '!') key.erase(0, 1);
      const bool test_word = key == "[" || key == "[[";
      if (key.empty() || (!test_word && Matches(patterns().reProgramExpansion, key)) || key == "alias") {
        if ((unquoted && !CallArgument(command, segment)) || key == "alias") out.unclear = kUnclearProgramReason;
        break;
      }
      if (commandline::IsShell(key) || key == "eval") {
        std::size_t c = i + 1;
        if (key != "eval") {
          while (c < words.size() && words[c] != "-c") ++c;
          ++c;
        }
        if (c < words.size()) nested(words, c, words.size());
        break;
      }
      if (commandline::IsCommandRunner(key)) {
        int tried = 0;
        for (std::size_t k = i + 1; k < words.size() && tried < kRunnerCandidates; ++k) {
          if (words[k].starts_with("-")) continue;
          nested(words, k, words.size());
          ++tried;
        }
      }
      if (const wrapperSpec* spec = LookupCommandWrapper(key)) {
        const std::size_t next = SkipWrapperOptions(words, i + 1, *spec);
        if (next > words.size() || (next == words.size() && next > i + 1)) out.unclear = kUnclearProgramReason;
        i = next;
        continue;
      }
      // Inline code is read up to the script's name: later words are the script's own.
      if (commandline::RunsInlineCode(key, words, i + 1)) out.unclear = kUnclearProgramReason;
      if (key == "deno" && i + 1 < words.size() && words[i + 1] == "eval") out.unclear = kUnclearProgramReason;
      // The command as its program reads it too: options from the environment, git's own
      // options before its subcommand, long options abbreviated.
      std::string env_options;
      if (std::string_view var = commandline::OptionsVariable(key); !var.empty()) env_options = assignedValue(command, var);
      std::string normalised = commandline::NormalisedCommand(key, words, i + 1, env_options);
      std::string line = std::move(key);
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        line += ' ';
        line += words[k];
      }
      const bool find = line.starts_with("find");
      out.segments.push_back(std::move(line));
      if (!normalised.empty()) out.segments.push_back(std::move(normalised));
      if (find) {
        for (std::size_t k = i + 1; k < words.size(); ++k) {
          if (!FindRunsCommand(words[k])) continue;
          std::size_t end = k + 1;
          while (end < words.size() && words[end] != ";" && words[end] != "\\;" && words[end] != "+") ++end;
          nested(words, k + 1, end);
          k = end;
        }
      }
      break;
    }
  }
}

}  // namespace

CommandSegments commandSegments(std::string_view command, bool shell_line) {
  std::string storage;
  command = RepairUTF8(command, storage);
  CommandSegments out;
  // Quoting removed, so that "r''m", "\\rm" and a quoted "bash -c" body read as the shell reads them.
  const std::string unquoted = StripShellQuoting(command);
  if (unquoted != command) collectSegments(command, 0, false, out);
  collectSegments(unquoted, 0, true, out);
  if (shell_line && !ShellLineBalanced(command)) {
    out.unclear = kUnparsableLine;
  } else if (shell_line && out.unclear.empty() && MatchesAnywhere(ComputedProgramPattern(), command)) {
    out.unclear = kUnclearProgramReason;
  } else if (out.unclear.empty()) {
    out.unclear = std::string(LineAsks(command));
  }
  return out;
}

std::string_view LineAsks(std::string_view line) {
  std::string storage;
  switch (commandline::Read(RepairUTF8(line, storage))) {
    case commandline::verdict::kRuns:
      return kRunsUnreadCode;
    case commandline::verdict::kDeletes:
      return kDeletesFiles;
    case commandline::verdict::kNone:
      break;
  }
  return {};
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
bool RunsUnclearAfterDownload(std::string_view masked_segment, const std::string& program,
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
  if (masked_segment.find('<') != std::string_view::npos) return true;
  bool operand = false;
  for (const std::string& w : rest) {
    if (w == "-c" || w == "-e" || w == "-E" || w == "--eval" || w == "-r" || w == "-p" || w == "-m") return true;
    if (Opaque(w) || IsStdin(w)) return true;
    if (!w.starts_with("-")) operand = true;
  }
  return !operand;  // with no file to run, it runs its input
}

// The code of the substitutions and subshells in a segment ("$(…)", "`…`", "<(…)", "(…)"),
// which runs before the segment's own program: outside single quotes, to its closing mark or
// the segment's end.
std::vector<std::string_view> SubstitutionBodies(std::string_view segment) {
  std::vector<std::string_view> out;
  bool single = false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\\' && !single) {
      ++i;
      continue;
    }
    if (c == '\'') single = !single;
    if (single) continue;
    if (c == '`') {
      const std::size_t close = segment.find('`', i + 1);
      const std::size_t stop = close == std::string_view::npos ? segment.size() : close;
      out.push_back(segment.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (c == '(') {
      int depth = 1;
      std::size_t k = i + 1;
      for (bool q = false; k < segment.size(); ++k) {
        if (segment[k] == '\'') q = !q;
        if (q) continue;
        if (segment[k] == '(') ++depth;
        if (segment[k] == ')' && --depth == 0) break;
      }
      out.push_back(segment.substr(i + 1, std::min(k, segment.size()) - i - 1));
      i = std::min(k, segment.size());
    }
  }
  return out;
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

// A word of a subshell's or a group's marks, which is no program.
bool GroupMark(std::string_view w) { return w.find_first_not_of("(){}") == std::string_view::npos; }

// What a line downloads and where it may run it, read segment by segment in the order the
// shell runs them (the substitutions of a segment before it).
class downloadRun {
 public:
  bool Runs(std::string_view text, int depth);

 private:
  std::vector<std::string> downloaded;
  bool fetched = false;        // a download happened earlier in the line
  bool unknown_files = false;  // and an archive was unpacked after it
};

bool downloadRun::Runs(std::string_view text, int depth) {
  // Deeper than the analysis reads: what runs there cannot be told.
  if (depth > kMaxShellDepth) return fetched;
  const std::string masked = MaskQuotedOperators(text);
  for (std::string_view masked_segment : splitCommandList(masked)) {
    const std::string_view segment = text.substr(static_cast<std::size_t>(masked_segment.data() - masked.data()),
                                                 masked_segment.size());
    for (std::string_view inner : SubstitutionBodies(segment)) {
      if (Runs(inner, depth + 1)) return true;
    }
    std::vector<std::string> words;
    for (std::string_view w : Fields(segment)) {
      std::string word = StripShellQuoting(w);
      if (GroupMark(word)) continue;
      // "(sh" and "f)" of a subshell written without spaces.
      if (words.empty()) word.erase(0, word.find_first_not_of("({"));
      while (!word.empty() && (word.back() == ')' || word.back() == '}')) word.pop_back();
      if (!word.empty()) words.push_back(std::move(word));
    }
    std::size_t i = 0;
    bool chooses = false;  // an assignment here picks what a later program runs
    // Assignments and wrappers before the program.
    while (i < words.size()) {
      const std::string key = ToLower(pathBaseCrossPlatform(words[i]));
      if (IsAssignment(words[i]) || IsShellPrefixWord(words[i])) {
        chooses = chooses || ChoosesProgram(words[i]);
        ++i;
      } else if (commandline::IsCommandRunner(key)) {
        ++i;
        while (i < words.size() && words[i].starts_with('-')) ++i;
      } else if (const wrapperSpec* spec = LookupCommandWrapper(key)) {
        std::vector<std::string_view> views(words.begin(), words.end());
        i = SkipWrapperOptions(views, i + 1, *spec);
      } else if (commandline::IsShell(key)) {
        // "sh -c" (or "-lc") with the rest of the unquoted line as its script.
        std::size_t c = i + 1;
        while (c < words.size() && words[c].size() > 1 && words[c][0] == '-' && words[c][1] != '-' &&
               words[c].find('c') == std::string::npos) {
          ++c;
        }
        if (c >= words.size() || words[c].size() < 2 || words[c][0] != '-' || words[c][1] == '-' ||
            words[c].find('c') == std::string::npos) {
          break;
        }
        i = c + 1;
      } else {
        break;
      }
    }
    if (chooses && fetched) return true;
    if (i >= words.size()) continue;
    const std::string program = ToLower(pathBaseCrossPlatform(words[i]));
    const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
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
      for (const std::string& t : segmentRedirectTargets(segment)) taint(t);
      continue;
    }
    // A download inside this command ("sh <<<\"$(curl ...)\"") counts as one before it.
    if (!fetched) {
      for (const std::string& p : CommandPrograms(segment)) fetched = fetched || p == "curl" || p == "wget";
    }
    if (!fetched) continue;
    // A program the shell computes may be anything; one started by its path ("./install.sh",
    // "/tmp/i") may be the download, where a bare name would be looked up on PATH.
    if (Opaque(words[i])) return true;
    if (words[i].find('/') != std::string::npos && (is_downloaded(words[i]) || unknown_files)) return true;
    if (commandline::RunsFiles(program)) {
      for (const std::string& w : rest) {
        if (!w.starts_with("-") && is_downloaded(w)) return true;
      }
    }
    if (RunsUnclearAfterDownload(masked_segment, program, rest, unknown_files, is_downloaded)) return true;
    // What this command writes after a download may be the download under another name.
    for (const std::string& t : segmentRedirectTargets(segment)) taint(t);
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
  }
  return false;
}

}  // namespace

bool runsDownloadedFile(std::string_view command) {
  std::string storage;
  command = RepairUTF8(command, storage);
  // As written and with quoting removed, so that a line inside "bash -c '...'" is read too.
  const std::string unquoted = StripShellQuoting(command);
  return downloadRun().Runs(command, 0) || (unquoted != command && downloadRun().Runs(unquoted, 0));
}

std::vector<std::string_view> splitCommandList(std::string_view masked) {
  std::vector<std::string_view> out;
  const std::size_t n = masked.size();
  std::size_t start = 0;
  auto cut = [&](std::size_t at, std::size_t width) {
    out.push_back(masked.substr(start, at - start));
    start = at + width;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = masked[i];
    const char prev = i > 0 ? masked[i - 1] : '\0';
    const char next = i + 1 < n ? masked[i + 1] : '\0';
    if (c == '\n' || c == '\r' || c == ';') {
      cut(i, 1);
    } else if (c == '&') {
      if (next == '&') {
        cut(i, 2);
        ++i;
      } else if (!(prev == '>' || prev == '&' || IsAsciiDigit(prev) || next == '>' || next == '&')) {
        cut(i, 1);
      }
    } else if (c == '|') {
      if (next == '|') {
        cut(i, 2);
        ++i;
      } else if (!(prev == '>' || prev == '&')) {
        cut(i, 1);
      }
    }
  }
  out.push_back(masked.substr(start));
  return out;
}

std::vector<std::string> segmentRedirectTargets(std::string_view segment) {
  std::vector<std::string> out;
  base::ForEachRegexMatch(*patterns().reRedirectTarget, segment,
                          [&](std::size_t, std::span<const std::string_view> m) {
                            std::string t = StripShellQuoting(m[1]);
                            if (t.empty() || Matches(patterns().reFDTarget, t)) return;
                            out.push_back(std::move(t));
                          });
  return out;
}

CdResult segmentCd(std::string_view segment) {
  const std::string unquoted = StripShellQuoting(segment);
  std::string_view s = unquoted;
  while (!s.empty() && std::string_view(" \t\n\r({").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  const auto words = Fields(s);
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
// where the directory changes lead.
RedirectSteps redirectSteps(std::string_view command) {
  std::string storage;
  command = RepairUTF8(command, storage);
  const Patterns& p = patterns();
  const std::string masked = MaskQuotedOperators(command);
  const bool nested_outside_quotes = Matches(p.reNestedShell, masked);
  const std::string unquoted = StripShellQuoting(command);
  if (Matches(p.reNestedShell, command) && Matches(p.reDirChangePrefix, unquoted)) {
    return {{}, std::string(kReasonUnknownCWD)};
  }
  RedirectSteps out;
  for (std::string_view segment : splitCommandList(masked)) {
    CdResult cd = segmentCd(segment);
    if (!cd.kind.empty()) {
      if (cd.kind == "unknown" || nested_outside_quotes) return {{}, std::string(kReasonUnknownCWD)};
      out.steps.push_back({true, std::move(cd.target)});
      continue;
    }
    for (std::string& t : segmentRedirectTargets(segment)) {
      if (Matches(p.reTargetExpansion, t)) return {{}, std::string(kReasonUnknownWriteTarget)};
      out.steps.push_back({false, std::move(t)});
    }
  }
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

bool AllAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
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

  std::vector<std::string_view> tokens;
  const std::string_view trimmed = TrimSpace(command);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == ' ') {
      if (i > start) tokens.push_back(trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  if (tokens.empty()) return PermissionRisk::High(kReasonUnparseable);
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
  for (std::string_view t : tokens) {
    scope += '\0';
    scope.append(t);
  }
  return PermissionRisk::Low(kKindCommand, std::move(scope));
}

}  // namespace molvek::permission

