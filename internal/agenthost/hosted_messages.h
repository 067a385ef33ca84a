// The flat message form of hosted runs, its conversion to and from model messages, and the
// execution ids that tie a host tool call's events to its `hosted.tool_execute` request.
//
//   auto msgs = hostedInputMessages(hosted);              // or "unsupported hosted message role \"x\""
//   std::vector<HostedMessage> back = hostedOutputMessages(run_added);
//   hostedRunExecutions ids;
//   auto [data, drop] = attachHostedToolExecutionID(&ids, "tool_start", event_data);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/kernel/event.h"
#include "internal/provider/messages.h"

namespace molvek::agenthost {

struct HostedToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text

  friend bool operator==(const HostedToolCall&, const HostedToolCall&) = default;
};

struct HostedMessage {
  std::string Role;  // "user", "assistant" or "tool"
  std::string Content;
  std::vector<HostedToolCall> ToolCalls;
  std::string ToolCallID;

  friend bool operator==(const HostedMessage&, const HostedMessage&) = default;
};

// Hosted messages as model messages; a role other than the three fails the whole list.
base::Result<std::vector<provider::Message>> hostedInputMessages(const std::vector<HostedMessage>& in);
// Model messages in hosted form; blocks with no hosted counterpart are skipped.
std::vector<HostedMessage> hostedOutputMessages(const std::vector<provider::Message>& in);

// The execution ids of one hosted run, keyed by the model's tool call id.
class hostedRunExecutions {
 public:
  // A fresh id for the call, replacing an earlier one.
  std::string start(const std::string& call_id);
  std::optional<std::string> get(const std::string& call_id) const;
  // The id, removed from the table.
  std::optional<std::string> take(const std::string& call_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> ids_;
};

// Adds `executionId` to tool events. The flag asks the caller to drop the event and cancel
// its run: an update or end of a call that never started breaks the event order.
std::pair<kernel::EventValue, bool> attachHostedToolExecutionID(hostedRunExecutions* table, std::string_view event,
                                                               const kernel::EventValue& data);

}  // namespace molvek::agenthost

namespace molvek::base {

template <>
struct JsonFields<agenthost::HostedToolCall> {
  using T = agenthost::HostedToolCall;
  static constexpr std::string_view kName = "HostedToolCall";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("arguments", &T::Arguments));
};

template <>
struct JsonFields<agenthost::HostedMessage> {
  using T = agenthost::HostedMessage;
  static constexpr std::string_view kName = "HostedMessage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("role", &T::Role), JsonField("content", &T::Content, kOmitEmpty),
      JsonField("toolCalls", &T::ToolCalls, kOmitEmpty), JsonField("toolCallId", &T::ToolCallID, kOmitEmpty));
};

}  // namespace molvek::base
