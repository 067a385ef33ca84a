// The table of known programs (embedded by worker_bundle.S from the worker's programs.json) and
// the reading of a command's words by it; the worker's programs.ts reads the same table alike.
#include "internal/workflow/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <re2/re2.h>

#include "internal/base/file_confined.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/value.h"

extern "C" const char molvek_workflow_programs[];
extern "C" const char molvek_workflow_programs_end[];

namespace molvek::workflow {
namespace {

// A table that does not parse holds no program, so that every word the run decides is refused.
const Value& knownPrograms() {
  static const Value table = [] {
    auto v = parseValue({molvek_workflow_programs,
                         static_cast<std::size_t>(molvek_workflow_programs_end - molvek_workflow_programs)});
    return v ? std::move(*v) : Value(Object{});
  }();
  return get(table, "programs");
}

// The value of a member when it is a text, else empty.
std::string member(const Value& v, std::string_view key) {
  const Value& m = get(v, key);
  return m.isString() ? m.string() : std::string();
}

// An option's kind in a shape, empty where the shape does not list it.
std::string optionKind(const Value& shape, std::string_view opt) {
  const Value& options = get(shape, "options");
  if (!options.isObject() || !has(options, opt)) return {};
  return member(options, opt);
}

// Where the host finds a program by a path, the folders whose programs are the system's own.
constexpr std::array<std::string_view, 3> kSystemFolders = {"/bin", "/usr/bin", "/usr/local/bin"};

// The table's entry for a program as written, and the name it goes by.
const Value* programShape(std::string_view program, std::string& name) {
  const Value& programs = knownPrograms();
  if (!programs.isObject()) return nullptr;
  name = std::string(program);
  if (const auto cut = program.rfind('/'); cut != std::string_view::npos) {
    if (std::find(kSystemFolders.begin(), kSystemFolders.end(), program.substr(0, cut)) == kSystemFolders.end()) {
      return nullptr;
    }
    name = std::string(program.substr(cut + 1));
  }
  if (has(programs, name)) return &get(programs, name);
  // A versioned interpreter by its name with the version (python3.12).
  std::string bare = name;
  for (;;) {
    const auto dot = bare.rfind('.');
    if (dot == std::string::npos || dot + 1 == bare.size() ||
        !std::all_of(bare.begin() + static_cast<std::ptrdiff_t>(dot) + 1, bare.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      break;
    }
    bare.resize(dot);
  }
  if (bare == name || !has(programs, bare)) return nullptr;
  const Value& shape = get(programs, bare);
  const Value& versioned = get(shape, "versioned");
  if (!versioned.isBool() || !versioned.asBool()) return nullptr;
  name = bare;
  return &shape;
}

bool optionWord(std::string_view t) { return t.starts_with("-") && t != "-"; }
bool valueKind(const std::string& k) { return k != "flag" && k != "tests"; }
bool isTrue(const Value& v) { return v.isBool() && v.asBool(); }

// A test runner's operand is a file it runs, whatever it is named: data only when it names a
// test file of the run's folder by the runner's own patterns, never a file above or outside it
// (by its name or where its links lead) nor a pattern of files.
std::optional<std::string> testOperandRefusal(std::string_view name, const std::string& pattern, std::string_view text,
                                              const runFolder* folder) {
  const std::string_view path = text.substr(0, text.find("::"));
  // A folder of the run's folder, which the runner searches by its own patterns: a file named
  // with a '/' after it is still that file to the runner.
  const bool searched = path.size() == text.size() && (path == "." || path.ends_with("/"));
  bool outside = path.empty() || path.starts_with("/");
  // The runners' own search passes over installed packages: a file under node_modules is no
  // test of the run's folder, whatever its name.
  for (std::string_view rest = path; !outside;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == ".." || rest.substr(0, slash) == "node_modules") outside = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const bool pattern_chars = path.find_first_of("*?[]{}()!@+\\~$") != std::string_view::npos;
  bool matches = false;
  if (!outside && !pattern_chars && !pattern.empty() && searched) {
    matches = true;
  } else if (!outside && !pattern_chars && !pattern.empty()) {
    const re2::RE2 re(pattern);
    matches = re.ok() && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
  }
  if (!matches) return std::string(name) + " runs the file it names as code, and it is not a test file of the run's folder";
  const placeKind place = folder != nullptr && folder->place ? folder->place(path) : placeKind::none;
  if (place == placeKind::outside || (searched && place != placeKind::folder)) {
    return std::string(name) + " runs the file it names as code, and it is not " + (searched ? "a folder" : "a test file") +
           " of the run's folder";
  }
  return std::nullopt;
}

std::optional<wordRefusal> valueRefusal(const std::string& kind, const std::string& name, const std::string& opt,
                                        const commandWord& w, std::size_t at) {
  if (!w.decided) return std::nullopt;
  if (kind == "code") return wordRefusal{at, name + " " + opt + " runs the code its value gives", false};
  if (kind == "module") return wordRefusal{at, name + " " + opt + " runs the module its value names", false};
  if (kind == "program") {
    return wordRefusal{at, "the value of " + name + " " + opt + " chooses a program, or settings that start one", false};
  }
  if (kind == "output") return wordRefusal{at, name + " " + opt + " writes where its value names", false};
  // A value may still look like an option to a reader that took the option for a flag.
  if (optionWord(w.text)) return wordRefusal{at, name + " " + opt + " would take it as an option", true};
  if (kind == "local" && w.text.find(':') != std::string_view::npos) {
    return wordRefusal{at, "the value of " + name + " " + opt + " names a place on another host", false};
  }
  // curl reads name=content as data, and name@file (or @file) as the file's content.
  if (kind == "form" && w.text.find_first_of("=@") != std::string_view::npos && w.text[w.text.find_first_of("=@")] == '=') {
    return std::nullopt;
  }
  if (kind == "form" || (kind == "header" && w.text.starts_with("@"))) {
    return wordRefusal{at, name + " " + opt + " reads the file a value with \"@\" names", false};
  }
  return std::nullopt;
}

// Where the first word the run decides before end stands, when a word the table does not know
// makes the whole line unreadable (getopt reads an option after the operands too).
std::optional<wordRefusal> lostBefore(const std::vector<commandWord>& words, std::size_t end, const std::string& name,
                                      const std::string& lost) {
  for (std::size_t j = 0; j < end && j < words.size(); ++j) {
    if (words[j].decided) {
      return wordRefusal{j, name + " reads " + lost + " in a way the table of known programs does not show, so the words before it may not be data either",
                         false};
    }
  }
  return std::nullopt;
}

wordRefusal lostRefusal(std::size_t at, const std::string& name, const std::string& lost) {
  return {at, name + " reads " + lost + " in a way the table of known programs does not show, so what follows it may not be data",
          false};
}

// Whether a word after index i could be an operand, so that the word at i is not the last.
bool laterOperand(const std::vector<commandWord>& words, std::size_t i, bool ended) {
  for (std::size_t j = i + 1; j < words.size(); ++j) {
    if (ended || !optionWord(words[j].text)) return true;
  }
  return false;
}

bool countWord(std::string_view t) {
  return t.size() > 1 && t[0] == '-' && std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct pendingValue {
  std::string kind;
  std::string opt;
  int left = 1;
};

pendingValue expecting(std::string kind, std::string opt) {
  const int left = kind == "pair" ? 2 : 1;
  return {std::move(kind), std::move(opt), left};
}

// A decided value of an option that writes in some modes, judged once the line is read.
struct writingValue {
  std::size_t at;
  std::string opt;
  const Value* modes;
  std::string shown;
};

bool listHas(const Value& list, std::string_view text) {
  if (!list.isArray()) return false;
  return std::any_of(list.array().begin(), list.array().end(), [&](const Value& v) { return isText(v, text); });
}

// A script the table can read: plain words, none of which its shell reads as more than itself,
// the first naming a program (no assignment).
std::optional<std::vector<std::string>> scriptWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \t", i), text.size());
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+,=-").find(c) != std::string_view::npos;
  };
  if (words.empty() || words[0].find('=') != std::string::npos) return std::nullopt;
  for (const std::string& w : words) {
    if (!std::all_of(w.begin(), w.end(), plain)) return std::nullopt;
  }
  return words;
}

std::optional<wordRefusal> readShape(const std::string& name, const Value& shape, const std::vector<commandWord>& words,
                                     const runFolder* folder, bool scripts = true);

// Reads a program's words by its shape: options, their values, subcommands and operands; a
// package script only where scripts.
class optionReader {
 public:
  optionReader(std::string name, const Value* shape, const runFolder* folder, bool scripts)
      : name_(std::move(name)), folder_(folder), scripts_(scripts) {
    enter(shape, "");
  }

  std::optional<wordRefusal> read(const std::vector<commandWord>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const commandWord& w = words[i];
      if (pending_) {
        if (auto r = valueRefusal(pending_->kind, name_, pending_->opt, w, i)) return r;
        const Value& writes = get(*shape_, "writes");
        if (w.decided && writes.isObject() && has(writes, pending_->opt)) {
          writing_.push_back({i, pending_->opt, &get(writes, pending_->opt), name_});
        }
        take(pending_->kind, w.text);
        if (--pending_->left <= 0) pending_.reset();
        continue;
      }
      if (mode_ == modeKind::lost) {
        if (w.decided) return lostRefusal(i, name_, lost_at_);
        continue;
      }
      if (mode_ == modeKind::passed) {
        if (w.decided && optionWord(w.text)) return wordRefusal{i, "the program it reaches would read it as an option", true};
        if (handed_ && w.decided && i > 0 && !words[i - 1].decided && words[i - 1].text != "--" &&
            optionWord(words[i - 1].text)) {
          return wordRefusal{i, "the program it reaches may take it as the value of " + std::string(words[i - 1].text), false};
        }
        continue;
      }
      if (operands_ == "subcommand") enterBare(w.text);
      if (w.decided) {
        if (auto r = decidedWord(words, i)) return r;
        ++operand_count_;
        continue;
      }
      if (mode_ == modeKind::options && w.text == "--" && isText(get(*shape_, "end"), "script")) return readScript(words, i + 1);
      literalWord(i, w.text);
      if (mode_ == modeKind::lost && option_lost_) {
        if (auto r = lostBefore(words, i, name_, lost_at_)) return r;
      }
      option_lost_ = false;
    }
    // A value that names where the program writes in the mode the line chose, or in a mode
    // it does not show.
    for (const writingValue& v : writing_) {
      if (doing_.empty() || listHas(*v.modes, doing_)) {
        return wordRefusal{v.at,
                           v.shown + " " + v.opt + " names where it writes" +
                               (doing_.empty() ? std::string(" in the mode the line does not show") : " when it does " + doing_),
                           false};
      }
    }
    return std::nullopt;
  }

 private:
  // options: reading the program's options; ended: after a '--' it reads as their end; passed:
  // the words are another reader's (a script's, a test binary's); lost: after an option the
  // table does not know.
  enum class modeKind { options, ended, passed, lost };

  // The words from a '--' on go to the project's script after its own words: read by the row
  // of the program the script names, or refused where the table does not read that program.
  std::optional<wordRefusal> readScript(const std::vector<commandWord>& words, std::size_t from) const {
    const std::string fixed = member(*shape_, "script");
    const std::optional<std::string> script = fixed.empty() ? script_name_ : std::optional<std::string>(fixed);
    std::optional<std::string> text;
    if (script && scripts_ && folder_ != nullptr && folder_->script) text = folder_->script(*script);
    std::optional<std::vector<std::string>> parsed;
    if (text) parsed = scriptWords(*text);
    const Value* found = nullptr;
    std::string found_name;
    if (parsed) {
      found = programShape((*parsed)[0], found_name);
      const Value& tools = get(get(knownPrograms(), member(*shape_, "tools")), "subcommands");
      if (found == nullptr && tools.isObject() && has(tools, (*parsed)[0])) {
        found = &get(tools, (*parsed)[0]);
        found_name = (*parsed)[0];
      }
    }
    if (found == nullptr) {
      for (std::size_t j = from; j < words.size(); ++j) {
        if (!words[j].decided) continue;
        const std::string named = script ? "the project's script \"" + *script + "\"" : std::string("a script of the project");
        return wordRefusal{j, name_ + " hands the words after \"--\" to " + named + ", whose program the table of known programs does not read", false};
      }
      return std::nullopt;
    }
    std::vector<commandWord> sub;
    std::vector<std::size_t> origin;
    for (std::size_t k = 1; k < parsed->size(); ++k) {
      sub.push_back({(*parsed)[k], false});
      origin.push_back(0);
    }
    for (const std::size_t j : to_script_) {
      sub.push_back(words[j]);
      origin.push_back(j);
    }
    for (std::size_t j = from; j < words.size(); ++j) {
      sub.push_back(words[j]);
      origin.push_back(j);
    }
    // A script's own npm reads no further script.
    auto r = readShape(found_name, *found, sub, folder_, false);
    if (r) r->at = origin[r->at];
    return r;
  }

  void enter(const Value* sub, std::string_view shown) {
    shape_ = sub;
    if (!shown.empty()) name_ += " " + std::string(shown);
    operands_ = member(*shape_, "operands");
    if (operands_.empty()) operands_ = "data";
    operand_count_ = 0;
  }

  // Where the subcommand stands, a word that is none of the program's commands (its own
  // subcommands, listed or not) is an operand of its run with no subcommand, when it has one.
  void enterBare(std::string_view t) {
    const Value& bare = get(*shape_, "bare");
    const Value& subs = get(*shape_, "subcommands");
    if (!bare.isObject() || optionWord(t) || (subs.isObject() && has(subs, t)) || listHas(get(bare, "commands"), t)) return;
    enter(&bare, "");
  }

  void lose(std::string at) {
    mode_ = modeKind::lost;
    lost_at_ = std::move(at);
  }
  // An option the shape does not know: the whole line is unreadable.
  void loseOption(std::string at) {
    option_lost_ = true;
    lose(std::move(at));
  }
  // What the program is told to do (tar's create, extract, list).
  void chose(std::string_view opt) {
    const Value& modes = get(*shape_, "modes");
    if (modes.isObject() && has(modes, opt)) doing_ = member(modes, opt);
  }

  // An option's value given as a literal: code hands the later words to that code; a module
  // known by name reads them by its own shape, any other as the table does not show.
  void take(const std::string& kind, std::string_view value) {
    if (kind == "code") mode_ = modeKind::passed;
    if (kind != "module") return;
    const Value& modules = get(*shape_, "modules");
    const Value* sub = nullptr;
    if (modules.isObject() && has(modules, value)) {
      const Value& known = get(modules, value);
      if (known.isObject()) sub = &known;
      if (known.isString() && has(knownPrograms(), known.string())) sub = &get(knownPrograms(), known.string());
    }
    if (sub == nullptr) return lose("the module " + std::string(value));
    enter(sub, "-m " + std::string(value));
  }

  // A word the run decides: data only where the shape says its position is data.
  std::optional<wordRefusal> decidedWord(const std::vector<commandWord>& words, std::size_t i) const {
    const std::string_view t = words[i].text;
    if (i == 0 && isTrue(get(*shape_, "bundled"))) {
      return wordRefusal{i, name_ + " reads its first word as a bundle of its options", true};
    }
    if (mode_ == modeKind::options && optionWord(t)) return wordRefusal{i, name_ + " would read it as an option", true};
    if (operands_ == "script") return wordRefusal{i, name_ + " runs the script file it names", false};
    if (operands_ == "subcommand") {
      return wordRefusal{i, "it would be the subcommand of " + name_ + ", which chooses what runs", false};
    }
    if (operands_ == "filter") return wordRefusal{i, name_ + " runs its first operand as its own code", false};
    if (operands_ == "code") return wordRefusal{i, name_ + " builds or loads the code it names", false};
    if (operands_ == "none") return wordRefusal{i, name_ + " takes no operand the run decides", false};
    if (operands_ == "output") return wordRefusal{i, name_ + " writes where its operands name", false};
    if (operands_ == "input" && operand_count_ > 0) return wordRefusal{i, name_ + " writes to its second operand", false};
    if (operands_ == "target" && t.find('=') != std::string_view::npos) {
      return wordRefusal{i, name_ + " reads a word with \"=\" as a setting of its own", false};
    }
    if (operands_ == "sources" && !laterOperand(words, i, mode_ == modeKind::ended)) {
      return wordRefusal{i, name_ + " writes to the last operand it is given", false};
    }
    if (operands_ == "tests") {
      if (auto why = testOperandRefusal(name_, member(*shape_, "testFiles"), t, folder_)) return wordRefusal{i, *why, false};
    }
    return std::nullopt;
  }

  // A literal word: the end of options, an option, or an operand.
  void literalWord(std::size_t i, std::string_view t) {
    const std::string end = member(*shape_, "end");
    if (mode_ == modeKind::options && t == "--" && end != "none") {
      mode_ = end == "passes" ? modeKind::passed : modeKind::ended;
      handed_ = end == "passes";
      return;
    }
    const bool bundle = i == 0 && isTrue(get(*shape_, "bundled")) && !t.starts_with("-");
    if (mode_ == modeKind::options && t != "--" && (optionWord(t) || bundle)) {
      if (isTrue(get(*shape_, "numbers")) && countWord(t)) return;
      if (t.starts_with("--") || isTrue(get(*shape_, "single"))) return longOption(t);
      if (bundle) return oldBundle(t);
      return letters(t.substr(1));
    }
    // A package script's name, where its first operand gives it, and the literal operands after
    // it, which go to the script too.
    if (isText(get(*shape_, "end"), "script")) {
      if (member(*shape_, "script").empty() && !script_name_) {
        script_name_ = std::string(t);
      } else {
        to_script_.push_back(i);
      }
    }
    operand(t);
  }

  void longOption(std::string_view t) {
    const bool single = isTrue(get(*shape_, "single"));
    const auto eq = t.find('=');
    const std::string spelled(t.substr(0, eq));
    const std::string opt = single && spelled.starts_with("--") ? spelled.substr(1) : spelled;
    const std::string kind = optionKind(*shape_, opt);
    if (kind.empty() || kind == "command") return loseOption(spelled);
    if (kind == "tests") {
      operands_ = "tests";
    } else if (kind != "flag" && kind != "attached") {
      if (eq == std::string_view::npos) {
        pending_ = expecting(kind, spelled);
      } else {
        take(kind, t.substr(eq + 1));
      }
    } else {
      chose(opt);
    }
  }

  // tar's old form: a bundle of letters, whose one letter that takes a value takes the next word.
  void oldBundle(std::string_view t) {
    std::optional<pendingValue> value;
    for (const char letter : t) {
      const std::string opt = std::string("-") + letter;
      const std::string kind = optionKind(*shape_, opt);
      if (kind.empty() || kind == "command" || kind == "attached" || kind == "pair" || (valueKind(kind) && value)) {
        return loseOption(std::string(t));
      }
      if (valueKind(kind)) {
        value = expecting(kind, opt);
      } else {
        chose(opt);
      }
    }
    pending_ = value;
  }

  void letters(std::string_view letters) {
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const std::string opt = std::string("-") + letters[k];
      const std::string kind = optionKind(*shape_, opt);
      if (kind.empty() || kind == "command") return loseOption(opt);
      if (kind == "tests") operands_ = "tests";
      if (!valueKind(kind)) {
        chose(opt);
        continue;
      }
      // The rest of the word is the value; without a rest, the next word is (an attached
      // value has none then).
      if (k + 1 < letters.size()) {
        take(kind, letters.substr(k + 1));
      } else if (kind != "attached") {
        pending_ = expecting(kind, opt);
      }
      return;
    }
  }

  void operand(std::string_view t) {
    ++operand_count_;
    if (operands_ == "script") {
      mode_ = modeKind::passed;
    } else if (operands_ == "filter") {
      operands_ = "data";
    } else if (operands_ == "subcommand") {
      const Value& subs = get(*shape_, "subcommands");
      if (!subs.isObject() || !has(subs, t)) return lose("the subcommand " + std::string(t));
      enter(&get(subs, t), t);
      mode_ = modeKind::options;
    }
  }

  std::string name_;
  const Value* shape_ = nullptr;
  std::string operands_;
  modeKind mode_ = modeKind::options;
  std::string lost_at_;
  bool option_lost_ = false;
  // After a '--' that hands the words on: the program that reads them has options of its own
  // (a test harness's output file), whose values the table does not know.
  bool handed_ = false;
  std::optional<pendingValue> pending_;
  std::size_t operand_count_ = 0;
  std::string doing_;
  std::vector<writingValue> writing_;
  const runFolder* folder_;
  bool scripts_;
  std::optional<std::string> script_name_;
  std::vector<std::size_t> to_script_;
};

// find reads -H, -L and -P (ended by '--'), then starting points, then an expression; no option
// of the expression ends it, and -exec's words up to ';' (or '{} +') are a command.
std::optional<wordRefusal> readFind(const Value& shape, const std::vector<commandWord>& words) {
  enum class findState { lead, starts, expr, command } state = findState::lead;
  std::optional<pendingValue> pending;
  std::string command;
  std::string lost_at;
  bool lost = false;
  std::string_view previous;
  auto startLike = [](std::string_view t) {
    return t.starts_with("-") || t == "(" || t == ")" || t == "!" || t == ",";
  };
  // An expression that deletes, writes or runs acts on the files its starting points and tests
  // choose: none of them may be the run's.
  const Value& acts = get(shape, "acts");
  for (const commandWord& w : words) {
    if (w.decided || !listHas(acts, w.text)) continue;
    const auto first = std::find_if(words.begin(), words.end(), [](const commandWord& d) { return d.decided; });
    return wordRefusal{static_cast<std::size_t>(first - words.begin()),
                       "find " + std::string(w.text) + " acts on the files its starting points and tests choose", false};
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const commandWord& w = words[i];
    const std::string_view t = w.text;
    if (pending) {
      if (auto r = valueRefusal(pending->kind, "find", pending->opt, w, i)) return r;
      pending.reset();
      continue;
    }
    if (lost) {
      if (w.decided) return lostRefusal(i, "find", lost_at);
      continue;
    }
    if (state == findState::command) {
      if (w.decided) return wordRefusal{i, "find " + command + " starts the program its words name", false};
      if (t == ";" || (t == "+" && previous == "{}")) state = findState::expr;
      previous = t;
      continue;
    }
    if (w.decided) {
      if (state == findState::expr) return wordRefusal{i, "find would read it as part of its expression", false};
      if (startLike(t)) return wordRefusal{i, "find would read it as an option or an expression", true};
      state = findState::starts;
      continue;
    }
    if (state == findState::lead) {
      if (t == "-H" || t == "-L" || t == "-P") continue;
      if (t == "--") {
        state = findState::starts;
        continue;
      }
    }
    if (state != findState::expr && !startLike(t)) {
      state = findState::starts;
      continue;
    }
    state = findState::expr;
    const std::string kind = optionKind(shape, t);
    if (kind.empty()) {
      lost = true;
      lost_at = std::string(t);
      if (auto r = lostBefore(words, i, "find", lost_at)) return r;
    } else if (kind == "command") {
      state = findState::command;
      command = std::string(t);
      previous = {};
    } else if (kind != "flag") {
      pending = pendingValue{kind, std::string(t)};
    }
  }
  return std::nullopt;
}

std::optional<wordRefusal> readShape(const std::string& name, const Value& shape, const std::vector<commandWord>& words,
                                     const runFolder* folder, bool scripts) {
  if (isText(get(shape, "grammar"), "find")) return readFind(shape, words);
  return optionReader(name, &shape, folder, scripts).read(words);
}

}  // namespace

runFolder runFolderAt(std::string cwd) {
  runFolder f;
  f.script = [cwd](std::string_view name) -> std::optional<std::string> {
    auto text = ReadWorkspaceFile(cwd, "package.json");
    if (!text) return std::nullopt;
    auto pkg = parseValue(*text);
    if (!pkg) return std::nullopt;
    const Value& scripts = get(*pkg, "scripts");
    if (!scripts.isObject() || !has(scripts, name) || !get(scripts, name).isString()) return std::nullopt;
    return get(scripts, name).string();
  };
  f.place = [cwd](std::string_view path) {
    auto root = base::EvalSymlinks(cwd);
    auto real = root ? base::EvalSymlinks(*root + "/" + std::string(path)) : root;
    if (!root || !real) return placeKind::none;
    if (*real != *root && !real->starts_with(*root + "/")) return placeKind::outside;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return placeKind::none;
    return S_ISDIR(st.st_mode) ? placeKind::folder : placeKind::file;
  };
  return f;
}

std::optional<wordRefusal> readCommand(std::string_view program, const std::vector<commandWord>& words,
                                       const runFolder* folder) {
  const auto first = std::find_if(words.begin(), words.end(), [](const commandWord& w) { return w.decided; });
  if (first == words.end()) return std::nullopt;
  // No program reads a word past a NUL byte: what it is given is not what was checked.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].decided && words[i].text.find('\0') != std::string_view::npos) {
      return wordRefusal{i, "it holds a NUL byte", false};
    }
  }
  std::string name;
  const Value* shape = programShape(program, name);
  if (shape == nullptr) {
    return wordRefusal{static_cast<std::size_t>(first - words.begin()),
                       std::string(program) + " is not among the programs whose words are known to be plain data", false};
  }
  return readShape(name, *shape, words, folder);
}

namespace {

// The most of a list file read to judge the names it holds, as a package.json is read.
constexpr std::size_t kMaxListBytes = 1 << 20;

bool HexDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// What a list names at name, as stat finds it.
bool RegularOrFolderOrNothing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> checksumListNames(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t cut = text.find_first_of(std::string_view("\n\0", 2));
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('#')) continue;
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    std::string_view name;
    bool found = false;
    // <ALGO> (<name>) = <digest>
    if (const std::size_t open = line.find(" ("); open != std::string_view::npos && open > 0 &&
        std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(open),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
      const std::size_t close = line.rfind(") = ");
      if (close != std::string_view::npos && close >= open + 2 && HexDigits(line.substr(close + 4))) {
        name = line.substr(open + 2, close - open - 2);
        found = true;
      }
    }
    // <digest>  <name> or <digest> *<name>
    if (const std::size_t sp = line.find(' ');
        !found && sp != std::string_view::npos && sp + 1 < line.size() && HexDigits(line.substr(0, sp)) &&
        (line[sp + 1] == ' ' || line[sp + 1] == '*')) {
      name = line.substr(sp + 2);
      found = true;
    }
    if (!found) continue;
    std::string n;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (escaped && name[i] == '\\' && i + 1 < name.size()) {
        const char c = name[++i];
        n.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
      } else {
        n.push_back(name[i]);
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::string> listedFileRefusal(std::string_view program, const std::vector<std::string>& argv,
                                             std::string_view cwd) {
  std::string name;
  const Value* shape = programShape(program, name);
  if (shape == nullptr) return std::nullopt;
  const Value& lists = get(*shape, "lists");
  if (!lists.isArray()) return std::nullopt;
  const auto end = std::find(argv.begin(), argv.end(), "--");
  const bool listing = std::any_of(argv.begin(), end, [&](const std::string& w) {
    if (listHas(lists, w)) return true;
    if (!w.starts_with('-') || w.starts_with("--")) return false;
    return std::any_of(lists.array().begin(), lists.array().end(), [&](const Value& o) {
      return o.isString() && o.string().size() == 2 && o.string()[0] == '-' && o.string()[1] != '-' &&
             w.find(o.string()[1], 1) != std::string::npos;
    });
  });
  if (!listing) return std::nullopt;
  auto at = [&](std::string_view n) { return n.starts_with('/') ? std::string(n) : std::string(cwd) + "/" + std::string(n); };
  for (auto it = argv.begin(); it != argv.end(); ++it) {
    const std::string& w = *it;
    if (w.empty() || w == "-" || it == end || (it < end && optionWord(w))) continue;
    // Opened without waiting on a FIFO swapped in; only a regular file is read.
    const int fd = ::open(at(w).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    base::File file(fd, w);
    auto text = base::ReadRegularFile(file, w, kMaxListBytes);
    if (!text && base::Is(text.error(), base::ErrSizeLimit())) {
      return "WORKFLOW_ARGUMENT_REFUSED: " + name + " would read the list " + w + ", larger than the " +
             std::to_string(kMaxListBytes) + " bytes checked";
    }
    if (!text) continue;
    for (const std::string& listed : checksumListNames(*text)) {
      if (listed != "-" && !RegularOrFolderOrNothing(at(listed))) {
        return "WORKFLOW_ARGUMENT_REFUSED: the list " + w + " names what is not a regular file or a folder";
      }
    }
  }
  return std::nullopt;
}

}  // namespace molvek::workflow
