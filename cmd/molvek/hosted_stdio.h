// `molvek hosted-stdio`: a stateless worker that runs hosted runs for a hosting service, one
// JSON request per input line, the runs' events and one reply per request as output lines.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/transport/stdio/server.h"

namespace molvek::cli {

// The event sink of the hosted runs: one event line per event, tagged with the run's id.
class lineEventSink {
 public:
  explicit lineEventSink(transport::stdio::LineWriter& out) : out_(out) {}
  void reset(std::string run_id);
  // value is the event's JSON; nothing partial is written when it does not encode.
  base::Status SendEvent(std::string_view event, const protocol::RawJSON& value);

 private:
  transport::stdio::LineWriter& out_;
  std::mutex mu_;
  std::string runID;
};

// What the worker hands its requests to.
struct hostedServices {
  std::function<protocol::Response(const base::Context&, lineEventSink&, const protocol::Request&)> Run;
  std::function<protocol::Response(const base::Context&, const protocol::Request&)> ToolResult;
  std::function<protocol::Response(const protocol::Request&)> Capabilities;
};

// The reply as one line: "<", ">" and "&" escaped (inside the result too); the fixed -32603
// line when it does not encode.
std::string hostedReplyLine(const protocol::Response& resp);

// Serves lines from in_fd until its end; a run in progress is waited for (up to drain, then
// cancelled) before it returns. A line longer than max_line is answered as an invalid request.
void serveHostedStdio(int in_fd, int out_fd, const hostedServices& services,
                      std::chrono::nanoseconds drain = transport::stdio::kDefaultRequestDrainTimeout,
                      std::size_t max_line = transport::stdio::kDefaultMaxLineBytes);

}  // namespace molvek::cli
