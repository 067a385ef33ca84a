// The program table and its reading of each simple command.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "internal/base/strings.h"
#include "internal/commandline/reader.h"

namespace molvek::commandline {

namespace {

// How deep the reading follows lines inside lines (a shell's -c, eval, a substitution).
constexpr int kMaxReadDepth = 4;
// How many values of options variables a reading follows into the programs that take them.
constexpr std::size_t kMaxOptionAssignments = 16;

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

// sqlite3's dot-commands run programs (.shell, .system, .once |…) and write files (.output);
// a script fed to its input or its start-up file (-init) may hold them.
bool SqliteRunsCommands(const simpleCommand& cmd, std::size_t from) {
  if (cmd.piped_in || FedText(cmd)) return true;
  for (std::size_t k = from; k < cmd.words.size(); ++k) {
    const std::string_view a = cmd.words[k];
    if (a == "-init" || a == "--init") return true;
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

// What tar's words make it write, read as tar reads them (a first word without a dash is a
// cluster whose value letters take the next words in turn): the archive -f (--file) names when it
// writes one (creating, appending or deleting members), and whether it extracts members over the
// files of their names (not when it keeps old files or writes to its output), into -C's folder.
struct tarWrites {
  bool writes = false;
  bool named = false;
  std::string_view archive;
  bool extracts = false;
  bool keeps = false;
  std::string_view folder = ".";
};

tarWrites TarWrites(const std::vector<std::string>& w, std::size_t from) {
  constexpr std::string_view kValueLetters = "fbCgGHKLNTVX";
  tarWrites t;
  auto long_is = [](std::string_view name, std::string_view full) { return name.size() > 3 && full.starts_with(name); };
  // Letters of a cluster, each value letter taking its value from the rest of the word (a dashed
  // cluster) or the next word (an old-style one, or a value letter ending a dashed one).
  std::size_t next = from;
  auto letters = [&](std::string_view cluster, bool dashed, std::size_t& k) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      const char c = cluster[i];
      if (c == 'c' || c == 'r' || c == 'u' || c == 'A') t.writes = true;
      if (c == 'x') t.extracts = true;
      if (c == 'k' || c == 'O' || c == 't') t.keeps = true;
      if (kValueLetters.find(c) == std::string_view::npos) continue;
      std::string_view value;
      if (dashed && i + 1 < cluster.size()) {
        value = cluster.substr(i + 1);
      } else if (k + 1 < w.size()) {
        value = w[++k];
      }
      if (c == 'f') {
        t.archive = value;
        t.named = true;
      }
      if (c == 'C') t.folder = value;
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
      auto value = [&] {
        return name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
      };
      constexpr std::string_view kTarWritingModes[] = {"--create", "--append", "--update", "--catenate",
                                                       "--concatenate", "--delete"};
      for (std::string_view mode : kTarWritingModes) {
        if (long_is(name, mode)) t.writes = true;
      }
      if (long_is(name, "--extract") || name == "--get") t.extracts = true;
      for (std::string_view keep : {"--keep-old-files", "--skip-old-files", "--to-stdout", "--list"}) {
        if (long_is(name, keep)) t.keeps = true;
      }
      if (long_is(name, "--file")) {
        t.archive = value();
        t.named = true;
      } else if (long_is(name, "--directory")) {
        t.folder = value();
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') letters(a.substr(1), true, k);
  }
  return t;
}

// The files wget's words make it write as it starts: its document (-O, --output-document),
// emptied before wget connects, so even a fetch that fails loses what it held ("-" is the
// standard output), and its log (-o, --output-file).
std::vector<std::string_view> WgetWrittenFiles(const std::vector<std::string>& w, std::size_t from) {
  std::vector<std::string_view> out;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() > std::string_view("--output-").size() &&
          (std::string_view("--output-document").starts_with(name) || std::string_view("--output-file").starts_with(name))) {
        const std::string_view value =
            name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
        if (value != "-" || !std::string_view("--output-document").starts_with(name)) out.push_back(value);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // A cluster's letters up to its first that takes a value.
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (std::string_view("oaiBtOTwQPUlARDIXne").find(a[i]) == std::string_view::npos) continue;
        const std::string_view value = i + 1 < a.size() ? a.substr(i + 1) : k + 1 < w.size() ? std::string_view(w[k + 1]) : "";
        if (a[i] == 'o' || (a[i] == 'O' && value != "-")) out.push_back(value);
        if (i + 1 == a.size()) ++k;
        break;
      }
    }
  }
  return out;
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
  kRsync,        // its remote shell runs a command; it writes over the files of its destination
  kOutputOption, // the file its output option names is written over (cc -o, openssl -out, gpg -o)
  kLastOperand,  // its last operand is the file it writes (convert, magick)
  kLink,         // with a backup asked for, the link's place is moved over its backup's name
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
  // Environment variables that choose the folder or file it reads its settings from, which a
  // line may fill: its settings may run a command, or (settings_write) only write files.
  std::string_view settings_vars;
  bool settings_write = false;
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
    // sqlite3 runs the dot-commands of the file -init names first (its ~/.sqliterc is found
    // through the password database, not HOME).
    {.names = "sqlite3 sqlite", .reads = grammar::kSqlite},
    {.names = "tar gtar bsdtar", .reads = grammar::kTar, .option_vars = "TAR_OPTIONS"},
    {.names = "sed gsed", .reads = grammar::kSed, .deletes = "--in-place",
     .values = "-e --expression -f --file -l --line-length", .delete_letters = "i", .value_letters = "efl"},
    // A settings file or the folder of git's programs, whatever its name, is the workspace's
    // code; only a command variable set to a plain pager runs nothing more.
    {.names = "git", .reads = grammar::kGit,
     .code_vars = "GIT_EXEC_PATH GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM GIT_CONFIG",
     .command_vars = "GIT_SSH_COMMAND GIT_SSH GIT_EXTERNAL_DIFF GIT_PAGER GIT_EDITOR GIT_SEQUENCE_EDITOR GIT_ASKPASS "
                     "SSH_ASKPASS GIT_PROXY_COMMAND EDITOR VISUAL PAGER",
     .settings_vars = "HOME XDG_CONFIG_HOME GIT_DIR GIT_COMMON_DIR"},
    {.names = "gdb gdb-multiarch",
     .runs = "-ex --ex -iex --iex -eval-command --eval-command -init-eval-command --init-eval-command",
     .values = "-p -pid --pid -core --core -c -cd --cd -d -directory --directory -s -symbols --symbols -e -exec "
               "--exec -se --se -tty --tty -data-directory --data-directory -D",
     .settings_vars = "HOME XDG_CONFIG_HOME", .single_dash_long = true},
    {.names = "vim vi nvim ex view gvim vimdiff rvim rview evim gview vimx", .reads = grammar::kEditor,
     .plain = "--version --help -h -R -M -m -n -N -b -d -y -Z -L -r --noplugin", .code_vars = "VIMINIT EXINIT MYVIMRC",
     .settings_vars = "HOME XDG_CONFIG_HOME"},
    {.names = "emacs", .reads = grammar::kEditor, .plain = "--version --help -nw -q --no-init-file -Q --quick",
     .settings_vars = "HOME XDG_CONFIG_HOME"},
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
    // cp writes over the file of its destination's name (inside a folder destination, its
    // source's name) unless told never to.
    {.names = "cp", .reads = grammar::kCopy, .keeps = "--no-clobber --interactive",
     .values = "--target-directory --suffix", .keep_letters = "ni", .value_letters = "tS"},
    // rsync's remote shell (-e, RSYNC_RSH) and connect program are local commands; it writes over
    // its destination's files, and its batch and log files over theirs.
    {.names = "rsync", .reads = grammar::kRsync, .runs = "--rsh", .deletes = "--write-batch --only-write-batch --log-file",
     .keeps = "--ignore-existing --dry-run --list-only --help --version",
     .values = "--filter --exclude --include --temp-dir --backup-dir --suffix --chmod --chown --block-size "
               "--password-file --port --rsync-path --compare-dest --copy-dest --link-dest --files-from "
               "--exclude-from --include-from --timeout --contimeout --bwlimit --max-size --min-size --partial-dir "
               "--remote-option --out-format --usermap --groupmap --iconv --sockopts --address --max-delete "
               "--modify-window --checksum-choice --compress-choice --compress-level --skip-compress --info --debug "
               "--read-batch --protocol --checksum-seed --max-alloc --stop-after --stop-at",
     .run_letters = "e", .keep_letters = "n", .value_letters = "BfTM@", .command_vars = "RSYNC_RSH RSYNC_CONNECT_PROG"},
    // A compiler writes over its -o file; its plugins, its wrapper and the folder it takes its
    // own programs from (-B, COMPILER_PATH) run code.
    {.names = "cc gcc g++ c++ clang clang++ tcc", .reads = grammar::kOutputOption, .versioned = true,
     .code_vars = "COMPILER_PATH GCC_EXEC_PREFIX"},
    // openssl writes over the files of -out and -keyout; an engine or a provider's folder loads code.
    {.names = "openssl", .reads = grammar::kOutputOption, .runs = "-engine -provider-path",
     .values = "-engine -provider-path", .code_vars = "OPENSSL_ENGINES OPENSSL_MODULES",
     .single_dash_long = true},
    // gpg writes over the file of -o (--output); its home's settings may name programs to run.
    {.names = "gpg gpg2", .reads = grammar::kOutputOption, .runs = "--exec-path --photo-viewer",
     .code_vars = "GNUPGHOME", .settings_vars = "HOME"},
    // ImageMagick writes its last operand; a name of "|cmd" or an msl: script runs a command.
    {.names = "convert magick", .reads = grammar::kLastOperand,
     .code_vars = "MAGICK_CONFIGURE_PATH MAGICK_CODER_MODULE_PATH MAGICK_HOME"},
    {.names = "ln", .reads = grammar::kLink, .values = "--suffix --target-directory", .value_letters = "St"},
    // unzip -o writes the archive's members over the files of their names.
    {.names = "unzip", .delete_letters = "o", .value_letters = "dP"},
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
     .option_vars = "LESS", .settings_vars = "HOME XDG_CONFIG_HOME"},
    // curl writes what it fetches (-o, -O), its headers, cookies and traces; from a local file
    // URL (file:///dev/null) that empties or overwrites the file. A file of options may say both.
    // Its .curlrc (in CURL_HOME, XDG_CONFIG_HOME or HOME) may name output files too.
    {.names = "curl", .reads = grammar::kFetch, .deletes = "--config", .delete_letters = "K",
     .settings_vars = "HOME XDG_CONFIG_HOME CURL_HOME", .settings_write = true},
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
     .deletes = "--save-cookies --hsts-file --warc-file --rejected-log --backups",
     .values = "--output-document --output-file --append-output --input-file --base --tries --timeout --wait --quota "
               "--directory-prefix --user-agent --level --accept --reject --domains --include-directories "
               "--exclude-directories",
     .run_letters = "e", .value_letters = "oaiBtOTwQPUlARDIXn", .code_vars = "WGETRC SYSTEM_WGETRC",
     .settings_vars = "HOME"},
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

// Whether a git config command stores a setting (in any file: the repository's, the home's, one
// it names) whose -c form may run a program: the next git command there runs it as -c would.
bool GitConfigStoresRunning(const std::vector<std::string>& w, std::size_t from) {
  std::vector<std::string_view> operands;
  for (std::size_t j = from; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") {
      operands.insert(operands.end(), w.begin() + static_cast<std::ptrdiff_t>(j) + 1, w.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    const std::string_view name = LongName(a);
    if (name.size() == a.size() && InWordList("-f --file --blob --type --default --comment --value -t", name)) ++j;
    if (InWordList("--get --get-all --get-regexp --get-urlmatch --list -l --unset --unset-all --rename-section "
                   "--remove-section --edit -e --get-color --get-colorbool",
                   name)) {
      return false;
    }
  }
  if (!operands.empty() && operands.front() == "set") {
    operands.erase(operands.begin());
  } else if (!operands.empty() && InWordList("get list unset rename-section remove-section edit", operands.front())) {
    return false;
  }
  if (operands.size() < 2) return false;
  return !GitSettingPlain(std::string(operands[0]) + "=" + std::string(operands[1]));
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
  if (subcommand == "config" && GitConfigStoresRunning(w, k + 1)) return verdict::kRuns;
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

// The value of a git subcommand's option, up to "--": a long option of which the word is an
// unambiguous spelling (git's option parser takes a prefix), or a short cluster starting with the
// letter ('\0' for none); nullopt when absent, "" when its value is missing.
std::optional<std::string_view> GitOptionValue(const std::vector<std::string>& w, std::size_t from,
                                               std::string_view full, char letter) {
  for (std::size_t j = from; j < w.size(); ++j) {
    const std::string_view a = w[j];
    if (a == "--") break;
    std::string_view value;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() <= 3 || !full.starts_with(name)) continue;
      if (name.size() < a.size()) return a.substr(name.size() + 1);
    } else if (letter != '\0' && a.size() > 1 && a[0] == '-' && a[1] == letter) {
      if (a.size() > 2) return a.substr(2);
    } else {
      continue;
    }
    return j + 1 < w.size() ? std::string_view(w[j + 1]) : value;
  }
  return std::nullopt;
}

// What git writes over: files of the working tree (`always`: apply, which rewrites (or,
// reversed, undoes) the files its patch names unless it only checks or reports them or writes
// the index alone; merge-file, which writes its result over its first file; read-tree -u, which
// writes the tree it reads over the working tree), or the files its words name, each lost only
// where it holds something: the --output of the diff options of its subcommands (diff, log,
// show, format-patch, ...), archive's -o/--output, bundle create's file and the marks file of
// fast-export and fast-import.
struct gitWrites {
  bool always = false;
  std::vector<std::string_view> names;
};

gitWrites GitWritesOutput(const std::vector<std::string>& w, std::size_t from) {
  gitWrites out;
  const std::size_t k = GitSubcommandAt(w, from);
  if (k >= w.size()) return out;
  for (std::size_t j = k + 1; j < w.size() && w[j] != "--"; ++j) {
    const std::string_view a = w[j];
    if (a == "--output") out.names.push_back(j + 1 < w.size() ? std::string_view(w[j + 1]) : "");
    if (a.starts_with("--output=")) out.names.push_back(a.substr(std::string_view("--output=").size()));
  }
  const std::string subcommand = base::ToLower(w[k]);
  if (subcommand == "archive") {
    if (const auto v = GitOptionValue(w, k + 1, "--output", 'o')) out.names.push_back(*v);
  } else if (subcommand == "bundle") {
    if (k + 1 >= w.size() || w[k + 1] != "create") return out;
    for (std::size_t j = k + 2; j < w.size(); ++j) {
      const std::string_view a = w[j];
      if (a.starts_with("-") && a != "-") continue;
      if (a != "-") out.names.push_back(a);
      break;
    }
  } else if (subcommand == "apply") {
    const bool reports = GitHasOption(w, k + 1, "--check --stat --numstat --summary", "") &&
                         !GitHasOption(w, k + 1, "--apply", "");
    const bool index_only = GitHasOption(w, k + 1, "--cached", "") && !GitHasOption(w, k + 1, "--index", "");
    out.always = !reports && !index_only;
  } else if (subcommand == "merge-file") {
    out.always = !GitHasOption(w, k + 1, "--stdout", "p");
  } else if (subcommand == "read-tree") {
    out.always = GitHasOption(w, k + 1, "", "u");
  } else if (subcommand == "fast-export" || subcommand == "fast-import") {
    if (const auto v = GitOptionValue(w, k + 1, "--export-marks", '\0')) out.names.push_back(*v);
  }
  return out;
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
// remote: set when the verdict is that line.
verdict SshReads(const programRow& row, const std::vector<std::string>& w, std::size_t from, bool& remote) {
  const bool remote_line = row.names.starts_with("ssh");
  bool host = false;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") {
      const std::size_t rest = w.size() - k - 1;
      remote = remote_line && rest > (host ? 0U : 1U);
      return remote ? verdict::kRuns : verdict::kNone;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (remote_line && host) {
        remote = true;
        return verdict::kRuns;
      }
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

bool IsStdinName(std::string_view w) { return w == "-" || w == "/dev/stdin"; }

// A name that reads standard input or a descriptor the line may have filled.
bool ReadsInput(std::string_view w) {
  return IsStdinName(w) || w.starts_with("/dev/fd/") || w.starts_with("/proc/self/fd/") || w == "/dev/tty" ||
         w.starts_with("<(");
}

// sed read as it takes its words: its scripts (-e, --expression, or the first operand), and a
// script file (-f, --file) that is its input or a descriptor, which is code the line feeds it.
// A cluster's letters run up to the first that takes a value (e, f, l) or -i's suffix.
verdict SedReads(const programRow& row, const std::vector<std::string>& w, std::size_t from) {
  const optionScan scan = ScanOptions(row, w, from);
  std::vector<std::string_view> scripts;
  bool from_option = false;
  verdict found = scan.found;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    char letter = '\0';
    std::string_view value;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      const std::string_view full = ExpandLong(name, "--expression --file --line-length");
      if (full.empty()) continue;
      letter = full[2];
      value = name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
    } else {
      for (std::size_t i = 1; i < a.size() && letter == '\0'; ++i) {
        if (a[i] == 'i') break;
        if (std::string_view("efl").find(a[i]) == std::string_view::npos) continue;
        letter = a[i];
        value = i + 1 < a.size() ? a.substr(i + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
      }
    }
    if (letter == 'e') scripts.push_back(value);
    if (letter == 'f' && (value.empty() || ReadsInput(value))) found = verdict::kRuns;
    from_option = from_option || letter == 'e' || letter == 'f';
  }
  if (!from_option && !scan.operands.empty()) scripts.push_back(scan.operands.front());
  for (std::string_view s : scripts) found = Worse(found, SedScriptReads(s));
  return found;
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
  const nameLookup* names = nullptr;
  bool hit = false;
  bool too_deep = false;
  readScope scope = readScope::kEveryRow;
  // A part of the line whose programs the reading cannot tell was met (see readScope).
  bool unseen = false;
  // The options variables the lines read so far give (NAME=value), for the programs that take them.
  std::vector<std::string> option_assignments;
  bool too_many_options = false;
  // A command read so far may have made links (or trees that hold them): a name written after
  // it may reach any file, whatever it holds now.
  bool links_made = false;
};

// What writing over a name loses: with nothing to ask, what the position reads as without it
// (`unseen`); a name the shell expands may be anything; the standard streams and /dev/null lose
// nothing; otherwise what the name holds decides (a compiler's own product is made again as
// meant where built_ok).
bool OpaqueName(std::string_view name) {
  return name.empty() || name.find_first_of("$`*?[{") != std::string_view::npos || name.starts_with('~') ||
         name.starts_with("<(") || name.starts_with(">(");
}

verdict WritesOver(const readState& st, std::string_view name, verdict unseen, bool prefix = false,
                   bool built_ok = false) {
  if (st.names == nullptr || !st.names->state) return unseen;
  if (OpaqueName(name)) return verdict::kDeletes;
  if (InWordList("- /dev/null /dev/stdout /dev/stderr /dev/tty", name) || name.starts_with("/dev/fd/")) {
    return verdict::kNone;
  }
  if (st.links_made) return verdict::kDeletes;
  switch (st.names->state(name, prefix)) {
    case nameState::kAbsent:
      return verdict::kNone;
    case nameState::kBuilt:
      return built_ok ? verdict::kNone : verdict::kDeletes;
    case nameState::kFolder:
    case nameState::kFile:
      break;
  }
  return verdict::kDeletes;
}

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
  if (InterpreterRunsCode(r.key, rest, 1, r.fed_input)) {
    // A shell of another grammar (PowerShell, cmd) runs a line the reading cannot see.
    if (row.interpreter == nullptr) r.st.unseen = true;
    return verdict::kRuns;
  }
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
  if (found == verdict::kRuns) r.st.unseen = true;
  if (const std::optional<std::string> script = ShellScript(w, r.at)) {
    if (inner == shellGrammar::kUnread) {
      r.st.unseen = true;
      return verdict::kRuns;
    }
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
  if (command || (!file && (r.fed_input || r.fed_names))) {
    found = verdict::kRuns;
    r.st.unseen = true;
  }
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
    r.st.unseen = true;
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

// Whether make's makefile (-f, --file, --makefile, in any spelling make takes) is its input or a
// descriptor: a makefile the line feeds it, whose recipes the reading does not see.
bool MakefileFromInput(const std::vector<std::string>& w, std::size_t from) {
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    std::string_view value;
    bool file = false;
    if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() < 4 || !(std::string_view("--file").starts_with(name) || std::string_view("--makefile").starts_with(name))) {
        continue;
      }
      file = true;
      value = name.size() < a.size() ? a.substr(name.size() + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
    } else {
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (std::string_view("fCIoWjlO").find(a[i]) == std::string_view::npos) continue;
        file = a[i] == 'f';
        // -j, -l and -O take only a value written onto them.
        if (std::string_view("jlO").find(a[i]) != std::string_view::npos) break;
        value = i + 1 < a.size() ? a.substr(i + 1) : k + 1 < w.size() ? std::string_view(w[++k]) : "";
        break;
      }
    }
    // A process substitution stands as no word at all.
    if (file && (value.empty() || ReadsInput(value))) return true;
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

// The values of an option in words[from..], up to "--": a long spelling of `longs` (exactly,
// or by a prefix of one; "=value" or the next word), a single-dash word of `words` (the next
// word), or a short cluster holding the letter after none of `value_letters` (the rest of the
// word, else the next word).
std::vector<std::string_view> ValuesOf(const std::vector<std::string>& w, std::size_t from, std::string_view longs,
                                       std::string_view words, char letter, std::string_view value_letters = {}) {
  std::vector<std::string_view> out;
  for (std::size_t k = from; k < w.size(); ++k) {
    const std::string_view a = w[k];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    const std::string_view next = k + 1 < w.size() ? std::string_view(w[k + 1]) : std::string_view();
    if (InWordList(words, a)) {
      out.push_back(next);
      ++k;
    } else if (a.starts_with("--")) {
      const std::string_view name = LongName(a);
      if (name.size() < 4 || ExpandLong(name, longs).empty()) continue;
      out.push_back(name.size() < a.size() ? a.substr(name.size() + 1) : next);
      if (name.size() == a.size()) ++k;
    } else if (letter != '\0') {
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i] != letter && value_letters.find(a[i]) == std::string_view::npos) continue;
        if (a[i] == letter) out.push_back(i + 1 < a.size() ? a.substr(i + 1) : next);
        if (i + 1 == a.size()) ++k;
        break;
      }
    }
  }
  return out;
}

std::string_view BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

// A name on another host (host:path, rsync://…), which no local file holds.
bool RemoteName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon != std::string_view::npos && name.substr(0, colon).find('/') == std::string_view::npos;
}

// What copying sources to dest loses: a file of dest's name written over, or, into a folder (or
// one the command names as such), the file of each source's name there; a source ending in "/"
// where contents_of_slash (rsync), or on another host, fills the folder with names of its own, so
// any file there may be written over.
verdict CopyLoses(const readState& st, std::string_view dest, const std::vector<std::string_view>& sources,
                  bool into_folder, bool contents_of_slash) {
  if (OpaqueName(dest)) return verdict::kDeletes;
  if (!into_folder && st.names->state(dest, false) != nameState::kFolder) return WritesOver(st, dest, verdict::kDeletes);
  verdict found = verdict::kNone;
  for (std::string_view src : sources) {
    if (OpaqueName(src)) return verdict::kDeletes;
    if ((contents_of_slash && src.ends_with('/')) || RemoteName(src)) {
      found = Worse(found, WritesOver(st, Joined(dest, ""), verdict::kDeletes, true));
    } else {
      found = Worse(found, WritesOver(st, Joined(dest, BaseOf(src)), verdict::kDeletes));
    }
  }
  return found;
}

// cp's and ln's destination: -t's folder, else the last of two or more operands (ln with one
// makes the link of its name here).
verdict ReadCopy(const commandRead& r, const optionScan& scan, bool link) {
  const std::vector<std::string>& w = r.cmd.words;
  const std::vector<std::string_view> folder = ValuesOf(w, r.at + 1, "--target-directory", "", 't', "S");
  std::vector<std::string_view> sources = scan.operands;
  std::string_view dest = ".";
  bool into_folder = !folder.empty();
  if (into_folder) {
    dest = folder.back();
  } else if (sources.size() >= 2) {
    dest = sources.back();
    sources.pop_back();
  } else if (!link) {
    return verdict::kNone;
  } else {
    into_folder = true;
  }
  return CopyLoses(r.st, dest, sources, into_folder, false);
}

// rsync's destination, the last of two or more operands, unless it lies on another host.
verdict ReadRsync(const commandRead& r, const optionScan& scan) {
  if (scan.keeps || scan.operands.size() < 2 || r.st.names == nullptr || !r.st.names->state) return verdict::kNone;
  std::vector<std::string_view> sources = scan.operands;
  const std::string_view dest = sources.back();
  sources.pop_back();
  if (RemoteName(dest)) return verdict::kNone;
  return CopyLoses(r.st, dest, sources, false, true);
}

// The file a compiler's -o, openssl's -out and -keyout, or gpg's -o (--output) names is written
// over (a compiler's own product is made again as meant); a compiler's plugin, wrapper, specs or
// folder of its own programs (-B) runs code.
verdict ReadOutputOption(const commandRead& r, const programRow& row) {
  const std::vector<std::string>& w = r.cmd.words;
  const bool compiler = !row.names.starts_with("openssl") && !row.names.starts_with("gpg");
  std::vector<std::string_view> outputs;
  if (compiler) {
    for (std::size_t k = r.at + 1; k < w.size(); ++k) {
      const std::string_view a = w[k];
      if (a == "-wrapper" || a.starts_with("-B") || a.starts_with("-fplugin") || a.starts_with("-specs") ||
          a.starts_with("--specs")) {
        return verdict::kRuns;
      }
      if (a == "-o") outputs.push_back(k + 1 < w.size() ? std::string_view(w[++k]) : "");
      else if (a.starts_with("-o")) outputs.push_back(a.substr(2));
    }
  } else if (row.names.starts_with("openssl")) {
    outputs = ValuesOf(w, r.at + 1, "", "-out -keyout", '\0');
  } else {
    outputs = ValuesOf(w, r.at + 1, "--output", "", 'o', "ruf");
  }
  verdict found = verdict::kNone;
  for (std::string_view o : outputs) found = Worse(found, WritesOver(r.st, o, verdict::kNone, false, compiler));
  return found;
}

// ImageMagick's last operand is the file it writes (after a format's "png:" prefix); a name of
// "|command" or an msl: script runs a command, an ephemeral: file is removed once read.
verdict ReadLastOperand(const commandRead& r, const optionScan& scan) {
  verdict found = verdict::kNone;
  for (std::string_view o : scan.operands) {
    const std::string lower = base::ToLower(o);
    if (lower.starts_with('|') || lower.find("msl:") != std::string::npos) return verdict::kRuns;
    if (lower.find("ephemeral:") != std::string::npos) found = verdict::kDeletes;
  }
  if (scan.operands.size() < 2 || InWordList("identify compare", scan.operands.front())) return found;
  std::string_view out = scan.operands.back();
  if (const std::size_t colon = out.find(':'); colon != std::string_view::npos && out.substr(0, colon).find('/') == std::string_view::npos) {
    out.remove_prefix(colon + 1);
  }
  return Worse(found, WritesOver(r.st, out, verdict::kNone));
}

// The file names of a diff as patch may take them: each name of its ---/+++/*** lines and git's
// headers, cut at a tab, with every count of leading folders stripped; nullopt when the diff
// renames, copies or removes a file, or quotes a name.
std::optional<std::vector<std::string>> DiffNames(std::string_view diff) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < diff.size();) {
    std::size_t nl = diff.find('\n', at);
    if (nl == std::string_view::npos) nl = diff.size();
    const std::string_view line = diff.substr(at, nl - at);
    at = nl + 1;
    std::string_view name;
    for (std::string_view mark : {"--- ", "+++ ", "*** ", "Index: "}) {
      if (line.starts_with(mark)) name = line.substr(mark.size());
    }
    if (line.starts_with("rename ") || line.starts_with("copy ") || line.starts_with("deleted file") ||
        line.starts_with("diff --git ")) {
      if (!line.starts_with("diff --git ")) return std::nullopt;
      continue;
    }
    name = base::TrimSpace(name.substr(0, name.find('\t')));
    if (name.empty() || name == "/dev/null") continue;
    if (name.starts_with('"')) return std::nullopt;
    for (std::string_view rest = name;;) {
      out.emplace_back(rest);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return out;
}

// patch's files: -o's file, the file its first operand names, or each file its diff names where
// the diff is a file the reading can read (-i, a second operand, its input redirected from a
// file), each written over only where it holds something. Reversed, as an ed script, or from a
// diff it cannot read, it rewrites what it names.
verdict ReadPatch(const commandRead& r, const optionScan& scan) {
  const std::vector<std::string>& w = r.cmd.words;
  const readState& st = r.st;
  if (st.names == nullptr || !st.names->state || !st.names->contents) return verdict::kDeletes;
  if (!ValuesOf(w, r.at + 1, "--reverse --ed", "", 'R', "ioprDFBYzVgd").empty() ||
      !ValuesOf(w, r.at + 1, "", "", 'e', "ioprDFBYzVgd").empty()) {
    return verdict::kDeletes;
  }
  if (const auto out = ValuesOf(w, r.at + 1, "--output", "", 'o', "iprDFBYzVgd"); !out.empty()) {
    return WritesOver(st, out.back(), verdict::kDeletes);
  }
  if (!scan.operands.empty()) return WritesOver(st, scan.operands.front(), verdict::kDeletes);
  std::vector<std::string_view> input = ValuesOf(w, r.at + 1, "--input", "", 'i', "oprDFBYzVgd");
  if (scan.operands.size() >= 2) input.push_back(scan.operands[1]);
  for (const redirection& redir : r.cmd.redirs) {
    if (redir.op == "<") input.push_back(redir.target);
  }
  if (input.size() != 1 || OpaqueName(input.front()) || ReadsInput(input.front())) return verdict::kDeletes;
  const std::optional<std::string> diff = st.names->contents(input.front());
  const std::optional<std::vector<std::string>> files = diff ? DiffNames(*diff) : std::nullopt;
  if (!files) return verdict::kDeletes;
  verdict found = verdict::kNone;
  for (const std::string& f : *files) found = Worse(found, WritesOver(st, f, verdict::kDeletes));
  return found;
}

// split's pieces, named by its prefix (its second operand, "x" by default) and suffixes: any file
// whose name begins so is written over.
verdict ReadSplit(const commandRead& r, const optionScan& scan) {
  return WritesOver(r.st, scan.operands.size() >= 2 ? scan.operands[1] : std::string_view("x"), verdict::kDeletes,
                    true);
}

// tar's archive written over a file of another kind, and its members extracted over the files
// of their names in the folder it extracts to.
verdict ReadTar(const commandRead& r) {
  const std::vector<std::string>& w = r.cmd.words;
  const tarWrites t = TarWrites(w, r.at + 1);
  verdict found = TarRunsCommands(w, r.at + 1) ? verdict::kRuns : verdict::kNone;
  if (t.writes && t.named && !ArchiveName(t.archive)) found = Worse(found, WritesOver(r.st, t.archive, verdict::kDeletes));
  if (t.extracts && !t.keeps) found = Worse(found, WritesOver(r.st, Joined(t.folder, ""), verdict::kNone, true));
  return found;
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
      return ReadTar(r);
    case grammar::kSed:
      return SedReads(row, w, i + 1);
    case grammar::kGit: {
      const gitWrites writes = GitWritesOutput(w, i + 1);
      verdict found = Worse(GitReads(w, i + 1), deletes_if(GitRemoves(w, i + 1) || writes.always));
      for (std::string_view name : writes.names) found = Worse(found, WritesOver(r.st, name, verdict::kDeletes));
      return found;
    }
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
    case grammar::kTee: {
      if (scan.keeps || r.st.names == nullptr) return deletes_if(!scan.operands.empty() && !scan.keeps && !r.cmd.piped_in);
      verdict found = verdict::kNone;
      for (std::string_view o : scan.operands) found = Worse(found, WritesOver(r.st, o, verdict::kDeletes));
      return found;
    }
    case grammar::kInstall:
      return deletes_if(!scan.keeps && (!scan.operands.empty() || r.fed_names));
    case grammar::kCmake:
      return ReadCmake(r);
    case grammar::kSsh: {
      bool remote = false;
      const verdict v = SshReads(row, w, i + 1, remote);
      r.st.unseen = r.st.unseen || remote;
      return v;
    }
    case grammar::kMake:
      return runs_if(MakeOperandsRun(scan) || MakefileFromInput(w, i + 1));
    case grammar::kCommandText:
    case grammar::kOperandLines:
      return ReadCommandText(r, row, scan);
    case grammar::kCopy:
      if (r.st.names == nullptr || !r.st.names->state) return deletes_if(CopiesADevice(scan));
      return scan.keeps ? verdict::kNone : ReadCopy(r, scan, false);
    case grammar::kLink:
      if (ValuesOf(w, i + 1, "--backup --suffix", "", 'b', "St").empty() && ValuesOf(w, i + 1, "", "", 'S', "t").empty()) {
        return verdict::kNone;
      }
      return r.st.names == nullptr || !r.st.names->state ? verdict::kDeletes : ReadCopy(r, scan, true);
    case grammar::kRsync:
      return ReadRsync(r, scan);
    case grammar::kOutputOption:
      return ReadOutputOption(r, row);
    case grammar::kLastOperand:
      return ReadLastOperand(r, scan);
    case grammar::kPager:
      return runs_if(PagerCommandsRun(scan));
    case grammar::kFetch:
      return deletes_if(FetchWritesLocal(w, i + 1));
    case grammar::kRewrites:
      if (scan.keeps || scan.found == verdict::kRuns) return verdict::kNone;
      return row.names.starts_with("split") ? ReadSplit(r, scan) : ReadPatch(r, scan);
    case grammar::kWget: {
      verdict found = verdict::kNone;
      for (std::string_view name : WgetWrittenFiles(w, i + 1)) found = Worse(found, WritesOver(r.st, name, verdict::kDeletes));
      return found;
    }
  }
  return verdict::kNone;
}

// What a command's redirections lose: a file truncated by ">" (">|", "&>", ">&" to a name),
// where it holds something; appending and duplicating lose nothing.
verdict RedirectionsLose(const readState& st, const simpleCommand& cmd) {
  verdict found = verdict::kNone;
  for (const redirection& redir : cmd.redirs) {
    const std::string_view t = redir.target;
    const bool truncates = redir.op == ">" || redir.op == ">|" || redir.op == "&>" ||
                           (redir.op == ">&" && t != "-" && t.find_first_not_of("0123456789") != std::string_view::npos);
    if (truncates) found = Worse(found, WritesOver(st, t, verdict::kNone));
  }
  return found;
}

// Whether a command may make links, or trees that may hold them, in the names a later command of
// the line writes: ln and link, a copy that keeps or makes links, an unpacking, and git's
// subcommands that write the working tree (a repository's symbolic link among it).
bool MayMakeLinks(std::string_view key, const std::vector<std::string>& w, std::size_t at) {
  const std::string_view family = ProgramFamily(key);
  if (key == "ln" || key == "link" || key == "cpio" || key == "7z" || key == "7za" || key == "unar" ||
      family == "unzip" || (family == "tar" && TarWrites(w, at + 1).extracts)) {
    return true;
  }
  if (family == "cp" || family == "rsync") {
    for (std::size_t k = at + 1; k < w.size(); ++k) {
      const std::string_view a = w[k];
      if (a == "--") break;
      if (a.starts_with("--")) {
        if (InWordList("--archive --link --symbolic-link --no-dereference --links --copy-links --preserve", LongName(a))) {
          return true;
        }
      } else if (a.size() > 1 && a[0] == '-' && a.find_first_of("aslPdlL", 1) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  if (family != "git") return false;
  const std::size_t k = GitSubcommandAt(w, at + 1);
  return k < w.size() && InWordList("clone checkout switch pull merge restore stash am apply worktree reset submodule "
                                    "rebase cherry-pick revert read-tree checkout-index",
                                    base::ToLower(w[k]));
}

// A change of folder (cd, pushd, popd) told to the lookup of names: its one operand, or, for any
// other form (cd -, cd alone, popd, a name the shell expands), a folder the reading cannot tell.
void NoteFolderChange(const readState& st, const commandRead& r) {
  if (st.names == nullptr || !st.names->moved || !InWordList("cd pushd popd", r.key)) return;
  std::vector<std::string_view> operands;
  for (std::size_t k = r.at + 1; k < r.cmd.words.size(); ++k) {
    const std::string_view a = r.cmd.words[k];
    if (a != "-L" && a != "-P" && a != "--") operands.push_back(a);
  }
  const bool told = r.key != "popd" && operands.size() == 1 && !operands[0].starts_with('-') && !OpaqueName(operands[0]);
  st.names->moved(told ? std::optional<std::string_view>(operands[0]) : std::nullopt);
}

// The words of options a variable gives, split as the shell splits words (tar reads quotes in
// TAR_OPTIONS); a first word of letters with no dash is a cluster of them (MAKEFLAGS, LESS).
std::vector<std::string> OptionWords(std::string_view value) {
  std::vector<std::string> out;
  for (simpleCommand& part : SimpleCommands(value)) {
    for (std::string& word : part.words) out.push_back(std::move(word));
    for (redirection& redir : part.redirs) out.push_back(redir.op + redir.target);
  }
  if (!out.empty()) {
    std::string& first = out.front();
    if (!first.starts_with('-') && !first.starts_with('+') && first.find('=') == std::string::npos) first.insert(0, "-");
  }
  return out;
}

// The program read with the options its variables (as the lines read give them) add to its own
// words: TAR_OPTIONS=--file=f names the archive a tar -c of the line writes. They are put after
// its own options, so that an old-style cluster of tar's stays first.
verdict ReadWithOptionsVariables(const commandRead& r, const programRow& row) {
  verdict found = verdict::kNone;
  const std::vector<std::string>& w = r.cmd.words;
  for (const std::string& a : r.st.option_assignments) {
    const std::size_t eq = a.find('=');
    if (!InWordList(row.option_vars, std::string_view(a).substr(0, eq))) continue;
    simpleCommand cmd;
    cmd.redirs = r.cmd.redirs;
    cmd.piped_in = r.cmd.piped_in;
    cmd.words.push_back(r.key);
    auto own_end = std::find(w.begin() + static_cast<std::ptrdiff_t>(r.at) + 1, w.end(), "--");
    cmd.words.insert(cmd.words.end(), w.begin() + static_cast<std::ptrdiff_t>(r.at) + 1, own_end);
    for (std::string& word : OptionWords(std::string_view(a).substr(eq + 1))) cmd.words.push_back(std::move(word));
    cmd.words.insert(cmd.words.end(), own_end, w.end());
    commandRead inner{cmd, r.running_vars, r.depth, r.st, r.grammar};
    inner.key = r.key;
    inner.fed_text = r.fed_text;
    inner.fed_input = r.fed_input;
    inner.fed_names = r.fed_names;
    const optionScan scan = ScanOptions(row, cmd.words, 1);
    found = Worse(found, Worse(scan.found, ReadByGrammar(inner, row, scan)));
  }
  return found;
}

// One simple command read from the program table: its program after prefix words, assignments,
// wrappers and runners; assigned names the line gives (for the variables a program runs).
// again: the command was read before (a runner's candidate).
verdict ReadCommand(const simpleCommand& cmd, std::size_t from, const std::vector<std::string_view>& running_vars,
                    int depth, readState& st, shellGrammar grammar, bool again) {
  if (depth > kMaxReadDepth) {
    st.hit = true;
    st.too_deep = true;
    st.unseen = true;
    return verdict::kRuns;
  }
  commandRead r{cmd, running_vars, depth, st, grammar};
  verdict found = again ? verdict::kNone : ReadSubstitutions(r, from);
  FindProgram(r, from);
  if (!again) found = Worse(found, RedirectionsLose(st, cmd));
  if (!again) NoteFolderChange(st, r);
  const std::vector<std::string>& w = cmd.words;
  const std::size_t i = r.at;
  const std::string& key = r.key;
  const bool computed = key.empty() ? cmd.cut_by_substitution || r.ran_short
                                    : ComputedProgram(key) || w[i].find_first_of("$`") != std::string::npos;
  if (computed) {
    found = verdict::kRuns;
    st.unseen = true;
  }
  if (st.visit != nullptr && (computed || !w.empty() || !cmd.redirs.empty())) {
    (*st.visit)(commandVisit{key, cmd, std::min(i, w.size()), depth, computed, again});
  }
  if (key.empty()) return found;
  // "function f { …; }": the body after the name is read as a command of the line.
  if (key == "function") {
    return i + 2 < w.size() ? Worse(found, ReadCommand(cmd, i + 2, running_vars, depth, st, grammar, true)) : found;
  }
  if (st.pred != nullptr && (*st.pred)(commandView{key, w, i, r.fed_text, depth})) st.hit = true;
  // The shell's own reading runs code the line does not show.
  if (UnreadableForm(key, cmd, i, r.fed_text) || (grammar == shellGrammar::kZsh && ZshQualifierRuns(w, i))) {
    found = verdict::kRuns;
    st.unseen = true;
  }
  if (r.Runs(kAnyProgramCodeVars) || r.Runs(kAnyProgramValueVars)) found = verdict::kRuns;
  // An options variable with options its program fears reaches that program wherever the command
  // starts it: xz under tar -J, tar under make.
  if (std::any_of(running_vars.begin(), running_vars.end(), IsOptionsVariable) || st.too_many_options) {
    found = verdict::kRuns;
  }
  const programRow* row = LookupProgram(key);
  // What the names after a command that may make links stand for is not what they stand for now.
  const bool makes_links = MayMakeLinks(key, w, i);
  if (row == nullptr) {
    st.links_made = st.links_made || makes_links;
    return found;
  }
  if (r.Runs(row->code_vars) || r.Runs(row->command_vars)) found = verdict::kRuns;
  if (r.Runs(row->settings_vars)) found = Worse(found, row->settings_write ? verdict::kDeletes : verdict::kRuns);
  if (!row->option_vars.empty()) found = Worse(found, ReadWithOptionsVariables(r, *row));
  const optionScan scan = ScanOptions(*row, w, i + 1);
  found = Worse(found, scan.found);
  if (row->output_operand > 0 && scan.operands.size() >= static_cast<std::size_t>(row->output_operand)) {
    found = Worse(found, verdict::kDeletes);
  }
  found = Worse(found, ReadByGrammar(r, *row, scan));
  st.links_made = st.links_made || makes_links;
  return found;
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
  for (std::string& word : OptionWords(value)) cmd.words.push_back(std::move(word));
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
    if (InWordList(row.code_vars, name) || InWordList(row.settings_vars, name)) return true;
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
    st.unseen = true;
    return verdict::kRuns;
  }
  if (grammar == shellGrammar::kUnread) {
    st.unseen = true;
    return verdict::kRuns;
  }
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
      if (IsOptionsVariable(name) && std::find(st.option_assignments.begin(), st.option_assignments.end(), word) ==
                                         st.option_assignments.end()) {
        // Past a bound, options the reading does not follow each time are options it cannot see.
        if (st.option_assignments.size() >= kMaxOptionAssignments) {
          st.too_many_options = true;
        } else {
          st.option_assignments.push_back(word);
        }
      }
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
            st.unseen = true;
          }
        }
      }
    }
    found = Worse(found, ReadCommand(cmd, 0, running_vars, depth, st, grammar));
    // A reading for a predicate or a visitor meets every command; one for the verdict stops at
    // the worst it counts.
    const bool worst = st.scope == readScope::kEveryRow ? found == verdict::kRuns : st.unseen;
    if (st.hit || (worst && st.pred == nullptr && st.visit == nullptr)) break;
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

namespace {

// The verdict a reading gives in its scope.
verdict Counted(const readState& st, verdict found) {
  if (st.scope == readScope::kEveryRow) return found;
  return st.unseen ? verdict::kRuns : verdict::kNone;
}

}  // namespace

verdict Read(std::string_view line, std::string_view shell, const nameLookup* names, readScope scope) {
  readState st{.names = names, .scope = scope};
  return Counted(st, ReadLineAt(line, 0, {}, st, GrammarOf(shell)));
}

bool AnyCommand(std::string_view line, const commandPredicate& pred) {
  readState st{.pred = &pred};
  ReadLineAt(line, 0, {}, st, shellGrammar::kPosix);
  return st.hit;
}

verdict VisitCommands(std::string_view line, std::string_view shell, const commandVisitor& visit, bool* too_deep,
                      const nameLookup* names, readScope scope) {
  readState st{.visit = &visit, .names = names, .scope = scope};
  const verdict v = ReadLineAt(line, 0, {}, st, GrammarOf(shell));
  if (too_deep != nullptr) *too_deep = st.too_deep;
  return Counted(st, v);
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
