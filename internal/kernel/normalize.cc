/*
 * Rewrites a conversation so that the tool calls it keeps are answered right after the assistant
 * message that made them. One pass carries a list of pending call ids: assistant messages fill it,
 * and the next user message empties it by matching results. Ids still pending get an error result
 * made here, either inside that user message or in a new one. Blank, unmatched and otherwise
 * unusable content is dropped, and broken tool arguments are closed or replaced. The input is not
 * modified.
 */
#include "internal/kernel/normalize.h"

#include <algorithm>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::kernel {

namespace {

using provider::ContentBlock;
using provider::Message;
using provider::UserContent;
using provider::UserContentBlock;

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

UserContentBlock unrecordedResult(const std::string& id) {
  UserContentBlock b{.Type = "tool_result", .ToolUseID = id, .IsError = true};
  b.Content.Text = std::string(kUnrecordedToolResultText);
  return b;
}

// Answers in the order the calls were made and empties the list, so no id is answered twice.
std::vector<UserContentBlock> answerPending(std::vector<std::string>& pending) {
  std::vector<UserContentBlock> out;
  out.reserve(pending.size());
  for (const auto& id : pending) out.push_back(unrecordedResult(id));
  pending.clear();
  return out;
}

}  // namespace

// Block types not named here are kept, though they may not be enough to keep their message; see
// hasProviderVisibleContent.
bool keepAssistantBlock(const ContentBlock& block) {
  if (block.Type == "text") return !isBlank(block.Text);
  if (block.Type == "image") return false;
  if (block.Type == "tool_use" || block.Type == "malformed_tool_use") {
    return !isBlank(block.ID) && !isBlank(block.Name);
  }
  return true;
}

bool hasProviderVisibleContent(const std::vector<ContentBlock>& blocks) {
  return std::ranges::any_of(blocks, [](const ContentBlock& b) {
    return (b.Type == "text" && !isBlank(b.Text)) || b.Type == "tool_use" || b.Type == "provider_state" ||
           b.Type == "malformed_tool_use";
  });
}

// Returns the content and whether to keep the message; pending is empty afterwards either way.
// With a and b pending and blocks "result b, text", the outcome is "error result a, result b,
// text".
std::pair<UserContent, bool> normalizeUserContent(const UserContent& content, std::vector<std::string>& pending) {
  if (content.IsBlocks) {
    std::vector<UserContentBlock> kept;
    kept.reserve(content.Blocks.size());
    for (const auto& b : content.Blocks) {
      if (b.Type == "image") {
        kept.push_back(b);
      } else if (b.Type == "text") {
        if (!isBlank(b.Text)) kept.push_back(b);
      } else if (b.Type == "tool_result") {
        auto it = std::ranges::find(pending, b.ToolUseID);
        if (it != pending.end()) {
          // Erasing the id makes a second result for the same call count as unmatched, and it is
          // dropped.
          pending.erase(it);
          kept.push_back(b);
        }
      }
    }
    // Must follow the loop: only now are the ids left in pending known to have no result here.
    // Their answers go ahead of the kept blocks.
    std::vector<UserContentBlock> blocks = answerPending(pending);
    blocks.insert(blocks.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    if (blocks.empty()) return {UserContent{}, false};
    return {UserContent{.IsBlocks = true, .Blocks = std::move(blocks)}, true};
  }
  // Plain text cannot hold results, so any pending call turns the content into blocks, with the
  // text last. Even a blank message is then kept for its answers.
  std::vector<UserContentBlock> blocks = answerPending(pending);
  if (!isBlank(content.Text)) {
    if (blocks.empty()) return {content, true};
    blocks.push_back(UserContentBlock{.Type = "text", .Text = content.Text});
    return {UserContent{.IsBlocks = true, .Blocks = std::move(blocks)}, true};
  }
  if (blocks.empty()) return {UserContent{}, false};
  return {UserContent{.IsBlocks = true, .Blocks = std::move(blocks)}, true};
}

// Closes what a cut-off text left open: {"a":[1,"x becomes {"a":[1,"x"]}. Empty text stays empty.
std::string repairToolArguments(std::string_view text) {
  if (text.empty() || base::ValidJSON(text)) return std::string(text);
  const std::string_view trimmed = base::TrimSpace(text);
  // Only ASCII bytes steer the scan, and no byte of a multi-byte UTF-8 character is ASCII,
  // so a byte scan sees what a scan by code point sees.
  bool in_string = false;
  bool escaped = false;
  std::string closers;
  for (char c : trimmed) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      // A closer that does not match the innermost open bracket is skipped here; the validity
      // check at the end catches the damage.
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty() && closers.back() == c) {
      closers.pop_back();
    }
  }
  std::string out(trimmed);
  // The quote goes first, since the string is the innermost open thing; brackets then close from
  // the last opened outward.
  if (in_string) out.push_back('"');
  out.append(closers.rbegin(), closers.rend());
  if (base::ValidJSON(out)) return out;
  // Some cuts cannot be closed this way, such as {"a": which would give {"a":}, so the arguments
  // fall back to an empty object.
  return "{}";
}

std::pair<std::vector<Message>, std::vector<std::string>> NormalizeWithIDs(const std::vector<Message>& messages,
                                                                          const std::vector<std::string>& ids) {
  std::vector<Message> out;
  std::vector<std::string> out_ids;
  out.reserve(messages.size());
  out_ids.reserve(messages.size());
  std::vector<std::string> pending;
  auto flushPending = [&] {
    if (pending.empty()) return;
    out.push_back(Message{.Role = std::string(provider::kRoleUser),
                          .UserContent = {.IsBlocks = true, .Blocks = answerPending(pending)}});
    // An inserted message has no id of its own; the empty entry keeps both lists the same length
    // and aligned.
    out_ids.emplace_back();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // ids may be shorter than messages; those beyond its end get an empty id.
    const std::string id = i < ids.size() ? ids[i] : std::string();
    if (m.Role == provider::kRoleUser) {
      auto [content, keep] = normalizeUserContent(m.UserContent, pending);
      if (!keep) continue;
      out.push_back(Message{.Role = m.Role, .UserContent = std::move(content)});
      out_ids.push_back(id);
    } else if (m.Role == provider::kRoleAssistant) {
      // Done before this message is judged, even if it is then dropped, so earlier calls are
      // answered ahead of any new ones.
      flushPending();
      std::vector<ContentBlock> kept;
      kept.reserve(m.AssistantContent.size());
      for (const auto& b : m.AssistantContent) {
        if (!keepAssistantBlock(b)) continue;
        kept.push_back(b);
        if (b.Type == "malformed_tool_use") kept.back().Arguments = repairToolArguments(b.Arguments);
      }
      if (!hasProviderVisibleContent(kept)) continue;
      for (const auto& b : kept) {
        // A repeated id within one message is listed once and so gets one answer.
        if ((b.Type == "tool_use" || b.Type == "malformed_tool_use") && std::ranges::find(pending, b.ID) == pending.end()) {
          pending.push_back(b.ID);
        }
      }
      out.push_back(Message{
          .Role = m.Role, .AssistantContent = std::move(kept), .StopReason = m.StopReason, .Usage = m.Usage});
      out_ids.push_back(id);
    }
  }
  // Calls of a last assistant message have no later user message to answer them.
  flushPending();
  return {std::move(out), std::move(out_ids)};
}

}  // namespace molvek::kernel
