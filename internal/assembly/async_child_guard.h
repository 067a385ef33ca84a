// Ties an asynchronous sub-agent child's own run request to the sub-agent registry: the child
// is running from the start of its run, the registry can cancel it, and it is never left
// running when its run ends without reporting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agenthost/subagent_registry.h"
#include "internal/base/context.h"
#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

struct asyncChildRunGuard {
  base::Context ctx;                   // the context to run in
  std::function<void(bool drained)> end;  // none: no guard
  bool managedCompletion = false;
};

// Applies to params whose parent_run has kind "sub-agent", a child_id and a
// parent_request_id, with a non-empty session_id of their own.
asyncChildRunGuard attachAsyncChildRunGuard(const base::Context& ctx, std::string_view raw_params,
                                            const std::string& run_id,
                                            std::shared_ptr<agenthost::SubAgentRegistry> reg);

// The child's end as the registry records it.
void notifyAsyncChildFinished(agenthost::SubAgentRegistry* reg, const std::string& session_id,
                              const std::string& run_id, const kernel::RunOutcome& outcome);

}  // namespace molvek::assembly
