// The agent-host services: the hub through which a running agent asks the desktop host
// questions that are not ordinary tool calls (the sideband), with one instance per engine,
// reachable through a process-wide handle.
//
// A question is an event X whose data carries a `request_id`; the host answers with the method
// X + ".respond" naming that id. Every pending question remembers the principal of the request
// that asked it and takes an answer only from the same principal; any other answer is refused
// exactly like an unknown id.
//
//   auto s = NewServices(publish);                     // events without a run binding go here
//   s->BindEmit("r1", run_emit);                       // the run's own stream
//   auto [obj, err] = s->askAndWait(ctx, *s->ChannelSend, q);   // sends X, waits for X.respond
//   auto [resp, handled] = s->HandleSidebandAs(principal, req);
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/agenthost/gate.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/callback_tool.h"

namespace molvek::agenthost {

// (event name, data as JSON) to wherever the event goes.
using EmitFunc = tools::CallbackEmitFunc;

// The item a waiting question receives: an answer object, or the host's error text.
struct resultOrErr {
  boost::json::object value;
  std::string err;
  bool ok = false;
};

// Pending questions answered with an object.
class ResultBroker {
 public:
  using replyQueue = base::Chan<resultOrErr>;

  // prefix and a decimal counter from 1; for a question asked under a principal, prefix and 32
  // random hexadecimal digits (the counter advances too). Fails only without random bytes.
  base::Result<std::string> nextID(std::string_view prefix, std::string_view principal);
  // A queue of one for id, answerable by principal only.
  std::shared_ptr<replyQueue> register_(const std::string& id, std::string principal);
  // Removes and returns the queue of id when principal may answer it (none: anyone may).
  std::pair<std::shared_ptr<replyQueue>, bool> take(const std::string& id, std::optional<std::string_view> principal);
  // Whether id is pending for principal (none: for anyone).
  bool pendingFor(const std::string& id, std::optional<std::string_view> principal) const;
  void remove(const std::string& id);
  std::size_t PendingCount() const;

 private:
  struct entry {
    std::shared_ptr<replyQueue> ch;
    std::string principal;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> pending_;
  std::uint64_t seq_ = 0;
};

std::shared_ptr<ResultBroker> NewResultBroker();

// The parameters of a `.respond` request.
struct respondParams {
  std::string request_id;
  base::RawJSON result;
  std::optional<std::string> error;
};

// Trimmed parameters decoded leniently; fails for empty or null parameters, a decoding error
// (an error that is not a string) or an empty request id.
std::optional<respondParams> decodeRespondParams(std::string_view raw);

struct oneResultOrError {
  base::RawJSON result;  // as received
  std::string error;     // trimmed
};
// Exactly one of a present result (neither empty nor null after trimming) and a present error
// (non-null and not blank).
std::optional<oneResultOrError> exactlyOneResultOrError(const base::RawJSON& result,
                                                        const std::optional<std::string>& error);

// One question of the ask-and-wait sequence.
struct sidebandQuestion {
  std::string owner;        // request id of the asking run, for the event's route
  std::string event;        // X
  std::string prefix;       // of the question id
  boost::json::object payload;
  std::string unavailable;  // the error text when the broker is missing
  std::string cancelled;    // the error text when the context ends first
  boost::json::object cancelExtra;  // members the X.cancel event adds to request_id
};

class Services {
 public:
  explicit Services(EmitFunc default_emit);

  // Pending tool.gate questions.
  std::shared_ptr<GateBroker> Gate = NewGateBroker();
  // The sub-agent questions join with the sub-agent runner; none here, so their answers are
  // told that no broker takes them.
  std::shared_ptr<ResultBroker> SubAgentPrepare;
  std::shared_ptr<ResultBroker> ChannelSend = NewResultBroker();
  std::shared_ptr<ResultBroker> EmitSkillWrite = NewResultBroker();

  // Binds the run's event stream under its request id, replacing an earlier binding; returns
  // the binding's token for UnbindEmit (0 when nothing was bound).
  std::uint64_t BindEmit(const std::string& request_id, EmitFunc emit);
  // Removes the binding; with a token only when it is still that binding, so that a run never
  // withdraws a later run's binding of the same id.
  void UnbindEmit(const std::string& request_id, std::uint64_t token = 0);
  std::size_t BindingCount() const;
  EmitFunc lookupEmit(const std::string& owner_request_id) const;
  base::Status emitEvent(const std::string& owner_request_id, std::string_view event, const base::RawJSON& data) const;

  // Sends X, waits for the answer or the end of ctx (then X.cancel is sent); an object, or a
  // non-empty error text.
  std::pair<boost::json::object, std::string> askAndWait(const base::Context& ctx, ResultBroker* broker,
                                                         sidebandQuestion q);

  // The five `.respond` methods. As: answered only by the principal of the asking request.
  std::pair<protocol::Response, bool> HandleSidebandAs(std::string_view principal, const protocol::Request& req);
  std::pair<protocol::Response, bool> HandleSideband(const protocol::Request& req);

 private:
  std::pair<protocol::Response, bool> route(std::optional<std::string_view> principal, const protocol::Request& req);

  mutable std::mutex emitMu_;
  EmitFunc defaultEmit_;
  struct binding {
    EmitFunc emit;
    std::uint64_t token = 0;
  };
  mutable std::mutex bindMu_;
  std::unordered_map<std::string, binding> emits_;
  std::uint64_t bindSeq_ = 0;
};

std::shared_ptr<Services> NewServices(EmitFunc emit);

// The process-wide handle: set at the end of engine construction, cleared in Close.
void SetGlobal(std::shared_ptr<Services> s);
std::shared_ptr<Services> Global();

// As emitEvent with services and a non-empty id; otherwise nothing is sent.
base::Status EmitForRequest(const std::string& request_id, std::string_view event, const base::RawJSON& data);

// The answer of `channel_send_message.send.respond` and `emit_skill.write.respond`; principal
// none: no principal check.
protocol::Response handleSimpleRespond(const protocol::Request& req, std::string_view method,
                                       std::string_view unknown_format, ResultBroker* broker,
                                       std::optional<std::string_view> principal);

}  // namespace molvek::agenthost
