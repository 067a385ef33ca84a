// What the method table holds and what a handler streams to: MethodSpec, StreamSink and the
// outcome of one dispatched request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/assembly/handler.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/mailbox.h"

namespace molvek::engine {

using base::RawJSON;

// Where a handler sends the events of its call. The stdio, HTTP and chat front ends each have
// one; a call dispatched without a sink gets one that drops everything. SendEvent's data is the
// event's value as JSON (EncodeEventValue); empty means an event without data.
class StreamSink : public assembly::EventSink {
 public:
  // A finished event line, written as it is.
  virtual base::Status SendRawEventLine(std::string_view line) = 0;
};

// Offered by sinks that can run work after the call's terminal reply line; handlers find it
// with dynamic_cast.
using assembly::AfterResponseSink;

// An event's value encoded on its own, with <, > and & escaped inside strings.
template <class T>
base::Result<RawJSON> EncodeEventValue(const T& value) {
  auto text = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true});
  if (!text) return std::unexpected(text.error());
  return RawJSON::Compact(std::move(*text));
}

struct DispatchOutcome {
  protocol::Response Response;
  // The handler answered by other means: no front end writes a terminal line.
  bool NoTerminalResponse = false;
};

using HandlerFunc = std::function<protocol::Response(const base::Context&, const protocol::Request&, StreamSink&)>;
using OutcomeHandlerFunc =
    std::function<DispatchOutcome(const base::Context&, const protocol::Request&, StreamSink&)>;

struct MethodSpec {
  std::string Name;
  bool Streaming = false;    // events before the response; agent.cancel and request.cancel reach it
  bool Cancellable = false;  // request.cancel reaches it
  // Cheap and never blocks nor streams: a front end may answer it on its event loop, and the
  // engine finds it without a lock.
  bool Inline = false;
  HandlerFunc Handler;
  OutcomeHandlerFunc OutcomeHandler;  // wins over Handler when both are set
};

// Who a call runs for, as the tool mailbox and the host-call broker check it.
using tools::CallbackScope;
using tools::CallbackScopeFrom;
using tools::WithCallbackScope;

}  // namespace molvek::engine
