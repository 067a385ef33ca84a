// Server-sent events of the HTTP server: the stream sink of a streamed RPC, and the frames of
// the process-event streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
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
#include "internal/protocol/envelope.h"

namespace molvek::transport::httpserver {

// Content-Type, Cache-Control, Connection and X-Accel-Buffering of every event stream.
void setStreamHeaders(base::ResponseWriter& w);
// One frame (an id line only when id is not empty) with the payload trimmed, then flushed.
base::Status writeFrame(base::ResponseWriter& w, std::string_view event, std::string_view payload,
                        std::string_view id = {});
// The same for a payload of one line without line breaks, given in pieces; a lent text is
// read out before the last piece.
base::Status writeLineFrame(base::ResponseWriter& w, std::string_view event,
                            std::initializer_list<std::string_view> line, std::string_view id = {},
                            const base::LentJSON* lent_before_last = nullptr);
// The current time in UTC as RFC 3339 to the second.
std::string nowRFC3339();

// One frame (an id line only when id is not empty) with the payload trimmed, appended to out.
void appendFrame(std::string& out, std::string_view event, std::string_view payload, std::string_view id = {});

// The frames of one event stream, numbered from 1 on its connection: every frame made uses up
// its number; there is no replay.
class numberedFrames {
 public:
  void append(std::string& out, std::string_view event, std::string_view payload) {
    appendFrame(out, event, payload, std::to_string(++counter_));
  }

 private:
  std::uint64_t counter_ = 0;
};

// The data of a heartbeat frame: {"ts":<nowRFC3339()>}.
std::string heartbeatPayload();

// What an event stream is made of once its ready frame is written.
template <class T>
struct eventStream {
  // The subscription's queue, and what releases the subscription (run when the stream goes).
  std::shared_ptr<base::Chan<T>> events;
  std::function<void()> release;
  // Appends the frames of one event to out; false ends the stream after them.
  std::function<bool(const T&, std::string& out)> format;
  // Appends a heartbeat frame; empty: the stream has no heartbeats.
  std::function<void(std::string& out)> beat;
  // Events to send before the queue's, one a call until it gives none; may be empty.
  std::function<std::optional<T>()> backlog;
};

// The one pump of every event stream: drains the queue into frames whenever it has something
// (a heartbeat when it has nothing at a beat), until the queue is closed and drained or a
// frame ends the stream. It runs on the connection's event loop (no thread waits for events);
// the loop ends it too when the client leaves, a write fails or the server shuts down.
// Publishers never wait for it: the queue is bounded and its owner drops what does not fit.
template <class T>
class eventPump final : public base::LoopStream {
 public:
  explicit eventPump(eventStream<T> s) : s_(std::move(s)) {}
  ~eventPump() override {
    s_.events->OnReady(nullptr);
    if (s_.release) s_.release();
  }
  eventPump(const eventPump&) = delete;
  eventPump& operator=(const eventPump&) = delete;

  void Attach(std::function<void()> wake) override { s_.events->OnReady(std::move(wake)); }

  Fill Pull(std::string& out, std::size_t budget, bool beat) override {
    while (out.size() < budget) {
      std::optional<T> ev;
      if (s_.backlog) {
        ev = s_.backlog();
        if (!ev) s_.backlog = nullptr;
      }
      if (!ev) {
        auto queued = s_.events->TryRecv();
        if (!queued) {
          if (queued.error() == base::ChanStatus::kClosed) return Fill::kEnd;
          break;
        }
        ev = std::move(*queued);
      }
      if (!s_.format(*ev, out)) return Fill::kEnd;
    }
    if (out.size() >= budget) return Fill::kMore;
    if (beat && s_.beat) s_.beat(out);
    return Fill::kWait;
  }

 private:
  eventStream<T> s_;
};

// Writes first (the ready frame) and hands the stream to the event loop; the handler returns
// at once. Heartbeats every interval when the stream has them. A writer without a loop runs
// the same pump on this thread until ctx ends. The subscription is released on every way out.
template <class T>
void serveEventStream(base::ResponseWriter& w, const base::Context& ctx, std::string_view first,
                      std::chrono::nanoseconds interval, eventStream<T> s) {
  const bool beats = static_cast<bool>(s.beat);
  auto pump = std::make_shared<eventPump<T>>(std::move(s));
  if (!first.empty() && !w.Write(first)) return;
  base::ServeLoopStream(w, ctx, std::move(pump), beats ? interval : std::chrono::nanoseconds::zero());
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
  // The method's answer as the stream's runtime.response frame, its result not copied into a
  // line of its own.
  base::Status writeResponse(const protocol::Response& response);

  void AfterResponse(std::function<void()> fn) override;
  // Runs what was registered, in order, until nothing is left (work registered meanwhile
  // included).
  void runAfterResponse();

 private:
  // Under mu_.
  base::Status writeEncoded(std::string_view event, const protocol::EncodedLine& line);

  std::mutex mu_;
  std::optional<std::string> id_;
  base::ResponseWriter& w_;
  std::mutex afterMu_;
  std::vector<std::function<void()>> after_;
};

}  // namespace molvek::transport::httpserver
