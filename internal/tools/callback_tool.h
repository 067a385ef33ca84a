// A tool that the driver of the run carries out: the call is announced as an event
// (`tool.execute` or `hosted.tool_execute`) and the answer comes back through the tool mailbox,
// as `hosted.tool_result` or a `tool.respond` naming the announced id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

class MailboxBroker;

// Publishes an event of the run (tool.execute, hosted.tool_execute) to its driver.
using CallbackEmitFunc = std::function<base::Status(std::string_view event, const base::RawJSON& data)>;
// The host's execution id of a model's tool call id.
using DispatchLookupFunc = std::function<std::optional<std::string>(std::string_view call_id)>;

struct CallbackToolOptions {
  ToolSpec Spec;
  std::shared_ptr<MailboxBroker> Broker;
  CallbackEmitFunc Emit;
  DispatchLookupFunc DispatchLookup;
  bool HostRPC = false;   // announce as tool.execute rather than hosted.tool_execute
  bool Identity = false;  // the host's own execution id travels with the call
};

class CallbackTool final : public Tool {
 public:
  explicit CallbackTool(CallbackToolOptions o) : o_(std::move(o)) {}
  ToolSpec Spec() const override { return o_.Spec; }
  // Waits without a limit of its own: for the answer, the end of ctx or the mailbox's close.
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  bool HostRPC() const { return o_.HostRPC; }
  bool Identity() const { return o_.Identity; }
  bool HasDispatchLookup() const { return static_cast<bool>(o_.DispatchLookup); }

 private:
  ExecuteResult executeWithIdentity(const base::Context& ctx, const ToolCall& call);
  // Announces the registered id with data and waits for its answer.
  ExecuteResult announceAndWait(const base::Context& ctx, const std::string& id, std::string_view event,
                                base::Result<std::string> data, bool identity);

  CallbackToolOptions o_;
};

std::shared_ptr<CallbackTool> NewCallbackTool(CallbackToolOptions options);

}  // namespace molvek::tools
