// The policy subject of a tool call: the tool name refined by what the call does, the key of
// rules, grants, prompts and the host evaluation; with the file path and command line that
// rules and grants match, and the pattern a session-wide answer is remembered under.
//
//   PolicySubject("run_process", {program: "uv", args: ["run", "t.py"]})   "run_process_python"
//   extractCommand("run_process", same input)                              "python t.py"
//   SessionGrantPattern("write", {file_path: "a*.txt"}, "/w")              "/w/a[*].txt"
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/vocabulary.h"

namespace molvek::permission {

// Tools whose input names a file path.
inline constexpr auto fileTools = MakeWordSet("write", "edit", "read", "ls", "grep", "glob", "preview_file",
                                              "preview_media", "office_convert");

using ToolInput = boost::json::object;

// The subject that rules and grants key on.
std::string PolicySubject(std::string_view tool, const ToolInput& input);
// The canonical path of a file tool's target, or nullopt.
std::optional<std::string> extractFilePath(std::string_view tool, const ToolInput& input,
                                           std::string_view working_dir);
// The command line of a command tool, or nullopt.
std::optional<std::string> extractCommand(std::string_view tool, const ToolInput& input);
// "*" for command tools and pathless calls; otherwise a glob that matches the call's one
// canonical path and nothing else.
std::string SessionGrantPattern(std::string_view tool, const ToolInput& input, std::string_view working_dir);

// A string member of the input; any other type counts as absent.
std::optional<std::string> str(const ToolInput& input, std::string_view key);
// The program's base name, lower-cased, without ".exe".
std::string normalizeProgramName(std::string_view program);

struct ProgramAndArgs {
  std::string program;
  std::vector<std::string> args;
};
// The program a run_process call starts (a uv-launched Python script counts as python).
std::optional<ProgramAndArgs> inferRunProcessProgramAndArgs(const ToolInput& input);
// The Python arguments of "uv run ... script.py args" or "uv run python args".
std::optional<std::vector<std::string>> parseDirectUVRunPythonArgs(const std::vector<std::string>& args);

}  // namespace molvek::permission
