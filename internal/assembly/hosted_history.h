// The last checks of a run whose history the host keeps, before the conversation is loaded.
#pragma once

#include <optional>
#include <string_view>

#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

struct AssembleOptions;

// -2 "CONTEXT_FRAME_UNSUPPORTED: params.context_frame cannot be combined with hosted_history in
// quenlo yet" when a context frame is given.
base::Status rejectHostedHistoryContext(const RawParamMap& raw);

// The host's conversation travels through the tool mailbox; without one the run fails with -3
// "CONTEXT_STORAGE_FAILED" once the output limit and the run's kind are known to be usable.
base::Status prepareHostedHistory(std::string_view params, const RunRequestWire& wire, const AssembleOptions& opts,
                                  const std::optional<kernel::RunCompaction>& compaction);

}  // namespace molvek::assembly
