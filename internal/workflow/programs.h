// How a program reads its words, from the declared table of the programs whose words a workflow
// may decide at run time (workflow-worker/src/programs.json, which the worker reads too): a word
// the run decides reaches a program only where that program takes it as data.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::workflow {

// A word of a command: its text, and whether the run decided it.
struct commandWord {
  std::string_view text;
  bool decided = false;
};

// Why a word the run decided reaches its program other than as data: its index, the reason, and
// whether it is that the word would be read as an option.
struct wordRefusal {
  std::size_t at = 0;
  std::string why;
  bool option = false;
};

// What a relative path of the run's folder leads to: nothing, a folder or another file there, or
// a place outside the folder.
enum class placeKind { none, folder, file, outside };

// What a command's words name in the run's folder, read as the command would find it: a package
// script's text by its name (where package.json holds it as a text), and where a path leads.
struct runFolder {
  std::function<std::optional<std::string>(std::string_view name)> script;
  std::function<placeKind(std::string_view path)> place;
};

// The run's folder at cwd: the scripts of its package.json, read as files.read reads a
// workspace file (a regular file within the read bound whose real path lies in the folder), and
// its paths, each looked at anew each time.
runFolder runFolderAt(std::string cwd);

// Reads the words as the program does and answers the first word the run decided that lands
// where the program takes more than plain data, or whose text it would read as more. A script a
// '--' hands words to, and a folder a test runner is given, are read in folder; without it
// neither is data.
std::optional<wordRefusal> readCommand(std::string_view program, const std::vector<commandWord>& words,
                                       const runFolder* folder = nullptr);

// The names a checksum list holds (sha256sum -c): "<digest>  <name>", "<digest> *<name>" or
// "<ALGO> (<name>) = <digest>", a line starting with a backslash holding an escaped name.
std::vector<std::string> checksumListNames(std::string_view text);
// Where the program's row reads lists of files (sha256sum -c), what each list among argv names
// (relative to cwd) must be a regular file, a folder or nothing, as a word the run decides
// must: a device, a FIFO or a socket would be read without end. The refusal, or nothing.
std::optional<std::string> listedFileRefusal(std::string_view program, const std::vector<std::string>& argv,
                                             std::string_view cwd);

}  // namespace molvek::workflow
