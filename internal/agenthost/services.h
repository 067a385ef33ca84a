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
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/agenthost/gate.h"
#include "internal/agenthost/steer_registry.h"
#include "internal/agenthost/subagent_registry.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/mailbox.h"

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

// A synchronous child run in place by the engine; passed in process only.
struct NativeSubAgentSyncRequest {
  std::string ParentRequestID;
  std::string ParentSessionID;
  std::string ChildID;
  std::string Name;
  std::string AgentID;
  std::string Task;
  std::vector<std::string> Tools;
  provider::Config Provider;
  std::shared_ptr<provider::Streamer> Streamer;
  std::shared_ptr<tools::MailboxBroker> Mailbox;
};

// The start of an asynchronous child, or of a follow-up of one (Continuation).
struct SubAgentStartRequest {
  std::string ParentSessionID;
  std::string ParentRequestID;
  std::string Name;
  std::string Task;
  std::optional<SubAgentContinuation> Continuation;
};

// One finished or interrupted child of a parent session, as its session history tells it.
struct SubAgentHistoryEntry {
  std::string ID;
  std::string SessionID;
  std::string Title;
  std::string Status;
};

// (reply, error text): exactly one is non-empty.
using NativeSubAgentSyncFunc =
    std::function<std::pair<std::string, std::string>(const base::Context&, const NativeSubAgentSyncRequest&)>;
// (start object, error text).
using NativeSubAgentAsyncFunc = std::function<std::pair<boost::json::object, std::string>(
    const base::Context&, const std::string& dispatch_key, const SubAgentStartRequest&)>;
using SubAgentHistoryFunc = std::function<base::Result<std::vector<SubAgentHistoryEntry>>(
    const base::Context&, const std::string& sessions_dir, const std::string& parent_session_id)>;

// The question of sub_agent.prepare.
struct SubAgentPrepareRequest {
  std::string ParentSessionID;
  std::string ParentRequestID;  // the stream that carries the question; not sent
  std::string ChildAgentRequestID;
  std::string Task;
  std::string AgentID;
  std::vector<std::string> Tools;
};

// Pending sub_agent.start questions; an answer is recorded in the sub-agent registry before
// the asking tool sees it.
class subAgentStartBroker {
 public:
  struct pending {
    std::string parentRequestID;
    std::string dispatchKey;
    std::string task;
    std::string principal;
    std::shared_ptr<base::Chan<resultOrErr>> ch;
  };
  std::string nextID();
  void add(const std::string& id, pending p);
  void remove(const std::string& id);
  bool pendingFor(const std::string& id, std::optional<std::string_view> principal) const;
  // (start object, error text, found).
  std::tuple<boost::json::object, std::string, bool> deliver(const std::string& id, const base::RawJSON& result,
                                                             const std::string& err,
                                                             std::optional<std::string_view> principal);
  std::size_t PendingCount() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, pending> pending_;
  std::uint64_t seq_ = 0;
};

class Services {
 public:
  explicit Services(EmitFunc default_emit);

  // Pending tool.gate questions.
  std::shared_ptr<GateBroker> Gate = NewGateBroker();
  // The sub-agent questions join with the sub-agent runner; none here, so their answers are
  // told that no broker takes them.
  std::shared_ptr<ResultBroker> SubAgentPrepare = NewResultBroker();
  std::shared_ptr<subAgentStartBroker> SubAgentStart = std::make_shared<subAgentStartBroker>();
  std::shared_ptr<ResultBroker> ChannelSend = NewResultBroker();
  std::shared_ptr<ResultBroker> EmitSkillWrite = NewResultBroker();
  // Parents and their child agents.
  std::shared_ptr<agenthost::SubAgentRegistry> SubAgentRegistry = NewSubAgentRegistry();
  // The active local runs that take steers.
  std::shared_ptr<SteerRegistry> Steer = std::make_shared<SteerRegistry>();
  // Installed by the engine in local mode before the services are used; never changed after.
  SubAgentHistoryFunc SubAgentHistory;
  NativeSubAgentSyncFunc NativeSubAgentSync;
  NativeSubAgentAsyncFunc NativeSubAgentAsync;
  // A channel_send_message through the program's own channel adapters: (reply, handled, error);
  // not handled: the host is asked.
  std::function<base::Result<std::pair<boost::json::object, bool>>(const base::Context&, const boost::json::object&)>
      NativeChannelSend;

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

  // sub_agent.prepare and sub_agent.start: an object, or a non-empty error text.
  std::pair<boost::json::object, std::string> PrepareSubAgent(const base::Context& ctx, const SubAgentPrepareRequest& req);
  void ReleasePrepare(const std::string& owner_request_id, const std::string& child_agent_request_id);
  std::pair<boost::json::object, std::string> StartSubAgent(const base::Context& ctx, const std::string& dispatch_key,
                                                            const SubAgentStartRequest& req);
  protocol::Response HandleSubAgentPrepareRespond(const protocol::Request& req, std::optional<std::string_view> principal);
  protocol::Response HandleSubAgentStartRespond(const protocol::Request& req, std::optional<std::string_view> principal);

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
