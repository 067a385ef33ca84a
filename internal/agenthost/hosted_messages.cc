/*
 * Converts a host's flat messages to model messages and back, and stamps tool events with
 * execution ids. Going in, a tool message becomes a user message holding one tool_result block;
 * going out, that block becomes a tool message again. The id table is independent of the messages:
 * a tool_start writes an entry, a tool_update reads it and a tool_end removes it, so the events of
 * one call must arrive in that order.
 */
#include "internal/agenthost/hosted_messages.h"

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::agenthost {

namespace {

// Trimming serves only the JSON check and the parsed input: " {"a": 1} " becomes a tool_use with
// input {"a":1}, while "" and "{bad" become malformed_tool_use with the text kept exactly as
// received.
provider::ContentBlock assistantCallBlock(const HostedToolCall& call) {
  provider::ContentBlock b;
  b.ID = call.ID;
  b.Name = call.Name;
  std::string_view args = base::TrimSpace(call.Arguments);
  auto valid = base::IsCompactJSON(args);
  if (!args.empty() && valid.has_value()) {
    b.Type = "tool_use";
    b.Input = base::RawJSON(args);
  } else {
    b.Type = "malformed_tool_use";
    b.Arguments = call.Arguments;
  }
  return b;
}

HostedToolCall hostedCall(const provider::ContentBlock& b) {
  HostedToolCall call{b.ID, b.Name, ""};
  if (b.Type == "malformed_tool_use") {
    // Malformed text goes back wrapped, not bare: {bad becomes {"invalid_arguments":"{bad"}, so
    // such a call does not round-trip.
    call.Arguments = base::Sprintf(R"({"invalid_arguments":%q})", b.Arguments);
    return call;
  }
  // A block without input yields the text null, because an empty string would be classed as
  // malformed by assistantCallBlock.
  auto compact = b.Input.empty() ? base::Result<std::string>("null") : base::CompactJSON(b.Input.view(), true);
  // A block's input is JSON the run produced; should it not parse, the call still reaches the
  // host with its text rather than vanishing.
  call.Arguments = compact.has_value() ? *compact : b.Input.str();
  return call;
}

}  // namespace

// Gives one message out for each one in, in the same order; the first unknown role discards what
// was built so far.
base::Result<std::vector<provider::Message>> hostedInputMessages(const std::vector<HostedMessage>& in) {
  std::vector<provider::Message> out;
  out.reserve(in.size());
  for (const HostedMessage& m : in) {
    if (m.Role == "tool") {
      provider::UserContentBlock b;
      b.Type = "tool_result";
      b.ToolUseID = m.ToolCallID;
      b.Content.Text = m.Content;
      provider::Message msg;
      msg.Role = std::string(provider::kRoleUser);
      // hostedOutputMessages reads Blocks only when this flag is set; without it the tool result
      // would be lost on the way back.
      msg.UserContent.IsBlocks = true;
      msg.UserContent.Blocks.push_back(std::move(b));
      out.push_back(std::move(msg));
    } else if (m.Role == "user") {
      out.push_back(provider::NewUserTextMessage(m.Content));
    } else if (m.Role == "assistant") {
      provider::Message msg;
      msg.Role = std::string(provider::kRoleAssistant);
      if (!m.Content.empty()) {
        provider::ContentBlock text;
        text.Type = "text";
        text.Text = m.Content;
        msg.AssistantContent.push_back(std::move(text));
      }
      for (const HostedToolCall& call : m.ToolCalls) msg.AssistantContent.push_back(assistantCallBlock(call));
      out.push_back(std::move(msg));
    } else {
      return std::unexpected(base::Errorf("unsupported hosted message role %q", m.Role));
    }
  }
  return out;
}

// The count can change: a user message with two tool_result blocks gives two tool messages, and a
// plain user message with empty text gives none.
std::vector<HostedMessage> hostedOutputMessages(const std::vector<provider::Message>& in) {
  std::vector<HostedMessage> out;
  for (const provider::Message& m : in) {
    if (m.Role == provider::kRoleUser) {
      if (!m.UserContent.IsBlocks) {
        if (!m.UserContent.Text.empty()) out.push_back({"user", m.UserContent.Text, {}, ""});
        continue;
      }
      for (const provider::UserContentBlock& b : m.UserContent.Blocks) {
        if (b.Type == "tool_result") out.push_back({"tool", b.Content.AsText(), {}, b.ToolUseID});
      }
    } else if (m.Role == provider::kRoleAssistant) {
      // Text blocks are joined without a separator and their position relative to the calls is
      // lost. The message is added even when it ends up empty.
      HostedMessage h{"assistant", "", {}, ""};
      for (const provider::ContentBlock& b : m.AssistantContent) {
        if (b.Type == "text") {
          h.Content += b.Text;
        } else if (b.Type == "tool_use" || b.Type == "malformed_tool_use") {
          h.ToolCalls.push_back(hostedCall(b));
        }
      }
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::string hostedRunExecutions::start(const std::string& call_id) {
  std::string id = base::NewUUIDv4();
  std::lock_guard lock(mu_);
  ids_[call_id] = id;
  return id;
}

std::optional<std::string> hostedRunExecutions::get(const std::string& call_id) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(call_id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Lookup and erase share one lock, so two ends of the same call cannot both get the id.
std::optional<std::string> hostedRunExecutions::take(const std::string& call_id) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(call_id);
  if (it == ids_.end()) return std::nullopt;
  std::string id = std::move(it->second);
  ids_.erase(it);
  return id;
}

std::pair<kernel::EventValue, bool> attachHostedToolExecutionID(hostedRunExecutions* table, std::string_view event,
                                                               const kernel::EventValue& data) {
  if (table == nullptr || data.Members() == nullptr) return {data, false};
  const kernel::EventValue* id_value = data.Get("id");
  // An id that is not a string counts as missing, so a tool_end with id 3 asks for a drop, while a
  // tool_start with it passes without an entry.
  std::string call_id = id_value != nullptr && id_value->AsString() != nullptr ? *id_value->AsString() : "";
  std::optional<std::string> exec;
  if (event == "tool_start") {
    if (call_id.empty()) return {data, false};
    exec = table->start(call_id);
  } else if (event == "tool_update" || event == "tool_end") {
    if (call_id.empty()) return {data, true};
    exec = event == "tool_update" ? table->get(call_id) : table->take(call_id);
    if (!exec) return {data, true};
  } else {
    return {data, false};
  }
  return {data.With("executionId", kernel::EventValue::String(std::move(*exec))), false};
}

}  // namespace molvek::agenthost
