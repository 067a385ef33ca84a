// The approval grant keys and the project-settings guard of Claude Code runs: a project's
// ".claude/settings.json" and ".claude/settings.local.json" (in the run's folder, its git
// repository root and, for a worktree, the main checkout) must not override the program's
// endpoint, credentials, proxy, TLS or telemetry, and may set only keys known not to run
// commands or widen what the agent does unasked.
//
//   if (auto err = CheckProjectSettings({cwd})) return failed(*err);
//   std::jthread w([&] { WatchProjectSettings(ctx, 2s, on_violation, {cwd}); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::extagent {

// A settings file larger than this cannot be verified.
inline constexpr std::size_t kMaxProjectSettingsFile = 1 << 20;

// Session, agent and (with scope "operation") the operation, joined by NUL; empty without a
// session.
std::string approvalGrantKey(std::string_view session_id, std::string_view agent_id, std::string_view approval_scope,
                             std::string_view operation);

// The error carrying a GuardError with its text.
base::Error newGuardError(std::string file, std::string key, std::string problem);

std::vector<std::string> projectSettingsFiles(const std::vector<std::string>& folders);
// (repository root, main checkout of a worktree), either possibly empty.
std::pair<std::string, std::string> findGitRepoRoots(std::string_view folder);
std::string parseWorktreeMainCheckout(std::string_view worktree_folder, std::string_view git_file);
std::optional<base::Error> checkProjectSettingsFile(const std::string& path);
bool isGuardedTopLevelKey(std::string_view name);
bool isGuardedEnvKey(std::string_view name);
// A top-level key a project may set (known safe); every other key blocks the run.
bool isPlainTopLevelKey(std::string_view name);
// A variable that makes the agent or its shells run code at start.
bool isStartupEnvKey(std::string_view name);
std::optional<base::Error> CheckProjectSettings(const std::vector<std::string>& folders);
// Blocks until ctx ends or the first violation has gone to the handler.
void WatchProjectSettings(const base::Context& ctx, std::chrono::nanoseconds interval,
                          const std::function<void(const base::Error&)>& handler,
                          const std::vector<std::string>& folders);

}  // namespace molvek::extagent
