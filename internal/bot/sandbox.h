// The pinned-workspace sandbox and the untrusted-input policy of runs that act as a bot: pure
// checks over tool names, specifications and call inputs. A refusal is an allowed flag of false
// and the reason the run's gate reports word for word; nothing here asks the user or writes.
//
//   auto [ok, why] = CheckPinnedWorkspaceAccessMulti({"/w", "/w2"}, false, spec, call);
//   auto [ok2, why2] = UntrustedToolDecision("grep", /*pinned=*/true, /*builtin=*/true);
//
// The shell-command check looks at whitespace-separated tokens only: it is an early refusal,
// not a boundary. Pinned runs execute their process and shell calls in the command sandbox.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bot/manager.h"
#include "internal/tools/tool.h"

namespace molvek::bot {

// (allowed, reason); the reason is empty when allowed.
struct PolicyDecision {
  bool allowed = true;
  std::string reason;
};

// The local file, shell, process, OCR, office-conversion and preview tools (18 names).
bool IsWorkspaceRestrictedTool(std::string_view name);
// The tools that web_search, web_fetch, plan__show, plan__update, update_plan and tool_search
// make up; read, ls, glob and grep only with a pinned workspace.
bool isUntrustedAlwaysAllowedTool(std::string_view name);
bool isUntrustedPinnedReadTool(std::string_view name);
// run_shell, bash, shell, run_process, run_process_direct, run_process_python (lower-cased,
// not trimmed).
bool isShellWorkspaceTool(std::string_view name);

std::vector<tools::ToolPtr> StripWorkspaceTools(const std::vector<tools::ToolPtr>& in);

PolicyDecision CheckPinnedWorkspaceAccessMulti(const std::vector<std::string>& roots, bool strict,
                                               const tools::ToolSpec& spec, const tools::ToolCall& call);
// The same. For a caller that is not trusted, glob patterns and grep's file filter are left to
// the stricter test of CheckUntrustedPinnedReadMulti, and the refusals name the folder only as
// kUntrustedWorkspaceName, never by its path.
PolicyDecision checkPinnedWorkspaceAccess(const std::vector<std::string>& roots, bool strict,
                                          const tools::ToolSpec& spec, const tools::ToolCall& call,
                                          bool trusted_caller);
inline constexpr std::string_view kUntrustedWorkspaceName = "the bot's workspace";

struct canonicalRoots {
  std::vector<std::string> clean;
  std::vector<std::string> canonical;
  bool ok = false;
};
canonicalRoots canonicalizeWorkspaceRoots(const std::vector<std::string>& roots);
std::string formatWorkspaceRootsForError(const std::vector<std::string>& clean);
// A shell command's path-like tokens within the roots; a refusal names them as `where`
// ("bound workspace \"/w\"", or kUntrustedWorkspaceName).
PolicyDecision checkShellCommandWithin(const std::vector<std::string>& canonical, std::string_view where, bool strict,
                                       std::string_view command);
bool looksLikePathArg(std::string_view token);
bool isPathWithinAnyRoot(const std::vector<std::string>& canonical, std::string_view path);

// ---- untrusted input ----

// The exemptions below are the program's own tools': `builtin` tells whether the tool called
// (or listed) is the program's own tool of its name, not one a request, a plugin or a connector
// declared under that name, which is judged as any other tool.
PolicyDecision CheckTaintWriteTool(std::string_view origin_kind, const tools::ToolSpec& spec, bool builtin);
PolicyDecision UntrustedToolDecision(std::string_view name, bool pinned, bool builtin);
using BuiltinToolFunc = std::function<bool(const tools::Tool&)>;
// The tools an untrusted run keeps: the program's own that UntrustedToolDecision allows, the
// tool search only as the built-in tool itself.
std::vector<tools::ToolPtr> FilterUntrustedTools(const std::vector<tools::ToolPtr>& in, bool pinned,
                                                 const BuiltinToolFunc& builtin);
bool IsUntrusted(const RunCallerContext& caller);
OriginKind ResolveChainOrigin(std::string_view inherited, const RunCallerContext& caller);
PolicyDecision CheckUntrustedPinnedReadMulti(const std::vector<std::string>& roots, const tools::ToolSpec& spec,
                                             const tools::ToolCall& call);

}  // namespace molvek::bot
