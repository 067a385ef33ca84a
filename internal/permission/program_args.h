// A command's words read as its program reads them: which options take a value (so that a
// value is never mistaken for the script, nor hides a later option), unambiguous prefixes of
// long options, options a program takes from the environment, and the programs that run code
// written on the line or fed to their input.
//
//   if (RunsInlineCode("perl", words, 1)) ...            // perl -I . -Mx -e '…'
//   std::string line = NormalisedCommand("git", words, 1); // "git clean -fdxq" for git -C . clean -fdxq
//   if (LineRunsUnreadCode("awk 'BEGIN{system(\"…\")}'")) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::permission {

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

// Whether a shell line runs, through a program that takes code as data, code the analysis does
// not read: an awk program that runs commands, sqlite3's dot-commands or a script fed to it.
bool LineRunsUnreadCode(std::string_view line);

}  // namespace molvek::permission
