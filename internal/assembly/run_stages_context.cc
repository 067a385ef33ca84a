// The memory and context stages of a run's assembly: the memory context, the working folder,
// local reference folders, memory learning and the run's event sink.
#include "internal/assembly/run_build.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/assembly/prompt_sections.h"
#include "internal/base/json_reader.h"

namespace molvek::assembly {
namespace {

std::string processWorkingDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  if (ec) return "";
  return p.string();
}

}  // namespace

// Memory context: released with the build when assembly fails later, else when the run ends.
base::Status setupMemoryContext(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                                runContext& context) {
  std::string context_sessions_dir;
  if (!env.opts.Stateless) {
    context_sessions_dir = env.opts.ResolveSessionsDir ? env.opts.ResolveSessionsDir(trimmed(req.wire.SessionsDir))
                                                       : trimmed(req.wire.SessionsDir);
  }
  // An untrusted bot run gets no context members: outside input never steers what memory shows.
  context.context_raw = bot.bot_untrusted ? withoutContextAssembly(req.raw) : req.raw;
  MOLVEK_ASSIGN_OR_RETURN(context.context_setup, setupContextAssembly({.raw = &context.context_raw,
                                                                       .memory = env.opts.Memory,
                                                                       .requestID = env.opts.RequestID,
                                                                       .sessionID = shape.session_id,
                                                                       .sessionsDir = context_sessions_dir,
                                                                       .runCtx = env.ctx,
                                                                       .seedCount = req.wire.Messages.size()}));
  context.context_release.setup = context.context_setup;
  return base::OkStatus();
}

// A pinned bot works in its folder; a stateless process keeps the caller's (possibly empty)
// directory.
base::Status chooseWorkingDir(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                              runContext& context) {
  context.cwd = bot.pinned.ok ? bot.pinned.pinned : trimmed(req.wire.CWD);
  if (!env.opts.Stateless && !bot.pinned.ok) {
    if (context.cwd.empty()) context.cwd = trimmed(env.opts.DefaultWorkspace);
    if (context.cwd.empty()) context.cwd = processWorkingDir();
  }

  context.interactive_desktop = !env.opts.StartEntry && !env.opts.Stateless && !env.opts.ServerHeadless &&
                                !env.opts.Headless && !env.opts.ChildRun && !shape.hosted && shape.desktop &&
                                !shape.session_id.empty() && RawParam(req.raw, "parent_run") == nullptr &&
                                RawParamString(req.raw, "surface").value_or("") == "interactive-chat" &&
                                !bot.bot_untrusted;
  return base::OkStatus();
}

// Local reference folders of an interactive turn: named in the prompt now, and guarding the
// file tools once the list is complete. A list that does not decode is refused.
base::Status grantLocalKnowledge(const stageEnv& env, runRequest& req, runPrompt& prompt, runContext& context) {
  if (!context.interactive_desktop) return base::OkStatus();
  std::vector<tools::LocalKnowledgeGrant> grants;
  if (const RawJSON* dirs = RawParam(req.raw, "local_knowledge_dirs")) {
    auto decoded = base::FromJSON<std::vector<LocalKnowledgeGrant>>(dirs->view());
    if (!decoded) return std::unexpected(RunError(-2, "invalid local_knowledge_dirs"));
    req.raw["memory_learning_enabled"] = RawJSON("false");
    for (LocalKnowledgeGrant& g : *decoded) {
      grants.push_back({.Dir = {.Path = std::move(g.Path), .Alias = std::move(g.Alias), .Status = std::move(g.Status)},
                        .Identity = std::move(g.Identity)});
    }
  }
  context.local_knowledge = tools::NewLocalKnowledge(grants, context.cwd, {env.opts.DataDir});
  appendPromptSection(prompt.system_prompt, context.local_knowledge->Prompt());
  return base::OkStatus();
}

// Memory learning, read once the frame is known and local folders have had their say.
base::Status setupLearning(const stageEnv& env, const runRequest& req, runContext& context) {
  MOLVEK_ASSIGN_OR_RETURN(context.learning, setupRunLearning({.raw = &req.raw,
                                                              .stateless = env.opts.Stateless,
                                                              .memory = env.opts.Memory,
                                                              .context = context.context_setup.get(),
                                                              .requestID = env.opts.RequestID,
                                                              .streamer = env.opts.Streamer}));
  return base::OkStatus();
}

// The run's event sink, and the URL policy of the tools that reach out.
base::Status setupEventSink(const stageEnv& env, const runShape& shape, runContext& context) {
  context.emit = env.opts.Emit;
  if (!context.emit) context.emit = [](std::string_view, const kernel::EventValue&) { return base::OkStatus(); };
  // Every emitter of a hosted run sees its events through the run's wrapper.
  if (shape.hosted_run) {
    kernel::EmitFunc wrapped = shape.hosted_run->wrapEmit(
        [emit = context.emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); },
        [weak = std::weak_ptr<hostedRun>(shape.hosted_run)] {
          if (auto run = weak.lock()) run->cancelRun();
        });
    context.emit = [wrapped = std::move(wrapped)](std::string_view event, const kernel::EventValue& data) {
      wrapped(event, data);
      return base::OkStatus();
    };
  }

  context.allow_private_urls = env.opts.Stateless && IsTruthyEnv("QUENLO_STATELESS_ALLOW_PRIVATE_URLS");
  context.enforce_ssrf = env.opts.Stateless && !context.allow_private_urls;
  context.descriptor_env = descriptorToolEnv{
      .Mailbox = env.opts.Mailbox,
      .Emit = [emit = context.emit](std::string_view event, const RawJSON& data) {
        return emit(event, kernel::EventValue::Raw(data));
      },
      .HostRPC = !env.opts.Stateless,
      .EnforceSSRF = context.enforce_ssrf,
      .HTTPClient = env.opts.OutboundHTTPClient,
      .Identity = shape.hosted_run && shape.hosted_run->identity,
      .DispatchLookup = shape.hosted_run && shape.hosted_run->identity ? shape.hosted_run->executionLookup() : nullptr};
  return base::OkStatus();
}

}  // namespace molvek::assembly
