#include "internal/testutil/sse_script.h"

#include "internal/base/http_sse_writer.h"

namespace molvek::testutil {

FakeReply SseStepsReply(const std::vector<SseStep>& steps, std::string_view id_header, std::string_view id) {
  FakeReply r = FakeReply::Sse();
  r.Header(std::string(id_header), std::string(id));
  for (const SseStep& s : steps) {
    if (s.stall) {
      r.Stall(s.release);
    } else if (s.abort) {
      r.Abort();
    } else {
      r.Event(s.event, s.data);
    }
  }
  return r;
}

std::string SseStepsWire(const std::vector<SseStep>& steps) {
  std::string out;
  for (const SseStep& s : steps) {
    if (!s.stall && !s.abort) out += base::FormatSseEvent(s.event, s.data);
  }
  return out;
}

std::string DenseToolArguments(std::size_t bytes) {
  std::string out = R"({"path":"x","pad":[0)";
  while (out.size() + 4 <= bytes) out += ",0";
  while (out.size() + 2 < bytes) out += ' ';
  out += "]}";
  return out;
}

}  // namespace molvek::testutil
