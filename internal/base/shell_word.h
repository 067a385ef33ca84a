// A word written for a POSIX shell line.
#pragma once

#include <string>
#include <string_view>

namespace molvek::base {

// The word in single quotes, each quote in it closed, escaped and reopened: the shell reads it
// back as it stands, whatever it holds.
inline std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace molvek::base
