// Recognition of Python and pip in process and shell commands: pure text analysis, no file is
// read and no program run.
//
//   auto intent = detectPythonCommandIntent(processInvocation::kProcess, "pip3", {"install", "x"});
//   // uvPip true, args {"pip", "install", "x"}
//   shellCommandHasBlockedPython("cd src && python x.py");  // true
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/process/process_tool.h"

namespace molvek::pythonruntime {

using tools::processInvocation;
using tools::pythonIntent;

using tools::isUVPythonManagementSubcommand;

std::optional<pythonIntent> detectPythonCommandIntent(processInvocation kind, std::string_view program,
                                                      const std::vector<std::string>& args);
std::optional<pythonIntent> detectPythonIntentFromTokens(const std::vector<std::string>& tokens);
std::vector<std::string> canonicalizePythonCLIArgs(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> parseUVRunManagedTarget(const std::vector<std::string>& tokens);
std::string stripShellActivationPrefix(std::string_view command);
bool shellUVRunCommandIsSafe(std::string_view command);
std::optional<std::vector<std::string>> safeShellPythonSuffix(std::string_view text);
bool uvShellCommandInvokesPython(const std::vector<std::string>& words_after_uv);
// Whether any command the line runs (as the one reader of a command line follows it: wrappers,
// shells' scripts, eval, runners, substitutions) is Python, pip, or uv starting Python.
bool shellCommandInvokesPython(std::string_view command);
bool shellCommandHasBlockedPython(std::string_view command);

}  // namespace molvek::pythonruntime
