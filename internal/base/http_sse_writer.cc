/*
 * Builds Server-Sent Events frames as strings and sends them through a ResponseWriter. The
 * formatters share ForEachLine, so a line break in the payload becomes another prefixed line and
 * cannot end the frame early. Send and Comment both go through WriteFlushed, which makes sure the
 * headers are out, then writes one whole frame and flushes it.
 */
#include "internal/base/http_sse_writer.h"

namespace molvek::base {

namespace {

// Calls fn for each line of s, lines ending at CR LF, LF or CR; an empty s is one empty line.
template <class Fn>
void ForEachLine(std::string_view s, Fn fn) {
  // Text ending in a line break yields a last empty line: "a\n" calls fn with "a" and then "", so
  // a client joining the data lines gets the break back.
  for (;;) {
    const std::size_t i = s.find_first_of("\r\n");
    if (i == std::string_view::npos) {
      fn(s);
      return;
    }
    fn(s.substr(0, i));
    // CR LF counts as one break: in "a\r\nb", i is 1 and skip 2, leaving "b". Skipping one byte
    // would report an extra empty line.
    const std::size_t skip = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    s.remove_prefix(i + skip);
  }
}

}  // namespace

std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  AppendSseEvent(out, event, data, id);
  return out;
}

void AppendSseEventHead(std::string& out, std::string_view event, std::string_view id) {
  // Names and ids are single lines; a stray line break would start a new field.
  auto single = [](std::string_view v) { return v.substr(0, v.find_first_of("\r\n")); };
  if (!id.empty()) {
    out += "id: ";
    out += single(id);
    out += '\n';
  }
  if (!event.empty()) {
    out += "event: ";
    out += single(event);
    out += '\n';
  }
}

void AppendSseEvent(std::string& out, std::string_view event, std::string_view data, std::string_view id) {
  // The 24 covers the fixed bytes of a one-line event: 5 for id, 8 for event, 7 for data and 1 for
  // the closing line make 21. Data of many lines may still grow the string.
  out.reserve(out.size() + data.size() + event.size() + id.size() + 24);
  AppendSseEventHead(out, event, id);
  ForEachLine(data, [&](std::string_view line) {
    out += "data: ";
    out += line;
    out += '\n';
  });
  out += '\n';
}

std::string FormatSseComment(std::string_view text) {
  // The loop below would give ": " with a trailing space here, since it sees empty text as one
  // empty line.
  if (text.empty()) return ":\n\n";
  std::string out;
  ForEachLine(text, [&](std::string_view line) {
    out += ": ";
    out += line;
    out += '\n';
  });
  out += '\n';
  return out;
}

Status SseWriter::Start() {
  if (started_) return OkStatus();
  // Set before anything is sent, so the status goes out at most once even when the flush fails.
  started_ = true;
  HttpHeaders& h = w_.Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream; charset=utf-8");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Connection")) h.Set("Connection", "keep-alive");
  if (!h.Has("X-Accel-Buffering")) h.Set("X-Accel-Buffering", "no");
  // The length of a stream is not known in advance, so a length set by the handler must not go
  // out.
  h.Del("Content-Length");
  w_.WriteHeader(200);
  return w_.Flush();
}

Status SseWriter::WriteFlushed(const std::string& frame) {
  MOLVEK_RETURN_IF_ERROR(Start());
  MOLVEK_RETURN_IF_ERROR(w_.Write(frame));
  return w_.Flush();
}

Status SseWriter::Send(std::string_view event, std::string_view data, std::string_view id) {
  return WriteFlushed(FormatSseEvent(event, data, id));
}

Status SseWriter::Comment(std::string_view text) { return WriteFlushed(FormatSseComment(text)); }

}  // namespace molvek::base
