#include "internal/assembly/assemble.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_tool.h"
#include "internal/assembly/approval_gate.h"
#include "internal/assembly/assemble_bot_tools.h"
#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/bot_capabilities.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/assembly/bot_skills.h"
#include "internal/assembly/assemble_tools.h"
#include "internal/assembly/bot_conversations.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/assembly/request_mcp.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/context_assembly.h"
#include "internal/assembly/headless.h"
#include "internal/assembly/forwarded_tools.h"
#include "internal/assembly/skill_disclosure.h"
#include "internal/registry/manager.h"
#include "internal/assembly/hosted_history.h"
#include "internal/assembly/hosted_setup.h"
#include "internal/assembly/local_step_history.h"
#include "internal/assembly/plugin.h"
#include "internal/assembly/plugin_assembly.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/assembly/provider_config.h"
#include "internal/assembly/system_prompt.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/memory.h"
#include "internal/bot/sandbox.h"
#include "internal/protocol/envelope.h"
#include "internal/extagent/manager.h"
#include "internal/tools/collab/clarification.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/handler.h"
#include "internal/tools/host_gate.h"
#include "internal/tools/knowledge/local_knowledge.h"
#include "internal/tools/manifests.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool_search.h"

namespace molvek::assembly {
namespace {

struct sessionLoadParams {
  std::string SessionID;
  std::string SessionsDir;
};

struct sessionLoadResult {
  std::vector<provider::Message> Messages;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::sessionLoadParams> {
  using T = molvek::assembly::sessionLoadParams;
  static constexpr std::string_view kName = "sessionLoadParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::sessionLoadResult> {
  using T = molvek::assembly::sessionLoadResult;
  static constexpr std::string_view kName = "sessionLoadResult";
  static constexpr auto kFields = std::make_tuple(JsonField("messages", &T::Messages));
};

namespace molvek::assembly {

// --- toolList ---

void toolList::Add(tools::ToolPtr tool) {
  if (!tool) return;
  std::string name = tool->Spec().Name;
  if (name.empty()) return;
  if (auto it = pos_.find(name); it != pos_.end()) {
    tools_[it->second] = std::move(tool);
    return;
  }
  pos_.emplace(name, tools_.size());
  names_.push_back(std::move(name));
  tools_.push_back(std::move(tool));
}

void toolList::Filter(const std::function<bool(const std::string& name)>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    if (!keep(names_[i])) continue;
    if (out != i) {
      tools_[out] = std::move(tools_[i]);
      names_[out] = std::move(names_[i]);
    }
    ++out;
  }
  tools_.resize(out);
  names_.resize(out);
  reindex();
}

void toolList::SortStable(const std::function<bool(const std::string& a, const std::string& b)>& less) {
  std::vector<std::size_t> order(tools_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(names_[a], names_[b]); });
  std::vector<tools::ToolPtr> tools;
  std::vector<std::string> names;
  tools.reserve(order.size());
  names.reserve(order.size());
  for (std::size_t i : order) {
    tools.push_back(std::move(tools_[i]));
    names.push_back(std::move(names_[i]));
  }
  tools_ = std::move(tools);
  names_ = std::move(names);
  reindex();
}

void toolList::Reset(std::vector<tools::ToolPtr> tools) {
  tools_.clear();
  names_.clear();
  pos_.clear();
  for (tools::ToolPtr& t : tools) Add(std::move(t));
}

std::vector<tools::ToolPtr> toolList::Take() {
  std::vector<tools::ToolPtr> out = std::move(tools_);
  tools_.clear();
  names_.clear();
  pos_.clear();
  return out;
}

void toolList::reindex() {
  pos_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) pos_.emplace(names_[i], i);
}

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool rawIsJSONTrue(const RawParamMap& raw, std::string_view key) {
  const RawJSON* v = RawParam(raw, key);
  return v != nullptr && base::TrimSpace(v->view()) == "true";
}

std::vector<provider::Message> loadSession(const base::Context& ctx, SessionStore& store, const std::string& session_id,
                                           const std::string& sessions_dir) {
  auto params = base::ToJSON(sessionLoadParams{.SessionID = session_id, .SessionsDir = sessions_dir});
  if (!params) return {};
  protocol::Request req{.ID = std::nullopt, .Method = "session.load", .Params = RawJSON(std::move(*params))};
  protocol::Response resp = store.HandleLoad(ctx, req);
  std::string_view result = base::TrimSpace(resp.Result.view());
  if (resp.Error || result.empty() || result == "null") return {};
  auto decoded = base::FromJSON<sessionLoadResult>(result);
  if (!decoded) return {};
  return std::move(decoded->Messages);
}

std::string processWorkingDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  if (ec) return "";
  return p.string();
}

// Calls of tools the only and disable lists took away.
kernel::UnknownToolFunc disabledToolHandler(std::set<std::string, std::less<>> disabled,
                                            std::set<std::string, std::less<>> only, kernel::UnknownToolFunc next) {
  return [disabled = std::move(disabled), only = std::move(only), next = std::move(next)](
             const base::Context& ctx, const tools::ToolCall& call) -> kernel::UnknownToolAnswer {
    if (disabled.contains(call.Name) || (!only.empty() && !only.contains(call.Name))) {
      return {.Result = tools::ErrorResult(base::Sprintf("Tool %q is disabled for this run", call.Name)),
              .Handled = true};
    }
    if (next) return next(ctx, call);
    return {};
  };
}

// Calls of unknown names go to the host first when the run's gate asks for it; a call the host
// allows goes on to the previous handler.
kernel::UnknownToolFunc gateUnknownToolHandler(const std::optional<tools::hostToolGateConfig>& cfg,
                                               std::shared_ptr<tools::HostToolGate> gate,
                                               tools::CallbackEmitFunc emit, kernel::UnknownToolFunc previous) {
  if (!tools::GatesUnknownTools(cfg, gate.get())) return previous;
  return [gate = std::move(gate), emit = std::move(emit), previous = std::move(previous)](
             const base::Context& ctx, const tools::ToolCall& call) -> kernel::UnknownToolAnswer {
    if (std::optional<tools::ToolResult> answer = tools::GateUnknownTool(ctx, *gate, emit, call)) {
      return {.Result = std::move(*answer), .Handled = true};
    }
    if (previous) return previous(ctx, call);
    return {};
  };
}

}  // namespace

RunEmitFunc rawEventEmitter(std::function<base::Status(std::string_view, const RawJSON&)> emit) {
  return [emit = std::move(emit)](std::string_view event, const kernel::EventValue& data) -> base::Status {
    if (!emit) return base::OkStatus();
    if (data.IsNull()) return emit(event, RawJSON());
    std::string text;
    MOLVEK_RETURN_IF_ERROR(base::AppendJSON(text, data, base::JsonWriteOptions{.escape_html = true}));
    return emit(event, RawJSON(std::move(text)));
  };
}

agenthost::ChildAssembleFunc childAssembleFunc(const AssembleOptions& parent) {
  // The parent's folders, mailbox, streamer and policies, and its permission gate: a child may
  // not do unasked what its parent must ask about.
  AssembleOptions base;
  base.ChildRun = true;
  base.DataDir = parent.DataDir;
  base.ServerHeadless = parent.ServerHeadless;
  base.ComputerUsePrompt = parent.ComputerUsePrompt;
  base.DefaultWorkspace = parent.DefaultWorkspace;
  base.Mailbox = parent.Mailbox;
  base.Streamer = parent.Streamer;
  base.LocalToolPolicy = parent.LocalToolPolicy;
  base.PermissionGate = parent.PermissionGate;
  base.AgentHost = parent.AgentHost;
  base.Registry = parent.Registry;
  base.ResolveCloudConnectorSpecs = parent.ResolveCloudConnectorSpecs;
  base.BotStore = parent.BotStore;
  base.BotChannels = parent.BotChannels;
  base.Memory = parent.Memory;
  return [base](const base::Context& ctx, std::string_view raw, const std::string& child_request_id,
                std::function<base::Status(std::string_view, const RawJSON&)> emit)
             -> base::Result<agenthost::ChildAssembly> {
    AssembleOptions o = base;
    o.RequestID = child_request_id;
    o.Emit = rawEventEmitter(std::move(emit));
    MOLVEK_ASSIGN_OR_RETURN(AssembledRun run, AssembleRun(ctx, RawJSON(std::string(raw)), std::move(o)));
    return agenthost::ChildAssembly{.Params = std::move(run.Params), .Release = std::move(run.Release)};
  };
}

base::Result<AssembledRun> AssembleRun(const base::Context& ctx, const RawJSON& raw_params, AssembleOptions opts) {
  // Params check.
  std::string_view params = base::TrimSpace(raw_params.view());
  if (params.empty() || params == "null") return std::unexpected(base::Error("missing params"));

  // The parent run as received; a child's params are then made whole from its parent's.
  const std::optional<parentRunProbe> probe = ProbeParentRun(params);
  const std::string parent_kind = probe ? probe->Kind : "";
  const bool async_sub_agent_child = parent_kind == "sub-agent";
  const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
  std::string inherited;
  if (RawParam(DecodeRawParamMap(params), "parent_run") != nullptr) {
    auto whole = InheritChildParams(params, principal);
    if (!whole) return std::unexpected(RunError(-2, whole.error().Message()));
    inherited = std::move(*whole);
    params = inherited;
  }

  auto decoded = DecodeRunRequestWire(params);
  if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "invalid params"));
  RunRequestWire wire = std::move(*decoded);
  RawParamMap raw = DecodeRawParamMap(params);
  // A configuration path that names a pipe or a device ends the run here, before any reader
  // of it could block on it.
  if (base::Status st = tools::CheckToolConfigPath(raw); !st) return std::unexpected(RunError(-2, st.error().Message()));

  MOLVEK_ASSIGN_OR_RETURN(const bool hosted_history, parseHostedHistoryEnabled(params));
  MOLVEK_ASSIGN_OR_RETURN(const std::optional<tools::hostToolGateConfig> host_gate, tools::parseHostToolGate(params));
  auto emit_facts = registry::ParseEmitSkillRunFacts(params);
  if (!emit_facts) return std::unexpected(RunError(-2, emit_facts.error().Message()));

  // Preset.
  std::string preset = "none";
  if (!opts.Stateless) {
    preset = base::ToLower(base::TrimSpace(wire.Preset));
    if (preset.empty()) preset = "desktop";
    if (preset != "none" && preset != "desktop") {
      return std::unexpected(base::Errorf("unsupported preset %q (expected %q or %q)", wire.Preset, "none", "desktop"));
    }
  }
  const bool desktop = preset == "desktop";

  MOLVEK_ASSIGN_OR_RETURN(provider::Config provider_cfg,
                          ResolveProviderConfigFromWire(wire, opts.Stateless, opts.DataDir));

  // Run shape.
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<hostedRun> hosted_run,
                          setupHostedRun(raw, wire, opts.ChildRun || async_sub_agent_child));
  const bool hosted = hosted_run != nullptr;
  const bool headless = opts.Headless && !hosted && !opts.Stateless && !opts.ChildRun && desktop;
  const bool start_entry = headless && opts.StartEntry;
  const bool run_entry = headless && !opts.StartEntry;
  std::optional<std::chrono::milliseconds> tool_timeout;
  if (run_entry) {
    auto it = raw.find("tool_timeout_ms");
    MOLVEK_ASSIGN_OR_RETURN(tool_timeout,
                            parseHeadlessToolTimeout(it == raw.end() ? std::string_view() : it->second.view()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::optional<kernel::HeadlessOptions> headless_loop,
                          setupHeadlessLoop(opts, wire, raw, hosted, provider_cfg));

  // Base system prompt: the caller's text, or the preset that `prompt` names around its slots.
  MOLVEK_ASSIGN_OR_RETURN(std::string system_prompt,
                          assembleSystemPrompt(wire.SystemPrompt.view(), wire.Prompt.view(), !hosted));

  // Messages.
  const std::string session_id = trimmed(wire.SessionID);
  const bool child_run = opts.ChildRun || async_sub_agent_child;
  // A top-level run is remembered for its children, with the origin of its chain (the owner:
  // bot callers come with the bot runtime).
  const bool remembered = !child_run && !opts.Stateless && !session_id.empty();
  const bool persist_session =
      !opts.Stateless && desktop && !session_id.empty() && opts.SessionStore && wire.PersistSession.value_or(true);
  // What the append at the run's end would refuse (an id too long, another id's log, a session
  // pending deletion) is refused now, before the model is called.
  if (persist_session) {
    if (auto* p = dynamic_cast<sessionManagerProvider*>(opts.SessionStore.get()); p && p->SessionManager()) {
      MOLVEK_RETURN_IF_ERROR(
          p->SessionManager()->StoreForSessionsDir(wire.SessionsDir).EnsureSessionNotDeleted(ctx, session_id));
    }
  }
  std::vector<provider::Message> messages;
  if (!wire.Messages.empty()) {
    messages = wire.Messages;
  } else if (!opts.Stateless && desktop && !session_id.empty() && opts.SessionStore &&
             !rawIsJSONTrue(raw, "channel_turn")) {
    messages = loadSession(ctx, *opts.SessionStore, session_id, wire.SessionsDir);
  }

  // User message.
  std::optional<std::string> user_text = wire.Message;
  if (!user_text) user_text = JSONStringValue(wire.Prompt.view());
  std::optional<provider::Message> appended;
  if (user_text && !user_text->empty()) {
    appended = provider::NewUserTextMessage(*user_text);
    messages.push_back(*appended);
  }


  // Compaction switch, then the preconditions of a history the host keeps.
  bool compaction_enabled = false;
  if (wire.ContextWindow != 0) {
    MOLVEK_ASSIGN_OR_RETURN(agentCompaction c, resolveAgentCompaction(params, wire.ContextWindow));
    compaction_enabled = c.Enabled;
  }
  MOLVEK_RETURN_IF_ERROR(validateHostedHistoryRun(params, wire, hosted_history, messages.size(), persist_session,
                                                  compaction_enabled));
  if (hosted_history) MOLVEK_RETURN_IF_ERROR(rejectHostedHistoryContext(raw));

  if (messages.empty() && !hosted_history) {
    return std::unexpected(base::Error("missing params.messages or params.message"));
  }

  // Bot runtime, the conversation it belongs to and the trust of channel conversations.
  MOLVEK_ASSIGN_OR_RETURN(
      const botRuntime bot_rt,
      resolveBotRuntime(ctx, wire.Bot.view(), wire.SessionID, wire.SessionsDir, opts,
                        {.parentRunKind = parent_kind, .parentSessionID = probe ? probe->SessionID : ""}));
  botConversationScope scope;
  if (bot_rt) {
    scope = resolveBotConversationScope(opts, wire.SessionsDir, session_id);
    scope.cronRun = parent_kind == "cron";
    if (scope.isUntrustedChannel() ||
        (scope.kind == "channel" && (isUntrusted(bot_rt.get()) || !bot_rt->caller.IsOwnerInitiated()))) {
      forceUntrusted(bot_rt.get());
    }
  }
  const bool bot_untrusted = isUntrusted(bot_rt.get());
  const pinnedRoots pinned = pinnedWorkspaceRoots(bot_rt.get());
  const std::string bot_mode = botWorkspaceMode(bot_rt.get());
  const std::string bot_id = bot_rt && bot_rt->resolvedBot ? trimmed(bot_rt->resolvedBot->ID) : "";
  // Children of this run start from its chain's origin: the owner's unless a bot began it or
  // the run was downgraded.
  if (remembered) {
    // A run that is a bot's by its session hands the bot on to its children, which would
    // otherwise run without the bot's workspace binding and trust.
    std::string remembered_params(params);
    if (bot_rt && RawParam(raw, "bot") == nullptr) {
      auto v = base::ParseJSON(params);
      auto caller = base::ToJSON(bot_rt->caller);
      if (v && v->is_object() && caller) {
        if (auto c = base::ParseJSON(*caller)) v->as_object()["bot"] = std::move(*c);
        if (auto text = base::MarshalJSONValue(*v)) remembered_params = std::move(*text);
      }
    }
    RememberParentAssembly(remembered_params, principal);
    rememberParentChainOrigin(session_id, bot_rt ? bot_rt->caller.ChainOrigin : "owner");
  }

  // Memory context: released here when assembly fails later, else when the run ends.
  std::string context_sessions_dir;
  if (!opts.Stateless) {
    context_sessions_dir = opts.ResolveSessionsDir ? opts.ResolveSessionsDir(trimmed(wire.SessionsDir)) : trimmed(wire.SessionsDir);
  }
  // An untrusted bot run gets no context members: outside input never steers what memory shows.
  const RawParamMap context_raw = bot_untrusted ? withoutContextAssembly(raw) : raw;
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<contextSetup> context_setup,
                          setupContextAssembly({.raw = &context_raw,
                                                .memory = opts.Memory,
                                                .requestID = opts.RequestID,
                                                .sessionID = session_id,
                                                .sessionsDir = context_sessions_dir,
                                                .runCtx = ctx,
                                                .seedCount = wire.Messages.size()}));
  struct contextRelease {
    std::shared_ptr<contextSetup> setup;
    ~contextRelease() {
      if (setup && setup->cleanup) setup->cleanup();
    }
  } context_release{context_setup};

  // Working directory: a pinned bot works in its folder.
  // A stateless process keeps the caller's (possibly empty) directory.
  std::string cwd = pinned.ok ? pinned.pinned : trimmed(wire.CWD);
  if (!opts.Stateless && !pinned.ok) {
    if (cwd.empty()) cwd = trimmed(opts.DefaultWorkspace);
    if (cwd.empty()) cwd = processWorkingDir();
  }

  const bool interactive_desktop = !opts.StartEntry && !opts.Stateless && !opts.ServerHeadless && !opts.Headless &&
                                   !opts.ChildRun && !hosted && desktop && !session_id.empty() &&
                                   RawParam(raw, "parent_run") == nullptr &&
                                   RawParamString(raw, "surface").value_or("") == "interactive-chat" && !bot_untrusted;

  // Local reference folders of an interactive turn: named in the prompt now, and guarding the
  // file tools once the list is complete. A list that does not decode is refused.
  std::shared_ptr<const tools::LocalKnowledge> local_knowledge;
  if (interactive_desktop) {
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
  }

  // Memory learning, read once the frame is known and local folders have had their say.
  MOLVEK_ASSIGN_OR_RETURN(std::optional<runLearning> learning,
                          setupRunLearning({.raw = &raw,
                                            .stateless = opts.Stateless,
                                            .memory = opts.Memory,
                                            .context = context_setup.get(),
                                            .requestID = opts.RequestID,
                                            .streamer = opts.Streamer}));

  RunEmitFunc emit = opts.Emit;
  if (!emit) emit = [](std::string_view, const kernel::EventValue&) { return base::OkStatus(); };
  // Every emitter of a hosted run sees its events through the run's wrapper.
  if (hosted_run) {
    kernel::EmitFunc wrapped = hosted_run->wrapEmit(
        [emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); },
        [weak = std::weak_ptr<hostedRun>(hosted_run)] {
          if (auto run = weak.lock()) run->cancelRun();
        });
    emit = [wrapped = std::move(wrapped)](std::string_view event, const kernel::EventValue& data) {
      wrapped(event, data);
      return base::OkStatus();
    };
  }

  // URL policy of the tools that reach out.
  const bool allow_private_urls = opts.Stateless && IsTruthyEnv("QUENLO_STATELESS_ALLOW_PRIVATE_URLS");
  const bool enforce_ssrf = opts.Stateless && !allow_private_urls;
  const descriptorToolEnv descriptor_env{
      .Mailbox = opts.Mailbox,
      .Emit = [emit](std::string_view event, const RawJSON& data) { return emit(event, kernel::EventValue::Raw(data)); },
      .HostRPC = !opts.Stateless,
      .EnforceSSRF = enforce_ssrf,
      .HTTPClient = opts.OutboundHTTPClient,
      .Identity = hosted_run && hosted_run->identity,
      .DispatchLookup = hosted_run && hosted_run->identity ? hosted_run->executionLookup() : nullptr};

  // Core tools; core_names are the tools the host tool gate may gate.
  toolList list;
  kernel::UnknownToolFunc unknown_tool;
  std::set<std::string, std::less<>> core_set;
  std::set<std::string, std::less<>> core_names;
  for (const tools::ToolDescriptor& d : wire.Tools) {
    if (std::string name = trimmed(d.Name); !name.empty()) core_names.insert(std::move(name));
  }
  const bool local_desktop = desktop && !opts.Stateless && !hosted && !start_entry;
  // A pinned bot's tools reach its own roots only; other bot runs add the bot's extra roots.
  std::vector<std::string> workspace_roots = pinned.ok ? std::vector<std::string>{} : opts.ExtraWorkspaceRoots;
  for (const std::string& r : extraWorkspaceRoots(bot_rt.get())) workspace_roots.push_back(r);
  const std::vector<std::string> extra_roots =
      opts.Stateless ? std::vector<std::string>{} : tools::FurtherWorkspaceRoots(workspace_roots, cwd);
  if (local_desktop) {
    std::vector<tools::ToolPtr> file_tools = tools::NewLocalFileToolsWithBackup(cwd, cwd, opts.Backups);
    // Every run of a gated process writes through the gate, child and scheduled runs included.
    if (opts.PermissionGate) {
      tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, headlessWorkspace(raw, cwd));
      env.ExtraWorkspaceRoots = extra_roots;
      env.SessionID = session_id;
      env.RequestID = opts.RequestID;
      auto shared_env = std::make_shared<const tools::ExecEnv>(std::move(env));
      for (tools::ToolPtr& t : file_tools) t = std::make_shared<tools::GatedTool>(t, opts.PermissionGate, shared_env);
    }
    if (pinned.ok) file_tools = confinePinnedFileTools(std::move(file_tools), pinned.all());
    for (tools::ToolPtr& t : file_tools) {
      if (interactive_desktop) core_names.insert(t->Spec().Name);
      list.Add(std::move(t));
    }

    list.Add(tools::NewToolSearchTool({}));
    if (!opts.NativeToolExtensions.empty()) {
      tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, cwd);
      env.ExtraWorkspaceRoots = extra_roots;
      env.SessionID = session_id;
      env.RequestID = opts.RequestID;
      env.DataDir = opts.DataDir;
      env.HasFindingsCtx = true;
      env.ChildRun = opts.ChildRun || parent_kind == "sub-agent" || parent_kind == "cron";
      if (pinned.ok) {
        env.FindingsWorkspace = pinned.pinned;
      } else if (bot_mode == "none") {
        env.FindingsWorkspace.clear();
      } else if (auto ws = RawParamString(raw, "workspace"); ws && !base::TrimSpace(*ws).empty()) {
        env.FindingsWorkspace = trimmed(*ws);
      } else if (!trimmed(wire.CWD).empty()) {
        env.FindingsWorkspace = trimmed(wire.CWD);
      }
      env.BotWorkspace = botWorkspaceResolver(opts.BotStore);
      env.BotID = bot_id;
      for (const tools::RegistryExtension& ext : opts.NativeToolExtensions) {
        if (!ext) continue;
        std::vector<tools::ToolPtr> ext_tools = ext(ctx, env, "");
        if (pinned.ok) {
          ext_tools = confinePinnedFileTools(confinePinnedCommandTools(std::move(ext_tools)), pinned.all());
        }
        for (tools::ToolPtr& t : ext_tools) list.Add(std::move(t));
      }
    }
    if (run_entry) {
      std::shared_ptr<registry::Store> store;
      if (opts.Registry) store = opts.Registry->Store().value_or(nullptr);
      MOLVEK_ASSIGN_OR_RETURN(tools::ToolPtr skill_tool, headlessSkillTool(raw, cwd, std::move(store), opts.DataDir));
      if (skill_tool) list.Add(std::move(skill_tool));
    }
    list.SortStable([](const std::string& a, const std::string& b) { return a < b; });

    if (run_entry) {
      auto [only, only_given] = headlessStringList(RawParam(raw, "only_tools"));
      auto [disable, disable_given] = headlessStringList(RawParam(raw, "disable_tools"));
      (void)disable_given;
      std::set<std::string, std::less<>> only_set(only.begin(), only.end());
      std::set<std::string, std::less<>> disable_set(disable.begin(), disable.end());
      list.Filter([&](const std::string& name) {
        return !disable_set.contains(name) && (!only_given || only_set.contains(name));
      });
      for (const std::string& name : list.Names()) core_set.insert(name);
      core_names.insert(core_set.begin(), core_set.end());
      if (tool_timeout) list.Reset(wrapWithToolTimeout(list.Take(), *tool_timeout, opts.LateToolCalls));
    }
  }

  // Hosted core tools: the remote sandbox's and the gateway tools, as the run's lists allow.
  if (hosted_run) {
    for (tools::ToolPtr& t : hostedCoreTools(*hosted_run, principal, session_id, opts.RequestID,
                                             [emit](std::string_view event, const tools::JSONMap& data) {
                                               (void)emit(event, kernel::EventValue::Raw(RawJSON(tools::LegacyJSON(data))));
                                             })) {
      const std::string name = t->Spec().Name;
      if (!hosted_run->allowCore(name)) continue;
      core_set.insert(name);
      list.Add(std::move(t));
    }
  }

  if (context_setup) {
    for (const tools::ToolPtr& t : context_setup->tools) {
      const std::string name = t->Spec().Name;
      if (hosted_run && !hosted_run->allowCore(name)) continue;
      if (hosted_run) core_set.insert(name);
      list.Add(t);
    }
  }

  if (learning && learning->rl && !hosted_run) list.Add(newProposeTool(learning->rl));

  // Request MCP servers are served only through a hosted run.
  if (hasRequestMCP(raw) && !hosted) return std::unexpected(RunError(-2, "params.mcp requires hosted_provider"));
  // Their calls go out only with the execution id the hosted run gave them.
  std::map<std::string, tools::DispatchLookupFunc, std::less<>> mcp_identities;
  if (hosted && hasRequestMCP(raw)) {
    tools::DispatchLookupFunc lookup = [weak = std::weak_ptr<hostedRun>(hosted_run)](std::string_view call_id) {
      auto run = weak.lock();
      return run ? run->parity.ExecutionID(std::string(call_id)) : std::nullopt;
    };
    MOLVEK_ASSIGN_OR_RETURN(auto mcp_tools, buildRequestMCPTools(ctx, RawParam(raw, "mcp")->view(), cwd, lookup, enforce_ssrf));
    for (auto& t : mcp_tools) {
      std::string name = t->Spec().Name;
      if (!hosted_run->allowCore(name)) continue;
      mcp_identities[name] = lookup;
      core_set.insert(name);
      core_names.insert(name);
      list.Add(std::move(t));
    }
  }

  // Declared tools: `tools` may not shadow a built-in file tool without a binding of its own;
  // `extra_tools` always win.
  for (const tools::ToolDescriptor& d : wire.Tools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    const std::string name = trimmed(d.Name);
    if (name.empty() || hosted || run_entry) continue;
    if (start_entry && hostedDropsHostTool(name, raw)) continue;
    core_set.erase(name);
    if (local_desktop && !d.Binding && list.Has(name) &&
        (name == "ls" || name == "edit" || name == "glob" || name == "read" || name == "write")) {
      continue;
    }
    list.Add(buildDescriptorTool(d, descriptor_env));
  }
  for (const tools::ToolDescriptor& d : wire.ExtraTools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    const std::string name = trimmed(d.Name);
    if (name.empty()) continue;
    if ((hosted || headless) && hostedDropsHostTool(name, raw)) continue;
    core_set.erase(name);
    core_names.erase(name);
    list.Add(buildDescriptorTool(d, descriptor_env));
  }

  // What the run's bot declares joins the request's skills and plugins; what it cannot have
  // is told to the model and logged.
  const runManifest skill_manifest = runSkillManifest(wire.Prompt.view(), wire.BotInheritedSkills);
  if (skill_manifest.render) appendPromptSection(system_prompt, formatInheritedSkillManifest(skill_manifest.skills));
  botCapabilityEnv capability_env;
  std::optional<botCapabilityResolution> bot_caps;
  if (bot_rt) {
    capability_env = botCapabilityEnvFor(opts, wire);
    capability_env.Manifest = skill_manifest.skills;
    if (bot_rt->resolvedBot) bot_caps = resolveBotCapabilities(&*bot_rt->resolvedBot, capability_env);
  }

  // Skills and plugin bundles: prompt fragments, then their tools and MCP tools, and hooks.
  MOLVEK_ASSIGN_OR_RETURN(runBundles bundles,
                          assembleRunBundles(ctx, wire,
                                             {.Stateless = opts.Stateless,
                                              .Headless = opts.Headless,
                                              .DataDir = opts.DataDir,
                                              .CWD = cwd,
                                              .MCP = {.Stateless = opts.Stateless,
                                                      .AllowPrivateURLs = allow_private_urls,
                                                      .CWD = cwd,
                                                      .HTTPClient = opts.OutboundHTTPClient},
                                              .DiscoverServerTools = opts.PluginMCPDiscover ? opts.PluginMCPDiscover : mcpPluginServerTools(),
                                              .ToolBuilder = [&descriptor_env](const tools::ToolDescriptor& d) {
                                                return buildDescriptorTool(d, descriptor_env);
                                              },
                                              .Bot = bot_caps ? &*bot_caps : nullptr}));
  if (!bundles.Unpacked.PromptFragments.empty()) {
    appendPromptSectionUntrimmed(system_prompt, base::JoinStrings(bundles.Unpacked.PromptFragments, "\n\n"));
  }
  if (bot_caps) {
    if (std::string notice = bot_caps->promptNotice(); !notice.empty()) {
      appendPromptSection(system_prompt, notice);
      bot_caps->logWarnings(bot_id);
    }
  }
  for (tools::ToolPtr& t : bundles.Unpacked.Tools) list.Add(std::move(t));
  for (tools::ToolPtr& t : bundles.MCPTools) list.Add(std::move(t));

  // The account's cloud connectors, in local interactive runs only.
  cloudConnectorTools connectors;
  if (desktop && !opts.Stateless && !hosted && !headless && !bot_untrusted && !scope.isUntrustedChannel()) {
    connectors = mountCloudConnectorTools(ctx, opts.ResolveCloudConnectorSpecs);
    for (tools::ToolPtr& t : connectors.Tools) list.Add(t);
  }

  // Bot tools and sections: the history tools where the conversation allows them, no
  // workspace tools for a bot bound to none.
  bool bot_memory_writable = false;
  if (bot_rt) {
    std::shared_ptr<bot::SessionHistorySource> history = botHistorySource(opts);
    bot::MemoryGuard guard =
        bot::SessionMemoryGuard(history, wire.SessionsDir, session_id, RawParam(raw, "local_knowledge_dirs") != nullptr);
    bot_memory_writable = guard && guard();
    std::string call_run = trimmed(RawParamString(raw, "run_id").value_or(""));
    if (call_run.empty()) call_run = opts.RequestID;
    for (tools::ToolPtr& t : botRunTools(opts, *bot_rt,
                                         {.wire = &wire,
                                          .provider = &provider_cfg,
                                          .session_id = session_id,
                                          .guard = guard,
                                          .memory_writable = bot_memory_writable,
                                          .host_skills = promptSkillsToInherited(
                                              withoutParentBotSkills(skill_manifest.skills, bot_id)),
                                          .capabilities = botCapabilityResolver(capability_env),
                                          .call_scope = session_id.empty() && call_run.empty()
                                                            ? ""
                                                            : session_id + ":" + call_run})) {
      list.Add(std::move(t));
    }
    if (!bot_untrusted && !scope.isUntrustedChannel()) {
      list.Add(buildBotHistorySearchTool(opts, bot_rt.get(), wire.SessionsDir, session_id));
    }
    if (!bot_untrusted) list.Add(buildBotConversationsTool(opts, bot_rt.get(), wire.SessionsDir, scope));
    const bool feishu = botFeishuApplies(opts, *bot_rt, opts.ChildRun, parent_kind);
    if (feishu) {
      for (tools::ToolPtr& t : botFeishuTools(opts, *bot_rt, session_id, scope.channelChatID)) list.Add(std::move(t));
    }
    if (bot_mode == "none") {
      list.Filter([](const std::string& name) { return !bot::IsWorkspaceRestrictedTool(name); });
      unknown_tool = [next = std::move(unknown_tool)](const base::Context& c,
                                                      const tools::ToolCall& call) -> kernel::UnknownToolAnswer {
        if (bot::IsWorkspaceRestrictedTool(call.Name)) {
          return {.Result = tools::ErrorResult(
                      base::Sprintf("workspace_binding mode=none: tool %q is disabled", call.Name)),
                  .Handled = true};
        }
        if (next) return next(c, call);
        return {};
      };
    }
    appendPromptSection(system_prompt, channelSessionPromptSection(scope, isChannelTurn(raw)));
    if (feishu) appendPromptSection(system_prompt, botFeishuPromptSection(opts, *bot_rt));
    if (bot_rt->caller.IsOwnerInitiated()) {
      std::string owner;
      if (bot_rt->resolvedBot) {
        std::optional<std::string> memory;
        if (opts.BotStore) {
          if (auto m = opts.BotStore->ReadMemory(ctx, bot_rt->resolvedBot->ID)) memory = std::move(m->Content);
        }
        owner = bot::OwnerPromptSection(&*bot_rt->resolvedBot, bot_memory_writable,
                                        memory ? std::optional<std::string_view>(*memory) : std::nullopt);
      } else if (bot_rt->caller.RoleKind == "primary") {
        owner = bot::PrimaryPromptGuidance(nullptr);
      }
      if (!base::TrimSpace(owner).empty()) appendPromptSectionUntrimmed(system_prompt, owner);
    }
    appendPromptSection(system_prompt, botWorkspacePromptSection(bot_rt.get(), cwd));
  }
  if (!opts.Stateless && !hosted && opts.ExternalAgents) {
    appendPromptSection(system_prompt, opts.ExternalAgents->PromptSection());
  }

  // Agent-host tools that the request names.
  const bool sub_agent_parent =
      opts.AgentHost && !child_run && !opts.Stateless && !session_id.empty() && !opts.RequestID.empty() &&
      std::find(wire.NativeTools.begin(), wire.NativeTools.end(), "sub_agent") != wire.NativeTools.end();
  if (sub_agent_parent) {
    list.Add(agenthost::NewSubAgentTool({.Services = opts.AgentHost,
                                         .ParentRequestID = opts.RequestID,
                                         .ParentSessionID = session_id,
                                         .SessionsDir = wire.SessionsDir,
                                         .Provider = provider_cfg,
                                         .Streamer = opts.Streamer,
                                         .Mailbox = opts.Mailbox,
                                         .ChildAssemble = childAssembleFunc(opts),
                                         .ParentAssembly =
                                             [principal](const std::string& session) {
                                               return GetParentAssembly(session, principal);
                                             },
                                         // The child's questions reach the parent's user: the
                                         // broker binds them to the principal of the calling run.
                                         .AskUserQuestion =
                                             [](const std::string& child_session) {
                                               return tools::NewAskUserQuestionTool(
                                                   tools::SharedClarificationBroker(), child_session);
                                             },
                                         .AsyncMode = wire.AsyncSubAgent}));
  }
  const bool asks_user = opts.AgentHost && !child_run && !opts.Stateless && !session_id.empty() &&
                         !opts.RequestID.empty() &&
                         std::find(wire.NativeTools.begin(), wire.NativeTools.end(),
                                   tools::kAskUserQuestionToolName) != wire.NativeTools.end();
  if (asks_user) list.Add(tools::NewAskUserQuestionTool(tools::SharedClarificationBroker(), session_id));
  for (tools::ToolPtr& t : hostForwardedTools(
           opts, {.NativeTools = &wire.NativeTools,
                  .SessionID = session_id,
                  .ChildRun = child_run,
                  .Facts = *emit_facts,
                  .Emit = [emit = descriptor_env.Emit](std::string_view event, const RawJSON& data) {
                    (void)emit(event, data);
                  }})) {
    list.Add(std::move(t));
  }

  // Only and disable lists of every other run; a bot's own lists join the request's.
  std::vector<std::string> only_tools = wire.OnlyTools;
  std::vector<std::string> disable_tools = wire.DisableTools;
  if (bot_rt && !bot_memory_writable) disable_tools.emplace_back("bot__remember");
  if (bot_rt && bot_rt->resolvedBot) {
    const bot::Capabilities& caps = bot_rt->resolvedBot->Capabilities;
    disable_tools.insert(disable_tools.end(), caps.DisableTools.begin(), caps.DisableTools.end());
    if (!caps.OnlyTools.empty()) {
      static constexpr std::string_view kBotToolNames[] = {"bot__list",     "bot__create",       "bot__update",
                                                          "bot__remember", "bot__ask",          "bot__send",
                                                          "history_search", "feishu_list_chats", "feishu_find_people",
                                                          "feishu_send"};
      const std::set<std::string, std::less<>> bot_only(caps.OnlyTools.begin(), caps.OnlyTools.end());
      if (!only_tools.empty()) {
        std::vector<std::string> kept;
        for (const std::string& n : only_tools) {
          if (bot_only.contains(n) || n.starts_with("bot__") || n == "history_search" || n == "feishu_list_chats" ||
              n == "feishu_find_people" || n == "feishu_send") {
            kept.push_back(n);
          }
        }
        only_tools = std::move(kept);
      } else {
        only_tools = caps.OnlyTools;
        only_tools.insert(only_tools.end(), std::begin(kBotToolNames), std::end(kBotToolNames));
      }
    }
  }
  if (!hosted && !headless && (!only_tools.empty() || !disable_tools.empty())) {
    std::set<std::string, std::less<>> only_set(only_tools.begin(), only_tools.end());
    std::set<std::string, std::less<>> disable_set(disable_tools.begin(), disable_tools.end());
    list.Filter([&](const std::string& name) {
      if (disable_set.contains(name)) return false;
      return only_set.empty() || only_set.contains(name) || name == "tool_search";
    });
    unknown_tool = disabledToolHandler(std::move(disable_set), std::move(only_set), std::move(unknown_tool));
  }

  // The untrusted-input policy; a channel conversation keeps away from the bot's others.
  if (bot_untrusted) list.Reset(bot::FilterUntrustedTools(list.Take(), pinned.ok));
  if (scope.isUntrustedChannel()) list.Reset(filterChannelSessionTools(list.Take()));

  if (!opts.Stateless && !opts.ServerHeadless && !hosted && opts.ComputerUsePrompt) {
    appendPromptSection(system_prompt, opts.ComputerUsePrompt());
  }
  appendPromptSection(system_prompt, findingSessionPromptSection(opts, wire.SessionsDir, session_id));
  appendCloudConnectorsSection(system_prompt, list.Names(), connectors.Names);

  // Core tools first, each group by name.
  if (hosted || run_entry) {
    list.SortStable([&](const std::string& a, const std::string& b) {
      const bool ca = core_set.contains(a), cb = core_set.contains(b);
      if (ca != cb) return ca;
      return a < b;
    });
  }
  if (hosted_run) hosted_run->noteTools(list.tools());

  // Host tool gate and the static tool rules; request MCP tools bring their identities.
  std::shared_ptr<tools::HostToolGate> gate_broker;
  if (opts.AgentHost) gate_broker = opts.AgentHost->Gate;
  list.Reset(tools::wrapCoreToolsWithGate(list.Take(), core_names, host_gate, gate_broker, descriptor_env.Emit, mcp_identities, cwd,
                                          !opts.Stateless && !opts.Headless));
  unknown_tool = gateUnknownToolHandler(host_gate, gate_broker, descriptor_env.Emit, std::move(unknown_tool));

  // The order a headless run entry asks for.
  if (run_entry) {
    if (auto [order, given] = headlessStringList(RawParam(raw, "tool_order")); given) {
      std::vector<tools::ToolPtr> ordered = list.Take();
      sortByToolOrder(ordered, order);
      list.Reset(std::move(ordered));
    }
  }
  if (hosted_run && hosted_run->hasToolOrder) {
    std::vector<tools::ToolPtr> ordered = list.Take();
    sortByToolOrder(ordered, hosted_run->toolOrder);
    list.Reset(std::move(ordered));
  }
  // A hosted run gets memory_propose last, outside the order it asked for.
  if (learning && learning->rl && hosted_run) list.Add(newProposeTool(learning->rl));

  // The bot's own skills that neither the manifest nor a bundle shows.
  if (bot_caps) {
    std::vector<PluginSkill> unseen = botSkillsNotAlreadyShown(bot_caps->Skills, skill_manifest.skills, bundles.Bundles);
    if (!unseen.empty()) appendPromptSection(system_prompt, renderBotSkillDisclosure(unseen, toolSetHasRead(list.tools())));
  }

  // Guides of the canvas, findings and board tools the run ended up with.
  appendToolGuides(system_prompt, wire, list.tools(),
                   {.Headless = headless, .Hosted = hosted, .Stateless = opts.Stateless, .ChildRun = opts.ChildRun});

  if (local_knowledge) {
    std::vector<tools::ToolPtr> wrapped = list.Take();
    local_knowledge->Wrap(wrapped);
    list.Reset(std::move(wrapped));
  }
  if (opts.LocalToolPolicy && !opts.Stateless && !hosted) {
    tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, cwd);
    env.ExtraWorkspaceRoots = extra_roots;
    env.SessionID = session_id;
    list.Reset(opts.LocalToolPolicy(env, list.Take()));
  }

  MOLVEK_ASSIGN_OR_RETURN(std::optional<kernel::RunCompaction> run_compaction,
                          assembleRunCompaction(ctx, params, opts, wire, list.tools(), provider_cfg, hosted_history));

  // Recovery identity.
  ActiveRunMeta meta;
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

  // History: the host's, or the step checkpoints of a local run.
  std::shared_ptr<LocalStepHistory> step_history;
  std::optional<hostedHistoryRun> host_history;
  if (hosted_history) {
    MOLVEK_ASSIGN_OR_RETURN(host_history, prepareHostedHistory(ctx, params, wire, opts, emit, run_compaction,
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

  AssembledRun run;
  kernel::RunParams& p = run.Params;
  p.SessionID = session_id;
  p.RequestID = opts.RequestID;
  p.SystemPrompt = std::move(system_prompt);
  p.Messages = std::move(messages);
  p.Provider = std::move(provider_cfg);
  p.Streamer = hostedStreamer(hosted_run.get(), opts.Streamer);
  p.Tools = hosted ? list.Take() : contextToolsFirst(list.Take(), context_setup.get());
  p.UnknownTool = std::move(unknown_tool);
  // The request's gate, inside the bot's, inside the channel conversation's.
  p.Approve = buildChannelSessionApprovalGate(buildBotApprovalGate(buildApprovalGate(wire), bot_rt), scope);
  p.MaxTurns = wire.MaxTurns;
  p.Emit = [emit](std::string_view event, const kernel::EventValue& data) { (void)emit(event, data); };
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
  if (context_setup) {
    // The registrations last until the request ends, however the run got there.
    run.Release = [cleanup = context_setup->cleanup, previous = std::move(run.Release)] {
      cleanup();
      if (previous) previous();
    };
    context_release.setup.reset();
  }
  if (remembered) {
    run.Release = [session_id, previous = std::move(run.Release)] {
      forgetParentChainOrigin(session_id);
      if (previous) previous();
    };
  }
  // The run's stream takes the events asked for its request id until the request ends, on
  // every way out of the handler.
  if (opts.AgentHost && !opts.RequestID.empty()) {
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
  }
  return run;
}

}  // namespace molvek::assembly
