// Event lines encoded piece by piece, for front ends that write many lines of one request.
//
//   EventLineEncoder lines(req.ID);
//   auto pieces = lines.Encode("text_delta", data);   // head, data, tail; borrowed
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/envelope.h"

namespace molvek::protocol {

// The pieces of a line as it is written, all borrowed.
// A body lent long strings stands in `lent`, after `body`.
struct LinePieces {
  std::string_view head;
  std::string_view body;
  std::string_view tail;
  const base::LentJSON* lent = nullptr;
  std::size_t size() const { return head.size() + body.size() + (lent != nullptr ? lent->size() : 0) + tail.size(); }
};

inline LinePieces PiecesOf(const EncodedLine& line) { return {line.head, line.body, line.tail, line.lent}; }

// The event lines of one request id. Their head changes only with the event's name, so it is
// encoded once per name rather than once per line: a stream of deltas costs no allocation and
// no re-encoding of the id per line. Not safe for concurrent use.
class EventLineEncoder {
 public:
  explicit EventLineEncoder(const std::optional<std::string>& id);

  // The same bytes and errors as EncodeEventLine(id, event, data). The pieces borrow from this
  // encoder and from data, and stay valid until the next call.
  base::Result<LinePieces> Encode(std::string_view event, const RawJSON& data);

 private:
  std::string head_;           // {"id":<id>,"event":<event>,"data":
  std::size_t id_end_ = 0;     // head_ up to the event's name
  std::size_t event_end_ = 0;  // head_ up to ,"data":
  std::string event_;          // the name head_ holds
  bool named_ = false;
  EncodedLine other_;  // a line whose data had to be compacted
};

}  // namespace molvek::protocol
