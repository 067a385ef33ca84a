// The sub_agent tool: the model of a parent run delegates an independent subtask to a child
// agent. Asynchronous mode manages children by name (spawn, list, followup, stop) while they
// run beside the parent; synchronous mode runs one child to its end inside the tool call and
// answers its final reply.
//
//   auto tool = NewSubAgentTool({.Services = s, .ParentRequestID = "r1", .ParentSessionID = "s1",
//                                .AsyncMode = true});
//   tool->Execute(ctx, {.Name = "sub_agent", .Input = R"({"action":"spawn","name":"w","prompt":"…"})"});
//
// A child starts through the engine's native runner when the services carry one, else through
// the host's sub_agent.start and sub_agent.prepare questions. Every failure is a tool result
// with outcome "tool_failure".
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/tool.h"

namespace molvek::agenthost {

class Services;

// An assembled child run and what its assembly registered, released once the child ends.
struct ChildAssembly {
  kernel::RunParams Params;
  std::function<void()> Release;
};
using ChildEmitFunc = std::function<base::Status(std::string_view event, const base::RawJSON& data)>;
// (context, JSON run parameters, child request id, event emitter).
using ChildAssembleFunc = std::function<base::Result<ChildAssembly>(
    const base::Context& ctx, std::string_view raw_params, const std::string& child_request_id, ChildEmitFunc emit)>;
using ParentAssemblyFunc = std::function<base::Result<boost::json::object>(const std::string& session_id)>;
using ChildRunnerFunc = std::function<kernel::RunResult(const base::Context& ctx, kernel::RunParams params)>;

struct SubAgentToolOptions {
  std::shared_ptr<agenthost::Services> Services;
  std::string ParentRequestID;
  std::string ParentSessionID;
  std::string SessionsDir;
  provider::Config Provider;
  std::shared_ptr<provider::Streamer> Streamer;
  std::shared_ptr<tools::MailboxBroker> Mailbox;
  ChildRunnerFunc ChildRunnerFactory;  // none: the run loop
  ChildAssembleFunc ChildAssemble;
  ParentAssemblyFunc ParentAssembly;
  // The ask_user_question tool of a child session, from the engine's clarification broker;
  // none: a child that asks for it fails as with any unknown native tool.
  std::function<tools::ToolPtr(const std::string& child_session)> AskUserQuestion;
  bool AsyncMode = false;
};

tools::ToolPtr NewSubAgentTool(SubAgentToolOptions options);

// Restricts the tools a child run may use to the requested ones; the error text names the
// refused tools, and then child is left as it was.
std::string FilterNestedChildTools(boost::json::object& child, const boost::json::object& parent,
                                   const boost::json::object& parent_run, const std::vector<std::string>& requested);

// The tools of a host-prepared child: a callback tool per descriptor (only the requested ones
// when any are), then the native tools, each name once; the error text names a refused or
// unknown native tool.
std::pair<std::vector<tools::ToolPtr>, std::string> buildNativeSubAgentChildTools(
    const std::vector<tools::ToolDescriptor>& descriptors, const std::vector<std::string>& natives,
    const std::vector<std::string>& requested, const std::string& child_session, const SubAgentToolOptions& o,
    const ChildEmitFunc& emit);

// The next "subagent-%d" of the process-wide counter.
std::string nextSubAgentID();

}  // namespace molvek::agenthost
