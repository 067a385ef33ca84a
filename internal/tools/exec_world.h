// Execution-world provisioning: a remote-sandbox tool that has no sandbox id asks the desktop
// host for one with the event exec_world.provision and waits until the host answers with the
// method exec_world.provision.respond, whose reply carries a sandbox id or a failure.
//
//   std::optional<ExecWorldProvisionReply> reply =
//       RequestExecWorldProvision(ctx, emit, execution_id, call_id, {.RunID = run, .Principal = who});
//   // the host meanwhile calls exec_world.provision.respond {"request_id":"provision-...","sandbox_id":"sb-1"}
//
// One process-wide table holds the questions still waiting. An answer reaches its question only
// when the asker's scope accepts the answerer (same principal when the asker had one, same run
// when both name one); every other answer is refused and the question goes on waiting. There is
// no time-out of its own: the asker's context bounds the wait, and a question it withdraws is
// not announced to the host.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {

inline constexpr std::string_view kExecWorldProvisionEvent = "exec_world.provision";
inline constexpr std::string_view kExecWorldProvisionRespondMethod = "exec_world.provision.respond";

struct ExecWorldProvisionFailure {
  std::string Status;  // rejected, resource_exhausted or unknown
  std::string Reason;
};

struct ExecWorldProvisionReply {
  std::string RequestID;
  std::optional<std::string> SandboxID;
  std::optional<ExecWorldProvisionFailure> Failure;
};

// The run id and principal a call carries in its callback scope (both empty without one).
struct ProvisionScope {
  std::string RunID;
  std::string Principal;
};

// The owner's scope lets a caller in: the owner names no principal or the same one (compared in
// constant time), and the run ids agree when both are given.
bool ScopeAccepts(const ProvisionScope& owner, std::string_view run_id, std::string_view principal);

// Publishes one host event: its name and its data (the members call_id, execution_id, request_id).
using ProvisionEventEmitter = std::function<void(std::string_view event, const JSONMap& data)>;

// Emits the question and waits for the accepted answer; nullopt once ctx ended first.
std::optional<ExecWorldProvisionReply> RequestExecWorldProvision(const base::Context& ctx,
                                                                 const ProvisionEventEmitter& emit,
                                                                 std::string_view execution_id,
                                                                 std::string_view call_id, ProvisionScope requester);

// exec_world.provision.respond, answered for a responder with that principal.
protocol::Response HandleExecWorldProvisionRespond(const protocol::Request& req, std::string_view responder_principal);

// "provision-" and 32 lower-case hexadecimal digits; stops the process when the random source
// gives nothing.
std::string NewProvisionRequestID();
// The parameters without `run_id`, and the run id trimmed; nullopt when run_id is not a string
// (null reads as ""). Parameters that are no object pass unchanged.
std::optional<std::pair<std::string, std::string>> SplitProvisionRunID(std::string_view params);
// The reply when the parameters are exactly one reply object with a request id and a valid
// failure, if any.
std::optional<ExecWorldProvisionReply> ValidProvisionReply(std::string_view params);
// Questions still waiting; for tests.
std::size_t PendingProvisionCount();

}  // namespace molvek::tools
