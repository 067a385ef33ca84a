/*
 * Converts conversation messages between their in-memory structs and their stored JSON. The
 * codecs' Write functions emit keys by hand in a fixed order, chosen by block type or role.
 * Reading takes one of two paths: values whose shape varies are taken as raw bytes and given to
 * ParseMessage or the string-or-array parsers, while the others are read through record types
 * whose JsonFields list the keys. The UnmarshalJSON overloads put a check of the whole text in
 * front of the same parsers. The remaining functions complete usage records, join block texts and
 * decide which images qualify.
 */
#include "internal/provider/messages.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::provider {
namespace {

using base::TrimSpace;

// Expects text that is already trimmed; " null" would not match.
bool IsEmptyOrNull(std::string_view trimmed) { return trimmed.empty() || trimmed == "null"; }

// Both string-or-array contents share their parse; only the block type and the error differ.
template <class Content>
base::Result<Content> ParseStringOrArray(std::string_view data, std::string_view what) {
  const std::string_view t = TrimSpace(data);
  Content out;
  if (IsEmptyOrNull(t)) return out;
  // front() is valid from here on, because empty text has already returned.
  if (t.front() == '"') {
    MOLVEK_ASSIGN_OR_RETURN(out.Text, base::FromJSON<std::string>(t));
    return out;
  }
  if (t.front() == '[') {
    MOLVEK_RETURN_IF_ERROR(base::FromJSON(t, out.Blocks));
    // Set for an empty array too, so [] is written back as [] and not as "".
    out.IsBlocks = true;
    return out;
  }
  // For example, " 5 " read as user content fails with "invalid user content: 5".
  return base::Unexpected(base::Sprintf("invalid %s content: %s", what, t));
}

template <class Content>
void WriteStringOrArray(base::JsonWriter& w, const Content& v) {
  // IsBlocks alone picks the form; the member of the other form is ignored, even when filled.
  if (v.IsBlocks) {
    w.BeginArray();
    for (const auto& b : v.Blocks) base::WriteJSON(w, b);
    w.EndArray();
  } else {
    w.StableString(v.Text);
  }
}

// Reads the next value whole and hands its bytes to a parser, as Go hands them to an
// UnmarshalJSON method.
template <class T, class Parse>
base::Status ReadWith(base::JsonDecoder& d, T& v, Parse parse) {
  // SkipValue moves the decoder past the value, whatever its shape. v is assigned only after the
  // parse succeeds, so a failure leaves it as it was.
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, d.reader().SkipValue());
  MOLVEK_ASSIGN_OR_RETURN(T parsed, parse(raw));
  v = std::move(parsed);
  return base::OkStatus();
}

// Blocks read by their plain keys: the record codec over the same members.
struct PlainContentBlock : ContentBlock {};
struct PlainUserContentBlock : UserContentBlock {};

// content stays raw because its shape depends on role, and role may come later in the object.
struct WireMessage {
  std::string role;
  RawJSON content;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> usage;
};

// The form without a role. Its content is read directly as blocks, so the string shorthand that
// ParseMessage accepts for assistants has no handling here.
struct WireAssistantMessage {
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> usage;
};

void WriteAssistantBlocks(base::JsonWriter& w, const std::vector<ContentBlock>& blocks) {
  w.BeginArray();
  for (const auto& b : blocks) base::WriteJSON(w, b);
  w.EndArray();
}

// An absent reason is written as an explicit null, so the key is there in both cases.
void WriteStopReason(base::JsonWriter& w, const std::optional<StopReason>& r) {
  if (r) {
    w.String(*r);
  } else {
    w.Null();
  }
}

// The decoder's error for a missing value, exactly as it words it.
base::Error EndOfInputError() { return base::ValidateJSON("").error(); }

}  // namespace
}  // namespace molvek::provider

namespace molvek::base {

// The member pointers belong to the base struct and apply to the derived one as well, so the plain
// type needs no members of its own.
template <>
struct JsonFields<provider::PlainContentBlock> {
  using T = provider::ContentBlock;
  static constexpr std::string_view kName = "ContentBlock";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("text", &T::Text), JsonField("citations", &T::Citations),
      JsonField("source", &T::Source), JsonField("id", &T::ID), JsonField("name", &T::Name),
      JsonField("input", &T::Input), JsonField("arguments", &T::Arguments), JsonField("thinking", &T::Thinking),
      JsonField("data", &T::Data), JsonField("provider", &T::Provider));
};

template <>
struct JsonFields<provider::PlainUserContentBlock> {
  using T = provider::UserContentBlock;
  static constexpr std::string_view kName = "UserContentBlock";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::Type), JsonField("text", &T::Text), JsonField("source", &T::Source),
                      JsonField("tool_use_id", &T::ToolUseID), JsonField("content", &T::Content),
                      JsonField("is_error", &T::IsError));
};

template <>
struct JsonFields<provider::WireMessage> {
  using T = provider::WireMessage;
  static constexpr std::string_view kName = "Message";
  static constexpr auto kFields =
      std::make_tuple(JsonField("role", &T::role), JsonField("content", &T::content),
                      JsonField("stop_reason", &T::stop_reason), JsonField("usage", &T::usage));
};

template <>
struct JsonFields<provider::WireAssistantMessage> {
  using T = provider::WireAssistantMessage;
  static constexpr std::string_view kName = "AssistantMessage";
  static constexpr auto kFields =
      std::make_tuple(JsonField("content", &T::content), JsonField("stop_reason", &T::stop_reason),
                      JsonField("usage", &T::usage));
};

void JsonCodec<provider::ToolResultContent>::Write(JsonWriter& w, const provider::ToolResultContent& v) {
  provider::WriteStringOrArray(w, v);
}

// The value may be a string or an array, so it is taken whole and the parser picks the form.
Status JsonCodec<provider::ToolResultContent>::Read(JsonDecoder& d, provider::ToolResultContent& v) {
  return provider::ReadWith(d, v, provider::ParseToolResultContent);
}

void JsonCodec<provider::UserContent>::Write(JsonWriter& w, const provider::UserContent& v) {
  provider::WriteStringOrArray(w, v);
}

Status JsonCodec<provider::UserContent>::Read(JsonDecoder& d, provider::UserContent& v) {
  return provider::ReadWith(d, v, provider::ParseUserContent);
}

void JsonCodec<provider::UserContentBlock>::Write(JsonWriter& w, const provider::UserContentBlock& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  // A known type writes its own keys even when they are empty: an empty text block gives
  // {"type":"text","text":""}.
  if (v.Type == "text") {
    w.Key("text");
    w.StableString(v.Text);
  } else if (v.Type == "image") {
    w.Key("source");
    WriteJSON(w, v.Source);
  } else if (v.Type == "tool_result") {
    w.Key("tool_use_id");
    w.StableString(v.ToolUseID);
    w.Key("content");
    WriteJSON(w, v.Content);
    // Written only when true; a missing key leaves the member at its default, false.
    if (v.IsError) {
      w.Key("is_error");
      w.Bool(true);
    }
  } else {
    if (!v.Text.empty()) {
      w.Key("text");
      w.StableString(v.Text);
    }
    if (v.Source) {
      w.Key("source");
      WriteJSON(w, *v.Source);
    }
    if (!v.ToolUseID.empty()) {
      w.Key("tool_use_id");
      w.StableString(v.ToolUseID);
    }
    // Unlike its neighbours, content has no emptiness test in this fallback. A block of type "x"
    // with nothing else set gives {"type":"x","content":""}.
    w.Key("content");
    WriteJSON(w, v.Content);
    if (v.IsError) {
      w.Key("is_error");
      w.Bool(true);
    }
  }
  w.EndObject();
}

Status JsonCodec<provider::UserContentBlock>::Read(JsonDecoder& d, provider::UserContentBlock& v) {
  // Reading into v itself would select this same codec and recurse without end. The derived type
  // selects the JsonFields record instead, and the cast below takes the base part back out.
  provider::PlainUserContentBlock plain;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, plain));
  v = std::move(static_cast<provider::UserContentBlock&>(plain));
  return OkStatus();
}

void JsonCodec<provider::ContentBlock>::Write(JsonWriter& w, const provider::ContentBlock& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  if (v.Type == "text") {
    w.Key("text");
    w.StableString(v.Text);
    // Trimmed for the test only; citations that are kept go out with their original bytes. Blank,
    // null and [] all count as no citations.
    const std::string_view c = TrimSpace(v.Citations.view());
    if (!provider::IsEmptyOrNull(c) && c != "[]") {
      w.Key("citations");
      w.Raw(v.Citations.view());
    }
  } else if (v.Type == "image") {
    w.Key("source");
    WriteJSON(w, v.Source);
  } else if (v.Type == "thinking") {
    w.Key("thinking");
    w.StableString(v.Thinking);
  } else if (v.Type == "tool_use") {
    w.Key("id");
    w.StableString(v.ID);
    w.Key("name");
    w.String(v.Name);
    w.Key("input");
    // A call without arguments still needs a value after the key, so blank input becomes an empty
    // object.
    if (TrimSpace(v.Input.view()).empty()) {
      w.Raw("{}");
    } else {
      w.Raw(v.Input.view());
    }
  } else if (v.Type == "malformed_tool_use") {
    w.Key("id");
    w.StableString(v.ID);
    w.Key("name");
    w.String(v.Name);
    w.Key("arguments");
    // Written as a JSON string, not raw, since this text need not be valid JSON.
    w.StableString(v.Arguments);
  } else if (v.Type == "redacted_thinking") {
    // Opaque data that is not a JSON string is not passed on.
    auto data = FromJSON<std::string>(v.Data.view());
    w.Key("data");
    w.String(data ? *data : std::string());
  } else if (v.Type == "provider_state") {
    // provider comes before data here, while the fallback below writes data first. Key order is
    // part of the stored format, so keep both as they are.
    w.Key("provider");
    w.String(v.Provider);
    w.Key("data");
    w.Raw(v.Data.view());
  } else {
    // For a type not listed above, these helpers write only the members that are set, so nothing
    // is lost and no empty keys appear.
    auto str = [&](std::string_view key, const std::string& s) {
      if (s.empty()) return;
      w.Key(key);
      w.StableString(s);
    };
    auto raw = [&](std::string_view key, const RawJSON& r) {
      if (r.empty()) return;
      w.Key(key);
      w.Raw(r.view());
    };
    str("text", v.Text);
    raw("citations", v.Citations);
    if (v.Source) {
      w.Key("source");
      WriteJSON(w, *v.Source);
    }
    str("id", v.ID);
    str("name", v.Name);
    raw("input", v.Input);
    str("arguments", v.Arguments);
    str("thinking", v.Thinking);
    raw("data", v.Data);
    str("provider", v.Provider);
  }
  w.EndObject();
}

Status JsonCodec<provider::ContentBlock>::Read(JsonDecoder& d, provider::ContentBlock& v) {
  // The derived type avoids recursion into this codec, as for UserContentBlock.
  provider::PlainContentBlock plain;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, plain));
  v = std::move(static_cast<provider::ContentBlock&>(plain));
  return OkStatus();
}

void JsonCodec<provider::Message>::Write(JsonWriter& w, const provider::Message& v) {
  // A user message writes role and content only; a StopReason or Usage set on it is dropped.
  if (v.Role == provider::kRoleUser) {
    w.BeginObject();
    w.Key("role");
    w.String(v.Role);
    w.Key("content");
    WriteJSON(w, v.UserContent);
    w.EndObject();
  } else if (v.Role == provider::kRoleAssistant) {
    w.BeginObject();
    w.Key("role");
    w.String(v.Role);
    w.Key("content");
    // No blocks gives [] here, whereas an AssistantMessage written alone gives null.
    provider::WriteAssistantBlocks(w, v.AssistantContent);
    w.Key("stop_reason");
    provider::WriteStopReason(w, v.StopReason);
    if (v.Usage) {
      w.Key("usage");
      WriteJSON(w, *v.Usage);
    }
    w.EndObject();
  } else {
    // Fails before BeginObject, so no half-written object is started for an unknown role.
    w.Fail(provider::UnsupportedRoleError(v.Role));
  }
}

Status JsonCodec<provider::Message>::Read(JsonDecoder& d, provider::Message& v) {
  return provider::ReadWith(d, v, provider::ParseMessage);
}

void JsonCodec<provider::AssistantMessage>::Write(JsonWriter& w, const provider::AssistantMessage& v) {
  w.BeginObject();
  w.Key("content");
  if (v.Content.empty()) {
    w.Null();
  } else {
    provider::WriteAssistantBlocks(w, v.Content);
  }
  w.Key("stop_reason");
  provider::WriteStopReason(w, v.StopReason);
  if (v.Usage) {
    w.Key("usage");
    WriteJSON(w, *v.Usage);
  }
  w.EndObject();
}

Status JsonCodec<provider::AssistantMessage>::Read(JsonDecoder& d, provider::AssistantMessage& v) {
  // Decoded into a temporary first, so v keeps its old value if any member fails.
  provider::WireAssistantMessage wire;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, wire));
  v.Content = std::move(wire.content);
  v.StopReason = std::move(wire.stop_reason);
  v.Usage = std::move(wire.usage);
  return OkStatus();
}

}  // namespace molvek::base

namespace molvek::provider {

TokenUsage NormalizeUsage(TokenUsage usage) {
  if (usage.UsageSchemaVersion.empty()) usage.UsageSchemaVersion = kUsageSchemaVersion;
  // Input 10 and output 5 without a total give 15. A reported total is kept even if it is 0 or
  // differs from the sum.
  if (!usage.TotalTokens) usage.TotalTokens = usage.InputTokens + usage.OutputTokens;
  return usage;
}

std::string ToolResultContent::AsText() const {
  if (!IsBlocks) return Text;
  std::string out;
  // A flag and not out.empty(), because the first text may itself be empty: "" and "a" must give
  // "\na".
  bool first = true;
  for (const auto& b : Blocks) {
    if (b.Type != "text") continue;
    if (!first) out += '\n';
    out += b.Text;
    first = false;
  }
  return out;
}

std::string AssistantMessage::Text() const {
  std::string out;
  for (const auto& b : Content) {
    // Joined without a separator, unlike ToolResultContent::AsText: "a" and "b" give "ab".
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

Message NewUserTextMessage(std::string text) {
  Message m;
  m.Role = kRoleUser;
  // IsBlocks stays false, so the content is written as a plain JSON string.
  m.UserContent.Text = std::move(text);
  return m;
}

// Used for both reading and writing, so the two directions fail with the same words.
base::Error UnsupportedRoleError(std::string_view role) { return base::Errorf("unsupported message role %q", role); }

base::Result<UserContent> ParseUserContent(std::string_view data) {
  return ParseStringOrArray<UserContent>(data, "user");
}

base::Result<ToolResultContent> ParseToolResultContent(std::string_view data) {
  return ParseStringOrArray<ToolResultContent>(data, "tool_result");
}

base::Result<Message> ParseMessage(std::string_view data) {
  MOLVEK_ASSIGN_OR_RETURN(WireMessage wire, base::FromJSON<WireMessage>(data));
  Message m;
  if (wire.role == kRoleUser) {
    // Tested before the parser is called, because ParseUserContent would accept empty text as an
    // empty message.
    if (wire.content.empty()) return base::Unexpected(EndOfInputError());
    MOLVEK_ASSIGN_OR_RETURN(m.UserContent, ParseUserContent(wire.content.view()));
  } else if (wire.role == kRoleAssistant) {
    const std::string_view c = TrimSpace(wire.content.view());
    // An assistant message may lack content, for which a user message fails.
    if (IsEmptyOrNull(c)) {
      // no blocks
    } else if (c.front() == '"') {
      // The string shorthand becomes one text block, so "hi" is written back as an array holding
      // that block. Even "" yields a block.
      ContentBlock text;
      text.Type = "text";
      MOLVEK_ASSIGN_OR_RETURN(text.Text, base::FromJSON<std::string>(c));
      m.AssistantContent.push_back(std::move(text));
    } else {
      // Anything that is not an array also lands here and comes back as the decoder's own error.
      MOLVEK_RETURN_IF_ERROR(base::FromJSON(c, m.AssistantContent));
    }
    // Copied for assistants only; the same keys on a user message are read and then dropped.
    m.StopReason = std::move(wire.stop_reason);
    m.Usage = std::move(wire.usage);
  } else {
    return base::Unexpected(UnsupportedRoleError(wire.role));
  }
  // Moved last, since the role comparisons and the error above still read wire.role.
  m.Role = std::move(wire.role);
  return m;
}

namespace {
template <class T, class Parse>
base::Status UnmarshalWith(std::string_view data, T& out, Parse parse) {
  // Needed although the parsers decode too: the content parsers take empty text as empty content,
  // while here it must be an error.
  MOLVEK_RETURN_IF_ERROR(base::ValidateJSON(data));
  MOLVEK_ASSIGN_OR_RETURN(T parsed, parse(TrimSpace(data)));
  // The only write to out, reached after both steps have succeeded.
  out = std::move(parsed);
  return base::OkStatus();
}
}  // namespace

base::Status UnmarshalJSON(std::string_view data, Message& out) { return UnmarshalWith(data, out, ParseMessage); }

base::Status UnmarshalJSON(std::string_view data, UserContent& out) {
  return UnmarshalWith(data, out, ParseUserContent);
}

base::Status UnmarshalJSON(std::string_view data, ToolResultContent& out) {
  return UnmarshalWith(data, out, ParseToolResultContent);
}

bool AcceptedImage(const std::optional<ImageSource>& src) {
  // The presence test comes first because the later ones dereference src. RefPath plays no part:
  // an image with only a reference has empty Data and is refused.
  return src && src->Type == "base64" && !src->Data.empty() && src->MediaType.starts_with("image/");
}

}  // namespace molvek::provider
