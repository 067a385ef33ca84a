// A model call and its streamed progress.
//
//   class MyDriver : public Streamer {
//     base::Result<AssistantMessage> Stream(const base::Context& ctx, const StreamRequest& req,
//                                           const StreamEventFunc& on_event) override;
//   };
//
// Events are in memory only; they are never serialised in this form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"

namespace molvek::provider {

using StreamEventKind = std::string;
inline constexpr std::string_view kEventTextDelta = "text_delta";              // Text
inline constexpr std::string_view kEventThinkingDelta = "thinking_delta";      // Thinking
inline constexpr std::string_view kEventToolCallStart = "tool_call_start";     // ToolID, once per call
inline constexpr std::string_view kEventToolUseStart = "tool_use_start";       // ToolID, ToolName, once per call
inline constexpr std::string_view kEventToolInputDelta = "tool_input_delta";   // ToolID, PartialJSON
inline constexpr std::string_view kEventMessageComplete = "message_complete";  // Message

// One streamed event; each kind fills only its own members (above), the rest stay empty.
struct StreamEvent {
  StreamEventKind Kind;
  std::string Text;
  std::string Thinking;
  std::string ToolID;
  std::string ToolName;
  std::string PartialJSON;
  std::optional<AssistantMessage> Message;  // the finished reply, as the call returns it

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

StreamEvent TextDeltaEvent(std::string text);
StreamEvent ThinkingDeltaEvent(std::string thinking);
StreamEvent ToolCallStartEvent(std::string tool_id);
StreamEvent ToolUseStartEvent(std::string tool_id, std::string tool_name);
StreamEvent ToolInputDeltaEvent(std::string tool_id, std::string partial_json);
StreamEvent MessageCompleteEvent(AssistantMessage message);

// One model call.
struct StreamRequest {
  provider::Config Config;
  std::string SystemPrompt;
  std::vector<Message> Messages;
  std::vector<ToolSchema> Tools;
  bool ToolChoiceNone = false;  // the model must not call tools in this call
};

using StreamEventFunc = std::function<void(const StreamEvent&)>;

// Anything that can run a model call: Stream calls on_event synchronously for each event,
// in stream order, on the caller's thread, and returns the final message or an error. It
// returns promptly once ctx is cancelled.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual base::Result<AssistantMessage> Stream(const base::Context& ctx, const StreamRequest& req,
                                                const StreamEventFunc& on_event) = 0;
};

// A Streamer made of a function, for wrappers and tests.
class StreamerFunc final : public Streamer {
 public:
  using Func =
      std::function<base::Result<AssistantMessage>(const base::Context&, const StreamRequest&, const StreamEventFunc&)>;
  explicit StreamerFunc(Func fn) : fn_(std::move(fn)) {}
  base::Result<AssistantMessage> Stream(const base::Context& ctx, const StreamRequest& req,
                                        const StreamEventFunc& on_event) override {
    return fn_(ctx, req, on_event);
  }

 private:
  Func fn_;
};

}  // namespace molvek::provider
