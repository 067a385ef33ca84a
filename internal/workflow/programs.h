// How a program reads its words, from the declared table of the programs whose words a workflow
// may decide at run time (workflow-worker/src/programs.json, which the worker reads too): a word
// the run decides reaches a program only where that program takes it as data.
#pragma once

#include <cstddef>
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

// Reads the words as the program does and answers the first word the run decided that lands
// where the program takes more than plain data, or whose text it would read as more.
std::optional<wordRefusal> readCommand(std::string_view program, const std::vector<commandWord>& words);

}  // namespace molvek::workflow
