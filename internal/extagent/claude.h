// The Claude Code runner: detection (`claude auth status --json`) and one task run in print
// mode with stream-json lines on standard input and output, permission prompts answered
// through the approval hook, and the project's Claude settings watched while it runs.
//
//   executorOutcome out = runClaude(ctx, "/usr/local/bin/claude", settings, req, hooks, 2s);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {

inline constexpr std::chrono::seconds kClaudeAuthTimeout{15};
inline constexpr std::size_t kClaudeLineQueue = 256;
inline constexpr std::string_view kClaudeInterruptRequestID = "qx_interrupt_1";

cachedAgentStatus detectClaude(const base::Context& ctx, const ExternalAgentSettings& settings);
// A Claude Code session id is a UUID (8-4-4-4-12 hexadecimal digits). Only such an id goes
// after "--resume": anything else there could be read as another option of the program.
bool validClaudeSessionID(std::string_view id);
// The coded error (INVALID_SETTINGS) for a trimmed id that is given and not a session id.
std::optional<base::Error> checkClaudeSessionID(std::string_view id);
// The 13 arguments after the program's path; session_id must pass validClaudeSessionID.
std::vector<std::string> claudeArgs(const ExternalAgentSettings& settings, std::string_view session_id, bool resume);
executorOutcome runClaude(const base::Context& ctx, const std::string& executable,
                          const ExternalAgentSettings& settings, const RunRequest& req, const claudeRunHooks& hooks,
                          std::chrono::nanoseconds guard_interval);

std::string newUUIDv4();

}  // namespace molvek::extagent
