// A long streamed reply of the fake Anthropic endpoint: deltas text deltas of "tok ", sent as
// one body so that the fake server, which flushes every event on its own, does not set the pace.
#pragma once

#include <string>
#include <vector>

#include "internal/testutil/fake_anthropic.h"

namespace molvek::bench {

inline testutil::FakeReply LongReply(int deltas) {
  const std::vector<std::string> text(static_cast<std::size_t>(deltas), "tok ");
  std::string wire = testutil::AnthropicStream()
                         .MessageStart(10, 1)
                         .Text(0, text)
                         .MessageDelta("end_turn", static_cast<std::uint32_t>(deltas))
                         .MessageStop()
                         .Wire();
  return testutil::FakeReply().Status(200).Header("Content-Type", "text/event-stream").Body(std::move(wire));
}

}  // namespace molvek::bench
