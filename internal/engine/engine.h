// The engine: the one object of a process that builds, owns and closes every manager, keeps the
// method table and the active calls, publishes process events, brokers host calls and
// coordinates agent runs. Every front end (stdio, HTTP, the one-shot commands) reaches
// everything through it.
//
//   auto eng = engine::New({.Version = "1.52.2", .Mode = "local", .DataDir = dir});
//   engine::DispatchOutcome out = eng->Dispatch(ctx, req, &sink);
//   eng->Close(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/auth/manager.h"
#include "internal/connector/manager.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/engine/wiring/tools_auth.h"
#include "internal/extagent/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/task_group.h"
#include "internal/base/version.h"
#include "internal/chat/manager.h"
#include "internal/config/prefs_store.h"
#include "internal/engine/drain.h"
#include "internal/engine/events.h"
#include "internal/engine/wiring/board_wiring.h"
#include "internal/engine/wiring/findings_wiring.h"
#include "internal/engine/hostrpc.h"
#include "internal/engine/wiring/memory_startup.h"
#include "internal/engine/method.h"
#include "internal/permission/runtime.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/config.h"
#include "internal/pythonruntime/runtime.h"
#include "internal/session/images.h"
#include "internal/session/manager.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/tool.h"

namespace molvek::backup {
class Manager;
}
namespace molvek::agenthost {
class Services;
}
namespace molvek::memory {
class Manager;
}
namespace molvek::hooks {
class RunStore;
}
namespace molvek::bot {
class Manager;
}
namespace molvek::registry {
class Manager;
}
namespace molvek::browserbridge {
class Service;
}
namespace molvek::engine {
class ComputerUse;
}
namespace molvek::extagent {
class Manager;
}

namespace molvek::cron {
class Manager;
}  // namespace molvek::cron
namespace molvek::bot {
struct Bot;
struct ChangeEvent;
}  // namespace molvek::bot

namespace molvek::engine {

struct BotChannels;
struct slackSendLedger;

// Modes are the texts "local" and "stateless".
inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeStateless = "stateless";
inline constexpr std::string_view kBuildVersion = base::kBuildVersion;

// What a legacy channel section's move into a bot did: the bot that holds it (empty: none)
// and whether it moved now.
struct LegacyChannelMigration {
  std::string BotID;
  bool Migrated = false;
};

// A native channel send: the sent-message object (when taken without error) and whether a
// native sender took the request; an error is a taken request that failed.
using NativeSendResult = base::Result<std::pair<boost::json::object, bool>>;

// Provider settings found for a run without a user; Found false means none (Config empty).
struct ProviderResolution {
  provider::Config Config;
  bool Found = false;
};

// Public endpoints that the environment's provider falls back to, and the domain that marks
// an Anthropic base URL.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicAPIDomain = "api.anthropic.com";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-5";
inline constexpr std::string_view kOpenAIDefaultModel = "gpt-4o";

// MOLVEK_API_KEY (trimmed; blank: nothing found) with MOLVEK_BASE_URL, MOLVEK_MODEL and
// MOLVEK_API_PROTOCOL, read at every call.
ProviderResolution ResolveEnvProviderConfig();
// Base URL and model trimmed, the protocol normalised, and the protocol's public default for
// an empty base URL or model.
provider::Config ResolveProviderConfig(std::string_view base_url, std::string_view model, std::string_view api_key,
                                       std::string_view raw_protocol);
// A protocol alias to its wire name; without one, what the base URL suggests. A name outside
// the aliases is returned as written.
std::string normalizeEnvAPIProtocol(std::string_view raw_protocol, std::string_view base_url);

// Trimmed and lower-cased: "" or "local" give local, "stateless" stateless; anything else fails
// with "invalid mode %q: expected local or stateless" quoting the raw text.
base::Result<std::string> ParseMode(std::string_view text);
// The data folder of local mode when none is named: .wembra in the user's home.
std::string DefaultConfigDir();
// Judges the local data folder (base::MakePrivateDir) and says on standard error which of its
// folders were open to other users and are 0700 now; the judged folder on success.
base::Result<base::PrivateDir> ClaimPrivateDataDir(std::string_view dir);

// Whether a store may be moved to root: inside one of the known folders (judged on resolved
// paths), no link, and this user's alone. Else "is outside the known data folders" or the text
// of base::CheckOwnEntry.
base::Status CheckStoreRoot(std::string_view root, const std::vector<std::string>& known);

struct Options {
  std::string Version;           // empty: the build's version
  std::string Mode;              // empty: local; anything but exactly "local" gets no local wiring
  std::string DataDir;           // trimmed
  bool Headless = false;         // local mode only
  bool ServerHeadless = false;   // local mode only
  std::string DefaultWorkspace;  // trimmed; non-empty counts as explicit
  std::string ProcessEpoch;      // trimmed; empty: a fresh epoch- id
  bool DisableBoard = false;
  // A read that makes nothing: a data folder not there yet is not made, nor a default
  // workspace; one that exists is judged and held as always.
  bool ReadOnly = false;
  // How long a reliable publisher waits for a subscriber that may be dropped when it stalls;
  // below 1 ns: kStalledSubscriberTimeout.
  std::chrono::nanoseconds StalledSubscriberTimeout{};
  // Called with the final snapshot of every finished chat run; absent unless a front end
  // sets it.
  std::function<void(const chat::RunSnapshot&)> OnChatRunFinished;
  // The browser bridge of local mode; empty: a new one, which serve-http starts.
  std::shared_ptr<browserbridge::Service> BrowserBridge;
  // The external-agent drivers of local mode; empty members: the defaults, which find nothing.
  extagent::Drivers ExternalAgentDrivers;
};

class Engine {
 public:
  explicit Engine(Options options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes with a background context when Close was not called.
  ~Engine();

  // Closes every manager in order; ctx bounds the waits of those that take one. Always
  // succeeds; the engine is not used again afterwards.
  base::Status Close(const base::Context& ctx);

  const std::string& Version() const { return version_; }
  const std::string& Mode() const { return mode_; }
  bool IsLocal() const { return mode_ == kModeLocal; }
  const std::string& DataDir() const { return data_dir_; }
  bool Headless() const { return headless_; }
  bool ServerHeadless() const { return server_headless_; }
  const std::string& DefaultWorkspace() const { return default_workspace_; }
  bool DefaultWorkspaceExplicit() const { return default_workspace_explicit_; }
  std::string ProcessEpoch() const;

  // Absent where the mode did not build them.
  const std::shared_ptr<session::Manager>& SessionManager() const { return session_mgr_; }
  const std::shared_ptr<HostRPCBroker>& HostRPC() const { return host_rpc_; }
  // The tool mailbox of host-executed tools and request-bound host calls; both modes.
  const std::shared_ptr<tools::MailboxBroker>& Mailbox() const { return mailbox_; }
  RunCoordinator* RunCoord() const { return run_coord_.get(); }
  // The agent-host services (sideband questions to the host); both modes.
  const std::shared_ptr<agenthost::Services>& AgentHost() const { return agent_host_; }
  // The run-recovery store; none in stateless mode.
  const std::shared_ptr<recovery::Store>& RecoveryStore() const { return recovery_store_; }
  const std::shared_ptr<chat::Manager>& ChatManager() const { return chat_mgr_; }
  // The workspace checkpoints of local mode.
  const std::shared_ptr<backup::Manager>& Checkpoints() const { return checkpoints_; }
  // The permission runtime of local mode.
  const std::shared_ptr<permission::Runtime>& Policy() const { return policy_; }
  // The account session manager of local mode (none in stateless mode).
  const std::shared_ptr<auth::Manager>& AuthManager() const { return auth_mgr_; }
  // The MCP sign-in manager and the cloud connector client of local mode (none otherwise).
  const std::shared_ptr<mcp::OAuthLoginManager>& MCPOAuthManager() const { return mcp_oauth_mgr_; }
  const std::shared_ptr<connector::Manager>& ConnectorManager() const { return connector_mgr_; }
  // The personal-memory manager of local mode (none in stateless mode).
  const std::shared_ptr<memory::Manager>& MemoryManager() const { return memory_mgr_; }
  // The state of the memory sync ticker (memory_startup.h).
  MemorySyncTicker& memorySyncTicker() { return memory_ticker_; }
  // The capability registry (local mode only).
  const std::shared_ptr<registry::Manager>& RegistryManager() const { return registry_mgr_; }
  // The board store (local mode, unless boards are switched off).
  const std::shared_ptr<board::Store>& BoardStore() const { return board_store_; }
  // The scheduled-job manager (local mode only).
  const std::shared_ptr<cron::Manager>& CronManager() const { return cron_mgr_; }
  // Binds the job manager to core-cron in the data directory unless it is bound already
  // (local mode); its error otherwise.
  base::Status ConfigureDefaultCronDir();
  // The refusal of a request that moves a process-wide store (a local_dir backend's root, an
  // account_store_root) to a folder outside the known data folders (judged on the resolved
  // path), to a symbolic link, or to a folder another user owns or may write; none otherwise.
  std::optional<protocol::Response> RefusedStoreRoot(const protocol::Request& req) const;
  // The refusal of a run (agent.run, agent.start, agent.chat) that names a sessions or images
  // folder the session manager does not know; none otherwise. A run stores into and reads from
  // those folders, so it may name only what every session method may.
  std::optional<protocol::Response> RefusedRunDirs(const protocol::Request& req) const;
  // The folders a store may be moved into: the data folders and the account folders.
  std::vector<std::string> StoreRoots() const;
  // The most recent hook runs (local mode only).
  const std::shared_ptr<hooks::RunStore>& HookRuns() const { return hook_runs_; }
  // The bot store, channel hub, platform pools and their runners (local mode only).
  const std::shared_ptr<BotChannels>& BotChannelWiring() const { return bot_channels_; }
  // The one bot manager (local mode only).
  const std::shared_ptr<bot::Manager>& BotManager() const { return bot_mgr_; }
  // The findings store (local mode only).
  const std::shared_ptr<findings::Store>& FindingsStore() const { return findings_store_; }
  // The browser bridge (local mode only, started or not).
  const std::shared_ptr<browserbridge::Service>& BrowserBridge() const { return browser_bridge_; }
  // The computer-use controller and its tool slot (local mode only).
  const std::shared_ptr<ComputerUse>& ComputerUseService() const { return computer_use_; }
  // The external coding-agent manager (local mode only).
  const std::shared_ptr<extagent::Manager>& ExternalAgents() const { return ext_agents_; }
  // Points the bot stores at the signed-in account's folder; nothing while signed out.
  base::Status ConfigureDefaultBotDir(const base::Context& ctx);
  // Moves the bot stores to an account root (a relative root is ignored); publishes
  // scope_changed to bot observers when the scope changed.
  base::Status configureBotDir(const base::Context& ctx, std::string_view account_root);
  // The tenant of an account root; fails for another account's folder while signed in.
  base::Result<std::string> botDirectoryTenant(std::string_view account_root) const;
  // The bot step of the sign-in change handler: drops the cloud cache and moves the stores.
  void signInChangeBotStep(const auth::ChangeEvent& ev);
  // The job step of the bot observer: a deleted bot's jobs stop firing.
  void cronOnBotDeleted(std::string_view bot_id);
  // --- Bot channel adapters (local mode; nothing elsewhere) ---
  // Start one background connect per bot whose platform settings are enabled and complete,
  // under the current bot directory scope; return at once.
  void StartBotFeishuAdapters(const base::Context& ctx);
  void StartBotSlackAdapters(const base::Context& ctx);
  void StartBotWeComAdapters(const base::Context& ctx);
  void StartBotWhatsAppAdapters(const base::Context& ctx);
  // Move the config.toml channel section of the older layout into a bot once and stamp it.
  base::Result<LegacyChannelMigration> MigrateLegacyFeishuConfig(const base::Context& ctx);
  base::Result<LegacyChannelMigration> MigrateLegacyWeComConfig(const base::Context& ctx);
  base::Result<LegacyChannelMigration> MigrateLegacyWhatsAppConfig(const base::Context& ctx);
  // The process start-up of the bots' adapters: each migration, its line on standard error,
  // then that platform's adapters; Slack last.
  void StartBotChannelAdapters(const base::Context& ctx);
  // The channel step of the bot observer: a deleted bot leaves the pools and the pending
  // confirmations; a new bot directory restarts the adapters that were started.
  void botChannelsOnBotChange(const bot::ChangeEvent& ev);
  // channel_send_message and job delivery through the engine's own adapters, by channel.
  NativeSendResult tryNativeChannelSend(const base::Context& ctx, const boost::json::object& params);
  NativeSendResult tryBotFeishuChannelSend(const base::Context& ctx, const boost::json::object& params);
  NativeSendResult tryBotWeComChannelSend(const base::Context& ctx, const boost::json::object& params);
  NativeSendResult tryBotSlackChannelSend(const base::Context& ctx, const boost::json::object& params);
  NativeSendResult tryBotWhatsAppChannelSend(const base::Context& ctx, const boost::json::object& params);
  // The bound WhatsApp conversation a bot may write to for the requested reference: (channel
  // reference, JID).
  base::Result<std::pair<std::string, std::string>> resolveAuthorizedWhatsAppTarget(const base::Context& ctx,
                                                                                     std::string_view bot_id,
                                                                                     std::string_view requested);

  // An external coding agent's approval question, put to the user through the permission
  // broker under the session's approval policy; denied without a broker. The external-agent
  // manager's approval callback.
  ApprovalDecision handleExtAgentApproval(const base::Context& ctx, const ApprovalRequest& req) const;

  // The HTTP server's sandbox-mode and approval-policy overrides (empty: not given); the
  // settings in effect. An invalid override changes nothing.
  base::Result<permission::Settings> ConfigureServerPolicy(std::string_view sandbox_mode,
                                                           std::string_view approval_policy);
  // The folder of runs that name none: the explicit default workspace, else the engine's own.
  std::string EffectiveDefaultWorkspace() const;
  // The folders runs and imports may work in: the effective default workspace, and the desktop
  // preferences' default workspace and granted folders; trimmed, without blanks or repeats.
  std::vector<std::string> RegisteredWorkspaces() const;
  // The folders this data folder's jobs and bots work in, as their stores keep them.
  std::vector<std::string> StoredWorkFolders() const;
  // Local mode only: the desktop preferences over the data directory; none otherwise.
  config::DesktopPrefsStore* DesktopPrefs() const { return prefs_.get(); }
  // Applies the desktop preferences' sandbox settings to the permission engine (at start-up).
  void SyncDesktopSandboxSettings();

  // --- Method table and dispatch ---
  // Ignores a spec without a name or without a handler; replaces an entry of the same name.
  void Register(MethodSpec spec);
  // Sorted in byte order.
  std::vector<std::string> NativeMethodNames() const;
  bool IsStreamingMethod(std::string_view method) const;
  // The method of that name when it was registered Inline (and neither streaming nor
  // cancellable), found without a lock; null otherwise.
  const MethodSpec* InlineMethod(std::string_view method) const;
  // Never fails: every failure is an error response. sink may be null (events are dropped).
  DispatchOutcome Dispatch(const base::Context& ctx, const protocol::Request& req, StreamSink* sink);
  // Active calls currently running (for tests and diagnostics).
  std::size_t ActiveCallCount() const;

  // --- Process events ---
  EventSubscription SubscribeProcessEvents(int size) { return bus_.Subscribe(size); }
  EventSubscription SubscribeProcessEvents(SubscribeOptions options) { return bus_.Subscribe(std::move(options)); }
  std::size_t ProcessEventSubscriberCount() const { return bus_.SubscriberCount(); }
  void PublishProcessEvent(std::string_view line) { bus_.Publish(line); }
  // Without waiting, to the subscribers of exactly that principal (empty: those without one).
  void PublishProcessEventTo(std::string_view principal, std::string_view line) { bus_.PublishTo(principal, line); }
  base::Status PublishProcessEventReliable(const base::Context& ctx, std::string_view line) {
    return bus_.PublishReliable(ctx, line);
  }
  // The event publisher: an Event line with id null, the name and the value's JSON (HTML-safe),
  // published without waiting. The encoding error when the value cannot be encoded.
  template <class T>
  base::Status PublishEvent(std::string_view event, const T& value) {
    auto data = EncodeEventValue(value);
    if (!data) return base::Unexpected(data.error());
    return PublishEventJSON(event, *data);
  }
  base::Status PublishEventJSON(std::string_view event, const RawJSON& data);
  // As PublishEventJSON, to the subscribers of exactly that principal (empty: those without one).
  base::Status PublishEventJSONTo(std::string_view principal, std::string_view event, const RawJSON& data);
  // As PublishEventJSONTo while this engine lives, for what may outlive it (a command sandbox
  // set process-wide): afterwards it publishes nothing.
  std::function<void(std::string_view principal, std::string_view event, const RawJSON& data)> EventPublisherTo() const;

  // Binds memory's host session into ctx: the caller's principal and, with a sink, a host
  // caller whose calls travel over that sink. The close function (run it before the handler
  // returns) ends the caller's calls; without a sink it does nothing.
  std::pair<base::Context, std::function<void()>> withMemorySession(const base::Context& ctx, StreamSink* sink);

  // --- Background work ---
  // Runs fn with the background context on a task the engine waits for when it closes; false
  // (nothing runs) once Close has begun.
  bool GoBackground(std::function<void(const base::Context&)> fn);

  // --- Runs ---
  // The one run handler of every agent run; built during construction, never null.
  assembly::Handler& RunHandler() const { return *agent_runner_; }

  // Provider settings for runs that start without a user: the environment, then the default
  // provider of the configuration file. Nothing in stateless mode.
  ProviderResolution ResolveDefaultProviderConfig() const;
  ProviderResolution ResolveAutonomousProviderConfigCtx(const base::Context& ctx) const;
  // Adjusts an autonomous run's parameters to the managed policy; without one (the only case
  // so far) they come back unchanged.
  base::Result<RawJSON> scopeAutonomousRun(const base::Context& ctx, const RawJSON& params) const;

  // Without a coordinator: the reason (or "user_restart"), zero counts, no runs.
  DrainResult DrainActiveRuns(const base::Context& ctx, std::string_view reason, std::int64_t grace_ms);
  // The runs going on; with principal, only those it started and those started off HTTP.
  std::vector<ActiveRunInfo> ActiveRuns(std::optional<std::string_view> principal = std::nullopt) const;
  bool IsDraining() const;

 private:
  struct ActiveCall {
    base::CancelFunc cancel;
    bool streaming = false;
    bool cancellable = false;
  };

  void RegisterBuiltins();
  // session.configure also moves the bot stores to the account folder of a local sessions root.
  void registerBotSessionConfigure();
  void RegisterPromptMethods();
  void RegisterTemporalMethods();
  void BuildRunHandler();
  void RegisterRunEntryMethods();
  void RegisterLocalRunEntryMethods();
  void RegisterToolMethods();
  // The built-in and native sandbox tools of local mode, for runs and for tool.execute.
  std::vector<tools::RegistryExtension> LocalToolExtensions() const;
  std::function<bool(std::string_view)> MCPConfigPathCheck() const;
  void RegisterSessionMethods();
  void RegisterPlanState();
  // The chat run manager of local mode, whose runs reach the engine through Dispatch.
  void newChatManager();
  void RegisterPythonRuntimeMethods();
  void RegisterImageMethods();
  // The permission runtime of local mode, created before the run handler and the tool methods.
  void newPermissionRuntime();
  // The external-agent manager of local mode, reachable process-wide for the external_agent
  // tool; its approval questions go to the permission broker once that exists.
  void newExternalAgentManager(extagent::Drivers drivers);
  void wireExternalAgentApprovals();
  void closeExternalAgentManager();
  void RegisterPermissionMethods();
  // The hook and plugin families of local mode.
  void registerCronHooksWeixin();
  // The job manager of local mode: publishes on the bus, follows sign-in changes.
  void newCronManager();
  // Parts of the constructor in local mode.
  void prepareDataFolder(const Options& options);
  void newLocalStores();
  void registerCronMethods();
  // After a successful local_dir session.configure: the job store moves beside the sessions.
  void followSessionConfigure(const protocol::Request& req, const protocol::Response& resp);
  // plugins.run-action, in both modes (stateless: inline and embedded actions only).
  void registerRunAction();
  // A hooks. or plugins. request, its config_path held to the known data folders.
  protocol::Response handleHooksRequest(const base::Context& ctx, const protocol::Request& req) const;
  DispatchOutcome RunMethod(const base::Context& ctx, const MethodSpec& spec, const protocol::Request& req,
                            StreamSink& sink);
  protocol::Response Cancel(const base::Context& ctx, const protocol::Request& req);
  protocol::Response Unknown(const protocol::Request& req);

  std::string version_;
  std::string mode_;
  std::string data_dir_;
  std::unique_ptr<config::DesktopPrefsStore> prefs_;
  bool headless_ = false;
  bool server_headless_ = false;
  std::string default_workspace_;
  bool default_workspace_explicit_ = false;
  std::string process_epoch_;

  std::shared_ptr<tools::MailboxBroker> mailbox_;
  std::shared_ptr<agenthost::Services> agent_host_;
  std::shared_ptr<HostRPCBroker> host_rpc_;
  std::shared_ptr<session::Manager> session_mgr_;
  std::shared_ptr<recovery::Store> recovery_store_;
  std::unique_ptr<RunCoordinator> run_coord_;
  // The managed Python runtime of the process tools and the python-runtime methods (local mode).
  std::shared_ptr<pythonruntime::Runtime> python_runtime_;
  std::shared_ptr<backup::Manager> checkpoints_;
  // The images. methods; its destructor waits for saves and removals still running.
  std::shared_ptr<session::ImageMethods> image_methods_;
  // Gates every local tool call (local mode); none in stateless mode.
  std::shared_ptr<permission::Runtime> policy_;
  // After the coordinator, which it refers to.
  std::unique_ptr<assembly::Handler> agent_runner_;

  mutable std::shared_mutex mu_;  // methods_ and the process epoch
  std::map<std::string, std::shared_ptr<const MethodSpec>, std::less<>> methods_;
  // The Inline methods, read without a lock: a Register that changes them publishes a new
  // table, and the old ones stay (under mu_) until the engine goes, as a reader may hold one.
  struct InlineTable {
    std::vector<std::shared_ptr<const MethodSpec>> specs;
  };
  std::atomic<const InlineTable*> inline_table_{nullptr};
  std::vector<std::unique_ptr<const InlineTable>> inline_tables_;

  mutable std::mutex active_mu_;
  std::map<std::string, std::shared_ptr<ActiveCall>, std::less<>> active_;

  EventBus bus_;
  struct publisherHandle {
    std::mutex mu;
    Engine* engine = nullptr;  // none once the engine goes
  };
  std::shared_ptr<publisherHandle> publisher_ = std::make_shared<publisherHandle>();

  base::Context bg_ctx_;
  base::CancelFunc bg_cancel_;
  std::mutex bg_mu_;
  bool bg_closed_ = false;
  bool closed_ = false;
  base::TaskGroup bg_;  // joined before the members its tasks use go away

  std::function<void(const chat::RunSnapshot&)> on_chat_run_finished_;
  // After the bus and the background tasks, so that its sign-in tasks publish while both live.
  std::shared_ptr<auth::Manager> auth_mgr_;
  std::shared_ptr<mcp::OAuthLoginManager> mcp_oauth_mgr_;
  std::shared_ptr<connector::Manager> connector_mgr_;
  std::function<void()> unsub_signin_;
  std::shared_ptr<memory::Manager> memory_mgr_;
  MemorySyncTicker memory_ticker_;
  std::shared_ptr<registry::Manager> registry_mgr_;
  std::shared_ptr<hooks::RunStore> hook_runs_;
  std::shared_ptr<cron::Manager> cron_mgr_;
  std::shared_ptr<BotChannels> bot_channels_;
  // The process-wide findings store (local mode).
  std::shared_ptr<findings::Store> findings_store_;
  // The process-wide board store (local mode, unless boards are switched off).
  std::shared_ptr<board::Store> board_store_;
  std::shared_ptr<browserbridge::Service> browser_bridge_;
  std::shared_ptr<ComputerUse> computer_use_;
  std::shared_ptr<extagent::Manager> ext_agents_;
  // How the manager reaches back into the engine; cut at Close, as a run may outlive it.
  struct extAgentLink;
  std::shared_ptr<extAgentLink> ext_agents_link_;
  std::shared_ptr<bot::Manager> bot_mgr_;
  std::mutex bot_scope_mu_;  // serialises moves of the bot stores between account scopes
  // Which platforms' adapters were started, and the bot directory scope their connects run
  // in (none yet: the background context); bot_scope_root_ is the account root of the
  // current bot directory.
  std::mutex bot_adapters_mu_;
  bool bot_feishu_started_ = false;
  bool bot_wecom_started_ = false;
  bool bot_whatsapp_started_ = false;
  bool bot_slack_started_ = false;
  std::optional<base::Context> bot_scope_ctx_;
  base::CancelFunc bot_scope_cancel_;
  std::string bot_scope_root_;
  // Sends that carried an idempotency key to Slack, so that a repeat posts once.
  std::shared_ptr<slackSendLedger> slack_sends_;
  // The start of one platform's adapters: the flag, the scope, the listing, one task per bot
  // that connect(bot) gives a connect for.
  void startBotAdapters(const base::Context& ctx, bool Engine::*started, std::string_view platform,
                        const std::function<std::function<std::optional<base::Error>(const base::Context&)>(
                            const bot::Bot&)>& connect_for);
  // The workspaces and grants as the model's reach: let go before anything it reads, after the
  // chat runs that may still start something.
  base::ModelReachSourceHandle reach_source_;
  base::ModelReachSourceHandle reach_store_;
  // Last: destroyed first, so that chat runs still ending find everything they dispatch to.
  std::shared_ptr<chat::Manager> chat_mgr_;
};

std::unique_ptr<Engine> New(Options options);

// The key of an active call: principal, a NUL byte and the request id (the id alone without a
// principal).
std::string ActiveKey(std::string_view principal, std::string_view request_id);

}  // namespace molvek::engine
