/*
 * Turns a conversation into a request body for the /responses endpoint, posts it, and folds the
 * SSE events that come back into one assistant message while relaying them to the caller. A single
 * state object serves one call: each frame goes through it, text and thinking gather in strings,
 * and tool calls gather in slots found by item id or output index. A budget shared by these
 * buffers bounds what the reply may hold. The message is assembled last, after the read has
 * succeeded, and assembling empties the buffers.
 */
#include "internal/provider/openai_responses.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/format.h"
#include "internal/provider/delta_relay.h"
#include "internal/provider/driver.h"
#include "internal/provider/json_size.h"
#include "internal/provider/openai_chat.h"
#include "internal/provider/request_error.h"
#include "internal/provider/schema_hygiene.h"
#include "internal/provider/text_util.h"

namespace molvek::provider {
namespace {

// An id of an incoming event, read where the event's text spells it without escapes rather
// than copied out of it: the wire may carry a long call id in several events, and the stream
// keeps it once. Valid while the frame's text is.
class respID {
 public:
  // Worked out on each call, not stored as one view: a view into text_ would dangle once the
  // object is moved or copied, since a short string keeps its characters inside the string object
  // itself.
  std::string_view view() const { return owned_ ? std::string_view(text_) : borrowed_; }
  bool empty() const { return view().empty(); }
  void borrow(std::string_view s) {
    borrowed_ = s;
    owned_ = false;
    text_.clear();
  }
  void own(std::string_view s) {
    text_.assign(s);
    owned_ = true;
  }

 private:
  std::string_view borrowed_;
  std::string text_;  // an id the wire escaped, unescaped
  bool owned_ = false;
};

// The members of an incoming event that the driver reads; the rest are skipped.
struct respItem {
  respID id, call_id;
  std::string type, name, arguments;
};
struct respInputDetails {
  std::optional<std::uint32_t> cached_tokens;
};
struct respOutputDetails {
  std::optional<std::uint32_t> reasoning_tokens;
};
struct respUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> total_tokens;
  std::optional<respInputDetails> input_tokens_details;
  std::optional<respOutputDetails> output_tokens_details;
};
struct respError {
  std::string message;
};
struct respResponse {
  std::string status;
  std::optional<respUsage> usage;
  std::optional<respError> error;
};
// One struct takes every kind of event, so a member the event lacks keeps its default: a missing
// output_index counts as 0. Output item events carry their ids inside item, argument events at the
// top level as item_id and call_id, which is why both places have them.
struct respEvent {
  std::string type;
  std::int64_t output_index = 0;
  respID item_id, call_id;
  std::string name, delta, arguments;
  std::optional<respItem> item;
  std::optional<respResponse> response;
  std::optional<respError> error;
};

}  // namespace
}  // namespace molvek::provider

namespace molvek::base {

// These specializations must sit in molvek::base, the namespace of the templates, and come before
// OnFrame uses FromJSON on respEvent; hence the namespace is closed and reopened around them.
template <>
struct JsonCodec<provider::respID> {
  static void Write(JsonWriter& w, const provider::respID& v) { w.String(v.view()); }
  static Status Read(JsonDecoder& d, provider::respID& v) {
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    // A null id leaves the value as it was, which for a fresh event is empty, so null and absent
    // ids are handled alike.
    if (t == JsonType::kNull) return r.ReadNull();
    if (t != JsonType::kString) return d.Mismatch(t, "a string");
    MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
    // Text without escapes is a piece of the input; an escaped one is in the reader's own buffer.
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    // The addresses are compared as integers because ordering pointers into unrelated buffers has
    // no specified result. With an input of 100 bytes, a string of 10 bytes at offset 40 ends at
    // 50 and is borrowed; one that starts below the input or ends past it is copied.
    const auto in = reinterpret_cast<std::uintptr_t>(r.input().data());
    if (at >= in && at - in + s.size() <= r.input().size()) {
      v.borrow(s);
      return OkStatus();
    }
    // Only the copied id is charged to the decoder, and before the copy is made; a borrowed one
    // takes no further memory for its text.
    MOLVEK_RETURN_IF_ERROR(d.Charge(s.size()));
    v.own(s);
    return OkStatus();
  }
  static bool IsEmpty(const provider::respID& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

// Each table ties a JSON member name to the struct member it fills. A new member has to be added
// both to the struct and to its table, or it is skipped on reading.
template <>
struct JsonFields<provider::respItem> {
  using T = provider::respItem;
  static constexpr std::string_view kName = "respItem";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::id), JsonField("type", &T::type), JsonField("call_id", &T::call_id),
                      JsonField("name", &T::name), JsonField("arguments", &T::arguments));
};
template <>
struct JsonFields<provider::respInputDetails> {
  using T = provider::respInputDetails;
  static constexpr std::string_view kName = "respInputDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("cached_tokens", &T::cached_tokens));
};
template <>
struct JsonFields<provider::respOutputDetails> {
  using T = provider::respOutputDetails;
  static constexpr std::string_view kName = "respOutputDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("reasoning_tokens", &T::reasoning_tokens));
};
template <>
struct JsonFields<provider::respUsage> {
  using T = provider::respUsage;
  static constexpr std::string_view kName = "respUsage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("input_tokens", &T::input_tokens), JsonField("output_tokens", &T::output_tokens),
      JsonField("total_tokens", &T::total_tokens), JsonField("input_tokens_details", &T::input_tokens_details),
      JsonField("output_tokens_details", &T::output_tokens_details));
};
template <>
struct JsonFields<provider::respError> {
  using T = provider::respError;
  static constexpr std::string_view kName = "respError";
  static constexpr auto kFields = std::make_tuple(JsonField("message", &T::message));
};
template <>
struct JsonFields<provider::respResponse> {
  using T = provider::respResponse;
  static constexpr std::string_view kName = "respResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("status", &T::status), JsonField("usage", &T::usage),
                                                  JsonField("error", &T::error));
};
template <>
struct JsonFields<provider::respEvent> {
  using T = provider::respEvent;
  static constexpr std::string_view kName = "respEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::type), JsonField("output_index", &T::output_index), JsonField("item_id", &T::item_id),
      JsonField("call_id", &T::call_id), JsonField("name", &T::name), JsonField("delta", &T::delta),
      JsonField("arguments", &T::arguments), JsonField("item", &T::item), JsonField("response", &T::response),
      JsonField("error", &T::error));
};

}  // namespace molvek::base

namespace molvek::provider {
namespace {

oaiResponsesInputItem MessageItem(std::string role, std::vector<oaiResponsesInputPart> parts) {
  return {.type = "message", .role = std::move(role), .content = std::move(parts)};
}

// What is known so far of one tool call. Its parts may come spread over several events and in
// varying order, so any of the strings may still be empty between events.
struct respToolSlot {
  std::string itemID;
  std::string callID;
  std::string name;
  std::string args;
  // Set once a piece of the arguments has been taken from an added or delta event. The done events
  // repeat the whole text, and this flag keeps it from being appended a second time.
  bool sawDelta = false;
  bool emittedCall = false;
  bool emittedUse = false;
};

// One call's stream: relays events as they arrive and assembles the reply at the end.
class ResponsesStreamState {
 public:
  // Keeps a reference to the callback, not a copy, so the function passed in must outlive this
  // object.
  explicit ResponsesStreamState(const StreamEventFunc& on_event) : on_event_(on_event) {}

  // Takes one frame and returns true when no further frame is wanted, false to go on, or an error
  // that ends the call. Blank frames and event types not named below change nothing in the reply.
  base::Result<bool> OnFrame(sseFrame& frame) {
    const std::string_view data = TrimSpace(frame.Data);
    if (data.empty()) return false;
    // [DONE] is no final event of this protocol: a proxy may close a cut reply with it.
    if (data == "[DONE]") return true;
    respEvent ev;
    if (base::Status st = base::FromJSON(data, ev, base::MessageParseBound(data.size())); !st) {
      return base::Unexpected(base::Errorf("parse openai_responses SSE event: %w", st.error()));
    }
    // The type inside the JSON wins; the SSE event name stands in when the JSON has none.
    const std::string_view type = ev.type.empty() ? std::string_view(frame.Event) : std::string_view(ev.type);
    // An error message at the top level fails the call whatever the event's type. An event of type
    // error fails it even without a message, with a fixed text in its place.
    if (type == "error" || (ev.error && !ev.error->message.empty())) {
      std::string msg = ev.error ? ev.error->message : std::string();
      if (msg.empty()) msg = "unknown responses stream error";
      return base::Unexpected(providerStreamError(msg));
    }
    if (type == "response.completed" || type == "response.incomplete" || type == "response.done" ||
        type == "response.failed") {
      // Set here and nowhere else, so a stream that ends by [DONE] or by a closed connection still
      // reads as unfinished.
      finished_ = true;
      return Terminal(type, ev);
    }
    if (type == "response.output_text.delta") {
      if (!ev.delta.empty()) {
        // The text is charged and stored before it is relayed, so a delta that exceeds the budget
        // ends the call without reaching the caller.
        MOLVEK_RETURN_IF_ERROR(appendReplyText(text_, ev.delta, budget_));
        deltas_.Text(ev.delta);
      }
    } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
      if (!ev.delta.empty()) {
        MOLVEK_RETURN_IF_ERROR(appendReplyText(thinking_, ev.delta, budget_));
        deltas_.Thinking(ev.delta);
      }
    } else if (type == "response.output_item.added") {
      if (ev.item && ev.item->type == "function_call") {
        respItem& item = *ev.item;
        MOLVEK_ASSIGN_OR_RETURN(
            respToolSlot * found,
            ensureSlot(ev.output_index, item.id.view(), item.call_id.empty() ? item.id.view() : item.call_id.view(),
                       item.name, frame));
        // From here on the id views in ev must not be read, as ensureSlot has let go of the text
        // they may point into. The name and arguments are strings of their own and stay valid.
        respToolSlot& slot = *found;
        emitSlotStarts(slot);
        if (!item.arguments.empty()) {
          // An added event may already bring a first piece of the arguments. It counts as a delta:
          // later deltas are appended to it, and the full text in the done events is ignored.
          slot.sawDelta = true;
          MOLVEK_RETURN_IF_ERROR(appendToolArguments(slot.args, item.arguments, slot.name, budget_));
          deltas_.ToolInput(slot.callID, item.arguments);
        }
      }
    } else if (type == "response.output_item.done") {
      if (ev.item && ev.item->type == "function_call") {
        respItem& item = *ev.item;
        MOLVEK_ASSIGN_OR_RETURN(
            respToolSlot * found,
            ensureSlot(ev.output_index, item.id.view(), item.call_id.empty() ? item.id.view() : item.call_id.view(),
                       item.name, frame));
        respToolSlot& slot = *found;
        emitSlotStarts(slot);
        // Both tests are needed. After deltas {"a": and 1} the item repeats {"a":1}, which would
        // double the text; and when the arguments came whole in function_call_arguments.done,
        // sawDelta is still false but args is filled.
        if (!slot.sawDelta && slot.args.empty()) {
          MOLVEK_RETURN_IF_ERROR(appendToolArguments(slot.args, item.arguments, slot.name, budget_));
        }
      }
    } else if (type == "response.function_call_arguments.delta") {
      MOLVEK_ASSIGN_OR_RETURN(respToolSlot * found,
                              ensureSlot(ev.output_index, ev.item_id.view(), ev.call_id.view(), ev.name, frame));
      respToolSlot& slot = *found;
      emitSlotStarts(slot);
      if (!ev.delta.empty()) {
        slot.sawDelta = true;
        MOLVEK_RETURN_IF_ERROR(appendToolArguments(slot.args, ev.delta, slot.name, budget_));
        deltas_.ToolInput(slot.callID, ev.delta);
      }
    } else if (type == "response.function_call_arguments.done") {
      MOLVEK_ASSIGN_OR_RETURN(respToolSlot * found,
                              ensureSlot(ev.output_index, ev.item_id.view(), ev.call_id.view(), ev.name, frame));
      respToolSlot& slot = *found;
      emitSlotStarts(slot);
      // The whole text matters only when no piece of it came before; it is then relayed as a
      // single delta, so the caller still gets the input.
      if (!slot.sawDelta && !ev.arguments.empty()) {
        MOLVEK_RETURN_IF_ERROR(appendToolArguments(slot.args, ev.arguments, slot.name, budget_));
        deltas_.ToolInput(slot.callID, ev.arguments);
      }
    }
    // The number of calls is checked against the budget after each event that may have added one,
    // so many tiny calls are bounded as well as long ones.
    MOLVEK_RETURN_IF_ERROR(budget_.Parts(ordered_.size()));
    return false;
  }

  // Whether the stream reached its final event; a reply cut before it is no reply.
  bool Finished() const { return finished_; }

  // Builds the message in a fixed order: thinking, then text, then the calls in the order they
  // were first seen, however their events were interleaved. It moves the buffers out, so it may be
  // called only once.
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
    for (const auto& slot : ordered_) {
      msg.Content.push_back(finalizeToolCallBlock(std::move(slot->callID), std::move(slot->name), slot->args));
      // The call's arguments live on in their canonical form only.
      std::string().swap(slot->args);
    }
    // A reply with calls stops for tool use unless a reason was already set: a reply cut at the
    // token limit keeps kStopMaxTokens even if it holds calls. Without calls or a set reason it
    // becomes kStopEndTurn.
    if (!ordered_.empty() && (stop_reason_.empty() || stop_reason_ == kStopEndTurn)) stop_reason_ = kStopToolUse;
    if (stop_reason_.empty()) stop_reason_ = kStopEndTurn;
    msg.StopReason = stop_reason_;
    msg.Usage = usage_;
    return msg;
  }

 private:
  // Reads the stop reason, the usage and a nested error from the final event. A final event
  // without a response object still ends the stream, leaving the usage unset.
  base::Result<bool> Terminal(std::string_view type, const respEvent& ev) {
    if (!ev.response) return true;
    const respResponse& r = *ev.response;
    if (r.error && !r.error->message.empty()) {
      return base::Unexpected(providerStreamError(r.error->message));
    }
    // Either sign is enough, since the final event may be a response.done whose status alone says
    // incomplete.
    if (r.status == "incomplete" || type == "response.incomplete") stop_reason_ = kStopMaxTokens;
    if (r.usage) {
      TokenUsage usage;
      usage.InputTokens = r.usage->input_tokens;
      usage.OutputTokens = r.usage->output_tokens;
      usage.TotalTokens = r.usage->total_tokens;
      if (r.usage->input_tokens_details) usage.CacheReadInputTokens = r.usage->input_tokens_details->cached_tokens;
      if (r.usage->output_tokens_details) usage.ReasoningTokens = r.usage->output_tokens_details->reasoning_tokens;
      usage_ = NormalizeUsage(std::move(usage));
    }
    return true;
  }

  // The slot of a call, made at its first event; every id and name it keeps is taken from the
  // reply's budget. The ids are the event's, borrowed from the frame's text: that text is let go
  // once the slot keeps what it needs of them, before the call is relayed, so that a long id is
  // held once meanwhile.
  base::Result<respToolSlot*> ensureSlot(std::int64_t output_index, std::string_view item_id,
                                         std::string_view call_id, std::string_view name, sseFrame& frame) {
    // The lookup has to finish before the release, because item_id and call_id may point into the
    // frame. The release also happens when the lookup fails.
    base::Result<respToolSlot*> slot = findOrAddSlot(output_index, item_id, call_id, name);
    releaseDecodedFrame(frame);
    return slot;
  }

  base::Result<respToolSlot*> findOrAddSlot(std::int64_t output_index, std::string_view item_id,
                                            std::string_view call_id, std::string_view name) {
    // A later event may bring an id or name that the first one lacked, so a slot that is found
    // again is offered both.
    auto fill = [&](respToolSlot& s) -> base::Result<respToolSlot*> {
      MOLVEK_RETURN_IF_ERROR(keepToolCallID(s.callID, call_id, budget_));
      MOLVEK_RETURN_IF_ERROR(keepToolCallName(s.name, name, budget_));
      return &s;
    };
    // The item id is tried before the index: an event whose item id is already known reaches its
    // slot even if its output_index differs or is missing.
    if (!item_id.empty()) {
      if (auto it = by_item_.find(item_id); it != by_item_.end()) return fill(*it->second);
    }
    if (auto it = by_index_.find(output_index); it != by_index_.end()) {
      respToolSlot& s = *it->second;
      // A slot made by an event without an item id learns it here and joins by_item_, so later
      // events can find it by either key.
      if (!item_id.empty() && s.itemID.empty()) {
        MOLVEK_RETURN_IF_ERROR(budget_.Take(item_id.size(), kReplyIDs));  // the index's key
        MOLVEK_RETURN_IF_ERROR(keepToolCallID(s.itemID, item_id, budget_));
        by_item_[s.itemID] = &s;
      }
      return fill(s);
    }
    // Every step that can fail comes before the slot is stored. An error thus frees the slot and
    // leaves no pointer to it in the two indexes.
    auto slot = std::make_unique<respToolSlot>();
    MOLVEK_RETURN_IF_ERROR(keepToolCallID(slot->itemID, item_id, budget_));
    MOLVEK_RETURN_IF_ERROR(keepToolCallID(slot->callID, call_id.empty() ? item_id : call_id, budget_));
    MOLVEK_RETURN_IF_ERROR(keepToolCallName(slot->name, name, budget_));
    if (!item_id.empty()) MOLVEK_RETURN_IF_ERROR(budget_.Take(item_id.size(), kReplyIDs));  // the index's key
    // A call with neither id gets one from its position: the first slot becomes call_0, the second
    // call_1. The size is read before the push, so numbering starts at 0.
    if (slot->callID.empty()) slot->callID = base::Sprintf("call_%d", ordered_.size());
    respToolSlot* s = slot.get();
    ordered_.push_back(std::move(slot));
    // An empty item id is not indexed, or all calls without one would share a key.
    if (!item_id.empty()) by_item_[s->itemID] = s;
    by_index_[output_index] = s;
    return s;
  }

  // Called for each event of a call; the flags let each start go out at most once. A call whose
  // name is still unknown gets only ToolCallStart, and ToolUseStart follows with the event that
  // brings the name. Callers run it before relaying input, so the call is announced first.
  void emitSlotStarts(respToolSlot& s) {
    if (!s.emittedCall && !s.callID.empty()) {
      s.emittedCall = true;
      deltas_.ToolCallStart(s.callID);
    }
    if (!s.emittedUse && !s.callID.empty() && !s.name.empty()) {
      s.emittedUse = true;
      deltas_.ToolUseStart(s.callID, s.name);
    }
  }

  const StreamEventFunc& on_event_;
  ReplyBudget budget_;
  // Built from on_event_, so it must stay declared after it: members are initialized in the order
  // of declaration.
  DeltaRelay deltas_{on_event_};
  std::string text_;
  std::string thinking_;
  std::map<std::int64_t, respToolSlot*> by_index_;
  // Looked up by the event's borrowed item id.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Finding by string_view without building a string needs both the hash's is_transparent and the
  // transparent std::equal_to<>.
  std::unordered_map<std::string, respToolSlot*, idHash, std::equal_to<>> by_item_;
  // Owns the slots, in order of first sight. Both indexes hold plain pointers to them, which stay
  // valid as the vector grows because each slot has its own allocation; removing a slot would
  // leave them dangling.
  std::vector<std::unique_ptr<respToolSlot>> ordered_;
  std::string stop_reason_;
  bool finished_ = false;
  std::optional<TokenUsage> usage_;
};

}  // namespace

// Flattens messages into input items. Tool calls and results are items of their own here, not
// parts of a message, so one message may give several items. Messages of other roles and blocks of
// other types, such as thinking, are left out.
std::vector<oaiResponsesInputItem> buildResponsesInput(const std::vector<Message>& messages) {
  std::vector<oaiResponsesInputItem> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (m.Role == kRoleUser) {
      if (!m.UserContent.IsBlocks) {
        out.push_back(MessageItem("user", {{.type = "input_text", .text = m.UserContent.Text}}));
        continue;
      }
      std::vector<oaiResponsesInputPart> pending;
      for (const UserContentBlock& b : m.UserContent.Blocks) {
        if (b.Type == "text") {
          pending.push_back({.type = "input_text", .text = b.Text});
        } else if (b.Type == "image") {
          // A refused image is dropped and the rest of the message goes on. The check must come
          // first, as the next step dereferences b.Source.
          if (!AcceptedImage(b.Source)) continue;
          pending.push_back(
              {.type = "input_image", .image_url = "data:" + b.Source->MediaType + ";base64," + b.Source->Data});
        } else if (b.Type == "tool_result") {
          // Parts gathered so far are sent out first to keep the order: text A, result R, text B
          // becomes message A, output R, message B. The exchange leaves pending empty for what
          // follows.
          if (!pending.empty()) out.push_back(MessageItem("user", std::exchange(pending, {})));
          out.push_back(
              {.type = "function_call_output", .call_id = wireText(b.ToolUseID), .output = b.Content.AsText()});
        }
      }
      if (!pending.empty()) out.push_back(MessageItem("user", std::move(pending)));
    } else if (m.Role == kRoleAssistant) {
      std::vector<oaiResponsesInputPart> pending;
      for (const ContentBlock& b : m.AssistantContent) {
        if (b.Type == "text") {
          pending.push_back({.type = "output_text", .text = b.Text});
        } else if (b.Type == "tool_use" || b.Type == "malformed_tool_use") {
          if (!pending.empty()) out.push_back(MessageItem("assistant", std::exchange(pending, {})));
          // The id passes through wireText just as in the matching function_call_output, so the
          // two stay equal on the wire.
          out.push_back({.type = "function_call",
                         .call_id = wireText(b.ID),
                         .name = b.Name,
                         .arguments = b.Type == "tool_use" ? CanonicalJSON(b.Input.view()).str() : b.Arguments});
        }
      }
      if (!pending.empty()) out.push_back(MessageItem("assistant", std::move(pending)));
    }
  }
  return out;
}

// The system prompt travels in instructions rather than as an input item. With ToolChoiceNone the
// tools are still listed, and only tool_choice bars their use.
oaiResponsesRequest buildOpenAIResponsesRequest(const StreamRequest& req) {
  oaiResponsesRequest body;
  body.model = req.Config.Model;
  body.instructions = req.SystemPrompt;
  body.input = buildResponsesInput(req.Messages);
  for (ToolSchema& t : SanitizeToolSchemas(req.Tools)) {
    body.tools.push_back({.name = std::move(t.Name),
                          .description = std::move(t.Description),
                          .parameters = CanonicalJSON(t.InputSchema.view())});
  }
  body.max_output_tokens = req.Config.MaxTokens;
  body.temperature = req.Config.Temperature;
  if (req.ToolChoiceNone) body.tool_choice = "none";
  return body;
}

// Fails before anything is posted if the body cannot be marshalled. The callbacks hold state by
// reference, so it has to live until the read returns; an error from the read skips Assemble, and
// no partial message is returned.
base::Result<AssistantMessage> streamOpenAIResponses(const Driver& driver, const base::Context& ctx,
                                                     std::string_view base_url, const StreamRequest& req,
                                                     const StreamEventFunc& on_event) {
  base::Result<std::shared_ptr<const base::LentJSON>> body = marshalRequest(buildOpenAIResponsesRequest(req), req);
  if (!body) return base::Unexpected(base::Errorf("marshal openai_responses request: %w", body.error()));
  ResponsesStreamState state(on_event);
  MOLVEK_RETURN_IF_ERROR(postAndReadSSE(driver, ctx, req.Config, endpointURL(base_url, "/responses"),
                                        std::move(*body), kProtocolOpenAIResponses,
                                        [&](sseFrame& f) { return state.OnFrame(f); },
                                        [&] { return state.Finished(); }));
  return completeReply(state.Assemble(), on_event);
}

}  // namespace molvek::provider
