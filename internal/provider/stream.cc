/*
 * Builds one StreamEvent per kind: each function starts from an empty event, sets the kind and
 * moves its by-value arguments in, so a caller that moves its strings pays for no copy. Members of
 * other kinds stay empty, which keeps comparison of events meaningful.
 */
#include "internal/provider/stream.h"

namespace molvek::provider {

StreamEvent TextDeltaEvent(std::string text) {
  StreamEvent e;
  e.Kind = kEventTextDelta;
  e.Text = std::move(text);
  return e;
}

StreamEvent ThinkingDeltaEvent(std::string thinking) {
  StreamEvent e;
  e.Kind = kEventThinkingDelta;
  e.Thinking = std::move(thinking);
  return e;
}

StreamEvent ToolCallStartEvent(std::string tool_id) {
  StreamEvent e;
  e.Kind = kEventToolCallStart;
  e.ToolID = std::move(tool_id);
  return e;
}

StreamEvent ToolUseStartEvent(std::string tool_id, std::string tool_name) {
  StreamEvent e;
  e.Kind = kEventToolUseStart;
  e.ToolID = std::move(tool_id);
  e.ToolName = std::move(tool_name);
  return e;
}

StreamEvent ToolInputDeltaEvent(std::string tool_id, std::string partial_json) {
  StreamEvent e;
  e.Kind = kEventToolInputDelta;
  e.ToolID = std::move(tool_id);
  e.PartialJSON = std::move(partial_json);
  return e;
}

StreamEvent MessageCompleteEvent(AssistantMessage message) {
  StreamEvent e;
  e.Kind = kEventMessageComplete;
  // Engages the optional, so even an empty reply differs from none.
  e.Message = std::move(message);
  return e;
}

}  // namespace molvek::provider
