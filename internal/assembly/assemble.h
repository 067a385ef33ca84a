// Run assembly: one run request's params become a ready kernel run (AssembledRun) in a fixed
// sequence of stages. Assembly neither calls the model nor writes the session nor registers
// the run; the run handler does that with the result.
//
//   AssembleOptions o;
//   o.DataDir = dir, o.SessionStore = store, o.RequestID = "r1", o.Emit = emit;
//   MOLVEK_ASSIGN_OR_RETURN(AssembledRun run, AssembleRun(ctx, params, o));
//   kernel::RunResult r = kernel::RunLoop(ctx, std::move(run.Params));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agenthost/subagent_tool.h"
#include "internal/assembly/cloud_connectors.h"
#include "internal/assembly/call_chain.h"
#include "internal/assembly/hosted_run.h"
#include "internal/assembly/local_step_history.h"
#include "internal/assembly/params.h"
#include "internal/assembly/plugin_mcp.h"
#include "internal/assembly/run_options.h"
#include "internal/assembly/run_learning.h"
#include "internal/assembly/run_types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/base/http_client.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/store.h"
#include "internal/bot/tools.h"
#include "internal/kernel/event.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/messages.h"
#include "internal/recovery/store.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/tool.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::memory {
class Manager;
}

namespace molvek::registry {
class Manager;
}
namespace molvek::extagent {
class Manager;
}
namespace molvek::channels::feishu {
class Pool;
class PendingConfirmStore;
}  // namespace molvek::channels::feishu

namespace molvek::assembly {

// The run's event sink: every event of the run passes it; the error is the sink's.
using RunEmitFunc = std::function<base::Status(std::string_view event, const kernel::EventValue& data)>;

// What a bot's child run takes over from the run that dispatched it: where the chain began
// ("owner" or "bot"; empty counts as "bot") and the chain's one dispatch counter.
struct BotChainInheritance {
  std::string Origin;
  std::shared_ptr<bot::DispatchCounter> Counter;
};

// A run made for another run's session (a bot reached by bot__ask): the permission link puts
// its tools behind the gate as calls of that session.
struct DelegatedRun {
  std::string SessionID;
  bool ChannelTurn = false;  // the delegating run is a channel turn
};

// What is a run's own, beside the process's options.
struct RunOwnOptions {
  std::string DefaultWorkspace;
  // Further folders the run's file and process tools treat as workspace (the run's own
  // working directory among them is dropped).
  std::vector<std::string> ExtraWorkspaceRoots;
  bool StartEntry = false;
  std::string RequestID;
  RunEmitFunc Emit;  // none: events are dropped
  // Set for the child run of a bot-to-bot dispatch.
  std::optional<BotChainInheritance> BotChain;
  bool ChildRun = false;
  base::HttpClient* OutboundHTTPClient = nullptr;  // of descriptor tools; none: the shared client
  std::string DefaultProcessEpoch;
  std::string RecoveryRunID;
  // Where a tool call that outlived tool_timeout_ms finishes; none: the process-wide group.
  std::shared_ptr<base::TaskGroup> LateToolCalls;
  // The MCP client's discovery of one plugin MCP server; none: such servers cannot be reached.
  PluginServerToolsFunc PluginMCPDiscover;
  // The memory manager behind context_assembly; none: such runs are refused.
  std::shared_ptr<memory::Manager> Memory;
  // The Feishu adapters (tools and connection state of Feishu-bound bots) and the questions
  // such bots wait to hear back on; no pool: no run gets the Feishu tools.
  std::shared_ptr<channels::feishu::Pool> FeishuPool;
  std::shared_ptr<channels::feishu::PendingConfirmStore> FeishuPending;
  std::optional<DelegatedRun> Delegator;  // none: the run asks as itself
};

// The process's options for every run, and what is this run's own.
struct AssembleOptions : RunOptions, RunOwnOptions {};

struct AssembledRun {
  kernel::RunParams Params;
  bool PersistSession = false;
  std::string ExplicitSessionID;  // trimmed session_id, "" when none
  std::string SessionsDir;        // sessions_dir as received
  std::optional<provider::Message> AppendedUserMsg;
  std::function<void()> Release;  // called once when the request ends
  std::shared_ptr<LocalStepHistory> StepHistory;  // a local run's step checkpoints, else none
  ActiveRunMeta RecoveryMeta;
  std::shared_ptr<hostedRun> Hosted;  // a hosted run's state, else none
  std::optional<runLearning> Learning;  // a run with memory learning on, else none
  // Configured servers still starting after the run's wait: their tools are not in this run.
  std::vector<std::string> StartingServers;
  // Configured servers whose start failed: their tools are not in this run either.
  std::vector<std::string> FailedServers;
  std::shared_ptr<const callChain> CallChain;  // the checks a tool call passes, in their order
};

// decoded: the params' top-level members, when the caller already decoded them from raw_params
// (DecodeRunParamMap); the assembly then reads those instead of decoding the text again.
base::Result<AssembledRun> AssembleRun(const base::Context& ctx, const RawJSON& raw_params, AssembleOptions opts,
                                       std::optional<RawParamMap> decoded = std::nullopt);

// The one place a child run's options are taken from its parent's: a sub_agent child's, or the
// child of a bot-to-bot dispatch (whose caller then sets its workspace, epoch, run id and chain).
enum class childRunKind { kSubAgent, kBotDispatch };
AssembleOptions childRunOptions(const AssembleOptions& parent, childRunKind kind);

// Assembles a sub_agent child with the parent's folders, mailbox, streamer, tool policy and
// permission gate; what the child's assembly registered is released through ChildAssembly.
agenthost::ChildAssembleFunc childAssembleFunc(const AssembleOptions& parent);
// A run's event sink that hands each event on with its value encoded (no value: empty data).
RunEmitFunc rawEventEmitter(std::function<base::Status(std::string_view event, const RawJSON& data)> emit);

// The run's tool list: ordered, with an index by name. A second tool of a name is refused by
// name unless the caller asks to replace the first, in its position: two sources giving one
// name never leave the later one silently in the earlier one's place. It knows which of its
// tools are the program's own and which were made from what a request, a plugin, a connector
// or the host declared: an exemption a table grants by name holds only for the program's own
// tool of that name.
class toolList {
 public:
  enum class onRepeat { kRefuse, kReplace };
  // A tool that is absent or has an empty name is ignored. A name present: refused ("tool %q is
  // given twice"), or with kReplace the new tool takes the old one's position.
  base::Status Add(tools::ToolPtr tool, onRepeat repeat = onRepeat::kRefuse);
  // A tool made from a declaration (a request's or plugin's tool, a connector's, the host's);
  // it never replaces another.
  base::Status AddDeclared(tools::ToolPtr tool);
  // Whether the tool is the program's own, not one made from a declaration.
  bool Builtin(const tools::Tool* tool) const { return tool != nullptr && !declared_.contains(tool); }
  // The names whose listed tool is the program's own.
  std::set<std::string, std::less<>> BuiltinNames() const;
  // Keeps the tools for which keep answers true, in order.
  void Filter(const std::function<bool(const tools::ToolPtr& tool, const std::string& name)>& keep);
  // Stable sort by less over the tools' names.
  void SortStable(const std::function<bool(const std::string& a, const std::string& b)>& less);
  bool Has(std::string_view name) const { return pos_.contains(name); }
  const std::vector<tools::ToolPtr>& tools() const { return tools_; }
  std::vector<std::string> Names() const { return names_; }
  // Replaces the whole list with tools taken from it (Take), filtered or wrapped: their names
  // are the list's, each once.
  void Reset(std::vector<tools::ToolPtr> tools);
  std::vector<tools::ToolPtr> Take();

 private:
  void reindex();
  std::vector<tools::ToolPtr> tools_;
  std::vector<std::string> names_;  // parallel to tools_: specs are not re-read for sorting
  std::map<std::string, std::size_t, std::less<>> pos_;
  // Declared tools by identity, each held so that its address is not taken by another.
  std::set<const tools::Tool*> declared_;
  std::vector<tools::ToolPtr> declared_held_;
};

}  // namespace molvek::assembly
