// Envelope requests over HTTP: the pieces of POST /rpc and POST /rpc/stream that the chat run
// routes share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"

namespace molvek::transport::httpserver {

// Methods that answer or serve a run already in progress: they never pass the run gate.
inline constexpr std::array<std::string_view, 21> callbackMethods = {
    "hosted.tool_result",
    "tool.respond",
    "tool.update",
    "request.cancel",
    "agent.cancel",
    "permission.respond",
    "structured_clarification.respond",
    "tool.gate.respond",
    "sub_agent.prepare.respond",
    "sub_agent.start.respond",
    "channel_send_message.send.respond",
    "emit_skill.write.respond",
    "exec_world.provision.respond",
    "memory.sync.synchronize",
    "memory.sync.write",
    "memory.learning.capture",
    "memory.learning.suppress",
    "memory.learning.status",
    "memory.proposal.list",
    "memory.proposal.respond",
    "memory.proposal.undo",
};
bool isCallbackMethod(std::string_view method);

// "run exceeded server run timeout": the cause of a run context ended by the run time-out.
const base::Error& errRunTimeout();

// The method a request body names, when that can be told without parsing it: the body has no
// backslash and holds "method" once, followed by a plain string. Nothing otherwise. It only
// chooses where the request runs; the request is parsed in full all the same.
std::optional<std::string_view> peekMethod(std::string_view body);

// The first 128 bytes.
std::string truncateID(std::string_view id);

// How an admitted run ended: "timeout", "cancelled", "failed", "error", "budget", "aborted" or
// "completed".
std::string runOutcome(const base::Context& run_ctx, const protocol::Response& resp);
// The `outcome` of the result's `run_outcome` object; empty when there is none.
std::string receiptOutcome(const base::RawJSON& result);
// The `target_id` (else `run_id`) of the parameters' object; empty when there is none.
std::string ownerRunID(const base::RawJSON& params);

}  // namespace molvek::transport::httpserver
