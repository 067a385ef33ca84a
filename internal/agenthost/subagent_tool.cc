/*
 * Turns a model's sub_agent tool call into work on child agents. The input is parsed into one of
 * four actions or the plain task form, and Execute passes it to the matching private method. In
 * async mode a spawn or follow-up first reserves a place in the registry, then calls the runner
 * with the dispatch key, and undoes the reservation if the start fails; in sync mode the child
 * runs to its end and its text is the result. Failures come back as error results of the tool. A
 * separate function narrows a nested child's configuration to the tools requested for it.
 */
#include "internal/agenthost/subagent_tool.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/agenthost/services.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::agenthost {

// Returns the child's text and an error text; a non-empty error means failure. It stands outside
// the unnamed namespace because it needs external linkage.
std::pair<std::string, std::string> prepareAndRunChild(const base::Context& ctx, const SubAgentToolOptions& o,
                                                       const std::string& task, const std::string& name,
                                                       const std::string& child_id,
                                                       const std::vector<std::string>& requested);

namespace {

// Counted in code points, while the prompt limit below is counted in bytes. The error texts spell
// out both numbers, so they must change together with these constants.
constexpr std::size_t kMaxNameRunes = 100;
constexpr std::size_t kMaxPromptBytes = 131072;
constexpr std::string_view kPromptBounds = "prompt must contain 1\u2013131072 bytes";

// The two schemas only describe the input to the model. The parser does not look at the mode: it
// tells the forms apart by whether action is empty.
constexpr std::string_view kAsyncSchema =
    R"({"type":"object","properties":{"action":{"type":"string","enum":["spawn","list","followup","stop"]},"name":{"type":"string"},"id":{"type":"string"},"prompt":{"type":"string"}},"required":["action"]})";
constexpr std::string_view kSyncSchema =
    R"({"type":"object","properties":{"task":{"type":"string"},"agentId":{"type":"string"},"tools":{"type":"array","items":{"type":"string"}}},"required":["task"]})";

// Shared by all tool objects in the process and atomic, because tools of different runs may draw
// ids at the same time.
std::atomic<std::uint64_t> subAgentChildSeq{0};

// A number as Go's %v writes a float64: shortest digits, exponent form below 1e-4 and from 1e6.
std::string shortestGeneral(double v) {
  char buf[64];
  // Without a precision argument, to_chars writes the shortest digits that read back as the same
  // value. It adds no terminating zero, so the string is built up to the returned pointer.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  // For 250000 the first form is 2.5e+05, exponent 5, so the fixed form "250000" is returned;
  // 1000000 gives 1e+06 and stays as it is. Testing the range first also keeps the fixed form
  // within the 64-byte buffer, which a value such as 1e300 would overrun.
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// A field read as text, trimmed; absent, null and "<nil>" read as empty.
std::string fieldText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  std::string s;
  // Models do not always respect the schema's types, so other scalars are turned into text: an id
  // given as 7 reads as "7", and true as "true". Arrays and objects become their JSON text.
  if (v->is_string()) {
    s = std::string(v->get_string());
  } else if (v->is_bool()) {
    s = v->get_bool() ? "true" : "false";
  } else if (v->is_int64()) {
    s = shortestGeneral(static_cast<double>(v->get_int64()));
  } else if (v->is_uint64()) {
    s = shortestGeneral(static_cast<double>(v->get_uint64()));
  } else if (v->is_double()) {
    s = shortestGeneral(v->get_double());
  } else {
    s = base::MarshalJSONValue(*v).value_or("");
  }
  std::string t(base::TrimSpace(s));
  return t == "<nil>" ? "" : t;
}

// When err is set the other fields may be half filled, so callers must test err before using them.
struct subAgentInput {
  std::string action, name, id, prompt, task, dispatchName;
  std::vector<std::string> tools;
  std::string err;
};

subAgentInput parseSubAgentInput(std::string_view raw) {
  subAgentInput in;
  // Empty input is parsed as null, which then fails the object test and gives the "expected an
  // object" error instead of a parse error.
  auto v = base::ParseJSON(raw.empty() ? std::string_view("null") : raw);
  if (!v || !v->is_object()) {
    in.err = base::Sprintf("invalid sub_agent input: %v",
                           v ? std::string("expected an object") : v.error().Message());
    return in;
  }
  const boost::json::object& o = v->as_object();
  in.action = fieldText(o, "action");
  // A missing, null or blank action selects the task form. Here agentId serves as the child's name
  // and may be empty; spawn then generates one.
  if (in.action.empty()) {
    in.task = fieldText(o, "task");
    if (in.task.empty()) {
      in.err = "sub_agent needs a non-empty task.";
      return in;
    }
    in.name = fieldText(o, "agentId");
    in.dispatchName = in.name;
    if (const auto* t = o.if_contains("tools"); t != nullptr && t->is_array()) {
      for (const auto& item : t->get_array()) {
        // Entries that are not strings, or are empty, are dropped without an error; the rest keep
        // their order and are not trimmed.
        if (item.is_string() && !item.get_string().empty()) in.tools.emplace_back(item.get_string());
      }
    }
    return in;
  }
  if (in.action == "list") return in;
  if (in.action == "stop") {
    // An empty id is let through here and refused in stop, which has its own message for it. A
    // follow-up's id and prompt are likewise checked in followup.
    in.id = fieldText(o, "id");
    return in;
  }
  if (in.action == "spawn") {
    in.name = fieldText(o, "name");
    in.prompt = fieldText(o, "prompt");
    // A name of 100 accented letters passes even though it takes 200 bytes. When both name and
    // prompt are bad, the name error is the one reported. Uniqueness is left to the registry,
    // which answers a repeated name with the existing child.
    if (in.name.empty() || base::RuneCount(in.name) > kMaxNameRunes) {
      in.err = "spawn requires a unique name of 1\u2013100 characters";
    } else if (in.prompt.empty() || in.prompt.size() > kMaxPromptBytes) {
      in.err = std::string(kPromptBounds);
    }
    in.dispatchName = in.name;
    return in;
  }
  if (in.action == "followup") {
    in.id = fieldText(o, "id");
    in.prompt = fieldText(o, "prompt");
    return in;
  }
  in.err = "action must be spawn, list, followup or stop";
  return in;
}

std::string resultJSON(const boost::json::value& v) {
  // Sorted keys keep the output the same whatever order the fields were added in. If the value
  // cannot be written, the caller still gets a valid empty object.
  return base::MarshalJSONValue(v, {.escape_html = true, .sort_keys = true}).value_or("{}");
}

// {id, name, status} of a start object, with fallbacks.
tools::ToolResult startDescription(const boost::json::object& start, const std::string& fallback_id,
                                   const std::string& fallback_name) {
  // The fallback applies when the key is missing or does not hold a string; an empty string in the
  // start object is passed on as it is.
  auto text = [&](std::string_view key, const std::string& fallback) {
    const auto* v = start.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : fallback;
  };
  boost::json::object out;
  out["id"] = text("child_id", fallback_id);
  out["name"] = text("name", fallback_name);
  out["status"] = text("status", "starting");
  return tools::TextResult(resultJSON(out));
}

// Leaves out the child's result, because the parent receives outcomes through its follow-up
// messages. No info gives an empty object.
tools::ToolResult childDescription(const std::optional<SubAgentInfo>& info) {
  if (!info) return tools::TextResult("{}");
  boost::json::object out;
  out["id"] = info->ID;
  out["name"] = info->Name;
  out["status"] = info->Status;
  return tools::TextResult(resultJSON(out));
}

// Holds only the options of one parent run; children and their states live in the registry, so the
// tool object itself does not change between calls.
class SubAgentTool final : public tools::Tool {
 public:
  explicit SubAgentTool(SubAgentToolOptions o) : o_(std::move(o)) {}

  tools::ToolSpec Spec() const override {
    tools::ToolSpec spec;
    spec.Name = "sub_agent";
    if (o_.AsyncMode) {
      spec.Description = "Delegate an independent subtask. Actions: spawn, list, followup, stop.";
      spec.InputSchema = base::RawJSON(std::string(kAsyncSchema));
    } else {
      spec.Description = "Delegate an independent subtask to a new child agent.";
      spec.InputSchema = base::RawJSON(std::string(kSyncSchema));
    }
    spec.SideEffect = std::string(tools::kSideEffectUnknown);
    return spec;
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    // Must come first: every action below reaches through Services, directly or by way of
    // registry(), without testing it again.
    if (!o_.Services) return tools::ErrorResult("sub_agent host brokers unavailable");
    subAgentInput in = parseSubAgentInput(call.Input.view());
    if (!in.err.empty()) return tools::ErrorResult(in.err);
    if (in.action == "list") return list(ctx);
    if (in.action == "stop") return stop(in.id);
    if (in.action == "followup") return followup(ctx, in.id, in.prompt);
    if (in.action == "spawn") return spawn(ctx, in.prompt, in.name, {});
    // Reached only with an empty action, since the parser has already turned any unknown one into
    // an error.
    return spawn(ctx, in.task, in.name, in.tools);
  }

 private:
  // A borrowed pointer that may be null, so callers test it. Listing and spawning carry on without
  // a registry, while stop and followup refuse.
  SubAgentRegistry* registry() const { return o_.Services->SubAgentRegistry.get(); }

  tools::ToolResult list(const base::Context& ctx) {
    std::vector<SubAgentInfo> live;
    // If the registry no longer knows the parent run, the list simply starts empty and can still
    // be filled from history.
    if (SubAgentRegistry* reg = registry()) live = reg->listForParentRequest(o_.ParentRequestID).value_or(live);
    if (o_.Services->SubAgentHistory) {
      auto history = o_.Services->SubAgentHistory(ctx, o_.SessionsDir, o_.ParentSessionID);
      // An unreadable history fails the whole call, even when live children were found, so the
      // model does not take a partial list for a complete one.
      if (!history) return tools::ErrorResult("could not read sub_agent history: " + history.error().Message());
      std::set<std::string, std::less<>> ids;
      for (const SubAgentInfo& c : live) ids.insert(c.ID);
      for (const SubAgentHistoryEntry& e : *history) {
        // The live entry wins over history for the same id, as it carries the current status and
        // result. With c1 live and c1 and c2 in history, the answer is live c1 followed by a
        // read-only c2.
        if (ids.contains(e.ID)) continue;
        live.push_back({.ReadOnly = true, .ID = e.ID, .SessionID = e.SessionID, .Name = e.Title, .Status = e.Status});
      }
    }
    return tools::TextResult(base::ToJSON(live, base::JsonWriteOptions{.escape_html = true}).value_or("[]"));
  }

  tools::ToolResult stop(const std::string& id) {
    if (id.empty()) return tools::ErrorResult("stop requires id");
    SubAgentRegistry* reg = registry();
    if (reg == nullptr) return tools::ErrorResult(std::string(kErrRegistryUnavailable));
    // stopChild finds a child by its id alone when no principal is given, so it would also stop
    // the child of another parent run. This check limits the model to the children of its own run.
    auto mine = reg->listForParentRequest(o_.ParentRequestID);
    const bool own = mine && std::any_of(mine->begin(), mine->end(), [&](const SubAgentInfo& c) { return c.ID == id; });
    if (!own) return tools::ErrorResult(std::string(kErrUnknownChildForParent));
    // The false argument marks the stop as not made by the user, which decides the text kept as
    // the child's result.
    if (std::string err = reg->stopChild(id, false); !err.empty()) return tools::ErrorResult(err);
    return tools::TextResult(R"({"ok":true})");
  }

  // The native runner when the services carry one, else the host.
  std::pair<boost::json::object, std::string> start(const base::Context& ctx, const std::string& key,
                                                    const SubAgentStartRequest& req) {
    // Both runners take the same key and request and return a start object and an error text,
    // where an empty text means success. Callers must check the text before using the object.
    if (o_.Services->NativeSubAgentAsync) return o_.Services->NativeSubAgentAsync(ctx, key, req);
    return o_.Services->StartSubAgent(ctx, key, req);
  }

  tools::ToolResult spawn(const base::Context& ctx, const std::string& task, const std::string& requested_name,
                          const std::vector<std::string>& requested_tools) {
    // An unnamed task gets a generated name, so two unnamed spawns do not meet under one name and
    // get answered with the same child.
    const std::string name = requested_name.empty() ? nextSubAgentID() : requested_name;
    if (o_.AsyncMode) {
      SubAgentRegistry* reg = registry();
      // Without a registry there is no reservation and no limit, and the name itself serves as the
      // dispatch key.
      std::string key = name;
      if (reg != nullptr) {
        // Reserves before starting, so the limits and the name check apply before any child
        // exists. A start made first would have to be undone on refusal.
        SubAgentRegistry::SpawnReservation r = reg->ReserveSpawn(o_.ParentRequestID, name);
        if (!r.errText.empty()) return tools::ErrorResult(r.errText);
        // The name is already in use in this parent run, so that child is described and nothing
        // new is started. This makes a repeated spawn call harmless.
        if (r.existing) return childDescription(r.existing);
        key = r.dispatchKey;
      }
      SubAgentStartRequest req{.ParentSessionID = o_.ParentSessionID,
                               .ParentRequestID = o_.ParentRequestID,
                               .Name = name,
                               .Task = task};
      auto [obj, err] = start(ctx, key, req);
      if (err.empty()) return startDescription(obj, "", name);
      // Otherwise the reservation would remain as a starting child and hold one of the 4
      // unfinished slots. The dispatch itself stays spent out of the 32.
      if (reg != nullptr) reg->removeStart(o_.ParentRequestID, key);
      return tools::ErrorResult(err);
    }
    // Drawn separately from the name. If the counter stands at 0 and no name was requested, the
    // child is named subagent-1 and its id is subagent-2.
    const std::string child_id = nextSubAgentID();
    if (o_.Services->NativeSubAgentSync) {
      // AgentID carries the name exactly as requested, possibly empty, while Name is always filled
      // in. This call returns the child's final text, so no registry entry is made here.
      auto [text, err] = o_.Services->NativeSubAgentSync(ctx, {.ParentRequestID = o_.ParentRequestID,
                                                                .ParentSessionID = o_.ParentSessionID,
                                                                .ChildID = child_id,
                                                                .Name = name,
                                                                .AgentID = requested_name,
                                                                .Task = task,
                                                                .Tools = requested_tools,
                                                                .Provider = o_.Provider,
                                                                .Streamer = o_.Streamer,
                                                                .Mailbox = o_.Mailbox});
      if (!err.empty()) return tools::ErrorResult(err);
      return tools::TextResult(text);
    }
    return prepareAndRun(ctx, task, name, child_id, requested_tools);
  }

  tools::ToolResult prepareAndRun(const base::Context& ctx, const std::string& task, const std::string& name,
                                  const std::string& child_id, const std::vector<std::string>& requested_tools) {
    auto [text, err] = prepareAndRunChild(ctx, o_, task, name, child_id, requested_tools);
    if (!err.empty()) return tools::ErrorResult(err);
    return tools::TextResult(text);
  }

  tools::ToolResult followup(const base::Context& ctx, const std::string& id, const std::string& prompt) {
    if (id.empty()) return tools::ErrorResult("followup requires id");
    // The text is trimmed only for the emptiness test; the size limit applies to the prompt as it
    // is sent, in bytes, so 131072 passes and 131073 does not.
    if (base::TrimSpace(prompt).empty() || prompt.size() > kMaxPromptBytes) return tools::ErrorResult(std::string(kPromptBounds));
    SubAgentRegistry* reg = registry();
    if (reg == nullptr) return tools::ErrorResult(std::string(kErrRegistryUnavailable));
    // Refused unless the child is idle and its last outcome was collected, so a new run cannot
    // overwrite a result the parent has not seen. The prior status, result and delivered flag come
    // back for a possible restore.
    SubAgentRegistry::FollowupReservation r = reg->reserveFollowup(ctx, o_.ParentRequestID, id);
    if (!r.errText.empty()) return tools::ErrorResult(r.errText);
    // Session and name come from the reservation, so the continuation goes to the child's own
    // session under its existing name, whatever the model wrote.
    SubAgentStartRequest req{.ParentSessionID = r.parentSession,
                             .ParentRequestID = o_.ParentRequestID,
                             .Name = r.name,
                             .Task = prompt,
                             .Continuation = SubAgentContinuation{.ChildID = id, .ChildSessionID = r.sessionID}};
    auto [obj, err] = start(ctx, r.dispatchKey, req);
    if (err.empty()) return startDescription(obj, id, r.name);
    // Puts the child back as it was before the reservation, including whether its result was
    // delivered. If the child was stopped while the start was under way, that state is kept and
    // described as a normal result, and the start error is dropped.
    if (auto stopped = reg->restoreFollowup(o_.ParentRequestID, r.dispatchKey, r.priorStatus, r.priorResult,
                                            r.priorDelivered)) {
      return childDescription(stopped);
    }
    return tools::ErrorResult(err);
  }

  SubAgentToolOptions o_;
};

}  // namespace

// fetch_add returns the value before the increment, so the first id is subagent-1. Ids are unique
// within one process and start over in the next.
std::string nextSubAgentID() { return base::Sprintf("subagent-%d", subAgentChildSeq.fetch_add(1) + 1); }

tools::ToolPtr NewSubAgentTool(SubAgentToolOptions options) { return std::make_shared<SubAgentTool>(std::move(options)); }

// Edits child in place and returns an empty string, or returns an error text with child untouched,
// because the checks come before the first write.
std::string FilterNestedChildTools(boost::json::object& child, const boost::json::object& parent,
                                   const boost::json::object& parent_run, const std::vector<std::string>& requested) {
  std::vector<std::string> allowed;
  // Appends to one shared list, so a second call widens the allowed set. A missing or malformed
  // tool_order adds nothing.
  auto appendOrder = [&](const boost::json::object& o) {
    const auto* order = o.if_contains("tool_order");
    if (order == nullptr || !order->is_array()) return;
    for (const auto& item : order->get_array()) {
      if (item.is_string() && !item.get_string().empty()) allowed.emplace_back(item.get_string());
    }
  };
  appendOrder(child);
  // The parent's tools count as allowed only when this flag is a real true; a string or number in
  // its place is ignored.
  if (const auto* d = parent_run.if_contains("desktop_tool_order"); d != nullptr && d->is_bool() && d->get_bool()) {
    appendOrder(parent);
  }
  static const std::set<std::string, std::less<>> kNever = {"ask_user_question", "sub_agent", "channel_send_message",
                                                            "emit_skill"};
  const std::set<std::string, std::less<>> allowed_set(allowed.begin(), allowed.end());
  std::vector<std::string> invalid;
  for (const std::string& name : requested) {
    // With no order known, any name outside kNever is accepted. With read and write allowed, a
    // request for read and grep fails with "Unknown child tools: grep". Names in kNever are
    // refused even when an order lists them.
    if (kNever.contains(name) || (!allowed_set.empty() && !allowed_set.contains(name))) invalid.push_back(name);
  }
  if (!invalid.empty()) return "Unknown child tools: " + base::JoinStrings(invalid, ", ");
  const std::set<std::string, std::less<>> wanted(requested.begin(), requested.end());
  boost::json::array only;
  for (const std::string& name : requested) only.emplace_back(name);
  // Keeps the request's order and any duplicates. An empty request passes the check and writes an
  // empty array.
  child["only_tools"] = std::move(only);
  if (auto* native = child.if_contains("native_tools"); native != nullptr && native->is_array()) {
    boost::json::array kept;
    for (const auto& item : native->get_array()) {
      // ask_user_question is kept although it cannot be requested. With ask_user_question, read
      // and write present and only read requested, the first two remain.
      if (item.is_string() && (item.get_string() == "ask_user_question" || wanted.contains(item.get_string()))) {
        kept.push_back(item);
      }
    }
    *native = std::move(kept);
  }
  if (auto* extra = child.if_contains("extra_tools"); extra != nullptr && extra->is_array()) {
    boost::json::array kept;
    for (const auto& item : extra->get_array()) {
      // Extra tools are objects matched by their name field, so entries that are not objects or
      // have no string name are dropped. If the key is absent or is not an array, child keeps it
      // unchanged.
      if (!item.is_object()) continue;
      const auto* n = item.get_object().if_contains("name");
      if (n != nullptr && n->is_string() && wanted.contains(n->get_string())) kept.push_back(item);
    }
    *extra = std::move(kept);
  }
  return "";
}

}  // namespace molvek::agenthost
