// The permission runtime: the policy engine, the broker and the denial tracker that every
// gated tool call passes through. The gate decodes the call's input, pins a file write inside
// the workspace, asks the policy for a verdict and lets `authorize` run the call, refuse it
// with a blocked result the model reads, or put it to the user.
//
//   auto rt = std::make_shared<Runtime>(NewRuntime(emit));
//   tools::ExecuteGate gate = rt->Gate();
//   auto gated = tools::GatedExtension(builtin_tools, gate);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/permission/broker.h"
#include "internal/permission/denials.h"
#include "internal/permission/policy_engine.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/tool.h"

namespace molvek::permission {

inline constexpr std::string_view kDefaultPromptReason = "Tool execution requires confirmation";

struct Runtime {
  std::shared_ptr<Engine> Policy;
  std::shared_ptr<permission::Broker> Broker;
  std::shared_ptr<DenialTracker> Denials;  // none: refusals are not remembered

  // Captures this runtime; safe for many calls at once.
  tools::ExecuteGate Gate() const;

  // Present: the call stops with that result. Absent: the tool runs with `input` as adjusted.
  // `builtin`: the tool called is the program's own (tools::Tool::Builtin), the only one that a
  // trusted built-in's name exempts from the question.
  std::optional<tools::ToolResult> authorize(const base::Context& ctx, std::string_view tool, ToolInput& input,
                                             const std::string& session_id, std::string_view workspace,
                                             std::string_view working_dir, const Result& verdict,
                                             const std::vector<std::string>& extra_roots = {},
                                             bool builtin = false) const;
  // A question the tool asks itself: high risk, put every time, no session approval and no
  // grant remembered. Refused where no person can answer: an unattended session, a channel run.
  // The judge of what a reading or listing tool of the call opens: this program's folders
  // refused, a credential place read only beneath `approved` (what the call was let read), under
  // an approval policy that lets it, or once the user says yes.
  std::shared_ptr<const tools::OpenedJudge> openedJudge(const std::string& tool, const ToolInput& input,
                                                        const tools::ExecEnv& env, std::string_view workspace,
                                                        const std::vector<std::string>& extra_roots,
                                                        bool auto_approve, std::optional<std::string> approved) const;
  std::optional<tools::ToolResult> confirmEveryTime(const base::Context& ctx, std::string_view tool,
                                                    const ToolInput& input, const std::string& session_id,
                                                    bool channel_run, std::string_view reason) const;
};

// A runtime with the process defaults ("on-request", "workspace-write", "proxy") whose broker
// publishes questions through emit and waits 60 s for each answer.
Runtime NewRuntime(Emitter emit, std::chrono::nanoseconds timeout = kDefaultPromptTimeout);

// The first JSON value of raw as a map with literal numbers; false when it is no object.
std::pair<ToolInput, bool> decodeParams(std::string_view raw);
// The compact encoding of input with sorted keys; numbers that decodeParams read from
// `original` keep their literal text.
base::Result<std::string> encodeParams(const ToolInput& input, std::string_view original);

// Command tools only: drops the model's control keys and carries the run's trusted roots.
void PrepareCommandParams(std::string_view tool, ToolInput& input,
                          const std::map<std::string, base::RawJSON>& run_params);

tools::ToolResult blockedResult(bool policy, std::string_view code, std::string_view reason);

// A question that no person answered (none could be asked, or its context ended or the run
// drained before an answer) blocks the call as the policy's refusal, never as a person's.
inline constexpr std::string_view kCodeApprovalUnanswered = "TOOL_APPROVAL_UNANSWERED";
tools::ToolResult unansweredResult(const Outcome& outcome, std::string_view reason);

base::Result<std::shared_ptr<tools::WorkspaceMutation>> pinFileMutation(const snapshot& snap,
                                                                        std::string_view workspace,
                                                                        std::string_view working_dir,
                                                                        std::string_view path,
                                                                        const std::vector<std::string>& extra_roots = {});

}  // namespace molvek::permission
