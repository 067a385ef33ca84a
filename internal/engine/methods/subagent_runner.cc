#include "internal/engine/methods/subagent_runner.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/agenthost/subagent_registry.h"
#include "internal/agenthost/subagent_tool.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/handler.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/bot/manager.h"
#include "internal/botchannel/turn.h"
#include "internal/chat/history_load.h"
#include "internal/chat/persist.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/cron_runner.h"
#include "internal/kernel/run_execution.h"
#include "internal/permission/policy_engine.h"
#include "internal/protocol/envelope.h"
#include "internal/session/storage.h"
#include "internal/session/ui_routes.h"

namespace molvek::engine {

namespace json = boost::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string stringOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? trimmed(v->get_string()) : "";
}

std::int64_t nowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

std::string imagesDir(const Engine& e) {
  std::string dir = trimmed(session::ConfiguredImagesDir(e.SessionManager().get()));
  return dir.empty() ? session::DefaultImagesRoot(e.DataDir()) : dir;
}

// The provider a child without the parent's credentials runs with, as its JSON object; none
// with usable set: the parent's own; usable false: no child may run.
std::optional<json::object> fallbackProvider(const Engine& e, const base::Context& ctx, const provider::Config* hint,
                                             const resolvedParentContext& pc, bool* usable) {
  *usable = true;
  if (parentHasProviderCredentials(pc.parentParams)) return std::nullopt;
  provider::Config cfg;
  if (hint != nullptr && !base::TrimSpace(hint->Model).empty() &&
      (!base::TrimSpace(hint->APIKey).empty() || !base::TrimSpace(hint->Authorization).empty() ||
       !base::TrimSpace(hint->BaseURL).empty())) {
    cfg = *hint;
  } else if (ProviderResolution r = e.ResolveAutonomousProviderConfigCtx(ctx); r.Found) {
    cfg = std::move(r.Config);
  } else {
    *usable = false;
    return std::nullopt;
  }
  auto text = base::ToJSON(cfg);
  auto v = text ? base::ParseJSON(*text) : base::Result<json::value>(base::Unexpected(text.error()));
  if (!v || !v->is_object()) {
    *usable = false;
    return std::nullopt;
  }
  return v->as_object();
}

void addParentContext(json::object& params, const resolvedParentContext& pc) {
  if (!pc.cwd.empty()) params["cwd"] = pc.cwd;
  if (!pc.sessionsDir.empty()) params["sessions_dir"] = pc.sessionsDir;
  if (!pc.agentID.empty()) params["agent_id"] = pc.agentID;
  if (!pc.hasParent && !pc.botID.empty()) {
    params["bot"] = json::object{{"id", pc.botID}, {"origin_kind", "bot"}, {"owner_initiated", false}};
  }
}

}  // namespace

// ---- shared pieces ----

std::string summarizeSubAgentText(std::string_view text) {
  std::string out;
  for (std::string_view f : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  std::size_t at = 0;
  for (std::size_t n = 0; n < 200 && at < out.size(); ++n) {
    at += std::max<std::size_t>(1, base::DecodeRune(std::string_view(out).substr(at)).width);
  }
  out.resize(std::min(at, out.size()));
  return out;
}

json::object buildSubAgentSourceMap(std::string_view direction, std::string_view parent_session,
                                    std::string_view child_id, std::string_view name, std::string_view mode) {
  json::object m{{"channel", "sub_agent"},
                 {"direction", direction},
                 {"parentSessionId", parent_session},
                 {"childId", child_id},
                 {"mode", mode}};
  if (std::string n = trimmed(name); !n.empty()) m["childName"] = n;
  return m;
}

bool parentHasProviderCredentials(const json::object& p) {
  if (const auto* pr = p.if_contains("provider"); pr != nullptr && pr->is_object() && !pr->get_object().empty() &&
                                                   !stringOf(pr->get_object(), "model").empty()) {
    return true;
  }
  if (const auto* h = p.if_contains("hosted_provider"); h != nullptr && h->is_object() && !h->get_object().empty()) {
    return true;
  }
  return !stringOf(p, "model").empty() &&
         (!stringOf(p, "api_key").empty() || !stringOf(p, "authorization").empty() || !stringOf(p, "base_url").empty());
}

struct SubAgentRunner::childIdentity {
  resolvedParentContext parent;
  std::string parentSession, childID, childSession, runID, name, mode;
};

resolvedParentContext SubAgentRunner::resolveParentContext(const base::Context& ctx, std::string_view parent_session,
                                                           std::string_view agent_override) const {
  resolvedParentContext pc;
  if (auto p = assembly::GetParentAssembly(parent_session, CallbackScopeFrom(ctx).Principal)) {
    pc.hasParent = true;
    pc.parentParams = std::move(*p);
    pc.cwd = stringOf(pc.parentParams, "cwd");
    pc.workspace = stringOf(pc.parentParams, "workspace");
    pc.sessionsDir = stringOf(pc.parentParams, "sessions_dir");
    pc.agentID = stringOf(pc.parentParams, "agent_id");
    if (std::string scope = stringOf(pc.parentParams, "runtime_scope"); !scope.empty()) pc.runtimeScope = scope;
    if (const auto* b = pc.parentParams.if_contains("bot"); b != nullptr && b->is_object()) {
      pc.botID = stringOf(b->get_object(), "id");
    }
  }
  if (std::string a = trimmed(agent_override); !a.empty()) pc.agentID = a;
  const std::shared_ptr<session::Manager>& sessions = eng_->SessionManager();
  if (pc.botID.empty() && sessions && !base::TrimSpace(parent_session).empty()) {
    pc.botID = trimmed(session::LookupSessionBotID(sessions.get(), pc.sessionsDir, parent_session));
  }
  if (pc.cwd.empty()) pc.cwd = pc.workspace;
  if (pc.cwd.empty() && !pc.botID.empty() && eng_->BotManager() && eng_->BotManager()->Store()) {
    auto b = eng_->BotManager()->Store()->Get(ctx, pc.botID);
    if (b && b->WorkspaceBinding.Mode == "pinned") pc.cwd = trimmed(b->WorkspaceBinding.Path);
  }
  if (pc.cwd.empty() && eng_->DesktopPrefs() != nullptr) pc.cwd = trimmed(eng_->DesktopPrefs()->Get().DefaultWorkspace);
  if (pc.cwd.empty()) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) pc.cwd = here.string();
  }
  if (pc.workspace.empty()) pc.workspace = pc.cwd;
  return pc;
}

void SubAgentRunner::applyChildPolicy(std::string_view parent_session, std::string_view child_session,
                                      std::string_view cwd) const {
  const auto& runtime = eng_->Policy();
  permission::Engine* policy = runtime ? runtime->Policy.get() : nullptr;
  if (policy == nullptr) return;
  if (!base::TrimSpace(parent_session).empty()) {
    (void)policy->InheritSessionPolicy(std::string(parent_session), child_session, cwd);
    // A child of a turn that asks keeps asking; "never" only follows a parent that would not ask.
    if (policy->EffectiveApprovalPolicy(parent_session) == "never") {
      policy->SetSessionApprovalPolicy(std::string(child_session), "never");
    }
    // The child of a run no one watches has no one to ask either.
    if (policy->SessionUnattended(std::string(parent_session))) policy->SetSessionUnattended(std::string(child_session), true);
  }
}

void SubAgentRunner::clearChildApprovalPolicy(std::string_view child_session) const {
  const auto& runtime = eng_->Policy();
  if (!runtime || !runtime->Policy) return;
  runtime->Policy->SetSessionApprovalPolicy(std::string(child_session), "");
  runtime->Policy->SetSessionUnattended(std::string(child_session), false);
}

json::object SubAgentRunner::terminalConversationPatch(const childIdentity& c, std::string_view status,
                                                       std::int64_t start_ms, std::int64_t finish_ms,
                                                       bool preserve_created_at) const {
  json::object patch{{"title", c.name},
                     {"channel", "sub_agent"},
                     {"channelRef", c.parentSession},
                     {"runtimeScope", c.parent.runtimeScope},
                     {"workspaceBindingSchemaVersion", 1},
                     {"subAgentChildId", c.childID},
                     {"subAgentMode", c.mode},
                     {"subAgentStatus", status},
                     {"updatedAt", finish_ms}};
  if (!preserve_created_at) patch["createdAt"] = start_ms;
  if (!c.parent.workspace.empty()) patch["workspace"] = c.parent.workspace;
  if (!c.parent.agentID.empty()) patch["agentId"] = c.parent.agentID;
  if (!c.parent.botID.empty()) patch["bot_id"] = c.parent.botID;
  return patch;
}

void SubAgentRunner::writeChildSessionMeta(const childIdentity& c, std::string_view status,
                                           std::string_view last_message, std::int64_t created_ms,
                                           std::int64_t updated_ms, bool preserve_created_at) const {
  const std::shared_ptr<session::Manager>& sessions = eng_->SessionManager();
  if (!sessions || !sessions->MetaStore()) return;
  json::object patch = terminalConversationPatch(c, status, created_ms, updated_ms, preserve_created_at);
  patch["subAgentProcessEpoch"] = eng_->ProcessEpoch();
  if (std::string s = summarizeSubAgentText(last_message); !s.empty()) patch["lastMessage"] = s;
  (void)sessions->MetaStore()->UpdateConversation(sessions->ResolveSessionsDir(c.parent.sessionsDir), c.childSession,
                                                  patch, {.ProcessEpoch = eng_->ProcessEpoch()});
}

void SubAgentRunner::publishEvent(std::string_view event, const json::object& payload) const {
  publishSortedEvent(eng_, event, payload);
}

// The members sub_agent.started and sub_agent.finished share.
json::object SubAgentRunner::eventPayload(const childIdentity& c, std::string_view parent_request) const {
  json::object p{{"parent_session_id", c.parentSession}, {"parent_request_id", parent_request},
                 {"child_id", c.childID},                {"child_session_id", c.childSession},
                 {"run_id", c.runID},                    {"name", c.name},
                 {"mode", c.mode}};
  if (!c.parent.botID.empty()) p["bot_id"] = c.parent.botID;
  return p;
}

void SubAgentRunner::publishSubAgentStarted(const childIdentity& c, std::string_view parent_request, bool followup,
                                            std::string_view task, std::int64_t started_ms) const {
  json::object p = eventPayload(c, parent_request);
  p["followup"] = followup;
  p["status"] = "running";
  p["task"] = summarizeSubAgentText(task);
  p["started_at"] = started_ms;
  publishEvent("sub_agent.started", p);
}

void SubAgentRunner::publishSubAgentFinished(const childIdentity& c, std::string_view parent_request,
                                             std::string_view status, std::string_view error,
                                             std::int64_t finished_ms) const {
  json::object p = eventPayload(c, parent_request);
  p["status"] = status;
  p["finished_at"] = finished_ms;
  if (std::string e = trimmed(error); !e.empty()) p["error"] = e;
  publishEvent("sub_agent.finished", p);
}

// ---- synchronous children ----

// A synchronous child as one kind of the executor's runs: the sub-agent events are published
// around it, its context ends with its loop, and its session keeps the turn once it ended.
struct SubAgentRunner::syncChild final : kernel::RunExecution {
  const SubAgentRunner& runner;
  const childIdentity& c;
  const std::string& task;
  const std::string& parent_request;
  const std::int64_t started;
  std::int64_t finished = 0;
  std::string terminal = "completed", err, final_text;
  std::pair<std::string, std::string> reply;

  syncChild(const SubAgentRunner& runner, const childIdentity& c, const std::string& task,
            const std::string& parent_request, std::int64_t started)
      : runner(runner), c(c), task(task), parent_request(parent_request), started(started) {}

  void PublishStarted() override { runner.publishSubAgentStarted(c, parent_request, false, task, started); }

  void Ended(kernel::RunScope& run, kernel::RunResult& result) override {
    run.Cancel()();
    finished = nowMs();
    const kernel::RunOutcome* out = result.Outcome ? &*result.Outcome : nullptr;
    if (out == nullptr) {
      terminal = "failed";
      err = "sub_agent child run failed";
    } else if (out->EndReason == "error") {
      terminal = "failed";
      err = out->ErrorMessage.empty() ? "sub_agent child run failed" : out->ErrorMessage;
    } else if (out->EndReason == "aborted") {
      terminal = "interrupted";
      err = out->ErrorMessage.empty() ? "sub_agent child run aborted" : out->ErrorMessage;
    } else if (!out->ErrorMessage.empty()) {
      terminal = "failed";
      err = out->ErrorMessage;
    }
    final_text = out != nullptr ? out->LastAssistantText : "";
  }

  // The child's turn, with the task in front when its messages do not begin with it.
  void KeepTurn(kernel::RunResult& result) override {
    const std::shared_ptr<session::Manager>& sessions = runner.eng_->SessionManager();
    if (!sessions) return;
    const std::string preview = !final_text.empty() ? final_text : (!err.empty() ? err : task);
    chat::PersistSessionTurnRequest req{
        .SessionID = c.childSession,
        .SessionsDir = c.parent.sessionsDir,
        .ProcessEpoch = runner.eng_->ProcessEpoch(),
        .Messages = turnMessages(result),
        .StripRuntimeContext = true,
        .StripMemorySnapshots = true,
        .UserMeta = chat::PersistUserMetaInput{.Prompt = task,
                                               .DisplayPrompt = task,
                                               .Source = buildSubAgentSourceMap("inbound", c.parentSession, c.childID,
                                                                                c.name, "sync")},
        .AssistantSource = buildSubAgentSourceMap("outbound", c.parentSession, c.childID, c.name, "sync"),
        .ConversationPatch = runner.terminalConversationPatch(c, terminal, started, finished, false),
        .ConversationPreview = summarizeSubAgentText(preview),
    };
    auto [persist_ctx, release_persist] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto stored = chat::PersistSessionTurn(persist_ctx, sessions.get(), imagesDir(*runner.eng_), req);
    release_persist();
    // A turn that could not be stored fails the child with the write error: its session does
    // not hold what it answered.
    if (!stored) {
      terminal = "failed";
      err = stored.error().Message();
      runner.writeChildSessionMeta(c, terminal, err, started, finished, true);
    }
  }

  json::array turnMessages(const kernel::RunResult& result) const {
    json::array messages;
    if (result.Outcome && !result.Outcome->RunMessages.empty()) {
      if (auto encoded = base::ToJSON(result.Outcome->RunMessages)) {
        if (auto v = base::ParseJSON(*encoded); v && v->is_array()) messages = std::move(v->as_array());
      }
    }
    json::object user{{"role", "user"}, {"content", task}};
    if (messages.empty()) {
      messages.push_back(user);
      if (!base::TrimSpace(final_text).empty()) {
        messages.push_back(json::object{{"role", "assistant"},
                                        {"content", json::array{json::object{{"type", "text"}, {"text", final_text}}}},
                                        {"stop_reason", "end_turn"}});
      }
    } else if (stringOf(messages.front().is_object() ? messages.front().as_object() : json::object{}, "role") !=
               "user") {
      messages.insert(messages.begin(), user);
    }
    return messages;
  }

  void PublishFinished(kernel::RunResult&) override {
    runner.publishSubAgentFinished(c, parent_request, terminal, err, finished);
  }

  void Answer(kernel::RunScope&, kernel::RunResult&) override {
    if (!err.empty()) {
      reply = {"", err};
    } else if (!final_text.empty()) {
      reply = {final_text, ""};
    } else {
      reply = {"", "sub_agent child produced no reply"};
    }
  }
};

std::pair<std::string, std::string> SubAgentRunner::RunSync(const base::Context& ctx,
                                                            const agenthost::NativeSubAgentSyncRequest& r) {
  if (eng_ == nullptr) return {"", "sub_agent native runner unavailable"};
  const std::string parent_session = trimmed(r.ParentSessionID);
  if (parent_session.empty()) return {"", "sub_agent requires parent_session_id"};
  const std::string task = trimmed(r.Task);
  if (task.empty()) return {"", "sub_agent needs a non-empty task."};
  childIdentity c;
  c.mode = "sync";
  c.parentSession = parent_session;
  c.childID = trimmed(r.ChildID);
  if (c.childID.empty()) c.childID = base::NewUUIDv4();
  c.childSession = parent_session + "-sub-" + c.childID;
  c.runID = "subagent-sync-" + c.childID;
  c.name = trimmed(r.Name);
  if (c.name.empty()) c.name = trimmed(r.AgentID);
  if (c.name.empty()) c.name = c.childID;
  c.parent = resolveParentContext(ctx, parent_session, r.AgentID);
  const resolvedParentContext& pc = c.parent;
  bool usable = false;
  std::optional<json::object> fallback = fallbackProvider(*eng_, ctx, &r.Provider, pc, &usable);
  if (!usable) return {"", "no LLM provider credentials configured for sub_agent"};

  json::object parent_run{{"kind", "sub-agent"}};
  if (pc.hasParent) parent_run["session_id"] = parent_session;
  json::object params{{"preset", "desktop"},
                      {"session_id", c.childSession},
                      {"messages", json::array{json::object{{"role", "user"}, {"content", task}}}},
                      {"persist_session", false},
                      {"enable_auto_extend_max_turns", false},
                      {"surface", "sub-agent"},
                      {"parent_run", parent_run}};
  addParentContext(params, pc);
  if (fallback) params["provider"] = std::move(*fallback);
  if (!r.Tools.empty()) {
    if (std::string err = agenthost::FilterNestedChildTools(params, pc.parentParams, parent_run, r.Tools);
        !err.empty()) {
      return {"", err};
    }
  }
  auto text = base::MarshalJSONValue(params);
  if (!text) return {"", text.error().Message()};

  const std::int64_t started = nowMs();
  writeChildSessionMeta(c, "running", task, started, started, false);
  applyChildPolicy(parent_session, c.childSession, pc.cwd);
  base::ScopeExit clear_policy([this, child = c.childSession] { clearChildApprovalPolicy(child); });

  // Only what needs the host's answer reaches the parent's stream: gates, host-executed tools
  // and world provisioning.
  std::shared_ptr<agenthost::Services> services = eng_->AgentHost();
  const std::string parent_request = r.ParentRequestID;
  auto forward = [services, parent_request](std::string_view event, const RawJSON& data) -> base::Status {
    if (event != "tool.gate" && event != "tool.cancel" && event != "tool.execute" && event != "exec_world.provision") {
      return {};
    }
    if (!services || parent_request.empty()) return {};
    return services->emitEvent(parent_request, event, data);
  };
  auto assembled = eng_->RunHandler().AssembleChildRun(ctx, *text, c.runID, forward);
  if (!assembled) {
    const std::int64_t finished = nowMs();
    const std::string err = assembled.error().Message();
    writeChildSessionMeta(c, "failed", err, started, finished, true);
    publishSubAgentFinished(c, parent_request, "failed", err, finished);
    return {"", err};
  }
  if (r.Streamer) assembled->Params.Streamer = r.Streamer;
  // The run's release comes before the policy's guard clears the child's policy.
  syncChild run(*this, c, task, parent_request, started);
  kernel::ExecuteRun(kernel::RunScope::Own(ctx), assembled->Params, assembled->Release, run);
  return std::move(run.reply);
}

// ---- asynchronous children ----

struct SubAgentRunner::asyncChild {
  childIdentity id;
  std::string parentRequest, task;
  bool followup = false;
  std::int64_t started = 0;
  std::shared_ptr<agenthost::SubAgentRegistry> reg;
  std::shared_ptr<chat::Manager> chat;
  base::CancelFunc cancel;
  base::Signal settled;
  agenthost::StatusReader statusOf;
  std::atomic<bool> policyCleared{false};
};

std::pair<json::object, std::string> SubAgentRunner::StartAsync(const base::Context& ctx,
                                                                const std::string& dispatch_key,
                                                                const agenthost::SubAgentStartRequest& r) {
  std::shared_ptr<agenthost::Services> services = eng_ != nullptr ? eng_->AgentHost() : nullptr;
  std::shared_ptr<chat::Manager> chat = eng_ != nullptr ? eng_->ChatManager() : nullptr;
  if (!services || !services->SubAgentRegistry || !chat) return {{}, "sub_agent async runner unavailable"};
  const std::string parent_session = trimmed(r.ParentSessionID);
  const std::string parent_request = trimmed(r.ParentRequestID);
  if (parent_session.empty() || parent_request.empty()) {
    return {{}, "sub_agent requires parent_session_id and parent_request_id"};
  }
  auto child = std::make_shared<asyncChild>();
  childIdentity& c = child->id;
  c.mode = "async";
  c.parentSession = parent_session;
  child->parentRequest = parent_request;
  child->task = r.Task;
  child->followup = r.Continuation && !base::TrimSpace(r.Continuation->ChildID).empty();
  c.childID = child->followup ? trimmed(r.Continuation->ChildID) : base::NewUUIDv4();
  c.childSession = child->followup ? trimmed(r.Continuation->ChildSessionID) : "";
  if (c.childSession.empty()) c.childSession = parent_session + "-sub-" + c.childID;
  c.runID = "subagent-" + base::NewUUIDv4();
  c.parent = resolveParentContext(ctx, parent_session, "");
  const resolvedParentContext& pc = c.parent;
  bool usable = false;
  std::optional<json::object> fallback = fallbackProvider(*eng_, ctx, nullptr, pc, &usable);
  if (!usable) return {{}, "no LLM provider credentials configured for sub_agent"};
  c.name = trimmed(r.Name);
  if (c.name.empty()) c.name = c.childID;
  child->started = nowMs();
  child->reg = services->SubAgentRegistry;
  child->chat = chat;

  json::object record{
      {"child_id", c.childID}, {"child_session_id", c.childSession}, {"status", "starting"}, {"task", r.Task}};
  auto [status_of, attach_err] = child->reg->AttachStart(parent_request, dispatch_key, record, c.runID, child->settled);
  if (!attach_err.empty()) {
    child->settled.Close();
    return {{}, attach_err};
  }
  child->statusOf = status_of;
  json::object answer{
      {"child_id", c.childID}, {"child_session_id", c.childSession}, {"name", c.name}, {"status", "running"}};
  auto stopped = [&] {
    writeChildSessionMeta(c, "stopped", r.Task, child->started, nowMs(), child->followup);
    child->settled.Close();
    answer["status"] = "stopped";
    return std::pair<json::object, std::string>{answer, ""};
  };
  if (stringOf(record, "status") == "stopped") return stopped();
  writeChildSessionMeta(c, "running", r.Task, child->started, child->started, child->followup);
  applyChildPolicy(parent_session, c.childSession, pc.cwd);
  auto failed = [&](std::string err) -> std::pair<json::object, std::string> {
    clearChildApprovalPolicy(c.childSession);
    if (child->statusOf && child->statusOf() == "stopped") return stopped();
    writeChildSessionMeta(c, "failed", err, child->started, nowMs(), child->followup);
    child->settled.Close();
    return {{}, std::move(err)};
  };

  json::object parent_run{{"kind", "sub-agent"},
                          {"parent_request_id", parent_request},
                          {"child_id", c.childID},
                          {"managed_completion", true}};
  if (pc.hasParent) parent_run["session_id"] = parent_session;
  json::object params{{"preset", "desktop"},
                      {"session_id", c.childSession},
                      // The child's steps are kept in its session as they happen, so that a
                      // follow-up continues them and a crash loses at most the step under way.
                      {"persist_session", true},
                      {"surface", "sub-agent"},
                      {"message", r.Task},
                      {"parent_run", parent_run},
                      {"step_checkpoint", true},
                      {"recovery_kind", "sub_agent"},
                      {"recovery_run_id", c.childID},
                      {"parent_run_id", parent_request},
                      {"parent_session_id", parent_session},
                      {"child_id", c.childID},
                      {"child_name", c.name}};
  addParentContext(params, pc);
  if (fallback) params["provider"] = std::move(*fallback);
  auto text = base::MarshalJSONValue(params);
  if (!text) return failed(base::Sprintf("marshal sub_agent params: %v", text.error()));

  // The child outlives the tool call and the parent run: it ends with its own run, when the
  // registry cancels it, or when the engine closes (the watcher then cancels it).
  CallbackScope scope;
  scope.Principal = CallbackScopeFrom(ctx).Principal;
  auto [child_ctx, cancel] = base::WithCancel(WithCallbackScope(base::Background(), scope));
  child->cancel = cancel;
  auto started_run = chat->StartRun(child_ctx, {.RunID = c.runID,
                                                .SessionID = c.childSession,
                                                .UserMessage = r.Task,
                                                .AgentParams = RawJSON(std::move(*text))});
  if (!started_run) {
    cancel();
    return failed(base::Sprintf("start sub_agent run: %v", started_run.error()));
  }
  c.runID = started_run->RunID;
  child->reg->BeginChildRun(parent_request, c.childID, parent_session, c.childSession, c.runID, [cancel] { cancel(); });
  publishSubAgentStarted(c, parent_request, child->followup, r.Task, child->started);
  json::object run_started{{"run_id", c.runID},
                           {"session_id", c.childSession},
                           {"parent_session_id", parent_session},
                           {"child_id", c.childID},
                           {"source", buildSubAgentSourceMap("inbound", parent_session, c.childID, c.name, "async")},
                           {"user_message", json::object{{"text", r.Task},
                                                         {"displayText", r.Task},
                                                         {"createdAt", child->started},
                                                         {"blocks", json::array{json::object{
                                                                        {"type", "text"}, {"content", r.Task}}}}}}};
  if (!pc.botID.empty()) run_started["bot_id"] = pc.botID;
  publishEvent("chat.run.started", run_started);
  const bool watching = eng_->GoBackground([this, child](const base::Context& bg) { watch(bg, child); });
  if (!watching) {
    cancel();
    return failed("engine is shutting down");
  }
  return {answer, ""};
}

void SubAgentRunner::watch(const base::Context& bg, std::shared_ptr<asyncChild> child) const {
  const childIdentity& c = child->id;
  bool reported = false, drained = false;
  auto clear_policy = [&] {
    if (!child->policyCleared.exchange(true)) clearChildApprovalPolicy(c.childSession);
  };
  // However the watcher ends, the child is cancelled, its policy cleared and its end settled.
  base::ScopeExit cleanup([&] {
    child->cancel();
    clear_policy();
    if (!reported && !drained) {
      child->reg->MarkChildFinished(c.childSession, c.runID, "failed", "Child sub-agent exited unexpectedly.");
    }
    child->settled.Close();
  });
  if (std::optional<base::Signal> done = child->chat->Done(c.runID)) {
    if (!done->Wait(bg)) {
      child->cancel();
      (void)done->WaitFor(std::chrono::seconds(2));
    }
  }
  auto snap_result = child->chat->GetRun(c.runID);
  const chat::RunSnapshot* snap = snap_result ? &*snap_result : nullptr;
  const std::string final_text = botchannel::extractFinalAssistantText(snap);
  const std::string registry_status = child->statusOf ? child->statusOf() : "";
  std::string chat_status = "completed", terminal = "completed", err;
  if (snap == nullptr) {
    chat_status = "error";
    terminal = "failed";
    err = "sub_agent run snapshot unavailable";
  } else {
    err = trimmed(snap->Error);
    if (snap->EndReason == "drained_for_restart") {
      chat_status = "aborted";
      terminal = "interrupted";
      drained = true;
    } else if (registry_status == "stopped") {
      chat_status = "aborted";
      terminal = "stopped";
    } else if (registry_status == "interrupted") {
      chat_status = "aborted";
      terminal = "interrupted";
    } else if (snap->Status == chat::kRunStatusError) {
      chat_status = "error";
      terminal = "failed";
    } else if (snap->Status == chat::kRunStatusAborted) {
      chat_status = "aborted";
      terminal = "interrupted";
    }
  }
  std::string result = final_text;
  if (terminal == "failed" && !err.empty()) result += (result.empty() ? "" : "\n") + err;
  const std::int64_t finished = nowMs();
  const std::string preview = !final_text.empty() ? final_text : (!err.empty() ? err : child->task);
  // The run kept its steps in the child session itself; the session's meta gets its end.
  writeChildSessionMeta(c, terminal, preview, child->started, finished, child->followup);
  json::object run_finished{{"run_id", c.runID},
                            {"session_id", c.childSession},
                            {"parent_session_id", c.parentSession},
                            {"child_id", c.childID},
                            {"status", chat_status},
                            {"source", buildSubAgentSourceMap("outbound", c.parentSession, c.childID, c.name, "async")}};
  if (!c.parent.botID.empty()) run_finished["bot_id"] = c.parent.botID;
  if (!err.empty()) run_finished["error"] = err;
  publishEvent("chat.run.finished", run_finished);
  publishSubAgentFinished(c, child->parentRequest, terminal, err, finished);
  clear_policy();
  if (!drained) child->reg->MarkChildFinished(c.childSession, c.runID, terminal, result);
  reported = true;
}

}  // namespace molvek::engine
