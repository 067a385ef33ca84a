// The last checks of a run whose history the host keeps, before the conversation is loaded.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/assembly/host_history.h"
#include "internal/kernel/run_loop.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct AssembleOptions;

// -2 "CONTEXT_FRAME_UNSUPPORTED: params.context_frame cannot be combined with hosted_history in
// quenlo yet" when a context frame is given.
base::Status rejectHostedHistoryContext(const RawParamMap& raw);

struct contextSetup;

struct hostedHistoryRun {
  std::shared_ptr<Hosted> history;
  std::vector<provider::Message> messages;
  std::uint32_t outputLimit = 0;
};

// The host's conversation travels through the tool mailbox; without one the run fails with -3
// "CONTEXT_STORAGE_FAILED" once the output limit and the run's kind are known to be usable.
// The compaction's summariser is guarded so that a summary is never made of a history that
// moved; the context setup's runtime, when there is one, checks the frame before each request.
base::Result<hostedHistoryRun> prepareHostedHistory(const base::Context& ctx, const RawParamMap& raw,
                                                    const RunRequestWire& wire, const AssembleOptions& opts,
                                                    const std::function<base::Status(std::string_view, const kernel::EventValue&)>& emit,
                                                    std::optional<kernel::RunCompaction>& compaction,
                                                    std::string_view systemPrompt,
                                                    const std::vector<tools::ToolPtr>& tools, contextSetup* setup);

}  // namespace molvek::assembly
