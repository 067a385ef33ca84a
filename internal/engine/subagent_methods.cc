// The engine's native sub-agent runner and the sub_agent. methods of local mode: synchronous
// children run in place through the run handler, asynchronous ones as chat runs of their own
// child session, watched in the engine's background group until they end.
#include "internal/engine/subagent_methods.h"

#include <boost/json/value.hpp>

#include <chrono>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_tool.h"
#include "internal/assembly/child_params.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/engine/engine.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;

// A missing key, a value that isn't a string and a blank string all come back as "", so callers
// need just one emptiness check. Other values are trimmed.
std::string stringOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(base::TrimSpace(std::string_view(v->get_string()))) : "";
}

std::int64_t nowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

// White space collapsed, at most 200 code points.
std::string summarize(std::string_view text) {
  std::string out;
  for (std::string_view f : base::Fields(text)) {
    // Fields are joined by one space, so "a \n  b" becomes "a b" with nothing at either end.
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  std::size_t at = 0;
  // Steps by whole code points, so the cut doesn't split one: 300 two-byte letters, 600 bytes, are
  // cut to 400 bytes. The minimum step of one byte keeps the loop moving if a decode reports no
  // width.
  for (std::size_t n = 0; n < 200 && at < out.size(); ++n) {
    at += std::max<std::size_t>(1, base::DecodeRune(std::string_view(out).substr(at)).width);
  }
  out.resize(std::min(at, out.size()));
  return out;
}

// The text of the last assistant message of a JSON message list.
std::string lastAssistantText(const json::value* messages) {
  if (messages == nullptr || !messages->is_array()) return "";
  const json::array& list = messages->get_array();
  // Walks from the end, so messages of other roles after the last assistant message are passed
  // over.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->is_object() || stringOf(it->get_object(), "role") != "assistant") continue;
    const json::value* content = it->get_object().if_contains("content");
    // The last assistant message decides alone: if it has no content, earlier ones aren't
    // searched.
    if (content == nullptr) return "";
    if (content->is_string()) return std::string(content->get_string());
    std::string text;
    if (content->is_array()) {
      for (const json::value& b : content->get_array()) {
        // Text blocks are joined without a separator and other blocks are skipped.
        if (b.is_object() && stringOf(b.get_object(), "type") == "text") {
          const auto* t = b.get_object().if_contains("text");
          if (t != nullptr && t->is_string()) text += std::string(t->get_string());
        }
      }
    }
    return text;
  }
  return "";
}

// What a child takes over from its parent session. Without a known parent the strings stay empty,
// and addParentContext then leaves their keys out.
struct parentContext {
  json::object params;
  bool hasParent = false;
  std::string cwd, sessionsDir, agentID;
};

parentContext resolveParentContext(const base::Context& ctx, const std::string& parent_session) {
  parentContext pc;
  // The principal is part of the lookup along with the session id, so the caller's scope matters
  // here and not just the parent's name.
  if (auto p = assembly::GetParentAssembly(parent_session, CallbackScopeFrom(ctx).Principal)) {
    pc.hasParent = true;
    pc.params = std::move(*p);
    pc.cwd = stringOf(pc.params, "cwd");
    // The workspace stands in when cwd is missing or blank.
    if (pc.cwd.empty()) pc.cwd = stringOf(pc.params, "workspace");
    pc.sessionsDir = stringOf(pc.params, "sessions_dir");
    pc.agentID = stringOf(pc.params, "agent_id");
  }
  return pc;
}

// True if the parent's parameters name a usable provider in one of three forms. A provider object
// needs a model, a hosted_provider needs to be non-empty, and flat fields need a model plus a key,
// an authorization or a base URL. So {"provider":{"model":"m"}} counts, {"model":"m"} doesn't, and
// {"model":"m","base_url":"u"} does without a key.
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

// The provider a child without the parent's credentials runs with; none: no child may run.
std::optional<json::object> fallbackProvider(const Engine& e, const base::Context& ctx, const provider::Config* hint,
                                             const parentContext& pc, bool* usable) {
  *usable = true;
  // An empty result has two meanings, told apart by usable: here it is true and the child's
  // parameters get no provider of their own; further down it is false and the child must not
  // start.
  if (parentHasProviderCredentials(pc.params)) return std::nullopt;
  provider::Config cfg;
  // The hint wins over the engine's own configuration, but just when it has a model and a way to
  // reach it. RunSync passes the request's provider as the hint; StartAsync passes none.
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
  // The round trip through JSON turns the typed configuration into the object form the "provider"
  // parameter takes.
  auto text = base::ToJSON(cfg);
  // An encoding error is carried into v, so the check below covers both encoding and parsing.
  auto v = text ? base::ParseJSON(*text) : base::Result<json::value>(base::Unexpected(text.error()));
  if (!v || !v->is_object()) {
    *usable = false;
    return std::nullopt;
  }
  return v->as_object();
}

void addParentContext(json::object& params, const parentContext& pc) {
  if (!pc.cwd.empty()) params["cwd"] = pc.cwd;
  if (!pc.sessionsDir.empty()) params["sessions_dir"] = pc.sessionsDir;
  if (!pc.agentID.empty()) params["agent_id"] = pc.agentID;
}

// Carries the child's gate and host-executed tool events to the parent run's stream.
class forwardingSink final : public StreamSink {
 public:
  explicit forwardingSink(std::string parent) : parent_(std::move(parent)) {}
  base::Status SendEvent(std::string_view event, const RawJSON& data) override {
    // These four events reach the parent's request; others are dropped and still reported as sent,
    // so the child's run isn't told of a failure.
    if (event == "tool.gate" || event == "tool.cancel" || event == "tool.execute" || event == "exec_world.provision") {
      (void)agenthost::EmitForRequest(parent_, event, data);
    }
    return {};
  }
  base::Status SendRawEventLine(std::string_view) override { return {}; }

 private:
  std::string parent_;
};

// Starts children in two ways. Both methods return a result paired with an error text, where a
// non-empty text means failure. The engine is held by reference and has to outlive the runner and
// its background watchers.
class subAgentRunner {
 public:
  explicit subAgentRunner(Engine& e) : e_(e) {}

  // Runs the child on the calling thread and returns its reply. The result comes from the run's
  // response, since this child's session isn't persisted.
  std::pair<std::string, std::string> RunSync(const base::Context& ctx, const agenthost::NativeSubAgentSyncRequest& r) {
    const std::string parent_session(base::TrimSpace(r.ParentSessionID));
    if (parent_session.empty()) return {"", "sub_agent requires parent_session_id"};
    const std::string task(base::TrimSpace(r.Task));
    if (task.empty()) return {"", "sub_agent needs a non-empty task."};
    std::string child_id(base::TrimSpace(r.ChildID));
    if (child_id.empty()) child_id = base::NewUUIDv4();
    // For parent "p1" and child "c1" the session is "p1-sub-c1"; StartAsync builds the same form.
    const std::string child_session = parent_session + "-sub-" + child_id;
    parentContext pc = resolveParentContext(ctx, parent_session);
    bool usable = false;
    std::optional<json::object> fallback = fallbackProvider(e_, ctx, &r.Provider, pc, &usable);
    if (!usable) return {"", "no LLM provider credentials configured for sub_agent"};
    json::object parent_run{{"kind", "sub-agent"}};
    // The parent session is named just when its assembly was found, so the run isn't pointed at
    // parameters that can't be looked up.
    if (pc.hasParent) parent_run["session_id"] = parent_session;
    json::object params{{"preset", "desktop"},
                        {"session_id", child_session},
                        {"messages", json::array{json::object{{"role", "user"}, {"content", task}}}},
                        {"persist_session", false},
                        {"enable_auto_extend_max_turns", false},
                        {"surface", "sub-agent"},
                        {"parent_run", parent_run}};
    addParentContext(params, pc);
    if (fallback) params["provider"] = std::move(*fallback);
    // An empty tool list means no filtering here, not a child without tools.
    if (!r.Tools.empty()) {
      if (std::string err = agenthost::FilterNestedChildTools(params, pc.params, parent_run, r.Tools); !err.empty()) {
        return {"", err};
      }
    }
    auto text = base::MarshalJSONValue(params);
    if (!text) return {"", text.error().Message()};
    // The sink can live on the stack because HandleAgentRun returns the finished response before
    // this frame ends.
    forwardingSink sink(r.ParentRequestID);
    protocol::Request req{.ID = "subagent-sync-" + child_id, .Method = "agent.run", .Params = RawJSON(std::move(*text))};
    protocol::Response resp = e_.RunHandler().HandleAgentRun(ctx, req, &sink);
    if (resp.Error) return {"", resp.Error->Message};
    // An empty result is parsed as null, which isn't an object and so takes the same failure path
    // as malformed JSON.
    auto v = base::ParseJSON(resp.Result.empty() ? std::string_view("null") : resp.Result.view());
    if (!v || !v->is_object()) return {"", "sub_agent child run failed"};
    const json::object& result = v->as_object();
    const std::string end = stringOf(result, "end_reason");
    if (end == "error") {
      std::string err = stringOf(result, "error");
      return {"", err.empty() ? "sub_agent child run failed" : err};
    }
    // End reasons other than "error" and "aborted" go on to the reply, so a run that stopped for
    // another reason still succeeds if it left text.
    if (end == "aborted") return {"", "sub_agent child run aborted"};
    // Trimming is just for the emptiness check; the reply is returned with its white space intact.
    std::string reply = lastAssistantText(result.if_contains("run_messages"));
    if (base::TrimSpace(reply).empty()) return {"", "sub_agent child produced no reply"};
    return {std::move(reply), ""};
  }

  // Starts the child and returns without waiting for it. The order is: attach to the registry,
  // write the meta, start the chat run, tell the registry, hand over to a watcher. Once settled
  // exists it has to be closed on each way out, here on a stop or failure, or by the watcher after
  // a successful hand-over.
  std::pair<json::object, std::string> StartAsync(const base::Context& ctx, const std::string& dispatch_key,
                                                  const agenthost::SubAgentStartRequest& r) {
    auto services = e_.AgentHost();
    const std::shared_ptr<chat::Manager>& chat = e_.ChatManager();
    if (!services || !services->SubAgentRegistry || !chat) return {{}, "sub_agent async runner unavailable"};
    const std::string parent_session(base::TrimSpace(r.ParentSessionID));
    const std::string parent_request(base::TrimSpace(r.ParentRequestID));
    if (parent_session.empty() || parent_request.empty()) {
      return {{}, "sub_agent requires parent_session_id and parent_request_id"};
    }
    // A follow-up keeps the child's id and session but gets a new run id. If the continuation
    // names child "c1" without a session, the session falls back to the parent's id plus
    // "-sub-c1", as on a first start.
    const bool followup = r.Continuation && !base::TrimSpace(r.Continuation->ChildID).empty();
    const std::string child_id = followup ? std::string(base::TrimSpace(r.Continuation->ChildID)) : base::NewUUIDv4();
    std::string child_session = followup ? std::string(base::TrimSpace(r.Continuation->ChildSessionID)) : "";
    if (child_session.empty()) child_session = parent_session + "-sub-" + child_id;
    const std::string run_id = "subagent-" + base::NewUUIDv4();
    parentContext pc = resolveParentContext(ctx, parent_session);
    bool usable = false;
    std::optional<json::object> fallback = fallbackProvider(e_, ctx, nullptr, pc, &usable);
    if (!usable) return {{}, "no LLM provider credentials configured for sub_agent"};
    std::string name(base::TrimSpace(r.Name));
    if (name.empty()) name = child_id;
    const std::int64_t started = nowMs();

    std::shared_ptr<agenthost::SubAgentRegistry> reg = services->SubAgentRegistry;
    base::Signal settled;
    json::object record{{"child_id", child_id}, {"child_session_id", child_session}, {"status", "starting"}, {"task", r.Task}};
    // The record goes in as "starting" and its status is read again below: "stopped" there means
    // the child was stopped before it ran, and no run is started.
    auto [status_of, attach_err] = reg->AttachStart(parent_request, dispatch_key, record, run_id, settled);
    if (!attach_err.empty()) {
      // No meta has been written at this point, so a refused attach leaves no history entry from
      // this start.
      settled.Close();
      return {{}, attach_err};
    }
    json::object answer{{"child_id", child_id}, {"child_session_id", child_session}, {"name", name}, {"status", "running"}};
    // Holds values rather than views of this frame, because the watcher later works on its own
    // copy.
    meta meta_writer{e_, pc.sessionsDir, child_session, parent_session, child_id, name, followup, started};
    // A stop is a normal answer and not an error: the caller gets the child's ids with status
    // "stopped" and an empty error text.
    auto stopped = [&] {
      meta_writer.write("stopped", r.Task);
      settled.Close();
      answer["status"] = "stopped";
      return std::pair<json::object, std::string>{answer, ""};
    };
    if (stringOf(record, "status") == "stopped") return stopped();
    meta_writer.write("running", r.Task);
    auto failed = [&](std::string err) -> std::pair<json::object, std::string> {
      // A stop that arrived while the start was failing wins, so the failure is reported as
      // "stopped". The reader may be empty, hence the test before the call.
      if (status_of && status_of() == "stopped") return stopped();
      meta_writer.write("failed", err);
      settled.Close();
      return {{}, std::move(err)};
    };

    json::object parent_run{{"kind", "sub-agent"},
                            {"parent_request_id", parent_request},
                            {"child_id", child_id},
                            {"managed_completion", true}};
    if (pc.hasParent) parent_run["session_id"] = parent_session;
    // Unlike RunSync, this passes a single new message rather than a message list, as the earlier
    // turns are in the child's session.
    json::object params{{"preset", "desktop"},
                        {"session_id", child_session},
                        // The child's turns are kept in its own session step by step, so that a
                        // follow-up continues them and a crash loses at most the step under way.
                        {"persist_session", true},
                        {"surface", "sub-agent"},
                        {"message", r.Task},
                        {"parent_run", parent_run},
                        {"step_checkpoint", true},
                        {"recovery_kind", "sub_agent"},
                        {"recovery_run_id", child_id},
                        {"parent_run_id", parent_request},
                        {"parent_session_id", parent_session},
                        {"child_id", child_id},
                        {"child_name", name}};
    addParentContext(params, pc);
    if (fallback) params["provider"] = std::move(*fallback);
    auto text = base::MarshalJSONValue(params);
    if (!text) return failed(base::Sprintf("marshal sub_agent params: %v", text.error()));

    // The child outlives the tool call and the parent run: it ends with its own run, when the
    // registry cancels it, or when the engine closes.
    CallbackScope scope;
    // Just the principal is taken from the caller's scope; the other fields keep their defaults,
    // so the child isn't tied to the caller's run.
    scope.Principal = CallbackScopeFrom(ctx).Principal;
    auto [child_ctx, cancel] = base::WithCancel(WithCallbackScope(base::Background(), scope));
    auto started_run = chat->StartRun(child_ctx, {.RunID = run_id, .SessionID = child_session, .UserMessage = r.Task,
                                                  .AgentParams = RawJSON(std::move(*text))});
    if (!started_run) {
      cancel();
      return failed(base::Sprintf("start sub_agent run: %v", started_run.error()));
    }
    // Reported after StartRun has succeeded, so the registry gets a cancel function for a run that
    // exists. The watcher shares the same function.
    reg->BeginChildRun(parent_request, child_id, parent_session, child_session, run_id, [cancel] { cancel(); });
    // Locals are captured by value because this call returns while the watcher is still waiting;
    // the shared pointers keep the registry and the chat manager alive for it.
    const bool watching = e_.GoBackground([this, reg, chat, run_id, child_session, cancel, settled, status_of,
                                           meta_writer](const base::Context& bg) {
      watch(bg, *reg, *chat, run_id, child_session, cancel, settled, status_of, meta_writer);
    });
    if (!watching) {
      // With no watcher to follow the run, it is cancelled here, and failed closes settled in the
      // watcher's place.
      cancel();
      return failed("engine is shutting down");
    }
    return {answer, ""};
  }

 private:
  // The child session's conversation meta that the sub-agent history reads.
  struct meta {
    Engine& e;
    std::string sessionsDir, childSession, parentSession, childID, name;
    bool followup = false;
    std::int64_t started = 0;
    void write(std::string_view status, std::string_view last_message) const {
      const auto& sessions = e.SessionManager();
      // Without a session manager there is no history to update, and the run goes on regardless.
      if (!sessions) return;
      json::object patch{{"title", name},
                         {"channel", "sub_agent"},
                         {"channelRef", parentSession},
                         {"workspaceBindingSchemaVersion", 1},
                         {"subAgentChildId", childID},
                         {"subAgentMode", "async"},
                         {"subAgentProcessEpoch", e.ProcessEpoch()},
                         {"subAgentStatus", status},
                         {"updatedAt", nowMs()}};
      // Left out on a follow-up, so the patch doesn't replace the child's creation time with that
      // of the later start.
      if (!followup) patch["createdAt"] = started;
      // A blank message is left out of the patch rather than written as an empty string.
      if (std::string s = summarize(last_message); !s.empty()) patch["lastMessage"] = s;
      (void)sessions->PatchSessionConversation(sessionsDir, childSession, patch);
    }
  };

  // Waits for the run to end, works out one final status and publishes it to the session meta and
  // then to the registry. It runs in the engine's background group, so bg ends when the engine
  // closes.
  void watch(const base::Context& bg, agenthost::SubAgentRegistry& reg, chat::Manager& chat, const std::string& run_id,
             const std::string& child_session, const base::CancelFunc& cancel, const base::Signal& settled,
             const agenthost::StatusReader& status_of, const meta& meta_writer) {
    if (std::optional<base::Signal> done = chat.Done(run_id)) {
      // A failed wait means bg ended first. The run is then cancelled and given up to two seconds
      // to finish, so that the snapshot below has a chance to show how it ended.
      if (!done->Wait(bg)) {
        cancel();
        (void)done->WaitFor(std::chrono::seconds(2));
      }
    }
    auto snap = chat.GetRun(run_id);
    std::string terminal = "completed", err, text;
    bool drained = false;
    // Without a snapshot there is neither text nor a recorded error, so the child counts as failed
    // with a fixed message.
    if (!snap) {
      terminal = "failed";
      err = "sub_agent run snapshot unavailable";
    } else {
      err = std::string(base::TrimSpace(snap->Error));
      // Just this run's turn is searched, so a follow-up without a reply doesn't return the answer
      // of an earlier turn.
      json::array turn;
      for (const chat::Message& m : snap->TurnMessages) turn.push_back(m);
      json::value turn_value = std::move(turn);
      text = lastAssistantText(&turn_value);
      const std::string registry_status = status_of ? status_of() : "";
      // The order decides between overlapping signs: a drain comes first, then the registry's
      // status, then the run's own. A stopped child whose run shows as aborted is therefore
      // "stopped" and not "interrupted".
      if (snap->EndReason == "drained_for_restart") {
        terminal = "interrupted";
        drained = true;
      } else if (registry_status == "stopped") {
        terminal = "stopped";
      } else if (registry_status == "interrupted" || snap->Status == chat::kRunStatusAborted) {
        terminal = "interrupted";
      } else if (snap->Status == chat::kRunStatusError) {
        terminal = "failed";
      }
    }
    std::string result = text;
    // A failure keeps partial text: "Half" with error "boom" gives "Half\nboom", and without text
    // just "boom". Other statuses carry the text alone.
    if (terminal == "failed" && !err.empty()) result += (result.empty() ? "" : "\n") + err;
    meta_writer.write(terminal, !text.empty() ? text : (!err.empty() ? err : ""));
    // A drained run is written to the meta as interrupted, but the registry isn't told that the
    // child finished.
    if (!drained) reg.MarkChildFinished(child_session, run_id, terminal, result);
    cancel();
    // Closed last, so whoever waits on it finds the meta and the registry already updated.
    settled.Close();
  }

  Engine& e_;
};

}  // namespace

// Fills the sub-agent hooks of the agent host and registers two methods; outside local mode, or
// without services, it does neither. The hooks keep references to the engine, which has to outlive
// their use.
void installSubAgentRunner(Engine& e) {
  const std::shared_ptr<agenthost::Services>& services = e.AgentHost();
  if (!services || !e.IsLocal()) return;
  auto runner = std::make_shared<subAgentRunner>(e);
  if (const std::shared_ptr<session::Manager>& sessions = e.SessionManager()) {
    // Set just when there is a session manager; otherwise the hook is left as it was.
    services->SubAgentHistory = [&e, sessions](const base::Context& ctx, const std::string& dir, const std::string& parent)
        -> base::Result<std::vector<agenthost::SubAgentHistoryEntry>> {
      // A listing error is returned to the caller as it is, before an entry is converted.
      MOLVEK_ASSIGN_OR_RETURN(auto entries, sessions->ListSubAgentHistory(ctx, dir, parent, e.ProcessEpoch()));
      std::vector<agenthost::SubAgentHistoryEntry> out;
      out.reserve(entries.size());
      for (auto& x : entries) {
        out.push_back({.ID = std::move(x.ID), .SessionID = std::move(x.SessionID), .Title = std::move(x.Title),
                       .Status = std::move(x.Status)});
      }
      return out;
    };
  }
  // Both hooks share the one runner, which stays alive as long as either of them does.
  services->NativeSubAgentSync = [runner](const base::Context& ctx, const agenthost::NativeSubAgentSyncRequest& r) {
    return runner->RunSync(ctx, r);
  };
  services->NativeSubAgentAsync = [runner](const base::Context& ctx, const std::string& key,
                                           const agenthost::SubAgentStartRequest& r) {
    return runner->StartAsync(ctx, key, r);
  };
  if (const auto& reg = services->SubAgentRegistry) {
    reg->SetRecoveryStore(e.RecoveryStore());
    reg->SetProcessEventObserver([&e](std::string_view event, const RawJSON& payload) {
      (void)e.PublishEventJSON(event, payload);
    });
  }
  // The handlers are stored in the engine, so a weak pointer keeps them from prolonging the
  // services' life. Once those are gone, the handler function receives a null registry.
  std::weak_ptr<agenthost::Services> weak = services;
  // A caller sees and stops only the children of its own principal's runs.
  auto handler = [weak](protocol::Response (*fn)(agenthost::SubAgentRegistry*, const protocol::Request&,
                                                 std::optional<std::string_view>)) {
    return [weak, fn](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
      auto s = weak.lock();
      const std::string principal = CallbackScopeFrom(ctx).Principal;
      // The principal is passed even when empty, as an empty view and not as nullopt, so the
      // handler function can tell it from a call without a principal filter. The view points into
      // the local string, which lives until fn returns.
      return fn(s ? s->SubAgentRegistry.get() : nullptr, req, std::string_view(principal));
    };
  };
  e.Register({.Name = "sub_agent.list", .Handler = handler(&agenthost::HandleList)});
  e.Register({.Name = "sub_agent.stop", .Handler = handler(&agenthost::HandleStop)});
}

}  // namespace molvek::engine
