// The tool mailbox: executions that wait for an answer from whoever drives the run (the
// desktop host, or the hosting service of a stateless run), keyed by execution id. Each waiter
// gets a private queue with room for one result; an answer (`hosted.tool_result`, or a
// `tool.respond` naming a pending id) reaches exactly one waiter, and only when it comes from
// the waiter's principal and, when both name one, its run.
//
//   auto mailbox = NewMailboxBroker();
//   std::string id = NextExecutionID();
//   auto queue = mailbox->RegisterScoped(id, CallbackScopeFrom(ctx));   // announce id, then
//   auto result = (*queue)->Recv(ctx);                                  // wait for the answer
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// Who a call runs for: the principal is the name of the HTTP token that authenticated the
// caller (empty on stdio); the run id is the request id of a streaming or cancellable call.
struct CallbackScope {
  std::string RunID;
  std::string Principal;
  // Beside the principal, who a run no caller started runs for (the bot, the scheduled job):
  // connections a run holds open are lent to the same principal and holder alone.
  std::string Holder;
};
// Equal principals, compared over every byte so that the time taken tells nothing of where a
// guess went wrong.
bool SamePrincipal(std::string_view a, std::string_view b);

// The scope carried by ctx; an empty scope when there is none.
CallbackScope CallbackScopeFrom(const base::Context& ctx);
base::Context WithCallbackScope(const base::Context& parent, CallbackScope scope);

inline constexpr std::string_view kExecutionIDPrefix = "exec_";

// "exec_" and 32 lower-case hex digits of 16 random bytes. Stops the process when the random
// source gives nothing: an id anyone could guess would let them answer another's call.
std::string NextExecutionID();

// The trimmed `execution_id`, else the trimmed `request_id`; empty for empty, null or
// undecodable parameters.
std::string PeekExecutionID(const base::RawJSON& params);

using ToolResultQueue = base::Chan<ToolResult>;

class MailboxBroker {
 public:
  MailboxBroker() = default;
  MailboxBroker(const MailboxBroker&) = delete;
  MailboxBroker& operator=(const MailboxBroker&) = delete;

  // Keep a host tool's "policy_blocked" outcome in its delivered result (headless engines).
  void SetKeepBlockedOutcome(bool on);

  // The queue the result of id will arrive on; it is closed when the mailbox closes. Fails
  // with "mailbox broker closed" or "duplicate execution_id".
  base::Result<std::shared_ptr<ToolResultQueue>> RegisterScoped(const std::string& id, CallbackScope scope);
  bool HasPending(std::string_view id) const;
  std::size_t PendingCount() const;
  // True when id was pending and no longer is; its queue is left as it is.
  bool Remove(std::string_view id);
  // Hands result to the waiter of id; false when nothing waits under it.
  bool Deliver(std::string_view id, ToolResult result);
  // As Deliver, only when the waiter's scope accepts caller's.
  bool DeliverFrom(std::string_view id, const CallbackScope& caller, ToolResult result);
  // Refuses new registrations and wakes every waiter by closing its queue.
  void Close();

  // hosted.tool_result, and tool.respond for a pending id: delivers the answer for the
  // principal of ctx's scope and the `run_id` of the parameters.
  protocol::Response HandleHostedToolResult(const base::Context& ctx, const protocol::Request& req);

 private:
  struct Box {
    std::shared_ptr<ToolResultQueue> ch;
    CallbackScope scope;
  };
  bool deliver(std::string_view id, const CallbackScope* caller, ToolResult result);

  mutable std::mutex mu_;
  std::map<std::string, Box, std::less<>> boxes_;
  bool closed_ = false;
  bool keep_blocked_outcome_ = false;
};

std::shared_ptr<MailboxBroker> NewMailboxBroker();

}  // namespace molvek::tools
