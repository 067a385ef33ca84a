// The host tool gate of a run: the desktop host decides about calls of the run's core tools
// before they run (allow, or refuse with a result of its own), after they ran (replace the
// result), and about calls of tool names the run does not know. The run's `host_tool_gate`
// parameter says what is gated; each question travels as a `tool.gate` event and waits for
// the host's `tool.gate.respond` through a HostToolGate (the agent-host services' gate broker).
//
//   MOLVEK_ASSIGN_OR_RETURN(auto cfg, parseHostToolGate(raw_params));
//   tools = wrapCoreToolsWithGate(std::move(tools), core, cfg, gate, emit, identities, cwd, true);
//   if (auto r = GateUnknownTool(ctx, cfg, gate.get(), emit, call)) return *r;  // the host refused
//
// Refusals, cancellations and missing identities become tool results; only the inner tool's
// own error passes through.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// What a gated call learns from the host.
struct GateAwaitResult {
  bool AllowDeny = false;     // the before-phase call may run
  bool UserApproved = false;  // the host reports that the user approved the call
  ToolResult DenyResult;      // shown instead of running the tool
  bool After = false;         // the answer is to an after-phase question
  std::optional<ToolResult> Replacement;
  base::RawJSON SkillInvoke;  // the skill attribution of an after-phase answer, as received
  bool Cancelled = false;     // the question ended without an answer
};

// The result, and the error that ended the wait (a cancelled context, a failed emit).
struct GateAwaitOutcome {
  GateAwaitResult Result;
  std::optional<base::Error> Err;
};

// The broker that puts gate questions to the host and waits for the answers.
class HostToolGate {
 public:
  virtual ~HostToolGate() = default;
  // data is the question's payload object (not modified); the question is sent through emit.
  virtual GateAwaitOutcome Await(const base::Context& ctx, const boost::json::object& data, bool after,
                                 const CallbackEmitFunc& emit) = 0;
};

struct hostToolGateConfig {
  bool beforeAll = false;
  std::set<std::string, std::less<>> before;
  std::set<std::string, std::less<>> after;
  bool unknown = false;

  bool wrapsBefore(std::string_view name) const { return beforeAll || before.contains(name); }
  bool wrapsAfter(std::string_view name) const { return after.contains(name); }
};

// The run's `host_tool_gate`; none when it gates nothing. Fails with "invalid host_tool_gate:
// %w" or "invalid host_tool_gate.before: %w".
base::Result<std::optional<hostToolGateConfig>> parseHostToolGate(std::string_view raw_params);
// The same of params already decoded into their top-level members.
base::Result<std::optional<hostToolGateConfig>> parseHostToolGate(const std::map<std::string, base::RawJSON>& members);

// Empty or null after trimming.
bool isJSONNull(std::string_view raw);

// Turns on the desktop static tool rules for runs wrapped from now on (the HTTP server's
// configuration routes); nothing turns them off.
void SetDesktopStaticToolRulesEnabled();
bool DesktopStaticToolRulesEnabled();

class hostGatedTool final : public Tool {
 public:
  struct Options {
    ToolPtr inner;
    bool before = false;
    bool after = false;
    bool staticPolicy = false;
    std::string cwd;
    std::shared_ptr<HostToolGate> gate;
    CallbackEmitFunc emit;
    DispatchLookupFunc identity;  // none: no execution id travels with the question
  };
  explicit hostGatedTool(Options o) : o_(std::move(o)) {}
  ToolSpec Spec() const override { return o_.inner->Spec(); }
  bool Builtin() const override { return o_.inner->Builtin(); }
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  // data with `execution_id` added; false when the tool has a lookup that knows no id.
  bool gateData(const ToolCall& call, boost::json::object& data) const;

 private:
  Options o_;
};

// Gated tools in place of the core tools the configuration names (and of the three tools the
// static rules cover, when allowed and enabled); same length and order.
std::vector<ToolPtr> wrapCoreToolsWithGate(std::vector<ToolPtr> list, const std::set<std::string, std::less<>>& core,
                                           const std::optional<hostToolGateConfig>& cfg,
                                           const std::shared_ptr<HostToolGate>& gate, const CallbackEmitFunc& emit,
                                           const std::map<std::string, DispatchLookupFunc, std::less<>>& identities,
                                           std::string_view cwd, bool static_allowed);

// Whether calls of unknown names go to the host first.
bool GatesUnknownTools(const std::optional<hostToolGateConfig>& cfg, const HostToolGate* gate);
// Puts a call of an unknown name to the host: the result that answers the call (a refusal or a
// cancellation), or none when the host allowed it.
std::optional<ToolResult> GateUnknownTool(const base::Context& ctx, HostToolGate& gate, const CallbackEmitFunc& emit,
                                          const ToolCall& call);

}  // namespace molvek::tools
