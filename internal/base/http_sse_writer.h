// Server-sent events over a ResponseWriter: one event per call, flushed at once.
//
//   SseWriter sse(w);                       // event-stream headers, status 200
//   sse.Send("chat.event", json, "7");      // id: 7 / event: chat.event / data: {...}
//   sse.Comment("keep-alive");              // ": keep-alive", for heartbeats
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::base {

// One event in wire form: "id: <id>\n" when id is not empty, "event: <event>\n" when event
// is not empty, one "data: " line per line of data (split at CR LF, LF or CR), then an empty
// line.
std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id = {});
// The same, appended to out.
void AppendSseEvent(std::string& out, std::string_view event, std::string_view data, std::string_view id = {});
// Its id and event lines only, appended to out.
void AppendSseEventHead(std::string& out, std::string_view event, std::string_view id = {});
// A comment: ": <line>" per line of text, then an empty line; ":\n\n" for no text.
std::string FormatSseComment(std::string_view text);

class SseWriter {
 public:
  explicit SseWriter(ResponseWriter& w) : w_(w) {}

  // Sets Content-Type "text/event-stream; charset=utf-8", Cache-Control "no-cache",
  // Connection "keep-alive" and X-Accel-Buffering "no" (each unless the handler set it) and
  // sends status 200 now. Send and Comment call it when needed.
  Status Start();
  Status Send(std::string_view event, std::string_view data, std::string_view id = {});
  Status Comment(std::string_view text);

 private:
  Status WriteFlushed(const std::string& frame);
  ResponseWriter& w_;
  bool started_ = false;
};

}  // namespace molvek::base
