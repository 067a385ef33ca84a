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
base::Status runBuild::setupMemoryContext() {
  std::string context_sessions_dir;
  if (!opts.Stateless) {
    context_sessions_dir = opts.ResolveSessionsDir ? opts.ResolveSessionsDir(trimmed(wire.SessionsDir)) : trimmed(wire.SessionsDir);
  }
  // An untrusted bot run gets no context members: outside input never steers what memory shows.
  context_raw = bot_untrusted ? withoutContextAssembly(raw) : raw;
  MOLVEK_ASSIGN_OR_RETURN(context_setup, setupContextAssembly({.raw = &context_raw,
                                                               .memory = opts.Memory,
                                                               .requestID = opts.RequestID,
                                                               .sessionID = session_id,
                                                               .sessionsDir = context_sessions_dir,
                                                               .runCtx = ctx,
                                                               .seedCount = wire.Messages.size()}));
  context_release.setup = context_setup;
  return base::OkStatus();
}

// A pinned bot works in its folder; a stateless process keeps the caller's (possibly empty)
// directory.
base::Status runBuild::chooseWorkingDir() {
  cwd = pinned.ok ? pinned.pinned : trimmed(wire.CWD);
  if (!opts.Stateless && !pinned.ok) {
    if (cwd.empty()) cwd = trimmed(opts.DefaultWorkspace);
    if (cwd.empty()) cwd = processWorkingDir();
  }

  interactive_desktop = !opts.StartEntry && !opts.Stateless && !opts.ServerHeadless && !opts.Headless &&
                        !opts.ChildRun && !hosted && desktop && !session_id.empty() &&
                        RawParam(raw, "parent_run") == nullptr &&
                        RawParamString(raw, "surface").value_or("") == "interactive-chat" && !bot_untrusted;
  return base::OkStatus();
}

// Local reference folders of an interactive turn: named in the prompt now, and guarding the
// file tools once the list is complete. A list that does not decode is refused.
base::Status runBuild::grantLocalKnowledge() {
  if (!interactive_desktop) return base::OkStatus();
  std::vector<tools::LocalKnowledgeGrant> grants;
  if (const RawJSON* dirs = RawParam(raw, "local_knowledge_dirs")) {
    auto decoded = base::FromJSON<std::vector<LocalKnowledgeGrant>>(dirs->view());
    if (!decoded) return std::unexpected(RunError(-2, "invalid local_knowledge_dirs"));
    raw["memory_learning_enabled"] = RawJSON("false");
    for (LocalKnowledgeGrant& g : *decoded) {
      grants.push_back({.Dir = {.Path = std::move(g.Path), .Alias = std::move(g.Alias), .Status = std::move(g.Status)},
                        .Identity = std::move(g.Identity)});
    }
  }
  local_knowledge = tools::NewLocalKnowledge(grants, cwd, {opts.DataDir});
  appendPromptSection(system_prompt, local_knowledge->Prompt());
  return base::OkStatus();
}

// Memory learning, read once the frame is known and local folders have had their say.
base::Status runBuild::setupLearning() {
  MOLVEK_ASSIGN_OR_RETURN(learning, setupRunLearning({.raw = &raw,
                                                      .stateless = opts.Stateless,
                                                      .memory = opts.Memory,
                                                      .context = context_setup.get(),
                                                      .requestID = opts.RequestID,
                                                      .streamer = opts.Streamer}));
  return base::OkStatus();
}

// The run's event sink, and the URL policy of the tools that reach out.
base::Status runBuild::setupEventSink() {
  emit = opts.Emit;
  if (!emit) emit = [](std::string_view, const kernel::EventValue&) { return base::OkStatus(); };
  // Every emitter of a hosted run sees its events through the run's wrapper.
  if (hosted_run) {
    kernel::EmitFunc wrapped = hosted_run->wrapEmit(
        [emit = emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); },
        [weak = std::weak_ptr<hostedRun>(hosted_run)] {
          if (auto run = weak.lock()) run->cancelRun();
        });
    emit = [wrapped = std::move(wrapped)](std::string_view event, const kernel::EventValue& data) {
      wrapped(event, data);
      return base::OkStatus();
    };
  }

  allow_private_urls = opts.Stateless && IsTruthyEnv("QUENLO_STATELESS_ALLOW_PRIVATE_URLS");
  enforce_ssrf = opts.Stateless && !allow_private_urls;
  descriptor_env = descriptorToolEnv{
      .Mailbox = opts.Mailbox,
      .Emit = [emit = emit](std::string_view event, const RawJSON& data) {
        return emit(event, kernel::EventValue::Raw(data));
      },
      .HostRPC = !opts.Stateless,
      .EnforceSSRF = enforce_ssrf,
      .HTTPClient = opts.OutboundHTTPClient,
      .Identity = hosted_run && hosted_run->identity,
      .DispatchLookup = hosted_run && hosted_run->identity ? hosted_run->executionLookup() : nullptr};
  return base::OkStatus();
}

}  // namespace molvek::assembly
