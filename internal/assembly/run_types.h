// The types the run handler and run assembly share: how a run is registered and recorded, the
// session store both read and write through, the engine's event callback and the error that
// answers a particular envelope code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/kernel/event.h"
#include "internal/protocol/envelope.h"

namespace molvek::assembly {

using base::RawJSON;

// How a run is registered with the run coordinator and recorded for recovery.
struct ActiveRunMeta {
  std::string RunID;
  std::string SessionID;
  std::string BotID;
  std::string ParentRunID;
  std::string ParentSessionID;
  std::string ChildID;
  std::string ChildName;
  std::string Kind;
  std::string SessionsDir;
  std::string ProcessEpoch;
  std::string AgentID;
  std::string Model;
  std::string Workspace;
  // The name of the HTTP token whose request started the run ("" off HTTP or without tokens):
  // another principal is answered as if the run did not exist.
  std::string Principal;
  bool StepCheckpoint = false;  // keeps step checkpoints and can resume after a restart
};

// The session-store view of the run handler: session.append-all and session.load.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual protocol::Response HandleAppendAll(const base::Context& ctx, const protocol::Request& req) = 0;
  // The same with the request given away, so that a store can free it once read.
  virtual protocol::Response HandleAppendAllTaking(const base::Context& ctx, protocol::Request req) {
    return HandleAppendAll(ctx, req);
  }
  // session.append-all of count messages given beside the request's params: encode(i, out)
  // appends message i as it would lie in params.messages, which a store reads one at a time
  // rather than all at once (size is about their total). nullopt from a store that takes
  // messages only in the params.
  using MessageEncoder = std::function<base::Status(std::size_t, std::string&)>;
  virtual std::optional<protocol::Response> HandleAppendEncoded(const base::Context& /*ctx*/,
                                                                const protocol::Request& /*req*/,
                                                                std::size_t /*count*/, std::size_t /*size*/,
                                                                const MessageEncoder& /*encode*/) {
    return std::nullopt;
  }
  virtual protocol::Response HandleLoad(const base::Context& ctx, const protocol::Request& req) = 0;
};

// An assembly failure that must answer a particular envelope code; its text is the message.
struct RunErrorDetail final : base::ErrorDetail {
  explicit RunErrorDetail(std::int64_t c) : Code(c) {}
  RunErrorDetail(std::int64_t c, std::string message) : Code(c), Message(std::move(message)) {}
  std::int64_t Code;
  std::string Message;  // the answer's text, also when the error is wrapped
};
base::Error RunError(std::int64_t code, std::string message);

// (event name, data) of events that leave a run for the engine.
using EventCallback = std::function<void(std::string_view event, const kernel::EventValue& data)>;

}  // namespace molvek::assembly
