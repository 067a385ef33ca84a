#include "internal/provider/json_size.h"

namespace molvek::provider {

std::size_t ApproxBlocksJSON(const std::vector<ContentBlock>& blocks) {
  std::size_t n = 0;
  for (const ContentBlock& b : blocks) {
    n += 64 + b.Text.size() + b.Citations.size() + b.ID.size() + b.Name.size() + b.Input.size() +
         b.Arguments.size() + b.Thinking.size() + b.Data.size() + (b.Source ? b.Source->Data.size() : 0);
  }
  return n;
}

std::size_t ApproxMessageJSON(const Message& m) {
  std::size_t n = 128 + m.UserContent.Text.size() + ApproxBlocksJSON(m.AssistantContent);
  for (const UserContentBlock& b : m.UserContent.Blocks) {
    n += 64 + b.Text.size() + b.ToolUseID.size() + b.Content.Text.size() + (b.Source ? b.Source->Data.size() : 0);
    for (const ToolResultBlock& r : b.Content.Blocks) n += 32 + r.Text.size() + (r.Source ? r.Source->Data.size() : 0);
  }
  return n;
}

std::size_t ApproxMessagesJSON(const std::vector<Message>& messages) {
  std::size_t n = 0;
  for (const Message& m : messages) n += ApproxMessageJSON(m);
  return n;
}

std::size_t ApproxRequestJSON(const StreamRequest& req) {
  std::size_t n = 1024 + req.SystemPrompt.size() + ApproxMessagesJSON(req.Messages);
  for (const ToolSchema& t : req.Tools) n += 64 + t.Name.size() + t.Description.size() + t.InputSchema.size();
  return n;
}

}  // namespace molvek::provider
