// Synchronous children that the host prepares and this process runs inside the tool call: a
// core child assembled like an ordinary run, or an in-place child built from the host's
// prompt and tool descriptors.
#include <boost/json/value.hpp>

#include <set>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_tool.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/kernel/run_execution.h"
#include "internal/tools/callback_tool.h"

namespace molvek::agenthost {

std::pair<boost::json::object, std::string> decodePrepareResult(std::string_view raw);

namespace {

using ChildEmit = ChildEmitFunc;

// A missing member, one of another type and an empty string all give the same empty result, so
// callers need to test only for emptiness.
std::string stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

kernel::EmitFunc forwardEvents(ChildEmit emit) {
  // The closure owns its copy of emit, because the returned function is stored in the run's params
  // and used after this call has returned.
  return [emit = std::move(emit)](std::string_view event, const kernel::EventValue& data) {
    std::string text;
    // Null data goes out as an empty RawJSON, not as the text null.
    if (data.IsNull()) {
      (void)emit(event, base::RawJSON());
      return;
    }
    // An event whose data cannot be encoded is dropped, and a failure of emit is ignored, so
    // trouble with reporting does not stop the child.
    if (base::AppendJSON(text, data, base::JsonWriteOptions{.escape_html = true})) {
      (void)emit(event, base::RawJSON(std::move(text)));
    }
  };
}

// A child that the host prepared, as one kind of the executor's runs: nothing of it is kept,
// recorded or published here, and it runs on the tool's child runner when there is one.
struct preparedChild final : kernel::RunExecution {
  // A reference into the caller's options, which must outlive this object. runChild satisfies that
  // by keeping the object on its stack for a single run.
  const ChildRunnerFunc& runner;
  kernel::RunResult result;

  explicit preparedChild(const ChildRunnerFunc& runner) : runner(runner) {}
  kernel::RunResult Loop(const base::Context& ctx, kernel::RunParams params) override {
    return runner ? runner(ctx, std::move(params)) : kernel::RunLoop(ctx, std::move(params));
  }
  // Parks the result in the object, since runChild reads it from there once ExecuteRun has
  // returned.
  void Answer(kernel::RunScope&, kernel::RunResult& r) override { result = std::move(r); }
};

// The child runs in a context of its own, and what its assembly registered is released as it
// ends.
kernel::RunResult runChild(const base::Context& ctx, const ChildRunnerFunc& runner, kernel::RunParams params,
                           std::function<void()> release) {
  preparedChild child(runner);
  // release may be empty: an inline child passes nullptr because no assembly registered anything
  // for it.
  kernel::ExecuteRun(kernel::RunScope::Own(ctx), params, release, child);
  // The result is a member and not a local variable, so without the explicit move it would be
  // copied.
  return std::move(child.result);
}

}  // namespace

// The names a prepare result's tools list holds: strings, or objects with a string name.
std::vector<std::string> decodePrepareTools(const boost::json::object& prepared) {
  // Order and duplicates are kept, and items that give no name are skipped without an error. For
  // example, ["read", {"name": "grep"}, 5, ""] yields read and grep.
  std::vector<std::string> out;
  const auto* tools = prepared.if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return out;
  for (const auto& item : tools->get_array()) {
    if (item.is_string() && !item.get_string().empty()) {
      out.emplace_back(item.get_string());
    } else if (item.is_object()) {
      if (std::string n = stringOf(item.get_object(), "name"); !n.empty()) out.push_back(std::move(n));
    }
  }
  return out;
}

// Lays the child's own settings over the host's run object, encodes it and lets ChildAssemble turn
// the text into RunParams. The pair is (reply, error). Both can be empty, when the child ended
// without an error and without any text.
std::pair<std::string, std::string> runCoreChild(const base::Context& ctx, const SubAgentToolOptions& o,
                                                 const boost::json::object& run, const boost::json::object& prepared,
                                                 const std::string& task, const std::string& child_id,
                                                 const std::vector<std::string>& requested, ChildEmit emit) {
  if (!o.ChildAssemble) return {"", "sub_agent child assembly unavailable"};
  if (!o.ParentAssembly) return {"", "PARENT_RUN_UNAVAILABLE"};
  auto parent = o.ParentAssembly(o.ParentSessionID);
  if (!parent) return {"", parent.error().Message()};
  boost::json::object child = run;
  // These two members are defaults: the loop below writes the host's parent_run over them, so a
  // session_id or kind given there wins.
  boost::json::object parent_run{{"session_id", o.ParentSessionID}, {"kind", "sub-agent"}};
  if (const auto* own = run.if_contains("parent_run"); own != nullptr && own->is_object()) {
    for (const auto& kv : own->get_object()) parent_run[kv.key()] = kv.value();
  }
  child["parent_run"] = parent_run;
  // From here on the assignments replace what the run object held. A member absent from the
  // prepare result is written as null, so the run's own value does not show through.
  child["session_id"] = prepared.contains("child_session_id") ? prepared.at("child_session_id") : boost::json::value();
  child["cwd"] = prepared.contains("cwd") ? prepared.at("cwd") : boost::json::value();
  child["messages"] = boost::json::array{boost::json::object{{"role", "user"}, {"content", task}}};
  // Set after the copy of run, so a run object that asks for persistence or for automatic
  // extension of its turns is overruled.
  child["persist_session"] = false;
  child["max_turns"] = prepared.contains("max_turns") ? prepared.at("max_turns") : boost::json::value();
  child["enable_auto_extend_max_turns"] = false;
  // An empty request means no narrowing of the tools. The filter has to come before the encoding
  // below, as the assembly sees only the encoded text.
  if (!requested.empty()) {
    if (std::string err = FilterNestedChildTools(child, *parent, parent_run, requested); !err.empty()) return {"", err};
  }
  auto text = base::MarshalJSONValue(child);
  if (!text) return {"", text.error().Message()};
  auto assembled = o.ChildAssemble(ctx, *text, child_id, emit);
  if (!assembled) return {"", assembled.error().Message()};
  kernel::RunParams params = std::move(assembled->Params);
  // Replaces any emitter the assembly put in the params, so that the child's events go out through
  // emit.
  params.Emit = forwardEvents(emit);
  kernel::RunResult r = runChild(ctx, o.ChildRunnerFactory, std::move(params), std::move(assembled->Release));
  if (!r.Outcome) return {"", "sub_agent child run failed"};
  // A reported error outranks text: a child that wrote part of an answer and then failed gives
  // just the error.
  if (!r.Outcome->ErrorMessage.empty()) return {"", r.Outcome->ErrorMessage};
  return {r.Outcome->LastAssistantText, ""};
}

// Turns host descriptors into callback tools that ask through the mailbox, and native names into
// tools built in this process. An error comes with an empty list, so the caller is not left with
// half of the tools.
std::pair<std::vector<tools::ToolPtr>, std::string> buildNativeSubAgentChildTools(
    const std::vector<tools::ToolDescriptor>& descriptors, const std::vector<std::string>& natives,
    const std::vector<std::string>& requested, const std::string& child_session, const SubAgentToolOptions& o,
    const ChildEmitFunc& emit) {
  // Checked before any tool is built. Listing sub_agent here also keeps an inline child from
  // receiving that tool by its native name.
  for (const std::string& n : natives) {
    if (n == "emit_skill" || n == "channel_send_message" || n == "sub_agent") {
      return {{}, "child native_tools must not include " + n};
    }
  }
  std::vector<tools::ToolPtr> out;
  const std::set<std::string, std::less<>> wanted(requested.begin(), requested.end());
  for (const tools::ToolDescriptor& d : descriptors) {
    // An empty wanted set lets each descriptor through. With descriptors read and write and a
    // request for read, only read gets a tool. A requested name that has no descriptor is passed
    // over silently.
    if (!wanted.empty() && !wanted.contains(d.Name)) continue;
    out.push_back(tools::NewCallbackTool({.Spec = tools::ToSpec(d), .Broker = o.Mailbox, .Emit = emit, .HostRPC = true}));
  }
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : natives) {
    // A repeated native name is built once. The requested names do not filter natives, so a listed
    // native is added even when the request leaves it out.
    if (!seen.insert(n).second) continue;
    // Without the engine's question tool the name is as unknown as any other.
    if (n != "ask_user_question" || !o.AskUserQuestion) return {{}, base::Sprintf("unknown native tool: %s", n)};
    tools::ToolPtr ask = o.AskUserQuestion(child_session);
    if (!ask) return {{}, base::Sprintf("unknown native tool: %s", n)};
    out.push_back(std::move(ask));
  }
  return {std::move(out), ""};
}

// Builds the RunParams directly from the prepare result, without the assembly step that
// runCoreChild goes through. The pair is (reply, error).
std::pair<std::string, std::string> runInlineChild(const base::Context& ctx, const SubAgentToolOptions& o,
                                                   const boost::json::object& prepared, const std::string& task,
                                                   const std::string& child_id, const std::string& child_session,
                                                   const std::vector<std::string>& child_tools, ChildEmit emit) {
  std::string system_prompt = stringOf(prepared, "system_prompt");
  // A non-empty system_prompt wins, and prompt.replace is looked at only without one.
  if (system_prompt.empty()) {
    if (const auto* p = prepared.if_contains("prompt"); p != nullptr && p->is_object()) {
      system_prompt = stringOf(p->get_object(), "replace");
    }
  }
  // The limit stays at 8 when max_turns is absent, null or not above zero.
  int max_turns = 8;
  if (const auto* m = prepared.if_contains("max_turns"); m != nullptr && m->is_number() && m->to_number<double>() > 0) {
    max_turns = static_cast<int>(m->to_number<double>());
  }
  if (system_prompt.empty() || child_session.empty()) {
    return {"", "sub_agent prepare result requires system_prompt and child_session_id"};
  }
  std::vector<tools::ToolDescriptor> descriptors;
  if (const auto* list = prepared.if_contains("tools"); list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (item.is_string()) {
        // A bare string gives a descriptor that has a name and nothing else.
        if (!item.get_string().empty()) descriptors.push_back({.Name = std::string(item.get_string())});
        continue;
      }
      // The item is encoded again so that the shared JSON reader can fill the descriptor. One that
      // cannot be decoded or has no name is dropped and not reported.
      auto d = base::FromJSON<tools::ToolDescriptor>(base::MarshalJSONValue(item).value_or("null"));
      if (d && !d->Name.empty()) descriptors.push_back(std::move(*d));
    }
  }
  std::vector<std::string> natives;
  if (const auto* list = prepared.if_contains("native_tools"); list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (item.is_string() && !item.get_string().empty()) natives.emplace_back(item.get_string());
    }
  }
  auto [child_tool_list, tools_err] =
      buildNativeSubAgentChildTools(descriptors, natives, child_tools, child_session, o, emit);
  if (!tools_err.empty()) return {"", tools_err};
  kernel::RunParams params;
  params.Tools = std::move(child_tool_list);
  params.SessionID = child_session;
  params.RequestID = child_id;
  params.SystemPrompt = system_prompt;
  params.Messages = {provider::NewUserTextMessage(task)};
  params.Provider = o.Provider;
  params.Streamer = o.Streamer;
  params.MaxTurns = max_turns;
  params.Emit = forwardEvents(emit);
  kernel::RunResult r = runChild(ctx, o.ChildRunnerFactory, std::move(params), nullptr);
  // An empty reply is a failure here, whereas runCoreChild hands it back as a success.
  if (!r.Outcome || r.Outcome->LastAssistantText.empty()) return {"", "sub_agent child produced no reply"};
  return {r.Outcome->LastAssistantText, ""};
}

// Asks the host to prepare the child, then runs it to its end inside this call. o.Services must be
// set, as it is dereferenced without a check.
std::pair<std::string, std::string> prepareAndRunChild(const base::Context& ctx, const SubAgentToolOptions& o,
                                                       const std::string& task, const std::string& name,
                                                       const std::string& child_id,
                                                       const std::vector<std::string>& requested) {
  Services& s = *o.Services;
  auto [prepared, err] = s.PrepareSubAgent(ctx, {.ParentSessionID = o.ParentSessionID,
                                                 .ParentRequestID = o.ParentRequestID,
                                                 .ChildAgentRequestID = child_id,
                                                 .Task = task,
                                                 .AgentID = name,
                                                 .Tools = requested});
  if (!err.empty()) return {"", err};
  // Armed only after a successful prepare, this tells the host to let go of the preparation on
  // each later way out, including a child refused before it ran. It holds references, which is
  // enough because it fires before this function returns to the owner of o and child_id.
  base::ScopeExit release([&s, &owner = o.ParentRequestID, &child_id] { s.ReleasePrepare(owner, child_id); });
  // Captures the services pointer and the owner id by value, since copies of emit go into tools
  // and run params. It reports success even if the event could not be sent, so a lost event is not
  // an error for the child.
  ChildEmit emit = [services = o.Services, owner = o.ParentRequestID](std::string_view event, const base::RawJSON& data) {
    (void)services->emitEvent(owner, event, data);
    return base::OkStatus();
  };
  // An empty run object counts as none and leads to the inline child.
  if (const auto* run = prepared.if_contains("run"); run != nullptr && run->is_object() && !run->get_object().empty()) {
    return runCoreChild(ctx, o, run->get_object(), prepared, task, child_id, requested, emit);
  }
  std::vector<std::string> child_tools = decodePrepareTools(prepared);
  // An empty list would mean no filter at all in buildNativeSubAgentChildTools, so the caller's
  // request takes its place.
  if (child_tools.empty()) child_tools = requested;
  return runInlineChild(ctx, o, prepared, task, child_id, stringOf(prepared, "child_session_id"), child_tools, emit);
}

}  // namespace molvek::agenthost
