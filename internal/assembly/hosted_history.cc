#include "internal/assembly/hosted_history.h"

#include "internal/assembly/assemble.h"
#include "internal/assembly/assemble_compaction.h"
#include "internal/base/strings.h"

namespace molvek::assembly {

base::Status rejectHostedHistoryContext(const RawParamMap& raw) {
  if (RawParam(raw, "context_frame") != nullptr) {
    return std::unexpected(RunError(
        -2, "CONTEXT_FRAME_UNSUPPORTED: params.context_frame cannot be combined with hosted_history in quenlo yet"));
  }
  return base::OkStatus();
}

base::Status prepareHostedHistory(std::string_view params, const RunRequestWire& wire, const AssembleOptions& opts,
                                  const std::optional<kernel::RunCompaction>& compaction) {
  std::uint32_t output_limit = wire.ModelMaxOutputTokens;
  if (output_limit == 0) output_limit = resolveModelMaxOutputTokens(params).value_or(0);
  if (!compaction || output_limit == 0) return std::unexpected(RunError(-2, "CONTEXT_OUTPUT_BUDGET_INVALID"));
  if (opts.ChildRun) return std::unexpected(RunError(-2, "hosted_history is not available to child runs"));
  // This program has no tool mailbox yet, so the host's conversation cannot be loaded.
  return std::unexpected(RunError(-3, "CONTEXT_STORAGE_FAILED"));
}

}  // namespace molvek::assembly
