#include "internal/provider/anthropic.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/provider/delta_relay.h"
#include "internal/provider/driver.h"
#include "internal/provider/json_size.h"
#include "internal/provider/request_error.h"
#include "internal/provider/schema_hygiene.h"
#include "internal/provider/sse.h"
#include "internal/base/strings.h"

namespace molvek::provider {
namespace {

// The members of an incoming event that the driver reads; the rest are skipped.
struct anthMessageUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
};
struct anthMessage {
  std::optional<anthMessageUsage> usage;
};
struct anthContentBlock {
  std::string type, text, thinking, id, name;
  base::RawJSON input;
};
struct anthDelta {
  std::string type, text, thinking, partial_json, stop_reason;
};
struct anthDeltaUsage {
  std::optional<std::uint32_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
};
struct anthError {
  std::string message;
};
struct anthEvent {
  std::string type;
  std::int64_t index = 0;
  std::optional<anthMessage> message;
  std::optional<anthContentBlock> content_block;
  std::optional<anthDelta> delta;
  std::optional<anthDeltaUsage> usage;
  std::optional<anthError> error;
};

}  // namespace
}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::anthMessageUsage> {
  using T = provider::anthMessageUsage;
  static constexpr std::string_view kName = "anthUsage";
  static constexpr auto kFields =
      std::make_tuple(JsonField("input_tokens", &T::input_tokens), JsonField("output_tokens", &T::output_tokens),
                      JsonField("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                      JsonField("cache_read_input_tokens", &T::cache_read_input_tokens));
};
template <>
struct JsonFields<provider::anthMessage> {
  using T = provider::anthMessage;
  static constexpr std::string_view kName = "anthMessage";
  static constexpr auto kFields = std::make_tuple(JsonField("usage", &T::usage));
};
template <>
struct JsonFields<provider::anthContentBlock> {
  using T = provider::anthContentBlock;
  static constexpr std::string_view kName = "anthContentBlock";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text), JsonField("thinking", &T::thinking),
                      JsonField("id", &T::id), JsonField("name", &T::name), JsonField("input", &T::input));
};
template <>
struct JsonFields<provider::anthDelta> {
  using T = provider::anthDelta;
  static constexpr std::string_view kName = "anthDelta";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text), JsonField("thinking", &T::thinking),
                      JsonField("partial_json", &T::partial_json), JsonField("stop_reason", &T::stop_reason));
};
template <>
struct JsonFields<provider::anthDeltaUsage> {
  using T = provider::anthDeltaUsage;
  static constexpr std::string_view kName = "anthDeltaUsage";
  static constexpr auto kFields =
      std::make_tuple(JsonField("input_tokens", &T::input_tokens), JsonField("output_tokens", &T::output_tokens),
                      JsonField("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                      JsonField("cache_read_input_tokens", &T::cache_read_input_tokens));
};
template <>
struct JsonFields<provider::anthError> {
  using T = provider::anthError;
  static constexpr std::string_view kName = "anthError";
  static constexpr auto kFields = std::make_tuple(JsonField("message", &T::message));
};
template <>
struct JsonFields<provider::anthEvent> {
  using T = provider::anthEvent;
  static constexpr std::string_view kName = "anthEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::type), JsonField("index", &T::index), JsonField("message", &T::message),
      JsonField("content_block", &T::content_block), JsonField("delta", &T::delta), JsonField("usage", &T::usage),
      JsonField("error", &T::error));
};

}  // namespace molvek::base

namespace molvek::provider {
namespace {

base::RawJSON MalformedInput(std::string_view arguments) {
  std::string out = "{\"_malformed_arguments\":";
  base::AppendJSONString(out, arguments);
  out += '}';
  return base::RawJSON(std::move(out));
}

struct anthropicBlockState {
  std::int64_t index = 0;
  std::string kind;
  std::string textBuf;
  std::string toolID;
  std::string toolName;
  std::string inputJSONBuf;
  base::RawJSON initialInput;
  bool sawJSONDelta = false;
};

// One call's stream: relays events as they arrive and assembles the reply at the end.
class AnthropicStreamState {
 public:
  explicit AnthropicStreamState(const StreamEventFunc& on_event) : on_event_(on_event) {}

  base::Result<bool> OnFrame(sseFrame& frame) {
    base::Result<bool> done = HandleFrame(frame);
    Fail(budget_.Parts(blocks_.size()));
    if (done && failed_) return base::Unexpected(*failed_);
    return done;
  }

 private:
  base::Result<bool> HandleFrame(sseFrame& frame) {
    const std::string_view data = base::TrimSpace(frame.Data);
    if (data.empty()) return false;
    // [DONE] is no final event of this protocol: a proxy may close a cut reply with it.
    if (data == "[DONE]") return true;
    if (ContentDelta(data)) return false;
    anthEvent ev;
    if (base::Status st = base::FromJSON(data, ev, base::MessageParseBound(data.size())); !st) {
      return base::Unexpected(base::Errorf("parse anthropic_messages SSE event: %w", st.error()));
    }
    releaseDecodedFrame(frame);
    const std::string_view type = ev.type.empty() ? std::string_view(frame.Event) : std::string_view(ev.type);
    if (type == "error") {
      std::string msg = ev.error ? ev.error->message : std::string();
      if (msg.empty()) msg = "unknown anthropic stream error";
      return base::Unexpected(providerStreamError(msg));
    }
    if (type == "message_stop") return finished_ = true;
    if (type == "message_start") {
      if (ev.message && ev.message->usage) {
        const anthMessageUsage& u = *ev.message->usage;
        saw_usage_ = true;
        usage_.InputTokens = u.input_tokens;
        usage_.OutputTokens = u.output_tokens;
        usage_.CacheCreationInputTokens = u.cache_creation_input_tokens;
        usage_.CacheReadInputTokens = u.cache_read_input_tokens;
      }
    } else if (type == "message_delta") {
      if (ev.delta) {
        const std::string& r = ev.delta->stop_reason;
        if (r == kStopEndTurn || r == kStopToolUse || r == kStopMaxTokens || r == kStopSequence) stop_reason_ = r;
      }
      if (ev.usage) {
        saw_usage_ = true;
        if (ev.usage->input_tokens) usage_.InputTokens = *ev.usage->input_tokens;
        if (ev.usage->output_tokens) usage_.OutputTokens = *ev.usage->output_tokens;
        if (ev.usage->cache_creation_input_tokens) usage_.CacheCreationInputTokens = ev.usage->cache_creation_input_tokens;
        if (ev.usage->cache_read_input_tokens) usage_.CacheReadInputTokens = ev.usage->cache_read_input_tokens;
      }
    } else if (type == "content_block_start") {
      if (ev.content_block) BlockStart(ev.index, *ev.content_block);
    } else if (type == "content_block_delta") {
      if (ev.delta) {
        const anthDelta& d = *ev.delta;
        BlockDelta(ev.index, d.type,
                   d.type == "text_delta" ? d.text : d.type == "thinking_delta" ? d.thinking : d.partial_json);
      }
    }
    return false;
  }

 public:
  // Whether the stream reached its final event; a reply cut before it is no reply.
  bool Finished() const { return finished_; }

  AssistantMessage Assemble() {
    AssistantMessage msg;
    bool has_tool_use = false;
    for (auto& [index, b] : blocks_) {
      if (b.kind == "text") {
        if (!b.textBuf.empty()) {
          ContentBlock c;
          c.Type = "text";
          c.Text = std::move(b.textBuf);
          msg.Content.push_back(std::move(c));
        }
      } else if (b.kind == "thinking") {
        if (!b.textBuf.empty()) {
          ContentBlock c;
          c.Type = "thinking";
          c.Thinking = std::move(b.textBuf);
          msg.Content.push_back(std::move(c));
        }
      } else if (b.kind == "tool_use") {
        std::string_view raw = b.inputJSONBuf;
        if (!b.sawJSONDelta && base::TrimSpace(raw).empty() && !base::TrimSpace(b.initialInput.view()).empty()) {
          raw = b.initialInput.view();
        }
        msg.Content.push_back(finalizeToolCallBlock(std::move(b.toolID), std::move(b.toolName), raw));
        // The call's arguments live on in their canonical form only.
        std::string().swap(b.inputJSONBuf);
        b.initialInput = base::RawJSON();
        has_tool_use = true;
      }
    }
    if (has_tool_use && (stop_reason_.empty() || stop_reason_ == kStopEndTurn)) stop_reason_ = kStopToolUse;
    if (stop_reason_.empty()) stop_reason_ = kStopEndTurn;
    msg.StopReason = stop_reason_;
    if (saw_usage_) msg.Usage = NormalizeUsage(usage_);
    return msg;
  }

 private:
  // The block's decoded id is moved into the kept one.
  void BlockStart(std::int64_t index, anthContentBlock& cb) {
    anthropicBlockState& b = blocks_[index];
    b = anthropicBlockState{};
    b.index = index;
    // The kind is the peer's text: one this driver does not know is kept only as its bytes
    // come out of the reply's budget.
    if (cb.type != "text" && cb.type != "thinking" && cb.type != "tool_use" &&
        !Fail(budget_.Take(cb.type.size(), kReplyBlockKinds))) {
      return;
    }
    b.kind = cb.type;
    if (b.kind == "text") {
      if (!cb.text.empty() && Fail(appendReplyText(b.textBuf, cb.text, budget_))) {
        on_event_(TextDeltaEvent(cb.text));
      }
    } else if (b.kind == "thinking") {
      if (!cb.thinking.empty() && Fail(appendReplyText(b.textBuf, cb.thinking, budget_))) {
        on_event_(ThinkingDeltaEvent(cb.thinking));
      }
    } else if (b.kind == "tool_use") {
      if (!Fail(keepToolCallName(b.toolName, cb.name, budget_)) ||
          !Fail(keepToolCallID(b.toolID, std::move(cb.id), budget_))) {
        return;
      }
      if (b.toolID.empty()) b.toolID = base::Sprintf("toolu_%d", index);
      if (cb.input.size() > kMaxToolArgumentBytes) {
        Fail(appendToolArguments(b.inputJSONBuf, cb.input.view(), b.toolName, budget_));
      } else if (Fail(budget_.Take(cb.input.size()))) {
        b.initialInput = cb.input;
      }
      deltas_.ToolCallStart(b.toolID);
      deltas_.ToolUseStart(b.toolID, b.toolName);
    }
  }

  // Most of a reply is content deltas in the one shape the service writes:
  //   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}}
  // They are read here without the general decoder; any other spelling (members added or
  // reordered, white space, a long index) returns false and takes the general path, which
  // reads the same event the same way.
  bool ContentDelta(std::string_view data) {
    constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
    if (!data.starts_with(kHead)) return false;
    data.remove_prefix(kHead.size());
    std::size_t digits = 0;
    std::int64_t index = 0;
    while (digits < data.size() && digits < 18 && data[digits] >= '0' && data[digits] <= '9') {
      index = index * 10 + (data[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && data[0] == '0')) return false;
    data.remove_prefix(digits);
    constexpr std::string_view kDelta = R"(,"delta":{"type":")";
    if (!data.starts_with(kDelta)) return false;
    data.remove_prefix(kDelta.size());
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"text_delta", R"(text_delta","text":)"},
        {"thinking_delta", R"(thinking_delta","thinking":)"},
        {"input_json_delta", R"(input_json_delta","partial_json":)"},
    };
    for (const auto& [type, head] : kKinds) {
      if (!data.starts_with(head)) continue;
      data.remove_prefix(head.size());
      // A value of printable ASCII without escapes, the usual delta, is its own text.
      std::string_view rest = data;
      if (auto plain = PlainString(rest); plain && rest == "}}") {
        BlockDelta(index, type, *plain);
        return true;
      }
      base::JsonReader r(data);
      base::Result<std::string_view> value = r.ReadString();
      if (!value || data.substr(r.offset()) != "}}") return false;
      BlockDelta(index, type, *value);
      return true;
    }
    return false;
  }

  // The text of the JSON string at the start of data when it is printable ASCII without
  // escapes, with data moved past it; nullopt (data unchanged) for any other string.
  static std::optional<std::string_view> PlainString(std::string_view& data) {
    if (data.empty() || data.front() != '"') return std::nullopt;
    for (std::size_t i = 1; i < data.size(); ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"') {
        const std::string_view text = data.substr(1, i - 1);
        data.remove_prefix(i + 1);
        return text;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  // value is the delta's member of its type: text, thinking or partial_json.
  void BlockDelta(std::int64_t index, std::string_view type, std::string_view value) {
    auto [it, inserted] = blocks_.try_emplace(index);
    anthropicBlockState& b = it->second;
    if (inserted) b.index = index;
    if (type == "text_delta") {
      if (b.kind.empty()) b.kind = "text";
      if (!value.empty() && Fail(appendReplyText(b.textBuf, value, budget_))) deltas_.Text(value);
    } else if (type == "thinking_delta") {
      if (b.kind.empty()) b.kind = "thinking";
      if (!value.empty() && Fail(appendReplyText(b.textBuf, value, budget_))) deltas_.Thinking(value);
    } else if (type == "input_json_delta") {
      if (b.kind.empty()) b.kind = "tool_use";
      b.sawJSONDelta = true;
      if (!Fail(appendToolArguments(b.inputJSONBuf, value, b.toolName, budget_))) return;
      if (!value.empty()) deltas_.ToolInput(b.toolID, value);
    }
  }

  // Keeps the first error that ends the call, for OnFrame to return; true when st is ok.
  bool Fail(base::Status st) {
    if (st) return true;
    if (!failed_) failed_ = st.error();
    return false;
  }

  const StreamEventFunc& on_event_;
  DeltaRelay deltas_{on_event_};
  ReplyBudget budget_;
  std::map<std::int64_t, anthropicBlockState> blocks_;
  std::optional<base::Error> failed_;
  std::string stop_reason_;
  TokenUsage usage_;
  bool saw_usage_ = false;
  bool finished_ = false;
};

}  // namespace

std::vector<anthropicMessageOut> buildAnthropicMessages(const std::vector<Message>& messages) {
  std::vector<anthropicMessageOut> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    anthropicMessageOut wire;
    wire.role = m.Role;
    if (m.Role == kRoleUser) {
      if (!m.UserContent.IsBlocks) {
        wire.content.push_back({.type = "text", .text = m.UserContent.Text});
        out.push_back(std::move(wire));
        continue;
      }
      for (const UserContentBlock& b : m.UserContent.Blocks) {
        if (b.Type == "text") {
          wire.content.push_back({.type = "text", .text = b.Text});
        } else if (b.Type == "image") {
          if (!AcceptedImage(b.Source)) continue;
          wire.content.push_back(
              {.source = ImageSource{.Type = b.Source->Type, .MediaType = b.Source->MediaType, .Data = b.Source->Data},
               .type = "image"});
        } else if (b.Type == "tool_result") {
          wire.content.push_back({.type = "tool_result",
                                  .tool_use_id = wireText(b.ToolUseID),
                                  .content = b.Content.AsText(),
                                  .is_error = b.IsError});
        }
      }
    } else if (m.Role == kRoleAssistant) {
      for (const ContentBlock& b : m.AssistantContent) {
        if (b.Type == "text") {
          wire.content.push_back({.type = "text", .text = b.Text});
        } else if (b.Type == "thinking") {
          if (!b.Thinking.empty()) wire.content.push_back({.type = "thinking", .thinking = b.Thinking});
        } else if (b.Type == "tool_use") {
          wire.content.push_back(
              {.type = "tool_use", .id = wireText(b.ID), .name = b.Name, .input = CanonicalJSON(b.Input.view())});
        } else if (b.Type == "malformed_tool_use") {
          wire.content.push_back(
              {.type = "tool_use", .id = wireText(b.ID), .name = b.Name, .input = MalformedInput(b.Arguments)});
        }
      }
    } else {
      continue;
    }
    if (!wire.content.empty()) out.push_back(std::move(wire));
  }
  return out;
}

anthropicRequest buildAnthropicRequest(const StreamRequest& req) {
  anthropicRequest body;
  body.model = req.Config.Model;
  body.max_tokens = req.Config.MaxTokens >= 1 ? req.Config.MaxTokens : kAnthropicDefaultMaxTokens;
  if (!base::TrimSpace(req.SystemPrompt).empty()) {
    body.system.push_back({.text = req.SystemPrompt, .cache_control = anthropicCacheControl{}});
  }
  for (ToolSchema& t : SanitizeToolSchemas(req.Tools)) {
    body.tools.push_back(
        {.name = std::move(t.Name), .description = std::move(t.Description), .input_schema = CanonicalJSON(t.InputSchema.view())});
  }
  if (!body.tools.empty()) body.tools.back().cache_control = anthropicCacheControl{};
  body.messages = buildAnthropicMessages(req.Messages);
  body.stream = true;
  body.temperature = req.Config.Temperature;
  return body;
}

base::Result<AssistantMessage> Driver::streamAnthropicMessages(const base::Context& ctx, std::string_view base_url,
                                                               const StreamRequest& req,
                                                               const StreamEventFunc& on_event) {
  const Config& cfg = req.Config;
  base::Result<std::shared_ptr<const base::LentJSON>> body = marshalRequest(buildAnthropicRequest(req), req);
  if (!body) return base::Unexpected(base::Errorf("marshal anthropic_messages request: %w", body.error()));
  const std::string url = endpointURL(base_url, "/messages");
  MOLVEK_ASSIGN_OR_RETURN(base::HttpRequest http, newModelRequest(cfg, url, std::move(*body), kProtocolAnthropicMessages));

  base::Result<std::unique_ptr<base::HttpStream>> resp = http_client().Open(ctx, std::move(http));
  if (!resp) return base::Unexpected(mapDoError(cfg, url, resp.error()));
  if ((*resp)->status() < 200 || (*resp)->status() > 299) {
    return base::Unexpected(httpErrorFrom(**resp, cfg));
  }

  AnthropicStreamState state(on_event);
  const StreamOrigin origin = streamOrigin(kProtocolAnthropicMessages, url, **resp);
  HttpStreamBody stream(std::move(*resp));
  if (base::Status st = readSSEStream(ctx, stream, [&](sseFrame& f) { return state.OnFrame(f); }); !st) {
    return base::Unexpected(mapStreamError(cfg, st.error(), origin));
  }
  if (!state.Finished()) return base::Unexpected(streamCutError(cfg, origin));
  return completeReply(state.Assemble(), on_event);
}

}  // namespace molvek::provider
