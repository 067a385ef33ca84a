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

// A word for a line of a script that must itself hold no backslash, tab or line break (a list
// read line by line, cut by tabs, its backslashes escaped): a quote is written as "'", and
// each of those three bytes as a variable that ShellLinePrelude sets; uses gains the ones the
// word needs.
enum shellLineBytes : unsigned { kShellLineBackslash = 1, kShellLineTab = 2, kShellLineBreak = 4 };
inline std::string ShellLineWord(std::string_view s, unsigned& uses) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else if (c == '\\' || c == '\t' || c == '\n') {
      const unsigned bit = c == '\\' ? kShellLineBackslash : c == '\t' ? kShellLineTab : kShellLineBreak;
      uses |= bit;
      out += bit == kShellLineBackslash ? "'\"$molvek_bs\"'" : bit == kShellLineTab ? "'\"$molvek_tab\"'" : "'\"$molvek_nl\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What sets the variables of uses, before the words that use them, in the same three-byte-free
// form (awk prints each byte by its code; a line break is kept past the substitution by a
// following dot cut off after it).
inline std::string ShellLinePrelude(unsigned uses) {
  std::string out;
  if (uses & kShellLineBackslash) out += "molvek_bs=$(awk 'BEGIN{printf \"%c\",92}'); ";
  if (uses & kShellLineTab) out += "molvek_tab=$(awk 'BEGIN{printf \"%c\",9}'); ";
  if (uses & kShellLineBreak) out += "molvek_nl=$(awk 'BEGIN{printf \"%c.\",10}'); molvek_nl=${molvek_nl%.}; ";
  return out;
}

}  // namespace molvek::base
