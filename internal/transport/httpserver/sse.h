// Server-sent events of the HTTP server: the stream sink of a streamed RPC, and the frames of
// the process-event streams.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/engine/method.h"

namespace molvek::transport::httpserver {

// Content-Type, Cache-Control, Connection and X-Accel-Buffering of every event stream.
void setStreamHeaders(base::ResponseWriter& w);
// One frame (an id line only when id is not empty) with the payload trimmed, then flushed.
base::Status writeFrame(base::ResponseWriter& w, std::string_view event, std::string_view payload,
                        std::string_view id = {});
// The current time in UTC as RFC 3339 to the second.
std::string nowRFC3339();

// The events of one streamed RPC, written as "runtime.event" frames; a method may send from
// several threads at once, so each frame is written and flushed whole under a lock.
class sseSink final : public engine::StreamSink, public engine::AfterResponseSink {
 public:
  sseSink(std::optional<std::string> id, base::ResponseWriter& w) : id_(std::move(id)), w_(w) {}

  // data: the value's JSON; empty gives an event without data.
  base::Status SendEvent(std::string_view event, const base::RawJSON& data) override;
  base::Status SendRawEventLine(std::string_view line) override;
  // One frame with the payload trimmed, flushed when written.
  base::Status writeSSE(std::string_view event, std::string_view payload);

  void AfterResponse(std::function<void()> fn) override;
  // Runs what was registered, in order, until nothing is left (work registered meanwhile
  // included).
  void runAfterResponse();

 private:
  std::mutex mu_;
  std::optional<std::string> id_;
  base::ResponseWriter& w_;
  std::mutex afterMu_;
  std::vector<std::function<void()>> after_;
};

}  // namespace molvek::transport::httpserver
