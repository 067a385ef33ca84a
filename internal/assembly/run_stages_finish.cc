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

base::Status setupCompaction(const stageEnv& env, const runRequest& req, const runShape& shape, const runTools& tooling,
                             runHistory& history) {
  MOLVEK_ASSIGN_OR_RETURN(history.run_compaction,
                          assembleRunCompaction(env.ctx, req.raw, env.opts, req.wire, tooling.list.tools(),
                                                shape.provider_cfg, req.hosted_history));
  return base::OkStatus();
}

base::Status fillRecoveryIdentity(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                                  const runContext& context, runHistory& history) {
  history.meta.SessionID = shape.session_id;
  history.meta.ParentRunID = trimmed(req.wire.ParentRunID);
  history.meta.ParentSessionID = trimmed(req.wire.ParentSessionID);
  history.meta.ChildID = trimmed(req.wire.ChildID);
  if (req.async_sub_agent_child) {
    if (history.meta.ParentRunID.empty()) history.meta.ParentRunID = trimmed(req.probe->ParentRequestID);
    if (history.meta.ParentSessionID.empty()) history.meta.ParentSessionID = trimmed(req.probe->SessionID);
    if (history.meta.ChildID.empty()) history.meta.ChildID = trimmed(req.probe->ChildID);
  }
  history.meta.ChildName = trimmed(req.wire.ChildName);
  history.meta.SessionsDir = trimmed(req.wire.SessionsDir);
  if (env.opts.ResolveSessionsDir && !env.opts.Stateless)
    history.meta.SessionsDir = env.opts.ResolveSessionsDir(history.meta.SessionsDir);
  history.meta.ProcessEpoch = trimmed(req.wire.ProcessEpoch);
  if (history.meta.ProcessEpoch.empty()) history.meta.ProcessEpoch = trimmed(env.opts.DefaultProcessEpoch);
  history.meta.AgentID = trimmed(req.wire.AgentID);
  history.meta.Model = shape.provider_cfg.Model;
  history.meta.Workspace = context.cwd;
  history.meta.Principal = req.principal;
  for (const std::string& candidate :
       {trimmed(req.wire.RecoveryRunID), req.async_sub_agent_child ? history.meta.ChildID : "",
        trimmed(env.opts.RecoveryRunID), trimmed(env.opts.RequestID)}) {
    if (!candidate.empty()) {
      history.meta.RunID = candidate;
      break;
    }
  }
  // The same conditions under which a step history keeps the run's steps in its session.
  history.meta.Kind = trimmed(req.wire.RecoveryKind);
  history.meta.BotID = bot.bot_id;
  if (history.meta.Kind.empty()) {
    history.meta.Kind =
        (env.opts.ChildRun || req.async_sub_agent_child) ? "sub_agent" : (!bot.bot_id.empty() ? "bot" : "chat");
  }
  return base::OkStatus();
}

// The host's history, or the step checkpoints of a local run.
base::Status setupHistory(const stageEnv& env, const runRequest& req, const runShape& shape, const runPrompt& prompt,
                          const runContext& context, const runTools& tooling, runHistory& history) {
  if (req.hosted_history) {
    MOLVEK_ASSIGN_OR_RETURN(
        history.host_history,
        prepareHostedHistory(env.ctx, req.raw, req.wire, env.opts, context.emit, history.run_compaction,
                             prompt.system_prompt, tooling.list.tools(), context.context_setup.get()));
  } else if (req.wire.StepCheckpoint && !env.opts.Stateless && !shape.session_id.empty() && env.opts.SessionStore) {
    history.step_history = NewLocalStepHistory({.SessionStore = env.opts.SessionStore,
                                                .RecoveryStore = env.opts.RecoveryStore,
                                                .SessionsDir = req.wire.SessionsDir,
                                                .RecoveryDir = history.meta.SessionsDir,
                                                .SessionID = shape.session_id,
                                                .RunID = history.meta.RunID,
                                                .InitialCount = static_cast<std::int64_t>(history.messages.size())});
  }
  history.meta.StepCheckpoint = history.step_history != nullptr;
  return base::OkStatus();
}

base::Status fillKernelParams(const stageEnv& env, const runRequest& req, runShape& shape, runPrompt& prompt,
                              runContext& context, runTools& tooling, runSkills& skills, runHistory& history,
                              AssembledRun& run) {
  kernel::RunParams& p = run.Params;
  p.SessionID = shape.session_id;
  p.RequestID = env.opts.RequestID;
  p.SystemPrompt = std::move(prompt.system_prompt);
  p.Messages = std::move(history.messages);
  p.Provider = std::move(shape.provider_cfg);
  p.Provider.WorkingDir = context.cwd;
  p.Streamer = hostedStreamer(shape.hosted_run.get(), env.opts.Streamer);
  p.Tools = shape.hosted ? tooling.list.Take() : contextToolsFirst(tooling.list.Take(), context.context_setup.get());
  p.Gates = tooling.call_chain.KernelGates();
  run.CallChain = std::make_shared<const callChain>(std::move(tooling.call_chain));
  p.MaxTurns = req.wire.MaxTurns;
  p.Emit = [emit = context.emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); };
  p.Headless = shape.headless;
  p.Hooks = std::move(skills.bundles.Unpacked.Hooks);
  p.HeadlessLoop = std::move(shape.headless_loop);
  p.Compaction = std::move(history.run_compaction);
  p.History = history.step_history;
  p.RoomForStep = std::move(shape.room_for_step);
  applyContextSetup(p, context.context_setup.get());
  // A learning run stays registered through its capture after the loop: the release ends it.
  if (context.learning && context.context_setup) p.Cleanup = nullptr;
  if (history.host_history) {
    // The host keeps the conversation: the frame reaches the kernel as its history context.
    p.History = history.host_history->history;
    p.Messages = std::move(history.host_history->messages);
    p.ModelMaxOutputTokens = history.host_history->outputLimit;
    p.ProjectMessages = nullptr;
    p.AfterCompaction = nullptr;
    if (context.context_setup) p.HistoryContext = std::make_shared<frameHistoryContext>(context.context_setup->runtime);
  }

  run.PersistSession = shape.persist_session;
  run.ExplicitSessionID = shape.session_id;
  run.SessionsDir = req.wire.SessionsDir;
  run.AppendedUserMsg = std::move(history.appended);
  run.RecoveryMeta = std::move(history.meta);
  run.StepHistory = std::move(history.step_history);
  run.Hosted = std::move(shape.hosted_run);
  run.Learning = std::move(context.learning);
  return base::OkStatus();
}

// The memory context's registrations and the remembered parent last until the request ends,
// however the run got there.
base::Status chainReleases(const runShape& shape, runContext& context, AssembledRun& run) {
  if (context.context_setup) {
    run.Release = [cleanup = context.context_setup->cleanup, previous = std::move(run.Release)] {
      cleanup();
      if (previous) previous();
    };
    context.context_release.setup.reset();
  }
  if (shape.remembered) {
    run.Release = [session_id = shape.session_id, previous = std::move(run.Release)] {
      forgetParentChainOrigin(session_id);
      if (previous) previous();
    };
  }
  return base::OkStatus();
}

// The run's stream takes the events asked for its request id until the request ends, on every
// way out of the handler.
base::Status bindAgentHost(const stageEnv& env, const runRequest& req, const runShape& shape, const runContext& context,
                           const runTools& tooling, AssembledRun& run) {
  if (!env.opts.AgentHost || env.opts.RequestID.empty()) return base::OkStatus();
  kernel::RunParams& p = run.Params;
  // Only a run that can start children is a parent: request ids are the caller's, and a run
  // without children is not made to share a record with another run of the same id.
  if (const auto& reg = env.opts.AgentHost->SubAgentRegistry; reg && tooling.sub_agent_parent) {
    reg->SetParentEmit(env.opts.RequestID, context.descriptor_env.Emit);
    reg->BeginParentRun(env.opts.RequestID, shape.session_id, req.principal);
    p.FollowUp = std::make_shared<agenthost::parentFollowUp>(reg, env.opts.RequestID);
    // A run that ends before its loop still leaves no parent record behind.
    run.Release = [reg, id = env.opts.RequestID, previous = std::move(run.Release)] {
      reg->endParentRun(id, false);
      if (previous) previous();
    };
  }
  // A local run takes steers under its request id, for the principal that started it, until
  // its handler returns.
  if (const auto& steer = env.opts.AgentHost->Steer; steer && !env.opts.Stateless) {
    if (auto active = steer->RegisterActive(env.opts.RequestID, req.principal)) {
      p.Steer = std::move(active->Source);
      run.Release = [unregister = std::move(active->Unregister), previous = std::move(run.Release)] {
        unregister();
        if (previous) previous();
      };
    }
  }
  const std::uint64_t token = env.opts.AgentHost->BindEmit(env.opts.RequestID, context.descriptor_env.Emit);
  run.Release = [host = env.opts.AgentHost, id = env.opts.RequestID, token, previous = std::move(run.Release)] {
    host->UnbindEmit(id, token);
    if (previous) previous();
  };
  return base::OkStatus();
}

}  // namespace molvek::assembly
