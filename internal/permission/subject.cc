/*
 * Turns a tool call's name and JSON input into what permission rules and grants match: a subject,
 * a command line, a canonical file path and a session pattern. PolicySubject and extractCommand
 * both read run_process calls through inferRunProcessProgramAndArgs, so a Python script launched
 * by uv gets a Python subject and a Python command line alike. SessionGrantPattern builds on
 * extractFilePath in the same way. Tool names are compared exactly, case included, and no state is
 * kept between calls.
 */
#include "internal/permission/subject.h"

#include "internal/base/path.h"
#include "internal/commandline/reader.h"
#include "internal/permission/classify.h"
#include "internal/permission/path_match.h"
#include "internal/permission/text.h"

namespace molvek::permission {

std::optional<std::string> str(const ToolInput& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end() || !it->value().is_string()) return std::nullopt;
  const auto& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

std::string normalizeProgramName(std::string_view program) {
  std::string_view p = TrimSpace(program);
  if (p.empty()) return {};
  const std::size_t sep = p.find_last_of("/\\");
  // A trailing separator leaves no name after it, so such text is kept whole: "dir/" stays "dir/"
  // instead of becoming empty.
  if (sep != std::string_view::npos && sep + 1 < p.size()) p = p.substr(sep + 1);
  std::string out = ToLower(p);
  if (out.size() > 3 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

// Walks past "run" and its options to the first plain word, the target. For ["run", "--with",
// "rich", "tool.py", "-v"] the index goes from 1 to 3, stops at "tool.py", and the result is
// ["tool.py", "-v"]. The result is nullopt when the target is missing or is neither a Python name
// nor a .py file.
std::optional<std::vector<std::string>> parseDirectUVRunPythonArgs(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "run") return std::nullopt;
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      // The word after "--" is the target even if it begins with a dash.
      ++i;
      break;
    }
    if (a == "--with" || a == "--python" || a == "--from") {
      // The value is the next word. When it is missing, as in ["run", "--from"], the index passes
      // the end and the check after the loop returns nullopt.
      i += 2;
      continue;
    }
    if (a.starts_with("-")) {  // "-s", "--script", "--with=..." and every other option
      ++i;
      continue;
    }
    break;
  }
  if (i >= args.size()) return std::nullopt;
  const std::string& target = args[i];
  // The interpreter's name is dropped because the caller supplies "python" as the program; a
  // script, below, stays as the first argument.
  if (commandline::IsPyName(target)) return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (target.size() >= 3 && target.ends_with(".py")) {
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return std::nullopt;
}

std::optional<ProgramAndArgs> inferRunProcessProgramAndArgs(const ToolInput& input) {
  std::vector<std::string> args;
  if (auto it = input.find("args"); it != input.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      // Elements of other types are skipped: ["a", 3, "b"] gives a and b.
      if (v.is_string()) args.emplace_back(v.get_string().data(), v.get_string().size());
    }
  }
  auto program = str(input, "program");
  if (!program) return std::nullopt;
  std::string trimmed(TrimSpace(*program));
  if (trimmed.empty()) return std::nullopt;
  if (normalizeProgramName(trimmed) == "uv") {
    if (!args.empty() && args[0] == "-c") return ProgramAndArgs{"python", std::move(args)};
    // The parser only reads args, so after a nullopt they are still intact for the plain result
    // below.
    if (auto py = parseDirectUVRunPythonArgs(args)) return ProgramAndArgs{"python", std::move(*py)};
  }
  // Path and case are kept here, so a caller that compares names has to normalize first, as
  // PolicySubject does.
  return ProgramAndArgs{std::move(trimmed), std::move(args)};
}

std::string PolicySubject(std::string_view tool, const ToolInput& input) {
  if (tool == "computer") {
    return isComputerReadOnlyAction(str(input, "action").value_or("")) ? "computer_read" : "computer_act";
  }
  if (tool == "run_shell") return "run_shell";
  if (tool == "run_process") {
    auto inferred = inferRunProcessProgramAndArgs(input);
    return inferred && commandline::IsPyName(normalizeProgramName(inferred->program)) ? "run_process_python"
                                                                             : "run_process_direct";
  }
  if (tool == "office_convert") {
    auto action = str(input, "action");
    // A missing action counts as status, and extractFilePath likewise gives no path for it.
    return !action || *action == "status" ? "office_convert_status" : "office_convert";
  }
  return std::string(tool);
}

std::optional<std::string> extractCommand(std::string_view tool, const ToolInput& input) {
  if (tool == "run_shell") return str(input, "command");
  if (tool == "run_process") {
    auto inferred = inferRunProcessProgramAndArgs(input);
    if (!inferred) return std::nullopt;
    std::string out = std::move(inferred->program);
    for (const auto& a : inferred->args) {
      out += ' ';
      out += a;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> extractFilePath(std::string_view tool, const ToolInput& input,
                                           std::string_view working_dir) {
  if (!fileTools.contains(tool)) return std::nullopt;
  std::optional<std::string> raw;
  if (tool == "ls" || tool == "grep") {
    raw = str(input, "path").value_or(".");
  } else if (tool == "glob") {
    const std::string dir = str(input, "path").value_or(".");
    const std::string pattern = str(input, "pattern").value_or(".");
    raw = pattern.starts_with("/") ? pattern : base::Join(dir, pattern);
  } else if (tool == "read" || tool == "edit" || tool == "write") {
    if (auto p = str(input, "file_path")) raw = ResolvePath(*p, working_dir);
  } else if (tool == "preview_file" || tool == "preview_media") {
    raw = str(input, "path");
  } else if (tool == "office_convert") {
    auto action = str(input, "action");
    if (action && *action != "status") raw = str(input, "output_path");
  }
  // A tool listed in fileTools but given no branch above also ends here, without a path.
  if (!raw) return std::nullopt;
  return canonicalPath(*raw, working_dir);
}

std::string SessionGrantPattern(std::string_view tool, const ToolInput& input, std::string_view working_dir) {
  if (tool == "run_process" || tool == "run_shell") return "*";
  // The grant is matched as a glob: a file named "a*.txt" must not approve every "a....txt".
  if (auto path = extractFilePath(tool, input, working_dir)) return LiteralGlob(*path);
  return "*";
}

}  // namespace molvek::permission
