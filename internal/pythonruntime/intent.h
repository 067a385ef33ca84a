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

struct shellToken {
  std::string word;
  bool separator = false;
  friend bool operator==(const shellToken&, const shellToken&) = default;
};

bool isUVPythonManagementSubcommand(std::string_view word);

std::optional<pythonIntent> detectPythonCommandIntent(processInvocation kind, std::string_view program,
                                                      const std::vector<std::string>& args);
std::optional<pythonIntent> detectPythonIntentFromTokens(const std::vector<std::string>& tokens);
std::vector<std::string> canonicalizePythonCLIArgs(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> parseUVRunManagedTarget(const std::vector<std::string>& tokens);
std::string stripShellActivationPrefix(std::string_view command);
bool shellUVRunCommandIsSafe(std::string_view command);
std::optional<std::vector<std::string>> safeShellPythonSuffix(std::string_view text);
std::vector<shellToken> tokenizeShellCommand(std::string_view command);
bool isShellAssignment(std::string_view word);
std::string commandWordName(std::string_view word);
std::optional<std::size_t> effectiveShellCommandIndex(const std::vector<std::string>& words);
bool shellSimpleCommandInvokesPython(const std::vector<std::string>& words);
bool uvShellCommandInvokesPython(const std::vector<std::string>& words_after_uv);
bool shellCommandInvokesPython(std::string_view command);
bool shellCommandHasBlockedPython(std::string_view command);

}  // namespace molvek::pythonruntime
