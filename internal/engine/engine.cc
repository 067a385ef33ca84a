/*
 * Builds the process's engine, routes requests to their methods and takes everything down again in
 * a fixed order. The constructor claims the data folder, creates the stores and managers, and then
 * registers the methods that use them; in stateless mode most of this is skipped and the pointers
 * stay null. Dispatch first handles cancellations and answers to questions the engine asked, then
 * looks the method up and runs it through RunMethod, which records cancellable calls so that
 * Cancel can find them. Separate mutexes guard the method table, the active calls and the
 * background work. Provider settings come from the environment first and from the configuration
 * file after it.
 */
#include "internal/engine/engine.h"
#include "internal/board/tools.h"
#include "internal/engine/wiring/memory_startup.h"
#include "internal/engine/wiring/signin_change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>
#include <tuple>

#include "internal/agenthost/services.h"
#include "internal/backup/handlers.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/browserbridge/service.h"
#include "internal/config/store.h"
#include "internal/bot/manager.h"
#include "internal/cron/manager.h"
#include "internal/cron/methods.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/engine/wiring/browser_bridge_wiring.h"
#include "internal/engine/wiring/bot_manager_wiring.h"
#include "internal/engine/wiring/computer_use_wiring.h"
#include "internal/engine/wiring/cron_runner.h"
#include "internal/engine/methods/memory_methods.h"
#include "internal/engine/wiring/native_send.h"
#include "internal/engine/methods/registry_methods.h"
#include "internal/engine/methods/generated_skill_methods.h"
#include "internal/engine/methods/subagent_methods.h"
#include "internal/hooks/run_store.h"
#include "internal/base/own_files.h"
#include "internal/logging/writer.h"
#include "internal/mcp/held_connections.h"
#include "internal/memory/manager.h"
#include "internal/registry/manager.h"
#include "internal/provider/driver.h"
#include "internal/tools/collab/conversation_search.h"

namespace molvek::engine {
namespace {

// Drops every event of a call dispatched without a sink.
class DiscardSink final : public StreamSink {
 public:
  // Reports success, so a handler that streams carries on as if somebody were listening.
  base::Status SendEvent(std::string_view, const RawJSON&) override { return {}; }
  base::Status SendRawEventLine(std::string_view) override { return {}; }
};

// What both cancel methods take: the id of the request to stop.
struct CancelParams {
  std::string target_id;
};

struct ToolUpdateAck {
  bool ok = true;
};

// The folder that holds the default configuration file: .wembra in the home folder.
void Warn(std::string_view line) { (void)logging::ProcessStderr()->Write(line); }

// An unset variable and an empty one look the same to callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Removes all slashes at the end, so "/v1/messages//" still ends with "/messages" when the
// protocol is guessed. The result is a view into the argument and lives no longer than it.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace
}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::CancelParams> {
  using T = molvek::engine::CancelParams;
  static constexpr std::string_view kName = "engine.cancelParams";
  static constexpr auto kFields = std::make_tuple(JsonField("target_id", &T::target_id));
};

template <>
struct molvek::base::JsonFields<molvek::engine::ToolUpdateAck> {
  using T = molvek::engine::ToolUpdateAck;
  static constexpr std::string_view kName = "engine.toolUpdateAck";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::ok));
};

namespace molvek::engine {

// Two principals may use the same request id, so the key holds both. The zero byte between them
// keeps "a" with "bc" apart from "ab" with "c". Without a principal the key is the bare request
// id.
std::string ActiveKey(std::string_view principal, std::string_view request_id) {
  if (principal.empty()) return std::string(request_id);
  std::string key;
  key.reserve(principal.size() + 1 + request_id.size());
  key.append(principal);
  key.push_back('\0');
  key.append(request_id);
  return key;
}

// Case and surrounding blanks don't matter, so " Local " gives "local", and blank text means local
// too. The error quotes the text as it was given.
base::Result<std::string> ParseMode(std::string_view text) {
  const std::string mode = base::ToLower(base::TrimSpace(text));
  if (mode.empty() || mode == kModeLocal) return std::string(kModeLocal);
  if (mode == kModeStateless) return std::string(kModeStateless);
  return base::Unexpected(base::Errorf("invalid mode %q: expected local or stateless", text));
}

// When the home folder can't be found, the name is joined to an empty path instead of failing.
std::string DefaultConfigDir() {
  auto home = base::HomeDir();
  return base::Join(home ? *home : std::string(), ".wembra");
}

// Tells the user on standard error about each folder whose mode had to be narrowed. The returned
// value carries the opened folder, which the caller can hand on to be held.
base::Result<base::PrivateDir> ClaimPrivateDataDir(std::string_view dir) {
  MOLVEK_ASSIGN_OR_RETURN(base::PrivateDir claimed, base::MakePrivateDir(dir));
  if (claimed.tightened) {
    Warn(base::Sprintf("[quenlo] data folder %s was open to other users: its mode is now 0700\n", dir));
  }
  for (const std::string& store : claimed.stores_tightened) {
    Warn(base::Sprintf("[quenlo] store folder %s was open to other users: its mode is now 0700\n", store));
  }
  return claimed;
}

std::unique_ptr<Engine> New(Options options) { return std::make_unique<Engine>(std::move(options)); }

// The data folder claimed for this user and held, and the default workspace made.
void Engine::prepareDataFolder(const Options& options) {
  // The data folder holds sessions, memory, jobs and credentials: this user's alone.
  const std::string data = data_dir_.empty() ? DefaultConfigDir() : data_dir_;
  struct stat st{};
  // Looks at the path itself without following a link, so a link to a missing target counts as
  // present. Failures other than "not found" don't count as absence either and go on to the claim
  // below.
  const bool make_nothing = options.ReadOnly && ::lstat(data.c_str(), &st) != 0 && errno == ENOENT;
  if (make_nothing) {
    // Nothing to read in it: every store answers from the folder's absence.
  } else if (base::IsHeldDataFolder(data)) {
    // Claimed by the command line already: judged then and held since, not judged again by
    // a path that could lead elsewhere by now.
  } else if (auto claimed = ClaimPrivateDataDir(data); !claimed) {
    // A folder that can't be claimed gives a warning and is not held, but the engine still starts.
    Warn(base::Sprintf("[quenlo] data folder warning (%s): %v\n", data, claimed.error()));
  } else {
    // Made or judged here: held from now on, every store opening beneath it.
    base::HoldDataFolder(data, std::move(claimed->dir));
  }
  // A headless server with no workspace given gets one inside the data folder. The constructor has
  // already noted whether the workspace was explicit, so this default isn't taken for the user's
  // choice.
  if (default_workspace_.empty() && server_headless_) {
    default_workspace_ = base::Join(data_dir_.empty() ? DefaultConfigDir() : data_dir_, "workspace");
  }
  // A read-only engine keeps the path but doesn't create the folder.
  if (!default_workspace_.empty() && !options.ReadOnly) {
    if (auto st = base::MkdirAll(default_workspace_, 0755); !st) {
      Warn(base::Sprintf("[quenlo] default workspace mkdir warning (%s): %v\n", default_workspace_, st.error()));
    }
  }
}

// The stores and managers of local mode that the methods registered next reach.
void Engine::newLocalStores() {
  // The broker comes first because the session manager below takes it as its way to call the host.
  host_rpc_ = NewReliableHostRPCBroker([this](const base::Context& ctx, std::string_view principal,
                                              std::string_view line) {
    return bus_.PublishReliableTo(ctx, principal, line);
  });
  session_mgr_ = session::NewManager({.DataDir = data_dir_,
                                      .HostCaller = host_rpc_,
                                      .TokenizeSearchQuery = [](std::string_view query) {
                                        // No tokens is written as null, as for a blank query.
                                        auto tokens = tools::TokenizeConversationSearchQuery(query);
                                        return tokens.empty() ? std::nullopt : std::optional(std::move(tokens));
                                      }});
  session_mgr_->SweepStaleTempFiles();
  (void)config::SweepStaleTempFiles(data_dir_);
  // The coordinator needs the recovery store for its marks, so the store is made one step before
  // it.
  recovery_store_ = recovery::NewStore();
  run_coord_ = std::make_unique<RunCoordinator>(NewRecoveryStatusMarker(recovery_store_));
  checkpoints_ = std::make_shared<backup::Manager>();
  python_runtime_ = pythonruntime::New();
  prefs_ = config::NewDesktopPrefsStore(data_dir_);
  hook_runs_ = std::make_shared<hooks::RunStore>(50);
  // The account manager has to exist before the login manager, the connector manager and the
  // sign-in handler below, which are all built on it.
  auth_mgr_ = auth::NewManager({.DataDir = data_dir_,
                                .AppVersion = version_,
                                .PublishEvent = [this](std::string_view event, const RawJSON& data) {
                                  return PublishEventJSON(event, data);
                                }});
  mcp_oauth_mgr_ = std::make_shared<mcp::OAuthLoginManager>(
      NewAccountCredentialStore(auth_mgr_),
      [this](std::string_view event, const RawJSON& data) { return PublishEventJSON(event, data); });
  connector_mgr_ = connector::NewManager({.AuthManager = auth_mgr_});
  // The handler captures this engine, so the function returned here must be called before the
  // engine goes away; Close does that. The login manager is held weakly, so the subscription
  // doesn't keep it alive.
  unsub_signin_ = auth_mgr_->OnChange(NewSignInChangeHandler(
      {.CancelMCPLogins = [m = std::weak_ptr(mcp_oauth_mgr_)] { mcp::CancelLogins(m.lock().get(), "", ""); },
       .Bots = [this](const auth::ChangeEvent& ev) { signInChangeBotStep(ev); },
       .Memory = [this](const auth::ChangeEvent& ev) {
         memorySignInChanged(*this, ev.session.has_value(), ev.personal_memory_scope_id);
       }}));
  newCronManager();
  bot_mgr_ = newBotManager(*this);
  // The check is set after both managers exist, and skipped when there is no job manager.
  if (cron_mgr_) cron_mgr_->SetOwnerCheck(runIsOwnerInitiated);
}

// The order of the steps is the contract here: data folder, brokers and services, stores, methods,
// then the parts that install themselves on the finished engine. Moving a step up can hand a null
// manager to something that keeps it.
Engine::Engine(Options options) {
  // From here on the publishers given out by EventPublisherTo reach this engine; the destructor
  // clears the pointer again.
  publisher_->engine = this;
  // Servers' listing connections wait for their tool calls only while an engine lives; Close
  // gives this back.
  mcp::KeepHeldConnections();
  version_ = options.Version.empty() ? std::string(kBuildVersion) : options.Version;
  mode_ = options.Mode.empty() ? std::string(kModeLocal) : options.Mode;
  // Both headless flags below are ignored outside local mode.
  const bool local = mode_ == kModeLocal;
  process_epoch_ = std::string(base::TrimSpace(options.ProcessEpoch));
  // A caller may fix the epoch; a blank one gets a generated id, so the value isn't empty.
  if (process_epoch_.empty()) process_epoch_ = base::NewID("epoch", 16);
  data_dir_ = std::string(base::TrimSpace(options.DataDir));
  headless_ = options.Headless && local;
  server_headless_ = options.ServerHeadless && local;
  default_workspace_ = std::string(base::TrimSpace(options.DefaultWorkspace));
  // Has to be read before prepareDataFolder, which may fill in a default workspace.
  default_workspace_explicit_ = !default_workspace_.empty();
  if (local) prepareDataFolder(options);

  mailbox_ = tools::NewMailboxBroker();
  mailbox_->SetKeepBlockedOutcome(headless_);
  // Sideband questions without a run binding go out as process events.
  agent_host_ = agenthost::NewServices(
      [this](std::string_view event, const RawJSON& data) { return PublishEventJSON(event, data); });
  if (headless_) agent_host_->Gate->SetLegacyRespond(true);
  // The parent context of all background work; cancelling it in Close asks that work to end.
  std::tie(bg_ctx_, bg_cancel_) = base::WithCancel(base::Background());
  bus_.SetStallTimeout(options.StalledSubscriberTimeout);

  if (local) newLocalStores();
  if (local && !options.DisableBoard) {
    // The workspace is passed as a function rather than a value, so a later change of the
    // effective default is seen. Without a bot manager both bot lookups are null.
    board_store_ = newBoardStore(
        data_dir_.empty() ? DefaultConfigDir() : data_dir_, session_mgr_, [this] { return EffectiveDefaultWorkspace(); },
        [this](std::string_view event, const std::string& json) { (void)PublishEventJSON(event, RawJSON(json)); },
        bot_mgr_ ? pinnedWorkspaceLookup(bot_mgr_) : nullptr, bot_mgr_ ? botForSessionLookup(bot_mgr_) : nullptr);
  }
  // The drivers are moved out of the options, so they must not be read from there afterwards.
  if (local) newExternalAgentManager(std::move(options.ExternalAgentDrivers));
  RegisterBuiltins();
  if (local) registerBotSessionConfigure();
  if (local) memory_mgr_ = RegisterMemoryMethods(*this);
  // The registry manager is kept first because the generated skill methods on the next line take
  // it as an argument.
  if (local) registry_mgr_ = RegisterRegistryMethods(*this);
  if (local) RegisterGeneratedSkillMethods(*this, registry_mgr_);
  if (local) {
    FindingBotLookups bots;
    // Without a bot manager the lookups stay empty, and the findings store gets them like that.
    if (bot_mgr_) {
      bots.Workspaces = std::make_shared<findings::BotWorkspaceResolverFunc>(pinnedWorkspaceLookup(bot_mgr_));
      bots.SessionKind = botSessionKindLookup(bot_mgr_);
    }
    findings_store_ = newFindingsStore(data_dir_.empty() ? DefaultConfigDir() : data_dir_, session_mgr_, std::move(bots),
                                       [this] { return EffectiveDefaultWorkspace(); });
  }
  if (local) SyncDesktopSandboxSettings();
  on_chat_run_finished_ = std::move(options.OnChatRunFinished);
  if (local) newChatManager();
  if (local) installSubAgentRunner(*this);
  if (local) bot_channels_ = newBotChannels(*this);
  // The native send is installed just when there is a channel hub; otherwise the services keep
  // what they had.
  if (local && bot_channels_ && bot_channels_->Hub) {
    slack_sends_ = std::make_shared<slackSendLedger>();
    agent_host_->NativeChannelSend = [this](const base::Context& ctx, const boost::json::object& input) {
      // The tool speaks for its run's session: a bot the model names itself is not taken.
      boost::json::object params = input;
      params.erase("bot_id");
      return tryNativeChannelSend(ctx, params);
    };
  }
  if (local) installCronRunner(*this);
  if (local) browser_bridge_ = installBrowserBridge(std::move(options.BrowserBridge));
  if (local) computer_use_ = installComputerUse(*this);
  // Every workspace and grant is the model's to write: no host start and no program lookup takes
  // a program, script or folder from one.
  if (local) reach_source_ = base::AddModelReachSource([this] { return RegisteredWorkspaces(); });
  // And every folder a stored session, job, bot or sub-agent of this data folder worked or wrote
  // in, from the first judgement of this process on: yesterday's workspace is the model's still.
  if (local && !data_dir_.empty()) {
    // The folders are given as a function, so they are read from the job and bot stores when asked
    // for rather than copied here. The ledger file lies inside the data folder, which is why an
    // engine without a named data folder skips this step.
    reach_store_ = base::AddModelReachStore(
        {.ledger = base::Join(data_dir_, "model-reach"), .load = [this] { return StoredWorkFolders(); }});
    base::SetModelReachLog([](std::string_view line) {
      logging::Default().Warn("model_reach.changed", "component", "engine", "change", std::string(line));
    });
  }
  // Published near the end of the constructor, so code that reaches the services through the
  // global pointer finds the native send already set.
  agenthost::SetGlobal(agent_host_);
}

// Publishers handed out earlier can outlive the engine. Taking their mutex waits for a publish in
// progress, and clearing the pointer turns later ones into no-ops.
Engine::~Engine() {
  (void)Close(base::Background());
  std::lock_guard lock(publisher_->mu);
  publisher_->engine = nullptr;
}

// Collects the workspaces of stored jobs and then of bots, in the order met. Blank paths are
// dropped and repeats skipped after trimming, so "/w", " /w " and "" give one entry. A store that
// fails to list adds nothing and doesn't stop the other one.
std::vector<std::string> Engine::StoredWorkFolders() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view f) {
    std::string folder(base::TrimSpace(f));
    if (!folder.empty() && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  };
  if (cron_mgr_) {
    if (auto jobs = cron_mgr_->ListJobs(base::Background())) {
      for (const cron::Job& j : *jobs) add(j.Workspace.value_or(""));
    }
  }
  if (bot_mgr_ && bot_mgr_->Store()) {
    if (auto bots = bot_mgr_->Store()->List(base::Background())) {
      for (const bot::Bot& b : *bots) {
        add(b.WorkspaceBinding.Path);
        for (const std::string& p : b.WorkspaceBinding.ExtraPaths) add(p);
      }
    }
  }
  return out;
}

std::string Engine::ProcessEpoch() const {
  std::shared_lock lock(mu_);
  return process_epoch_;
}

// The first call does the work and later ones return at once, even if the first is still busy. The
// order below follows who uses whom: work in progress ends before the brokers and managers it
// might still call.
base::Status Engine::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(bg_mu_);
    if (closed_) return {};
    closed_ = true;
    // Set under the same lock that GoBackground takes, so tasks offered from now on are refused.
    bg_closed_ = true;
  }
  // Children first: each ends as interrupted rather than as whatever its cancelled run says.
  if (agent_host_->SubAgentRegistry) agent_host_->SubAgentRegistry->CancelAll();
  bg_.Close();
  // Cancelling comes before waiting: a task that sleeps until its context ends would otherwise
  // hold up the wait.
  bg_cancel_();
  bg_.Wait();
  // Chat runs first: a run whose agent.run call was cancelled before the run itself would
  // end as failed instead of aborted.
  if (chat_mgr_) chat_mgr_->Close();
  {
    std::lock_guard lock(active_mu_);
    // The calls are asked to stop but not waited for. Each entry leaves the map when its handler
    // returns, through the release step in RunMethod.
    for (auto& [key, call] : active_) call->cancel();
  }
  agenthost::SetGlobal(nullptr);
  closeExternalAgentManager();
  // Clears the global board store only if it is this engine's, so another engine's store stays in
  // place.
  board::ClearGlobalBoardStoreIf(board_store_);
  mailbox_->Close();
  // Null in stateless mode, as are the other managers tested below.
  if (host_rpc_) host_rpc_->Close();
  // After the broker: a writeback to a host-held job store then fails at once instead of
  // waiting for a host that is going away.
  if (cron_mgr_) cron_mgr_->Close();
  // After the broker: a pending change notice then ends at once instead of at its time limit.
  if (registry_mgr_) registry_mgr_->Close();
  if (python_runtime_) python_runtime_->Close();
  // Ends the sign-in subscription before the managers its handler reaches are closed.
  if (unsub_signin_) unsub_signin_();
  mcp::CancelLogins(mcp_oauth_mgr_.get(), "", "");
  // After the runs: a call that still has a held connection is ended, and each is closed.
  mcp::ReleaseHeldConnections();
  connector::CloseManager(connector_mgr_.get());
  if (auth_mgr_) auth_mgr_->Close();
  memory::Manager::Close(memory_mgr_.get());
  if (session_mgr_) session_mgr_->tracker().Close(ctx);
  if (bot_channels_) bot_channels_->Close(ctx);
  if (computer_use_) computer_use_->Close();
  closeBrowserBridge(browser_bridge_);
  return {};
}

// Returns false when the task won't run: no function, or the engine is closing. The task gets the
// engine's background context and should watch it, because Close waits for tasks that have
// started.
bool Engine::GoBackground(std::function<void(const base::Context&)> fn) {
  if (!fn) return false;
  base::Context ctx;
  {
    std::lock_guard lock(bg_mu_);
    if (bg_closed_) return false;
    ctx = bg_ctx_;
  }
  // The lock is released by now, so Close may get in between; the group itself then has the last
  // word on whether the task starts.
  return bg_.Go([fn = std::move(fn), ctx] { fn(ctx); });
}

// Wraps the data in an event line without a request id and puts it on the bus for the process's
// subscribers. Empty data is written as null to keep the line valid JSON.
base::Status Engine::PublishEventJSON(std::string_view event, const RawJSON& data) {
  auto line = protocol::MarshalEventLine(std::nullopt, event, data.empty() ? RawJSON("null") : data);
  if (!line) return base::Unexpected(line.error());
  bus_.Publish(*line);
  return {};
}

// The returned function holds the shared handle rather than the engine, so it may be kept and
// called after the engine is gone. It publishes with the handle's mutex locked, which keeps the
// engine alive for the length of the call.
std::function<void(std::string_view, std::string_view, const RawJSON&)> Engine::EventPublisherTo() const {
  return [handle = publisher_](std::string_view principal, std::string_view event, const RawJSON& data) {
    std::lock_guard lock(handle->mu);
    if (handle->engine != nullptr) (void)handle->engine->PublishEventJSONTo(principal, event, data);
  };
}

// Same line as PublishEventJSON, but delivered under the given principal instead of to the bus at
// large.
base::Status Engine::PublishEventJSONTo(std::string_view principal, std::string_view event, const RawJSON& data) {
  auto line = protocol::MarshalEventLine(std::nullopt, event, data.empty() ? RawJSON("null") : data);
  if (!line) return base::Unexpected(line.error());
  bus_.PublishTo(principal, *line);
  return {};
}

// --- Method table ---

void Engine::Register(MethodSpec spec) {
  // A spec without a name or without any handler is dropped silently, so a caller gets no sign of
  // a half-filled one.
  if (spec.Name.empty() || (!spec.Handler && !spec.OutcomeHandler)) return;
  auto entry = std::make_shared<const MethodSpec>(std::move(spec));
  std::unique_lock lock(mu_);
  auto& slot = methods_[entry->Name];
  // Read before the slot is overwritten. Replacing an inline method with an ordinary one must
  // rebuild the table too, or the old method would go on answering.
  const bool was_inline = slot && slot->Inline;
  slot = std::move(entry);
  if (!was_inline && !slot->Inline) return;
  // Readers use the table without a lock, so a published one isn't changed: a new one is built
  // from all methods and swapped in.
  auto table = std::make_unique<InlineTable>();
  for (const auto& [name, m] : methods_) {
    // Methods that stream or can be cancelled stay out even when marked inline, which is what lets
    // IsStreamingMethod answer false for everything found in the table.
    if (m->Inline && !m->Streaming && !m->Cancellable) table->specs.push_back(m);
  }
  // The release store pairs with the acquire load in InlineMethod, so a reader that sees the new
  // pointer also sees the filled list. Older tables are kept in inline_tables_ because a reader
  // may still be walking one.
  inline_table_.store(table.get(), std::memory_order_release);
  inline_tables_.push_back(std::move(table));
}

// Takes no lock and scans the list in order. The pointer it returns stays valid after the method
// is replaced, since the tables own their specs and are kept by the engine.
const MethodSpec* Engine::InlineMethod(std::string_view method) const {
  const InlineTable* table = inline_table_.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  for (const auto& spec : table->specs) {
    if (spec->Name == method) return spec.get();
  }
  return nullptr;
}

std::vector<std::string> Engine::NativeMethodNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, spec] : methods_) names.push_back(name);
  return names;  // the map keeps byte order
}

bool Engine::IsStreamingMethod(std::string_view method) const {
  // Settles inline methods without the lock; the shared lock is needed just for the rest.
  if (InlineMethod(method) != nullptr) return false;
  std::shared_lock lock(mu_);
  auto it = methods_.find(method);
  return it != methods_.end() && it->second->Streaming;
}

std::size_t Engine::ActiveCallCount() const {
  std::lock_guard lock(active_mu_);
  return active_.size();
}

// The order of the tests is the routing rule: cancellations, answers to sideband questions, tool
// answers, inline methods, the full table, and finally the unknown-method reply. A null sink is
// allowed and its events are dropped.
DispatchOutcome Engine::Dispatch(const base::Context& ctx, const protocol::Request& req, StreamSink* sink) {
  DiscardSink discard;
  StreamSink& out = sink ? *sink : discard;
  using namespace std::string_view_literals;  // lengths known, so most names differ at once
  const std::string_view m = req.Method;
  // Handled ahead of the method table, so a registered method with one of these names would not be
  // reached.
  if (m == "request.cancel"sv || m == "agent.cancel"sv) return {Cancel(ctx, req)};
  // Answers to the sideband questions of runs, taken only from the principal that asked.
  if (m == "tool.gate.respond"sv || m == "sub_agent.start.respond"sv || m == "sub_agent.prepare.respond"sv ||
      m == "emit_skill.write.respond"sv || m == "channel_send_message.send.respond"sv) {
    // When the services don't claim the answer, it falls through to the steps below like any other
    // method.
    auto [resp, handled] = agent_host_->HandleSidebandAs(CallbackScopeFrom(ctx).Principal, req);
    if (handled) return {std::move(resp)};
  }
  // An answer for a mailbox execution goes to the mailbox; its progress goes nowhere. Other
  // answers belong to the host-call broker.
  if (m == "tool.respond"sv || m == "tool.update"sv) {
    // The id alone decides who gets the answer: the mailbox if it waits for it, otherwise the
    // host-call broker.
    const std::string id = tools::PeekExecutionID(req.Params);
    if (mailbox_->HasPending(id)) {
      if (m == "tool.respond"sv) return {mailbox_->HandleHostedToolResult(ctx, req)};
      // Progress for a mailbox execution is acknowledged but goes no further, so the sender
      // doesn't see an error.
      return {protocol::OKResponse(req.ID, ToolUpdateAck{})};
    }
    // An answer that names an execution nobody waits for is told so, whatever else it holds.
    if (!id.empty() && host_rpc_ && !host_rpc_->HasPending(id)) {
      return {protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                      base::Sprintf("%s: %s", chat::ErrUnknownToolExecution().Message(), id))};
    }
  }
  // Reached with an id the broker is waiting for, or with none, in which case the broker words the
  // error. The principal goes along so that the broker can tell who is answering.
  if (host_rpc_ && (m == "tool.respond"sv || m == "tool.update"sv)) {
    const std::string principal = CallbackScopeFrom(ctx).Principal;
    return {m == "tool.respond"sv ? host_rpc_->HandleRespond(principal, req) : host_rpc_->HandleUpdate(principal, req)};
  }
  if (const MethodSpec* cheap = InlineMethod(m)) return RunMethod(ctx, *cheap, req, out);
  std::shared_ptr<const MethodSpec> spec;
  {
    // The shared pointer is copied under the lock and used after it, so replacing the method
    // meanwhile doesn't destroy the spec that is running.
    std::shared_lock lock(mu_);
    auto it = methods_.find(m);
    if (it != methods_.end()) spec = it->second;
  }
  if (spec) return RunMethod(ctx, *spec, req, out);
  return {Unknown(req)};
}

// Runs one handler. Calls that stream or can be cancelled get a context of their own and an entry
// in the active map; the rest run directly on the caller's context.
DispatchOutcome Engine::RunMethod(const base::Context& ctx, const MethodSpec& spec, const protocol::Request& req,
                                  StreamSink& sink) {
  // Without a request id there is nothing a cancel could name, so such a call isn't tracked.
  const bool active = (spec.Streaming || spec.Cancellable) && req.ID && !req.ID->empty();
  base::Context call_ctx = ctx;
  std::shared_ptr<ActiveCall> call;
  std::string key;
  if (active) {
    auto [child, cancel] = base::WithCancel(ctx);
    CallbackScope scope = CallbackScopeFrom(ctx);
    // The request's id becomes the run id in the scope the handler sees, next to the principal
    // already in it.
    scope.RunID = *req.ID;
    key = ActiveKey(scope.Principal, *req.ID);
    call_ctx = WithCallbackScope(child, std::move(scope));
    call = std::make_shared<ActiveCall>(ActiveCall{cancel, spec.Streaming, spec.Cancellable});
    std::lock_guard lock(active_mu_);
    // A second call with the same principal and id takes over the entry, so a cancel then reaches
    // the newer one.
    active_[key] = call;
  }
  // Leaves the map (only when the entry is still this call's) and cancels the call's context,
  // on every way out of the handler.
  base::ScopeExit release([this, &call, &key] {
    if (!call) return;
    {
      std::lock_guard lock(active_mu_);
      auto it = active_.find(key);
      // The comparison keeps an older call with the same id from erasing the entry of the newer
      // one.
      if (it != active_.end() && it->second == call) active_.erase(it);
    }
    // Also done after a normal return, which ends whatever the handler left attached to the call's
    // context.
    call->cancel();
  });

  // A handler that throws answers its own request with an error; the front end goes on.
  try {
    // If a spec carries both kinds of handler, this one is used.
    if (spec.OutcomeHandler) return spec.OutcomeHandler(call_ctx, req, sink);
    return {spec.Handler(call_ctx, req, sink)};
  } catch (const std::exception& ex) {
    return {protocol::ErrorResponse(req.ID, protocol::ErrInternal,
                                    base::Sprintf("internal error in %s: %s", req.Method, ex.what()))};
  } catch (...) {
    return {protocol::ErrorResponse(req.ID, protocol::ErrInternal,
                                    base::Sprintf("internal error in %s: unknown exception", req.Method))};
  }
}

protocol::Response Engine::Cancel(const base::Context& ctx, const protocol::Request& req) {
  const bool agent = req.Method == "agent.cancel";
  CancelParams params;
  // Unreadable parameters are treated as an empty target, which leads to the "no active" error
  // below rather than a parse error.
  if (!req.Params.empty() && !base::FromJSON(req.Params.view(), params)) params.target_id.clear();
  if (!params.target_id.empty()) {
    // The key is built from the caller's own principal, so the id of another principal's call is
    // reported as not active.
    const std::string key = ActiveKey(CallbackScopeFrom(ctx).Principal, params.target_id);
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    if (it != active_.end() && (it->second->streaming || (!agent && it->second->cancellable))) {
      it->second->cancel();
      return protocol::OKResponse(req.ID, std::string("cancelled"));
    }
  }
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                 base::Sprintf("no active %s with id: %s", agent ? "agent" : "request", params.target_id));
}

// In local mode the reply depends on the family of the name, so "memory.sync.x" gives "unknown
// memory sync method: memory.sync.x". The error code differs as well: registry and workflow names
// count as invalid parameters. Other modes use the general reply for all names.
protocol::Response Engine::Unknown(const protocol::Request& req) {
  const std::string& m = req.Method;
  auto unknown = [&](std::int64_t code, std::string message) {
    return protocol::ErrorResponse(req.ID, code, std::move(message));
  };
  if (IsLocal()) {
    auto starts = [&](std::string_view p) { return m.starts_with(p); };
    if (starts("registry.")) return unknown(protocol::ErrInvalidParams, base::Sprintf("unknown method: %s", m));
    if (starts("backup.")) return unknown(protocol::ErrUnknownMethod, base::Sprintf("unknown backup method: %s", m));
    if (starts("memory.governance.")) {
      return unknown(protocol::ErrUnknownMethod, base::Sprintf("unknown memory governance method: %s", m));
    }
    if (starts("memory.sync.")) return unknown(protocol::ErrUnknownMethod, base::Sprintf("unknown memory sync method: %s", m));
    if (starts("memory.learning.") || starts("memory.proposal.")) {
      return unknown(protocol::ErrUnknownMethod, base::Sprintf("unknown memory learning method: %s", m));
    }
    if (starts("workflow.")) return unknown(protocol::ErrInvalidParams, "unknown workflow method");
    // Names in this family, and in the next one, aren't unknown yet: they are passed to handlers
    // that do their own lookup. They get here because Dispatch found no registered method.
    if (starts("cron.") && cron_mgr_) return cron::Handle(base::Background(), *cron_mgr_, req);
    if (starts("hooks.") || starts("plugins.")) return handleHooksRequest(base::Background(), req);
  }
  return unknown(protocol::ErrUnknownMethod, base::Sprintf("unknown method: %s", m));
}

// --- Provider resolution ---

std::string normalizeEnvAPIProtocol(std::string_view raw_protocol, std::string_view base_url) {
  // Case, blanks and dashes are evened out first, so "Chat-Completions" is compared as
  // "chat_completions".
  std::string key = base::ToLower(base::TrimSpace(raw_protocol));
  std::replace(key.begin(), key.end(), '-', '_');
  // With no protocol given, the address decides: a path ending in "/messages" or "/responses"
  // names its protocol, any other address gives "auto", and no address at all gives the
  // completions protocol.
  if (key.empty()) {
    const std::string url = base::ToLower(base::TrimSpace(base_url));
    const std::string_view path = TrimTrailingSlashes(url);
    if (url.find(kAnthropicAPIDomain) != std::string::npos || path.ends_with("/messages")) {
      return std::string(provider::kProtocolAnthropicMessages);
    }
    if (path.ends_with("/responses")) return std::string(provider::kProtocolOpenAIResponses);
    if (!url.empty()) return "auto";
    return std::string(provider::kProtocolOpenAICompletions);
  }
  if (key == "auto") return "auto";
  if (key == "openai" || key == "chat_completions" || key == "openai_compatible" || key == "openai_completions") {
    return std::string(provider::kProtocolOpenAICompletions);
  }
  if (key == "messages" || key == "anthropic" || key == "anthropic_messages") {
    return std::string(provider::kProtocolAnthropicMessages);
  }
  if (key == "responses" || key == "openai_responses") return std::string(provider::kProtocolOpenAIResponses);
  // An unrecognised name is returned exactly as given, blanks and case included, so a later error
  // can show what was typed.
  return std::string(raw_protocol);
}

provider::Config ResolveProviderConfig(std::string_view base_url, std::string_view model, std::string_view api_key,
                                       std::string_view raw_protocol) {
  provider::Config cfg;
  cfg.BaseURL = std::string(base::TrimSpace(base_url));
  cfg.Model = std::string(base::TrimSpace(model));
  // The protocol is settled before the default address is filled in, since an empty address and
  // the default one lead to different guesses.
  cfg.APIProtocol = normalizeEnvAPIProtocol(raw_protocol, cfg.BaseURL);
  const bool anthropic = cfg.APIProtocol == provider::kProtocolAnthropicMessages;
  // Defaults follow the protocol: with "anthropic" and nothing else set, both the address and the
  // model come from the Anthropic defaults; any other protocol takes the OpenAI ones.
  if (cfg.BaseURL.empty()) cfg.BaseURL = std::string(anthropic ? kAnthropicDefaultBaseURL : kOpenAIDefaultBaseURL);
  if (cfg.Model.empty()) cfg.Model = std::string(anthropic ? kAnthropicDefaultModel : kOpenAIDefaultModel);
  cfg.APIKey = std::string(base::TrimSpace(api_key));
  return cfg;
}

// The key alone decides whether the environment counts. An address or a model without a key is
// ignored, and a key by itself is enough because the defaults fill in the rest.
ProviderResolution ResolveEnvProviderConfig() {
  const std::string key(base::TrimSpace(Getenv("MOLVEK_API_KEY")));
  if (key.empty()) return {};
  return {ResolveProviderConfig(Getenv("MOLVEK_BASE_URL"), Getenv("MOLVEK_MODEL"), key, Getenv("MOLVEK_API_PROTOCOL")),
          true};
}

// Gives a complete configuration or reports none found; a partly filled one is not returned.
ProviderResolution Engine::ResolveDefaultProviderConfig() const {
  if (!IsLocal()) return {};
  if (auto env = ResolveEnvProviderConfig(); env.Found) return env;
  // config.toml of the data directory, else the default file; read, never created.
  auto loaded = config::StoreForDataDir(data_dir_).LoadIfExists();
  // A file that can't be read and one that doesn't exist end the same way, without an error for
  // the caller.
  if (!loaded || !loaded->Exists) return {};
  const config::AppConfig& app = loaded->Config;
  if (app.Providers.empty()) return {};
  // The first provider is used unless the default names another by id. A default that matches no
  // provider leaves the first one in place.
  const config::ProviderConfig* chosen = &app.Providers.front();
  const std::string_view wanted = base::TrimSpace(app.Defaults.Provider);
  if (!wanted.empty()) {
    for (const config::ProviderConfig& p : app.Providers) {
      if (base::TrimSpace(p.ID) == wanted) {
        chosen = &p;
        break;
      }
    }
  }
  std::string model(base::TrimSpace(app.Defaults.Model));
  // The model from the defaults goes with whichever provider was chosen; the provider's own first
  // model is used when that default is blank.
  if (model.empty() && !chosen->Models.empty()) model = std::string(base::TrimSpace(chosen->Models.front().Name));
  provider::Config cfg;
  cfg.BaseURL = std::string(base::TrimSpace(chosen->BaseURL));
  cfg.APIKey = std::string(base::TrimSpace(chosen->APIKey));
  cfg.Model = std::move(model);
  // If the chosen provider lacks a model, an address or a key, the search ends here; the other
  // providers aren't tried.
  if (cfg.Model.empty() || cfg.BaseURL.empty() || cfg.APIKey.empty()) return {};
  cfg.APIProtocol =
      chosen->Type == config::ProviderType::kAnthropic ? std::string(provider::kProtocolAnthropicMessages) : "auto";
  return {std::move(cfg), true};
}

// Gives runs that start on their own the same settings as the default lookup; the context isn't
// used.
ProviderResolution Engine::ResolveAutonomousProviderConfigCtx(const base::Context&) const {
  if (!IsLocal()) return {};
  // A managed policy and the signed-in account's gateway come before the configuration file
  // once the engine has them; the environment already comes first there.
  return ResolveDefaultProviderConfig();
}

// Returns the parameters unchanged, so callers can already pass them through here.
base::Result<RawJSON> Engine::scopeAutonomousRun(const base::Context&, const RawJSON& params) const {
  return params;  // no managed policy
}

// --- Runs ---

DrainResult Engine::DrainActiveRuns(const base::Context& ctx, std::string_view reason, std::int64_t grace_ms) {
  // Without a coordinator, as in stateless mode, there are no registered runs to drain and the
  // result holds just the reason.
  if (run_coord_) return run_coord_->DrainActiveRuns(ctx, reason, grace_ms);
  DrainResult r;
  r.Reason = base::TrimSpace(reason).empty() ? std::string("user_restart") : std::string(reason);
  return r;
}

// No principal means no filter. With one, the list keeps that principal's runs and those without
// an owner.
std::vector<ActiveRunInfo> Engine::ActiveRuns(std::optional<std::string_view> principal) const {
  std::vector<ActiveRunInfo> runs;
  if (run_coord_) runs = run_coord_->ActiveRuns();
  // A run started off HTTP has no principal: it is the data folder's, as before.
  if (principal) {
    std::erase_if(runs, [&](const ActiveRunInfo& r) { return !r.Principal.empty() && r.Principal != *principal; });
  }
  if (!chat_mgr_) return runs;
  // Then the chat runs the coordinator does not hold under the same id, oldest first.
  std::set<std::string, std::less<>> registered;
  // Ids already listed by the coordinator are noted, so a chat run known to both sides appears
  // once, with the coordinator's details.
  for (const ActiveRunInfo& run : runs) registered.insert(run.RunID);
  std::vector<chat::ActiveSessionInfo> sessions = chat_mgr_->ActiveSessions(principal);
  // Runs with equal start times are ordered by id. These go after the coordinator's runs, so the
  // combined list is not sorted by time as a whole.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.StartedAt.Time, a.RunID) < std::tie(b.StartedAt.Time, b.RunID);
  });
  for (chat::ActiveSessionInfo& s : sessions) {
    if (registered.contains(s.RunID)) continue;
    runs.push_back({.RunID = std::move(s.RunID),
                    .SessionID = std::move(s.SessionID),
                    .Kind = "chat",
                    .Status = std::move(s.Status),
                    .StartedAt = base::FormatRFC3339(s.StartedAt.Time)});
  }
  return runs;
}

// False without a coordinator; otherwise it stays true once a drain has begun.
bool Engine::IsDraining() const { return run_coord_ && run_coord_->IsDraining(); }

}  // namespace molvek::engine
