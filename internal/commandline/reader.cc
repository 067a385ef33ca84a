/*
 * Cuts a shell line into simple commands and supplies the word-level helpers for naming a program
 * and stepping over the wrappers before it. SimpleCommands feeds the line one character at a time
 * to a lineSplitter, whose steps share the word being built, a redirection still waiting for its
 * target, and the command at the back of the output. Steps mark flags on that command first and
 * end it after, because ending it usually starts a fresh one. The name helpers keep no state, and
 * wrapper lookup goes through a constant table. Unclosed quotes and substitutions run to the end
 * of the text and raise no error.
 */
#include "internal/commandline/reader.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace molvek::commandline {

namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The stem itself, or the stem followed by a version: digits and dots, a digit first.
bool StemOrVersion(std::string_view name, std::string_view stem) {
  // With the stem "python", "python3.11" leaves "3.11" and passes, while "pythonw" and "python-3"
  // fail on the first character after the stem.
  if (!name.starts_with(stem)) return false;
  const std::string_view version = name.substr(stem.size());
  return version.empty() ||
         (IsAsciiDigit(version[0]) && version.find_first_not_of("0123456789.") == std::string_view::npos);
}

constexpr std::string_view kSudoLong[] = {"--user", "--group", "--host", "--prompt", "--chdir"};
constexpr std::string_view kEnvLong[] = {"--unset", "--chdir", "--split-string"};
constexpr std::string_view kTimeoutLong[] = {"--signal", "--kill-after"};
constexpr std::string_view kNiceLong[] = {"--adjustment"};
constexpr std::string_view kIoniceLong[] = {"--class", "--classdata", "--pid"};
constexpr std::string_view kStdbufLong[] = {"--input", "--output", "--error"};
constexpr std::string_view kTimeLong[] = {"--format", "--output"};
constexpr std::string_view kPrlimitLong[] = {"--pid", "--output"};
constexpr std::string_view kSetprivLong[] = {"--reuid",       "--regid",          "--ruid",          "--rgid",
                                             "--euid",        "--egid",           "--groups",        "--inh-caps",
                                             "--ambient-caps", "--bounding-set",  "--securebits",    "--pdeathsig",
                                             "--selinux-label", "--apparmor-profile", "--landlock-access",
                                             "--landlock-rule", "--seccomp-filter"};
constexpr std::string_view kXargsLong[] = {"--replace",   "--max-lines", "--max-args", "--max-procs",
                                           "--max-chars", "--delimiter", "--eof",      "--arg-file"};

struct WrapperRow {
  std::string_view name;
  wrapperSpec spec;
};
// Each row gives the name, the letters of short options that take the next word, the number of
// operands, and the long options that take the next word. The long lists are spans over the arrays
// above, so those arrays need static storage.
const WrapperRow kCommandWrappers[] = {
    {"doas", {"uC", 0, {}}},
    {"nohup", {"", 0, {}}},
    {"command", {"", 0, {}}},
    {"exec", {"a", 0, {}}},
    {"builtin", {"", 0, {}}},
    {"arch", {"", 0, {}}},
    {"chrt", {"", 1, {}}},
    {"taskset", {"", 1, {}}},
    {"caffeinate", {"tw", 0, {}}},
    {"sudo", {"ugChpUrtDR", 0, kSudoLong}},
    {"env", {"uCS", 0, kEnvLong}},
    {"timeout", {"sk", 1, kTimeoutLong}},
    {"nice", {"n", 0, kNiceLong}},
    {"ionice", {"cnp", 0, kIoniceLong}},
    {"stdbuf", {"ioe", 0, kStdbufLong}},
    {"time", {"fo", 0, kTimeLong}},
    {"xargs", {"IiLlnPsdEea", 0, kXargsLong}},
    // setarch takes the architecture first; its other names imply one.
    {"setarch", {"", 1, {}}},
    {"linux32", {"", 0, {}}},
    {"linux64", {"", 0, {}}},
    {"i386", {"", 0, {}}},
    {"x86_64", {"", 0, {}}},
    {"uname26", {"", 0, {}}},
    // prlimit's limits are written onto their options (--nofile=256, -n256).
    {"prlimit", {"po", 0, kPrlimitLong}},
    {"setpriv", {"", 0, kSetprivLong}},
};

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool InWordList(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t sp = list.find(' ');
    if (list.substr(0, sp) == name) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed, and the loop would
    // never end.
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

std::string StripShellQuoting(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // An escaped quote is kept as text because the character after the backslash is copied without
    // being looked at. A lone backslash at the end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < command.size()) {
      out += command[++i];
    } else if (c != '\'' && c != '"') {
      out += c;
    }
  }
  return out;
}

std::string pathBaseCrossPlatform(std::string_view word) {
  std::string_view w = word;
  while (!w.empty() && (w.back() == '/' || w.back() == '\\')) w.remove_suffix(1);
  // A word made only of separators, such as "/", has no last element and comes back as written.
  if (w.empty()) return std::string(word);
  const std::size_t sep = w.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? w : w.substr(sep + 1));
}

std::string ProgramKey(std::string_view word) {
  std::string key = base::ToLower(pathBaseCrossPlatform(word));
  // Lower-casing comes first so that "C:\Tools\Git.EXE" also ends up as "git". The size test keeps
  // a bare ".exe" from becoming an empty key.
  if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

bool IsAssignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  // Only the first "=" counts, so "A=b=c" assigns to A. A name with another character in it, as in
  // "a+=1", is refused by the loop below.
  if (eq == std::string_view::npos || eq == 0 || IsAsciiDigit(word[0])) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

bool IsShellPrefixWord(std::string_view word) {
  return InWordList("! if then do else elif while until coproc {", word);
}

bool IsPyName(std::string_view name) { return name == "py" || StemOrVersion(name, "python"); }

bool IsPipName(std::string_view name) { return StemOrVersion(name, "pip"); }

// The pointer leads into the static table, so it stays valid and the caller must not free it. The
// match is exact, so the key has to be in lower case already.
const wrapperSpec* LookupCommandWrapper(std::string_view key) {
  for (const auto& row : kCommandWrappers) {
    if (row.name == key) return &row.spec;
  }
  return nullptr;
}

// Passes over a wrapper's own options and operands from `start`; answers where the wrapped
// command begins, which may lie past the last word when an option's value is missing.
std::size_t SkipWrapperOptions(const std::vector<std::string_view>& words, std::size_t start, const wrapperSpec& spec) {
  int counter = spec.positional;
  std::size_t i = start;
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") return i + 1;
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      bool takes_value = false;
      // A value written with "=" is part of the same word, so "--signal=KILL" passes one word and
      // "--signal KILL" two.
      if (eq == std::string_view::npos) {
        for (std::string_view l : spec.longArg) takes_value = takes_value || l == name;
      }
      i += takes_value ? 2 : 1;
      continue;
    }
    if (w.size() > 1 && w.front() == '-') {
      const std::string_view letters = w.substr(1);
      bool has_digit = false;
      for (char c : letters) has_digit = has_digit || IsAsciiDigit(c);
      // In a cluster such as sudo's "-nu" the last letter decides whether the next word is a
      // value. A digit means the value is already attached, as in "-n10".
      const bool takes_value = !has_digit && spec.arg.find(letters.back()) != std::string_view::npos;
      i += takes_value ? 2 : 1;
      continue;
    }
    if (IsAssignment(w)) {
      ++i;
      continue;
    }
    if (counter > 0) {
      --counter;
      ++i;
      continue;
    }
    return i;
  }
  return i;
}

shellGrammar GrammarOf(std::string_view shell) {
  // The empty name needs its own test because InWordList does not find an empty word in this list.
  if (shell.empty() || InWordList("sh bash dash ash rbash ksh mksh yash posh", shell)) return shellGrammar::kPosix;
  if (shell == "zsh") return shellGrammar::kZsh;
  if (shell == "fish") return shellGrammar::kFish;
  return shellGrammar::kUnread;
}

// The results are views into word, so its text must outlive them. Only outermost substitutions are
// listed: "x$(a $(b) c)y" gives the single body "a $(b) c", and a caller wanting the inner one
// must ask again with that body.
std::vector<std::string_view> SubstitutionBodies(std::string_view word) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '`') {
      const std::size_t close = word.find('`', i + 1);
      const std::size_t stop = close == std::string_view::npos ? word.size() : close;
      out.push_back(word.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '(') {
      int depth = 1;
      std::size_t k = i + 2;
      for (char quote = 0; k < word.size(); ++k) {
        const char c = word[k];
        // Parentheses inside quotes are text, so the ")" in "$(echo ')')" does not lower the
        // depth.
        if (quote != 0) {
          if (c == quote) quote = 0;
          continue;
        }
        if (c == '\\') {
          ++k;
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      // A backslash as the last character pushes k one past the end, so it is clamped before the
      // length is computed.
      const std::size_t stop = std::min(k, word.size());
      out.push_back(word.substr(i + 2, stop - i - 2));
      i = stop;
    }
  }
  return out;
}

namespace {

// The state of one line's split into simple commands, and the steps that read each kind of
// character: words, quotes, redirections and the operators that end a command.
struct lineSplitter {
  std::string_view line;
  shellGrammar grammar;
  // Starts with one empty command so that out.back() is valid from the first character on.
  std::vector<simpleCommand> out = std::vector<simpleCommand>(1);
  std::string word;
  // Kept apart from word.empty() because a quoted empty argument ('') is a word with no characters
  // and must still be stored.
  bool in_word = false;
  bool in_backtick = false;
  std::string pending_op;  // a redirection waiting for its word

  void endWord() {
    if (in_word) {
      // The first word after an operator is its target, not an argument: "sort > out in" gives the
      // words "sort" and "in", and the redirection ">" to "out". Spaces between operator and
      // target do no harm, since the operator stays pending until a word ends.
      if (!pending_op.empty()) {
        out.back().redirs.push_back({std::move(pending_op), std::move(word)});
        pending_op.clear();
      } else {
        out.back().words.push_back(std::move(word));
      }
    }
    word.clear();
    in_word = false;
  }

  void endCommand(bool piped) {
    endWord();
    // An operator still pending after endWord got no word, so it is recorded with an empty target
    // instead of leaking into the next command.
    if (!pending_op.empty()) out.back().redirs.push_back({std::move(pending_op), {}});
    pending_op.clear();
    // This reference must not be used after emplace_back, which may move the vector's elements. A
    // command with nothing in it is reused, so the second "&" of "&&" adds no empty entry.
    const simpleCommand& last = out.back();
    if (!last.words.empty() || !last.redirs.empty() || last.cut_by_substitution || last.defines_function ||
        last.grouping) {
      out.emplace_back();
    }
    // out.back() is now the command about to be read, not the one just ended: in "a | b" the flag
    // lands on b.
    out.back().piped_in = piped;
  }

  // Whether the words so far leave the program's place open: none, or only assignments and
  // prefix words.
  bool atProgram() const {
    if (in_word) return false;
    for (const std::string& w : out.back().words) {
      if (!IsAssignment(w) && !IsShellPrefixWord(w)) return false;
    }
    return true;
  }

  // Each step takes the index of the character it reads and returns the index of the last one
  // it consumed.
  std::size_t singleQuoted(std::size_t i) {
    const std::size_t close = line.find('\'', i + 1);
    const std::size_t end = close == std::string_view::npos ? line.size() : close;
    // Nothing is an escape inside single quotes, so the text is copied whole. Without a closing
    // quote the rest of the line is taken.
    word.append(line.substr(i + 1, end - i - 1));
    in_word = true;
    return end;
  }

  std::size_t doubleQuoted(std::size_t i) {
    in_word = true;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      // A backslash escapes only these characters here; before others it stays in the word, so
      // "\$" gives $ but "\d" keeps both characters. Substitutions inside the quotes stay in the
      // word and do not end the command.
      if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) ++i;
      word += line[i];
    }
    return i;
  }

  std::size_t redirection(std::size_t i) {
    // A descriptor number written before the operator belongs to it.
    if (in_word && AllDigits(word)) {
      word.clear();
      in_word = false;
    }
    endWord();
    if (!pending_op.empty()) out.back().redirs.push_back({std::move(pending_op), {}});
    // An operator takes at most three characters, enough for "<<<" or "&>>". In "2>&1" it is ">&",
    // and "1" is read next as its target.
    std::size_t end = i + 1;
    while (end < line.size() && end < i + 3 && std::string_view("<>&|-").find(line[end]) != std::string_view::npos) ++end;
    pending_op = std::string(line.substr(i, end - i));
    return end - 1;
  }

  void backtick() {
    // An opening backtick where the program stands computes it; written inside a word, the
    // word is one the shell computes.
    if (!in_backtick) {
      if (in_word) {
        word += '`';
      } else if (atProgram()) {
        out.back().cut_by_substitution = true;
      }
    }
    in_backtick = !in_backtick;
    // The grouping mark makes endCommand keep this command even without words, so a cut at the
    // program's place is not lost. It must be set before the call, which starts a new command.
    out.back().grouping = true;
    endCommand(false);
  }

  void openParen(std::size_t i) {
    if (grammar == shellGrammar::kFish) {
      // fish's substitution has no "$": where the program stands, or inside a word, it computes it.
      if (in_word) {
        word += '$';
      } else if (atProgram()) {
        out.back().cut_by_substitution = true;
      }
    } else {
      // "name()" defines a function.
      const std::size_t next = line.find_first_not_of(" \t", i + 1);
      if (next != std::string_view::npos && line[next] == ')' && (in_word || !out.back().words.empty())) {
        out.back().defines_function = true;
      }
    }
    out.back().grouping = true;
    endCommand(false);
  }

  std::size_t step(std::size_t i) {
    const char c = line[i];
    // Tested before the operators, so an escaped one such as "\;" is plain word text. A backslash
    // before a newline joins the lines and adds nothing to the word.
    if (c == '\\' && i + 1 < line.size()) {
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        in_word = true;
      }
      return i + 1;
    }
    if (c == '\'') return singleQuoted(i);
    if (c == '"') return doubleQuoted(i);
    if (c == '<' || c == '>' || (c == '&' && i + 1 < line.size() && line[i + 1] == '>')) return redirection(i);
    if (c == ' ' || c == '\t' || c == '\r') {
      endWord();
    } else if (c == '|') {
      // Both bars of "||" are consumed at once; otherwise the second would be read as a pipe and
      // mark the next command as piped into.
      const bool pipe = i + 1 >= line.size() || line[i + 1] != '|';
      endCommand(pipe);
      return pipe ? i : i + 1;
    } else if (c == '`') {
      backtick();
    } else if (c == '(') {
      openParen(i);
    } else if (c == ')') {
      out.back().grouping = true;
      endCommand(false);
    } else if (c == ';' || c == '&' || c == '\n') {
      endCommand(false);
    } else {
      word += c;
      in_word = true;
    }
    return i;
  }
};

}  // namespace

std::vector<simpleCommand> SimpleCommands(std::string_view line, shellGrammar grammar) {
  lineSplitter split{line, grammar};
  // A step returns the last index it consumed, possibly line.size() for an unclosed quote, and the
  // loop's increment moves on from there.
  for (std::size_t i = 0; i < line.size(); ++i) i = split.step(i);
  // Ends the command that the end of the line left open. Afterwards the last entry is an empty
  // command, even for an empty line, so callers must expect one without words.
  split.endCommand(false);
  return std::move(split.out);
}

}  // namespace molvek::commandline
