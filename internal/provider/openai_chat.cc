/*
 * Turns a conversation into a chat request body, posts it and folds the streamed chunks back into
 * one AssistantMessage. streamOpenAICompletions runs the whole path: buildOpenAIChatRequest makes
 * the body, postAndReadSSE sends it and hands the events to ChatStreamState::OnFrame, and Assemble
 * runs only after the stream has been seen to finish. ChatStreamState carries text, thinking, tool
 * slots, usage and stop reason from chunk to chunk. It relays deltas as they arrive, so a caller
 * may already have seen events of a reply that then fails. The field tables between the two halves
 * tie the chunk structs to their wire keys.
 */
#include "internal/provider/openai_chat.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/provider/delta_relay.h"
#include "internal/provider/driver.h"
#include "internal/provider/json_size.h"
#include "internal/provider/request_error.h"
#include "internal/provider/schema_hygiene.h"
#include "internal/provider/text_util.h"

namespace molvek::provider {
namespace {

// The members of an incoming chunk that the driver reads; the rest are skipped.
struct oaiChunkFunction {
  std::string name, arguments;
};
struct oaiChunkToolCall {
  // Optional because absent and 0 differ: without an index, Choice places the fragment by its
  // position in the array.
  std::optional<std::int64_t> index;
  std::string id;
  oaiChunkFunction function;
};
struct oaiChunkDelta {
  // Two keys for the same kind of text: Choice looks at reasoning only when reasoning_content is
  // absent.
  std::optional<std::string> content, reasoning_content, reasoning;
  std::vector<oaiChunkToolCall> tool_calls;
};
struct oaiChunkChoice {
  oaiChunkDelta delta;
  std::optional<std::string> finish_reason;
};
struct oaiPromptDetails {
  std::optional<std::uint32_t> cached_tokens;
};
struct oaiCompletionDetails {
  std::optional<std::uint32_t> reasoning_tokens;
};
struct oaiChunkUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  // Kept optional so that a count the peer did not send reaches TokenUsage as absent and not as
  // zero.
  std::optional<std::uint32_t> total_tokens;
  std::optional<oaiPromptDetails> prompt_tokens_details;
  std::optional<oaiCompletionDetails> completion_tokens_details;
};
struct oaiChunkError {
  std::string message;
};
struct oaiChunk {
  std::vector<oaiChunkChoice> choices;
  std::optional<oaiChunkUsage> usage;
  std::optional<oaiChunkError> error;
};

}  // namespace
}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::oaiChunkFunction> {
  using T = provider::oaiChunkFunction;
  static constexpr std::string_view kName = "oaiChunkFunction";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name), JsonField("arguments", &T::arguments));
};
template <>
struct JsonFields<provider::oaiChunkToolCall> {
  using T = provider::oaiChunkToolCall;
  static constexpr std::string_view kName = "oaiChunkToolCall";
  static constexpr auto kFields =
      std::make_tuple(JsonField("index", &T::index), JsonField("id", &T::id), JsonField("function", &T::function));
};
template <>
struct JsonFields<provider::oaiChunkDelta> {
  using T = provider::oaiChunkDelta;
  static constexpr std::string_view kName = "oaiChunkDelta";
  static constexpr auto kFields =
      std::make_tuple(JsonField("content", &T::content), JsonField("reasoning_content", &T::reasoning_content),
                      JsonField("reasoning", &T::reasoning), JsonField("tool_calls", &T::tool_calls));
};
template <>
struct JsonFields<provider::oaiChunkChoice> {
  using T = provider::oaiChunkChoice;
  static constexpr std::string_view kName = "oaiChunkChoice";
  static constexpr auto kFields =
      std::make_tuple(JsonField("delta", &T::delta), JsonField("finish_reason", &T::finish_reason));
};
template <>
struct JsonFields<provider::oaiPromptDetails> {
  using T = provider::oaiPromptDetails;
  static constexpr std::string_view kName = "oaiPromptDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("cached_tokens", &T::cached_tokens));
};
template <>
struct JsonFields<provider::oaiCompletionDetails> {
  using T = provider::oaiCompletionDetails;
  static constexpr std::string_view kName = "oaiCompletionDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("reasoning_tokens", &T::reasoning_tokens));
};
template <>
struct JsonFields<provider::oaiChunkUsage> {
  using T = provider::oaiChunkUsage;
  static constexpr std::string_view kName = "oaiChunkUsage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("prompt_tokens", &T::prompt_tokens), JsonField("completion_tokens", &T::completion_tokens),
      JsonField("total_tokens", &T::total_tokens), JsonField("prompt_tokens_details", &T::prompt_tokens_details),
      JsonField("completion_tokens_details", &T::completion_tokens_details));
};
template <>
struct JsonFields<provider::oaiChunkError> {
  using T = provider::oaiChunkError;
  static constexpr std::string_view kName = "oaiChunkError";
  static constexpr auto kFields = std::make_tuple(JsonField("message", &T::message));
};
template <>
struct JsonFields<provider::oaiChunk> {
  using T = provider::oaiChunk;
  static constexpr std::string_view kName = "oaiChunk";
  static constexpr auto kFields = std::make_tuple(JsonField("choices", &T::choices), JsonField("usage", &T::usage),
                                                  JsonField("error", &T::error));
};

// IsParts alone picks the form, so a value that has Parts filled but the flag unset is written as
// its Text.
void JsonCodec<provider::oaiChatContent>::Write(JsonWriter& w, const provider::oaiChatContent& v) {
  if (v.IsParts) {
    WriteJSON(w, v.Parts);
  } else {
    w.String(v.Text);
  }
}

// The type of the next value decides the form: an array fills Parts, and anything else goes to the
// string reader, which accepts or refuses it. Only the member of the chosen form is read into; the
// other keeps what v held before.
Status JsonCodec<provider::oaiChatContent>::Read(JsonDecoder& d, provider::oaiChatContent& v) {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, d.reader().Peek());
  v.IsParts = t == JsonType::kArray;
  if (v.IsParts) return ReadJSON(d, v.Parts);
  return ReadJSON(d, v.Text);
}

}  // namespace molvek::base

namespace molvek::provider {
namespace {

oaiChatMessage UserMessage(std::vector<oaiChatUserPart> parts) {
  oaiChatMessage m;
  m.role = "user";
  m.content = chatUserContent(std::move(parts));
  return m;
}

// One tool call while its fragments come in. The two flags let each start event go out once,
// however many fragments follow; there are two because the id is settled with the first fragment
// while the name may come later.
struct oaiToolSlot {
  std::int64_t index = 0;
  std::string id;
  std::string name;
  std::string args;
  bool emittedCall = false;
  bool emittedToolUse = false;
};

// One call's stream: relays events as they arrive and assembles the reply at the end.
class ChatStreamState {
 public:
  // Only a reference to on_event is kept, so the function must outlive this object.
  explicit ChatStreamState(const StreamEventFunc& on_event) : on_event_(on_event) {}

  // The result tells the reader whether the stream is over: true at the end marker, false
  // otherwise. A finish reason sets finished_ but still returns false, because a usage chunk may
  // follow it and would be lost if reading stopped there.
  base::Result<bool> OnFrame(sseFrame& frame) {
    const std::string_view data = TrimSpace(frame.Data);
    if (data.empty()) return false;
    if (data == "[DONE]") return finished_ = true;
    oaiChunk chunk;
    // The parse gets a memory bound worked out from the data's size, so a chunk packed with tiny
    // records, which grow far larger once decoded, is refused with an error.
    if (base::Status st = base::FromJSON(data, chunk, base::MessageParseBound(data.size())); !st) {
      return base::Unexpected(base::Errorf("parse openai SSE chunk: %w", st.error()));
    }
    // The chunk owns its strings by now, so the frame can be given up early. data is a view of the
    // frame's text and must not be read past this point.
    releaseDecodedFrame(frame);
    // An error object with an empty message does not end the call; the rest of the chunk is
    // handled as usual.
    if (chunk.error && !chunk.error->message.empty()) {
      return base::Unexpected(providerStreamError(chunk.error->message));
    }
    // A later usage record replaces the earlier one as a whole and is not added to it: 12 prompt
    // tokens followed by 15 leave 15, not 27.
    if (chunk.usage) {
      const oaiChunkUsage& u = *chunk.usage;
      TokenUsage usage;
      usage.InputTokens = u.prompt_tokens;
      usage.OutputTokens = u.completion_tokens;
      usage.TotalTokens = u.total_tokens;
      if (u.completion_tokens_details) usage.ReasoningTokens = u.completion_tokens_details->reasoning_tokens;
      if (u.prompt_tokens_details) usage.CacheReadInputTokens = u.prompt_tokens_details->cached_tokens;
      usage_ = NormalizeUsage(std::move(usage));
    }
    // A chunk with no choices, such as one that brings only usage, passes through here without
    // effect.
    for (oaiChunkChoice& choice : chunk.choices) MOLVEK_RETURN_IF_ERROR(Choice(choice));
    return false;
  }

  // Whether the stream reached its end marker or a finish reason; a reply cut before both is
  // no reply.
  bool Finished() const { return finished_; }

  // Moves the gathered strings out of the state, so it can be called only once, after the last
  // frame. Empty thinking or text gives no block, and a reply with nothing in it is a message with
  // no content but still a stop reason.
  AssistantMessage Assemble() {
    AssistantMessage msg;
    if (!thinking_.empty()) {
      ContentBlock b;
      b.Type = "thinking";
      b.Thinking = std::move(thinking_);
      msg.Content.push_back(std::move(b));
    }
    if (!text_.empty()) {
      ContentBlock b;
      b.Type = "text";
      b.Text = std::move(text_);
      msg.Content.push_back(std::move(b));
    }
    // The map iterates by index, so calls that streamed as 1 and then 0 are listed as 0 and then
    // 1.
    for (auto& [index, slot] : slots_) {
      msg.Content.push_back(finalizeToolCallBlock(std::move(slot.id), std::move(slot.name), slot.args));
      // The call's arguments live on in their canonical form only.
      std::string().swap(slot.args);
    }
    // Tool calls turn a missing or end_turn reason into tool_use, while max_tokens and
    // content_filter stand even when there are calls. The reverse is not done: a tool_calls finish
    // without any call stays tool_use.
    if (!slots_.empty() && (stop_reason_.empty() || stop_reason_ == kStopEndTurn)) stop_reason_ = kStopToolUse;
    // Reached with nothing set when the stream ended on its marker alone or gave a finish reason
    // that Choice does not know.
    if (stop_reason_.empty()) stop_reason_ = kStopEndTurn;
    msg.StopReason = stop_reason_;
    msg.Usage = usage_;
    return msg;
  }

 private:
  // A call's decoded id is moved into the slot that keeps it.
  base::Status Choice(oaiChunkChoice& choice) {
    oaiChunkDelta& d = choice.delta;
    // Presence decides here, not content: an empty reasoning_content next to a filled reasoning
    // hides the latter, and nothing is added. Both arms are lvalues of one type, so this binds to
    // the field without copying it.
    const std::optional<std::string>& reasoning = d.reasoning_content ? d.reasoning_content : d.reasoning;
    if (reasoning && !reasoning->empty()) {
      // Charged to the budget before it is relayed, so the piece that breaks the limit is not sent
      // on as an event. Text, thinking and tool calls all draw on the same budget_.
      MOLVEK_RETURN_IF_ERROR(appendReplyText(thinking_, *reasoning, budget_));
      deltas_.Thinking(*reasoning);
    }
    if (d.content && !d.content->empty()) {
      MOLVEK_RETURN_IF_ERROR(appendReplyText(text_, *d.content, budget_));
      deltas_.Text(*d.content);
    }
    for (std::size_t p = 0; p < d.tool_calls.size(); ++p) {
      oaiChunkToolCall& frag = d.tool_calls[p];
      // A fragment without an index takes its place within this chunk. A lone one is therefore 0
      // in every chunk, and successive ones continue the same call.
      const std::int64_t index = frag.index ? *frag.index : static_cast<std::int64_t>(p);
      auto [it, inserted] = slots_.try_emplace(index);
      // Counts the slots themselves, so that a flood of calls with neither name nor arguments
      // still runs into the reply limit.
      MOLVEK_RETURN_IF_ERROR(budget_.Parts(slots_.size()));
      oaiToolSlot& slot = it->second;
      if (inserted) slot.index = index;
      MOLVEK_RETURN_IF_ERROR(keepToolCallID(slot.id, std::move(frag.id), budget_));
      // The id is settled before the first event of the call so that its later events carry the
      // same one. A call at index 0 without an id becomes call_0 and keeps that name even if a
      // later fragment brings an id.
      if (slot.id.empty()) slot.id = base::Sprintf("call_%d", index);
      if (!slot.emittedCall) {
        slot.emittedCall = true;
        deltas_.ToolCallStart(slot.id);
      }
      MOLVEK_RETURN_IF_ERROR(keepToolCallName(slot.name, frag.function.name, budget_));
      // Waits for the name. Arguments that arrive earlier are relayed below all the same, so a
      // ToolInput event can come before the ToolUseStart of its call.
      if (!slot.name.empty() && !slot.emittedToolUse) {
        slot.emittedToolUse = true;
        deltas_.ToolUseStart(slot.id, slot.name);
      }
      if (!frag.function.arguments.empty()) {
        // The name goes along so that a refusal can say which call grew too large; it may still be
        // empty here.
        MOLVEK_RETURN_IF_ERROR(appendToolArguments(slot.args, frag.function.arguments, slot.name, budget_));
        deltas_.ToolInput(slot.id, frag.function.arguments);
      }
    }
    // Any non-empty reason finishes the stream, also one that matches no branch below;
    // stop_reason_ then keeps its former value and Assemble fills in the default.
    if (choice.finish_reason && !choice.finish_reason->empty()) {
      finished_ = true;
      const std::string& r = *choice.finish_reason;
      if (r == "stop") {
        stop_reason_ = kStopEndTurn;
      } else if (r == "length") {
        stop_reason_ = kStopMaxTokens;
      } else if (r == "tool_calls" || r == "function_call") {
        stop_reason_ = kStopToolUse;
      } else if (r == "content_filter") {
        stop_reason_ = kStopContentFilter;
      }
    }
    return base::OkStatus();
  }

  // Must stay declared before deltas_, which is initialised from it: members are built in
  // declaration order.
  const StreamEventFunc& on_event_;
  ReplyBudget budget_;
  DeltaRelay deltas_{on_event_};
  std::string text_;
  std::string thinking_;
  // Ordered by call index, which gives Assemble its order. References to a slot stay valid while
  // others are inserted.
  std::map<std::int64_t, oaiToolSlot> slots_;
  std::string stop_reason_;
  bool finished_ = false;
  std::optional<TokenUsage> usage_;
};

}  // namespace

oaiChatContent chatUserContent(std::vector<oaiChatUserPart> parts) {
  oaiChatContent c;
  for (const oaiChatUserPart& p : parts) {
    if (p.type == "image_url") {
      c.IsParts = true;
      // The loop's p refers into parts, so nothing may touch it after this move; the return ends
      // the loop at once.
      c.Parts = std::move(parts);
      return c;
    }
  }
  // Separators depend on position and not on content: the texts "and" and "" give "and\n". No
  // parts at all give an empty string.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) c.Text += '\n';
    if (parts[i].text) c.Text += *parts[i].text;
  }
  return c;
}

std::vector<oaiChatMessage> buildOpenAIChatMessages(std::string_view system_prompt,
                                                    const std::vector<Message>& messages, bool hosted) {
  std::vector<oaiChatMessage> out;
  out.reserve(messages.size() + 1);
  // Trimming serves only the blank test; the prompt itself is sent with its outer spaces.
  if (!TrimSpace(system_prompt).empty()) {
    oaiChatMessage sys;
    sys.role = "system";
    sys.content = oaiChatContent{.Text = std::string(system_prompt)};
    out.push_back(std::move(sys));
  }
  // A message whose role is neither user nor assistant adds nothing to the result.
  for (const Message& m : messages) {
    if (m.Role == kRoleUser) {
      if (!m.UserContent.IsBlocks) {
        oaiChatMessage u;
        u.role = "user";
        u.content = oaiChatContent{.Text = m.UserContent.Text};
        out.push_back(std::move(u));
        continue;
      }
      // Collects neighbouring text and image parts until a tool result or the end of the blocks. A
      // message that leaves nothing here and has no tool results disappears from the request.
      std::vector<oaiChatUserPart> pending;
      for (const UserContentBlock& b : m.UserContent.Blocks) {
        if (b.Type == "text") {
          pending.push_back({.type = "text", .text = b.Text});
        } else if (b.Type == "image") {
          if (!AcceptedImage(b.Source)) continue;
          pending.push_back(
              {.type = "image_url",
               .image_url = oaiChatImageURL{"data:" + b.Source->MediaType + ";base64," + b.Source->Data}});
        } else if (b.Type == "tool_result") {
          // A tool result needs a message of its own, so what came before it is sent first to keep
          // the order: text, result, text becomes user, tool, user. The exchange leaves pending
          // empty and ready for more.
          if (!pending.empty()) out.push_back(UserMessage(std::exchange(pending, {})));
          oaiChatMessage tool;
          tool.role = "tool";
          tool.tool_call_id = wireText(b.ToolUseID);
          tool.content = oaiChatContent{.Text = b.Content.AsText()};
          out.push_back(std::move(tool));
        }
      }
      if (!pending.empty()) out.push_back(UserMessage(std::move(pending)));
    } else if (m.Role == kRoleAssistant) {
      // Blocks are joined without a separator, even across tool calls between them: "Let me " and
      // "check." become "Let me check."
      std::string text, thinking;
      oaiChatMessage a;
      a.role = "assistant";
      for (const ContentBlock& b : m.AssistantContent) {
        if (b.Type == "text") {
          text += b.Text;
        } else if (b.Type == "thinking") {
          thinking += b.Thinking;
        } else if (b.Type == "tool_use") {
          // The arguments travel as a string that holds JSON, written in canonical form: { "city"
          // : "Paris" } goes out as {"city":"Paris"}.
          a.tool_calls.push_back({.id = wireText(b.ID), .function = {b.Name, CanonicalJSON(b.Input.view()).str()}});
        } else if (b.Type == "malformed_tool_use") {
          std::string args = b.Arguments;
          // The test is for valid JSON, not for an object: "[1" becomes "{}" while "[1]" is kept.
          if (hosted && !base::ValidJSON(args)) args = "{}";
          a.tool_calls.push_back({.id = wireText(b.ID), .function = {b.Name, std::move(args)}});
        }
      }
      // Content is left out only for a message that has calls, no text and is not hosted. One with
      // neither text nor calls carries an empty string.
      if (!text.empty() || a.tool_calls.empty() || hosted) a.content = oaiChatContent{.Text = std::move(text)};
      a.reasoning_content = std::move(thinking);
      out.push_back(std::move(a));
    }
  }
  return out;
}

oaiChatRequest buildOpenAIChatRequest(const StreamRequest& req) {
  oaiChatRequest body;
  body.model = req.Config.Model;
  // Headless calls take the hosted form of the messages too.
  body.messages = buildOpenAIChatMessages(req.SystemPrompt, req.Messages, req.Config.Hosted || req.Config.Headless);
  // Names and descriptions are moved out of the sanitized list; the request itself is const and
  // stays whole.
  for (ToolSchema& t : SanitizeToolSchemas(req.Tools)) {
    body.tools.push_back({.function = {.name = std::move(t.Name),
                                       .description = std::move(t.Description),
                                       .parameters = CanonicalJSON(t.InputSchema.view())}});
  }
  body.max_tokens = req.Config.MaxTokens;
  body.temperature = req.Config.Temperature;
  // Otherwise the string stays empty and its key is left out of the body.
  if (req.ToolChoiceNone) body.tool_choice = "none";
  return body;
}

base::Status postAndReadSSE(const Driver& driver, const base::Context& ctx, const Config& cfg,
                            const std::string& url, std::shared_ptr<const base::LentJSON> body,
                            std::string_view protocol,
                            const sseFrameFunc& on_frame, const std::function<bool()>& finished) {
  MOLVEK_ASSIGN_OR_RETURN(base::HttpRequest http, newModelRequest(cfg, url, std::move(body), protocol));
  base::Result<std::unique_ptr<base::HttpStream>> resp = driver.http_client().Open(ctx, std::move(http));
  if (!resp) return base::Unexpected(mapDoError(cfg, url, resp.error()));
  // Outside 200 to 299 the response becomes an error here, and on_frame is not called.
  if ((*resp)->status() < 200 || (*resp)->status() > 299) return base::Unexpected(httpErrorFrom(**resp, cfg));
  // Must be taken before the next line moves the response away; both error paths below still need
  // it.
  const StreamOrigin origin = streamOrigin(protocol, url, **resp);
  HttpStreamBody stream(std::move(*resp));
  // An error returned by on_frame, such as a chunk that does not parse, also comes out here and
  // goes through mapStreamError.
  if (base::Status st = readSSEStream(ctx, stream, on_frame); !st) {
    return base::Unexpected(mapStreamError(cfg, st.error(), origin));
  }
  // A body can close cleanly and still be incomplete, so a read without error is not enough.
  if (!finished()) return base::Unexpected(streamCutError(cfg, origin));
  return base::OkStatus();
}

base::Result<AssistantMessage> streamOpenAICompletions(const Driver& driver, const base::Context& ctx,
                                                       std::string_view base_url, const StreamRequest& req,
                                                       const StreamEventFunc& on_event) {
  base::Result<std::shared_ptr<const base::LentJSON>> body = marshalRequest(buildOpenAIChatRequest(req), req);
  if (!body) return base::Unexpected(base::Errorf("marshal openai_completions request: %w", body.error()));
  // Both callbacks below refer to this local, which outlives them because postAndReadSSE reads the
  // stream to its end before it returns.
  ChatStreamState state(on_event);
  MOLVEK_RETURN_IF_ERROR(postAndReadSSE(driver, ctx, req.Config, endpointURL(base_url, "/chat/completions"),
                                        std::move(*body), kProtocolOpenAICompletions,
                                        [&](sseFrame& f) { return state.OnFrame(f); },
                                        [&] { return state.Finished(); }));
  // Reached only after a finished stream, which is why a failed or cut call sends no
  // message_complete event.
  return completeReply(state.Assemble(), on_event);
}

}  // namespace molvek::provider
