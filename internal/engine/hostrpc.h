// The host-call broker: asks the desktop host to carry out a named operation and waits for its
// answer. A call is published reliably as a `tool.execute` process event with a request id of
// its own ("quenlo-toolrpc-" and 32 random hex digits, so that nobody who did not receive the
// call can answer it); the host answers with `tool.respond` (`tool.update` for progress), which
// Dispatch hands to HandleRespond and HandleUpdate. A call made for a principal (the caller's
// callback scope) is sent to that principal and answered only by it or by the process's own
// host (no principal). A caller that gives up publishes `tool.cancel`.
//
//   auto broker = NewReliableHostRPCBroker([&](auto& ctx, auto principal, auto line) {
//     return bus.PublishReliableTo(ctx, principal, line);
//   });
//   session::HostCallResult r = broker->CallHostTool(ctx, "session.store", "session.store.read", params);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/session/storage.h"
#include "internal/tools/tool.h"

namespace molvek::engine {

using base::RawJSON;

// Publishes one finished envelope line for the principal the call is made for; the engine gives
// its reliable process-event publisher.
using EmitFunc =
    std::function<base::Status(const base::Context&, std::string_view principal, std::string_view line)>;

inline constexpr std::string_view kHostToolRequestIDPrefix = "quenlo-toolrpc-";
// How long a give-up notice may take to reach the subscribers.
inline constexpr std::chrono::seconds kHostToolCancelEmitTimeout{2};

// One progress report of the host for a waiting call.
struct HostToolProgress {
  std::string Text;
  bool Failed = false;
};
using HostToolProgressFunc = std::function<void(const HostToolProgress&)>;

class HostRPCBroker final : public session::HostCaller {
 public:
  explicit HostRPCBroker(EmitFunc emit) : emit_(std::move(emit)) {}
  HostRPCBroker(const HostRPCBroker&) = delete;
  HostRPCBroker& operator=(const HostRPCBroker&) = delete;

  // Text is the host's single text block; Failed is set whenever the host reported a failure
  // or the call did not complete; Err only for the broker's own failures (unavailable,
  // closed, not serialisable, not published, cancelled).
  session::HostCallResult CallHostTool(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                                       const RawJSON& params) override;
  // As CallHostTool, handing each progress report to on_progress while it waits.
  session::HostCallResult CallHostToolWithProgress(const base::Context& ctx, std::string_view owner_id,
                                                   std::string_view method, const RawJSON& params,
                                                   const HostToolProgressFunc& on_progress);

  // As CallHostTool, as a tool result: the host's own result when it carries an outcome kind
  // (details and all), else one text block with "success" or "tool_failure"; the broker's own
  // failure also comes back as the error.
  tools::ExecuteResult CallHostToolResult(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                                          const RawJSON& params);

  // principal: the answering caller's (empty for the process's own host). An answer for a call
  // made for another principal is treated as one for an unknown call.
  protocol::Response HandleRespond(std::string_view principal, const protocol::Request& req);
  protocol::Response HandleUpdate(std::string_view principal, const protocol::Request& req);
  bool HasPending(std::string_view request_id) const;
  // Fails waiting calls ("tool RPC response channel closed") and refuses new ones ("host RPC
  // broker closed"). Safe to call twice.
  void Close();

 private:
  struct Reply {
    std::string text;
    bool is_error = false;
    RawJSON result;
  };
  // The waiter's queues: room for one reply (only the remover of the entry sends it) and eight
  // progress reports (more are dropped).
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool reply_closed = false;
    std::deque<HostToolProgress> updates;
    std::string principal;  // whom the call was sent to; empty: anyone who received it
  };
  // The waiting call id if principal may answer it.
  std::shared_ptr<Pending> FindFor(std::string_view principal, const std::string& id, bool remove);
  bool RemovePending(const std::string& id);
  // One call: the outcome and, when the host answered, its raw `result`.
  session::HostCallResult Call(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                               const RawJSON& params, const HostToolProgressFunc& on_progress, RawJSON* result);

  EmitFunc emit_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  bool closed_ = false;
};

std::shared_ptr<HostRPCBroker> NewReliableHostRPCBroker(EmitFunc emit);

// The `tool.execute` and `tool.cancel` lines of host call request_id, with the owner as the
// line's id (null when empty).
base::Result<std::string> HostToolExecuteLine(std::string_view owner_id, std::string_view method,
                                              const RawJSON& params, std::string_view request_id);
base::Result<std::string> HostToolCancelLine(std::string_view owner_id, std::string_view request_id);

// The `request_id` string member of the parameters; empty for empty or null parameters, a
// non-object, or a missing or non-string member.
std::string PeekToolRequestID(const RawJSON& params);

}  // namespace molvek::engine
