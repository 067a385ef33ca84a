/*
 * Estimates JSON lengths by adding up string sizes plus a fixed allowance per element, without
 * writing any JSON. The Approx functions build on each other from blocks to messages to a whole
 * request and count strings unescaped. StoredMessageJSON walks the same structure but counts most
 * strings at their escaped length.
 */
#include "internal/provider/json_size.h"

#include "internal/base/json_writer.h"

namespace molvek::provider {

std::size_t ApproxBlocksJSON(const std::vector<ContentBlock>& blocks) {
  std::size_t n = 0;
  for (const ContentBlock& b : blocks) {
    // The allowance applies to empty blocks too: a block with only a two-byte text counts 64 + 2 =
    // 66.
    n += 64 + b.Text.size() + b.Citations.size() + b.ID.size() + b.Name.size() + b.Input.size() +
         b.Arguments.size() + b.Thinking.size() + b.Data.size() + (b.Source ? b.Source->Data.size() : 0);
  }
  return n;
}

std::size_t ApproxMessageJSON(const Message& m) {
  // User and assistant content are both added without asking for the role; the side that is empty
  // adds nothing.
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

// Unlike the Approx functions, this also counts type names, the provider and an image's other
// strings.
std::size_t StoredMessageJSON(const Message& m) {
  const auto str = [](std::string_view s) { return base::JSONStringSize(s); };
  const auto image = [&](const std::optional<ImageSource>& src) {
    return src ? 64 + str(src->Type) + str(src->MediaType) + str(src->Data) + str(src->RefPath) : 0;
  };
  std::size_t n = 128 + str(m.UserContent.Text);
  for (const ContentBlock& b : m.AssistantContent) {
    // Citations, Input and Data are added at their plain size, without escaping.
    n += 64 + str(b.Type) + str(b.Text) + b.Citations.size() + image(b.Source) + str(b.ID) + str(b.Name) +
         b.Input.size() + str(b.Arguments) + str(b.Thinking) + b.Data.size() + str(b.Provider);
  }
  for (const UserContentBlock& b : m.UserContent.Blocks) {
    n += 64 + str(b.Type) + str(b.Text) + image(b.Source) + str(b.ToolUseID) + str(b.Content.Text);
    for (const ToolResultBlock& r : b.Content.Blocks) n += 32 + str(r.Type) + str(r.Text) + image(r.Source);
  }
  return n;
}

std::size_t ApproxRequestJSON(const StreamRequest& req) {
  std::size_t n = 1024 + req.SystemPrompt.size() + ApproxMessagesJSON(req.Messages);
  for (const ToolSchema& t : req.Tools) n += 64 + t.Name.size() + t.Description.size() + t.InputSchema.size();
  return n;
}

}  // namespace molvek::provider
