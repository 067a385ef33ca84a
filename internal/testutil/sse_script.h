// The scripted steps of a fake server-sent event stream, shared by the fake model endpoints:
// an event, a stall until a Signal is closed, or an abrupt end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/signal.h"
#include "internal/testutil/http_server.h"

namespace molvek::testutil {

struct SseStep {
  std::string event, data;  // an empty event name writes only data lines
  bool stall = false, abort = false;
  base::Signal release;
};

// The reply that serves the steps, with one request-id style header.
FakeReply SseStepsReply(const std::vector<SseStep>& steps, std::string_view id_header, std::string_view id);
// The bytes of the events alone, as they go on the wire.
std::string SseStepsWire(const std::vector<SseStep>& steps);

// Tool arguments of the densest form a model can write, {"path":"x","pad":[0,0,...]}, of
// exactly `bytes` bytes (at least 20).
std::string DenseToolArguments(std::size_t bytes);

}  // namespace molvek::testutil
