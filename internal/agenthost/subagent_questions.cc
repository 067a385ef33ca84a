// The sub_agent.prepare and sub_agent.start questions to the host, and their answers.
#include <boost/json/value.hpp>

#include <set>

#include "internal/agenthost/services.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

protocol::Response fail(const protocol::Request& req, std::int64_t code, std::string message) {
  return protocol::ErrorResponse(req.ID, code, std::move(message));
}

// Names are compared exactly, including case. An empty object passes, so required members need a
// check of their own.
bool onlyKeys(const boost::json::object& o, std::initializer_list<std::string_view> keys) {
  for (const auto& kv : o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(kv.key())) == keys.end()) return false;
  }
  return true;
}

// The parent's request id is not part of this payload, unlike in startQuestion: PrepareSubAgent
// passes it as the owner of the event. An empty agent id or tool list is left out rather than sent
// empty.
boost::json::object prepareQuestion(const SubAgentPrepareRequest& r) {
  boost::json::object o;
  o["parent_session_id"] = r.ParentSessionID;
  o["child_agent_request_id"] = r.ChildAgentRequestID;
  o["task"] = r.Task;
  if (!r.AgentID.empty()) o["agent_id"] = r.AgentID;
  if (!r.Tools.empty()) {
    boost::json::array tools;
    for (const std::string& t : r.Tools) tools.emplace_back(t);
    o["tools"] = std::move(tools);
  }
  return o;
}

boost::json::object startQuestion(const SubAgentStartRequest& r) {
  boost::json::object o;
  o["parent_session_id"] = r.ParentSessionID;
  o["parent_request_id"] = r.ParentRequestID;
  o["name"] = r.Name;
  o["task"] = r.Task;
  // Present only when an earlier child is to be continued, so the host can tell the two cases by
  // the member's absence.
  if (r.Continuation) {
    o["continuation"] = boost::json::object{{"child_id", r.Continuation->ChildID},
                                            {"child_session_id", r.Continuation->ChildSessionID}};
  }
  return o;
}

// Sorted keys make equal payloads encode to equal text, whatever order their members were added
// in. A value that cannot be encoded becomes an empty object.
std::string encode(const boost::json::object& o) {
  return base::MarshalJSONValue(o, {.escape_html = true, .sort_keys = true}).value_or("{}");
}

}  // namespace

// The prepare result, strictly: known keys only, child_session_id and cwd non-empty strings,
// max_turns an unsigned 32-bit integer above zero when present.
std::pair<boost::json::object, std::string> decodePrepareResult(std::string_view raw) {
  auto v = base::ParseJSON(base::TrimSpace(raw));
  if (!v) return {{}, v.error().Message()};
  if (!v->is_object()) return {{}, "the prepare result: expected an object"};
  boost::json::object& o = v->as_object();
  if (!onlyKeys(o, {"run", "child_session_id", "cwd", "system_prompt", "prompt", "context_frame", "tools",
                    "native_tools", "max_turns"})) {
    return {{}, "unknown field in the prepare result"};
  }
  // Keeps two outcomes apart: nullopt is a wrong type, while an empty string stands for an absent
  // member. That lets the required members be reported later with a message of their own. With
  // nullable set, null counts as absent.
  auto str = [&](std::string_view key, bool nullable) -> std::optional<std::string> {
    const auto* x = o.if_contains(key);
    if (x == nullptr || (nullable && x->is_null())) return std::string();
    if (!x->is_string()) return std::nullopt;
    return std::string(x->get_string());
  };
  auto session = str("child_session_id", false);
  auto cwd = str("cwd", false);
  // system_prompt is checked for its type alone, since an inline child may take its prompt from
  // prompt.replace instead.
  if (!session || !cwd || !str("system_prompt", true)) return {{}, "a prepare result member has the wrong type"};
  if (const auto* m = o.if_contains("max_turns"); m != nullptr && !m->is_null()) {
    // An integer may be held as signed or unsigned, so both forms are tested against 4294967295. A
    // value held as a double, such as 4.5, matches neither and is refused.
    const bool whole = (m->is_int64() && m->get_int64() >= 0 && m->get_int64() <= 0xFFFFFFFFll) ||
                       (m->is_uint64() && m->get_uint64() <= 0xFFFFFFFFull);
    if (!whole) return {{}, "max_turns must be an unsigned 32-bit integer"};
  }
  if (session->empty() || cwd->empty()) return {{}, "child_session_id and cwd required"};
  // Zero comes last, so this message means that all the other checks have passed.
  // HandleSubAgentPrepareRespond compares the exact text to treat this case differently, so the
  // two strings must change together.
  if (const auto* m = o.if_contains("max_turns"); m != nullptr && !m->is_null() && m->to_number<double>() == 0) {
    return {{}, "params.result.max_turns must be greater than zero"};
  }
  return {std::move(o), ""};
}

std::pair<boost::json::object, std::string> decodeStartResult(std::string_view raw) {
  auto v = base::ParseJSON(base::TrimSpace(raw));
  if (!v || !v->is_object()) return {{}, "the start result: expected an object"};
  boost::json::object& o = v->as_object();
  if (!onlyKeys(o, {"child_id", "child_session_id", "status"})) return {{}, "unknown field in the start result"};
  for (std::string_view key : {"child_id", "child_session_id", "status"}) {
    const auto* x = o.if_contains(key);
    // Null is treated as missing and not as a wrong type, so it gets the message about required
    // members below.
    if (x != nullptr && !x->is_string() && !x->is_null()) return {{}, "a start result member has the wrong type"};
    if (x == nullptr || !x->is_string() || x->get_string().empty()) {
      return {{}, "child_id, child_session_id and status required"};
    }
  }
  return {std::move(o), ""};
}

// Strict: request_id, result and error only.
std::optional<respondParams> decodeStartRespondParams(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return std::nullopt;
  auto v = base::ParseJSON(t);
  // The parsed value serves only the check of the keys, and the same text then goes to
  // decodeRespondParams. The prepare handler calls that function directly, without this check.
  if (!v || !v->is_object() || !onlyKeys(v->as_object(), {"request_id", "result", "error"})) return std::nullopt;
  return decodeRespondParams(t);
}

// --- subAgentStartBroker ---

std::string subAgentStartBroker::nextID() {
  // The counter rises under the lock, so concurrent starts get different ids: sub-agent-start-1,
  // then sub-agent-start-2.
  std::lock_guard lock(mu_);
  return "sub-agent-start-" + std::to_string(++seq_);
}

void subAgentStartBroker::add(const std::string& id, pending p) {
  std::lock_guard lock(mu_);
  pending_[id] = std::move(p);
}

void subAgentStartBroker::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  // Removing an id that is already gone does nothing, so a cancelled start may call this even if
  // an answer has just taken the entry.
  pending_.erase(id);
}

bool subAgentStartBroker::pendingFor(const std::string& id, std::optional<std::string_view> principal) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // Without a principal the id alone decides. With one, even an empty one, it must match the
  // principal stored when the start was asked.
  return it != pending_.end() && (!principal || tools::SamePrincipal(it->second.principal, *principal));
}

std::size_t subAgentStartBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Passes the host's answer to the StartSubAgent call waiting under id. The tuple is (object,
// error, found). A wrong principal gives the same found = false as an unknown id and leaves the
// entry in place for its owner.
std::tuple<boost::json::object, std::string, bool> subAgentStartBroker::deliver(
    const std::string& id, const base::RawJSON& result, const std::string& err,
    std::optional<std::string_view> principal) {
  pending p;
  {
    // Finding and erasing under one lock makes an answer count once: of two that arrive together,
    // the second finds nothing. The lock is dropped before the registry is called, so other starts
    // are not held up by that.
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || (principal && !tools::SamePrincipal(it->second.principal, *principal))) {
      return {{}, "", false};
    }
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (!err.empty()) {
    (void)p.ch->TrySend(resultOrErr{.err = err});
    return {{}, err, true};
  }
  // HandleSubAgentStartRespond has already put this result through decodeStartResult, so a call
  // from there does not reach the empty fallback.
  auto v = base::ParseJSON(base::TrimSpace(result.view()));
  boost::json::object obj = v && v->is_object() ? std::move(v->as_object()) : boost::json::object{};
  // The child is attached before the waiter is woken, so StartSubAgent returns success only after
  // the registry has taken the child. If attaching fails, both the waiter and the answering caller
  // get the error. Without global services or a registry the step is skipped.
  if (std::shared_ptr<Services> s = Global(); s && s->SubAgentRegistry) {
    // The host's result has no task member, as decodeStartResult refuses unknown keys, so the task
    // remembered from the question is filled in here.
    if (!p.task.empty() && !obj.contains("task")) obj["task"] = p.task;
    auto [reader, attach_err] = s->SubAgentRegistry->AttachStart(p.parentRequestID, p.dispatchKey, obj, "", std::nullopt);
    if (!attach_err.empty()) {
      (void)p.ch->TrySend(resultOrErr{.err = attach_err});
      return {{}, attach_err, true};
    }
  }
  (void)p.ch->TrySend(resultOrErr{.value = obj, .ok = true});
  // The channel was given a copy, which leaves obj free to be moved out.
  return {std::move(obj), "", true};
}

// --- Services ---

std::pair<boost::json::object, std::string> Services::PrepareSubAgent(const base::Context& ctx,
                                                                      const SubAgentPrepareRequest& req) {
  // The answer arrives through HandleSubAgentPrepareRespond, which takes the waiting channel from
  // this same broker. The child's request id goes along as cancelExtra, since the host knows the
  // preparation by that id.
  return askAndWait(ctx, SubAgentPrepare.get(),
                    {.owner = req.ParentRequestID,
                     .event = "sub_agent.prepare",
                     .prefix = "subagent-prepare-",
                     .payload = prepareQuestion(req),
                     .unavailable = "sub_agent broker unavailable",
                     .cancelled = "sub_agent prepare cancelled",
                     .cancelExtra = {{"child_agent_request_id", req.ChildAgentRequestID}}});
}

// Sent without waiting for an answer, and a failure to send is ignored: prepareAndRunChild calls
// this while leaving its scope, when the outcome is already settled.
void Services::ReleasePrepare(const std::string& owner, const std::string& child_agent_request_id) {
  (void)emitEvent(owner, "sub_agent.release",
                  base::RawJSON(encode(boost::json::object{{"child_agent_request_id", child_agent_request_id}})));
}

// Asks the host to start a child and blocks until deliver sends an answer or ctx ends. Unlike a
// prepared child, the child does not run inside this call.
std::pair<boost::json::object, std::string> Services::StartSubAgent(const base::Context& ctx,
                                                                    const std::string& dispatch_key,
                                                                    const SubAgentStartRequest& req) {
  if (!SubAgentStart) return {{}, "sub_agent start broker unavailable"};
  const std::string id = SubAgentStart->nextID();
  // Room for one item lets deliver leave its answer without blocking, even if Recv has not begun.
  // Shared ownership keeps the channel valid for a deliver that took the entry just as this call
  // gave up.
  auto ch = std::make_shared<base::Chan<resultOrErr>>(1);
  // The entry must exist before the event is emitted, because the host may answer from another
  // thread at once and would otherwise be told that the id is unknown.
  SubAgentStart->add(id, {.parentRequestID = req.ParentRequestID,
                          .dispatchKey = dispatch_key,
                          .task = req.Task,
                          .principal = tools::CallbackScopeFrom(ctx).Principal,
                          .ch = ch});
  boost::json::object payload = startQuestion(req);
  payload["request_id"] = id;
  if (base::Status st = emitEvent(req.ParentRequestID, "sub_agent.start", base::RawJSON(encode(payload))); !st) {
    // No answer can be expected for an event that was not sent, so the entry would stay pending
    // for good.
    SubAgentStart->remove(id);
    return {{}, st.error().Message()};
  }
  auto got = ch->Recv(ctx);
  if (got) {
    if (!got->err.empty()) return {{}, std::move(got->err)};
    return {std::move(got->value), ""};
  }
  // Reached when the wait ended without an answer. Once the entry is gone, a late answer is
  // refused as an unknown request, and the cancel event tells the host to stop working on it.
  SubAgentStart->remove(id);
  (void)emitEvent(req.ParentRequestID, "sub_agent.start.cancel",
                  base::RawJSON(encode(boost::json::object{{"request_id", id}})));
  return {{}, "sub_agent start cancelled"};
}

// Checks the host's answer in full before taking the question from the broker. A malformed result
// therefore leaves the question pending, and the host can answer again with a correct one.
protocol::Response Services::HandleSubAgentPrepareRespond(const protocol::Request& req,
                                                          std::optional<std::string_view> principal) {
  ResultBroker* broker = SubAgentPrepare.get();
  if (broker == nullptr) return fail(req, protocol::ErrInternal, "sub_agent broker unavailable");
  auto p = decodeRespondParams(req.Params.view());
  if (!p) return fail(req, protocol::ErrInvalidParams, "invalid sub_agent.prepare.respond params");
  auto one = exactlyOneResultOrError(p->result, p->error);
  if (!one) return fail(req, protocol::ErrInvalidParams, "sub_agent.prepare.respond requires exactly one of result or error");
  // Asked before the result is decoded, so an unknown id is reported as such even when its result
  // is malformed too. It reserves nothing: take below decides.
  if (!broker->pendingFor(p->request_id, principal)) {
    return fail(req, protocol::ErrInvalidParams, base::Sprintf("unknown sub_agent prepare request: %s", p->request_id));
  }
  resultOrErr item;
  std::optional<std::string> refusal;
  if (!one->error.empty()) {
    item.err = std::move(one->error);
  } else {
    auto [obj, err] = decodePrepareResult(one->result.view());
    // Zero turns is the one bad result that settles the question: the waiting prepare fails with
    // this text, and the host gets the same text as its refusal.
    if (err == "params.result.max_turns must be greater than zero") {
      item.err = err;
      refusal = err;
    } else if (!err.empty()) {
      return fail(req, protocol::ErrInvalidParams, "invalid sub_agent.prepare.respond params");
    } else {
      item.value = std::move(obj);
      item.ok = true;
    }
  }
  // The entry may have been cancelled or answered since pendingFor, so found has to be checked
  // again.
  auto [ch, found] = broker->take(p->request_id, principal);
  if (!found) {
    return fail(req, protocol::ErrInvalidParams, base::Sprintf("unknown sub_agent prepare request: %s", p->request_id));
  }
  (void)ch->TrySend(std::move(item));
  if (refusal) return fail(req, protocol::ErrInvalidParams, *refusal);
  return protocol::OKResponse(req.ID, std::string("ok"));
}

protocol::Response Services::HandleSubAgentStartRespond(const protocol::Request& req,
                                                        std::optional<std::string_view> principal) {
  if (!SubAgentStart) return fail(req, protocol::ErrInternal, "sub_agent start broker unavailable");
  auto p = decodeStartRespondParams(req.Params.view());
  if (!p) return fail(req, protocol::ErrInvalidParams, "invalid sub_agent.start.respond params");
  auto one = exactlyOneResultOrError(p->result, p->error);
  if (!one) return fail(req, protocol::ErrInvalidParams, "sub_agent.start.respond requires exactly one of result or error");
  // A result is validated before deliver, which removes the entry, so a malformed one leaves the
  // start pending. There is no earlier look at the id, so a malformed result for an unknown id is
  // reported as invalid params.
  if (one->error.empty()) {
    if (auto [obj, err] = decodeStartResult(one->result.view()); !err.empty()) {
      return fail(req, protocol::ErrInvalidParams, "invalid sub_agent.start.respond params");
    }
  }
  auto [obj, err, found] = SubAgentStart->deliver(p->request_id, one->result, one->error, principal);
  if (!found) return fail(req, protocol::ErrInvalidParams, base::Sprintf("unknown sub_agent start request: %s", p->request_id));
  // The entry has been used up by now, so the host cannot answer the same id again after this
  // error.
  if (!err.empty()) return fail(req, protocol::ErrInvalidParams, err);
  return protocol::OKResponse(req.ID, std::string("ok"));
}

}  // namespace molvek::agenthost
