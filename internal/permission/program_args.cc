#include "internal/permission/program_args.h"

#include <re2/re2.h>

#include <array>

#include "internal/permission/command_analysis.h"
#include "internal/permission/text.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

namespace {

// Whether `name` is one of the space-separated words of `list`.
bool InList(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t sp = list.find(' ');
    if (list.substr(0, sp) == name) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

// How an interpreter reads its options. Short letters: `code` is code on the line; `value`
// takes the rest of the word, else the next word; `attached` takes only the rest of the word,
// if any; `digits` is followed by a number; `script` names the program to run, after which the
// words are its own (python -m, php -f).
struct interpreterSpec {
  std::string_view code;
  std::string_view value;
  std::string_view attached;
  std::string_view digits;
  std::string_view script;
  std::string_view long_code;   // space-separated long options that are code
  std::string_view long_value;  // space-separated long options that take the next word
  bool stdin_code = true;       // with no script named, its input is its code
};

constexpr interpreterSpec kPython{.code = "c", .value = "WX", .script = "m",
                                  .long_value = "--check-hash-based-pycs"};
constexpr interpreterSpec kPerl{.code = "eE", .value = "IMm", .attached = "ixdDC", .digits = "0l"};
constexpr interpreterSpec kRuby{.code = "e", .value = "rICE", .attached = "xFKTW", .digits = "0",
                                .long_value = "--enable --disable --encoding --external-encoding --internal-encoding"};
constexpr interpreterSpec kNode{.code = "ep", .value = "rC", .long_code = "--eval --print",
                                .long_value = "--require --import --loader --experimental-loader --input-type "
                                              "--conditions --env-file --title --inspect-port --debug-port "
                                              "--redirect-warnings --cpu-prof-dir --heap-prof-dir --diagnostic-dir "
                                              "--report-dir --openssl-config --icu-data-dir"};
constexpr interpreterSpec kPHP{.code = "rRBE", .value = "cdz", .script = "f"};
constexpr interpreterSpec kLua{.code = "e", .value = "l"};
constexpr interpreterSpec kOsascript{.code = "e", .value = "ls"};
constexpr interpreterSpec kTcl{};

const interpreterSpec* InterpreterOf(std::string_view program) {
  auto versioned = [&](std::string_view stem) {
    return program.starts_with(stem) && program.find_first_not_of("0123456789.", stem.size()) == std::string_view::npos;
  };
  if (versioned("python") || versioned("pypy")) return &kPython;
  if (versioned("perl")) return &kPerl;
  if (program == "ruby") return &kRuby;
  if (program == "node" || program == "nodejs" || program == "deno" || program == "bun") return &kNode;
  if (versioned("php")) return &kPHP;
  if (versioned("lua") || program == "luajit") return &kLua;
  if (program == "osascript") return &kOsascript;
  if (versioned("tclsh") || program == "wish") return &kTcl;
  return nullptr;
}

bool HereDocument(std::string_view w) { return w.starts_with("<<"); }

// Where a long option's name ends: before "=".
std::string_view LongName(std::string_view w) { return w.substr(0, w.find('=')); }

// A long option spelled as getopt_long reads it: an exact name, or the one option the prefix
// names; "" when the prefix names none or several.
std::string_view ExpandLong(std::string_view name, std::string_view options) {
  if (InList(options, name)) return name;
  std::string_view found;
  while (!options.empty()) {
    const std::size_t sp = options.find(' ');
    const std::string_view opt = options.substr(0, sp);
    if (opt.starts_with(name)) {
      if (!found.empty()) return {};
      found = opt;
    }
    if (sp == std::string_view::npos) break;
    options.remove_prefix(sp + 1);
  }
  return found;
}

// The long options of the programs whose deny rules look at one, as getopt_long takes them.
std::string_view LongOptionsOf(std::string_view program, std::string_view subcommand) {
  if (program == "ln") {
    return "--backup --directory --force --interactive --logical --no-dereference --no-target-directory "
           "--physical --relative --suffix --symbolic --target-directory --verbose --help --version";
  }
  if (program == "git" && subcommand == "reset") {
    return "--hard --soft --mixed --merge --keep --quiet --no-quiet --patch --recurse-submodules "
           "--no-recurse-submodules --intent-to-add --pathspec-from-file --pathspec-file-nul --no-refresh --refresh";
  }
  if (program == "git" && subcommand == "clean") return "--force --dry-run --quiet --exclude --interactive";
  return {};
}

// git's own options, before its subcommand, that take the next word.
constexpr std::string_view kGitValueOptions = "-C -c --git-dir --work-tree --namespace --config-env --super-prefix";

}  // namespace

bool RunsInlineCode(std::string_view program, const std::vector<std::string_view>& words, std::size_t from) {
  if (program == "pwsh" || program == "powershell") {
    for (std::size_t k = from; k < words.size() && words[k].starts_with("-"); ++k) {
      const std::string lower = ToLower(StripShellQuoting(words[k]));
      if (lower == "-c" || lower.starts_with("-com") || lower.starts_with("-e")) return true;
    }
    return false;
  }
  const interpreterSpec* spec = InterpreterOf(program);
  if (spec == nullptr) return false;
  // An option it does not know may take the next word: the word after it is then no script,
  // and what follows is still read as options.
  bool unknown_pending = false;
  std::size_t k = from;
  while (k < words.size()) {
    const std::string w = StripShellQuoting(words[k]);
    if (HereDocument(w)) return spec->stdin_code;
    if (w == "--") {
      ++k;
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      if (unknown_pending) {
        unknown_pending = false;
        ++k;
        continue;
      }
      break;
    }
    if (w[1] == '-') {
      const std::string_view name = LongName(w);
      if (InList(spec->long_code, name)) return true;
      if (name.size() == w.size() && InList(spec->long_value, name)) {
        k += 2;
        continue;
      }
      if (name.size() == w.size() && !InList(spec->long_value, name)) unknown_pending = true;
      ++k;
      continue;
    }
    bool skip_next = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      const char c = w[i];
      if (spec->code.find(c) != std::string_view::npos) return true;
      if (spec->script.find(c) != std::string_view::npos) return false;
      if (spec->value.find(c) != std::string_view::npos) {
        skip_next = i + 1 == w.size();
        break;
      }
      if (spec->attached.find(c) != std::string_view::npos) break;
      if (spec->digits.find(c) != std::string_view::npos) {
        while (i + 1 < w.size() && w[i + 1] >= '0' && w[i + 1] <= '9') ++i;
      }
    }
    k += skip_next ? 2 : 1;
  }
  // Its script: none, or its input ("-"), and a here-document for input is code on the line.
  if (k < words.size() && StripShellQuoting(words[k]) != "-") return false;
  for (std::size_t j = k; j < words.size(); ++j) {
    if (HereDocument(StripShellQuoting(words[j]))) return spec->stdin_code;
  }
  return false;
}

std::string_view OptionsVariable(std::string_view program) {
  return program == "tar" || program == "gtar" ? "TAR_OPTIONS" : "";
}

std::string NormalisedCommand(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                              std::string_view env_options) {
  bool changed = !env_options.empty();
  std::size_t k = from;
  if (program == "git") {
    while (k < words.size() && words[k].starts_with("-")) {
      changed = true;
      k += InList(kGitValueOptions, words[k]) ? 2 : 1;
    }
  }
  std::string subcommand;
  if (program == "git" && k < words.size()) subcommand = ToLower(StripShellQuoting(words[k]));
  const std::string_view options = LongOptionsOf(program, subcommand);
  std::string line(program);
  if (!env_options.empty()) {
    line += ' ';
    line += env_options;
  }
  for (; k < words.size(); ++k) {
    line += ' ';
    const std::string_view w = words[k];
    if (!options.empty() && w.starts_with("--") && w.size() > 2) {
      const std::string_view name = LongName(w);
      const std::string_view full = ExpandLong(name, options);
      if (!full.empty() && full != name) {
        changed = true;
        line += full;
        line += w.substr(name.size());
        continue;
      }
    }
    line += w;
  }
  return changed ? line : std::string();
}

namespace {

struct simpleCommand {
  std::vector<std::string> words;
  bool piped_in = false;  // its input is the output of the command before it
};

// A shell line cut into simple commands with each word's quoting removed, as the shell reads
// it; what it cannot tell (an expansion, a substitution) stays as written.
std::vector<simpleCommand> SimpleCommands(std::string_view line) {
  std::vector<simpleCommand> out(1);
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) out.back().words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto end_command = [&](bool piped) {
    end_word();
    if (!out.back().words.empty()) out.emplace_back();
    out.back().piped_in = piped;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        in_word = true;
      }
      ++i;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) ++i;
        word += line[i];
      }
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '|') {
      const bool pipe = i + 1 >= line.size() || line[i + 1] != '|';
      if (!pipe) ++i;
      end_command(pipe);
    } else if (c == ';' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '`') {
      end_command(false);
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return out;
}

constexpr auto kAwks = MakeWordSet("awk", "gawk", "mawk", "nawk");
constexpr auto kSqlites = MakeWordSet("sqlite3", "sqlite");
constexpr auto kPrefixWords = MakeWordSet("!", "if", "then", "do", "else", "elif", "while", "until", "builtin");

// Whether an awk program may run a command: system(), a pipe to or from a command.
bool AwkProgramRuns(std::string_view program) {
  return program.find("system") != std::string_view::npos || program.find("getline") != std::string_view::npos ||
         program.find('|') != std::string_view::npos;
}

bool AwkRunsCommands(const std::vector<std::string>& w, std::size_t from) {
  bool has_file = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") {
      return !has_file && k + 1 < w.size() && AwkProgramRuns(w[k + 1]);
    }
    if (a.size() < 2 || a[0] != '-') return !has_file && AwkProgramRuns(a);
    const std::string_view name = LongName(a);
    // gawk's program text given as an option.
    if (a == "-e" || name == "--source") {
      const std::string_view text = name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
      if (AwkProgramRuns(text)) return true;
      has_file = true;
      if (name.size() == a.size()) ++k;
      continue;
    }
    if (a.starts_with("-e")) {
      if (AwkProgramRuns(a.substr(2))) return true;
      has_file = true;
      continue;
    }
    if (a == "-f" || name == "--file" || name == "--exec" || a.starts_with("-f")) {
      has_file = true;
      if (a == "-f" || a == "--file" || a == "--exec") ++k;
      continue;
    }
    if (a == "-v" || a == "-F" || a == "-W" || a == "--assign" || a == "--field-separator") ++k;
  }
  return false;
}

// sqlite3's dot-commands run programs (.shell, .system, .once |…); a script fed to its input
// may hold them.
bool SqliteRunsCommands(const simpleCommand& cmd, std::size_t from) {
  if (cmd.piped_in) return true;
  for (std::size_t k = from; k < cmd.words.size(); ++k) {
    const std::string_view a = cmd.words[k];
    if (HereDocument(a)) return true;
    for (std::size_t at = 0; at < a.size();) {
      const std::size_t start = a.find_first_not_of(" \t\r\n;", at);
      if (start == std::string_view::npos) break;
      if (a[start] == '.' && start + 1 < a.size() && ((a[start + 1] | 0x20) >= 'a' && (a[start + 1] | 0x20) <= 'z')) {
        return true;
      }
      const std::size_t nl = a.find('\n', start);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  return false;
}

// tar's options that run a command: by their full name or any prefix of it, as tar takes them.
bool TarRunsCommands(const std::vector<std::string>& w, std::size_t from) {
  constexpr std::array<std::string_view, 6> kRunning = {"--checkpoint-action", "--to-command",
                                                        "--use-compress-program", "--rsh-command",
                                                        "--info-script",       "--new-volume-script"};
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.starts_with("--") && a.size() > 3) {
      const std::string_view name = LongName(a);
      for (std::string_view opt : kRunning) {
        if (opt.starts_with(name)) return true;
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("IF") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LineRunsUnreadCode(std::string_view line) {
  for (const simpleCommand& cmd : SimpleCommands(line)) {
    const std::vector<std::string_view> views(cmd.words.begin(), cmd.words.end());
    std::size_t i = 0;
    std::string key;
    while (i < views.size()) {
      if (kPrefixWords.contains(views[i]) || MatchesAnywhere(*patterns().reEnvAssign, views[i])) {
        ++i;
        continue;
      }
      key = ToLower(pathBaseCrossPlatform(views[i]));
      if (const wrapperSpec* spec = LookupCommandWrapper(key)) {
        i = SkipWrapperOptions(views, i + 1, *spec);
        key.clear();
        continue;
      }
      break;
    }
    if (key.empty()) continue;
    if (kAwks.contains(key) && AwkRunsCommands(cmd.words, i + 1)) return true;
    if (kSqlites.contains(key) && SqliteRunsCommands(cmd, i + 1)) return true;
    if ((key == "tar" || key == "gtar" || key == "bsdtar") && TarRunsCommands(cmd.words, i + 1)) return true;
  }
  return false;
}

}  // namespace molvek::permission
