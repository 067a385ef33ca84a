// The tool names the permission vocabulary classes tools by. A tool of one of these names is
// judged by what its name says (a file read, a write, a command, a network call), so the names
// belong to the program's own tools: no request, plugin or host declaration may take one.
//
//   if (tools::IsClassedToolName(base::ToLower(base::TrimSpace(name)))) return refused(name);
#pragma once

#include <array>
#include <string_view>

namespace molvek::tools {

inline constexpr std::array<std::string_view, 6> kClassFileReadTools = {"read", "read_file", "list",
                                                                        "glob", "grep",      "ls"};
inline constexpr std::array<std::string_view, 6> kClassFileWriteTools = {"write",  "write_file", "edit",
                                                                         "delete", "move",       "mkdir"};
inline constexpr std::array<std::string_view, 3> kClassCommandTools = {"run_process", "run_shell", "shell_exec"};
inline constexpr std::array<std::string_view, 4> kClassNetworkTools = {"web_fetch", "web_search", "fetch", "request"};

// Whether name (compared exactly) is one of the four classes' names.
constexpr bool IsClassedToolName(std::string_view name) {
  auto in = [name](const auto& set) {
    for (std::string_view n : set) {
      if (n == name) return true;
    }
    return false;
  };
  return in(kClassFileReadTools) || in(kClassFileWriteTools) || in(kClassCommandTools) || in(kClassNetworkTools);
}

}  // namespace molvek::tools
