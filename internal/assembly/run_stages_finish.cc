// The last stages of a run's assembly: compaction, the recovery identity, the history the host
// or the session keeps, the kernel's params, and what the request's end releases.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/agenthost/services.h"
#include "internal/assembly/approval_gate.h"
#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/host_history.h"

namespace molvek::assembly {

base::Status runBuild::setupCompaction() {
  MOLVEK_ASSIGN_OR_RETURN(run_compaction,
                          assembleRunCompaction(ctx, raw, opts, wire, list.tools(), provider_cfg, hosted_history));
  return base::OkStatus();
}

base::Status runBuild::fillRecoveryIdentity() {
  meta.SessionID = session_id;
  meta.ParentRunID = trimmed(wire.ParentRunID);
  meta.ParentSessionID = trimmed(wire.ParentSessionID);
  meta.ChildID = trimmed(wire.ChildID);
  if (async_sub_agent_child) {
    if (meta.ParentRunID.empty()) meta.ParentRunID = trimmed(probe->ParentRequestID);
    if (meta.ParentSessionID.empty()) meta.ParentSessionID = trimmed(probe->SessionID);
    if (meta.ChildID.empty()) meta.ChildID = trimmed(probe->ChildID);
  }
  meta.ChildName = trimmed(wire.ChildName);
  meta.SessionsDir = trimmed(wire.SessionsDir);
  if (opts.ResolveSessionsDir && !opts.Stateless) meta.SessionsDir = opts.ResolveSessionsDir(meta.SessionsDir);
  meta.ProcessEpoch = trimmed(wire.ProcessEpoch);
  if (meta.ProcessEpoch.empty()) meta.ProcessEpoch = trimmed(opts.DefaultProcessEpoch);
  meta.AgentID = trimmed(wire.AgentID);
  meta.Model = provider_cfg.Model;
  meta.Workspace = cwd;
  for (const std::string& candidate : {trimmed(wire.RecoveryRunID), async_sub_agent_child ? meta.ChildID : "",
                                       trimmed(opts.RecoveryRunID), trimmed(opts.RequestID)}) {
    if (!candidate.empty()) {
      meta.RunID = candidate;
      break;
    }
  }
  // The same conditions under which a step history keeps the run's steps in its session.
  meta.Kind = trimmed(wire.RecoveryKind);
  meta.BotID = bot_id;
  if (meta.Kind.empty()) {
    meta.Kind = (opts.ChildRun || async_sub_agent_child) ? "sub_agent" : (!bot_id.empty() ? "bot" : "chat");
  }
  return base::OkStatus();
}

// The host's history, or the step checkpoints of a local run.
base::Status runBuild::setupHistory() {
  if (hosted_history) {
    MOLVEK_ASSIGN_OR_RETURN(host_history, prepareHostedHistory(ctx, raw, wire, opts, emit, run_compaction,
                                                               system_prompt, list.tools(), context_setup.get()));
  } else if (wire.StepCheckpoint && !opts.Stateless && !session_id.empty() && opts.SessionStore) {
    step_history = NewLocalStepHistory({.SessionStore = opts.SessionStore,
                                        .RecoveryStore = opts.RecoveryStore,
                                        .SessionsDir = wire.SessionsDir,
                                        .RecoveryDir = meta.SessionsDir,
                                        .SessionID = session_id,
                                        .RunID = meta.RunID,
                                        .InitialCount = static_cast<std::int64_t>(messages.size())});
  }
  meta.StepCheckpoint = step_history != nullptr;
  return base::OkStatus();
}

base::Status runBuild::fillKernelParams() {
  kernel::RunParams& p = run.Params;
  p.SessionID = session_id;
  p.RequestID = opts.RequestID;
  p.SystemPrompt = std::move(system_prompt);
  p.Messages = std::move(messages);
  p.Provider = std::move(provider_cfg);
  p.Streamer = hostedStreamer(hosted_run.get(), opts.Streamer);
  p.Tools = hosted ? list.Take() : contextToolsFirst(list.Take(), context_setup.get());
  p.Gates = call_chain.KernelGates();
  run.CallChain = std::make_shared<const callChain>(std::move(call_chain));
  p.MaxTurns = wire.MaxTurns;
  p.Emit = [emit = emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); };
  p.Headless = headless;
  p.Hooks = std::move(bundles.Unpacked.Hooks);
  p.HeadlessLoop = std::move(headless_loop);
  p.Compaction = std::move(run_compaction);
  p.History = step_history;
  applyContextSetup(p, context_setup.get());
  // A learning run stays registered through its capture after the loop: the release ends it.
  if (learning && context_setup) p.Cleanup = nullptr;
  if (host_history) {
    // The host keeps the conversation: the frame reaches the kernel as its history context.
    p.History = host_history->history;
    p.Messages = std::move(host_history->messages);
    p.ModelMaxOutputTokens = host_history->outputLimit;
    p.ProjectMessages = nullptr;
    p.AfterCompaction = nullptr;
    if (context_setup) p.HistoryContext = std::make_shared<frameHistoryContext>(context_setup->runtime);
  }

  run.PersistSession = persist_session;
  run.ExplicitSessionID = session_id;
  run.SessionsDir = wire.SessionsDir;
  run.AppendedUserMsg = std::move(appended);
  run.RecoveryMeta = std::move(meta);
  run.StepHistory = std::move(step_history);
  run.Hosted = std::move(hosted_run);
  run.Learning = std::move(learning);
  return base::OkStatus();
}

// The memory context's registrations and the remembered parent last until the request ends,
// however the run got there.
base::Status runBuild::chainReleases() {
  if (context_setup) {
    run.Release = [cleanup = context_setup->cleanup, previous = std::move(run.Release)] {
      cleanup();
      if (previous) previous();
    };
    context_release.setup.reset();
  }
  if (remembered) {
    run.Release = [session_id = session_id, previous = std::move(run.Release)] {
      forgetParentChainOrigin(session_id);
      if (previous) previous();
    };
  }
  return base::OkStatus();
}

// The run's stream takes the events asked for its request id until the request ends, on every
// way out of the handler.
base::Status runBuild::bindAgentHost() {
  if (!opts.AgentHost || opts.RequestID.empty()) return base::OkStatus();
  kernel::RunParams& p = run.Params;
  // Only a run that can start children is a parent: request ids are the caller's, and a run
  // without children is not made to share a record with another run of the same id.
  if (const auto& reg = opts.AgentHost->SubAgentRegistry; reg && sub_agent_parent) {
    reg->SetParentEmit(opts.RequestID, descriptor_env.Emit);
    reg->BeginParentRun(opts.RequestID, session_id, principal);
    p.FollowUp = std::make_shared<agenthost::parentFollowUp>(reg, opts.RequestID);
    // A run that ends before its loop still leaves no parent record behind.
    run.Release = [reg, id = opts.RequestID, previous = std::move(run.Release)] {
      reg->endParentRun(id, false);
      if (previous) previous();
    };
  }
  // A local run takes steers under its request id, for the principal that started it, until
  // its handler returns.
  if (const auto& steer = opts.AgentHost->Steer; steer && !opts.Stateless) {
    if (auto active = steer->RegisterActive(opts.RequestID, principal)) {
      p.Steer = std::move(active->Source);
      run.Release = [unregister = std::move(active->Unregister), previous = std::move(run.Release)] {
        unregister();
        if (previous) previous();
      };
    }
  }
  const std::uint64_t token = opts.AgentHost->BindEmit(opts.RequestID, descriptor_env.Emit);
  run.Release = [host = opts.AgentHost, id = opts.RequestID, token, previous = std::move(run.Release)] {
    host->UnbindEmit(id, token);
    if (previous) previous();
  };
  return base::OkStatus();
}

}  // namespace molvek::assembly
