// Relays a wire driver's delta events from events kept for the whole stream, so that a
// delta costs no allocation once their buffers have grown, and the events that name a tool
// call by the id the driver keeps: they borrow the id and hand it back, so that a long id is
// not copied to be relayed.
//
//   DeltaRelay deltas(on_event);
//   deltas.Text(text);                      // as on_event(TextDeltaEvent(text))
//   deltas.ToolCallStart(slot.id);          // as on_event(ToolCallStartEvent(slot.id))
//   return completeReply(std::move(reply), on_event);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/provider/stream.h"

namespace molvek::provider {

class DeltaRelay {
 public:
  explicit DeltaRelay(const StreamEventFunc& on_event) : on_event_(on_event) {}

  void Text(std::string_view text) { Send(text_, text_.Text, text); }
  void Thinking(std::string_view thinking) { Send(thinking_, thinking_.Thinking, thinking); }
  void ToolInput(std::string& tool_id, std::string_view partial_json) {
    Lend lent(tool_input_, tool_id);
    Send(tool_input_, tool_input_.PartialJSON, partial_json);
  }
  void ToolCallStart(std::string& tool_id) {
    StreamEvent e = ToolCallStartEvent("");
    Lend lent(e, tool_id);
    on_event_(e);
  }
  void ToolUseStart(std::string& tool_id, std::string tool_name) {
    StreamEvent e = ToolUseStartEvent("", std::move(tool_name));
    Lend lent(e, tool_id);
    on_event_(e);
  }

 private:
  // The kept id as an event's ToolID while the event is relayed.
  class Lend {
   public:
    Lend(StreamEvent& e, std::string& id) : e_(e), id_(id) { e_.ToolID.swap(id_); }
    ~Lend() { e_.ToolID.swap(id_); }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    StreamEvent& e_;
    std::string& id_;
  };

  // A rare large delta does not keep its buffer for the rest of the stream.
  static constexpr std::size_t kMaxKeptBytes = 64 * 1024;

  void Send(const StreamEvent& e, std::string& member, std::string_view value) {
    member.assign(value);
    on_event_(e);
    if (member.capacity() > kMaxKeptBytes) std::string().swap(member);
  }

  const StreamEventFunc& on_event_;
  StreamEvent text_ = TextDeltaEvent("");
  StreamEvent thinking_ = ThinkingDeltaEvent("");
  StreamEvent tool_input_ = ToolInputDeltaEvent("", "");
};

// The finished reply, relayed as its message_complete event: the event holds the reply while
// it is relayed and hands it back, so a long reply is not copied to be relayed.
inline AssistantMessage completeReply(AssistantMessage reply, const StreamEventFunc& on_event) {
  StreamEvent e = MessageCompleteEvent(std::move(reply));
  on_event(e);
  return std::move(*e.Message);
}

}  // namespace molvek::provider
