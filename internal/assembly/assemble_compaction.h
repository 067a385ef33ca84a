// Whether a run compacts and with which budget, the kernel's compaction input with a summary
// already stored for the session, and the preconditions of a run whose history the host keeps.
//
//   MOLVEK_ASSIGN_OR_RETURN(bool hosted_history, parseHostedHistoryEnabled(raw));
//   MOLVEK_ASSIGN_OR_RETURN(auto compaction, assembleRunCompaction(ctx, raw, opts, wire, tools, cfg, false));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/handler.h"
#include "internal/assembly/params.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/compaction/budget.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/config.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct AssembleOptions;

// The session store as compaction reads it: a store that also answers session.load-compaction.
class compactionSessionStore {
 public:
  virtual ~compactionSessionStore() = default;
  virtual protocol::Response HandleLoadCompaction(const base::Context& ctx, const protocol::Request& req) = 0;
};

// Each reads the run's params as decoded once at the start of its assembly (RawParamMap).
//
// `hosted_history`: off when absent or null; on for {"version":1}; anything else fails with
// "CONTEXT_VERSION_UNSUPPORTED".
base::Result<bool> parseHostedHistoryEnabled(const RawParamMap& raw);

// A count above 0 and at most 4294967295: a number (truncated) or a string holding a decimal
// integer; nothing otherwise.
std::optional<std::uint32_t> parsePositiveU32Field(std::string_view raw);
// `model_max_output_tokens` of a hosted-history run.
std::optional<std::uint32_t> resolveModelMaxOutputTokens(const RawParamMap& raw);

base::Status validateHostedHistoryRun(const RawParamMap& raw, const RunRequestWire& wire, bool hosted_history,
                                      std::size_t message_count, bool persist_session, bool compaction_enabled);

// "compaction_reserve_tokens must be a positive u32" unless a decimal u32 above 0 (or a JSON
// string holding one).
base::Result<std::uint32_t> parseCompactionReserveTokens(std::string_view raw);

struct agentCompaction {
  bool Enabled = true;
  compaction::ResolvedBudget Budget;
};
// The settings of `config_path` (read, never created), the request's switch and reserve, and
// the budget of the window.
base::Result<agentCompaction> resolveAgentCompaction(const RawParamMap& raw, std::uint32_t context_window);

bool hasExplicitSeedMessages(const RawParamMap& raw);

std::string compactionRecoveryHint(std::string_view sessions_dir, std::string_view session_id, std::int64_t count);

// None when the run does not compact.
base::Result<std::optional<kernel::RunCompaction>> assembleRunCompaction(
    const base::Context& ctx, const RawParamMap& raw, const AssembleOptions& opts, const RunRequestWire& wire,
    const std::vector<tools::ToolPtr>& tools, const provider::Config& provider_cfg, bool hosted_history);

}  // namespace molvek::assembly
