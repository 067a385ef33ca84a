// Server-sent events of the HTTP server: the stream sink of a streamed RPC, and the frames of
// the process-event streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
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

// The frames of one event stream, numbered from 1 on its connection: every frame attempted
// uses up its number, a failed one too; there is no replay.
class numberedFrames {
 public:
  explicit numberedFrames(base::ResponseWriter& w) : w_(w) {}
  // False when the frame could not be written.
  bool operator()(std::string_view event, std::string_view payload) {
    return writeFrame(w_, event, payload, std::to_string(counter_.fetch_add(1) + 1)).has_value();
  }

 private:
  base::ResponseWriter& w_;
  std::atomic<std::uint64_t> counter_{0};
};

// Runs a subscription's cancel operation on every way out of the stream that holds it.
class scopedCancel {
 public:
  explicit scopedCancel(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopedCancel() {
    if (fn_) fn_();
  }
  scopedCancel(const scopedCancel&) = delete;
  scopedCancel& operator=(const scopedCancel&) = delete;

 private:
  std::function<void()> fn_;
};

// The data of a heartbeat frame: {"ts":<nowRFC3339()>}.
std::string heartbeatPayload();

// The rest of an event stream once its ready frame went out: waits for the first of a queued
// event, the next heartbeat (every interval) and the end of ctx. Each event goes to send
// (false ends the stream), each heartbeat is a "heartbeat" frame. Ends when the queue is
// closed and drained, ctx ends or a frame fails; a heartbeat missed meanwhile is not repeated.
template <class T, class Send>
void pumpEventStream(const base::Context& ctx, base::Chan<T>& events, std::chrono::nanoseconds interval,
                     numberedFrames& frame, Send send) {
  auto next_beat = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto ev = events.RecvFor(ctx, next_beat - std::chrono::steady_clock::now());
    if (ev) {
      if (!send(*ev)) return;
      continue;
    }
    if (ev.error() == base::ChanStatus::kClosed || ctx.Cancelled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_beat) continue;
    next_beat += interval;
    if (next_beat <= now) next_beat = now + interval;
    if (!frame("heartbeat", heartbeatPayload())) return;
  }
}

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
