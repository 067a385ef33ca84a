// The Seatbelt profile of a sandboxed command and the sandbox-exec command line that runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/sandbox/roots.h"

namespace molvek::tools::sandbox {

inline constexpr std::string_view kSandboxExecPath = "/usr/bin/sandbox-exec";

std::string_view seatbeltBaseProfile();
std::string_view seatbeltNetworkBlock();

std::string legacyRegexEscape(std::string_view text);
std::string pathSubtreeRegex(std::string_view path);
std::string protectedMetadataRegex(std::string_view root, std::string_view name);

std::string macosSeatbeltPolicy(const seatbeltRoots& roots, std::string_view mode, std::string_view network,
                                int proxyPort);
// The sandbox-exec arguments: the profile, its parameters, "--", the program and its arguments.
std::vector<std::string> seatbeltArgs(const seatbeltRoots& roots, std::string_view mode, std::string_view profile,
                                      std::string_view program, const std::vector<std::string>& args);

}  // namespace molvek::tools::sandbox
