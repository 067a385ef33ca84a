// The sandbox boundary of one call: the session's sandbox settings written into command
// inputs, and the file and conversion boundaries that deny before any rule is consulted. The
// whole verdict is Engine::evaluateForSession.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/policy_engine.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

// "local" for "danger-full-access", "macos-seatbelt" for every other mode.
std::string_view executionProfile(std::string_view sandbox_mode);
// The execution profiles that run a command under a sandbox; a question about a dangerous
// command under one of them, in a bounded mode, may be answered without the countdown.
inline constexpr auto kProtectedProfiles = MakeWordSet("macos-seatbelt", "linux-bubblewrap", "windows-sandbox");
// One of kProtectedProfiles.
bool isProtectedProfile(std::string_view profile);

// For run_process and run_shell, a copy of the input with the approval policy, sandbox mode,
// network policy and execution profile set; otherwise none.
std::optional<ToolInput> applySandboxSettingsToToolInput(std::string_view tool, const ToolInput& input,
                                                         const Settings& settings);

// A denial when a write (any mode) or a read (in "workspace-contained") leaves the workspace.
std::optional<Result> enforceFileSandboxBoundary(std::string_view sandbox_mode, std::string_view subject,
                                                 std::string_view path, bool has_path, std::string_view workspace,
                                                 std::string_view working_dir,
                                                 const std::optional<ToolInput>& updated_input);
// A denial when a conversion reads or writes outside the workspace.
std::optional<Result> enforceOfficeBoundary(std::string_view sandbox_mode, const ToolInput& input,
                                            std::string_view workspace, std::string_view working_dir,
                                            const std::optional<ToolInput>& updated_input);
// "Sandbox <mode> allows <operation> only inside the active workspace or scratch directory".
// The protected folder (workspace path joined with its name) that path lies in, when it lies in
// one directly beneath the boundary root: the folders the command sandbox keeps read-only.
std::optional<std::string> protectedWorkspaceFolder(std::string_view path, std::string_view boundary_root);

// The root a canonical path lies in: the boundary root when it holds the path, else the first
// absolute extra root that does, judged with the root's links resolved (a root that does not
// resolve holds nothing); the boundary root when none does.
std::string rootHolding(std::string_view path, std::string_view boundary_root,
                        const std::vector<std::string>& extra_roots);

// The roots the place rule judges a call's files against: the boundary root, then each absolute
// extra root with its links resolved (one that does not resolve holds nothing).
std::vector<std::string> placeRoots(std::string_view boundary_root, const std::vector<std::string>& extra_roots);

std::string fileBoundaryReason(std::string_view sandbox_mode, std::string_view operation);

}  // namespace molvek::permission
