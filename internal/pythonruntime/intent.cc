#include "internal/pythonruntime/intent.h"

#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/tool_policy.h"

namespace molvek::pythonruntime {
namespace {

constexpr std::string_view kNineShellChars = "\\`$|&;><\n";
constexpr std::string_view kElevenShellChars = "\\`$|&;><\n\"'";

using commandline::IsPipName;
using commandline::IsPyName;

// The first word of a command and what follows it (leading blanks removed).
std::pair<std::string_view, std::string_view> FirstWord(std::string_view cmd) {
  const std::size_t end = cmd.find_first_of(" \t\r\n");
  if (end == std::string_view::npos) return {cmd, {}};
  const std::string_view rest = cmd.substr(end);
  const std::size_t start = rest.find_first_not_of(" \t\r\n");
  return {cmd.substr(0, end), start == std::string_view::npos ? std::string_view() : rest.substr(start)};
}

std::vector<std::string> Rest(const std::vector<std::string>& v, std::size_t from) {
  if (from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

std::vector<std::string> FieldsOf(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(s)) out.emplace_back(f);
  return out;
}

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

std::string TrimMatchingQuotePair(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

pythonIntent PipIntent(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "pip");
  return {.uvPip = true, .args = std::move(rest)};
}

std::optional<pythonIntent> ShellIntent(std::string_view raw) {
  std::string c = stripShellActivationPrefix(base::TrimSpace(raw));
  const std::string_view cmd = base::TrimSpace(c);
  if (!shellUVRunCommandIsSafe(cmd)) return std::nullopt;
  const auto [first, after] = FirstWord(cmd);
  if (IsPipName(first)) {
    if (HasAny(after, kElevenShellChars)) return std::nullopt;
    return PipIntent(FieldsOf(after));
  }
  if (IsPyName(first)) {
    auto args = safeShellPythonSuffix(after);
    if (!args) return std::nullopt;
    if (!args->empty() && (*args)[0] == "pip") return pythonIntent{.uvPip = true, .args = std::move(*args)};
    return pythonIntent{.uvPip = false, .args = std::move(*args)};
  }
  if (cmd.starts_with("uv pip ")) {
    const std::string_view rest = cmd.substr(7);
    if (HasAny(rest, kElevenShellChars)) return std::nullopt;
    return PipIntent(FieldsOf(rest));
  }
  if (auto target = parseUVRunManagedTarget(FieldsOf(cmd))) return pythonIntent{.uvPip = false, .args = std::move(*target)};
  return std::nullopt;
}

}  // namespace

std::vector<std::string> canonicalizePythonCLIArgs(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "-c") return args;
  const std::string code(base::TrimSpace(base::JoinStrings(Rest(args, 1), " ")));
  return {"-c", TrimMatchingQuotePair(code)};
}

std::optional<std::vector<std::string>> parseUVRunManagedTarget(const std::vector<std::string>& tokens) {
  if (tokens.size() < 3 || tokens[0] != "uv" || tokens[1] != "run") return std::nullopt;
  std::size_t i = 2;
  while (i < tokens.size()) {
    const std::string& t = tokens[i];
    if (t == "--") {
      ++i;
      break;
    }
    if (t == "--with" || t == "--python" || t == "--from" || t == "--project") {
      i += 2;
      continue;
    }
    if (t.starts_with('-')) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= tokens.size()) return std::nullopt;
  const std::string& target = tokens[i];
  std::vector<std::string> rest = Rest(tokens, i + 1);
  if (IsPyName(target)) return canonicalizePythonCLIArgs(rest);
  if (target.size() >= 3 && target.ends_with(".py")) {
    rest.insert(rest.begin(), target);
    return rest;
  }
  return std::nullopt;
}

std::optional<pythonIntent> detectPythonIntentFromTokens(const std::vector<std::string>& t) {
  if (t.empty()) return std::nullopt;
  const std::string& program = t[0];
  if (IsPyName(program)) {
    if (t.size() >= 3 && t[1] == "-m" && t[2] == "pip") return PipIntent(Rest(t, 3));
    if (t.size() >= 2 && t[1] == "pip") return PipIntent(Rest(t, 2));
    return pythonIntent{.uvPip = false, .args = canonicalizePythonCLIArgs(Rest(t, 1))};
  }
  if (IsPipName(program)) return PipIntent(Rest(t, 1));
  if (program == "uv") {
    if (t.size() >= 2 && t[1] == "-c") return pythonIntent{.uvPip = false, .args = canonicalizePythonCLIArgs(Rest(t, 1))};
    if (t.size() >= 3 && t[1] == "python" && !isUVPythonManagementSubcommand(t[2]) && tools::uvPythonTargetIsScript(t[2])) {
      return pythonIntent{.uvPip = false, .args = canonicalizePythonCLIArgs(Rest(t, 2))};
    }
    if (t.size() >= 2 && t[1] == "pip") return pythonIntent{.uvPip = true, .args = Rest(t, 1)};
    if (auto target = parseUVRunManagedTarget(t)) return pythonIntent{.uvPip = false, .args = std::move(*target)};
  }
  return std::nullopt;
}

std::optional<pythonIntent> detectPythonCommandIntent(processInvocation kind, std::string_view program,
                                                      const std::vector<std::string>& args) {
  if (kind == processInvocation::kShell) {
    if (args.empty()) return std::nullopt;
    return ShellIntent(args[0]);
  }
  if (program.empty()) return std::nullopt;
  std::vector<std::string> tokens{std::string(program)};
  tokens.insert(tokens.end(), args.begin(), args.end());
  return detectPythonIntentFromTokens(tokens);
}

std::string stripShellActivationPrefix(std::string_view command) {
  for (std::string_view prefix : {"source .venv/bin/activate && ", ". .venv/bin/activate && ",
                                  "source .venv/bin/activate;", ". .venv/bin/activate;"}) {
    if (command.starts_with(prefix)) return std::string(base::TrimSpace(command.substr(prefix.size())));
  }
  return std::string(command);
}

bool shellUVRunCommandIsSafe(std::string_view command) {
  if (!command.starts_with("uv run")) return true;
  if (command.find('\'') != std::string_view::npos) return false;
  const auto quotes = std::count(command.begin(), command.end(), '"');
  constexpr std::string_view kInline = " -c \"";
  const std::size_t at = command.find(kInline);
  const bool inline_code = quotes == 2 && at != std::string_view::npos && command.ends_with('"');
  const std::string_view examined = inline_code ? command.substr(0, at) : command;
  return !HasAny(examined, kNineShellChars) && (quotes == 0 || inline_code);
}

std::optional<std::vector<std::string>> safeShellPythonSuffix(std::string_view text) {
  const std::string_view x = base::TrimSpace(text);
  if (x.empty()) return std::vector<std::string>{};
  if (x == "--version" || x == "-V") return std::vector<std::string>{std::string(x)};
  if (x.starts_with("-c ")) {
    const std::string_view code = base::TrimSpace(x.substr(3));
    if (code.size() >= 2 && (code.front() == '"' || code.front() == '\'') && code.back() == code.front()) {
      return std::vector<std::string>{"-c", std::string(code.substr(1, code.size() - 2))};
    }
    return std::nullopt;
  }
  if (x.starts_with("-m pip")) {
    const std::string_view rest = base::TrimSpace(x.substr(6));
    if (rest.empty()) return std::vector<std::string>{"pip"};
    if (HasAny(rest, kElevenShellChars)) return std::nullopt;
    std::vector<std::string> out{"pip"};
    for (std::string& f : FieldsOf(rest)) out.push_back(std::move(f));
    return out;
  }
  if (HasAny(x, kElevenShellChars)) return std::nullopt;
  return FieldsOf(x);
}

bool uvShellCommandInvokesPython(const std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    // `uv -c` runs inline code: it is the subcommand, not an option to step over.
    if (w == "-c") break;
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "--directory" || w == "--project" || w == "--config-file" || w == "--python") {
      i += 2;
      continue;
    }
    if (w.starts_with('-')) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= words.size()) return false;
  const std::string& sub = words[i];
  for (std::string_view n : {"-c", "py", "pip", "run", "python", "python3"}) {
    if (sub == n) return true;
  }
  return sub.size() >= 3 && sub.ends_with(".py");
}

bool shellCommandInvokesPython(std::string_view command) {
  return commandline::AnyCommand(command, [](const commandline::commandView& c) {
    // Versioned names (python3.11, pip3.11) are the programs they name.
    if (IsPyName(c.program) || IsPipName(c.program)) return true;
    return c.program == "uv" &&
           uvShellCommandInvokesPython({c.words.begin() + static_cast<std::ptrdiff_t>(c.at) + 1, c.words.end()});
  });
}

bool shellCommandHasBlockedPython(std::string_view command) {
  const std::optional<pythonIntent> intent = ShellIntent(command);
  if (intent && !intent->uvPip && intent->args.size() >= 3 && intent->args[0] == "-m" &&
      intent->args[1] == "py_compile" &&
      std::all_of(intent->args.begin() + 2, intent->args.end(),
                  [](const std::string& a) { return a.ends_with(".py") && !a.starts_with('-'); })) {
    return false;
  }
  return shellCommandInvokesPython(command) || intent.has_value();
}

}  // namespace molvek::pythonruntime
