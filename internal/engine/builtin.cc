// The built-in methods the engine answers itself, the run handler every agent run goes
// through, and the families it passes to its managers. Registration runs once, in the
// constructor, in a fixed order; a family whose manager does not exist is left out and its
// names are unknown methods.
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/assembly/session_store.h"
#include "internal/backup/handlers.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/cron/manager.h"
#include "internal/config/store.h"
#include "internal/engine/wiring/extagent_wiring.h"
#include "internal/extagent/agent_sandbox.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/engine/methods/browser_methods.h"
#include "internal/engine/methods/checkpoint_methods.h"
#include "internal/engine/methods/clarification_methods.h"
#include "internal/engine/command_sandbox.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/computer_use_wiring.h"
#include "internal/engine/methods/workflow_methods.h"
#include "internal/engine/wiring/finding_sessions.h"
#include "internal/board/tools.h"
#include "internal/findings/tools.h"
#include "internal/bot/manager.h"
#include "internal/engine/methods/hosted_methods.h"
#include "internal/engine/methods/local_exec_methods.h"
#include "internal/engine/methods/mcp_methods.h"
#include "internal/session/storage_migration.h"
#include "internal/engine/methods/memory_methods.h"
#include "internal/memory/host_session.h"
#include "internal/engine/methods/protocol_info_methods.h"
#include "internal/engine/methods/registry_methods.h"
#include "internal/hooks/run_store.h"
#include "internal/modelview/project.h"
#include "internal/modelview/repair.h"
#include "internal/permission/session_decision.h"
#include "internal/prompt/methods.h"
#include "internal/skills/discovery.h"
#include "internal/temporal/resolve.h"
#include "internal/tools/collab/canvas_tool.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/knowledge/enterprise_knowledge.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/handler.h"
#include "internal/tools/collab/plan_state.h"
#include "internal/tools/collab/plan_tools.h"
#include "internal/tools/registry.h"
#include "internal/base/path.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/mcp/client.h"
#include "internal/tools/sandbox/confinement.h"
#include "internal/tools/sandbox/write_layer.h"
#include "internal/tools/toolset/toolset.h"
#include "internal/tools/web/web_fetch.h"
#include "internal/tools/web/web_search.h"
#include "internal/tools/collab/widget_tool.h"

namespace molvek::engine {
namespace {

struct StatusReport {
  std::string runtime;
  std::string core_version;
  std::string mode;
  std::string data_dir;
  std::vector<std::string> transports;
  std::vector<std::string> native_methods;
  // Local mode: why this machine gives sandboxed commands no write layer of their own (they run
  // straight on their folders), empty when it does. Left out in stateless mode.
  std::optional<std::string> write_layer;
};

using ContextHandler = std::function<protocol::Response(const base::Context&, const protocol::Request&)>;

// A handler that never writes to the sink: only its response reaches the caller, also when the
// caller asked for a stream.
HandlerFunc nonStreaming(ContextHandler h) {
  return [h = std::move(h)](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
    return h(ctx, req);
  };
}

}  // namespace
}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::StatusReport> {
  using T = molvek::engine::StatusReport;
  static constexpr std::string_view kName = "engine.StatusReport";
  static constexpr auto kFields =
      std::make_tuple(JsonField("runtime", &T::runtime), JsonField("core_version", &T::core_version),
                      JsonField("mode", &T::mode), JsonField("data_dir", &T::data_dir, kOmitEmpty),
                      JsonField("transports", &T::transports), JsonField("native_methods", &T::native_methods),
                      JsonField("write_layer", &T::write_layer, kOmitEmpty));
};

namespace molvek::engine {

void Engine::RegisterBuiltins() {
  // Core; the model-view methods serve both modes.
  // ping and version never block: the front ends may answer them on their event loops.
  Register({.Name = "ping",
            .Inline = true,
            .Handler = [](const base::Context&, const protocol::Request& req, StreamSink&) {
              // The result never changes: its compact text, not an encoding of it each time.
              protocol::Response resp;
              resp.ID = req.ID;
              resp.Result = base::RawJSON::Compact("\"pong\"");
              return resp;
            }});
  Register({.Name = "version",
            .Inline = true,
            .Handler = [this](const base::Context&, const protocol::Request& req, StreamSink&) {
              return protocol::OKResponse(req.ID, version_);
            }});
  Register({.Name = "core.status", .Handler = [this](const base::Context&, const protocol::Request& req, StreamSink&) {
              StatusReport r{.runtime = "quenlo",
                             .core_version = version_,
                             .mode = mode_,
                             .data_dir = data_dir_,
                             .transports = {"stdio", "http"},
                             .native_methods = NativeMethodNames()};
              if (IsLocal()) r.write_layer = tools::sandbox::WriteLayerUnavailableReason();
              return protocol::OKResponse(req.ID, r);
            }});
  RegisterProtocolInfoMethods(*this);
  RegisterPromptMethods();
  RegisterTemporalMethods();
  for (auto [name, handle] : {std::pair{modelview::kProjectMethod, &modelview::HandleProjectModelView},
                              std::pair{modelview::kRepairMethod, &modelview::HandleRepairModelHistory}}) {
    Register({.Name = std::string(name), .Handler = [handle](const base::Context&, const protocol::Request& req,
                                                             StreamSink&) { return handle(req); }});
  }

  // The run handler exists before any method that starts a run. The agent-host family joins
  // after it.
  BuildRunHandler();
  RegisterRunEntryMethods();
  if (!IsLocal()) memory_mgr_ = RegisterStatelessMemoryMethods(*this);
  if (!IsLocal() && memory_mgr_) RegisterStatelessMCPMethods(*this);
  if (!IsLocal()) registerRunAction();
  // Stateless mode ends here; its MCP tool requests join above this line.
  if (!IsLocal()) return;

  RegisterLocalRunEntryMethods();
  RegisterToolMethods();
  if (session_mgr_) RegisterSessionMethods();
  if (checkpoints_) RegisterCheckpointMethods(*this, checkpoints_);
  // The registry and generated skills, then the memory, workflow, cron, hook and plugin
  // families join here with their managers.
  RegisterWorkflowMethods(*this);
  registerCronHooksWeixin();
}

void Engine::RegisterPromptMethods() {
  for (std::string_view name : prompt::kMethodNames) {
    Register({.Name = std::string(name), .Handler = nonStreaming(prompt::Handle)});
  }
}

void Engine::RegisterTemporalMethods() {
  Register({.Name = "temporal.resolve", .Handler = nonStreaming(temporal::HandleResolve)});
}

void Engine::BuildRunHandler() {
  const bool local = IsLocal();
  assembly::HandlerOptions o;
  o.Stateless = !local;
  o.Headless = headless_;
  o.ServerHeadless = server_headless_;
  if (local) o.ComputerUsePrompt = [this] { return computer_use_ ? computer_use_->PromptSection() : std::string(); };
  o.DefaultWorkspace = [this] { return EffectiveDefaultWorkspace(); };
  o.DataDir = data_dir_;
  o.Mailbox = mailbox_;
  o.AgentHost = agent_host_;
  if (session_mgr_) {
    o.SessionStore = assembly::NewManagerSessionStore(session_mgr_);
    std::shared_ptr<session::Manager> mgr = session_mgr_;
    o.ResolveSessionsDir = [mgr](std::string_view override_dir) { return mgr->ResolveSessionsDir(override_dir); };
  }
  if (local) {
    newPermissionRuntime();
    // What the sandbox's walk read of the run's folders is kept for the next process's commands.
    if (!data_dir_.empty()) tools::KeepCredentialVerdictsIn(base::Join(data_dir_, "file-verdicts"));
    std::weak_ptr<session::Manager> sessions = session_mgr_;
    policy_->Policy->SetProgramFolders(programFolders(session_mgr_, data_dir_), [sessions, data = data_dir_] {
      std::vector<std::string> images{session::DefaultImagesRoot(data)};
      if (auto mgr = sessions.lock()) images.push_back(mgr->ConfiguredImagesDir());
      return images;
    });
    o.PermissionGate = policy_->Gate();
    // The sandbox settings the gate puts on a session's command calls, for what the run starts
    // on its own (hook commands).
    o.CommandPolicy = [engine = policy_->Policy](const std::string& session_id) {
      const permission::Settings s = engine->snapshot(session_id).settings;
      return tools::commandPolicy{std::string(permission::executionProfile(s.SandboxMode)),
                                  {s.SandboxMode, s.NetworkPolicy}};
    };
    wireExternalAgentApprovals();
    o.ExternalAgents = ext_agents_;
    // The default workspace and the folders the desktop preferences grant are workspaces of
    // every local run, as they are for attachments.
    o.ExtraWorkspaceRoots = [this] { return RegisteredWorkspaces(); };
    for (tools::RegistryExtension& ext : LocalToolExtensions()) {
      o.NativeToolExtensions.push_back(tools::GatedExtension(std::move(ext), o.PermissionGate));
    }
    if (checkpoints_) o.Backups = backupResolver(checkpoints_);
    registry_mgr_ = NewRegistryManager(*this);
    o.Registry = registry_mgr_;
    // Events a run publishes go to every subscriber as process events; what cannot be
    // encoded is dropped.
    auto publish = [this](std::string_view event, const kernel::EventValue& data) { (void)PublishEvent(event, data); };
    o.PublishProcessEvent = publish;
    o.OnRunLifecycle = [this](const base::Context& ctx, const assembly::RunLifecycleEvent& ev) {
      onFindingSessionRun(*this, ctx, ev);
    };
    // Hook events are recorded before they are published, so a client that sees one finds it
    // in the hook-run list.
    o.OnRunEvent = [runs = hook_runs_, publish](std::string_view event, const kernel::EventValue& data) {
      if (runs && (event == "hook.started" || event == "hook.completed")) {
        if (auto raw = EncodeEventValue(data)) runs->RecordEventData(raw->view());
      }
      publish(event, data);
    };
  }
  o.RecoveryStore = recovery_store_;
  o.Memory = [this] { return memory_mgr_; };
  o.RunLifecycle = run_coord_.get();
  o.ProcessEpoch = [this] { return ProcessEpoch(); };
  o.GoBackground = [this](std::function<void(const base::Context&)> fn) { return GoBackground(std::move(fn)); };
  if (connector_mgr_) {
    o.ResolveCloudConnectorSpecs = [m = std::weak_ptr(connector_mgr_)](const base::Context& ctx) {
      auto mgr = m.lock();
      return mgr ? mgr->ActiveMCPSpecs(ctx) : std::vector<mcp::ServerSpec>{};
    };
  }
  if (bot_mgr_) {
    o.BotStore = bot_mgr_->Store();
    o.BotChannels = bot_mgr_->Channels();
  }
  // The bot channels come after the handler; a run asks for them when it is assembled.
  o.FeishuPool = [this] { return bot_channels_ ? bot_channels_->FeishuPool : nullptr; };
  o.FeishuPending = [this] { return bot_channels_ ? bot_channels_->FeishuPending : nullptr; };
  agent_runner_ = assembly::NewHandler(std::move(o));
}

// A caller's MCP configuration must lie in this process's data folders, as hook
// configurations must: it names the programs that discovery starts.
ConfigPathCheck Engine::MCPConfigPathCheck() const {
  std::weak_ptr<session::Manager> weak = session_mgr_;
  return [weak](std::string_view path) {
    auto mgr = weak.lock();
    return !mgr || session::PathWithinRoots(std::string(path), mgr->MigrationRoots());
  };
}

tools::sandbox::HiddenFoldersFunc programFolders(const std::shared_ptr<session::Manager>& sessions,
                                                 const std::string& data_dir) {
  std::weak_ptr<session::Manager> weak = sessions;
  return [weak, data = data_dir] {
    std::vector<std::string> out;
    if (!data.empty()) out.push_back(base::IsAbs(data) ? data : base::Abs(data).value_or(data));
    if (auto mgr = weak.lock()) {
      for (std::string& r : mgr->MigrationRoots()) out.push_back(std::move(r));
    }
    return out;
  };
}

tools::HiddenFilesFinder commandHiddenFiles(std::function<std::shared_ptr<const permission::Engine>()> policy) {
  return [policy = std::move(policy)](const tools::processContext& pc) -> base::Result<std::vector<std::string>> {
    const std::shared_ptr<const permission::Engine> engine = policy();
    if (!engine) return std::vector<std::string>{};
    const std::shared_ptr<const tools::askedFiles> found =
        engine->CommandHiddenFiles(pc.workspace.empty() ? pc.cwd : pc.workspace, pc.extraWorkspaceRoots, pc.cwd);
    // Nobody is there to ask for a command the run starts on its own.
    if (!found->whole) {
      return base::Unexpected(base::Error(base::Sprintf(
          "the command was not started: the folders it works in could not all be checked for credentials (%s)",
          found->stopped)));
    }
    std::vector<std::string> hidden = found->files;
    hidden.insert(hidden.end(), found->folders.begin(), found->folders.end());
    return hidden;
  };
}

std::string sandboxSweepDir(const std::string& data_dir) {
  return data_dir.empty() ? std::string() : base::Join(data_dir, "sandbox-sweeps");
}

tools::sandbox::LayerMergeTold commandMergeTold(const Engine& e) {
  return [publish = e.EventPublisherTo()](std::string_view principal, const boost::json::object& data) {
    auto text = base::MarshalJSONValue(boost::json::value(data), {.sort_keys = true});
    if (text) publish(principal, tools::sandbox::kLayerMergeEvent, RawJSON(std::move(*text)));
  };
}

std::vector<tools::RegistryExtension> Engine::LocalToolExtensions() const {
  tools::BuiltinToolsOptions builtin{
      .ServerHeadless = server_headless_, .BoardStore = board_store_, .DisableBoard = board_store_ == nullptr};
  if (auth_mgr_) builtin.AuthProvider = std::make_shared<engineToolsAuthProvider>(auth_mgr_);
  builtin.Providers.NewComputerTool = ComputerToolProvider();
  builtin.Providers.NewExternalAgentTool = ExternalAgentToolProvider();
  builtin.Providers.NewWebFetchTool = tools::NewWebFetchTool;
  builtin.Providers.NewWebSearchTool = tools::NewWebSearchTool;
  builtin.Providers.NewEnterpriseKnowledgeSearchTool = tools::NewEnterpriseKnowledgeSearchTool;
  builtin.Providers.NewEnterpriseKnowledgeReadDocumentTool = tools::NewEnterpriseKnowledgeReadDocumentTool;
  builtin.Providers.NewCanvasTool = tools::NewCanvasTool;
  builtin.Providers.NewShowWidgetTool = tools::NewShowWidgetTool;
  builtin.Providers.NewPlanUpdateTool = tools::NewPlanUpdateTool;
  builtin.Providers.NewPlanShowTool = tools::NewPlanShowTool;
  builtin.Providers.NewFindingsTools = findings::NewFindingsTools;
  builtin.Providers.NewBoardTools = board::NewBoardTools;
  builtin.Providers.IsBoardCapabilityDisabled = board::IsBoardCapabilityDisabled;
  auto command_sandbox = tools::sandbox::NewCommandSandbox(
      programFolders(session_mgr_, data_dir_), sandboxSweepDir(data_dir_),
      checkpoints_ ? backup::KeepOriginalsIn(checkpoints_) : nullptr, true, commandMergeTold(*this));
  std::weak_ptr<const permission::Engine> policy_engine;
  if (policy_) policy_engine = policy_->Policy;
  const tools::HiddenFilesFinder hidden_files = commandHiddenFiles([policy_engine] { return policy_engine.lock(); });
  // An MCP server configured to start in the workspace starts in the same command sandbox, under
  // the narrowest policy a run's command gets: it reads what the model may have written there.
  // It sees the user's npm cache beneath its own, so that `npx -y` runs what the user fetched.
  mcp::SetStdioServerSandbox([command_sandbox, hidden_files](const std::string& dir, const std::string& workspace,
                                                             const std::vector<std::string>& shown)
                                 -> base::Result<std::shared_ptr<const base::Confinement>> {
    std::string profile = tools::sandbox::ActiveSandboxProfile();
    if (profile.empty()) profile = std::string(tools::kProfileLinuxSandbox);  // refused by the sandbox itself
    auto shell = tools::NewRunShellTool({.CWD = dir, .Workspace = workspace},
                                        {.sandbox = command_sandbox, .hiddenFiles = hidden_files});
    MOLVEK_ASSIGN_OR_RETURN(
        std::shared_ptr<const base::Confinement> confinement,
        shell->OwnCommandSandbox({profile, {std::string(tools::kSandboxReadOnly), std::string(tools::kNetworkProxy)}},
                                 shown, "", true));
    return confinement;
  });
  // The external coding agents run in it too, each over its workspace.
  extagent::SetAgentSandbox(
      extagent::CommandAgentSandbox(command_sandbox, hidden_files, tools::sandbox::ActiveSandboxProfile()));
  std::vector<tools::RegistryExtension> out = {
      tools::DefaultBuiltinToolsExtension(std::move(builtin)),
      tools::DefaultSandboxToolsExtension({.ServerHeadless = server_headless_,
                                           .PythonRuntime = python_runtime_,
                                           .Sandbox = command_sandbox,
                                           .HiddenFiles = hidden_files,
                                           .Extra = {MCPToolExtension(MCPOAuthSource(*this), MCPConfigPathCheck(), config::DefaultConfigPath(data_dir_), data_dir_)},
                                           .Providers = BrowserSandboxProviders()})};
  // The scheduled-job tools come before the bot tools.
  if (cron_mgr_) out.push_back(cron_mgr_->ToolsExtension());
  if (bot_mgr_) out.push_back(bot_mgr_->ToolsExtension());
  return out;
}

void Engine::RegisterRunEntryMethods() {
  Register({.Name = "agent.run",
            .Streaming = true,
            .Cancellable = true,
            .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
              if (headless_) {
                if (std::string msg = assembly::HeadlessAgentRunParamsError(req.Params); !msg.empty()) {
                  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(msg));
                }
              }
              if (IsLocal()) {
                if (auto refused = RefusedRunDirs(req)) return std::move(*refused);
                // Its memory change confirmations belong to the caller, as its permission questions do.
                return agent_runner_->HandleAgentRun(
                    memory::WithRunPrincipal(ctx, CallbackScopeFrom(ctx).Principal), req, &sink);
              }
              // A stateless run reaches the caller's memory host through its own stream.
              auto [run_ctx, close] = withMemorySession(ctx, &sink);
              base::ScopeExit closer([&close] { close(); });
              return agent_runner_->HandleAgentRun(run_ctx, req, &sink);
            }});
  std::weak_ptr<tools::MailboxBroker> mailbox = mailbox_;
  Register({.Name = "hosted.tool_result",
            .Handler = nonStreaming([mailbox](const base::Context& ctx, const protocol::Request& req) {
              auto m = mailbox.lock();
              if (!m) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "mailbox broker unavailable");
              return m->HandleHostedToolResult(ctx, req);
            })});
  RegisterExecWorldMethods(*this);
  RegisterAgentHostMethods(*this);
}

std::optional<protocol::Response> Engine::RefusedRunDirs(const protocol::Request& req) const {
  if (!session_mgr_) return std::nullopt;
  if (auto st = session_mgr_->CheckClientDirs(req.Params); !st) {
    return session::ToResponse(req.ID, base::Unexpected(st.error()));
  }
  return std::nullopt;
}

void Engine::RegisterLocalRunEntryMethods() {
  Register({.Name = "agent.start",
            .Streaming = true,
            .Cancellable = true,
            .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
              if (auto refused = RefusedRunDirs(req)) return std::move(*refused);
              return agent_runner_->HandleAgentStart(ctx, req, &sink);
            }});
  Register({.Name = "agent.chat",
            .Streaming = true,
            .Cancellable = true,
            .OutcomeHandler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
              if (auto refused = RefusedRunDirs(req)) return DispatchOutcome{.Response = std::move(*refused)};
              assembly::Handler::ChatAnswer a = agent_runner_->HandleAgentChat(ctx, req, &sink);
              return DispatchOutcome{.Response = std::move(a.Response), .NoTerminalResponse = a.Suppress};
            }});
}

void Engine::RegisterToolMethods() {
  // Separate from the runs' extensions: tool.list and tool.execute run outside any run. The
  // sandbox tools stand where the sandbox-domain family adds them; the MCP tools join with
  // their subsystem. The handler gates the one tool a call picks.
  auto handler = tools::NewHandler();
  handler->WithFileTools(tools::NewLocalFileToolsWithBackup);
  if (checkpoints_) handler->WithBackup(backupResolver(checkpoints_));
  for (tools::RegistryExtension& ext : LocalToolExtensions()) handler->WithExtension(std::move(ext));
  if (policy_) handler->WithGate(policy_->Gate());
  handler->WithExtraWorkspaceRoots([this] { return RegisteredWorkspaces(); });
  // The sandbox-domain family: permissions, the Python runtime, OCR and the browser clean-up
  // (MCP joins with its subsystem).
  RegisterPermissionMethods();
  RegisterPythonRuntimeMethods();
  RegisterLocalExecutionMethods(*this);
  SetMCPUserAgent(version_);
  RegisterMCPMethods(*this, MCPOAuthSource(*this), MCPConfigPathCheck(), config::DefaultConfigPath(data_dir_));
  RegisterBrowserMethods(*this);
  for (tools::ToolMethod& m : tools::ToolHandlerMethods(handler)) {
    Register({.Name = std::string(m.Name),
              .Streaming = m.Streaming,
              .Cancellable = m.Cancellable,
              .Handler = nonStreaming(std::move(m.Handle))});
  }
  RegisterClarificationMethods(*this);
  RegisterImageMethods();
  auto skills_handler = std::make_shared<const skills::Handler>(data_dir_);
  Register({.Name = "skills.discover",
            .Handler = nonStreaming([skills_handler](const base::Context& ctx, const protocol::Request& req) {
              return skills_handler->HandleDiscover(ctx, req);
            })});
  Register({.Name = "skills.get",
            .Handler = nonStreaming([skills_handler](const base::Context& ctx, const protocol::Request& req) {
              return skills_handler->HandleGet(ctx, req);
            })});
}

void Engine::RegisterSessionMethods() {
  // session.configure points the bot and job stores at the account folder once those stores
  // exist.
  for (const session::Manager::MethodEntry& m : session::Manager::Methods()) {
    auto handler = m.handler;
    // session.configure is where the folders are chosen; every other method may only name
    // folders the manager knows.
    const bool check_dirs = m.name != "session.configure";
    std::weak_ptr<session::Manager> weak = session_mgr_;
    Register({.Name = std::string(m.name),
              .Cancellable = m.cancellable,
              .Handler = [this, weak, handler, check_dirs](const base::Context& ctx, const protocol::Request& req,
                                                           StreamSink&) {
                auto mgr = weak.lock();
                if (!mgr) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "session manager unavailable");
                if (check_dirs) {
                  if (auto st = mgr->CheckClientDirs(req.Params); !st) {
                    return session::ToResponse(req.ID, base::Unexpected(st.error()));
                  }
                } else if (auto refused = RefusedStoreRoot(req)) {
                  return *refused;
                }
                protocol::Response resp = session::ToResponse(req.ID, ((*mgr).*handler)(ctx, req.Params));
                if (!check_dirs) followSessionConfigure(req, resp);
                return resp;
              }});
    if (m.name == "session.load") RegisterPlanState();
  }
}

void Engine::RegisterPlanState() {
  std::weak_ptr<session::Manager> weak = session_mgr_;
  Register({.Name = "plan.state",
            .Handler = nonStreaming([weak](const base::Context& ctx, const protocol::Request& req) {
              auto mgr = weak.lock();
              if (!mgr) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "session manager unavailable");
              return tools::HandlePlanState(
                  ctx, req,
                  [&mgr](const base::Context& c, const base::RawJSON& params,
                         std::string_view id) -> base::Result<std::vector<base::RawJSON>> {
                    // Like the session methods, it reads only from folders the manager knows.
                    if (auto st = mgr->CheckClientDirs(params); !st) return base::Unexpected(st.error());
                    return mgr->LoadHistory(c, params, id);
                  });
            })});
}

}  // namespace molvek::engine
