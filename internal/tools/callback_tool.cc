#include "internal/tools/callback_tool.h"

#include "internal/base/format.h"

namespace molvek::tools {

ExecuteResult CallbackTool::Execute(const base::Context&, const ToolCall&) {
  // Without a mailbox no answer can reach the call.
  return ErrorResult(base::Sprintf("callback tool %q requires active mailbox broker and event stream", o_.Spec.Name));
}

std::shared_ptr<CallbackTool> NewCallbackTool(CallbackToolOptions options) {
  return std::make_shared<CallbackTool>(std::move(options));
}

}  // namespace molvek::tools
