/*
 * Connects questions sent out as events with the answers that come back as separate requests.
 * askAndWait registers a one-reply queue in a ResultBroker, emits the question and blocks. The
 * answer arrives on another call through route and handleSimpleRespond, which takes the queue out
 * of the broker and fills it. Events go to the emitter bound to the owning request, or else to the
 * default one. Broker entries, bindings and the global instance each have their own mutex, and no
 * emitter is called while one of them is held.
 */
#include "internal/agenthost/services.h"

#include <boost/json/value.hpp>

#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

// Guards the pointer alone, not the Services it points to.
std::shared_mutex globalMu;
std::shared_ptr<Services> globalServices;

// Stands in for a null emitter, so code that emits need not test for one.
base::Status noopEmit(std::string_view, const base::RawJSON&) { return base::OkStatus(); }

// An absent caller skips the owner check altogether. An empty principal is not absent: it is
// compared like any other.
bool answerableBy(const std::string& owner, std::optional<std::string_view> caller) {
  return !caller || tools::SamePrincipal(owner, *caller);
}

protocol::Response fail(const protocol::Request& req, std::int64_t code, std::string message) {
  return protocol::ErrorResponse(req.ID, code, std::move(message));
}

}  // namespace
}  // namespace molvek::agenthost

// Must come before decodeRespondParams, whose decoding instantiates this table.
template <>
struct molvek::base::JsonFields<molvek::agenthost::respondParams> {
  using T = molvek::agenthost::respondParams;
  static constexpr std::string_view kName = "respondParams";
  static constexpr auto kFields = std::make_tuple(JsonField("request_id", &T::request_id),
                                                  JsonField("result", &T::result), JsonField("error", &T::error));
};

namespace molvek::agenthost {

// --- ResultBroker ---

std::shared_ptr<ResultBroker> NewResultBroker() { return std::make_shared<ResultBroker>(); }

// Without a principal the id is the prefix and a counter, such as prefix "q-" giving "q-1" and
// then "q-2". With one it is the prefix and 32 hex digits from 16 random bytes, and a failure to
// get those bytes goes back to the caller. The counter advances in both cases.
base::Result<std::string> ResultBroker::nextID(std::string_view prefix, std::string_view principal) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++seq_;
  }
  if (principal.empty()) return std::string(prefix) + std::to_string(n);
  MOLVEK_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(16));
  return std::string(prefix) + base::HexLower(bytes);
}

std::shared_ptr<ResultBroker::replyQueue> ResultBroker::register_(const std::string& id, std::string principal) {
  // Room for one reply lets the answering thread deliver without waiting for the asker to reach
  // Recv.
  auto ch = std::make_shared<replyQueue>(1);
  std::lock_guard lock(mu_);
  pending_[id] = entry{ch, std::move(principal)};
  return ch;
}

// Lookup, owner check and erase share one lock, so of two competing answers only one gets the
// queue. An unknown id and another owner's id look the same to the caller, and the latter's entry
// stays pending.
std::pair<std::shared_ptr<ResultBroker::replyQueue>, bool> ResultBroker::take(
    const std::string& id, std::optional<std::string_view> principal) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || !answerableBy(it->second.principal, principal)) return {nullptr, false};
  // Moved out before the erase, which destroys the entry.
  auto ch = std::move(it->second.ch);
  pending_.erase(it);
  return {std::move(ch), true};
}

// Only looks; the entry stays until take or remove.
bool ResultBroker::pendingFor(const std::string& id, std::optional<std::string_view> principal) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it != pending_.end() && answerableBy(it->second.principal, principal);
}

// Removing an id that was already taken does nothing.
void ResultBroker::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

std::size_t ResultBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// --- Answer decoding ---

std::optional<respondParams> decodeRespondParams(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return std::nullopt;
  auto p = base::FromMessageJSON<respondParams>(t);
  // Bad JSON and an empty request_id give the same nullopt as empty input, so the caller has a
  // single refusal for all of them.
  if (!p || p->request_id.empty()) return std::nullopt;
  return std::move(*p);
}

std::optional<oneResultOrError> exactlyOneResultOrError(const base::RawJSON& result,
                                                        const std::optional<std::string>& error) {
  const std::string_view r = base::TrimSpace(result.view());
  const bool has_result = !r.empty() && r != "null";
  const std::string_view e = error ? base::TrimSpace(*error) : std::string_view();
  const bool has_error = !e.empty();
  // Equal flags mean both or neither were given. A result of {} with an error of " " passes as a
  // result, since a blank error counts as absent; a null result with " no " passes as the error
  // "no".
  if (has_result == has_error) return std::nullopt;
  if (has_result) return oneResultOrError{.result = result};
  return oneResultOrError{.error = std::string(e)};
}

// Every check of the answer comes before take, so a malformed one leaves the question pending and
// the client can answer again.
protocol::Response handleSimpleRespond(const protocol::Request& req, std::string_view method,
                                       std::string_view unknown_format, ResultBroker* broker,
                                       std::optional<std::string_view> principal) {
  if (broker == nullptr) return fail(req, protocol::ErrInternal, "broker unavailable");
  auto p = decodeRespondParams(req.Params.view());
  if (!p) return fail(req, protocol::ErrInvalidParams, std::string(method));
  auto one = exactlyOneResultOrError(p->result, p->error);
  if (!one) return fail(req, protocol::ErrInvalidParams, base::Sprintf("%s requires exactly one of result or error", method));
  auto unknown = [&] { return fail(req, protocol::ErrInvalidParams, base::Sprintf(unknown_format, p->request_id)); };
  // Checked ahead of the result's shape, so an unknown id is reported as unknown even when its
  // result is not an object.
  if (!broker->pendingFor(p->request_id, principal)) return unknown();
  resultOrErr item;
  if (!one->error.empty()) {
    item.err = std::move(one->error);
  } else {
    // Not an object: refused, and the question waits for a valid answer.
    auto v = base::ParseJSON(base::TrimSpace(one->result.view()));
    if (!v || !v->is_object()) return fail(req, protocol::ErrInvalidParams, std::string(method));
    item.value = std::move(v->as_object());
    item.ok = true;
  }
  // The lock was released after pendingFor, so another answer or a cancelled wait may have removed
  // the entry since; that is reported as unknown too. Once taken, the queue belongs to this call
  // alone and has room for its one reply.
  auto [ch, found] = broker->take(p->request_id, principal);
  if (!found) return unknown();
  (void)ch->TrySend(std::move(item));
  return protocol::OKResponse(req.ID, std::string("ok"));
}

// --- Services ---

Services::Services(EmitFunc default_emit) : defaultEmit_(default_emit ? std::move(default_emit) : EmitFunc(noopEmit)) {}

std::shared_ptr<Services> NewServices(EmitFunc emit) { return std::make_shared<Services>(std::move(emit)); }

// The old instance may be destroyed here, under the lock, if this was its last reference, so its
// destructor must not call Global or SetGlobal.
void SetGlobal(std::shared_ptr<Services> s) {
  std::unique_lock lock(globalMu);
  globalServices = std::move(s);
}

// Returns a shared reference, so the instance stays alive for the caller even if SetGlobal
// replaces it meanwhile.
std::shared_ptr<Services> Global() {
  std::shared_lock lock(globalMu);
  return globalServices;
}

// Binding an id again replaces its emitter and issues a new token. Tokens start at 1; 0 means that
// nothing was bound.
std::uint64_t Services::BindEmit(const std::string& request_id, EmitFunc emit) {
  if (request_id.empty()) return 0;
  std::lock_guard lock(bindMu_);
  const std::uint64_t token = ++bindSeq_;
  emits_[request_id] = binding{emit ? std::move(emit) : EmitFunc(noopEmit), token};
  return token;
}

void Services::UnbindEmit(const std::string& request_id, std::uint64_t token) {
  if (request_id.empty()) return;
  std::lock_guard lock(bindMu_);
  auto it = emits_.find(request_id);
  // A stale token removes nothing: if r1 was bound with token 1 and again with token 2, unbinding
  // with 1 leaves the newer binding. Token 0 removes whichever is there.
  if (it == emits_.end() || (token != 0 && it->second.token != token)) return;
  emits_.erase(it);
}

std::size_t Services::BindingCount() const {
  std::lock_guard lock(bindMu_);
  return emits_.size();
}

// Returns a copy, so the emitter can run after the lock is gone. The first lock ends with its
// block, so the two mutexes are never held together.
EmitFunc Services::lookupEmit(const std::string& owner_request_id) const {
  if (!owner_request_id.empty()) {
    std::lock_guard lock(bindMu_);
    if (auto it = emits_.find(owner_request_id); it != emits_.end()) return it->second.emit;
  }
  std::lock_guard lock(emitMu_);
  return defaultEmit_;
}

base::Status Services::emitEvent(const std::string& owner_request_id, std::string_view event,
                                 const base::RawJSON& data) const {
  // Called outside every lock.
  const EmitFunc emit = lookupEmit(owner_request_id);
  return emit(event, data);
}

base::Status EmitForRequest(const std::string& request_id, std::string_view event, const base::RawJSON& data) {
  std::shared_ptr<Services> s = Global();
  // Having no global instance or no request id counts as success and drops the event; an empty id
  // does not fall back to the default emitter here.
  if (!s || request_id.empty()) return base::OkStatus();
  return s->emitEvent(request_id, event, data);
}

// Returns the answer object and an error text, which is empty on success. It blocks until an
// answer arrives or the context ends.
std::pair<boost::json::object, std::string> Services::askAndWait(const base::Context& ctx, ResultBroker* broker,
                                                                 sidebandQuestion q) {
  if (broker == nullptr) return {{}, q.unavailable};
  const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
  auto id = broker->nextID(q.prefix, principal);
  if (!id) return {{}, id.error().Message()};
  // Registered before the event goes out, because the answer may arrive while emitEvent is still
  // running and would otherwise be refused as unknown.
  auto ch = broker->register_(*id, principal);
  q.payload["request_id"] = *id;
  auto text = base::MarshalJSONValue(q.payload, {.escape_html = true, .sort_keys = true});
  // An encoding failure becomes a send failure, so one branch below withdraws the entry for both.
  base::Status sent =
      text ? emitEvent(q.owner, q.event, base::RawJSON(std::move(*text))) : base::Status(std::unexpected(text.error()));
  if (!sent) {
    broker->remove(*id);
    return {{}, sent.error().Message()};
  }
  auto got = ch->Recv(ctx);
  if (got) {
    if (!got->err.empty()) return {{}, std::move(got->err)};
    return {std::move(got->value), ""};
  }
  // Withdrawn before the cancel event is sent, so an answer that comes after it finds no entry.
  broker->remove(*id);
  boost::json::object cancel = std::move(q.cancelExtra);
  // Set after cancelExtra is moved in, so the real id replaces any request_id found there.
  cancel["request_id"] = *id;
  if (auto c = base::MarshalJSONValue(cancel, {.escape_html = true, .sort_keys = true})) {
    (void)emitEvent(q.owner, q.event + ".cancel", base::RawJSON(std::move(*c)));
  }
  return {{}, q.cancelled};
}

std::pair<protocol::Response, bool> Services::HandleSidebandAs(std::string_view principal, const protocol::Request& req) {
  return route(principal, req);
}

// Passes no principal, so an answer is accepted whoever owns the question.
std::pair<protocol::Response, bool> Services::HandleSideband(const protocol::Request& req) {
  return route(std::nullopt, req);
}

// The bool tells whether the method was handled here, not whether it succeeded: a refusal also
// returns true.
std::pair<protocol::Response, bool> Services::route(std::optional<std::string_view> principal,
                                                    const protocol::Request& req) {
  const std::string& m = req.Method;
  if (m == "tool.gate.respond") {
    // Without a Gate the method is reported as not handled, whereas a missing broker further down
    // is handled and answered with an internal error.
    if (!Gate) return {{}, false};
    return {principal ? Gate->HandleRespondAs(*principal, req) : Gate->HandleRespond(req), true};
  }
  if (m == "sub_agent.start.respond") return {HandleSubAgentStartRespond(req, principal), true};
  if (m == "sub_agent.prepare.respond") return {HandleSubAgentPrepareRespond(req, principal), true};
  if (m == "emit_skill.write.respond") {
    return {handleSimpleRespond(req, m, "unknown emit_skill write request: %s", EmitSkillWrite.get(), principal), true};
  }
  if (m == "channel_send_message.send.respond") {
    return {handleSimpleRespond(req, m, "unknown channel_send_message request: %s", ChannelSend.get(), principal),
            true};
  }
  return {{}, false};
}

}  // namespace molvek::agenthost
