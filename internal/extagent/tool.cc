#include "internal/extagent/tool.h"

#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/manifests.h"

namespace molvek::extagent {
namespace {

struct toolInput {
  std::string Action, Agent, Prompt, CWD, ExternalSessionID, InvocationID;
  std::int64_t TimeoutSec = 0;
};

// A run that started and then failed or was stopped: its fields and the error, by key.
struct runFailure {
  std::string AgentID;
  std::int64_t DurationMs = 0;
  std::string Error, ExternalSessionID, InvocationID, Output, Status, Summary;
  std::int64_t ToolCount = 0;
  std::string LayerNote;
};

struct invocationList {
  std::vector<ExternalAgentInvocation> Invocations;
};

struct stopAnswer {
  ExternalAgentInvocation Invocation;
  bool Stopped = true;
};

}  // namespace
}  // namespace molvek::extagent

template <>
struct molvek::base::JsonFields<molvek::extagent::toolInput> {
  using T = molvek::extagent::toolInput;
  static constexpr std::string_view kName = "externalAgentInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("action", &T::Action), JsonField("agent", &T::Agent), JsonField("prompt", &T::Prompt),
      JsonField("cwd", &T::CWD), JsonField("external_session_id", &T::ExternalSessionID),
      JsonField("invocation_id", &T::InvocationID), JsonField("timeout_sec", &T::TimeoutSec));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::runFailure> {
  using T = molvek::extagent::runFailure;
  static constexpr std::string_view kName = "runFailure";
  static constexpr auto kFields = std::make_tuple(
      JsonField("agentId", &T::AgentID), JsonField("durationMs", &T::DurationMs), JsonField("error", &T::Error),
      JsonField("externalSessionId", &T::ExternalSessionID), JsonField("invocationId", &T::InvocationID),
      JsonField("output", &T::Output), JsonField("status", &T::Status), JsonField("summary", &T::Summary),
      JsonField("toolCount", &T::ToolCount), JsonField("layerNote", &T::LayerNote, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::invocationList> {
  using T = molvek::extagent::invocationList;
  static constexpr std::string_view kName = "invocationList";
  static constexpr auto kFields = std::make_tuple(JsonField("invocations", &T::Invocations));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::stopAnswer> {
  using T = molvek::extagent::stopAnswer;
  static constexpr std::string_view kName = "stopAnswer";
  static constexpr auto kFields =
      std::make_tuple(JsonField("invocation", &T::Invocation), JsonField("stopped", &T::Stopped));
};

namespace molvek::extagent {
namespace {

std::shared_mutex globalExtAgentMu;
std::shared_ptr<Manager>& globalExtAgentMgr() {
  static auto* m = new std::shared_ptr<Manager>;  // lives as long as the process
  return *m;
}

template <class T>
std::string encode(const T& v) {
  return base::ToJSON(v, base::JsonWriteOptions{.escape_html = true}).value_or("null");
}

// Success with the JSON as text and, when asked, as details.
tools::ToolResult jsonResult(std::string json, bool details) {
  tools::ToolResult r = tools::TextResult(json);
  if (details) r.Details = base::RawJSON::Compact(std::move(json));
  return r;
}

class ExternalAgentTool final : public tools::Tool {
 public:
  ExternalAgentTool(std::shared_ptr<Manager> mgr, std::string cwd, std::string session_id, std::string bot_id)
      : mgr_(std::move(mgr)), cwd_(std::move(cwd)), sessionID_(std::move(session_id)), botID_(std::move(bot_id)) {}

  tools::ToolSpec Spec() const override { return tools::BuiltinSpec("external_agent"); }
  bool Builtin() const override { return true; }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    std::shared_ptr<Manager> mgr = mgr_ ? mgr_ : getGlobalExternalAgentManager();
    if (!mgr) return tools::ErrorResult("external_agent service is unavailable in this runtime");
    toolInput in;
    if (auto st = base::FromJSON(call.Input.view(), in); !st) {
      return tools::ErrorResult(base::Sprintf("invalid external_agent input: %v", st.error()));
    }
    const std::string action = base::ToLower(base::TrimSpace(in.Action));
    if (action == "run" || action == "followup") return run(ctx, *mgr, action, in);
    // Only the runs of the principal this call runs for are its to read or stop.
    const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
    if (action == "status") return status(*mgr, in, principal);
    if (action == "stop") return stop(*mgr, in, principal);
    return tools::ErrorResult(
        base::Sprintf("unsupported external_agent action %q: expected run, followup, status, or stop", in.Action));
  }

 private:
  tools::ToolResult run(const base::Context& ctx, Manager& mgr, const std::string& action, const toolInput& in) {
    const std::string prompt(base::TrimSpace(in.Prompt));
    if (prompt.empty()) return tools::ErrorResult(base::Sprintf("action=%s requires non-empty prompt", action));
    const std::string external(base::TrimSpace(in.ExternalSessionID));
    if (action == "followup" && external.empty()) {
      return tools::ErrorResult("action=followup requires external_session_id");
    }
    std::string agent(base::TrimSpace(in.Agent));
    std::string cwd(base::TrimSpace(in.CWD));
    RunRequest req{.Agent = agent.empty() ? std::string("auto") : agent,
                   .Prompt = prompt,
                   .CWD = cwd.empty() ? cwd_ : cwd,
                   .Workspace = cwd_,
                   .ExternalSessionID = external,
                   .SessionID = sessionID_,
                   .BotID = botID_,
                   .TimeoutSec = in.TimeoutSec};
    auto [result, err] = mgr.Run(ctx, req);
    if (!err) return jsonResult(encode(result), true);
    if (result.AgentID.empty()) return tools::ErrorResult(err->Message());
    return tools::ErrorResult(encode(runFailure{.AgentID = result.AgentID,
                                                .DurationMs = result.DurationMs,
                                                .Error = err->Message(),
                                                .ExternalSessionID = result.ExternalSessionID,
                                                .InvocationID = result.InvocationID,
                                                .Output = result.Output,
                                                .Status = result.Status,
                                                .Summary = result.Summary,
                                                .ToolCount = result.ToolCount,
                                                .LayerNote = result.LayerNote}));
  }

  // Another session's invocation is not this run's to read or stop.
  bool foreign(const ExternalAgentInvocation& inv) const { return !sessionID_.empty() && inv.SessionID != sessionID_; }

  tools::ToolResult status(Manager& mgr, const toolInput& in, std::string_view principal) {
    const std::string id(base::TrimSpace(in.InvocationID));
    if (!id.empty()) {
      auto [inv, found] = mgr.GetInvocation(id, principal);
      if (!found || foreign(inv)) return tools::ErrorResult(base::Sprintf("invocation %q not found", id));
      return jsonResult(encode(inv), true);
    }
    return jsonResult(encode(invocationList{mgr.ListInvocations(sessionID_, botID_, principal)}), false);
  }

  tools::ToolResult stop(Manager& mgr, const toolInput& in, std::string_view principal) {
    const std::string id(base::TrimSpace(in.InvocationID));
    if (id.empty()) return tools::ErrorResult("action=stop requires invocation_id");
    if (auto [inv, found] = mgr.GetInvocation(id, principal); found && foreign(inv)) {
      return tools::ErrorResult(base::Sprintf("external agent invocation %q not found", id));
    }
    auto stopped = mgr.StopInvocation(id, principal);
    if (!stopped) return tools::ErrorResult(stopped.error().Message());
    return jsonResult(encode(stopAnswer{.Invocation = std::move(*stopped), .Stopped = true}), true);
  }

  std::shared_ptr<Manager> mgr_;
  std::string cwd_, sessionID_, botID_;
};

}  // namespace

void SetGlobalExternalAgentManager(std::shared_ptr<Manager> mgr) {
  std::unique_lock lock(globalExtAgentMu);
  globalExtAgentMgr() = std::move(mgr);
}

void ClearGlobalExternalAgentManagerIf(const std::shared_ptr<Manager>& mgr) {
  std::unique_lock lock(globalExtAgentMu);
  if (globalExtAgentMgr() == mgr) globalExtAgentMgr().reset();
}

std::shared_ptr<Manager> getGlobalExternalAgentManager() {
  std::shared_lock lock(globalExtAgentMu);
  return globalExtAgentMgr();
}

tools::ToolPtr NewExternalAgentTool(std::shared_ptr<Manager> mgr, const std::string& cwd, const std::string& session_id,
                                    const std::string& bot_id) {
  return std::make_shared<ExternalAgentTool>(std::move(mgr), std::string(base::TrimSpace(cwd)),
                                             std::string(base::TrimSpace(session_id)),
                                             std::string(base::TrimSpace(bot_id)));
}

}  // namespace molvek::extagent
