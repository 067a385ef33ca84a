/*
 * Turns engine events and RPC results into server-sent event frames, along two paths. A streamed
 * RPC goes through sseSink, which writes to the response directly on the calling thread and
 * flushes after each frame. The two Server handlers instead send the headers, subscribe to process
 * events and pass serveEventStream a ready frame with a set of callbacks; those callbacks only
 * append text to a buffer that the pump is given. Work registered with AfterResponse is kept under
 * a lock of its own and runs when runAfterResponse is called.
 */
#include "internal/transport/httpserver/sse.h"

#include <unistd.h>

#include <chrono>

#include "internal/base/http_sse_writer.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/protocol/envelope.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {
namespace {

struct streamGreeting {
  std::string channel;
  std::string http_addr;
  std::string mode;
  bool ok = true;
  std::int64_t pid = 0;
  std::string runtime = "quenlo";
  std::string ts;
  std::string version;
};
struct heartbeat {
  std::string ts;
};

}  // namespace
}  // namespace molvek::transport::httpserver

// The unnamed namespace is closed above because a specialization has to be declared in a namespace
// that encloses the template; it also has to come before the ToJSON calls that use it. The tuple
// order is the order of the keys in the ready frame.
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::streamGreeting> {
  using T = molvek::transport::httpserver::streamGreeting;
  static constexpr std::string_view kName = "streamGreeting";
  static constexpr auto kFields = std::make_tuple(
      JsonField("channel", &T::channel), JsonField("http_addr", &T::http_addr), JsonField("mode", &T::mode),
      JsonField("ok", &T::ok), JsonField("pid", &T::pid), JsonField("runtime", &T::runtime), JsonField("ts", &T::ts),
      JsonField("version", &T::version));
};
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::heartbeat> {
  using T = molvek::transport::httpserver::heartbeat;
  static constexpr std::string_view kName = "heartbeat";
  static constexpr auto kFields = std::make_tuple(JsonField("ts", &T::ts));
};

namespace molvek::transport::httpserver {
namespace {

constexpr int kStreamQueueSize = 1024;

// A process-event stream of the subscription: the queue's lines as frames. A client that
// stops reading is dropped by host calls rather than holding them up; its stream then ends and
// it reconnects on its own.
eventStream<engine::EventLine> processEvents(engine::Engine& eng, const base::ServerRequest& r,
                                             std::function<bool(const engine::EventLine&, std::string&)> format) {
  // The principal comes from this request's context, so host calls made for another principal do
  // not reach this stream.
  engine::EventSubscription sub = eng.SubscribeProcessEvents(engine::SubscribeOptions{
      .Size = kStreamQueueSize,
      .Principal = engine::CallbackScopeFrom(r.Ctx()).Principal,
      .DropWhenStalled = true,
  });
  // Unsubscribe travels with the queue: the pump's destructor runs it, so the subscription lives
  // exactly as long as the pump.
  return {.events = std::move(sub.Events), .release = std::move(sub.Unsubscribe), .format = std::move(format)};
}

}  // namespace

std::string nowRFC3339() {
  return base::FormatRFC3339(
      std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now()));
}

std::string heartbeatPayload() { return *base::ToJSON(heartbeat{nowRFC3339()}); }

base::Status writeFrame(base::ResponseWriter& w, std::string_view event, std::string_view payload,
                        std::string_view id) {
  payload = base::TrimSpace(payload);
  // A line break inside the payload would end the data field early, so such payloads, and empty
  // ones, go to the general formatter. For example, "{}\n" is trimmed to "{}" and takes the
  // piecewise path, while "a\nb" does not.
  if (payload.empty() || payload.find_first_of("\r\n") != std::string_view::npos) {
    MOLVEK_RETURN_IF_ERROR(w.Write(base::FormatSseEvent(event, payload, id)));
    return w.Flush();
  }
  return writeLineFrame(w, event, {payload}, id);
}

base::Status writeLineFrame(base::ResponseWriter& w, std::string_view event,
                            std::initializer_list<std::string_view> line, std::string_view id,
                            const base::LentJSON* lent_before_last) {
  // Written in its pieces, without a copy of a line that may be a run's whole answer.
  std::string head;
  base::AppendSseEventHead(head, event, id);
  head += "data: ";
  MOLVEK_RETURN_IF_ERROR(w.Write(head));
  std::size_t left = line.size();
  for (std::string_view piece : line) {
    // With the pieces {head, body, tail}, left goes 3, 2, 1, 0 and reaches 0 at tail, so the lent
    // text lands between body and tail.
    if (--left == 0 && lent_before_last != nullptr) {
      MOLVEK_RETURN_IF_ERROR(lent_before_last->ForEachPiece([&](std::string_view p) { return w.Write(p); }));
    }
    MOLVEK_RETURN_IF_ERROR(w.Write(piece));
  }
  // The first break ends the data line; the second makes the blank line at which a client
  // dispatches the event.
  MOLVEK_RETURN_IF_ERROR(w.Write("\n\n"));
  return w.Flush();
}

void appendFrame(std::string& out, std::string_view event, std::string_view payload, std::string_view id) {
  base::AppendSseEvent(out, event, base::TrimSpace(payload), id);
}

void setStreamHeaders(base::ResponseWriter& w) {
  base::HttpHeaders& h = w.Header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer, which would hold frames back.
  h.Set("X-Accel-Buffering", "no");
}

base::Status sseSink::SendEvent(std::string_view event, const base::RawJSON& data) {
  auto line = protocol::EncodeEventLine(id_, event, data);
  if (!line) return base::Unexpected(line.error());
  // Taken only after encoding, so a large value being encoded does not hold up other senders.
  std::lock_guard lock(mu_);
  return writeEncoded("runtime.event", *line);
}

// Takes no lock here: writeSSE locks mu_, which is not recursive.
base::Status sseSink::SendRawEventLine(std::string_view line) { return writeSSE("runtime.event", line); }

base::Status sseSink::writeSSE(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mu_);
  return writeFrame(w_, event, payload);
}

base::Status sseSink::writeResponse(const protocol::Response& response) {
  auto line = protocol::EncodeResponseLine(response);
  if (!line) return base::Unexpected(line.error());
  std::lock_guard lock(mu_);
  return writeEncoded("runtime.response", *line);
}

// A line whose body is borrowed (an event's data, a reply's result) is written in its pieces,
// so that a large value is not copied into a frame of its own.
base::Status sseSink::writeEncoded(std::string_view event, const protocol::EncodedLine& line) {
  // Only trailing breaks are cut. Left in place, a final "\n" would make breaks(tail) true and
  // send every such line through the joined copy below.
  std::string_view tail = line.tail;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  const auto breaks = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  if (breaks(line.head) || breaks(line.body) || breaks(tail)) return writeFrame(w_, event, line.Joined());
  return writeLineFrame(w_, event, {line.head, line.body, tail}, {}, line.lent);
}

void sseSink::AfterResponse(std::function<void()> fn) {
  // An empty function is dropped here, since calling it later would throw.
  if (!fn) return;
  std::lock_guard lock(afterMu_);
  after_.push_back(std::move(fn));
}

void sseSink::runAfterResponse() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(afterMu_);
      // Swapping the batch out lets the functions run without afterMu_, so one of them may call
      // AfterResponse itself. If A of [A, B] registers C, the order is A, B, then C in the next
      // round.
      batch.swap(after_);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) fn();
  }
}

void Server::handleEventStream(base::ResponseWriter& w, base::ServerRequest& r) const {
  setStreamHeaders(w);
  w.WriteHeader(200);
  streamGreeting greeting;
  greeting.channel = channel_;
  greeting.http_addr = Addr();
  greeting.mode = eng_->Mode();
  greeting.pid = static_cast<std::int64_t>(::getpid());
  greeting.ts = nowRFC3339();
  greeting.version = version_;
  // Shared by both callbacks, which outlive this call when the stream runs on the event loop.
  // Events and heartbeats therefore draw from one counter.
  auto frames = std::make_shared<numberedFrames>();
  auto s = processEvents(*eng_, r, [frames](const engine::EventLine& line, std::string& out) {
    frames->append(out, "runtime.event", *line);
    return true;
  });
  s.beat = [frames](std::string& out) { frames->append(out, "heartbeat", heartbeatPayload()); };
  std::string ready;
  // Numbered before the pump starts, so ready is 1 even if events are already queued; the first
  // event or heartbeat is 2.
  frames->append(ready, "ready", *base::ToJSON(greeting, base::JsonWriteOptions{.escape_html = true}));
  serveEventStream(w, r.Ctx(), ready, heartbeatInterval_, std::move(s));
}

void Server::handleProcessEvents(base::ResponseWriter& w, base::ServerRequest& r) const {
  setStreamHeaders(w);
  w.WriteHeader(200);
  auto s = processEvents(*eng_, r, [](const engine::EventLine& line, std::string& out) {
    appendFrame(out, "runtime.event", *line);
    return true;
  });
  std::string ready;
  appendFrame(ready, "ready", R"({"ok":true})");
  // No beat is set, so the pump gets a zero interval whatever is passed here.
  serveEventStream(w, r.Ctx(), ready, {}, std::move(s));
}

}  // namespace molvek::transport::httpserver
