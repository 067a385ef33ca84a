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

// A package script's text by its name, where the run's folder's package.json holds it as a text.
using scriptReader = std::function<std::optional<std::string>(std::string_view name)>;

// The scripts of the package.json in the run's folder, read as files.read reads a workspace
// file (a regular file within the read bound whose real path lies in the folder), anew each time.
scriptReader packageScripts(std::string cwd);

// Reads the words as the program does and answers the first word the run decided that lands
// where the program takes more than plain data, or whose text it would read as more. A script a
// '--' hands words to is read from scripts.
std::optional<wordRefusal> readCommand(std::string_view program, const std::vector<commandWord>& words,
                                       const scriptReader& scripts = {});

}  // namespace molvek::workflow
