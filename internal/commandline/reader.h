// The one reader of a command line: a shell line split into simple commands as the shell reads
// it, the prefix words, assignments and wrappers before a program skipped, and each program
// read from one declared table of programs (which positions are code, a file of code, an output
// path, a deleting option, a command-running option or environment variable). The permission
// rules, the Python checks of the process tools and the git rule all ask this reader.
//
//   Read("git -c core.fsmonitor='rm -rf v' status")          verdict::kRuns
//   Read("gzip victim/keep.txt")                              verdict::kDeletes
//   AnyCommand("timeout 5 bash -c 'python3 -c 1'", fn)        fn sees timeout's bash, then python3
//   NormalisedCommand("git", words, 1)  "git clean -fdxq" for git -C . clean -fdxq
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::commandline {

// ---- words and names

// Whether `name` is one of the space-separated words of `list`.
bool InWordList(std::string_view list, std::string_view name);
// Quotes dropped and backslash escapes undone, with no quote state tracked.
std::string StripShellQuoting(std::string_view command);
// The last element of a path written with "/" or "\" separators.
std::string pathBaseCrossPlatform(std::string_view word);
// A program word as the table knows it: base name in lower case, a Windows ".exe" dropped.
std::string ProgramKey(std::string_view word);
// An assignment word of the shell: NAME=value, NAME a letter or "_" then letters, digits, "_".
bool IsAssignment(std::string_view word);
// Words that may stand before the program of a simple command without being it.
bool IsShellPrefixWord(std::string_view word);
// Whether a program name (lower case, no folder, no ".exe") names Python: py, python, python3
// and their versions (python3.11, python2.7), each the interpreter it names.
bool IsPyName(std::string_view name);
// Whether a program name names pip: pip, pip3 and their versions (pip3.11).
bool IsPipName(std::string_view name);

// ---- wrappers: programs that run the command their later words name, with options of their own

struct wrapperSpec {
  std::string_view arg;                       // short options whose value is the next word
  int positional = 0;                         // operands before the wrapped command
  std::span<const std::string_view> longArg;  // long options whose value is the next word
};
// The row of a lower-cased program base name, or nullptr.
const wrapperSpec* LookupCommandWrapper(std::string_view key);
// Where the command a wrapper runs begins in words, passing over the wrapper's own options and
// operands from start; past the last word when a value is missing.
std::size_t SkipWrapperOptions(const std::vector<std::string_view>& words, std::size_t start, const wrapperSpec& spec);

// ---- the split

// One redirection of a simple command: its operator ("<", "<<<", ">>", ...) and its word.
struct redirection {
  std::string op;
  std::string target;
};

struct simpleCommand {
  std::vector<std::string> words;
  std::vector<redirection> redirs;
  bool piped_in = false;  // its input is the output of the command before it
  // A command substitution opened where a word begins ended it: when no program stood before
  // it, the program is that substitution's output.
  bool cut_by_substitution = false;
  bool defines_function = false;  // its last word is a function's name followed by "()"
  bool grouping = false;          // a subshell's or a substitution's mark ended it
};

// The grammars the reading knows. A shell of another grammar (nu, xonsh, tcsh, PowerShell, ...)
// is read as one whose line cannot be seen.
enum class shellGrammar : unsigned char {
  kPosix,  // sh, bash, dash, ksh and their kin
  kZsh,    // the POSIX grammar, and =cmd, noglob, nocorrect, "-" before a command, glob qualifiers
  kFish,   // the POSIX words, and "(cmd)" substitutions, and/or/not/begin before a command
  kUnread,
};
// The grammar a shell (a lower-case base name, as ProgramKey gives it) reads its line with;
// an empty name is the POSIX shell.
shellGrammar GrammarOf(std::string_view shell);

// A shell line cut into simple commands with each word's quoting removed, as the shell reads
// it; a redirection is split off its words, also when it is written onto one ("bash<<<'…'",
// "2>err"). What the reading cannot tell (an expansion, a substitution) stays as written.
std::vector<simpleCommand> SimpleCommands(std::string_view line, shellGrammar grammar = shellGrammar::kPosix);

// The texts of the command substitutions written in a word ("$(…)", "`…`"), to their closing
// mark or the word's end.
std::vector<std::string_view> SubstitutionBodies(std::string_view word);

// ---- the program table

// What a line does beyond what its words show: nothing, deleting or emptying files, or running
// code the reading does not see (inline code, a here-string fed to a shell or an interpreter, a
// command-running option, git's configuration, a variable a program runs).
enum class verdict : unsigned char { kNone, kDeletes, kRuns };

// What a name a command writes over stands for on disk, as the caller finds it.
enum class nameState : unsigned char {
  kAbsent,  // nothing there: writing it loses nothing
  kFolder,  // a folder: a copy puts its files inside
  kFile,    // a file (or anything else) whose contents would be lost
  kBuilt,   // a program or object a compiler made, which making it again replaces as meant
};
// How the reading learns what a written name holds: the state of a name as the command writes it
// (quoting removed, relative to where the line starts), or with prefix set, kFile when any name
// beginning so is there (split's pieces); and the bounded contents of a file the command reads
// (a patch's diff), if it can be read. Without one every position that writes a name reads as it
// would over a file the name holds.
struct nameLookup {
  std::function<nameState(std::string_view name, bool prefix)> state;
  std::function<std::optional<std::string>(std::string_view name)> contents;
  // The line changes its folder (cd, pushd, popd) to target, as written; nullopt where the
  // reading cannot tell where. The names after it are relative to that folder.
  std::function<void(std::optional<std::string_view> target)> moved;
};

// The lookup of names on this machine: an absolute name, and a relative one in `start` and in
// every folder the line's changes of folder lead to (a change inside a subshell holds only there,
// so each is kept), by its status, the worst of them deciding; any relative name once a change
// leads where the reading cannot tell (or with start empty). A program or object is told by its
// first bytes; an empty file, a device, a pipe or a missing name holds nothing; a file's contents
// are read up to a bound.
nameLookup NamesIn(std::string start);

// What a reading's verdict counts. kEveryRow: each row's positions that run code, delete, empty
// or write over a name, and the parts of the line it cannot see. kUnseenOnly: only those parts
// whose programs the reading cannot tell (a program the shell computes, eval, trap, source of
// standard input, a function defined and called, a shell fed its script as text or by a pipe or
// of another grammar, the words a runner hands a shell, ssh's line for another host, a line
// deeper than the reading goes), for a command whose writes land in a layer of its own that is
// judged once it has ended: there what a program does to the files it names is seen, not feared.
enum class readScope : unsigned char { kEveryRow, kUnseenOnly };

// The table's reading of a shell line, each simple command read through its program's row. A
// program outside the table is not judged here. shell: the shell that reads the line (empty for
// the POSIX shell). A part of the line the reading cannot see (a program the shell computes, eval,
// trap, source of standard input, a function defined and called, a shell of another grammar) is
// kRuns. names: where given, a position that writes a name deletes only when something is lost there.
verdict Read(std::string_view line, std::string_view shell = {}, const nameLookup* names = nullptr,
             readScope scope = readScope::kEveryRow);

// One command the reading meets: its program (ProgramKey of words[at]), the words of the simple
// command it stands in, whether a here-string or here-document is its input, and how deep it lies
// (0 for a command of the line itself; more inside a shell's -c, eval, a runner, find -exec or a
// substitution).
struct commandView {
  std::string_view program;
  const std::vector<std::string>& words;
  std::size_t at;
  bool fed_text;
  int depth;
};
using commandPredicate = std::function<bool(const commandView&)>;
// Whether any command the line runs, as the table follows it, satisfies pred.
bool AnyCommand(std::string_view line, const commandPredicate& pred);

// Each simple command the reading meets, in the order the shell runs them (a command's
// substitutions before it), at every depth: its program (empty when none stands there), where
// it stands, whether the shell computes it, and whether the command was met before (a runner's
// candidates are read again from the same command).
struct commandVisit {
  std::string_view program;
  const simpleCommand& command;
  std::size_t at;
  int depth;
  bool computed;
  bool again;
};
using commandVisitor = std::function<void(const commandVisit&)>;
// The reading's verdict of the line, with each command it meets handed to visit; a reading
// past its depth is kRuns with too_deep set.
verdict VisitCommands(std::string_view line, std::string_view shell, const commandVisitor& visit,
                      bool* too_deep = nullptr, const nameLookup* names = nullptr,
                      readScope scope = readScope::kEveryRow);
// The same for a program started with its arguments (words[0] the program).
bool AnyCommandOfWords(const std::vector<std::string>& words, const commandPredicate& pred);

// Whether the interpreter `program` (a lower-case base name) runs code that stands on its own
// command line or comes from a here-document, reading words[from..] as it does: options with
// their values, up to its script's name, after which the words are the script's own. fed_text:
// a here-string or here-document is its input.
bool RunsInlineCode(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                    bool fed_text = false);
// The script a shell (words[at]) is given by its -c option, if any.
std::optional<std::string> ShellScript(const std::vector<std::string>& words, std::size_t at);

// The command as its program reads it, for the deny rules to match: program, then words[from..]
// with git's global options dropped (so the subcommand follows git) and long options written as
// an unambiguous prefix spelled out; env_options (the value of a variable the program takes
// options from, such as TAR_OPTIONS) stand right after the program. Empty when nothing differs
// from the words as written.
std::string NormalisedCommand(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                              std::string_view env_options = {});

// The variables `program` takes options from, space-separated, as its row of the program table
// names them ("TAR_OPTIONS" for tar, "MAKEFLAGS GNUMAKEFLAGS MFLAGS" for make), or "".
std::string_view OptionsVariables(std::string_view program);

// Programs of the table that run the command their later words name (busybox, setsid, ...).
bool IsCommandRunner(std::string_view program);
// Shells and interpreters of the table: each runs a file named on its line as code.
bool RunsFiles(std::string_view program);
// The shells of the table: each runs a script given by its command option or read from its input.
bool IsShell(std::string_view program);
// The row of the program table a program (a lower-case base name, perhaps versioned) is read
// by, named by the row's first name ("awk" for gawk, "vim" for ex, "python" for python3.11);
// empty for a program outside the table.
std::string_view ProgramFamily(std::string_view program);
// Whether a sed script may run a command: the e command or the e flag of s.
bool SedScriptMayRun(std::string_view script);
// Whether the program started with these words (through its wrappers, runners and shells) would
// run code because its environment holds name=value: a variable its row runs (GIT_SSH_COMMAND
// for git, LD_PRELOAD for any), or options of a variable some row reads them from that its
// program reads as running or writing (MAKEFLAGS with --eval, TAR_OPTIONS with
// --checkpoint-action, XZ_OPT with --files: the program may start it), where the words alone run none.
bool EnvironmentRunsCode(const std::vector<std::string>& words, std::string_view name, std::string_view value);
// Whether a git command of the line removes work it cannot give back (clean, reset --hard),
// read through git's own options as git reads them.
bool GitRemovesWork(std::string_view line);

}  // namespace molvek::commandline
