// The program table and its reading of each simple command.
#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/commandline/reader.h"

namespace molvek::commandline {

namespace {

// How deep the reading follows lines inside lines (a shell's -c, eval, a substitution).
constexpr int kMaxReadDepth = 4;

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
  std::string_view in_place;    // letters that make it rewrite the files it reads (perl -i, -ni)
};

constexpr interpreterSpec kPython{.code = "c", .value = "WX", .script = "m",
                                  .long_value = "--check-hash-based-pycs"};
constexpr interpreterSpec kPerl{.code = "eE", .value = "IMm", .attached = "ixdDC", .digits = "0l", .in_place = "i"};
constexpr interpreterSpec kRuby{.code = "e", .value = "rICE", .attached = "ixFKTW", .digits = "0",
                                .long_value = "--enable --disable --encoding --external-encoding --internal-encoding",
                                .in_place = "i"};
constexpr interpreterSpec kNode{.code = "ep", .value = "rC", .long_code = "--eval --print",
                                .long_value = "--require --import --loader --experimental-loader --input-type "
                                              "--conditions --env-file --title --inspect-port --debug-port "
                                              "--redirect-warnings --cpu-prof-dir --heap-prof-dir --diagnostic-dir "
                                              "--report-dir --openssl-config --icu-data-dir"};
constexpr interpreterSpec kPHP{.code = "rRBE", .value = "cdz", .script = "f"};
constexpr interpreterSpec kLua{.code = "e", .value = "l"};
constexpr interpreterSpec kOsascript{.code = "e", .value = "ls"};
constexpr interpreterSpec kTcl{};

bool HereDocument(std::string_view w) { return w.starts_with("<<"); }

// Where a long option's name ends: before "=".
std::string_view LongName(std::string_view w) { return w.substr(0, w.find('=')); }

// A long option spelled as getopt_long reads it: an exact name, or the one option the prefix
// names; "" when the prefix names none or several.
std::string_view ExpandLong(std::string_view name, std::string_view options) {
  if (InWordList(options, name)) return name;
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

// Where git's subcommand stands in words, past git's own options from `from`.
template <class Word>
std::size_t GitSubcommandAt(const std::vector<Word>& words, std::size_t from) {
  std::size_t k = from;
  while (k < words.size() && std::string_view(words[k]).starts_with("-")) {
    k += InWordList(kGitValueOptions, words[k]) ? 2 : 1;
  }
  return k;
}

}  // namespace

std::string NormalisedCommand(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                              std::string_view env_options) {
  bool changed = !env_options.empty();
  std::size_t k = from;
  if (program == "git") {
    k = GitSubcommandAt(words, from);
    changed = changed || k != from;
  }
  std::string subcommand;
  if (program == "git" && k < words.size()) subcommand = base::ToLower(StripShellQuoting(words[k]));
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

verdict Worse(verdict a, verdict b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

bool FedText(const simpleCommand& cmd) {
  for (const redirection& r : cmd.redirs) {
    if (r.op.starts_with("<<")) return true;
  }
  return false;
}

// What an awk program does beyond its text: system(), getline or a pipe runs a command; print
// or printf with ">" or ">>" outside parentheses writes the file it names.
verdict AwkProgramReads(std::string_view program) {
  if (program.find("system") != std::string_view::npos || program.find("getline") != std::string_view::npos ||
      program.find('|') != std::string_view::npos) {
    return verdict::kRuns;
  }
  bool in_print = false;
  int depth = 0;
  for (std::size_t i = 0; i < program.size(); ++i) {
    const char c = program[i];
    if (c == '"') {
      for (++i; i < program.size() && program[i] != '"'; ++i) {
        if (program[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ';' || c == '\n' || c == '{' || c == '}') {
      in_print = false;
      depth = 0;
    }
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(program[i - 1])) || program[i - 1] == '_');
    if (word_start && program.substr(i).starts_with("print")) {
      const std::size_t end = i + (program.substr(i).starts_with("printf") ? 6 : 5);
      if (end >= program.size() || !(std::isalnum(static_cast<unsigned char>(program[end])) || program[end] == '_')) {
        in_print = true;
        depth = 0;
      }
    }
    if (c == '>' && in_print && depth == 0) return verdict::kDeletes;
  }
  return verdict::kNone;
}

// awk read as it takes its words: the program text (an operand, or gawk's -e/--source), gawk's
// extensions (-l loads a library; the inplace one, by -i, rewrites the files it reads) and the
// files its own options write (a profile, a dump of its variables, a pretty-printed program).
verdict AwkReads(const std::vector<std::string>& w, std::size_t from) {
  bool has_file = false;
  verdict found = verdict::kNone;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") {
      return !has_file && k + 1 < w.size() ? Worse(found, AwkProgramReads(w[k + 1])) : found;
    }
    if (a.size() < 2 || a[0] != '-') return has_file ? found : Worse(found, AwkProgramReads(a));
    const std::string_view name = LongName(a);
    const bool attached = name.size() < a.size();
    const auto value = [&](std::size_t letters) {
      if (letters > 0) return a.size() > letters ? a.substr(letters) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
      return attached ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
    };
    // gawk's program text given as an option.
    if (a == "-e" || name == "--source" || (a.starts_with("-e") && !a.starts_with("--"))) {
      found = Worse(found, AwkProgramReads(a.starts_with("--") ? value(0) : value(2)));
      has_file = true;
      if (a == "-e" || (name == "--source" && !attached)) ++k;
      continue;
    }
    if (a == "-l" || name == "--load" || (a.starts_with("-l") && !a.starts_with("--"))) return verdict::kRuns;
    if (a == "-i" || name == "--include" || (a.starts_with("-i") && !a.starts_with("--"))) {
      const std::string_view lib = a.starts_with("--") ? value(0) : value(2);
      if (lib == "inplace" || lib.starts_with("inplace.")) found = Worse(found, verdict::kDeletes);
      has_file = true;
      if (a == "-i" || (name == "--include" && !attached)) ++k;
      continue;
    }
    if (name == "--profile" || name == "--dump-variables" || name == "--pretty-print" ||
        (a.size() >= 2 && a[1] != '-' && (a[1] == 'p' || a[1] == 'd' || a[1] == 'o'))) {
      found = Worse(found, verdict::kDeletes);
      continue;
    }
    if (a == "-f" || name == "--file" || name == "--exec" || a.starts_with("-f") || a == "-E") {
      has_file = true;
      if (a == "-f" || a == "--file" || a == "--exec" || a == "-E") ++k;
      continue;
    }
    if (a == "-v" || a == "-F" || a == "-W" || a == "--assign" || a == "--field-separator") ++k;
  }
  return found;
}

// sqlite3's dot-commands run programs (.shell, .system, .once |…); a script fed to its input
// may hold them.
bool SqliteRunsCommands(const simpleCommand& cmd, std::size_t from) {
  if (cmd.piped_in || FedText(cmd)) return true;
  for (std::size_t k = from; k < cmd.words.size(); ++k) {
    const std::string_view a = cmd.words[k];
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

// A name tar writes an archive to as such: the standard output, /dev/null, or a name with an
// archive's extension (making it again replaces the archive of that name, as its maker meant).
bool ArchiveName(std::string_view name) {
  if (name == "-" || name == "/dev/null" || name == "/dev/stdout") return true;
  const std::string lower = base::ToLower(pathBaseCrossPlatform(name));
  constexpr std::string_view kArchiveEnds[] = {".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tbz2", ".tb2",
                                               ".tar.xz", ".txz", ".tar.lz", ".tlz", ".tar.lzma", ".tar.z",
                                               ".taz", ".tar.zst", ".tzst", ".tar.lz4", ".zip", ".cpio", ".pax"};
  return std::any_of(std::begin(kArchiveEnds), std::end(kArchiveEnds), [&](std::string_view end) {
    return lower.size() > end.size() && lower.ends_with(end);
  });
}

// Whether tar writes an archive over the file -f (--file) names, one of another kind: creating (c, --create), appending
// (r, u, A and their long names) or deleting members, read as tar reads its words: a first word
// without a dash is a cluster whose value letters take the next words in turn.
bool TarWritesArchive(const std::vector<std::string>& w, std::size_t from) {
  constexpr std::string_view kValueLetters = "fbCgGHKLNTVX";
  bool writes = false;
  std::string_view archive;
  bool named = false;
  auto long_is = [](std::string_view name, std::string_view full) { return name.size() > 3 && full.starts_with(name); };
  // Letters of a cluster, each value letter taking its value from the rest of the word (a dashed
  // cluster) or the next word (an old-style one, or a value letter ending a dashed one).
  std::size_t next = from;
  auto letters = [&](std::string_view cluster, bool dashed, std::size_t& k) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      const char c = cluster[i];
      if (c == 'c' || c == 'r' || c == 'u' || c == 'A') writes = true;
      if (kValueLetters.find(c) == std::string_view::npos) continue;
      std::string_view value;
      if (dashed && i + 1 < cluster.size()) {
        value = cluster.substr(i + 1);
      } else if (k + 1 < w.size()) {
        value = w[++k];
      }
      if (c == 'f') {
        archive = value;
        named = true;
      }
      if (dashed) break;
    }
  };
  if (next < w.size() && !w[next].empty() && w[next][0] != '-') {
    std::size_t k = next;
    letters(w[next], false, k);
    next = k + 1;
  }
  for (std::size_t k = next; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      constexpr std::string_view kTarWritingModes[] = {"--create", "--append", "--update", "--catenate",
                                                       "--concatenate", "--delete"};
      for (std::string_view mode : kTarWritingModes) {
        if (long_is(name, mode)) writes = true;
      }
      if (long_is(name, "--file")) {
        archive = name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
        named = true;
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') letters(a.substr(1), true, k);
  }
  return writes && named && !ArchiveName(archive);
}

// Whether wget's document file (-O, --output-document) is a file: it is emptied before wget
// connects, so even a fetch that fails loses what it held; "-" is the standard output.
bool WgetWritesDocument(const std::vector<std::string>& w, std::size_t from) {
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    std::string_view value;
    bool document = false;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() > std::string_view("--output-").size() && std::string_view("--output-document").starts_with(name)) {
        document = true;
        value = name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // A cluster's letters up to its first that takes a value.
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (std::string_view("oaiBtOTwQPUlARDIXne").find(a[i]) == std::string_view::npos) continue;
        if (a[i] == 'O') {
          document = true;
          value = i + 1 < a.size() ? a.substr(i + 1) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
        }
        if (i + 1 == a.size()) ++k;
        break;
      }
    }
    if (document && value != "-") return true;
  }
  return false;
}

// Whether a compressor is forced (-f, --force) and writes a file, not its standard output: it
// then replaces whatever file has its output's name.
bool CompressorForcedOverAFile(const std::vector<std::string>& w, std::size_t from) {
  bool forced = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name == "--force") forced = true;
      if (InWordList("--stdout --to-stdout --test --list --help --version --license", name)) return false;
    } else if (a.size() > 1 && a[0] == '-') {
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i] == 'f') forced = true;
        if (std::string_view("ctlhVL").find(a[i]) != std::string_view::npos) return false;
        // A value letter takes the rest of the word, or the next one.
        if (std::string_view("STFCM").find(a[i]) != std::string_view::npos) {
          if (i + 1 == a.size()) ++k;
          break;
        }
      }
    }
  }
  return forced;
}

// How a program of the table reads its words beyond its option lists.
enum class grammar : unsigned char {
  kOptions,      // the option lists of its row alone
  kInterpreter,  // inline code by its interpreterSpec; a here-string or here-document for input is code
  kShell,        // the script of -c is read as a line; a here-string for input is code
  kRunner,       // the command its first words name is read as a command
  kFind,         // what -exec and its kin run is read as a command
  kEval,         // its words are read as a line
  kAwk,          // its program text may run commands
  kSqlite,       // its dot-commands, or a script fed to it, run programs
  kTar,          // its command options run programs
  kSed,          // its script's e and w commands run programs and write files
  kGit,          // its configuration on the line may name programs; some subcommands run commands
  kEditor,       // any option but its plain ones, or commands fed to it, may run commands
  kCompressor,   // it removes each file it reads unless told to keep them
  kTee,          // it empties each file it names before it copies its input there
  kInstall,      // it puts a copy in the place of its last operand
  kCmake,        // -E runs the tool it names; only its plain tools are known safe
  kSsh,          // options of the form -o Key=Value may name a local command
  kMake,         // a variable given on its line may run a command ($(shell ...), !=)
  kCopy,         // a device copied onto a file empties or overwrites it
  kCommandText,  // its operands, joined, are a shell line it runs (watch)
  kOperandLines, // each operand may be a shell line it runs (tmux new 'cmd', screen cmd)
  kPager,        // its start-up commands (+cmd) may run a shell command or save to a file
  kFetch,        // what it writes, from a local file or device it reads (file:///dev/null)
  kRewrites,     // it writes the files it is given (or names) unless only told to check or to help
  kWget,         // its document file is emptied before the fetch, whatever the fetch then brings
};

// A row of the program table. Option lists are space-separated spellings; a long option is
// also read as any unambiguous prefix of the row's long options (as getopt_long takes it).
struct programRow {
  std::string_view names;         // base names in lower case
  grammar reads = grammar::kOptions;
  bool versioned = false;         // a name may carry a version: python3.11, perl5.36, pip3.11
  const interpreterSpec* interpreter = nullptr;
  std::string_view runs;          // options whose use runs a command
  std::string_view deletes;       // options that delete, move away or empty files
  std::string_view keeps;         // options that make a deleting shape keep its files
  std::string_view values;        // options that take the next word as their value
  std::string_view plain;         // options known to run nothing (an editor's others may)
  std::string_view run_letters;   // letters of a short-option cluster that run a command
  std::string_view delete_letters;
  std::string_view keep_letters;
  std::string_view value_letters; // letters that take the rest of the word, else the next word
  std::string_view code_vars;     // environment variables whose value is code, or a file or folder of it
  std::string_view command_vars;  // environment variables whose value it runs as a command
  std::string_view option_vars;   // environment variables whose value it reads as its options
  bool single_dash_long = false;  // "-name" is one option, not a cluster of letters (gdb -ex)
  int output_operand = 0;         // the operand (counted from 1) it writes its output to, if any
};

constexpr programRow kProgramTable[] = {
    {.names = "python pypy", .reads = grammar::kInterpreter, .versioned = true, .interpreter = &kPython},
    {.names = "perl", .reads = grammar::kInterpreter, .versioned = true, .interpreter = &kPerl,
     .run_letters = "x", .code_vars = "PERL5DB"},
    {.names = "ruby", .reads = grammar::kInterpreter, .interpreter = &kRuby},
    {.names = "node nodejs deno bun", .reads = grammar::kInterpreter, .interpreter = &kNode},
    {.names = "php", .reads = grammar::kInterpreter, .versioned = true, .interpreter = &kPHP},
    {.names = "lua luajit", .reads = grammar::kInterpreter, .versioned = true, .interpreter = &kLua},
    {.names = "osascript", .reads = grammar::kInterpreter, .interpreter = &kOsascript},
    {.names = "tclsh wish", .reads = grammar::kInterpreter, .versioned = true, .interpreter = &kTcl},
    // Windows shells: a command given by a named option (-Command, -c, /c) or fed to the input.
    {.names = "pwsh powershell cmd", .reads = grammar::kInterpreter},
    // The prompt variables run their substitutions in an interactive shell (PS4 under -x too);
    // ZDOTDIR is the folder of zsh's start-up files.
    {.names = "sh bash zsh dash ksh fish ash rbash mksh tcsh csh yash posh nu xonsh elvish ion",
     .reads = grammar::kShell, .code_vars = "PROMPT_COMMAND PS0 PS1 PS2 PS3 PS4 ZDOTDIR"},
    {.names = "busybox toybox setsid strace ltrace unshare nsenter flock chroot firejail systemd-run runuser proot",
     .reads = grammar::kRunner},
    {.names = "find", .reads = grammar::kFind, .deletes = "-delete -fprint -fprint0 -fprintf -fls",
     .single_dash_long = true},
    {.names = "eval", .reads = grammar::kEval},
    {.names = "awk gawk mawk nawk", .reads = grammar::kAwk},
    {.names = "sqlite3 sqlite", .reads = grammar::kSqlite},
    {.names = "tar gtar bsdtar", .reads = grammar::kTar, .option_vars = "TAR_OPTIONS"},
    {.names = "sed gsed", .reads = grammar::kSed, .deletes = "--in-place",
     .values = "-e --expression -f --file -l --line-length", .delete_letters = "i", .value_letters = "efl"},
    // A settings file or the folder of git's programs, whatever its name, is the workspace's
    // code; only a command variable set to a plain pager runs nothing more.
    {.names = "git", .reads = grammar::kGit,
     .code_vars = "GIT_EXEC_PATH GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM GIT_CONFIG",
     .command_vars = "GIT_SSH_COMMAND GIT_SSH GIT_EXTERNAL_DIFF GIT_PAGER GIT_EDITOR GIT_SEQUENCE_EDITOR GIT_ASKPASS "
                     "SSH_ASKPASS GIT_PROXY_COMMAND EDITOR VISUAL PAGER"},
    {.names = "gdb gdb-multiarch",
     .runs = "-ex --ex -iex --iex -eval-command --eval-command -init-eval-command --init-eval-command",
     .values = "-p -pid --pid -core --core -c -cd --cd -d -directory --directory -s -symbols --symbols -e -exec "
               "--exec -se --se -tty --tty -data-directory --data-directory -D",
     .single_dash_long = true},
    {.names = "vim vi nvim ex view gvim vimdiff rvim rview evim gview vimx", .reads = grammar::kEditor,
     .plain = "--version --help -h -R -M -m -n -N -b -d -y -Z -L -r --noplugin"},
    {.names = "emacs", .reads = grammar::kEditor, .plain = "--version --help -nw -q --no-init-file -Q --quick"},
    {.names = "make gmake bmake", .reads = grammar::kMake, .runs = "--eval",
     .values = "-f --file --makefile -C --directory -I --include-dir -o --old-file --assume-old -W --what-if "
               "--new-file --assume-new -l --load-average",
     .run_letters = "E", .value_letters = "fCIoWl", .option_vars = "MAKEFLAGS GNUMAKEFLAGS MFLAGS"},
    {.names = "script", .runs = "--command",
     .values = "--echo --log-in --log-out --log-io --log-timing --logging-format", .run_letters = "c",
     .value_letters = "EIOBTm"},
    {.names = "ssh", .reads = grammar::kSsh, .value_letters = "BbcDEeFIiJLlmOopQRSWw"},
    {.names = "scp sftp", .reads = grammar::kSsh, .run_letters = "SD", .value_letters = "cDFiJlOoPRSsX"},
    // zip writes the archive it changes to the file of -O (--output-file) instead, over what it held.
    {.names = "zip", .runs = "-TT --unzip-command", .deletes = "--move --output-file", .delete_letters = "mO",
     .value_letters = "O", .option_vars = "ZIPOPT ZIP"},
    {.names = "gzip gunzip pigz unpigz bzip2 bunzip2 xz unxz lzma unlzma lzip plzip compress uncompress",
     .reads = grammar::kCompressor,
     .keeps = "--stdout --to-stdout --keep --test --list --help --version --license",
     .values = "--suffix --threads --format --check --memlimit", .keep_letters = "cktlhVL", .value_letters = "STFCM",
     .option_vars = "GZIP BZIP2 BZIP XZ_OPT XZ_DEFAULTS"},
    // pbzip2's -l is its load average and it knows no --list or --to-stdout: each compresses the
    // file away. Its values are written onto their letters (-p4).
    {.names = "pbzip2", .reads = grammar::kCompressor, .keeps = "--stdout --keep --test --help --version",
     .keep_letters = "cktVh"},
    // Forced (-f), each writes over the output file it would otherwise refuse to replace.
    {.names = "zstd unzstd zstdmt lz4 unlz4 brotli", .deletes = "--rm --force", .values = "-o -D --patch-from",
     .delete_letters = "f", .option_vars = "ZSTD_CLEVEL ZSTD_NBTHREADS"},
    {.names = "tee", .reads = grammar::kTee, .keeps = "--append", .keep_letters = "a"},
    {.names = "sort", .runs = "--compress-program", .deletes = "--output",
     .values = "--key --field-separator --buffer-size --temporary-directory --parallel --files0-from --batch-size",
     .delete_letters = "o", .value_letters = "ktST"},
    {.names = "install ginstall", .reads = grammar::kInstall, .runs = "--strip-program", .keeps = "--directory",
     .values = "--group --mode --owner --suffix --target-directory", .keep_letters = "d", .value_letters = "gmoSt"},
    {.names = "cmake", .reads = grammar::kCmake},
    {.names = "shuf", .deletes = "--output", .values = "--output --head-count --input-range --random-source",
     .delete_letters = "o", .value_letters = "oni"},
    // uniq writes its second operand.
    {.names = "uniq", .values = "--skip-fields --skip-chars --check-chars", .value_letters = "fsw",
     .output_operand = 2},
    {.names = "cp", .reads = grammar::kCopy, .values = "--target-directory --suffix", .value_letters = "tS"},
    // watch hands its words, joined, to sh -c; tmux and screen run a command their operands give.
    {.names = "watch", .reads = grammar::kCommandText, .values = "-n --interval -q --equexit",
     .value_letters = "nq"},
    {.names = "tmux screen", .reads = grammar::kOperandLines},
    // grep takes options from GREP_OPTIONS (older versions); none of its options runs or writes.
    {.names = "grep egrep fgrep", .option_vars = "GREP_OPTIONS"},
    // less logs its input to the file of -o/-O, runs its input preprocessor (LESSOPEN) and takes
    // settings, LESSOPEN among them, from a lesskey file.
    {.names = "less", .reads = grammar::kPager,
     .runs = "--lesskey-file --lesskey-src --lesskey-content", .deletes = "--log-file --LOG-FILE",
     .values = "--max-back-scroll --max-forw-scroll --jump-target --pattern --prompt --tag --tag-file --shift "
               "--window --tabs --color",
     .run_letters = "k", .delete_letters = "oO", .value_letters = "bhjpPtTxyzD#",
     .code_vars = "LESSKEY LESSKEYIN LESSKEY_SYSTEM LESSKEYIN_SYSTEM", .command_vars = "LESSOPEN LESSCLOSE",
     .option_vars = "LESS"},
    // curl writes what it fetches (-o, -O), its headers, cookies and traces; from a local file
    // URL (file:///dev/null) that empties or overwrites the file. A file of options may say both.
    {.names = "curl", .reads = grammar::kFetch, .deletes = "--config", .delete_letters = "K"},
    // fallocate's hole punching, collapsing, zeroing and inserting change a file's contents.
    {.names = "fallocate", .deletes = "--punch-hole --collapse-range --zero-range --insert-range",
     .values = "--offset --length", .delete_letters = "pczi", .value_letters = "ol"},
    // su and sg run the command of -c through a shell.
    {.names = "su sg", .runs = "-c --command --session-command", .run_letters = "c"},
    // patch rewrites (and with -E, or a diff to /dev/null, removes) every file its diff names,
    // ed scripts included; only a dry run writes nothing.
    {.names = "patch", .reads = grammar::kRewrites, .keeps = "--dry-run --help --version",
     .values = "--input --output --strip --directory --fuzz --reject-file --prefix --suffix --basename-prefix "
               "--backup-if-mismatch --version-control --get --quoting-style --read-only --reject-format",
     .keep_letters = "v", .value_letters = "ioprDFBYzVgd"},
    // split writes its pieces over any file of their names (the prefix and suffixes name any file),
    // and --filter hands each piece to a shell command instead.
    {.names = "split", .reads = grammar::kRewrites, .runs = "--filter", .keeps = "--help --version",
     .values = "--suffix-length --bytes --line-bytes --lines --number --separator --additional-suffix",
     .value_letters = "abClnt"},
    // wget empties its document file (-O) before it connects and its log (-o) as it starts, writes
    // cookies, HSTS entries, WARC and rejection logs over the files they name, and renames files
    // away for its backups; -e and --config give it wgetrc commands (use_askpass runs a program,
    // output_document writes), as WGETRC names a file of them.
    {.names = "wget", .reads = grammar::kWget, .runs = "--execute --config --use-askpass",
     .deletes = "--output-file --save-cookies --hsts-file --warc-file --rejected-log --backups",
     .values = "--output-document --append-output --input-file --base --tries --timeout --wait --quota "
               "--directory-prefix --user-agent --level --accept --reject --domains --include-directories "
               "--exclude-directories",
     .run_letters = "e", .delete_letters = "o", .value_letters = "oaiBtOTwQPUlARDIXn", .code_vars = "WGETRC"},
};

// Whether name is a variable some row of the table reads its options from.
bool IsOptionsVariable(std::string_view name) {
  return std::any_of(std::begin(kProgramTable), std::end(kProgramTable),
                     [&](const programRow& row) { return InWordList(row.option_vars, name); });
}

// Variables every program's start runs as code: the loader's and the shell's start-up files, and
// the options perl and ruby take from the environment wherever they are started (-M, -r).
constexpr std::string_view kAnyProgramCodeVars = "LD_PRELOAD LD_AUDIT BASH_ENV ENV PERL5OPT RUBYOPT";
// Variables that run code wherever their program is started, by their value: node's options
// (--require, --import, --loader, an inspector port), git's protocols (ext:: runs a command).
constexpr std::string_view kAnyProgramValueVars = "NODE_OPTIONS GIT_ALLOW_PROTOCOL";
// Values of a pager or editor variable (a row's command_vars) that run nothing more than the
// pager itself would.
bool PlainPager(std::string_view value) { return value.empty() || InWordList("cat less more true :", value); }

// git's configuration keys (lower-cased) known to name no program: a key of another name given
// on the line (-c, --config-env) may run one (an alias of "!…", core.fsmonitor, core.sshCommand,
// a pager, a filter, a diff driver, a merge strategy). safe.directory is none of them: given on
// the line it lets git read, and run, the settings of a repository another user owns.
constexpr std::string_view kGitPlainKeyPrefixes =
    "color. advice. log. user.name user.email core.quotepath core.autocrlf core.safecrlf core.abbrev core.filemode "
    "core.ignorecase core.longpaths init.defaultbranch diff.renames diff.algorithm diff.noprefix "
    "diff.mnemonicprefix diff.context diff.interhunkcontext merge.conflictstyle merge.ff pull.rebase pull.ff "
    "push.default grep. status. column. i18n. "
    "versionsort. gc.auto maintenance.auto fetch.prune protocol.version http.sslverify";

// git's subcommands, with their options that run a command, and operands that do.
struct gitRunning {
  std::string_view subcommand;
  std::string_view options;   // long and short spellings
  std::string_view operands;  // an operand word that runs what follows
};
constexpr gitRunning kGitRunning[] = {
    {"rebase", "-x --exec", ""},
    {"difftool", "-x --extcmd", ""},
    {"mergetool", "", ""},
    {"grep", "-O --open-files-in-pager", ""},
    {"fetch", "--upload-pack", ""},
    {"pull", "--upload-pack", ""},
    {"clone", "-u --upload-pack", ""},
    {"ls-remote", "--upload-pack", ""},
    {"archive", "--exec", ""},
    {"push", "--receive-pack --exec", ""},
    {"submodule", "", "foreach"},
    {"bisect", "", "run"},
};

// The -c tools of cmake known to touch nothing of the workspace.
constexpr std::string_view kCmakePlainTools =
    "capabilities cat compare_files echo echo_append environment md5sum sha1sum sha224sum sha256sum sha384sum "
    "sha512sum make_directory sleep true false";

bool VersionedName(std::string_view program, std::string_view stem) {
  return program.size() > stem.size() && program.starts_with(stem) &&
         program.find_first_not_of("0123456789.", stem.size()) == std::string_view::npos;
}

const programRow* LookupProgram(std::string_view program) {
  for (const programRow& row : kProgramTable) {
    if (InWordList(row.names, program)) return &row;
  }
  for (const programRow& row : kProgramTable) {
    if (!row.versioned) continue;
    for (std::string_view rest = row.names; !rest.empty();) {
      const std::size_t sp = rest.find(' ');
      if (VersionedName(program, rest.substr(0, sp))) return &row;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return nullptr;
}

// The every spelling of a row's long options, for prefix matching.
std::string LongOptions(const programRow& row) {
  std::string out;
  for (std::string_view list : {row.runs, row.deletes, row.keeps, row.values, row.plain}) {
    for (std::string_view rest = list; !rest.empty();) {
      const std::size_t sp = rest.find(' ');
      const std::string_view opt = rest.substr(0, sp);
      if (opt.starts_with("--") || (row.single_dash_long && opt.size() > 2)) {
        if (!out.empty()) out += ' ';
        out.append(opt);
      }
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return out;
}

// RunsInlineCode, where fed_text tells that a here-string or here-document is its input.
bool InterpreterRunsCode(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                         bool fed_text) {
  const programRow* row = LookupProgram(program);
  if (row != nullptr && row->reads == grammar::kInterpreter && row->interpreter == nullptr) {
    for (std::size_t k = from; k < words.size() && (words[k].starts_with("-") || words[k].starts_with("/")); ++k) {
      const std::string lower = base::ToLower(StripShellQuoting(words[k]));
      if (lower == "-c" || lower.starts_with("-com") || lower.starts_with("-e") || lower == "/c" || lower == "/k") {
        return true;
      }
    }
    return fed_text;
  }
  const interpreterSpec* spec = row == nullptr ? nullptr : row->interpreter;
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
      if (InWordList(spec->long_code, name)) return true;
      if (name.size() == w.size() && InWordList(spec->long_value, name)) {
        k += 2;
        continue;
      }
      if (name.size() == w.size() && !InWordList(spec->long_value, name)) unknown_pending = true;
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
  return fed_text && spec->stdin_code;
}

// What the option lists of a row find in words[from..]: the worst of what its options do,
// whether one that keeps files was seen, and the operands in order.
struct optionScan {
  verdict found = verdict::kNone;
  bool keeps = false;
  bool unknown_option = false;  // an option that is none of the row's
  std::vector<std::string_view> operands;
};

optionScan ScanOptions(const programRow& row, const std::vector<std::string>& w, std::size_t from) {
  optionScan out;
  const std::string longs = LongOptions(row);
  bool options_end = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (options_end || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    const bool is_long = a[1] == '-' || row.single_dash_long;
    // An exact spelling first: zip's -TT is no cluster of two T's.
    const std::string_view name = LongName(a);
    std::string_view full = InWordList(row.runs, name) || InWordList(row.deletes, name) || InWordList(row.keeps, name) ||
                                    InWordList(row.values, name) || InWordList(row.plain, name)
                                ? name
                                : std::string_view();
    if (full.empty() && is_long && name.size() > 2) full = ExpandLong(name, longs);
    if (!full.empty()) {
      if (InWordList(row.runs, full)) out.found = verdict::kRuns;
      if (InWordList(row.deletes, full)) out.found = Worse(out.found, verdict::kDeletes);
      if (InWordList(row.keeps, full)) out.keeps = true;
      if (InWordList(row.values, full) && name.size() == a.size()) ++k;
      continue;
    }
    if (is_long) {
      out.unknown_option = true;
      continue;
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
      const char c = a[i];
      if (row.run_letters.find(c) != std::string_view::npos) out.found = verdict::kRuns;
      if (row.delete_letters.find(c) != std::string_view::npos) out.found = Worse(out.found, verdict::kDeletes);
      if (row.keep_letters.find(c) != std::string_view::npos) out.keeps = true;
      if (row.value_letters.find(c) != std::string_view::npos || row.run_letters.find(c) != std::string_view::npos) {
        if (i + 1 == a.size()) ++k;
        break;
      }
      if (row.delete_letters.find(c) == std::string_view::npos && row.keep_letters.find(c) == std::string_view::npos) {
        out.unknown_option = true;
      }
    }
  }
  return out;
}

bool GitKeyPlain(std::string_view key) {
  const std::string lower = base::ToLower(key);
  for (std::string_view rest = kGitPlainKeyPrefixes; !rest.empty();) {
    const std::size_t sp = rest.find(' ');
    const std::string_view prefix = rest.substr(0, sp);
    if (prefix.ends_with('.') ? lower.starts_with(prefix) : lower == prefix) return true;
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return false;
}

// A setting given with -c: a key known to name no program, or a pager key whose value is a
// plain pager, as the pager variables are read.
bool GitSettingPlain(std::string_view setting) {
  const std::size_t eq = setting.find('=');
  const std::string_view key = setting.substr(0, eq);
  if (GitKeyPlain(key)) return true;
  const std::string lower = base::ToLower(key);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1);
  const bool off = eq != std::string_view::npos && InWordList("false no off 0", base::ToLower(value));
  // Signing runs gpg.program; turned off it runs nothing.
  if (lower == "commit.gpgsign" || lower == "tag.gpgsign") return off;
  if (lower != "core.pager" && !lower.starts_with("pager.")) return false;
  return PlainPager(value) || off;
}

// git read as git reads it: its configuration given on the line, then what its subcommand runs.
verdict GitReads(const std::vector<std::string>& w, std::size_t from) {
  std::size_t k = from;
  while (k < w.size() && w[k].starts_with("-")) {
    const std::string_view a = w[k];
    std::string_view setting;
    bool takes_next = InWordList(kGitValueOptions, a);
    // --config-env's value names a variable, whose value the line does not show.
    bool from_env = false;
    if (a == "-c" || a == "--config-env") {
      setting = k + 1 < w.size() ? std::string_view(w[k + 1]) : std::string_view();
      from_env = a == "--config-env";
    } else if (a.starts_with("-c")) {
      setting = a.substr(2);
    } else if (a.starts_with("--config-env=")) {
      setting = a.substr(std::string_view("--config-env=").size());
      from_env = true;
    } else if (a.starts_with("--exec-path=")) {
      return verdict::kRuns;
    }
    if (!setting.empty()) {
      const std::string_view key = setting.substr(0, setting.find('='));
      if (from_env ? !GitKeyPlain(key) : !GitSettingPlain(setting)) return verdict::kRuns;
    }
    k += takes_next ? 2 : 1;
  }
  if (k >= w.size()) return verdict::kNone;
  const std::string subcommand = base::ToLower(w[k]);
  for (const gitRunning& g : kGitRunning) {
    if (g.subcommand != subcommand) continue;
    if (g.subcommand == "mergetool") return verdict::kRuns;
    for (std::size_t j = k + 1; j < w.size(); ++j) {
      const std::string_view a = w[j];
      if (InWordList(g.options, LongName(a))) return verdict::kRuns;
      for (std::string_view rest = g.options; !rest.empty();) {
        const std::size_t sp = rest.find(' ');
        const std::string_view opt = rest.substr(0, sp);
        if (opt.size() == 2 && a.size() > 2 && a.starts_with(opt) && a[1] != '-') return verdict::kRuns;
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
      if (!a.starts_with("-") && InWordList(g.operands, a)) return verdict::kRuns;
    }
  }
  return verdict::kNone;
}

// Whether a git subcommand's words, up to "--", hold one of the long options or a short cluster
// with one of the letters.
template <class Word>
bool GitHasOption(const std::vector<Word>& w, std::size_t from, std::string_view longs, std::string_view letters) {
  for (std::size_t j = from; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") break;
    if (a.starts_with("--") ? InWordList(longs, LongName(a))
                            : a.size() > 1 && a[0] == '-' && a.find_first_of(letters, 1) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// checkout writes the index's or a commit's copy over the files its paths name: paths after
// "--", a commit and paths, -f, -m, --ours and --theirs. A single name is a branch or a path by
// what the repository holds, which the line does not show (git checkout victim discards the
// changes under victim when no branch has that name): only the start of a new, tracking or
// detached branch (-b, -B, --orphan, -t, --detach) and "-" are always a commit.
bool GitCheckoutOverwrites(const std::vector<std::string>& w, std::size_t from) {
  if (GitHasOption(w, from, "--force --merge --ours --theirs --patch --pathspec-from-file --no-overlay", "fmp")) {
    return true;
  }
  std::size_t operands = 0;
  bool new_branch = false;
  for (std::size_t j = from; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") return j + 1 < w.size();
    // "-" is the branch checked out before.
    if (a == "-") continue;
    if (a.starts_with("-")) {
      new_branch = new_branch || a == "-b" || a == "-B" || a == "--orphan" || a == "--detach" || a == "-t" ||
                   a == "--track" || a.starts_with("--track=") || a.starts_with("--orphan=") || a.starts_with("-b") ||
                   a.starts_with("-B");
      // -b, -B and --orphan take the new branch's name.
      if (a == "-b" || a == "-B" || a == "--orphan" || a == "--conflict") ++j;
      continue;
    }
    ++operands;
  }
  return operands > 1 || (operands == 1 && !new_branch);
}

// restore writes over the working tree's files unless it restores only the index (--staged).
bool GitRestoresWorktree(const std::vector<std::string>& w, std::size_t from) {
  return GitHasOption(w, from, "--worktree", "W") || !GitHasOption(w, from, "--staged", "S");
}

// Whether git's subcommand removes work it cannot give back: clean, reset with --hard (any
// prefix of it git takes), checkout and restore over changed files, switch with --force or
// --discard-changes, stash drop and clear.
bool GitRemoves(const std::vector<std::string>& w, std::size_t from) {
  const std::size_t k = GitSubcommandAt(w, from);
  if (k >= w.size()) return false;
  const std::string subcommand = base::ToLower(w[k]);
  if (subcommand == "clean") return true;
  // checkout-index -f writes the index's copy over each file it names (-a: every file).
  if (subcommand == "checkout-index") {
    for (std::size_t j = k + 1; j < w.size(); ++j) {
      const std::string_view a = w[j];
      if (a == "--") break;
      if (a == "--force" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('f') != std::string_view::npos)) {
        return true;
      }
    }
    return false;
  }
  if (subcommand == "checkout") return GitCheckoutOverwrites(w, k + 1);
  if (subcommand == "restore") return GitRestoresWorktree(w, k + 1);
  if (subcommand == "switch") return GitHasOption(w, k + 1, "--force --discard-changes", "f");
  if (subcommand == "stash") return k + 1 < w.size() && InWordList("drop clear", w[k + 1]);
  if (subcommand != "reset") return false;
  for (std::size_t j = k + 1; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") break;
    if (a.starts_with("--") && ExpandLong(LongName(a), LongOptionsOf("git", "reset")) == "--hard") return true;
  }
  return false;
}

// Whether a git subcommand's words, up to "--", hold a long option of which the word is an
// unambiguous spelling (git's option parser takes a prefix), or a short cluster with the letter.
bool GitHasPrefixedOption(const std::vector<std::string>& w, std::size_t from, std::string_view full, char letter) {
  for (std::size_t j = from; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() > 3 && full.starts_with(name)) return true;
    } else if (letter != '\0' && a.size() > 1 && a[0] == '-' && a[1] == letter) {
      return true;
    }
  }
  return false;
}

// Whether git writes over files of the working tree or a file its words name: the diff options
// of its subcommands (diff, log, show, format-patch, ...) with --output, which empties the file
// first; archive's -o/--output; bundle create's file; apply, which rewrites (or, reversed,
// undoes) the files its patch names unless it only checks or reports them or writes the index
// alone; merge-file, which writes its result over its first file; read-tree -u, which writes the
// tree it reads over the working tree; and the marks file of fast-export and fast-import.
bool GitWritesOutput(const std::vector<std::string>& w, std::size_t from) {
  const std::size_t k = GitSubcommandAt(w, from);
  if (k >= w.size()) return false;
  if (GitHasOption(w, k + 1, "--output", "")) return true;
  const std::string subcommand = base::ToLower(w[k]);
  if (subcommand == "archive") return GitHasPrefixedOption(w, k + 1, "--output", 'o');
  if (subcommand == "bundle") {
    if (k + 1 >= w.size() || w[k + 1] != "create") return false;
    for (std::size_t j = k + 2; j < w.size(); ++j) {
      const std::string_view a = w[j];
      if (a.starts_with("-") && a != "-") continue;
      return a != "-";
    }
    return false;
  }
  if (subcommand == "apply") {
    const bool reports = GitHasOption(w, k + 1, "--check --stat --numstat --summary", "") &&
                         !GitHasOption(w, k + 1, "--apply", "");
    const bool index_only = GitHasOption(w, k + 1, "--cached", "") && !GitHasOption(w, k + 1, "--index", "");
    return !reports && !index_only;
  }
  if (subcommand == "merge-file") return !GitHasOption(w, k + 1, "--stdout", "p");
  if (subcommand == "read-tree") return GitHasOption(w, k + 1, "", "u");
  if (subcommand == "fast-export" || subcommand == "fast-import") {
    return GitHasPrefixedOption(w, k + 1, "--export-marks", '\0');
  }
  return false;
}

// An ssh option given as -o Key=Value (or "Key Value") that names a local command or a file of
// settings that may.
bool SshOptionRuns(std::string_view setting) {
  const std::string key = base::ToLower(setting.substr(0, setting.find_first_of("= \t")));
  return key == "proxycommand" || key == "localcommand" || key == "permitlocalcommand" ||
         key == "knownhostscommand" || key == "match" || key == "include";
}

// ssh's words after the host (its options may follow the host too) are a command line the other
// host's shell runs, which the reading does not follow.
verdict SshReads(const programRow& row, const std::vector<std::string>& w, std::size_t from) {
  const bool remote_line = row.names.starts_with("ssh");
  bool host = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") {
      const std::size_t rest = w.size() - k - 1;
      return remote_line && rest > (host ? 0U : 1U) ? verdict::kRuns : verdict::kNone;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (remote_line && host) return verdict::kRuns;
      host = true;
      continue;
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
      const char c = a[i];
      if (row.run_letters.find(c) != std::string_view::npos) return verdict::kRuns;
      if (row.value_letters.find(c) == std::string_view::npos) continue;
      const std::string_view value = i + 1 < a.size() ? a.substr(i + 1) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
      if (c == 'o' && SshOptionRuns(value)) return verdict::kRuns;
      if (i + 1 == a.size()) ++k;
      break;
    }
  }
  return verdict::kNone;
}

// What a sed script does beyond its text, command by command as sed reads it: e (and s's e
// flag) runs a command, w and W (and s's w flag) write a file. A script it cannot read through
// counts as one that runs.
verdict SedScriptReads(std::string_view s) {
  verdict found = verdict::kNone;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_blank = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // A delimited part (an address /re/, s's pattern and replacement), escapes included.
  auto delimited = [&](char d) {
    for (; i < n && s[i] != d; ++i) {
      if (s[i] == '\\') ++i;
    }
    if (i >= n) return false;
    ++i;
    return true;
  };
  auto address = [&] {
    if (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$')) {
      while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$' || s[i] == '~')) ++i;
      return true;
    }
    if (i < n && s[i] == '/') {
      ++i;
      return delimited('/');
    }
    if (i + 1 < n && s[i] == '\\') {
      const char d = s[i + 1];
      i += 2;
      return delimited(d);
    }
    return true;
  };
  auto to_line_end = [&] {
    while (i < n && s[i] != '\n') ++i;
  };
  while (i < n) {
    while (i < n && std::string_view(" \t\n;{}").find(s[i]) != std::string_view::npos) ++i;
    if (i >= n) break;
    if (!address()) return verdict::kRuns;
    skip_blank();
    if (i < n && s[i] == ',') {
      ++i;
      skip_blank();
      if (i < n && s[i] == '+') ++i;
      if (!address()) return verdict::kRuns;
    }
    skip_blank();
    while (i < n && (s[i] == '!' || s[i] == ' ')) ++i;
    if (i >= n) break;
    const char c = s[i++];
    switch (c) {
      case '{': case '}': case ';': case '\n':
        break;
      case 'e':
        return verdict::kRuns;
      case 'w': case 'W':
        found = verdict::kDeletes;
        to_line_end();
        break;
      case 'r': case 'R': case 'a': case 'i': case 'c': case ':': case 'b': case 't': case 'T':
        // A file name, a text or a label: to the end of the line (a label also to ";").
        while (i < n && s[i] != '\n' && !(c != 'r' && c != 'R' && c != 'a' && c != 'i' && c != 'c' && s[i] == ';')) ++i;
        break;
      case 's': case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return verdict::kRuns;
        const char d = s[i++];
        if (!delimited(d) || !delimited(d)) return verdict::kRuns;
        if (c == 'y') break;
        while (i < n && std::string_view("gpiImMe0123456789w").find(s[i]) != std::string_view::npos) {
          if (s[i] == 'e') return verdict::kRuns;
          if (s[i] == 'w') {
            found = verdict::kDeletes;
            to_line_end();
            break;
          }
          ++i;
        }
        break;
      }
      default:
        // p d D n N g G h H x = z F l L q Q: a count may follow.
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
    }
  }
  return found;
}

verdict SedReads(const programRow& row, const std::vector<std::string>& w, std::size_t from) {
  const optionScan scan = ScanOptions(row, w, from);
  std::vector<std::string_view> scripts;
  bool from_option = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a == "-e" || a == "--expression") {
      if (k + 1 < w.size()) scripts.push_back(w[++k]);
      from_option = true;
    } else if (a.starts_with("--expression=")) {
      scripts.push_back(a.substr(std::string_view("--expression=").size()));
      from_option = true;
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('e') != std::string_view::npos) {
      const std::size_t e = a.find('e');
      if (e + 1 < a.size()) {
        scripts.push_back(a.substr(e + 1));
      } else if (k + 1 < w.size()) {
        scripts.push_back(w[++k]);
      }
      from_option = true;
    } else if (a == "-f" || a == "--file" || (a.starts_with("-f") && a.size() > 2) || a.starts_with("--file=")) {
      from_option = true;
      if (a == "-f" || a == "--file") ++k;
    }
  }
  if (!from_option && !scan.operands.empty()) scripts.push_back(scan.operands.front());
  verdict found = scan.found;
  for (std::string_view s : scripts) found = Worse(found, SedScriptReads(s));
  return found;
}

bool IsStdinName(std::string_view w) { return w == "-" || w == "/dev/stdin"; }

// A name that reads standard input or a descriptor the line may have filled.
bool ReadsInput(std::string_view w) {
  return IsStdinName(w) || w.starts_with("/dev/fd/") || w.starts_with("/proc/self/fd/") || w == "/dev/tty";
}

// Whether node's options (a list of words) load code the line does not show: a preload, an
// import, a loader, an inspector port another process may drive, a file of more options.
bool NodeOptionsRun(std::string_view value) {
  for (std::string_view f : base::Fields(value)) {
    const std::string_view name = LongName(f);
    if (name == "-r" || (f.starts_with("-r") && !f.starts_with("--")) ||
        InWordList("--require --import --loader --experimental-loader --env-file --env-file-if-exists", name) ||
        name.starts_with("--inspect")) {
      return true;
    }
  }
  return false;
}

// Whether git's protocol list lets ext:: run its command.
bool ProtocolsAllowExt(std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    if (base::ToLower(base::TrimSpace(rest.substr(0, colon))) == "ext") return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// An interpreter's cluster that makes it rewrite the files it reads (perl -ni, ruby -i.bak),
// read through its options as it reads them.
bool EditsInPlace(const interpreterSpec& spec, const std::vector<std::string>& w, std::size_t from) {
  if (spec.in_place.empty()) return false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    if (a[1] == '-') {
      if (InWordList(spec.long_value, a)) ++k;
      continue;
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
      const char c = a[i];
      if (spec.in_place.find(c) != std::string_view::npos) return true;
      if (spec.value.find(c) != std::string_view::npos || spec.code.find(c) != std::string_view::npos) {
        if (i + 1 == a.size()) ++k;
        break;
      }
      if (spec.attached.find(c) != std::string_view::npos) break;
      if (spec.digits.find(c) != std::string_view::npos) {
        while (i + 1 < a.size() && a[i + 1] >= '0' && a[i + 1] <= '9') ++i;
      }
    }
  }
  return false;
}

// What a reading carries down the commands of a line: the predicate of AnyCommand, and whether
// a command met it (or the reading could not go deeper, which counts as a match); the visitor of
// VisitCommands.
struct readState {
  const commandPredicate* pred = nullptr;
  const commandVisitor* visit = nullptr;
  bool hit = false;
  bool too_deep = false;
};

verdict ReadLineAt(std::string_view line, int depth, const std::vector<std::string_view>& inherited, readState& st,
                   shellGrammar grammar);

// A program word the shell computes: an expansion, a substitution, a pattern or a brace list
// where the program stands.
bool ComputedProgram(std::string_view key) {
  if (key == "[" || key == "[[") return false;
  return key.find_first_of("$`*?[]") != std::string_view::npos || (key.size() > 1 && key.front() == '{');
}

// Words before a program that only change how the shell runs it, in the grammars that have them.
bool GrammarPrefixWord(shellGrammar grammar, std::string_view w) {
  switch (grammar) {
    case shellGrammar::kZsh:
      return InWordList("noglob nocorrect -", w);
    case shellGrammar::kFish:
      return InWordList("and or not begin", w);
    default:
      return false;
  }
}

// Forms whose code the reading cannot see, whatever the rest of the line shows: a handler
// run on a signal, a text evaluated or sourced from the input, a program put in another's
// name, a builtin loaded from a library, a callback, an alias.
bool UnreadableForm(std::string_view key, const simpleCommand& cmd, std::size_t at, bool fed_text) {
  const std::vector<std::string>& w = cmd.words;
  std::size_t k = at + 1;
  while (k < w.size() && w[k].size() > 1 && w[k][0] == '-' && w[k] != "--") ++k;
  if (k < w.size() && w[k] == "--") ++k;
  const bool operand = k < w.size();
  auto has_letter = [&](char letter) {
    for (std::size_t j = at + 1; j < w.size(); ++j) {
      if (w[j].size() > 1 && w[j][0] == '-' && w[j][1] != '-' && w[j].find(letter) != std::string::npos) return true;
    }
    return false;
  };
  if (key == "eval") return true;
  if (key == "trap") {
    return operand && w[k] != "-" && !w[k].empty() && w[k].find_first_not_of("0123456789") != std::string::npos;
  }
  if (key == "source" || key == ".") return !operand || ReadsInput(w[k]) || fed_text || cmd.piped_in;
  if (key == "hash") return has_letter('p');
  if (key == "enable") return has_letter('f');
  if (key == "mapfile" || key == "readarray") return has_letter('C');
  if (key == "alias") {
    for (std::size_t j = at + 1; j < w.size(); ++j) {
      if (w[j].find('=') != std::string::npos) return true;
    }
  }
  return false;
}

verdict ReadCommand(const simpleCommand& cmd, std::size_t from, const std::vector<std::string_view>& running_vars,
                    int depth, readState& st, shellGrammar grammar, bool again = false);

// One command as read up to its program, and what each step after reads of it.
struct commandRead {
  const simpleCommand& cmd;
  const std::vector<std::string_view>& running_vars;
  int depth;
  readState& st;
  shellGrammar grammar;
  std::size_t at = 0;      // the program's word
  std::string key;         // the program; empty when no word names one
  bool fed_names = false;  // xargs hands it names read from its input
  bool ran_short = false;  // a wrapper's options ran past the words
  bool fed_text = false;   // a here-string or here-document
  bool fed_input = false;  // its input is text the line makes

  verdict ReadLine(std::string_view line, shellGrammar g) const {
    return ReadLineAt(line, depth + 1, running_vars, st, g);
  }
  verdict ReadWordsFrom(const simpleCommand& c, std::size_t k, bool again) const {
    return ReadCommand(c, k, running_vars, depth + 1, st, grammar, again);
  }
  // Whether the line gives a variable of vars.
  bool Runs(std::string_view vars) const {
    for (std::string_view name : running_vars) {
      if (InWordList(vars, name)) return true;
    }
    return false;
  }
};

// A substitution, kept inside a quoted word too, runs before the command.
verdict ReadSubstitutions(const commandRead& r, std::size_t from) {
  verdict found = verdict::kNone;
  for (std::size_t k = from; k < r.cmd.words.size(); ++k) {
    for (std::string_view body : SubstitutionBodies(r.cmd.words[k])) found = Worse(found, r.ReadLine(body, r.grammar));
  }
  for (const redirection& redir : r.cmd.redirs) {
    for (std::string_view body : SubstitutionBodies(redir.target)) found = Worse(found, r.ReadLine(body, r.grammar));
  }
  return found;
}

// The program after prefix words, assignments and wrappers with their options.
void FindProgram(commandRead& r, std::size_t from) {
  const std::vector<std::string>& w = r.cmd.words;
  std::vector<std::string_view> views(w.begin(), w.end());
  r.at = from;
  while (r.at < w.size()) {
    const std::string& word = w[r.at];
    if (IsShellPrefixWord(word) || IsAssignment(word) || GrammarPrefixWord(r.grammar, word)) {
      ++r.at;
      continue;
    }
    // zsh expands "=name" to the path of the program name.
    r.key = ProgramKey(r.grammar == shellGrammar::kZsh && word.size() > 1 && word[0] == '=' ? word.substr(1) : word);
    r.fed_names = r.fed_names || r.key == "xargs";
    if (const wrapperSpec* spec = LookupCommandWrapper(r.key)) {
      const std::size_t next = SkipWrapperOptions(views, r.at + 1, *spec);
      r.ran_short = next > w.size() || (next == w.size() && next > r.at + 1);
      r.at = next;
      r.key.clear();
      continue;
    }
    break;
  }
  r.fed_text = FedText(r.cmd);
  // A here-string or here-document, a pipe, a process substitution ("< <(…)").
  r.fed_input = r.fed_text || r.cmd.piped_in;
  for (const redirection& redir : r.cmd.redirs) {
    r.fed_input = r.fed_input || (redir.op == "<" && (redir.target.empty() || ReadsInput(redir.target)));
  }
}

// zsh runs the code of a glob qualifier (e:…:, +cmd) while it expands the word.
bool ZshQualifierRuns(const std::vector<std::string>& w, std::size_t from) {
  for (std::size_t k = from; k < w.size(); ++k) {
    if (w[k].find("(e") != std::string::npos || w[k].find("(+") != std::string::npos ||
        w[k].find(":e") != std::string::npos) {
      return true;
    }
  }
  return false;
}

verdict ReadInterpreter(const commandRead& r, const programRow& row) {
  const std::vector<std::string>& w = r.cmd.words;
  const std::size_t i = r.at;
  std::vector<std::string_view> rest(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
  // What reaches it through a pipe or a process substitution is its code as a here-string is.
  if (InterpreterRunsCode(r.key, rest, 1, r.fed_input)) return verdict::kRuns;
  if (r.key == "deno" && i + 1 < w.size() && w[i + 1] == "eval") return verdict::kRuns;
  if (ProgramFamily(r.key) == "node") {
    // A module given as a data: or web URL is code on the line.
    for (std::size_t k = i + 1; k < w.size(); ++k) {
      const std::string_view name = LongName(w[k]);
      if (!InWordList("--import --loader --experimental-loader --require -r", name)) continue;
      std::string value = base::ToLower(name.size() < w[k].size() ? std::string_view(w[k]).substr(name.size() + 1)
                                        : k + 1 < w.size() ? std::string_view(w[k + 1]) : std::string_view());
      if (value.starts_with("data:") || value.starts_with("http:") || value.starts_with("https:")) {
        return verdict::kRuns;
      }
    }
  }
  if (row.interpreter != nullptr && EditsInPlace(*row.interpreter, w, i + 1)) return verdict::kDeletes;
  return verdict::kNone;
}

verdict ReadShell(const commandRead& r) {
  const std::vector<std::string>& w = r.cmd.words;
  const shellGrammar inner = GrammarOf(r.key);
  verdict found = verdict::kNone;
  // A here-document's lines are read as the line's own commands; a here-string is not.
  for (const redirection& redir : r.cmd.redirs) {
    if (redir.op.starts_with("<<<")) found = verdict::kRuns;
  }
  if (const std::optional<std::string> script = ShellScript(w, r.at)) {
    if (inner == shellGrammar::kUnread) return verdict::kRuns;
    return Worse(found, r.ReadLine(*script, inner));
  }
  // Its options up to the first word, which names the file it runs: -c with no script
  // leaves the script to what xargs or find appends; with no file it runs its input.
  bool command = false;
  bool file = false;
  for (std::size_t k = r.at + 1; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") {
      file = k + 1 < w.size();
      break;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      if (a[0] == '-' && a[1] != '-' && a.find('c') != std::string_view::npos) command = true;
      if (a == "--rcfile" || a == "--init-file" || a.back() == 'o' || a.back() == 'O') ++k;
      continue;
    }
    file = !ReadsInput(a);
    break;
  }
  if (command || (!file && (r.fed_input || r.fed_names))) found = verdict::kRuns;
  return found;
}

// The commands a runner, find's -exec forms or eval run, read as the line's own.
verdict ReadRunCommands(const commandRead& r, grammar reads) {
  const std::vector<std::string>& w = r.cmd.words;
  verdict found = verdict::kNone;
  if (reads == grammar::kRunner) {
    int tried = 0;
    for (std::size_t k = r.at + 1; k < w.size() && tried < 2; ++k) {
      if (w[k].starts_with("-")) continue;
      found = Worse(found, r.ReadWordsFrom(r.cmd, k, true));
      ++tried;
    }
  } else if (reads == grammar::kFind) {
    for (std::size_t k = r.at + 1; k < w.size(); ++k) {
      if (w[k] != "-exec" && w[k] != "-execdir" && w[k] != "-ok" && w[k] != "-okdir") continue;
      simpleCommand inner;
      std::size_t end = k + 1;
      while (end < w.size() && w[end] != ";" && w[end] != "+") inner.words.push_back(w[end++]);
      found = Worse(found, r.ReadWordsFrom(inner, 0, false));
      k = end;
    }
  } else {
    // Read for the commands it may run; what the shell makes of the words first is not seen,
    // so it runs whatever the reading finds.
    std::string text;
    for (std::size_t k = r.at + 1; k < w.size(); ++k) {
      if (!text.empty()) text += ' ';
      text += w[k];
    }
    found = Worse(r.ReadLine(text, r.grammar), verdict::kRuns);
  }
  return found;
}

bool EditorRuns(const commandRead& r, const programRow& row) {
  for (const redirection& redir : r.cmd.redirs) {
    if (redir.op.starts_with("<")) return true;
  }
  if (r.cmd.piped_in) return true;
  const std::vector<std::string>& w = r.cmd.words;
  for (std::size_t k = r.at + 1; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if ((a.starts_with("-") && a.size() > 1 && !InWordList(row.plain, a)) || a.starts_with("+")) return true;
  }
  return false;
}

verdict ReadCmake(const commandRead& r) {
  const std::vector<std::string>& w = r.cmd.words;
  for (std::size_t k = r.at + 1; k < w.size(); ++k) {
    if (w[k] != "-E") continue;
    const std::string tool = k + 1 < w.size() ? base::ToLower(w[k + 1]) : std::string();
    if (tool == "env" || tool == "chdir" || tool == "time") return verdict::kRuns;
    return InWordList(kCmakePlainTools, tool) ? verdict::kNone : verdict::kDeletes;
  }
  return verdict::kNone;
}

// A variable given on make's line: "x!=cmd" runs cmd, a value with "$" may call $(shell …)
// wherever the makefile expands it, and SHELL and .SHELLFLAGS (MAKESHELL on some systems) are
// the program and options make runs every recipe line with.
bool MakeOperandsRun(const optionScan& scan) {
  for (std::string_view o : scan.operands) {
    const std::size_t eq = o.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (o[eq - 1] == '!' || o.find('$') != std::string_view::npos) return true;
    const std::string_view name = base::TrimSpace(o.substr(0, o.find_last_not_of(":+?", eq - 1) + 1));
    if (InWordList("SHELL .SHELLFLAGS MAKESHELL", name)) return true;
  }
  return false;
}

// less's start-up commands (+cmd, as typed at its prompt): a position or a search passes; any
// other may run a shell command (!), pipe to one (|) or save the input to a file (s).
bool PagerCommandsRun(const optionScan& scan) {
  for (std::string_view o : scan.operands) {
    if (!o.starts_with('+')) continue;
    const std::string_view cmd = o.substr(1);
    if (cmd.find_first_of("\n\r") != std::string_view::npos) return true;
    if (cmd.starts_with('/') || cmd.starts_with('?') || cmd.starts_with('&')) continue;
    if (cmd.find_first_not_of("0123456789GgFfpP%jNn") != std::string_view::npos) return true;
  }
  return false;
}

// Whether curl writes a file (its output, headers, cookies, a trace, its errors, a program of
// its options) from a local file URL: a device copied onto a file empties or overwrites it, as
// cp's is.
bool FetchWritesLocal(const std::vector<std::string>& w, std::size_t from) {
  bool writes = false;
  bool local = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string lower = base::ToLower(w[k]);
    const std::string_view a = lower;
    const std::string_view name = LongName(a);
    if (InWordList("--output --remote-name --remote-name-all --remote-header-name --dump-header --cookie-jar --trace "
                   "--trace-ascii --stderr --libcurl --etag-save --hsts --alt-svc",
                   name)) {
      writes = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && std::string_view(w[k]).find_first_of("oOJDc") != std::string_view::npos) {
      writes = true;
    }
    if (a.find("file:") != std::string_view::npos) local = true;
  }
  return writes && local;
}

// Operands that are command text: one line of them all, or one line each.
verdict ReadCommandText(const commandRead& r, const programRow& row, const optionScan& scan) {
  verdict found = verdict::kNone;
  std::string text;
  for (std::string_view o : scan.operands) {
    if (row.reads == grammar::kOperandLines) {
      found = Worse(found, r.ReadLine(o, r.grammar));
      continue;
    }
    if (!text.empty()) text += ' ';
    text += o;
  }
  if (!text.empty()) found = Worse(found, r.ReadLine(text, shellGrammar::kPosix));
  return found;
}

// A device copied onto a file: /dev/null empties it, a descriptor or the input fills it with
// what the line feeds.
bool CopiesADevice(const optionScan& scan) {
  for (std::size_t k = 0; k + 1 < scan.operands.size(); ++k) {
    if (scan.operands[k].starts_with("/dev/") || scan.operands[k].starts_with("/proc/")) return true;
  }
  return false;
}

// The program's words read by its row's grammar.
verdict ReadByGrammar(const commandRead& r, const programRow& row, const optionScan& scan) {
  const std::vector<std::string>& w = r.cmd.words;
  const std::size_t i = r.at;
  const auto deletes_if = [](bool b) { return b ? verdict::kDeletes : verdict::kNone; };
  const auto runs_if = [](bool b) { return b ? verdict::kRuns : verdict::kNone; };
  switch (row.reads) {
    case grammar::kOptions:
      return verdict::kNone;
    case grammar::kInterpreter:
      return ReadInterpreter(r, row);
    case grammar::kShell:
      return ReadShell(r);
    case grammar::kRunner:
    case grammar::kFind:
    case grammar::kEval:
      return ReadRunCommands(r, row.reads);
    case grammar::kAwk:
      return AwkReads(w, i + 1);
    case grammar::kSqlite:
      return runs_if(SqliteRunsCommands(r.cmd, i + 1));
    case grammar::kTar:
      return Worse(runs_if(TarRunsCommands(w, i + 1)), deletes_if(TarWritesArchive(w, i + 1)));
    case grammar::kSed:
      return SedReads(row, w, i + 1);
    case grammar::kGit:
      return Worse(GitReads(w, i + 1), deletes_if(GitRemoves(w, i + 1) || GitWritesOutput(w, i + 1)));
    case grammar::kEditor:
      return runs_if(EditorRuns(r, row));
    case grammar::kCompressor: {
      bool files = false;
      for (std::string_view o : scan.operands) files = files || !IsStdinName(o);
      // xz's --files and --files0 name a file that lists the files to compress.
      for (std::size_t k = i + 1; k < w.size() && w[k] != "--"; ++k) {
        files = files || InWordList("--files --files0", LongName(w[k]));
      }
      // Forced (-f), it writes over the file its output would have (gzip -kf -S .txt keep).
      return deletes_if((files || r.fed_names) && (!scan.keeps || CompressorForcedOverAFile(w, i + 1)));
    }
    case grammar::kTee:
      return deletes_if(!scan.operands.empty() && !scan.keeps && !r.cmd.piped_in);
    case grammar::kInstall:
      return deletes_if(!scan.keeps && (!scan.operands.empty() || r.fed_names));
    case grammar::kCmake:
      return ReadCmake(r);
    case grammar::kSsh:
      return SshReads(row, w, i + 1);
    case grammar::kMake:
      return runs_if(MakeOperandsRun(scan));
    case grammar::kCommandText:
    case grammar::kOperandLines:
      return ReadCommandText(r, row, scan);
    case grammar::kCopy:
      return deletes_if(CopiesADevice(scan));
    case grammar::kPager:
      return runs_if(PagerCommandsRun(scan));
    case grammar::kFetch:
      return deletes_if(FetchWritesLocal(w, i + 1));
    case grammar::kRewrites:
      return deletes_if(!scan.keeps);
    case grammar::kWget:
      return deletes_if(WgetWritesDocument(w, i + 1));
  }
  return verdict::kNone;
}

// One simple command read from the program table: its program after prefix words, assignments,
// wrappers and runners; assigned names the line gives (for the variables a program runs).
// again: the command was read before (a runner's candidate).
verdict ReadCommand(const simpleCommand& cmd, std::size_t from, const std::vector<std::string_view>& running_vars,
                    int depth, readState& st, shellGrammar grammar, bool again) {
  if (depth > kMaxReadDepth) {
    st.hit = true;
    st.too_deep = true;
    return verdict::kRuns;
  }
  commandRead r{cmd, running_vars, depth, st, grammar};
  verdict found = again ? verdict::kNone : ReadSubstitutions(r, from);
  FindProgram(r, from);
  const std::vector<std::string>& w = cmd.words;
  const std::size_t i = r.at;
  const std::string& key = r.key;
  const bool computed = key.empty() ? cmd.cut_by_substitution || r.ran_short
                                    : ComputedProgram(key) || w[i].find_first_of("$`") != std::string::npos;
  if (computed) found = verdict::kRuns;
  if (st.visit != nullptr && (computed || !w.empty() || !cmd.redirs.empty())) {
    (*st.visit)(commandVisit{key, cmd, std::min(i, w.size()), depth, computed, again});
  }
  if (key.empty()) return found;
  // "function f { …; }": the body after the name is read as a command of the line.
  if (key == "function") {
    return i + 2 < w.size() ? Worse(found, ReadCommand(cmd, i + 2, running_vars, depth, st, grammar, true)) : found;
  }
  if (st.pred != nullptr && (*st.pred)(commandView{key, w, i, r.fed_text, depth})) st.hit = true;
  if (UnreadableForm(key, cmd, i, r.fed_text)) found = verdict::kRuns;
  if (grammar == shellGrammar::kZsh && ZshQualifierRuns(w, i)) found = verdict::kRuns;
  if (r.Runs(kAnyProgramCodeVars) || r.Runs(kAnyProgramValueVars)) found = verdict::kRuns;
  // An options variable with options its program fears reaches that program wherever the command
  // starts it: xz under tar -J, tar under make.
  if (std::any_of(running_vars.begin(), running_vars.end(), IsOptionsVariable)) found = verdict::kRuns;
  const programRow* row = LookupProgram(key);
  if (row == nullptr) return found;
  if (r.Runs(row->code_vars) || r.Runs(row->command_vars)) found = verdict::kRuns;
  const optionScan scan = ScanOptions(*row, w, i + 1);
  found = Worse(found, scan.found);
  if (row->output_operand > 0 && scan.operands.size() >= static_cast<std::size_t>(row->output_operand)) {
    found = Worse(found, verdict::kDeletes);
  }
  return Worse(found, ReadByGrammar(r, *row, scan));
}

// The names of the functions a line defines ("f() …", "function f …").
std::vector<std::string_view> DefinedFunctions(const std::vector<simpleCommand>& commands) {
  std::vector<std::string_view> out;
  for (const simpleCommand& cmd : commands) {
    const std::vector<std::string>& w = cmd.words;
    if (cmd.defines_function && !w.empty()) out.push_back(w.back());
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
      if (IsShellPrefixWord(w[k]) || IsAssignment(w[k])) continue;
      if (w[k] == "function") out.push_back(w[k + 1]);
      break;
    }
  }
  return out;
}

// The program of a row started with the options a variable gives it, split as the shell splits
// words (tar reads quotes in TAR_OPTIONS); a first word of letters with no dash is a cluster of
// them (MAKEFLAGS, LESS), and the program's row reads the rest as it reads its command line.
verdict OptionsReadAs(const programRow& row, std::string_view value) {
  simpleCommand cmd;
  cmd.words.emplace_back(row.names.substr(0, row.names.find(' ')));
  for (simpleCommand& part : SimpleCommands(value)) {
    for (std::string& word : part.words) cmd.words.push_back(std::move(word));
    for (redirection& redir : part.redirs) cmd.words.push_back(redir.op + redir.target);
  }
  if (cmd.words.size() > 1) {
    std::string& first = cmd.words[1];
    if (!first.starts_with('-') && !first.starts_with('+') && first.find('=') == std::string::npos) first.insert(0, "-");
  }
  readState st;
  return ReadCommand(cmd, 0, {}, 1, st, shellGrammar::kPosix);
}

// Whether a variable with this value is one some program of the table (or every program's
// start) would run as code: a code variable, a command variable with more than a plain pager,
// an options variable whose options its program reads as running a command or writing a file.
bool VariableMayRun(std::string_view name, std::string_view value) {
  if (InWordList(kAnyProgramCodeVars, name)) return true;
  if (name == "NODE_OPTIONS") return NodeOptionsRun(value);
  if (name == "GIT_ALLOW_PROTOCOL") return ProtocolsAllowExt(value);
  for (const programRow& row : kProgramTable) {
    if (InWordList(row.code_vars, name)) return true;
    if (InWordList(row.command_vars, name) && !PlainPager(value)) return true;
    // A value the shell computes ($X, $'…', `…`) is options the line does not show.
    if (InWordList(row.option_vars, name) &&
        (value.find_first_of("$`") != std::string_view::npos || OptionsReadAs(row, value) != verdict::kNone)) {
      return true;
    }
  }
  return false;
}

verdict ReadLineAt(std::string_view line, int depth, const std::vector<std::string_view>& inherited, readState& st,
                   shellGrammar grammar) {
  if (depth > kMaxReadDepth) {
    st.hit = true;
    st.too_deep = true;
    return verdict::kRuns;
  }
  if (grammar == shellGrammar::kUnread) return verdict::kRuns;
  const std::vector<simpleCommand> commands = SimpleCommands(line, grammar);
  // The variables the line gives (before a command, through env, by export) that a program it
  // runs would run as code, each named once: they reach every command after them.
  std::vector<std::string_view> running_vars = inherited;
  auto note = [&](std::string_view name) {
    if (std::find(running_vars.begin(), running_vars.end(), name) == running_vars.end()) running_vars.push_back(name);
  };
  for (const simpleCommand& cmd : commands) {
    for (const std::string& word : cmd.words) {
      if (!IsAssignment(word)) continue;
      const std::size_t eq = word.find('=');
      const std::string_view name = std::string_view(word).substr(0, eq);
      if (VariableMayRun(name, std::string_view(word).substr(eq + 1))) note(name);
    }
  }
  verdict found = verdict::kNone;
  // A function defined on the line runs its body wherever its name is used later, which the
  // reading does not follow.
  const std::vector<std::string_view> functions = DefinedFunctions(commands);
  bool defined = false;
  for (const simpleCommand& cmd : commands) {
    if (!defined) {
      defined = std::any_of(functions.begin(), functions.end(), [&](std::string_view name) {
        return (cmd.defines_function && !cmd.words.empty() && cmd.words.back() == name) ||
               std::find(cmd.words.begin(), cmd.words.end(), "function") != cmd.words.end();
      });
    } else {
      for (std::string_view name : functions) {
        for (const std::string& word : cmd.words) {
          if (word == name || (word.find(name) != std::string::npos && word.find_first_of(" \t;&|") != std::string::npos)) {
            found = verdict::kRuns;
          }
        }
      }
    }
    found = Worse(found, ReadCommand(cmd, 0, running_vars, depth, st, grammar));
    // A reading for a predicate or a visitor meets every command; one for the verdict stops at
    // the worst.
    if (st.hit || (found == verdict::kRuns && st.pred == nullptr && st.visit == nullptr)) break;
  }
  return found;
}

}  // namespace

bool RunsInlineCode(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                    bool fed_text) {
  return InterpreterRunsCode(program, words, from, fed_text);
}

std::optional<std::string> ShellScript(const std::vector<std::string>& words, std::size_t at) {
  // With -c (alone or in any cluster of letters) the first word after the options is the script;
  // "--" ends the options, so the word after it is. Without -c the first such word names a file.
  bool command = false;
  for (std::size_t k = at + 1; k < words.size(); ++k) {
    const std::string_view a = words[k];
    if (a == "--") {
      if (command && k + 1 < words.size()) return words[k + 1];
      break;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) {
      if (command) return words[k];
      break;
    }
    if (a.starts_with("--")) {
      if (a == "--rcfile" || a == "--init-file") ++k;  // long options such as --norc pass
      continue;
    }
    if (a[0] == '-' && a.find('c') != std::string_view::npos) command = true;
    // -o and -O take the name of a shell option.
    if (a.back() == 'o' || a.back() == 'O') ++k;
  }
  return std::nullopt;
}

bool SedScriptMayRun(std::string_view script) { return SedScriptReads(script) == verdict::kRuns; }

std::string_view OptionsVariables(std::string_view program) {
  const programRow* row = LookupProgram(program);
  return row == nullptr ? std::string_view() : row->option_vars;
}

std::string_view ProgramFamily(std::string_view program) {
  const programRow* row = LookupProgram(program);
  return row == nullptr ? std::string_view() : row->names.substr(0, row->names.find(' '));
}

bool IsCommandRunner(std::string_view program) {
  const programRow* row = LookupProgram(program);
  return row != nullptr && row->reads == grammar::kRunner;
}

bool RunsFiles(std::string_view program) {
  if (program == "source" || program == ".") return true;
  const programRow* row = LookupProgram(program);
  return row != nullptr && (row->reads == grammar::kInterpreter || row->reads == grammar::kShell);
}

bool IsShell(std::string_view program) {
  const programRow* row = LookupProgram(program);
  return row != nullptr &&
         (row->reads == grammar::kShell || (row->reads == grammar::kInterpreter && row->interpreter == nullptr));
}

verdict Read(std::string_view line, std::string_view shell) {
  readState st;
  return ReadLineAt(line, 0, {}, st, GrammarOf(shell));
}

bool AnyCommand(std::string_view line, const commandPredicate& pred) {
  readState st{.pred = &pred};
  ReadLineAt(line, 0, {}, st, shellGrammar::kPosix);
  return st.hit;
}

verdict VisitCommands(std::string_view line, std::string_view shell, const commandVisitor& visit, bool* too_deep) {
  readState st{.visit = &visit};
  const verdict v = ReadLineAt(line, 0, {}, st, GrammarOf(shell));
  if (too_deep != nullptr) *too_deep = st.too_deep;
  return v;
}

bool AnyCommandOfWords(const std::vector<std::string>& words, const commandPredicate& pred) {
  readState st{.pred = &pred};
  simpleCommand cmd;
  cmd.words = words;
  ReadCommand(cmd, 0, {}, 0, st, shellGrammar::kPosix);
  return st.hit;
}

bool EnvironmentRunsCode(const std::vector<std::string>& words, std::string_view name, std::string_view value) {
  if (!VariableMayRun(name, value)) return false;
  simpleCommand cmd;
  cmd.words = words;
  readState plain, given;
  const std::vector<std::string_view> vars{name};
  return ReadCommand(cmd, 0, vars, 0, given, shellGrammar::kPosix) == verdict::kRuns &&
         ReadCommand(cmd, 0, {}, 0, plain, shellGrammar::kPosix) != verdict::kRuns;
}

bool GitRemovesWork(std::string_view line) {
  return AnyCommand(line, [](const commandView& c) {
    return ProgramFamily(c.program) == "git" && GitRemoves(c.words, c.at + 1);
  });
}

}  // namespace molvek::commandline
