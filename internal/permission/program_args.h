// A command's words read as its program reads them, from one declared table of programs: which
// options take a value (so that a value is never mistaken for the script, nor hides a later
// option), which positions are code, which options run a command, delete or empty files, which
// environment variables a program runs, unambiguous prefixes of long options and options a
// program takes from the environment.
//
//   std::string_view why = LineAsks("git -c core.fsmonitor='rm -rf v' status");  // kRunsUnreadCode
//   std::string line = NormalisedCommand("git", words, 1); // "git clean -fdxq" for git -C . clean -fdxq
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/vocabulary.h"

namespace molvek::permission {

// Why a line asks: it runs code the analysis does not read, or a program's option or shape
// deletes or empties files.
inline constexpr std::string_view kRunsUnreadCode =
    "Command runs a program that cannot be determined — confirm before running";
inline constexpr std::string_view kDeletesFiles = "Block destructive file and process commands";

// Words that may stand before the program of a simple command without being it.
inline constexpr auto kShellPrefixWords =
    MakeWordSet("!", "if", "then", "do", "else", "elif", "while", "until", "coproc", "{");

// Whether the interpreter `program` (a lower-case base name) runs code that stands on its own
// command line or comes from a here-document, reading words[from..] as it does: options with
// their values, up to its script's name, after which the words are the script's own.
bool RunsInlineCode(std::string_view program, const std::vector<std::string_view>& words, std::size_t from);

// The command as its program reads it, for the deny rules to match: program, then words[from..]
// with git's global options dropped (so the subcommand follows git) and long options written as
// an unambiguous prefix spelled out; env_options (the value of a variable the program takes
// options from, such as TAR_OPTIONS) stand right after the program. Empty when nothing differs
// from the words as written.
std::string NormalisedCommand(std::string_view program, const std::vector<std::string_view>& words, std::size_t from,
                              std::string_view env_options = {});

// The variable `program` takes options from ("TAR_OPTIONS" for tar), or "".
std::string_view OptionsVariable(std::string_view program);

// Programs of the table that run the command their later words name (busybox, setsid, ...).
bool IsCommandRunner(std::string_view program);
// Shells and interpreters of the table: each runs a file named on its line as code.
bool RunsFiles(std::string_view program);
// The row of the program table a program (a lower-case base name, perhaps versioned) is read
// by, named by the row's first name ("awk" for gawk, "vim" for ex, "python" for python3.11);
// empty for a program outside the table.
std::string_view ProgramFamily(std::string_view program);
// Whether a sed script may run a command: the e command or the e flag of s.
bool SedScriptMayRun(std::string_view script);

// The shell reading of a line, each simple command read from the program table: kRunsUnreadCode
// when one runs code the analysis does not read (inline code, a here-string fed to a shell or an
// interpreter, a command-running option, git's configuration, a variable a program runs),
// kDeletesFiles when an option or shape deletes or empties files, otherwise empty. A program
// outside the table is not judged here.
std::string_view LineAsks(std::string_view line);

}  // namespace molvek::permission
