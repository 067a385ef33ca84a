// Model actors: each ask is one agent run in the actor's session, whose gates and host tools
// are answered through the desktop host, whose world-changing calls are recorded as effects,
// and which is retried after a temporary model error when nothing was changed.
#include <thread>

#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/workflow/run.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// Takes the place of the ask's instructions on a retry. Its claim that no mutation was dispatched
// holds because settle marks an error as retryable only while mutation and submitted are both
// false.
constexpr std::string_view kContinuation =
    "The previous model response was interrupted by a temporary error and did not dispatch a mutation. Continue "
    "the original task, keep results you already have, and do not repeat a successful operation. If an operation "
    "was rejected or its side effect is unclear, verify it and report that honestly. Do not create a new workflow.";
constexpr std::string_view kAlreadySubmitted = "The result was already submitted. This task will not run more tools.";
constexpr std::string_view kCancelled = "workflow actor cancelled or disconnected";

// The failure of one attempt. The message becomes the error text of ask. retryable is set from the
// run's result in settle alone; an error raised anywhere else keeps the default false and ends the
// ask at once.
struct actorError {
  std::string message;
  bool retryable = false;
};

template <class T>
using actorResult = std::expected<T, actorError>;

std::unexpected<actorError> aerr(std::string message, bool retryable = false) {
  return std::unexpected(actorError{std::move(message), retryable});
}

// Builds the shape in which a run receives a tool's answer. toolResult("x", "success") gives
// {"content":[{"type":"text","text":"x"}],"outcome":{"kind":"success"}}. executeTool reads
// outcome.kind back from the same shape when the host has answered.
Value toolResult(std::string_view text, std::string_view kind) {
  Value content(Array{});
  content.array().push_back(obj({{"type", Value("text")}, {"text", Value(text)}}));
  return obj({{"content", content}, {"outcome", obj({{"kind", Value(kind)}})}});
}

// The empty schema for "result" lets through JSON of every kind. The ask's own schema travels in
// the message text that buildAgentParams writes, and the worker judges the value when executeTool
// submits it.
Value submitResultTool() {
  Value props(Object{});
  set(props, "result", Value(Object{}));
  Value required(Array{});
  required.array().emplace_back("result");
  Value schema = obj({{"type", Value("object")}, {"properties", props}, {"required", required}});
  return obj({{"name", Value("submit_result")},
              {"description", Value("Submit the final JSON result when the task requests structured output.")},
              {"input_schema", schema},
              {"side_effect", Value("read_only")}});
}

struct sinkEvent {
  std::string event;
  Value data;
};

// Carries events from the runner thread to the thread that called ask, so that handle and the
// fields of turn are used by one thread only. Data that does not parse is passed on as a null
// Value instead of failing the run.
class chanSink final : public AgentSink {
 public:
  chanSink(base::Context ctx, base::Chan<sinkEvent>& ch) : ctx_(std::move(ctx)), ch_(ch) {}
  base::Status SendEvent(std::string_view name, std::string_view data_json) override {
    auto v = parseValue(data_json);
    sinkEvent ev{std::string(name), v ? std::move(*v) : Value()};
    // Send gives up when the context ends, which is how a run blocked on a full channel gets free
    // after cancel_child. ErrCanceled stands in when the context itself carries no error.
    if (!ch_.Send(ctx_, std::move(ev))) return base::Unexpected(ctx_.Err().value_or(base::ErrCanceled()));
    return {};
  }

 private:
  base::Context ctx_;
  base::Chan<sinkEvent>& ch_;
};

// One attempt of one ask.
struct turn {
  // The references are borrowed from ask, which must keep the context and the ask data alive and
  // unchanged until run returns. A new turn is made for each attempt, so the flags and the count
  // below start afresh.
  actorRun& a;
  const base::Context& ask_ctx;
  const Value& data;  // the ask data of this attempt
  std::string session;
  Value prepared;
  // Set once the worker accepts a typed result. From then on gate refuses calls and executeTool
  // runs no further host tools, and settle no longer offers a retry.
  bool submitted = false;
  // Set before the effect is recorded and before the tool may run, so an attempt that might have
  // changed something is not repeated.
  bool mutation = false;
  // Counts calls let through at a "before" gate and host tools started by executeTool.
  // submit_result does not raise it there, nor do calls refused after submission.
  std::int64_t count = 0;

  const Value& instance() const { return get(data, "instance"); }
  Value revision() const { return clone(get(a.p->Snapshot, "revision")); }

  actorResult<void> notify(std::string_view op, Value d) {
    Value msg(Object{});
    set(msg, "data", std::move(d));
    set(msg, "op", op);
    if (auto st = a.rpc->send(msg); !st) return aerr(st.error().Message());
    return {};
  }

  // Looks in the prepared "tools" list only. A tool that is not listed, or has no side_effect,
  // counts as one that changes things, so a gap in the list leads to a recorded effect and no
  // retry.
  bool readOnlyTool(std::string_view name) const {
    const Value& tools = get(prepared, "tools");
    if (!tools.isArray()) return false;
    for (const Value& t : tools.array()) {
      if (t.isObject() && isText(get(t, "name"), name) && isText(get(t, "side_effect"), "read_only")) return true;
    }
    return false;
  }

  // Each effect gets a new UUID, so two identical calls leave two records. Callers stop on an
  // error here, which keeps a tool from running without its journal entry.
  actorResult<void> recordEffect(const Value& request_id, std::string_view name) {
    if (a.st == nullptr) return aerr("workflow journal not open");
    Value record = obj({{"instance", instance()},
                        {"session_id", Value(session)},
                        {"name", Value(name)},
                        {"request_id", request_id}});
    auto r = a.st->call("effect", obj({{"run_id", Value(a.p->RunID)},
                                        {"effect_id", Value(newUUID())},
                                        {"record", record}}));
    if (!r) return aerr(r.error().Message());
    return {};
  }

  // Whether the backend took the result is ignored, so this reports success in every case. The
  // return type only lets executeTool end with it directly.
  actorResult<void> deliver(std::string_view exec_id, const Value& result) {
    if (a.m->agent()->DeliverTool) (void)a.m->agent()->DeliverTool(exec_id, result);
    return {};
  }

  // Answers a gate in a fixed order: ask the host, record an effect if the call goes ahead, then
  // respond. The run waits for the response, so the journal entry exists before the tool starts.
  // Gates of another phase than "before" are passed through without being counted or recorded.
  actorResult<void> gate(const Value& ev) {
    auto decision = a.m->hostJSON(ask_ctx, a.owner, "__workflow_tool_gate",
                                  obj({{"session_id", Value(session)}, {"gate", ev}}));
    if (!decision) return aerr(decision.error().Message());
    Value reply = decision->isObject() ? clone(*decision) : Value(Object{});
    const Value& allow = get(*decision, "allow");
    // Only an explicit false counts as a refusal; a reply with no "allow" is treated as permission
    // and is counted. A refused call is neither counted nor recorded.
    if (isText(get(ev, "phase"), "before") && !(allow.isBool() && !allow.asBool())) {
      if (submitted) {
        reply = obj({{"allow", Value(false)}, {"result", toolResult(kAlreadySubmitted, "tool_failure")}});
      } else {
        ++count;
        const std::string name = str(get(ev, "name"));
        if (!readOnlyTool(name)) {
          mutation = true;
          if (auto r = recordEffect(get(ev, "request_id"), name); !r) return r;
        }
      }
    }
    set(reply, "request_id", clone(get(ev, "request_id")));
    if (!a.m->agent()->RespondGate) return aerr("tool gate unavailable");
    if (auto st = a.m->agent()->RespondGate(reply); !st) return aerr(st.error().Message());
    return {};
  }

  // Runs one tool for the agent and hands back its result. submit_result is answered here through
  // the worker; other names go to the desktop host. An error returned from here ends the whole
  // attempt, while a "tool_failure" answer goes to the model, which can carry on.
  actorResult<void> executeTool(const Value& ev) {
    const std::string name = str(get(ev, "name"));
    const Value& eid = get(ev, "execution_id");
    // Some events name the call by execution_id, others by request_id only. The id chosen here
    // must be the one the run waits on, since deliver uses it to match the answer; it also serves
    // as request_id in the effect record.
    const std::string exec_id = eid.isString() && !eid.string().empty() ? eid.string() : str(get(ev, "request_id"));
    const Value& input = has(ev, "input") && !get(ev, "input").isNull() ? get(ev, "input") : get(ev, "params");
    if (auto r = notify("ask-progress", obj({{"instance", instance()},
                                             {"turn", num(1)},
                                             {"toolCalls", num(count + 1)},
                                             {"lastTool", obj({{"name", Value(name)}})}}));
        !r) {
      return r;
    }
    Value answer;
    if (name == "submit_result") {
      // Only a typed ask has a schema to check against. In an untyped ask the model is told to
      // answer in text and the worker is not consulted.
      if (get(data, {"message", "typed"}).isBool() && get(data, {"message", "typed"}).asBool()) {
        auto verdict = a.rpc->submit(ask_ctx, instance(), get(input, "result"));
        if (!verdict) return aerr(verdict.error().Message());
        if (isText(get(*verdict, "kind"), "accept")) {
          submitted = true;
          answer = toolResult("Result accepted. Close briefly.", "success");
        } else {
          answer = toolResult("Fix the structured result and submit it again: " + toJSON(*verdict), "tool_failure");
        }
      } else {
        answer = toolResult("This task should be answered in text. submit_result is not needed.", "tool_failure");
      }
    } else {
      if (submitted) return deliver(exec_id, toolResult(kAlreadySubmitted, "tool_failure"));
      ++count;
      // Tools whose names start with "__context_" are counted but not recorded as effects, and
      // they do not block a retry, even if the prepared list does not name them.
      if (!readOnlyTool(name) && !name.starts_with("__context_")) {
        mutation = true;
        if (auto r = recordEffect(Value(exec_id), name); !r) return r;
      }
      HostCaller* caller = a.m->caller();
      Value params = obj({{"session_id", Value(session)},
                          {"name", Value(name)},
                          {"params", input},
                          {"capability_revision", revision()}});
      auto full = caller ? caller->CallHostToolResult(ask_ctx, a.owner, "__workflow_tool", toJSON(params))
                         : std::nullopt;
      if (!full) return aerr("host RPC broker unavailable");
      // The flag in second does not fail the attempt by itself: the answer is still handed to the
      // model. Only together with a cancelled ask does it end the attempt.
      if (full->second && ask_ctx.Cancelled()) return aerr(std::string(kCancelled));
      answer = std::move(full->first);
    }
    // A call blocked by policy ends the attempt, unlike an ordinary tool failure. The answer is
    // delivered first so that the run is not left waiting for it, and the error carries the
    // reason, cut by takeChars at 1000.
    if (isText(get(answer, {"outcome", "kind"}), "policy_blocked")) {
      (void)deliver(exec_id, answer);
      std::string reason = str(get(answer, {"outcome", "reason"}));
      if (reason.empty()) reason = "Operation not authorized";
      return aerr(base::Sprintf("Child operation %s was rejected: %s", name, takeChars(reason, 1000)));
    }
    (void)deliver(exec_id, answer);
    return notify("ask-progress", obj({{"instance", instance()}, {"turn", num(1)}, {"toolCalls", num(count)}}));
  }

  actorResult<void> handle(const sinkEvent& ev) {
    if (ev.event == "usage") {
      std::uint64_t tokens = 0;
      // A missing or unusable total_tokens is reported as 0. This message is where token use
      // reaches the worker; the stats that settle returns carry 0 tokens.
      if (!asU64(get(ev.data, "total_tokens"), tokens)) tokens = 0;
      return notify("ask-stats", obj({{"instance", instance()},
                                      {"tokens", Value(tokens)},
                                      {"toolCalls", num(count)},
                                      {"worldToolCalls", num(count)},
                                      {"turns", num(1)}}));
    }
    if (ev.event == "tool.gate") return gate(ev.data);
    if (ev.event == "tool.execute" || ev.event == "hosted.tool_execute") return executeTool(ev.data);
    return {};
  }

  // Builds the request in layers, later ones winning: the run's AgentParams, four keys of the
  // prepared reply, the members of "run", then the system prompt from actor_prompt. The fixed
  // fields are set last, so neither the params nor "run" can change the session, folder or
  // surface.
  actorResult<Value> buildAgentParams() {
    const Value& ap = a.p->AgentParams;
    Value out = ap.isObject() ? clone(ap) : Value(Object{});
    for (std::string_view k : {"tools", "system_prompt", "context_frame", "explicit_skill_invocations"}) {
      if (has(prepared, k)) set(out, k, clone(get(prepared, k)));
    }
    const Value& run = get(prepared, "run");
    const bool run_obj = run.isObject();
    if (run_obj) {
      for (const auto& [k, v] : run.object()) set(out, k, clone(v));
    }
    const Value& actor_prompt = get(prepared, "actor_prompt");
    if (!actor_prompt.isNull()) {
      std::vector<std::string> parts;
      const Value& system = get(actor_prompt, "system");
      if (system.isString() && !system.string().empty()) parts.push_back(system.string());
      const Value& skills = get(actor_prompt, "skills");
      if (skills.isArray()) {
        for (const Value& sk : skills.array()) {
          if (!get(sk, "name").isString()) return aerr("actor skill name missing");
          if (!get(sk, "content").isString()) return aerr("actor skill content missing");
          parts.push_back("Selected Skill " + get(sk, "name").string() + ":\n" + get(sk, "content").string());
        }
      }
      std::string joined;
      // A system text "S" and a skill k with content "c" give "S\n\nSelected Skill k:\nc". An
      // empty system text is left out, so no separator leads.
      for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n\n" : "") + parts[i];
      set(out, "system_prompt", obj({{"append", Value(joined)}}));
    }
    set(out, "session_id", session);
    set(out, "cwd", a.p->Cwd);
    set(out, "surface", "workflow-actor");
    if (!run_obj) set(out, "native_tools", Value(Array{}));
    set(out, "persist_session", true);
    del(out, {"messages"});
    if (!get(out, "tools").isArray()) return aerr("actor tools missing");
    // With a "run" object the submit tool goes into its "extra_tools", which must be an array;
    // otherwise it is appended to "tools". "tools" has to be an array in both cases.
    if (run_obj) {
      auto it = out.object().find("extra_tools");
      if (it == out.object().end() || !it->second.isArray()) return aerr("actor extra tools missing");
      it->second.array().push_back(submitResultTool());
    } else {
      out.object().find("tools")->second.array().push_back(submitResultTool());
    }
    const Value& instructions = get(data, {"message", "instructions"});
    if (!instructions.isString()) return aerr("ask instructions missing");
    const Value& typed = get(data, {"message", "typed"});
    if (typed.isBool() && typed.asBool()) {
      set(out, "message", instructions.string() + "\n" +
                              "When finished, call submit_result. result must match this JSON Schema: " +
                              toJSON(get(data, {"message", "schema"})));
    } else {
      set(out, "message", instructions.string());
    }
    return out;
  }

  // Turns the finished response into a value or an error. A protocol error becomes its code and
  // message as JSON and is not retried. A result without end_reason counts as "unknown", giving
  // "workflow actor stopped (unknown)" when it has no error text.
  actorResult<Value> settle(const protocol::Response& resp) {
    if (resp.Error) {
      return aerr(toJSON(obj({{"code", num(resp.Error->Code)}, {"message", Value(resp.Error->Message)}})));
    }
    auto result = parseValue(resp.Result.empty() ? std::string_view("null") : resp.Result.view());
    if (!result) return aerr(result.error().Message());
    const Value& er = get(*result, "end_reason");
    const std::string reason = snakeCase(er.isString() ? er.string() : "unknown");
    if (reason == "completed") {
      Value stats = obj({{"tokens", num(0)}, {"toolCalls", num(count)}, {"worldToolCalls", num(count)}, {"turns", num(1)}});
      return obj({{"final_text", Value(lastAssistantText(get(*result, "messages")))}, {"stats", stats}});
    }
    const Value& error = get(*result, "error");
    std::string message = error.isString() && !error.string().empty() ? "workflow actor stopped: " + error.string()
                                                                       : "workflow actor stopped (" + reason + ")";
    const Value& retry = get(*result, {"error_retry", "llm_error_retryable"});
    // All conditions must hold: nothing submitted, nothing changed, an end by "error", and the
    // run's own statement that the model error may be retried.
    const bool retryable = !submitted && !mutation && reason == "error" && retry.isBool() && retry.asBool();
    return aerr(std::move(message), retryable);
  }

  // Prepares the actor through the host, inherits the session policy, then starts the run on its
  // own thread and answers its events here until the channel closes. The policy comes before the
  // run, and a failure to inherit it means that no run starts.
  actorResult<Value> run() {
    const Value& sess = get(data, "session_id");
    if (!sess.isString()) return aerr("actor session missing");
    session = sess.string();
    auto prep = a.m->hostJSON(ask_ctx, a.owner, "__workflow_actor_prepare",
                              obj({{"session_id", Value(session)},
                                   {"persona", get(data, "persona")},
                                   {"capability_revision", revision()}}));
    if (!prep) return aerr(prep.error().Message());
    prepared = std::move(*prep);
    if (SessionPolicy* pol = a.m->policy()) {
      const Value& origin = get(a.p->AgentParams, "session_id");
      if (auto st = pol->InheritSessionPolicy(origin.isString() ? origin.string() : "", session, a.p->Cwd); !st) {
        return aerr(st.error().Message());
      }
    }
    auto params = buildAgentParams();
    if (!params) return std::unexpected(params.error());
    protocol::Request req;
    req.ID = session;
    req.Method = get(prepared, "run").isNull() ? "agent.start" : "agent.run";
    req.Params = base::RawJSON(toJSON(*params));

    auto [child, cancel_child] = base::WithCancel(ask_ctx);
    // events, response and sink are declared before runner, so they outlive the thread that uses
    // them. The channel is closed after response is assigned; seeing it closed and joining the
    // thread is what allows response to be read.
    base::Chan<sinkEvent> events(64);
    protocol::Response response;
    chanSink sink(child, events);
    AgentBackend* backend = a.m->agent();
    std::jthread runner([&, c = child] {
      response = backend->Run(c, req, sink);
      events.Close();
    });
    // Used when the attempt ends before the run does. Cancelling must precede the join, because
    // the runner may be blocked sending an event or waiting for an answer that will not come now.
    auto finish = [&] {
      cancel_child();
      runner.join();
    };
    while (true) {
      auto ev = events.Recv(ask_ctx);
      if (ev) {
        if (auto r = handle(*ev); !r) {
          finish();
          return std::unexpected(r.error());
        }
        continue;
      }
      if (ev.error() == base::ChanStatus::kCancelled) {
        finish();
        return aerr(std::string(kCancelled));
      }
      // Closed and drained: the response has arrived. A run that ended because the ask did
      // reports the ask's end, not the run's.
      runner.join();
      if (ask_ctx.Cancelled()) {
        cancel_child();
        return aerr(std::string(kCancelled));
      }
      auto out = settle(response);
      cancel_child();
      return out;
    }
  }
};

}  // namespace

// Puts "_" before each ASCII capital except at the start and lowers it: "MaxTurns" gives
// "max_turns", "completed" stays as it is, and "LLMError" gives "l_l_m_error".
std::string snakeCase(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The last assistant message alone decides: if its content is neither text nor a list, the answer
// is "", and earlier messages are not tried. Parts without text are skipped, so the texts "a" and
// "b" around an image give "a\nb".
std::string lastAssistantText(const Value& messages) {
  if (!messages.isArray()) return "";
  for (auto it = messages.array().rbegin(); it != messages.array().rend(); ++it) {
    if (!isText(get(*it, "role"), "assistant")) continue;
    const Value& content = get(*it, "content");
    if (content.isString()) return content.string();
    if (!content.isArray()) return "";
    std::string out;
    bool first = true;
    for (const Value& part : content.array()) {
      const Value& t = get(part, "text");
      if (!t.isString()) continue;
      if (!first) out += "\n";
      out += t.string();
      first = false;
    }
    return out;
  }
  return "";
}

// A channel of capacity 1 serves as the session's lock, since a wait to send can end with a
// context and a mutex wait cannot. mu covers only the map lookup; the wait itself happens in ask,
// outside mu.
std::shared_ptr<base::Chan<char>> actorRun::lockFor(const std::string& session) {
  std::lock_guard lock(mu);
  auto& slot = locks[session];
  if (!slot) slot = std::make_shared<base::Chan<char>>(1);
  return slot;
}

// Registers an ask so that cancelAsk can find it by the JSON text of its instance. The caller runs
// the returned function when the ask is over; it removes the entry and cancels the context. It
// holds this, so the actorRun must outlive it.
std::pair<base::Context, std::function<void()>> actorRun::begin(const base::Context& ctx, const Value& instance) {
  auto [child, cancel] = base::WithCancel(ctx);
  const std::string key = toJSON(instance);
  {
    std::lock_guard lock(mu);
    asks[key] = cancel;
  }
  return {child, [this, key, cancel] {
            {
              std::lock_guard lock(mu);
              asks.erase(key);
            }
            cancel();
          }};
}

// Takes the entry out under mu but cancels after releasing it, so the lock is not held while
// waiting work wakes. An instance that is not registered has no effect.
void actorRun::cancelAsk(const Value& instance) {
  base::CancelFunc cancel;
  bool found = false;
  {
    std::lock_guard lock(mu);
    auto it = asks.find(toJSON(instance));
    if (it != asks.end()) {
      cancel = it->second;
      asks.erase(it);
      found = true;
    }
  }
  if (found) cancel();
}

// Holds the session's slot through all attempts, so no other ask on that session gets in between a
// failure and its retry. At most three attempts are made; a failed send of "ask-retrying" ends the
// ask as well.
base::Result<Value> actorRun::ask(const base::Context& ctx, const Value& data) {
  AgentBackend* backend = m->agent();
  if (!backend || !backend->Run) {
    return base::Unexpected("WORKFLOW_ACTOR_UNAVAILABLE: native workflow actors require agent.run");
  }
  const Value& sess = get(data, "session_id");
  // Turns on one actor session take turns for their whole length; a waiting ask still ends
  // with its context.
  auto slot = lockFor(sess.isString() ? sess.string() : "");
  if (!slot->Send(ctx, 'x')) return base::Unexpected(std::string(kCancelled));
  base::ScopeExit unlock_guard([slot] { (void)slot->TryRecv(); });
  Value current = clone(data);
  for (int attempt = 0; attempt < 3; ++attempt) {
    turn t{*this, ctx, current, "", Value(), false, false, 0};
    auto r = t.run();
    if (r) return std::move(*r);
    if (!r.error().retryable || attempt == 2 || ctx.Cancelled()) return base::Unexpected(r.error().message);
    Value note = obj({{"run_id", Value(p->RunID)}, {"instance", get(current, "instance")}, {"attempt", num(attempt + 1)}});
    Value msg(Object{});
    set(msg, "data", std::move(note));
    set(msg, "op", "ask-retrying");
    MOLVEK_RETURN_IF_ERROR(rpc->send(msg));
    // Only the instructions are replaced. "typed" and "schema" stay in the message, so a retried
    // typed ask still demands submit_result with the same schema.
    Value message = get(current, "message").isObject() ? clone(get(current, "message")) : Value(Object{});
    set(message, "instructions", kContinuation);
    if (!current.isObject()) current = Value(Object{});
    set(current, "message", std::move(message));
  }
  return base::Unexpected("workflow actor stopped");
}

}  // namespace molvek::workflow
